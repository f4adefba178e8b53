// Tests of the application object with a recording shell: the command logic,
// its messages, the events and the notification, over a real SQLite file and
// real folders (each test has its own configuration folder).
#include "app/app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>
#include <sqlite3.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "app/guards.h"
#include "app/internal.h"
#include "app/util.h"
#include "app_test_support.h"
#include "backup/engine.h"
#include "i18n/i18n.h"
#include "layout/layout.h"
#include "layout/local_fork.h"
#include "layout/remote_fork.h"
#include "platform/folders.h"
#include "platform/secrets.h"
#include "store/store.h"

namespace fs = std::filesystem;
using namespace qs;
using namespace qs::app;
using qs::testing_support::AppHost;
using qs::testing_support::FakeShell;
using qs::testing_support::ReadText;
using qs::testing_support::TempDir;
using qs::testing_support::WriteText;

namespace {

// Five Hebrew letters written as UTF-8 byte escapes, ten bytes, so the value does not depend on
// how the compiler reads the source. It is both a branch name and the last folder of a current
// destination: root dst and project Docs give dst/Docs/ followed by this word.
const std::string kCurrent = "\xD7\xA0\xD7\x95\xD7\x9B\xD7\x97\xD7\x99";  // נוכחי
// Starts with a hyphen and is appended to the trimmed fork name, for the frozen branch's name as
// well as its folder. A fork called "spring" is therefore expected at dst/Docs/spring followed by
// this suffix.
const std::string kForkSuffix = "-\xD7\x94\xD7\xA1\xD7\xAA\xD7\xA2\xD7\xA4\xD7\x95\xD7\xAA";

class AppTest : public AppHost {
 protected:
  // Starts the App; the folders it is asked to open are recorded in opened_.
  void Start() {
    Options opts;
    opts.OpenFolder = [this](const std::string& folder) {
      std::lock_guard<std::mutex> lock(opened_mu_);
      opened_.push_back(folder);
      return Error();
    };
    opts.OpenFile = [this](const std::string& file) {
      std::lock_guard<std::mutex> lock(opened_mu_);
      opened_.push_back(file);
      return Error();
    };
    AppHost::Start(std::move(opts));
  }

  // A job whose active branch backs up `src` into the local root `dest`.
  store::Branch LocalBranch(const std::string& project, const std::string& src, const std::string& dest) {
    // A new job comes with one active branch, which the form below then fills in. The DestPath of
    // the returned branch is not `dest` itself but the folder derived from it,
    // dest/<project>/<current>; `dest` is kept as DestRoot.
    auto job = app_->CreateJob(project);
    EXPECT_TRUE(job.ok()) << job.error().message();
    BranchUpdate u;
    u.ID = job->Branches.at(0).ID;
    u.Name = kCurrent;
    u.SourcePath = src;
    u.DestType = "local";
    u.DestPath = dest;
    auto b = app_->UpdateBranch(u);
    EXPECT_TRUE(b.ok()) << b.error().message();
    return b.value();
  }

  std::mutex opened_mu_;
  std::vector<std::string> opened_;
};

// Runs SQL on the App's database over a connection of the test's own, for
// what no command does (a trigger that refuses a write, as a full disk or a
// locked file would).
void ExecOnDatabase(const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(platform::DBPath()->c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  const std::string why = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

// ---- lifecycle ----

TEST_F(AppTest, WithoutDatabaseEveryStoreCommandSaysNotReady) {
  // A folder where the database file should be: opening fails.
  fs::create_directories(cfg_ / "quillstow/backup.db");
  Start();
  EXPECT_FALSE(app_->HasStore());
  EXPECT_FALSE(shell_.Logs().empty());

  // Every command gives the reason and what the user can do.
  const std::string kNotReady = app_->EnsureStore().message();
  // Searching backwards from position 0 can match only at the start, so a result of 0 means
  // "begins with"; the same idiom is used throughout. The slash binds tighter than the plus, so
  // the path is joined before it is added to the text.
  EXPECT_EQ(kNotReady.rfind("database not ready: the database file " + cfg_ / "quillstow/backup.db", 0), 0u)
      << kNotReady;
  EXPECT_NE(kNotReady.find("start the program again"), std::string::npos) << kNotReady;
  // The expected text comes from EnsureStore, so each command has to pass on that very message and
  // not a variant of its own.
  EXPECT_EQ(app_->ListJobs().error().message(), kNotReady);
  EXPECT_EQ(app_->CreateJob("x").error().message(), kNotReady);
  EXPECT_EQ(app_->DeleteJob("x").message(), kNotReady);
  EXPECT_EQ(app_->GetBranch("x").error().message(), kNotReady);
  EXPECT_EQ(app_->UpdateBranch(BranchUpdate{}).error().message(), kNotReady);
  EXPECT_EQ(app_->DeleteBranch("x", true).message(), kNotReady);
  EXPECT_EQ(app_->GetSourceStats("x").error().message(), kNotReady);
  EXPECT_EQ(app_->PreviewBackup("x").error().message(), kNotReady);
  EXPECT_EQ(app_->StartBackup("x", true).error().message(), kNotReady);
  EXPECT_EQ(app_->ForkBranch("x", "f", "", "").error().message(), kNotReady);
  EXPECT_EQ(app_->GetRuns("x").error().message(), kNotReady);
  EXPECT_EQ(app_->GetBranchLogBundle("x", "").error().message(), kNotReady);
  EXPECT_EQ(app_->GetRunLogText("x").error().message(), kNotReady);
  EXPECT_EQ(app_->GetRunLogEntriesByRun("x").error().message(), kNotReady);
  EXPECT_EQ(app_->GetSettings().error().message(), kNotReady);
  EXPECT_EQ(app_->SaveSettings(store::DefaultSettings()).error().message(), kNotReady);
  // No dialog answer is queued for the export and the import. A cancelled dialog would give
  // success, as ExportAndImportThroughTheDialogs shows, so getting the database error proves that
  // the store is checked first.
  EXPECT_EQ(app_->ExportConfig().error().message(), kNotReady);
  EXPECT_EQ(app_->ImportConfig().message(), kNotReady);
  // The branch ID in the last argument is what makes this call need the database: with no password
  // typed, the stored one has to be looked up. The same call with an empty ID succeeds further
  // down and leaves the password empty.
  EXPECT_EQ(app_->FormServer("h", 22, "u", "", "", "", "", "some-branch").error().message(), kNotReady);

  // What needs no database still works.
  EXPECT_EQ(app_->DefaultExcludePatterns().size(), 6u);
  EXPECT_FALSE(app_->IsBackupRunning("x"));
  app_->CancelBackup("x");
  EXPECT_EQ(app_->ReadRunLog("").value(), "");
  EXPECT_TRUE(app_->GetRunLogEntries("").ok());
  EXPECT_EQ(app_->GetTranslations("en").at("language"), "en");
  EXPECT_EQ(app_->FormServer("h", 22, "u", "", "", "", "", "").value().Password, "");
}

TEST_F(AppTest, StartupMarksInterruptedRunsAndAppliesTheme) {
  {
    // The database is filled before the App starts, in a block of its own, so that this connection
    // is closed again when Start opens the file.
    fs::create_directories(cfg_ / "quillstow");
    auto s = store::Store::Open(cfg_ / "quillstow/backup.db");
    ASSERT_TRUE(s.ok());
    auto job = (*s)->CreateJob("", "", "local", "", "P");
    // The run is created and never finished, which is the state a program that ended in the middle
    // of a backup leaves behind. Startup has to turn it into "interrupted".
    auto run = (*s)->CreateRun(job->Branches[0].ID);
    ASSERT_TRUE(run.ok());
    auto settings = store::DefaultSettings();
    settings.Theme = "light";
    ASSERT_FALSE((*s)->SaveSettings(settings));
  }
  Start();
  auto jobs = app_->ListJobs();
  ASSERT_TRUE(jobs.ok());
  auto runs = app_->GetRuns(jobs->at(0).Branches[0].ID);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->at(0).Status, "interrupted");
  // The delayed theme of the start.
  for (int i = 0; i < 2400 && !shell_.Theme(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // The wait before this gives up after 2400 pauses of 25 ms, about one minute, so a theme that
  // never arrives shows up as a failed comparison and not as a hang.
  EXPECT_EQ(shell_.Theme(), WindowTheme::kLight);
  EXPECT_EQ(shell_.Colour(), (std::vector<int>{248, 250, 252, 255}));
}

TEST_F(AppTest, ApplyWindowThemeTable) {
  struct Case {
    std::string Theme;
    WindowTheme Want;
    std::vector<int> Colour;
  };
  // Only the exact words "light" and "system" have a theme of their own. Another letter case, an
  // empty text or an unknown word falls back to dark, and "system" shares the dark background
  // colour.
  const std::vector<Case> cases = {
      {"light", WindowTheme::kLight, {248, 250, 252, 255}}, {"system", WindowTheme::kSystem, {11, 15, 25, 255}},
      {"dark", WindowTheme::kDark, {11, 15, 25, 255}},      {"Light", WindowTheme::kDark, {11, 15, 25, 255}},
      {"", WindowTheme::kDark, {11, 15, 25, 255}},          {"neon", WindowTheme::kDark, {11, 15, 25, 255}},
  };
  Start();
  for (const auto& c : cases) {
    // Forgets what the previous case recorded. Several neighbouring cases expect the same dark
    // values, so without this a call that did nothing would still pass.
    shell_.ResetWindow();
    app_->ApplyWindowTheme(c.Theme);
    EXPECT_EQ(shell_.Theme(), c.Want) << c.Theme;
    EXPECT_EQ(shell_.Colour(), c.Colour) << c.Theme;
  }
}

TEST_F(AppTest, BeforeCloseHidesToTrayUntilQuitIsChosen) {
  Start();
  // True means that the closing is stopped and the window hidden; false lets it close. The result
  // follows the minimize-to-tray setting until the user picks quit in the tray.
  EXPECT_TRUE(app_->BeforeClose(&shell_));
  EXPECT_EQ(shell_.Calls("hide"), 1);
  app_->SetMinimizeToTray(false);
  EXPECT_FALSE(app_->BeforeClose(&shell_));
  app_->SetMinimizeToTray(true);
  // The App gave this callback to the shell's tray. Calling it stands for the user's click, and
  // from then on a close is let through although minimize-to-tray has just been switched on again.
  auto quit = shell_.TrayQuit();
  ASSERT_TRUE(quit);
  quit();
  EXPECT_EQ(shell_.Calls("quit"), 1);
  EXPECT_FALSE(app_->BeforeClose(&shell_));
  // Still one call: neither of the two closings that were let through hid the window.
  EXPECT_EQ(shell_.Calls("hide"), 1);
}

// ---- jobs and branches ----

TEST_F(AppTest, CreateJobDerivesTheProjectName) {
  Start();
  struct Case {
    std::string Name, Project;
  };
  // A name of blanks falls back to "Backup", a colon, which is not kept in a folder name, becomes
  // an underscore, and surrounding spaces are cut.
  for (const auto& c : std::vector<Case>{{"   ", "Backup"}, {"My:Docs", "My_Docs"}, {"  Photos ", "Photos"}}) {
    auto job = app_->CreateJob(c.Name);
    ASSERT_TRUE(job.ok()) << job.error().message();
    ASSERT_EQ(job->Branches.size(), 1u);
    EXPECT_EQ(job->Branches[0].ProjectName, c.Project) << c.Name;
    EXPECT_EQ(job->Branches[0].Name, kCurrent);
    EXPECT_EQ(job->Branches[0].Status, "active");
  }
  EXPECT_EQ(app_->ListJobs()->size(), 3u);
}

TEST_F(AppTest, UpdateBranchNormalisesTheForm) {
  Start();
  auto job = app_->CreateJob("Docs");
  std::string id = job->Branches[0].ID;
  // Input values on the first line, stored values on the second. In the first case port 0 becomes
  // 22, interval 0 becomes 60 and 9 workers are cut to 5. In the second, interval -5 becomes 60
  // and -1 workers becomes 3. The third is in range and stays as it is.
  struct Case {
    int64_t Port, Interval, Workers;
    int WantPort, WantInterval, WantWorkers;
  };
  for (const auto& c :
       std::vector<Case>{{0, 0, 9, 22, 60, 5}, {2222, -5, -1, 2222, 60, 3}, {65535, 15, 4, 65535, 15, 4}}) {
    BranchUpdate u;
    u.ID = id;
    u.Name = "Renamed";
    u.DestType = "local";
    // The spaces must be gone from the stored root, and the root is kept apart from the path
    // derived from it.
    u.DestPath = "  " + (work_ / "Backups") + "  ";
    u.SFTPPort = c.Port;
    u.ScheduleIntervalMin = c.Interval;
    u.CopyWorkers = c.Workers;
    u.ExcludePatterns = {"*.bak"};
    auto b = app_->UpdateBranch(u);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->SFTPPort, c.WantPort);
    EXPECT_EQ(b->ScheduleIntervalMin, c.WantInterval);
    EXPECT_EQ(b->CopyWorkers, c.WantWorkers);
    EXPECT_EQ(b->Name, "Renamed");
    EXPECT_EQ(b->ProjectName, "Docs");  // a stored project name is never changed
    EXPECT_EQ(b->DestRoot, work_ / "Backups");
    // The folder still ends in the current word although the branch is now called "Renamed": the
    // path comes from the root and the project name, so renaming a branch does not move its
    // backup.
    EXPECT_EQ(b->DestPath, work_ / ("Backups/Docs/" + kCurrent));
    EXPECT_EQ(b->ExcludePatterns, std::vector<std::string>{"*.bak"});
  }
  // Saving the form is enough to create the destination folder; no backup has run here.
  EXPECT_TRUE(fs::is_directory(work_ / ("Backups/Docs/" + kCurrent)));
  // A port no connection can use is refused and nothing changes.
  BranchUpdate bad;
  // Port 0 stands for "use 22", but a negative port is refused. The stored port is still 65535,
  // from the last accepted case.
  bad.ID = id;
  bad.DestType = "local";
  bad.SFTPPort = -1;
  EXPECT_EQ(app_->UpdateBranch(bad).error().message(), "port -1 is out of range: choose a port from 1 to 65535");
  EXPECT_EQ(app_->GetBranch(id)->SFTPPort, 65535);
}

TEST_F(AppTest, UpdateBranchSetsAnEmptyProjectNameOnce) {
  Start();
  auto d = Direct();
  // Made through the store because the App's own CreateJob derives a project name even from
  // blanks, so it cannot produce an empty one.
  auto job = d->CreateJob("", "", "local", "", "");
  std::string id = job->Branches[0].ID;
  BranchUpdate u;
  u.ID = id;
  u.Name = kCurrent;  // sanitises to the current folder's name: not usable
  u.DestType = "local";
  auto b = app_->UpdateBranch(u);
  ASSERT_TRUE(b.ok()) << b.error().message();
  // The branch name gives no usable folder name, so the fallback is stored as the project. Without
  // a destination root no path is derived, and DestPath stays empty.
  EXPECT_EQ(b->ProjectName, "Backup");
  EXPECT_EQ(b->DestPath, "");
}

TEST_F(AppTest, UpdateBranchSftpWithoutRootTouchesNoServerAndKeepsPasswords) {
  Start();
  auto job = app_->CreateJob("Remote");
  BranchUpdate u;
  u.ID = job->Branches[0].ID;
  u.DestType = "sftp";
  u.SFTPHost = "127.0.0.1";
  u.SFTPPort = 1;  // nothing listens there; no connection is tried without a root
  u.SFTPUser = "me";
  u.SFTPPassword = "secret";
  auto b = app_->UpdateBranch(u);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->DestPath, "");
  EXPECT_TRUE(b->SFTPHasPassword);
  auto enc = Direct()->GetPasswordEnc(u.ID);
  ASSERT_TRUE(enc.ok());
  EXPECT_NE(*enc, "secret");
  EXPECT_FALSE(enc->empty());
  // The stored password serves its own server; another one gets only a
  // password typed for it.
  EXPECT_EQ(app_->FormServer("127.0.0.1", 1, "me", "", "", "", "", u.ID).value().Password, "secret");
  EXPECT_EQ(app_->FormServer("h", 22, "u", "", "", "", "", u.ID).error().message(), kRetypePasswordMessage);
  EXPECT_EQ(app_->FormServer("h", 22, "u", "typed", "", "", "", u.ID).value().Password, "typed");

  u.SFTPPassword = "";  // no change
  b = app_->UpdateBranch(u);
  EXPECT_TRUE(b->SFTPHasPassword);
  EXPECT_EQ(*Direct()->GetPasswordEnc(u.ID), *enc);

  u.ClearPassword = true;
  b = app_->UpdateBranch(u);
  EXPECT_FALSE(b->SFTPHasPassword);
  EXPECT_EQ(*Direct()->GetPasswordEnc(u.ID), "");
}

TEST_F(AppTest, UpdateBranchStoresNothingWhenTheServerCannotBeReached) {
  Start();
  auto job = app_->CreateJob("Remote");
  BranchUpdate u;
  u.ID = job->Branches[0].ID;
  u.Name = "changed";
  u.DestType = "sftp";
  // With a root given, saving has to create the folder on the server, so it connects. Port 1 has
  // no listener, and the failure must come before anything is stored, including the new name.
  u.DestPath = "backups";
  u.SFTPHost = "127.0.0.1";
  u.SFTPPort = 1;
  u.SFTPUser = "me";
  auto b = app_->UpdateBranch(u);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message().rfind("ssh dial: ", 0), 0u) << b.error().message();
  auto stored = app_->GetBranch(u.ID);
  EXPECT_EQ(stored->Name, kCurrent);
  EXPECT_EQ(stored->DestType, "local");
}

TEST_F(AppTest, UnknownIdsGiveTheStoresError) {
  Start();
  // The text comes from the store, and each command must hand it on unchanged, without a prefix.
  // UpdateBranch gets an otherwise empty form, so an unknown ID is reported ahead of complaints
  // about its fields.
  const std::string kNoRows = "sql: no rows in result set";
  EXPECT_EQ(app_->GetBranch("nope").error().message(), kNoRows);
  BranchUpdate u;
  u.ID = "nope";
  EXPECT_EQ(app_->UpdateBranch(u).error().message(), kNoRows);
  EXPECT_EQ(app_->DeleteBranch("nope", false).message(), kNoRows);
  EXPECT_EQ(app_->StartBackup("nope", true).error().message(), kNoRows);
  EXPECT_EQ(app_->ForkBranch("nope", "f", "", "").error().message(), kNoRows);
  EXPECT_EQ(app_->GetSourceStats("nope").error().message(), kNoRows);
}

TEST_F(AppTest, DeleteBranchRefusesActiveAndCurrentFolders) {
  Start();
  // The source folder does not exist yet at this point; saving a form does not require it.
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  fs::create_directories(work_ / "src");
  // The active version is protected even when its files are to be kept (false). Only deleting the
  // whole job removes it.
  EXPECT_EQ(app_->DeleteBranch(b.ID, false).message(),
            "only a frozen fork can be deleted; delete the whole backup job to remove the active version");

  // A fork freezes the branch it is made from. From here on b.ID names the frozen fork, and a new
  // branch with an ID of its own has become the active one.
  auto fork = app_->ForkBranch(b.ID, "spring", "", "");
  ASSERT_TRUE(fork.ok()) << fork.error().message();
  std::string frozen_path = work_ / ("dst/Docs/spring" + kForkSuffix);
  ASSERT_TRUE(fs::is_directory(frozen_path));

  // A frozen branch that points at a current folder is never emptied.
  auto d = Direct();
  // Kept unchanged, so that the real path can be put back after the loop and the allowed deletion
  // tried.
  auto frozen = d->GetBranch(b.ID);
  // (Server paths that would name a root are tried against a port where no
  // server listens: were they not refused, the connection would fail.)
  struct Bad {
    std::string Type, Path;
  };
  // The second path is the first one written with backslashes and a separator at the end, which
  // must not hide what it points to. The server rows cover the root, a path ending in a slash, a
  // current folder written with backslashes and the two dot paths.
  const std::vector<Bad> bad_paths = {{"local", work_ / ("dst/Docs/" + kCurrent)},
                                      {"local", work_ / ("dst\\Docs\\" + kCurrent + "\\")},
                                      {"sftp", "/"},
                                      {"sftp", "backups/P/"},
                                      {"sftp", "backups\\P\\" + kCurrent},
                                      {"sftp", ".."},
                                      {"sftp", "."}};
  for (const auto& bad : bad_paths) {
    store::Branch f = frozen.value();
    f.DestType = bad.Type;
    f.DestPath = bad.Path;
    f.SFTPHost = "127.0.0.1";
    f.SFTPPort = 1;
    // Written through the store, since the form of a frozen branch changes only its name and
    // description and would ignore these paths.
    ASSERT_FALSE(d->UpdateBranch(f));
    EXPECT_EQ(app_->DeleteBranch(b.ID, true).message(), "refusing to delete current/active destination folder")
        << bad.Path;
    // A refusal keeps the record as well as the files, so the user does not lose track of a folder
    // that is still there.
    EXPECT_TRUE(app_->GetBranch(b.ID).ok());
  }
  EXPECT_TRUE(fs::is_directory(work_ / ("dst/Docs/" + kCurrent)));

  // Restored: deleting with files removes the fork folder and the record.
  ASSERT_FALSE(d->UpdateBranch(frozen.value()));
  ASSERT_FALSE(app_->DeleteBranch(b.ID, true));
  EXPECT_FALSE(fs::exists(frozen_path));
  EXPECT_FALSE(app_->GetBranch(b.ID).ok());
}

TEST_F(AppTest, DeleteBranchWithoutFilesKeepsTheFolder) {
  Start();
  fs::create_directories(work_ / "src");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  ASSERT_TRUE(app_->ForkBranch(b.ID, "old", "", "").ok());
  // False asks for the record alone to go; the fork folder stays on disk with its files.
  ASSERT_FALSE(app_->DeleteBranch(b.ID, false));
  EXPECT_TRUE(fs::is_directory(work_ / ("dst/Docs/old" + kForkSuffix)));
  EXPECT_FALSE(app_->GetBranch(b.ID).ok());
}

TEST_F(AppTest, SourceStatsCountWhatABackupWouldTake) {
  Start();
  // Two files of 5 and 3 bytes give the expected 8 bytes, and "sub" is the one folder counted. The
  // .tmp file holds another 8 bytes, so the total would be 16 if the exclude patterns were not
  // applied.
  WriteText(work_ / "src/a.txt", "12345");
  WriteText(work_ / "src/sub/b.txt", "123");
  WriteText(work_ / "src/skip.tmp", "xxxxxxxx");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  // The form leaves out the destination, which counting does not need. The patterns have to be
  // sent, because LocalBranch saves the branch with an empty list.
  BranchUpdate patterns;
  patterns.ID = b.ID;
  patterns.SourcePath = b.SourcePath;
  patterns.DestType = "local";
  patterns.ExcludePatterns = app_->DefaultExcludePatterns();
  ASSERT_TRUE(app_->UpdateBranch(patterns).ok());
  auto stats = app_->GetSourceStats(b.ID);
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->Files, 2);
  EXPECT_EQ(stats->Folders, 1);
  EXPECT_EQ(stats->Bytes, 8);

