// Mounted drives (real loop-mounted file systems) and the sleep inhibitor
// (a private D-Bus bus with a recording stand-in for logind).
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/context.h"
#include "loop_drive.h"
#include "platform/inhibit.h"
#include "platform/mounts.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace qs::platform {
namespace {

using testing_support::RunCommand;

// mkdtemp fills in the six X's inside `tmpl` itself, so the string handed back is the name of the
// folder just made, or "" when none could be made. The caller owns the folder and removes it.
std::string TempDir(const std::string& stem) {
  std::string tmpl = (fs::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) return "";
  return tmpl;
}

// A file that cannot be opened reads as "", so a caller may poll a log before it is there.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A process started in the background, killed and reaped with the value.
class Child {
 public:
  // Returns right after the fork, without knowing whether the program started: a failed exec is
  // only an exit status of 127 in the child. Callers therefore wait for something the program
  // creates, such as its socket or log file.
  explicit Child(const std::vector<std::string>& argv) {
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    // Both values that fork can leave without a child are ruled out here, since kill with -1 would
    // signal every process this user may signal. The wait blocks, so the process is gone before
    // the next member or folder is torn down.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// Polls `fn` about every 20 ms and returns at its first true, so a long limit costs time only when
// the test fails.
template <typename Fn>
bool Eventually(Fn fn, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fn()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return fn();
}

TEST(Mounts, TableLinesAndTheMountThatHoldsAPath) {
  const std::string dir = TempDir("qs-mounts");
  const std::string table = dir + "/mountinfo";
  // The lines differ in their optional fields before the lone "-": one, two or none, so the type
  // and source cannot be found by counting columns from the left. "\040" is the octal escape for a
  // space in a mount point. The sixth line must be skipped without failing the read, which leaves
  // five mounts.
  std::ofstream(table) << "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
                          "40 22 8:17 / /media/u/My\\040Disk rw,nosuid shared:9 master:2 - vfat /dev/sdb1 rw\n"
                          "41 22 8:33 / /mnt/a rw - ext4 /dev/sdc1 rw\n"
                          "42 41 8:49 / /mnt/a/b rw - xfs /dev/sdd1 rw\n"
                          "43 22 0:45 / /mnt/ab rw - tmpfs tmpfs rw\n"
                          "not a mount line\n";
  auto mounts = ReadMounts(table);
  ASSERT_TRUE(mounts.ok()) << mounts.error().message();
  ASSERT_EQ(mounts->size(), 5u);
  EXPECT_EQ((*mounts)[1].MountPoint, "/media/u/My Disk");
  EXPECT_EQ((*mounts)[1].FsType, "vfat");
  EXPECT_EQ((*mounts)[1].Source, "/dev/sdb1");
  EXPECT_EQ((*mounts)[1].Major, 8u);
  EXPECT_EQ((*mounts)[1].Minor, 17u);
  struct Case {
    std::string Path;
    std::string Want;
  };
  // The deepest mount point wins, compared by whole path components: "/mnt/a/bc" starts with the
  // text "/mnt/a/b" but belongs to "/mnt/a". The last case needs ".." resolved first, or it would
  // be taken for "/mnt/a".
  for (const auto& c : std::vector<Case>{{"/home/u", "/"},
                                         {"/media/u/My Disk/backups", "/media/u/My Disk"},
                                         {"/media/u/My Disk", "/media/u/My Disk"},
                                         {"/media/u/My", "/"},
                                         {"/mnt/a/b/c", "/mnt/a/b"},
                                         {"/mnt/a/bc", "/mnt/a"},
                                         {"/mnt/ab/x", "/mnt/ab"},
                                         {"/mnt/a/../ab", "/mnt/ab"}}) {
    auto m = MountOf(*mounts, c.Path);
    ASSERT_TRUE(m.has_value()) << c.Path;
    EXPECT_EQ(m->MountPoint, c.Want) << c.Path;
  }
  EXPECT_FALSE(ReadMounts(dir + "/missing").ok());
  fs::remove_all(dir);
}

// A real ext4 file system in a file, mounted through a loop device.
class LoopDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("qs-loop");
    // The size is 16 * 1048576 = 16777216 bytes. The image and the mount point share one temporary
    // folder.
    const std::string why = drive_.Make(dir_ + "/drive.img", dir_ + "/media/DRIVE", "QSDRIVE", 16 << 20);
    point_ = drive_.point();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  // Also runs after a skip in SetUp. The unmount comes first, because remove_all would otherwise
  // descend into the mounted file system and could not remove its mount point.
  void TearDown() override {
    if (drive_.mounted()) drive_.Unmount();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool Mount() { return drive_.Mount(); }
  bool Unmount() { return drive_.Unmount(); }

  // Needs its namespace, as the fixture has the same name.
  testing_support::LoopDrive drive_;
  std::string dir_, point_;
};

TEST_F(LoopDrive, IdentityFollowsTheFileSystemNotThePath) {
  fs::create_directories(point_ + "/backups");
  auto drive = DriveOf(point_ + "/backups");
  ASSERT_TRUE(drive.has_value());
  EXPECT_EQ(drive->Label, "QSDRIVE");
  EXPECT_EQ(drive->MountPoint, point_);
  // 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(drive->UUID.size(), 36u) << drive->UUID;
  EXPECT_TRUE(DriveHolds(drive->UUID, point_ + "/backups"));
  EXPECT_FALSE(DriveHolds("00000000-0000-0000-0000-000000000000", point_ + "/backups"));
  // The folder that holds the image is not on a drive of its own here (or
  // on another one): either way not this drive.
  EXPECT_FALSE(DriveHolds(drive->UUID, dir_));

  // "backups" was made on the drive and disappears with it, while the mount point stays as an
  // ordinary folder. An existing path thus does not prove that the drive is there.
  ASSERT_TRUE(Unmount());
  // The bare mount point on the file system above, and the missing folder.
  EXPECT_TRUE(fs::is_directory(point_));
  EXPECT_FALSE(DriveHolds(drive->UUID, point_));
  EXPECT_FALSE(DriveHolds(drive->UUID, point_ + "/backups"));
  ASSERT_TRUE(Mount());
  EXPECT_TRUE(DriveHolds(drive->UUID, point_ + "/backups"));
}

TEST_F(LoopDrive, WatchWakesOnUnmountAndMount) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> changes{0};
  // WatchMounts blocks until its context is cancelled, so it gets a thread, and the counter is
  // atomic because the test reads it meanwhile. Ending by cancellation counts as no error.
  std::thread watch([&, ctx = ctx] { EXPECT_FALSE(WatchMounts(ctx, [&] { ++changes; })); });
  std::this_thread::sleep_for(100ms);
  // Later checks ask only for more calls than this baseline, since one mount change may wake the
  // watcher more than once.
  const int before = changes.load();
  ASSERT_TRUE(Unmount());
  EXPECT_TRUE(Eventually([&] { return changes.load() > before; }));
  const int after_unmount = changes.load();
  ASSERT_TRUE(Mount());
  EXPECT_TRUE(Eventually([&] { return changes.load() > after_unmount; }));
  // Must come before the join, which would otherwise wait for a watcher that has no reason to end.
  cancel();
  watch.join();
  // The context is already cancelled, yet a table that cannot be read is still reported as an
  // error.
  EXPECT_TRUE(WatchMounts(
      ctx, [] {}, dir_ + "/missing"));
}

// ---- the sleep inhibitor ----

// Sets DBUS_SYSTEM_BUS_ADDRESS for the life of the value.
class BusAddressScope {
 public:
  // The environment belongs to the whole process, so the scope must be opened before
  // SleepInhibitor::Take is called. The old value is copied before setenv can overwrite it.
  explicit BusAddressScope(const std::string& address) {
    if (const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS")) old_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~BusAddressScope() {
    if (old_.empty()) {
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    } else {
      setenv("DBUS_SYSTEM_BUS_ADDRESS", old_.c_str(), 1);
    }
  }

 private:
  std::string old_;
};

// A private bus of its own (dbus-daemon with a configuration that lets
// anyone own any name), standing in for the system bus.
class PrivateBus : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir("qs-bus");
    const std::string socket = dir_ + "/bus";
    address_ = "unix:path=" + socket;
    std::ofstream(dir_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>system</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
           "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    if (RunCommand({"sh", "-c", "command -v dbus-daemon"}) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
    // With --nofork the daemon stays the direct child, so the pid that Child kills is the daemon's
    // own.
    bus_ = std::make_unique<Child>(
        std::vector<std::string>{"dbus-daemon", "--nofork", "--config-file=" + dir_ + "/bus.conf"});
    ASSERT_TRUE(Eventually([&] { return fs::exists(socket); })) << "the private bus did not start";
  }
  // Clients go before the bus they are connected to, and the folder with the socket and log goes
  // last.
  void TearDown() override {
    recorder_.reset();
    bus_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // Starts the recording stand-in for logind and waits until it owns its name.
  void StartRecorder(bool refuse_block = false) {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(QS_SOURCE_DIR) + "/tools/dbus/logind_recorder.py",
                                     address_, log()};
    if (refuse_block) argv.push_back("refuse-block");
    recorder_ = std::make_unique<Child>(argv);
    // The log file appearing is the sign of readiness; without this wait a test could call Take
    // while nobody answers.
    ASSERT_TRUE(Eventually([&] { return fs::exists(log()); })) << "the recorder did not take its name";
  }
  std::string log() const { return dir_ + "/inhibit.log"; }

