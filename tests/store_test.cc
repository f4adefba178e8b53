/*
 * Exercises a SQLite-backed store through its public operations and checks the outcome from two
 * sides: through the store's own reads and through a second connection to the same file. The
 * StoreTest fixture hands a test a fresh temporary folder with an open store, while the plain TEST
 * cases mostly prepare a file first, some with an older table layout, and then open it to watch
 * the upgrade. Jobs, branches and runs are written through the store, then read back as text,
 * altered or blocked with triggers through RawDb. An Error converts to true when something failed,
 * so ASSERT_FALSE around a write means that the write succeeded. Whole rows and whole JSON texts
 * are compared, so a new column, key or default has to be added to the expected values too.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "common/time.h"
#include "store/store.h"

namespace qs::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- fixtures ----

std::string MakeTempDir() {
  // The name must end in the six X characters, because mkdtemp refuses a template without them.
  std::string tmpl = (fs::temp_directory_path() / "qs-store-XXXXXX").string();
  // mkdtemp replaces the X characters inside tmpl's own buffer, which is why tmpl and not dir is
  // returned. It needs writable, null-terminated memory, and the non-const data() provides that.
  char* dir = mkdtemp(tmpl.data());
  // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
  // here and the caller still gets the template text back.
  if (dir == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return tmpl;
}

// Reads the bytes unchanged, so a caller can compare a file before and after an operation. A file
// that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the content of an existing file. The stream is flushed and closed by its destructor on
// return, so the data is in the file before the caller's next statement.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// A connection of the test's own, to look at and tamper with the file
// behind the store's back.
class RawDb {
 public:
  // sqlite3_open creates a file that does not exist yet, and the upgrade tests use this to write
  // an old layout before the store sees the path. Foreign key enforcement is a setting of the
  // connection in SQLite, so what the store enables does not carry over to this one.
  explicit RawDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    // Waits up to five seconds for a lock held by one of the store's connections. Without it a
    // query that meets a write in progress would fail at once with a busy error.
    sqlite3_busy_timeout(db_, 5000);
  }
  // sqlite3_close refuses to close while statements are unfinalized, so this relies on Query
  // finalizing its statement before it returns. The tests end a block early where the connection
  // must be gone before the store opens the file.
  ~RawDb() { sqlite3_close(db_); }

  // Runs SQL; returns "" on success or SQLite's message.
  std::string Exec(const std::string& sql) {
    // SQLite allocates the message itself, so it has to be copied out and then released with
    // sqlite3_free. It stays null on success, and freeing null does nothing.
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    // The text is copied here, before the free below. The fallback word keeps a failure without a
    // message from looking like success, since callers test for an empty string.
    std::string out = rc == SQLITE_OK ? "" : (msg ? msg : "error");
    sqlite3_free(msg);
    return out;
  }

  // Rows of a query, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> Query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    // A failed prepare leaves stmt null and the test running. sqlite3_step on null returns a
    // misuse code, not a row, so the loop ends at once and the caller gets no rows.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // SQLite converts numbers to text here, so the expected values in the tests are strings
        // such as "22". The pointer lasts only until the next step or finalize, hence the copy
        // into the row. A null pointer stands for SQL NULL, which keeps NULL apart from an empty
        // text.
        const unsigned char* t = sqlite3_column_text(stmt, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(row);
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  std::string One(const std::string& sql) {
    auto rows = Query(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// Gives a test its own folder, database file and open store, so tests share no rows and can count
// whole tables without a filter.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    path_ = dir_ + "/backup.db";
    // A fatal failure in SetUp makes the framework skip the test body, so the tests may use store_
    // without checking it.
    auto s = Store::Open(path_);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    // The store is released before the folder is removed, so its connections are closed while the
    // file still exists.
    store_.reset();
    fs::remove_all(dir_);
  }

  // Creates a job together with its one active branch, which tests reach as Branches[0]. The
  // destination path ends in a non-ASCII folder name, so the tests using it also carry UTF-8 text
  // through the database.
  Job MustCreateJob(const std::string& src = "/src", const std::string& type = "local") {
    auto j = store_->CreateJob(src, "/dest", type, "/dest/P/נוכחי", "P");
    EXPECT_TRUE(j.ok()) << j.error().message();
    return j.ok() ? *j : Job{};
  }
  // Reads the branch again from the database. Tests use it after a write because a Branch value
  // they already hold does not follow the stored row.
  Branch MustGet(const std::string& id) {
    auto b = store_->GetBranch(id);
    EXPECT_TRUE(b.ok()) << b.error().message();
    return b.ok() ? *b : Branch{};
  }

  std::string dir_;
  std::string path_;
  // Owns the open store. Tests open further Store objects and RawDb connections on the same path
  // while this one is alive.
  std::unique_ptr<Store> store_;
};

// ---- schema ----

// (table, "name type notnull default pk" per column)
const std::map<std::string, std::vector<std::string>> kExpectedColumns = {
    {"backup_jobs", {"id TEXT 0 NULL 1", "created_at TEXT 1 NULL 0", "sort_order INTEGER 1 0 0"}},
    {"backup_branches",
     {"id TEXT 0 NULL 1",
      "job_id TEXT 1 NULL 0",
      "parent_id TEXT 0 NULL 0",
      "name TEXT 1 '' 0",
      "description TEXT 1 '' 0",
      "status TEXT 1 NULL 0",
      "source_path TEXT 1 '' 0",
      "dest_type TEXT 1 'local' 0",
      "dest_root TEXT 1 '' 0",
      "project_name TEXT 1 '' 0",
      "dest_path TEXT 1 '' 0",
      "sftp_host TEXT 1 '' 0",
      "sftp_port INTEGER 1 22 0",
      "sftp_user TEXT 1 '' 0",
      "sftp_password_enc TEXT 1 '' 0",
      "schedule_enabled INTEGER 1 0 0",
      "schedule_interval_minutes INTEGER 1 60 0",
      "exclude_patterns TEXT 1 '[]' 0",
      "throttle_bytes_per_sec INTEGER 1 0 0",
      "verify_checksum INTEGER 1 0 0",
      "copy_workers INTEGER 1 3 0",
      "last_run_at TEXT 0 NULL 0",
      "last_status TEXT 1 '' 0",
      "last_error TEXT 1 '' 0",
      "created_at TEXT 1 NULL 0",
      "sftp_auth TEXT 1 'password' 0",
      "sftp_key_path TEXT 1 '' 0",
      "sftp_passphrase_enc TEXT 1 '' 0",
      "schedule_kind TEXT 1 'interval' 0",
      "schedule_time INTEGER 1 1200 0",
      "schedule_weekdays INTEGER 1 62 0",
      "warn_after_days INTEGER 1 7 0",
      "drive_uuid TEXT 1 '' 0",
      "drive_label TEXT 1 '' 0",
      "warned_at TEXT 0 NULL 0",
      "fork_method TEXT 1 '' 0",
      "delete_state TEXT 1 '' 0",
      "s3_endpoint TEXT 1 '' 0",
      "s3_region TEXT 1 '' 0",
      "s3_bucket TEXT 1 '' 0",
      "s3_access_key_id TEXT 1 '' 0",
      "s3_secret_enc TEXT 1 '' 0",
      "s3_virtual_host INTEGER 1 0 0",
      "keep_links INTEGER 1 1 0",
      "keep_history INTEGER 1 0 0",
      "history_period TEXT 1 'daily' 0",
      "guard_percent INTEGER 1 10 0",
      "guard_min_files INTEGER 1 50 0",
      "thin_hours INTEGER 1 24 0",
      "thin_days INTEGER 1 30 0",
      "thin_weeks INTEGER 1 26 0",
      "thin_months INTEGER 1 24 0",
      "keep_free_gb INTEGER 1 0 0",
      "automatic INTEGER 1 0 0",
      "frozen_at TEXT 0 NULL 0",
      "frozen_by_run TEXT 1 '' 0",
      "s3_allow_http INTEGER 1 0 0",
      "compare_content INTEGER 1 0 0"}},
    {"backup_runs",
     {"id TEXT 0 NULL 1", "branch_id TEXT 1 NULL 0", "started_at TEXT 1 NULL 0", "finished_at TEXT 0 NULL 0",
      "status TEXT 1 NULL 0", "files_copied INTEGER 1 0 0", "files_deleted INTEGER 1 0 0",
      "files_skipped INTEGER 1 0 0", "bytes_copied INTEGER 1 0 0", "plan_summary TEXT 1 '' 0", "error TEXT 1 '' 0",
      "log_path TEXT 1 '' 0", "kind TEXT 1 'backup' 0"}},
    {"app_settings",
     {"id INTEGER 0 NULL 1", "language TEXT 1 'he' 0", "theme TEXT 1 'dark' 0", "start_with_windows INTEGER 1 0 0",
      "minimize_to_tray INTEGER 1 1 0", "notify_on_finish INTEGER 1 1 0", "feed_url TEXT 1 '' 0"}},
};

// Brings a table's columns into the form used by kExpectedColumns. For sftp_port the five values
// INTEGER, 1, 22 and 0 after the name give "sftp_port INTEGER 1 22 0". The default is SQL source
// text, so an empty string default appears as two quotes and a column without default as NULL.
std::vector<std::string> Columns(RawDb& raw, const std::string& table) {
  std::vector<std::string> out;
  for (const auto& r :
       raw.Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table + "')")) {
    out.push_back(r[0] + " " + r[1] + " " + r[2] + " " + r[3] + " " + r[4]);
  }
  return out;
}

// Compares a new file with the full list of tables, columns, keys and the index. A change to the
// schema has to be made in kExpectedColumns as well, and in the tests that list whole rows by
// position.
TEST_F(StoreTest, FreshFileHasExactlyTheSchema) {
  RawDb raw(path_);
  // The filter leaves out the objects SQLite makes for itself, such as the automatic indexes
  // behind text primary keys. Sorting by name makes the list comparable, and it puts the index
  // last.
  auto objects = raw.Query("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> names;
  for (const auto& r : objects) names.push_back(r[0] + ":" + r[1]);
  EXPECT_EQ(names, (std::vector<std::string>{"table:app_settings", "table:backup_branches", "table:backup_jobs",
                                             "table:backup_runs", "index:idx_one_active_branch"}));
  // The order of columns counts too, not just the set of them. Tests that read SELECT * from a
  // fresh file depend on these positions.
  for (const auto& [table, cols] : kExpectedColumns) EXPECT_EQ(Columns(raw, table), cols) << table;

  // Foreign keys cascade from their parents.
  auto fks = raw.Query(
      "SELECT 'b', \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('backup_branches') "
      "UNION ALL SELECT 'r', \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list('backup_runs')");
  // Fatal, because the next two lines index the rows. The literal 'b' or 'r' in the first column
  // tells which child table a key belongs to.
  ASSERT_EQ(fks.size(), 2u);
  EXPECT_EQ(fks[0], (std::vector<std::string>{"b", "backup_jobs", "job_id", "id", "CASCADE"}));
  EXPECT_EQ(fks[1], (std::vector<std::string>{"r", "backup_branches", "branch_id", "id", "CASCADE"}));

  // The index is unique, on job_id, and partial.
  EXPECT_EQ(raw.One("SELECT \"unique\" || ',' || partial FROM pragma_index_list('backup_branches') "
                    "WHERE name='idx_one_active_branch'"),
            "1,1");
  // The condition of the partial index is not read here. ConstraintsOfTheSchemaHold shows its
  // effect by inserting: a second active branch of a job is refused, a frozen one is accepted.
  EXPECT_EQ(raw.One("SELECT name FROM pragma_index_info('idx_one_active_branch')"), "job_id");

  // The single settings row with its defaults.
  auto settings = raw.Query("SELECT * FROM app_settings");
  ASSERT_EQ(settings.size(), 1u);
  // The row holds the column defaults in table order, as text: id 1, language, theme, the three
  // flags and the empty feed address.
  EXPECT_EQ(settings[0], (std::vector<std::string>{"1", "he", "dark", "0", "1", "1", ""}));
}

// Guards the upgrade steps against running again on a current file: neither the stored schema text
// nor the rows may differ afterwards.
TEST_F(StoreTest, ReopeningChangesNothing) {
  MustCreateJob();
  RawDb raw(path_);
  const std::string sql = "SELECT type, name, sql FROM sqlite_master ORDER BY name";
  // The sql column holds the statement text of the objects, so even an equivalent rebuild of a
  // table would show up as a difference.
  auto before = raw.Query(sql);
  auto rows_before = raw.Query("SELECT * FROM backup_branches");
  // The extra store is destroyed at the end of each pass while store_ stays open, so this also
  // covers a second store opening a file that is in use.
  for (int i = 0; i < 2; ++i) {
    auto again = Store::Open(path_);
    ASSERT_TRUE(again.ok()) << again.error().message();
  }
  EXPECT_EQ(raw.Query(sql), before);
  EXPECT_EQ(raw.Query("SELECT * FROM backup_branches"), rows_before);
  // The settings row is created on open if it is missing. A reopen must leave one row, with no
  // second insert attempted successfully.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM app_settings"), "1");
}

// Builds a file whose branch table lacks dest_root, project_name, verify_checksum and
// copy_workers, among others, and checks that opening adds them without disturbing the stored row.
TEST(StoreOpenTest, OldFileGainsTheFourColumnsWithTheirDefaults) {
  std::string dir = MakeTempDir();
  std::string path = dir + "/backup.db";
  {
    // The inner block closes this connection before the store opens the file, so the upgrade runs
    // against finished, committed tables.
    RawDb raw(path);
    ASSERT_EQ(raw.Exec(R"sql(
      CREATE TABLE backup_jobs (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, sort_order INTEGER NOT NULL DEFAULT 0);
      CREATE TABLE backup_branches (
        id TEXT PRIMARY KEY,
        job_id TEXT NOT NULL REFERENCES backup_jobs(id) ON DELETE CASCADE,
        parent_id TEXT, name TEXT NOT NULL DEFAULT '', description TEXT NOT NULL DEFAULT '',
        status TEXT NOT NULL, source_path TEXT NOT NULL DEFAULT '', dest_type TEXT NOT NULL DEFAULT 'local',
        dest_path TEXT NOT NULL DEFAULT '', sftp_host TEXT NOT NULL DEFAULT '',
        sftp_port INTEGER NOT NULL DEFAULT 22, sftp_user TEXT NOT NULL DEFAULT '',
        sftp_password_enc TEXT NOT NULL DEFAULT '', schedule_enabled INTEGER NOT NULL DEFAULT 0,
        schedule_interval_minutes INTEGER NOT NULL DEFAULT 60, exclude_patterns TEXT NOT NULL DEFAULT '[]',
        throttle_bytes_per_sec INTEGER NOT NULL DEFAULT 0, last_run_at TEXT,
        last_status TEXT NOT NULL DEFAULT '', last_error TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL);
      INSERT INTO backup_jobs VALUES ('j1', '2024-01-02T03:04:05Z', 1);
      INSERT INTO backup_branches (id, job_id, name, status, source_path, dest_path, created_at)
        VALUES ('b1', 'j1', 'old', 'active', '/src', '/dst/x', '2024-01-02T03:04:05Z');
    )sql"),
              "");
  }
  auto s = Store::Open(path);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto b = (*s)->GetBranch("b1");
  ASSERT_TRUE(b.ok()) << b.error().message();
  // The row was inserted before these columns existed, so the values come from the upgrade: empty
  // texts, a cleared flag and three workers. DestPath below was stored in the old file and has to
  // come through as it was.
  EXPECT_EQ(b->DestRoot, "");
  EXPECT_EQ(b->ProjectName, "");
  EXPECT_FALSE(b->VerifyChecksum);
  EXPECT_EQ(b->CopyWorkers, 3);
  EXPECT_EQ(b->DestPath, "/dst/x");
  RawDb raw(path);
  auto cols = Columns(raw, "backup_branches");
  // A set is used because SQLite appends an added column at the end of the table, so an upgraded
  // file has another column order than a fresh one. Type, NOT NULL and default must still be the
  // same.
  std::set<std::string> have(cols.begin(), cols.end());
  for (const char* c : {"dest_root TEXT 1 '' 0", "project_name TEXT 1 '' 0", "verify_checksum INTEGER 1 0 0",
                        "copy_workers INTEGER 1 3 0"}) {
    EXPECT_TRUE(have.count(c)) << c;
  }
  // The tables that were missing are created, with the settings row.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM app_settings"), "1");
  // s holds the result and the result holds the store, so this releases the store itself and
  // closes the file before the folder is removed.
  s->reset();
  fs::remove_all(dir);
}

// A settings table from before the feed address setting gains it, empty (no
// feed), and keeps the stored settings.
TEST(StoreOpenTest, OldSettingsGainAnEmptyFeedAddress) {
  std::string dir = MakeTempDir();
  std::string path = dir + "/backup.db";
  {
    // Writes the settings table with six columns and non-default values, so a row recreated from
    // defaults could not pass for the stored one.
    RawDb raw(path);
    ASSERT_EQ(raw.Exec(R"sql(
      CREATE TABLE app_settings (id INTEGER PRIMARY KEY CHECK (id = 1), language TEXT NOT NULL DEFAULT 'he',
        theme TEXT NOT NULL DEFAULT 'dark', start_with_windows INTEGER NOT NULL DEFAULT 0,
        minimize_to_tray INTEGER NOT NULL DEFAULT 1, notify_on_finish INTEGER NOT NULL DEFAULT 1);
      INSERT INTO app_settings VALUES (1, 'en', 'light', 1, 0, 1);
    )sql"),
              "");
  }
  auto s = Store::Open(path);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto got = (*s)->GetSettings();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // The stored flags 1, 0, 1 read as true, false, true, and the added column reads as an empty
  // address. Comparing the whole JSON text covers the kept values and the new one together.
  EXPECT_EQ(Marshal(ToJson(*got)),
            R"({"language":"en","theme":"light","startWithWindows":true,"minimizeToTray":false,"notifyOnFinish":true,)"
            R"("feedUrl":""})");
  // Reading an added column is not enough; this writes it and reads it back to show that the
  // upgraded table takes the value.
  got->FeedURL = "https://feed.example/feed.json";
  ASSERT_FALSE((*s)->SaveSettings(*got));
  EXPECT_EQ((*s)->GetSettings()->FeedURL, "https://feed.example/feed.json");
  s->reset();
  fs::remove_all(dir);
}

// An upgrade that is needed and fails fails the open with its reason: the
// program never runs on a file that lacks a column it writes. Here the runs
// table of an old file is a view, which takes no new column.
TEST(StoreOpenTest, AFailedUpgradeFailsTheOpen) {
  std::string dir = MakeTempDir();
  std::string path = dir + "/backup.db";
  {
    // SQLite can neither add a column to a view nor create a table under a name that is already
    // taken, so the missing column cannot be supplied here.
    RawDb raw(path);
    ASSERT_EQ(raw.Exec(R"sql(
      CREATE TABLE old_runs (id TEXT PRIMARY KEY, branch_id TEXT NOT NULL, started_at TEXT NOT NULL,
        finished_at TEXT, status TEXT NOT NULL);
      CREATE VIEW backup_runs AS SELECT * FROM old_runs;
    )sql"),
              "");
  }
  auto s = Store::Open(path);
  ASSERT_FALSE(s.ok());
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means that
  // the message starts with this prefix. The rest is left open, as it carries the underlying
  // reason.
  EXPECT_EQ(s.error().message().rfind("upgrade the database: ", 0), 0u) << s.error().message();
  // A file whose upgrades are all done opens, and opens again.
  fs::remove(path);
  // The store in this temporary result is destroyed at the end of the statement, so the second
  // open works on a closed file that has nothing left to upgrade.
  ASSERT_TRUE(Store::Open(path).ok());
  auto again = Store::Open(path);
  EXPECT_TRUE(again.ok()) << again.error().message();
  fs::remove_all(dir);
}

TEST(StoreOpenTest, FileThatIsNotADatabaseFailsAndStaysAsItWas) {
  std::string dir = MakeTempDir();
  std::string path = dir + "/backup.db";
  // The 24 characters of text replace the first 24 bytes, so the size stays 4096. They sit where
  // SQLite expects its file header, which makes the file recognizably something else.
  std::string garbage(4096, 'x');
  garbage.replace(0, 24, "this is not sqlite data!");
  WriteFile(path, garbage);
  auto s = Store::Open(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "file is not a database");
  // Opening may have tried to read or create tables; the comparison shows that a foreign file is
  // left byte for byte as it was found.
  EXPECT_EQ(ReadFile(path), garbage);
  // A leftover rollback journal would mean that a write to the file had been started.
  EXPECT_FALSE(fs::exists(path + "-journal"));
  fs::remove_all(dir);
}

// SQLite creates a missing file but not a missing folder, and the store reports SQLite's message
// unchanged.
TEST(StoreOpenTest, MissingFolderFails) {
  auto s = Store::Open("/nonexistent-qs-folder/sub/backup.db");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "unable to open database file");
}

// Uses the raw connection to try rows that the store's own operations would not produce, so the
// rules are shown to sit in the database itself.
TEST_F(StoreTest, ConstraintsOfTheSchemaHold) {
  Job job = MustCreateJob();
  RawDb raw(path_);
  // SQLite leaves foreign keys off by default for a new connection. They are switched on here so
  // that this connection works under the same rules as the store's own.
  raw.Exec("PRAGMA foreign_keys = ON");
  // CreateJob has already given this job an active branch, so a second active row breaks the
  // unique index. The next insert differs only in its status and passes, because the index does
  // not cover frozen rows.
  EXPECT_EQ(raw.Exec("INSERT INTO backup_branches (id, job_id, status, created_at) VALUES ('x', '" + job.ID +
                     "', 'active', 'now')"),
            "UNIQUE constraint failed: backup_branches.job_id");
  EXPECT_EQ(raw.Exec("INSERT INTO backup_branches (id, job_id, status, created_at) VALUES ('y', '" + job.ID +
                     "', 'frozen', 'now')"),
            "");
  // The CHECK allows id 1 alone, which is what keeps the settings table at one row.
  EXPECT_EQ(raw.Exec("INSERT INTO app_settings (id) VALUES (2)"), "CHECK constraint failed: id = 1");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM app_settings"), "1");
}

// Three branches and three runs exist before the delete: the active branch kept, and one frozen
// plus one active branch of the job that goes. One branch and one run must remain.
TEST_F(StoreTest, DeletingAJobRemovesItsBranchesAndTheirRuns) {
  Job keep = MustCreateJob("/keep");
  Job job = MustCreateJob("/gone");
  auto fork = store_->ForkBranch(job.Branches[0].ID, "", "", "", "/f", "/c");
  ASSERT_TRUE(fork.ok()) << fork.error().message();
  // The frozen branch gets a run of its own too, so the cascade is checked through both of the
  // job's branches.
  for (const std::string& id : {job.Branches[0].ID, fork->ID, keep.Branches[0].ID}) {
    ASSERT_TRUE(store_->CreateRun(id).ok());
  }
  ASSERT_FALSE(store_->DeleteJob(job.ID));
  // Deleting an unknown job is no error, unlike deleting an unknown branch, which gives the
  // no-rows error in UnknownIdsGiveTheNoRowsError.
  EXPECT_FALSE(store_->DeleteJob("no-such-job"));
  RawDb raw(path_);
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM backup_branches"), "1");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM backup_runs"), "1");
  EXPECT_EQ(raw.One("SELECT branch_id FROM backup_runs"), keep.Branches[0].ID);
}

// ---- reading rows ----

TEST_F(StoreTest, BadRowsDegradeInsteadOfFailing) {
  // One altered branch row and what reading it must give. The point of the table is that a bad
  // value in one column costs at most that value and does not make the row unreadable.
  struct Case {
    std::string Set;  // SQL assignment applied to the branch row
    std::function<void(const Branch&)> Check;
  };
  // Worker counts below 1 become 3 and those above 5 become 5, so 9 reads as 5 and 4 stays 4.
  // Pattern text that is not a JSON list of strings reads as an empty list. A blank time means no
  // time, while other text that cannot be parsed counts as a time that is present but zero.
  const std::vector<Case> cases = {
      {"copy_workers = 0", [](const Branch& b) { EXPECT_EQ(b.CopyWorkers, 3); }},
      {"copy_workers = -4", [](const Branch& b) { EXPECT_EQ(b.CopyWorkers, 3); }},
      {"copy_workers = 9", [](const Branch& b) { EXPECT_EQ(b.CopyWorkers, 5); }},
      {"copy_workers = 4", [](const Branch& b) { EXPECT_EQ(b.CopyWorkers, 4); }},
      {"exclude_patterns = 'not json'", [](const Branch& b) { EXPECT_TRUE(b.ExcludePatterns.empty()); }},
      {"exclude_patterns = '[]'", [](const Branch& b) { EXPECT_TRUE(b.ExcludePatterns.empty()); }},
      {"exclude_patterns = 'null'", [](const Branch& b) { EXPECT_TRUE(b.ExcludePatterns.empty()); }},
      {"exclude_patterns = '{\"a\":1}'", [](const Branch& b) { EXPECT_TRUE(b.ExcludePatterns.empty()); }},
      {"exclude_patterns = '[\"a\",\"b/**\"]'",
       [](const Branch& b) {
         EXPECT_EQ(b.ExcludePatterns, (std::vector<std::string>{"a", "b/**"}));
       }},
      {"last_run_at = ''", [](const Branch& b) { EXPECT_FALSE(b.LastRunAt.has_value()); }},
      {"last_run_at = '   '", [](const Branch& b) { EXPECT_FALSE(b.LastRunAt.has_value()); }},
      {"last_run_at = char(9, 10, 13, 32)", [](const Branch& b) { EXPECT_FALSE(b.LastRunAt.has_value()); }},
      // No-break space, ideographic space, line separator: white space too.
      {"last_run_at = char(160)", [](const Branch& b) { EXPECT_FALSE(b.LastRunAt.has_value()); }},
      {"last_run_at = char(32, 12288, 8232, 133)", [](const Branch& b) { EXPECT_FALSE(b.LastRunAt.has_value()); }},
      {"last_run_at = char(160, 120)",
       [](const Branch& b) {
         // char(160, 120) is a no-break space followed by the letter x, so the text is not blank.
         // The branch therefore counts as having run, at an unknown time.
         ASSERT_TRUE(b.LastRunAt.has_value());
         EXPECT_TRUE(b.LastRunAt->IsZero());
       }},
      {"last_run_at = NULL", [](const Branch& b) { EXPECT_FALSE(b.LastRunAt.has_value()); }},
      {"last_run_at = 'soon'",
       [](const Branch& b) {
         // Keeping a value here preserves the fact that the branch ran, even though the moment is
         // lost.
         ASSERT_TRUE(b.LastRunAt.has_value());
         EXPECT_TRUE(b.LastRunAt->IsZero());
       }},
      {"last_run_at = '2025-03-04T07:06:07.5+02:00'",
       [](const Branch& b) {
         ASSERT_TRUE(b.LastRunAt.has_value());
         // 07:06 at two hours ahead of UTC is 05:06 in UTC. The half second is kept and is written
         // without trailing zeros.
         EXPECT_EQ(b.LastRunAt->UTC().Format(), "2025-03-04T05:06:07.5Z");
       }},
      {"created_at = 'yesterday'",
       [](const Branch& b) {
         EXPECT_TRUE(b.CreatedAt.IsZero());
         // The creation time is not optional, so an unreadable one is written as the zero time and
         // not as null.
         EXPECT_EQ(ToJson(b)["createdAt"], "0001-01-01T00:00:00Z");
       }},
      {"schedule_enabled = 2, verify_checksum = -1",
       [](const Branch& b) {
         // A flag is on only when the column holds exactly 1. Both 2 and -1 read as off, where a
         // test for nonzero would have switched them on.
         EXPECT_FALSE(b.ScheduleEnabled);
         EXPECT_FALSE(b.VerifyChecksum);
       }},
      {"schedule_enabled = 1, verify_checksum = 1",
       [](const Branch& b) {
         EXPECT_TRUE(b.ScheduleEnabled);
         EXPECT_TRUE(b.VerifyChecksum);
       }},
      {"sftp_password_enc = 'c2VhbGVk'",
       [](const Branch& b) {
         // The flag is derived from the stored text being non-empty. The text itself stays
         // available to the program on this field but is not part of the JSON.
         EXPECT_TRUE(b.SFTPHasPassword);
         EXPECT_EQ(b.SFTPPasswordEnc, "c2VhbGVk");
       }},
  };
  // The cases share one row and are not undone in between, so a column keeps its last value while
  // later cases change others. A check should therefore look only at the columns its own case
  // sets.
  Job job = MustCreateJob();
  const std::string id = job.Branches[0].ID;
  RawDb raw(path_);
  for (const auto& c : cases) {
    // Adds the SQL assignment to a failure message, because the checks run inside lambdas and
    // would not tell which case failed.
    SCOPED_TRACE(c.Set);
    ASSERT_EQ(raw.Exec("UPDATE backup_branches SET " + c.Set + " WHERE id = '" + id + "'"), "");
    auto b = store_->GetBranch(id);
    ASSERT_TRUE(b.ok()) << b.error().message();
    c.Check(*b);
    // The same row read through the other branch queries degrades the same way.
    auto list = store_->ListBranches(job.ID);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), 1u);
    // Comparing the JSON texts compares the exported fields in one go. A query that read its rows
    // by other rules than GetBranch would differ here.
    EXPECT_EQ(Marshal(ToJson((*list)[0])), Marshal(ToJson(*b)));
  }
}

// Pins which operations report an unknown id. Callers can tell this error by its kind; DeleteJob,
// UpdateBranch, UpdateRun and SetDeleteState instead succeed without touching a row, as other
// tests show.
TEST_F(StoreTest, UnknownIdsGiveTheNoRowsError) {
  auto b = store_->GetBranch("nope");
  ASSERT_FALSE(b.ok());
  EXPECT_TRUE(b.error().Is(ErrorKind::kNoRows));
  EXPECT_EQ(b.error().message(), "sql: no rows in result set");
  // The list holds copies of the errors for the length of the loop, so errors taken from temporary
  // results stay valid.
  for (const Error& err : {store_->GetPasswordEnc("nope").error(), store_->DeleteBranch("nope"),
                           store_->ForkBranch("nope", "", "", "", "", "").error(), store_->GetRun("nope").error()}) {
    EXPECT_TRUE(err.Is(ErrorKind::kNoRows)) << err.message();
    EXPECT_EQ(err.message(), "sql: no rows in result set");
  }
}

// ---- JSON of the records ----

std::vector<std::string> Keys(const Json& j) {
  std::vector<std::string> out;
  // Walks the object in its own order, so callers compare a list and a moved key fails just like a
  // missing one.
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Fixes the JSON contract of the records: which keys exist, in what order, which are null, and
// that stored secrets do not appear in the text.
TEST_F(StoreTest, RecordJsonHasTheKeysInOrderAndNoPassword) {
  Job job = MustCreateJob();
  Branch b = job.Branches[0];
  // The arguments after the record are the protected password, the key passphrase and the S3
  // secret. The passphrase is left unset here, which keeps whatever the row has.
  ASSERT_FALSE(store_->UpdateBranch(b, std::string("PROTECTED-SECRET-TEXT"), std::nullopt,
                                    std::string("PROTECTED-SECRET-TEXT")));
  // The flags that say whether a secret is stored are worked out on reading, so the record has to
  // be fetched again before they can be checked.
  b = MustGet(b.ID);
  EXPECT_TRUE(b.S3HasSecret);
  Json bj = ToJson(b);
  EXPECT_EQ(Keys(bj), (std::vector<std::string>{"id",
                                                "jobId",
                                                "parentId",
                                                "name",
                                                "description",
                                                "status",
                                                "sourcePath",
                                                "destType",
                                                "destRoot",
                                                "projectName",
                                                "destPath",
                                                "sftpHost",
                                                "sftpPort",
                                                "sftpUser",
                                                "sftpHasPassword",
                                                "sftpAuth",
                                                "sftpKeyPath",
                                                "sftpHasPassphrase",
                                                "s3Endpoint",
                                                "s3Region",
                                                "s3Bucket",
                                                "s3AccessKeyId",
                                                "s3VirtualHost",
                                                "s3AllowHttp",
                                                "s3HasSecret",
                                                "scheduleEnabled",
                                                "scheduleIntervalMinutes",
                                                "scheduleKind",
                                                "scheduleTime",
                                                "scheduleWeekdays",
                                                "warnAfterDays",
                                                "excludePatterns",
                                                "throttleBytesPerSec",
                                                "verifyChecksum",
                                                "copyWorkers",
                                                "keepLinks",
                                                "compareContent",
                                                "keepHistory",
                                                "historyPeriod",
                                                "guardPercent",
                                                "guardMinFiles",
                                                "thinHours",
                                                "thinDays",
                                                "thinWeeks",
                                                "thinMonths",
                                                "keepFreeGb",
                                                "forkMethod",
                                                "deleteState",
                                                "automatic",
                                                "frozenAt",
                                                "frozenByRun",
                                                "lastRunAt",
                                                "lastStatus",
                                                "lastError",
                                                "createdAt",
                                                "driveUuid",
                                                "driveLabel",
                                                "warnedAt"}));
  EXPECT_EQ(bj["sftpHasPassword"], true);
  EXPECT_TRUE(bj["parentId"].is_null());
  EXPECT_TRUE(bj["lastRunAt"].is_null());
  auto jobs = store_->ListJobs();
  ASSERT_TRUE(jobs.ok());
  // Looks for the secret in three places where it could leak out: a single record, a list of jobs
  // with their branches, and the exported document.
  for (const std::string& text : {Marshal(bj), Marshal(ToJson(*jobs)), *store_->ExportConfig()}) {
    EXPECT_EQ(text.find("PROTECTED-SECRET-TEXT"), std::string::npos) << text;
    // Leaving off the first letter matches both "password" and a key that ends in "Password". The
    // quote after the colon limits the match to compact JSON with a text value, so the boolean
    // sftpHasPassword is allowed.
    EXPECT_EQ(text.find("assword\":\""), std::string::npos) << text;
  }

  // A job without branches leaves the "branches" key out altogether; it does not write an empty
  // list. The copy is used so that the other job still has its branch for the next check.
  Job bare = job;
  bare.Branches.clear();
  EXPECT_EQ(Keys(ToJson(bare)), (std::vector<std::string>{"id", "createdAt", "sortOrder"}));
  EXPECT_EQ(Keys(ToJson(job)), (std::vector<std::string>{"id", "createdAt", "sortOrder", "branches"}));
  // An empty list of jobs becomes an empty JSON array. The exported document differs: there an
  // empty store gives null.
  EXPECT_EQ(Marshal(ToJson(std::vector<Job>{})), "[]");

  auto run = store_->CreateRun(b.ID);
  ASSERT_TRUE(run.ok());
  Json rj = ToJson(*run);
  EXPECT_EQ(Keys(rj), (std::vector<std::string>{"id", "branchId", "startedAt", "finishedAt", "status", "filesCopied",
                                                "filesDeleted", "filesSkipped", "bytesCopied", "planSummary", "error",
                                                "logPath", "kind"}));
  // A run that has just been created has no end yet, and the key is present with null so that
  // readers need not test for its absence.
  EXPECT_TRUE(rj["finishedAt"].is_null());

  EXPECT_EQ(Marshal(ToJson(DefaultSettings())),
            R"({"language":"he","theme":"dark","startWithWindows":false,"minimizeToTray":true,"notifyOnFinish":true,)"
            R"("feedUrl":""})");
}

// Counts below 1 are taken as unset and give 3, while counts above 5 are cut to 5. The last case
// needs the parameter to be 64 bits wide.
TEST(ModelsTest, ClampCopyWorkers) {
  const std::vector<std::pair<int64_t, int>> cases = {{-100, 3}, {-1, 3}, {0, 3}, {1, 1},        {3, 3},
                                                      {5, 5},    {6, 5},  {9, 5}, {1LL << 40, 5}};
  for (auto [in, want] : cases) EXPECT_EQ(ClampCopyWorkers(in), want) << in;
}

// Keys match in any letter case, unknown keys are skipped, and null for an optional time leaves it
// empty. Both password keys are in the input, yet the record must come out without one.
TEST(ModelsTest, BranchFromJsonMatchesKeysWithoutCaseAndIgnoresPasswords) {
  auto b = BranchFromJson(Json::parse(R"({"ID":"b1","SOURCEPATH":"/s","sftpport":2222,"excludePatterns":["x"],
      "sftpPasswordEnc":"sneaky","sftpHasPassword":true,"lastRunAt":null,"createdAt":"2025-01-02T03:04:05Z",
      "unknown":1})"));
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->ID, "b1");
  EXPECT_EQ(b->SourcePath, "/s");
  EXPECT_EQ(b->SFTPPort, 2222);
  EXPECT_EQ(b->ExcludePatterns, std::vector<std::string>{"x"});
  // Secrets reach the store through separate arguments of UpdateBranch, so text sent in this key
  // is dropped and cannot replace a stored password.
  EXPECT_EQ(b->SFTPPasswordEnc, "");
  EXPECT_EQ(b->CreatedAt.Format(), "2025-01-02T03:04:05Z");

  // A value of the wrong type is an error and is not converted: a number given as text, a fraction
  // for a count, a number among the patterns, text that is no time, and a list in place of the
  // object.
  for (const char* bad : {R"({"sftpPort":"22"})", R"({"copyWorkers":1.5})", R"({"excludePatterns":[1]})",
                          R"({"createdAt":"not a time"})", R"([])"}) {
    EXPECT_FALSE(BranchFromJson(Json::parse(bad)).ok()) << bad;
  }
  auto s = SettingsFromJson(Json::parse(R"({"Language":"en","THEME":"light","notifyOnFinish":true})"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->Language, "en");
  EXPECT_EQ(s->Theme, "light");
  // A key missing from the settings JSON gives false here, although DefaultSettings has this flag
  // on. A caller that sends part of the settings therefore switches the rest off.
  EXPECT_FALSE(s->MinimizeToTray);
  EXPECT_TRUE(s->NotifyOnFinish);
}

// ---- jobs and branches ----

TEST_F(StoreTest, SortOrderFollowsTheHighestExisting) {
  Job a = MustCreateJob("/a");
  Job b = MustCreateJob("/b");
  // The next number is one more than the highest in the table. With 1 and 2 taken and 2 deleted,
  // the highest is 1 again and the next job gets 2, so numbers can be reused.
  EXPECT_EQ(a.SortOrder, 1);
  EXPECT_EQ(b.SortOrder, 2);
  ASSERT_FALSE(store_->DeleteJob(b.ID));
  EXPECT_EQ(MustCreateJob("/c").SortOrder, 2);
  auto jobs = store_->ListJobs();
  ASSERT_TRUE(jobs.ok());
  for (const auto& j : *jobs) ASSERT_FALSE(store_->DeleteJob(j.ID));
  auto empty = store_->ListJobs();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  // With no job left the count starts over at 1, which also covers taking the maximum of an empty
  // table.
  EXPECT_EQ(MustCreateJob("/d").SortOrder, 1);
}

// Checks a new job three ways: the returned record, single stored columns, and finally both whole
// rows, so a column that is forgotten in the record is still noticed.
TEST_F(StoreTest, NewJobHasItsActiveBranchWithDefaults) {
  // Taken before the call so that the creation time can be bounded from below without knowing the
  // exact moment.
  Time before = Time::Now();
  // The type is empty on purpose; the branch must come back as "local".
  auto job = store_->CreateJob("/home/u/docs", "/mnt/b", "", "/mnt/b/docs/נוכחי", "docs");
  ASSERT_TRUE(job.ok()) << job.error().message();
  ASSERT_EQ(job->Branches.size(), 1u);
  // 36 characters is the length of a UUID written with hyphens.
  EXPECT_EQ(job->ID.size(), 36u);
  EXPECT_FALSE(job->CreatedAt < before);
  const Branch& b = job->Branches[0];
  EXPECT_EQ(b.JobID, job->ID);
  EXPECT_FALSE(b.ParentID.has_value());
  EXPECT_EQ(b.Name, "נוכחי");
  EXPECT_EQ(b.Status, "active");
  EXPECT_EQ(b.SourcePath, "/home/u/docs");
  EXPECT_EQ(b.DestType, "local");
  EXPECT_EQ(b.DestRoot, "/mnt/b");
  EXPECT_EQ(b.ProjectName, "docs");
  EXPECT_EQ(b.DestPath, "/mnt/b/docs/נוכחי");
  EXPECT_EQ(b.SFTPPort, 22);
  EXPECT_EQ(b.ScheduleIntervalMin, 60);
  EXPECT_EQ(b.CopyWorkers, 3);
  EXPECT_EQ(b.ExcludePatterns, DefaultExcludePatterns());
  EXPECT_FALSE(b.SFTPHasPassword);
  EXPECT_FALSE(b.LastRunAt.has_value());
  // Job and branch share one time value, so reading the clock twice during creation would be
  // noticed here.
  EXPECT_EQ(b.CreatedAt, job->CreatedAt);
  RawDb raw(path_);
  // The pattern list is stored as compact JSON in a single text column, with its order preserved.
  EXPECT_EQ(raw.One("SELECT exclude_patterns FROM backup_branches"),
            R"(["node_modules/**",".git/**","**/*.tmp","Thumbs.db","desktop.ini","**/.DS_Store"])");
  EXPECT_EQ(raw.One("SELECT created_at FROM backup_jobs"), job->CreatedAt.Format());
  EXPECT_EQ(raw.One("SELECT created_at FROM backup_branches"), job->CreatedAt.Format());
  EXPECT_EQ(raw.One("SELECT substr(created_at, -1) FROM backup_jobs"), "Z");

  // Every column of both rows, in table order.
  const std::string created = job->CreatedAt.Format();
  // The third column is the sort order: the first job in an empty table gets 1.
  EXPECT_EQ(raw.Query("SELECT * FROM backup_jobs"), (std::vector<std::vector<std::string>>{{job->ID, created, "1"}}));
  // The values follow the column order of kExpectedColumns. Several are set by the code and differ
  // from the column defaults, such as the pattern list, whose column default is an empty list, and
  // keep_history, whose column default is 0.
  EXPECT_EQ(raw.Query("SELECT * FROM backup_branches"),
            (std::vector<std::vector<std::string>>{
                {b.ID, job->ID, "NULL", "נוכחי", "", "active", "/home/u/docs", "local", "/mnt/b", "docs",
                 "/mnt/b/docs/נוכחי", "", "22", "", "", "0", "60",
                 R"(["node_modules/**",".git/**","**/*.tmp","Thumbs.db","desktop.ini","**/.DS_Store"])", "0", "0", "3",
                 "NULL", "", "", created, "password", "", "", "interval", "1200", "62", "7", "", "", "NULL", "", "", "",
                 "", "", "", "", "0", "1",
                 // A new job keeps history: daily, the guard at 10% and 50
                 // files, the default thinning, no free-space rule; it is
                 // no automatic version.
                 "1", "daily", "10", "50", "24", "30", "26", "24", "0", "0", "NULL", "",
                 // No plain-http endpoint is accepted.
                 "0",
                 // Content is compared only when the user asks for it.
                 "0"}}));
}

