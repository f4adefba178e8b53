// Tests of the SSH connection, the SFTP destination and the remote fork
// against a real OpenSSH server on 127.0.0.1, started once for this program
// by tools/sshd-test-server.sh (it needs root to create its test accounts;
// without it every test is skipped).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "backup/engine.h"
#include "common/json.h"
#include "layout/layout.h"
#include "layout/local_fork.h"
#include "layout/local_version.h"
#include "layout/remote_fork.h"
#include "remote/sftp_dest.h"

namespace fs = std::filesystem;
using namespace qs;
using namespace qs::remote;

namespace {

constexpr char kShellUser[] = "qstest";
constexpr char kShellPass[] = "qstest-pass";
constexpr char kSftpUser[] = "qssftp";
constexpr char kSftpPass[] = "qssftp-pass";

struct ServerInfo {
  bool Up = false;
  int Port = 0;
  std::string Dir;
  std::string Why;
};
ServerInfo g_server;

std::string Script() { return std::string(QS_SOURCE_DIR) + "/tools/sshd-test-server.sh"; }

std::string RunCapture(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    *status = -1;
    return out;
  }
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  *status = pclose(p);
  return out;
}

class SshdEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) {
      g_server.Why = "the test server needs root to create its accounts";
      return;
    }
    char tmpl[] = "/tmp/qs-remote-sshd-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    g_server.Dir = tmpl;
    int st = 0;
    std::string out;
    for (int attempt = 0; attempt < 3; attempt++) {
      out = RunCapture(Script() + " start " + g_server.Dir, &st);
      if (st == 0) break;
    }
    if (st != 0) {
      g_server.Why = "test server did not start: " + out;
      return;
    }
    g_server.Port = std::atoi(out.c_str());
    g_server.Up = g_server.Port > 0;
  }
  void TearDown() override {
    if (g_server.Dir.empty()) return;
    int st = 0;
    RunCapture(Script() + " stop " + g_server.Dir, &st);
    std::error_code ec;
    fs::remove_all(g_server.Dir, ec);
  }
};
const auto* g_env = ::testing::AddGlobalTestEnvironment(new SshdEnvironment);

std::string HomeOf(const std::string& user) {
  struct passwd* pw = getpwnam(user.c_str());
  return pw ? pw->pw_dir : "";
}

std::string ReadLocal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteLocal(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Gives the file to the test account, as if it had written it.
void ChownTree(const std::string& path, const std::string& user) {
  struct passwd* pw = getpwnam(user.c_str());
  if (!pw) return;
  if (lchown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
  if (fs::is_directory(path)) {
    for (auto& e : fs::recursive_directory_iterator(path)) {
      if (lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
    }
  }
}

// The parent of every process (from /proc).
std::map<int, int> ParentsOfProcesses() {
  std::map<int, int> parent;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadLocal(e.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    parent[std::atoi(name.c_str())] = ppid;
  }
  return parent;
}

// Sends sig to the per-connection processes of the test server (every
// descendant of the listener). SIGKILL drops every open connection while
// the server keeps listening; SIGSTOP makes the open connections' server
// stop answering while they stay open (SIGCONT lets them go on).
int SignalConnections(int sig) {
  std::string pidtext = ReadLocal(g_server.Dir + "/sshd.pid");
  int listener = std::atoi(pidtext.c_str());
  if (listener <= 0) return 0;
  std::map<int, int> parent = ParentsOfProcesses();
  int killed = 0;
  for (auto [pid, ppid] : parent) {
    for (int up = ppid, hops = 0; up > 1 && hops < 10; up = parent.count(up) ? parent[up] : 0, hops++) {
      if (up == listener) {
        kill(pid, sig);
        killed++;
        break;
      }
    }
  }
  return killed;
}
int KillConnections() { return SignalConnections(SIGKILL); }

// The server's per-connection processes: one child of the listener for
// each open connection, oldest (lowest pid) first.
std::vector<int> ConnectionProcesses() {
  int listener = std::atoi(ReadLocal(g_server.Dir + "/sshd.pid").c_str());
  std::vector<int> out;
  for (auto [pid, ppid] : ParentsOfProcesses()) {
    if (ppid == listener && listener > 0) out.push_back(pid);
  }
  return out;
}

// Kills one connection's server processes (the connection's own process
// and everything below it); the other connections stay up.
void KillConnection(int pid) {
  auto parent = ParentsOfProcesses();
  for (auto [p, pp] : parent) {
    for (int up = pp, hops = 0; up > 1 && hops < 10; up = parent.count(up) ? parent[up] : 0, hops++) {
      if (up == pid) {
        kill(p, SIGKILL);
        break;
      }
    }
  }
  kill(pid, SIGKILL);
}

// A stream over a string, optionally failing or calling a hook part-way.
class StringStream : public backup::ReadStream {
 public:
  explicit StringStream(std::string data, size_t chunk = 32768) : data_(std::move(data)), chunk_(chunk) {}
  size_t FailAt = std::string::npos;  // fail once this many bytes were read
  std::function<void()> AtHalf;       // called once when half was read
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= FailAt) return Error::New("reader broke");
    if (AtHalf && pos_ >= data_.size() / 2) {
      auto f = std::move(AtHalf);
      AtHalf = nullptr;
      f();
    }
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    if (FailAt != std::string::npos) k = std::min(k, FailAt - pos_);
    memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  Error Close() override { return Error(); }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without root there are no test accounts; as root the server must run.
    if (!g_server.Up && geteuid() == 0) FAIL() << g_server.Why;
    if (!g_server.Up) GTEST_SKIP() << g_server.Why;
    static std::atomic<int> counter{0};
    root_ = "qs-t" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    home_ = HomeOf(kShellUser);
    abs_ = home_ + "/" + root_;
    char tmpl[] = "/tmp/qs-remote-kh-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    opts_.KnownHostsPath = tmp_ + "/cfg/known_hosts";
  }
  void TearDown() override {
    std::error_code ec;
    if (!abs_.empty()) fs::remove_all(abs_, ec);
    if (!sftp_abs_.empty()) fs::remove_all(sftp_abs_, ec);
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  SFTPConfig Cfg(const std::string& root) const {
    return SFTPConfig{"127.0.0.1", g_server.Port, kShellUser, kShellPass, root};
  }
  std::unique_ptr<SFTPDest> Open(const std::string& root, filter::Matcher m = filter::Matcher()) {
    auto d = Connect(Cfg(root), opts_, std::move(m));
    EXPECT_TRUE(d.ok()) << d.error().message();
    if (!d.ok()) return nullptr;
    return std::move(d).value();
  }

  // A destination at root_ that already holds "f.txt" with "old version".
  std::unique_ptr<SFTPDest> OpenWithOldFile() {
    auto d = Open(root_);
    if (!d) return nullptr;
    StringStream first("old version");
    Error err = d->WriteFile(Context::Background(), "f.txt", first, 11, Time());
    EXPECT_FALSE(err) << err.message();
    return err ? nullptr : std::move(d);
  }

  // One engine run of src into root_ over a fresh connection, its log in
  // tmp_/logs.
  backup::RunResult RunEngine(const std::string& src, int workers, const std::string& run_id,
                              backup::ProgressFunc on_progress = nullptr, ContextPtr ctx = Context::Background()) {
    fs::create_directories(tmp_ + "/logs");
    auto engine = backup::NewEngine([this]() -> Result<std::string> { return tmp_ + "/logs"; });
    store::Branch br;
    br.ID = "branch-1";
    br.SourcePath = src;
    br.DestPath = root_;
    br.CopyWorkers = workers;
    auto d = Connect(Cfg(root_), opts_);
    EXPECT_TRUE(d.ok()) << d.error().message();
    if (!d.ok()) return backup::RunResult{};
    backup::RunOptions ro;
    ro.Branch = br;
    ro.RunID = run_id;
    ro.Dest = std::move(d).value();
    ro.OnProgress = std::move(on_progress);
    return engine->Run(ctx, std::move(ro));
  }

  // Stat of a server file as the test sees it locally, without following a
  // final link.
  static struct stat LocalLstat(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st;
  }

  // No temporary file is left anywhere under the destination's folder.
  void ExpectNoTemporaryFiles() {
    for (auto& e : fs::recursive_directory_iterator(abs_)) {
      EXPECT_NE(e.path().extension(), ".baktmp") << e.path();
    }
  }

  // The file at rel under the destination's folder holds content and
  // carries mtime.
  void ExpectStored(const std::string& rel, const std::string& content, time_t mtime) {
    const std::string p = abs_ + "/" + rel;
    EXPECT_EQ(ReadLocal(p), content) << p;
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mtime, mtime) << p;
  }

  std::string root_, home_, abs_, tmp_, sftp_abs_;
  ConnectOptions opts_;
};

// --- pure rules ---

TEST(RemotePathTest, CleansAndNeverLeavesRoot) {
  struct Case {
    std::string Root, Rel, Want;
  } cases[] = {
      {"r", "a\\b\\c.txt", "r/a\\b\\c.txt"},
      {"r", "../../x", "r/x"},
      {"r", "", "r"},
      {"r", ".", "r"},
      {"r", "a//b/./c", "r/a/b/c"},
      {"/srv/b", "x/../../y", "/srv/b/y"},
      {".", "a/b", "a/b"},
      {".", "..", "."},
      {"r", "/abs/path", "r/abs/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemotePath(c.Root, c.Rel), c.Want) << c.Root << " + " << c.Rel;
}

// A root is used the same way by the run, the fork, the folder browser and
// the connection test: an absolute one stays absolute.
TEST(RemotePathTest, RootsKeepWhetherTheyAreAbsolute) {
  struct Case {
    std::string Root, Want;
  } cases[] = {{"", "."},           {".", "."},      {"/", "/"},          {"//", "/"}, {"/srv/b/", "/srv/b"},
               {"srv/b/", "srv/b"}, {"a\\b", "a/b"}, {"/a//./b/", "/a/b"}};
  for (const auto& c : cases) EXPECT_EQ(NormalRoot(c.Root), c.Want) << c.Root;
  // The layout's paths agree: an absolute root gives absolute folders.
  EXPECT_EQ(layout::CurrentPathRemote("/srv/b", "P"), "/srv/b/P/" + std::string(layout::kCurrentFolderName));
  EXPECT_EQ(layout::CurrentPathRemote("srv/b", "P"), "srv/b/P/" + std::string(layout::kCurrentFolderName));
}

TEST(RemotePathTest, TimesAreStoredAsUnsigned32BitSeconds) {
  struct Case {
    int64_t In, Want;
  } cases[] = {{-315619200, 0},
               {-1, 0},
               {0, 0},
               {1600000000, 1600000000},
               {4294967295LL, 4294967295LL},
               {4294967296LL, 4294967295LL},
               {7258118400LL, 4294967295LL}};
  for (const auto& c : cases) EXPECT_EQ(StoredSeconds(c.In), c.Want) << c.In;
}

TEST(RemotePathTest, UnsafeListingNames) {
  for (std::string bad : {"", ".", "..", "a/b", "/", "../x"}) EXPECT_FALSE(SafeEntryName(bad)) << bad;
  for (std::string ok : {"a", "...", ".hidden", "a b", "נוכחי", "x\\y"}) EXPECT_TRUE(SafeEntryName(ok)) << ok;
}

TEST(RemoteForkRulesTest, ServerCopyCommandQuotesEveryPath) {
  EXPECT_EQ(layout::ShellSingleQuote("Team's files"), "'Team'\\''s files'");
  EXPECT_EQ(layout::ShellSingleQuote(""), "''");
  EXPECT_EQ(layout::ServerCopyCommand("a b/$x", "`id`/c'd"),
            "cp -a 'a b/$x' '`id`/c'\\''d' 2>/dev/null || cp -R 'a b/$x' '`id`/c'\\''d'");
}

TEST(RemoteForkRulesTest, NilSessionAndBlankArguments) {
  EXPECT_EQ(layout::EnsureRemoteCurrent(nullptr, "", "p").error().message(), "sftp client is nil");
  EXPECT_EQ(layout::ForkRemote(nullptr, "r", "p", "f", nullptr).error().message(), "sftp client is nil");
  EXPECT_EQ(layout::RemoveRemoteDir(nullptr, "x").message(), "sftp client is nil");
  EXPECT_FALSE(IsNotExist(Error()));
  EXPECT_TRUE(IsNotExist(Error::Wrap("outer", Error::New("stat x: no such file", ErrorKind::kNotExist))));
  EXPECT_FALSE(IsNotExist(Error::New("permission denied")));
}

// --- connecting ---

TEST_F(RemoteTest, ConnectRequiresHostAndUser) {
  for (auto cfg : {SFTPConfig{"", 22, "u", "p", "r"}, SFTPConfig{"127.0.0.1", 22, "", "p", "r"}}) {
    auto d = Connect(cfg, opts_);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "SFTP host and user are required");
  }
}

TEST_F(RemoteTest, ConnectFailuresAreWrappedAndNeverShowThePassword) {
  // A listener that accepts TCP but never speaks SSH.
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent, 4), 0);
  socklen_t len = sizeof a;
  getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  int silent_port = ntohs(a.sin_port);
  // A port with nobody listening.
  int closed = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(closed, reinterpret_cast<sockaddr*>(&b), sizeof b);
  len = sizeof b;
  getsockname(closed, reinterpret_cast<sockaddr*>(&b), &len);
  int closed_port = ntohs(b.sin_port);
  ::close(closed);

  const std::string secret = "s3cret-Pa55-never-shown";
  struct Case {
    std::string Name;
    SFTPConfig Cfg;
  } cases[] = {
      {"wrong password", {"127.0.0.1", g_server.Port, kShellUser, secret, root_}},
      {"unknown user", {"127.0.0.1", g_server.Port, "nosuchuser", secret, root_}},
      {"closed port", {"127.0.0.1", closed_port, kShellUser, secret, root_}},
      {"silent server", {"127.0.0.1", silent_port, kShellUser, secret, root_}},
  };
  opts_.ConnectTimeout = std::chrono::milliseconds(1500);
  for (const auto& c : cases) {
    auto d = Connect(c.Cfg, opts_);
    ASSERT_FALSE(d.ok()) << c.Name;
    const std::string& msg = d.error().message();
    EXPECT_EQ(msg.rfind("ssh dial: ", 0), 0u) << c.Name << ": " << msg;
    EXPECT_GT(msg.size(), strlen("ssh dial: ")) << c.Name;
    EXPECT_EQ(msg.find(secret), std::string::npos) << c.Name;
  }
  ::close(silent);
  // Nothing was recorded for servers that did not let us in.
  std::string kh = ReadLocal(opts_.KnownHostsPath);
  EXPECT_EQ(kh.find(std::to_string(closed_port)), std::string::npos);
  EXPECT_EQ(kh.find(std::to_string(silent_port)), std::string::npos);
}