  BranchUpdate u;
  u.ID = b.ID;
  u.SourcePath = work_ / "missing";
  u.DestType = "local";
  ASSERT_TRUE(app_->UpdateBranch(u).ok());
  // A missing source is accepted when the form is saved and reported when it is read, as an error
  // IsNotExist recognises.
  EXPECT_TRUE(IsNotExist(app_->GetSourceStats(b.ID).error()));
}

// ---- backups ----

TEST_F(AppTest, BackupRunsToTheEndWithEventsAndNotification) {
  Start();
  WriteText(work_ / "src/a.txt", "alpha");
  WriteText(work_ / "src/dir/b.txt", "bravo!");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");

  // The preview counts the same two files the run copies below, and the stored plan summary
  // repeats that number.
  auto plan = app_->PreviewBackup(b.ID);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->CopyCount, 2);

  Json finished = RunToEnd(b.ID);
  EXPECT_EQ(finished["status"], "success");
  EXPECT_EQ(finished["filesCopied"], 2);
  // 5 bytes of "alpha" and 6 of "bravo!".
  EXPECT_EQ(finished["bytesCopied"], 11);
  EXPECT_FALSE(finished["finishedAt"].is_null());
  EXPECT_EQ(ReadText(work_ / ("dst/Docs/" + kCurrent + "/dir/b.txt")), "bravo!");

  // Order: started, progress..., finished.
  auto events = shell_.Events();
  ASSERT_FALSE(events.empty());
  // Positions are counted from 1, so 0 means the event never came. Later matches overwrite earlier
  // ones: progress ends up as the last progress event, and an end beyond it shows that no progress
  // follows the finish.
  size_t started = 0, progress = 0, end = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].Name == "backup:started") started = i + 1;
    if (events[i].Name == "backup:progress") progress = i + 1;
    if (events[i].Name == "backup:finished") end = i + 1;
  }
  EXPECT_GT(started, 0u);
  EXPECT_GT(progress, 0u);
  EXPECT_GT(end, progress);
  Json start_payload = shell_.EventsNamed("backup:started").at(0).Data;
  EXPECT_EQ(start_payload["status"], "running");
  // The event gives null for a finish time that is not there yet, while App::RunToInfo gives an
  // empty text; see RunInfoOfARunningRunHasAnEmptyFinishTime.
  EXPECT_TRUE(start_payload["finishedAt"].is_null());
  EXPECT_EQ(shell_.EventsNamed("backup:progress").at(0).Data["branchId"], b.ID);

  auto notes = shell_.Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, i18n::T("Backup finished"));
  // The body is the branch name, an em dash between spaces, and the status word.
  EXPECT_EQ(notes[0].second, kCurrent + " \xE2\x80\x94 success");

  // The stored run and branch.
  auto runs = app_->GetRuns(b.ID);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->at(0).Status, "success");
  // The plan is stored with the run as JSON text, so the count is looked up as a piece of that
  // text.
  EXPECT_NE(runs->at(0).PlanSummary.find("\"copyCount\":2"), std::string::npos);
  EXPECT_EQ(app_->GetBranch(b.ID)->LastStatus, "success");
  EXPECT_FALSE(app_->IsBackupRunning(b.ID));

  // The log bundle.
  auto bundle = app_->GetBranchLogBundle(b.ID, "");
  ASSERT_TRUE(bundle.ok());
  // An empty run ID selects the newest run, here the only one.
  EXPECT_EQ(bundle->SelectedRunID, runs->at(0).ID);
  EXPECT_EQ(bundle->Error, "");
  ASSERT_TRUE(bundle->Entries.has_value());
  EXPECT_FALSE(bundle->Entries->empty());
  EXPECT_FALSE(bundle->LogText.empty());
  // The same log is reached in two ways, by run ID and by path, as text and as entries. The
  // results must agree with what the bundle holds.
  EXPECT_EQ(app_->GetRunLogText(runs->at(0).ID).value(), bundle->LogText);
  EXPECT_EQ(app_->ReadRunLog(bundle->LogPath).value(), bundle->LogText);
  EXPECT_EQ(app_->GetRunLogEntriesByRun(runs->at(0).ID)->value().size(), bundle->Entries->size());
  EXPECT_EQ(app_->GetRunLogEntries(bundle->LogPath)->value().size(), bundle->Entries->size());
}

// The source is checked before the destination, so a new job with neither complains about the
// source. The test fills in one field at a time to reach the next check.
TEST_F(AppTest, StartBackupChecksInOrder) {
  Start();
  fs::create_directories(work_ / "src");
  auto job = app_->CreateJob("Docs");
  std::string id = job->Branches[0].ID;
  EXPECT_EQ(app_->StartBackup(id, true).error().message(), "configure source path in Settings first");

  BranchUpdate u;
  u.ID = id;
  // A source made of blanks counts as not configured.
  u.SourcePath = "   ";
  u.DestType = "local";
  u.DestPath = work_ / "dst";
  ASSERT_TRUE(app_->UpdateBranch(u).ok());
  EXPECT_EQ(app_->StartBackup(id, true).error().message(), "configure source path in Settings first");

  u.SourcePath = work_ / "src";
  u.DestPath = "";
  ASSERT_TRUE(app_->UpdateBranch(u).ok());
  EXPECT_EQ(app_->StartBackup(id, true).error().message(), "configure destination in Settings first");
  // The refused starts have left no run record; only an accepted start adds one.
  EXPECT_TRUE(app_->GetRuns(id)->empty());

  // A root without a current path passes the destination check.
  auto d = Direct();
  auto b = d->GetBranch(id);
  // The form derives DestPath from the root, so a root without a path can only be made through the
  // store. The start is then accepted and the missing path ends the run as failed, with a record.
  b->DestRoot = work_ / "dst";
  b->DestPath = "";
  ASSERT_FALSE(d->UpdateBranch(*b));
  Json finished = RunToEnd(id);
  EXPECT_EQ(finished["status"], "failed");
  EXPECT_EQ(finished["error"], "destination path is required");

  // Frozen branches never run.
  u.DestPath = work_ / "dst";
  ASSERT_TRUE(app_->UpdateBranch(u).ok());
  ASSERT_TRUE(app_->ForkBranch(id, "f", "", "").ok());
  EXPECT_EQ(app_->StartBackup(id, true).error().message(), "frozen branch cannot run");
  EXPECT_EQ(app_->PreviewBackup(id).error().message(), "frozen branch cannot run");
}

TEST_F(AppTest, UnopenableDestinationEndsTheRunAsFailedWithNotification) {
  Start();
  WriteText(work_ / "src/a.txt", "a");
  WriteText(work_ / "blocker", "a file where a folder should be");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  auto d = Direct();
  auto stored = d->GetBranch(b.ID);
  stored->DestPath = work_ / "blocker/sub";
  ASSERT_FALSE(d->UpdateBranch(*stored));

  Json finished = RunToEnd(b.ID);
  EXPECT_EQ(finished["status"], "failed");
  EXPECT_NE(finished["error"].get<std::string>(), "");
  EXPECT_EQ(finished["logPath"], "");
  auto notes = shell_.Notes();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, i18n::T("Backup failed"));
  EXPECT_EQ(notes[0].second, kCurrent + " \xE2\x80\x94 failed: " + finished["error"].get<std::string>());
  EXPECT_EQ(app_->GetBranch(b.ID)->LastStatus, "failed");
}

TEST_F(AppTest, NoNotificationWhenTurnedOff) {
  Start();
  WriteText(work_ / "src/a.txt", "a");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  auto settings = store::DefaultSettings();
  settings.NotifyOnFinish = false;
  ASSERT_TRUE(app_->SaveSettings(settings).ok());
  // RunToEnd also waits for the background work, so a notification sent after the finished event
  // would be recorded by now.
  RunToEnd(b.ID);
  EXPECT_TRUE(shell_.Notes().empty());
}

TEST_F(AppTest, SecondStartIsRefusedAndCancelEndsTheRun) {
  Start();
  // A throttled copy keeps the run going for a while.
  WriteText(work_ / "src/big.bin", std::string(512 * 1024, 'x'));
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  BranchUpdate u;
  u.ID = b.ID;
  u.Name = b.Name;
  u.SourcePath = b.SourcePath;
  u.DestType = "local";
  // The form takes the root, not b.DestPath. Giving it the derived folder would put another
  // project and current folder inside the first.
  u.DestPath = work_ / "dst";
  u.ThrottleBytesPerSec = 16 * 1024;
  ASSERT_TRUE(app_->UpdateBranch(u).ok());

  ASSERT_TRUE(app_->StartBackup(b.ID, true).ok());
  // Wait until the engine has the run.
  for (int i = 0; i < 12000 && !app_->IsBackupRunning(b.ID); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // StartBackup can return before the engine knows the run, and a cancel for a branch the engine
  // does not have is without effect. The loop before this waits up to 12000 times 5 ms, one
  // minute.
  ASSERT_TRUE(app_->IsBackupRunning(b.ID));
  EXPECT_EQ(app_->StartBackup(b.ID, true).error().message(), "backup already running");
  app_->CancelBackup(b.ID);
  auto done = shell_.WaitFor("backup:finished");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Data["status"], "cancelled");
  app_->WaitBackground();
  EXPECT_FALSE(app_->IsBackupRunning(b.ID));
  app_->CancelBackup(b.ID);  // nothing runs: no effect, no error
}

TEST_F(AppTest, RunsArePrunedToFifty) {
  Start();
  WriteText(work_ / "src/a.txt", "a");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  // One run more than is kept, so exactly the oldest has to go. Each run is waited for, as a
  // second start on a busy branch is refused.
  for (int i = 0; i < 51; ++i) RunToEnd(b.ID);
  EXPECT_EQ(app_->GetRuns(b.ID)->size(), 50u);
}

// ---- history ----

TEST_F(AppTest, LogBundleEdgeCases) {
  Start();
  WriteText(work_ / "src/a.txt", "a");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");

  // With no runs at all, even an unknown run ID is not an error; the bundle is simply empty.
  auto empty = app_->GetBranchLogBundle(b.ID, "whatever");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Runs.empty());
  EXPECT_EQ(empty->SelectedRunID, "");
  EXPECT_FALSE(empty->Entries.has_value());
  // Entries are null when no log was read, which a reader of the JSON can tell from an empty list.
  // The whole text is compared, so the names and order of the fields are fixed too.
  EXPECT_EQ(Marshal(ToJson(*empty)),
            R"({"runs":[],"selectedRunId":"","logText":"","logPath":"","entries":null,"error":""})");

  RunToEnd(b.ID);
  RunToEnd(b.ID);
  auto runs = app_->GetRuns(b.ID).value();
  ASSERT_EQ(runs.size(), 2u);

  // Unknown run id: the newest; a known one: that one.
  EXPECT_EQ(app_->GetBranchLogBundle(b.ID, "not-a-run")->SelectedRunID, runs[0].ID);
  EXPECT_EQ(app_->GetBranchLogBundle(b.ID, "  " + runs[1].ID + " ")->SelectedRunID, runs[1].ID);

  // A stale stored path: the file in the logs folder is found.
  auto d = Direct();
  store::Run moved = runs[1];
  std::string real_path = moved.LogPath;
  ASSERT_TRUE(fs::exists(real_path));
  moved.LogPath = work_ / "moved-away.jsonl";
  ASSERT_FALSE(d->UpdateRun(moved));
  // When the stored path names no file, the log is looked for in the logs folder under
  // run-<ID>.jsonl. That keeps old runs readable after their stored path has gone stale.
  EXPECT_EQ(app_->ResolveRunLogPath(moved.ID).value(), *platform::LogsDir() + "/run-" + moved.ID + ".jsonl");
  auto bundle = app_->GetBranchLogBundle(b.ID, moved.ID);
  EXPECT_FALSE(bundle->LogText.empty());
  EXPECT_EQ(bundle->Error, "");

  // A deleted log: path set, no text, no entries, no error.
  fs::remove(real_path);
  bundle = app_->GetBranchLogBundle(b.ID, moved.ID);
  ASSERT_TRUE(bundle.ok());
  EXPECT_EQ(bundle->LogPath, moved.LogPath);
  EXPECT_EQ(bundle->LogText, "");
  EXPECT_FALSE(bundle->Entries.has_value());
  EXPECT_EQ(bundle->Error, "");
  EXPECT_EQ(app_->GetRunLogText(moved.ID).value(), "");
  EXPECT_EQ(app_->GetRunLogText("  ").value(), "");
  EXPECT_EQ(app_->ReadRunLog("").value(), "");
  // Reading by path reports a missing file as an error, while reading by run gives an empty text
  // for a log that was deleted. An empty path gives an empty text as well.
  EXPECT_TRUE(IsNotExist(app_->ReadRunLog(work_ / "nope").error()));
}

// Runs `call` on a thread of its own and waits at most `limit`; on time-out
// it calls `unblock` (to free the thread) and returns nothing.
template <typename T>
std::optional<T> WithinTime(std::function<T()> call, std::chrono::seconds limit, std::function<void()> unblock) {
  // The promise is shared with the thread, because after a time-out this function returns while
  // the thread may still be running and will set its answer later. The thread is detached, since
  // joining a blocked call would bring back the very hang that is being tested for.
  auto done = std::make_shared<std::promise<T>>();
  std::future<T> answer = done->get_future();
  std::thread([call, done] { done->set_value(call()); }).detach();
  if (answer.wait_for(limit) == std::future_status::ready) return answer.get();
  unblock();
  return std::nullopt;
}

