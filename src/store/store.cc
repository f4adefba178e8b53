#include "store/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/json.h"
#include "common/json_decode.h"
#include "common/text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "store/db.h"

namespace qs::store {

namespace {

using db::Conn;
using db::Stmt;
using db::Tx;
using db::Value;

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
  sftp_passphrase_enc TEXT NOT NULL DEFAULT ''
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

// Columns added after the first release. On a file that has them the
// statement fails, and that failure is expected and dropped.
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
};

constexpr char kRunColumns[] =
    "id, branch_id, started_at, finished_at, status, files_copied, files_deleted, files_skipped, "
    "bytes_copied, plan_summary, error, log_path, kind";

constexpr char kFrozenDefaultName[] = "Frozen";
constexpr char kDeleteActiveMessage[] =
    "only a frozen fork can be deleted; delete the whole backup job to remove the active version";
constexpr char kForkFrozenMessage[] = "only active branch can be forked";

int ToInt(int64_t n) {
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int>(n);
}

// Reads a stored timestamp; unreadable text gives the zero time, never an
// error, so a bad value cannot make a read fail.
Time parseTime(const std::string& text) { return ParseTime(text); }

// The stored form of a pattern list: a compact JSON array of strings.
std::string EncodePatterns(const std::vector<std::string>& patterns) { return Marshal(ArrayJson(patterns)); }

// Reads a stored pattern list. Anything that is not an array reads as an
// empty list; an element that is not a string reads as "".
std::vector<std::string> DecodePatterns(const std::string& text) {
  std::vector<std::string> out;
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_array()) return out;
  for (const auto& item : j) out.push_back(item.is_string() ? item.get<std::string>() : std::string());
  return out;
}

// ---- branch rows ----
//
// kBranchTable lists every column of backup_branches once, in table order,
// with how its value is bound from a Branch and read back into one. The
// column list, the INSERT and UPDATE statements and the row scan are all
// made from it, so a new branch setting is one row here (plus its field in
// Branch, and its column in the schema).

// Which statements write a column besides the INSERT.
enum class ColumnWrite {
  kInsertOnly,  // ids, lineage, status, run statistics, creation time: set by their own operations
  kEditable,    // written from the record by every UpdateBranch
  kSecret,      // a protected text: UpdateBranch writes it only when a new text is given
};

// New protected texts for an UPDATE; an absent one leaves the stored text.
struct BranchSecrets {
  std::optional<std::string> PasswordEnc;
  std::optional<std::string> PassphraseEnc;
};

struct BranchColumn {
  const char* Name;
  ColumnWrite Write;
  Value (*Bind)(const Branch& b);
  void (*Read)(const Stmt& s, int col, Branch& b);
  // kSecret only: where an UPDATE finds the column's new text.
  std::optional<std::string> BranchSecrets::*Secret = nullptr;
};

template <auto kField>
constexpr BranchColumn TextColumn(const char* name, ColumnWrite write) {
  return {name, write, [](const Branch& b) { return db::Text(b.*kField); },
          [](const Stmt& s, int col, Branch& b) { b.*kField = s.Text(col); }};
}

// An int or int64_t field; an int field saturates a stored number beyond it.
template <auto kField>
constexpr BranchColumn IntColumn(const char* name, ColumnWrite write) {
  return {name, write, [](const Branch& b) { return db::Int(b.*kField); },
          [](const Stmt& s, int col, Branch& b) {
            if constexpr (std::is_same_v<std::remove_reference_t<decltype(b.*kField)>, int>) {
              b.*kField = ToInt(s.Int(col));
            } else {
              b.*kField = s.Int(col);
            }
          }};
}

// A stored 1 reads as true, anything else as false.
template <auto kField>
constexpr BranchColumn FlagColumn(const char* name, ColumnWrite write) {
  return {name, write, [](const Branch& b) { return db::Flag(b.*kField); },
          [](const Stmt& s, int col, Branch& b) { b.*kField = s.Int(col) == 1; }};
}

// A protected text; reading it also sets the record's "has" flag.
template <auto kField, auto kHas, auto kSecret>
constexpr BranchColumn SecretColumn(const char* name) {
  return {name, ColumnWrite::kSecret, [](const Branch& b) { return db::Text(b.*kField); },
          [](const Stmt& s, int col, Branch& b) {
            b.*kField = s.Text(col);
            b.*kHas = !(b.*kField).empty();
          },
          kSecret};
}