// Gives the fields values that differ from the defaults and compares the whole row, so two swapped
// columns or a forgotten one show up. Fields the operation must leave alone get misleading values
// for the same reason.
TEST_F(StoreTest, UpdateBranchWritesEachColumnFromItsField) {
  Job job = MustCreateJob();
  const std::string id = job.Branches[0].ID;
  // Fills the last run, status and error first. Otherwise those columns would be blank before and
  // after, and overwriting them with blanks would go unnoticed.
  ASSERT_FALSE(store_->UpdateBranchRunStats(id, "failed", "was broken"));
  RawDb raw(path_);
  // The row before the update supplies the values that cannot be known in advance: the ids, the
  // last run time and the creation time.
  const std::vector<std::string> before = raw.Query("SELECT * FROM backup_branches")[0];

  // Flags drives the boolean fields, and Password is passed for all three secrets. No value means
  // that the stored secret is to be kept.
  struct Case {
    bool Flags;
    std::optional<std::string> Password;
    std::string WantFlag;
    std::string WantPassword;
  };
  // The first pass switches the flags on and stores "pw-enc". The second switches them off and
  // passes no secret, so "pw-enc" must still be there.
  const std::vector<Case> cases = {{true, std::string("pw-enc"), "1", "pw-enc"}, {false, std::nullopt, "0", "pw-enc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.WantFlag);
    Branch b = MustGet(id);
    b.Name = "n1";
    b.Description = "d1";
    b.SourcePath = "/s1";
    b.DestType = "sftp";
    b.DestRoot = "/r1";
    b.ProjectName = "p1";
    b.DestPath = "/r1/p1/x";
    b.SFTPHost = "h1";
    b.SFTPPort = 2201;
    b.SFTPUser = "u1";
    b.SFTPAuth = "key";
    b.SFTPKeyPath = "/k/id_ed25519";
    // The record's own secret fields are ignored on writing. The value has to come from the
    // arguments of UpdateBranch, so this text must not turn up in the row.
    b.SFTPPassphraseEnc = "never-written-from-the-record";
    b.S3Endpoint = "https://s3.example";
    b.S3Region = "r1";
    b.S3Bucket = "b1";
    b.S3AccessKeyID = "AK1";
    b.S3SecretEnc = "never-written-either";
    b.S3VirtualHost = c.Flags;
    b.S3AllowHttp = c.Flags;
    b.ScheduleEnabled = c.Flags;
    b.ScheduleIntervalMin = 17;
    b.ExcludePatterns = {"a<b", "c"};
    // Larger than a 32-bit number can hold, so a narrowing on the way to the column would change
    // it.
    b.ThrottleBytesPerSec = 123456789012;
    b.VerifyChecksum = c.Flags;
    b.CopyWorkers = 4;
    // Set opposite to the other flags, so a mix-up between this column and one of them cannot
    // cancel out.
    b.KeepLinks = !c.Flags;
    b.CompareContent = c.Flags;
    b.ScheduleKind = "weekdays";
    b.ScheduleTime = 450;
    b.ScheduleWeekdays = 5;
    b.WarnAfterDays = 3;
    // Columns this operation never writes.
    b.DriveUUID = "not-from-the-record";
    b.DriveLabel = "not-from-the-record";
    b.WarnedAt = Time::FromUnix(0);
    b.JobID = "other-job";
    b.ParentID = "someone";
    b.Status = "frozen";
    b.LastRunAt = Time::FromUnix(0);
    b.LastStatus = "success";
    b.LastError = "";
    b.CreatedAt = Time::FromUnix(0);
    b.ForkMethod = "link";
    b.DeleteState = "incomplete";
    b.Automatic = true;
    b.FrozenAt = Time::FromUnix(0);
    b.FrozenByRun = "not-from-the-record";
    // History settings are written.
    b.KeepHistory = c.Flags;
    b.HistoryPeriod = "weekly";
    b.GuardPercent = 33;
    b.GuardMinFiles = 7;
    b.ThinHours = 5;
    b.ThinDays = 6;
    b.ThinWeeks = 8;
    b.ThinMonths = 9;
    b.KeepFreeGB = 11;
    // The same optional goes to the password, the passphrase and the S3 secret, so the three
    // columns must end up equal.
    ASSERT_FALSE(store_->UpdateBranch(b, c.Password, c.Password, c.Password));
    // Positions 0, 1, 21 and 24 of the earlier row are the id, the job id, the last run and the
    // creation time. The pattern "a<b" is stored with its angle bracket as a JSON escape.
    EXPECT_EQ(raw.Query("SELECT * FROM backup_branches")[0], (std::vector<std::string>{before[0],
                                                                                       before[1],
                                                                                       "NULL",
                                                                                       "n1",
                                                                                       "d1",
                                                                                       "active",
                                                                                       "/s1",
                                                                                       "sftp",
                                                                                       "/r1",
                                                                                       "p1",
                                                                                       "/r1/p1/x",
                                                                                       "h1",
                                                                                       "2201",
                                                                                       "u1",
                                                                                       c.WantPassword,
                                                                                       c.WantFlag,
                                                                                       "17",
                                                                                       R"(["a\u003cb","c"])",
                                                                                       "123456789012",
                                                                                       c.WantFlag,
                                                                                       "4",
                                                                                       before[21],
                                                                                       "failed",
                                                                                       "was broken",
                                                                                       before[24],
                                                                                       "key",
                                                                                       "/k/id_ed25519",
                                                                                       c.WantPassword,
                                                                                       "weekdays",
                                                                                       "450",
                                                                                       "5",
                                                                                       "3",
                                                                                       "",
                                                                                       "",
                                                                                       "NULL",
                                                                                       "",
                                                                                       "",
                                                                                       "https://s3.example",
                                                                                       "r1",
                                                                                       "b1",
                                                                                       "AK1",
                                                                                       c.WantPassword,
                                                                                       c.WantFlag,
                                                                                       c.Flags ? "0" : "1",
                                                                                       c.WantFlag,
                                                                                       "weekly",
                                                                                       "33",
                                                                                       "7",
                                                                                       "5",
                                                                                       "6",
                                                                                       "8",
                                                                                       "9",
                                                                                       "11",
                                                                                       "0",
                                                                                       "NULL",
                                                                                       "",
                                                                                       c.WantFlag,
                                                                                       c.WantFlag}));
    // The row check above proves the writing; these two lines prove that the columns are also read
    // back into the matching fields.
    EXPECT_EQ(MustGet(id).KeepLinks, !c.Flags);
    EXPECT_EQ(MustGet(id).CompareContent, c.Flags);
  }
}

// Follows the same row through several updates and reads it through the store, with the focus on
// clamped workers and on the three ways to treat the password.
TEST_F(StoreTest, UpdateBranchWritesEditableColumnsOnly) {
  Job job = MustCreateJob();
  const std::string id = job.Branches[0].ID;
  ASSERT_FALSE(store_->UpdateBranchRunStats(id, "success", ""));
  RawDb raw(path_);
  // Puts a password in place without UpdateBranch, so the first case can show that a missing
  // argument leaves an existing one alone.
  raw.Exec("UPDATE backup_branches SET sftp_password_enc = 'old-enc'");

  // Workers and Password go into the update; the other two are what must be stored afterwards. The
  // password wanted depends on the case before.
  struct Case {
    int Workers;
    std::optional<std::string> Password;
    int WantWorkers;
    std::string WantPassword;
  };
  // The cases build on each other: no password keeps "old-enc", then "new-enc" replaces it, the
  // next case keeps that, and the empty string clears it. An absent value and an empty one thus
  // mean different things. The workers 0, 8, 2 and -3 are stored as 3, 5, 2 and 3.
  const std::vector<Case> cases = {
      {0, std::nullopt, 3, "old-enc"},
      {8, std::string("new-enc"), 5, "new-enc"},
      {2, std::nullopt, 2, "new-enc"},
      {-3, std::string(""), 3, ""},
  };
  for (const auto& c : cases) {
    // Starts from the stored row on each pass, so a field that is not set below goes back exactly
    // as it was read.
    Branch b = MustGet(id);
    b.CopyWorkers = c.Workers;
    b.Name = "renamed";
    b.Status = "frozen";
    b.ParentID = "someone";
    b.LastStatus = "failed";
    b.SFTPHost = "h.example";
    b.SFTPPort = 2200;
    b.ScheduleEnabled = true;
    b.ScheduleIntervalMin = 15;
    b.ExcludePatterns = {"*.bak"};
    b.ThrottleBytesPerSec = 1 << 20;
    b.VerifyChecksum = true;
    ASSERT_FALSE(store_->UpdateBranch(b, c.Password));
    Branch got = MustGet(id);
    EXPECT_EQ(got.CopyWorkers, c.WantWorkers);
    EXPECT_EQ(*store_->GetPasswordEnc(id), c.WantPassword);
    EXPECT_EQ(got.SFTPHasPassword, !c.WantPassword.empty());
    EXPECT_EQ(got.Name, "renamed");
    EXPECT_EQ(got.Status, "active");
    EXPECT_FALSE(got.ParentID.has_value());
    // The record said "failed", yet the status comes from UpdateBranchRunStats and stays
    // "success".
    EXPECT_EQ(got.LastStatus, "success");
    EXPECT_TRUE(got.LastRunAt.has_value());
    EXPECT_EQ(got.SFTPHost, "h.example");
    EXPECT_EQ(got.SFTPPort, 2200);
    EXPECT_TRUE(got.ScheduleEnabled);
    EXPECT_EQ(got.ScheduleIntervalMin, 15);
    EXPECT_EQ(got.ExcludePatterns, std::vector<std::string>{"*.bak"});
    EXPECT_EQ(got.ThrottleBytesPerSec, 1 << 20);
    EXPECT_TRUE(got.VerifyChecksum);
  }
  Branch ghost = MustGet(id);
  ghost.ID = "nobody";
  // No row has this id, so nothing is written, and that counts as success. A caller cannot learn
  // from UpdateBranch that a branch has gone.
  EXPECT_FALSE(store_->UpdateBranch(ghost));
}

// The frozen branch keeps how its version was made; the new active branch
// starts with neither a method nor a deletion state, and the deletion state
// is set and cleared by its own operation.
TEST_F(StoreTest, ForkKeepsTheVersionsMethodAndDeletionStateIsItsOwn) {
  Job job = MustCreateJob();
  const std::string id = job.Branches[0].ID;
  RawDb raw(path_);
  // The row starts with both columns filled. This shows that the fork overwrites the method,
  // leaves the deletion state of the old branch and passes neither value on to the new one.
  raw.Exec("UPDATE backup_branches SET fork_method='copy', delete_state='incomplete'");
  // The last argument is the method by which the frozen version was made. It replaces the "copy"
  // that was stored before.
  auto next = store_->ForkBranch(id, "v1", "", "", "/d/v1", "/d/cur", "link");
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next->ForkMethod, "");
  EXPECT_EQ(next->DeleteState, "");
  Branch frozen = MustGet(id);
  EXPECT_EQ(frozen.ForkMethod, "link");
  EXPECT_EQ(frozen.DeleteState, "incomplete");  // as it was: only SetDeleteState changes it
  ASSERT_FALSE(store_->SetDeleteState(id, ""));
  EXPECT_EQ(MustGet(id).DeleteState, "");
  ASSERT_FALSE(store_->SetDeleteState(id, kDeleteIncomplete));
  EXPECT_EQ(MustGet(id).DeleteState, "incomplete");
  // The other branch of the same job stays untouched, so the state is set by branch and not by
  // job.
  EXPECT_EQ(MustGet(next->ID).DeleteState, "");
  // An unknown id is accepted without an error, since there is simply no row to change.
  EXPECT_FALSE(store_->SetDeleteState("no-such-id", kDeleteIncomplete));
  EXPECT_EQ(ToJson(MustGet(id))["forkMethod"], "link");
  EXPECT_EQ(ToJson(MustGet(id))["deleteState"], "incomplete");
}

