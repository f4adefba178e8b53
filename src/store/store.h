// Store: the SQLite database of jobs, branches (versions), runs and settings,
// and the JSON export and import of the job configuration.
//
// A Store owns a pool of connections to one database file and keeps no other
// state and no cache: each operation is one statement or one transaction
// against the file. Every connection waits up to 5 seconds for a locked file
// (busy_timeout 5000) and enforces foreign keys, so deleting a job removes its
// branches and their runs. The file is kept in write-ahead-log mode, so reads
// go on while a write is in progress.
//
// Thread-safety: all methods may be called from any number of threads at
// once. SQLite serialises writers; a multi-statement change runs in one
// transaction and is rolled back on any error.
//
// Errors from SQLite pass through with SQLite's own text. A query that finds
// no row fails with NoRowsError() (text "sql: no rows in result set", kind
// ErrorKind::kNoRows).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "store/models.h"

struct sqlite3;

namespace qs::store {

// The error of a query that found no row.
Error NoRowsError();

// The error of an operation on a closed store ("sql: database is closed").
Error ClosedError();

// The error of a change to a store opened for viewing only.
Error ReadOnlyError(const std::string& path);

class Store {
 public:
  // Opens (creating when missing) the database file at path and brings its
  // schema up to date. The folder must exist. A file that is not a database
  // fails with SQLite's text and is left as it was. An intact file that
  // cannot be written (it, or its folder, is read-only) is opened for viewing
  // only: reads work, and every change fails with ReadOnlyError.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);

  // True when the store was opened for viewing only.
  bool ReadOnly() const;

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes every connection; later operations fail with ClosedError().
  // Connections in use at the moment are closed when their operation ends.
  Error Close();

  // ---- jobs and branches ----

  // Every job ordered by sort order then creation time, each with its
  // branches. No jobs gives an empty list.
  Result<std::vector<Job>> ListJobs();
  // A new job (next sort order) with one active branch named "נוכחי" and the
  // default branch values. An empty destType stores "local".
  Result<Job> CreateJob(const std::string& source_path, const std::string& dest_root, const DestType& dest_type,
                        const std::string& dest_path, const std::string& project_name);
  // Deletes a job with its branches and their runs. Unknown id: no error.
  // Log files and backed-up folders are not touched.
  Error DeleteJob(const std::string& job_id);
  // The job's branches: the active one first, then frozen newest first.
  Result<std::vector<Branch>> ListBranches(const std::string& job_id);
  // One branch, or NoRowsError().
  Result<Branch> GetBranch(const std::string& branch_id);
  // Texts with a NUL character are refused by every writing operation (they
  // would name another file once handed to the system).
  //
  // Writes every editable column of b (by b.ID). Without password_enc the
  // stored password stays; with it, it is replaced (an empty text clears it).
  // The key's protected passphrase follows the same rule with passphrase_enc.
  // The protected S3 secret key follows it with s3_secret_enc.
  // Status, lineage, last-run columns and creation time never change.
  // Unknown id: nothing changes, no error.
  Error UpdateBranch(const Branch& b, const std::optional<std::string>& password_enc = std::nullopt,
                     const std::optional<std::string>& passphrase_enc = std::nullopt,
                     const std::optional<std::string>& s3_secret_enc = std::nullopt);
  // The stored protected password text ("" when none), or NoRowsError().
  Result<std::string> GetPasswordEnc(const std::string& branch_id);
  // The stored protected passphrase of the branch's key ("" when none), or
  // NoRowsError().
  Result<std::string> GetPassphraseEnc(const std::string& branch_id);
  // Deletes a frozen branch with its runs; branches that continued from it
  // lose their parent. An active branch is refused.
  Error DeleteBranch(const std::string& branch_id);
  // Freezes the active branch (new name, description and folder) and inserts
  // its successor, which carries the settings forward; returns the new
  // active branch. The job's history goes on with the successor: it takes
  // the last run's time, status and error, and the backup runs (restores
  // from a version stay with it); the frozen branch records when it was
  // frozen and its latest backup run. Empty frozen_name keeps the branch's name ("Frozen" when
  // that is empty too); empty new_name gives "נוכחי".
  // fork_method is stored as the frozen branch's ForkMethod.
  Result<Branch> ForkBranch(const std::string& branch_id, const std::string& frozen_name,
                            const std::string& frozen_description, const std::string& new_name,
                            const std::string& frozen_dest_path, const std::string& new_dest_path,
                            const std::string& fork_method = "");
  // Freezes the active branch's present backup as an automatic version
  // beside it: a new frozen branch with the active one's settings and last
  // run, named frozen_name, in frozen_dest_path, shared by fork_method, made
  // for the run run_id. The active branch keeps its id, its runs and its
  // status; it continues from the new version. Returns the version.
  Result<Branch> FreezeAutomatic(const std::string& active_id, const std::string& frozen_name,
                                 const std::string& frozen_dest_path, const std::string& fork_method,
                                 const std::string& run_id);
  // The newest automatic version of the job, or NoRowsError().
  Result<Branch> NewestAutomatic(const std::string& job_id);
  // Sets a branch's DeleteState. Unknown id: nothing changes, no error.
  Error SetDeleteState(const std::string& branch_id, const std::string& state);
  // Active branches with the schedule on, in no particular order.
  Result<std::vector<Branch>> ListSchedulableBranches();
  // Every active branch, in no particular order.
  Result<std::vector<Branch>> ListActiveBranches();
  // Remembers the drive a local destination lives on ("" forgets it).
  Error SetBranchDrive(const std::string& branch_id, const std::string& uuid, const std::string& label);
  // Records when the user was last warned about the branch (absent clears it).
  Error SetBranchWarnedAt(const std::string& branch_id, const std::optional<Time>& at);
  // When the branch's newest successful backup run finished; absent when
  // none of its kept runs succeeded.
  Result<std::optional<Time>> LastSuccessAt(const std::string& branch_id);