TEST_F(AppTest, LogCommandsReadOnlyRegularFilesOfBoundedSize) {
  Start();
  const std::string fifo = work_ / "fifo";
  // Opening a FIFO for reading normally blocks until someone opens it for writing, so a command
  // that opened it without care would never return.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string dir = work_ / "folder";
  fs::create_directories(dir);
  // Sparse: larger than any run log the commands read, without using space.
  const std::string huge = work_ / "huge.jsonl";
  // The first line is a valid log entry, so the refusal rests on the size and not on the content.
  WriteText(huge, "{\"event\":\"plan\"}\n");
  // 256 shifted left by 20 is 268,435,456 bytes; one byte more is the smallest size beyond the
  // limit.
  fs::resize_file(huge, (std::uintmax_t{256} << 20) + 1);
  // Frees a call that blocks on the FIFO (on a build that opens it blocking).
  auto unblock = [&] {
    // Without O_NONBLOCK this open could itself wait for a reader. With it, it fails at once when
    // nobody reads; otherwise opening and closing the write end gives the blocked reader its end
    // of file.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  };
  struct Case {
    std::string Path;
    std::string Error;
  };
  // The kind of file is checked as well as its size: a device such as /dev/zero never ends,
  // although it reports no length that would give it away.
  const std::vector<Case> cases = {
      {fifo, "read " + fifo + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {dir, "read " + dir + ": not a regular file"},
      {huge, "read " + huge + ": log file larger than 256 MiB"},
  };
  for (const auto& tc : cases) {
    auto text =
        WithinTime<Result<std::string>>([&] { return app_->ReadRunLog(tc.Path); }, std::chrono::seconds(20), unblock);
    // The outer optional is empty only on a time-out, and the Result inside it carries the
    // command's own error. The two are checked one after the other so that a hang is not mistaken
    // for a refusal.
    ASSERT_TRUE(text.has_value()) << "ReadRunLog blocked on " << tc.Path;
    ASSERT_FALSE(text->ok()) << tc.Path;
    EXPECT_EQ(text->error().message(), tc.Error);
    auto entries = WithinTime<Result<LogEntries>>([&] { return app_->GetRunLogEntries(tc.Path); },
                                                  std::chrono::seconds(20), unblock);
    ASSERT_TRUE(entries.has_value()) << "GetRunLogEntries blocked on " << tc.Path;
    ASSERT_FALSE(entries->ok()) << tc.Path;
    EXPECT_EQ(entries->error().message(), tc.Error);
  }
  // A run whose stored log path is a FIFO: the bundle reports it at once.
  WriteText(work_ / "src/a.txt", "a");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  RunToEnd(b.ID);
  store::Run run = app_->GetRuns(b.ID).value().at(0);
  // The real log is removed as well, so the logs folder holds no file that could stand in for the
  // stored path.
  fs::remove(run.LogPath);
  run.LogPath = fifo;
  ASSERT_FALSE(Direct()->UpdateRun(run));
  auto bundle = WithinTime<Result<BranchLogBundle>>([&] { return app_->GetBranchLogBundle(b.ID, run.ID); },
                                                    std::chrono::seconds(20), unblock);
  ASSERT_TRUE(bundle.has_value()) << "GetBranchLogBundle blocked";
  // The bundle still succeeds and carries the read error in its Error field, so the list of runs
  // stays usable. GetRunLogText, which has nothing else to return, fails instead.
  ASSERT_TRUE(bundle->ok());
  EXPECT_EQ((*bundle)->Error, "read " + fifo + ": not a regular file");
  auto text =
      WithinTime<Result<std::string>>([&] { return app_->GetRunLogText(run.ID); }, std::chrono::seconds(20), unblock);
  ASSERT_TRUE(text.has_value()) << "GetRunLogText blocked";
  EXPECT_FALSE(text->ok());
}

TEST_F(AppTest, ImportOfDeeplyNestedFileIsRefused) {
  Start();
  // Far beyond the 128 levels named in the message. A parser that called itself once per level
  // without a limit would risk running out of stack on such a file.
  const size_t depth = 100000;
  const std::string file = work_ / "deep.json";
  WriteText(file,
            "{\"version\":1,\"jobs\":[{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"b\":1}]}");
  shell_.QueueAnswer(file);
  Error err = app_->ImportConfig();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("JSON nested deeper than 128 levels"), std::string::npos) << err.message();
  EXPECT_TRUE(app_->ListJobs()->empty());
}

TEST_F(AppTest, RunInfoOfARunningRunHasAnEmptyFinishTime) {
  store::Run run;
  run.ID = "r";
  // Half a second past 22:13:20 UTC, with an offset of two hours. The result must be in UTC, and
  // the fraction is written as .5 without trailing zeros.
  run.StartedAt = Time::FromUnix(1700000000, 500000000).WithOffset(7200);
  RunInfo info = App::RunToInfo(run);
  EXPECT_EQ(info.FinishedAt, "");
  EXPECT_EQ(info.StartedAt, "2023-11-14T22:13:20.5Z");
  EXPECT_NE(Marshal(ToJson(info)).find("\"finishedAt\":\"\""), std::string::npos);
}

// ---- forks ----

TEST_F(AppTest, LocalForkChecksAndResult) {
  Start();
  WriteText(work_ / "src/a.txt", "a");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  RunToEnd(b.ID);

  // Blanks count as no name. The check comes before any change, so the branch is still active
  // afterwards.
  EXPECT_EQ(app_->ForkBranch(b.ID, "   ", "", "").error().message(), "fork name is required");
  EXPECT_EQ(app_->GetBranch(b.ID)->Status, "active");

  auto r = app_->ForkBranch(b.ID, " spring ", "before the move", "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // A fork into a local folder is finished when the call returns, unlike one on a server. The
  // result holds the new active branch, while b.ID now belongs to the frozen one.
  EXPECT_FALSE(r->Async);
  // No name was given for the new version, so it gets the current word.
  EXPECT_EQ(r->Branch.Name, kCurrent);
  EXPECT_EQ(r->Branch.Status, "active");
  EXPECT_EQ(r->Branch.DestPath, work_ / ("dst/Docs/" + kCurrent));
  auto frozen = app_->GetBranch(b.ID);
  EXPECT_EQ(frozen->Status, "frozen");
  EXPECT_EQ(frozen->Name, "spring" + kForkSuffix);
  EXPECT_EQ(frozen->Description, "before the move");
  EXPECT_EQ(ReadText(work_ / ("dst/Docs/spring" + kForkSuffix + "/a.txt")), "a");
  EXPECT_EQ(app_->ForkBranch(b.ID, "again", "", "").error().message(), "only the active version can be forked");

  // A frozen branch edits only its name and description.
  BranchUpdate u;
  u.ID = b.ID;
  u.Name = "renamed";
  u.Description = "d";
  u.DestType = "sftp";
  u.DestPath = "/elsewhere";
  // The form asks for another destination type and path. Both are ignored without an error,
  // because a frozen branch must keep pointing at the folder that holds its copy.
  auto edited = app_->UpdateBranch(u);
  ASSERT_TRUE(edited.ok());
  EXPECT_EQ(edited->Name, "renamed");
  EXPECT_EQ(edited->DestType, "local");
  EXPECT_EQ(edited->DestPath, frozen->DestPath);
}

// A local version shares its files (hard links on the test disk), the App
// tells how and what the version alone holds, and a later run that changes
// only a file's bits leaves the version's file as it was.
TEST_F(AppTest, LocalVersionSharesFilesAndTellsItsOwnSpace) {
  Start();
  fs::create_directories(work_ / "dst");
  if (layout::ProbeShareMethod(work_ / "dst") != layout::kShareLink) {
    GTEST_SKIP() << "the test disk has no hard links";
  }
  WriteText(work_ / "src/a.txt", std::string(10000, 'a'));
  WriteText(work_ / "src/b.txt", "b");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  // Only the version made here shares the file (no automatic one).
  ASSERT_TRUE(app_->UpdateBranch([&] {
                    BranchUpdate u;
                    u.ID = b.ID;
                    u.Name = kCurrent;
                    u.SourcePath = work_ / "src";
                    u.DestType = "local";
                    u.DestPath = work_ / "dst";
                    u.KeepHistory = false;
                    return u;
                  }())
                  .ok());
  RunToEnd(b.ID);
  EXPECT_EQ(*app_->GetShareMethod(b.ID), layout::kShareLink);
  auto r = app_->ForkBranch(b.ID, "spring", "", "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->LinkFallbacks, 0);
  auto frozen = app_->GetBranch(b.ID);
  EXPECT_EQ(frozen->ForkMethod, layout::kShareLink);
  EXPECT_EQ(*app_->GetShareMethod(b.ID), layout::kShareLink);
  EXPECT_EQ(*app_->GetShareMethod(r->Branch.ID), layout::kShareLink);
  EXPECT_EQ(*app_->GetVersionSpace(b.ID), 0);
  EXPECT_EQ(app_->GetVersionSpace(r->Branch.ID).error().message(), "only a frozen version has space of its own");

  const std::string fork_file = work_ / ("dst/Docs/spring" + kForkSuffix + "/a.txt");
  const auto mode_before = fs::status(fork_file).permissions();
  fs::permissions(work_ / "src/a.txt", fs::perms::owner_read | fs::perms::owner_write);
  Json run = RunToEnd(r->Branch.ID);
  EXPECT_EQ(run["status"], "success") << run.dump();
  EXPECT_EQ(fs::status(fork_file).permissions(), mode_before);
  EXPECT_EQ(fs::status(work_ / ("dst/Docs/" + kCurrent + "/a.txt")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(*app_->GetVersionSpace(b.ID), 10000);
}

// What a version alone holds is measured once and kept until something it
// depends on changes: a run of its job, a new version, a version deleted.
// A run of another job changes nothing of it. (The test adds files to the
// version behind the program's back: the kept figure does not see them,
// a new measure does.)
TEST_F(AppTest, VersionSpaceIsMeasuredAgainOnlyWhenItsJobChanges) {
  Start();
  fs::create_directories(work_ / "dst");
  if (layout::ProbeShareMethod(work_ / "dst") != layout::kShareLink) {
    GTEST_SKIP() << "the test disk has no hard links";
  }
  auto job = [&](const std::string& project, const fs::path& src) {
    WriteText(src / "a.txt", std::string(10000, 'a'));
    auto b = LocalBranch(project, src, work_ / "dst");
    BranchUpdate u;
    u.ID = b.ID;
    u.Name = kCurrent;
    u.SourcePath = src;
    u.DestType = "local";
    u.DestPath = work_ / "dst";
    u.KeepHistory = false;  // only the versions made here
    EXPECT_TRUE(app_->UpdateBranch(u).ok());
    EXPECT_EQ(RunToEnd(b.ID)["status"], "success");
    return b.ID;
  };
  const std::string docs = job("Docs", work_ / "src");
  const std::string other = job("Other", work_ / "src2");
  auto forked = app_->ForkBranch(docs, "spring", "", "");
  ASSERT_TRUE(forked.ok()) << forked.error().message();
  const std::string spring = docs;  // the forked id is the frozen version
  const std::string active = forked->Branch.ID;
  const fs::path version = work_ / ("dst/Docs/spring" + kForkSuffix);
  ASSERT_EQ(*app_->GetVersionSpace(spring), 0);

  int64_t added = 0;
  auto add_behind = [&](int64_t bytes) {
    WriteText(version / ("behind-" + std::to_string(added)), std::string(static_cast<size_t>(bytes), 'x'));
    added += bytes;
  };
  struct Step {
    const char* What;
    std::function<void()> Act;
    bool Measured;  // whether the figure is measured again
  };
  std::string later;
  const Step steps[] = {
      {"asked again", [] {}, false},
      {"a run of another job", [&] { EXPECT_EQ(RunToEnd(other)["status"], "success"); }, false},
      {"a run of the job that changes nothing", [&] { EXPECT_EQ(RunToEnd(active)["status"], "success"); }, true},
      {"a new version",
       [&] {
         auto r = app_->ForkBranch(active, "summer", "", "");
         ASSERT_TRUE(r.ok()) << r.error().message();
         later = active;
       },
       true},
      {"a version deleted", [&] { ASSERT_FALSE(app_->DeleteBranch(later, true)); }, true},
  };
  int64_t shown = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.What);
    add_behind(1000);
    step.Act();
    auto own = app_->GetVersionSpace(spring);
    ASSERT_TRUE(own.ok()) << own.error().message();
    if (step.Measured) shown = added;
    EXPECT_EQ(*own, shown);
  }
}

// A deletion that fails part-way leaves the version marked as cut short,
// never as whole; deleting it again finishes the job. Progress and the end
// are reported as events.
TEST_F(AppTest, VersionWhoseDeletionWasCutShortIsMarkedAndCanBeDeletedAgain) {
  Start();
  for (int i = 0; i < 300; ++i) WriteText(work_ / ("src/f" + std::to_string(i)), "x");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  RunToEnd(b.ID);
  ASSERT_TRUE(app_->ForkBranch(b.ID, "old", "", "").ok());
  // A file the system will not delete (immutable) stops the deletion.
  const std::string stuck = work_ / ("dst/Docs/old" + kForkSuffix + "/zz-stuck");
  WriteText(stuck, "stuck");
  if (std::system(("chattr +i '" + stuck + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr +i is not available here";
  }
  Error err = app_->DeleteBranch(b.ID, true);
  ASSERT_EQ(std::system(("chattr -i '" + stuck + "'").c_str()), 0);
  ASSERT_TRUE(err);
  auto cut = app_->GetBranch(b.ID);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->DeleteState, store::kDeleteIncomplete);
  auto finished = shell_.EventsNamed("delete:finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].Data["ok"], false);
  EXPECT_EQ(finished[0].Data["branchId"], b.ID);
  EXPECT_FALSE(shell_.EventsNamed("delete:progress").empty());

  ASSERT_FALSE(app_->DeleteBranch(b.ID, true));
  EXPECT_FALSE(fs::exists(work_ / ("dst/Docs/old" + kForkSuffix)));
  EXPECT_FALSE(app_->GetBranch(b.ID).ok());
  EXPECT_EQ(shell_.EventsNamed("delete:finished").back().Data["ok"], true);
  // What the first attempt left: some of the 301 files, and the folder.
  const int64_t removed = shell_.EventsNamed("delete:progress").back().Data["removed"];
  EXPECT_GE(removed, 2);
  EXPECT_LE(removed, 302);
  // The current folder is whole.
  EXPECT_EQ(ReadText(work_ / ("dst/Docs/" + kCurrent + "/f7")), "x");
}

TEST_F(AppTest, LocalForkInfersRootAndProject) {
  Start();
  auto d = Direct();
  auto job = d->CreateJob("", "", "local", "", "");
  auto b = job->Branches[0];
  // With root, project and path all empty there is nothing to work the destination out from, so
  // the first fork is refused.
  b.DestRoot = "";
  b.ProjectName = "";
  b.DestPath = "";
  ASSERT_FALSE(d->UpdateBranch(b));
  EXPECT_EQ(app_->ForkBranch(b.ID, "x", "", "").error().message(), "configure destination in Settings first");

  WriteText(work_ / ("Backups/Docs/" + kCurrent + "/f.txt"), "f");
  b.DestPath = work_ / ("Backups/Docs/" + kCurrent);
  ASSERT_FALSE(d->UpdateBranch(b));
  // From the path Backups/Docs/<current> the fork takes Backups as the root and Docs as the
  // project, and puts v1 beside the current folder. The fourth argument names the new active
  // version.
  auto r = app_->ForkBranch(b.ID, "v1", "", "next");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Branch.Name, "next");
  EXPECT_EQ(ReadText(work_ / ("Backups/Docs/v1" + kForkSuffix + "/f.txt")), "f");
  // The inferred values were not written to the forked branch.
  EXPECT_EQ(app_->GetBranch(b.ID)->DestRoot, "");
}

// Every regular file below dir (relative path -> size and a hash of the
// content, short enough to be shown when two trees differ).
std::map<std::string, std::string> FilesBelow(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    const std::string content = ReadText(it->path());
    out[fs::relative(it->path(), dir).string()] =
        std::to_string(content.size()) + ":" + std::to_string(std::hash<std::string>{}(content));
  }
  return out;
}

// The names in a folder.
std::set<std::string> NamesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A fork killed (SIGKILL) while it copies leaves nothing that a later start
// or fork trips over: at the next start the job's folders are as they were
// before the fork, no temporary folder is left, and a fork of that name can
// be made again. The fork runs in a child process with an App of its own,
// killed as soon as a second folder appears in the project folder.
TEST_F(AppTest, AForkKilledWhileItCopiesIsUndoneAtTheNextStart) {
  Start();
  for (int i = 0; i < 3000; i++) {
    WriteText(work_ / ("src/d" + std::to_string(i % 30) + "/f" + std::to_string(i)), std::string(2048, 'a' + i % 26));
  }
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  ASSERT_EQ(RunToEnd(b.ID)["status"], "success");
  const std::string project = work_ / "dst/Docs";
  const std::string current = project + "/" + kCurrent;
  const auto before = FilesBelow(current);
  Stop();

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FakeShell shell;
    auto app = App::NewApp(backup::NewEngine([] { return platform::LogsDir(); }), Options());
    app->startup(&shell);
    (void)app->ForkBranch(b.ID, "spring", "", "");
    _exit(0);
  }
  bool seen = false;
  for (int i = 0; i < 200000 && !seen; i++) {
    seen = NamesIn(project).size() > 1;
    if (!seen) usleep(50);
  }
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(seen);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the fork ended before it was killed";

  Start();
  // The folders, each with its manifest beside it.
  EXPECT_EQ(NamesIn(project), (std::set<std::string>{kCurrent, std::string(kCurrent) + ".sha256"}));
  EXPECT_EQ(FilesBelow(current), before);
  EXPECT_EQ(app_->GetBranch(b.ID)->Status, "active");
  auto again = app_->ForkBranch(b.ID, "spring", "", "");
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(NamesIn(project), (std::set<std::string>{kCurrent, std::string(kCurrent) + ".sha256",
                                                     "spring" + kForkSuffix, "spring" + kForkSuffix + ".sha256"}));
  EXPECT_EQ(FilesBelow(project + "/spring" + kForkSuffix), before);
  EXPECT_EQ(FilesBelow(current), before);
}

// A TCP listener on 127.0.0.1 that accepts and never answers: an SSH
// handshake against it waits until the connection is closed.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The structure starts zeroed, so the port is 0 and the system picks a free one. getsockname
    // then reads back which port it was, so tests need no fixed number.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 4);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket is listening. The mutex, condition and flag are declared after
    // thread_, yet they are ready, since all members are constructed before this body runs.
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      std::unique_lock<std::mutex> lock(mu_);
      // The flag is tested before waiting, so a Release that came before the connection is not
      // lost. The accepted connection stays open until then, which is what keeps the client
      // waiting.
      cv_.wait(lock, [&] { return release_; });
      if (c >= 0) close(c);
    });
  }
  ~SilentServer() {
    // Release frees a thread that holds a connection, and shutdown wakes one still waiting in
    // accept. Both have to happen before the join, which would otherwise never return.
    Release();
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  void Release() {
    // May be called more than once: tests call it to let the handshake fail, and the destructor
    // calls it again.
    std::lock_guard<std::mutex> lock(mu_);
    release_ = true;
    cv_.notify_all();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool release_ = false;
};

TEST_F(AppTest, RemoteForkRunsInTheBackgroundOneAtATime) {
  Start();
  SilentServer server;
  auto d = Direct();
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    // The jobs are made through the store, because saving a server form with a root would connect
    // to the silent server and wait there.
    auto job = d->CreateJob("", "backups", "sftp", "backups/P/" + kCurrent, "P");
    auto b = job->Branches[0];
    b.SFTPHost = "127.0.0.1";
    b.SFTPPort = server.port();
    b.SFTPUser = "nobody";
    ASSERT_FALSE(d->UpdateBranch(b));
    ids.push_back(b.ID);
  }
  auto r = app_->ForkBranch(ids[0], "spring", "", kCurrent);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->Async);
  // The new version does not exist yet when the call returns, so its ID is empty. The outcome
  // comes later with "fork:finished".
  EXPECT_EQ(r->Branch.ID, "");
  // The second branch belongs to another job and is refused all the same: one fork on a server at
  // a time for the whole App. The silent server keeps the first one busy until Release.
  EXPECT_EQ(app_->ForkBranch(ids[1], "other", "", "").error().message(), "fork already in progress");
  EXPECT_EQ(app_->ForkingID(), ids[0]);

  server.Release();  // the handshake now fails
  auto finished = shell_.WaitFor("fork:finished");
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->Data["ok"], false);
  EXPECT_EQ(finished->Data["activeId"], ids[0]);
  EXPECT_EQ(finished->Data["error"].get<std::string>().rfind("ssh dial: ", 0), 0u);
  EXPECT_EQ(finished->Data["branch"]["id"], "");
  auto started = shell_.EventsNamed("fork:started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(Marshal(started[0].Data), "{\"activeId\":\"" + ids[0] + "\"}");
  // ForkingID is cleared by the background work, so it is read only after that has ended. The
  // failed fork must leave its branch active.
  app_->WaitBackground();
  EXPECT_EQ(app_->ForkingID(), "");
  EXPECT_EQ(app_->GetBranch(ids[0])->Status, "active");
}

// ---- against a real SSH server ----

// A throw-away sshd on 127.0.0.1 (tools/sshd-test-server.sh), started on
// first use in this process and stopped at its end. It needs root to make
// its test account; without it the tests that need it are skipped.
struct Sshd {
  // Tried separates "not attempted yet" from "attempted and failed", so a failure is remembered
  // with its reason and not repeated for each test.
  bool Tried = false;
  int Port = 0;
  std::string Dir, Why;
  ~Sshd() {
    // An empty Dir means that no folder was made, so there is no server to stop and nothing to
    // remove.
    if (Dir.empty()) return;
    std::string cmd = std::string(QS_SOURCE_DIR) + "/tools/sshd-test-server.sh stop " + Dir + " >/dev/null 2>&1";
    // The empty body only uses up the result: a failed stop must not keep the folder from being
    // removed. The error code in the call below serves the same end, as nothing may be thrown out
    // of a destructor.
    if (std::system(cmd.c_str())) {
    }
    std::error_code ec;
    fs::remove_all(Dir, ec);
  }
};
Sshd g_sshd;

int SshdPort(std::string* why) {
  if (!g_sshd.Tried) {
    // Set before the attempt, so each later call goes straight to the stored port or reason.
    g_sshd.Tried = true;
    if (geteuid() != 0) {
      g_sshd.Why = "the test server needs root to create its account";
    } else {
      // A writable array, because mkdtemp puts the chosen name in place of the X characters.
      char tmpl[] = "/tmp/qs-app-sshd-XXXXXX";
      if (mkdtemp(tmpl)) {
        g_sshd.Dir = tmpl;
        std::string cmd = std::string(QS_SOURCE_DIR) + "/tools/sshd-test-server.sh start " + g_sshd.Dir + " 2>&1";
        std::string out;
        // Up to three attempts. The script prints its port, and its error output is joined to the
        // same stream, so after a failure the text can be given as the reason.
        for (int attempt = 0; attempt < 3 && g_sshd.Port <= 0; attempt++) {
          FILE* p = popen(cmd.c_str(), "r");
          out.clear();
          char buf[256];
          while (p && fgets(buf, sizeof buf, p)) out += buf;
          int st = p ? pclose(p) : -1;
          // The exit status is checked first; only the output of a successful start is read as a
          // port number. A port of 0 afterwards means there is no server.
          if (st == 0) g_sshd.Port = std::atoi(out.c_str());
        }
        if (g_sshd.Port <= 0) g_sshd.Why = "test server did not start: " + out;
      }
    }
  }
  *why = g_sshd.Why;
  return g_sshd.Port;
}

constexpr char kUser[] = "qstest";
constexpr char kPass[] = "qstest-pass";

std::string HomeOf(const std::string& user) {
  // getpwnam returns storage that a later call may overwrite, so the folder is copied into a
  // string right away. An unknown account gives an empty text.
  struct passwd* pw = getpwnam(user.c_str());
  return pw ? pw->pw_dir : "";
}

class SftpAppTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    std::string why;
    port_ = SshdPort(&why);
    // Without root there is no test account; as root the server must run.
    if (port_ <= 0 && geteuid() == 0) FAIL() << why;
    if (port_ <= 0) GTEST_SKIP() << why;
    home_ = HomeOf(kUser);
    // A folder of this test under the account's home, given to the account.
    char name[] = "qsapp-XXXXXX";
    std::string tmpl = home_ + "/" + name;
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    area_ = fs::path(tmpl).filename().string();
    Chown(home_ + "/" + area_);
    Start();
    // The user accepts the server's key once for each name the tests reach
    // it by, as the page asks on the first connection.
    for (const char* host : {"127.0.0.1", "localhost"}) {
      Error trusted = app_->TrustHostKey(host, port_, ServerFingerprint());
      ASSERT_FALSE(trusted) << host << ": " << trusted.message();
    }
  }
  // The test server's host-key fingerprint as ssh-keygen prints it.
  static std::string ServerFingerprint() {
    std::string cmd = "ssh-keygen -l -E sha256 -f " + g_sshd.Dir + "/host_ed25519.pub 2>/dev/null";
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    std::istringstream in(out);
    std::string bits, fp;
    in >> bits >> fp;
    return fp;
  }
  void TearDown() override {
    AppTest::TearDown();
    if (!area_.empty()) {
      std::error_code ec;
      fs::remove_all(home_ + "/" + area_, ec);
    }
  }
  void Chown(const std::string& path) {
    struct passwd* pw = getpwnam(kUser);
    if (!pw) return;
    if (lchown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
    if (!fs::is_directory(path)) return;
    for (auto& e : fs::recursive_directory_iterator(path)) {
      if (lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
    }
  }

  int port_ = 0;
  std::string home_, area_;
};

TEST_F(SftpAppTest, TestSftpChecksTheLogin) {
  // A path of blanks is accepted, so the login can be tested before a folder has been chosen.
  EXPECT_FALSE(app_->TestSftp("127.0.0.1", port_, kUser, kPass, "   ", ""));
  EXPECT_FALSE(app_->TestSftp("127.0.0.1", port_, kUser, kPass, area_, ""));
  Error wrong = app_->TestSftp("127.0.0.1", port_, kUser, "wrong", ".", "");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong.message().rfind("ssh dial: ", 0), 0u) << wrong.message();
}