// Follows one job through three forks. A fork turns the existing row into the frozen version and
// inserts a new row as the active branch, so the old id stays with the frozen version.
TEST_F(StoreTest, ForkFreezesAndCarriesSettingsForward) {
  Job job = MustCreateJob("/src", "sftp");
  Branch b = job.Branches[0];
  b.SFTPHost = "host";
  b.SFTPUser = "user";
  b.ScheduleEnabled = true;
  b.CopyWorkers = 4;
  b.ExcludePatterns = {"a", "b"};
  ASSERT_FALSE(store_->UpdateBranch(b, std::string("enc")));
  // The run is created before the fork so that it has to change over to the new branch, while the
  // frozen one remembers its id.
  auto run = store_->CreateRun(b.ID);
  ASSERT_TRUE(run.ok());
  ASSERT_FALSE(store_->UpdateBranchRunStats(b.ID, "success", ""));

  RawDb raw(path_);
  // Columns that must have the same stored text in the old and the new row.
  // ForkCopiesEveryOtherColumnAsStored does this for the whole table; this list names the ones
  // that matter for carrying on a backup.
  const std::string kCopied =
      "source_path, dest_type, dest_root, project_name, sftp_host, sftp_port, sftp_user, sftp_password_enc, "
      "schedule_enabled, schedule_interval_minutes, exclude_patterns, throttle_bytes_per_sec, verify_checksum, "
      "copy_workers";
  // The table has one row at this point, so no condition is needed. The values differ from the
  // defaults, so a column filled with its default in the new row would be noticed.
  raw.Exec(
      "UPDATE backup_branches SET dest_root='/r', project_name='P', sftp_port=2022, "
      "schedule_interval_minutes=7, throttle_bytes_per_sec=99, verify_checksum=1, description='old text'");
  // Read before the fork, because the comparison is meant to be with the row as it stood then.
  const auto copied_before = raw.Query("SELECT " + kCopied + " FROM backup_branches WHERE id='" + b.ID + "'");

  auto next = store_->ForkBranch(b.ID, "v1-הסתעפות", "first", "", "/dest/P/v1-הסתעפות", "/dest/P/נוכחי");
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(raw.Query("SELECT " + kCopied + " FROM backup_branches WHERE id='" + next->ID + "'"), copied_before);
  // The job's history goes on with the new active branch: its last run,
  // status and error, and its backup runs.
  const std::string last_run_at = raw.One("SELECT last_run_at FROM backup_branches WHERE id='" + b.ID + "'");
  // If the last run were missing here, the comparison below would pass even when the fork carried
  // nothing over.
  ASSERT_NE(last_run_at, "NULL");
  EXPECT_EQ(raw.Query("SELECT parent_id, description, status, last_run_at, last_status, last_error "
                      "FROM backup_branches WHERE id='" +
                      next->ID + "'"),
            (std::vector<std::vector<std::string>>{{b.ID, "", "active", last_run_at, "success", ""}}));
  // No name was given for the new branch, so it gets the same name that a new job's branch has.
  EXPECT_EQ(next->Name, "נוכחי");
  EXPECT_EQ(next->Status, "active");
  EXPECT_EQ(next->ParentID, b.ID);
  EXPECT_EQ(next->DestPath, "/dest/P/נוכחי");
  EXPECT_EQ(next->DestType, "sftp");
  EXPECT_EQ(next->SFTPHost, "host");
  EXPECT_EQ(next->SFTPUser, "user");
  EXPECT_TRUE(next->SFTPHasPassword);
  EXPECT_EQ(*store_->GetPasswordEnc(next->ID), "enc");
  EXPECT_TRUE(next->ScheduleEnabled);
  EXPECT_EQ(next->CopyWorkers, 4);
  EXPECT_EQ(next->ExcludePatterns, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(next->LastRunAt.has_value());
  // The status goes along with the last run, so the job does not look as if it had never been
  // backed up right after a fork.
  EXPECT_EQ(next->LastStatus, "success");

  Branch frozen = MustGet(b.ID);
  EXPECT_EQ(frozen.Status, "frozen");
  EXPECT_EQ(frozen.Name, "v1-הסתעפות");
  EXPECT_EQ(frozen.Description, "first");
  EXPECT_EQ(frozen.DestPath, "/dest/P/v1-הסתעפות");
  EXPECT_EQ(frozen.LastStatus, "success");
  // Freezing changes the row but does not make a new version of it, so its creation time stays.
  EXPECT_EQ(frozen.CreatedAt, b.CreatedAt);
  // The frozen version says when it was frozen and from which run; the run
  // itself stays in the job's history, with the active branch.
  EXPECT_EQ(frozen.FrozenByRun, run->ID);
  ASSERT_TRUE(frozen.FrozenAt.has_value());
  // One time value serves both rows: the moment the old branch was frozen is the moment the new
  // one was created.
  EXPECT_EQ(*frozen.FrozenAt, next->CreatedAt);
  EXPECT_FALSE(frozen.Automatic);
  // A limit of 0 asks for the default number of runs. The run's branch id was changed by the fork,
  // so it is found under the new branch and the old one has none left.
  auto runs = store_->ListRuns(next->ID, 0);
  ASSERT_TRUE(runs.ok());
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].ID, run->ID);
  EXPECT_TRUE(store_->ListRuns(b.ID, 0)->empty());

  // The branch is frozen by now, and the status is checked before anything is written, so the
  // empty paths do not matter.
  auto again = store_->ForkBranch(b.ID, "", "", "", "", "");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "only active branch can be forked");

  // Gives the branch a description first; without one, the check for an overwritten description
  // below could not fail.
  Branch described = *next;
  described.Description = "to be replaced";
  ASSERT_FALSE(store_->UpdateBranch(described));
  // The frozen name is empty, which keeps the existing name, while the new branch takes the name
  // given. An empty description is treated differently and is written as it is.
  auto second = store_->ForkBranch(next->ID, "", "", "custom", "/f2", "/c2");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->Name, "custom");
  EXPECT_EQ(second->DestPath, "/c2");
  Branch frozen_next = MustGet(next->ID);
  EXPECT_EQ(frozen_next.Name, "נוכחי");    // empty frozen name keeps the name
  EXPECT_EQ(frozen_next.Description, "");  // an empty frozen description is written too
  EXPECT_EQ(frozen_next.DestPath, "/f2");

  // An unnamed branch freezes as "Frozen".
  raw.Exec("UPDATE backup_branches SET name = '' WHERE id = '" + second->ID + "'");
  // Here both the given name and the stored one are empty, the one case in this test that reaches
  // the fallback name.
  auto third = store_->ForkBranch(second->ID, "", "", "", "/f3", "/c3");
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(MustGet(second->ID).Name, "Frozen");

  // Active first, then frozen newest first; exactly one active.
  auto list = store_->ListBranches(job.ID);
  ASSERT_TRUE(list.ok());
  std::vector<std::string> ids;
  for (const auto& x : *list) ids.push_back(x.ID);
  // Active first, then by how recently the versions were made: the second fork's branch, the first
  // fork's and finally the original.
  EXPECT_EQ(ids, (std::vector<std::string>{third->ID, second->ID, next->ID, b.ID}));
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM backup_branches WHERE status='active'"), "1");
}

