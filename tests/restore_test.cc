// Tests of restoring from a version: the reader of a version's folder (local
// and over SFTP against the test sshd), the plan with its conflict choices,
// the run's writes into the target (atomic, never through a link, times and
// permission bits kept), cancellation, and the App's commands with their
// run record, log, events and notification.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "app/app.h"
#include "app_test_support.h"
#include "backup/engine.h"
#include "i18n/i18n.h"
#include "platform/folders.h"
#include "remote/sftp_dest.h"
#include "restore/plan.h"
#include "restore/reader.h"
#include "restore/run.h"
#include "restore/target.h"

namespace fs = std::filesystem;
using namespace qs;
using qs::testing_support::FakeShell;
using qs::testing_support::ReadText;
using qs::testing_support::TempDir;
using qs::testing_support::WriteText;

namespace {

constexpr time_t kStoredTime = 1700000000;  // the backed-up copies' time

void SetTimeAndMode(const std::string& path, time_t t, mode_t mode) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

struct Stat {
  time_t Mtime = 0;
  mode_t Mode = 0;
};
Stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_mtime, static_cast<mode_t>(st.st_mode & 07777)};
}

// Every entry below root: path -> content (files), "<dir>" or "-> target"
// (links), with the modification time; for checking that a tree did not
// change.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    struct stat st {};
    lstat(e.path().c_str(), &st);
    std::string what = e.is_symlink()     ? "-> " + fs::read_symlink(e.path()).string()
                       : e.is_directory() ? "<dir>"
                                          : ReadText(e.path());
    out[rel] = what + " @" + std::to_string(st.st_mtime) + " m" + std::to_string(st.st_mode & 07777);
  }
  return out;
}

// A version folder with three files (a.txt, d/b.txt, d/e/c.bin) and a
// target that already holds a different a.txt and the same d/b.txt.
class RestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    version_ = tmp_ / "version";
    target_ = tmp_ / "target";
    WriteText(version_ + "/a.txt", "new alpha");
    WriteText(version_ + "/d/b.txt", "bravo");
    WriteText(version_ + "/d/e/c.bin", std::string(300000, 'c'));
    SetTimeAndMode(version_ + "/a.txt", kStoredTime, 0640);
    SetTimeAndMode(version_ + "/d/b.txt", kStoredTime, 0600);
    SetTimeAndMode(version_ + "/d/e/c.bin", kStoredTime, 0755);
    SetTimeAndMode(version_ + "/d/e", kStoredTime, 0750);
    WriteText(target_ + "/a.txt", "old");
    WriteText(target_ + "/d/b.txt", "bravo");
    SetTimeAndMode(target_ + "/d/b.txt", kStoredTime, 0644);
  }

  restore::VersionReaderPtr Reader() {
    auto r = restore::OpenLocalVersion(version_);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::move(r).value();
  }

  // Plans and runs a restore of the selection into target_.
  std::pair<restore::Plan, restore::RunResult> Restore(restore::Conflict conflict, std::vector<std::string> sel = {""},
                                                       backup::RunLog* log = nullptr) {
    auto reader = Reader();
    auto plan = restore::BuildPlan(Context::Background(), *reader, sel, target_, conflict);
    EXPECT_TRUE(plan.ok()) << plan.error().message();
    auto target = restore::TargetDir::Open(target_);
    EXPECT_TRUE(target.ok()) << target.error().message();
    restore::RunOptions opts;
    opts.Log = log;
    auto result = restore::Run(Context::Background(), *reader, **target, *plan, opts);
    return {std::move(plan).value(), result};
  }

  void ExpectNoTemporaryFiles() {
    for (auto& e : fs::recursive_directory_iterator(target_)) {
      EXPECT_EQ(e.path().string().find(".baktmp"), std::string::npos) << e.path();
    }
  }

  TempDir tmp_;
  std::string version_, target_;
};