TEST_F(RemoteTest, PortZeroMeansTwentyTwo) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(22);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0) {
    ::close(s);
    GTEST_SKIP() << "port 22 is taken on this machine";
  }
  // Accept the dial on port 22 and hang up at once.
  std::atomic<bool> accepted{false};
  std::thread t([&] {
    int c = accept(s, nullptr, nullptr);
    if (c >= 0) {
      accepted = true;
      ::close(c);
    }
  });
  opts_.ConnectTimeout = std::chrono::milliseconds(5000);
  auto d = Connect(SFTPConfig{"127.0.0.1", 0, kShellUser, kShellPass, root_}, opts_);
  EXPECT_FALSE(d.ok());
  shutdown(s, SHUT_RDWR);
  t.join();
  ::close(s);
  EXPECT_TRUE(accepted);
}

TEST_F(RemoteTest, HostKeyTrustOnFirstUseAndChangedKeyRefused) {
  ASSERT_FALSE(fs::exists(opts_.KnownHostsPath));
  {
    auto d = Open(root_);
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->Close());
  }
  std::string recorded = ReadLocal(opts_.KnownHostsPath);
  EXPECT_NE(recorded.find("[127.0.0.1]:" + std::to_string(g_server.Port)), std::string::npos) << recorded;
  {
    auto d = Open(root_);  // same key: fine
    ASSERT_TRUE(d);
  }
  EXPECT_EQ(ReadLocal(opts_.KnownHostsPath), recorded);

  // Replace the recorded key by another ed25519 key.
  std::string other = tmp_ + "/other";
  int st = 0;
  RunCapture("ssh-keygen -q -t ed25519 -N '' -f " + other + " >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0);
  std::string pub = ReadLocal(other + ".pub");
  std::istringstream ps(pub);
  std::string type, key;
  ps >> type >> key;
  std::string forged = "[127.0.0.1]:" + std::to_string(g_server.Port) + " " + type + " " + key + "\n";
  WriteLocal(opts_.KnownHostsPath, forged);

  auto d = Connect(Cfg(root_), opts_);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), std::string("ssh dial: ") + kHostKeyChangedMessage);
  Error te = TestConnection(Cfg(root_), opts_);
  EXPECT_EQ(te.message(), std::string("ssh dial: ") + kHostKeyChangedMessage);
  EXPECT_EQ(ReadLocal(opts_.KnownHostsPath), forged);  // nothing new recorded
}

TEST_F(RemoteTest, RootIsNormalisedAndCreated) {
  struct Case {
    std::string Root, Want;
  } cases[] = {{root_ + "/a/b/", root_ + "/a/b"}, {"", "."}, {"/", "/"}, {abs_ + "/abs//", abs_ + "/abs/"}};
  cases[3].Want = abs_ + "/abs/";
  // Trailing slashes go; inner ones stay as typed.
  cases[3].Want.pop_back();
  for (const auto& c : cases) {
    auto d = Open(c.Root);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Root(), c.Want);
    EXPECT_EQ(d->FreeBytes().value(), 4611686018427387904ULL);
  }
  EXPECT_TRUE(fs::is_directory(abs_ + "/a/b"));
  EXPECT_TRUE(fs::is_directory(abs_ + "/abs"));
}

TEST_F(RemoteTest, TestConnectionOutcomes) {
  EXPECT_FALSE(TestConnection(Cfg(root_ + "/fresh"), opts_));
  EXPECT_TRUE(fs::is_directory(abs_ + "/fresh"));
  // A folder the account may neither read nor write into.
  fs::create_directories(abs_ + "/locked");
  ChownTree(abs_, kShellUser);
  chown((abs_ + "/locked").c_str(), 0, 0);
  chmod((abs_ + "/locked").c_str(), 0700);
  Error err = TestConnection(Cfg(root_ + "/locked/sub"), opts_);
  EXPECT_EQ(err.message().rfind("cannot access remote path: ", 0), 0u) << err.message();
  SFTPConfig bad = Cfg(root_);
  bad.Password = "wrong";
  EXPECT_EQ(TestConnection(bad, opts_).message().rfind("ssh dial: ", 0), 0u);
}

// --- the destination ---

TEST_F(RemoteTest, WriteFileIsAtomicAndCarriesTheTime) {
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  Time t = Time::FromUnix(1600000000);
  struct Case {
    std::string Rel;
    size_t Size;
  } cases[] = {{"empty.bin", 0}, {"small.txt", 100}, {"deep/er/still/multi.bin", 3 * 1024 * 1024 + 17}};
  for (const auto& c : cases) {
    std::string data = Pattern(c.Size, static_cast<int>(c.Size));
    StringStream src(data);
    ASSERT_FALSE(d->WriteFile(ctx, c.Rel, src, static_cast<int64_t>(c.Size), t)) << c.Rel;
    std::string local = abs_ + "/" + c.Rel;
    struct stat st {};
    ASSERT_EQ(stat(local.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000) << c.Rel;
    EXPECT_EQ(st.st_atime, 1600000000) << c.Rel;
    EXPECT_EQ(ReadLocal(local), data) << c.Rel;
    EXPECT_FALSE(fs::exists(local + ".baktmp")) << c.Rel;
  }
  // Replacing an existing file; the zero time leaves the server's time.
  StringStream again("new content");
  ASSERT_FALSE(d->WriteFile(ctx, "small.txt", again, 11, Time()));
  EXPECT_EQ(ReadLocal(abs_ + "/small.txt"), "new content");
  struct stat st {};
  ASSERT_EQ(stat((abs_ + "/small.txt").c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1600000000);
  // Dot segments stay inside the root; a backslash is part of a name.
  StringStream up("x");
  ASSERT_FALSE(d->WriteFile(ctx, "..\\..\\escape.txt", up, 1, t));
  EXPECT_EQ(ReadLocal(abs_ + "/..\\..\\escape.txt"), "x");
  EXPECT_FALSE(fs::exists(abs_ + "/escape.txt"));
  StringStream up2("y");
  ASSERT_FALSE(d->WriteFile(ctx, "../../escape2.txt", up2, 1, t));
  EXPECT_EQ(ReadLocal(abs_ + "/escape2.txt"), "y");
}

TEST_F(RemoteTest, FailedWriteKeepsTheOldFileAndNoTemporary) {
  auto d = OpenWithOldFile();
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  for (size_t fail_at : {size_t{0}, size_t{300000}}) {
    StringStream broken(Pattern(1000000, 3));
    broken.FailAt = fail_at;
    Error err = d->WriteFile(ctx, "f.txt", broken, 1000000, Time());
    EXPECT_EQ(err.message(), "reader broke");
    EXPECT_EQ(ReadLocal(abs_ + "/f.txt"), "old version");
    EXPECT_FALSE(fs::exists(abs_ + "/f.txt.baktmp"));
  }
}

// Small files are read whole and stored in one go; each way that can fail
// leaves the old state and no temporary file.
TEST_F(RemoteTest, WholeFileWritesFailCleanly) {
  auto d = OpenWithOldFile();
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  fs::create_directories(abs_ + "/taken/inside");
  ChownTree(abs_, kShellUser);

  struct Case {
    const char* Name;
    std::string Rel;
    size_t FailAt;
    std::string Want;  // part of the error text
  };
  const std::vector<Case> cases = {
      {"source breaks", "f.txt", 1000, "reader broke"},
      {"final name is a folder that is not empty", "taken", std::string::npos, "rename"},
      {"parent is a file", "f.txt/child", std::string::npos, "not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    StringStream src(Pattern(50000, 5), 4096);
    src.FailAt = c.FailAt;
    Error err = d->WriteFile(ctx, c.Rel, src, 50000, Time());
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.Want), std::string::npos) << err.message();
    EXPECT_EQ(ReadLocal(abs_ + "/f.txt"), "old version");
    EXPECT_TRUE(fs::is_directory(abs_ + "/taken/inside"));
    EXPECT_FALSE(fs::exists(abs_ + "/" + c.Rel + ".baktmp"));
  }
  // The same destination goes on working, into folders it has to create.
  StringStream fine(Pattern(50000, 6), 4096);
  ASSERT_FALSE(d->WriteFile(ctx, "new/deep/g.bin", fine, 50000, Time::FromUnix(1500000000)));
  EXPECT_EQ(ReadLocal(abs_ + "/new/deep/g.bin"), Pattern(50000, 6));
  struct stat st;
  ASSERT_EQ(stat((abs_ + "/new/deep/g.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000000);
}

// Files announced before a series of writes get their folders made and
// their temporary files opened ahead. Whatever the writers then do, every
// written file is complete with its time, an announced file that is never
// written leaves nothing behind, and a write that cannot happen fails as it
// would without the announcement.
TEST_F(RemoteTest, AnnouncedWritesOpenAheadAndLeaveNothingBehind) {
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  StringStream blocker("a file where a folder is expected");
  ASSERT_FALSE(d->WriteFile(ctx, "blocker", blocker, 33, Time()));
  ASSERT_TRUE(d->List(ctx).ok());  // the folders the announcement starts from

  constexpr int kFiles = 160;
  auto rel = [](int i) { return "n" + std::to_string(i % 4) + "/deep/f" + std::to_string(i); };
  auto size = [](int i) { return static_cast<size_t>(500 + i * 97); };
  // Never written: one early (let go while the window moves on) and one
  // late (cleared at the end).
  auto skipped = [](int i) { return i == 5 || i == kFiles - 2; };
  std::vector<backup::Destination::PlannedWrite> planned;
  for (int i = 0; i < kFiles; i++) planned.push_back({rel(i), static_cast<int64_t>(size(i))});
  planned.push_back({"grown.bin", 10});     // announced small, streamed when written
  planned.push_back({"blocker/x.txt", 5});  // its folder cannot be made
  d->ExpectWrites(planned.size(), [&planned](size_t i) { return planned[i]; });

  std::atomic<int> next{0}, failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 5; w++) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < kFiles;) {
        if (skipped(i)) continue;
        StringStream src(Pattern(size(i), i), 4096);
        if (d->WriteFile(ctx, rel(i), src, static_cast<int64_t>(size(i)), Time::FromUnix(1650000000 + i))) {
          failures++;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  StringStream grown(Pattern(600000, 7));
  EXPECT_FALSE(d->WriteFile(ctx, "grown.bin", grown, 10, Time()));
  StringStream blocked("x");
  Error err = d->WriteFile(ctx, "blocker/x.txt", blocked, 1, Time());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("not a directory"), std::string::npos) << err.message();
  d->ExpectWrites(0, nullptr);

  for (int i = 0; i < kFiles; i++) {
    if (skipped(i)) {
      EXPECT_FALSE(fs::exists(abs_ + "/" + rel(i))) << rel(i);
      continue;
    }
    ExpectStored(rel(i), Pattern(size(i), i), 1650000000 + i);
  }
  EXPECT_EQ(ReadLocal(abs_ + "/grown.bin"), Pattern(600000, 7));
  EXPECT_EQ(ReadLocal(abs_ + "/blocker"), "a file where a folder is expected");
  ExpectNoTemporaryFiles();
  EXPECT_FALSE(d->Close());
}

// Queued writes: many small files in flight at once (more than the client
// keeps under way, so callers also wait for room), each outcome told once,
// with the same results as WriteFile: complete files with their times, and
// after a failure the old state and no temporary file.
TEST_F(RemoteTest, QueuedWritesTellEachOutcomeAndLeaveNothingBehind) {
  auto d = OpenWithOldFile();
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  fs::create_directories(abs_ + "/taken/inside");
  ChownTree(abs_, kShellUser);
  ASSERT_TRUE(d->List(ctx).ok());
  ASSERT_GE(d->QueuedWriteLimit(), 65536);

  constexpr int kFiles = 300;
  auto rel = [](int i) { return "q" + std::to_string(i % 3) + "/f" + std::to_string(i); };
  auto size = [](int i) { return static_cast<size_t>(i * 211 % 65536); };  // 0 among them
  std::vector<backup::Destination::PlannedWrite> planned;
  for (int i = 0; i < kFiles; i++) planned.push_back({rel(i), static_cast<int64_t>(size(i))});
  d->ExpectWrites(planned.size(), [&planned](size_t i) { return planned[i]; });

  struct Failing {
    const char* Name;
    std::string Rel;
    std::string Want;  // part of the error text
  };
  const std::vector<Failing> failing = {
      {"final name is a folder that is not empty", "taken", "rename"},
      {"parent is a file", "f.txt/child", "open"},  // the caller's next attempt, WriteFile, tells more
  };
  std::mutex mu;
  std::map<std::string, std::vector<Error>> told;
  auto done = [&](std::string key) {
    return [&mu, &told, key](Error err) {
      std::lock_guard<std::mutex> lock(mu);
      told[key].push_back(std::move(err));
    };
  };
  std::atomic<int> next{0}, refused{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 2; t++) {
    callers.emplace_back([&] {
      for (int i; (i = next++) < kFiles;) {
        if (!d->QueueWrite(rel(i), Pattern(size(i), i), Time::FromUnix(1660000000 + i), done(rel(i)))) refused++;
      }
    });
  }
  for (const auto& f : failing) {
    EXPECT_TRUE(d->QueueWrite(f.Rel, Pattern(5000, 9), Time(), done(f.Rel)));
  }
  for (auto& t : callers) t.join();
  d->ExpectWrites(0, nullptr);
  for (int spins = 0; spins < 2000; spins++) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (told.size() == kFiles + failing.size()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  EXPECT_EQ(refused.load(), 0);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(told.size(), kFiles + failing.size());
  for (int i = 0; i < kFiles; i++) {
    ASSERT_EQ(told[rel(i)].size(), 1u) << rel(i);
    EXPECT_FALSE(told[rel(i)][0]) << rel(i) << ": " << told[rel(i)][0].message();
    ExpectStored(rel(i), Pattern(size(i), i), 1660000000 + i);
  }
  for (const auto& f : failing) {
    SCOPED_TRACE(f.Name);
    ASSERT_EQ(told[f.Rel].size(), 1u);
    ASSERT_TRUE(told[f.Rel][0]);
    EXPECT_NE(told[f.Rel][0].message().find(f.Want), std::string::npos) << told[f.Rel][0].message();
  }
  EXPECT_EQ(ReadLocal(abs_ + "/f.txt"), "old version");
  EXPECT_TRUE(fs::is_directory(abs_ + "/taken/inside"));
  ExpectNoTemporaryFiles();
  EXPECT_FALSE(d->QueueWrite("big.bin", Pattern(static_cast<size_t>(d->QueuedWriteLimit()) + 1, 1), Time(),
                             [](Error) { ADD_FAILURE() << "a refused write must not be told"; }));
  EXPECT_FALSE(d->Close());
}

TEST_F(RemoteTest, ListWalksTheTreeWithFilterAndCancellation) {
  WriteLocal(abs_ + "/a.txt", "aaa");
  WriteLocal(abs_ + "/sub/b.txt", "bb");
  WriteLocal(abs_ + "/sub/deeper/c.bin", "c");
  WriteLocal(abs_ + "/node_modules/x/y.js", "y");
  WriteLocal(abs_ + "/web/node_modules/z.js", "z");
  WriteLocal(abs_ + "/left.baktmp", "tmp");
  fs::create_directories(abs_ + "/emptydir");
  ChownTree(abs_, kShellUser);
  struct timespec ts[2] = {{1500000000, 0}, {1500000000, 0}};
  utimensat(AT_FDCWD, (abs_ + "/a.txt").c_str(), ts, 0);

  auto d = Open(root_, filter::New({"node_modules/**"}));
  ASSERT_TRUE(d);
  auto l = d->List(Context::Background());
  ASSERT_TRUE(l.ok()) << l.error().message();
  std::vector<std::string> got;
  for (auto e : *l) got.push_back(std::string(e.RelPath) + (e.IsDir ? "/" : ":" + std::to_string(e.Size)));
  std::vector<std::string> want = {"a.txt:3",     "emptydir/",   "left.baktmp:3",      "sub/",
                                   "sub/b.txt:2", "sub/deeper/", "sub/deeper/c.bin:1", "web/"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(l->Find("a.txt")->ModTime, Time::FromUnix(1500000000));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto c = d->List(ctx);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "context canceled");

  // One unreadable folder fails the whole listing.
  fs::create_directories(abs_ + "/sub/locked");
  chmod((abs_ + "/sub/locked").c_str(), 0700);  // owned by root
  auto f = d->List(Context::Background());
  ASSERT_FALSE(f.ok());
  EXPECT_NE(f.error().message().find("permission denied"), std::string::npos) << f.error().message();
}

TEST_F(RemoteTest, OpenReadRemoveAndEnsureDir) {
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  std::string big = Pattern(2 * 1024 * 1024 + 12345, 9);
  WriteLocal(abs_ + "/r/big.bin", big);
  ChownTree(abs_, kShellUser);
  auto s = d->OpenRead(ctx, "r/big.bin");
  ASSERT_TRUE(s.ok()) << s.error().message();
  std::string back;
  char buf[70000];
  for (;;) {
    auto n = (*s)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().message();
    if (*n == 0) break;
    back.append(buf, *n);
  }
  EXPECT_FALSE((*s)->Close());
  EXPECT_EQ(back, big);
  auto missing = d->OpenRead(ctx, "nope.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNotExist(missing.error()));

  ASSERT_FALSE(d->EnsureDir(ctx, "e/f/g"));
  ASSERT_FALSE(d->EnsureDir(ctx, "e/f/g"));
  ASSERT_FALSE(d->EnsureDir(ctx, ""));
  EXPECT_TRUE(fs::is_directory(abs_ + "/e/f/g"));

  EXPECT_FALSE(d->Remove(ctx, "does/not/exist"));
  ASSERT_FALSE(d->Remove(ctx, "r/big.bin"));
  EXPECT_FALSE(fs::exists(abs_ + "/r/big.bin"));
  WriteLocal(abs_ + "/tree/a/b/c.txt", "c");
  WriteLocal(abs_ + "/tree/d.txt", "d");
  ChownTree(abs_ + "/tree", kShellUser);
  ASSERT_FALSE(d->Remove(ctx, "tree"));
  EXPECT_FALSE(fs::exists(abs_ + "/tree"));
  EXPECT_TRUE(fs::is_directory(abs_ + "/e"));
}

TEST_F(RemoteTest, ParallelWorkersShareOneDestination) {
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 5; w++) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 12; i++) {
        std::string rel = "w" + std::to_string(w) + "/f" + std::to_string(i);
        StringStream src(Pattern(static_cast<size_t>(1000 + i * 7919), w * 100 + i));
        if (d->WriteFile(ctx, rel, src, 0, Time::FromUnix(1700000000))) failures++;
        auto r = d->OpenRead(ctx, rel);
        if (!r.ok()) {
          failures++;
          continue;
        }
        char buf[4096];
        size_t total = 0;
        for (;;) {
          auto n = (*r)->Read(buf, sizeof buf);
          if (!n.ok()) {
            failures++;
            break;
          }
          if (*n == 0) break;
          total += *n;
        }
        if (total != static_cast<size_t>(1000 + i * 7919)) failures++;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int w = 0; w < 5; w++) {
    for (int i = 0; i < 12; i++) {
      std::string p = abs_ + "/w" + std::to_string(w) + "/f" + std::to_string(i);
      EXPECT_EQ(ReadLocal(p), Pattern(static_cast<size_t>(1000 + i * 7919), w * 100 + i)) << p;
    }
  }
  auto l = d->List(ctx);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->size(), 5u * 12u + 5u);
  EXPECT_FALSE(d->Close());
  EXPECT_FALSE(d->Close());  // idempotent
}

TEST_F(RemoteTest, DroppedConnectionFailsTheWriteWithoutPartialFile) {
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  StringStream src(Pattern(8 * 1024 * 1024, 5));
  src.AtHalf = [] { KillConnections(); };
  Error err = d->WriteFile(ctx, "big.bin", src, 8 * 1024 * 1024, Time());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("connection lost"), std::string::npos) << err.message();
  EXPECT_FALSE(fs::exists(abs_ + "/big.bin"));
  // The destination goes on with a fresh connection (the next attempt of a
  // run), and the left-over temporary file was cleared through it.
  StringStream again("ok");
  EXPECT_FALSE(d->WriteFile(ctx, "after.txt", again, 2, Time()));
  EXPECT_EQ(ReadLocal(abs_ + "/after.txt"), "ok");
  EXPECT_FALSE(fs::exists(abs_ + "/big.bin.baktmp"));
}

// Large files stream one by one; small ones are queued many at a time, and
// a dropped connection fails all of those in flight at once. Either way the
// run goes on over a fresh connection.
class RunDropTest : public RemoteTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(RunDropTest, RunSurvivesDroppedConnectionsWithoutPartialFiles) {
  const size_t file_size = GetParam();
  std::string src = tmp_ + "/src";
  for (int i = 0; i < 30; i++) {
    WriteLocal(src + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i), Pattern(file_size, i));
  }
  auto run = [&](bool kill) {
    std::atomic<bool> killed{false};
    backup::ProgressFunc on_progress;
    if (kill) {
      on_progress = [&](const backup::ProgressEvent& ev) {
        if (ev.Phase == "exec" && ev.Done >= 4 && !killed.exchange(true)) KillConnections();
      };
    }
    auto res = RunEngine(src, 5, kill ? "run-1" : "run-2", on_progress);
    if (kill) {
      EXPECT_TRUE(killed.load());
    }
    return res;
  };
  auto first = run(true);
  // Each file that failed with the connection gets its next attempt over a
  // fresh one.
  EXPECT_EQ(first.Status, "success") << first.Error;
  EXPECT_EQ(first.FilesCopied, 30);
  // Whatever is on the server under a final name is complete.
  int complete = 0;
  for (auto& e : fs::recursive_directory_iterator(abs_)) {
    if (!e.is_regular_file() || e.path().extension() == ".baktmp") continue;
    std::string name = e.path().filename();
    int i = std::atoi(name.c_str() + 1);
    EXPECT_EQ(ReadLocal(e.path()), Pattern(file_size, i)) << e.path();
    complete++;
  }
  EXPECT_EQ(complete, first.FilesCopied);
  // The next run completes the mirror and clears left-over temporary files.
  auto second = run(false);
  EXPECT_EQ(second.Status, "success") << second.Error;
  int files = 0;
  for (auto& e : fs::recursive_directory_iterator(abs_)) {
    if (!e.is_regular_file()) continue;
    EXPECT_NE(e.path().extension(), ".baktmp");
    files++;
  }
  EXPECT_EQ(files, 30);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RunDropTest, ::testing::Values(size_t{300000}, size_t{20000}),
                         [](const ::testing::TestParamInfo<size_t>& p) {
                           return p.param > 256 * 1024 ? std::string("Streamed") : std::string("Queued");
                         });

