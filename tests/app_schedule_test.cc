// The App's schedules: a drive that comes and goes (a real loop-mounted
// file system), a server that cannot be reached, the warning after days
// without a successful backup, and the states the interface shows.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_test_support.h"
#include "backup/engine.h"
#include "i18n/i18n.h"
#include "loop_drive.h"
#include "platform/folders.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace qs::app {
namespace {

using testing_support::AppHost;
using testing_support::FakeShell;
using testing_support::LoopDrive;
using testing_support::RunCommand;
using testing_support::TempDir;

// text with each named placeholder replaced.
std::string Fill(std::string text, const std::string& a, const std::string& va, const std::string& b = "",
                 const std::string& vb = "") {
  for (const auto& [name, value] : {std::pair{a, va}, std::pair{b, vb}}) {
    if (name.empty()) continue;
    size_t at = text.find(name);
    if (at != std::string::npos) text.replace(at, name.size(), value);
  }
  return text;
}

void WriteText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A TCP port on 127.0.0.1 that nothing listens on (connections are refused).
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class ScheduleAppTest : public AppHost {
 protected:
  void SetUp() override {
    AppHost::SetUp();
    ASSERT_FALSE(i18n::SetLanguage("en"));
  }
  BranchUpdate Form(const std::string& project, const std::string& dest) {
    auto job = app_->CreateJob(project);
    EXPECT_TRUE(job.ok()) << job.error().message();
    BranchUpdate u;
    u.ID = job->Branches.at(0).ID;
    u.Name = "current";
    u.SourcePath = work_ / "src";
    u.DestType = "local";
    u.DestPath = dest;
    u.ScheduleEnabled = true;
    u.ScheduleIntervalMin = 60;
    return u;
  }
  std::optional<ScheduleInfo> StateOf(const std::string& id) {
    auto states = app_->GetScheduleStates();
    EXPECT_TRUE(states.ok());
    for (const auto& s : *states) {
      if (s.BranchID == id) return s;
    }
    return std::nullopt;
  }
  // Makes a real ext4 file system in a file and mounts it at point_; false
  // where this machine cannot mount a loop device.
  bool MakeDrive() {
    // Above the 64 MB a run keeps free.
    const bool made = drive_.Make(work_ / "drive.img", work_ / "media/QSDRIVE", "QSDRIVE", 128 << 20).empty();
    point_ = drive_.point();
    return made;
  }
  bool Mount() { return drive_.Mount(); }
  bool Unmount() { return drive_.Unmount(); }

  LoopDrive drive_;
  std::string point_;
};

// The drive is unplugged: a due run waits without writing into the bare
// mount point, says so, and runs within moments of the drive coming back.
TEST_F(ScheduleAppTest, DueRunWaitsForItsDriveAndRunsWhenItIsMounted) {
  if (!MakeDrive()) GTEST_SKIP() << "a loop device cannot be mounted here (needs root, mkfs.ext4 and /dev/loop*)";
  Start();
  WriteText(work_ / "src/a.txt", "a");
  BranchUpdate u = Form("Docs", point_ + "/backups");
  u.ScheduleEnabled = false;  // nothing due while it is set up
  auto saved = app_->UpdateBranch(u);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->DriveLabel, "QSDRIVE");
  ASSERT_EQ(saved->DriveUUID.size(), 36u);
  const std::string id = saved->ID;