TEST(RestoreRulesTest, RestoredNames) {
  struct Case {
    std::string Name;
    int N;
    std::string Want;
  } cases[] = {
      {"a.txt", 1, "a (restored).txt"},
      {"a.txt", 2, "a (restored 2).txt"},
      {"archive.tar.gz", 1, "archive.tar (restored).gz"},
      {".bashrc", 1, ".bashrc (restored)"},
      {"README", 1, "README (restored)"},
      {"דוח.pdf", 1, "דוח (restored).pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(restore::RestoredName(c.Name, c.N), c.Want) << c.Name;
  EXPECT_FALSE(restore::ParseConflict("overwrite").ok());
  EXPECT_EQ(restore::ParseConflict("overwrite").error().message(), "unknown conflict choice: overwrite");
  for (const std::string& bad :
       std::vector<std::string>{"/a", "a/", "a//b", "a/../b", ".", "..", std::string("a\0b", 3)}) {
    EXPECT_FALSE(restore::CleanRelPath(bad)) << bad;
  }
  EXPECT_TRUE(restore::CleanRelPath(""));
  EXPECT_TRUE(restore::CleanRelPath("a/.b/c d"));
}

// The browser's kept readers: the same key gives the same open reader, a
// dropped or changed one is opened afresh, the least recently used goes
// when too many are kept, and a reader still in use stays readable after
// it was let go of.
TEST_F(RestoreTest, KeptReadersAreReusedDroppedAndBounded) {
  WriteText(version_ + "/a.txt", "x");
  restore::KeptReaders kept;
  int opens = 0;
  auto open = [&]() -> Result<restore::VersionReaderPtr> {
    opens++;
    return restore::OpenLocalVersion(version_);
  };
  auto first = kept.Get("v1", open);
  ASSERT_TRUE(first.ok()) << first.error().message();
  auto again = kept.Get("v1", open);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ(opens, 1);

  kept.Drop("v1");
  EXPECT_EQ(kept.Kept(), 0u);
  auto listed = (*first)->ReadDir(Context::Background(), "");  // still open for its user
  ASSERT_TRUE(listed.ok()) << listed.error().message();
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [](const restore::Entry& e) { return e.Name == "a.txt"; }));
  auto fresh = kept.Get("v1", open);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh->get(), first->get());
  EXPECT_EQ(opens, 2);

  for (int i = 2; i <= 5; i++) ASSERT_TRUE(kept.Get("v" + std::to_string(i), open).ok());
  EXPECT_EQ(kept.Kept(), restore::KeptReaders::kMaxKept);
  ASSERT_TRUE(kept.Get("v1", open).ok());  // v1 was the least recently used: opened again
  EXPECT_EQ(opens, 7);

  auto failing = kept.Get("gone", [] { return restore::OpenLocalVersion("/nonexistent/version"); });
  EXPECT_FALSE(failing.ok());
  EXPECT_EQ(kept.Kept(), restore::KeptReaders::kMaxKept);  // a failed open is not kept
}

TEST_F(RestoreTest, ListsOneFolderFoldersFirstWithoutLinks) {
  WriteText(version_ + "/B.txt", "x");
  fs::create_directory(version_ + "/Zdir");
  fs::create_symlink(version_ + "/a.txt", version_ + "/link.txt");
  fs::create_directory_symlink(version_ + "/d", version_ + "/linkdir");
  auto reader = Reader();
  auto entries = reader->ReadDir(Context::Background(), "");
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  restore::SortForBrowsing(*entries);
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(e.Name + (e.IsDir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"d/", "Zdir/", "a.txt", "B.txt"}));
  EXPECT_EQ((*entries)[2].Size, 9);
  EXPECT_EQ((*entries)[2].ModTime.Unix(), kStoredTime);
  EXPECT_EQ((*entries)[2].Mode, 0640u);
  // A folder reached through a link is not read.
  EXPECT_TRUE(IsNotExist(reader->ReadDir(Context::Background(), "linkdir").error()));
  EXPECT_TRUE(IsNotExist(reader->Stat(Context::Background(), "link.txt").error()));
  EXPECT_FALSE(reader->OpenRead(Context::Background(), "link.txt").ok());
}

TEST_F(RestoreTest, MissingVersionFolder) {
  auto r = restore::OpenLocalVersion(tmp_ / "gone");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "version folder not found: " + (tmp_ / "gone"));
  auto reader = Reader();
  auto plan = restore::BuildPlan(Context::Background(), *reader, {"nope.txt"}, target_, restore::Conflict::kSkip);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(), "not in this version: nope.txt");
}