TEST_F(SftpAppTest, ListSftpDirsSortsAndLinksUp) {
  const std::string base = home_ + "/" + area_;
  // The names mix upper and lower case to show the order of the list, and "inner" lies one level
  // deeper, where it must not appear.
  for (const char* d : {"daily/Beta", "daily/alpha", "daily/Gamma/inner"}) fs::create_directories(base + "/" + d);
  WriteText(base + "/daily/file.txt", "not a folder");
  Chown(base);

  auto list = app_->ListSftpDirs("127.0.0.1", port_, kUser, kPass, area_ + "/daily", "");
  ASSERT_TRUE(list.ok()) << list.error().message();
  std::vector<std::string> names, paths;
  for (auto& e : *list) {
    names.push_back(e.Name);
    paths.push_back(e.Path);
    EXPECT_TRUE(e.IsDir);
  }
  // Sorted without regard to case; by byte value "Beta" would come before "alpha". The link to the
  // parent folder goes first, and the plain file is left out.
  EXPECT_EQ(names, (std::vector<std::string>{"..", "alpha", "Beta", "Gamma"}));
  EXPECT_EQ(paths,
            (std::vector<std::string>{area_, area_ + "/daily/alpha", area_ + "/daily/Beta", area_ + "/daily/Gamma"}));

  // Surrounding spaces are cut and the backslash is read as a slash, so this is the same folder
  // with the same four entries.
  auto backslashed = app_->ListSftpDirs("127.0.0.1", port_, kUser, kPass, " " + area_ + "\\daily ", "");
  ASSERT_TRUE(backslashed.ok());
  EXPECT_EQ(backslashed->size(), 4u);

  auto top = app_->ListSftpDirs("127.0.0.1", port_, kUser, kPass, "", "");
  ASSERT_TRUE(top.ok());
  bool found = false;
  for (auto& e : *top) {
    // An empty path lists the account's home, which gets no link upwards, and the paths found
    // there carry no prefix.
    EXPECT_NE(e.Name, "..");
    if (e.Name == area_) found = e.Path == area_;
  }
  EXPECT_TRUE(found);

  auto root = app_->ListSftpDirs("127.0.0.1", port_, kUser, kPass, "/", "");
  ASSERT_TRUE(root.ok());
  ASSERT_FALSE(root->empty());
  EXPECT_NE(root->front().Name, "..");
  // At the root the path must be one slash and the name, not two slashes.
  EXPECT_EQ(root->front().Path, "/" + root->front().Name);

  auto missing = app_->ListSftpDirs("127.0.0.1", port_, kUser, kPass, area_ + "/nope", "");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("list remote dir \"" + area_ + "/nope\": ", 0), 0u)
      << missing.error().message();
  // The message has gained a prefix with the folder name, but the error is still recognised as
  // "does not exist".
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(SftpAppTest, RemoteBackupForkAndDelete) {
  WriteText(work_ / "src/a.txt", "alpha");
  WriteText(work_ / "src/sub/b.txt", "bravo");
  auto job = app_->CreateJob("Proj");
  BranchUpdate u;
  u.ID = job->Branches[0].ID;
  u.Name = kCurrent;
  u.SourcePath = work_ / "src";
  u.DestType = "sftp";
  // The spaces are cut, and a root without a leading slash is taken from the account's home. The
  // derived path keeps that relative form.
  u.DestPath = " " + area_ + " ";
  u.SFTPHost = "127.0.0.1";
  u.SFTPPort = port_;
  u.SFTPUser = kUser;
  u.SFTPPassword = kPass;
  auto b = app_->UpdateBranch(u);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->DestRoot, area_);
  EXPECT_EQ(b->DestPath, area_ + "/Proj/" + kCurrent);
  EXPECT_TRUE(b->SFTPHasPassword);
  const std::string project = home_ + "/" + area_ + "/Proj";
  // Saving the form has already created the folder on the server, seen here through the disk.
  EXPECT_TRUE(fs::is_directory(project + "/" + kCurrent));

  // Browsing and testing with the stored password.
  EXPECT_FALSE(app_->TestSftp("127.0.0.1", port_, kUser, "", area_, b->ID));
  EXPECT_TRUE(app_->ListSftpDirs("127.0.0.1", port_, kUser, "", area_, b->ID).ok());

  Json finished = RunToEnd(b->ID);
  EXPECT_EQ(finished["status"], "success") << finished.dump();
  EXPECT_EQ(ReadText(project + "/" + kCurrent + "/sub/b.txt"), "bravo");

  auto fork = app_->ForkBranch(b->ID, "spring", "frozen", kCurrent);
  ASSERT_TRUE(fork.ok()) << fork.error().message();
  EXPECT_TRUE(fork->Async);
  auto done = shell_.WaitFor("fork:finished");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Data["ok"], true) << done->Data.dump();
  EXPECT_EQ(done->Data["activeId"], b->ID);
  // The finished event carries the new active branch, while activeId still names the branch that
  // was forked.
  EXPECT_EQ(done->Data["branch"]["status"], "active");
  EXPECT_FALSE(shell_.EventsNamed("fork:progress").empty());
  app_->WaitBackground();
  EXPECT_EQ(app_->ForkingID(), "");
  const std::string fork_dir = project + "/spring" + kForkSuffix;
  EXPECT_EQ(ReadText(fork_dir + "/a.txt"), "alpha");
  auto frozen = app_->GetBranch(b->ID);
  EXPECT_EQ(frozen->Status, "frozen");
  EXPECT_EQ(frozen->DestPath, area_ + "/Proj/spring" + kForkSuffix);

  // b->ID is the frozen fork by now. Its files are removed over the connection, and the current
  // folder beside it must stay.
  ASSERT_FALSE(app_->DeleteBranch(b->ID, true));
  EXPECT_FALSE(fs::exists(fork_dir));
  EXPECT_TRUE(fs::is_directory(project + "/" + kCurrent));
}

// A loopback listener that takes connections, records every byte it is
// sent and answers with an SSH greeting, as a server on another port would.
class RecordingListener {
 public:
  RecordingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        connections_++;
        const char hello[] = "SSH-2.0-Recorder\r\n";
        (void)!write(c, hello, sizeof hello - 1);
        char buf[4096];
        timeval tv{2, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) {
          std::lock_guard<std::mutex> lock(mu_);
          received_.append(buf, static_cast<size_t>(n));
        }
        ::close(c);
      }
    });
  }
  ~RecordingListener() {
    shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  int Connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string received_;
};

// A stored password goes only to the server, port and user it was saved
// for, with the sign-in it was saved with: pointed at another one, the
// connection test, the folder browser and saving ask for it to be typed
// again, and nothing is dialled.
TEST_F(SftpAppTest, AStoredPasswordGoesOnlyToItsOwnServer) {
  auto job = app_->CreateJob("Pw");
  BranchUpdate u;
  u.ID = job->Branches[0].ID;
  u.Name = kCurrent;
  u.DestType = "sftp";
  u.DestPath = area_;
  u.SFTPHost = "127.0.0.1";
  u.SFTPPort = port_;
  u.SFTPUser = kUser;
  u.SFTPPassword = kPass;
  auto b = app_->UpdateBranch(u);
  ASSERT_TRUE(b.ok()) << b.error().message();
  RecordingListener other;
  ASSERT_GT(other.port(), 0);
  struct Case {
    std::string Name, Host;
    int Port;
    std::string User, SignIn;
    bool Stored;  // the stored password is used
  } cases[] = {
      {"its own server", "127.0.0.1", port_, kUser, "", true},
      {"its own server, the sign-in named", "127.0.0.1", port_, kUser, "password", true},
      {"another port", "127.0.0.1", other.port(), kUser, "", false},
      {"another user", "127.0.0.1", port_, "qssftp", "", false},
      {"another host name", "localhost", port_, kUser, "", false},
      {"another host name on the other port", "localhost", other.port(), kUser, "password", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Error tested = app_->TestSftp(c.Host, c.Port, c.User, "", area_, b->ID, c.SignIn);
    auto listed = app_->ListSftpDirs(c.Host, c.Port, c.User, "", area_, b->ID, c.SignIn);
    if (c.Stored) {
      EXPECT_FALSE(tested) << tested.message();
      EXPECT_TRUE(listed.ok()) << listed.error().message();
      continue;
    }
    EXPECT_EQ(tested.message(), kRetypePasswordMessage);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().message(), kRetypePasswordMessage);
  }
  EXPECT_EQ(other.Connections(), 0) << "a server that is not the stored one was dialled";
  // A password typed for the other server is used there.
  Error typed = app_->TestSftp("127.0.0.1", other.port(), kUser, "typed-for-the-other", area_, b->ID);
  EXPECT_TRUE(typed);
  EXPECT_EQ(other.Connections(), 1);
  // Saving the version for another server asks for the password too, and
  // changes nothing; typed, it is saved.
  for (auto [host, port, user] : {std::tuple<std::string, int, std::string>{"localhost", port_, kUser},
                                  {"127.0.0.1", other.port(), kUser},
                                  {"127.0.0.1", port_, "qssftp"}}) {
    BranchUpdate moved = u;
    moved.SFTPPassword = "";
    moved.SFTPHost = host;
    moved.SFTPPort = port;
    moved.SFTPUser = user;
    auto refused = app_->UpdateBranch(moved);
    ASSERT_FALSE(refused.ok()) << host;
    EXPECT_EQ(refused.error().message(), kRetypePasswordMessage);
  }
  EXPECT_EQ(other.Connections(), 1);
  EXPECT_EQ(app_->GetBranch(b->ID)->SFTPPort, port_);
  BranchUpdate same = u;
  same.SFTPPassword = "";
  same.Description = "unchanged server";
  EXPECT_TRUE(app_->UpdateBranch(same).ok());
}

// A version on the server is made of hard links; the App knows it, and the
// next run, which changes one file's bits alone, replaces that file rather
// than changing the inode the version shares.
TEST_F(SftpAppTest, RemoteVersionIsLinkedAndRunsLeaveItFrozen) {
  WriteText(work_ / "src/a.txt", "alpha");
  WriteText(work_ / "src/b.txt", "bravo");
  auto job = app_->CreateJob("Proj");
  BranchUpdate u;
  u.KeepHistory = false;  // only the version made here shares the file
  u.ID = job->Branches[0].ID;
  u.Name = kCurrent;
  u.SourcePath = work_ / "src";
  u.DestType = "sftp";
  u.DestPath = area_;
  u.SFTPHost = "127.0.0.1";
  u.SFTPPort = port_;
  u.SFTPUser = kUser;
  u.SFTPPassword = kPass;
  auto b = app_->UpdateBranch(u);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(RunToEnd(b->ID)["status"], "success");
  EXPECT_EQ(*app_->GetShareMethod(b->ID), "");  // not known before the first version
  ASSERT_TRUE(app_->ForkBranch(b->ID, "spring", "", kCurrent).ok());
  auto done = shell_.WaitFor("fork:finished");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->Data["ok"], true) << done->Data.dump();
  app_->WaitBackground();
  const std::string active = done->Data["branch"]["id"];
  EXPECT_EQ(app_->GetBranch(b->ID)->ForkMethod, layout::kShareLink);
  EXPECT_EQ(*app_->GetShareMethod(active), layout::kShareLink);
  EXPECT_EQ(*app_->GetVersionSpace(b->ID), -1);

  const std::string project = home_ + "/" + area_ + "/Proj";
  const std::string fork_file = project + "/spring" + kForkSuffix + "/a.txt";
  struct stat before {};
  ASSERT_EQ(stat(fork_file.c_str(), &before), 0);
  EXPECT_EQ(before.st_nlink, 2u);
  ASSERT_EQ(chmod((work_ / "src/a.txt").c_str(), 0600), 0);
  EXPECT_EQ(RunToEnd(active)["status"], "success");
  struct stat after {
  }, cur{};
  ASSERT_EQ(stat(fork_file.c_str(), &after), 0);
  ASSERT_EQ(stat((project + "/" + kCurrent + "/a.txt").c_str(), &cur), 0);
  EXPECT_EQ(after.st_mode & 0777, before.st_mode & 0777);
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_EQ(cur.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadText(fork_file), "alpha");
}

// The form of an SFTP branch signing in with a password.
BranchUpdate SftpForm(const std::string& id, const std::string& host, int port, const std::string& user,
                      const std::string& password, const std::string& root, const std::string& src) {
  BranchUpdate u;
  u.ID = id;
  u.Name = kCurrent;
  u.SourcePath = src;
  u.DestType = "sftp";
  u.DestPath = root;
  u.SFTPHost = host;
  u.SFTPPort = port;
  u.SFTPUser = user;
  u.SFTPPassword = password;
  return u;
}

// One server folder spelled another way (absolute or relative to the
// sign-in folder, through a link on the server, by another name of the
// host, by another account) is the same folder: a second job in it is
// refused before anything is made there, and the first job's files stay.
TEST_F(SftpAppTest, OneServerFolderSpelledTwoWaysIsRefused) {
  ASSERT_TRUE(app_->SetLanguage("en").ok());
  WriteText(work_ / "src/a.txt", "only copy");
  WriteText(work_ / "other/b.txt", "b");
  auto first = app_->CreateJob("Proj");
  auto a = app_->UpdateBranch(
      SftpForm(first->Branches[0].ID, "127.0.0.1", port_, kUser, kPass, area_ + "/bk", work_ / "src"));
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_EQ(RunToEnd(a->ID)["status"], "success");
  const std::string abs = home_ + "/" + area_ + "/bk";
  const std::string current = abs + "/Proj/" + kCurrent;
  ASSERT_EQ(ReadText(current + "/a.txt"), "only copy");
  fs::create_symlink(abs + "/Proj", home_ + "/" + area_ + "/link");
  Chown(home_ + "/" + area_);
  // The other account may enter the folders (and make nothing in them).
  fs::permissions(home_ + "/" + area_, fs::perms(0755));

  struct Case {
    std::string Name, Host, User, Password, Root;
  };
  const std::vector<Case> cases = {
      // The same project folder, spelled absolutely and by another host name.
      {"Proj", "127.0.0.1", kUser, kPass, abs},
      {"Proj", "localhost", kUser, kPass, area_ + "/bk"},
      {"Proj", "localhost", kUser, kPass, abs + "/"},
      // Inside the first job's current folder.
      {"Inner", "127.0.0.1", kUser, kPass, current + "/deeper"},
      {"Inner", "localhost", kUser, kPass, area_ + "/bk/Proj/" + kCurrent},
      // Through a link on the server, into its project folder.
      {"Inner", "127.0.0.1", kUser, kPass, area_ + "/link"},
      // Another account of the same server, naming the folder absolutely.
      {"Proj", "127.0.0.1", "qssftp", "qssftp-pass", abs},
  };
  for (const auto& c : cases) {
    auto job = app_->CreateJob(c.Name);
    ASSERT_TRUE(job.ok());
    auto b =
        app_->UpdateBranch(SftpForm(job->Branches[0].ID, c.Host, port_, c.User, c.Password, c.Root, work_ / "other"));
    ASSERT_FALSE(b.ok()) << c.Host << " " << c.User << " " << c.Root;
    EXPECT_EQ(b.error().message().rfind("The backup folder ", 0), 0u) << b.error().message();
    EXPECT_NE(b.error().message().find(" of the job \"Proj\""), std::string::npos)
        << c.Root << ": " << b.error().message();
    EXPECT_EQ(app_->GetBranch(job->Branches[0].ID)->DestRoot, "");
    ASSERT_FALSE(app_->DeleteJob(job->ID));
  }
  // Nothing was made inside the first job's folders.
  EXPECT_FALSE(fs::exists(current + "/deeper"));
  EXPECT_FALSE(fs::exists(current + "/Inner"));
  EXPECT_FALSE(fs::exists(abs + "/Proj/Inner"));
  // Beside the project folder, by any spelling, is fine.
  auto beside = app_->CreateJob("Beside");
  EXPECT_TRUE(
      app_->UpdateBranch(SftpForm(beside->Branches[0].ID, "localhost", port_, kUser, kPass, abs, work_ / "other"))
          .ok());

  // A local job and a job on a server that is this machine are compared
  // where their folders lie here, both ways.
  BranchUpdate local;
  local.ID = app_->CreateJob("Inner")->Branches[0].ID;
  local.Name = kCurrent;
  local.SourcePath = work_ / "other";
  local.DestType = "local";
  local.DestPath = current + "/deeper";
  auto local_in = app_->UpdateBranch(local);
  ASSERT_FALSE(local_in.ok());
  EXPECT_NE(local_in.error().message().find(" of the job \"Proj\""), std::string::npos) << local_in.error().message();
  EXPECT_FALSE(fs::exists(current + "/deeper"));
  LocalBranch("Loc", work_ / "other", home_ + "/" + area_ + "/loc");
  Chown(home_ + "/" + area_);  // the account could write there
  auto remote_in = app_->UpdateBranch(SftpForm(app_->CreateJob("Inner")->Branches[0].ID, "localhost", port_, kUser,
                                               kPass, area_ + "/loc/Loc/" + kCurrent, work_ / "other"));
  ASSERT_FALSE(remote_in.ok());
  EXPECT_NE(remote_in.error().message().find(" of the job \"Loc\""), std::string::npos) << remote_in.error().message();

  // An imported job with the absolute spelling passes the spelling check
  // when it starts; its run is refused once the server has resolved the
  // folder, and the first job's only copy stays.
  auto d = Direct();
  auto imported = d->CreateJob(work_ / "other", abs, "sftp", current, "Proj");
  ASSERT_TRUE(imported.ok());
  store::Branch twin = imported->Branches[0];
  twin.SFTPHost = "localhost";
  twin.SFTPPort = port_;
  twin.SFTPUser = kUser;
  auto sealed = platform::Protect(kPass);
  ASSERT_TRUE(sealed.ok());
  ASSERT_FALSE(d->UpdateBranch(twin, *sealed));
  Json refused = RunToEnd(twin.ID);
  EXPECT_EQ(refused["status"], "failed");
  EXPECT_NE(refused["error"].get<std::string>().find(" of the job \"Proj\""), std::string::npos) << refused.dump();
  EXPECT_EQ(ReadText(current + "/a.txt"), "only copy");
  EXPECT_FALSE(fs::exists(current + "/b.txt"));
}

// What a remote fork cut short left on the server goes at the next run of
// the job (over the run's own session): a copy never recorded is removed, a
// recorded one that lacks its rename is renamed, and a fork of a left-over's
// name can be made.
TEST_F(SftpAppTest, RemoteForksCutShortAreCleanedUpByTheNextRun) {
  WriteText(work_ / "src/a.txt", "alpha");
  auto job = app_->CreateJob("Proj");
  BranchUpdate u;
  u.ID = job->Branches[0].ID;
  u.Name = kCurrent;
  u.SourcePath = work_ / "src";
  u.DestType = "sftp";
  u.DestPath = area_;
  u.SFTPHost = "127.0.0.1";
  u.SFTPPort = port_;
  u.SFTPUser = kUser;
  u.SFTPPassword = kPass;
  auto b = app_->UpdateBranch(u);
  ASSERT_TRUE(b.ok()) << b.error().message();
  ASSERT_EQ(RunToEnd(b->ID)["status"], "success");
  const std::string project = home_ + "/" + area_ + "/Proj";
  auto temp_of = [&](const std::string& name) { return project + "/" + layout::ForkTempName(name + kForkSuffix); };
  // A fork recorded just before it was cut short: its record names a folder
  // that is still under the temporary name.
  auto recorded = Direct()->ForkBranch(b->ID, "kept" + kForkSuffix, "", kCurrent, area_ + "/Proj/kept" + kForkSuffix,
                                       area_ + "/Proj/" + kCurrent);
  ASSERT_TRUE(recorded.ok()) << recorded.error().message();
  WriteText(temp_of("kept") + "/a.txt", "alpha");
  WriteText(temp_of("lost") + "/a.txt", "half");
  Chown(project);

  ASSERT_EQ(RunToEnd(recorded->ID)["status"], "success");
  std::set<std::string> names = NamesIn(project);
  // The fork cut short before it was named had no manifest copied.
  EXPECT_EQ(names, (std::set<std::string>{kCurrent, std::string(kCurrent) + ".sha256", "kept" + kForkSuffix}));
  EXPECT_EQ(ReadText(project + "/kept" + kForkSuffix + "/a.txt"), "alpha");

  WriteText(temp_of("lost") + "/a.txt", "half");
  Chown(project);
  auto fork = app_->ForkBranch(recorded->ID, "lost", "", "");
  ASSERT_TRUE(fork.ok()) << fork.error().message();
  auto done = shell_.WaitFor("fork:finished");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Data["ok"], true) << done->Data.dump();
  app_->WaitBackground();
  EXPECT_EQ(NamesIn(project), (std::set<std::string>{kCurrent, std::string(kCurrent) + ".sha256", "kept" + kForkSuffix,
                                                     "lost" + kForkSuffix, "lost" + kForkSuffix + ".sha256"}));
  EXPECT_EQ(ReadText(project + "/lost" + kForkSuffix + "/a.txt"), "alpha");
}

// ---- signing in with a key file or the SSH agent ----

// Output and exit status of a command line (fixed texts and test paths only).
std::string Capture(const std::string& cmd, int* status) {
  // Collects what the command writes to standard output; callers who want errors too, or nothing,
  // add a redirection. A status of 0 means success, and -1 that the command could not be started.
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  *status = p ? pclose(p) : -1;
  return out;
}