  std::string dir_, address_;
  std::unique_ptr<Child> bus_, recorder_;
};

TEST_F(PrivateBus, InhibitorIsHeldUntilReleased) {
  StartRecorder();
  BusAddressScope scope(address_);
  SleepInhibitor held = SleepInhibitor::Take("backup running");
  ASSERT_TRUE(held.held());
  EXPECT_EQ(held.mode(), "block");
  EXPECT_EQ(ReadAll(log()), "inhibit sleep Quillstow block backup running\n");
  // Moving keeps the one inhibitor; only the release lets it go.
  SleepInhibitor moved = std::move(held);
  EXPECT_FALSE(held.held());
  // A release that must not happen cannot be polled for, so a wrong one gets 200 ms to reach the
  // log.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ReadAll(log()).find("release"), std::string::npos);
  moved.Release();
  EXPECT_FALSE(moved.held());
  // The recorder is another process and logs the release a little later, hence the polling. The
  // newline keeps "release 1" from matching "release 10".
  EXPECT_TRUE(Eventually([&] { return ReadAll(log()).find("release 1\n") != std::string::npos; })) << ReadAll(log());
}

TEST_F(PrivateBus, RefusedBlockFallsBackToDelay) {
  StartRecorder(/*refuse_block=*/true);
  BusAddressScope scope(address_);
  {
    SleepInhibitor held = SleepInhibitor::Take("restore running");
    ASSERT_TRUE(held.held());
    EXPECT_EQ(held.mode(), "delay");
  }
  EXPECT_TRUE(Eventually([&] { return ReadAll(log()).find("release 1\n") != std::string::npos; })) << ReadAll(log());
  // rfind with position 0 tests for a prefix, as the release line follows in the same log.
  EXPECT_EQ(ReadAll(log()).rfind("inhibit sleep Quillstow delay restore running\n", 0), 0u) << ReadAll(log());
}

TEST_F(PrivateBus, BusWithoutLogindHoldsNothing) {
  BusAddressScope scope(address_);
  auto start = std::chrono::steady_clock::now();
  SleepInhibitor held = SleepInhibitor::Take("backup running");
  EXPECT_FALSE(held.held());
  // A missing service must be noticed quickly, not waited for until a call times out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(SleepInhibitorTest, NoBusAtAllHoldsNothingAtOnce) {
  const std::string dir = TempDir("qs-nobus");
  // In turn a socket path that does not exist, an abstract socket without a listener, and text
  // that does not parse as an address.
  for (const std::string& address :
       {"unix:path=" + dir + "/no-such-socket", std::string("unix:abstract=qs-none"), std::string("not an address")}) {
    BusAddressScope scope(address);
    SleepInhibitor held = SleepInhibitor::Take("backup running");
    EXPECT_FALSE(held.held()) << address;
    held.Release();  // harmless
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qs::platform