// Each conflict choice against the same target: a.txt differs, d/b.txt is
// the same, d/e/c.bin is new.
TEST_F(RestoreTest, ConflictChoices) {
  struct Case {
    restore::Conflict Conflict;
    int64_t Files, Replaced, KeptBoth, Skipped;
    std::string ATxt, ARestored;  // content of a.txt and of "a (restored).txt" afterwards ("" = absent)
  } cases[] = {
      {restore::Conflict::kReplace, 2, 1, 0, 0, "new alpha", ""},
      {restore::Conflict::kKeepBoth, 2, 0, 1, 0, "old", "new alpha"},
      {restore::Conflict::kSkip, 1, 0, 0, 1, "old", ""},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh target for each case
    fs::remove_all(target_);
    WriteText(target_ + "/a.txt", "old");
    WriteText(target_ + "/d/b.txt", "bravo");
    SetTimeAndMode(target_ + "/d/b.txt", kStoredTime, 0644);
    const auto before = Snapshot(version_);

    auto [plan, result] = Restore(c.Conflict);
    SCOPED_TRACE(static_cast<int>(c.Conflict));
    EXPECT_EQ(plan.Files, c.Files);
    EXPECT_EQ(plan.Replaced, c.Replaced);
    EXPECT_EQ(plan.KeptBoth, c.KeptBoth);
    EXPECT_EQ(plan.Skipped, c.Skipped);
    EXPECT_EQ(plan.Unchanged, 1);
    EXPECT_EQ(plan.FirstReplaced, c.Replaced ? std::vector<std::string>{"a.txt"} : std::vector<std::string>{});
    EXPECT_EQ(result.Status, "success");
    EXPECT_EQ(result.FilesCopied, c.Files);

    EXPECT_EQ(ReadText(target_ + "/a.txt"), c.ATxt);
    EXPECT_EQ(fs::exists(target_ + "/a (restored).txt"), !c.ARestored.empty());
    if (!c.ARestored.empty()) {
      EXPECT_EQ(ReadText(target_ + "/a (restored).txt"), c.ARestored);
      EXPECT_EQ(StatOf(target_ + "/a (restored).txt").Mode, 0640u);
    }
    if (c.Conflict == restore::Conflict::kReplace) {
      EXPECT_EQ(StatOf(target_ + "/a.txt").Mtime, kStoredTime);
      EXPECT_EQ(StatOf(target_ + "/a.txt").Mode, 0640u);
    }
    // The new file and its new folder carry the stored time and bits; the
    // unchanged file was not touched.
    EXPECT_EQ(ReadText(target_ + "/d/e/c.bin"), std::string(300000, 'c'));
    EXPECT_EQ(StatOf(target_ + "/d/e/c.bin").Mtime, kStoredTime);
    EXPECT_EQ(StatOf(target_ + "/d/e/c.bin").Mode, 0755u);
    EXPECT_EQ(StatOf(target_ + "/d/e").Mode, 0750u);
    EXPECT_EQ(StatOf(target_ + "/d/b.txt").Mode, 0644u);
    ExpectNoTemporaryFiles();
    EXPECT_EQ(Snapshot(version_), before);
  }
}

TEST_F(RestoreTest, KeepBothFindsAFreeName) {
  WriteText(target_ + "/a (restored).txt", "earlier restore");
  auto [plan, result] = Restore(restore::Conflict::kKeepBoth, {"a.txt"});
  ASSERT_EQ(plan.Items.size(), 1u);
  EXPECT_EQ(plan.Items[0].TargetRel, "a (restored 2).txt");
  EXPECT_EQ(ReadText(target_ + "/a (restored 2).txt"), "new alpha");
  EXPECT_EQ(ReadText(target_ + "/a (restored).txt"), "earlier restore");
}

// A link at the target is never written through nor replaced: as the file
// itself it blocks a replacement, as a folder on the way it fails the file.
TEST_F(RestoreTest, LinksAtTheTargetAreNeverFollowed) {
  const std::string outside = tmp_ / "outside";
  WriteText(outside + "/secret.txt", "keep me");
  fs::remove(target_ + "/a.txt");
  fs::create_symlink(outside + "/secret.txt", target_ + "/a.txt");
  fs::remove_all(target_ + "/d");
  fs::create_directory_symlink(outside, target_ + "/d");
  const auto outside_before = Snapshot(outside);

  fs::create_directories(tmp_ / "logs");
  auto log = backup::OpenRunLog(tmp_ / "logs", "run-links");
  ASSERT_TRUE(log.ok());
  auto [plan, result] = Restore(restore::Conflict::kReplace, {""}, log->get());
  (void)(*log)->Close();
  EXPECT_EQ(plan.BlockedFiles.size(), 1u);
  EXPECT_EQ(result.FilesCopied, 0);
  EXPECT_EQ(result.FilesSkipped, 3);  // a.txt blocked, d/b.txt and d/e/c.bin behind the link
  EXPECT_EQ(result.Status, "failed");
  EXPECT_EQ(Snapshot(outside), outside_before);
  EXPECT_TRUE(fs::is_symlink(target_ + "/a.txt"));
  EXPECT_TRUE(fs::is_symlink(target_ + "/d"));

  auto parsed = backup::ParseRunLog((*log)->path());
  ASSERT_TRUE(parsed.Entries.has_value());
  std::map<std::string, std::string> errors;
  for (auto& e : *parsed.Entries) {
    if (e.Event == "skip") errors[e.Path] = e.Error;
  }
  EXPECT_EQ(errors["a.txt"], "target is a symbolic link");
  EXPECT_NE(errors["d/b.txt"].find("symbolic link"), std::string::npos) << errors["d/b.txt"];

  // Keeping both puts the copy beside the link and leaves the link alone.
  auto [plan2, result2] = Restore(restore::Conflict::kKeepBoth, {"a.txt"});
  EXPECT_EQ(result2.FilesCopied, 1);
  EXPECT_EQ(ReadText(target_ + "/a (restored).txt"), "new alpha");
  EXPECT_EQ(ReadText(outside + "/secret.txt"), "keep me");
}