// A small file that cannot be stored (its name is taken by a folder on the
// server that the server's user cannot remove, so the run cannot replace
// it) fails its queued write and both later attempts; the run logs it as
// skipped with the server's error, copies every other file, and leaves no
// temporary file.
// What rsync -a would still change from src to dst, owners aside (the
// server writes as its own user): "" when they are equal.
std::string RsyncChanges(const std::string& src, const std::string& dst) {
  const std::string cmd = "rsync -a --no-o --no-g --dry-run --itemize-changes '" + src + "/' '" + dst + "/' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

void SetLocalTimes(const std::string& path, int64_t sec) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = sec;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Over SFTP as well: links (relative, absolute, dangling, to a folder) are
// stored as links with their target text (SYMLINK in the order OpenSSH's
// server reads it), read back as links (READLINK), replaced when their
// target changes or a file takes their place and back; empty folders are
// made and folder times set, so the backup equals the source as rsync -a
// leaves it.
TEST_F(RemoteTest, BackupKeepsLinksEmptyFoldersAndFolderTimes) {
  const std::string src = tmp_ + "/src";
  const int64_t t0 = 1600000000;
  struct Round {
    std::string Name;
    std::function<void()> Change;
    std::map<std::string, std::string> Reasons;
  };
  const std::vector<Round> rounds = {
      {"first copy",
       [&] {
         WriteLocal(src + "/f.txt", "f");
         WriteLocal(src + "/f2.txt", "f2");
         WriteLocal(src + "/a/in.txt", "in");
         fs::create_directories(src + "/empty/nested");
         fs::create_symlink("../f.txt", src + "/a/rel");
         fs::create_symlink(src + "/f.txt", src + "/abs");
         fs::create_symlink("nowhere/at/all", src + "/dangling");
         fs::create_symlink("a", src + "/to-folder");
         for (const char* f : {"/f.txt", "/f2.txt", "/a/in.txt", "/a/rel", "/abs", "/dangling", "/to-folder"}) {
           SetLocalTimes(src + f, t0);
         }
         chmod((src + "/empty/nested").c_str(), 0750);
         SetLocalTimes(src + "/empty/nested", t0 - 100);
         SetLocalTimes(src + "/empty", t0 - 200);
         SetLocalTimes(src + "/a", t0 - 300);
         SetLocalTimes(src, t0 - 400);
       },
       {{"a/in.txt", "missing"},
        {"a/rel", "missing"},
        {"abs", "missing"},
        {"dangling", "missing"},
        {"f.txt", "missing"},
        {"f2.txt", "missing"},
        {"to-folder", "missing"}}},
      {"a target changed, a link became a file and a file a link",
       [&] {
         fs::remove(src + "/a/rel");
         fs::create_symlink("../f2.txt", src + "/a/rel");
         fs::remove(src + "/abs");
         WriteLocal(src + "/abs", "now a file");
         fs::remove(src + "/f2.txt");
         fs::create_symlink("f.txt", src + "/f2.txt");
         for (const char* f : {"/a/rel", "/abs", "/f2.txt"}) SetLocalTimes(src + f, t0 + 1);
         SetLocalTimes(src + "/a", t0 - 301);
         SetLocalTimes(src, t0 - 401);
       },
       {{"a/rel", "target_changed"}, {"abs", "type_changed"}, {"f2.txt", "type_changed"}}},
      {"and back",
       [&] {
         fs::remove(src + "/abs");
         fs::create_symlink(src + "/f.txt", src + "/abs");
         fs::remove(src + "/f2.txt");
         WriteLocal(src + "/f2.txt", "f2 again");
         for (const char* f : {"/abs", "/f2.txt"}) SetLocalTimes(src + f, t0 + 2);
         SetLocalTimes(src, t0 - 402);
       },
       {{"abs", "type_changed"}, {"f2.txt", "type_changed"}}},
      {"nothing changed", [] {}, {}},
  };
  int n = 0;
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.Name);
    round.Change();
    auto res = RunEngine(src, 3, "run-" + std::to_string(++n));
    EXPECT_EQ(res.Status, "success") << res.Error;
    std::map<std::string, std::string> reasons;
    for (const auto& item : res.Plan.Items) reasons[item.RelPath] = item.Reason;
    EXPECT_EQ(reasons, round.Reasons);
    EXPECT_EQ(RsyncChanges(src, abs_), "");
  }
  EXPECT_EQ(fs::read_symlink(abs_ + "/a/rel").string(), "../f2.txt");
  EXPECT_EQ(fs::read_symlink(abs_ + "/abs").string(), src + "/f.txt");
  EXPECT_EQ(fs::read_symlink(abs_ + "/dangling").string(), "nowhere/at/all");
  EXPECT_EQ(fs::read_symlink(abs_ + "/to-folder").string(), "a");
  EXPECT_EQ(ReadLocal(src + "/f.txt"), "f");
  ExpectNoTemporaryFiles();
}

TEST_F(RemoteTest, RunLogsAQueuedFileThatKeepsFailingAndCopiesTheRest) {
  std::string src = tmp_ + "/src";
  for (int i = 0; i < 40; i++)
    WriteLocal(src + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i), Pattern(3000, i));
  WriteLocal(src + "/taken", "a file where the server has a folder");
  fs::create_directories(abs_ + "/taken/inside");
  WriteLocal(abs_ + "/taken/inside/x", "kept until the deletions");
  ChownTree(abs_, kShellUser);
  ASSERT_EQ(lchown((abs_ + "/taken/inside").c_str(), 0, 0), 0);  // x cannot be removed
  auto res = RunEngine(src, 3, "run-1");

  EXPECT_EQ(res.Status, "partial") << res.Error;
  EXPECT_EQ(res.FilesCopied, 40);
  EXPECT_EQ(res.FilesSkipped, 2);  // the folder's replacement, then the file
  EXPECT_TRUE(fs::exists(abs_ + "/taken/inside/x"));
  for (int i = 0; i < 40; i++) {
    EXPECT_EQ(ReadLocal(abs_ + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i)), Pattern(3000, i));
  }
  std::ifstream log(res.LogPath);
  int skips = 0, copies = 0;
  for (std::string line; std::getline(log, line);) {
    auto j = ParseJson(line);
    ASSERT_TRUE(j.ok()) << line;
    const std::string event = j->value("event", "");
    if (event == "copy") copies++;
    if (event != "skip") continue;
    skips++;
    EXPECT_EQ(j->value("path", ""), "taken");
    EXPECT_NE(j->value("error", "").find("rename"), std::string::npos) << line;
  }
  EXPECT_EQ(skips, 1);
  EXPECT_EQ(copies, 40);
  ExpectNoTemporaryFiles();
}