// Keys made for each test: "ed" (no passphrase) and "ec" (with one) are
// accepted by the server, "stranger" is not.
class SignInAppTest : public SftpAppTest {
 protected:
  void SetUp() override {
    SftpAppTest::SetUp();
    // A skip or a fatal failure in the base method returns only from that method, so it has to be
    // asked for here before keys are made for a server that is not there.
    if (IsSkipped() || HasFailure()) return;
    keys_ = work_ / "keys";
    fs::create_directories(keys_);
    std::string authorized;
    for (const auto& [name, type, pass] : {std::tuple<std::string, std::string, std::string>{"ed", "ed25519", ""},
                                           {"ec", "ecdsa", kPassphrase},
                                           {"stranger", "ed25519", ""}}) {
      int st = 0;
      Capture("ssh-keygen -q -t " + type + " -N '" + pass + "' -f " + keys_ + "/" + name + " >/dev/null 2>&1", &st);
      ASSERT_EQ(st, 0) << name;
      // The stranger's public key is left out of the list, which makes it a valid key that the
      // server refuses.
      if (name != "stranger") authorized += ReadText(keys_ + "/" + name + ".pub");
    }
    // The list lies in the test server's own folder, in a file named after the account. It is
    // written anew for each test, since the server is shared by the whole process and the keys are
    // not.
    authorized_ = g_sshd.Dir + "/authorized_keys/" + kUser;
    fs::create_directories(fs::path(authorized_).parent_path());
    WriteText(authorized_, authorized);
    // Mode 0644 whatever the umask is: sshd in strict mode refuses a list that others may write,
    // and it must still be readable for the sign-in.
    fs::permissions(authorized_,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  }
  void TearDown() override {
    // The guard matters, since kill with a process ID of 0 would signal the test's own process
    // group. A test without an agent still has the 0 set at the start.
    if (agent_pid_ > 0) kill(agent_pid_, SIGTERM);
    if (!authorized_.empty()) fs::remove(authorized_);
    // Puts the variable back as it was before the test, whether set or not, so that an agent
    // socket from this test does not leak into the next.
    if (had_sock_) {
      setenv("SSH_AUTH_SOCK", saved_sock_.c_str(), 1);
    } else {
      unsetenv("SSH_AUTH_SOCK");
    }
    SftpAppTest::TearDown();
  }

  // Starts an SSH agent holding the given key and points SSH_AUTH_SOCK at it.
  void StartAgent(const std::string& key) {
    const std::string sock = work_ / "agent.sock";
    int st = 0;
    std::string out = Capture("ssh-agent -s -a " + sock, &st);
    ASSERT_EQ(st, 0) << out;
    auto at = out.find("SSH_AGENT_PID=");
    // 14 is the length of "SSH_AGENT_PID=", so the number is read from just behind it and ends at
    // the first character that is not a digit.
    if (at != std::string::npos) agent_pid_ = std::atoi(out.c_str() + at + 14);
    // The variable is set for this one command only; the process itself gets it once the key is
    // loaded. The key must have no passphrase, as nobody is there to type one.
    Capture("SSH_AUTH_SOCK=" + sock + " ssh-add -q " + keys_ + "/" + key + " >/dev/null 2>&1", &st);
    ASSERT_EQ(st, 0);
    setenv("SSH_AUTH_SOCK", sock.c_str(), 1);
  }

  static constexpr char kPassphrase[] = "pp-App-Secret-never-shown";
  std::string keys_, authorized_;
  int agent_pid_ = 0;
  // The three members are initialised in this order, and the later ones depend on the first. The
  // value is copied because setenv may make the pointer from getenv invalid.
  const char* was_sock_ = getenv("SSH_AUTH_SOCK");
  bool had_sock_ = was_sock_ != nullptr;
  std::string saved_sock_ = was_sock_ ? was_sock_ : "";
};

// The connection test and the server folder browser sign in the way the form
// chose, and say clearly why one fails, never showing a secret.
TEST_F(SignInAppTest, TheConnectionTestAndTheBrowserSignInTheChosenWay) {
  StartAgent("ed");
  // An empty SignIn stands for the password. Some rows give more than the chosen way needs, and
  // that must be ignored: a key file with password sign-in does no harm, and a correct password
  // does not rescue a protected key without its passphrase. The agent row names no key at all.
  struct Case {
    std::string SignIn, Key, Passphrase, Password, Want;  // want "" means success
  } cases[] = {
      {"key", "ed", "", "", ""},
      {"key", "ec", kPassphrase, "", ""},
      {"agent", "", "", "", ""},
      {"password", "ed", "", kPass, ""},
      {"", "", "", kPass, ""},
      {"key", "ec", "", kPass, "ssh dial: key file " + keys_ + "/ec needs a passphrase"},
      {"key", "ec", "wrong-" + std::string(kPassphrase), "",
       "ssh dial: wrong passphrase for key file " + keys_ + "/ec"},
      {"key", "missing", "", "", "ssh dial: key file missing or unreadable: " + keys_ + "/missing"},
      {"key", "stranger", "", "", std::string("ssh dial: key refused by the server for user ") + kUser},
      {"password", "ed", kPassphrase, "wrong", "ssh dial: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.SignIn + " " + c.Key);
    const std::string key = c.Key.empty() ? "" : keys_ + "/" + c.Key;
    Error tested = app_->TestSftp("127.0.0.1", port_, kUser, c.Password, area_, "", c.SignIn, key, c.Passphrase);
    // Each row goes through both commands with the same arguments, so the test button and the
    // folder browser cannot drift apart.
    auto listed = app_->ListSftpDirs("127.0.0.1", port_, kUser, c.Password, area_, "", c.SignIn, key, c.Passphrase);
    if (c.Want.empty()) {
      EXPECT_FALSE(tested) << tested.message();
      EXPECT_TRUE(listed.ok()) << listed.error().message();
      continue;
    }
    ASSERT_TRUE(tested);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(tested.message().rfind(c.Want, 0), 0u) << tested.message();
    EXPECT_EQ(listed.error().message().rfind(c.Want, 0), 0u) << listed.error().message();
    // The comparison above covers only the start of the message. This looks through the whole of
    // it for either secret.
    for (const std::string& secret : {std::string(kPassphrase), std::string(kPass)}) {
      EXPECT_EQ(tested.message().find(secret), std::string::npos);
      EXPECT_EQ(listed.error().message().find(secret), std::string::npos);
    }
  }
  // No agent running.
  unsetenv("SSH_AUTH_SOCK");
  // Here the complete text is compared, as it contains nothing that varies.
  EXPECT_EQ(app_->TestSftp("127.0.0.1", port_, kUser, "", area_, "", "agent").message(),
            "ssh dial: no SSH agent running (SSH_AUTH_SOCK is not set)");
}

// A version that signs in with a protected key: the passphrase is stored
// sealed like the password, and the folder creation, the runs, the restore
// browser, the remote fork and the removal of a fork's files all use it.
TEST_F(SignInAppTest, AStoredKeyServesEveryConnectionOfTheVersion) {
  WriteText(work_ / "src/a.txt", "alpha");
  auto job = app_->CreateJob("Keyed");
  BranchUpdate u;
  u.ID = job->Branches[0].ID;
  u.Name = kCurrent;
  u.SourcePath = work_ / "src";
  u.DestType = "sftp";
  u.DestPath = area_;
  u.SFTPHost = "127.0.0.1";
  u.SFTPPort = port_;
  u.SFTPUser = kUser;
  u.SFTPAuth = "key";
  u.SFTPKeyPath = " " + keys_ + "/ec ";
  u.SFTPPassphrase = kPassphrase;
  auto b = app_->UpdateBranch(u);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->SFTPAuth, "key");
  EXPECT_EQ(b->SFTPKeyPath, keys_ + "/ec");
  EXPECT_TRUE(b->SFTPHasPassphrase);
  EXPECT_FALSE(b->SFTPHasPassword);
  auto sealed = Direct()->GetPassphraseEnc(b->ID);
  ASSERT_TRUE(sealed.ok());
  EXPECT_FALSE(sealed->empty());
  EXPECT_EQ(sealed->find(kPassphrase), std::string::npos);
  EXPECT_EQ(Marshal(store::ToJson(*b)).find(*sealed), std::string::npos);
  const std::string project = home_ + "/" + area_ + "/Keyed";
  EXPECT_TRUE(fs::is_directory(project + "/" + kCurrent));

  // A key named by a relative path is refused, like OpenSSH refuses it.
  BranchUpdate relative = u;
  relative.SFTPKeyPath = "keys/ec";
  auto refused_relative = app_->UpdateBranch(relative);
  ASSERT_FALSE(refused_relative.ok());
  EXPECT_EQ(refused_relative.error().message(), "the key file must be an absolute path (starting with /): \"keys/ec\"");
  EXPECT_EQ(app_->GetBranch(b->ID)->SFTPKeyPath, keys_ + "/ec");

  // Saving again with an empty passphrase keeps the stored one, which the
  // form's test uses when nothing is typed.
  u.SFTPPassphrase = "";
  ASSERT_TRUE(app_->UpdateBranch(u).ok());
  EXPECT_EQ(*Direct()->GetPassphraseEnc(b->ID), *sealed);
  EXPECT_FALSE(app_->TestSftp("127.0.0.1", port_, kUser, "", area_, b->ID, "key", keys_ + "/ec", ""));
  // The stored passphrase opens only its own key for its own server.
  EXPECT_EQ(app_->TestSftp("127.0.0.1", port_, "qssftp", "", area_, b->ID, "key", keys_ + "/ec", "").message(),
            "ssh dial: key file " + keys_ + "/ec needs a passphrase");
  fs::copy_file(keys_ + "/ec", keys_ + "/ec-copy");
  EXPECT_EQ(app_->TestSftp("127.0.0.1", port_, kUser, "", area_, b->ID, "key", keys_ + "/ec-copy", "").message(),
            "ssh dial: key file " + keys_ + "/ec-copy needs a passphrase");

  Json finished = RunToEnd(b->ID);
  EXPECT_EQ(finished["status"], "success") << finished.dump();
  EXPECT_EQ(ReadText(project + "/" + kCurrent + "/a.txt"), "alpha");
  auto listing = app_->ListVersionDir(b->ID, "");
  ASSERT_TRUE(listing.ok()) << listing.error().message();
  ASSERT_EQ(listing->Entries.size(), 1u);
  EXPECT_EQ(listing->Entries[0].Name, "a.txt");

  auto fork = app_->ForkBranch(b->ID, "spring", "", kCurrent);
  ASSERT_TRUE(fork.ok()) << fork.error().message();
  auto done = shell_.WaitFor("fork:finished");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Data["ok"], true) << done->Data.dump();
  app_->WaitBackground();
  const std::string fork_dir = project + "/spring" + kForkSuffix;
  EXPECT_EQ(ReadText(fork_dir + "/a.txt"), "alpha");
  auto jobs = app_->ListJobs();
  ASSERT_TRUE(jobs.ok());
  std::string frozen_id;
  for (const auto& j : *jobs) {
    for (const auto& v : j.Branches) {
      if (v.JobID != b->JobID) continue;
      EXPECT_EQ(v.SFTPAuth, "key");
      EXPECT_TRUE(v.SFTPHasPassphrase);
      if (v.Status == store::kBranchFrozen) frozen_id = v.ID;
    }
  }
  ASSERT_FALSE(frozen_id.empty());
  ASSERT_FALSE(app_->DeleteBranch(frozen_id, true));
  EXPECT_FALSE(fs::exists(fork_dir));

  // With the passphrase cleared the key cannot be opened, and the error says so.
  BranchUpdate cleared = u;
  cleared.ID = done->Data["branch"]["id"].get<std::string>();
  cleared.ClearPassphrase = true;
  auto refused = app_->UpdateBranch(cleared);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "ssh dial: key file " + keys_ + "/ec needs a passphrase");
}

// The user's own ~/.ssh/known_hosts is read for the host key: a different
// key listed there for the server refuses the connection before sign-in;
// the file is never written.
TEST_F(SignInAppTest, TheUsersKnownHostsAreRead) {
  // Before the key was accepted in this program.
  fs::remove(SSHConnectOptions()->KnownHostsPath);
  const std::string home = work_ / "home";
  fs::create_directories(home + "/.ssh");
  std::istringstream pub(ReadText(keys_ + "/stranger.pub"));
  std::string type, key;
  pub >> type >> key;
  const std::string forged = "[127.0.0.1]:" + std::to_string(port_) + " " + type + " " + key + "\n";
  WriteText(home + "/.ssh/known_hosts", forged);
  const char* was = getenv("HOME");
  const std::string saved = was ? was : "";
  setenv("HOME", home.c_str(), 1);
  Error err = app_->TestSftp("127.0.0.1", port_, kUser, kPass, area_, "");
  if (was) setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("ssh dial: ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("changed"), std::string::npos) << err.message();
  EXPECT_EQ(ReadText(home + "/.ssh/known_hosts"), forged);
}

TEST_F(SftpAppTest, ACancelledRemoteForkLeavesNoFolder) {
  const std::string project = home_ + "/" + area_ + "/P";
  for (int i = 0; i < 20; ++i) WriteText(project + "/" + kCurrent + "/f" + std::to_string(i), "x");
  Chown(home_ + "/" + area_);
  remote::SFTPConfig server;
  server.Host = "127.0.0.1";
  server.Port = port_;
  server.User = kUser;
  server.Password = kPass;
  auto conn = ConnectSFTP(server, area_);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // Copied file by file (no copy command), cancelled after the third file,
  // as quitting the program does.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto forked =
      layout::ForkRemote((*conn)->Client(), area_, "P", "spring", nullptr,
                         [&, cancel = cancel](int64_t done, int64_t, const std::string&, const std::string&, double) {
                           if (done >= 3) cancel();
                         },
                         ctx);
  (void)(*conn)->Close();
  ASSERT_FALSE(forked.ok());
  EXPECT_EQ(forked.error().message(), "copy remote current to fork: context canceled");
  EXPECT_FALSE(fs::exists(project + "/spring" + kForkSuffix));
  size_t files = 0;
  for (auto& e : fs::directory_iterator(project + "/" + kCurrent)) files += e.is_regular_file();
  EXPECT_EQ(files, 20u);
}

// ---- settings and other commands ----

TEST_F(AppTest, SaveSettingsForcesLanguageAndAppliesTheRest) {
  Start();
  store::Settings s = store::DefaultSettings();
  // A language without a catalogue is replaced by "he" when saving, while an unknown theme is
  // stored as given and only shown as dark.
  s.Language = "fr";
  s.Theme = "neon";
  s.MinimizeToTray = false;
  shell_.ResetWindow();
  auto saved = app_->SaveSettings(s);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->Language, "he");
  EXPECT_EQ(saved->Theme, "neon");
  EXPECT_EQ(shell_.Theme(), WindowTheme::kDark);
  auto changed = shell_.EventsNamed("settings:changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].Data["language"], "he");
  // The App took the new value from the saved settings; no separate call was needed.
  EXPECT_FALSE(app_->BeforeClose(&shell_));  // minimize-to-tray is off now
  EXPECT_EQ(app_->GetSettings()->Theme, "neon");

  s.Theme = "light";
  ASSERT_TRUE(app_->SaveSettings(s).ok());
  EXPECT_EQ(shell_.Theme(), WindowTheme::kLight);
  EXPECT_EQ(shell_.Colour(), (std::vector<int>{248, 250, 252, 255}));

  auto en = app_->SetLanguage("en");
  ASSERT_TRUE(en.ok());
  EXPECT_EQ(en->Language, "en");
  // SetLanguage changes the one field and keeps the rest of what was saved last. An unknown
  // language falls back to "he" here too.
  EXPECT_EQ(en->Theme, "light");
  EXPECT_FALSE(en->MinimizeToTray);
  EXPECT_EQ(app_->T("Backup finished"), i18n::T("Backup finished"));
  EXPECT_EQ(app_->SetLanguage("xx")->Language, "he");
}

// A feed address with a NUL would be fetched cut at it, as another address:
// it is refused and the stored settings stay as they were.
TEST_F(AppTest, SettingsWithANulInTheFeedAddressAreRefused) {
  Start();
  store::Settings s = store::DefaultSettings();
  s.FeedURL = "https://feed.example/ok";
  ASSERT_TRUE(app_->SaveSettings(s).ok());
  shell_.ResetWindow();
  const size_t events = shell_.EventsNamed("settings:changed").size();
  for (const std::string& bad : {std::string("https://feed.example/a\0.evil.example", 36), std::string("\0", 1)}) {
    store::Settings t = s;
    t.FeedURL = bad;
    auto saved = app_->SaveSettings(t);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message(), "the feed address contains a NUL character, which no address may hold");
  }
  store::Settings t = s;
  t.Theme = std::string("light\0x", 7);
  EXPECT_FALSE(app_->SaveSettings(t).ok());
  EXPECT_EQ(app_->GetSettings()->FeedURL, "https://feed.example/ok");
  EXPECT_EQ(app_->GetSettings()->Theme, s.Theme);
  EXPECT_EQ(shell_.EventsNamed("settings:changed").size(), events);
}

TEST_F(AppTest, DialogsUseCatalogueTitles) {
  Start();
  // One answer for three dialogs: the first gets it, and the others count as cancelled and give an
  // empty path without an error.
  shell_.QueueAnswer("/chosen");
  EXPECT_EQ(app_->PickFolder().value(), "/chosen");
  EXPECT_EQ(app_->PickFileSave("name.json").value(), "");
  EXPECT_EQ(app_->PickFileOpen().value(), "");
  auto asked = shell_.Dialogs();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].Kind, "folder");
  EXPECT_EQ(asked[0].Title, i18n::T("Browse"));
  EXPECT_EQ(asked[1].Title, i18n::T("Export"));
  EXPECT_EQ(asked[1].DefaultName, "name.json");
  EXPECT_EQ(asked[2].Title, i18n::T("Import"));

  // The key file of an SFTP sign-in is picked with an open dialog of its own.
  shell_.QueueAnswer("/home/u/.ssh/id_ed25519");
  EXPECT_EQ(app_->PickKeyFile().value(), "/home/u/.ssh/id_ed25519");
  asked = shell_.Dialogs();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[3].Kind, "open");
  EXPECT_EQ(asked[3].Title, i18n::T("Key file"));
  // Spelled out in bytes, because comparing with i18n::T alone would also pass if the catalogue
  // had no entry for this title.
  EXPECT_EQ(asked[3].Title, "\xD7\xA7\xD7\x95\xD7\x91\xD7\xA5 \xD7\x9E\xD7\xA4\xD7\xAA\xD7\x97");  // קובץ מפתח
}

TEST_F(AppTest, ListLocalDirsGivesTheFoldersByNameWithTheWayUp) {
  Start();
  const std::string root = work_ / "pick";
  for (const char* dir : {"b", "a", ".hidden", "a/inner"}) fs::create_directories(root + "/" + dir);
  WriteText(root + "/file.txt", "not a folder");
  auto listed = app_->ListLocalDirs(root + "/");
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  std::vector<std::string> names;
  std::vector<std::string> paths;
  for (const RemoteDirEntry& e : *listed) {
    names.push_back(e.Name);
    paths.push_back(e.Path);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"..", "a", "b"}));
  EXPECT_EQ(paths, (std::vector<std::string>{work_.path(), root + "/a", root + "/b"}));
  auto top = app_->ListLocalDirs("/");
  ASSERT_TRUE(top.ok());
  EXPECT_TRUE(top->empty() || top->front().Name != "..");
  EXPECT_FALSE(app_->ListLocalDirs("relative/path").ok());
  EXPECT_FALSE(app_->ListLocalDirs(root + "/file.txt").ok());
}