TEST_F(RestoreTest, CancelStopsAndLeavesOnlyWholeFiles) {
  for (int i = 0; i < 40; i++) WriteText(version_ + "/many/f" + std::to_string(i), std::string(64 << 10, 'x'));
  auto reader = Reader();
  auto plan = restore::BuildPlan(Context::Background(), *reader, {"many"}, target_, restore::Conflict::kReplace);
  ASSERT_TRUE(plan.ok());
  auto target = restore::TargetDir::Open(target_);
  ASSERT_TRUE(target.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<int> events{0};
  restore::RunOptions opts;
  opts.Workers = 2;
  opts.ThrottleBytesPerSec = 256 << 10;  // about ten seconds for the whole plan
  opts.OnProgress = [&, cancel = cancel](const backup::ProgressEvent& ev) {
    EXPECT_EQ(ev.Phase, "exec");
    if (++events == 3) cancel();
  };
  auto result = restore::Run(ctx, *reader, **target, *plan, opts);
  EXPECT_EQ(result.Status, "cancelled");
  EXPECT_EQ(result.Error, "context canceled");
  EXPECT_LT(result.FilesCopied, 40);
  for (auto& e : fs::directory_iterator(target_ + "/many")) {
    EXPECT_EQ(fs::file_size(e.path()), 64u << 10) << e.path();
  }
  ExpectNoTemporaryFiles();
}

TEST_F(RestoreTest, VerifiedCopiesAndTargetChecks) {
  auto reader = Reader();
  auto plan =
      restore::BuildPlan(Context::Background(), *reader, {"d"}, target_ + "/fresh/place", restore::Conflict::kSkip);
  ASSERT_TRUE(plan.ok());
  auto target = restore::TargetDir::Open(target_ + "/fresh/place");
  ASSERT_TRUE(target.ok());
  restore::RunOptions opts;
  opts.Verify = true;
  auto result = restore::Run(Context::Background(), *reader, **target, *plan, opts);
  EXPECT_EQ(result.Status, "success");
  EXPECT_EQ(ReadText(target_ + "/fresh/place/d/e/c.bin"), std::string(300000, 'c'));

  EXPECT_EQ(restore::CheckWritable("/proc/1/restore-here").message(),
            "target folder is not writable: /proc/1/restore-here");
  EXPECT_EQ(restore::CheckWritable(version_ + "/a.txt/x").message(), "target is not a folder: " + version_ + "/a.txt");
}

// ---- the App's commands ----

const std::string kCurrent = "\xD7\xA0\xD7\x95\xD7\x9B\xD7\x97\xD7\x99";  // נוכחי

class RestoreAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(i18n::InitFS(i18n::EmbeddedLocales())); }
  void SetUp() override {
    setenv("XDG_CONFIG_HOME", cfg_.path().c_str(), 1);
    setenv("QUILLSTOW_SECRET_SERVICE", "off", 1);
    app_ = app::App::NewApp(backup::NewEngine([] { return platform::LogsDir(); }));
    app_->startup(&shell_);
    WriteText(work_ / "src/a.txt", "alpha");
    WriteText(work_ / "src/docs/b.txt", "bravo");
    auto job = app_->CreateJob("Docs");
    ASSERT_TRUE(job.ok());
    app::BranchUpdate u;
    u.ID = job->Branches.at(0).ID;
    u.Name = kCurrent;
    u.SourcePath = work_ / "src";
    u.DestType = "local";
    u.DestPath = work_ / "dst";
    auto b = app_->UpdateBranch(u);
    ASSERT_TRUE(b.ok()) << b.error().message();
    branch_ = *b;
    ASSERT_TRUE(app_->StartBackup(branch_.ID, true).ok());
    ASSERT_TRUE(shell_.WaitFor("backup:finished").has_value());
    app_->WaitBackground();
  }
  void TearDown() override {
    app_->shutdown(&shell_);
    app_.reset();
  }
  restore::Request Req(std::vector<std::string> paths, std::string target, std::string conflict = "replace") {
    return restore::Request{branch_.ID, std::move(paths), std::move(target), std::move(conflict)};
  }

  TempDir cfg_, work_;
  FakeShell shell_;
  std::unique_ptr<app::App> app_;
  store::Branch branch_;
};