// Many small files are spread over several connections (each its own
// server process); every file arrives whole under its final name, and the
// temporary files opened ahead on each connection are all used or cleared.
TEST_F(RemoteTest, ManySmallFilesSpreadOverSeveralConnections) {
  opts_.MaxConnections = 3;
  std::string src = tmp_ + "/src";
  auto size_of = [](int i) { return static_cast<size_t>(i % 7 == 0 ? 0 : 500 + i * 37); };
  for (int i = 0; i < 400; i++)
    WriteLocal(src + "/d" + std::to_string(i % 8) + "/f" + std::to_string(i), Pattern(size_of(i), i));
  const size_t before = ConnectionProcesses().size();
  size_t most = 0;
  std::atomic<bool> looked{false};
  auto res = RunEngine(src, 3, "run-1", [&](const backup::ProgressEvent& ev) {
    if (ev.Phase == "exec" && ev.Done >= 200 && !looked.exchange(true)) most = ConnectionProcesses().size();
  });
  EXPECT_EQ(res.Status, "success") << res.Error;
  EXPECT_EQ(res.FilesCopied, 400);
  EXPECT_EQ(most, before + 3) << "connections open during the run";
  for (int i = 0; i < 400; i++) {
    const std::string rel = "d" + std::to_string(i % 8) + "/f" + std::to_string(i);
    EXPECT_EQ(ReadLocal(abs_ + "/" + rel), Pattern(size_of(i), i)) << rel;
  }
  ExpectNoTemporaryFiles();
  // Nothing changed: the next run copies nothing.
  auto again = RunEngine(src, 3, "run-2");
  EXPECT_EQ(again.Status, "success") << again.Error;
  EXPECT_EQ(again.FilesCopied, 0);
}

// One of several connections breaks in the middle of a run: the files it
// had in flight fail there and get their next attempt over the others (or
// a fresh one), so the run still ends with every file whole and nothing
// left half-written.
TEST_F(RemoteTest, RunSurvivesOneOfSeveralConnectionsDropping) {
  opts_.MaxConnections = 3;
  std::string src = tmp_ + "/src";
  for (int i = 0; i < 400; i++)
    WriteLocal(src + "/d" + std::to_string(i % 8) + "/f" + std::to_string(i), Pattern(3000 + i, i));
  const std::vector<int> before = ConnectionProcesses();
  std::atomic<bool> killed{false};
  auto res = RunEngine(src, 3, "run-1", [&](const backup::ProgressEvent& ev) {
    if (ev.Phase != "exec" || ev.Done < 100 || killed.exchange(true)) return;
    std::vector<int> now = ConnectionProcesses();
    ASSERT_GT(now.size(), before.size() + 1);
    KillConnection(now.back());  // the newest: not the primary connection
  });
  EXPECT_TRUE(killed.load());
  EXPECT_EQ(res.Status, "success") << res.Error;
  EXPECT_EQ(res.FilesCopied, 400);
  for (int i = 0; i < 400; i++) {
    const std::string rel = "d" + std::to_string(i % 8) + "/f" + std::to_string(i);
    EXPECT_EQ(ReadLocal(abs_ + "/" + rel), Pattern(3000 + i, i)) << rel;
  }
  ExpectNoTemporaryFiles();
}

// Reads start with one request and widen once it is answered in full; the
// bytes are the same for every size around the request size, and a stream
// closed part-way (its close not waited for) leaves the connection in
// order for the next read.
TEST_F(RemoteTest, ReadsGiveTheStoredBytesForEverySize) {
  const std::vector<size_t> sizes = {0, 1, 65535, 65536, 65537, 131072, 200000, 3 * 1024 * 1024 + 7};
  for (size_t i = 0; i < sizes.size(); i++)
    WriteLocal(abs_ + "/r/f" + std::to_string(i), Pattern(sizes[i], 40 + static_cast<int>(i)));
  ChownTree(abs_, kShellUser);
  opts_.MaxConnections = 1;  // every read on the same connection
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  auto read_all = [&](const std::string& rel, size_t step, size_t stop_after) -> std::string {
    auto s = d->OpenRead(ctx, rel);
    EXPECT_TRUE(s.ok()) << rel;
    if (!s.ok()) return "";
    std::string back;
    std::vector<char> buf(step);
    while (back.size() < stop_after) {
      auto n = (*s)->Read(buf.data(), buf.size());
      EXPECT_TRUE(n.ok()) << n.error().message();
      if (!n.ok() || *n == 0) break;
      back.append(buf.data(), *n);
    }
    EXPECT_FALSE((*s)->Close()) << rel;
    return back;
  };
  for (size_t step : {size_t{1000}, size_t{65536}, size_t{100000}}) {
    for (size_t i = 0; i < sizes.size(); i++) {
      const std::string rel = "r/f" + std::to_string(i);
      // A stream let go after its first bytes, then the whole file.
      std::string part = read_all(rel, step, 1);
      EXPECT_EQ(part, Pattern(sizes[i], 40 + static_cast<int>(i)).substr(0, part.size())) << rel;
      EXPECT_EQ(read_all(rel, step, SIZE_MAX), Pattern(sizes[i], 40 + static_cast<int>(i))) << rel << " step " << step;
    }
  }
}

// A folder's reads are pipelined: folders of every size around the
// server's batch of entries list completely, alone and together.
TEST_F(RemoteTest, FoldersOfEverySizeListCompletely) {
  const std::vector<int> counts = {0, 1, 99, 100, 101, 250, 3000};
  for (int c : counts) {
    fs::create_directories(abs_ + "/n" + std::to_string(c));
    for (int i = 0; i < c; i++) WriteLocal(abs_ + "/n" + std::to_string(c) + "/e" + std::to_string(i), "");
  }
  ChownTree(abs_, kShellUser);
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto names = [](const std::vector<SFTPDirEntry>& entries) {
    std::set<std::string> out;
    for (const auto& e : entries) out.insert(e.Name);
    return out;
  };
  auto expected = [](int c) {
    std::set<std::string> out;
    for (int i = 0; i < c; i++) out.insert("e" + std::to_string(i));
    return out;
  };
  std::vector<std::string> paths;
  for (int c : counts) paths.push_back(abs_ + "/n" + std::to_string(c));
  paths.push_back(abs_ + "/missing");
  auto all = d->Client()->ReadDirs(paths);
  ASSERT_EQ(all.size(), paths.size());
  for (size_t i = 0; i < counts.size(); i++) {
    ASSERT_TRUE(all[i].ok()) << all[i].error().message();
    EXPECT_EQ(all[i]->size(), static_cast<size_t>(counts[i])) << paths[i];
    EXPECT_EQ(names(*all[i]), expected(counts[i])) << paths[i];
    auto one = d->Client()->ReadDir(paths[i]);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(names(*one), expected(counts[i])) << paths[i];
  }
  ASSERT_FALSE(all.back().ok());
  EXPECT_TRUE(IsNotExist(all.back().error()));
}

TEST_F(RemoteTest, KeepAliveRunsUntilTheConnectionIsGone) {
  opts_.KeepAliveInterval = std::chrono::milliseconds(50);
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto wait = [](const std::function<bool()>& f) {
    for (int i = 0; i < 600 && !f(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return f();
  };
  EXPECT_TRUE(wait([&] { return d->KeepAlivesSent() >= 3; }));
  EXPECT_TRUE(d->KeepAliveRunning());
  KillConnections();
  EXPECT_TRUE(wait([&] { return !d->KeepAliveRunning(); }));
}

TEST_F(RemoteTest, OperationsAfterCloseFail) {
  auto d = Open(root_);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Close());
  StringStream s("x");
  EXPECT_TRUE(d->WriteFile(Context::Background(), "x", s, 1, Time()));
  EXPECT_FALSE(d->List(Context::Background()).ok());
}

// --- remote current folder and fork ---

TEST_F(RemoteTest, EnsureRemoteCurrentCreatesTheFolder) {
  auto d = Open(".");
  ASSERT_TRUE(d);
  auto bad = layout::EnsureRemoteCurrent(d->Client(), "  ", "p");
  EXPECT_EQ(bad.error().message(), "destination root is required");
  auto p = layout::EnsureRemoteCurrent(d->Client(), root_ + "/", "My:Project");
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(*p, root_ + "/My_Project/" + layout::kCurrentFolderName);
  EXPECT_TRUE(fs::is_directory(abs_ + "/My_Project/" + layout::kCurrentFolderName));
  // An absolute root is that folder on the server, not one below the
  // sign-in folder.
  auto a = layout::EnsureRemoteCurrent(d->Client(), abs_ + "/abs/", "P");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(*a, abs_ + "/abs/P/" + layout::kCurrentFolderName);
  EXPECT_TRUE(fs::is_directory(abs_ + "/abs/P/" + layout::kCurrentFolderName));
  EXPECT_FALSE(fs::exists(home_ + "/" + abs_.substr(1)));
}

struct Report {
  int64_t Done, Total;
  std::string File, Message;
  double Percent;
};

TEST_F(RemoteTest, ForkWithServerCopyKeepsTimesAndQuotesNames) {
  const std::string project = "Team's files $HOME `id` x";
  std::string cur = abs_ + "/" + layout::Sanitize(project) + "/" + layout::kCurrentFolderName;
  WriteLocal(cur + "/a.txt", "A");
  WriteLocal(cur + "/d i r/$b.txt", "B");
  ChownTree(abs_, kShellUser);
  struct timespec ts[2] = {{1400000000, 0}, {1400000000, 0}};
  utimensat(AT_FDCWD, (cur + "/a.txt").c_str(), ts, 0);

  auto d = Open(".");
  ASSERT_TRUE(d);
  std::vector<Report> reports;
  auto r = layout::ForkRemote(d->Client(), root_, project, "spring", d->SSH(),
                              [&](int64_t dn, int64_t t, const std::string& f, const std::string& m, double p) {
                                reports.push_back({dn, t, f, m, p});
                              });
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string fork = abs_ + "/" + layout::Sanitize(project) + "/spring" + layout::kForkSuffix;
  EXPECT_EQ(r->ForkPath, layout::ForkPathRemote(root_, project, "spring"));
  EXPECT_EQ(r->CurrentPath, layout::CurrentPathRemote(root_, project));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].Message, "preparing");
  EXPECT_EQ(reports[1].Message, "server_copy");
  EXPECT_EQ(reports[1].Percent, 5);
  EXPECT_EQ(reports[2].Message, "done");
  EXPECT_EQ(reports[2].Done, 1);
  EXPECT_EQ(reports[2].Total, 1);
  EXPECT_EQ(reports[2].Percent, 100);
  EXPECT_EQ(ReadLocal(fork + "/a.txt"), "A");
  EXPECT_EQ(ReadLocal(fork + "/d i r/$b.txt"), "B");
  struct stat st {};
  ASSERT_EQ(stat((fork + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1400000000);  // archive copy
  EXPECT_EQ(ReadLocal(cur + "/a.txt"), "A");
  // Nothing was created outside the project folder by the quoted names.
  EXPECT_EQ(std::distance(fs::directory_iterator(abs_), fs::directory_iterator()), 1);

  // The same fork name again: the folder is taken.
  auto again = layout::ForkRemote(d->Client(), root_, project, "spring", d->SSH());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "remote folder already exists: " + r->ForkPath);
}

TEST_F(RemoteTest, ForkFallsBackToSftpCopyWithoutShell) {
  std::string home = HomeOf(kSftpUser);
  sftp_abs_ = home + "/" + root_;
  std::string cur = sftp_abs_ + "/Docs/" + layout::kCurrentFolderName;
  WriteLocal(cur + "/one.txt", "1");
  WriteLocal(cur + "/sub/two.txt", "22");
  WriteLocal(cur + "/sub/deep/three.bin", Pattern(600000, 1));
  ChownTree(sftp_abs_, kSftpUser);

  auto dd = Connect(SFTPConfig{"127.0.0.1", g_server.Port, kSftpUser, kSftpPass, "."}, opts_);
  ASSERT_TRUE(dd.ok()) << dd.error().message();
  auto& d = *dd;
  std::vector<Report> reports;
  auto r = layout::ForkRemote(d->Client(), root_, "Docs", "old", d->SSH(),
                              [&](int64_t dn, int64_t t, const std::string& f, const std::string& m, double p) {
                                reports.push_back({dn, t, f, m, p});
                              });
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(reports.size(), 7u);
  EXPECT_EQ(reports[0].Message, "preparing");
  EXPECT_EQ(reports[1].Message, "server_copy");
  EXPECT_EQ(reports[2].Message, "copying");
  EXPECT_EQ(reports[2].Total, 3);
  EXPECT_EQ(reports[2].Percent, 0);
  for (int k = 1; k <= 3; k++) {
    const Report& rep = reports[2 + k];
    EXPECT_EQ(rep.Message, "copying");
    EXPECT_EQ(rep.Done, k);
    EXPECT_EQ(rep.Total, 3);
    EXPECT_DOUBLE_EQ(rep.Percent, k * 100.0 / 3);
    EXPECT_EQ(rep.File.rfind(r->CurrentPath + "/", 0), 0u) << rep.File;
  }
  EXPECT_EQ(reports[6].Message, "done");
  EXPECT_EQ(reports[6].Done, 3);
  EXPECT_EQ(reports[6].Percent, 100);
  std::string fork = sftp_abs_ + "/Docs/old" + layout::kForkSuffix;
  EXPECT_EQ(ReadLocal(fork + "/one.txt"), "1");
  EXPECT_EQ(ReadLocal(fork + "/sub/two.txt"), "22");
  EXPECT_EQ(ReadLocal(fork + "/sub/deep/three.bin"), Pattern(600000, 1));
}

