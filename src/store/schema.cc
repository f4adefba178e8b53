// The schema of the store's file and its upgrades.
#include <algorithm>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "common/text.h"
#include "store/internal.h"

namespace qs::store {

namespace {

// Every statement of the schema carries IF NOT EXISTS (or OR IGNORE), so the
// script is run on every open and changes nothing on an existing file.
constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS backup_jobs (
  id TEXT PRIMARY KEY,
  created_at TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS backup_branches (
  id TEXT PRIMARY KEY,
  job_id TEXT NOT NULL REFERENCES backup_jobs(id) ON DELETE CASCADE,
  parent_id TEXT,
  name TEXT NOT NULL DEFAULT '',
  description TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  source_path TEXT NOT NULL DEFAULT '',
  dest_type TEXT NOT NULL DEFAULT 'local',
  dest_root TEXT NOT NULL DEFAULT '',
  project_name TEXT NOT NULL DEFAULT '',
  dest_path TEXT NOT NULL DEFAULT '',
  sftp_host TEXT NOT NULL DEFAULT '',
  sftp_port INTEGER NOT NULL DEFAULT 22,
  sftp_user TEXT NOT NULL DEFAULT '',
  sftp_password_enc TEXT NOT NULL DEFAULT '',
  schedule_enabled INTEGER NOT NULL DEFAULT 0,
  schedule_interval_minutes INTEGER NOT NULL DEFAULT 60,
  exclude_patterns TEXT NOT NULL DEFAULT '[]',
  throttle_bytes_per_sec INTEGER NOT NULL DEFAULT 0,
  verify_checksum INTEGER NOT NULL DEFAULT 0,
  copy_workers INTEGER NOT NULL DEFAULT 3,
  last_run_at TEXT,
  last_status TEXT NOT NULL DEFAULT '',
  last_error TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  sftp_auth TEXT NOT NULL DEFAULT 'password',
  sftp_key_path TEXT NOT NULL DEFAULT '',
  sftp_passphrase_enc TEXT NOT NULL DEFAULT '',
  schedule_kind TEXT NOT NULL DEFAULT 'interval',
  schedule_time INTEGER NOT NULL DEFAULT 1200,
  schedule_weekdays INTEGER NOT NULL DEFAULT 62,
  warn_after_days INTEGER NOT NULL DEFAULT 7,
  drive_uuid TEXT NOT NULL DEFAULT '',
  drive_label TEXT NOT NULL DEFAULT '',
  warned_at TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_one_active_branch ON backup_branches(job_id) WHERE status = 'active';
CREATE TABLE IF NOT EXISTS backup_runs (
  id TEXT PRIMARY KEY,
  branch_id TEXT NOT NULL REFERENCES backup_branches(id) ON DELETE CASCADE,
  started_at TEXT NOT NULL,
  finished_at TEXT,
  status TEXT NOT NULL,
  files_copied INTEGER NOT NULL DEFAULT 0,
  files_deleted INTEGER NOT NULL DEFAULT 0,
  files_skipped INTEGER NOT NULL DEFAULT 0,
  bytes_copied INTEGER NOT NULL DEFAULT 0,
  plan_summary TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  log_path TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'backup'
);
CREATE TABLE IF NOT EXISTS app_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  language TEXT NOT NULL DEFAULT 'he',
  theme TEXT NOT NULL DEFAULT 'dark',
  start_with_windows INTEGER NOT NULL DEFAULT 0,
  minimize_to_tray INTEGER NOT NULL DEFAULT 1,
  notify_on_finish INTEGER NOT NULL DEFAULT 1,
  feed_url TEXT NOT NULL DEFAULT ''
);
INSERT OR IGNORE INTO app_settings (id) VALUES (1);
)sql";

// Columns added after the first release, before a setting's column came
// from the list of settings (AddSettingColumns adds those a file lacks):
// steps of statements of the form
// "ALTER TABLE <table> ADD COLUMN <column> ...", several of them between
// BEGIN and COMMIT where they must come together. A statement runs only on a
// file whose table lacks the column.
constexpr const char* kUpgrades[] = {
    "ALTER TABLE backup_branches ADD COLUMN dest_root TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE backup_branches ADD COLUMN project_name TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE backup_branches ADD COLUMN verify_checksum INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE backup_branches ADD COLUMN copy_workers INTEGER NOT NULL DEFAULT 3",
    "ALTER TABLE app_settings ADD COLUMN feed_url TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE backup_runs ADD COLUMN kind TEXT NOT NULL DEFAULT 'backup'",
    // Branches stored before the sign-in choice sign in with their password.
    "ALTER TABLE backup_branches ADD COLUMN sftp_auth TEXT NOT NULL DEFAULT 'password'",
    "ALTER TABLE backup_branches ADD COLUMN sftp_key_path TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE backup_branches ADD COLUMN sftp_passphrase_enc TEXT NOT NULL DEFAULT ''",
    // Schedules by the clock, the warning after days without a successful
    // backup, and the drive a local destination lives on. Existing branches
    // keep running every so many minutes, warn after 7 days and have no
    // drive until their next save or run. One transaction: the columns come
    // all together or not at all.
    "BEGIN;"
    "ALTER TABLE backup_branches ADD COLUMN schedule_kind TEXT NOT NULL DEFAULT 'interval';"
    "ALTER TABLE backup_branches ADD COLUMN schedule_time INTEGER NOT NULL DEFAULT 1200;"
    "ALTER TABLE backup_branches ADD COLUMN schedule_weekdays INTEGER NOT NULL DEFAULT 62;"
    "ALTER TABLE backup_branches ADD COLUMN warn_after_days INTEGER NOT NULL DEFAULT 7;"
    "ALTER TABLE backup_branches ADD COLUMN drive_uuid TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE backup_branches ADD COLUMN drive_label TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE backup_branches ADD COLUMN warned_at TEXT;"
    "COMMIT",
    // How a frozen version shares its files, and a deletion cut short.
    "ALTER TABLE backup_branches ADD COLUMN fork_method TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE backup_branches ADD COLUMN delete_state TEXT NOT NULL DEFAULT ''",
    // Object-storage destinations, in one transaction as the step above.
    "BEGIN;"
    "ALTER TABLE backup_branches ADD COLUMN s3_endpoint TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE backup_branches ADD COLUMN s3_region TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE backup_branches ADD COLUMN s3_bucket TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE backup_branches ADD COLUMN s3_access_key_id TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE backup_branches ADD COLUMN s3_secret_enc TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE backup_branches ADD COLUMN s3_virtual_host INTEGER NOT NULL DEFAULT 0;"
    "COMMIT",
    // Symbolic links are kept as links unless a job chooses to leave them out.
    "ALTER TABLE backup_branches ADD COLUMN keep_links INTEGER NOT NULL DEFAULT 1",
    // Keeping history. Jobs stored before it keep none until the user turns
    // it on (new jobs keep it from the start); their versions were all made
    // by hand. One transaction, as above.
    "BEGIN;"
    "ALTER TABLE backup_branches ADD COLUMN keep_history INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE backup_branches ADD COLUMN history_period TEXT NOT NULL DEFAULT 'daily';"
    "ALTER TABLE backup_branches ADD COLUMN guard_percent INTEGER NOT NULL DEFAULT 10;"
    "ALTER TABLE backup_branches ADD COLUMN guard_min_files INTEGER NOT NULL DEFAULT 50;"
    "ALTER TABLE backup_branches ADD COLUMN thin_hours INTEGER NOT NULL DEFAULT 24;"
    "ALTER TABLE backup_branches ADD COLUMN thin_days INTEGER NOT NULL DEFAULT 30;"
    "ALTER TABLE backup_branches ADD COLUMN thin_weeks INTEGER NOT NULL DEFAULT 26;"
    "ALTER TABLE backup_branches ADD COLUMN thin_months INTEGER NOT NULL DEFAULT 24;"
    "ALTER TABLE backup_branches ADD COLUMN keep_free_gb INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE backup_branches ADD COLUMN automatic INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE backup_branches ADD COLUMN frozen_at TEXT;"
    "ALTER TABLE backup_branches ADD COLUMN frozen_by_run TEXT NOT NULL DEFAULT '';"
    "COMMIT",
    // The user's acceptance of an unencrypted object-storage endpoint; jobs
    // stored before it ask for it again.
    "ALTER TABLE backup_branches ADD COLUMN s3_allow_http INTEGER NOT NULL DEFAULT 0",
};

// The table and column an upgrade adds, or nothing when the statement is not
// of the form "ALTER TABLE <table> ADD COLUMN <column> ...".
std::optional<std::pair<std::string, std::string>> AddedColumn(const std::string& upgrade) {
  std::vector<std::string> words;
  size_t at = 0;
  while (words.size() < 6 && at < upgrade.size()) {
    const size_t end = std::min(upgrade.find(' ', at), upgrade.size());
    if (end > at) words.push_back(upgrade.substr(at, end - at));
    at = end + 1;
  }
  if (words.size() < 6 || words[0] != "ALTER" || words[1] != "TABLE" || words[3] != "ADD" || words[4] != "COLUMN") {
    return std::nullopt;
  }
  return std::make_pair(words[2], words[5]);
}

Result<bool> HasColumn(db::Conn& conn, const std::string& table, const std::string& column) {
  auto stmt =
      db::Stmt::Prepare(conn, "SELECT 1 FROM pragma_table_info(?) WHERE name = ?", {db::Text(table), db::Text(column)});
  if (!stmt.ok()) return stmt.error();
  return stmt->Step();
}

// Runs the statements of one upgrade step whose columns are missing (in one
// transaction when the step is one); a failure is rolled back and returned.
Error RunUpgrade(db::Conn& conn, const std::string& step) {
  bool transaction = false;
  std::string script;
  std::stringstream statements(step);
  for (std::string statement; std::getline(statements, statement, ';');) {
    statement = std::string(TrimAsciiSpace(statement));
    if (statement.empty()) continue;
    if (statement == "BEGIN" || statement == "COMMIT") {
      transaction = true;
      continue;
    }
    if (auto added = AddedColumn(statement)) {
      auto has = HasColumn(conn, added->first, added->second);
      if (!has.ok()) return has.error();
      if (*has) continue;
    }
    script += statement + ";";
  }
  if (script.empty()) return Error();
  if (transaction) script = "BEGIN;" + script + "COMMIT;";
  Error err = conn.ExecScript(script);
  if (err && transaction && conn.InTransaction()) (void)conn.ExecScript("ROLLBACK");
  return err;
}

// Adds the column of each setting that the file's table lacks (a setting
// newer than the file), all in one transaction; the rows already stored get
// a new job's value.
Error AddSettingColumns(db::Conn& conn) {
  std::string script;
  for (const SettingColumn& c : SettingColumnList()) {
    auto has = HasColumn(conn, "backup_branches", c.Name);
    if (!has.ok()) return has.error();
    if (!*has) script += "ALTER TABLE backup_branches ADD COLUMN " + c.Name + " " + c.Declaration + ";";
  }
  if (script.empty()) return Error();
  Error err = conn.ExecScript("BEGIN;" + script + "COMMIT;");
  if (err && conn.InTransaction()) (void)conn.ExecScript("ROLLBACK");
  return err;
}

}  // namespace

// Brings the schema up to date. There is no version number: the script and
// the upgrades run on every open and change nothing on a current file. An
// upgrade that is needed and fails fails the whole open: the program never
// goes on with a file that lacks a column it writes.
Error Migrate(db::Conn& conn) {
  if (Error err = conn.ExecScript(kSchema)) return err;
  for (const char* upgrade : kUpgrades) {
    if (Error err = RunUpgrade(conn, upgrade)) return Error::Wrap("upgrade the database", err);
  }
  if (Error err = AddSettingColumns(conn)) return Error::Wrap("upgrade the database", err);
  // Write-ahead logging lets readers and the one writer proceed together, so
  // a stream of writes (runs finishing, the scheduler) never starves the
  // interface's reads into a busy error. The mode is kept in the file; where
  // the file system cannot support it the file stays in its rollback mode,
  // which works as well, only with less concurrency.
  (void)conn.ExecScript("PRAGMA journal_mode = WAL");
  return Error();
}

}  // namespace qs::store