TEST_F(RestoreAppTest, ListPreviewAndRestoreIntoAnotherFolder) {
  auto listing = app_->ListVersionDir(branch_.ID, "");
  ASSERT_TRUE(listing.ok()) << listing.error().message();
  ASSERT_EQ(listing->Entries.size(), 2u);
  EXPECT_EQ(listing->Entries[0].Name, "docs");
  EXPECT_TRUE(listing->Entries[0].IsDir);
  Json j = restore::ToJson(*listing);
  EXPECT_EQ(j["entries"][1]["name"], "a.txt");
  EXPECT_EQ(j["entries"][1]["size"], 5);
  EXPECT_EQ(app_->ListVersionDir(branch_.ID, "docs")->Entries.at(0).Name, "b.txt");
  EXPECT_EQ(app_->ListVersionDir(branch_.ID, "../x").error().message(), "invalid path: ../x");

  const std::string out = work_ / "restored";
  WriteText(out + "/a.txt", "changed");
  auto preview = app_->PreviewRestore(Req({"a.txt", "docs"}, out));
  ASSERT_TRUE(preview.ok()) << preview.error().message();
  EXPECT_EQ(preview->Files, 2);
  EXPECT_EQ(preview->Bytes, 10);
  EXPECT_EQ(preview->Replaced, 1);
  EXPECT_EQ(restore::ToJson(*preview)["firstReplaced"], Json::array({"a.txt"}));
  EXPECT_EQ(ReadText(out + "/a.txt"), "changed");  // a preview writes nothing
  EXPECT_FALSE(fs::exists(out + "/docs"));

  auto run = app_->StartRestore(Req({"a.txt", "docs"}, out));
  ASSERT_TRUE(run.ok()) << run.error().message();
  EXPECT_EQ(run->Kind, "restore");
  auto finished = shell_.WaitFor("restore:finished");
  ASSERT_TRUE(finished.has_value());
  app_->WaitBackground();
  EXPECT_EQ(finished->Data["status"], "success");
  EXPECT_EQ(finished->Data["kind"], "restore");
  EXPECT_EQ(finished->Data["filesCopied"], 2);
  EXPECT_EQ(ReadText(out + "/a.txt"), "alpha");
  EXPECT_EQ(ReadText(out + "/docs/b.txt"), "bravo");
  EXPECT_EQ(StatOf(out + "/docs/b.txt").Mtime, StatOf(work_ / "src/docs/b.txt").Mtime);
  EXPECT_FALSE(shell_.EventsNamed("restore:started").empty());
  EXPECT_FALSE(shell_.EventsNamed("restore:progress").empty());
  EXPECT_FALSE(app_->IsRestoreRunning(branch_.ID));

  // History: the restore is a run of its own kind, with its log; the
  // branch's last backup status is untouched.
  auto bundle = app_->GetBranchLogBundle(branch_.ID, run->ID);
  ASSERT_TRUE(bundle.ok());
  ASSERT_EQ(bundle->Runs.size(), 2u);
  EXPECT_EQ(bundle->Runs[0].Kind, "restore");
  EXPECT_EQ(bundle->Runs[1].Kind, "backup");
  ASSERT_TRUE(bundle->Entries.has_value());
  int copies = 0;
  for (auto& e : *bundle->Entries) copies += e.Event == "copy";
  EXPECT_EQ(copies, 2);
  EXPECT_EQ(app_->GetBranch(branch_.ID)->LastStatus, "success");
  auto notes = shell_.Notes();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().first, i18n::T("Restore finished"));
  EXPECT_EQ(notes.back().second, kCurrent + " \xE2\x80\x94 success");
}

// A restore whose outcome cannot be written to the database (a trigger
// refuses it, as a full disk would) says so in the log and with an event the
// page shows.
TEST_F(RestoreAppTest, AnOutcomeThatCannotBeRecordedIsShown) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(platform::DBPath()->c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db,
                           "CREATE TRIGGER refuse_outcome BEFORE UPDATE OF finished_at ON backup_runs WHEN "
                           "NEW.kind = 'restore' BEGIN SELECT RAISE(ABORT, 'database is locked'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto run = app_->StartRestore(Req({"a.txt"}, work_ / "restored"));
  ASSERT_TRUE(run.ok()) << run.error().message();
  auto finished = shell_.WaitFor("restore:finished");
  ASSERT_TRUE(finished.has_value());
  app_->WaitBackground();
  EXPECT_EQ(finished->Data["status"], "success");
  EXPECT_EQ(ReadText(work_ / "restored/a.txt"), "alpha");
  const std::string line = "the outcome of the restore could not be recorded: database is locked";
  auto shown = shell_.EventsNamed("record:failed");
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Data["branchId"], branch_.ID);
  EXPECT_EQ(shown[0].Data["error"], line);
  const auto logs = shell_.Logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), line), logs.end());
}

