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
#include "restore/journal.h"
#include "restore/past.h"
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

// A whole number of seconds, so a stored time compares exactly with st_mtime. Copies in the
// version and in the target that share this time and their size count as unchanged, which several
// of the plan counts below rest on.
constexpr time_t kStoredTime = 1700000000;  // the backed-up copies' time

// Sets the time first and the bits second, which works because chmod leaves the modification time
// alone. utimensat is told not to follow a link, but chmod does follow one, so callers pass real
// files and folders here. For a folder, call it after its entries are written, since adding an
// entry moves the folder's own time. A failed ASSERT leaves just this helper; the calling test
// runs on.
void SetTimeAndMode(const std::string& path, time_t t, mode_t mode) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

struct Stat {
  time_t Mtime = 0;
  mode_t Mode = 0;
};
// Uses lstat, so a link is described itself and not what it points to. The mask 07777 drops the
// file-type bits, which lets the mode compare directly with a value such as 0640. When the path is
// missing, the check fails and the zeroed struct gives time 0 and mode 0.
Stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_mtime, static_cast<mode_t>(st.st_mode & 07777)};
}

// Every entry below root: path -> content (files), "<dir>" or "-> target"
// (links), with the modification time; for checking that a tree did not
// change.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // The map orders entries by path, so two snapshots compare equal whatever order the folder was
  // walked in. The root itself gets no entry.
  std::map<std::string, std::string> out;
  // By default this iterator does not descend into folders reached through a link, so a tree's
  // snapshot holds what lies in the tree and not the far side of its links.
  for (auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(e.path(), root).string();
    struct stat st {};
    lstat(e.path().c_str(), &st);
    // The link test has to come first: is_directory() on a directory entry follows links, so a
    // link to a folder would otherwise be recorded as "<dir>" and a changed link target would go
    // unseen.
    std::string what = e.is_symlink()     ? "-> " + fs::read_symlink(e.path()).string()
                       : e.is_directory() ? "<dir>"
                                          : ReadText(e.path());
    // The bits are printed in decimal: a.txt from the fixture becomes "new alpha @1700000000
    // m416", as 0640 is 416. A change of content, time or bits therefore shows up as a different
    // string for that path.
    out[rel] = what + " @" + std::to_string(st.st_mtime) + " m" + std::to_string(st.st_mode & 07777);
  }
  return out;
}

// A version folder with three files (a.txt, d/b.txt, d/e/c.bin) and a
// target that already holds a different a.txt and the same d/b.txt.
class RestoreTest : public ::testing::Test {
 protected:
  // The target's a.txt differs from the version's in size (3 bytes against 9). Its d/b.txt has the
  // same size and time but the bits 0644 instead of 0600, and the tests count it as unchanged, so
  // bits alone do not make a file differ for a plan. The time of d/e is set after c.bin is
  // written, because creating the file would move it again.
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

  // Opens a fresh reader at each call and hands it to the caller. The check does not stop the
  // test, since a function that returns a value cannot use ASSERT.
  restore::VersionReaderPtr Reader() {
    auto r = restore::OpenLocalVersion(version_);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return std::move(r).value();
  }

  // Plans and runs a restore of the selection into target_.
  std::pair<restore::Plan, restore::RunResult> Restore(restore::Conflict conflict, std::vector<std::string> sel = {""},
                                                       backup::RunLog* log = nullptr) {
    // Goes through the same steps as a real restore: open the version, plan against the target
    // path, open the target, run the plan. The selection "" stands for the whole version. The log
    // is borrowed and may be null; the caller closes it. The plan is moved into the returned pair
    // only after the run has used it, so callers can compare what was planned with what was done.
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

  // Copies are written under a name that holds ".baktmp" and get their final name when complete,
  // so a name like that after a run means that a copy was left half done. The walk covers the
  // whole target, subfolders too.
  void ExpectNoTemporaryFiles() {
    for (auto& e : fs::recursive_directory_iterator(target_)) {
      EXPECT_EQ(e.path().string().find(".baktmp"), std::string::npos) << e.path();
    }
  }

  TempDir tmp_;
  std::string version_, target_;
};

// The addition goes before the last dot, so "archive.tar.gz" becomes "archive.tar (restored).gz".
// A dot at the very start does not begin an extension, which is why ".bashrc" gets the addition at
// its end. The first copy carries no number; from the second on the number is shown.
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
  // Paths must be relative, with no empty, "." or ".." part and no NUL. The last name is built
  // with its length given, because a plain literal would end at the NUL and leave the valid name
  // "a". The empty path is accepted below: it means the root of the version.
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
  // The opener counts its calls in opens, so the test can tell a reader that was handed out again
  // from one that was opened anew.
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
  // Comparing addresses is sound here because first still holds the old reader. Had it been
  // released, the new one could have been placed at the same address and the check would fail by
  // chance.
  EXPECT_NE(fresh->get(), first->get());
  EXPECT_EQ(opens, 2);

  // v1 is already kept, so v2 to v5 bring the number of keys to five and the opens from 2 to 6.
  // Asking for v1 once more makes 7, which shows that v1 had been let go as the longest unused.
  // This needs a limit of at most four kept readers.
  for (int i = 2; i <= 5; i++) ASSERT_TRUE(kept.Get("v" + std::to_string(i), open).ok());
  EXPECT_EQ(kept.Kept(), restore::KeptReaders::kMaxKept);
  ASSERT_TRUE(kept.Get("v1", open).ok());  // v1 was the least recently used: opened again
  EXPECT_EQ(opens, 7);

  auto failing = kept.Get("gone", [] { return restore::OpenLocalVersion("/nonexistent/version"); });
  EXPECT_FALSE(failing.ok());
  EXPECT_EQ(kept.Kept(), restore::KeptReaders::kMaxKept);  // a failed open is not kept
}

// Link targets are reported as the text stored in the link. A link to a folder has IsDir false, so
// it is sorted among the files and gets no "/" in the names built here.
TEST_F(RestoreTest, ListsOneFolderFoldersFirstLinksAsLinks) {
  WriteText(version_ + "/B.txt", "x");
  fs::create_directory(version_ + "/Zdir");
  fs::create_symlink(version_ + "/a.txt", version_ + "/link.txt");
  fs::create_directory_symlink(version_ + "/d", version_ + "/linkdir");
  auto reader = Reader();
  auto entries = reader->ReadDir(Context::Background(), "");
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  // Folders come first, and within each group letter case is ignored. In plain byte order "Zdir"
  // would stand before "d" and "B.txt" before "a.txt". The indexes used further down refer to this
  // sorted order: 2 is a.txt, with the 9 bytes of "new alpha", while 4 and 5 are the links.
  restore::SortForBrowsing(*entries);
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(e.Name + (e.IsDir ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"d/", "Zdir/", "a.txt", "B.txt", "link.txt", "linkdir"}));
  EXPECT_TRUE((*entries)[4].IsLink);
  EXPECT_EQ((*entries)[4].LinkTarget, version_ + "/a.txt");
  EXPECT_EQ((*entries)[5].LinkTarget, version_ + "/d");
  EXPECT_EQ((*entries)[2].Size, 9);
  EXPECT_EQ((*entries)[2].ModTime.Unix(), kStoredTime);
  EXPECT_EQ((*entries)[2].Mode, 0640u);
  // A folder reached through a link is not read.
  EXPECT_TRUE(IsNotExist(reader->ReadDir(Context::Background(), "linkdir").error()));
  auto link = reader->Stat(Context::Background(), "link.txt");
  ASSERT_TRUE(link.ok()) << link.error().message();
  EXPECT_TRUE(link->IsLink);
  // Stat describes the link, but opening it for reading fails: its content would be that of
  // another file, perhaps one outside the version.
  EXPECT_FALSE(reader->OpenRead(Context::Background(), "link.txt").ok());
}

// The two errors come from different steps. A missing version folder is found when the reader is
// opened, while a selected path that the version lacks is found when the plan is built, before
// anything is written.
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
  // Files counts what is to be written, under whichever name. Each row accounts for the version's
  // three files together with the one unchanged d/b.txt: replacing gives 2 + 1, keeping both gives
  // 2 + 1 with a.txt under another name, and skipping gives 1 written + 1 skipped + 1 unchanged.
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
    // SetUp writes over existing files but removes none, so the target is cleared and filled again
    // by hand. Otherwise the c.bin restored by one case would count as unchanged in the next, and
    // a kept "a (restored).txt" would still be there for the skip case.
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
    // The replaced files are also listed by name, so a question to the user can say which ones
    // would be lost. When nothing is replaced, the list is empty.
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
    // The snapshot holds times and bits too, so this also shows that reading a version changes
    // neither in its folder.
    EXPECT_EQ(Snapshot(version_), before);
  }
}

// The first name to try, "a (restored).txt", is already taken by another file, so the search moves
// on to number 2. The taken file is neither overwritten nor compared with the stored copy.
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
  // The two links stand at different places of a path. The one at a.txt is the last part, so the
  // entry itself is in the way; the one at "d" is a folder on the way to two files, and following
  // it would write them into outside.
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
  // The plan blocks a.txt alone. The two files below "d" are not among its blocked files; the run
  // meets the link when it goes to write them and skips them there. That is why the run reports
  // three skipped files against one blocked in the plan, and with nothing copied its status is
  // "failed".
  EXPECT_EQ(plan.BlockedFiles.size(), 1u);
  EXPECT_EQ(result.FilesCopied, 0);
  EXPECT_EQ(result.FilesSkipped, 3);  // a.txt blocked, d/b.txt and d/e/c.bin behind the link
  EXPECT_EQ(result.Status, "failed");
  EXPECT_EQ(Snapshot(outside), outside_before);
  EXPECT_TRUE(fs::is_symlink(target_ + "/a.txt"));
  EXPECT_TRUE(fs::is_symlink(target_ + "/d"));

  // The log is read back only after it was closed above, so that its entries are complete on disk.
  // Each file that was not written has a "skip" entry with the reason, which the map below looks
  // up by path.
  auto parsed = backup::ParseRunLog((*log)->path());
  ASSERT_TRUE(parsed.Entries.has_value());
  std::map<std::string, std::string> errors;
  for (auto& e : *parsed.Entries) {
    if (e.Event == "skip") errors[e.Path] = e.Error;
  }
  EXPECT_EQ(errors["a.txt"], "target is a symbolic link");
  // Only a part of the message is compared here, as the link in the way is the folder and not the
  // file the entry is about.
  EXPECT_NE(errors["d/b.txt"].find("symbolic link"), std::string::npos) << errors["d/b.txt"];

  // Keeping both puts the copy beside the link and leaves the link alone.
  auto [plan2, result2] = Restore(restore::Conflict::kKeepBoth, {"a.txt"});
  EXPECT_EQ(result2.FilesCopied, 1);
  EXPECT_EQ(ReadText(target_ + "/a (restored).txt"), "new alpha");
  EXPECT_EQ(ReadText(outside + "/secret.txt"), "keep me");
}

TEST_F(RestoreTest, CancelStopsAndLeavesOnlyWholeFiles) {
  // 40 files of 64 KiB make 2560 KiB, which at 256 KiB per second takes ten seconds. The cancel at
  // the third progress event therefore comes long before the end.
  for (int i = 0; i < 40; i++) WriteText(version_ + "/many/f" + std::to_string(i), std::string(64 << 10, 'x'));
  auto reader = Reader();
  auto plan = restore::BuildPlan(Context::Background(), *reader, {"many"}, target_, restore::Conflict::kReplace);
  ASSERT_TRUE(plan.ok());
  auto target = restore::TargetDir::Open(target_);
  ASSERT_TRUE(target.ok());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Atomic, because the run uses two workers and the callback may be called from more than one
  // thread. Testing for exactly 3 calls cancel once, however many events follow.
  std::atomic<int> events{0};
  restore::RunOptions opts;
  opts.Workers = 2;
  opts.ThrottleBytesPerSec = 256 << 10;  // about ten seconds for the whole plan
  // The name cancel comes from a structured binding, which a lambda cannot capture by reference in
  // C++17. The capture with an initializer makes a copy of it instead.
  opts.OnProgress = [&, cancel = cancel](const backup::ProgressEvent& ev) {
    EXPECT_EQ(ev.Phase, "exec");
    if (++events == 3) cancel();
  };
  auto result = restore::Run(ctx, *reader, **target, *plan, opts);
  EXPECT_EQ(result.Status, "cancelled");
  // A cancel has its own status and carries the context's error text, which keeps it apart from a
  // run that failed.
  EXPECT_EQ(result.Error, "context canceled");
  EXPECT_LT(result.FilesCopied, 40);
  for (auto& e : fs::directory_iterator(target_ + "/many")) {
    // A file under its final name has its full 64 KiB, even when the cancel came in the middle of
    // a copy. What was being written at that moment had a temporary name, and the check below
    // shows that it was removed.
    EXPECT_EQ(fs::file_size(e.path()), 64u << 10) << e.path();
  }
  ExpectNoTemporaryFiles();
}