TEST_F(AppTest, ExportAndImportThroughTheDialogs) {
  Start();
  fs::create_directories(work_ / "src");
  LocalBranch("Docs", work_ / "src", work_ / "dst");

  // Cancelled: nothing written. A shell without a window (the browser
  // program) is offered a whole path in the home folder, never a bare name
  // under the server's working folder.
  const std::string home = work_ / "home";
  fs::create_directories(home);
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home != nullptr ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(app_->ExportConfig().value(), "");
  EXPECT_EQ(shell_.Dialogs().back().DefaultName, home + "/backup-config.json");
  // With a Documents folder the proposal is there, and a bare name typed
  // back lands there too.
  fs::create_directories(home + "/Documents");
  shell_.QueueAnswer("mine.json");
  EXPECT_EQ(app_->ExportConfig().value(), home + "/Documents/mine.json");
  EXPECT_EQ(shell_.Dialogs().back().DefaultName, home + "/Documents/backup-config.json");
  EXPECT_TRUE(fs::exists(home + "/Documents/mine.json"));
  if (old_home != nullptr) {
    setenv("HOME", saved_home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }

  std::string file = work_ / "out/backup-config.json";
  fs::create_directories(work_ / "out");
  WriteText(file, "old content that is replaced");
  shell_.QueueAnswer(file);
  EXPECT_EQ(app_->ExportConfig().value(), file);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string doc = ReadText(file);
  EXPECT_NE(doc.find("\"version\": 1"), std::string::npos);
  EXPECT_EQ(doc.find("password"), std::string::npos);

  EXPECT_FALSE(app_->ImportConfig());  // cancelled
  EXPECT_EQ(app_->ListJobs()->size(), 1u);
  shell_.QueueAnswer(file);
  EXPECT_FALSE(app_->ImportConfig());
  EXPECT_EQ(app_->ListJobs()->size(), 2u);
  shell_.QueueAnswer(work_ / "missing.json");
  EXPECT_TRUE(IsNotExist(app_->ImportConfig()));
  EXPECT_EQ(app_->ListJobs()->size(), 2u);
}

TEST_F(AppTest, OpenLocalPathOpensTheFolder) {
  Start();
  WriteText(work_ / "docs/file.txt", "x");
  EXPECT_EQ(app_->OpenLocalPath("   ").message(), "path is empty");
  Error missing = app_->OpenLocalPath(work_ / "nope");
  EXPECT_EQ(missing.message(), "stat " + (work_ / "nope") + ": no such file or directory");
  // For a file the folder around it is opened, so both calls lead to the same folder.
  ASSERT_FALSE(app_->OpenLocalPath("  " + (work_ / "docs/file.txt") + " "));
  ASSERT_FALSE(app_->OpenLocalPath(work_ / "docs"));
  std::lock_guard<std::mutex> lock(opened_mu_);
  ASSERT_EQ(opened_.size(), 2u);
  // Resolved in the same way as the App does it, since the temporary folder may be reached through
  // a symbolic link.
  std::string real = fs::canonical(work_ / "docs").string();
  EXPECT_EQ(opened_[0], real);
  EXPECT_EQ(opened_[1], real);
}

TEST_F(AppTest, OpenExternalURLAcceptsOnlyWebAddresses) {
  Options opts;
  // An App that was never started has no shell to give the address to, and must say so rather than
  // use one.
  auto early = App::NewApp(backup::NewEngine([] { return platform::LogsDir(); }), opts);
  EXPECT_EQ(early->OpenExternalURL("https://example.org").message(), "app not ready");
  early.reset();

  Start();
  struct Case {
    std::string Url, Error;
  };
  // The start of the address is compared with its case, so even "HTTPS" in capitals is refused.
  // Blank input is no error but opens nothing.
  const std::vector<Case> cases = {
      {"mailto:someone@example.org", "unsupported url"},
      {"ftp://example.org/file", "unsupported url"},
      {"HTTPS://example.org", "unsupported url"},
      {"javascript:alert(1)", "unsupported url"},
      {"", ""},
      {"   ", ""},
      {" https://example.org/a ", ""},
      {"http://example.org", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(app_->OpenExternalURL(c.Url).message(), c.Error) << c.Url;
  // Exactly the two accepted addresses reached the shell, the first without its spaces.
  EXPECT_EQ(shell_.URLs(), (std::vector<std::string>{"https://example.org/a", "http://example.org"}));
}

TEST_F(AppTest, BranchUpdateFromJsonChecksTypes) {
  // Field names match without regard to case, null means an empty list, and an unknown field is
  // passed over.
  auto ok = BranchUpdateFromJson(Json::parse(
      R"({"ID":"b1","sourcePath":"/s","SFTPPORT":2222,"excludePatterns":null,"clearPassword":true,"extra":{"x":1}})"));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->ID, "b1");
  EXPECT_EQ(ok->SourcePath, "/s");
  EXPECT_EQ(ok->SFTPPort, 2222);
  EXPECT_TRUE(ok->ClearPassword);
  EXPECT_TRUE(ok->ExcludePatterns.empty());
  // Values of the wrong type are refused, not converted. 22.5 and 1e2 are not written as whole
  // numbers, and 18446744073709551615 is too large for a signed 64-bit field.
  for (const char* bad :
       {R"([])", R"("x")", R"({"id":5})", R"({"sftpPort":"22"})", R"({"sftpPort":22.5})", R"({"copyWorkers":1e2})",
        R"({"excludePatterns":["a",1]})", R"({"verifyChecksum":1})", R"({"sftpPort":18446744073709551615})"}) {
    EXPECT_FALSE(BranchUpdateFromJson(Json::parse(bad)).ok()) << bad;
  }
}

// ---- two backups never share a folder; writes stay inside the backup ----

// The form of a local branch with a source and a destination root.
BranchUpdate LocalForm(const std::string& id, const std::string& src, const std::string& root) {
  // The fields not set here keep their defaults, so a test changes just the one it is about.
  BranchUpdate u;
  u.ID = id;
  u.Name = kCurrent;
  u.SourcePath = src;
  u.DestType = "local";
  u.DestPath = root;
  return u;
}

// Sets a branch's source and local destination root through the form.
Result<store::Branch> SetLocal(App& app, const store::Branch& b, const std::string& src, const std::string& root) {
  // Uses only the ID of the branch and returns the Result unchecked, because many callers expect a
  // refusal.
  return app.UpdateBranch(LocalForm(b.ID, src, root));
}

TEST_F(AppTest, BackupsThatWouldShareOrNestAFolderAreRefused) {
  Start();
  ASSERT_TRUE(app_->SetLanguage("en").ok());
  WriteText(work_ / "src/a.txt", "a");
  WriteText(work_ / "other/b.txt", "b");
  // The colon becomes an underscore, so the folder and the name quoted in messages are "Docs_1",
  // not the name that was typed.
  auto first = LocalBranch("Docs:1", work_ / "src", work_ / "dst");
  ASSERT_EQ(first.DestPath, work_ / ("dst/Docs_1/" + kCurrent));

  struct Case {
    std::string Name, Source, Root, ErrorStart;
  };
  const std::string shared = "The backup folder ";
  const std::vector<Case> cases = {
      // "Docs?1" sanitises to the same project name: the same current folder.
      {"Docs?1", work_ / "other", work_ / "dst", shared},
      {"Docs?1", work_ / "other", work_ / "dst/", shared},
      {"Docs?1", work_ / "other", work_ / "x/../dst/.", shared},
      // A root inside the first job's current folder.
      {"Inner", work_ / "other", work_ / ("dst/Docs_1/" + kCurrent + "/deeper"), shared},
      // The destination inside its own source, and the source inside its destination.
      {"Self", work_ / "src", work_ / "src/backups",
       "The backup folder " + work_ / ("src/backups/Self/" + kCurrent) + " lies inside the source folder"},
      {"Self", work_ / ("dst2/Self/" + kCurrent + "/sub"), work_ / "dst2", "The source folder "},
  };
  for (const auto& c : cases) {
    auto job = app_->CreateJob(c.Name);
    ASSERT_TRUE(job.ok());
    auto b = SetLocal(*app_, job->Branches[0], c.Source, c.Root);
    ASSERT_FALSE(b.ok()) << c.Name << " " << c.Root;
    EXPECT_EQ(b.error().message().rfind(c.ErrorStart, 0), 0u) << b.error().message() << " / " << c.ErrorStart;
    // When two backups meet, the message must name the other one by its project, so the user knows
    // which job to change. The source rows concern one job alone.
    if (c.ErrorStart == shared) {
      EXPECT_NE(b.error().message().find("\"Docs_1\""), std::string::npos);
    }
    // Nothing was stored.
    EXPECT_EQ(app_->GetBranch(job->Branches[0].ID)->DestRoot, "");
    // Each case's job is removed, so that the next one is compared only with the first job.
    ASSERT_FALSE(app_->DeleteJob(job->ID));
  }
  // A current folder around another job's (one stored by an import).
  const std::string around = work_ / ("dst4/Outer/" + kCurrent);
  ASSERT_TRUE(Direct()->CreateJob(work_ / "other", around + "/in", "local", around + "/in/P/" + kCurrent, "P").ok());
  // The opposite nesting: the new current folder would surround a destination that is already in
  // use.
  auto outer = SetLocal(*app_, app_->CreateJob("Outer")->Branches[0], work_ / "other", work_ / "dst4");
  ASSERT_FALSE(outer.ok());
  EXPECT_NE(outer.error().message().find("\"P\""), std::string::npos) << outer.error().message();
  // Two jobs with one name: the second is refused (in the language of the
  // settings), the first keeps its files.
  ASSERT_TRUE(app_->SetLanguage("he").ok());
  auto twin = app_->CreateJob("Docs:1");
  auto doubled = SetLocal(*app_, twin->Branches[0], work_ / "other", work_ / "dst");
  ASSERT_FALSE(doubled.ok());
  // "The backup folder <folder> overlaps ..." in Hebrew.
  const std::string hebrew_start =
      "\xD7\xAA\xD7\x99\xD7\xA7\xD7\x99\xD7\x99\xD7\xAA \xD7\x94\xD7\x92\xD7\x99\xD7\x91\xD7\x95\xD7\x99 ";
  EXPECT_EQ(doubled.error().message().rfind(hebrew_start + first.DestPath + " ", 0), 0u) << doubled.error().message();
  EXPECT_NE(doubled.error().message().find("\"Docs_1\""), std::string::npos);
  ASSERT_TRUE(app_->SetLanguage("en").ok());
  // Another root, or the project folder beside it, is fine.
  EXPECT_TRUE(SetLocal(*app_, twin->Branches[0], work_ / "other", work_ / "dst3").ok());
  EXPECT_TRUE(SetLocal(*app_, app_->CreateJob("Docs 2")->Branches[0], work_ / "other", work_ / "dst").ok());
  // The first job can still be saved as it is.
  EXPECT_TRUE(SetLocal(*app_, first, work_ / "src", work_ / "dst").ok());
}

// Every folder another job owns counts: its current folder, each frozen
// version's folder and its project folder, also when reached through a
// link; writing into any of them would change that job's backups.
TEST_F(AppTest, EveryFolderAnotherJobOwnsIsRefused) {
  Start();
  ASSERT_TRUE(app_->SetLanguage("en").ok());
  WriteText(work_ / "src/a.txt", "kept in the version");
  WriteText(work_ / "other/b.txt", "b");
  auto docs = LocalBranch("Docs", work_ / "src", work_ / "dst");
  ASSERT_EQ(RunToEnd(docs.ID)["status"], "success");
  ASSERT_TRUE(app_->ForkBranch(docs.ID, "spring", "", "").ok());
  const std::string project = work_ / "dst/Docs";
  const std::string version = project + "/spring" + kForkSuffix;
  ASSERT_EQ(app_->GetBranch(docs.ID)->DestPath, version);
  fs::create_symlink(version, work_ / "to-version");
  fs::create_symlink(project, work_ / "to-project");
  const auto before = ReadText(version + "/a.txt");

  struct Case {
    std::string Root, Other;  // the new job's root, the folder it clashes with
  };
  const std::vector<Case> cases = {
      {version, version},
      {version + "/deeper", version},
      {work_ / "to-version", version},
      {project, project},
      {project + "/" + kCurrent, project + "/" + kCurrent},
      {work_ / "to-project/x", project},
  };
  for (const auto& c : cases) {
    auto job = app_->CreateJob("Inner");
    ASSERT_TRUE(job.ok());
    auto b = SetLocal(*app_, job->Branches[0], work_ / "other", c.Root);
    ASSERT_FALSE(b.ok()) << c.Root;
    EXPECT_EQ(b.error().message().rfind("The backup folder ", 0), 0u) << b.error().message();
    EXPECT_NE(b.error().message().find(" overlaps the backup folder " + c.Other + " of the job \"Docs\""),
              std::string::npos)
        << c.Root << ": " << b.error().message();
    EXPECT_EQ(app_->GetBranch(job->Branches[0].ID)->DestRoot, "");
    ASSERT_FALSE(app_->DeleteJob(job->ID));
  }
  // Beside the project folder is fine.
  EXPECT_TRUE(SetLocal(*app_, app_->CreateJob("Beside")->Branches[0], work_ / "other", work_ / "dst").ok());

  // An imported job inside the frozen version is refused when it runs, and
  // the version keeps its files.
  auto imported = Direct()->CreateJob(work_ / "other", version, "local", version + "/In/" + kCurrent, "In");
  ASSERT_TRUE(imported.ok());
  auto run = app_->StartBackup(imported->Branches[0].ID, true);
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.error().message().find("\"Docs\""), std::string::npos) << run.error().message();
  EXPECT_FALSE(fs::exists(version + "/In"));
  EXPECT_EQ(ReadText(version + "/a.txt"), before);
}

TEST_F(AppTest, ImportedDoublesAreRefusedWhenTheyRun) {
  Start();
  WriteText(work_ / "src/keep.txt", "precious");
  WriteText(work_ / "other/x.txt", "x");
  auto first = LocalBranch("Docs", work_ / "src", work_ / "dst");
  Json done = RunToEnd(first.ID);
  ASSERT_EQ(done["status"], "success");
  // An imported copy of the job with another source: the store takes it.
  auto d = Direct();
  // The store itself does not compare folders, so both jobs now point to the same destination with
  // different sources. A run of the second could remove files that the first had backed up.
  auto twin = d->CreateJob(work_ / "other", work_ / "dst", "local", first.DestPath, "Docs");
  ASSERT_TRUE(twin.ok());
  const std::string twin_id = twin->Branches[0].ID;
  auto refused = app_->StartBackup(twin_id, true);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("\"Docs\""), std::string::npos) << refused.error().message();
  // The refusal comes before a run is recorded, and the branch's last status stays empty.
  EXPECT_TRUE(app_->GetRuns(twin_id)->empty());
  EXPECT_EQ(app_->GetBranch(twin_id)->LastStatus, "");
  // Both are refused until one changes; the files stay.
  EXPECT_FALSE(app_->StartBackup(first.ID, true).ok());
  EXPECT_EQ(ReadText(first.DestPath + "/keep.txt"), "precious");
  // Moving the twin elsewhere frees the first job again without any change to it.
  ASSERT_TRUE(SetLocal(*app_, app_->GetBranch(twin_id).value(), work_ / "other", work_ / "elsewhere").ok());
  EXPECT_EQ(RunToEnd(first.ID)["status"], "success");
}

TEST_F(AppTest, DeleteBranchRemovesOnlyTheCleanedForkFolder) {
  Start();
  WriteText(work_ / "src/a.txt", "a");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  ASSERT_EQ(RunToEnd(b.ID)["status"], "success");
  ASSERT_TRUE(app_->ForkBranch(b.ID, "spring", "", "").ok());
  const std::string project = work_ / "dst/Docs";
  const std::string fork = project + "/spring" + kForkSuffix;
  auto d = Direct();
  store::Branch frozen = d->GetBranch(b.ID).value();
  // A stored path ending in ".." names the project folder, which holds the
  // current folder: refused, nothing removed.
  for (const std::string& bad : {fork + "/..", fork + "/../", project + "/x/.."}) {
    // All three paths clean to the project folder; "x" does not even exist. Looking only at the
    // last part of the text would not show that the current folder lies below.
    frozen.DestPath = bad;
    ASSERT_FALSE(d->UpdateBranch(frozen));
    EXPECT_EQ(app_->DeleteBranch(b.ID, true).message(), "refusing to delete current/active destination folder") << bad;
    EXPECT_EQ(ReadText(project + "/" + kCurrent + "/a.txt"), "a");
    EXPECT_TRUE(fs::exists(fork + "/a.txt"));
  }
  // A path that cleans to the fork folder removes exactly that folder.
  frozen.DestPath = project + "/nothing/../spring" + kForkSuffix + "/";
  ASSERT_FALSE(d->UpdateBranch(frozen));
  ASSERT_FALSE(app_->DeleteBranch(b.ID, true));
  EXPECT_FALSE(fs::exists(fork));
  EXPECT_EQ(ReadText(project + "/" + kCurrent + "/a.txt"), "a");
}

// Runs fn on `n` threads released at the same moment.
template <typename Fn>
void AtOnce(int n, Fn fn) {
  // One condition variable serves both directions: threads report that they are ready, and the
  // caller lets them go. Each side tests its own condition, and notify_all is needed because
  // either kind of waiter may be asleep.
  std::mutex mu;
  std::condition_variable cv;
  int ready = 0;
  bool go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mu);
        ++ready;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
      }
      // Called after the lock has been given up, so that the calls really overlap.
      fn(i);
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ready == n; });
    go = true;
    cv.notify_all();
  }
  // The threads use local variables by reference, so all must have ended before this function
  // returns.
  for (auto& t : threads) t.join();
}

TEST_F(AppTest, TwoStartsAtOnceGiveOneRunAndNoTrace) {
  Start();
  WriteText(work_ / "src/a.txt", "a");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  // Repeated, as one attempt might miss an unlucky order of the two threads.
  for (int round = 1; round <= 8; ++round) {
    std::atomic<int> accepted{0};
    // Each thread writes only to its own place, so no lock is needed; the shared counter is
    // atomic.
    std::vector<std::string> errors(2);
    AtOnce(2, [&](int i) {
      auto run = app_->StartBackup(b.ID, true);
      if (run.ok()) {
        accepted++;
      } else {
        errors[i] = run.error().message();
      }
    });
    EXPECT_EQ(accepted.load(), 1) << round;
    // The accepted start leaves its text empty, so the two joined together are exactly the message
    // of the refused one.
    EXPECT_EQ(errors[0] + errors[1], "backup already running");
    ASSERT_TRUE(shell_.WaitFor("backup:finished", round));
    app_->WaitBackground();
    auto runs = app_->GetRuns(b.ID);
    // After round n there are exactly n runs, so the refused start has left no record. It must not
    // have changed the branch's status either.
    ASSERT_EQ(runs->size(), static_cast<size_t>(round));
    for (const auto& r : *runs) EXPECT_EQ(r.Status, "success") << r.Error;
    EXPECT_EQ(app_->GetBranch(b.ID)->LastStatus, "success");
  }
  for (const auto& note : shell_.Notes()) EXPECT_EQ(note.first, i18n::T("Backup finished"));
}

TEST_F(AppTest, ForksOfOneBranchAreSerialisedAndNeverRaceARun) {
  Start();
  for (int i = 0; i < 300; ++i) WriteText(work_ / ("src/d" + std::to_string(i % 7) + "/f" + std::to_string(i)), "x");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  ASSERT_EQ(RunToEnd(b.ID)["status"], "success");
  const std::string project = work_ / "dst/Docs";

  // Two forks at once: one is made and recorded, complete; the other fails
  // and leaves no folder.
  std::vector<Result<ForkResult>> results(2, Error::New("not run"));
  AtOnce(2, [&](int i) { results[i] = app_->ForkBranch(b.ID, i == 0 ? "one" : "two", "", ""); });
  ASSERT_NE(results[0].ok(), results[1].ok());
  int winner = results[0].ok() ? 0 : 1;
  const std::string loser_error = results[1 - winner].error().message();
  EXPECT_TRUE(loser_error == "fork already in progress" || loser_error == "only the active version can be forked")
      << loser_error;
  auto frozen = app_->GetBranch(b.ID);
  EXPECT_EQ(frozen->Status, "frozen");
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(frozen->DestPath)) files += e.is_regular_file();
  EXPECT_EQ(files, 300u);
  size_t folders = 0;
  for (auto& e : fs::directory_iterator(project)) folders += e.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 2u);  // the current folder and one fork folder

  // A fork while the new active branch runs is refused, and so is nothing
  // else of the run: its record stays on its branch.
  const std::string active = results[winner]->Branch.ID;
  BranchUpdate u = LocalForm(active, work_ / "src", work_ / "dst");
  u.ThrottleBytesPerSec = 2048;
  ASSERT_TRUE(app_->UpdateBranch(u).ok());
  WriteText(work_ / "src/big.bin", std::string(256 * 1024, 'y'));
  ASSERT_TRUE(app_->StartBackup(active, true).ok());
  EXPECT_EQ(app_->ForkBranch(active, "during", "", "").error().message(), "backup already running");
  // Cancelled as soon as the engine has it.
  for (int i = 0; i < 6000 && shell_.EventsNamed("backup:finished").size() < 2; ++i) {
    app_->CancelBackup(active);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  app_->WaitBackground();
  EXPECT_FALSE(fs::exists(project + "/during" + kForkSuffix));
  // The job's history: the run before the fork, which went on with the
  // active branch, and this one.
  EXPECT_EQ(app_->GetRuns(active)->size(), 2u);
  EXPECT_TRUE(app_->ForkBranch(active, "after", "", "").ok());
}

TEST_F(AppTest, NoStartWhileTheBranchIsForked) {
  Start();
  SilentServer server;
  auto d = Direct();
  fs::create_directories(work_ / "src");
  // The source is absolute and exists, so the refusal below cannot come from the checks on the
  // source.
  auto job = d->CreateJob(work_ / "src", "backups", "sftp", "backups/P/" + kCurrent, "P");
  auto b = job->Branches[0];
  b.SFTPHost = "127.0.0.1";
  b.SFTPPort = server.port();
  b.SFTPUser = "nobody";
  ASSERT_FALSE(d->UpdateBranch(b));
  // The call returns while the fork waits for the silent server, which holds this state steady
  // until Release.
  ASSERT_TRUE(app_->ForkBranch(b.ID, "spring", "", "").ok());
  EXPECT_EQ(app_->StartBackup(b.ID, true).error().message(), "fork already in progress");
  EXPECT_EQ(app_->ForkBranch(b.ID, "again", "", "").error().message(), "fork already in progress");
  EXPECT_TRUE(app_->GetRuns(b.ID)->empty());
  server.Release();
  ASSERT_TRUE(shell_.WaitFor("fork:finished"));
  app_->WaitBackground();
  EXPECT_EQ(app_->ForkingID(), "");
}

// ---- values and texts from outside ----

TEST_F(AppTest, NumbersStay64BitAndSenselessOnesAreRefused) {
  Start();
  fs::create_directories(work_ / "src");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  BranchUpdate u = LocalForm(b.ID, work_ / "src", work_ / "dst");
  // The first three are 2^32+5, 2^32+1 and 2^31. Cut to 32 bits they would turn into 5, 1 and a
  // negative number, so any narrow step on the way to the database or back would show.
  for (int64_t interval : {int64_t{4294967301}, int64_t{4294967297}, int64_t{2147483648}, INT64_MAX}) {
    u.ScheduleIntervalMin = interval;
    auto stored = app_->UpdateBranch(u);
    ASSERT_TRUE(stored.ok()) << stored.error().message();
    EXPECT_EQ(stored->ScheduleIntervalMin, interval);
    EXPECT_EQ(app_->GetBranch(b.ID)->ScheduleIntervalMin, interval);
  }
  u.ScheduleIntervalMin = -4294967296;
  EXPECT_EQ(app_->UpdateBranch(u)->ScheduleIntervalMin, 60);

  struct Bad {
    int64_t Port, Throttle;
    std::string Error;
  };
  // 4294967318 is 2^32+22 and would pass as port 22 if it were narrowed before the check. 65536 is
  // the first port too high, and 65535 is accepted at the end.
  for (const Bad& bad : std::vector<Bad>{{4294967318, 0, "port 4294967318 is out of range"},
                                         {-5, 0, "port -5 is out of range"},
                                         {70000, 0, "port 70000 is out of range"},
                                         {65536, 0, "port 65536 is out of range"},
                                         {22, -1, "the throttle must not be negative: -1"}}) {
    u.SFTPPort = bad.Port;
    u.ThrottleBytesPerSec = bad.Throttle;
    auto refused = app_->UpdateBranch(u);
    ASSERT_FALSE(refused.ok()) << bad.Port;
    EXPECT_EQ(refused.error().message().rfind(bad.Error, 0), 0u) << refused.error().message();
    // The throttle belongs to the stored form only; the two connection commands below take just
    // the port.
    if (bad.Throttle != 0) continue;
    Error tested = app_->TestSftp("127.0.0.1", bad.Port, "u", "p", ".", "");
    EXPECT_EQ(tested.message().rfind(bad.Error, 0), 0u) << tested.message();
    auto listed = app_->ListSftpDirs("127.0.0.1", bad.Port, "u", "p", ".", "");
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().message().rfind(bad.Error, 0), 0u) << listed.error().message();
  }
  u.SFTPPort = 65535;
  u.ThrottleBytesPerSec = 0;
  EXPECT_EQ(app_->UpdateBranch(u)->SFTPPort, 65535);
}