// While a restore reads a version, nothing may write that version's folder:
// a backup or fork of it waits until the restore has ended.
TEST_F(RestoreAppTest, BackupsAndForksWaitForTheRestore) {
  WriteText(work_ / "src/big.bin", std::string(512 * 1024, 'x'));
  ASSERT_TRUE(app_->StartBackup(branch_.ID, true).ok());
  ASSERT_TRUE(shell_.WaitFor("backup:finished", 2).has_value());
  app_->WaitBackground();
  app::BranchUpdate u;
  u.ID = branch_.ID;
  u.Name = kCurrent;
  u.SourcePath = work_ / "src";
  u.DestType = "local";
  u.DestPath = work_ / "dst";
  u.ThrottleBytesPerSec = 64 * 1024;  // the restore takes seconds
  ASSERT_TRUE(app_->UpdateBranch(u).ok());

  auto run = app_->StartRestore(Req({"big.bin"}, work_ / "restored"));
  ASSERT_TRUE(run.ok()) << run.error().message();
  auto backup = app_->StartBackup(branch_.ID, true);
  ASSERT_FALSE(backup.ok());
  EXPECT_EQ(backup.error().message(), "restore already running");
  auto fork = app_->ForkBranch(branch_.ID, "v1", "", "");
  ASSERT_FALSE(fork.ok());
  EXPECT_EQ(fork.error().message(), "restore already running");

  app_->CancelRestore(branch_.ID);
  ASSERT_TRUE(shell_.WaitFor("restore:finished").has_value());
  app_->WaitBackground();
  EXPECT_TRUE(app_->StartBackup(branch_.ID, true).ok());
  ASSERT_TRUE(shell_.WaitFor("backup:finished", 3).has_value());
  app_->WaitBackground();
}

TEST_F(RestoreAppTest, RestoreToTheOriginalPlaces) {
  fs::remove(work_ / "src/docs/b.txt");
  auto run = app_->StartRestore(Req({"docs/b.txt"}, "", "skip"));
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_TRUE(shell_.WaitFor("restore:finished").has_value());
  app_->WaitBackground();
  EXPECT_EQ(ReadText(work_ / "src/docs/b.txt"), "bravo");
}

TEST_F(RestoreAppTest, ClearErrors) {
  const std::string current = branch_.DestPath;
  struct Case {
    restore::Request Req;
    std::string Want;
  } cases[] = {
      {Req({"a.txt"}, current + "/sub"), "target is inside the backup"},
      {Req({"a.txt"}, current), "target is inside the backup"},
      {Req({"a.txt"}, "/proc/1/x"), "target folder is not writable: /proc/1/x"},
      {Req({"a.txt"}, "relative/place"), "target folder must be an absolute path: relative/place"},
      {Req({}, work_ / "out"), "nothing selected to restore"},
      {Req({"a.txt"}, work_ / "out", "merge"), "unknown conflict choice: merge"},
      {Req({"zzz"}, work_ / "out"), "not in this version: zzz"},
  };
  for (const auto& c : cases) {
    auto p = app_->PreviewRestore(c.Req);
    ASSERT_FALSE(p.ok()) << c.Want;
    EXPECT_EQ(p.error().message(), c.Want);
    EXPECT_FALSE(app_->StartRestore(c.Req).ok()) << c.Want;
  }
  // The backup folder lies inside the target: restoring the whole
  // destination root would write into it.
  auto whole = app_->PreviewRestore(Req({"a.txt"}, work_ / "dst"));
  EXPECT_TRUE(whole.ok()) << whole.error().message();

  // A version whose folder is gone.
  fs::rename(current, current + ".moved");
  EXPECT_EQ(app_->ListVersionDir(branch_.ID, "").error().message(), "version folder not found: " + current);
  EXPECT_EQ(app_->PreviewRestore(Req({"a.txt"}, work_ / "out")).error().message(),
            "version folder not found: " + current);
  EXPECT_TRUE(app_->GetRuns(branch_.ID)->size() == 1);  // no restore run was recorded
}

// ---- over SFTP (the test sshd; needs root to create its accounts) ----

struct Sshd {
  int Port = 0;
  std::string Dir;
};
Sshd g_sshd;

class SshdUp : public ::testing::Environment {
  static std::string Script() { return std::string(QS_SOURCE_DIR) + "/tools/sshd-test-server.sh"; }
  void SetUp() override {
    if (geteuid() != 0) return;
    char tmpl[] = "/tmp/qs-restore-sshd-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    g_sshd.Dir = tmpl;
    FILE* p = popen((Script() + " start " + g_sshd.Dir).c_str(), "r");
    if (!p) return;
    char buf[64] = {0};
    if (fgets(buf, sizeof buf, p)) g_sshd.Port = std::atoi(buf);
    if (pclose(p) != 0) g_sshd.Port = 0;
  }
  void TearDown() override {
    if (g_sshd.Dir.empty()) return;
    std::system((Script() + " stop " + g_sshd.Dir + " >/dev/null 2>&1").c_str());
    fs::remove_all(g_sshd.Dir);
  }
};
const auto* g_sshd_env = ::testing::AddGlobalTestEnvironment(new SshdUp);