// The target folder does not exist when the plan is made: planning accepts that and treats the
// files as new. Opening the target creates the missing folders, here both "fresh" and "place".
// With Verify on, the run checks its copies, and the intact ones end in "success".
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

  // The kernel refuses new entries in /proc even to root, so this check holds for the root user
  // that the SFTP tests need, where ordinary permission bits would not stop the write.
  EXPECT_EQ(restore::CheckWritable("/proc/1/restore-here").message(),
            "target folder is not writable: /proc/1/restore-here");
  // When a part on the way is a plain file, the error names that file and not the longer path that
  // was asked for.
  EXPECT_EQ(restore::CheckWritable(version_ + "/a.txt/x").message(), "target is not a folder: " + version_ + "/a.txt");
}

// ---- the App's commands ----

const std::string kCurrent = "\xD7\xA0\xD7\x95\xD7\x9B\xD7\x97\xD7\x99";  // נוכחי
// ForkBranch appends this to the name it is given. The frozen version's folder is then that name
// with the suffix, as the "old" version in a test below, and it lies beside the current folder.
const std::string kForkSuffix = "-\xD7\x94\xD7\xA1\xD7\xAA\xD7\xA2\xD7\xA4\xD7\x95\xD7\xAA";

// Each test starts with an App that has one job, "Docs", whose single branch has been backed up
// once. The version holds a.txt ("alpha") and docs/b.txt ("bravo"). One "backup:finished" event
// and one recorded run thus exist already, which is why later tests wait for the second such event
// and expect one run when no restore was recorded.
class RestoreAppTest : public ::testing::Test {
 protected:
  // Loads the texts once before the first test, since messages and notifications are looked up in
  // them. InitFS returns an error that counts as false when there is none.
  static void SetUpTestSuite() { ASSERT_FALSE(i18n::InitFS(i18n::EmbeddedLocales())); }
  void SetUp() override {
    // The variables must be set before the App is created. XDG_CONFIG_HOME then points the App at
    // a folder of its own, so the test neither reads nor changes the settings of the user who runs
    // it.
    setenv("XDG_CONFIG_HOME", cfg_.path().c_str(), 1);
    setenv("QUILLSTOW_SECRET_SERVICE", "off", 1);
    app_ = app::App::NewApp(backup::NewEngine([] { return platform::LogsDir(); }));
    app_->startup(&shell_);
    WriteText(work_ / "src/a.txt", "alpha");
    WriteText(work_ / "src/docs/b.txt", "bravo");
    auto job = app_->CreateJob("Docs");
    ASSERT_TRUE(job.ok());
    app::BranchUpdate u;
    // A new job already comes with its first branch, so the test sets up that one instead of
    // adding another.
    u.ID = job->Branches.at(0).ID;
    u.Name = kCurrent;
    u.SourcePath = work_ / "src";
    u.DestType = "local";
    u.DestPath = work_ / "dst";
    auto b = app_->UpdateBranch(u);
    ASSERT_TRUE(b.ok()) << b.error().message();
    // Keeps the branch as UpdateBranch returned it and not the values sent. Its DestPath is the
    // folder of this version below the destination, and the tests use it as that folder.
    branch_ = *b;
    ASSERT_TRUE(app_->StartBackup(branch_.ID, true).ok());
    ASSERT_TRUE(shell_.WaitFor("backup:finished").has_value());
    // The event is sent while the job is still winding up, so tests also wait for the background
    // work. After that the branch counts as idle and its records can be looked at.
    app_->WaitBackground();
  }
  void TearDown() override {
    // The App is given the shell by address, so it is shut down with the shell still alive and
    // then destroyed before the shell goes.
    app_->shutdown(&shell_);
    app_.reset();
  }
  // Fills in the fixture's branch and leaves the confirmation empty: such a start is not held to a
  // preview. An empty target stands for the places the files came from.
  restore::Request Req(std::vector<std::string> paths, std::string target, std::string conflict = "replace") {
    return restore::Request{branch_.ID, std::move(paths), std::move(target), std::move(conflict)};
  }

  // Members are destroyed in reverse order, so the folders and the shell, declared before the App,
  // outlive it. Keep this order when adding members the App depends on.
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
  // The path is checked as text before any folder is read, so a way out of the version through
  // ".." is refused as invalid and not reported as missing.
  EXPECT_EQ(app_->ListVersionDir(branch_.ID, "../x").error().message(), "invalid path: ../x");

  const std::string out = work_ / "restored";
  WriteText(out + "/a.txt", "changed");
  auto preview = app_->PreviewRestore(Req({"a.txt", "docs"}, out));
  ASSERT_TRUE(preview.ok()) << preview.error().message();
  // Both files are to be written: a.txt replaces the changed one and docs/b.txt is new. The 10
  // bytes are the five of "alpha" and the five of "bravo", that is, the size of the stored copies
  // and not of the file being replaced.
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
  // Compares with the source file, so it covers the whole way: the backup has to keep the time in
  // the version, and the restore has to set that same time again.
  EXPECT_EQ(StatOf(out + "/docs/b.txt").Mtime, StatOf(work_ / "src/docs/b.txt").Mtime);
  EXPECT_FALSE(shell_.EventsNamed("restore:started").empty());
  EXPECT_FALSE(shell_.EventsNamed("restore:progress").empty());
  EXPECT_FALSE(app_->IsRestoreRunning(branch_.ID));

  // History: the restore is a run of its own kind, with its log; the
  // branch's last backup status is untouched.
  auto bundle = app_->GetBranchLogBundle(branch_.ID, run->ID);
  ASSERT_TRUE(bundle.ok());
  // The runs come newest first, so the restore is at 0 and the fixture's backup at 1. The entries
  // belong to the run whose ID was passed, which is why just the two copies of the restore are
  // counted.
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
    // Opens a second connection to the database the App is using. The busy timeout lets it wait up
    // to five seconds for a lock held by the App, and the block closes it before the restore
    // starts, so it holds no lock later.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(platform::DBPath()->c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    // The trigger fires when finished_at of a restore's row is updated. The row can still be
    // inserted at the start, and backups are not concerned, so the refusal hits just the step that
    // records the outcome. The text given to RAISE comes back as the database's error and ends up
    // at the end of the expected line.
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
  // The restore itself keeps its true status: the files are in place even though the database
  // could not be told. The failure is reported on its own, by an event with the branch and by a
  // line in the log.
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
  // 512 KiB at 64 KiB per second take about eight seconds, which leaves time to try the backup and
  // the fork. The file is backed up before the limit is set, so the backup is not slowed by it.
  WriteText(work_ / "src/big.bin", std::string(512 * 1024, 'x'));
  ASSERT_TRUE(app_->StartBackup(branch_.ID, true).ok());
  ASSERT_TRUE(shell_.WaitFor("backup:finished", 2).has_value());
  app_->WaitBackground();
  app::BranchUpdate u;
  // The update carries the branch's settings as a whole, so name, source and destination are sent
  // again with the values of SetUp and only the limit is new.
  u.ID = branch_.ID;
  u.Name = kCurrent;
  u.SourcePath = work_ / "src";
  u.DestType = "local";
  u.DestPath = work_ / "dst";
  u.ThrottleBytesPerSec = 64 * 1024;  // the restore takes seconds
  ASSERT_TRUE(app_->UpdateBranch(u).ok());

  auto run = app_->StartRestore(Req({"big.bin"}, work_ / "restored"));
  ASSERT_TRUE(run.ok()) << run.error().message();
  // Asked for while the restore is under way, both calls come back at once with an error. They are
  // not queued, so whoever wants the backup has to start it again later, as the test does after
  // the cancel.
  auto backup = app_->StartBackup(branch_.ID, true);
  ASSERT_FALSE(backup.ok());
  EXPECT_EQ(backup.error().message(), "restore already running");
  auto fork = app_->ForkBranch(branch_.ID, "v1", "", "");
  ASSERT_FALSE(fork.ok());
  EXPECT_EQ(fork.error().message(), "restore already running");

  app_->CancelRestore(branch_.ID);
  ASSERT_TRUE(shell_.WaitFor("restore:finished").has_value());
  app_->WaitBackground();
  // Succeeds only because the test waited for the background work above. The finished event is the
  // third one: SetUp, the backup of big.bin and this one.
  EXPECT_TRUE(app_->StartBackup(branch_.ID, true).ok());
  ASSERT_TRUE(shell_.WaitFor("backup:finished", 3).has_value());
  app_->WaitBackground();
}