// Every column a fork does not set itself is copied from the old row as it
// was stored, whatever its value; a column added later is carried forward
// without being named here.
// A file whose branch table lacks the column of a setting (the setting is
// newer than the file) gets it on open, and the rows stored before read a
// new job's value.
TEST(StoreUpgradeTest, AMissingSettingColumnIsAddedWithANewJobsValue) {
  // The table below has just enough columns to hold a branch. The settings that the Branch record
  // knows beyond those are missing and must be supplied by the upgrade.
  const std::string dir = MakeTempDir();
  const std::string path = dir + "/old.db";
  {
    RawDb raw(path);
    ASSERT_EQ(raw.Exec("CREATE TABLE backup_jobs (id TEXT PRIMARY KEY, created_at TEXT NOT NULL, "
                       "sort_order INTEGER NOT NULL DEFAULT 0);"
                       "CREATE TABLE backup_branches (id TEXT PRIMARY KEY, job_id TEXT NOT NULL, parent_id TEXT, "
                       "status TEXT NOT NULL, sftp_password_enc TEXT NOT NULL DEFAULT '', last_run_at TEXT, "
                       "last_status TEXT NOT NULL DEFAULT '', last_error TEXT NOT NULL DEFAULT '', "
                       "created_at TEXT NOT NULL);"
                       "INSERT INTO backup_jobs VALUES ('j1', '2024-01-01T00:00:00Z', 1);"
                       "INSERT INTO backup_branches (id, job_id, status, created_at) "
                       "VALUES ('b1', 'j1', 'active', '2024-01-01T00:00:00Z');"),
              "");
  }
  {
    // The block ends the life of this store, so the later open sees a closed file that has already
    // been upgraded.
    auto s = Store::Open(path);
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto b = (*s)->GetBranch("b1");
    ASSERT_TRUE(b.ok()) << b.error().message();
    // The expected name comes from the function that builds a new branch, so the test follows if
    // that default is changed.
    const Branch fresh = NewBranch("", "", "", "", "");
    EXPECT_EQ(b->Name, fresh.Name);
    EXPECT_EQ(b->DestType, "local");
    EXPECT_EQ(b->SFTPPort, 22);
    EXPECT_EQ(b->ScheduleIntervalMin, 60);
    // A fresh table declares an empty list as this column's default. The old row nevertheless
    // reads the full default list, so the upgrade uses a new job's value and not just the schema
    // default.
    EXPECT_EQ(b->ExcludePatterns, DefaultExcludePatterns());
    EXPECT_EQ(b->ThrottleBytesPerSec, 0);
    EXPECT_FALSE(b->ScheduleEnabled);
    // The row is written and read back whole through the added columns.
    Branch edited = *b;
    // The apostrophe would end a string early if the statement were put together from plain text
    // without quoting.
    edited.Description = "it's here";
    edited.SFTPPort = 2022;
    ASSERT_FALSE((*s)->UpdateBranch(edited));
    EXPECT_EQ((*s)->GetBranch("b1")->Description, "it's here");
    EXPECT_EQ((*s)->GetBranch("b1")->SFTPPort, 2022);
  }
  // Opening again changes nothing.
  auto again = Store::Open(path);
  ASSERT_TRUE(again.ok()) << again.error().message();
  // An upgrade that filled its columns again on a second open would put 22 back here.
  EXPECT_EQ((*again)->GetBranch("b1")->SFTPPort, 2022);
  fs::remove_all(dir);
}

// Compares the old row with the new one column by column, taking the names from the table itself.
// A column added to the schema is therefore checked without a change here, unless the fork sets
// it.
TEST_F(StoreTest, ForkCopiesEveryOtherColumnAsStored) {
  Job job = MustCreateJob("/src", "sftp");
  const std::string id = job.Branches[0].ID;
  RawDb raw(path_);
  // Gives the copied columns values of their own, because a default in the new row would otherwise
  // look the same as a copy.
  ASSERT_EQ(raw.Exec("UPDATE backup_branches SET dest_root='/r', project_name='P', sftp_host='h', sftp_port=2022, "
                     "sftp_user='u', sftp_password_enc='pw', schedule_enabled=1, schedule_interval_minutes=7, "
                     "exclude_patterns='[\"x\"]', throttle_bytes_per_sec=99, verify_checksum=1, copy_workers=5, "
                     "sftp_auth='key', sftp_key_path='/k', sftp_passphrase_enc='pp', last_status='failed', "
                     "last_error='e', last_run_at='2024-01-02T03:04:05Z'"),
            "");
  // These are left out of the comparison because the fork gives them new values. The fork also
  // clears fork_method and delete_state in the new row; they compare equal below only because they
  // are blank in this test's old row, so filling them here would call for adding them to this set.
  const std::set<std::string> set_by_fork = {"id",        "parent_id",  "name",      "description", "status",
                                             "dest_path", "created_at", "automatic", "frozen_at",   "frozen_by_run"};
  std::vector<std::string> columns;
  for (const auto& r : raw.Query("SELECT name FROM pragma_table_info('backup_branches')")) columns.push_back(r[0]);
  auto row_of = [&](const std::string& branch_id) {
    std::map<std::string, std::string> row;
    const auto values = raw.Query("SELECT * FROM backup_branches WHERE id='" + branch_id + "'")[0];
    for (size_t i = 0; i < columns.size(); ++i) row[columns[i]] = values[i];
    return row;
  };
  // Taken before the fork, since the same id afterwards leads to the frozen row with its new name,
  // path and status.
  const auto old_row = row_of(id);
  auto next = store_->ForkBranch(id, "v1", "d", "", "/f", "/c");
  ASSERT_TRUE(next.ok()) << next.error().message();
  const auto new_row = row_of(next->ID);
  size_t copied = 0;
  for (const std::string& col : columns) {
    if (set_by_fork.count(col)) continue;
    SCOPED_TRACE(col);
    EXPECT_EQ(new_row.at(col), old_row.at(col));
    ++copied;
  }
  // A fresh file has 58 columns and the set names 10, so 48 are compared. A misspelt or removed
  // name in the set would exclude nothing and make the two sides differ.
  EXPECT_EQ(copied, columns.size() - set_by_fork.size());
  EXPECT_EQ(new_row.at("parent_id"), id);
  // The last run is carried forward (above); the new branch is no version.
  EXPECT_EQ(new_row.at("last_run_at"), "2024-01-02T03:04:05Z");
  // A failure is carried over just like a success, so a fork cannot hide that the last backup went
  // wrong.
  EXPECT_EQ(new_row.at("last_status"), "failed");
  EXPECT_EQ(new_row.at("last_error"), "e");
  EXPECT_EQ(new_row.at("automatic"), "0");
  EXPECT_EQ(new_row.at("frozen_at"), "NULL");
  EXPECT_EQ(new_row.at("description"), "");
}

// A fork updates the old row and inserts a new one in a single transaction. The trigger lets the
// first step through and breaks the second, so the outcome shows whether the first is undone.
TEST_F(StoreTest, FailedForkRollsBack) {
  Job job = MustCreateJob();
  const std::string id = job.Branches[0].ID;
  RawDb raw(path_);
  // A trigger that refuses the insert makes the second statement fail.
  ASSERT_EQ(raw.Exec("CREATE TRIGGER refuse BEFORE INSERT ON backup_branches BEGIN "
                     "SELECT RAISE(ABORT, 'refused by test'); END"),
            "");
  // The frozen name and path given here differ from the stored ones, so an update left behind
  // would be visible in the checks below.
  auto r = store_->ForkBranch(id, "x", "y", "", "/f", "/c");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "refused by test");
  Branch b = MustGet(id);
  EXPECT_EQ(b.Status, "active");
  EXPECT_EQ(b.Name, "נוכחי");
  EXPECT_EQ(b.DestPath, "/dest/P/נוכחי");
  // CreateJob rolls back its job row too.
  auto j = store_->CreateJob("/s", "/d", "", "/d/p", "p");
  ASSERT_FALSE(j.ok());
  // The job row is inserted into a table without the trigger, so it would remain if the failed
  // branch insert did not take it back. The one job counted is the fixture's own.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM backup_jobs"), "1");
  // The pool's connections are usable afterwards.
  raw.Exec("DROP TRIGGER refuse");
  // The same call now succeeds. A connection that had been given back with its transaction still
  // open would spoil this.
  EXPECT_TRUE(store_->ForkBranch(id, "x", "y", "", "/f", "/c").ok());
}

// Builds a chain of three branches in which the middle one is frozen and has both a parent and a
// child, the case where a delete has to deal with links on both sides.
TEST_F(StoreTest, DeleteBranchOnlyDeletesFrozenOnes) {
  Job job = MustCreateJob();
  Branch first = job.Branches[0];
  auto second = store_->ForkBranch(first.ID, "", "", "", "/f1", "/c");
  ASSERT_TRUE(second.ok());
  auto third = store_->ForkBranch(second->ID, "", "", "", "/f2", "/c");
  ASSERT_TRUE(third.ok());
  // Runs move to the new branch on a fork, so this one is added afterwards to give the frozen
  // branch something to cascade to.
  ASSERT_TRUE(store_->CreateRun(second->ID).ok());

  // The refusal leaves the job with its active branch; removing that one goes through DeleteJob.
  Error err = store_->DeleteBranch(third->ID);
  EXPECT_EQ(err.message(),
            "only a frozen fork can be deleted; delete the whole backup job to remove the active version");
  EXPECT_EQ(MustGet(third->ID).Status, "active");

  ASSERT_FALSE(store_->DeleteBranch(second->ID));
  EXPECT_TRUE(store_->GetBranch(second->ID).error().Is(ErrorKind::kNoRows));
  // The child's parent becomes empty and is not moved up to the grandparent, so the chain shows a
  // gap where the version was.
  EXPECT_FALSE(MustGet(third->ID).ParentID.has_value());  // not re-linked to first
  EXPECT_EQ(MustGet(first.ID).Status, "frozen");
  RawDb raw(path_);
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM backup_runs"), "0");
}

// The delete works in two steps within one transaction, and the trigger stops the second, so the
// first has to be undone with it.
TEST_F(StoreTest, FailedDeleteBranchRollsBack) {
  Job job = MustCreateJob();
  Branch first = job.Branches[0];
  auto second = store_->ForkBranch(first.ID, "", "", "", "/f1", "/c");
  ASSERT_TRUE(second.ok());
  RawDb raw(path_);
  // The parent link is cut first; the refused delete must undo that too.
  ASSERT_EQ(raw.Exec("CREATE TRIGGER refuse BEFORE DELETE ON backup_branches BEGIN "
                     "SELECT RAISE(ABORT, 'refused by test'); END"),
            "");
  EXPECT_EQ(store_->DeleteBranch(first.ID).message(), "refused by test");
  EXPECT_EQ(MustGet(first.ID).Status, "frozen");
  // The link from the child is back, which is the visible proof of the rollback.
  EXPECT_EQ(MustGet(second->ID).ParentID, first.ID);
  raw.Exec("DROP TRIGGER refuse");
  // The same delete goes through once the trigger is gone and then cuts the link for good.
  ASSERT_FALSE(store_->DeleteBranch(first.ID));
  EXPECT_FALSE(MustGet(second->ID).ParentID.has_value());
}

// Three rows could qualify by one condition alone: the frozen branch has the schedule on, and the
// other job's branch is active. Only the new active branch of the first job meets both.
TEST_F(StoreTest, SchedulableBranchesAreActiveWithTheScheduleOn) {
  Job on = MustCreateJob("/on");
  Job off = MustCreateJob("/off");
  Branch b = on.Branches[0];
  b.ScheduleEnabled = true;
  ASSERT_FALSE(store_->UpdateBranch(b));
  auto next = store_->ForkBranch(b.ID, "", "", "", "/f", "/c");  // frozen copy keeps schedule_enabled = 1
  ASSERT_TRUE(next.ok());
  auto list = store_->ListSchedulableBranches();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  // The schedule came over with the fork, so scheduled backups go on with the new branch without
  // being switched on again.
  EXPECT_EQ((*list)[0].ID, next->ID);
  (void)off;
}

// ---- runs and retention ----