// Timestamps are written in UTC; unreadable text reads as the zero time.
constexpr BranchColumn kBranchTable[] = {
    TextColumn<&Branch::ID>("id", ColumnWrite::kInsertOnly),
    TextColumn<&Branch::JobID>("job_id", ColumnWrite::kInsertOnly),
    {"parent_id", ColumnWrite::kInsertOnly, [](const Branch& b) { return db::OptText(b.ParentID); },
     [](const Stmt& s, int col, Branch& b) { b.ParentID = s.NullableText(col); }},
    TextColumn<&Branch::Name>("name", ColumnWrite::kEditable),
    TextColumn<&Branch::Description>("description", ColumnWrite::kEditable),
    TextColumn<&Branch::Status>("status", ColumnWrite::kInsertOnly),
    TextColumn<&Branch::SourcePath>("source_path", ColumnWrite::kEditable),
    TextColumn<&Branch::DestType>("dest_type", ColumnWrite::kEditable),
    TextColumn<&Branch::DestRoot>("dest_root", ColumnWrite::kEditable),
    TextColumn<&Branch::ProjectName>("project_name", ColumnWrite::kEditable),
    TextColumn<&Branch::DestPath>("dest_path", ColumnWrite::kEditable),
    TextColumn<&Branch::SFTPHost>("sftp_host", ColumnWrite::kEditable),
    IntColumn<&Branch::SFTPPort>("sftp_port", ColumnWrite::kEditable),
    TextColumn<&Branch::SFTPUser>("sftp_user", ColumnWrite::kEditable),
    SecretColumn<&Branch::SFTPPasswordEnc, &Branch::SFTPHasPassword, &BranchSecrets::PasswordEnc>(
        "sftp_password_enc"),
    FlagColumn<&Branch::ScheduleEnabled>("schedule_enabled", ColumnWrite::kEditable),
    IntColumn<&Branch::ScheduleIntervalMin>("schedule_interval_minutes", ColumnWrite::kEditable),
    {"exclude_patterns", ColumnWrite::kEditable, [](const Branch& b) { return db::Text(EncodePatterns(b.ExcludePatterns)); },
     [](const Stmt& s, int col, Branch& b) { b.ExcludePatterns = DecodePatterns(s.Text(col)); }},
    IntColumn<&Branch::ThrottleBytesPerSec>("throttle_bytes_per_sec", ColumnWrite::kEditable),
    FlagColumn<&Branch::VerifyChecksum>("verify_checksum", ColumnWrite::kEditable),
    // The worker-count rule holds both ways.
    {"copy_workers", ColumnWrite::kEditable, [](const Branch& b) { return db::Int(ClampCopyWorkers(b.CopyWorkers)); },
     [](const Stmt& s, int col, Branch& b) { b.CopyWorkers = ClampCopyWorkers(s.Int(col)); }},
    // NULL or blank text: never ran.
    {"last_run_at", ColumnWrite::kInsertOnly,
     [](const Branch& b) { return b.LastRunAt ? db::Text(b.LastRunAt->UTC().Format()) : db::Null(); },
     [](const Stmt& s, int col, Branch& b) {
       std::optional<std::string> text = s.NullableText(col);
       b.LastRunAt.reset();
       if (text && !IsBlank(*text)) b.LastRunAt = parseTime(*text);
     }},
    TextColumn<&Branch::LastStatus>("last_status", ColumnWrite::kInsertOnly),
    TextColumn<&Branch::LastError>("last_error", ColumnWrite::kInsertOnly),
    {"created_at", ColumnWrite::kInsertOnly, [](const Branch& b) { return db::Text(b.CreatedAt.UTC().Format()); },
     [](const Stmt& s, int col, Branch& b) { b.CreatedAt = parseTime(s.Text(col)); }},
    TextColumn<&Branch::SFTPAuth>("sftp_auth", ColumnWrite::kEditable),
    TextColumn<&Branch::SFTPKeyPath>("sftp_key_path", ColumnWrite::kEditable),
    SecretColumn<&Branch::SFTPPassphraseEnc, &Branch::SFTPHasPassphrase, &BranchSecrets::PassphraseEnc>(
        "sftp_passphrase_enc"),
};

// "id, job_id, ...": every column in table order, as ScanBranch reads them.
const std::string& BranchColumnList() {
  static const std::string list = [] {
    std::string out;
    for (const BranchColumn& c : kBranchTable) out += (out.empty() ? "" : ", ") + std::string(c.Name);
    return out;
  }();
  return list;
}

// "SELECT <every column> FROM backup_branches" followed by `rest`.
std::string SelectBranches(const std::string& rest) {
  return "SELECT " + BranchColumnList() + " FROM backup_branches" + rest;
}

Branch ScanBranch(const Stmt& s) {
  Branch b;
  int col = 0;
  for (const BranchColumn& c : kBranchTable) c.Read(s, col++, b);
  return b;
}

// Inserts b as a new row, every column from its field.
Error InsertBranch(Conn& conn, const Branch& b) {
  static const std::string sql = [] {
    std::string marks;
    for (size_t i = 0; i < std::size(kBranchTable); ++i) marks += i == 0 ? "?" : ", ?";
    return "INSERT INTO backup_branches (" + BranchColumnList() + ") VALUES (" + marks + ")";
  }();
  std::vector<Value> args;
  for (const BranchColumn& c : kBranchTable) args.push_back(c.Bind(b));
  return conn.Exec(sql, args);
}

// Writes b's editable columns, and each secret column whose new text is given,
// to the row b.ID.
Error UpdateBranchRow(Conn& conn, const Branch& b, const BranchSecrets& secrets) {
  std::string sql = "UPDATE backup_branches SET ";
  std::vector<Value> args;
  for (const BranchColumn& c : kBranchTable) {
    if (c.Write == ColumnWrite::kEditable) {
      args.push_back(c.Bind(b));
    } else if (c.Write == ColumnWrite::kSecret && secrets.*c.Secret) {
      args.push_back(db::Text(*(secrets.*c.Secret)));
    } else {
      continue;
    }
    sql += std::string(args.size() == 1 ? "" : ", ") + c.Name + "=?";
  }
  sql += " WHERE id=?";
  args.push_back(db::Text(b.ID));
  return conn.Exec(sql, args);
}