  ASSERT_TRUE(Unmount());
  ASSERT_TRUE(fs::is_empty(point_));
  // A manual start is refused with the reason; no run is recorded.
  auto manual = app_->StartBackup(id, true);
  ASSERT_FALSE(manual.ok());
  EXPECT_EQ(manual.error().message(), "waiting for drive: QSDRIVE");
  EXPECT_TRUE(app_->GetRuns(id)->empty());
  auto state = StateOf(id);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Waiting, "");
  EXPECT_EQ(state->WaitingFor, "QSDRIVE");  // the drive is away

  // The schedule falls due (never ran): the pass waits instead of failing.
  u.ScheduleEnabled = true;
  ASSERT_TRUE(app_->UpdateBranch(u).ok());
  app_->OnMountsChanged();
  app_->WaitBackground();
  state = StateOf(id);
  EXPECT_EQ(state->Waiting, "drive");
  EXPECT_EQ(state->WaitingFor, "QSDRIVE");
  EXPECT_TRUE(app_->GetRuns(id)->empty());
  EXPECT_EQ(app_->GetBranch(id)->LastStatus, "");
  EXPECT_TRUE(fs::is_empty(point_)) << "wrote into the bare mount point";
  auto notes = shell_.Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, i18n::T("Waiting for drive"));
  EXPECT_EQ(notes[0].second,
            Fill(i18n::T("{job}: the drive {drive} is not connected. The backup runs as soon as it is connected."),
                 "{job}", "Docs", "{drive}", "QSDRIVE"));
  // Passes go on; the user is told once.
  app_->OnMountsChanged();
  app_->WaitBackground();
  EXPECT_EQ(shell_.Notes().size(), 1u);
  auto events = shell_.EventsNamed("schedule:states");
  ASSERT_FALSE(events.empty());

  // Plugged in again: the mount watch starts the run without a pass.
  ASSERT_TRUE(Mount());
  auto done = shell_.WaitFor("backup:finished", 1, std::chrono::seconds(20));
  ASSERT_TRUE(done.has_value()) << "the run did not start when the drive came back";
  EXPECT_EQ(done->Data["status"], "success") << done->Data.dump();
  app_->WaitBackground();
  EXPECT_TRUE(fs::exists(app_->GetBranch(id)->DestPath + "/a.txt"));
  EXPECT_EQ(app_->GetBranch(id)->DestPath.rfind(point_ + "/backups/", 0), 0u);
  EXPECT_EQ(StateOf(id)->Waiting, "");
}

// "Back up when connected": a run the user asks for starts once the drive is
// there, also when no schedule is due.
TEST_F(ScheduleAppTest, BackUpWhenConnectedRunsOnceTheDriveIsBack) {
  if (!MakeDrive()) GTEST_SKIP() << "a loop device cannot be mounted here (needs root, mkfs.ext4 and /dev/loop*)";
  Start();
  WriteText(work_ / "src/a.txt", "a");
  BranchUpdate u = Form("Docs", point_);
  u.ScheduleEnabled = false;
  auto saved = app_->UpdateBranch(u);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  ASSERT_TRUE(Unmount());
  ASSERT_FALSE(app_->BackUpWhenConnected(saved->ID));
  auto state = StateOf(saved->ID);
  EXPECT_EQ(state->Waiting, "drive");
  EXPECT_TRUE(state->WhenConnected);
  ASSERT_TRUE(Mount());
  auto done = shell_.WaitFor("backup:finished", 1, std::chrono::seconds(20));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->Data["status"], "success");
  app_->WaitBackground();
  EXPECT_EQ(StateOf(saved->ID)->Waiting, "");

  // A job stored before drives were remembered learns its drive at a run.
  ASSERT_FALSE(Direct()->SetBranchDrive(saved->ID, "", ""));
  ASSERT_TRUE(app_->StartBackup(saved->ID, true).ok());
  ASSERT_TRUE(shell_.WaitFor("backup:finished", 2).has_value());
  app_->WaitBackground();
  EXPECT_EQ(app_->GetBranch(saved->ID)->DriveUUID, saved->DriveUUID);
  EXPECT_EQ(app_->GetBranch(saved->ID)->DriveLabel, "QSDRIVE");
}

// A server that refuses connections: the scheduled run waits with back-off
// instead of failing each pass, and once the wait is over it runs, fails
// with the reason and tells the user.
TEST_F(ScheduleAppTest, UnreachableServerWaitsThenFailsOnce) {
  Options opts;
  opts.ServerRetryFirst = std::chrono::seconds(3600);
  Start(opts);
  BranchUpdate u = Form("Remote", "/backups");
  u.DestType = "sftp";
  u.SFTPHost = "127.0.0.1";
  u.SFTPPort = ClosedPort();
  u.SFTPUser = "nobody";
  auto job = Direct();
  // Stored as is: saving the form would try the server.
  auto b = job->GetBranch(u.ID);
  b->DestType = "sftp";
  b->SourcePath = u.SourcePath;
  b->DestRoot = "/backups";
  b->DestPath = "/backups/Remote/current";
  b->SFTPHost = u.SFTPHost;
  b->SFTPPort = static_cast<int>(u.SFTPPort);
  b->SFTPUser = "nobody";
  b->ScheduleEnabled = true;
  b->ScheduleIntervalMin = 60;
  ASSERT_FALSE(job->UpdateBranch(*b));
  fs::create_directories(work_ / "src");

  for (int pass = 0; pass < 3; ++pass) {
    app_->OnMountsChanged();
    app_->WaitBackground();
  }
  auto state = StateOf(b->ID);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Waiting, "server");
  EXPECT_EQ(state->WaitingFor, "127.0.0.1");
  ASSERT_TRUE(state->RetryAt.has_value());
  // Tried once, then waits (the first wait here is an hour, cut to the longest, 30 minutes).
  EXPECT_GT(*state->RetryAt - Time::Now(), std::chrono::minutes(29));
  EXPECT_TRUE(app_->GetRuns(b->ID)->empty());
  EXPECT_TRUE(shell_.Notes().empty());
  app_->shutdown(&shell_);
  app_.reset();

  // With the wait over at once, the due run goes ahead and fails, once.
  opts.ServerWaitLimit = std::chrono::seconds(0);
  Start(opts);
  app_->OnMountsChanged();
  auto done = shell_.WaitFor("backup:finished", 1, std::chrono::seconds(30));
  ASSERT_TRUE(done.has_value());
  app_->WaitBackground();
  EXPECT_EQ(done->Data["status"], "failed");
  EXPECT_EQ(StateOf(b->ID)->Waiting, "");
  auto notes = shell_.Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, i18n::T("Backup failed"));
  EXPECT_NE(notes[0].second.find(done->Data["error"].get<std::string>()), std::string::npos) << notes[0].second;
  ASSERT_EQ(shell_.NoteActions().size(), 1u);
  ASSERT_EQ(shell_.NoteActions()[0].size(), 1u);
  EXPECT_EQ(shell_.NoteActions()[0][0].Label, i18n::T("Open"));
  app_->OnMountsChanged();  // no longer due: nothing more
  app_->WaitBackground();
  EXPECT_EQ(app_->GetRuns(b->ID)->size(), 1u);
}