TEST_F(StoreTest, RunLifecycle) {
  Job job = MustCreateJob();
  const std::string bid = job.Branches[0].ID;
  RawDb raw(path_);

  // The store's connection enforces the foreign key, so a run cannot be recorded for a branch that
  // does not exist, and SQLite's own message comes through.
  auto bad = store_->CreateRun("no-such-branch");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM backup_runs"), "0");

  auto run = store_->CreateRun(bid);
  ASSERT_TRUE(run.ok());
  auto got = store_->GetRun(run->ID);
  ASSERT_TRUE(got.ok());
  // A run starts in this state and leaves it through UpdateRun, or through MarkInterruptedRuns if
  // it was cut short.
  EXPECT_EQ(got->Status, "running");
  EXPECT_FALSE(got->FinishedAt.has_value());
  EXPECT_EQ(got->StartedAt, run->StartedAt);
  EXPECT_EQ(got->FilesCopied + got->FilesDeleted + got->FilesSkipped + got->BytesCopied, 0);
  EXPECT_EQ(got->PlanSummary + got->Error + got->LogPath, "");

  store::Run r = *got;
  // Given with an offset of three hours, yet stored in UTC with a final Z. The 123400000
  // nanoseconds become .1234, without the trailing zeros.
  r.FinishedAt = Time::FromUnix(1741064767, 123400000).WithOffset(3 * 3600);
  r.Status = "partial";
  r.FilesCopied = 5;
  r.FilesDeleted = 6;
  r.FilesSkipped = 7;
  // 2 to the power 40 is 1099511627776, which needs a 64-bit column value and field.
  r.BytesCopied = 1LL << 40;
  r.PlanSummary = R"({"copy":5})";
  r.Error = "boom";
  r.LogPath = "/logs/run-x.jsonl";
  r.StartedAt = Time::FromUnix(0);  // never written
  r.BranchID = "other";             // never written
  // The id finds the row. Start time and branch stay as CreateRun wrote them, which the changed
  // fields above are there to prove.
  ASSERT_FALSE(store_->UpdateRun(r));
  // The last column is the kind. CreateRun was called without one, so it is a backup.
  EXPECT_EQ(raw.Query("SELECT * FROM backup_runs"),
            (std::vector<std::vector<std::string>>{{run->ID, bid, run->StartedAt.Format(), "2025-03-04T05:06:07.1234Z",
                                                    "partial", "5", "6", "7", "1099511627776", R"({"copy":5})", "boom",
                                                    "/logs/run-x.jsonl", "backup"}}));
  got = store_->GetRun(run->ID);
  EXPECT_EQ(got->Status, "partial");
  EXPECT_EQ(got->BytesCopied, 1LL << 40);
  EXPECT_EQ(got->BranchID, bid);
  EXPECT_EQ(got->StartedAt, run->StartedAt);
  EXPECT_EQ(Marshal(ToJson(*got)["finishedAt"]), "\"2025-03-04T05:06:07.1234Z\"");

  // Clearing the field writes NULL over the stored time. UpdateRun writes the record's state as it
  // is and does not treat an empty value as a request to keep the old one.
  r.FinishedAt.reset();
  ASSERT_FALSE(store_->UpdateRun(r));
  EXPECT_EQ(raw.One("SELECT finished_at FROM backup_runs"), "NULL");
  store::Run ghost = r;
  ghost.ID = "nope";
  // As with branches, an id without a row is not reported.
  EXPECT_FALSE(store_->UpdateRun(ghost));

  // Reading the clock on both sides of the call gives a window for the stored time, so no exact
  // moment is needed.
  const Time stats_before = Time::Now();
  ASSERT_FALSE(store_->UpdateBranchRunStats(bid, "failed", "disk full"));
  const Time stats_after = Time::Now();
  Branch b = MustGet(bid);
  EXPECT_EQ(b.LastStatus, "failed");
  EXPECT_EQ(b.LastError, "disk full");
  ASSERT_TRUE(b.LastRunAt.has_value());
  // The time of the call, not of the run.
  EXPECT_FALSE(*b.LastRunAt < stats_before);
  EXPECT_FALSE(stats_after < *b.LastRunAt);
  // Ending in Z means that the time is stored in UTC and does not depend on the machine's time
  // zone.
  EXPECT_EQ(raw.One("SELECT substr(last_run_at, -1) FROM backup_branches"), "Z");
}

// Creates five runs more than the default limit of 50, so that a limit left out, one that cuts and
// one larger than the table give different sizes.
TEST_F(StoreTest, ListRunsNewestFirstWithLimit) {
  Job job = MustCreateJob();
  const std::string bid = job.Branches[0].ID;
  RawDb raw(path_);
  std::vector<std::string> ids;
  for (int i = 0; i < 55; ++i) {
    auto r = store_->CreateRun(bid);
    ASSERT_TRUE(r.ok());
    ids.push_back(r->ID);
    char ts[64];
    // Runs created in a quick loop could have nearly the same start. Setting the minute to i makes
    // the order certain: ids[54] is the newest and ids[0] the oldest.
    snprintf(ts, sizeof ts, "2025-01-01T00:%02d:00Z", i);
    raw.Exec("UPDATE backup_runs SET started_at='" + std::string(ts) + "' WHERE id='" + r->ID + "'");
  }
  struct Case {
    int Limit;
    size_t Want;
  };
  // Zero and negative limits mean 50. A limit of 100 is not reduced to 50, so all 55 come back.
  for (auto c : {Case{0, 50}, Case{-1, 50}, Case{3, 3}, Case{100, 55}}) {
    auto list = store_->ListRuns(bid, c.Limit);
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->size(), c.Want) << c.Limit;
    EXPECT_EQ((*list)[0].ID, ids[54]);
    // Checks the far end of the list: with a limit of 3 the last entry is ids[52], and with 100 it
    // is ids[0].
    EXPECT_EQ((*list)[c.Want - 1].ID, ids[55 - c.Want]);
  }
  // An unknown branch gives an empty list, not the no-rows error that GetRun gives for an unknown
  // run.
  EXPECT_TRUE(store_->ListRuns("none", 0)->empty());
}

// Models a program that stopped during a run: one run is still marked as running, a newer one has
// finished, and the branch still says "running".
TEST_F(StoreTest, MarkInterruptedRunsClosesRunningOnes) {
  Job job = MustCreateJob();
  const std::string bid = job.Branches[0].ID;
  auto a = store_->CreateRun(bid);
  auto b = store_->CreateRun(bid);
  store::Run done = *b;
  // A finished run with a fixed end time, so any change made by the clean-up would be visible.
  done.Status = "success";
  done.FinishedAt = Time::FromUnix(1700000000);
  ASSERT_FALSE(store_->UpdateRun(done));
  // Puts the branch into the state that a stop in the middle of a run leaves behind.
  ASSERT_FALSE(store_->UpdateBranchRunStats(bid, "running", ""));
  const Time before = Time::Now();
  ASSERT_FALSE(store_->MarkInterruptedRuns());
  const Time after = Time::Now();
  auto ra = store_->GetRun(a->ID);
  EXPECT_EQ(ra->Status, "interrupted");
  // The real end is unknown, so the time of the clean-up is recorded. Without an end the run would
  // look unfinished although its status says otherwise.
  ASSERT_TRUE(ra->FinishedAt.has_value());
  EXPECT_FALSE(*ra->FinishedAt < before);
  EXPECT_FALSE(after < *ra->FinishedAt);
  EXPECT_EQ(ra->StartedAt, a->StartedAt);
  auto rb = store_->GetRun(b->ID);
  EXPECT_EQ(rb->Status, "success");
  // A run that was not marked as running keeps both its status and its end time.
  EXPECT_EQ(rb->FinishedAt->Unix(), 1700000000);
  // A branch left "running" shows how its newest run ended.
  EXPECT_EQ(MustGet(bid).LastStatus, "success");
}

// Pruning removes rows and the log files they point to. The test watches both, and also the runs
// and log of a second job that must not be touched.
TEST_F(StoreTest, PruneRunsKeepsTheNewestAndDeletesLogFiles) {
  Job job = MustCreateJob("/a");
  Job other = MustCreateJob("/b");
  const std::string bid = job.Branches[0].ID;
  const std::string oid = other.Branches[0].ID;
  RawDb raw(path_);
  std::vector<std::string> logs;
  for (int i = 0; i < 55; ++i) {
    auto r = store_->CreateRun(bid);
    ASSERT_TRUE(r.ok());
    store::Run u = *r;
    u.Status = "success";
    // Runs 1 and 2 are among the five oldest, so pruning does meet them. A blank path and a file
    // that is already gone must not stop it or turn into an error.
    if (i == 1) {
      u.LogPath = "   ";  // blank: no file operation
    } else if (i == 2) {
      u.LogPath = dir_ + "/missing.jsonl";  // already gone
    } else {
      u.LogPath = dir_ + "/run-" + std::to_string(i) + ".jsonl";
      WriteFile(u.LogPath, "{}\n");
    }
    logs.push_back(u.LogPath);
    ASSERT_FALSE(store_->UpdateRun(u));
    char ts[64];
    // The minute sets the age of a run, and the half second makes the stored times carry a
    // fraction.
    snprintf(ts, sizeof ts, "2025-01-01T00:%02d:00.5Z", i);
    raw.Exec("UPDATE backup_runs SET started_at='" + std::string(ts) + "' WHERE id='" + r->ID + "'");
  }
  std::string other_log = dir_ + "/other.jsonl";
  WriteFile(other_log, "x");
  auto orun = store_->CreateRun(oid);
  store::Run ou = *orun;
  ou.LogPath = other_log;
  ASSERT_FALSE(store_->UpdateRun(ou));

  // With 55 runs and 50 to keep, the runs 0 to 4 go.
  ASSERT_FALSE(store_->PruneRuns(bid, 50));
  EXPECT_EQ(store_->ListRuns(bid, 100)->size(), 50u);
  for (int i = 0; i < 55; ++i) {
    // These two have no log file, so whether one exists says nothing about pruning.
    if (i == 1 || i == 2) continue;
    // The log must disappear together with its row and stay with it: runs 5 to 54 keep theirs.
    EXPECT_EQ(fs::exists(logs[i]), i >= 5) << i;
  }
  // The database lies in the same folder as the logs, so a delete that reached too far would take
  // it too.
  EXPECT_TRUE(fs::exists(dir_ + "/backup.db"));

  ASSERT_FALSE(store_->PruneRuns(bid, -1));  // negative keeps all
  EXPECT_EQ(store_->ListRuns(bid, 100)->size(), 50u);
  // Zero is a real count and removes every run of this branch, in contrast to ListRuns, where zero
  // asks for the default.
  ASSERT_FALSE(store_->PruneRuns(bid, 0));
  EXPECT_TRUE(store_->ListRuns(bid, 100)->empty());
  EXPECT_FALSE(fs::exists(logs[54]));
  // Pruning goes by branch, so the other job keeps its single run and its log.
  EXPECT_EQ(store_->ListRuns(oid, 100)->size(), 1u);
  EXPECT_TRUE(fs::exists(other_log));
}

// Backups and restores of a branch are kept apart: 53 restores newer than
// every backup leave the branch its 50 newest backups, and the other way
// round; each kind loses only its own oldest runs and their logs.
TEST_F(StoreTest, PruneRunsKeepsTheNewestOfEachKind) {
  // How many runs of each kind to create, and which kind is created last and is therefore the
  // newer one.
  struct Case {
    int Backups, Restores;
    bool RestoresNewer;
  };
  // With 50 kept for each kind, the cases leave 50 + 50, 50 + 2 and 3 + 50 runs. A limit applied
  // to both kinds together would leave 50 in all of them.
  for (const Case& c : {Case{52, 53, true}, Case{53, 2, false}, Case{3, 51, false}}) {
    SCOPED_TRACE(std::to_string(c.Backups) + " backups, " + std::to_string(c.Restores) + " restores");
    Job job = MustCreateJob("/k" + std::to_string(c.Backups) + "-" + std::to_string(c.Restores));
    const std::string bid = job.Branches[0].ID;
    RawDb raw(path_);
    // The rank is what decides in the checks below, so the test needs no knowledge of the times
    // once the runs exist.
    std::map<std::string, std::pair<std::string, int>> runs;  // id -> (kind, age rank within its kind)
    std::map<std::string, std::string> logs;                  // id -> log file
    // Shared by both calls of add, so the kind added second is newer throughout than the one added
    // first.
    int minute = 0;
    // Creates runs of one kind, oldest first, each with a real log file, and notes what should
    // become of them.
    auto add = [&](const RunKind& kind, int count) {
      for (int i = 0; i < count; ++i) {
        auto r = store_->CreateRun(bid, kind);
        ASSERT_TRUE(r.ok());
        store::Run u = *r;
        u.Status = "success";
        u.LogPath = dir_ + "/run-" + r->ID + ".jsonl";
        WriteFile(u.LogPath, "{}\n");
        ASSERT_FALSE(store_->UpdateRun(u));
        char ts[64];
        // Splits the running minute into hours and minutes, because more than 60 runs are created:
        // the 105th has minute 104 and gets 01:44.
        snprintf(ts, sizeof ts, "2025-01-01T%02d:%02d:00Z", minute / 60, minute % 60);
        minute++;
        raw.Exec("UPDATE backup_runs SET started_at='" + std::string(ts) + "' WHERE id='" + r->ID + "'");
        // Of 52 backups the first created has rank 51 and the last has rank 0, so ranks 50 and 51
        // are the ones to go.
        runs[r->ID] = {kind, count - 1 - i};  // 0 is the newest of its kind
        logs[r->ID] = u.LogPath;
      }
    };
    if (c.RestoresNewer) {
      add(kRunKindBackup, c.Backups);
      add(kRunKindRestore, c.Restores);
    } else {
      add(kRunKindRestore, c.Restores);
      add(kRunKindBackup, c.Backups);
    }
    ASSERT_FALSE(store_->PruneRuns(bid, 50));
    // The explicit limit is well above the number left. The default of 50 would hide runs when
    // both kinds have more than that together.
    auto left = store_->ListRuns(bid, 1000);
    ASSERT_TRUE(left.ok());
    std::set<std::string> kept;
    for (const auto& r : *left) kept.insert(r.ID);
    EXPECT_EQ(kept.size(), static_cast<size_t>(std::min(c.Backups, 50) + std::min(c.Restores, 50)));
    for (const auto& [id, what] : runs) {
      // Ranks 0 to 49 are the 50 newest of a kind. Row and log file must agree on the outcome.
      const bool keep = what.second < 50;
      EXPECT_EQ(kept.count(id) == 1, keep) << what.first << " " << what.second;
      EXPECT_EQ(fs::exists(logs[id]), keep) << what.first << " " << what.second;
    }
  }
}

// Covers pruning by age, which takes no branch and works with a duration. Zero stands for the
// default of 90 days.
TEST_F(StoreTest, PruneRunsOlderThanDefaultsToNinetyDays) {
  Job job = MustCreateJob();
  const std::string bid = job.Branches[0].ID;
  RawDb raw(path_);
  struct Case {
    int DaysAgo;
    bool Survives;
  };
  // 91 and 89 days lie one day to either side of the default limit, which leaves room for the time
  // the test itself takes.
  const std::vector<Case> cases = {{91, false}, {89, true}, {200, false}, {0, true}};
  std::vector<std::pair<std::string, std::string>> runs;  // id, log
  for (const auto& c : cases) {
    auto r = store_->CreateRun(bid);
    ASSERT_TRUE(r.ok());
    store::Run u = *r;
    u.LogPath = dir_ + "/run-" + std::to_string(c.DaysAgo) + ".jsonl";
    WriteFile(u.LogPath, "{}");
    ASSERT_FALSE(store_->UpdateRun(u));
    // Works back from the current time in whole days and uses the store's own format, so the text
    // compares properly with the limit that the store computes.
    std::string started = Time::Now().UTC().Add(-std::chrono::hours(24 * c.DaysAgo)).Format();
    raw.Exec("UPDATE backup_runs SET started_at='" + started + "' WHERE id='" + r->ID + "'");
    runs.emplace_back(r->ID, u.LogPath);
  }
  // Zero must not be taken literally: that would remove each run that started before this moment,
  // including the one from today.
  ASSERT_FALSE(store_->PruneRunsOlderThan(std::chrono::nanoseconds(0)));
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(store_->GetRun(runs[i].first).ok(), cases[i].Survives) << cases[i].DaysAgo;
    EXPECT_EQ(fs::exists(runs[i].second), cases[i].Survives) << cases[i].DaysAgo;
  }
  // With 30 days the run that is 89 days old goes as well. It is entry 1 of the cases; entry 3 is
  // the one from today.
  ASSERT_FALSE(store_->PruneRunsOlderThan(std::chrono::hours(24 * 30)));
  EXPECT_FALSE(store_->GetRun(runs[1].first).ok());
  EXPECT_TRUE(store_->GetRun(runs[3].first).ok());
}

// A log path that is only white space names no file: pruning must not touch
// a file that happens to carry such a name in the working folder.
TEST_F(StoreTest, BlankLogPathsAreNeverDeleted) {
  // Spaces and tabs, then Unicode white space in UTF-8. Reading a time from a row treats the same
  // kinds of characters as blank.
  const std::vector<std::string> blanks = {"   ", "\t \t", "\xC2\xA0", " \xE3\x80\x80 ", "\xE2\x80\xA8"};
  // Returns to the old working folder when the test ends, also when an ASSERT leaves it early. It
  // is a local object, so this happens before TearDown removes the folder the process would
  // otherwise still be in.
  struct Cwd {
    std::string Old = fs::current_path().string();
    ~Cwd() { EXPECT_EQ(chdir(Old.c_str()), 0); }
  } cwd;
  // The blank names are relative, so they lead to files in this folder. If pruning tried to delete
  // them, it would hit the files made below.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  // Gives both ways of pruning the same signature, so one loop can run the whole scenario for
  // each; the second has no use for the branch id.
  struct Prune {
    const char* Name;
    std::function<Error(Store&, const std::string&)> Fn;
  };
  const std::vector<Prune> prunes = {
      {"PruneRuns", [](Store& s, const std::string& bid) { return s.PruneRuns(bid, 0); }},
      {"PruneRunsOlderThan", [](Store& s, const std::string&) { return s.PruneRunsOlderThan(std::chrono::hours(1)); }},
  };
  RawDb raw(path_);
  for (const auto& prune : prunes) {
    SCOPED_TRACE(prune.Name);
    Job job = MustCreateJob();
    const std::string bid = job.Branches[0].ID;
    // An ordinary log next to the blank ones. Its removal shows that pruning did delete files in
    // this pass.
    const std::string real = dir_ + "/run-real.jsonl";
    WriteFile(real, "{}");
    std::vector<std::string> paths = blanks;
    paths.push_back(real);
    for (const auto& p : paths) {
      // Creates a file whose whole name is white space, with the process standing in the test's
      // folder.
      if (p != real) WriteFile(p, "keep");
      auto r = store_->CreateRun(bid);
      ASSERT_TRUE(r.ok());
      store::Run u = *r;
      u.LogPath = p;
      ASSERT_FALSE(store_->UpdateRun(u));
    }
    // Makes the runs old enough for pruning by age too. The count of zero below can cover the
    // whole table because no other runs exist.
    raw.Exec("UPDATE backup_runs SET started_at='2020-01-01T00:00:00Z'");
    ASSERT_FALSE(prune.Fn(*store_, bid));
    EXPECT_EQ(raw.One("SELECT COUNT(*) FROM backup_runs"), "0");
    EXPECT_FALSE(fs::exists(real));
    // The rows are gone but the files remain. Quote makes a name of white space readable in a
    // failure message.
    for (const auto& p : blanks) EXPECT_TRUE(fs::exists(dir_ + "/" + p)) << Quote(p);
  }
}

