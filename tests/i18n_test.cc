/*
 * Checks the Hebrew and English gettext catalogues and the code that reads them. One group of
 * tests takes the files under locales as data: msgfmt's verdict, the copies built into the
 * program, headers, and the exact order and wording of entries. The next feeds ParsePO small
 * texts, good and malformed. The last drives Catalogue objects through InitFS, SetLanguage and T,
 * in that order, since a language can be set only after InitFS; its final test does the same
 * through the free functions, which share one process-wide catalogue.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "i18n/i18n.h"

// RunProgram passes this on so that the child gets the test's own environment; POSIX leaves the
// declaration to the program.
extern char** environ;

// libgettextpo 0.21 does not free a message's context in po_file_free (a few
// bytes per entry with msgctxt, read once at start); keep LeakSanitizer runs
// about our own code.
extern "C" const char* __lsan_default_suppressions() { return "leak:libgettextpo.so\n"; }

namespace qs::i18n {
namespace {

// Has no trailing slash: ReadDisk adds the separator, and relative names such as
// he/LC_MESSAGES/backup.po serve both here and as keys into EmbeddedLocales().
const std::string kLocales = std::string(QS_SOURCE_DIR) + "/locales";

// The backend's own texts, in file order after the interface's entries. The
// template (backup.pot) holds the first kTemplateIds of them after its
// "Quillstow" entry.
const std::vector<std::string> kBackendIds = {
    "the source folder is empty but its backup is not; nothing was changed (is the source drive connected?)",
    "The backup folder {folder} overlaps the backup folder {other} of the job \"{job}\" (the same folder, or one "
    "inside the other). Choose another destination folder or job name.",
    "The backup folder {folder} lies inside the source folder {source}. Choose a destination outside the source.",
    "The source folder {source} lies inside the backup folder {folder}. Choose a source outside the destination.",
    "Quillstow is still running",
    "Backups go on in the background. Start Quillstow again from the menu to bring the window back.",
    "Restore finished",
    "Restore failed",
    "Key file",
    "The restore target {target} lies inside the backup folder {folder} of the job \"{job}\". Choose a target "
    "folder outside every backup.",
    "The restore would write into the backup folder {folder} of the job \"{job}\", which lies inside the target "
    "{target}. Choose another target folder.",
    "Open",
    "Back up when connected",
    "Waiting for drive",
    "{job}: the drive {drive} is not connected. The backup runs as soon as it is connected.",
    "Backups need attention",
    "{job}: no backup has succeeded for {days} days.",
    "Last failure: {reason}",
    "Back up now",
    "Pause scheduled backups for 1 hour",
    "Scheduled backups paused until {time}",
    "Last backup: {time}",
    "Last backup failed: {time}",
    "Backing up: {percent}%",
    "many files were deleted or changed at the source; the earlier state is kept as version {name}",
};
// The template must hold 1 + 4 = 5 entries, with kBackendIds[0] to [3] at its indexes 1 to 4. A
// text added to the template therefore has to stand among the first ones of kBackendIds, and this
// count must grow with it.
const size_t kTemplateIds = 4;
// After the backend's own texts: the page's texts, then the texts of the
// core's errors (the page reads these files too: one catalogue for both).
const size_t kSharedEntries = 604;

// Reads in binary mode so that comparisons with the embedded copies are byte for byte. A file that
// cannot be opened gives an empty string, not an error; the caller's own checks have to notice it.
std::string ReadDisk(const std::string& rel) {
  std::ifstream in(kLocales + "/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A parse failure is recorded with EXPECT, because ASSERT cannot be used in a function that
// returns a value. The caller then goes on with an empty list, so one that indexes into the result
// must check its size first.
std::vector<POEntry> Entries(const std::string& rel) {
  auto parsed = ParsePO(ReadDisk(rel), rel);
  EXPECT_TRUE(parsed.ok()) << parsed.error().message();
  return parsed.ok() ? *parsed : std::vector<POEntry>{};
}

// Runs a program without a shell; returns its exit status and combined output.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& argv) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output and standard error go to the same pipe, so the caller gets both in one string.
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  // posix_spawn wants an array of char* ended by a null pointer. The pointers borrow the strings
  // in argv, which outlive the call.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  // The first argument is used as a path as it stands, with no search through PATH. Failure comes
  // back as the return value, not through errno.
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end before reading: read reports the end only when no writer is
  // left, so the loop below would otherwise wait forever. After a failed spawn there is no writer
  // at all and the loop ends at once.
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  // Tested only now so that both pipe ends are closed on this path too. It must come before
  // waitpid, because pid has no defined value when the spawn failed.
  if (rc != 0) return {-1, "spawn failed"};
  int status = 0;
  // Waits only after the output is drained; a child that filled the pipe would block in its write
  // and never exit if the wait came first.
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1, which no normal exit (0 to 255) can
  // give.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// ---- the catalogue files ----

TEST(CatalogueFiles, PassMsgfmtChecks) {
  std::string msgfmt = QS_MSGFMT;
  // An empty value or one holding NOTFOUND, as CMake sets for a program it did not find, skips the
  // test instead of failing it.
  if (msgfmt.empty() || msgfmt.find("NOTFOUND") != std::string::npos) GTEST_SKIP() << "msgfmt not installed";
  for (const char* rel : {"he/LC_MESSAGES/backup.po", "en/LC_MESSAGES/backup.po", "backup.pot"}) {
    auto [rc, out] = RunProgram({msgfmt, "-c", "--check-format", "-o", "/dev/null", kLocales + "/" + rel});
    EXPECT_EQ(rc, 0) << rel << ":\n" << out;
    // The output is searched as well, so a reported error fails the test even if the exit status
    // is 0.
    EXPECT_EQ(out.find("error"), std::string::npos) << rel << ":\n" << out;
  }
}

TEST(CatalogueFiles, EmbeddedCopiesMatchTheFolder) {
  std::set<std::string> on_disk;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kLocales)) {
    if (!e.is_regular_file()) continue;
    // Forward slashes on every platform, to match the names the embedded file system uses.
    std::string rel = std::filesystem::relative(e.path(), kLocales).generic_string();
    on_disk.insert(rel);
    auto embedded = EmbeddedLocales().ReadFile(rel);
    // Must be an ASSERT: the next line dereferences the result.
    ASSERT_TRUE(embedded.ok()) << rel;
    EXPECT_EQ(*embedded, ReadDisk(rel)) << rel;
  }
  // Pins the folder to exactly these three files. The loop alone would accept an extra file as
  // long as it was embedded too, so adding a language means extending this list.
  EXPECT_EQ(on_disk, (std::set<std::string>{"backup.pot", "en/LC_MESSAGES/backup.po", "he/LC_MESSAGES/backup.po"}));
  EXPECT_TRUE(IsNotExist(EmbeddedLocales().ReadFile("fr/LC_MESSAGES/backup.po").error()));
}

// Searches the raw text, because ParsePO leaves the header entry out of its result. The doubled
// backslashes stand for the two characters \n as they are written in the file, not for a line
// break.
TEST(CatalogueFiles, HeadersAndOpeningComment) {
  for (const auto& [rel, lang, comment] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"he/LC_MESSAGES/backup.po", "he", "# Hebrew translation"},
           {"en/LC_MESSAGES/backup.po", "en", "# English translation"}}) {
    std::string text = ReadDisk(rel);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(comment, 0), 0u) << rel;
    for (std::string field :
         {"Project-Id-Version: quillstow 1.0\\n", "MIME-Version: 1.0\\n", "Content-Type: text/plain; charset=UTF-8\\n",
          "Content-Transfer-Encoding: 8bit\\n", "Plural-Forms: nplurals=2; plural=(n != 1);\\n"}) {
      EXPECT_NE(text.find(field), std::string::npos) << rel << " lacks " << field;
    }
    EXPECT_NE(text.find("Language: " + lang + "\\n"), std::string::npos) << rel;
  }
  auto pot = ParsePO(ReadDisk("backup.pot"), "backup.pot");
  ASSERT_TRUE(pot.ok()) << pot.error().message();
  ASSERT_EQ(pot->size(), 1u + kTemplateIds);
  EXPECT_EQ((*pot)[0].ID, "Quillstow");
  for (size_t i = 0; i < pot->size(); ++i) {
    // Index 0 is the "Quillstow" entry, so template entry i corresponds to kBackendIds[i - 1].
    if (i > 0) {
      EXPECT_EQ((*pot)[i].ID, kBackendIds[i - 1]);
    }
    // One empty string, not an empty list: the template has a msgstr for each entry but no
    // translation in it.
    EXPECT_EQ((*pot)[i].Translations, std::vector<std::string>{""});
  }
}

// Both files share one fixed layout: 77 interface entries (0 to 76), the 25 of kBackendIds (77 to
// 101), then 604 shared ones (102 to 705), 706 in all. An entry added to one file must go to the
// same place in the other, and the matching count here must change.
TEST(CatalogueFiles, SameEntriesInBothLanguages) {
  auto he = Entries("he/LC_MESSAGES/backup.po");
  auto en = Entries("en/LC_MESSAGES/backup.po");
  // Fatal on purpose: the loops below index both lists by the same i and by 77 + i, which is in
  // range only with these sizes.
  ASSERT_EQ(he.size(), 77u + kBackendIds.size() + kSharedEntries);
  ASSERT_EQ(en.size(), 77u + kBackendIds.size() + kSharedEntries);
  for (size_t i = 0; i < he.size(); ++i) {
    EXPECT_EQ(he[i].ID, en[i].ID) << i;
    EXPECT_EQ(he[i].IDPlural, en[i].IDPlural) << i;
    EXPECT_EQ(he[i].HasContext, en[i].HasContext) << i;
    EXPECT_EQ(he[i].Context, en[i].Context) << i;
    for (const auto& t : he[i].Translations) EXPECT_FALSE(t.empty()) << "untranslated Hebrew entry " << he[i].ID;
  }
  // Every id, in file order; only the two "Ready" entries carry a context and
  // only "files will be deleted" has a plural form.
  const std::vector<std::string> ids = {
      "Quillstow",
      "Backups",
      "Dashboard",
      "Log",
      "Settings",
      "General Settings",
      "Start Backup",
      "Cancel",
      "Fork",
      "New Backup",
      "Source",
      "Destination",
      "Local",
      "SFTP",
      "Name",
      "Description",
      "Schedule",
      "Interval (minutes)",
      "Exclude patterns",
      "Language",
      "Theme",
      "Start at login",
      "Minimize to tray",
      "Notify on finish",
      "Save",
      "Test Connection",
      "Export",
      "Import",
      "Delete",
      "No backups yet",
      "Create your first backup to get started.",
      "Last run",
      "Status",
      "Idle",
      "Running",
      "Confirm deletes",
      "This backup will delete files from the destination that are no longer in the source.",
      "files will be deleted",
      "Backup finished",
      "Backup failed",
      "Needs attention",
      "Browse",
      "Host",
      "Port",
      "User",
      "Password",
      "Remote path",
      "Throttle (bytes/sec, 0=unlimited)",
      "Enable schedule",
      "Frozen version",
      "Current",
      "Dark",
      "Light",
      "System",
      "Hebrew",
      "English",
      "Copied",
      "Deleted",
      "Skipped",
      "Bytes",
      "Show Window",
      "Quit",
      "Actual backup folder",
      "Project folder will be created under this destination.",
      "Folder will be named",
      "Delete fork",
      "Delete this frozen version?",
      "Also delete files on disk",
      "Open folder",
      "Source summary",
      "Folders",
      "Files",
      "Size",
      "Refresh",
      "Scanning",
      "Ready",
      "Ready"};
  // Guards the list above: the offset 77 used for the backend's texts holds only while it has
  // exactly that many rows.
  ASSERT_EQ(ids.size(), 77u);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(he[i].ID, ids[i]) << i;
    // The plural entry uses the same text for msgid and msgid_plural, so its IDPlural equals its
    // ID; elsewhere IDPlural is empty.
    const bool plural = ids[i] == "files will be deleted";
    EXPECT_EQ(he[i].IDPlural, plural ? ids[i] : "") << i;
    // 75 and 76 are the last two rows, both "Ready". Their ids are the same, so only the context
    // tells them apart.
    EXPECT_EQ(he[i].HasContext, i == 75 || i == 76) << i;
  }
  // The backend's error texts follow the interface's entries.
  for (size_t i = 0; i < kBackendIds.size(); ++i) {
    EXPECT_EQ(he[77 + i].ID, kBackendIds[i]) << i;
    EXPECT_FALSE(he[77 + i].HasContext) << i;
    // A translation equal to its id counts as untranslated here, which is stricter than the check
    // for empty text above. This fits only ids that really differ in Hebrew; "SFTP", for one,
    // stays the same and lies outside this range.
    EXPECT_NE(he[77 + i].Translations.at(0), kBackendIds[i]) << "untranslated Hebrew entry " << i;
  }
  EXPECT_EQ(he[75].Context, "male");
  EXPECT_EQ(he[76].Context, "female");
}

TEST(CatalogueFiles, EnglishTranslatesToItselfWithThreeExceptions) {
  // The backend's own entries (the page's, after them, may give their ids
  // other English words).
  auto all = Entries("en/LC_MESSAGES/backup.po");
  // Without this, resize would pad a short list with blank entries instead of cutting a long one
  // down to 102.
  ASSERT_GE(all.size(), 77u + kBackendIds.size());
  all.resize(77u + kBackendIds.size());
  for (const auto& e : all) {
    if (e.ID == "files will be deleted") {
      // Form 0 is the singular, so the first English text differs from the id, which is worded in
      // the plural.
      EXPECT_EQ(e.Translations, (std::vector<std::string>{"file will be deleted", "files will be deleted"}));
    } else if (e.ID == "Project folder will be created under this destination.") {
      EXPECT_EQ(e.Translations, std::vector<std::string>{
                                    "A project folder will be created under this destination, with «נוכחי» inside."});
    } else {
      // Compares the whole list, so an unexpected second form fails as well as a changed text.
      EXPECT_EQ(e.Translations, std::vector<std::string>{e.ID}) << e.ID;
    }
  }
}

TEST(CatalogueFiles, HebrewRowsOthersRelyOn) {
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> he;
  // Keyed by context and id together; with the id alone, the two "Ready" entries would overwrite
  // each other. An entry without a context has an empty first part.
  for (const auto& e : Entries("he/LC_MESSAGES/backup.po")) he[{e.Context, e.ID}] = e.Translations;
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"Show Window", "הצג חלון"},
      {"Quit", "יציאה"},
      {"Browse", "עיון"},
      {"Export", "ייצוא"},
      {"Import", "ייבוא"},
      {"Backup finished", "הגיבוי הסתיים"},
      {"Backup failed", "הגיבוי נכשל"},
      {"Needs attention", "דורש תשומת לב"},
      {"Confirm deletes", "אשר מחיקות"},
      {"This backup will delete files from the destination that are no longer in the source.",
       "גיבוי זה ימחק מהיעד קבצים שאינם קיימים יותר במקור."},
      {"Current", "נוכחי"},
      {"Fork", "הסתעפות"},
      {"Frozen version", "גרסה מוקפאת"},
      {"Description", "הסבר"},
      {"Idle", "ממתין"},
      {"Running", "רץ"},
      {"Project folder will be created under this destination.", "מתחת ליעד תיווצר תיקיית הפרויקט, ובתוכה «נוכחי»."},
      {"English", "English"},
      {"SFTP", "SFTP"},
  };
  // A row absent from the file fails here too: operator[] then gives an empty list, which differs
  // from the expected single text.
  for (const auto& [id, text] : rows) EXPECT_EQ((he[{"", id}]), (std::vector<std::string>{text})) << id;
  // The header's rule is plural=(n != 1): n = 1 picks form 0, the first text, and n = 5 picks form
  // 1, the second.
  EXPECT_EQ((he[{"", "files will be deleted"}]), (std::vector<std::string>{"קובץ יימחק", "קבצים יימחקו"}));
  EXPECT_EQ((he[{"male", "Ready"}]), (std::vector<std::string>{"מוכן"}));
  EXPECT_EQ((he[{"female", "Ready"}]), (std::vector<std::string>{"מוכנה"}));
}

// The interface has no dictionary of its own: frontend/src/lib/messages.js
// builds its two from these files, so a text that both show reads the same
// in the tray, the dialogs and the page.
TEST(CatalogueFiles, TheInterfaceReadsTheseFiles) {
  std::ifstream in(std::string(QS_SOURCE_DIR) + "/frontend/src/lib/messages.js");
  if (!in) GTEST_SKIP() << "no interface dictionary in this tree";
  std::stringstream text;
  text << in.rdbuf();
  const std::string js = text.str();
  EXPECT_NE(js.find("locales/he/LC_MESSAGES/backup.po?raw"), std::string::npos);
  EXPECT_NE(js.find("locales/en/LC_MESSAGES/backup.po?raw"), std::string::npos);
  // No rows of texts of its own.
  const std::regex row(R"(^\s*\['[^']*', '[^']*', '[^']*'\],\s*$)");
  size_t rows = 0;
  std::istringstream again(js);
  // regex_match needs the whole line to fit: an array of three single-quoted strings and a comma,
  // such as ['Quit', 'x', 'Exit'],. Rows with double quotes or spread over several lines are not
  // counted.
  for (std::string line; std::getline(again, line);) rows += std::regex_match(line, row) ? 1 : 0;
  EXPECT_EQ(rows, 0u);
}

// ---- the reader ----

TEST(ParsePO, ReadsEscapesContinuationsPluralsAndSkipsHeaderFuzzyObsolete) {
  // Seven entries, of which four must come back: the header, the fuzzy one and the obsolete one
  // (marked #~) are dropped.
  const std::string po =
      "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
      "# comment\n#: src/x.cc:1\nmsgid \"a \\\"quoted\\\"\\tword\"\nmsgstr \"\"\n\"first \"\n\"second\\n\"\n\n"
      "msgctxt \"ctx\"\nmsgid \"same\"\nmsgstr \"with context\"\n\n"
      "msgid \"same\"\nmsgstr \"without context\"\n\n"
      "msgid \"one\"\nmsgid_plural \"many\"\nmsgstr[0] \"f0\"\nmsgstr[1] \"f1\"\nmsgstr[2] \"f2\"\n\n"
      "#, fuzzy\nmsgid \"guess\"\nmsgstr \"maybe\"\n\n"
      "#~ msgid \"old\"\n#~ msgstr \"gone\"\n";
  auto parsed = ParsePO(po, "t.po");
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_EQ(parsed->size(), 4u);
  const auto& e = *parsed;
  EXPECT_EQ(e[0].ID, "a \"quoted\"\tword");
  // The value begins as an empty string on the msgstr line; the quoted lines after it are joined
  // with nothing between them, and \n is decoded.
  EXPECT_EQ(e[0].Translations, std::vector<std::string>{"first second\n"});
  // The same id with and without a context is two entries, not a duplicate.
  EXPECT_TRUE(e[1].HasContext);
  EXPECT_EQ(e[1].Context, "ctx");
  EXPECT_FALSE(e[2].HasContext);
  EXPECT_EQ(e[2].Translations, std::vector<std::string>{"without context"});
  EXPECT_EQ(e[3].IDPlural, "many");
  // Each of the three forms is kept, in index order, although this header gives no Plural-Forms
  // line.
  EXPECT_EQ(e[3].Translations, (std::vector<std::string>{"f0", "f1", "f2"}));
}

// Three separate faults: a string without its closing quote, the same id twice without a context,
// and a line that is no PO syntax.
TEST(ParsePO, MalformedTextIsAnError) {
  for (const std::string& bad : {std::string("msgid \"x\"\nmsgstr \"unterminated\n"),
                                 std::string("msgid \"x\"\nmsgstr \"a\"\nmsgid \"x\"\nmsgstr \"dup\"\n"),
                                 std::string("this is not a catalogue\n")}) {
    auto parsed = ParsePO(bad, "bad.po");
    EXPECT_FALSE(parsed.ok()) << bad;
    if (!parsed.ok()) {
      // The name passed as the second argument starts the message, so the user can tell which file
      // is at fault.
      EXPECT_EQ(parsed.error().message().rfind("bad.po: ", 0), 0u) << parsed.error().message();
    }
  }
  // The reader is usable again after a failure.
  EXPECT_TRUE(ParsePO("msgid \"a\"\nmsgstr \"b\"\n", "ok.po").ok());
}

// ---- the catalogue ----

TEST(Catalogue, BeforeInitEveryIdIsItselfAndNoLanguageCanBeSet) {
  Catalogue c;
  EXPECT_EQ(c.T("Backup failed"), "Backup failed");
  for (const std::string code : {"he", "en", "", "fr"}) {
    Error err = c.SetLanguage(code);
    // An Error converts to true when it holds a failure, which is why success is written
    // ASSERT_FALSE in the tests below.
    ASSERT_TRUE(err) << code;
    // The code is reduced to one of the two languages before the lookup: only "en" stays, so even
    // "fr" and the empty string are reported as "he".
    EXPECT_EQ(err.message(), code == "en" ? "unknown language: en" : "unknown language: he");
  }
  EXPECT_EQ(c.Language(), "he");
}

TEST(Catalogue, EmbeddedCataloguesTranslate) {
  Catalogue c;
  ASSERT_FALSE(c.InitFS(EmbeddedLocales()));
  EXPECT_EQ(c.Language(), "he");
  struct Case {
    std::string Id, He, En;
  };
  const std::vector<Case> cases = {
      {"Backup failed", "הגיבוי נכשל", "Backup failed"},
      {"Backup finished", "הגיבוי הסתיים", "Backup finished"},
      {"Show Window", "הצג חלון", "Show Window"},
      {"files will be deleted", "קובץ יימחק", "file will be deleted"},
      {"Ready", "Ready", "Ready"},  // only context entries exist for it
      {"Project folder will be created under this destination.", "מתחת ליעד תיווצר תיקיית הפרויקט, ובתוכה «נוכחי».",
       "A project folder will be created under this destination, with «נוכחי» inside."},
      {"No such message", "No such message", "No such message"},
      {"", "", ""},
  };
  // T gives form 0 of a plural entry, so "files will be deleted" comes back in the singular. It
  // does not look into contexts, so "Ready" returns its own id, as an unknown text does.
  for (const auto& tc : cases) EXPECT_EQ(c.T(tc.Id), tc.He) << tc.Id;
  ASSERT_FALSE(c.SetLanguage("en"));
  for (const auto& tc : cases) EXPECT_EQ(c.T(tc.Id), tc.En) << tc.Id;
}

TEST(Catalogue, AnyOtherCodeMeansHebrew) {
  Catalogue c;
  ASSERT_FALSE(c.InitFS(EmbeddedLocales()));
  for (const std::string code : {"", "fr", "EN", "en-US", " en", "he-IL", "he"}) {
    // Goes back to English in each round; otherwise "he" could be left from the round before and
    // prove nothing about this code.
    ASSERT_FALSE(c.SetLanguage("en"));
    // The match is exact: "EN", "en-US" and " en" all select Hebrew, and without an error.
    EXPECT_FALSE(c.SetLanguage(code)) << code;
    EXPECT_EQ(c.Language(), "he") << code;
    EXPECT_EQ(c.T("Quit"), "יציאה") << code;
  }
}

TEST(Catalogue, FolderOnDiskGivesTheSameTexts) {
  Catalogue disk, embedded;
  ASSERT_FALSE(disk.InitFS(DirFS(kLocales)));
  ASSERT_FALSE(embedded.InitFS(EmbeddedLocales()));
  for (const char* lang : {"he", "en"}) {
    ASSERT_FALSE(disk.SetLanguage(lang));
    ASSERT_FALSE(embedded.SetLanguage(lang));
    // Takes the ids from the file itself, so entries added later are compared without a change
    // here.
    for (const auto& e : Entries(std::string(lang) + "/LC_MESSAGES/backup.po")) {
      EXPECT_EQ(disk.T(e.ID), embedded.T(e.ID)) << lang << " " << e.ID;
    }
  }
}

TEST(Catalogue, EmptyTranslationsMissingAndBrokenFiles) {
  // The English text has a valid "Quit" entry before its bad line. The lookup below still returns
  // "Quit" and not "Exit": a malformed file is dropped whole, not read up to the fault.
  MapFS fs({{"he/LC_MESSAGES/backup.po",
             "msgid \"Save\"\nmsgstr \"\"\n\n"
             "msgid \"one\"\nmsgid_plural \"many\"\nmsgstr[0] \"\"\nmsgstr[1] \"רבים\"\n\n"
             "msgid \"Quit\"\nmsgstr \"יציאה\"\n"},
            {"en/LC_MESSAGES/backup.po", "msgid \"Quit\"\nmsgstr \"Exit\"\nthis line is garbage\n"}});
  Catalogue c;
  ASSERT_FALSE(c.InitFS(fs));
  EXPECT_EQ(c.T("Save"), "Save");  // empty translation
  EXPECT_EQ(c.T("one"), "one");    // empty first form, even though another form is set
  EXPECT_EQ(c.T("Quit"), "יציאה");
  // A malformed English file gives an empty (but existing) catalogue.
  ASSERT_FALSE(c.SetLanguage("en"));
  EXPECT_EQ(c.Language(), "en");
  EXPECT_EQ(c.T("Quit"), "Quit");

  Catalogue empty;
  // After InitFS both languages exist even with no files, so SetLanguage("en") succeeds; on a
  // catalogue without InitFS it fails.
  ASSERT_FALSE(empty.InitFS(MapFS()));  // both files missing
  ASSERT_FALSE(empty.SetLanguage("en"));
  EXPECT_EQ(empty.T("Quit"), "Quit");
}

TEST(Catalogue, ConcurrentLookupsWhileTheLanguageChanges) {
  Catalogue c;
  ASSERT_FALSE(c.InitFS(EmbeddedLocales()));
  std::atomic<bool> stop{false};
  // Atomic because three threads add to it.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string t = c.T("Backup failed");
        // Either language is right at any moment, since the switch can fall between two lookups;
        // any other text would mean a reader saw a half-changed state.
        if (t != "Backup failed" && t != "הגיבוי נכשל") bad++;
      }
    });
  }
  // Even rounds set Hebrew and odd ones English, so the language changes on each call after the
  // first.
  for (int i = 0; i < 2000; ++i) ASSERT_FALSE(c.SetLanguage(i % 2 ? "en" : "he"));
  stop = true;
  // The readers hold references to c, stop and bad, so they must end before these go out of scope
  // and before the count is judged.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// The shared catalogue keeps its state after this test and is left in Hebrew, so a test added
// later in the same process must call InitFS and SetLanguage itself.
TEST(ProcessCatalogue, FreeFunctionsUseOneCatalogue) {
  ASSERT_FALSE(InitFS(EmbeddedLocales()));
  EXPECT_EQ(T("Export"), "ייצוא");
  ASSERT_FALSE(SetLanguage("en"));
  EXPECT_EQ(T("Export"), "Export");
  // Set through the free function and read through Default(): both must reach the same object.
  EXPECT_EQ(Default().Language(), "en");
  ASSERT_FALSE(SetLanguage("xx"));
  EXPECT_EQ(T("Import"), "ייבוא");
}

}  // namespace
}  // namespace qs::i18n