  // ---- runs and retention ----

  // A new run of the branch with status "running" started now.
  Result<Run> CreateRun(const std::string& branch_id, const RunKind& kind = kRunKindBackup);
  // Writes finish time, status, counters, plan summary, error and log path
  // of r (by r.ID). Unknown id: nothing changes, no error.
  Error UpdateRun(const Run& r);
  // Sets the branch's last-run time (now), status and error text.
  Error UpdateBranchRunStats(const std::string& branch_id, const RunStatus& status, const std::string& error_text);
  // One run, or NoRowsError().
  Result<Run> GetRun(const std::string& run_id);
  // The branch's newest runs first; a limit of 0 or less means 50.
  Result<std::vector<Run>> ListRuns(const std::string& branch_id, int limit);
  // Turns every "running" run into "interrupted" with a finish time of now,
  // and gives every branch whose last status is "running" the status of its
  // newest run.
  Error MarkInterruptedRuns();
  // Keeps the branch's `keep` newest runs of each kind (backups and restores
  // are counted apart, so that many restores never push the backups' runs
  // out) and deletes the others with their log files (0 removes all, a
  // negative count none). Failures to delete a log file are ignored.
  Error PruneRuns(const std::string& branch_id, int keep);
  // Deletes every run started more than `age` ago (0 or less: 90 days) with
  // its log file.
  Error PruneRunsOlderThan(std::chrono::nanoseconds age);

  // ---- settings and configuration ----

  // The settings row. On failure the error is returned; callers that only
  // need a value use DefaultSettings() then. An empty language reads "he".
  Result<Settings> GetSettings();
  // Saves the settings row as given (no value is checked).
  Error SaveSettings(const Settings& s);
  // The job configuration as an indented JSON document: "version" 1 and the
  // jobs with their branches; no ids, times, run data, passwords or passphrases.
  Result<std::string> ExportConfig();
  // Adds one new job per job of the document, built from its active branch.
  // Existing jobs are never changed. A document that does not decode, that
  // is not a configuration (no jobs, a job without branches), or whose
  // imported branch has a port outside 1-65535 (0 means 22), a negative
  // throttle or a NUL character in a text imports nothing and returns an
  // error saying so. With skip_existing, a job that is already here (see
  // PreviewImport) is left out.
  Error ImportConfig(const std::string& data, bool skip_existing = false);
  // What ImportConfig would add, in the document's order, without adding
  // anything: each job's new branch as it would be stored (no ids yet), and
  // whether the job is already here: an active version with the same
  // project name (blanks at the ends and letter case aside) that writes to
  // the same destination (type, folder, and server or bucket). Refuses what
  // ImportConfig refuses, with the same error.
  Result<std::vector<ImportPreview>> PreviewImport(const std::string& data);

  // The path the store was opened with.
  const std::string& path() const;

 private:
  struct Pool;
  explicit Store(std::unique_ptr<Pool> pool);

  // The connection pool (its own lock guards the idle connections).
  std::unique_ptr<Pool> pool_;
};

}  // namespace qs::store