// A week of failures: one warning naming the job and the last failure,
// repeated at most once a day, with a button that opens the job.
TEST_F(ScheduleAppTest, WarningAfterDaysWithoutSuccessComesOnceADay) {
  Start();
  WriteText(work_ / "blocker", "a file where a folder should be");
  BranchUpdate u = Form("Docs", work_ / "dst");
  u.WarnAfterDays = 7;
  u.ScheduleEnabled = false;
  auto saved = app_->UpdateBranch(u);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  const std::string id = saved->ID;
  // A run that fails: its destination is under a plain file.
  auto d = Direct();
  auto stored = d->GetBranch(id);
  stored->DestPath = work_ / "blocker/sub";
  ASSERT_FALSE(d->UpdateBranch(*stored));
  ASSERT_TRUE(app_->StartBackup(id, true).ok());
  ASSERT_TRUE(shell_.WaitFor("backup:finished").has_value());
  app_->WaitBackground();
  const std::string reason = app_->GetBranch(id)->LastError;
  ASSERT_FALSE(reason.empty());
  const size_t before = shell_.Notes().size();

  const Time now = Time::Now();
  app_->CheckSchedules(now.Add(24h * 6));
  EXPECT_EQ(shell_.Notes().size(), before) << "warned before the week was over";
  EXPECT_FALSE(StateOf(id)->Overdue);

  app_->CheckSchedules(now.Add(24h * 7 + 1min));
  auto notes = shell_.Notes();
  ASSERT_EQ(notes.size(), before + 1);
  EXPECT_EQ(notes.back().first, i18n::T("Backups need attention"));
  EXPECT_EQ(notes.back().second,
            Fill(i18n::T("{job}: no backup has succeeded for {days} days."), "{job}", "Docs", "{days}", "7") + " " +
                Fill(i18n::T("Last failure: {reason}"), "{reason}", reason));
  app_->CheckSchedules(now.Add(24h * 7 + 5h));
  app_->CheckSchedules(now.Add(24h * 8));
  EXPECT_EQ(shell_.Notes().size(), before + 1) << "warned twice within a day";
  app_->CheckSchedules(now.Add(24h * 8 + 2min));
  EXPECT_EQ(shell_.Notes().size(), before + 2);

  // The Open button shows the window and points the page at the job.
  auto actions = shell_.NoteActions().back();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].Label, i18n::T("Open"));
  actions[0].Run();
  auto open = shell_.WaitFor("app:open", 1, std::chrono::seconds(5));
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->Data["branchId"], id);

  // The warning survives a restart: no second one within the day.
  app_->shutdown(&shell_);
  app_.reset();
  Start();
  app_->CheckSchedules(now.Add(24h * 8 + 3min));
  EXPECT_EQ(shell_.Notes().size(), before + 2);
  // 0 days never warns.
  u.WarnAfterDays = 0;
  u.DestPath = work_ / "dst";
  ASSERT_TRUE(app_->UpdateBranch(u).ok());
  app_->CheckSchedules(now.Add(24h * 30));
  EXPECT_EQ(shell_.Notes().size(), before + 2);
}