Run scanRun(const Stmt& s) {
  Run r;
  r.ID = s.Text(0);
  r.BranchID = s.Text(1);
  r.StartedAt = parseTime(s.Text(2));
  std::optional<std::string> finished = s.NullableText(3);
  if (finished) r.FinishedAt = parseTime(*finished);
  r.Status = s.Text(4);
  r.FilesCopied = s.Int(5);
  r.FilesDeleted = s.Int(6);
  r.FilesSkipped = s.Int(7);
  r.BytesCopied = s.Int(8);
  r.PlanSummary = s.Text(9);
  r.Error = s.Text(10);
  r.LogPath = s.Text(11);
  r.Kind = s.Text(12);
  return r;
}

// Runs a query and reads every row with scan.
template <typename T, typename ScanFn>
Result<std::vector<T>> QueryAll(Conn& conn, const std::string& sql, const std::vector<Value>& args, ScanFn scan) {
  auto stmt = Stmt::Prepare(conn, sql, args);
  if (!stmt.ok()) return stmt.error();
  std::vector<T> out;
  for (;;) {
    auto row = stmt->Step();
    if (!row.ok()) return row.error();
    if (!*row) return out;
    out.push_back(scan(*stmt));
  }
}

// Runs a query expected to give one row and reads it with scan; no row gives
// NoRowsError().
template <typename T, typename ScanFn>
Result<T> QueryOne(Conn& conn, const std::string& sql, const std::vector<Value>& args, ScanFn scan) {
  auto stmt = Stmt::Prepare(conn, sql, args);
  if (!stmt.ok()) return stmt.error();
  auto row = stmt->Step();
  if (!row.ok()) return row.error();
  if (!*row) return NoRowsError();
  return scan(*stmt);
}

Result<Branch> GetBranchOn(Conn& conn, const std::string& id) {
  return QueryOne<Branch>(conn, SelectBranches(" WHERE id = ?"), {db::Text(id)}, ScanBranch);
}

Result<std::vector<Branch>> ListBranchesOn(Conn& conn, const std::string& job_id) {
  return QueryAll<Branch>(conn,
                          SelectBranches(" WHERE job_id = ? "
                                         "ORDER BY CASE status WHEN 'active' THEN 0 ELSE 1 END, created_at DESC"),
                          {db::Text(job_id)}, ScanBranch);
}

// Adds a job (next sort order) whose one branch is `branch`, with new ids and
// both rows created now, in one transaction; returns the job as stored.
Result<Job> InsertJob(Conn& conn, Branch branch) {
  Job job;
  job.ID = NewUUID();
  job.CreatedAt = Time::Now().UTC();
  branch.ID = NewUUID();
  branch.JobID = job.ID;
  branch.CreatedAt = job.CreatedAt;
  {
    auto tx = Tx::Begin(conn);
    if (!tx.ok()) return tx.error();
    // An unreadable maximum counts as 0.
    auto max = QueryOne<int64_t>(conn, "SELECT COALESCE(MAX(sort_order), 0) FROM backup_jobs", {},
                                 [](const Stmt& s) { return s.Int(0); });
    job.SortOrder = (max.ok() ? *max : 0) + 1;
    if (Error err = conn.Exec("INSERT INTO backup_jobs (id, created_at, sort_order) VALUES (?, ?, ?)",
                              {db::Text(job.ID), db::Text(job.CreatedAt.Format()), db::Int(job.SortOrder)})) {
      return err;
    }
    if (Error err = InsertBranch(conn, branch)) return err;
    if (Error err = (*tx)->Commit()) return err;
  }
  auto stored = GetBranchOn(conn, branch.ID);
  if (!stored.ok()) return stored.error();
  job.Branches.push_back(std::move(*stored));
  return job;
}

// The log paths named by a query's single text column, blank ones left out.
Result<std::vector<std::string>> collectLogPaths(Conn& conn, const std::string& sql, const std::vector<Value>& args) {
  auto all = QueryAll<std::string>(conn, sql, args, [](const Stmt& s) { return s.Text(0); });
  if (!all.ok()) return all.error();
  std::vector<std::string> out;
  for (auto& p : *all) {
    if (!IsBlank(p)) out.push_back(std::move(p));
  }
  return out;
}

// Deletes files, ignoring every failure (already gone, in use).
void removeFiles(const std::vector<std::string>& paths) {
  for (const auto& p : paths) ::unlink(p.c_str());
}

// ---- configuration document ----

// A branch as the configuration document holds it.
struct ConfigBranch {
  std::string Name;
  std::string Description;
  std::string Status;
  std::string SourcePath;
  std::string DestType;
  std::string DestRoot;
  std::string ProjectName;
  std::string DestPath;
  std::string SFTPHost;
  int SFTPPort = 0;  // a number beyond int is a decoding error naming the field
  std::string SFTPUser;
  std::string SFTPAuth;  // "" (a file from before the choice) signs in with a password
  std::string SFTPKeyPath;
  bool ScheduleEnabled = false;
  int64_t ScheduleIntervalMin = 0;
  std::vector<std::string> ExcludePatterns;
  int64_t ThrottleBytesPerSec = 0;
  bool VerifyChecksum = false;
  int64_t CopyWorkers = 0;  // any integer; the worker-count rule brings it into range
};

struct ConfigJob {
  std::vector<ConfigBranch> Branches;
};