// ---- settings ----

TEST_F(StoreTest, SettingsDefaultsAndRoundTrip) {
  // Read before anything is saved, so this compares the row made by the schema with the defaults
  // in the code. The two are written in different places and must agree.
  auto s = store_->GetSettings();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(Marshal(ToJson(*s)), Marshal(ToJson(DefaultSettings())));

  // Settings to save and the JSON expected when they are read back.
  struct Case {
    Settings In;
    std::string WantJson;
  };
  // An empty language reads as "he", while an empty theme stays empty. The first two cases leave
  // out the feed address, which then is an empty text.
  const std::vector<Case> cases = {
      {Settings{"", "", true, false, false},
       R"({"language":"he","theme":"","startWithWindows":true,"minimizeToTray":false,"notifyOnFinish":false,)"
       R"("feedUrl":""})"},
      {Settings{"en", "light", false, true, false},
       R"({"language":"en","theme":"light","startWithWindows":false,"minimizeToTray":true,"notifyOnFinish":false,)"
       R"("feedUrl":""})"},
      {Settings{"en", "light", false, true, false, "https://feed.example/ads/feed.php?x=1"},
       R"({"language":"en","theme":"light","startWithWindows":false,"minimizeToTray":true,"notifyOnFinish":false,)"
       R"("feedUrl":"https://feed.example/ads/feed.php?x=1"})"},
  };
  RawDb raw(path_);
  for (const auto& c : cases) {
    ASSERT_FALSE(store_->SaveSettings(c.In));
    EXPECT_EQ(Marshal(ToJson(*store_->GetSettings())), c.WantJson);
    // The row holds what was given, even an empty language. The fallback to "he" is therefore
    // applied on reading and not on saving.
    EXPECT_EQ(raw.Query("SELECT * FROM app_settings"),
              (std::vector<std::vector<std::string>>{{"1", c.In.Language, c.In.Theme, c.In.StartWithWindows ? "1" : "0",
                                                      c.In.MinimizeToTray ? "1" : "0", c.In.NotifyOnFinish ? "1" : "0",
                                                      c.In.FeedURL}}));
  }
  // As with branches, a flag column counts as on only when it holds 1, so 7 reads as off.
  raw.Exec("UPDATE app_settings SET start_with_windows = 7, minimize_to_tray = 1");
  EXPECT_FALSE(store_->GetSettings()->StartWithWindows);
  EXPECT_TRUE(store_->GetSettings()->MinimizeToTray);
  // The row is made when the store is opened. If it is gone afterwards, the read reports that and
  // does not hide it behind the defaults.
  raw.Exec("DELETE FROM app_settings");
  auto missing = store_->GetSettings();
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNoRows));
}

// ---- export and import ----

TEST_F(StoreTest, ExportOfAnEmptyStore) {
  auto doc = store_->ExportConfig();
  ASSERT_TRUE(doc.ok());
  // With no jobs the value is null, not an empty list. ImportConfig refuses such a document, as
  // ImportRefusesDocumentsWithoutJobsOrBranches shows.
  EXPECT_EQ(*doc, "{\n  \"version\": 1,\n  \"jobs\": null\n}");
}

// Keeping links is the default and is not written; leaving them out is
// written and read back, and a document without the key keeps links.
TEST_F(StoreTest, LeavingLinksOutTravelsThroughExportAndImport) {
  auto job = store_->CreateJob("/home/u/L", "/mnt/b", "local", "/mnt/b/L/x", "L");
  ASSERT_TRUE(job.ok());
  EXPECT_TRUE(job->Branches[0].KeepLinks);
  auto doc = store_->ExportConfig();
  ASSERT_TRUE(doc.ok());
  // Leaving a default out keeps the document the same as one written before the setting existed.
  EXPECT_EQ(doc->find("keepLinks"), std::string::npos);
  Branch b = job->Branches[0];
  b.KeepLinks = false;
  ASSERT_FALSE(store_->UpdateBranch(b));
  doc = store_->ExportConfig();
  ASSERT_TRUE(doc.ok());
  EXPECT_NE(doc->find("\"keepLinks\": false"), std::string::npos) << *doc;
  // Imports the document twice: once as exported, and once with the key cut out to stand for an
  // older document.
  for (const bool leave_out : {true, false}) {
    SCOPED_TRACE(leave_out);
    std::string text = *doc;
    if (!leave_out) {
      const size_t key = text.find("\"keepLinks\": false");
      // Cuts from the comma before the key to the end of its value. This keeps the JSON valid
      // whether or not another key follows.
      const size_t comma = text.rfind(',', key);
      ASSERT_NE(key, std::string::npos) << text;
      text.erase(comma, key + std::string("\"keepLinks\": false").size() - comma);
    }
    ASSERT_FALSE(store_->ImportConfig(text));
    auto jobs = store_->ListJobs();
    ASSERT_TRUE(jobs.ok());
    ASSERT_FALSE(jobs->empty());
    // Jobs are listed by sort order, so the one just imported is the last. Without the key it
    // keeps links, although the job it was exported from does not.
    EXPECT_EQ(jobs->back().Branches[0].KeepLinks, !leave_out);
  }
}

// Builds two jobs: the first local with two frozen versions, the second on a
// server with a stored password and a worker count of 0 in its row.
void BuildKnownStore(Store& store, const std::string& db_path) {
  auto a = store.CreateJob("/home/u/Docs", "/mnt/backup", "local", "/mnt/backup/Docs/נוכחי", "Docs");
  ASSERT_TRUE(a.ok());
  Branch b = a->Branches[0];
  // This text does not reach the export: the first fork writes "first" over it, and the new branch
  // starts with an empty description.
  b.Description = "tax <2024> & more";
  b.ExcludePatterns = {"*.iso"};
  b.ThrottleBytesPerSec = 1048576;
  b.VerifyChecksum = true;
  b.CopyWorkers = 2;
  // Saved before the forks, so both later branches inherit the pattern, the speed limit, the
  // checksum flag and the two workers.
  ASSERT_FALSE(store.UpdateBranch(b));
  // Freezes b as the first version and returns the new active branch. The next fork freezes that
  // one in turn, so f1 ends up as the second version and f2 is active.
  auto f1 = store.ForkBranch(b.ID, "v1-הסתעפות", "first", "", "/mnt/backup/Docs/v1-הסתעפות", "/mnt/backup/Docs/נוכחי");
  ASSERT_TRUE(f1.ok());
  auto f2 = store.ForkBranch(f1->ID, "v2-הסתעפות", "", "", "/mnt/backup/Docs/v2-הסתעפות", "/mnt/backup/Docs/נוכחי");
  ASSERT_TRUE(f2.ok());

  auto c = store.CreateJob("/srv/photos", "/data", "sftp", "/data/Photos/נוכחי", "Photos");
  ASSERT_TRUE(c.ok());
  Branch s = c->Branches[0];
  s.SFTPHost = "nas.local";
  s.SFTPPort = 2222;
  s.SFTPUser = "backup";
  s.SFTPAuth = "key";
  s.SFTPKeyPath = "/home/u/.ssh/id_ed25519";
  s.ScheduleEnabled = true;
  s.ScheduleIntervalMin = 30;
  // An explicitly empty list. The export writes it as such, and the import then replaces it with
  // the defaults.
  s.ExcludePatterns = {};
  // Stores a password and a passphrase that begin with the same characters, so the export test can
  // look for both with one search.
  ASSERT_FALSE(store.UpdateBranch(s, std::string("U0VBTEVELVBBU1NXT1JE"), std::string("U0VBTEVELVBBU1NQSFJBU0U=")));
  ASSERT_TRUE(store.CreateRun(s.ID).ok());
  ASSERT_FALSE(store.UpdateBranchRunStats(s.ID, "success", ""));

  // Fixed creation times make the order of the versions certain.
  RawDb raw(db_path);
  // The frozen versions are sorted by creation time, and two quick forks could come too close
  // together. The worker count of 0 is written here because UpdateBranch would have clamped it.
  ASSERT_EQ(raw.Exec("UPDATE backup_branches SET created_at='2025-01-01T00:00:01Z' WHERE id='" + b.ID +
                     "';"
                     "UPDATE backup_branches SET created_at='2025-01-01T00:00:02Z' WHERE id='" +
                     f1->ID +
                     "';"
                     "UPDATE backup_branches SET created_at='2025-01-01T00:00:03Z' WHERE id='" +
                     f2->ID +
                     "';"
                     "UPDATE backup_branches SET copy_workers=0 WHERE id='" +
                     s.ID + "';"),
            "");
}

// The export lists the active branch before the frozen ones and holds no ids, times or secrets.
// The sign-in keys appear just for the second job, since the first uses the default sign-in and
// has no key path. The last worker count is 3 although the row holds 0, so the export uses the
// value as read.
const char kKnownExport[] = R"({
  "version": 1,
  "jobs": [
    {
      "branches": [
        {
          "name": "נוכחי",
          "description": "",
          "status": "active",
          "sourcePath": "/home/u/Docs",
          "destType": "local",
          "destRoot": "/mnt/backup",
          "projectName": "Docs",
          "destPath": "/mnt/backup/Docs/נוכחי",
          "sftpHost": "",
          "sftpPort": 22,
          "sftpUser": "",
          "scheduleEnabled": false,
          "scheduleIntervalMinutes": 60,
          "excludePatterns": [
            "*.iso"
          ],
          "throttleBytesPerSec": 1048576,
          "verifyChecksum": true,
          "copyWorkers": 2
        },
        {
          "name": "v2-הסתעפות",
          "description": "",
          "status": "frozen",
          "sourcePath": "/home/u/Docs",
          "destType": "local",
          "destRoot": "/mnt/backup",
          "projectName": "Docs",
          "destPath": "/mnt/backup/Docs/v2-הסתעפות",
          "sftpHost": "",
          "sftpPort": 22,
          "sftpUser": "",
          "scheduleEnabled": false,
          "scheduleIntervalMinutes": 60,
          "excludePatterns": [
            "*.iso"
          ],
          "throttleBytesPerSec": 1048576,
          "verifyChecksum": true,
          "copyWorkers": 2
        },
        {
          "name": "v1-הסתעפות",
          "description": "first",
          "status": "frozen",
          "sourcePath": "/home/u/Docs",
          "destType": "local",
          "destRoot": "/mnt/backup",
          "projectName": "Docs",
          "destPath": "/mnt/backup/Docs/v1-הסתעפות",
          "sftpHost": "",
          "sftpPort": 22,
          "sftpUser": "",
          "scheduleEnabled": false,
          "scheduleIntervalMinutes": 60,
          "excludePatterns": [
            "*.iso"
          ],
          "throttleBytesPerSec": 1048576,
          "verifyChecksum": true,
          "copyWorkers": 2
        }
      ]
    },
    {
      "branches": [
        {
          "name": "נוכחי",
          "description": "",
          "status": "active",
          "sourcePath": "/srv/photos",
          "destType": "sftp",
          "destRoot": "/data",
          "projectName": "Photos",
          "destPath": "/data/Photos/נוכחי",
          "sftpHost": "nas.local",
          "sftpPort": 2222,
          "sftpUser": "backup",
          "sftpAuth": "key",
          "sftpKeyPath": "/home/u/.ssh/id_ed25519",
          "scheduleEnabled": true,
          "scheduleIntervalMinutes": 30,
          "excludePatterns": [],
          "throttleBytesPerSec": 0,
          "verifyChecksum": false,
          "copyWorkers": 3
        }
      ]
    }
  ]
})";

TEST_F(StoreTest, ExportOfAKnownStoreMatchesByteForByte) {
  BuildKnownStore(*store_, path_);
  auto doc = store_->ExportConfig();
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  // An exact comparison, so spacing, key order and the missing final line break are part of the
  // format. Adding a key that is written for default values would break it.
  EXPECT_EQ(*doc, kKnownExport);
  // The start shared by the stored password and passphrase; not finding it means that neither was
  // exported.
  EXPECT_EQ(doc->find("U0VBTEVE"), std::string::npos);
  // Without its first letter the word is found in both spellings, so this rules out any key about
  // the passphrase as well as its text.
  EXPECT_EQ(doc->find("assphrase"), std::string::npos);
  EXPECT_EQ(doc->find("2025-"), std::string::npos);
}

TEST_F(StoreTest, ExportEscapesHtmlCharacters) {
  Job job = MustCreateJob("/a<b>&c");
  (void)job;
  auto doc = store_->ExportConfig();
  ASSERT_TRUE(doc.ok());
  // The three characters are written as JSON escapes. A JSON reader gets the original path back,
  // while the text can be placed in a page without being taken for markup.
  EXPECT_NE(doc->find(R"("sourcePath": "/a\u003cb\u003e\u0026c")"), std::string::npos) << *doc;
}

// Runs a full round trip in one store, so the original and the imported copy can be compared side
// by side.
TEST_F(StoreTest, ImportingTheExportIntoItselfDoublesTheJobs) {
  BuildKnownStore(*store_, path_);
  auto doc = store_->ExportConfig();
  ASSERT_TRUE(doc.ok());
  ASSERT_FALSE(store_->ImportConfig(*doc));
  auto jobs = store_->ListJobs();
  ASSERT_TRUE(jobs.ok());
  ASSERT_EQ(jobs->size(), 4u);
  // Imported jobs are added after the existing ones. The counting goes on at 3, and the order
  // within the document is kept.
  EXPECT_EQ((*jobs)[2].SortOrder, 3);
  EXPECT_EQ((*jobs)[3].SortOrder, 4);
  // Each imported job is its source job's active branch, without password.
  for (int i = 0; i < 2; ++i) {
    const Job& orig = (*jobs)[i];
    const Job& copy = (*jobs)[i + 2];
    // The first job has three branches, yet its copy has one. Frozen versions are in the document
    // but are not imported.
    ASSERT_EQ(copy.Branches.size(), 1u);
    // The active branch comes first in a job's list, so this is the one the copy has to match.
    const Branch& o = orig.Branches[0];
    const Branch& c = copy.Branches[0];
    EXPECT_NE(c.ID, o.ID);
    EXPECT_EQ(c.Status, "active");
    EXPECT_EQ(c.Name, "נוכחי");
    EXPECT_EQ(c.SourcePath, o.SourcePath);
    EXPECT_EQ(c.DestType, o.DestType);
    EXPECT_EQ(c.DestRoot, o.DestRoot);
    EXPECT_EQ(c.ProjectName, o.ProjectName);
    EXPECT_EQ(c.DestPath, o.DestPath);
    EXPECT_EQ(c.SFTPHost, o.SFTPHost);
    EXPECT_EQ(c.SFTPPort, o.SFTPPort);
    EXPECT_EQ(c.ScheduleEnabled, o.ScheduleEnabled);
    EXPECT_EQ(c.ScheduleIntervalMin, o.ScheduleIntervalMin);
    EXPECT_EQ(c.ThrottleBytesPerSec, o.ThrottleBytesPerSec);
    EXPECT_EQ(c.VerifyChecksum, o.VerifyChecksum);
    // The original's row holds 0 in the second job, which reads as 3; the copy was stored from the
    // exported 3, so the two agree.
    EXPECT_EQ(c.CopyWorkers, o.CopyWorkers);
    EXPECT_FALSE(c.SFTPHasPassword);
    EXPECT_FALSE(c.LastRunAt.has_value());
    // The sign-in choice travels; the key's passphrase never does.
    EXPECT_EQ(c.SFTPAuth, o.SFTPAuth);
    EXPECT_EQ(c.SFTPKeyPath, o.SFTPKeyPath);
    EXPECT_FALSE(c.SFTPHasPassphrase);
  }
  // Confirms that the original did have a passphrase, without which its absence in the copy would
  // prove nothing.
  EXPECT_TRUE((*jobs)[1].Branches[0].SFTPHasPassphrase);
  EXPECT_EQ((*jobs)[3].Branches[0].SFTPAuth, "key");
  // The empty pattern list of the server job keeps the six defaults.
  EXPECT_EQ((*jobs)[3].Branches[0].ExcludePatterns, DefaultExcludePatterns());
  EXPECT_EQ((*jobs)[2].Branches[0].ExcludePatterns, std::vector<std::string>{"*.iso"});
  // The imported branch is the active one, whose description was blank, and not the version
  // described as "first".
  EXPECT_EQ((*jobs)[2].Branches[0].Description, "");
}

