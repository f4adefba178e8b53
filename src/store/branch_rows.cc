// The rows of backup_branches.
//
// kBranchTable lists every column of backup_branches once, in table order,
// with how its value is bound from a Branch and read back into one. The
// column list, the INSERT and UPDATE statements and the row scan are all
// made from it, so a new branch setting is one row here (plus its field in
// Branch, and its column in the schema).
#include <iterator>
#include <type_traits>
#include <utility>

#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "store/internal.h"

namespace qs::store {

using db::Conn;
using db::Stmt;
using db::Tx;
using db::Value;

namespace {

int ToInt(int64_t n) {
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int>(n);
}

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

// Which statements write a column besides the INSERT.
enum class ColumnWrite {
  kInsertOnly,  // ids, lineage, status, run statistics, creation time: set by their own operations
  kEditable,    // written from the record by every UpdateBranch
  kSecret,      // a protected text: UpdateBranch writes it only when a new text is given
};

struct BranchColumn {
  const char* Name;
  ColumnWrite Write;
  Value (*Bind)(const Branch& b);
  void (*Read)(const Stmt& s, int col, Branch& b);
  // KSecret only: where an UPDATE finds the column's new text.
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
    SecretColumn<&Branch::SFTPPasswordEnc, &Branch::SFTPHasPassword, &BranchSecrets::PasswordEnc>("sftp_password_enc"),
    FlagColumn<&Branch::ScheduleEnabled>("schedule_enabled", ColumnWrite::kEditable),
    IntColumn<&Branch::ScheduleIntervalMin>("schedule_interval_minutes", ColumnWrite::kEditable),
    {"exclude_patterns", ColumnWrite::kEditable,
     [](const Branch& b) { return db::Text(EncodePatterns(b.ExcludePatterns)); },
     [](const Stmt& s, int col, Branch& b) { b.ExcludePatterns = DecodePatterns(s.Text(col)); }},
    IntColumn<&Branch::ThrottleBytesPerSec>("throttle_bytes_per_sec", ColumnWrite::kEditable),
    FlagColumn<&Branch::VerifyChecksum>("verify_checksum", ColumnWrite::kEditable),
    FlagColumn<&Branch::KeepLinks>("keep_links", ColumnWrite::kEditable),
    // The worker-count rule holds both ways.
    {"copy_workers", ColumnWrite::kEditable, [](const Branch& b) { return db::Int(ClampCopyWorkers(b.CopyWorkers)); },
     [](const Stmt& s, int col, Branch& b) { b.CopyWorkers = ClampCopyWorkers(s.Int(col)); }},
    // NULL or blank text: never ran.
    {"last_run_at", ColumnWrite::kInsertOnly,
     [](const Branch& b) { return b.LastRunAt ? db::Text(b.LastRunAt->UTC().Format()) : db::Null(); },
     [](const Stmt& s, int col, Branch& b) {
       std::optional<std::string> text = s.NullableText(col);
       b.LastRunAt.reset();
       if (text && !IsBlank(*text)) b.LastRunAt = ParseTime(*text);
     }},
    TextColumn<&Branch::LastStatus>("last_status", ColumnWrite::kInsertOnly),
    TextColumn<&Branch::LastError>("last_error", ColumnWrite::kInsertOnly),
    {"created_at", ColumnWrite::kInsertOnly, [](const Branch& b) { return db::Text(b.CreatedAt.UTC().Format()); },
     [](const Stmt& s, int col, Branch& b) { b.CreatedAt = ParseTime(s.Text(col)); }},
    TextColumn<&Branch::SFTPAuth>("sftp_auth", ColumnWrite::kEditable),
    TextColumn<&Branch::SFTPKeyPath>("sftp_key_path", ColumnWrite::kEditable),
    SecretColumn<&Branch::SFTPPassphraseEnc, &Branch::SFTPHasPassphrase, &BranchSecrets::PassphraseEnc>(
        "sftp_passphrase_enc"),
    TextColumn<&Branch::ScheduleKind>("schedule_kind", ColumnWrite::kEditable),
    IntColumn<&Branch::ScheduleTime>("schedule_time", ColumnWrite::kEditable),
    IntColumn<&Branch::ScheduleWeekdays>("schedule_weekdays", ColumnWrite::kEditable),
    IntColumn<&Branch::WarnAfterDays>("warn_after_days", ColumnWrite::kEditable),
    // The drive and the last warning are set by their own operations.
    TextColumn<&Branch::DriveUUID>("drive_uuid", ColumnWrite::kInsertOnly),
    TextColumn<&Branch::DriveLabel>("drive_label", ColumnWrite::kInsertOnly),
    {"warned_at", ColumnWrite::kInsertOnly,
     [](const Branch& b) { return b.WarnedAt ? db::Text(b.WarnedAt->UTC().Format()) : db::Null(); },
     [](const Stmt& s, int col, Branch& b) {
       std::optional<std::string> text = s.NullableText(col);
       b.WarnedAt.reset();
       if (text && !IsBlank(*text)) b.WarnedAt = ParseTime(*text);
     }},
    TextColumn<&Branch::ForkMethod>("fork_method", ColumnWrite::kInsertOnly),
    TextColumn<&Branch::DeleteState>("delete_state", ColumnWrite::kInsertOnly),
    TextColumn<&Branch::S3Endpoint>("s3_endpoint", ColumnWrite::kEditable),
    TextColumn<&Branch::S3Region>("s3_region", ColumnWrite::kEditable),
    TextColumn<&Branch::S3Bucket>("s3_bucket", ColumnWrite::kEditable),
    TextColumn<&Branch::S3AccessKeyID>("s3_access_key_id", ColumnWrite::kEditable),
    SecretColumn<&Branch::S3SecretEnc, &Branch::S3HasSecret, &BranchSecrets::S3SecretEnc>("s3_secret_enc"),
    FlagColumn<&Branch::S3VirtualHost>("s3_virtual_host", ColumnWrite::kEditable),
    FlagColumn<&Branch::KeepHistory>("keep_history", ColumnWrite::kEditable),
    TextColumn<&Branch::HistoryPeriod>("history_period", ColumnWrite::kEditable),
    IntColumn<&Branch::GuardPercent>("guard_percent", ColumnWrite::kEditable),
    IntColumn<&Branch::GuardMinFiles>("guard_min_files", ColumnWrite::kEditable),
    IntColumn<&Branch::ThinHours>("thin_hours", ColumnWrite::kEditable),
    IntColumn<&Branch::ThinDays>("thin_days", ColumnWrite::kEditable),
    IntColumn<&Branch::ThinWeeks>("thin_weeks", ColumnWrite::kEditable),
    IntColumn<&Branch::ThinMonths>("thin_months", ColumnWrite::kEditable),
    IntColumn<&Branch::KeepFreeGB>("keep_free_gb", ColumnWrite::kEditable),
    // A version's own facts are set when it is frozen.
    FlagColumn<&Branch::Automatic>("automatic", ColumnWrite::kInsertOnly),
    {"frozen_at", ColumnWrite::kInsertOnly,
     [](const Branch& b) { return b.FrozenAt ? db::Text(b.FrozenAt->UTC().Format()) : db::Null(); },
     [](const Stmt& s, int col, Branch& b) {
       std::optional<std::string> text = s.NullableText(col);
       b.FrozenAt.reset();
       if (text && !IsBlank(*text)) b.FrozenAt = ParseTime(*text);
     }},
    TextColumn<&Branch::FrozenByRun>("frozen_by_run", ColumnWrite::kInsertOnly),
    FlagColumn<&Branch::CompareContent>("compare_content", ColumnWrite::kEditable),
};

// "id, job_id, ...": every column in table order, as ScanBranch reads them.
const std::string& BranchColumnList() {
  static const std::string kList = [] {
    std::string out;
    for (const BranchColumn& c : kBranchTable) out += (out.empty() ? "" : ", ") + std::string(c.Name);
    return out;
  }();
  return kList;
}

}  // namespace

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
  static const std::string kSql = [] {
    std::string marks;
    for (size_t i = 0; i < std::size(kBranchTable); ++i) marks += i == 0 ? "?" : ", ?";
    return "INSERT INTO backup_branches (" + BranchColumnList() + ") VALUES (" + marks + ")";
  }();
  std::vector<Value> args;
  for (const BranchColumn& c : kBranchTable) args.push_back(c.Bind(b));
  return conn.Exec(kSql, args);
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

Result<Branch> GetBranchOn(Conn& conn, const std::string& id) {
  return QueryOne<Branch>(conn, SelectBranches(" WHERE id = ?"), {db::Text(id)}, ScanBranch);
}

Result<std::vector<Branch>> ListBranchesOn(Conn& conn, const std::string& job_id) {
  return QueryAll<Branch>(
      conn,
      SelectBranches(" WHERE job_id = ? "
                     "ORDER BY CASE status WHEN 'active' THEN 0 ELSE 1 END, COALESCE(frozen_at, created_at) DESC"),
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

}  // namespace qs::store
