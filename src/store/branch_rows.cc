// The rows of backup_branches.
//
// A branch's settings are stored in columns named after their JSON keys
// ("guardPercent" in guard_percent), made from the one list of settings
// (VisitBranchSettings) and written by every update. kBranchTable lists the
// other columns (ids, status, run facts, protected texts) and the settings
// with a stored rule of their own, with how each value is bound from a
// Branch and read back into one. The column list, the INSERT and UPDATE
// statements, the row scan and the columns an older file lacks are all made
// from these two, so a new branch setting is its field in Branch and its line
// in the list of settings.
#include <iterator>
#include <type_traits>
#include <utility>

#include "common/json.h"
#include "common/text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "store/internal.h"
#include "store/json_fields.h"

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

// The columns that are not plain settings, and the settings with a stored
// rule of their own. Timestamps are written in UTC; unreadable text reads as
// the zero time.
constexpr BranchColumn kBranchTable[] = {
    TextColumn<&Branch::ID>("id", ColumnWrite::kInsertOnly),
    TextColumn<&Branch::JobID>("job_id", ColumnWrite::kInsertOnly),
    {"parent_id", ColumnWrite::kInsertOnly, [](const Branch& b) { return db::OptText(b.ParentID); },
     [](const Stmt& s, int col, Branch& b) { b.ParentID = s.NullableText(col); }},
    TextColumn<&Branch::Status>("status", ColumnWrite::kInsertOnly),
    SecretColumn<&Branch::SFTPPasswordEnc, &Branch::SFTPHasPassword, &BranchSecrets::PasswordEnc>("sftp_password_enc"),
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
    SecretColumn<&Branch::SFTPPassphraseEnc, &Branch::SFTPHasPassphrase, &BranchSecrets::PassphraseEnc>(
        "sftp_passphrase_enc"),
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
    SecretColumn<&Branch::S3SecretEnc, &Branch::S3HasSecret, &BranchSecrets::S3SecretEnc>("s3_secret_enc"),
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
};

bool InBranchTable(const std::string& column) {
  for (const BranchColumn& c : kBranchTable) {
    if (column == c.Name) return true;
  }
  return false;
}

// A setting's column: its JSON key in lower case with "_" before each
// capital ("keepFreeGb": keep_free_gb); "" when kBranchTable holds that
// column (its own rule applies there).
std::string SettingColumnName(const char* key) {
  std::string column;
  for (const char* c = key; *c != '\0'; ++c) {
    if (*c >= 'A' && *c <= 'Z') {
      column += '_';
      column += static_cast<char>(*c - 'A' + 'a');
    } else {
      column += *c;
    }
  }
  return InBranchTable(column) ? std::string() : column;
}

std::string SqlText(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// A column's type, with `value` for the rows stored before the column.
std::string Declaration(const std::string& value) { return "TEXT NOT NULL DEFAULT " + SqlText(value); }
std::string Declaration(const std::vector<std::string>& value) { return Declaration(EncodePatterns(value)); }
std::string Declaration(bool value) { return value ? "INTEGER NOT NULL DEFAULT 1" : "INTEGER NOT NULL DEFAULT 0"; }
std::string Declaration(int64_t value) { return "INTEGER NOT NULL DEFAULT " + std::to_string(value); }
std::string Declaration(int value) { return Declaration(static_cast<int64_t>(value)); }

Value Bind(const std::string& v) { return db::Text(v); }
Value Bind(const std::vector<std::string>& v) { return db::Text(EncodePatterns(v)); }
Value Bind(bool v) { return db::Flag(v); }
Value Bind(int v) { return db::Int(v); }
Value Bind(int64_t v) { return db::Int(v); }

void Read(const Stmt& s, int col, std::string& v) { v = s.Text(col); }
void Read(const Stmt& s, int col, std::vector<std::string>& v) { v = DecodePatterns(s.Text(col)); }
void Read(const Stmt& s, int col, bool& v) { v = s.Int(col) == 1; }  // a stored 1 is true
void Read(const Stmt& s, int col, int& v) { v = ToInt(s.Int(col)); }
void Read(const Stmt& s, int col, int64_t& v) { v = s.Int(col); }

// Visits the settings that have a column of their own, in the list's order,
// calling fn(column, field) for each.
template <typename Fn>
class SettingColumnVisitor {
 public:
  static constexpr JsonForm kForm = JsonForm::kColumns;

  explicit SettingColumnVisitor(Fn fn) : fn_(std::move(fn)) {}

  template <typename T>
  void operator()(const char* key, T& field) {
    const std::string column = SettingColumnName(key);
    if (!column.empty()) fn_(column, field);
  }
  template <typename T>
  void operator()(const char* key, AnyInteger<T> v) {
    (*this)(key, v.Value);
  }
  template <typename Visit>
  void InDocumentWhen(bool, Visit visit) {
    visit();
  }

 private:
  Fn fn_;
};

template <typename B, typename Fn>
void ForEachSettingColumn(B& b, Fn fn) {
  SettingColumnVisitor<Fn> v(std::move(fn));
  VisitBranchSettings(b, v);
}

}  // namespace

const std::vector<SettingColumn>& SettingColumnList() {
  static const std::vector<SettingColumn> kList = [] {
    const Branch fresh = NewBranch("", "", "", "", "");
    std::vector<SettingColumn> out;
    ForEachSettingColumn(fresh, [&out](const std::string& column, const auto& value) {
      out.push_back({column, Declaration(value)});
    });
    return out;
  }();
  return kList;
}

namespace {

// "id, job_id, ...": every column of kBranchTable, then every setting's
// column, as ScanBranch reads them.
const std::string& BranchColumnList() {
  static const std::string kList = [] {
    std::string out;
    for (const BranchColumn& c : kBranchTable) out += (out.empty() ? "" : ", ") + std::string(c.Name);
    for (const SettingColumn& c : SettingColumnList()) out += ", " + c.Name;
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
  ForEachSettingColumn(b, [&](const std::string&, auto& field) { Read(s, col++, field); });
  return b;
}

// Inserts b as a new row, every column from its field.
Error InsertBranch(Conn& conn, const Branch& b) {
  static const std::string kSql = [] {
    std::string marks;
    const size_t count = std::size(kBranchTable) + SettingColumnList().size();
    for (size_t i = 0; i < count; ++i) marks += i == 0 ? "?" : ", ?";
    return "INSERT INTO backup_branches (" + BranchColumnList() + ") VALUES (" + marks + ")";
  }();
  std::vector<Value> args;
  for (const BranchColumn& c : kBranchTable) args.push_back(c.Bind(b));
  ForEachSettingColumn(b, [&](const std::string&, const auto& field) { args.push_back(Bind(field)); });
  return conn.Exec(kSql, args);
}

// Writes b's settings and editable columns, and each secret column whose new
// text is given, to the row b.ID.
Error UpdateBranchRow(Conn& conn, const Branch& b, const BranchSecrets& secrets) {
  std::string sql = "UPDATE backup_branches SET ";
  std::vector<Value> args;
  ForEachSettingColumn(b, [&](const std::string& column, const auto& field) {
    args.push_back(Bind(field));
    sql += std::string(args.size() == 1 ? "" : ", ") + column + "=?";
  });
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