TEST_F(AppTest, NulCharactersAndRelativePathsAreRefused) {
  Start();
  WriteText(work_ / "data/root/precious.txt", "keep");
  fs::create_directories(work_ / "src");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  // The length has to be given: from the literal alone the string would end at the NUL and be
  // empty.
  const std::string nul("\0", 1);
  struct Case {
    std::function<void(BranchUpdate&)> Edit;
    std::string Error;
  };
  // A system call reads a path only up to the NUL, so the first case would really mean data/root,
  // where a file is waiting to be harmed. "./" before an absolute path makes it relative.
  const std::vector<Case> cases = {
      {[&](BranchUpdate& u) { u.DestPath = work_ / ("data/root" + nul + "/x"); },
       "the destination folder contains a NUL"},
      {[&](BranchUpdate& u) { u.SourcePath = work_ / ("src" + nul + "x"); }, "the source folder contains a NUL"},
      {[&](BranchUpdate& u) { u.Name = "a" + nul; }, "the name contains a NUL"},
      {[&](BranchUpdate& u) { u.ExcludePatterns = {"*.tmp" + nul}; }, "an exclude pattern contains a NUL"},
      {[&](BranchUpdate& u) { u.SFTPHost = "h" + nul; }, "the server contains a NUL"},
      {[&](BranchUpdate& u) { u.SourcePath = "src"; }, "the source folder must be an absolute path"},
      {[&](BranchUpdate& u) { u.DestPath = "backups"; }, "the destination folder must be an absolute path"},
      {[&](BranchUpdate& u) { u.DestPath = "./" + work_.path(); }, "the destination folder must be an absolute path"},
  };
  for (const auto& c : cases) {
    // Starts from a form that would be accepted and spoils one field, so the refusal has one
    // cause.
    BranchUpdate u = LocalForm(b.ID, work_ / "src", work_ / "data/root/inner");
    c.Edit(u);
    auto refused = app_->UpdateBranch(u);
    ASSERT_FALSE(refused.ok()) << c.Error;
    EXPECT_EQ(refused.error().message().rfind(c.Error, 0), 0u) << refused.error().message();
    EXPECT_EQ(app_->GetBranch(b.ID)->DestPath, b.DestPath);
  }
  EXPECT_FALSE(fs::exists(work_ / "data/root/inner"));
  // The folder that would appear if the root had been cut at the NUL.
  EXPECT_FALSE(fs::exists(work_ / "data/root/Docs"));
  EXPECT_FALSE(fs::exists("backups"));
  EXPECT_EQ(app_->CreateJob("a" + nul + "b").error().message().rfind("the name contains a NUL", 0), 0u);
  EXPECT_EQ(app_->ForkBranch(b.ID, "f" + nul, "", "").error().message().rfind("the fork name contains a NUL", 0), 0u);
  EXPECT_EQ(app_->TestSftp("h" + nul, 22, "u", "p", ".", "").message().rfind("the server contains a NUL", 0), 0u);
  EXPECT_EQ(app_->ListJobs()->size(), 1u);

  // Stored relative paths (an imported job) are refused when the run starts.
  auto d = Direct();
  // The store takes relative paths as they are, so the start has to check them again. It does so
  // before a run is recorded.
  auto imported = d->CreateJob("src", "dst", "local", "dst/Docs/" + kCurrent, "Docs");
  EXPECT_EQ(app_->StartBackup(imported->Branches[0].ID, true)
                .error()
                .message()
                .rfind("the source folder must be an absolute path", 0),
            0u);
  EXPECT_TRUE(app_->GetRuns(imported->Branches[0].ID)->empty());
  EXPECT_EQ(ReadText(work_ / "data/root/precious.txt"), "keep");
}

TEST_F(AppTest, ImportRefusesWhatIsNotAConfiguration) {
  Start();
  // The expected texts are beginnings of messages. Jobs are counted from 1, so the empty second
  // job is "job 2". A port too large for the field fails while the JSON is being read, with
  // another message than 70000, which fits and is then found out of range.
  const std::vector<std::pair<std::string, std::string>> docs = {
      {"{}", "this file is not a backup configuration"},
      {R"({"hello":"world"})", "this file is not a backup configuration"},
      {"[]", "this file is not a backup configuration"},
      {"null", "this file is not a backup configuration"},
      {R"({"version":1,"jobs":null})", "this file is not a backup configuration"},
      {R"({"jobs":[{"branches":[{"sourcePath":"/s"}]},{}]})", "job 2 of the configuration has no branches"},
      {R"({"jobs":[{"branches":[]}]})", "job 1 of the configuration has no branches"},
      {R"({"jobs":[{"branches":[{"sftpPort":70000}]}]})", "port 70000 is out of range"},
      {R"({"jobs":[{"branches":[{"sftpPort":4294967318}]}]})",
       "json: cannot unmarshal number 4294967318 into field ConfigBranch.sftpPort"},
      {R"({"jobs":[{"branches":[{"sftpPort":-5}]}]})", "port -5 is out of range"},
      {R"({"jobs":[{"branches":[{"throttleBytesPerSec":-1}]}]})", "the throttle must not be negative"},
      {R"({"jobs":[{"branches":[{"destRoot":"/data/root\u0000/x"}]}]})", "the destination folder contains a NUL"},
  };
  for (const auto& [doc, error] : docs) {
    WriteText(work_ / "in.json", doc);
    shell_.QueueAnswer(work_ / "in.json");
    Error err = app_->ImportConfig();
    ASSERT_TRUE(err) << doc;
    EXPECT_EQ(err.message().rfind(error, 0), 0u) << doc << " -> " << err.message();
    // A file is taken as a whole or not at all: the row with one good and one bad job must not
    // leave the good one behind.
    EXPECT_TRUE(app_->ListJobs()->empty()) << doc;
  }
  // The counterpart that is accepted: the interval is beyond 32 bits and must survive, and port 0
  // becomes 22 as in the form.
  WriteText(work_ / "in.json", R"({"jobs":[{"branches":[{"scheduleIntervalMinutes":4294967301,"sftpPort":0}]}]})");
  shell_.QueueAnswer(work_ / "in.json");
  ASSERT_FALSE(app_->ImportConfig());
  auto jobs = app_->ListJobs();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->at(0).Branches[0].ScheduleIntervalMin, 4294967301);
  EXPECT_EQ(jobs->at(0).Branches[0].SFTPPort, 22);
}

TEST_F(AppTest, ADamagedDatabaseIsExplained) {
  fs::create_directories(cfg_ / "quillstow");
  // 4096 bytes without the header that each SQLite file begins with.
  std::string garbage(4096, 'x');
  WriteText(cfg_ / "quillstow/backup.db", garbage);
  Start();
  EXPECT_FALSE(app_->HasStore());
  const std::string err = app_->ListJobs().error().message();
  EXPECT_EQ(err.rfind("database not ready: the database file " + cfg_ / "quillstow/backup.db" +
                          " is damaged or is not a database (file is not a database). Close the program, move that "
                          "file aside",
                      0),
            0u)
      << err;
  // The damaged file must stay byte for byte as it was, since the user may still want to rescue
  // it.
  EXPECT_EQ(ReadText(cfg_ / "quillstow/backup.db"), garbage);
}

// A database whose upgrade fails is not used: start-up says why, and every
// command that needs the database says it too.
TEST_F(AppTest, AFailedUpgradeStopsTheStartVisibly) {
  fs::create_directories(cfg_ / "quillstow");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((cfg_ / "quillstow/backup.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE old_runs (id TEXT PRIMARY KEY, branch_id TEXT NOT NULL, started_at TEXT "
                           "NOT NULL, finished_at TEXT, status TEXT NOT NULL);"
                           "CREATE VIEW backup_runs AS SELECT * FROM old_runs;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  Start();
  EXPECT_FALSE(app_->HasStore());
  const std::string err = app_->ListJobs().error().message();
  EXPECT_EQ(err.rfind("database not ready: the database file " + cfg_ / "quillstow/backup.db" +
                          " cannot be opened (upgrade the database: ",
                      0),
            0u)
      << err;
  ASSERT_FALSE(shell_.Logs().empty());
  EXPECT_EQ(shell_.Logs()[0].rfind("upgrade the database: ", 0), 0u) << shell_.Logs()[0];
}

// A backup whose outcome cannot be written to the database (here a trigger
// refuses it, as a full disk would) says so: a line in the log and an event
// the page shows, for the run record and for the branch's status alike.
TEST_F(AppTest, AnOutcomeThatCannotBeRecordedIsShown) {
  Start();
  WriteText(work_ / "src/a.txt", "alpha");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  ExecOnDatabase(
      "CREATE TRIGGER refuse_outcome BEFORE UPDATE OF finished_at ON backup_runs WHEN NEW.finished_at IS NOT NULL "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
      "CREATE TRIGGER refuse_status BEFORE UPDATE OF last_status ON backup_branches WHEN NEW.last_status <> "
      "'running' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  Json finished = RunToEnd(b.ID);
  EXPECT_EQ(finished["status"], "success");
  const std::vector<std::string> want = {
      "the outcome of the backup could not be recorded: database or disk is full",
      "the last status of the backup could not be recorded: database or disk is full"};
  std::vector<std::string> shown;
  for (const auto& ev : shell_.EventsNamed("record:failed")) {
    EXPECT_EQ(ev.Data["branchId"], b.ID);
    shown.push_back(ev.Data["error"].get<std::string>());
  }
  EXPECT_EQ(shown, want);
  const auto logs = shell_.Logs();
  for (const auto& line : want) EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end()) << line;
  // The run stays "running" in the database: the next start marks it
  // interrupted.
  EXPECT_EQ(app_->GetRuns(b.ID)->at(0).Status, "running");
}

// Runs the named test of this program again as the unprivileged user
// "nobody" (file permissions bind it, unlike root); true when it passed.
// "nobody" may not be able to enter the checkout (a private home folder, a
// folder made by mktemp -d): the program, and the sanitizer files its
// environment names, are copied into a folder of the test that "nobody" can
// enter, and the sanitizer reports of that run are moved to where the
// environment has them go, so that they count as any other report.
bool PassesAsNobody(const std::string& test_name) {
  // Under /tmp: a TMPDIR of the user's own may be closed to others too.
  std::string tmpl = "/tmp/qs-as-nobody-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return false;
  const fs::path dir = tmpl;
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
  for (const char* open_to_all : {"reports", "tmp"}) {
    fs::create_directory(dir / open_to_all);
    fs::permissions(dir / open_to_all, fs::perms::all | fs::perms::sticky_bit);
  }
  fs::copy_file(fs::read_symlink("/proc/self/exe"), dir / "program");
  fs::permissions(dir / "program", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
  // Each sanitizer option that names a file: suppressions are copied in,
  // reports go to the folder of the test first.
  std::string env = " TMPDIR='" + (dir / "tmp").string() + "'";
  std::map<std::string, fs::path> report_to;  // name prefix in reports/ -> where it belongs
  for (const char* var : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(var);
    if (value == nullptr) continue;
    std::string rewritten;
    std::stringstream options(value);
    for (std::string option; std::getline(options, option, ':');) {
      const size_t eq = option.find('=');
      const std::string key = option.substr(0, eq);
      if (eq != std::string::npos && key == "suppressions") {
        const fs::path copy = dir / (std::string(var) + ".supp");
        std::error_code ec;
        fs::copy_file(option.substr(eq + 1), copy, ec);
        fs::permissions(copy, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, ec);
        option = key + "=" + copy.string();
      } else if (eq != std::string::npos && key == "log_path") {
        const fs::path original = option.substr(eq + 1);
        const std::string prefix = std::string(var) + "-" + original.filename().string();
        report_to[prefix] = original;
        option = key + "=" + (dir / "reports" / prefix).string();
      }
      rewritten += (rewritten.empty() ? "" : ":") + option;
    }
    env += std::string(" ") + var + "='" + rewritten + "'";
  }
  const std::string cmd = "cd '" + dir.string() + "' && setpriv --reuid=65534 --regid=65534 --clear-groups env" + env +
                          " ./program --gtest_filter=" + test_name + " >/dev/null 2>&1";
  const bool passed = std::system(cmd.c_str()) == 0;
  for (const auto& e : fs::directory_iterator(dir / "reports")) {
    const std::string name = e.path().filename().string();
    for (const auto& [prefix, original] : report_to) {
      if (name.rfind(prefix, 0) != 0) continue;
      std::error_code ec;
      fs::copy_file(e.path(), original.string() + name.substr(prefix.size()), ec);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return passed;
}

TEST_F(AppTest, AnIntactReadOnlyDatabaseOpensForViewing) {
  // Root may write whatever the permission bits say, so the test would prove nothing. The second
  // process is no longer root, takes the path below and does not start a third.
  if (geteuid() == 0) {
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv is missing";
    EXPECT_TRUE(PassesAsNobody("AppTest.AnIntactReadOnlyDatabaseOpensForViewing"));
    return;
  }
  fs::create_directories(cfg_ / "quillstow");
  {
    auto s = store::Store::Open(cfg_ / "quillstow/backup.db");
    ASSERT_TRUE(s.ok()) << s.error().message();
    ASSERT_TRUE((*s)->CreateJob("/src", "/dst", "local", "/dst/P/" + kCurrent, "P").ok());
  }
  // The file and its folder may not be written.
  ASSERT_EQ(chmod((cfg_ / "quillstow/backup.db").c_str(), 0444), 0);
  // The folder is locked as well as the file, because SQLite creates its journal beside the
  // database and needs to write there.
  ASSERT_EQ(chmod((cfg_ / "quillstow").c_str(), 0555), 0);
  Start();
  ASSERT_TRUE(app_->HasStore());
  auto jobs = app_->ListJobs();
  ASSERT_TRUE(jobs.ok()) << jobs.error().message();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->at(0).Branches[0].ProjectName, "P");
  EXPECT_TRUE(app_->GetSettings().ok());
  auto refused = app_->CreateJob("x");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("is open read-only, so changes cannot be saved"), std::string::npos)
      << refused.error().message();
  Stop();
  // Deleting a file needs write access to its folder, so the access is given back for the
  // clean-up, after the App has closed the database.
  chmod((cfg_ / "quillstow").c_str(), 0755);
}

TEST_F(AppTest, AfterACrashTheBranchShowsHowItsLastRunEnded) {
  {
    fs::create_directories(cfg_ / "quillstow");
    auto s = store::Store::Open(cfg_ / "quillstow/backup.db");
    ASSERT_TRUE(s.ok());
    auto job = (*s)->CreateJob("", "", "local", "", "P");
    ASSERT_TRUE((*s)->CreateRun(job->Branches[0].ID).ok());
    // A crash leaves two traces, the open run and the word "running" on the branch. This test is
    // about the second; StartupMarksInterruptedRunsAndAppliesTheme covers the run.
    ASSERT_FALSE((*s)->UpdateBranchRunStats(job->Branches[0].ID, "running", ""));
  }
  Start();
  auto jobs = app_->ListJobs();
  ASSERT_TRUE(jobs.ok());
  EXPECT_EQ(jobs->at(0).Branches[0].LastStatus, "interrupted");
}

// Servers are one when their names lead to one machine: the same text,
// a shared address, or both this machine (numeric addresses only here, so
// that no name server is asked).
TEST(AppGuards, HostsAreComparedByWhatTheyName) {
  struct Case {
    std::string A, B;
    bool Same;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", " 192.0.2.1 ", true},      {"Backup.Example", "backup.example", true},
      {"127.0.0.1", "localhost", true},        {"[::1]", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", true},        {"192.0.2.1", "192.0.2.2", false},
      {"127.0.0.1", "192.0.2.1", false},       {"", "127.0.0.1", false},
      {"::ffff:192.0.2.7", "192.0.2.7", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameHost(c.A, c.B), c.Same) << c.A << " / " << c.B;
    EXPECT_EQ(SameHost(c.B, c.A), c.Same) << c.B << " / " << c.A;
  }
  EXPECT_TRUE(IsThisMachine("localhost"));
  EXPECT_TRUE(IsThisMachine("127.0.0.1"));
  EXPECT_FALSE(IsThisMachine("192.0.2.1"));
  EXPECT_FALSE(IsThisMachine(""));
}

TEST(AppUtil, TrimAndPaths) {
  // Besides blanks, tabs and line ends, a no-break space and an ideographic space are cut at the
  // ends; the space in the middle stays.
  EXPECT_EQ(TrimSpace(" \t\xC2\xA0 a b \xE3\x80\x80\n"), "a b");
  EXPECT_EQ(TrimSpace("\xE2\x80\x83"), "");
  // The last byte, A0, also ends the no-break space. Trimming has to go by whole characters, or
  // Hebrew text would be cut apart.
  EXPECT_EQ(TrimSpace("\xD7\xA0"), "\xD7\xA0");  // a Hebrew letter is not a space
  EXPECT_EQ(CleanSlash(""), ".");
  EXPECT_EQ(CleanSlash("a//b/./../c/"), "a/c");
  // Nothing lies above the root, so ".." is dropped there, while a relative path keeps it.
  EXPECT_EQ(CleanSlash("/../x"), "/x");
  EXPECT_EQ(CleanSlash("../x"), "../x");
  EXPECT_EQ(DirSlash("backups/daily"), "backups");
  EXPECT_EQ(DirSlash("backups"), ".");
  EXPECT_EQ(DirSlash("/srv"), "/");
  // DirSlash takes what stands before the last slash, so a slash at the end gives "a/b" and not
  // "a". BaseSlash drops such a slash first and gives "b".
  EXPECT_EQ(DirSlash("a/b/"), "a/b");
  EXPECT_EQ(BaseSlash("a/b/"), "b");
  EXPECT_EQ(BaseSlash("///"), "/");
  EXPECT_EQ(BaseSlash(""), ".");
  EXPECT_EQ(JoinSlash("backups/daily", "x"), "backups/daily/x");
  // Joining to the root must not double the slash.
  EXPECT_EQ(JoinSlash("/", "srv"), "/srv");
}

// ---- keeping history ----

// The tree of a history test: n files "f<i>.txt" in src.
void WriteTree(const std::string& src, int n) {
  for (int i = 0; i < n; ++i)
    WriteText(src + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt", "content " + std::to_string(i));
}

// The frozen versions of the job of branch_id, newest first.
std::vector<store::Branch> VersionsOf(App& app, const std::string& branch_id) {
  std::vector<store::Branch> out;
  auto b = app.GetBranch(branch_id);
  if (!b.ok()) return out;
  auto jobs = app.ListJobs();
  if (!jobs.ok()) return out;
  for (const auto& job : *jobs) {
    if (job.ID != b->JobID) continue;
    for (const auto& v : job.Branches) {
      if (v.Status == store::kBranchFrozen) out.push_back(v);
    }
  }
  return out;
}

// Deletes a fifth of a 250-file tree and runs: a version was frozen first,
// whatever the period (a daily version was made an instant ago), holding
// every deleted file, and the run's log and notification say so.
void CheckMassDeletionIsKept(App& app, FakeShell& shell, const std::string& branch_id, const std::string& src,
                             const std::function<std::string(const std::string&)>& version_folder,
                             const std::function<Json(const std::string&)>& run_to_end) {
  WriteTree(src, 250);
  EXPECT_EQ(run_to_end(branch_id)["status"], "success");
  EXPECT_TRUE(VersionsOf(app, branch_id).empty());  // nothing was backed up before the first run
  // A small change: the daily version.
  WriteText(src + "/d0/f0.txt", "changed");
  Json second = run_to_end(branch_id);
  EXPECT_EQ(second["status"], "success");
  auto versions = VersionsOf(app, branch_id);
  ASSERT_EQ(versions.size(), 1u);
  EXPECT_TRUE(versions[0].Automatic);
  EXPECT_EQ(versions[0].FrozenByRun, second["id"].get<std::string>());
  EXPECT_EQ(ReadText(version_folder(versions[0].DestPath) + "/d0/f0.txt"), "content 0");
  // A run that changes nothing makes no version; neither does a small
  // change within the day.
  EXPECT_EQ(run_to_end(branch_id)["status"], "success");
  WriteText(src + "/d1/f1.txt", "changed too");
  EXPECT_EQ(run_to_end(branch_id)["status"], "success");
  EXPECT_EQ(VersionsOf(app, branch_id).size(), 1u);

  std::vector<std::string> deleted;
  for (int i = 0; i < 250; i += 5) {
    const std::string rel = "d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt";
    fs::remove(src + "/" + rel);
    deleted.push_back(rel);
  }
  const size_t notes_before = shell.Notes().size();
  Json guarded = run_to_end(branch_id);
  EXPECT_EQ(guarded["status"], "success") << guarded.dump();
  EXPECT_EQ(guarded["filesDeleted"], 50);
  versions = VersionsOf(app, branch_id);
  ASSERT_EQ(versions.size(), 2u);
  const store::Branch& kept = versions[0];
  EXPECT_TRUE(kept.Automatic);
  EXPECT_EQ(kept.FrozenByRun, guarded["id"].get<std::string>());
  for (const auto& rel : deleted) {
    const int i = std::stoi(rel.substr(rel.find("/f") + 2));
    EXPECT_EQ(ReadText(version_folder(kept.DestPath) + "/" + rel), i == 0 ? "changed" : "content " + std::to_string(i))
        << rel;
  }
  auto bundle = app.GetBranchLogBundle(branch_id, guarded["id"].get<std::string>());
  ASSERT_TRUE(bundle.ok());
  EXPECT_NE(bundle->LogText.find("many files were deleted or changed at the source (50 of 250); the earlier state "
                                 "is kept as version " +
                                 kept.Name),
            std::string::npos)
      << bundle->LogText;
  auto notes = shell.Notes();
  ASSERT_GT(notes.size(), notes_before);
  EXPECT_NE(notes.back().second.find(kept.Name), std::string::npos) << notes.back().second;
  // The job's whole history stays with the active branch.
  EXPECT_EQ(app.GetRuns(branch_id)->size(), 5u);
}

TEST_F(AppTest, MassDeletionIsKeptAsAVersionLocally) {
  Start();
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  EXPECT_TRUE(b.KeepHistory);  // a new job keeps history
  EXPECT_EQ(b.HistoryPeriod, "daily");
  CheckMassDeletionIsKept(
      *app_, shell_, b.ID, work_ / "src", [](const std::string& p) { return p; },
      [this](const std::string& id) { return RunToEnd(id); });
  // The version's folder is beside the current one; the current one lost the files.
  EXPECT_FALSE(fs::exists(work_ / ("dst/Docs/" + kCurrent + "/d0/f5.txt")));
}

TEST_F(AppTest, ForkKeepsTheJobsHistoryOnTheActiveBranch) {
  Start();
  WriteText(work_ / "src/a.txt", "a");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  Json run = RunToEnd(b.ID);
  auto r = app_->ForkBranch(b.ID, "spring", "", "");
  ASSERT_TRUE(r.ok()) << r.error().message();
  const store::Branch& active = r->Branch;
  EXPECT_EQ(active.LastStatus, "success");
  ASSERT_TRUE(active.LastRunAt.has_value());
  auto runs = app_->GetRuns(active.ID);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].ID, run["id"].get<std::string>());
  auto frozen = app_->GetBranch(b.ID);
  EXPECT_EQ(frozen->FrozenByRun, run["id"].get<std::string>());
  // The version still shows the run it was made from, and no later one.
  auto frozen_runs = app_->GetRuns(b.ID);
  ASSERT_TRUE(frozen_runs.ok());
  ASSERT_EQ(frozen_runs->size(), 1u);
  EXPECT_EQ((*frozen_runs)[0].ID, run["id"].get<std::string>());
  EXPECT_FALSE(frozen->Automatic);
  EXPECT_TRUE(frozen->FrozenAt.has_value());
  // The next run goes on from there.
  WriteText(work_ / "src/b.txt", "b");
  EXPECT_EQ(RunToEnd(active.ID)["status"], "success");
  EXPECT_EQ(app_->GetRuns(active.ID)->size(), 2u);
  EXPECT_EQ(app_->GetRuns(b.ID)->size(), 1u);
}

// A job stored before history existed keeps none until it is turned on.
TEST_F(AppTest, HistoryFormIsCheckedAndKeepsWhatItDoesNotName) {
  Start();
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  BranchUpdate u = LocalForm(b.ID, work_ / "src", work_ / "dst");
  u.HistoryPeriod = "monthly";
  EXPECT_EQ(app_->UpdateBranch(u).error().message(),
            "unknown history period \"monthly\": choose run, hourly, daily or weekly");
  u.HistoryPeriod = "hourly";
  u.KeepHistory = false;
  u.ThinDays = 7;
  auto saved = app_->UpdateBranch(u);
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved->KeepHistory);
  EXPECT_EQ(saved->HistoryPeriod, "hourly");
  EXPECT_EQ(saved->ThinDays, 7);
  EXPECT_EQ(saved->ThinWeeks, 26);
  // A form without the keys keeps them.
  saved = app_->UpdateBranch(LocalForm(b.ID, work_ / "src", work_ / "dst"));
  ASSERT_TRUE(saved.ok());
  EXPECT_FALSE(saved->KeepHistory);
  EXPECT_EQ(saved->ThinDays, 7);
}

// Thinning runs after a run: with every rule of time off, only the newest
// automatic version stays; the version made by hand stays too.
TEST_F(AppTest, ThinningAfterARunKeepsTheNewestAutomaticAndTheManualVersions) {
  Start();
  WriteText(work_ / "src/a.txt", "0");
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  BranchUpdate u = LocalForm(b.ID, work_ / "src", work_ / "dst");
  u.KeepHistory = true;
  u.HistoryPeriod = "run";
  u.ThinHours = u.ThinDays = u.ThinWeeks = u.ThinMonths = 0;
  ASSERT_TRUE(app_->UpdateBranch(u).ok());
  RunToEnd(b.ID);
  auto hand = app_->ForkBranch(b.ID, "by hand", "", "");
  ASSERT_TRUE(hand.ok()) << hand.error().message();
  const std::string active = hand->Branch.ID;
  std::vector<std::string> automatic;
  for (int i = 1; i <= 3; ++i) {
    WriteText(work_ / "src/a.txt", std::string(i + 1, 'x'));  // a new size: changed within the second too
    EXPECT_EQ(RunToEnd(active)["status"], "success");
    app_->WaitBackground();
    auto versions = VersionsOf(*app_, active);
    int autos = 0;
    for (const auto& v : versions) autos += v.Automatic ? 1 : 0;
    EXPECT_EQ(autos, 1) << "after run " << i;
    for (const auto& v : versions) {
      if (v.Automatic) automatic.push_back(v.ID);
    }
    EXPECT_EQ(versions.size(), 2u) << "after run " << i;
  }
  // Each run's version replaced the one before, whose folder is gone.
  auto last = app_->GetBranch(automatic.back());
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(ReadText(last->DestPath + "/a.txt"), "xxx");
  EXPECT_FALSE(app_->GetBranch(automatic.front()).ok());
  EXPECT_EQ(ReadText(work_ / ("dst/Docs/by hand" + kForkSuffix + "/a.txt")), "0");
  // The preview says why.
  auto preview = app_->PreviewThinning(active, 0, 0, 0, 0, 0);
  ASSERT_TRUE(preview.ok());
  ASSERT_EQ(preview->size(), 2u);
  std::set<std::string> rules;
  for (const auto& d : *preview) rules.insert(d.Rule);
  EXPECT_EQ(rules, (std::set<std::string>{"manual", "newest"}));
}

TEST_F(SftpAppTest, MassDeletionIsKeptAsAVersionOnTheServer) {
  auto job = app_->CreateJob("Proj");
  BranchUpdate u = SftpForm(job->Branches[0].ID, "127.0.0.1", port_, kUser, kPass, area_, work_ / "src");
  u.KeepHistory = true;
  auto b = app_->UpdateBranch(u);
  ASSERT_TRUE(b.ok()) << b.error().message();
  ASSERT_TRUE(b->KeepHistory);
  const std::string home = home_;
  CheckMassDeletionIsKept(
      *app_, shell_, b->ID, work_ / "src", [home](const std::string& p) { return home + "/" + p; },
      [this](const std::string& id) { return RunToEnd(id); });
}

// `sha256sum -c` of the manifest beside a version folder, run in it: 0
// when every recorded file checks out.
int Sha256sumOfVersion(const std::string& folder) {
  const std::string cmd = "cd '" + folder + "' && sha256sum -c --quiet '" + folder + ".sha256' >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Checks a version through the App and waits for its "check:finished".
Json CheckToEnd(App& app, FakeShell& shell, const std::string& branch_id) {
  size_t before = shell.EventsNamed("check:finished").size();
  auto run = app.StartCheck(branch_id);
  EXPECT_TRUE(run.ok()) << run.error().message();
  if (!run.ok()) return Json();
  EXPECT_EQ(run->Kind, "check");
  auto done = shell.WaitFor("check:finished", before + 1);
  EXPECT_TRUE(done.has_value());
  app.WaitBackground();
  return done ? done->Data : Json();
}

// A backup's manifest beside its folder passes sha256sum; the check run
// finds a flipped byte, a frozen version keeps its own manifest and
// checks out, and deleting the version removes its manifest. cur and
// fork_of give the folders as this machine sees them; give hands a file
// made by the test to the account that owns the backup.
void ExpectCheckableVersions(App& app, FakeShell& shell, const std::string& branch_id, const std::string& cur,
                             const std::function<std::string(const std::string&)>& fork_of,
                             const std::function<void(const std::string&)>& give) {
  EXPECT_EQ(Sha256sumOfVersion(cur), 0);
  Json ok = CheckToEnd(app, shell, branch_id);
  EXPECT_EQ(ok["status"], "success") << ok.dump();
  EXPECT_EQ(ok["kind"], "check");
  EXPECT_EQ(ok["filesCopied"], 2);  // files read
  EXPECT_FALSE(shell.EventsNamed("check:progress").empty());

  auto fork = app.ForkBranch(branch_id, "spring", "", kCurrent);
  ASSERT_TRUE(fork.ok()) << fork.error().message();
  std::string active = fork->Branch.ID;
  if (fork->Async) {  // a fork on a server ends in the background
    auto forked = shell.WaitFor("fork:finished");
    ASSERT_TRUE(forked);
    ASSERT_EQ(forked->Data["ok"], true) << forked->Data.dump();
    active = forked->Data["branch"]["id"];
  }
  app.WaitBackground();
  const std::string frozen_folder = fork_of("spring");
  EXPECT_EQ(Sha256sumOfVersion(frozen_folder), 0);

  // A flipped byte in the current folder, its size and time kept (a new
  // file: one shared with the frozen version would change both).
  const std::string victim = cur + "/b.txt";
  struct stat st {};
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  ASSERT_EQ(::unlink(victim.c_str()), 0);
  WriteText(victim, "brAvo");
  struct timespec ts[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, victim.c_str(), ts, 0), 0);
  give(victim);
  EXPECT_NE(Sha256sumOfVersion(cur), 0);
  Json bad = CheckToEnd(app, shell, active);
  EXPECT_EQ(bad["status"], "partial") << bad.dump();
  EXPECT_EQ(bad["error"], "1 changed");
  bool said = false;
  for (const auto& [title, body] : shell.Notes()) {
    said = said || (title == i18n::T("Check found problems") && body.find("1 changed") != std::string::npos);
  }
  EXPECT_TRUE(said) << shell.Notes().size()
                    << (shell.Notes().empty()
                            ? ""
                            : " last: " + shell.Notes().back().first + " / " + shell.Notes().back().second);
  Json frozen = CheckToEnd(app, shell, branch_id);  // the frozen version has its own copy of b.txt
  EXPECT_EQ(frozen["status"], "success") << frozen.dump();

  ASSERT_FALSE(app.DeleteBranch(branch_id, true));
  app.WaitBackground();
  EXPECT_FALSE(fs::exists(frozen_folder + ".sha256"));
}

TEST_F(AppTest, ManifestAndCheckOfLocalVersions) {
  Start();
  WriteText(work_ / "src/a.txt", "alpha");
  WriteText(work_ / "src/b.txt", "bravo");
  store::Branch b = LocalBranch("Proj", work_ / "src", work_ / "dest");
  EXPECT_EQ(RunToEnd(b.ID)["status"], "success");
  const std::string project = work_ / "dest/Proj";
  ExpectCheckableVersions(
      *app_, shell_, b.ID, project + "/" + kCurrent,
      [&](const std::string& name) { return project + "/" + name + kForkSuffix; }, [](const std::string&) {});
}

TEST_F(SftpAppTest, ManifestAndCheckOfVersionsOnAServer) {
  WriteText(work_ / "src/a.txt", "alpha");
  WriteText(work_ / "src/b.txt", "bravo");
  auto job = app_->CreateJob("Proj");
  auto b = app_->UpdateBranch(SftpForm(job->Branches[0].ID, "127.0.0.1", port_, kUser, kPass, area_, work_ / "src"));
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(RunToEnd(b->ID)["status"], "success");
  const std::string project = home_ + "/" + area_ + "/Proj";
  ExpectCheckableVersions(
      *app_, shell_, b->ID, project + "/" + kCurrent,
      [&](const std::string& name) { return project + "/" + name + kForkSuffix; },
      [this](const std::string& path) { Chown(path); });
}

// Links of every kind (relative, absolute, dangling, to a folder) in a
// version made from the current folder stay links with their target text,
// and a run that changes the source's links leaves the version's alone.
// project is the project folder as this machine sees it.
void ExpectVersionsKeepLinks(App& app, FakeShell& shell, const std::string& branch_id, const std::string& src,
                             const std::string& project, const std::function<Json(const std::string&)>& run) {
  const std::map<std::string, std::string> links = {
      {"rel", "a.txt"}, {"abs", src + "/a.txt"}, {"dangling", "no/such/file"}, {"to-folder", "sub"}};
  for (const auto& [name, target] : links) fs::create_symlink(target, src + "/" + name);
  EXPECT_EQ(run(branch_id)["status"], "success");
  auto fork = app.ForkBranch(branch_id, "linked", "", kCurrent);
  ASSERT_TRUE(fork.ok()) << fork.error().message();
  std::string active = fork->Branch.ID;
  if (fork->Async) {
    auto forked = shell.WaitFor("fork:finished");
    ASSERT_TRUE(forked);
    ASSERT_EQ(forked->Data["ok"], true) << forked->Data.dump();
    active = forked->Data["branch"]["id"];
  }
  app.WaitBackground();
  const std::string version = project + "/linked" + kForkSuffix;
  for (const auto& [name, target] : links) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_symlink(version + "/" + name));
    EXPECT_EQ(fs::read_symlink(version + "/" + name).string(), target);
  }
  // The source's links change; the frozen version's do not.
  for (const auto& [name, target] : links) {
    fs::remove(src + "/" + name);
    fs::create_symlink("sub/" + target, src + "/" + name);
  }
  EXPECT_EQ(run(active)["status"], "success");
  for (const auto& [name, target] : links) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::read_symlink(project + "/" + kCurrent + "/" + name).string(), "sub/" + target);
    EXPECT_EQ(fs::read_symlink(version + "/" + name).string(), target);
  }
}