// Each case is a document with one job and a check on the branch it must produce, so the choice of
// branch and the fallback values are covered one at a time.
TEST_F(StoreTest, ImportPicksAndDefaults) {
  struct Case {
    std::string Name;
    std::string Doc;
    std::function<void(const Branch&)> Check;
  };
  // The last branch marked "active" wins, and the match is exact: with "active" for /a and /b and
  // "Active" for /c, the choice is /b. Without an active branch a frozen one is taken and becomes
  // active.
  const std::vector<Case> cases = {
      {"active after frozen is picked",
       R"({"jobs":[{"branches":[{"name":"v2","status":"frozen","destPath":"/d/v2","sourcePath":"/s1"},
           {"status":"active","sourcePath":"/s2","destRoot":"/d","destPath":"/d/P/cur","projectName":"P"},
           {"status":"frozen","sourcePath":"/s3"}]}]})",
       [](const Branch& b) {
         EXPECT_EQ(b.SourcePath, "/s2");
         EXPECT_EQ(b.DestRoot, "/d");
         EXPECT_EQ(b.DestPath, "/d/P/cur");
         EXPECT_EQ(b.ProjectName, "P");
       }},
      {"last of several active",
       R"({"jobs":[{"branches":[{"sourcePath":"/a","status":"active"},{"sourcePath":"/b","status":"active"},
           {"sourcePath":"/c","status":"Active"}]}]})",
       [](const Branch& b) { EXPECT_EQ(b.SourcePath, "/b"); }},
      {"only a frozen branch",
       R"({"jobs":[{"branches":[{"name":"v1-הסתעפות","status":"frozen","sourcePath":"/s",
           "destPath":"/r/P/v1-הסתעפות","destRoot":"/r","projectName":"P"}]}]})",
       [](const Branch& b) {
         // The frozen version's path is taken as it stands, but its name and status are not, so
         // the new job looks like any other.
         EXPECT_EQ(b.DestPath, "/r/P/v1-הסתעפות");
         EXPECT_EQ(b.Name, "נוכחי");
         EXPECT_EQ(b.Status, "active");
       }},
      {"project falls back to the name, root to the path",
       R"({"jobs":[{"branches":[{"name":"Named","destPath":"/x/y"}]}]})",
       [](const Branch& b) {
         // Missing fields are filled from one another: the project name from the branch name, and
         // the root from the path.
         EXPECT_EQ(b.ProjectName, "Named");
         EXPECT_EQ(b.DestRoot, "/x/y");
         EXPECT_EQ(b.DestPath, "/x/y");
         EXPECT_EQ(b.DestType, "local");
       }},
      {"path falls back to the root; project to Backup", R"({"jobs":[{"branches":[{"destRoot":"/root"}]}]})",
       [](const Branch& b) {
         // The reverse direction: only a root is given, so the path copies it, and without any
         // name the project gets a fixed one.
         EXPECT_EQ(b.ProjectName, "Backup");
         EXPECT_EQ(b.DestRoot, "/root");
         EXPECT_EQ(b.DestPath, "/root");
       }},
      {"defaults for zero values",
       R"({"version":2,"jobs":[{"branches":[{"destType":"sftp","sftpPort":0,"excludePatterns":[],
           "copyWorkers":9,"scheduleIntervalMinutes":-5,"sftpPassword":"clear","sftpPasswordEnc":"enc"}]}]})",
       [](const Branch& b) {
         // Values that make no sense are replaced and not refused here: port 0 by 22, an interval
         // of -5 by 60, 9 workers by 5. A version of 2 is accepted too, and both password keys are
         // ignored.
         EXPECT_EQ(b.DestType, "sftp");
         EXPECT_EQ(b.SFTPPort, 22);
         EXPECT_EQ(b.ExcludePatterns, DefaultExcludePatterns());
         EXPECT_EQ(b.CopyWorkers, 5);
         EXPECT_EQ(b.ScheduleIntervalMin, 60);
         EXPECT_FALSE(b.SFTPHasPassword);
       }},
      {"a worker count beyond 32 bits is clamped, not refused",
       R"({"jobs":[{"branches":[{"copyWorkers":4294967301}]}]})", [](const Branch& b) { EXPECT_EQ(b.CopyWorkers, 5); }},
      {"a large negative worker count gives 3", R"({"jobs":[{"branches":[{"copyWorkers":-4294967296}]}]})",
       [](const Branch& b) { EXPECT_EQ(b.CopyWorkers, 3); }},
      {"keys match without regard to case",
       R"({"Version":{"major":"x"},"JOBS":[{"Branches":[{"SOURCEPATH":"/cs","sftphost":"h","SftpPort":2022,"ScheduleEnabled":true,
           "EXCLUDEPATTERNS":["*.x"],"verifychecksum":true,"CopyWorkers":1,"ThrottleBytesPerSec":77,
           "Description":"d","SFTPUSER":"u"}]}]})",
       [](const Branch& b) {
         // The version holds an object where a number would be expected, and the import still goes
         // on, so that key has no say in whether a document is accepted.
         EXPECT_EQ(b.SourcePath, "/cs");
         EXPECT_EQ(b.SFTPHost, "h");
         EXPECT_EQ(b.SFTPPort, 2022);
         EXPECT_EQ(b.SFTPUser, "u");
         EXPECT_TRUE(b.ScheduleEnabled);
         EXPECT_EQ(b.ExcludePatterns, std::vector<std::string>{"*.x"});
         EXPECT_TRUE(b.VerifyChecksum);
         EXPECT_EQ(b.CopyWorkers, 1);
         EXPECT_EQ(b.ThrottleBytesPerSec, 77);
         EXPECT_EQ(b.Description, "d");
       }},
  };
  // The imports add up in one store, so a case is judged by the growth of the list and by its last
  // entry.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto before = store_->ListJobs();
    ASSERT_TRUE(before.ok());
    ASSERT_FALSE(store_->ImportConfig(c.Doc));
    auto after = store_->ListJobs();
    ASSERT_TRUE(after.ok());
    ASSERT_EQ(after->size(), before->size() + 1);
    const Job& job = after->back();
    ASSERT_EQ(job.Branches.size(), 1u);
    c.Check(job.Branches[0]);
  }
}

TEST_F(StoreTest, ImportRefusesDocumentsWithoutJobsOrBranches) {
  // Such a document is no configuration: importing it is an error, never a
  // success that imports nothing.
  for (const char* doc : {R"({"jobs":null})", R"({})", R"(null)", R"({"hello":"world"})", R"({"jobs":[]})",
                          R"({"jobs":[{},{"branches":null},{"branches":[]}]})",
                          R"({"jobs":[{"branches":[{"sourcePath":"/ok"}]},{"branches":[]}]})"}) {
    // The last document has one complete job before an empty one. The whole document must be
    // refused, which the count after the loop confirms.
    Error err = store_->ImportConfig(doc);
    ASSERT_TRUE(err) << doc;
    EXPECT_FALSE(err.message().empty());
  }
  // An empty list after all seven attempts also shows that the valid first job was not left
  // behind.
  EXPECT_TRUE(store_->ListJobs()->empty());
}

TEST_F(StoreTest, WritesRefuseTextsWithANulCharacter) {
  // The length is given because a plain literal would end at the NUL and make an empty string.
  const std::string nul("\0", 1);
  // SQLite's text functions treat NUL as the end of a text, so the part after it could be lost on
  // reading. The store refuses such a text before it is written.
  EXPECT_TRUE(store_->CreateJob("/s", "/d" + nul + "/x", "local", "/d/P/cur", "P").error());
  auto job = store_->CreateJob("/s", "/d", "local", "/d/P/cur", "P");
  ASSERT_TRUE(job.ok());
  Branch b = job->Branches[0];
  for (std::string Branch::*field : std::initializer_list<std::string Branch::*>{
           &Branch::SourcePath, &Branch::DestRoot, &Branch::DestPath, &Branch::ProjectName, &Branch::Name,
           &Branch::SFTPHost, &Branch::SFTPUser}) {
    // A new copy on each pass, so exactly one field has the NUL and an error can be put down to
    // that field.
    Branch edited = b;
    edited.*field += nul + "x";
    Error err = store_->UpdateBranch(edited);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("contains a NUL character"), std::string::npos) << err.message();
  }
  Branch edited = b;
  // The patterns are stored as one JSON text, so the check has to look at the single entries.
  edited.ExcludePatterns = {"a" + nul};
  EXPECT_TRUE(store_->UpdateBranch(edited));
  EXPECT_TRUE(store_->ForkBranch(b.ID, "f" + nul, "", "", "/d/P/f", "/d/P/cur").error());
  // None of the refused writes may leave a trace: the path is the original one, the branch is
  // still active, and the first CreateJob added no job.
  EXPECT_EQ(store_->GetBranch(b.ID)->DestPath, "/d/P/cur");
  EXPECT_EQ(store_->GetBranch(b.ID)->Status, "active");
  EXPECT_EQ(store_->ListJobs()->size(), 1u);
}

// Compares a branch that was running with one that was not, to show that the clean-up changes just
// the first.
TEST_F(StoreTest, InterruptedRunsGiveTheirBranchItsLastStatus) {
  auto a = store_->CreateJob("/s", "/d", "local", "/d/A/cur", "A");
  auto b = store_->CreateJob("/s", "/d", "local", "/d/B/cur", "B");
  const std::string ran = a->Branches[0].ID, idle = b->Branches[0].ID;
  ASSERT_TRUE(store_->CreateRun(ran).ok());
  ASSERT_FALSE(store_->UpdateBranchRunStats(ran, kRunRunning, ""));
  ASSERT_FALSE(store_->UpdateBranchRunStats(idle, kRunSuccess, ""));
  ASSERT_FALSE(store_->MarkInterruptedRuns());
  // Its only run has been closed as interrupted, and that is what the branch now shows.
  EXPECT_EQ(store_->GetBranch(ran)->LastStatus, "interrupted");
  EXPECT_EQ(store_->GetBranch(idle)->LastStatus, "success");
}

TEST_F(StoreTest, ScheduleIntervalKeepsAll64Bits) {
  auto job = store_->CreateJob("/s", "/d", "local", "/d/A/cur", "A");
  Branch b = job->Branches[0];
  // 4294967301 is 2 to the power 32 plus 5 and would shrink to 5 in 32 bits. 2147483648 is one
  // more than a signed 32-bit number can hold, and the last value is the largest in 64 bits.
  for (int64_t minutes : {int64_t{4294967301}, int64_t{2147483648}, INT64_MAX}) {
    b.ScheduleIntervalMin = minutes;
    ASSERT_FALSE(store_->UpdateBranch(b));
    EXPECT_EQ(store_->GetBranch(b.ID)->ScheduleIntervalMin, minutes);
  }
}

TEST_F(StoreTest, BadImportImportsNothing) {
  // Besides plain rubbish the list has documents that begin with a valid job and go wrong later:
  // text after the end, and a second job with a port given as text. They show whether an import is
  // all or nothing.
  const std::vector<std::string> docs = {
      "",
      "not json",
      R"({"jobs":[{"branches":[{"sourcePath":"/ok"}]}]} trailing)",
      R"({"jobs":[{"branches":[{"sourcePath":"/ok"}]},{"branches":[{"sftpPort":"22"}]}]})",
      R"({"jobs":{"branches":[]}})",
      R"([1,2])",
      R"({"jobs":[{"branches":[{"excludePatterns":"*.tmp"}]}]})",
  };
  for (const auto& doc : docs) {
    Error err = store_->ImportConfig(doc);
    EXPECT_TRUE(err) << doc;
    EXPECT_FALSE(err.message().empty());
  }
  EXPECT_TRUE(store_->ListJobs()->empty());
  // The message names the field and the type found, so a user can locate the mistake in the
  // document.
  EXPECT_EQ(store_->ImportConfig(R"({"jobs":[{"branches":[{"sftpPort":"22"}]}]})").message(),
            "json: cannot unmarshal string into field ConfigBranch.sftpPort of type int");
}

// The history settings travel with an export; a document without them (one
// written before they existed) imports a new job's, and values no rule can
// use refuse the document.
TEST_F(StoreTest, ExportAndImportCarryTheHistorySettings) {
  auto job = store_->CreateJob("/s", "/d", "local", "/d/H/cur", "H");
  ASSERT_TRUE(job.ok());
  Branch b = job->Branches[0];
  // The default branch is the yardstick for both directions: what it holds is not exported, and
  // what a document lacks is filled from it.
  const Branch fresh = NewBranch("", "", "", "", "");
  // A job with a new job's history settings is exported as before.
  auto doc = store_->ExportConfig();
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->find("historyPeriod"), std::string::npos) << *doc;
  // The values from here on differ from a new job's, so a setting lost on the way would come back
  // as its default and fail the comparison.
  b.KeepHistory = !fresh.KeepHistory;
  b.HistoryPeriod = kHistoryHourly;
  b.GuardPercent = 25;
  b.GuardMinFiles = 7;
  b.ThinHours = 12;
  // Zero is a valid choice here and has to survive the trip. It must not be taken for a missing
  // value and replaced by the default of 30, as happens with a port of 0.
  b.ThinDays = 0;
  b.ThinWeeks = 3;
  b.ThinMonths = 60;
  b.KeepFreeGB = 40;
  ASSERT_FALSE(store_->UpdateBranch(b));
  doc = store_->ExportConfig();
  ASSERT_TRUE(doc.ok());
  // Removes the source job, so the only job found afterwards is the imported one.
  ASSERT_FALSE(store_->DeleteJob(job->ID));
  ASSERT_FALSE(store_->ImportConfig(*doc));
  auto jobs = store_->ListJobs();
  ASSERT_TRUE(jobs.ok());
  ASSERT_EQ(jobs->size(), 1u);
  const Branch& in = (*jobs)[0].Branches[0];
  EXPECT_EQ(in.KeepHistory, !fresh.KeepHistory);
  EXPECT_EQ(in.HistoryPeriod, kHistoryHourly);
  EXPECT_EQ(in.GuardPercent, 25);
  EXPECT_EQ(in.GuardMinFiles, 7);
  EXPECT_EQ(in.ThinHours, 12);
  EXPECT_EQ(in.ThinDays, 0);
  EXPECT_EQ(in.ThinWeeks, 3);
  EXPECT_EQ(in.ThinMonths, 60);
  EXPECT_EQ(in.KeepFreeGB, 40);

  // A document with neither of the history keys, as an older program would have written it.
  ASSERT_FALSE(store_->ImportConfig(R"({"version":1,"jobs":[{"branches":[{"name":"Old","sourcePath":"/o"}]}]})"));
  jobs = store_->ListJobs();
  ASSERT_EQ(jobs->size(), 2u);
  const Branch& old = (*jobs)[1].Branches[0];
  EXPECT_EQ(old.KeepHistory, fresh.KeepHistory);
  EXPECT_EQ(old.HistoryPeriod, fresh.HistoryPeriod);
  EXPECT_EQ(old.GuardPercent, fresh.GuardPercent);
  EXPECT_EQ(old.GuardMinFiles, fresh.GuardMinFiles);
  EXPECT_EQ(old.ThinHours, fresh.ThinHours);
  EXPECT_EQ(old.ThinDays, fresh.ThinDays);
  EXPECT_EQ(old.ThinWeeks, fresh.ThinWeeks);
  EXPECT_EQ(old.ThinMonths, fresh.ThinMonths);
  EXPECT_EQ(old.KeepFreeGB, fresh.KeepFreeGB);

  // An unknown period, a percentage on either side of its range, negative counts and a text in
  // place of a flag. Unlike the worker count, these are refused and not adjusted.
  for (const char* bad : {R"("historyPeriod":"monthly")", R"("guardPercent":101)", R"("guardPercent":-1)",
                          R"("thinDays":-2)", R"("keepFreeGb":-1)", R"("keepHistory":"yes")"}) {
    Error err = store_->ImportConfig(std::string(R"({"jobs":[{"branches":[{"sourcePath":"/x",)") + bad + "}]}]}");
    EXPECT_TRUE(err) << bad;
  }
  // The two jobs from before the loop are still the only ones.
  EXPECT_EQ(store_->ListJobs()->size(), 2u);
}

// The preview lists what an import would add and which of those jobs are
// already here: the same project name (case and blanks at the ends aside)
// writing to the same destination. Skipping them adds only the others.
TEST_F(StoreTest, PreviewImportMarksTheJobsAlreadyHereAndImportCanSkipThem) {
  // Two jobs to compare against: one in a local folder and one on a server, because a server
  // destination is also judged by host, user and port.
  ASSERT_TRUE(store_->CreateJob("/s", "/d", "local", "/d/Docs/cur", "Docs").ok());
  ASSERT_TRUE(store_->CreateJob("/s", "/srv", "sftp", "/srv/Site/cur", "Site").ok());
  auto jobs = store_->ListJobs();
  Branch site = (*jobs)[1].Branches[0];
  // The capital letter is deliberate: the documents below write the host in lower case and must
  // still match.
  site.SFTPHost = "Example.org";
  site.SFTPUser = "u";
  site.SFTPPort = 2222;
  ASSERT_FALSE(store_->UpdateBranch(site));
  // A branch of the document as JSON text, and whether the preview has to find it among the stored
  // jobs.
  struct Case {
    const char* Name;
    std::string Branch;
    bool Here;
  };
  // Three of the seven match. Case and outer blanks of the project name are ignored, and so is a
  // slash at the end of the folder. Another type of destination or another port makes it a
  // different job, even with the same name and folder.
  const std::vector<Case> cases = {
      {"same name and folder", R"({"projectName":"Docs","destRoot":"/d"})", true},
      {"name in other case with blanks, folder with a slash", R"({"projectName":" docs ","destRoot":"/d/"})", true},
      {"same name, other folder", R"({"projectName":"Docs","destRoot":"/e"})", false},
      {"other name, same folder", R"({"projectName":"Music","destRoot":"/d"})", false},
      {"same name and folder on a server", R"({"projectName":"Docs","destRoot":"/d","destType":"sftp"})", false},
      {"same server", R"({"projectName":"Site","destRoot":"/srv","destType":"sftp","sftpHost":"example.org",
          "sftpUser":"u","sftpPort":2222})",
       true},
      {"same server, other port", R"({"projectName":"Site","destRoot":"/srv","destType":"sftp",
          "sftpHost":"example.org","sftpUser":"u","sftpPort":22})",
       false},
  };
  std::string doc = R"({"jobs":[)";
  // Puts each branch into a job of its own, so the preview has one entry per case and can be
  // checked by index.
  for (size_t i = 0; i < cases.size(); ++i)
    doc += (i ? "," : "") + std::string(R"({"branches":[)") + cases[i].Branch + "]}";
  doc += "]}";
  auto preview = store_->PreviewImport(doc);
  ASSERT_TRUE(preview.ok()) << preview.error().message();
  ASSERT_EQ(preview->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ((*preview)[i].AlreadyHere, cases[i].Here) << cases[i].Name;
    // A previewed branch has not been stored, so it has no id yet.
    EXPECT_TRUE((*preview)[i].Branch.ID.empty()) << cases[i].Name;
  }
  EXPECT_EQ((*preview)[2].Branch.ProjectName, "Docs");
  EXPECT_EQ((*preview)[2].Branch.DestRoot, "/e");
  EXPECT_EQ(ToJson((*preview)[0])["alreadyHere"], true);
  EXPECT_EQ(ToJson((*preview)[0])["branch"]["projectName"], "Docs");
  // The preview adds nothing and refuses what the import refuses.
  EXPECT_EQ(store_->ListJobs()->size(), 2u);
  // 70000 is beyond the highest port number, 65535. Preview and import must give the same message,
  // so a user sees the same reason at either step.
  EXPECT_EQ(store_->PreviewImport(R"({"jobs":[{"branches":[{"sftpPort":70000}]}]})").error().message(),
            store_->ImportConfig(R"({"jobs":[{"branches":[{"sftpPort":70000}]}]})").message());

  // The three documents' jobs that are already here are left out, so 7 - 3 = 4 are added to the 2
  // stored ones.
  ASSERT_FALSE(store_->ImportConfig(doc, /*skip_existing=*/true));
  jobs = store_->ListJobs();
  ASSERT_EQ(jobs->size(), 2u + 4u);
  std::vector<std::string> roots;
  for (size_t i = 2; i < jobs->size(); ++i)
    roots.push_back((*jobs)[i].Branches[0].ProjectName + (*jobs)[i].Branches[0].DestRoot);
  // The order of the document is kept. The third entry has the name and folder of the stored Docs
  // job but lies on a server, and the fourth differs from the stored Site job in its port.
  EXPECT_EQ(roots, (std::vector<std::string>{"Docs/e", "Music/d", "Docs/d", "Site/srv"}));
  // Without skipping, every job of the document is added, as before.
  ASSERT_FALSE(store_->ImportConfig(doc));
  // Without the option there is no comparison with stored jobs: 2 + 4 + 7 = 13.
  EXPECT_EQ(store_->ListJobs()->size(), 2u + 4u + cases.size());
}