Json ConfigBranchJson(const Branch& b) {
  Json j = Json::object();
  j["name"] = b.Name;
  j["description"] = b.Description;
  j["status"] = b.Status;
  j["sourcePath"] = b.SourcePath;
  j["destType"] = b.DestType;
  j["destRoot"] = b.DestRoot;
  j["projectName"] = b.ProjectName;
  j["destPath"] = b.DestPath;
  j["sftpHost"] = b.SFTPHost;
  j["sftpPort"] = b.SFTPPort;
  j["sftpUser"] = b.SFTPUser;
  // A branch that signs in with its password is written as before the
  // choice existed (an import reads the missing keys as password sign-in).
  if (b.SFTPAuth != kSignInPassword) {
    j["sftpAuth"] = b.SFTPAuth;
    j["sftpKeyPath"] = b.SFTPKeyPath;
  }
  j["scheduleEnabled"] = b.ScheduleEnabled;
  j["scheduleIntervalMinutes"] = b.ScheduleIntervalMin;
  j["excludePatterns"] = ArrayJson(b.ExcludePatterns);
  j["throttleBytesPerSec"] = b.ThrottleBytesPerSec;
  j["verifyChecksum"] = b.VerifyChecksum;
  j["copyWorkers"] = ClampCopyWorkers(b.CopyWorkers);
  return j;
}

Error DecodeConfigBranch(const Json& j, ConfigBranch* b) {
  ObjectDecoder d("ConfigBranch");
  d.Text("name", &b->Name);
  d.Text("description", &b->Description);
  d.Text("status", &b->Status);
  d.Text("sourcePath", &b->SourcePath);
  d.Text("destType", &b->DestType);
  d.Text("destRoot", &b->DestRoot);
  d.Text("projectName", &b->ProjectName);
  d.Text("destPath", &b->DestPath);
  d.Text("sftpHost", &b->SFTPHost);
  d.Int("sftpPort", &b->SFTPPort);
  d.Text("sftpUser", &b->SFTPUser);
  d.Text("sftpAuth", &b->SFTPAuth);
  d.Text("sftpKeyPath", &b->SFTPKeyPath);
  d.Bool("scheduleEnabled", &b->ScheduleEnabled);
  d.Int64("scheduleIntervalMinutes", &b->ScheduleIntervalMin);
  d.TextList("excludePatterns", &b->ExcludePatterns);
  d.Int64("throttleBytesPerSec", &b->ThrottleBytesPerSec);
  d.Bool("verifyChecksum", &b->VerifyChecksum);
  d.Int64("copyWorkers", &b->CopyWorkers);
  return d.Decode(j);
}

// Decodes a list of objects with decode_one; null leaves an empty list.
template <typename T, typename DecodeFn>
ObjectDecoder::FieldFn ObjectList(std::vector<T>* out, const std::string& elem_type, DecodeFn decode_one) {
  return [out, elem_type, decode_one](const Json& v, const std::string& field) -> Error {
    if (!v.is_array()) return ObjectDecoder::TypeError(v, field, "[]" + elem_type);
    std::vector<T> list;
    for (const auto& item : v) {
      T elem;
      if (Error err = decode_one(item, &elem)) return err;
      list.push_back(std::move(elem));
    }
    *out = std::move(list);
    return Error();
  };
}

Error DecodeConfigJob(const Json& j, ConfigJob* job) {
  ObjectDecoder d("ConfigJob");
  d.Field("branches", ObjectList<ConfigBranch>(&job->Branches, "ConfigBranch", DecodeConfigBranch));
  return d.Decode(j);
}

constexpr char kNotAConfig[] =
    "this file is not a backup configuration: it has no list of jobs (export one with Export to see the form)";

Result<std::vector<ConfigJob>> DecodeConfig(const std::string& data) {
  auto parsed = ParseJson(data);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return Error::New(kNotAConfig);
  std::vector<ConfigJob> jobs;
  ObjectDecoder d("Config");
  d.Field("jobs", ObjectList<ConfigJob>(&jobs, "ConfigJob", DecodeConfigJob));
  if (Error err = d.Decode(*parsed)) return err;
  if (jobs.empty()) return Error::New(kNotAConfig);
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].Branches.empty()) {
      return Error::New("job " + std::to_string(i + 1) + " of the configuration has no branches: nothing was imported");
    }
  }
  return jobs;
}

// The first text of a branch (a stored one or one of a configuration) that
// holds a NUL character, as an error.
template <typename B>
Error RefuseNulInBranch(const B& b) {
  const std::pair<const char*, const std::string*> texts[] = {
      {"the name", &b.Name},          {"the description", &b.Description},     {"the source folder", &b.SourcePath},
      {"the destination type", &b.DestType}, {"the destination folder", &b.DestRoot}, {"the project name", &b.ProjectName},
      {"the destination folder", &b.DestPath}, {"the server", &b.SFTPHost},       {"the user name", &b.SFTPUser},
      {"the key file", &b.SFTPKeyPath}};
  for (const auto& [what, text] : texts) {
    if (Error err = RefuseNul(what, *text)) return err;
  }
  for (const auto& pattern : b.ExcludePatterns) {
    if (Error err = RefuseNul("an exclude pattern", pattern)) return err;
  }
  return Error();
}

// The branch of a configuration job that is imported: the first, replaced
// by every later one marked active.
const ConfigBranch& PickBranch(const ConfigJob& job) {
  const ConfigBranch* pick = &job.Branches.front();
  for (size_t i = 1; i < job.Branches.size(); ++i) {
    if (job.Branches[i].Status == kBranchActive) pick = &job.Branches[i];
  }
  return *pick;
}

