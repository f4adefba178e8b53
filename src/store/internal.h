// What the store's own files share: the schema upgrade, the query helpers and
// the branch rows. Nothing outside src/store includes this header.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "store/db.h"
#include "store/models.h"
#include "store/store.h"

namespace qs::store {

// ---- schema ----

// Brings the schema up to date. There is no version number: the script and
// the upgrades run on every open and change nothing on a current file.
Error Migrate(db::Conn& conn);

// ---- queries ----

// Runs a query and reads every row with scan.
template <typename T, typename ScanFn>
Result<std::vector<T>> QueryAll(db::Conn& conn, const std::string& sql, const std::vector<db::Value>& args,
                                ScanFn scan) {
  auto stmt = db::Stmt::Prepare(conn, sql, args);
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
Result<T> QueryOne(db::Conn& conn, const std::string& sql, const std::vector<db::Value>& args, ScanFn scan) {
  auto stmt = db::Stmt::Prepare(conn, sql, args);
  if (!stmt.ok()) return stmt.error();
  auto row = stmt->Step();
  if (!row.ok()) return row.error();
  if (!*row) return NoRowsError();
  return scan(*stmt);
}

// The first text of a branch (a stored one or one of a configuration) that
// holds a NUL character, as an error.
template <typename B>
Error RefuseNulInBranch(const B& b) {
  const std::pair<const char*, const std::string*> texts[] = {{"the name", &b.Name},
                                                              {"the description", &b.Description},
                                                              {"the source folder", &b.SourcePath},
                                                              {"the destination type", &b.DestType},
                                                              {"the destination folder", &b.DestRoot},
                                                              {"the project name", &b.ProjectName},
                                                              {"the destination folder", &b.DestPath},
                                                              {"the server", &b.SFTPHost},
                                                              {"the user name", &b.SFTPUser},
                                                              {"the key file", &b.SFTPKeyPath},
                                                              {"the endpoint", &b.S3Endpoint},
                                                              {"the region", &b.S3Region},
                                                              {"the bucket", &b.S3Bucket},
                                                              {"the access key id", &b.S3AccessKeyID}};
  for (const auto& [what, text] : texts) {
    if (Error err = RefuseNul(what, *text)) return err;
  }
  for (const auto& pattern : b.ExcludePatterns) {
    if (Error err = RefuseNul("an exclude pattern", pattern)) return err;
  }
  return Error();
}

// ---- branch rows ----

// New protected texts for an UPDATE; an absent one leaves the stored text.
struct BranchSecrets {
  std::optional<std::string> PasswordEnc;
  std::optional<std::string> PassphraseEnc;
  std::optional<std::string> S3SecretEnc;
};

// A column of backup_branches that holds one setting: its name and its
// declaration for ALTER TABLE ... ADD COLUMN (the value for rows stored
// before it is a new job's).
struct SettingColumn {
  std::string Name;
  std::string Declaration;
};

// Every setting's column, in the order of the list of settings.
const std::vector<SettingColumn>& SettingColumnList();

// "SELECT <every branch column> FROM backup_branches" followed by `rest`.
std::string SelectBranches(const std::string& rest);

// Reads a row of a SelectBranches query.
Branch ScanBranch(const db::Stmt& s);

// Inserts b as a new row, every column from its field.
Error InsertBranch(db::Conn& conn, const Branch& b);

// Writes b's editable columns, and each secret column whose new text is
// given, to the row b.ID.
Error UpdateBranchRow(db::Conn& conn, const Branch& b, const BranchSecrets& secrets);

// One branch, or NoRowsError().
Result<Branch> GetBranchOn(db::Conn& conn, const std::string& id);

// The job's branches: the active one first, then frozen newest first.
Result<std::vector<Branch>> ListBranchesOn(db::Conn& conn, const std::string& job_id);

// Adds a job (next sort order) whose one branch is `branch`, with new ids and
// both rows created now, in one transaction; returns the job as stored.
Result<Job> InsertJob(db::Conn& conn, Branch branch);

}  // namespace qs::store