TEST_F(RemoteTest, ForkEdgeCases) {
  auto d = Open(".");
  ASSERT_TRUE(d);
  // No current folder yet: it is created, and the fork is empty.
  auto r = layout::ForkRemote(d->Client(), root_, "P", "f1", d->SSH());
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(fs::is_directory(abs_ + "/P/" + layout::kCurrentFolderName));
  EXPECT_TRUE(fs::is_empty(abs_ + "/P/f1" + layout::kForkSuffix));
  // An empty fork folder is accepted; one holding a file is not.
  fs::create_directories(abs_ + "/P/f2" + layout::kForkSuffix);
  ChownTree(abs_, kShellUser);
  EXPECT_TRUE(layout::ForkRemote(d->Client(), root_, "P", "f2", d->SSH()).ok());
  WriteLocal(abs_ + "/P/f3" + layout::kForkSuffix + "/x", "x");
  auto taken = layout::ForkRemote(d->Client(), root_, "P", "f3", d->SSH());
  EXPECT_EQ(taken.error().message(), "remote folder already exists: " + root_ + "/P/f3" + layout::kForkSuffix);
  EXPECT_EQ(layout::ForkRemote(d->Client(), root_, "P", "  ", d->SSH()).error().message(), "fork name is required");

  // A fallback copy that fails part-way leaves no fork folder: the account
  // cannot read one file (owned by root), so cp fails and so does the copy.
  std::string cur = abs_ + "/Q/" + layout::kCurrentFolderName;
  WriteLocal(cur + "/a.txt", "a");
  WriteLocal(cur + "/z.txt", "z");
  ChownTree(abs_ + "/Q", kShellUser);
  chown((cur + "/z.txt").c_str(), 0, 0);
  chmod((cur + "/z.txt").c_str(), 0600);
  auto failed = layout::ForkRemote(d->Client(), root_, "Q", "f", d->SSH());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message().rfind("copy remote current to fork: ", 0), 0u) << failed.error().message();
  EXPECT_FALSE(fs::exists(abs_ + "/Q/f" + layout::kForkSuffix));
}

// Every entry below root with its kind, bits, modification time and bytes
// (by their hash), as the server's file system holds them.
std::map<std::string, std::string> ServerSnapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    lstat(it->path().c_str(), &st);
    if (!S_ISREG(st.st_mode)) continue;
    char head[64];
    snprintf(head, sizeof head, "%04o %lld ", st.st_mode & 07777, static_cast<long long>(st.st_mtime));
    out[fs::relative(it->path(), root).string()] =
        head + std::to_string(std::hash<std::string>()(ReadLocal(it->path().string())));
  }
  return out;
}

// A version made on the server shares every file with the current folder:
// with the shell account the server's own command (hard links on the home
// folder's ext4, clones on btrfs), with the SFTP-only account a hard link
// per file. Runs over SFTP afterwards, told that files are shared, never
// change it: new content, new bits alone, a new time alone and a deletion
// leave the version as it was frozen.
TEST_F(RemoteTest, ForkSharesFilesAndRunsLeaveItAsFrozen) {
  struct Case {
    const char* Name;
    bool Shell;
    const char* Fs;  // "" for the account's home folder, else a loop file system
    const char* Method;
  };
  const Case cases[] = {
      {"shell account, server links", true, "", layout::kShareLink},
      {"SFTP-only account, links per file", false, "", layout::kShareLink},
      {"shell account on btrfs, server clones", true, "btrfs", layout::kShareClone},
  };
  std::string skipped;  // a case whose file system could not be mounted
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string user = c.Shell ? kShellUser : kSftpUser;
    std::string loop_state, area, root;
    if (*c.Fs != 0) {
      char tmpl[] = "/tmp/qs-remote-loop-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      loop_state = tmpl;
      chmod(tmpl, 0755);  // the test account passes through it
      int st = 0;
      std::string mnt = RunCapture(
          std::string(QS_SOURCE_DIR) + "/tools/loopfs.sh mount " + c.Fs + " " + loop_state + "/fs 2>&1", &st);
      while (!mnt.empty() && mnt.back() == '\n') mnt.pop_back();
      if (st != 0) {
        fs::remove_all(loop_state);
        skipped += std::string(c.Name) + ": cannot mount " + c.Fs + ": " + mnt + "; ";
        continue;
      }
      area = mnt + "/area";
      root = area;  // an absolute server path
    } else {
      area = HomeOf(user) + "/" + root_;
      root = root_;
      if (!c.Shell) sftp_abs_ = area;
    }
    const std::string cur = area + "/Docs/" + layout::kCurrentFolderName;
    const std::string src = tmp_ + "/src-" + std::to_string(&c - cases);
    const std::vector<std::string> names = {"content.txt", "bits.txt", "time.txt", "gone.txt", "sub/same.bin"};
    for (size_t i = 0; i < names.size(); ++i) {
      WriteLocal(src + "/" + names[i], Pattern(20000, static_cast<int>(i)));
      chmod((src + "/" + names[i]).c_str(), 0644);
      struct timespec ts[2] = {{1500000000, 0}, {1500000000, 0}};
      utimensat(AT_FDCWD, (src + "/" + names[i]).c_str(), ts, 0);
    }
    fs::create_directories(cur);
    ChownTree(area, user);

    auto run = [&](bool shared) {
      auto d = Connect(SFTPConfig{"127.0.0.1", g_server.Port, user, c.Shell ? kShellPass : kSftpPass,
                                  layout::CurrentPathRemote(root, "Docs")},
                       opts_);
      ASSERT_TRUE(d.ok()) << d.error().message();
      (*d)->SetSharedFiles(shared);
      auto engine = backup::NewEngine([this]() -> Result<std::string> { return tmp_ + "/logs"; });
      fs::create_directories(tmp_ + "/logs");
      backup::RunOptions ro;
      ro.Branch.ID = "branch-1";
      ro.Branch.SourcePath = src;
      ro.Branch.DestPath = layout::CurrentPathRemote(root, "Docs");
      ro.Branch.CopyWorkers = 2;
      ro.RunID = "run";
      ro.Dest = std::move(d).value();
      backup::RunResult r = engine->Run(Context::Background(), std::move(ro));
      ASSERT_EQ(r.Status, "success") << r.Error;
    };
    ASSERT_NO_FATAL_FAILURE(run(false));
    const auto frozen = ServerSnapshot(cur);
    ASSERT_EQ(frozen.size(), names.size());

    auto dd = Connect(SFTPConfig{"127.0.0.1", g_server.Port, user, c.Shell ? kShellPass : kSftpPass, "."}, opts_);
    ASSERT_TRUE(dd.ok()) << dd.error().message();
    auto forked = layout::ForkRemote((*dd)->Client(), root, "Docs", "v1", (*dd)->SSH());
    (void)(*dd)->Close();
    ASSERT_TRUE(forked.ok()) << forked.error().message();
    EXPECT_EQ(forked->Method, c.Method);
    EXPECT_EQ(forked->Linked, c.Shell ? 0 : static_cast<int64_t>(names.size()));
    EXPECT_EQ(forked->Copied, 0);
    const std::string fork = area + "/Docs/v1" + layout::kForkSuffix;
    EXPECT_EQ(ServerSnapshot(fork), frozen);
    // The server's own view of the files.
    for (const auto& name : names) {
      struct stat f = LocalLstat(fork + "/" + name), k = LocalLstat(cur + "/" + name);
      if (forked->Method == layout::kShareLink) {
        EXPECT_EQ(f.st_ino, k.st_ino) << name;
        EXPECT_EQ(f.st_nlink, 2u) << name;
      } else {
        EXPECT_NE(f.st_ino, k.st_ino) << name;
        EXPECT_EQ(f.st_nlink, 1u) << name;
      }
    }
    if (forked->Method == layout::kShareClone) {
      auto own = layout::LocalVersionOwnBytes(fork, nullptr);
      ASSERT_TRUE(own.ok());
      EXPECT_EQ(*own, 0);
    }

    WriteLocal(src + "/content.txt", Pattern(30000, 77));
    chmod((src + "/bits.txt").c_str(), 0600);
    struct timespec later[2] = {{1500003600, 0}, {1500003600, 0}};
    utimensat(AT_FDCWD, (src + "/time.txt").c_str(), later, 0);
    fs::remove(src + "/gone.txt");
    ASSERT_NO_FATAL_FAILURE(run(forked->Method == layout::kShareLink));

    EXPECT_EQ(ServerSnapshot(fork), frozen);
    EXPECT_EQ(ReadLocal(cur + "/content.txt"), Pattern(30000, 77));
    EXPECT_EQ(LocalLstat(cur + "/bits.txt").st_mode & 0777, 0600u);
    EXPECT_EQ(LocalLstat(cur + "/time.txt").st_mtime, 1500003600);
    EXPECT_FALSE(fs::exists(cur + "/gone.txt"));
    if (forked->Method == layout::kShareLink) {
      EXPECT_EQ(LocalLstat(fork + "/bits.txt").st_nlink, 1u);
      EXPECT_EQ(LocalLstat(fork + "/sub/same.bin").st_nlink, 2u);
    }
    if (!loop_state.empty()) {
      int st = 0;
      RunCapture(std::string(QS_SOURCE_DIR) + "/tools/loopfs.sh umount " + loop_state + "/fs 2>&1", &st);
      fs::remove_all(loop_state);
    } else {
      std::error_code ec;
      fs::remove_all(area, ec);
    }
  }
  // The other cases ran; the one without its file system is not a pass.
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A file whose link the server refuses (the kernel's protection of files
// the account neither owns nor may write) is copied into the version; the
// others are linked, and the fork counts the fallback.
TEST_F(RemoteTest, RefusedLinkPerFileFallsBackToACopy) {
  if (ReadLocal("/proc/sys/fs/protected_hardlinks").rfind("1", 0) != 0) {
    GTEST_SKIP() << "fs.protected_hardlinks is off: nothing refuses a link here";
  }
  sftp_abs_ = HomeOf(kSftpUser) + "/" + root_;
  const std::string cur = sftp_abs_ + "/Docs/" + layout::kCurrentFolderName;
  WriteLocal(cur + "/mine.txt", "mine");
  WriteLocal(cur + "/roots.txt", "root's");
  ChownTree(sftp_abs_, kSftpUser);
  ASSERT_EQ(chown((cur + "/roots.txt").c_str(), 0, 0), 0);
  ASSERT_EQ(chmod((cur + "/roots.txt").c_str(), 0644), 0);
  auto dd = Connect(SFTPConfig{"127.0.0.1", g_server.Port, kSftpUser, kSftpPass, "."}, opts_);
  ASSERT_TRUE(dd.ok()) << dd.error().message();
  auto forked = layout::ForkRemote((*dd)->Client(), root_, "Docs", "v1", nullptr);
  ASSERT_TRUE(forked.ok()) << forked.error().message();
  EXPECT_EQ(forked->Method, layout::kShareLink);
  EXPECT_EQ(forked->Linked, 1);
  EXPECT_EQ(forked->Copied, 1);
  EXPECT_EQ(forked->LinkFallbacks, 1);
  const std::string fork = sftp_abs_ + "/Docs/v1" + layout::kForkSuffix;
  EXPECT_EQ(ReadLocal(fork + "/roots.txt"), "root's");
  EXPECT_EQ(LocalLstat(fork + "/roots.txt").st_nlink, 1u);
  EXPECT_EQ(LocalLstat(fork + "/mine.txt").st_nlink, 2u);
}

// Deleting a version on the server removes only its folder, never what a
// link inside points to, and leaves the current folder's shared files whole:
// with a shell by the server's rm, without one entry by entry (counted),
// stopping when cancelled.
TEST_F(RemoteTest, RemoveRemoteVersionKeepsSharedFilesAndStops) {
  struct Case {
    const char* Name;
    bool Shell;
  };
  for (const Case& c : {Case{"shell account", true}, Case{"SFTP-only account", false}}) {
    SCOPED_TRACE(c.Name);
    const std::string user = c.Shell ? kShellUser : kSftpUser;
    const std::string area = HomeOf(user) + "/" + root_;
    if (!c.Shell) sftp_abs_ = area;
    const std::string cur = area + "/Docs/" + layout::kCurrentFolderName;
    const std::string outside = area + "/outside";
    for (int i = 0; i < 300; ++i) WriteLocal(cur + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i), "x");
    WriteLocal(outside + "/keep.txt", "keep");
    ChownTree(area, user);
    auto dd = Connect(SFTPConfig{"127.0.0.1", g_server.Port, user, c.Shell ? kShellPass : kSftpPass, "."}, opts_);
    ASSERT_TRUE(dd.ok()) << dd.error().message();
    auto& d = *dd;
    auto forked = layout::ForkRemote(d->Client(), root_, "Docs", "v1", c.Shell ? d->SSH() : nullptr);
    ASSERT_TRUE(forked.ok()) << forked.error().message();
    const std::string fork = area + "/Docs/v1" + layout::kForkSuffix;
    ASSERT_EQ(symlink(outside.c_str(), (fork + "/link-out").c_str()), 0);
    ChownTree(fork, user);

    if (!c.Shell) {
      // Cancelled after the first report: it stops there, the rest stays.
      auto [ctx, cancel] = Context::WithCancel(Context::Background());
      Error err = layout::RemoveRemoteVersion(d->Client(), nullptr, forked->ForkPath, ctx, [&](int64_t removed) {
        if (removed > 0) cancel();
      });
      EXPECT_EQ(err.message(), Context::CanceledError().message());
      EXPECT_TRUE(fs::exists(fork));
      cancel();
    }
    std::vector<int64_t> reports;
    Error err = layout::RemoveRemoteVersion(d->Client(), c.Shell ? d->SSH() : nullptr, forked->ForkPath, nullptr,
                                            [&](int64_t removed) { reports.push_back(removed); });
    (void)d->Close();
    ASSERT_FALSE(err) << err.message();
    EXPECT_FALSE(fs::exists(fork));
    ASSERT_FALSE(reports.empty());
    if (c.Shell) {
      EXPECT_EQ(reports.back(), -1);  // the server's rm does not count
    } else {
      EXPECT_GT(reports.back(), 0);
    }
    EXPECT_EQ(ReadLocal(outside + "/keep.txt"), "keep");
    EXPECT_EQ(ReadLocal(cur + "/d1/f1"), "x");
    EXPECT_EQ(LocalLstat(cur + "/d1/f1").st_nlink, 1u);
    std::error_code ec;
    fs::remove_all(area, ec);
  }
}

// The server command for shared versions quotes every path and removes what
// a failed attempt made.
TEST(RemoteForkRulesTest, ServerShareCommandQuotesEveryPath) {
  EXPECT_EQ(layout::ServerShareCommand("a b", "c'd"),
            "q='c'\\''d.qsprobe.baktmp'; rm -f \"$q\" \"$q.2\"; c=0; if echo x > \"$q\" && cp --reflink=always "
            "\"$q\" \"$q.2\" 2>/dev/null; then c=1; fi; rm -f \"$q\" \"$q.2\"; if [ $c = 1 ] && "
            "cp -a --reflink=always 'a b' 'c'\\''d' 2>/dev/null; then echo clone; elif rm -rf 'c'\\''d' && "
            "cp -al 'a b' 'c'\\''d' 2>/dev/null && test -z \"$(find 'c'\\''d' -type f -links 1 -print -quit)\"; "
            "then echo link; else rm -rf 'c'\\''d'; exit 1; fi");
}