TEST_F(ScheduleAppTest, ScheduleFormIsCheckedAndTheNextRunIsShown) {
  Start();
  BranchUpdate u = Form("Docs", work_ / "dst");
  u.ScheduleKind = "fortnightly";
  EXPECT_EQ(app_->UpdateBranch(u).error().message(),
            "unknown schedule \"fortnightly\": choose interval, daily, weekdays or weekly");
  u.ScheduleKind = "weekdays";
  u.ScheduleWeekdays = 0;
  auto saved = app_->UpdateBranch(u);
  ASSERT_TRUE(saved.ok());  // the stored days (Monday to Friday) stay
  EXPECT_EQ(saved->ScheduleWeekdays, 0x3e);
  u.ScheduleTime = 7 * 60 + 30;
  u.ScheduleWeekdays = 1 << 3;  // Wednesday
  u.WarnAfterDays = 3;
  saved = app_->UpdateBranch(u);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->ScheduleKind, "weekdays");
  EXPECT_EQ(saved->ScheduleTime, 450);
  EXPECT_EQ(saved->ScheduleWeekdays, 8);
  EXPECT_EQ(saved->WarnAfterDays, 3);
  auto state = StateOf(saved->ID);
  ASSERT_TRUE(state.has_value() && state->NextRunAt.has_value());
  // The next Wednesday 07:30 local time, within a week of now.
  const Time next = *state->NextRunAt;
  EXPECT_LT(Time::Now(), next);
  EXPECT_LE(next - Time::Now(), 24h * 7);
  time_t tt = next.Unix();
  struct tm tm {};
  localtime_r(&tt, &tm);
  EXPECT_EQ(tm.tm_wday, 3);
  EXPECT_EQ(tm.tm_hour * 60 + tm.tm_min, 450);
  EXPECT_FALSE(state->Overdue);
  u.ScheduleEnabled = false;
  ASSERT_TRUE(app_->UpdateBranch(u).ok());
  EXPECT_FALSE(StateOf(saved->ID)->NextRunAt.has_value());
}

// A backup holds logind's sleep inhibitor while it runs and lets it go when
// it ends; the stand-in for logind on a private bus records both.
TEST_F(ScheduleAppTest, BackupHoldsTheSleepInhibitorWhileItRuns) {
  if (RunCommand({"sh", "-c", "command -v dbus-daemon && test -x /usr/bin/python3"}) != 0) {
    GTEST_SKIP() << "dbus-daemon or Debian's python3 is not installed";
  }
  const std::string bus_dir = work_ / "bus";
  fs::create_directories(bus_dir);
  const std::string address = "unix:path=" + bus_dir + "/socket";
  std::ofstream(bus_dir + "/bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>system</type><listen>"
      << address
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
         "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
  auto spawn = [](std::vector<std::string> argv) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    return pid;
  };
  auto eventually = [](auto fn) {
    for (int i = 0; i < 500 && !fn(); ++i) std::this_thread::sleep_for(20ms);
    return fn();
  };
  auto read_log = [&] {
    std::ifstream in(bus_dir + "/inhibit.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  pid_t bus = spawn({"dbus-daemon", "--nofork", "--config-file=" + bus_dir + "/bus.conf"});
  ASSERT_TRUE(eventually([&] { return fs::exists(bus_dir + "/socket"); }));
  pid_t recorder = spawn({"/usr/bin/python3", std::string(QS_SOURCE_DIR) + "/tools/dbus/logind_recorder.py", address,
                          bus_dir + "/inhibit.log"});
  ASSERT_TRUE(eventually([&] { return fs::exists(bus_dir + "/inhibit.log"); }));
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

  Start();
  WriteText(work_ / "src/a.txt", "a");
  BranchUpdate u = Form("Docs", work_ / "dst");
  u.ScheduleEnabled = false;
  auto saved = app_->UpdateBranch(u);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  ASSERT_TRUE(app_->StartBackup(saved->ID, true).ok());
  ASSERT_TRUE(shell_.WaitFor("backup:finished").has_value());
  app_->WaitBackground();
  EXPECT_TRUE(eventually([&] { return read_log().find("release 1\n") != std::string::npos; })) << read_log();
  EXPECT_EQ(read_log(), "inhibit sleep Quillstow block backup running\nrelease 1\n");

  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  kill(recorder, SIGTERM);
  kill(bus, SIGTERM);
  waitpid(recorder, nullptr, 0);
  waitpid(bus, nullptr, 0);
}

}  // namespace
}  // namespace qs::app