TEST_F(RestoreTest, FromSftpVersion) {
  if (g_sshd.Port == 0 && geteuid() == 0) FAIL() << "the test sshd did not start";
  if (g_sshd.Port == 0) GTEST_SKIP() << "the test sshd needs root";
  struct passwd* pw = getpwnam("qstest");
  ASSERT_NE(pw, nullptr);
  const std::string remote_root = "qs-restore-" + std::to_string(getpid());
  const std::string abs = std::string(pw->pw_dir) + "/" + remote_root;
  fs::copy(version_, abs, fs::copy_options::recursive);
  for (auto rel : {"a.txt", "d/b.txt", "d/e/c.bin"}) {
    SetTimeAndMode(abs + "/" + rel, kStoredTime, StatOf(version_ + "/" + rel).Mode);
  }
  // The server reads as the test account.
  for (auto& e : fs::recursive_directory_iterator(abs)) ASSERT_EQ(lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(lchown(abs.c_str(), pw->pw_uid, pw->pw_gid), 0);
  const auto before = Snapshot(abs);

  remote::ConnectOptions co;
  co.KnownHostsPath = tmp_ / "known_hosts";
  auto connect = [&] {
    auto c = remote::Connect({"127.0.0.1", g_sshd.Port, "qstest", "qstest-pass", "."}, co);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return std::move(c).value();
  };
  auto missing = restore::OpenSftpVersion(connect(), remote_root + "-gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "version folder not found: " + remote_root + "-gone");

  auto reader = restore::OpenSftpVersion(connect(), remote_root);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  auto top = (*reader)->ReadDir(Context::Background(), "");
  ASSERT_TRUE(top.ok());
  restore::SortForBrowsing(*top);
  ASSERT_EQ(top->size(), 2u);
  EXPECT_EQ((*top)[0].Name, "d");
  EXPECT_EQ((*top)[1].ModTime.Unix(), kStoredTime);

  auto plan = restore::BuildPlan(Context::Background(), **reader, {""}, target_, restore::Conflict::kKeepBoth);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  auto target = restore::TargetDir::Open(target_);
  ASSERT_TRUE(target.ok());
  restore::RunOptions opts;
  opts.Verify = true;
  auto result = restore::Run(Context::Background(), **reader, **target, *plan, opts);
  (void)(*reader)->Close();
  EXPECT_EQ(result.Status, "success") << result.Error;
  EXPECT_EQ(result.FilesCopied, 2);
  EXPECT_EQ(ReadText(target_ + "/a (restored).txt"), "new alpha");
  EXPECT_EQ(ReadText(target_ + "/a.txt"), "old");
  EXPECT_EQ(ReadText(target_ + "/d/e/c.bin"), std::string(300000, 'c'));
  EXPECT_EQ(StatOf(target_ + "/d/e/c.bin").Mtime, kStoredTime);
  EXPECT_EQ(StatOf(target_ + "/d/e/c.bin").Mode, 0755u);
  EXPECT_EQ(Snapshot(abs), before);
  fs::remove_all(abs);
}

// Small files are read from the server in groups; what comes back is the
// file as the server holds it when it is copied, also when it changed
// since the plan was made (grown, shrunk, gone), at the size limit of a
// group read and just past it, and for groups of mixed sizes.
TEST_F(RestoreTest, SmallFilesFromSftpAreCopiedAsTheServerHoldsThem) {
  if (g_sshd.Port == 0 && geteuid() == 0) FAIL() << "the test sshd did not start";
  if (g_sshd.Port == 0) GTEST_SKIP() << "the test sshd needs root";
  struct passwd* pw = getpwnam("qstest");
  ASSERT_NE(pw, nullptr);
  const std::string remote_root = "qs-restore-small-" + std::to_string(getpid());
  const std::string abs = std::string(pw->pw_dir) + "/" + remote_root;
  const size_t limit = remote::SFTPClient::kMaxFetchSize;
  std::map<std::string, std::string> files = {
      {"s/empty", ""},
      {"s/one", "x"},
      {"s/edge", std::string(limit, 'e')},
      {"s/past-edge", std::string(limit + 1, 'p')},
      {"s/grows", "short"},
      {"s/shrinks", "a much longer text"},
      {"s/gone", "bye"},
  };
  for (int i = 0; i < 40; i++)
    files["many/f" + std::to_string(i)] = std::string(i * 97, static_cast<char>('a' + i % 26));
  for (const auto& [rel, text] : files) WriteText(abs + "/" + rel, text);
  for (auto& e : fs::recursive_directory_iterator(abs)) ASSERT_EQ(lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(lchown(abs.c_str(), pw->pw_uid, pw->pw_gid), 0);

  remote::ConnectOptions co;
  co.KnownHostsPath = tmp_ / "known_hosts";
  auto conn = remote::Connect({"127.0.0.1", g_sshd.Port, "qstest", "qstest-pass", "."}, co);
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto reader = restore::OpenSftpVersion(std::move(conn).value(), remote_root);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  const std::string into = tmp_ / "small-target";
  auto plan = restore::BuildPlan(Context::Background(), **reader, {""}, into, restore::Conflict::kReplace);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  ASSERT_EQ(plan->Files, static_cast<int64_t>(files.size()));

  // The server's copy changes between the plan and the run.
  files["s/grows"] = "short, and then a good deal longer";
  files["s/shrinks"] = "tiny";
  WriteText(abs + "/s/grows", files["s/grows"]);
  WriteText(abs + "/s/shrinks", files["s/shrinks"]);
  fs::remove(abs + "/s/gone");
  files.erase("s/gone");

  auto target = restore::TargetDir::Open(into);
  ASSERT_TRUE(target.ok());
  restore::RunOptions opts;
  opts.Verify = true;
  auto result = restore::Run(Context::Background(), **reader, **target, *plan, opts);
  (void)(*reader)->Close();
  EXPECT_EQ(result.Status, "partial");
  EXPECT_EQ(result.FilesCopied, static_cast<int64_t>(files.size()));
  EXPECT_EQ(result.FilesSkipped, 1);
  EXPECT_NE(result.Error.find("s/gone"), std::string::npos) << result.Error;
  // What differs, briefly: "<path>: <bytes> bytes, want <bytes>".
  std::vector<std::string> wrong;
  for (const auto& [rel, text] : files) {
    const std::string got = fs::exists(into + "/" + rel) ? ReadText(into + "/" + rel) : "";
    if (got != text || !fs::exists(into + "/" + rel)) {
      wrong.push_back(rel + ": " + std::to_string(got.size()) + " bytes, want " + std::to_string(text.size()));
    }
  }
  EXPECT_EQ(wrong, std::vector<std::string>());
  EXPECT_FALSE(fs::exists(into + "/s/gone"));
  fs::remove_all(abs);
}

// Through the App: an SFTP version is read without creating anything on
// the server, and its files come back with their times.
TEST_F(RestoreAppTest, FromAnSftpVersionThroughTheApp) {
  if (g_sshd.Port == 0 && geteuid() == 0) FAIL() << "the test sshd did not start";
  if (g_sshd.Port == 0) GTEST_SKIP() << "the test sshd needs root";
  struct passwd* pw = getpwnam("qstest");
  ASSERT_NE(pw, nullptr);
  const std::string root = "qs-restore-app-" + std::to_string(getpid());
  auto job = app_->CreateJob("Remote");
  ASSERT_TRUE(job.ok());
  app::BranchUpdate u;
  u.ID = job->Branches.at(0).ID;
  u.SourcePath = work_ / "src";
  u.DestType = "sftp";
  u.DestPath = root;
  u.SFTPHost = "127.0.0.1";
  u.SFTPPort = g_sshd.Port;
  u.SFTPUser = "qstest";
  u.SFTPPassword = "qstest-pass";
  auto b = app_->UpdateBranch(u);
  ASSERT_TRUE(b.ok()) << b.error().message();
  const std::string version = std::string(pw->pw_dir) + "/" + b->DestPath;
  WriteText(version + "/deep/r.txt", "remote copy");
  SetTimeAndMode(version + "/deep/r.txt", kStoredTime, 0604);
  for (auto& e : fs::recursive_directory_iterator(std::string(pw->pw_dir) + "/" + root)) {
    ASSERT_EQ(lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  }

  auto listing = app_->ListVersionDir(b->ID, "deep");
  ASSERT_TRUE(listing.ok()) << listing.error().message();
  ASSERT_EQ(listing->Entries.size(), 1u);
  EXPECT_EQ(listing->Entries[0].Size, 11);
  const std::string out = work_ / "from-sftp";
  auto run = app_->StartRestore(restore::Request{b->ID, {"deep"}, out, "replace"});
  ASSERT_TRUE(run.ok()) << run.error().message();
  auto finished = shell_.WaitFor("restore:finished");
  ASSERT_TRUE(finished.has_value());
  app_->WaitBackground();
  EXPECT_EQ(finished->Data["status"], "success") << finished->Data.dump();
  EXPECT_EQ(ReadText(out + "/deep/r.txt"), "remote copy");
  EXPECT_EQ(StatOf(out + "/deep/r.txt").Mtime, kStoredTime);
  EXPECT_EQ(StatOf(out + "/deep/r.txt").Mode, 0604u);

  // A version whose folder is gone is reported, and not made again.
  fs::remove_all(version);
  EXPECT_EQ(app_->ListVersionDir(b->ID, "").error().message(), "version folder not found: " + b->DestPath);
  EXPECT_FALSE(fs::exists(version));
  fs::remove_all(std::string(pw->pw_dir) + "/" + root);
}

}  // namespace
