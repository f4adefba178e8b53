#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/context.h"
#include "common/time.h"
#include "platform/autostart.h"
#include "platform/folders.h"
#include "platform/secrets.h"
#include "platform/single_instance.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace qs::platform {
namespace {

// ---- helpers ----

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "qs-platform-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

void SetAge(const std::string& path, std::chrono::seconds age) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {{now.tv_sec - age.count(), 0}, {now.tv_sec - age.count(), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Every test runs with its own configuration folder and without the desktop's
// Secret Service.
class PlatformTest : public ::testing::Test {
 protected:
  std::string Config() const { return tmp_.path() + "/config"; }
  std::string AppDir() const { return Config() + "/quillstow"; }
  TempDir tmp_;
  ScopedEnv xdg_{"XDG_CONFIG_HOME", tmp_.path() + "/config"};
  ScopedEnv no_service_{"QUILLSTOW_SECRET_SERVICE", "off"};
};

// ---- folders ----

using FoldersTest = PlatformTest;

TEST_F(FoldersTest, FirstCallCreatesTheConfigurationFolder) {
  ASSERT_FALSE(fs::exists(Config()));
  auto db = DBPath();
  ASSERT_TRUE(db.ok()) << db.error().message();
  EXPECT_EQ(*db, AppDir() + "/backup.db");
  EXPECT_TRUE(fs::is_directory(AppDir()));
  EXPECT_FALSE(fs::exists(*db));

  auto logs = LogsDir();
  ASSERT_TRUE(logs.ok());
  EXPECT_EQ(*logs, AppDir() + "/logs");
  EXPECT_TRUE(fs::is_directory(*logs));
  auto cfg = ConfigDir();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(*cfg, AppDir());
}

TEST_F(FoldersTest, HomeIsUsedWithoutAnAbsoluteXdgConfigHome) {
  ScopedEnv home("HOME", tmp_.path() + "/home");
  for (const std::optional<std::string>& xdg :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/dir")}) {
    ScopedEnv env("XDG_CONFIG_HOME", xdg);
    auto dir = ConfigDir();
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    EXPECT_EQ(*dir, tmp_.path() + "/home/.config/quillstow");
  }
}

TEST_F(FoldersTest, UncreatableFolderIsAnError) {
  WriteFile(tmp_.path() + "/file", "x");
  ScopedEnv env("XDG_CONFIG_HOME", tmp_.path() + "/file");
  auto dir = ConfigDir();
  ASSERT_FALSE(dir.ok());
  EXPECT_NE(dir.error().message().find("not a directory"), std::string::npos) << dir.error().message();
  EXPECT_TRUE(CleanupOldLogFiles(0s));
  EXPECT_FALSE(LogsDir().ok());
}

TEST_F(FoldersTest, CleanupRemovesOnlyOldRunLogs) {
  auto logs = LogsDir();
  ASSERT_TRUE(logs.ok());
  const auto day = std::chrono::seconds(86400);
  struct Entry {
    std::string Name;
    std::chrono::seconds Age;
    bool Dir;
    bool Kept;
  };
  const std::vector<Entry> entries = {
      {"run-old.jsonl", 91 * day, false, false}, {"run-new.jsonl", 89 * day, false, true},
      {"run-x.log", 400 * day, false, true},     {"notes.jsonl", 400 * day, false, true},
      {"run-.jsonl", 100 * day, false, false},   {"xrun-a.jsonl", 100 * day, false, true},
      {"run-dir.jsonl", 400 * day, true, true},
  };
  for (const auto& e : entries) {
    const std::string path = *logs + "/" + e.Name;
    if (e.Dir) {
      WriteFile(path + "/inner.jsonl", "{}");
      SetAge(path + "/inner.jsonl", e.Age);
    } else {
      WriteFile(path, "{}\n");
    }
    SetAge(path, e.Age);
  }
  ASSERT_FALSE(CleanupOldLogFiles(0s));  // 0 stands for 90 days
  for (const auto& e : entries) EXPECT_EQ(fs::exists(*logs + "/" + e.Name), e.Kept) << e.Name;
  EXPECT_TRUE(fs::exists(*logs + "/run-dir.jsonl/inner.jsonl"));

  // A shorter limit; a negative one is 90 days again.
  WriteFile(*logs + "/run-2h.jsonl", "{}");
  SetAge(*logs + "/run-2h.jsonl", 2h);
  WriteFile(*logs + "/run-now.jsonl", "{}");
  ASSERT_FALSE(CleanupOldLogFiles(-5s));
  EXPECT_TRUE(fs::exists(*logs + "/run-2h.jsonl"));
  ASSERT_FALSE(CleanupOldLogFiles(1h));
  EXPECT_FALSE(fs::exists(*logs + "/run-2h.jsonl"));
  EXPECT_TRUE(fs::exists(*logs + "/run-now.jsonl"));
  EXPECT_FALSE(fs::exists(*logs + "/run-new.jsonl"));
  // A limit far beyond any file's age.
  WriteFile(*logs + "/run-ancient.jsonl", "{}");
  SetAge(*logs + "/run-ancient.jsonl", std::chrono::seconds(50LL * 365 * 86400));
  ASSERT_FALSE(CleanupOldLogFiles(std::chrono::nanoseconds::max()));
  EXPECT_TRUE(fs::exists(*logs + "/run-ancient.jsonl"));
}

// Sets or clears the immutable attribute of path (root only; not every file
// system has it). Returns false when that cannot be done.
bool SetImmutable(const std::string& path, bool on) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

TEST_F(FoldersTest, UndeletableLogIsNoError) {
  auto logs = LogsDir();
  ASSERT_TRUE(logs.ok());
  const std::string old_log = *logs + "/run-old.jsonl";
  WriteFile(old_log, "{}");
  SetAge(old_log, std::chrono::seconds(100 * 86400));
  WriteFile(*logs + "/run-older.jsonl", "{}");
  SetAge(*logs + "/run-older.jsonl", std::chrono::seconds(200 * 86400));
  // Root may delete from a read-only folder, so root makes the file itself
  // undeletable instead.
  const bool root = geteuid() == 0;
  if (root) {
    if (!SetImmutable(old_log, true)) GTEST_SKIP() << "no immutable attribute on this file system";
  } else {
    ASSERT_EQ(chmod(logs->c_str(), 0555), 0);
  }
  Error err = CleanupOldLogFiles(0s);
  if (root)
    SetImmutable(old_log, false);
  else
    chmod(logs->c_str(), 0755);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(fs::exists(old_log));
  // The failure does not stop the clean-up of the other files.
  if (root) {
    EXPECT_FALSE(fs::exists(*logs + "/run-older.jsonl"));
  }
}

// ---- secrets ----

using SecretsTest = PlatformTest;

std::vector<unsigned char> DecodeForTest(const std::string& text) {
  gsize len = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &len);
  std::vector<unsigned char> out(bytes, bytes + len);
  g_free(bytes);
  return out;
}

TEST_F(SecretsTest, RoundTripsAndNeverStoresClearText) {
  const std::vector<std::string> passwords = {
      "p",
      "correct horse battery staple",
      "p\xC3\xA4ss w\xC3\xB6rd \xD7\xA1\xD7\x99\xD7\xA1\xD7\x9E\xD7\x94 \xF0\x9F\x94\x91",
      std::string("nul\0inside", 10),
      std::string(5000, 'z'),
  };
  for (const auto& password : passwords) {
    auto sealed = Protect(password);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    // Padded standard Base64 only.
    EXPECT_EQ(sealed->size() % 4, 0u);
    EXPECT_EQ(sealed->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    auto raw = DecodeForTest(*sealed);
    ASSERT_EQ(raw.size(), 1 + 12 + password.size() + 16);
    EXPECT_EQ(raw[0], 1);
    const size_t pads = (3 - raw.size() % 3) % 3;
    EXPECT_EQ(sealed->size() - sealed->find_last_not_of('='), pads + 1);
    // The clear text is nowhere in the sealed bytes.
    if (password.size() >= 4) {
      EXPECT_EQ(std::string(raw.begin(), raw.end()).find(password), std::string::npos);
    }
    auto opened = Unprotect(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, password);
  }
  // A fresh nonce for every value.
  auto a = Protect("same");
  auto b = Protect("same");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_NE(DecodeForTest(*a), DecodeForTest(*b));
}

TEST_F(SecretsTest, KeyFileIsPrivateAndHoldsOnlyTheKey) {
  ASSERT_TRUE(Protect("secret-password").ok());
  const std::string key_file = AppDir() + "/master.key";
  struct stat st;
  ASSERT_EQ(lstat(key_file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // No stray temporary files; nothing else holds the password.
  for (const auto& entry : fs::recursive_directory_iterator(Config())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(ReadFile(entry.path()).find("secret-password"), std::string::npos) << entry.path();
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
  }
  // The key file is reused, not replaced.
  const std::string key = ReadFile(key_file);
  ASSERT_TRUE(Protect("another").ok());
  EXPECT_EQ(ReadFile(key_file), key);
}

TEST_F(SecretsTest, KeyFileModeIgnoresALaxUmask) {
  mode_t old = umask(0);
  auto sealed = Protect("x");
  umask(old);
  ASSERT_TRUE(sealed.ok());
  struct stat st;
  ASSERT_EQ(stat((AppDir() + "/master.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(SecretsTest, EmptyTextTouchesNoKey) {
  auto sealed = Protect("");
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(*sealed, "");
  auto opened = Unprotect("");
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "");
  EXPECT_FALSE(fs::exists(AppDir() + "/master.key"));
}

TEST_F(SecretsTest, BadInputFailsCleanly) {
  auto sealed = Protect("pw");
  ASSERT_TRUE(sealed.ok());
  struct Case {
    std::string Text;
    std::string Message;
  };
  std::string tampered = *sealed;
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';
  auto raw = DecodeForTest(*sealed);
  raw[0] = 2;
  gchar* other_version = g_base64_encode(raw.data(), raw.size());
  const std::vector<Case> cases = {
      {"not base64!", "illegal base64 data at input byte 3"},
      {"QUJD\x01", "illegal base64 data at input byte 4"},
      {"QUJ", "illegal base64 data at input byte 3"},
      {"QQ=", "illegal base64 data at input byte 3"},
      {"QQ==QQ==", "illegal base64 data at input byte 4"},
      {"QUJD", "CryptUnprotectData: the data is invalid"},
      {other_version, "CryptUnprotectData: the data is invalid"},
      {tampered, "CryptUnprotectData: the value was sealed with another key or is damaged"},
  };
  g_free(other_version);
  for (const auto& c : cases) {
    auto got = Unprotect(c.Text);
    ASSERT_FALSE(got.ok()) << c.Text;
    EXPECT_EQ(got.error().message(), c.Message) << c.Text;
  }
}

TEST_F(SecretsTest, ValueFromAnotherKeyFails) {
  auto sealed = Protect("pw");
  ASSERT_TRUE(sealed.ok());
  // Another user's (another configuration folder's) key.
  ScopedEnv other("XDG_CONFIG_HOME", tmp_.path() + "/other");
  ASSERT_TRUE(Protect("theirs").ok());
  auto got = Unprotect(*sealed);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "CryptUnprotectData: the value was sealed with another key or is damaged");
}

TEST_F(SecretsTest, MissingKeyIsNeverReplacedByUnprotect) {
  auto sealed = Protect("pw");
  ASSERT_TRUE(sealed.ok());
  ASSERT_EQ(unlink((AppDir() + "/master.key").c_str()), 0);
  auto got = Unprotect(*sealed);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "CryptUnprotectData: no master key found");
  EXPECT_FALSE(fs::exists(AppDir() + "/master.key"));
  // Protect makes a new key, and the old value stays unreadable.
  ASSERT_TRUE(Protect("new").ok());
  EXPECT_FALSE(Unprotect(*sealed).ok());
}

TEST_F(SecretsTest, DamagedKeyFileIsNotReplaced) {
  fs::create_directories(AppDir());
  WriteFile(AppDir() + "/master.key", "short");
  auto sealed = Protect("pw");
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().message(), "CryptProtectData: master key file " + AppDir() + "/master.key is damaged");
  EXPECT_EQ(ReadFile(AppDir() + "/master.key"), "short");
}

// A key file that other users may read is refused for sealing and opening,
// and is neither used nor replaced; a private one (0600, 0400) is used.
TEST_F(SecretsTest, KeyFileOpenToOthersIsRefused) {
  auto sealed = Protect("pw");
  ASSERT_TRUE(sealed.ok());
  const std::string key_file = AppDir() + "/master.key";
  const std::string key = ReadFile(key_file);
  struct Case {
    mode_t Mode;
    const char* Shown;  // "" when the key file is accepted
  };
  const std::vector<Case> cases = {
      {0644, "0644"}, {0640, "0640"}, {0604, "0604"}, {0660, "0660"}, {0610, "0610"}, {0600, ""}, {0400, ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(key_file.c_str(), c.Mode), 0);
    auto opened = Unprotect(*sealed);
    auto again = Protect("more");
    if (*c.Shown == '\0') {
      ASSERT_TRUE(opened.ok()) << c.Mode << ": " << opened.error().message();
      EXPECT_EQ(*opened, "pw");
      EXPECT_TRUE(again.ok()) << c.Mode;
      continue;
    }
    const std::string why = "master key file " + key_file + " has mode " + c.Shown +
                            ", open to other users; it is not used until only its owner can read it (chmod 600)";
    ASSERT_FALSE(opened.ok()) << c.Mode;
    EXPECT_EQ(opened.error().message(), "CryptUnprotectData: " + why);
    ASSERT_FALSE(again.ok()) << c.Mode;
    EXPECT_EQ(again.error().message(), "CryptProtectData: " + why);
    EXPECT_EQ(ReadFile(key_file), key) << "the refused key file is kept as it is";
  }
}

// The key file is made 0600 inside a configuration folder that only its
// owner can enter: a new folder is made 0700, an existing open one is closed.
TEST_F(SecretsTest, KeyFileFolderIsPrivate) {
  auto mode_of = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  {
    mode_t old = umask(0);
    auto sealed = Protect("x");
    umask(old);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(mode_of(AppDir()), 0700u);
    EXPECT_EQ(mode_of(AppDir() + "/master.key"), 0600u);
  }
  ScopedEnv other("XDG_CONFIG_HOME", tmp_.path() + "/older");
  const std::string older = tmp_.path() + "/older/quillstow";
  fs::create_directories(older);
  ASSERT_EQ(chmod(older.c_str(), 0755), 0);
  ASSERT_TRUE(Protect("x").ok());
  EXPECT_EQ(mode_of(older), 0700u);
  EXPECT_EQ(mode_of(older + "/master.key"), 0600u);
}

TEST_F(SecretsTest, ConcurrentFirstUseMakesOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> sealed(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = Protect("pw" + std::to_string(i));
      if (r.ok()) sealed[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    auto opened = Unprotect(sealed[i]);
    ASSERT_TRUE(opened.ok()) << i << ": " << opened.error().message();
    EXPECT_EQ(*opened, "pw" + std::to_string(i));
  }
}

// With the service switch on but no reachable session bus, the key file is
// used (and nothing hangs).
TEST_F(SecretsTest, UnreachableSessionBusFallsBackToKeyFile) {
  ScopedEnv on("QUILLSTOW_SECRET_SERVICE", std::nullopt);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + tmp_.path() + "/no-such-bus");
  auto sealed = Protect("pw");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  EXPECT_TRUE(fs::exists(AppDir() + "/master.key"));
  auto opened = Unprotect(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, "pw");
  ScopedEnv none("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  ScopedEnv runtime("XDG_RUNTIME_DIR", tmp_.path());
  EXPECT_TRUE(Unprotect(*sealed).ok());
}

// ---- single instance and show signal ----

using SingleInstanceTest = PlatformTest;

TEST_F(SingleInstanceTest, SecondAcquireFailsAndSignals) {
  auto first = Acquire(kInstanceName);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(fs::exists(AppDir() + "/quillstow.lock"));
  EXPECT_FALSE(fs::exists(AppDir() + "/show.signal"));

  auto second = Acquire(kInstanceName);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "another instance is already running");
  EXPECT_EQ(second.error().message(), ErrAnotherInstance().message());
  // The second start asked the first to show itself.
  bool ok = false;
  Time written = ParseTime(ReadFile(AppDir() + "/show.signal"), &ok);
  EXPECT_TRUE(ok);
  EXPECT_LT(std::chrono::abs(Time::Now() - written), std::chrono::nanoseconds(1h));

  // Another name is another lock.
  auto other = Acquire("OtherInstance");
  ASSERT_TRUE(other.ok()) << other.error().message();
  (*other)();

  (*first)();
  (*first)();  // a second release is harmless
  auto third = Acquire(kInstanceName);
  ASSERT_TRUE(third.ok()) << third.error().message();
  (*third)();

  EXPECT_FALSE(Acquire("").ok());
  EXPECT_FALSE(Acquire("../x").ok());
}

TEST_F(SingleInstanceTest, LockEndsWithItsProcess) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    auto held = Acquire(kInstanceName);
    char c = held.ok() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');

  auto blocked = Acquire(kInstanceName);
  EXPECT_FALSE(blocked.ok());

  // An abnormal end releases the lock as well.
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  auto after = Acquire(kInstanceName);
  ASSERT_TRUE(after.ok()) << after.error().message();
  (*after)();
}

// Counts calls of the show callback; shared with the watcher thread, which
// may outlive the test.
struct ShowCounter {
  std::mutex Mu;
  std::condition_variable Cv;
  int Shown = 0;

  std::function<void()> Callback(const std::shared_ptr<ShowCounter>& self) {
    return [self] {
      std::lock_guard<std::mutex> lock(self->Mu);
      ++self->Shown;
      self->Cv.notify_all();
    };
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(Mu);
    return Cv.wait_for(lock, 20s, [&] { return Shown >= n; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(Mu);
    return Shown;
  }
};

TEST_F(SingleInstanceTest, WatcherShowsOnNewSignalsOnly) {
  // A signal file left from an earlier run.
  ASSERT_FALSE(SignalShow());
  const std::string signal = AppDir() + "/show.signal";
  ASSERT_TRUE(fs::exists(signal));

  auto counter = std::make_shared<ShowCounter>();
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  WatchShowSignals(stop, counter->Callback(counter));

  // Several polls pass without a show.
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(counter->Count(), 0);

  ASSERT_FALSE(SignalShow());
  ASSERT_TRUE(counter->WaitFor(1));

  // Deleting the file changes nothing; writing it again shows once more.
  ASSERT_EQ(unlink(signal.c_str()), 0);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(counter->Count(), 1);
  ASSERT_FALSE(SignalShow());
  ASSERT_TRUE(counter->WaitFor(2));

  // After stop, signals are not acted on.
  cancel();
  std::this_thread::sleep_for(700ms);
  const int at_stop = counter->Count();
  ASSERT_FALSE(SignalShow());
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(counter->Count(), at_stop);
}

TEST_F(SingleInstanceTest, WatcherWithoutCallbackOrFolder) {
  auto [stop, cancel] = Context::WithCancel(Context::Background());
  WatchShowSignals(stop, nullptr);  // polls, calls nothing
  ASSERT_FALSE(SignalShow());
  cancel();

  WriteFile(tmp_.path() + "/file", "x");
  ScopedEnv env("XDG_CONFIG_HOME", tmp_.path() + "/file");
  EXPECT_TRUE(SignalShow());
  auto counter = std::make_shared<ShowCounter>();
  auto [stop2, cancel2] = Context::WithCancel(Context::Background());
  WatchShowSignals(stop2, counter->Callback(counter));  // returns at once, never watches
  cancel2();
  EXPECT_EQ(counter->Count(), 0);
}

// ---- start at login ----

using AutostartTest = PlatformTest;

// The argument vector that a desktop session makes of the entry's Exec line,
// read with GLib's own key-file and shell-quote parsers.
std::vector<std::string> ExecArgv(const std::string& entry, std::map<std::string, std::string>* keys = nullptr) {
  std::vector<std::string> argv;
  GKeyFile* kf = g_key_file_new();
  GError* error = nullptr;
  if (!g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, &error)) {
    ADD_FAILURE() << "key file: " << error->message;
    g_error_free(error);
    g_key_file_free(kf);
    return argv;
  }
  if (keys != nullptr) {
    gsize n = 0;
    gchar** names = g_key_file_get_keys(kf, "Desktop Entry", &n, nullptr);
    for (gsize i = 0; i < n; ++i) {
      gchar* v = g_key_file_get_string(kf, "Desktop Entry", names[i], nullptr);
      (*keys)[names[i]] = v != nullptr ? v : "";
      g_free(v);
    }
    g_strfreev(names);
  }
  gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
  g_key_file_free(kf);
  if (exec == nullptr) {
    ADD_FAILURE() << "no Exec key";
    return argv;
  }
  // Field codes: "%%" is a literal "%"; the entry has no other codes.
  std::string line;
  for (const char* p = exec; *p != '\0'; ++p) {
    if (*p == '%') {
      if (p[1] != '%') ADD_FAILURE() << "unexpected field code in " << exec;
      ++p;
    }
    line += *p;
  }
  g_free(exec);
  gint argc = 0;
  gchar** parsed = nullptr;
  if (!g_shell_parse_argv(line.c_str(), &argc, &parsed, &error)) {
    ADD_FAILURE() << "Exec: " << error->message;
    g_error_free(error);
    return argv;
  }
  for (gint i = 0; i < argc; ++i) argv.emplace_back(parsed[i]);
  g_strfreev(parsed);
  return argv;
}

TEST_F(AutostartTest, OnWritesEntryForThisExecutableOffRemovesIt) {
  const std::string entry = Config() + "/autostart/quillstow.desktop";
  auto path = AutostartEntryPath();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, entry);
  auto exe = ExePath();
  ASSERT_TRUE(exe.ok()) << exe.error().message();
  EXPECT_EQ(*exe, fs::canonical("/proc/self/exe").string());

  ASSERT_FALSE(SetStartWithWindows(true));
  std::map<std::string, std::string> keys;
  EXPECT_EQ(ExecArgv(entry, &keys), std::vector<std::string>{*exe});
  EXPECT_EQ(keys["Type"], "Application");
  EXPECT_EQ(keys["Name"], "Quillstow");
  EXPECT_EQ(keys["Icon"], "quillstow");
  const std::string first = ReadFile(entry);
  // A Hebrew session shows its Hebrew name and comment ("Quillstow backup").
  EXPECT_NE(first.find("\nName[he]=Quillstow\n"), std::string::npos) << first;
  EXPECT_NE(first.find("\nComment[he]=\xD7\x92\xD7\x99\xD7\x91\xD7\x95\xD7\x99 Quillstow\n"), std::string::npos)
      << first;
  EXPECT_NE(first.find("Exec=\"" + *exe + "\"\n"), std::string::npos) << first;

  // Saving again rewrites the same entry.
  ASSERT_FALSE(SetStartWithWindows(true));
  EXPECT_EQ(ReadFile(entry), first);
  EXPECT_EQ(fs::directory_iterator(Config() + "/autostart")->path().filename(), "quillstow.desktop");

  ASSERT_FALSE(SetStartWithWindows(false));
  EXPECT_FALSE(fs::exists(entry));
  ASSERT_FALSE(SetStartWithWindows(false));  // nothing to remove is fine
}

TEST_F(AutostartTest, DefaultFolderIsUnderHome) {
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", tmp_.path() + "/home");
  ASSERT_FALSE(SetStartWithWindows(true));
  EXPECT_TRUE(fs::exists(tmp_.path() + "/home/.config/autostart/quillstow.desktop"));
}

TEST_F(AutostartTest, QuotePath) {
  struct Case {
    std::string In, Want;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/quillstow", "\"/usr/bin/quillstow\""},
      {"/opt//Quill Stow/./bin/../bin/app", "\"/opt/Quill Stow/bin/app\""},
      {"/a/\"q\"/b$HOME/`x`/c\\d/100%", "\"/a/\\\"q\\\"/b\\$HOME/\\`x\\`/c\\\\d/100%%\""},
      {"/it's/here", "\"/it's/here\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuotePath(c.In), c.Want) << c.In;
}

// Runs a copy of this test program placed at `program`; the copy writes the
// entry into the configuration folder `config` (the child part of
// MovedExecutableWithAwkwardPath).
void WriteEntryFromCopy(const std::string& program, const std::string& config) {
  fs::create_directories(fs::path(program).parent_path());
  fs::copy_file("/proc/self/exe", program, fs::copy_options::overwrite_existing);
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("QS_AUTOSTART_CHILD", config.c_str(), 1);
    execl(program.c_str(), program.c_str(), "--gtest_filter=AutostartTest.MovedExecutableWithAwkwardPath", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// At login the entry starts the desktop program, hidden, whichever of the two
// programs turned the setting on: the browser program's lock would otherwise
// keep the desktop program from starting. Only a browser program with no
// desktop program beside it starts itself.
TEST_F(AutostartTest, EntryStartsTheDesktopProgramHidden) {
  const std::string base = tmp_.path() + "/Apps 100% $HOME";
  struct Case {
    std::string Folder;
    std::string Running;  // the program that writes the entry
    std::string Beside;   // another file in its folder ("" for none)
    mode_t BesideMode;
    std::vector<std::string> Want;
  };
  const std::string a = base + "/web only", b = base + "/both", c = base + "/not executable", d = base + "/desktop";
  const std::vector<Case> cases = {
      {a, "quillstow-web", "", 0, {"/usr/bin/env", a + "/quillstow-web"}},
      {b, "quillstow-web", "quillstow", 0755, {"/usr/bin/env", b + "/quillstow", "--hidden"}},
      {c, "quillstow-web", "quillstow", 0644, {"/usr/bin/env", c + "/quillstow-web"}},
      {d, "quillstow", "quillstow-web", 0755, {"/usr/bin/env", d + "/quillstow", "--hidden"}},
  };
  const std::string entry = Config() + "/autostart/quillstow.desktop";
  for (const auto& t : cases) {
    if (!t.Beside.empty()) {
      WriteFile(t.Folder + "/" + t.Beside, "#!/bin/sh\n");
      ASSERT_EQ(chmod((t.Folder + "/" + t.Beside).c_str(), t.BesideMode), 0);
    }
    WriteEntryFromCopy(t.Folder + "/" + t.Running, Config());
    EXPECT_EQ(ExecArgv(entry), t.Want) << t.Folder;
    // GLib, which the GNOME session starts login entries with, accepts it.
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    EXPECT_NE(info, nullptr) << ReadFile(entry);
    if (info != nullptr) g_object_unref(info);
    // The desktop's own checker accepts the entry.
    if (system("command -v desktop-file-validate >/dev/null") == 0) {
      std::string cmd = "desktop-file-validate '" + entry + "' 2>&1";
      FILE* out = popen(cmd.c_str(), "r");
      ASSERT_NE(out, nullptr);
      std::string said;
      char buf[512];
      while (size_t n = fread(buf, 1, sizeof buf, out)) said.append(buf, n);
      EXPECT_EQ(pclose(out), 0) << said;
      EXPECT_EQ(said, "") << ReadFile(entry);
    }
  }
}

// GLib launches the entry as a session would: the desktop program beside the
// browser program, at a path full of characters that need quoting, runs with
// --hidden. (The desktop program here is a script that records its
// arguments.)
TEST_F(AutostartTest, GLibLaunchesTheEntry) {
  const std::string dir = tmp_.path() + "/My Apps $HOME \"q\" `x` back\\slash 100% it's";
  const std::string launched = tmp_.path() + "/launched";
  WriteFile(dir + "/quillstow", "#!/bin/sh\necho \"$0 $*\" > '" + launched + "'\n");
  ASSERT_EQ(chmod((dir + "/quillstow").c_str(), 0755), 0);
  WriteEntryFromCopy(dir + "/quillstow-web", Config());
  const std::string entry = Config() + "/autostart/quillstow.desktop";
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr) << ReadFile(entry);
  GError* error = nullptr;
  EXPECT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error)) << (error ? error->message : "");
  g_clear_error(&error);
  g_object_unref(info);
  for (int i = 0; i < 100 && ReadFile(launched).empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ReadFile(launched), dir + "/quillstow --hidden\n");
}

// The entry names the executable wherever it is, even at a path full of
// characters that need quoting: a copy of this test program, started there,
// writes the entry.
TEST_F(AutostartTest, MovedExecutableWithAwkwardPath) {
  if (const char* target = getenv("QS_AUTOSTART_CHILD")) {
    // The child's part: write the entry for wherever this copy runs from,
    // into the parent's configuration folder.
    ScopedEnv env("XDG_CONFIG_HOME", std::string(target));
    if (getenv("QS_AUTOSTART_REPLACE") != nullptr) {
      // An upgrade replaces the program file while it runs.
      auto self = ExePath();
      ASSERT_TRUE(self.ok());
      ASSERT_EQ(unlink(self->c_str()), 0);
      WriteFile(*self, "new version");
      auto after = ExePath();
      ASSERT_TRUE(after.ok());
      EXPECT_EQ(*after, *self);
    }
    ASSERT_FALSE(SetStartWithWindows(true));
    return;
  }
  const std::string dir = tmp_.path() + "/My Apps $HOME \"q\" `x` back\\slash 100% it's";
  fs::create_directories(dir);
  const std::string copy = dir + "/quill stow";
  fs::copy_file("/proc/self/exe", copy);
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("QS_AUTOSTART_CHILD", Config().c_str(), 1);
    execl(copy.c_str(), copy.c_str(), "--gtest_filter=AutostartTest.MovedExecutableWithAwkwardPath", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> through_env = {"/usr/bin/env", copy};  // the path holds a '%'
  EXPECT_EQ(ExecArgv(Config() + "/autostart/quillstow.desktop"), through_env);

  // Replaced while running: the entry still names the program's path.
  ASSERT_FALSE(SetStartWithWindows(false));
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("QS_AUTOSTART_CHILD", Config().c_str(), 1);
    setenv("QS_AUTOSTART_REPLACE", "1", 1);
    execl(copy.c_str(), copy.c_str(), "--gtest_filter=AutostartTest.MovedExecutableWithAwkwardPath", nullptr);
    _exit(127);
  }
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ExecArgv(Config() + "/autostart/quillstow.desktop"), through_env);
  EXPECT_EQ(ReadFile(copy), "new version");
}

}  // namespace
}  // namespace qs::platform