// One record of what runs answers every start, cancel and question: a
// cancel names the kind of job it stops and stops no other, and it reaches
// a job however early it comes, also before the job's work has begun.
TEST_F(RestoreAppTest, ACancelStopsOnlyTheJobItNamesAndIsNeverTooEarly) {
  // 128 KiB at 64 KiB per second make about two seconds for each job. That is long enough to ask
  // and cancel while it runs, and short enough to let two of the jobs go to their end.
  WriteText(work_ / "src/slow.bin", std::string(128 * 1024, 'x'));
  ASSERT_TRUE(app_->StartBackup(branch_.ID, true).ok());
  ASSERT_TRUE(shell_.WaitFor("backup:finished", 2).has_value());
  app_->WaitBackground();
  app::BranchUpdate u;
  u.ID = branch_.ID;
  u.Name = kCurrent;
  u.SourcePath = work_ / "src";
  u.DestType = "local";
  u.DestPath = work_ / "dst";
  u.ThrottleBytesPerSec = 64 * 1024;  // each job below takes seconds
  ASSERT_TRUE(app_->UpdateBranch(u).ok());

  // A restore under way.
  ASSERT_TRUE(app_->StartRestore(Req({"slow.bin"}, work_ / "restored")).ok());
  EXPECT_TRUE(app_->IsRestoreRunning(branch_.ID));
  EXPECT_FALSE(app_->IsBackupRunning(branch_.ID));
  // The branch is what is taken, not the target folder: a second restore of the same version into
  // another folder is refused as well.
  auto again = app_->StartRestore(Req({"slow.bin"}, work_ / "again"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "restore already running");
  app_->CancelBackup(branch_.ID);  // no backup runs: the restore goes on
  auto restored = shell_.WaitFor("restore:finished");
  ASSERT_TRUE(restored.has_value());
  // A status of "success" is the proof that the cancel for a backup did not reach the restore; had
  // it been taken, the status would be "cancelled".
  EXPECT_EQ(restored->Data["status"], "success");
  app_->WaitBackground();
  EXPECT_FALSE(app_->IsRestoreRunning(branch_.ID));

  // A backup under way.
  WriteText(work_ / "src/slow.bin", std::string(128 * 1024, 'y'));
  ASSERT_TRUE(app_->StartBackup(branch_.ID, true).ok());
  EXPECT_TRUE(app_->IsBackupRunning(branch_.ID));
  EXPECT_FALSE(app_->IsRestoreRunning(branch_.ID));
  auto during = app_->StartRestore(Req({"slow.bin"}, work_ / "again"));
  ASSERT_FALSE(during.ok());
  EXPECT_EQ(during.error().message(), "backup already running");
  app_->CancelRestore(branch_.ID);  // no restore runs: the backup goes on
  auto backed = shell_.WaitFor("backup:finished", 3);
  ASSERT_TRUE(backed.has_value());
  EXPECT_EQ(backed->Data["status"], "success");
  app_->WaitBackground();
  EXPECT_FALSE(app_->IsBackupRunning(branch_.ID));

  // Cancelled the moment they are accepted.
  WriteText(work_ / "src/slow.bin", std::string(128 * 1024, 'z'));
  ASSERT_TRUE(app_->StartBackup(branch_.ID, true).ok());
  // Called right after StartBackup returned, when the job's own work may not have begun. The
  // cancel must be kept for the job from the moment it is accepted, or it would be lost and the
  // backup would end with "success".
  app_->CancelBackup(branch_.ID);
  backed = shell_.WaitFor("backup:finished", 4);
  ASSERT_TRUE(backed.has_value());
  EXPECT_EQ(backed->Data["status"], "cancelled");
  app_->WaitBackground();
  // The target is a folder not used before, so slow.bin has to be copied again. In "restored" the
  // file from the first restore could count as already there.
  ASSERT_TRUE(app_->StartRestore(Req({"slow.bin"}, work_ / "restored-again")).ok());
  app_->CancelRestore(branch_.ID);
  restored = shell_.WaitFor("restore:finished", 2);
  ASSERT_TRUE(restored.has_value());
  EXPECT_EQ(restored->Data["status"], "cancelled");
  app_->WaitBackground();
}

// With no target given, the file goes back below the branch's source folder. "skip" is enough,
// because the file was removed first and nothing stands in its place.
TEST_F(RestoreAppTest, RestoreToTheOriginalPlaces) {
  fs::remove(work_ / "src/docs/b.txt");
  auto run = app_->StartRestore(Req({"docs/b.txt"}, "", "skip"));
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_TRUE(shell_.WaitFor("restore:finished").has_value());
  app_->WaitBackground();
  EXPECT_EQ(ReadText(work_ / "src/docs/b.txt"), "bravo");
}

TEST_F(RestoreAppTest, ClearErrors) {
  // The expected texts are the English ones, so the language is set and not left to the
  // environment of the machine.
  ASSERT_TRUE(app_->SetLanguage("en").ok());
  const std::string current = branch_.DestPath;
  // The message repeats the target as it was typed but names the backup folder by its resolved
  // path, hence canonical() for the folder alone. That call needs the folder to exist, so the
  // cases are built before the folder is renamed at the end of the test.
  auto inside = [&current](const std::string& target) {
    return "The restore target " + target + " lies inside the backup folder " + fs::canonical(current).string() +
           " of the job \"Docs\". Choose a target folder outside every backup.";
  };
  struct Case {
    restore::Request Req;
    std::string Want;
  } cases[] = {
      {Req({"a.txt"}, current + "/sub"), inside(current + "/sub")},
      {Req({"a.txt"}, current), inside(current)},
      {Req({"a.txt"}, "/proc/1/x"), "target folder is not writable: /proc/1/x"},
      {Req({"a.txt"}, "relative/place"), "target folder must be an absolute path: relative/place"},
      {Req({}, work_ / "out"), "nothing selected to restore"},
      {Req({"a.txt"}, work_ / "out", "merge"), "unknown conflict choice: merge"},
      {Req({"zzz"}, work_ / "out"), "not in this version: zzz"},
  };
  // Each request goes through both commands, because a start can come without a preview and has to
  // make the same checks itself. A refused start leaves no run behind, as the count at the end
  // shows.
  for (const auto& c : cases) {
    auto p = app_->PreviewRestore(c.Req);
    ASSERT_FALSE(p.ok()) << c.Want;
    EXPECT_EQ(p.error().message(), c.Want);
    EXPECT_FALSE(app_->StartRestore(c.Req).ok()) << c.Want;
  }
  // The backup folder lies inside the target: restoring the whole
  // destination root would write into it.
  auto whole = app_->PreviewRestore(Req({"a.txt"}, work_ / "dst"));
  // This one is accepted: the selection is a.txt alone, which would land at dst/a.txt, beside the
  // job's folder dst/Docs and not in it. A target around a backup folder is refused only when the
  // selection reaches into that folder.
  EXPECT_TRUE(whole.ok()) << whole.error().message();

  // A version whose folder is gone.
  fs::rename(current, current + ".moved");
  EXPECT_EQ(app_->ListVersionDir(branch_.ID, "").error().message(), "version folder not found: " + current);
  EXPECT_EQ(app_->PreviewRestore(Req({"a.txt"}, work_ / "out")).error().message(),
            "version folder not found: " + current);
  // The one run is the backup made by SetUp.
  EXPECT_TRUE(app_->GetRuns(branch_.ID)->size() == 1);  // no restore run was recorded
}

// A restore never writes into a folder any job owns: another job's
// current folder, its frozen versions and its project folder, this job's
// own, also reached through a link; the error names the job. A target
// around such a folder is refused when the selection would write into it.
TEST_F(RestoreAppTest, TargetsInAnyJobsFoldersAreRefused) {
  // Sets up three jobs: the fixture's "Docs", "Other" with a current and a frozen version, and
  // "docs", whose project folder carries the name of a folder in the fixture's version. That last
  // one makes it possible to write into a backup folder from a target that lies above it.
  ASSERT_TRUE(app_->SetLanguage("en").ok());
  WriteText(work_ / "osrc/o.txt", "other's file");
  auto other = app_->CreateJob("Other");
  ASSERT_TRUE(other.ok());
  app::BranchUpdate u;
  u.ID = other->Branches.at(0).ID;
  u.Name = kCurrent;
  u.SourcePath = work_ / "osrc";
  u.DestType = "local";
  u.DestPath = work_ / "odst";
  ASSERT_TRUE(app_->UpdateBranch(u).ok());
  ASSERT_TRUE(app_->StartBackup(u.ID, true).ok());
  ASSERT_TRUE(shell_.WaitFor("backup:finished", 2).has_value());
  app_->WaitBackground();
  ASSERT_TRUE(app_->ForkBranch(u.ID, "old", "", "").ok());
  // Resolved, because the errors name the owning folder by its real path. The paths built from it
  // below then match the message even if the temporary folder is itself reached through a link.
  const std::string project = fs::canonical(work_ / "odst/Other").string();
  const std::string version = project + "/old" + kForkSuffix;
  const std::string current = project + "/" + kCurrent;
  ASSERT_TRUE(fs::is_directory(version));
  ASSERT_TRUE(fs::is_directory(current));
  fs::create_symlink(current, work_ / "to-other");
  // A job whose project folder is "docs" under work/out.
  auto docs = app_->CreateJob("docs");
  u.ID = docs->Branches.at(0).ID;
  u.DestPath = work_ / "out";
  ASSERT_TRUE(app_->UpdateBranch(u).ok());
  const std::string own_project = fs::canonical(work_ / "dst/Docs").string();

  // Folder is the innermost folder of a job that holds the target. For version + "/deep/er" that
  // is the version and not the project around it, though both contain the target. For a target
  // behind the link "to-other" it is the folder the link leads to, while the message keeps the
  // target as typed.
  struct Case {
    std::vector<std::string> Paths;
    std::string Target, Folder, Job;
  };
  const std::vector<Case> cases = {
      {{"a.txt"}, current, current, "Other"},        {{"a.txt"}, current + "/sub", current, "Other"},
      {{"a.txt"}, version, version, "Other"},        {{"docs"}, version + "/deep/er", version, "Other"},
      {{"a.txt"}, project, project, "Other"},        {{"a.txt"}, work_ / "to-other/x", current, "Other"},
      {{"a.txt"}, own_project, own_project, "Docs"},
  };
  for (const auto& c : cases) {
    const std::string want = "The restore target " + c.Target + " lies inside the backup folder " + c.Folder +
                             " of the job \"" + c.Job + "\". Choose a target folder outside every backup.";
    auto preview = app_->PreviewRestore(Req(c.Paths, c.Target));
    ASSERT_FALSE(preview.ok()) << c.Target;
    EXPECT_EQ(preview.error().message(), want);
    auto run = app_->StartRestore(Req(c.Paths, c.Target));
    ASSERT_FALSE(run.ok()) << c.Target;
    EXPECT_EQ(run.error().message(), want);
  }
  // Restoring "docs" into work/out would write into the project folder of
  // the job "docs"; a.txt alone would not.
  const std::string out = fs::canonical(work_ / "out").string();
  // The target itself belongs to no version, but the selected folder "docs" would become out/docs,
  // which is the project folder of the job "docs". The check has to join the target with the
  // selected names to see this; looking at the target alone would let it pass.
  auto into = app_->PreviewRestore(Req({"docs"}, out));
  ASSERT_FALSE(into.ok());
  EXPECT_EQ(into.error().message(), "The restore would write into the backup folder " + out +
                                        "/docs of the job \"docs\", which lies inside the target " + out +
                                        ". Choose another target folder.");
  EXPECT_TRUE(app_->PreviewRestore(Req({"a.txt"}, out)).ok());
  app_->WaitBackground();
  // Checks the folders on disk as well as the messages: neither the previews nor the refused
  // starts wrote the files into them.
  EXPECT_FALSE(fs::exists(current + "/a.txt"));
  EXPECT_FALSE(fs::exists(version + "/a.txt"));
  EXPECT_FALSE(fs::exists(project + "/a.txt"));
  EXPECT_FALSE(fs::exists(out + "/docs/b.txt"));
  EXPECT_EQ(app_->GetRuns(branch_.ID)->size(), 1u);  // no restore was recorded
}

// A version a restore reads is neither deleted nor taken from the records
// (alone or with its job) until the restore has ended; then it may be.
TEST_F(RestoreAppTest, DeletingAVersionThatARestoreReadsIsRefused) {
  // 200 files of 2048 bytes are 400 KiB, which at 32 KiB per second take about twelve seconds. The
  // restore is thus still reading while the deletions are tried.
  for (int i = 0; i < 200; i++) WriteText(work_ / ("src/many/f" + std::to_string(i)), std::string(2048, 'm'));
  ASSERT_TRUE(app_->StartBackup(branch_.ID, true).ok());
  ASSERT_TRUE(shell_.WaitFor("backup:finished", 2).has_value());
  app_->WaitBackground();
  app::BranchUpdate u;
  u.ID = branch_.ID;
  u.Name = kCurrent;
  u.SourcePath = work_ / "src";
  u.DestType = "local";
  u.DestPath = work_ / "dst";
  u.ThrottleBytesPerSec = 32 * 1024;  // the restore of 400 KiB takes seconds
  ASSERT_TRUE(app_->UpdateBranch(u).ok());
  // The fork freezes the branch under its existing ID. The restore started below with the same ID
  // therefore reads a frozen version, the kind that can be deleted.
  ASSERT_TRUE(app_->ForkBranch(branch_.ID, "spring", "", "").ok());
  // A copy is kept, because the folder's path is needed after the branch has been deleted from the
  // records.
  const store::Branch frozen = *app_->GetBranch(branch_.ID);
  ASSERT_EQ(frozen.Status, "frozen");

  auto run = app_->StartRestore(Req({"many"}, work_ / "restored"));
  ASSERT_TRUE(run.ok()) << run.error().message();
  // Both ways are refused: with the files the restore would lose what it reads, and without them
  // the records would lose the version while a run that belongs to it is still going.
  for (bool with_files : {true, false}) {
    Error refused = app_->DeleteBranch(frozen.ID, with_files);
    ASSERT_TRUE(refused) << with_files;
    EXPECT_EQ(refused.message(), "a restore is reading this version; delete it when the restore has ended");
  }
  // Nor does the whole job go meanwhile.
  Error job_refused = app_->DeleteJob(frozen.JobID);
  ASSERT_TRUE(job_refused);
  EXPECT_EQ(job_refused.message(), "a restore is reading this version; delete it when the restore has ended");
  EXPECT_TRUE(app_->GetBranch(frozen.ID).ok());
  size_t files = 0;
  for (auto& e : fs::recursive_directory_iterator(frozen.DestPath)) files += e.is_regular_file();
  // The 200 files plus a.txt and docs/b.txt from SetUp. A deletion that removed some files before
  // it was refused would show up here.
  EXPECT_EQ(files, 202u);

  app_->CancelRestore(frozen.ID);
  auto finished = shell_.WaitFor("restore:finished");
  ASSERT_TRUE(finished.has_value());
  app_->WaitBackground();
  EXPECT_EQ(app_->GetRuns(frozen.ID)->front().ID, run->ID);  // its record stays
  // The very call that was refused above now goes through, as an error that is false means
  // success, and takes the folder with it.
  EXPECT_FALSE(app_->DeleteBranch(frozen.ID, true));
  EXPECT_FALSE(fs::exists(frozen.DestPath));
}

// ---- over SFTP (the test sshd; needs root to create its accounts) ----

struct Sshd {
  int Port = 0;
  std::string Dir;
};
Sshd g_sshd;

// Starts the server once before the first test and stops it after the last. Without root it does
// nothing and the SFTP tests are skipped. With root a failed start leaves the port at 0, which
// those tests report as a failure, so a broken server does not pass unnoticed as a skip.
class SshdUp : public ::testing::Environment {
  static std::string Script() { return std::string(QS_SOURCE_DIR) + "/tools/sshd-test-server.sh"; }
  void SetUp() override {
    if (geteuid() != 0) return;
    // An array and not a pointer to the literal, since mkdtemp writes the chosen name into it.
    char tmpl[] = "/tmp/qs-restore-sshd-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    g_sshd.Dir = tmpl;
    FILE* p = popen((Script() + " start " + g_sshd.Dir).c_str(), "r");
    if (!p) return;
    char buf[64] = {0};
    // The script prints the port on its first line. The port is taken only if the script also ends
    // with exit code 0: pclose waits for it, and any other result puts the port back to 0.
    if (fgets(buf, sizeof buf, p)) g_sshd.Port = std::atoi(buf);
    if (pclose(p) != 0) g_sshd.Port = 0;
  }
  void TearDown() override {
    // Goes by the folder and not by the port, so the stop command also runs when the start failed
    // half way. Nothing was created if the folder is empty.
    if (g_sshd.Dir.empty()) return;
    std::system((Script() + " stop " + g_sshd.Dir + " >/dev/null 2>&1").c_str());
    fs::remove_all(g_sshd.Dir);
  }
};
// Registered by a static initializer, so it is in place before the tests run without a main() of
// its own here. GoogleTest takes ownership of the object and deletes it.
const auto* g_sshd_env = ::testing::AddGlobalTestEnvironment(new SshdUp);

// The test server's host-key fingerprint as ssh-keygen prints it, which the
// App's tests accept as the user would.
std::string TestServerFingerprint() {
  // ssh-keygen prints the key length, the fingerprint and a comment, divided by spaces. From "256
  // SHA256:abc name" the first space is at 3 and the next at 14, so the 10 characters from 4 on
  // are returned: "SHA256:abc". When the command fails or prints nothing, the result is empty.
  FILE* p = popen(("ssh-keygen -l -E sha256 -f " + g_sshd.Dir + "/host_ed25519.pub 2>/dev/null").c_str(), "r");
  if (!p) return "";
  char buf[512] = {0};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  pclose(p);
  const size_t at = out.find(' ');
  return at == std::string::npos ? "" : out.substr(at + 1, out.find(' ', at + 1) - at - 1);
}

TEST_F(RestoreTest, FromSftpVersion) {
  // The order of the two checks matters. As root the server should be there, so its absence fails
  // the test; for another user it cannot be started, and the test is skipped.
  if (g_sshd.Port == 0 && geteuid() == 0) FAIL() << "the test sshd did not start";
  if (g_sshd.Port == 0) GTEST_SKIP() << "the test sshd needs root";
  struct passwd* pw = getpwnam("qstest");
  ASSERT_NE(pw, nullptr);
  // The path is relative, and the server resolves it from the account's home, so the same folder
  // is reached locally as abs. The process ID keeps the folders of test runs going on at once
  // apart.
  const std::string remote_root = "qs-restore-" + std::to_string(getpid());
  const std::string abs = std::string(pw->pw_dir) + "/" + remote_root;
  fs::copy(version_, abs, fs::copy_options::recursive);
  // Copying a tree does not keep the modification times, so they are set again together with the
  // bits. Without this d/b.txt would differ from the target's copy in time and would no longer
  // count as unchanged.
  for (auto rel : {"a.txt", "d/b.txt", "d/e/c.bin"}) {
    SetTimeAndMode(abs + "/" + rel, kStoredTime, StatOf(version_ + "/" + rel).Mode);
  }
  // The server reads as the test account.
  for (auto& e : fs::recursive_directory_iterator(abs)) ASSERT_EQ(lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(lchown(abs.c_str(), pw->pw_uid, pw->pw_gid), 0);
  const auto before = Snapshot(abs);

  remote::ConnectOptions co;
  co.KnownHostsPath = tmp_ / "known_hosts";
  // Each reader takes over the connection it is given, so every open needs a new one.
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
  // The restored a.txt beside the old one, and c.bin. The third file, d/b.txt, is recognized as
  // unchanged from the size and time the server reports, just as with a local version.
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
  // The largest file that is fetched as part of a group. The files "edge" and "past-edge" lie
  // exactly at this size and one byte above it, so both ways of reading are used at the point
  // where they meet.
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
  // The sizes run from 0 to 39 * 97 = 3783 bytes and the letter changes from file to file, so
  // content that ended up under a neighbour's name would differ in length, and in most cases in
  // letter too. With the seven files above, the plan has 47.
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
  // The map is changed along with the server, so it holds what the run should find and not what
  // the plan saw. A reader that trusted the planned sizes would cut "grows" after 5 bytes and wait
  // for more of "shrinks" than there is.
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
  // One file is gone and the other 46 are copied, so the run is neither a success nor a failure.
  // The error names the missing file, and the rest of its group is not held back by it.
  EXPECT_EQ(result.Status, "partial");
  EXPECT_EQ(result.FilesCopied, static_cast<int64_t>(files.size()));
  EXPECT_EQ(result.FilesSkipped, 1);
  EXPECT_NE(result.Error.find("s/gone"), std::string::npos) << result.Error;
  // What differs, briefly: "<path>: <bytes> bytes, want <bytes>".
  std::vector<std::string> wrong;
  for (const auto& [rel, text] : files) {
    // A missing file and an empty one both read as "" here, so existence is asked for separately.
    // It matters for s/empty and many/f0, which have no content.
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
  // The key is accepted before the branch is pointed at this server, since the listing and the
  // restore connect to it and a server with an unknown key would be refused.
  ASSERT_FALSE(app_->TrustHostKey(u.SFTPHost, g_sshd.Port, TestServerFingerprint()));
  auto b = app_->UpdateBranch(u);
  ASSERT_TRUE(b.ok()) << b.error().message();
  const std::string version = std::string(pw->pw_dir) + "/" + b->DestPath;
  // The version is written straight into its folder and no backup is run, so its time and bits are
  // known exactly. 0604 is unlike the bits new files usually get, so finding it on the restored
  // file shows that it was carried over. Everything is then given to the account, as which the
  // server reads.
  WriteText(version + "/deep/r.txt", "remote copy");
  SetTimeAndMode(version + "/deep/r.txt", kStoredTime, 0604);
  for (auto& e : fs::recursive_directory_iterator(std::string(pw->pw_dir) + "/" + root)) {
    ASSERT_EQ(lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  }

  auto listing = app_->ListVersionDir(b->ID, "deep");
  ASSERT_TRUE(listing.ok()) << listing.error().message();
  ASSERT_EQ(listing->Entries.size(), 1u);
  // The 11 bytes of "remote copy".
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
  // Looking at a missing version must not create its folder; an empty folder made on the way would
  // turn a lost version into one that looks intact but holds nothing.
  EXPECT_FALSE(fs::exists(version));
  fs::remove_all(std::string(pw->pw_dir) + "/" + root);
}

// A version on a server that is this machine lives in a folder seen here:
// no restore writes into it (nor into any other folder of that job), also
// when the server's folder is relative to the account's home.
TEST_F(RestoreAppTest, SftpFoldersOnThisMachineAreRefusedAsTargets) {
  if (g_sshd.Port == 0 && geteuid() == 0) FAIL() << "the test sshd did not start";
  if (g_sshd.Port == 0) GTEST_SKIP() << "the test sshd needs root";
  ASSERT_TRUE(app_->SetLanguage("en").ok());
  struct passwd* pw = getpwnam("qstest");
  ASSERT_NE(pw, nullptr);
  const std::string root = "qs-restore-guard-" + std::to_string(getpid());
  auto job = app_->CreateJob("Remote");
  ASSERT_TRUE(job.ok());
  app::BranchUpdate u;
  u.ID = job->Branches.at(0).ID;
  u.SourcePath = work_ / "src";
  u.DestType = "sftp";
  u.DestPath = root;
  // The host is given by name here and by number in the test above. The App has to notice that
  // this server is the machine it runs on, or the folders below would look like ordinary local
  // ones.
  u.SFTPHost = "localhost";
  u.SFTPPort = g_sshd.Port;
  u.SFTPUser = "qstest";
  u.SFTPPassword = "qstest-pass";
  ASSERT_FALSE(app_->TrustHostKey(u.SFTPHost, g_sshd.Port, TestServerFingerprint()));
  auto b = app_->UpdateBranch(u);
  ASSERT_TRUE(b.ok()) << b.error().message();
  // The folder as this machine sees it: the branch's path is relative to the account's home, and
  // the App has to add that home itself to compare it with a local target.
  const std::string project = std::string(pw->pw_dir) + "/" + root + "/Remote";
  const std::string version = project + "/" + kCurrent;
  WriteText(version + "/r.txt", "remote copy");
  for (auto& e : fs::recursive_directory_iterator(std::string(pw->pw_dir) + "/" + root)) {
    ASSERT_EQ(lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid), 0);
  }

  // The branch is part of the case because the folders are protected against any version: the last
  // case restores the fixture's local version into the project folder of the SFTP job.
  struct Case {
    std::string BranchID, Path, Target, Folder;
  };
  const std::vector<Case> cases = {
      // The version into its own folder, as this machine sees it.
      {b->ID, "r.txt", version, version},
      {b->ID, "r.txt", version + "/sub", version},
      // Another job's version into the project folder.
      {branch_.ID, "a.txt", project, project},
  };
  for (const auto& c : cases) {
    auto run = app_->StartRestore(restore::Request{c.BranchID, {c.Path}, c.Target, "replace"});
    ASSERT_FALSE(run.ok()) << c.Target;
    EXPECT_EQ(run.error().message(), "The restore target " + c.Target + " lies inside the backup folder " + c.Folder +
                                         " of the job \"Remote\". Choose a target folder outside every backup.");
  }
  app_->WaitBackground();
  EXPECT_EQ(ReadText(version + "/r.txt"), "remote copy");
  EXPECT_FALSE(fs::exists(version + "/sub"));
  EXPECT_FALSE(fs::exists(project + "/a.txt"));
  // Elsewhere the version restores as usual.
  auto run = app_->StartRestore(restore::Request{b->ID, {"r.txt"}, work_ / "from-sftp", "replace"});
  ASSERT_TRUE(run.ok()) << run.error().message();
  auto finished = shell_.WaitFor("restore:finished");
  ASSERT_TRUE(finished.has_value());
  app_->WaitBackground();
  EXPECT_EQ(finished->Data["status"], "success") << finished->Data.dump();
  fs::remove_all(std::string(pw->pw_dir) + "/" + root);
}

// ---- exactly what was chosen, and nothing left behind ----

TEST(RestoreRulesTest, LongNamesKeptBothFitAFolderEntry) {
  const std::string alef = "\xD7\x90";  // two bytes
  struct Case {
    std::string Name;
    int N;
    std::string WantExt;  // the end the result keeps
  } cases[] = {
      {std::string(250, 'a') + ".txt", 1, " (restored).txt"},
      {std::string(251, 'a') + ".txt", 2, " (restored 2).txt"},
      {std::string(255, 'a'), 1, " (restored)"},
      {"x" + std::string(126, 'b') + ".pdf" + std::string(0, 'c'), 1, " (restored).pdf"},
      {[&] {
         // The letter takes two bytes, so the loop ends at 248 bytes and the name has 252 with its
         // extension. A cut that counted bytes alone could split a letter, which the UTF-8 check
         // below would show.
         std::string n;
         while (n.size() < 247) n += alef;
         return n + ".pdf";
       }(),
       1, " (restored).pdf"},
      {"a." + std::string(250, 'e'), 1, " (restored)"},  // an extension too long to keep
      {std::string(200, 'a') + ".txt", 1, " (restored).txt"},
  };
  for (const auto& c : cases) {
    const std::string got = restore::RestoredName(c.Name, c.N);
    SCOPED_TRACE(c.Name.size());
    EXPECT_LE(got.size(), restore::kNameMax);
    // Must stop the test, because the subtraction on the next line would wrap around for a result
    // shorter than the expected end.
    ASSERT_GE(got.size(), c.WantExt.size());
    EXPECT_EQ(got.substr(got.size() - c.WantExt.size()), c.WantExt);
    EXPECT_TRUE(restore::IsUtf8(got)) << got;
    // What is kept of the name is its beginning.
    const std::string stem = got.substr(0, got.size() - c.WantExt.size());
    EXPECT_EQ(c.Name.compare(0, stem.size(), stem), 0);
    // Works out the length without any cut; 4 is taken off because ".txt" is counted in both the
    // name and the expected end. For the 204-byte name that is 204 + 15 - 4 = 215, which fits, so
    // the result must be exact. For the 254-byte name it would be 265, so it has to be shortened
    // and is left to the checks above.
    if (c.Name.size() + c.WantExt.size() - 4 <= restore::kNameMax && c.WantExt.find(".txt") != std::string::npos) {
      EXPECT_EQ(got, c.Name.substr(0, c.Name.size() - 4) + c.WantExt);  // short enough: nothing cut
    }
  }
}

TEST(RestoreRulesTest, NameBytesTravelAndComeBackAsTheyWere) {
  // The byte form is base64, so lengths of 0 to 3 cover each way the last group can be padded. The
  // others hold bytes that are not UTF-8, a NUL and a letter cut in half, which have to come back
  // unchanged.
  for (const std::string& bytes : std::vector<std::string>{"", "a", "ab", "abc", "bad\xFF.txt", "d\xFE/in\x80.txt",
                                                           std::string("\x00\x01\xC3", 3), "\xD7\x90\xD7"}) {
    auto back = restore::FromWireBytes(restore::WireBytes(bytes));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, bytes);
  }
  // Fixes the exact form the page sees: the usual alphabet with "/" in it, and padding. The 8
  // bytes become 12 characters, the last one "=".
  EXPECT_EQ(restore::WireBytes("bad\xFF.txt"), "YmFk/y50eHQ=");
  // Wrong lengths, padding in the middle or without data, blanks, and two encoded texts joined
  // together are all refused, so that one byte string cannot be written in several ways.
  for (const std::string& bad : std::vector<std::string>{"abc", "a===", "ab=c", "a b ", "====", "YQ==YQ=="}) {
    auto r = restore::FromWireBytes(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "not a valid byte form: " + bad);
  }
  EXPECT_TRUE(restore::IsUtf8("a\\b \xD7\x90"));
  EXPECT_FALSE(restore::IsUtf8("bad\xFF"));

  restore::FolderListing l{"d\xFE", {}};
  restore::Entry ok_name, bad_name;
  ok_name.Name = "back\\slash.txt";
  bad_name.Name = "bad\xFF.txt";
  l.Entries = {ok_name, bad_name};
  // Goes through text and back, as a listing does on its way to the page. Names that are not UTF-8
  // cannot be written in JSON, so the bad byte is shown as the replacement character and the true
  // bytes travel beside it. A name that is valid gets no "nameBytes", which is how the page can
  // tell which form to send back.
  const Json j = ParseJson(Marshal(restore::ToJson(l))).value();
  EXPECT_EQ(j["path"], "d\xEF\xBF\xBD");
  EXPECT_EQ(j["pathBytes"], restore::WireBytes("d\xFE"));
  EXPECT_EQ(j["entries"][0]["name"], "back\\slash.txt");
  EXPECT_FALSE(j["entries"][0].contains("nameBytes"));
  EXPECT_EQ(j["entries"][1]["name"], "bad\xEF\xBF\xBD.txt");
  EXPECT_EQ(j["entries"][1]["nameBytes"], restore::WireBytes("bad\xFF.txt"));

  auto req = restore::RequestFromJson(Json{{"branchId", "b"},
                                           {"paths", {"a\\b"}},
                                           {"rawPaths", {restore::WireBytes("d\xFE/bad\xFF")}},
                                           {"target", "/t"},
                                           {"conflict", "skip"},
                                           {"confirmation", "c1"}});
  ASSERT_TRUE(req.ok()) << req.error().message();
  // Plain and byte-form paths end up in one list, the plain ones first. From here on the rest of
  // the code sees exact names and need not know in which form they arrived.
  EXPECT_EQ(req->Paths, (std::vector<std::string>{"a\\b", "d\xFE/bad\xFF"}));
  EXPECT_EQ(req->Confirmation, "c1");
  auto wrong = restore::RequestFromJson(Json{{"rawPaths", {"%%%"}}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(), "RestoreRequest.rawPaths: not a valid byte form: %%%");
}

// A version holding the names a backup stores as they are (backslashes,
// bytes that are not UTF-8), a file with the bits 0000, the left-overs of a
// killed run, and a link planted in it that leads outside.
void MakeOddVersion(const std::string& root, const std::string& outside) {
  // This file and a/b on the next line have names that differ in the separator alone. Code that
  // took a backslash for a separator would mix the two up, and their different texts would show
  // it.
  WriteText(root + "/a\\b", "backslash file");
  WriteText(root + "/a/b", "the other file");
  WriteText(root + "/back\\slash.txt", "one name");
  WriteText(root + "/x\\y/in.txt", "in a folder with a backslash");
  WriteText(root + "/bad\xFF.txt", "not utf-8");
  WriteText(root + "/dir\xFE/in.txt", "below a folder that is not utf-8");
  WriteText(root + "/zero", "no bits");
  WriteText(root + "/report.pdf.baktmp", "half a copy");
  WriteText(root + "/.qsrestore-0123abcd.baktmp", "half a restore");
  WriteText(root + "/a/deep.baktmp", "half another copy");
  WriteText(outside + "/secret.txt", "outside the version");
  fs::create_directory_symlink(outside, root + "/sub");
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // Links are left out because setting the bits follows a link and would change the folder
    // outside. The file "zero" gets 0644 here like the others; the caller takes its bits away
    // afterwards.
    if (!e.is_symlink()) SetTimeAndMode(e.path(), kStoredTime, e.is_directory() ? 0755 : 0644);
  }
}

std::vector<std::string> TreeOf(const std::string& root) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // Asks for the status of the entry itself, so a link to a folder gets no "/" and stands out
    // from a real folder.
    const bool dir = fs::is_directory(e.symlink_status());
    // Works on the path as text. fs::relative would resolve links on the disk and turn the planted
    // link into a path outside the root.
    out.push_back(e.path().lexically_relative(root).string() + (dir ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The same version read locally and over SFTP: listed, selected and
// restored with exactly its names; left-overs and the link's far side are
// neither listed nor read.
TEST_F(RestoreTest, VersionsGiveBackExactlyTheNamesStored) {
  // Null when the account does not exist. It is used only in the sftp round, and that round is
  // left before the first use if the server is not running.
  struct passwd* pw = getpwnam("qstest");
  struct Case {
    const char* Kind;
  } cases[] = {{"local"}, {"sftp"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Kind);
    const bool sftp = std::string(c.Kind) == "sftp";
    if (sftp && g_sshd.Port == 0) {
      // Records the failure and goes on instead of ending the test, so the local round still
      // counts.
      if (geteuid() == 0) ADD_FAILURE() << "the test sshd did not start";
      continue;
    }
    const std::string name = "qs-odd-" + std::to_string(getpid());
    const std::string root = sftp ? std::string(pw->pw_dir) + "/" + name : tmp_ / "odd";
    const std::string outside = sftp ? std::string(pw->pw_dir) + "/" + name + "-outside" : tmp_ / "outside";
    MakeOddVersion(root, outside);
    if (sftp) {
      // The folder outside is given to the account as well. The server could then read it through
      // the link, so the refusals below come from the reader and not from missing permissions.
      for (const std::string& top : {root, outside}) {
        ASSERT_EQ(lchown(top.c_str(), pw->pw_uid, pw->pw_gid), 0);
        for (auto& e : fs::recursive_directory_iterator(top)) lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
      }
      fs::remove(root + "/zero");  // the server reads as the test account: a 0000 file is unreadable to it
    } else {
      ASSERT_EQ(chmod((root + "/zero").c_str(), 0), 0);
    }
    restore::VersionReaderPtr reader;
    if (sftp) {
      remote::ConnectOptions co;
      co.KnownHostsPath = tmp_ / "known_hosts";
      auto conn = remote::Connect({"127.0.0.1", g_sshd.Port, "qstest", "qstest-pass", "."}, co);
      ASSERT_TRUE(conn.ok()) << conn.error().message();
      auto r = restore::OpenSftpVersion(std::move(conn).value(), name);
      ASSERT_TRUE(r.ok()) << r.error().message();
      reader = std::move(r).value();
    } else {
      auto r = restore::OpenLocalVersion(root);
      ASSERT_TRUE(r.ok()) << r.error().message();
      reader = std::move(r).value();
    }
    const auto ctx = Context::Background();

    auto top = reader->ReadDir(ctx, "");
    ASSERT_TRUE(top.ok()) << top.error().message();
    std::vector<std::string> names;
    for (auto& e : *top) names.push_back(e.Name);
    std::sort(names.begin(), names.end());
    // Three things are left out of this list on purpose: report.pdf.baktmp, the restore's
    // temporary file, and whatever lies behind "sub". The link "sub" itself is listed.
    std::vector<std::string> want = {"a", "a\\b", "back\\slash.txt", "bad\xFF.txt", "dir\xFE", "sub", "x\\y"};
    if (!sftp) want.push_back("zero");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    auto below = reader->ReadDir(ctx, "a");
    ASSERT_TRUE(below.ok());
    // The folder also holds deep.baktmp, so this shows that left-overs are hidden in subfolders
    // and not just at the top.
    ASSERT_EQ(below->size(), 1u);
    EXPECT_EQ((*below)[0].Name, "b");
    EXPECT_TRUE(reader->ReadDir(ctx, "x\\y").ok());
    EXPECT_TRUE(reader->ReadDir(ctx, "dir\xFE").ok());

    // Nothing through the planted link, nor any left-over, can be chosen.
    for (const std::string rel : {"sub/secret.txt", "report.pdf.baktmp", ".qsrestore-0123abcd.baktmp"}) {
      auto plan = restore::BuildPlan(ctx, *reader, {rel}, target_, restore::Conflict::kReplace);
      ASSERT_FALSE(plan.ok()) << rel;
      // The same message as for a path that never existed, so a left-over or a path through a link
      // cannot be chosen even by a caller that knows its name.
      EXPECT_EQ(plan.error().message(), "not in this version: " + rel);
    }
    EXPECT_TRUE(IsNotExist(reader->ReadDir(ctx, "sub").error()));
    EXPECT_FALSE(reader->OpenRead(ctx, "sub/secret.txt").ok());
    // The link itself is part of the version, as a link.
    auto sub = restore::BuildPlan(ctx, *reader, {"sub"}, target_, restore::Conflict::kReplace);
    ASSERT_TRUE(sub.ok()) << sub.error().message();
    ASSERT_EQ(sub->Items.size(), 1u);
    EXPECT_TRUE(sub->Items[0].IsLink);
    EXPECT_EQ(sub->Items[0].LinkTarget, outside);

    // One name with a backslash, alone: that file, not a/b.
    const std::string one = tmp_ / (std::string("one-") + c.Kind);
    auto plan = restore::BuildPlan(ctx, *reader, {"a\\b"}, one, restore::Conflict::kReplace);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    auto target = restore::TargetDir::Open(one);
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(restore::Run(ctx, *reader, **target, *plan, {}).Status, "success");
    // The tree has exactly one entry. Had the name been split at the backslash, there would be a
    // folder "a" with a file in it.
    EXPECT_EQ(TreeOf(one), std::vector<std::string>{"a\\b"});
    EXPECT_EQ(ReadText(one + "/a\\b"), "backslash file");

    // A name that is not UTF-8, alone, and then everything.
    const std::string raw = tmp_ / (std::string("raw-") + c.Kind);
    plan = restore::BuildPlan(ctx, *reader, {"bad\xFF.txt", "dir\xFE/in.txt"}, raw, restore::Conflict::kReplace);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    target = restore::TargetDir::Open(raw);
    ASSERT_TRUE(target.ok());
    EXPECT_EQ(restore::Run(ctx, *reader, **target, *plan, {}).Status, "success");
    // Choosing a file inside a folder brings the folder along but not the other things around it,
    // and the folder keeps its exact bytes as well.
    EXPECT_EQ(TreeOf(raw), (std::vector<std::string>{"bad\xFF.txt", "dir\xFE/", "dir\xFE/in.txt"}));

    const std::string all = tmp_ / (std::string("all-") + c.Kind);
    plan = restore::BuildPlan(ctx, *reader, {""}, all, restore::Conflict::kReplace);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    target = restore::TargetDir::Open(all);
    ASSERT_TRUE(target.ok());
    auto result = restore::Run(ctx, *reader, **target, *plan, {});
    EXPECT_EQ(result.Status, "success") << result.Error;
    std::vector<std::string> tree = {"a/",          "a/b",        "a\\b",           "back\\slash.txt",
                                     "bad\xFF.txt", "dir\xFE/",   "dir\xFE/in.txt", "sub",
                                     "x\\y/",       "x\\y/in.txt"};
    if (!sftp) tree.push_back("zero");
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(TreeOf(all), tree);
    // The planted link comes back as the link it is, and nothing through it.
    EXPECT_EQ(fs::read_symlink(all + "/sub"), outside);
    // A stored 0000 is a real one, not "unknown".
    if (!sftp) {
      // Bits of 0 have to be told apart from bits that are not known; otherwise this file would
      // come back with some default.
      EXPECT_EQ(StatOf(all + "/zero").Mode, 0u);
    }
    EXPECT_EQ(StatOf(all + "/a\\b").Mode, 0644u);
    (void)reader->Close();
    if (sftp) {
      fs::remove_all(root);
      fs::remove_all(outside);
    }
  }
}

// A kept-both copy of a long name, and a folder where every name to try
// is taken.
TEST_F(RestoreTest, KeptBothCopiesOfLongNamesAndABoundedSearch) {
  // 252 bytes fit a folder entry, but the addition of 11 bytes would make 263, so the kept copy
  // needs a shortened name. The plan must choose the same name as RestoredName gives for the first
  // try.
  const std::string long_name = std::string(248, 'n') + ".txt";  // 252 bytes
  WriteText(version_ + "/" + long_name, "stored");
  WriteText(target_ + "/" + long_name, "the user's");
  auto [plan, result] = Restore(restore::Conflict::kKeepBoth, {long_name});
  EXPECT_EQ(result.Status, "success") << result.Error;
  ASSERT_EQ(plan.Items.size(), 1u);
  EXPECT_EQ(plan.Items[0].TargetRel, restore::RestoredName(long_name, 1));
  EXPECT_EQ(ReadText(target_ + "/" + plan.Items[0].TargetRel), "stored");
  EXPECT_EQ(ReadText(target_ + "/" + long_name), "the user's");

  // Takes each name the search is allowed to try, from 1 up to the limit. The search then gives up
  // and the file is blocked with a reason; nothing is written, and the user's a.txt stays as it
  // was.
  for (int n = 1; n <= restore::kMaxKeptNames; n++) WriteText(target_ + "/" + restore::RestoredName("a.txt", n), "");
  auto [full, full_result] = Restore(restore::Conflict::kKeepBoth, {"a.txt"});
  EXPECT_EQ(full.Files, 0);
  ASSERT_EQ(full.BlockedFiles.size(), 1u);
  EXPECT_EQ(full.BlockedFiles[0].Why, "no free name for a kept copy");
  EXPECT_EQ(full_result.Status, "failed");
  EXPECT_EQ(ReadText(target_ + "/a.txt"), "old");
}

// ---- through the App: names, confirmations, bad input, left-overs ----

// Runs a backup of the fixture's branch to its end.
void BackUp(app::App& app, FakeShell& shell, const std::string& branch_id) {
  // Counts the finished events before the start, so the wait below is for the event of this backup
  // and not for an earlier one. It needs no fixed number and can be called at any point of a test.
  // A failed ASSERT leaves just this helper, and the caller goes on.
  const size_t before = shell.EventsNamed("backup:finished").size();
  ASSERT_TRUE(app.StartBackup(branch_id, true).ok());
  auto done = shell.WaitFor("backup:finished", before + 1);
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->Data["status"], "success") << done->Data.dump();
  app.WaitBackground();
}

TEST_F(RestoreAppTest, NamesAsStoredThroughTheBridgeForms) {
  WriteText(work_ / "src/a\\b", "backslash file");
  WriteText(work_ / "src/a/b", "the other file");
  WriteText(work_ / "src/back\\slash.txt", "one name");
  WriteText(work_ / "src/x\\y/in.txt", "in a folder with a backslash");
  WriteText(work_ / "src/bad\xFF.txt", "not utf-8");
  WriteText(work_ / "src/dir\xFE/in\xFD.txt", "below a folder that is not utf-8");
  BackUp(*app_, shell_, branch_.ID);

  // The listing as the page receives it.
  auto top = app_->ListVersionDir(branch_.ID, "");
  ASSERT_TRUE(top.ok()) << top.error().message();
  const Json j = ParseJson(Marshal(restore::ToJson(*top))).value();
  std::map<std::string, Json> by_name;
  // The key is the name as displayed, with the replacement character for bad bytes. That is enough
  // here because no two of the entries look alike.
  for (const auto& e : j["entries"]) by_name[e["name"].get<std::string>()] = e;
  ASSERT_TRUE(by_name.count("a\\b"));
  ASSERT_TRUE(by_name.count("bad\xEF\xBF\xBD.txt"));
  ASSERT_TRUE(by_name.count("dir\xEF\xBF\xBD"));
  const std::string dir_bytes = by_name["dir\xEF\xBF\xBD"]["nameBytes"].get<std::string>();
  // Opens the folder by the byte form taken from the listing, as the page would. The displayed
  // name could not be used, as it no longer holds the real byte.
  auto in_dir = app_->ListVersionDirBytes(branch_.ID, dir_bytes);
  ASSERT_TRUE(in_dir.ok()) << in_dir.error().message();
  const Json dj = ParseJson(Marshal(restore::ToJson(*in_dir))).value();
  EXPECT_EQ(dj["pathBytes"], dir_bytes);
  ASSERT_EQ(dj["entries"].size(), 1u);
  EXPECT_EQ(restore::FromWireBytes(dj["entries"][0]["nameBytes"].get<std::string>()).value(), "in\xFD.txt");
  auto in_backslash = app_->ListVersionDir(branch_.ID, "x\\y");
  ASSERT_TRUE(in_backslash.ok()) << in_backslash.error().message();
  EXPECT_EQ(in_backslash->Entries.at(0).Name, "in.txt");

  // Selections as the page sends them, each restored alone.
  struct Case {
    // Names that are valid UTF-8 are sent in Paths and the others in RawPaths, so each case leaves
    // one of the two empty. Want uses the format of TreeOf, where folders end in "/".
    Json Paths, RawPaths;
    std::vector<std::string> Want;  // what the target holds afterwards
  } cases[] = {
      {Json::array({"a\\b"}), Json::array(), {"a\\b"}},
      {Json::array({"back\\slash.txt"}), Json::array(), {"back\\slash.txt"}},
      {Json::array({"x\\y"}), Json::array(), {"x\\y/", "x\\y/in.txt"}},
      {Json::array(), Json::array({by_name["bad\xEF\xBF\xBD.txt"]["nameBytes"]}), {"bad\xFF.txt"}},
      {Json::array(), Json::array({restore::WireBytes("dir\xFE/in\xFD.txt")}), {"dir\xFE/", "dir\xFE/in\xFD.txt"}},
  };
  int k = 0;
  for (const auto& c : cases) {
    // Each case gets its own target, so the tree found there is the work of this selection alone.
    // The number follows the order of the cases: names-0 belongs to "a\b".
    const std::string out = work_ / ("names-" + std::to_string(k++));
    Json body = {{"branchId", branch_.ID},
                 {"paths", c.Paths},
                 {"rawPaths", c.RawPaths},
                 {"target", out},
                 {"conflict", "replace"}};
    auto req = restore::RequestFromJson(ParseJson(Marshal(body)).value());
    ASSERT_TRUE(req.ok()) << req.error().message();
    const size_t before = shell_.EventsNamed("restore:finished").size();
    auto run = app_->StartRestore(*req);
    ASSERT_TRUE(run.ok()) << run.error().message() << " " << body.dump();
    auto finished = shell_.WaitFor("restore:finished", before + 1);
    ASSERT_TRUE(finished.has_value());
    app_->WaitBackground();
    EXPECT_EQ(finished->Data["status"], "success") << finished->Data.dump();
    EXPECT_EQ(TreeOf(out), c.Want) << body.dump();
  }
  EXPECT_EQ(ReadText(work_ / "names-0/a\\b"), "backslash file");
}

// A start is held to what its preview showed: a file that appeared at the
// target in between, to be replaced, asks for a new confirmation.
TEST_F(RestoreAppTest, AStartReplacingMoreThanItsPreviewShowedAsksAgain) {
  const std::string out = work_ / "restored";
  WriteText(out + "/a.txt", "changed");
  auto req = Req({"a.txt", "docs"}, out);
  auto preview = app_->PreviewRestore(req);
  ASSERT_TRUE(preview.ok()) << preview.error().message();
  EXPECT_EQ(preview->Replaced, 1);
  ASSERT_FALSE(preview->Confirmation.empty());
  EXPECT_EQ(restore::ToJson(*preview)["confirmation"], preview->Confirmation);

  // At the time of the preview docs/b.txt was a new file. Now it would be replaced too, which
  // makes 2 replaced files where the user agreed to 1; the difference is the "1 more file" of the
  // first message.
  WriteText(out + "/docs/b.txt", "appeared after the preview");
  struct Case {
    std::string Conflict, Token, Want;
  } cases[] = {
      {"replace", preview->Confirmation, "the target changed since the preview: 1 more file would be replaced"},
      {"replace", "unknown", "the target changed since the preview: preview it again"},
  };
  for (const auto& c : cases) {
    auto start = Req({"a.txt", "docs"}, out, c.Conflict);
    start.Confirmation = c.Token;
    auto run = app_->StartRestore(start);
    ASSERT_FALSE(run.ok()) << c.Want;
    EXPECT_EQ(run.error().message(), c.Want);
  }
  EXPECT_EQ(ReadText(out + "/docs/b.txt"), "appeared after the preview");
  EXPECT_EQ(ReadText(out + "/a.txt"), "changed");
  EXPECT_EQ(app_->GetRuns(branch_.ID)->size(), 1u);  // no restore was recorded
  // The refused starts must also give the branch free again; if it stayed marked as busy, the
  // later start would be refused for that reason.
  EXPECT_FALSE(app_->IsRestoreRunning(branch_.ID));

  // A preview of another request does not confirm this one.
  auto other = app_->PreviewRestore(Req({"a.txt"}, out));
  ASSERT_TRUE(other.ok());
  // The confirmation belongs to the request it was made for. This one was given for a.txt alone,
  // so it does not cover a start that also selects "docs", though the target and the conflict
  // choice are the same.
  req.Confirmation = other->Confirmation;
  EXPECT_EQ(app_->StartRestore(req).error().message(), "the target changed since the preview: preview it again");

  // Previewed again, the same start goes.
  auto again = app_->PreviewRestore(req);
  ASSERT_TRUE(again.ok());
  // The new preview counts both files, so its confirmation covers the replacement that was refused
  // before.
  EXPECT_EQ(again->Replaced, 2);
  req.Confirmation = again->Confirmation;
  auto run = app_->StartRestore(req);
  ASSERT_TRUE(run.ok()) << run.error().message();
  auto finished = shell_.WaitFor("restore:finished");
  ASSERT_TRUE(finished.has_value());
  app_->WaitBackground();
  EXPECT_EQ(finished->Data["status"], "success");
  EXPECT_EQ(ReadText(out + "/docs/b.txt"), "bravo");
}

// No argument of a restore may hold a NUL; each is refused at once (a
// target cut at its NUL once made the kept-both search run for ever).
TEST_F(RestoreAppTest, NulInAnyArgumentIsRefused) {
  // The length is given because the constructor that takes just a literal would stop at the NUL
  // and leave an empty string, and the cases would then test nothing.
  const std::string nul("\0", 1);
  const std::string out = work_ / "out";
  WriteText(out + "/a.txt", "different");
  struct Case {
    restore::Request Req;
    std::string Want;
  } cases[] = {
      {Req({"a.txt"}, out + nul + "x", "keepBoth"), "the target folder"},
      {Req({"a.txt" + nul + "x"}, out, "keepBoth"), "a selected path"},
      {Req({"a.txt"}, out, "keepBoth" + nul), "the conflict choice"},
      {restore::Request{branch_.ID + nul, {"a.txt"}, out, "keepBoth", ""}, "the version"},
      {restore::Request{branch_.ID, {"a.txt"}, out, "replace", "t" + nul}, "the confirmation"},
  };
  for (const auto& c : cases) {
    // 0 asks for the preview and 1 for the start, so both commands are held to the same check for
    // each argument.
    for (int start = 0; start < 2; start++) {
      // The result and the flag are owned jointly with the thread, which is detached and may still
      // be running when the wait gives up. Locals captured by reference would be gone by then.
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto message = std::make_shared<std::string>();
      app::App* app = app_.get();
      // The call runs on a thread of its own, so one that never returns fails the test after 200
      // waits of 50 ms instead of hanging it. The message is written before the atomic flag is
      // set, so it can be read once the flag is seen.
      std::thread([=, req = c.Req] {
        Error err = start ? app->StartRestore(req).error() : app->PreviewRestore(req).error();
        *message = err.message();
        *done = true;
      }).detach();
      for (int i = 0; i < 200 && !*done; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(*done) << c.Want << ": no answer within 10 s";
      EXPECT_EQ(*message, c.Want + " contains a NUL character, which no file name may hold");
    }
  }
  EXPECT_EQ(app_->ListVersionDir(branch_.ID, "docs" + nul + "x").error().message(),
            "the folder contains a NUL character, which no file name may hold");
  EXPECT_EQ(ReadText(out + "/a.txt"), "different");
}

// What a restore cut short (the program killed) left in its target: its
// temporary files go at the next start, or at the next restore into that
// target when it could not be reached at the start; nothing else is
// removed, and nothing through a link.
TEST_F(RestoreAppTest, WhatACutShortRestoreLeftIsCleanedUp) {
  const std::string journals = platform::ConfigDir().value() + "/restores";
  // Each restore marks its temporary files with its own tag, in the form
  // ".qsrestore-<tag>-<number>.baktmp". The tag is written in the journal, which is how the
  // clean-up knows its own files from those of another restore.
  const std::string tag = "feedface0001";
  const std::string ours = ".qsrestore-" + tag + "-0011223344556677.baktmp";
  const std::string t = work_ / "target";
  const std::string outside = work_ / "outside";
  WriteText(t + "/" + ours, "half");
  WriteText(t + "/docs/" + ours, "half");
  WriteText(t + "/docs/.qsrestore-otherrun0002-8899.baktmp", "another restore's");
  WriteText(t + "/docs/user.txt", "the user's");
  // Taking off the last 7 characters, ".baktmp", and adding ".txt" gives a name with the right
  // beginning and the wrong end. The clean-up has to check both ends of a name and leave this file
  // alone.
  WriteText(t + "/docs/" + ours.substr(0, ours.size() - 7) + ".txt", "a name that only looks like one");
  fs::create_directories(t + "/" + ours + "-dir.baktmp");
  fs::create_directories(t + "/notours/" + ours);  // a folder with our name: not a file we wrote
  WriteText(outside + "/" + ours, "beyond a link");
  fs::create_directory_symlink(outside, t + "/link");
  // The journal lists the folders the restore wrote into, relative to its target, with "" for the
  // target itself. The clean-up looks in those folders. "link" is in the list to show that it is
  // not followed, and "gone" does not exist, which must not stop the rest.
  ASSERT_FALSE(restore::WriteJournal(journals + "/run-cut-short",
                                     {"run-cut-short", branch_.ID, t, tag, {"", "docs", "link", "gone", "notours"}}));
  const std::string unplugged = work_ / "unplugged";
  // The target is not created yet, which stands for a disk that is not connected at the next
  // start.
  ASSERT_FALSE(restore::WriteJournal(journals + "/run-unplugged", {"run-unplugged", branch_.ID, unplugged, tag, {""}}));

  // The program starts again.
  app_->shutdown(&shell_);
  app_ = app::App::NewApp(backup::NewEngine([] { return platform::LogsDir(); }));
  app_->startup(&shell_);
  app_->WaitBackground();
  // Two files are gone, the ones with the right tag at the top and in "docs". Still there are the
  // other restore's file, the user's file, the name with the wrong end, both folders with a
  // matching name, and the link.
  EXPECT_EQ(TreeOf(t), (std::vector<std::string>{".qsrestore-feedface0001-0011223344556677.baktmp-dir.baktmp/", "docs/",
                                                 "docs/.qsrestore-feedface0001-0011223344556677.txt",
                                                 "docs/.qsrestore-otherrun0002-8899.baktmp", "docs/user.txt", "link",
                                                 "notours/", "notours/" + ours + "/"}));
  EXPECT_EQ(ReadText(outside + "/" + ours), "beyond a link");
  EXPECT_FALSE(fs::exists(journals + "/run-cut-short"));
  EXPECT_TRUE(fs::exists(journals + "/run-unplugged"));  // its target could not be reached

  // The next restore into that target cleans it first.
  WriteText(unplugged + "/" + ours, "half");
  auto run = app_->StartRestore(Req({"a.txt"}, unplugged));
  ASSERT_TRUE(run.ok()) << run.error().message();
  ASSERT_TRUE(shell_.WaitFor("restore:finished").has_value());
  app_->WaitBackground();
  // Holds just the file restored now: the left-over is gone, and the new restore leaves no
  // temporary file of its own. With its target cleaned, the kept journal goes as well.
  EXPECT_EQ(TreeOf(unplugged), std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(fs::exists(journals + "/run-unplugged"));
  // A restore that ended keeps no journal.
  EXPECT_TRUE(fs::is_empty(journals));
}

// Links of a version (relative, absolute, dangling, to a folder, in a
// subfolder) come back as links with the very same target text, locally
// and over SFTP, and nothing they point to is read or touched.
void AddLinks(const std::string& root, const std::string& outside) {
  // The root must already hold the folder "d", as one link is made in it. The link targets need
  // not exist: they are plain text, and a relative one counts from the folder the link is in, so
  // "../a.txt" in "d" means the a.txt at the top.
  fs::create_symlink("d/b.txt", root + "/rel");
  fs::create_symlink(outside + "/secret.txt", root + "/abs");
  fs::create_symlink("no/such/file", root + "/dangling");
  fs::create_directory_symlink("d/e", root + "/linkdir");
  fs::create_symlink("../a.txt", root + "/d/up");
}

// The names AddLinks creates, to be kept in step with it. The tests use the list to hand the links
// to the account, to compare them and to remove them.
const char* const kLinkNames[] = {"rel", "abs", "dangling", "linkdir", "d/up"};

TEST_F(RestoreTest, LinksAreRestoredAsLinksLocallyAndOverSftp) {
  struct passwd* pw = getpwnam("qstest");
  for (const bool sftp : {false, true}) {
    SCOPED_TRACE(sftp ? "sftp" : "local");
    if (sftp && g_sshd.Port == 0) {
      if (geteuid() == 0) ADD_FAILURE() << "the test sshd did not start";
      continue;
    }
    const std::string name = "qs-links-" + std::to_string(getpid());
    const std::string root = sftp ? std::string(pw->pw_dir) + "/" + name : version_;
    const std::string outside = tmp_ / "outside";
    WriteText(outside + "/secret.txt", "outside the version");
    if (sftp) {
      // Needs version_ to be free of links, because fs::copy reports an error for a link unless
      // told how to treat it. The local round comes first and removes its links at its end, so
      // this holds; the links for this round are added after the copy.
      fs::copy(version_, root, fs::copy_options::recursive);
      for (auto& e : fs::recursive_directory_iterator(root)) lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
      ASSERT_EQ(lchown(root.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
    AddLinks(root, outside);
    if (sftp) {
      // lchown changes the owner of the link itself. chown would follow it and would change the
      // files it points to, or fail for the dangling one.
      for (auto n : kLinkNames) lchown((root + "/" + n).c_str(), pw->pw_uid, pw->pw_gid);
    }
    const auto outside_before = Snapshot(outside);
    restore::VersionReaderPtr reader;
    if (sftp) {
      remote::ConnectOptions co;
      co.KnownHostsPath = tmp_ / "known_hosts";
      auto conn = remote::Connect({"127.0.0.1", g_sshd.Port, "qstest", "qstest-pass", "."}, co);
      ASSERT_TRUE(conn.ok()) << conn.error().message();
      auto r = restore::OpenSftpVersion(std::move(conn).value(), name);
      ASSERT_TRUE(r.ok()) << r.error().message();
      reader = std::move(r).value();
    } else {
      reader = Reader();
    }
    const auto ctx = Context::Background();
    auto top = reader->ReadDir(ctx, "");
    ASSERT_TRUE(top.ok()) << top.error().message();
    std::map<std::string, std::string> listed;
    for (auto& e : *top) {
      if (!e.IsLink) continue;
      listed[e.Name] = e.LinkTarget;
      EXPECT_FALSE(e.IsDir) << e.Name;
    }
    EXPECT_EQ(
        listed,
        (std::map<std::string, std::string>{
            {"abs", outside + "/secret.txt"}, {"dangling", "no/such/file"}, {"linkdir", "d/e"}, {"rel", "d/b.txt"}}));
    // The link in the subfolder is not part of the top listing, so it is looked up by its path.
    auto up = reader->Stat(ctx, "d/up");
    ASSERT_TRUE(up.ok()) << up.error().message();
    EXPECT_TRUE(up->IsLink);
    EXPECT_EQ(up->LinkTarget, "../a.txt");

    const std::string fresh = tmp_ / (sftp ? "fresh-sftp" : "fresh-local");
    auto plan = restore::BuildPlan(ctx, *reader, {""}, fresh, restore::Conflict::kReplace);
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    // The three files of the fixture and the five links. A link counts as a file to restore but
    // adds nothing to the bytes, which are the sizes of a.txt, b.txt and c.bin: 300014 together.
    EXPECT_EQ(plan->Files, 8);
    EXPECT_EQ(plan->Bytes, 9 + 5 + 300000);  // a link brings no file bytes
    auto target = restore::TargetDir::Open(fresh);
    ASSERT_TRUE(target.ok());
    auto result = restore::Run(ctx, *reader, **target, *plan, {});
    (void)reader->Close();
    EXPECT_EQ(result.Status, "success") << result.Error;
    EXPECT_EQ(result.FilesCopied, 8);
    for (auto n : kLinkNames) {
      SCOPED_TRACE(n);
      ASSERT_TRUE(fs::is_symlink(fresh + "/" + n));
      // Compares the text of the links and not where they lead. A relative link therefore points
      // within the restored tree, and the absolute one still points at the folder outside.
      EXPECT_EQ(fs::read_symlink(fresh + "/" + n), fs::read_symlink(root + "/" + n));
    }
    EXPECT_EQ(ReadText(fresh + "/d/e/c.bin"), std::string(300000, 'c'));
    EXPECT_EQ(Snapshot(outside), outside_before);
    for (auto& e : fs::recursive_directory_iterator(fresh)) {
      EXPECT_EQ(e.path().string().find(".baktmp"), std::string::npos) << e.path();
    }
    if (sftp) fs::remove_all(root);
    // Removing a link removes the entry and not its target. This brings version_ back to the state
    // the next round copies from; in the sftp round the names do not exist there and the calls do
    // nothing.
    for (auto n : kLinkNames) fs::remove(version_ + "/" + n);
    fs::remove_all(outside);
  }
}

// In place: a link whose target text changed, a planted link that points
// outside and a plain file where a link belongs are replaced (the entries
// themselves, never what they point to); a link with the same text is left
// alone; a folder where a link belongs is never replaced.
TEST_F(RestoreTest, LinksAtTheirPlaceFollowTheConflictChoice) {
  // Puts each kind of entry that can stand in a link's place into the target: a link with another
  // text, a link that leads outside, a plain file, a folder, and a link that is the same. One set
  // of counts then covers them together.
  const std::string outside = tmp_ / "outside";
  WriteText(outside + "/secret.txt", "keep me");
  fs::create_directory(outside + "/room");
  AddLinks(version_, outside);
  fs::create_symlink("d/old.txt", target_ + "/rel");                   // the target text changed
  fs::create_symlink(outside + "/secret.txt", target_ + "/dangling");  // planted, points outside
  WriteText(target_ + "/abs", "a plain file where a link was");
  fs::create_directory(target_ + "/linkdir");                // a folder: never replaced
  fs::create_symlink(outside + "/room", target_ + "/d/up");  // planted, to a folder outside
  fs::create_symlink("x", version_ + "/same");
  fs::create_symlink("x", target_ + "/same");
  const auto outside_before = Snapshot(outside);

  // Skipping leaves every differing entry as it was.
  auto [skip_plan, skip_result] = Restore(restore::Conflict::kSkip);
  // The five links are rel, abs, dangling, linkdir and d/up. The folder at linkdir counts as
  // skipped too, since the choice to skip comes before the question whether it could be replaced.
  EXPECT_EQ(skip_plan.Skipped, 1 + 5);  // a.txt and five links
  EXPECT_EQ(skip_plan.Unchanged, 2);    // d/b.txt and the same link
  EXPECT_EQ(fs::read_symlink(target_ + "/rel"), "d/old.txt");

  auto [plan, result] = Restore(restore::Conflict::kReplace);
  EXPECT_EQ(plan.Unchanged, 3);  // d/b.txt, the same link, and d/e/c.bin written by the skipping run
  // a.txt and the four links whose place is taken by a file or another link. The folder at linkdir
  // is not among them: replacing it could take a whole tree away, so it is blocked with a reason
  // instead.
  EXPECT_EQ(plan.Replaced, 1 + 4);
  ASSERT_EQ(plan.BlockedFiles.size(), 1u);
  EXPECT_EQ(plan.BlockedFiles[0].TargetRel, "linkdir");
  EXPECT_EQ(plan.BlockedFiles[0].Why, "target is a folder");
  EXPECT_EQ(result.FilesCopied, 1 + 4);  // a.txt and four links
  for (auto n : {"rel", "abs", "dangling", "d/up", "same"}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(fs::is_symlink(target_ + "/" + n));
    EXPECT_EQ(fs::read_symlink(target_ + "/" + n), fs::read_symlink(version_ + "/" + n));
  }
  // Asks for the status of the entry itself, so a link to a folder put in its place would not pass
  // for the folder.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(target_ + "/linkdir")));
  EXPECT_EQ(Snapshot(outside), outside_before);
  ExpectNoTemporaryFiles();

  // Keeping both puts the link beside the folder.
  auto [both_plan, both_result] = Restore(restore::Conflict::kKeepBoth, {"linkdir"});
  EXPECT_EQ(both_result.FilesCopied, 1);
  EXPECT_EQ(fs::read_symlink(target_ + "/linkdir (restored)"), "d/e");
  EXPECT_EQ(Snapshot(outside), outside_before);
}

// The target never writes a link through one: a link where its folder
// should be fails it, and a folder there is not replaced even when asked.
TEST_F(RestoreTest, TargetWritesLinksNeverThroughOne) {
  const std::string outside = tmp_ / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, target_ + "/via");
  fs::create_directory(target_ + "/folder");
  const auto outside_before = Snapshot(outside);
  auto target = restore::TargetDir::Open(target_);
  ASSERT_TRUE(target.ok());
  const auto ctx = Context::Background();
  // The arguments are the place, the text of the link, its time and whether an existing entry may
  // be replaced. Here the link "via" is a folder on the way, so even with replacing allowed the
  // call fails and nothing appears in outside.
  Error err = (*target)->WriteLink(ctx, "via/l", "t", Time(), true);
  EXPECT_NE(err.message().find("symbolic link"), std::string::npos) << err.message();
  err = (*target)->WriteLink(ctx, "folder", "t", Time(), true);
  EXPECT_EQ(err.message(), "target is a folder: " + target_ + "/folder");
  err = (*target)->WriteLink(ctx, "a.txt", "t", Time(), false);
  EXPECT_EQ(err.message(), "target exists: " + target_ + "/a.txt");
  // Now "via" is the last part of the path, the entry itself, so it may be replaced; an error that
  // is false means success. This comes last because the first call needs "via" to lead outside.
  // The time set is that of the link and not of what it points to.
  EXPECT_FALSE((*target)->WriteLink(ctx, "via", "elsewhere", Time::FromUnix(kStoredTime), true));
  EXPECT_EQ(fs::read_symlink(target_ + "/via"), "elsewhere");
  EXPECT_EQ(StatOf(target_ + "/via").Mtime, kStoredTime);
  EXPECT_EQ(Snapshot(outside), outside_before);
  EXPECT_TRUE(fs::is_empty(outside));
  ExpectNoTemporaryFiles();
}

// ---- a file's past, search and comparison ----

restore::FileCopy CopyOf(int64_t size, int64_t mtime, uint32_t mode = 0644) {
  restore::FileCopy c;
  c.Present = true;
  c.Item.Name = "f";
  c.Item.Size = size;
  c.Item.ModTime = Time::FromUnix(mtime);
  c.Item.Mode = mode;
  return c;
}

// Neighbouring versions with the same copy share a row that lists their indexes, the newest first.
// Differs says whether the row's copy is unlike that of the next older row, not the oldest one: in
// "deleted then back" row 0 equals row 3 and still differs, because the file was gone in between.
// The oldest row has nothing to compare with and reads "same".
TEST(FilePastTest, VersionsHoldingTheSameCopyAreCollapsed) {
  restore::FileCopy none;
  restore::FileCopy failed;
  // A read that failed says nothing about the file, so it is not joined even with another failure.
  // Two versions that both lack the file, on the other hand, are joined: that is a known state.
  failed.Error = "connection lost";
  // Both links have the same size and time, so just the target text can tell them apart.
  restore::FileCopy link = CopyOf(3, 10);
  link.Item.IsLink = true;
  link.Item.LinkTarget = "abc";
  restore::FileCopy other_link = link;
  other_link.Item.LinkTarget = "xyz";
  struct Case {
    const char* Name;
    std::vector<restore::FileCopy> Copies;  // newest first
    std::vector<std::string> Rows;          // "<first index>x<count>:<differs>"
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"one", {CopyOf(1, 10)}, {"0x1:same"}},
      {"all the same", {CopyOf(1, 10), CopyOf(1, 10), CopyOf(1, 10)}, {"0x3:same"}},
      {"changed once", {CopyOf(2, 20), CopyOf(2, 20), CopyOf(1, 10)}, {"0x2:differs", "2x1:same"}},
      {"time alone", {CopyOf(1, 11), CopyOf(1, 10)}, {"0x1:differs", "1x1:same"}},
      {"bits alone", {CopyOf(1, 10, 0600), CopyOf(1, 10)}, {"0x1:differs", "1x1:same"}},
      {"deleted then back", {CopyOf(1, 10), none, none, CopyOf(1, 10)}, {"0x1:differs", "1x2:differs", "3x1:same"}},
      {"never there", {none, none}, {"0x2:same"}},
      {"a failed read stands alone", {failed, failed, CopyOf(1, 10)}, {"0x1:differs", "1x1:differs", "2x1:same"}},
      {"link target", {link, other_link, other_link}, {"0x1:differs", "1x2:same"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const auto& r : restore::CollapseCopies(c.Copies)) {
      // For the sizes 2, 2, 1 the rows hold the indexes {0, 1} and {2}, written as "0x2:differs"
      // and "2x1:same".
      got.push_back(std::to_string(r.Versions.front()) + "x" + std::to_string(r.Versions.size()) + ":" +
                    (r.Differs ? "differs" : "same"));
    }
    EXPECT_EQ(got, c.Rows) << c.Name;
  }
}

// The query may match anywhere in the name, so "T.P" is found in "Report.PDF". An empty query
// matches nothing, so a search with no text does not return the whole version.
TEST(FilePastTest, NamesMatchWithoutLetterCase) {
  struct Case {
    const char* Name;
    const char* Query;
    bool Match;
  };
  const Case cases[] = {
      {"Report.PDF", "report.pdf", true},
      {"Report.PDF", "T.P", true},
      {"a.txt", "", false},
      {"a.txt", "a.txt.", false},
      {"\xD7\x93\xD7\x95\xD7\x97", "\xD7\x95", true},
      {"abc", "B", true},
      {"abc", "d", false},
  };
  for (const Case& c : cases) EXPECT_EQ(restore::NameMatches(c.Name, c.Query), c.Match) << c.Name << " / " << c.Query;
}

TEST(FilePastTest, ComparisonListsRemovedChangedAndAdded) {
  // Times are compared to the second, as not every place a version is kept on stores finer ones.
  // The 500 nanoseconds given to "b" below must therefore not make it a change.
  auto entry = [](int64_t size, int64_t mtime, int32_t nsec = 0) {
    restore::Entry e;
    e.Size = size;
    e.ModTime = Time::FromUnix(mtime, nsec);
    return e;
  };
  restore::Entry link = entry(1, 5);
  link.IsLink = true;
  link.LinkTarget = "t";
  restore::Entry moved_link = link;
  moved_link.LinkTarget = "u";
  const std::map<std::string, restore::Entry> version = {
      {"a", entry(1, 10)}, {"b", entry(2, 10)}, {"c", entry(3, 10)}, {"d", entry(4, 10)}, {"l", link}, {"m", link},
  };
  const std::map<std::string, restore::Entry> source = {
      {"b", entry(2, 10, 500)},  // the same to the second
      {"c", entry(3, 11)},      {"d", entry(5, 10)}, {"e", entry(1, 1)}, {"l", link}, {"m", moved_link},
  };
  restore::Comparison c = restore::Compare(version, source, 100);
  std::vector<std::string> got;
  for (const auto& d : c.Items) got.push_back(d.Kind + " " + d.Path);
  // The list is grouped by kind, with paths in order inside each group: "added e" comes after
  // "changed m". The three changes have three causes: c has another time, d another size and m
  // another link target. The two left over, b and l, are the same.
  EXPECT_EQ(got, (std::vector<std::string>{"removed a", "changed c", "changed d", "changed m", "added e"}));
  EXPECT_EQ(c.Removed, 1);
  EXPECT_EQ(c.Changed, 3);
  EXPECT_EQ(c.Added, 1);
  EXPECT_EQ(c.Same, 2);
  EXPECT_FALSE(c.Truncated);
  // Counts stay whole when the list is cut.
  c = restore::Compare(version, source, 2);
  EXPECT_EQ(c.Items.size(), 2u);
  EXPECT_TRUE(c.Truncated);
  EXPECT_EQ(c.Removed + c.Changed + c.Added, 5);
  Json j = restore::ToJson(c);
  EXPECT_EQ(j["items"].size(), 2u);
  EXPECT_EQ(j["truncated"], true);
}

TEST(FilePastTest, SearchWalksEveryFolderAndStopsAtItsLimit) {
  TempDir dir;
  // Spreads the notes over d0, d1 and d2, ten in each, two levels down. The search has to enter
  // each of these subfolders to reach the full count.
  for (int i = 0; i < 30; i++) {
    WriteText(dir.path() + "/d" + std::to_string(i % 3) + "/sub/note" + std::to_string(i) + ".txt", "x");
  }
  WriteText(dir.path() + "/d0/Notes.md", "x");
  WriteText(dir.path() + "/d1/other.bin", "x");
  ASSERT_EQ(::symlink("/etc", (dir.path() + "/d2/note-link").c_str()), 0);
  auto reader = restore::OpenLocalVersion(dir.path());
  ASSERT_TRUE(reader.ok());
  // The query is in capitals while the names are in small letters, so the count also depends on
  // letter case being ignored. other.bin does not match, and nothing below the linked folder is
  // visited.
  auto found = restore::SearchByName(Context::Background(), **reader, "NOTE", 1000);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->Found.size(), 32u);  // 30 notes, Notes.md and the link itself (not followed)
  EXPECT_FALSE(found->Truncated);
  EXPECT_TRUE(std::is_sorted(found->Found.begin(), found->Found.end(),
                             [](const auto& a, const auto& b) { return a.Path < b.Path; }));
  // Results are ordered by the bytes of the path, and the capital "N" comes before the "s" of
  // "d0/sub".
  EXPECT_EQ(found->Found.front().Path, "d0/Notes.md");
  found = restore::SearchByName(Context::Background(), **reader, "note", 5);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->Found.size(), 5u);
  EXPECT_TRUE(found->Truncated);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // A search whose context is already cancelled gives an error and not an empty or partial result,
  // which could be taken for "nothing found".
  EXPECT_FALSE(restore::SearchByName(ctx, **reader, "note", 5).ok());
}

}  // namespace