// Values no rule can make sense of, in the branch a job imports.
Error CheckImported(const ConfigBranch& b, size_t job_number) {
  const std::string where = " (job " + std::to_string(job_number) + " of the configuration)";
  if (Error err = CheckPort(b.SFTPPort == 0 ? kDefaultSFTPPort : b.SFTPPort)) return Error::New(err.message() + where);
  if (b.ThrottleBytesPerSec < 0) {
    return Error::New("the throttle must not be negative: " + std::to_string(b.ThrottleBytesPerSec) + where);
  }
  if (Error err = RefuseNulInBranch(b)) return Error::New(err.message() + where);
  return Error();
}

// Brings the schema up to date. There is no version number: the script and
// the upgrades run on every open and change nothing on a current file.
Error migrate(Conn& conn) {
  if (Error err = conn.ExecScript(kSchema)) return err;
  // On a file that already has the column the statement fails; that is the
  // expected outcome and is dropped.
  for (const char* upgrade : kUpgrades) conn.ExecScript(upgrade);
  // Write-ahead logging lets readers and the one writer proceed together, so
  // a stream of writes (runs finishing, the scheduler) never starves the
  // interface's reads into a busy error. The mode is kept in the file; where
  // the file system cannot support it the file stays in its rollback mode.
  conn.ExecScript("PRAGMA journal_mode = WAL");
  return Error();
}

}  // namespace

Error NoRowsError() { return Error::New("sql: no rows in result set", ErrorKind::kNoRows); }

Error ClosedError() { return Error::New("sql: database is closed"); }

Error ReadOnlyError(const std::string& path) {
  return Error::New("the database " + path +
                    " is open read-only, so changes cannot be saved: make the file and its folder writable for "
                    "your user, then start the program again");
}

// ---- connection pool ----

// Connections are opened on demand, handed to one caller at a time, and
// kept for reuse up to kMaxIdle. Invariant: idle holds open connections that
// no caller uses and that have no open transaction; after Close, closed is
// true and idle is empty.
struct Store::Pool {
  static constexpr size_t kMaxIdle = 4;

  Pool(std::string p, db::OpenMode m) : path(std::move(p)), mode(m) {}

  const std::string path;
  const db::OpenMode mode;  // kReadWrite unless the file could only be opened for viewing
  std::mutex mu;  // guards idle and closed
  std::vector<std::unique_ptr<Conn>> idle;
  std::mutex write_mu;  // held by one writing operation at a time
  bool closed = false;

  // A connection lent to one caller, given back when the lease ends. A
  // writer's lease also holds the write lock until then.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Conn> conn, std::unique_lock<std::mutex> write_lock)
        : pool_(pool), write_lock_(std::move(write_lock)), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->Put(std::move(conn_));
    }
    Conn& operator*() { return *conn_; }
    Conn* operator->() { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_lock<std::mutex> write_lock_;  // released after conn_ is back
    std::unique_ptr<Conn> conn_;
  };

  // A connection for reading.
  Result<Lease> Get() { return Take(std::unique_lock<std::mutex>()); }

  // A connection for an operation that writes. Writers of this process take
  // turns on write_mu: SQLite's busy handler polls for the file lock, and
  // under steady contention a polling writer can miss every chance for the
  // whole busy timeout, so waiting happens here, in order, instead. The
  // busy timeout still covers other processes and readers.
  Result<Lease> GetForWrite() {
    if (mode != db::OpenMode::kReadWrite) return ReadOnlyError(path);
    return Take(std::unique_lock<std::mutex>(write_mu));
  }

  Result<Lease> Take(std::unique_lock<std::mutex> write_lock) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (closed) return ClosedError();
      if (!idle.empty()) {
        std::unique_ptr<Conn> conn = std::move(idle.back());
        idle.pop_back();
        return Lease(this, std::move(conn), std::move(write_lock));
      }
    }
    auto conn = Conn::Open(path, mode);
    if (!conn.ok()) return conn.error();
    return Lease(this, std::move(*conn), std::move(write_lock));
  }

  void Put(std::unique_ptr<Conn> conn) {
    // A transaction left open by a failed step never reaches the next user.
    if (conn->InTransaction()) conn->ExecScript("ROLLBACK");
    std::lock_guard<std::mutex> lock(mu);
    if (closed || conn->InTransaction() || idle.size() >= kMaxIdle) return;  // conn closes here
    idle.push_back(std::move(conn));
  }

  void CloseAll() {
    std::vector<std::unique_ptr<Conn>> doomed;
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
      doomed.swap(idle);
    }
  }
};