TEST_F(AppTest, LocalVersionsKeepLinksAsLinks) {
  Start();
  WriteText(work_ / "src/a.txt", "alpha");
  WriteText(work_ / "src/sub/b.txt", "bravo");
  store::Branch b = LocalBranch("Proj", work_ / "src", work_ / "dest");
  ExpectVersionsKeepLinks(*app_, shell_, b.ID, work_ / "src", work_ / "dest/Proj",
                          [this](const std::string& id) { return RunToEnd(id); });
}

TEST_F(SftpAppTest, VersionsOnAServerKeepLinksAsLinks) {
  WriteText(work_ / "src/a.txt", "alpha");
  WriteText(work_ / "src/sub/b.txt", "bravo");
  auto job = app_->CreateJob("Proj");
  auto b = app_->UpdateBranch(SftpForm(job->Branches[0].ID, "127.0.0.1", port_, kUser, kPass, area_, work_ / "src"));
  ASSERT_TRUE(b.ok()) << b.error().message();
  ExpectVersionsKeepLinks(*app_, shell_, b->ID, work_ / "src", home_ + "/" + area_ + "/Proj",
                          [this](const std::string& id) { return RunToEnd(id); });
}

// ---- a file's past ----

// Writes text to path with the given modification time (seconds).
void WriteAt(const std::string& path, const std::string& text, int64_t mtime) {
  WriteText(path, text);
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The rows of a file's past as "<present size or ->:<number of versions>:<differs>".
std::vector<std::string> RowsOf(const restore::FilePast& past) {
  std::vector<std::string> out;
  for (const auto& r : past.Rows) {
    out.push_back((r.Copy.Present ? std::to_string(r.Copy.Item.Size) : std::string("-")) + ":" +
                  std::to_string(r.Versions.size()) + ":" + (r.Differs ? "differs" : "same") +
                  (r.Copy.Error.empty() ? "" : ":" + r.Copy.Error));
  }
  return out;
}

// Four runs of a job that keeps a version before every run that changes
// something: a file kept the same across two versions, then changed, then
// deleted at the source. Its past shows each copy once, the versions that
// hold the same one together; each copy can be restored and opened; a
// search finds it in every folder; the comparison with the source lists it.
void CheckFilePast(App& app, const std::string& branch_id, const std::string& src,
                   const std::function<Json(const std::string&)>& run_to_end, const std::vector<std::string>* opened) {
  WriteAt(src + "/docs/deep/a.txt", "one", 1700000000);
  WriteAt(src + "/docs/b.txt", "x", 1700000000);
  WriteAt(src + "/top.txt", "t", 1700000000);
  ASSERT_EQ(run_to_end(branch_id)["status"], "success");
  WriteAt(src + "/docs/b.txt", "xx", 1700000100);  // only b changes
  ASSERT_EQ(run_to_end(branch_id)["status"], "success");
  WriteAt(src + "/docs/deep/a.txt", "two!", 1700000200);
  ASSERT_EQ(run_to_end(branch_id)["status"], "success");
  fs::remove(src + "/docs/deep/a.txt");
  ASSERT_EQ(run_to_end(branch_id)["status"], "success");
  auto versions = VersionsOf(app, branch_id);
  ASSERT_EQ(versions.size(), 3u);

  // From any version of the job: the active one (deleted), the newest
  // version ("two!"), then the two that hold "one".
  for (const std::string& from : {branch_id, versions.back().ID}) {
    auto past = app.ListFileVersions(from, "/docs/deep/a.txt/");
    ASSERT_TRUE(past.ok()) << past.error().message();
    EXPECT_EQ(past->Path, "docs/deep/a.txt");
    ASSERT_EQ(past->Versions.size(), 4u);
    EXPECT_TRUE(past->Versions[0].Active);
    EXPECT_EQ(past->Versions[0].BranchID, branch_id);
    for (size_t k = 1; k < 4; k++) {
      EXPECT_TRUE(past->Versions[k].Automatic);
      ASSERT_TRUE(past->Versions[k].At.has_value());
      if (k > 1) {
        EXPECT_FALSE(*past->Versions[k - 1].At < *past->Versions[k].At) << "newest first";
      }
    }
    EXPECT_EQ(RowsOf(*past), (std::vector<std::string>{"-:1:differs", "4:1:differs", "3:2:same"}));
    EXPECT_EQ(past->Rows[2].Copy.Item.ModTime.Unix(), 1700000000);
    EXPECT_EQ(past->Rows[1].Copy.Item.ModTime.Unix(), 1700000200);
  }
  // A file never backed up, and a folder: their past too.
  auto never = app.ListFileVersions(branch_id, "docs/none.txt");
  ASSERT_TRUE(never.ok());
  EXPECT_EQ(RowsOf(*never), (std::vector<std::string>{"-:4:same"}));
  auto b = app.ListFileVersions(branch_id, "docs/b.txt");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(RowsOf(*b), (std::vector<std::string>{"2:3:differs", "1:1:same"}));
  EXPECT_EQ(app.ListFileVersions(branch_id, "../etc/passwd").error().message(), "invalid path: ../etc/passwd");
  EXPECT_EQ(app.ListFileVersions(branch_id, "").error().message(), "choose a file");

  // The older copy is restored from the version that holds it, elsewhere.
  auto past = app.ListFileVersions(branch_id, "docs/deep/a.txt");
  ASSERT_TRUE(past.ok());
  const std::string older = past->Versions[past->Rows[2].Versions[0]].BranchID;
  const std::string newer = past->Versions[past->Rows[1].Versions[0]].BranchID;
  restore::Request req;
  req.BranchID = older;
  req.Paths = {"docs/deep/a.txt"};
  req.Target = src + "/../elsewhere";
  req.Conflict = "replace";
  fs::create_directories(req.Target);
  auto started = app.StartRestore(req);
  ASSERT_TRUE(started.ok()) << started.error().message();
  for (int i = 0; i < 200 && app.IsRestoreRunning(older); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(ReadText(req.Target + "/docs/deep/a.txt"), "one");

  // Opened read-only: a copy of its own in a private folder, never the backup.
  auto copy = app.OpenVersionFile(newer, "docs/deep/a.txt");
  ASSERT_TRUE(copy.ok()) << copy.error().message();
  EXPECT_EQ(ReadText(*copy), "two!");
  struct stat st;
  ASSERT_EQ(::stat(copy->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_EQ(st.st_mtime, 1700000200);
  EXPECT_EQ(st.st_nlink, 1u) << "a copy, not a link to the backup";
  ASSERT_EQ(::stat(fs::path(*copy).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  if (opened != nullptr) {
    ASSERT_FALSE(opened->empty());
    EXPECT_EQ(opened->back(), *copy);
  }
  fs::remove_all(fs::path(*copy).parent_path());
  EXPECT_EQ(app.OpenVersionFile(newer, "docs/deep").error().message(), "only a file can be opened: docs/deep");
  EXPECT_EQ(app.OpenVersionFile(branch_id, "docs/deep/a.txt").error().message(),
            "not in this version: docs/deep/a.txt");

  // A search over the whole version, in every folder, letter case aside.
  auto found = app.SearchVersion(older, "A.T");
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->Found.size(), 1u);
  EXPECT_EQ(found->Found[0].Path, "docs/deep/a.txt");
  found = app.SearchVersion(older, "t");
  ASSERT_TRUE(found.ok());
  std::vector<std::string> paths;
  for (const auto& f : found->Found) paths.push_back(f.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{"docs/b.txt", "docs/deep/a.txt", "top.txt"}));
  EXPECT_TRUE(app.SearchVersion(older, "  ")->Found.empty());

  // The oldest version against the source now: a.txt removed there, b.txt
  // changed, c.txt added, top.txt the same.
  WriteAt(src + "/docs/c.txt", "new", 1700000300);
  const std::string oldest = past->Versions[past->Rows[2].Versions.back()].BranchID;
  auto cmp = app.CompareWithSource(oldest);
  ASSERT_TRUE(cmp.ok()) << cmp.error().message();
  std::vector<std::string> diffs;
  for (const auto& d : cmp->Items) diffs.push_back(d.Kind + " " + d.Path);
  EXPECT_EQ(diffs, (std::vector<std::string>{"removed docs/deep/a.txt", "changed docs/b.txt", "added docs/c.txt"}));
  EXPECT_EQ(cmp->Same, 1);
  EXPECT_FALSE(cmp->Truncated);
}

TEST_F(AppTest, FilePastLocally) {
  Start();
  auto b = LocalBranch("Docs", work_ / "src", work_ / "dst");
  BranchUpdate u = LocalForm(b.ID, work_ / "src", work_ / "dst");
  u.HistoryPeriod = "run";
  ASSERT_TRUE(app_->UpdateBranch(u).ok());
  CheckFilePast(
      *app_, b.ID, work_ / "src", [this](const std::string& id) { return RunToEnd(id); }, &opened_);
}

TEST_F(SftpAppTest, FilePastOnTheServer) {
  auto job = app_->CreateJob("Proj");
  BranchUpdate u = SftpForm(job->Branches[0].ID, "127.0.0.1", port_, kUser, kPass, area_, work_ / "src");
  u.HistoryPeriod = "run";
  auto b = app_->UpdateBranch(u);
  ASSERT_TRUE(b.ok()) << b.error().message();
  CheckFilePast(
      *app_, b->ID, work_ / "src", [this](const std::string& id) { return RunToEnd(id); }, &opened_);
}

}  // namespace