// An imported job is stored with its settings in one step: no moment shows
// it with a new job's defaults, and no later update of the row is needed.
TEST_F(StoreTest, ImportStoresEachJobWithItsSettingsAtOnce) {
  RawDb raw(path_);
  // Makes any update of a branch row fail. An import that inserted defaults first and then
  // corrected them would be stopped here.
  ASSERT_EQ(raw.Exec("CREATE TRIGGER no_update BEFORE UPDATE ON backup_branches BEGIN "
                     "SELECT RAISE(ABORT, 'no update expected'); END"),
            "");
  ASSERT_FALSE(store_->ImportConfig(
      R"({"jobs":[{"branches":[{"sourcePath":"/s","destPath":"/d/P/x","sftpHost":"h","sftpPort":2200,
          "scheduleIntervalMinutes":5,"copyWorkers":4,"verifyChecksum":true}]}]})"));
  auto jobs = store_->ListJobs();
  ASSERT_TRUE(jobs.ok());
  ASSERT_EQ(jobs->size(), 1u);
  const Branch& b = (*jobs)[0].Branches.at(0);
  // The values come from the document and differ from the defaults, so they can only have been
  // part of the insert.
  EXPECT_EQ(b.SFTPHost, "h");
  EXPECT_EQ(b.SFTPPort, 2200);
  EXPECT_EQ(b.ScheduleIntervalMin, 5);
  EXPECT_EQ(b.CopyWorkers, 4);
  EXPECT_TRUE(b.VerifyChecksum);
}

// ---- concurrency and lifetime ----

TEST_F(StoreTest, ConcurrentWritersNeitherCorruptNorLoseRows) {
  // 6 threads with 8 jobs each make 48 jobs. One fork per job gives 96 branches, and 3 runs per
  // job give 144 runs; the counts below are built from these constants.
  constexpr int kThreads = 6;
  constexpr int kJobsPerThread = 8;
  constexpr int kRunsPerJob = 3;
  std::atomic<int> failures{0};
  // One slot per thread, so the threads write to different elements and need no lock. The vector
  // has its full size from the start and does not move.
  std::vector<std::string> messages(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Worker threads only note what went wrong, and the main thread judges it after the join. A
      // later failure replaces the message of an earlier one, while the counter keeps the total.
      auto fail = [&](const Error& e, const char* op) {
        ++failures;
        messages[t] = std::string(op) + ": " + e.message();
      };
      for (int i = 0; i < kJobsPerThread; ++i) {
        // The source path is different for each job, which lets a later count detect rows that
        // were lost or mixed up.
        auto job = store_->CreateJob("/src/" + std::to_string(t) + "/" + std::to_string(i), "/d", "", "/d/p", "p");
        if (!job.ok()) {
          fail(job.error(), "CreateJob");
          continue;
        }
        const std::string bid = job->Branches[0].ID;
        for (int r = 0; r < kRunsPerJob; ++r) {
          auto run = store_->CreateRun(bid);
          if (!run.ok()) {
            fail(run.error(), "CreateRun");
            continue;
          }
          store::Run u = *run;
          u.Status = "success";
          u.FilesCopied = r + 1;
          u.FinishedAt = Time::Now();
          if (Error e = store_->UpdateRun(u)) fail(e, "UpdateRun");
          if (Error e = store_->UpdateBranchRunStats(bid, "success", "")) fail(e, "UpdateBranchRunStats");
          // A branch has 3 runs at most, so keeping 50 deletes nothing. The call is there to add
          // another kind of write to the mix.
          if (Error e = store_->PruneRuns(bid, 50)) fail(e, "PruneRuns");
        }
        // Runs after the branch's own updates in the same thread, and moves the three runs to the
        // new branch.
        auto fork = store_->ForkBranch(bid, "", "", "", "/f", "/c");
        if (!fork.ok()) fail(fork.error(), "ForkBranch");
        auto list = store_->ListJobs();
        if (!list.ok()) fail(list.error(), "ListJobs");
        if (Error e = store_->SaveSettings(DefaultSettings())) fail(e, "SaveSettings");
      }
    });
  }
  // All threads must have ended before the messages and counts are read, as nothing else orders
  // those accesses.
  for (auto& th : threads) th.join();
  for (const auto& m : messages) EXPECT_EQ(m, "");
  ASSERT_EQ(failures.load(), 0);

  RawDb raw(path_);
  // Asks SQLite to go through the file and its indexes; a single row with "ok" means that nothing
  // was found.
  EXPECT_EQ(raw.One("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM backup_jobs"), std::to_string(kThreads * kJobsPerThread));
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM backup_branches"), std::to_string(2 * kThreads * kJobsPerThread));
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM backup_branches WHERE status='active'"),
            std::to_string(kThreads * kJobsPerThread));
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM backup_runs WHERE status='success'"),
            std::to_string(kThreads * kJobsPerThread * kRunsPerJob));
  // A fork copies the source path, so the 96 branches share 48 different paths.
  EXPECT_EQ(raw.One("SELECT COUNT(DISTINCT source_path) FROM backup_branches"),
            std::to_string(kThreads * kJobsPerThread));
  // This check returns one row for each broken reference, so no row at all is the wanted result.
  EXPECT_EQ(raw.One("PRAGMA foreign_key_check"), "<none>");

  // Deleting from several threads at once goes through several pooled
  // connections; each of them cascades to the branches and runs.
  auto jobs = store_->ListJobs();
  ASSERT_TRUE(jobs.ok());
  // The old thread objects have been joined and are dropped so that the vector can be filled
  // again.
  threads.clear();
  std::atomic<size_t> next{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // The shared counter hands out each index once, so no two threads delete the same job. A
      // thread stops when the number it draws is past the end.
      for (size_t i = next++; i < jobs->size(); i = next++) {
        if (store_->DeleteJob((*jobs)[i].ID)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM backup_branches"), "0");
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM backup_runs"), "0");
}

// Several threads try to freeze the same active branch at once. The rule of one active branch per
// job has to hold without any locking by the callers.
TEST_F(StoreTest, ConcurrentForksOfOneBranchLetOnlyOneSucceed) {
  Job job = MustCreateJob();
  const std::string id = job.Branches[0].ID;
  constexpr int kThreads = 4;
  std::atomic<int> ok{0};
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto r = store_->ForkBranch(id, "f" + std::to_string(t), "", "", "/f", "/c");
      if (r.ok()) {
        ++ok;
      } else {
        errors[t] = r.error().message();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 1);
  for (const auto& e : errors) {
    // A losing thread can be stopped in two ways: it finds the branch already frozen, or its
    // insert meets the unique index. Both are fine; a busy or other error is not. The winner's
    // slot stays empty.
    EXPECT_TRUE(e.empty() || e == "only active branch can be forked" ||
                e == "UNIQUE constraint failed: backup_branches.job_id")
        << e;
  }
  RawDb raw(path_);
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM backup_branches WHERE status='active'"), "1");
  // The frozen original and one new branch. The losing attempts leave no rows behind.
  EXPECT_EQ(raw.One("SELECT COUNT(*) FROM backup_branches"), "2");
}

// After Close the object still exists and its operations return an error, so a late caller gets a
// message and not a crash.
TEST_F(StoreTest, ClosedStoreRefusesOperations) {
  ASSERT_FALSE(store_->Close());
  EXPECT_EQ(store_->ListJobs().error().message(), "sql: database is closed");
  EXPECT_EQ(store_->GetSettings().error().message(), "sql: database is closed");
  EXPECT_TRUE(store_->SaveSettings(DefaultSettings()));
  // Closing a second time is no error, so the destructor or another owner may do so as well.
  EXPECT_FALSE(store_->Close());
}

}  // namespace
// A file written before the sign-in choice existed: its branches sign in
// with their stored password, which stays; the choice is then kept, and a
// fork carries it with the key's protected passphrase.
TEST(StoreOpenTest, FileFromBeforeTheSignInChoiceSignsInWithItsPassword) {
  std::string dir = MakeTempDir();
  std::string path = dir + "/backup.db";
  std::string id;
  {
    // The store makes the current layout first, and its columns are then dropped. This gives an
    // older file without writing out the whole table by hand.
    auto s = Store::Open(path);
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto job = (*s)->CreateJob("/src", "/data", "sftp", "/data/P/x", "P");
    ASSERT_TRUE(job.ok());
    id = job->Branches[0].ID;
    ASSERT_FALSE((*s)->UpdateBranch(job->Branches[0], std::string("OLD-SEALED-PASSWORD")));
  }
  {
    RawDb raw(path);
    // Takes away the three columns that belong to the sign-in choice, and with them any value they
    // had.
    for (const char* col : {"sftp_auth", "sftp_key_path", "sftp_passphrase_enc"}) {
      ASSERT_EQ(raw.Exec(std::string("ALTER TABLE backup_branches DROP COLUMN ") + col), "") << col;
    }
  }
  auto s = Store::Open(path);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto b = (*s)->GetBranch(id);
  ASSERT_TRUE(b.ok()) << b.error().message();
  // The branch has a password stored and no choice recorded, so password is the value that keeps
  // it working as before.
  EXPECT_EQ(b->SFTPAuth, kSignInPassword);
  EXPECT_EQ(b->SFTPKeyPath, "");
  EXPECT_FALSE(b->SFTPHasPassphrase);
  EXPECT_EQ(*(*s)->GetPasswordEnc(id), "OLD-SEALED-PASSWORD");
  EXPECT_EQ(*(*s)->GetPassphraseEnc(id), "");

  b->SFTPAuth = kSignInKey;
  b->SFTPKeyPath = "/home/u/.ssh/id_ecdsa";
  // No value for the password keeps the old one, so the branch now has both secrets. The fork
  // below has to carry both.
  ASSERT_FALSE((*s)->UpdateBranch(*b, std::nullopt, std::string("SEALED-PASSPHRASE")));
  auto fork = (*s)->ForkBranch(id, "v1", "", "", "/data/P/v1", "/data/P/x");
  ASSERT_TRUE(fork.ok()) << fork.error().message();
  EXPECT_EQ(fork->SFTPAuth, kSignInKey);
  EXPECT_EQ(fork->SFTPKeyPath, "/home/u/.ssh/id_ecdsa");
  EXPECT_TRUE(fork->SFTPHasPassphrase);
  EXPECT_EQ(*(*s)->GetPassphraseEnc(fork->ID), "SEALED-PASSPHRASE");
  EXPECT_EQ(*(*s)->GetPasswordEnc(fork->ID), "OLD-SEALED-PASSWORD");
  // The interface sees whether a passphrase is stored, never the text.
  const std::string json = Marshal(ToJson(*fork));
  // The three keys are searched as one piece, which also fixes their order. The flag tells that a
  // passphrase exists.
  EXPECT_NE(json.find(R"("sftpAuth":"key","sftpKeyPath":"/home/u/.ssh/id_ecdsa","sftpHasPassphrase":true)"),
            std::string::npos)
      << json;
  // Both stored secrets contain this word, so one search covers them.
  EXPECT_EQ(json.find("SEALED"), std::string::npos);
  // In the other direction the sign-in choice is taken from JSON, while a passphrase sent along is
  // dropped.
  auto back = BranchFromJson(Json::parse(R"({"sftpAuth":"agent","sftpPassphraseEnc":"x","sftpHasPassphrase":true})"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->SFTPAuth, kSignInAgent);
  EXPECT_EQ(back->SFTPPassphraseEnc, "");
  s->reset();
  fs::remove_all(dir);
}

// A file from before schedules by the clock: the upgrade adds the columns
// with values that keep each branch as it was, and the new operations work.
TEST(StoreOpenTest, FileFromBeforeClockSchedulesKeepsItsIntervals) {
  std::string dir = MakeTempDir();
  std::string path = dir + "/backup.db";
  std::string id;
  {
    auto s = Store::Open(path);
    ASSERT_TRUE(s.ok()) << s.error().message();
    auto job = (*s)->CreateJob("/src", "/mnt/usb", "", "/mnt/usb/P/x", "P");
    ASSERT_TRUE(job.ok());
    id = job->Branches[0].ID;
  }
  {
    RawDb raw(path);
    // Drops the columns for clock schedules, the drive and the last warning, so the upgrade has to
    // supply all seven.
    for (const char* col : {"schedule_kind", "schedule_time", "schedule_weekdays", "warn_after_days", "drive_uuid",
                            "drive_label", "warned_at"}) {
      ASSERT_EQ(raw.Exec(std::string("ALTER TABLE backup_branches DROP COLUMN ") + col), "") << col;
    }
  }
  auto s = Store::Open(path);
  ASSERT_TRUE(s.ok()) << s.error().message();
  auto b = (*s)->GetBranch(id);
  ASSERT_TRUE(b.ok()) << b.error().message();
  // The interval kind keeps the branch on the schedule it had. The other values are those a new
  // column gets by default; 0x3e is the 62 seen in the schema.
  EXPECT_EQ(b->ScheduleKind, kScheduleInterval);
  EXPECT_EQ(b->ScheduleTime, 1200);
  EXPECT_EQ(b->ScheduleWeekdays, 0x3e);
  EXPECT_EQ(b->WarnAfterDays, 7);
  EXPECT_EQ(b->DriveUUID, "");
  EXPECT_FALSE(b->WarnedAt.has_value());

  // The drive and the time of the warning have operations of their own, which write just those
  // columns.
  ASSERT_FALSE((*s)->SetBranchDrive(id, "062e94b6-3114-47f5-a893-e32c6402def3", "USB STICK"));
  const Time warned = Time::FromUnix(1767225600);
  ASSERT_FALSE((*s)->SetBranchWarnedAt(id, warned));
  b = (*s)->GetBranch(id);
  EXPECT_EQ(b->DriveUUID, "062e94b6-3114-47f5-a893-e32c6402def3");
  EXPECT_EQ(b->DriveLabel, "USB STICK");
  ASSERT_TRUE(b->WarnedAt.has_value());
  EXPECT_EQ(*b->WarnedAt, warned);
  // Saving the form keeps what only the program sets.
  b->ScheduleKind = kScheduleWeekly;
  b->ScheduleWeekdays = 1;
  // The record has an empty drive id, as a form that does not know the field would send it. The
  // stored id must survive.
  b->DriveUUID = "";
  ASSERT_FALSE((*s)->UpdateBranch(*b));
  b = (*s)->GetBranch(id);
  EXPECT_EQ(b->DriveUUID, "062e94b6-3114-47f5-a893-e32c6402def3");
  EXPECT_EQ(b->ScheduleKind, kScheduleWeekly);

  // The newest successful backup, never a restore nor a failure.
  EXPECT_FALSE((*s)->LastSuccessAt(id)->has_value());
  // The successful backup is created first, then a failed backup and a successful restore. The two
  // later runs are the ones that a careless query would pick.
  for (const auto& [status, kind] : std::vector<std::pair<std::string, std::string>>{
           {kRunSuccess, kRunKindBackup}, {kRunFailed, kRunKindBackup}, {kRunSuccess, kRunKindRestore}}) {
    auto run = (*s)->CreateRun(id, kind);
    ASSERT_TRUE(run.ok());
    run->Status = status;
    run->FinishedAt = Time::Now().UTC();
    ASSERT_FALSE((*s)->UpdateRun(*run));
    if (status == kRunSuccess && kind == kRunKindBackup) {
      // Checked right after the one run that counts, so its finish time can be compared directly.
      auto last = (*s)->LastSuccessAt(id);
      ASSERT_TRUE(last.ok() && last->has_value());
      EXPECT_EQ(**last, *run->FinishedAt);
    }
  }
  auto runs = (*s)->ListRuns(id, 0);
  // Runs are listed newest first, so the last entry is the oldest, which is the successful backup.
  // The answer has not moved although two runs came after it.
  EXPECT_EQ((*s)->LastSuccessAt(id)->value(), runs->back().FinishedAt.value());

  // The document carries a schedule by the clock and reads it back.
  auto doc = (*s)->ExportConfig();
  ASSERT_TRUE(doc.ok());
  EXPECT_NE(doc->find("\"scheduleKind\": \"weekly\""), std::string::npos) << *doc;
  ASSERT_FALSE((*s)->ImportConfig(*doc));
  auto jobs = (*s)->ListJobs();
  ASSERT_EQ(jobs->size(), 2u);
  // The schedule comes back from the document, but the drive below does not: it was found on this
  // machine and is not part of an export.
  EXPECT_EQ(jobs->back().Branches[0].ScheduleKind, kScheduleWeekly);
  EXPECT_EQ(jobs->back().Branches[0].ScheduleWeekdays, 1);
  EXPECT_EQ(jobs->back().Branches[0].WarnAfterDays, 7);
  EXPECT_EQ(jobs->back().Branches[0].DriveUUID, "");
  std::filesystem::remove_all(dir);
}

// Import: each way of signing in comes back as exported; a file from before
// the choice (no "sftpAuth") signs in with a password; a passphrase in the
// file is never read.
TEST_F(StoreTest, ImportCarriesTheSignInChoice) {
  // Fields holds the part of the branch's JSON that differs between the cases; the other two
  // members are the sign-in choice and key path that must be stored.
  struct Case {
    std::string Fields;
    std::string WantAuth, WantKey;
  } cases[] = {
      {R"("sftpAuth":"key","sftpKeyPath":"/k/id_rsa","sftpPassphrase":"clear","sftpPassphraseEnc":"enc")", "key",
       "/k/id_rsa"},
      {R"("sftpAuth":"agent")", "agent", ""},
      {R"("sftpAuth":"password","sftpKeyPath":"/k/kept")", "password", "/k/kept"},
      {R"("sftpHost":"h")", "password", ""},
  };
  // Each import adds a job to the same store, so the check looks at the last one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Fields);
    auto before = store_->ListJobs();
    ASSERT_TRUE(before.ok());
    ASSERT_FALSE(
        store_->ImportConfig(R"({"jobs":[{"branches":[{"destType":"sftp","destRoot":"/d",)" + c.Fields + "}]}]}"));
    auto jobs = store_->ListJobs();
    ASSERT_TRUE(jobs.ok());
    ASSERT_EQ(jobs->size(), before->size() + 1);
    const Branch& b = jobs->back().Branches[0];
    EXPECT_EQ(b.SFTPAuth, c.WantAuth);
    // The path is kept even when the choice is the password, so it is still there if the user
    // changes back to a key.
    EXPECT_EQ(b.SFTPKeyPath, c.WantKey);
    EXPECT_FALSE(b.SFTPHasPassphrase);
    EXPECT_FALSE(b.SFTPHasPassword);
  }
  // The escape in the document becomes a real NUL once the JSON is parsed, so this shows that the
  // check covers imported texts and names the field in plain words.
  EXPECT_NE(store_->ImportConfig(R"({"jobs":[{"branches":[{"sftpKeyPath":"/k/a\u0000b"}]}]})")
                .message()
                .find("the key file contains a NUL"),
            std::string::npos);
}

}  // namespace qs::store