Store::Store(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

Store::~Store() { pool_->CloseAll(); }

const std::string& Store::path() const { return pool_->path; }

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  std::unique_ptr<Store> store(new Store(std::make_unique<Pool>(path, db::OpenMode::kReadWrite)));
  Error failed;
  {
    auto conn = store->pool_->GetForWrite();
    if (!conn.ok()) {
      failed = conn.error();
    } else {
      failed = migrate(**conn);
    }
  }
  if (!failed) return store;
  store->pool_->CloseAll();
  // A file that may not be written (or whose folder may not be) is opened
  // for viewing when it holds a readable, current schema; anything else
  // fails with the first error.
  const std::string why = failed.message();
  if (why.find("readonly") == std::string::npos && why.find("unable to open database file") == std::string::npos) {
    return failed;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return failed;
  for (db::OpenMode mode : {db::OpenMode::kReadOnly, db::OpenMode::kImmutable}) {
    std::unique_ptr<Store> viewer(new Store(std::make_unique<Pool>(path, mode)));
    auto conn = viewer->pool_->Get();
    if (!conn.ok()) continue;
    bool readable = true;
    for (const std::string& sql : {SelectBranches(" LIMIT 1"),
                                   std::string("SELECT ") + kRunColumns + " FROM backup_runs LIMIT 1",
                                   std::string("SELECT id FROM backup_jobs LIMIT 1"),
                                   std::string("SELECT language FROM app_settings LIMIT 1")}) {
      readable = readable && !(*conn)->Exec(sql);
    }
    if (readable) return viewer;
  }
  return failed;
}

bool Store::ReadOnly() const { return pool_->mode != db::OpenMode::kReadWrite; }

Error Store::Close() {
  pool_->CloseAll();
  return Error();
}

// ---- jobs and branches ----

Result<std::vector<Job>> Store::ListJobs() {
  auto conn = pool_->Get();
  if (!conn.ok()) return conn.error();
  auto jobs = QueryAll<Job>(**conn, "SELECT id, created_at, sort_order FROM backup_jobs ORDER BY sort_order, created_at",
                            {}, [](const Stmt& s) {
                              Job j;
                              j.ID = s.Text(0);
                              j.CreatedAt = parseTime(s.Text(1));
                              j.SortOrder = s.Int(2);
                              return j;
                            });
  if (!jobs.ok()) return jobs.error();
  for (auto& job : *jobs) {
    auto branches = ListBranchesOn(**conn, job.ID);
    if (!branches.ok()) return branches.error();
    job.Branches = std::move(*branches);
  }
  return std::move(*jobs);
}

Result<Job> Store::CreateJob(const std::string& source_path, const std::string& dest_root, const DestType& dest_type,
                             const std::string& dest_path, const std::string& project_name) {
  for (const auto& [what, text] : {std::pair<const char*, const std::string*>{"the source folder", &source_path},
                                   {"the destination folder", &dest_root},
                                   {"the destination type", &dest_type},
                                   {"the destination folder", &dest_path},
                                   {"the project name", &project_name}}) {
    if (Error err = RefuseNul(what, *text)) return err;
  }
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  return InsertJob(**conn, NewBranch(source_path, dest_root, dest_type, dest_path, project_name));
}

Error Store::DeleteJob(const std::string& job_id) {
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  return (*conn)->Exec("DELETE FROM backup_jobs WHERE id = ?", {db::Text(job_id)});
}

Result<std::vector<Branch>> Store::ListBranches(const std::string& job_id) {
  auto conn = pool_->Get();
  if (!conn.ok()) return conn.error();
  return ListBranchesOn(**conn, job_id);
}

Result<Branch> Store::GetBranch(const std::string& branch_id) {
  auto conn = pool_->Get();
  if (!conn.ok()) return conn.error();
  return GetBranchOn(**conn, branch_id);
}

Error Store::UpdateBranch(const Branch& b, const std::optional<std::string>& password_enc,
                          const std::optional<std::string>& passphrase_enc) {
  if (Error err = RefuseNulInBranch(b)) return err;
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  return UpdateBranchRow(**conn, b, BranchSecrets{password_enc, passphrase_enc});
}

Result<std::string> Store::GetPasswordEnc(const std::string& branch_id) {
  auto conn = pool_->Get();
  if (!conn.ok()) return conn.error();
  return QueryOne<std::string>(**conn, "SELECT sftp_password_enc FROM backup_branches WHERE id = ?",
                               {db::Text(branch_id)}, [](const Stmt& s) { return s.Text(0); });
}

Result<std::string> Store::GetPassphraseEnc(const std::string& branch_id) {
  auto conn = pool_->Get();
  if (!conn.ok()) return conn.error();
  return QueryOne<std::string>(**conn, "SELECT sftp_passphrase_enc FROM backup_branches WHERE id = ?",
                               {db::Text(branch_id)}, [](const Stmt& s) { return s.Text(0); });
}

Error Store::DeleteBranch(const std::string& branch_id) {
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  auto branch = GetBranchOn(**conn, branch_id);
  if (!branch.ok()) return branch.error();
  if (branch->Status != kBranchFrozen) return Error::New(kDeleteActiveMessage);
  auto tx = Tx::Begin(**conn);
  if (!tx.ok()) return tx.error();
  if (Error err = (*conn)->Exec("UPDATE backup_branches SET parent_id = NULL WHERE parent_id = ?",
                                {db::Text(branch_id)})) {
    return err;
  }
  if (Error err = (*conn)->Exec("DELETE FROM backup_branches WHERE id = ?", {db::Text(branch_id)})) return err;
  return (*tx)->Commit();
}

Result<Branch> Store::ForkBranch(const std::string& branch_id, const std::string& frozen_name,
                                 const std::string& frozen_description, const std::string& new_name,
                                 const std::string& frozen_dest_path, const std::string& new_dest_path) {
  for (const auto& [what, text] : {std::pair<const char*, const std::string*>{"the name", &frozen_name},
                                   {"the description", &frozen_description},
                                   {"the name", &new_name},
                                   {"the destination folder", &frozen_dest_path},
                                   {"the destination folder", &new_dest_path}}) {
    if (Error err = RefuseNul(what, *text)) return err;
  }
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  auto read = GetBranchOn(**conn, branch_id);
  if (!read.ok()) return read.error();
  const Branch& old = *read;
  if (old.Status != kBranchActive) return Error::New(kForkFrozenMessage);
  std::string frozen = frozen_name;
  if (frozen.empty()) frozen = old.Name;
  if (frozen.empty()) frozen = kFrozenDefaultName;

  const std::string new_id = NewUUID();
  {
    auto tx = Tx::Begin(**conn);
    if (!tx.ok()) return tx.error();
    // Freeze first, so the one-active-branch index never sees two.
    if (Error err = (*conn)->Exec(
            "UPDATE backup_branches SET status='frozen', name=?, description=?, dest_path=? WHERE id=?",
            {db::Text(frozen), db::Text(frozen_description), db::Text(frozen_dest_path), db::Text(old.ID)})) {
      return err;
    }
    // The successor carries every setting forward, the protected texts too;
    // it starts a new lineage step with no run and no description.
    Branch next = old;
    next.ID = new_id;
    next.ParentID = old.ID;
    next.Name = new_name.empty() ? std::string(kCurrentBranchName) : new_name;
    next.Description.clear();
    next.Status = kBranchActive;
    next.DestPath = new_dest_path;
    next.LastRunAt.reset();
    next.LastStatus.clear();
    next.LastError.clear();
    next.CreatedAt = Time::Now().UTC();
    if (Error err = InsertBranch(**conn, next)) return err;
    if (Error err = (*tx)->Commit()) return err;
  }
  return GetBranchOn(**conn, new_id);
}

Result<std::vector<Branch>> Store::ListSchedulableBranches() {
  auto conn = pool_->Get();
  if (!conn.ok()) return conn.error();
  return QueryAll<Branch>(**conn,
                          SelectBranches(" WHERE status='active' AND schedule_enabled=1"), {}, ScanBranch);
}

// ---- runs and retention ----

Result<Run> Store::CreateRun(const std::string& branch_id, const RunKind& kind) {
  const std::string id = NewUUID();
  const Time now = Time::Now().UTC();
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  if (Error err = (*conn)->Exec(
          "INSERT INTO backup_runs (id, branch_id, started_at, status, kind) VALUES (?, ?, ?, ?, ?)",
          {db::Text(id), db::Text(branch_id), db::Text(now.Format()), db::Text(kRunRunning), db::Text(kind)})) {
    return err;
  }
  Run r;
  r.ID = id;
  r.BranchID = branch_id;
  r.StartedAt = now;
  r.Status = kRunRunning;
  r.Kind = kind;
  return r;
}

Error Store::UpdateRun(const Run& r) {
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  return (*conn)->Exec(
      "UPDATE backup_runs SET finished_at=?, status=?, files_copied=?, files_deleted=?, files_skipped=?, "
      "bytes_copied=?, plan_summary=?, error=?, log_path=? WHERE id=?",
      {r.FinishedAt ? db::Text(r.FinishedAt->UTC().Format()) : db::Null(), db::Text(r.Status),
       db::Int(r.FilesCopied), db::Int(r.FilesDeleted), db::Int(r.FilesSkipped), db::Int(r.BytesCopied),
       db::Text(r.PlanSummary), db::Text(r.Error), db::Text(r.LogPath), db::Text(r.ID)});
}

Error Store::UpdateBranchRunStats(const std::string& branch_id, const RunStatus& status,
                                  const std::string& error_text) {
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  return (*conn)->Exec("UPDATE backup_branches SET last_run_at=?, last_status=?, last_error=? WHERE id=?",
                       {db::Text(NowText()), db::Text(status), db::Text(error_text), db::Text(branch_id)});
}

Result<Run> Store::GetRun(const std::string& run_id) {
  auto conn = pool_->Get();
  if (!conn.ok()) return conn.error();
  return QueryOne<Run>(**conn, std::string("SELECT ") + kRunColumns + " FROM backup_runs WHERE id=?",
                       {db::Text(run_id)}, scanRun);
}

Result<std::vector<Run>> Store::ListRuns(const std::string& branch_id, int limit) {
  if (limit <= 0) limit = kDefaultRunListLimit;
  auto conn = pool_->Get();
  if (!conn.ok()) return conn.error();
  return QueryAll<Run>(**conn,
                       std::string("SELECT ") + kRunColumns +
                           " FROM backup_runs WHERE branch_id=? ORDER BY started_at DESC LIMIT ?",
                       {db::Text(branch_id), db::Int(limit)}, scanRun);
}

Error Store::MarkInterruptedRuns() {
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  auto tx = Tx::Begin(**conn);
  if (!tx.ok()) return tx.error();
  if (Error err = (*conn)->Exec("UPDATE backup_runs SET status=?, finished_at=? WHERE status=?",
                                {db::Text(kRunInterrupted), db::Text(NowText()), db::Text(kRunRunning)})) {
    return err;
  }
  // A branch left showing "running" shows how its newest run ended (no run
  // left: "interrupted", which is how its last one ended).
  if (Error err = (*conn)->Exec(
          "UPDATE backup_branches SET last_status = COALESCE((SELECT r.status FROM backup_runs r "
          "WHERE r.branch_id = backup_branches.id ORDER BY r.started_at DESC, r.rowid DESC LIMIT 1), ?) "
          "WHERE last_status = ?",
          {db::Text(kRunInterrupted), db::Text(kRunRunning)})) {
    return err;
  }
  return (*tx)->Commit();
}

Error Store::PruneRuns(const std::string& branch_id, int keep) {
  static const std::string kCondition =
      " FROM backup_runs WHERE branch_id=? AND id NOT IN "
      "(SELECT id FROM backup_runs WHERE branch_id=? ORDER BY started_at DESC LIMIT ?)";
  const std::vector<Value> args = {db::Text(branch_id), db::Text(branch_id), db::Int(keep)};
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  auto paths = collectLogPaths(**conn, "SELECT log_path" + kCondition, args);
  if (!paths.ok()) return paths.error();
  if (Error err = (*conn)->Exec("DELETE" + kCondition, args)) return err;
  removeFiles(*paths);
  return Error();
}

Error Store::PruneRunsOlderThan(std::chrono::nanoseconds age) {
  if (age <= std::chrono::nanoseconds::zero()) age = std::chrono::seconds(kMaxRunAgeSeconds);
  const std::string cutoff = Time::Now().UTC().Add(-age).Format();
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  auto paths = collectLogPaths(**conn, "SELECT log_path FROM backup_runs WHERE started_at < ?", {db::Text(cutoff)});
  if (!paths.ok()) return paths.error();
  if (Error err = (*conn)->Exec("DELETE FROM backup_runs WHERE started_at < ?", {db::Text(cutoff)})) return err;
  removeFiles(*paths);
  return Error();
}

// ---- settings and configuration ----

Result<Settings> Store::GetSettings() {
  auto conn = pool_->Get();
  if (!conn.ok()) return conn.error();
  return QueryOne<Settings>(
      **conn,
      "SELECT language, theme, start_with_windows, minimize_to_tray, notify_on_finish, feed_url FROM app_settings "
      "WHERE id = 1",
      {}, [](const Stmt& s) {
        Settings out;
        out.Language = s.Text(0);
        if (out.Language.empty()) out.Language = "he";
        out.Theme = s.Text(1);
        out.StartWithWindows = s.Int(2) == 1;
        out.MinimizeToTray = s.Int(3) == 1;
        out.NotifyOnFinish = s.Int(4) == 1;
        out.FeedURL = s.Text(5);
        return out;
      });
}

Error Store::SaveSettings(const Settings& s) {
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  return (*conn)->Exec(
      "UPDATE app_settings SET language=?, theme=?, start_with_windows=?, minimize_to_tray=?, notify_on_finish=?, "
      "feed_url=? WHERE id=1",
      {db::Text(s.Language), db::Text(s.Theme), db::Flag(s.StartWithWindows), db::Flag(s.MinimizeToTray),
       db::Flag(s.NotifyOnFinish), db::Text(s.FeedURL)});
}

Result<std::string> Store::ExportConfig() {
  auto jobs = ListJobs();
  if (!jobs.ok()) return jobs.error();
  Json doc = Json::object();
  doc["version"] = 1;
  Json list;  // null when there are no jobs
  for (const auto& job : *jobs) {
    Json branches;  // null when the job has no branches
    for (const auto& b : job.Branches) branches.push_back(ConfigBranchJson(b));
    Json j = Json::object();
    j["branches"] = std::move(branches);
    list.push_back(std::move(j));
  }
  doc["jobs"] = std::move(list);
  return MarshalIndent(doc);
}

Error Store::ImportConfig(const std::string& data) {
  auto jobs = DecodeConfig(data);
  if (!jobs.ok()) return jobs.error();
  // Every job is checked before the first is added: a refused document
  // imports nothing.
  for (size_t i = 0; i < jobs->size(); ++i) {
    if (Error err = CheckImported(PickBranch((*jobs)[i]), i + 1)) return err;
  }
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  for (const ConfigJob& job : *jobs) {
    const ConfigBranch& pick = PickBranch(job);
    // A folder or project name the document leaves out comes from the other
    // names it has; every other value it leaves at zero keeps the default.
    const std::string dest_root = pick.DestRoot.empty() ? pick.DestPath : pick.DestRoot;
    std::string project = pick.ProjectName;
    if (project.empty()) project = pick.Name;
    if (project.empty()) project = "Backup";
    const std::string dest_path = pick.DestPath.empty() ? dest_root : pick.DestPath;
    Branch b = NewBranch(pick.SourcePath, dest_root, pick.DestType, dest_path, project);
    b.Description = pick.Description;
    b.SFTPHost = pick.SFTPHost;
    if (pick.SFTPPort != 0) b.SFTPPort = pick.SFTPPort;
    b.SFTPUser = pick.SFTPUser;
    if (!pick.SFTPAuth.empty()) b.SFTPAuth = pick.SFTPAuth;
    b.SFTPKeyPath = pick.SFTPKeyPath;
    b.ScheduleEnabled = pick.ScheduleEnabled;
    if (pick.ScheduleIntervalMin > 0) b.ScheduleIntervalMin = pick.ScheduleIntervalMin;
    if (!pick.ExcludePatterns.empty()) b.ExcludePatterns = pick.ExcludePatterns;
    b.ThrottleBytesPerSec = pick.ThrottleBytesPerSec;
    b.VerifyChecksum = pick.VerifyChecksum;
    b.CopyWorkers = ClampCopyWorkers(pick.CopyWorkers);
    auto created = InsertJob(**conn, std::move(b));
    if (!created.ok()) return created.error();
  }
  return Error();
}

}  // namespace qs::store