// A fork on a server is copied under a temporary name and gets its own name
// only when complete; what forks cut short leave is removed (never
// recorded) or renamed (recorded), and nothing else in the project folder is
// touched, a link of such a name least of all.
TEST_F(RemoteTest, ForksCutShortAreCleanedUp) {
  auto d = Open(".");
  ASSERT_TRUE(d);
  const std::string project = abs_ + "/P";
  const std::string cur = project + "/" + layout::kCurrentFolderName;
  WriteLocal(cur + "/a.txt", "a");
  WriteLocal(cur + "/sub/b.txt", "b");
  auto temp_of = [&](const std::string& name) {
    return project + "/" + layout::ForkTempName(name + std::string(layout::kForkSuffix));
  };
  // Left by forks cut short: a partial copy never recorded, a complete one
  // recorded; beside them what is not ours.
  WriteLocal(temp_of("lost") + "/a.txt", "a");
  WriteLocal(temp_of("kept") + "/a.txt", "a");
  WriteLocal(temp_of("kept") + "/sub/b.txt", "b");
  WriteLocal(abs_ + "/outside/x.txt", "x");
  fs::create_symlink(abs_ + "/outside", temp_of("link"));
  WriteLocal(project + "/.qsfork-not-hex.baktmp/y.txt", "y");
  ChownTree(abs_, kShellUser);

  auto begun = layout::BeginRemoteFork(d->Client(), root_, "P", "new", d->SSH());
  ASSERT_TRUE(begun.ok()) << begun.error().message();
  EXPECT_EQ(begun->TempPath, root_ + "/P/" + layout::ForkTempName("new" + std::string(layout::kForkSuffix)));
  EXPECT_FALSE(fs::exists(project + "/new" + layout::kForkSuffix));
  EXPECT_EQ(ReadLocal(temp_of("new") + "/sub/b.txt"), "b");

  ASSERT_FALSE(layout::CleanRemoteForkTemps(d->Client(), root_ + "/P",
                                            {root_ + "/P/kept" + layout::kForkSuffix, begun->ForkPath}));
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(project)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{layout::kCurrentFolderName, "kept" + std::string(layout::kForkSuffix),
                                          "new" + std::string(layout::kForkSuffix),
                                          layout::ForkTempName("link" + std::string(layout::kForkSuffix)),
                                          ".qsfork-not-hex.baktmp"}));
  EXPECT_EQ(ReadLocal(project + "/kept" + layout::kForkSuffix + "/sub/b.txt"), "b");
  EXPECT_EQ(ReadLocal(project + "/new" + layout::kForkSuffix + "/sub/b.txt"), "b");
  EXPECT_TRUE(fs::is_symlink(temp_of("link")));
  EXPECT_EQ(ReadLocal(abs_ + "/outside/x.txt"), "x");
  EXPECT_FALSE(layout::CleanRemoteForkTemps(d->Client(), root_ + "/missing", {}));

  // A copy left under the temporary name of the fork being made goes first.
  WriteLocal(temp_of("again") + "/stale.txt", "stale");
  ChownTree(abs_, kShellUser);
  auto again = layout::ForkRemote(d->Client(), root_, "P", "again", d->SSH());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_FALSE(fs::exists(project + "/again" + layout::kForkSuffix + "/stale.txt"));
  EXPECT_EQ(ReadLocal(project + "/again" + layout::kForkSuffix + "/a.txt"), "a");
  EXPECT_FALSE(fs::exists(temp_of("again")));
}

TEST_F(RemoteTest, RemoveRemoteDirRefusesUnsafePaths) {
  auto d = Open(".");
  ASSERT_TRUE(d);
  for (std::string bad : {"", "   ", ".", " / ", "/"}) {
    EXPECT_EQ(layout::RemoveRemoteDir(d->Client(), bad).message(), "refusing to delete unsafe remote path") << bad;
  }
  EXPECT_FALSE(layout::RemoveRemoteDir(d->Client(), root_ + "/missing"));
  WriteLocal(abs_ + "/t/a/b.txt", "b");
  WriteLocal(abs_ + "/t/c.txt", "c");
  fs::create_directories(abs_ + "/t/e/f");
  ChownTree(abs_, kShellUser);
  EXPECT_FALSE(layout::RemoveRemoteDir(d->Client(), " " + root_ + "/t "));
  EXPECT_FALSE(fs::exists(abs_ + "/t"));
  EXPECT_TRUE(fs::exists(abs_));
}

// --- names, NUL, roots ---

// A backslash is an ordinary character of a name: "a\b" and "a/b" are two
// files, and a run keeps both without copying or deleting either again.
TEST_F(RemoteTest, BackslashIsPartOfAName) {
  std::string src = tmp_ + "/src";
  WriteLocal(src + "/a\\b", "backslash");
  WriteLocal(src + "/a/b", "slash");
  WriteLocal(src + "/back\\slash.txt", "kept");
  auto first = RunEngine(src, 2, "run-1");
  EXPECT_EQ(first.Status, "success") << first.Error;
  EXPECT_EQ(first.FilesCopied, 3);
  EXPECT_EQ(ReadLocal(abs_ + "/a\\b"), "backslash");
  EXPECT_EQ(ReadLocal(abs_ + "/a/b"), "slash");
  EXPECT_EQ(ReadLocal(abs_ + "/back\\slash.txt"), "kept");
  EXPECT_FALSE(fs::exists(abs_ + "/back/slash.txt"));
  auto second = RunEngine(src, 2, "run-2");
  EXPECT_EQ(second.Status, "success") << second.Error;
  EXPECT_EQ(second.FilesCopied, 0);
  EXPECT_EQ(second.FilesDeleted, 0);
  EXPECT_EQ(ReadLocal(abs_ + "/back\\slash.txt"), "kept");
}

// A path with a NUL character is refused by every operation: the server
// would cut it there and act on the folder before it.
TEST_F(RemoteTest, PathsWithNulAreRefused) {
  WriteLocal(abs_ + "/sub/precious.txt", "precious");
  ChownTree(abs_, kShellUser);
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  const std::string nul("sub\0/x", 6);
  const std::string want = "refusing a path that contains a NUL character";
  StringStream src("data");
  EXPECT_EQ(d->WriteFile(ctx, nul, src, 4, Time()).message(), want);
  EXPECT_EQ(d->Remove(ctx, nul).message(), want);
  EXPECT_EQ(d->Remove(ctx, std::string("sub\0", 4)).message(), want);
  EXPECT_EQ(d->EnsureDir(ctx, nul).message(), want);
  EXPECT_EQ(d->SetMode(ctx, nul, 0700).message(), want);
  auto r = d->OpenRead(ctx, std::string("sub/precious.txt\0", 17));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), want);
  EXPECT_FALSE(d->QueueWrite(nul, "data", Time(), [](Error) { ADD_FAILURE() << "a refused write must not be told"; }));
  EXPECT_EQ(layout::RemoveRemoteDir(d->Client(), root_ + std::string("/sub\0/x", 7)).message(),
            "refusing to delete unsafe remote path");
  auto c = Connect(Cfg(root_ + std::string("/sub\0/x", 7)), opts_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), want);
  EXPECT_EQ(ReadLocal(abs_ + "/sub/precious.txt"), "precious");
  EXPECT_FALSE(fs::exists(abs_ + "/sub/x"));
}

// An absolute root is that folder on the server for the fork and the
// connection test as for the run; a relative one lies in the sign-in folder.
TEST_F(RemoteTest, AbsoluteRootStaysAbsolute) {
  const std::string root = abs_ + "/abs";
  std::string cur = root + "/Docs/" + layout::kCurrentFolderName;
  WriteLocal(cur + "/one.txt", "1");
  ChownTree(abs_, kShellUser);
  auto d = Open(".");
  ASSERT_TRUE(d);
  auto r = layout::ForkRemote(d->Client(), root + "/", "Docs", "old", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->CurrentPath, cur);
  EXPECT_EQ(r->ForkPath, root + "/Docs/old" + layout::kForkSuffix);
  EXPECT_EQ(ReadLocal(root + "/Docs/old" + layout::kForkSuffix + "/one.txt"), "1");
  EXPECT_FALSE(TestConnection(Cfg(root + "/tested/"), opts_));
  EXPECT_TRUE(fs::is_directory(root + "/tested"));
  EXPECT_FALSE(fs::exists(home_ + "/" + abs_.substr(1)));
  // The run writes where the layout says.
  auto run = Open(layout::CurrentPathRemote(root, "Docs"));
  ASSERT_TRUE(run);
  StringStream two("2");
  ASSERT_FALSE(run->WriteFile(Context::Background(), "two.txt", two, 1, Time()));
  EXPECT_EQ(ReadLocal(cur + "/two.txt"), "2");
}

// --- links inside the destination ---

// Links inside the destination are never written or deleted through: a
// link named like a temporary file, a link where a folder is needed, a link
// on the way of a deletion, with or without a listing first.
TEST_F(RemoteTest, WritesAndDeletionsNeverFollowLinks) {
  const std::string out = abs_ + "/outside";
  const std::string dest = abs_ + "/dest";
  WriteLocal(out + "/target.txt", "keep");
  WriteLocal(out + "/x", "keep x");
  fs::create_directories(dest);
  fs::create_symlink(out + "/target.txt", dest + "/small.txt.baktmp");
  fs::create_symlink(out + "/target.txt", dest + "/big.bin.baktmp");
  fs::create_symlink(out, dest + "/sub");
  fs::create_symlink(out, dest + "/sub2");
  fs::create_symlink(out, dest + "/sub3");
  fs::create_symlink(out, dest + "/lnk");
  ChownTree(abs_, kShellUser);
  for (bool listed : {false, true}) {
    SCOPED_TRACE(listed ? "after a listing" : "without a listing");
    auto d = Open(root_ + "/dest");
    ASSERT_TRUE(d);
    auto ctx = Context::Background();
    if (listed) {
      ASSERT_TRUE(d->List(ctx).ok());
    }
    const std::string big = Pattern(400000, 1);
    StringStream s1("small"), s2(big), s3("in sub");
    EXPECT_FALSE(d->WriteFile(ctx, "small.txt", s1, 5, Time()));
    EXPECT_FALSE(d->WriteFile(ctx, "big.bin", s2, 400000, Time()));
    EXPECT_FALSE(d->WriteFile(ctx, listed ? "sub/f.txt" : "sub3/f.txt", s3, 6, Time()));
    EXPECT_FALSE(d->Remove(ctx, "sub2/x"));
    if (!listed) {
      EXPECT_FALSE(d->EnsureDir(ctx, "sub2/deep"));
    }
    EXPECT_FALSE(d->Remove(ctx, "lnk"));
    EXPECT_EQ(ReadLocal(dest + "/small.txt"), "small");
    EXPECT_EQ(ReadLocal(dest + "/big.bin"), big);
    EXPECT_FALSE(fs::exists(dest + "/small.txt.baktmp"));
    EXPECT_FALSE(fs::exists(dest + "/big.bin.baktmp"));
    EXPECT_FALSE(fs::is_symlink(dest + "/lnk"));
    EXPECT_TRUE(fs::exists(out));
    EXPECT_EQ(ReadLocal(out + "/target.txt"), "keep");
    EXPECT_EQ(ReadLocal(out + "/x"), "keep x");
    EXPECT_FALSE(fs::exists(out + "/f.txt"));
    EXPECT_FALSE(fs::exists(out + "/deep"));
    if (!listed) {
      EXPECT_FALSE(fs::is_symlink(dest + "/sub3"));
      EXPECT_EQ(ReadLocal(dest + "/sub3/f.txt"), "in sub");
      EXPECT_FALSE(fs::is_symlink(dest + "/sub2"));
      EXPECT_TRUE(fs::is_directory(dest + "/sub2/deep"));
      fs::create_symlink(out, dest + "/lnk");
    } else {
      EXPECT_FALSE(fs::is_symlink(dest + "/sub"));
      EXPECT_EQ(ReadLocal(dest + "/sub/f.txt"), "in sub");
    }
  }
  auto d = Open(".");
  ASSERT_TRUE(d);
  // A frozen version's folder that is a link is deleted as a link.
  fs::create_symlink(out, abs_ + "/frozen");
  EXPECT_FALSE(layout::RemoveRemoteDir(d->Client(), root_ + "/frozen"));
  EXPECT_FALSE(fs::is_symlink(abs_ + "/frozen"));
  EXPECT_EQ(ReadLocal(out + "/x"), "keep x");
}

// A run over a destination with links where the mirror has a folder and a
// temporary file: the mirror ends up real, nothing outside is written.
TEST_F(RemoteTest, RunReplacesLinksInsideTheDestination) {
  std::string src = tmp_ + "/src";
  for (int i = 0; i < 6; i++) WriteLocal(src + "/sub/f" + std::to_string(i), Pattern(2000, i));
  WriteLocal(src + "/top.txt", "top");
  const std::string out = home_ + "/" + root_ + "-outside";
  WriteLocal(out + "/t", "keep");
  ChownTree(out, kShellUser);
  fs::create_directories(abs_);
  fs::create_symlink(out, abs_ + "/sub");
  fs::create_symlink(out + "/t", abs_ + "/top.txt.baktmp");
  ChownTree(abs_, kShellUser);
  auto res = RunEngine(src, 3, "run-1");
  EXPECT_TRUE(res.Status == "success" || res.Status == "partial") << res.Error;
  for (int i = 0; i < 6; i++) EXPECT_EQ(ReadLocal(abs_ + "/sub/f" + std::to_string(i)), Pattern(2000, i));
  EXPECT_EQ(ReadLocal(abs_ + "/top.txt"), "top");
  EXPECT_EQ(ReadLocal(out + "/t"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  std::error_code ec;
  fs::remove_all(out, ec);
}

// --- permission bits ---

TEST_F(RemoteTest, FilesAndFoldersKeepTheirPermissionBits) {
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto ctx = Context::Background();
  struct Case {
    std::string Rel;
    size_t Size;
    uint32_t Mode;
  } cases[] = {{"private.txt", 100, 0600},        {"tool.sh", 100, 0755},         {"group.txt", 100, 0640},
               {"big-private.bin", 400000, 0600}, {"big-exec.bin", 400000, 0711}, {"all.txt", 10, 0777}};
  for (const auto& c : cases) {
    StringStream src(Pattern(c.Size, 1));
    ASSERT_FALSE(
        d->WriteFileWithMode(ctx, c.Rel, src, static_cast<int64_t>(c.Size), Time::FromUnix(1600000000), c.Mode));
    EXPECT_EQ(LocalLstat(abs_ + "/" + c.Rel).st_mode & 0777, c.Mode) << c.Rel;
  }
  // Queued writes too.
  std::atomic<int> told{0};
  ASSERT_TRUE(d->QueueWriteWithMode("queued.txt", "q", Time::FromUnix(1600000000), 0604, [&](Error err) {
    EXPECT_FALSE(err) << err.message();
    told++;
  }));
  for (int i = 0; i < 500 && told == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(LocalLstat(abs_ + "/queued.txt").st_mode & 0777, 0604u);
  // Folders keep theirs, and their owner's rwx.
  ASSERT_FALSE(d->EnsureDir(ctx, "d1"));
  ASSERT_FALSE(d->SetMode(ctx, "d1", 0750));
  ASSERT_FALSE(d->SetMode(ctx, "", 0711));
  EXPECT_EQ(LocalLstat(abs_ + "/d1").st_mode & 0777, 0750u);
  EXPECT_EQ(LocalLstat(abs_).st_mode & 0777, 0711u);
  ASSERT_FALSE(d->SetMode(ctx, "d1", 0555));
  EXPECT_EQ(LocalLstat(abs_ + "/d1").st_mode & 0777, 0755u);
  chmod(abs_.c_str(), 0755);
  // A stored file's bits change in place; without bits asked for nothing
  // changes; a link and a missing path are refused.
  ASSERT_FALSE(d->SetMode(ctx, "private.txt", 0640));
  EXPECT_EQ(LocalLstat(abs_ + "/private.txt").st_mode & 0777, 0640u);
  ASSERT_FALSE(d->SetMode(ctx, "private.txt", backup::kNoMode));
  EXPECT_EQ(LocalLstat(abs_ + "/private.txt").st_mode & 0777, 0640u);
  StringStream plain("plain");
  ASSERT_FALSE(d->WriteFileWithMode(ctx, "plain.txt", plain, 5, Time(), backup::kNoMode));
  EXPECT_EQ(LocalLstat(abs_ + "/plain.txt").st_mode & 0777, 0644u);
  fs::create_symlink(abs_ + "/private.txt", abs_ + "/lnk");
  EXPECT_TRUE(d->SetMode(ctx, "lnk", 0777));
  EXPECT_EQ(LocalLstat(abs_ + "/private.txt").st_mode & 0777, 0640u);
  EXPECT_TRUE(d->SetMode(ctx, "missing", 0600));
}

// The fork's file-by-file copy keeps the bits of every file and folder.
TEST_F(RemoteTest, ForkCopyKeepsPermissionBits) {
  std::string home = HomeOf(kSftpUser);
  sftp_abs_ = home + "/" + root_;
  std::string cur = sftp_abs_ + "/Docs/" + layout::kCurrentFolderName;
  WriteLocal(cur + "/private.txt", "p");
  WriteLocal(cur + "/tool.sh", "t");
  WriteLocal(cur + "/sub/g.txt", "g");
  chmod((cur + "/private.txt").c_str(), 0600);
  chmod((cur + "/tool.sh").c_str(), 0755);
  chmod((cur + "/sub").c_str(), 0750);
  ChownTree(sftp_abs_, kSftpUser);
  auto dd = Connect(SFTPConfig{"127.0.0.1", g_server.Port, kSftpUser, kSftpPass, "."}, opts_);
  ASSERT_TRUE(dd.ok()) << dd.error().message();
  auto r = layout::ForkRemote((*dd)->Client(), root_, "Docs", "old", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string fork = sftp_abs_ + "/Docs/old" + layout::kForkSuffix;
  EXPECT_EQ(LocalLstat(fork + "/private.txt").st_mode & 0777, 0600u);
  EXPECT_EQ(LocalLstat(fork + "/tool.sh").st_mode & 0777, 0755u);
  EXPECT_EQ(LocalLstat(fork + "/sub").st_mode & 0777, 0750u);
  EXPECT_EQ(LocalLstat(fork + "/sub/g.txt").st_mode & 0777, 0644u);
}

// --- times beyond 32 bits ---

// Files dated before 1970 or after 2106 are stored with the nearest time
// the server keeps, and a later run finds them unchanged.
TEST_F(RemoteTest, TimesBeyond32BitsAreNotCopiedAgain) {
  std::string src = tmp_ + "/src";
  struct Case {
    std::string Name;
    int64_t Mtime, Stored;
  } cases[] = {
      {"old.txt", -315619200, 0}, {"future.txt", 7258118400LL, 4294967295LL}, {"now.txt", 1600000000, 1600000000}};
  for (const auto& c : cases) {
    WriteLocal(src + "/" + c.Name, c.Name);
    struct timespec ts[2] = {{static_cast<time_t>(c.Mtime), 0}, {static_cast<time_t>(c.Mtime), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (src + "/" + c.Name).c_str(), ts, 0), 0);
  }
  auto first = RunEngine(src, 2, "run-1");
  EXPECT_EQ(first.Status, "success") << first.Error;
  EXPECT_EQ(first.FilesCopied, 3);
  for (const auto& c : cases) EXPECT_EQ(LocalLstat(abs_ + "/" + c.Name).st_mtime, c.Stored) << c.Name;
  auto second = RunEngine(src, 2, "run-2");
  EXPECT_EQ(second.Status, "success") << second.Error;
  EXPECT_EQ(second.FilesCopied, 0);
}

// --- a server that stops answering ---

// Every wait on a server that stopped answering (its processes stopped,
// the connections still open) ends after the reply time-out with a lost
// connection; the destination goes on over a fresh connection.
TEST_F(RemoteTest, SilentServerFailsTheWaitsAfterTheTimeOut) {
  opts_.ReplyTimeout = std::chrono::milliseconds(1500);
  WriteLocal(abs_ + "/r.bin", Pattern(300000, 2));
  ChownTree(abs_, kShellUser);
  auto ctx = Context::Background();
  struct Case {
    std::string Name;
    std::function<Error(SFTPDest&)> Op;
  } cases[] = {
      {"small write",
       [&](SFTPDest& d) {
         StringStream s("x");
         return d.WriteFile(ctx, "a.txt", s, 1, Time());
       }},
      {"streamed write",
       [&](SFTPDest& d) {
         StringStream s(Pattern(400000, 3));
         return d.WriteFile(ctx, "b.bin", s, 400000, Time());
       }},
      {"listing",
       [&](SFTPDest& d) {
         auto l = d.List(ctx);
         return l.ok() ? Error() : l.error();
       }},
      {"removal", [&](SFTPDest& d) { return d.Remove(ctx, "r.bin"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto d = Open(root_);
    ASSERT_TRUE(d);
    ASSERT_GT(SignalConnections(SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    Error err = c.Op(*d);
    const auto took = std::chrono::steady_clock::now() - start;
    SignalConnections(SIGCONT);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("no reply from the server for 1500 ms"), std::string::npos) << err.message();
    EXPECT_LT(took, std::chrono::seconds(20));
    // The next operation runs over a fresh connection.
    StringStream again("ok");
    EXPECT_FALSE(d->WriteFile(ctx, "after.txt", again, 2, Time()));
    EXPECT_EQ(ReadLocal(abs_ + "/after.txt"), "ok");
    EXPECT_FALSE(d->Close());
  }
}

// A cancelled caller waiting on a server that stopped answering gets its
// answer at once, long before the reply time-out: an operation with its
// own context, queued writes through the watched run context, and a fork.
TEST_F(RemoteTest, CancelEndsWaitsOnASilentServer) {
  auto d = Open(root_);
  ASSERT_TRUE(d);
  auto [run, cancelRun] = Context::WithCancel(Context::Background());
  d->WatchCancel(run);
  ASSERT_GT(SignalConnections(SIGSTOP), 0);
  std::atomic<int> told{0};
  for (int i = 0; i < 5; i++) {
    EXPECT_TRUE(d->QueueWrite("q" + std::to_string(i), "data", Time(), [&](Error err) {
      EXPECT_TRUE(err);
      told++;
    }));
  }
  Error write_err;
  std::thread writer([&] {
    StringStream s(Pattern(400000, 4));
    write_err = d->WriteFile(run, "big.bin", s, 400000, Time());
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  cancelRun();
  writer.join();
  for (int i = 0; i < 1000 && told < 5; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto took = std::chrono::steady_clock::now() - start;
  SignalConnections(SIGCONT);
  EXPECT_TRUE(write_err);
  EXPECT_EQ(told.load(), 5);
  EXPECT_LT(took, std::chrono::seconds(10));  // the reply time-out is 60 s
  EXPECT_FALSE(fs::exists(abs_ + "/big.bin"));

  // A fork on a stopped server ends once cancelled.
  std::string cur = abs_ + "/P/" + layout::kCurrentFolderName;
  for (int i = 0; i < 3; i++) WriteLocal(cur + "/f" + std::to_string(i), Pattern(1000, i));
  ChownTree(abs_, kShellUser);
  auto f = Open(".");
  ASSERT_TRUE(f);
  auto [fctx, cancelFork] = Context::WithCancel(Context::Background());
  std::atomic<bool> stopped{false};
  Result<layout::RemoteForkPaths> forked = Error::New("not run");
  std::thread forker([&] {
    forked = layout::ForkRemote(
        f->Client(), root_, "P", "old", nullptr,
        [&](int64_t, int64_t, const std::string&, const std::string& m, double) {
          if (m == "copying" && !stopped.exchange(true)) SignalConnections(SIGSTOP);
        },
        fctx);
  });
  for (int i = 0; i < 1000 && !stopped; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto fork_start = std::chrono::steady_clock::now();
  cancelFork();
  forker.join();
  const auto fork_took = std::chrono::steady_clock::now() - fork_start;
  SignalConnections(SIGCONT);
  ASSERT_TRUE(stopped.load());
  ASSERT_FALSE(forked.ok());
  EXPECT_LT(fork_took, std::chrono::seconds(10));
}

// A run whose server stops answering part-way: the files in flight fail
// with the lost connection and are tried again over a fresh one, and the
// run completes.
TEST_F(RemoteTest, RunGoesOnAfterTheServerStopsAnswering) {
  opts_.ReplyTimeout = std::chrono::milliseconds(1500);
  std::string src = tmp_ + "/src";
  for (int i = 0; i < 20; i++)
    WriteLocal(src + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i), Pattern(300000, i));
  std::atomic<bool> stopped{false};
  auto res = RunEngine(src, 3, "run-1", [&](const backup::ProgressEvent& ev) {
    if (ev.Phase == "exec" && ev.Done >= 3 && !stopped.exchange(true)) SignalConnections(SIGSTOP);
  });
  SignalConnections(SIGCONT);
  EXPECT_TRUE(stopped.load());
  EXPECT_EQ(res.Status, "success") << res.Error;
  EXPECT_EQ(res.FilesCopied, 20);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(ReadLocal(abs_ + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i)), Pattern(300000, i));
  }
}

// The user's own known-hosts file is read, never written: a key it lists
// (hashed, as ssh-keygen -H leaves it) is trusted without a first use, and
// a different key there is refused as changed.
TEST_F(RemoteTest, UserKnownHostsAreTrustedAndNeverWritten) {
  std::istringstream pub(ReadLocal(g_server.Dir + "/host_ed25519.pub"));
  std::string type, key;
  pub >> type >> key;
  ASSERT_FALSE(key.empty());
  const std::string host = "[127.0.0.1]:" + std::to_string(g_server.Port);
  const std::string user = tmp_ + "/user_known_hosts";
  WriteLocal(user, host + " " + type + " " + key + "\n");
  int st = 0;
  RunCapture("ssh-keygen -q -H -f " + user + " >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0);
  const std::string hashed = ReadLocal(user);
  ASSERT_EQ(hashed.rfind("|1|", 0), 0u) << hashed;
  opts_.UserKnownHostsPath = user;
  {
    auto d = Open(root_);
    ASSERT_TRUE(d);
  }
  EXPECT_FALSE(fs::exists(opts_.KnownHostsPath));  // nothing to record: already known
  EXPECT_EQ(ReadLocal(user), hashed);

  std::string other = tmp_ + "/other";
  RunCapture("ssh-keygen -q -t ed25519 -N '' -f " + other + " >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0);
  std::istringstream opub(ReadLocal(other + ".pub"));
  std::string otype, okey;
  opub >> otype >> okey;
  const std::string forged = host + " " + otype + " " + okey + "\n";
  WriteLocal(user, forged);
  auto refused = Connect(Cfg(root_), opts_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), std::string("ssh dial: ") + kHostKeyChangedMessage);
  EXPECT_EQ(ReadLocal(user), forged);
  EXPECT_FALSE(fs::exists(opts_.KnownHostsPath));
}

// --- sign-in with a key file or the SSH agent ---

// Keys made once for the sign-in tests: three accepted by the server (one
// protected by a passphrase) and one it does not know.
class SignInTest : public RemoteTest {
 protected:
  void SetUp() override {
    RemoteTest::SetUp();
    if (IsSkipped() || HasFailure()) return;
    keys_ = tmp_ + "/keys";
    fs::create_directories(keys_);
    struct Key {
      const char* Name;
      const char* Type;
      const char* Pass;
    } keys[] = {{"ed", "ed25519", ""}, {"ec", "ecdsa", kPassphrase}, {"rsa", "rsa", ""}, {"stranger", "ed25519", ""}};
    std::string authorized;
    for (const auto& k : keys) {
      int st = 0;
      RunCapture(std::string("ssh-keygen -q -t ") + k.Type + " -N '" + k.Pass + "' -f " + keys_ + "/" + k.Name +
                     " >/dev/null 2>&1",
                 &st);
      ASSERT_EQ(st, 0) << k.Name;
      if (std::string(k.Name) != "stranger") authorized += ReadLocal(keys_ + "/" + k.Name + ".pub");
    }
    WriteLocal(keys_ + "/not-a-key", "hello\n");
    chmod((keys_ + "/not-a-key").c_str(), 0600);
    const std::string file = g_server.Dir + "/authorized_keys/" + kShellUser;
    WriteLocal(file, authorized);
    chmod(file.c_str(), 0644);
  }
  void TearDown() override {
    if (agent_pid_ > 0) kill(agent_pid_, SIGTERM);
    RemoteTest::TearDown();
  }

  SFTPConfig KeyCfg(const std::string& key, const std::string& pass) const {
    SFTPConfig c = Cfg(root_);
    c.Password = "";
    c.Method = SignIn::kKeyFile;
    c.KeyPath = key.empty() ? "" : keys_ + "/" + key;
    c.Passphrase = pass;
    return c;
  }

  // Starts an agent holding the given key (without passphrase); returns
  // its socket.
  std::string StartAgent(const std::string& key) {
    const std::string sock = tmp_ + "/agent.sock";
    int st = 0;
    std::string out = RunCapture("ssh-agent -s -a " + sock, &st);
    EXPECT_EQ(st, 0) << out;
    auto at = out.find("SSH_AGENT_PID=");
    if (at != std::string::npos) agent_pid_ = std::atoi(out.c_str() + at + 14);
    RunCapture("SSH_AUTH_SOCK=" + sock + " ssh-add -q " + keys_ + "/" + key + " >/dev/null 2>&1", &st);
    EXPECT_EQ(st, 0);
    return sock;
  }

  static constexpr char kPassphrase[] = "pp-Secret-never-shown";
  std::string keys_;
  int agent_pid_ = 0;
};

TEST_F(SignInTest, KeyFilesSignIn) {
  struct Case {
    std::string Key, Pass;
  } cases[] = {{"ed", ""}, {"ec", kPassphrase}, {"rsa", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key);
    auto d = Connect(KeyCfg(c.Key, c.Pass), opts_);
    ASSERT_TRUE(d.ok()) << d.error().message();
    StringStream s("signed in with " + c.Key);
    EXPECT_FALSE((*d)->WriteFile(Context::Background(), c.Key + ".txt", s, 0, Time()));
    EXPECT_FALSE((*d)->Close());
    EXPECT_EQ(ReadLocal(abs_ + "/" + c.Key + ".txt"), "signed in with " + c.Key);
  }
  // The connection test and the fork's connection sign in the same way.
  EXPECT_FALSE(TestConnection(KeyCfg("ed", ""), opts_));
}

TEST_F(SignInTest, KeyFileErrorsAreClearAndShowNoSecret) {
  const std::string u = kShellUser;
  struct Case {
    std::string Key, Pass, Want;
  } cases[] = {
      {"missing", "", "ssh dial: key file missing or unreadable: " + keys_ + "/missing"},
      {"", "", "ssh dial: key file missing or unreadable: "},
      {"ec", "", "ssh dial: key file " + keys_ + "/ec needs a passphrase"},
      {"ec", std::string(kPassphrase) + "-wrong", "ssh dial: wrong passphrase for key file " + keys_ + "/ec"},
      {"not-a-key", "", "ssh dial: cannot read key file " + keys_ + "/not-a-key: not a private key in OpenSSH format"},
      {"stranger", "", "ssh dial: key refused by the server for user " + u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key + " / " + c.Pass);
    auto d = Connect(KeyCfg(c.Key, c.Pass), opts_);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), c.Want);
    EXPECT_EQ(d.error().message().find(kPassphrase), std::string::npos);
  }
}

TEST_F(SignInTest, AgentSignsInAndItsErrorsAreClear) {
  SFTPConfig c = Cfg(root_);
  c.Password = "";
  c.Method = SignIn::kAgent;
  // No agent where one is expected.
  c.AgentSocket = tmp_ + "/no-agent.sock";
  auto none = Connect(c, opts_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "ssh dial: no SSH agent at " + c.AgentSocket);
  // An agent without a key the server accepts.
  c.AgentSocket = StartAgent("stranger");
  auto refused = Connect(c, opts_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            std::string("ssh dial: the SSH agent has no key the server accepts for user ") + kShellUser);
  // Once it holds an accepted key.
  int st = 0;
  RunCapture("SSH_AUTH_SOCK=" + c.AgentSocket + " ssh-add -q " + keys_ + "/ed >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0);
  auto d = Connect(c, opts_);
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_TRUE((*d)->List(Context::Background()).ok());
  // Without a socket given, $SSH_AUTH_SOCK is used.
  c.AgentSocket = "";
  const char* was = getenv("SSH_AUTH_SOCK");
  const std::string saved = was ? was : "";
  unsetenv("SSH_AUTH_SOCK");
  auto unset = Connect(c, opts_);
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error().message(), "ssh dial: no SSH agent running (SSH_AUTH_SOCK is not set)");
  if (was) setenv("SSH_AUTH_SOCK", saved.c_str(), 1);
}

// Key files that OpenSSH refuses are refused with the reason, before the
// server is asked; a link is followed to the file it names, which is judged.
// A FIFO or a device named as the key never blocks the connection.
TEST_F(SignInTest, KeyFilesOpenSSHWouldRefuseAreRefused) {
  const std::string ed = ReadLocal(keys_ + "/ed");
  auto copy = [&](const std::string& name, mode_t mode) {
    const std::string p = keys_ + "/" + name;
    WriteLocal(p, ed);
    chmod(p.c_str(), mode);
    return p;
  };
  const std::string readable = "the key file can be read by other users; its mode must be 0600: ";
  struct Case {
    std::string Path, Want;
  } cases[] = {
      {copy("m0644", 0644), readable},
      {copy("m0640", 0640), readable},
      {copy("m0604", 0604), readable},
      {copy("m0660", 0660), readable},
      {copy("m0620", 0620), "the key file can be changed by other users; its mode must be 0600: "},
      {copy("m0602", 0602), "the key file can be changed by other users; its mode must be 0600: "},
      {keys_ + "/link-to-0644", readable},
      {copy("theirs", 0600), "the key file belongs to another user; it must be yours: "},
      {keys_ + "/fifo", "the key file is not a regular file: "},
      {keys_, "the key file is not a regular file: "},
      {"/dev/zero", "the key file is not a regular file: "},
      {copy("huge", 0600), "the key file is too large to be a private key: "},
  };
  ASSERT_EQ(symlink((keys_ + "/m0644").c_str(), (keys_ + "/link-to-0644").c_str()), 0);
  struct passwd* other = getpwnam(kSftpUser);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(chown((keys_ + "/theirs").c_str(), other->pw_uid, other->pw_gid), 0);
  ASSERT_EQ(mkfifo((keys_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(truncate((keys_ + "/huge").c_str(), (1 << 20) + 1), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    SFTPConfig cfg = KeyCfg("ed", "");
    cfg.KeyPath = c.Path;
    // Run on a thread of its own, left behind if it blocks on the file, so
    // that a blocking open fails the test instead of holding it.
    auto promise = std::make_shared<std::promise<Result<std::unique_ptr<SFTPDest>>>>();
    auto pending = promise->get_future();
    std::thread([promise, cfg, opts = opts_] { promise->set_value(Connect(cfg, opts)); }).detach();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "blocked on " << c.Path;
    auto d = pending.get();
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "ssh dial: " + c.Want + c.Path);
  }
  // A relative path is refused as such, wherever the process runs.
  SFTPConfig relative = KeyCfg("ed", "");
  relative.KeyPath = "keys/ed";
  auto r = Connect(relative, opts_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "ssh dial: the key file must be given as an absolute path: keys/ed");
  // A link to a key of mode 0600 is followed, as OpenSSH follows it.
  ASSERT_EQ(symlink((keys_ + "/ed").c_str(), (keys_ + "/link-to-ed").c_str()), 0);
  SFTPConfig linked = KeyCfg("ed", "");
  linked.KeyPath = keys_ + "/link-to-ed";
  auto ok = Connect(linked, opts_);
  EXPECT_TRUE(ok.ok()) << ok.error().message();
}

// The type and the base64 key of a public key file.
std::pair<std::string, std::string> PublicKeyOf(const std::string& file) {
  std::istringstream pub(ReadLocal(file));
  std::string type, key;
  pub >> type >> key;
  return {type, key};
}

// The fingerprint ssh-keygen prints for a public key file ("SHA256:...").
std::string KeygenFingerprint(const std::string& file) {
  int st = 0;
  std::string out = RunCapture("ssh-keygen -l -E sha256 -f " + file + " 2>/dev/null", &st);
  std::istringstream in(out);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

// "@revoked" lines, for the server or for every host, refuse its key
// wherever else it is listed; one for another host does not apply. A
// "@cert-authority" line names a certificate authority, not the server's
// key: it neither admits nor refuses a plain key.
TEST_F(RemoteTest, RevokedKeysAreRefusedAndCertificateAuthoritiesAreNoKeys) {
  auto [type, key] = PublicKeyOf(g_server.Dir + "/host_ed25519.pub");
  ASSERT_FALSE(key.empty());
  const std::string host = "[127.0.0.1]:" + std::to_string(g_server.Port);
  const std::string other = tmp_ + "/other";
  int st = 0;
  RunCapture("ssh-keygen -q -t ed25519 -N '' -f " + other + " >/dev/null 2>&1", &st);
  ASSERT_EQ(st, 0);
  auto [otype, okey] = PublicKeyOf(other + ".pub");
  const std::string user = tmp_ + "/user_known_hosts";
  opts_.UserKnownHostsPath = user;
  const std::string revoked = std::string("ssh dial: ") + kHostKeyRevokedMessage + ": " + user;
  struct Case {
    std::string Name, UserFile, Ours, Want;  // want "" means the connection is made
  } cases[] = {
      {"revoked for the server", "@revoked " + host + " " + type + " " + key + "\n", "", revoked},
      {"revoked for every host", "@revoked * " + type + " " + key + "\n", "", revoked},
      {"revoked though accepted", "@revoked 127.0.0.1,[127.0.0.1]:* " + type + " " + key + "\n",
       host + " " + type + " " + key + "\n", revoked},
      {"revoked though listed too", host + " " + type + " " + key + "\n@revoked * " + type + " " + key + "\n", "",
       revoked},
      {"revoked for another host", "@revoked other.example " + type + " " + key + "\n", "", ""},
      {"another key revoked", "@revoked * " + otype + " " + okey + "\n", "", ""},
      {"negated", "@revoked *,!" + host + " " + type + " " + key + "\n", "", ""},
      {"certificate authority", "@cert-authority " + host + " " + otype + " " + okey + "\n", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteLocal(user, c.UserFile);
    std::error_code ec;
    fs::remove(opts_.KnownHostsPath, ec);
    if (!c.Ours.empty()) WriteLocal(opts_.KnownHostsPath, c.Ours);
    auto d = Connect(Cfg(root_), opts_);
    if (c.Want.empty()) {
      EXPECT_TRUE(d.ok()) << d.error().message();
      continue;
    }
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), c.Want);
    // Nothing was recorded, and the user's file was left alone.
    EXPECT_EQ(ReadLocal(opts_.KnownHostsPath), c.Ours);
    EXPECT_EQ(ReadLocal(user), c.UserFile);
    // Accepting a revoked key is refused too.
    Error accepted = AcceptHostKey("127.0.0.1", g_server.Port, KeygenFingerprint(g_server.Dir + "/host_ed25519.pub"),
                                   SSHOptions{opts_.KnownHostsPath, user, opts_.ConnectTimeout, false});
    EXPECT_EQ(accepted.message(), std::string(kHostKeyRevokedMessage) + ": " + user);
    EXPECT_EQ(ReadLocal(opts_.KnownHostsPath), c.Ours);
  }
}

// Without trust on first use, a new server is refused before sign-in with its
// key's fingerprint as OpenSSH prints it; the key is recorded once accepted
// with that fingerprint (never with another one), and a changed key is
// refused with both fingerprints until the new one is accepted in its place.
TEST_F(RemoteTest, NewAndChangedHostKeysWaitForTheUsersAcceptance) {
  opts_.RecordNewHosts = false;
  const std::string server_fp = KeygenFingerprint(g_server.Dir + "/host_ed25519.pub");
  ASSERT_EQ(server_fp.rfind("SHA256:", 0), 0u) << server_fp;
  const SSHOptions ssh{opts_.KnownHostsPath, "", opts_.ConnectTimeout, false};

  auto fresh = Connect(Cfg(root_), opts_);
  ASSERT_FALSE(fresh.ok());
  EXPECT_EQ(fresh.error().message(), std::string("ssh dial: ") + kHostKeyUnknownMessage);
  EXPECT_TRUE(fresh.error().Is(ErrorKind::kHostKeyUnknown));
  EXPECT_EQ(fresh.error().Detail(kHostKeyDetailFingerprint), server_fp);
  EXPECT_EQ(fresh.error().Detail(kHostKeyDetailType), "ssh-ed25519");
  EXPECT_EQ(fresh.error().Detail(kHostKeyDetailHost), "127.0.0.1");
  EXPECT_EQ(fresh.error().Detail(kHostKeyDetailPort), std::to_string(g_server.Port));
  EXPECT_EQ(fresh.error().Detail(kHostKeyDetailKnownFingerprint), "");
  EXPECT_FALSE(fs::exists(opts_.KnownHostsPath));
  EXPECT_TRUE(TestConnection(Cfg(root_), opts_).Is(ErrorKind::kHostKeyUnknown));

  // Another fingerprint than the server's is never recorded.
  Error wrong = AcceptHostKey("127.0.0.1", g_server.Port, "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", ssh);
  EXPECT_EQ(wrong.message(), std::string(kHostKeyNotShownMessage) + ": " + server_fp);
  EXPECT_FALSE(fs::exists(opts_.KnownHostsPath));

  ASSERT_FALSE(AcceptHostKey("127.0.0.1", g_server.Port, server_fp, ssh));
  auto [type, key] = PublicKeyOf(g_server.Dir + "/host_ed25519.pub");
  const std::string line = "[127.0.0.1]:" + std::to_string(g_server.Port) + " " + type + " " + key + "\n";
  EXPECT_EQ(ReadLocal(opts_.KnownHostsPath), line);
  struct stat st {};
  ASSERT_EQ(stat(opts_.KnownHostsPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    auto d = Connect(Cfg(root_), opts_);
    ASSERT_TRUE(d.ok()) << d.error().message();
  }

  // The server's key changes: both fingerprints are told.
  const std::string other = tmp_ + "/other";
  int rc = 0;
  RunCapture("ssh-keygen -q -t ed25519 -N '' -f " + other + " >/dev/null 2>&1", &rc);
  ASSERT_EQ(rc, 0);
  auto [otype, okey] = PublicKeyOf(other + ".pub");
  const std::string kept = "other.example ssh-ed25519 " + okey + "\n";
  WriteLocal(opts_.KnownHostsPath,
             kept + "[127.0.0.1]:" + std::to_string(g_server.Port) + " " + otype + " " + okey + "\n");
  auto changed = Connect(Cfg(root_), opts_);
  ASSERT_FALSE(changed.ok());
  EXPECT_EQ(changed.error().message(), std::string("ssh dial: ") + kHostKeyChangedMessage);
  EXPECT_TRUE(changed.error().Is(ErrorKind::kHostKeyChanged));
  EXPECT_EQ(changed.error().Detail(kHostKeyDetailFingerprint), server_fp);
  EXPECT_EQ(changed.error().Detail(kHostKeyDetailKnownFingerprint), KeygenFingerprint(other + ".pub"));
  // Accepting the new key replaces the old one for this server only.
  ASSERT_FALSE(AcceptHostKey("127.0.0.1", g_server.Port, server_fp, ssh));
  EXPECT_EQ(ReadLocal(opts_.KnownHostsPath), kept + line);
  auto d = Connect(Cfg(root_), opts_);
  EXPECT_TRUE(d.ok()) << d.error().message();
}

}  // namespace
