/*
 * Stores backup jobs, their branches, their runs and the program's settings in one SQLite file and
 * reads them back as plain structs. The methods share a pool of connections: reads borrow one with
 * Get, changes with GetForWrite, and what the connection or a statement reports goes back to the
 * caller as an Error. Open has to come first, because it brings the schema up to date before a
 * store is handed out, or falls back to a store for viewing. Changes that need several statements
 * to hold together run in a transaction whose Commit is the last step, so an early return leaves
 * them uncommitted. Methods that remove runs also delete the log files those runs name, after the
 * rows are gone.
 */
#include "store/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "common/text.h"
#include "common/time.h"
#include "common/uuid.h"
#include "store/db.h"
#include "store/internal.h"
#include "store/pool.h"

namespace qs::store {

namespace {

using db::Conn;
using db::Stmt;
using db::Tx;
using db::Value;

// ScanRun reads these by position, so the two must change together: bytes_copied is the ninth name
// and is read as column 8. Open also probes a read-only file with this list.
constexpr char kRunColumns[] =
    "id, branch_id, started_at, finished_at, status, files_copied, files_deleted, files_skipped, "
    "bytes_copied, plan_summary, error, log_path, kind";

// Last resort in ForkBranch, when neither the caller nor the old branch supplies a name.
constexpr char kFrozenDefaultName[] = "Frozen";
constexpr char kDeleteActiveMessage[] =
    "only a frozen fork can be deleted; delete the whole backup job to remove the active version";
constexpr char kForkFrozenMessage[] = "only active branch can be forked";

// Expects a row selected with kRunColumns, in that order. finished_at is NULL until the run has
// ended, and FinishedAt then stays unset instead of holding a zero time.
Run ScanRun(const Stmt& s) {
  Run r;
  r.ID = s.Text(0);
  r.BranchID = s.Text(1);
  r.StartedAt = ParseTime(s.Text(2));
  std::optional<std::string> finished = s.NullableText(3);
  if (finished) r.FinishedAt = ParseTime(*finished);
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

// The log paths named by a query's single text column, blank ones left out.
Result<std::vector<std::string>> CollectLogPaths(Conn& conn, const std::string& sql, const std::vector<Value>& args) {
  auto all = QueryAll<std::string>(conn, sql, args, [](const Stmt& s) { return s.Text(0); });
  if (!all.ok()) return all.error();
  std::vector<std::string> out;
  for (auto& p : *all) {
    // A run's log_path is '' from CreateRun until UpdateRun stores one, so blanks are normal here
    // and name no file to delete.
    if (!IsBlank(p)) out.push_back(std::move(p));
  }
  return out;
}

// Deletes files, ignoring every failure (already gone, in use).
void RemoveFiles(const std::vector<std::string>& paths) {
  for (const auto& p : paths) ::unlink(p.c_str());
}

}  // namespace

// The kNoRows kind lets a caller tell a missing row from a real database failure; NewestAutomatic
// returns it when a job has no automatic version.
Error NoRowsError() { return Error::New("sql: no rows in result set", ErrorKind::kNoRows); }

Error ClosedError() { return Error::New("sql: database is closed"); }

Error ReadOnlyError(const std::string& path) {
  return Error::New("the database " + path +
                    " is open read-only, so changes cannot be saved: make the file and its folder writable for "
                    "your user, then start the program again");
}

// The store is the sole owner of the pool. The pointer must not be null: the destructor, path()
// and ReadOnly() use it without a check.
Store::Store(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}

// Runs even after Close, or after Open has closed a pool that failed, so CloseAll has to bear
// being called twice.
Store::~Store() { pool_->CloseAll(); }

const std::string& Store::path() const { return pool_->Path; }

// Tries a writable store first and migrates it. Only if that fails for lack of write access does
// it try the two viewing modes, where no migration runs and the schema is probed instead. When
// those fail too, the caller gets the error of the writable attempt, which explains the real
// obstacle.
Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  std::unique_ptr<Store> store(new Store(std::make_unique<Pool>(path, db::OpenMode::kReadWrite)));
  Error failed;
  {
    // The inner block ends the borrowed connection's life before the store is returned or its pool
    // is closed below.
    auto conn = store->pool_->GetForWrite();
    if (!conn.ok()) {
      failed = conn.error();
    } else {
      failed = Migrate(**conn);
    }
  }
  if (!failed) return store;
  store->pool_->CloseAll();
  // A file that may not be written (or whose folder may not be) is opened
  // for viewing when it holds a readable, current schema; anything else
  // fails with the first error.
  const std::string why = failed.message();
  // The cause is recognised by SQLite's own wording, searched for anywhere in the message because
  // Migrate may put a prefix before it. "attempt to write a readonly database" goes on to the
  // viewing modes; "database disk image is malformed" returns at once.
  if (why.find("readonly") == std::string::npos && why.find("unable to open database file") == std::string::npos) {
    return failed;
  }
  struct stat st;
  // Viewing needs an existing regular file. A path that is missing or names a folder cannot be
  // helped by another open mode.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return failed;
  // The order matters: kImmutable is tried only when kReadOnly gives no connection or fails one of
  // the probes.
  for (db::OpenMode mode : {db::OpenMode::kReadOnly, db::OpenMode::kImmutable}) {
    std::unique_ptr<Store> viewer(new Store(std::make_unique<Pool>(path, mode)));
    auto conn = viewer->pool_->Get();
    if (!conn.ok()) continue;
    bool readable = true;
    // These stand in for Migrate, which cannot change a read-only file. SQLite rejects a statement
    // that names an unknown column even when the table is empty, so a file whose backup_runs lacks
    // kind is refused here and not later in GetRun.
    for (const std::string& sql :
         {SelectBranches(" LIMIT 1"), std::string("SELECT ") + kRunColumns + " FROM backup_runs LIMIT 1",
          std::string("SELECT id FROM backup_jobs LIMIT 1"),
          std::string("SELECT language FROM app_settings LIMIT 1")}) {
      // Exec returns an Error, which is true on failure, hence the negation. After the first
      // failed probe the others are skipped.
      readable = readable && !(*conn)->Exec(sql);
    }
    if (readable) return viewer;
  }
  return failed;
}

// True for both viewing modes, so for a store that came out of the fallback in Open.
bool Store::ReadOnly() const { return pool_->Mode != db::OpenMode::kReadWrite; }

// Always reports success; the Error return carries nothing from CloseAll.
Error Store::Close() {
  pool_->CloseAll();
  return Error();
}

// ---- jobs and branches ----

Result<std::vector<Job>> Store::ListJobs() {
  // Jobs with an equal sort_order are listed by creation time, oldest first.
  auto conn = pool_->Get();
  if (!conn.ok()) return conn.error();
  auto jobs =
      QueryAll<Job>(**conn, "SELECT id, created_at, sort_order FROM backup_jobs ORDER BY sort_order, created_at", {},
                    [](const Stmt& s) {
                      Job j;
                      j.ID = s.Text(0);
                      j.CreatedAt = ParseTime(s.Text(1));
                      j.SortOrder = s.Int(2);
                      return j;
                    });
  if (!jobs.ok()) return jobs.error();
  for (auto& job : *jobs) {
    // Uses the connection already held; calling ListBranches here would borrow a second one from
    // the pool for each job. A failure for one job fails the whole list.
    auto branches = ListBranchesOn(**conn, job.ID);
    if (!branches.ok()) return branches.error();
    job.Branches = std::move(*branches);
  }
  return std::move(*jobs);
}

Result<Job> Store::CreateJob(const std::string& source_path, const std::string& dest_root, const DestType& dest_type,
                             const std::string& dest_path, const std::string& project_name) {
  // The first pair spells out its type so that the rest of the list can be deduced from it; the
  // pointers avoid copying the texts. Both destination texts are reported as "the destination
  // folder". Checking before a connection is borrowed means bad input never occupies the writer.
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

// One statement is enough because the schema cascades from job to branches and from branches to
// runs. SQLite honours those cascades only on a connection with foreign keys switched on.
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

// The three protected texts travel beside the branch and not in it. They share one type, so their
// order must follow the fields of BranchSecrets: a swap would still compile.
Error Store::UpdateBranch(const Branch& b, const std::optional<std::string>& password_enc,
                          const std::optional<std::string>& passphrase_enc,
                          const std::optional<std::string>& s3_secret_enc) {
  if (Error err = RefuseNulInBranch(b)) return err;
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  return UpdateBranchRow(**conn, b, BranchSecrets{password_enc, passphrase_enc, s3_secret_enc});
}

// Returns the column as stored, without decoding it. A branch that never had a password gives '',
// the column's default.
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

// Removes one frozen version and keeps the rest of the job's lineage intact. The active branch is
// refused, since a job without it would have nothing left to run; that one goes with DeleteJob.
Error Store::DeleteBranch(const std::string& branch_id) {
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  auto branch = GetBranchOn(**conn, branch_id);
  if (!branch.ok()) return branch.error();
  if (branch->Status != kBranchFrozen) return Error::New(kDeleteActiveMessage);
  auto tx = Tx::Begin(**conn);
  if (!tx.ok()) return tx.error();
  // parent_id has no REFERENCES clause, so the database would not clear it by itself. If A has V
  // as its parent, deleting V alone would leave A naming a row that is gone. The transaction makes
  // both changes land together.
  if (Error err =
          (*conn)->Exec("UPDATE backup_branches SET parent_id = NULL WHERE parent_id = ?", {db::Text(branch_id)})) {
    return err;
  }
  if (Error err = (*conn)->Exec("DELETE FROM backup_branches WHERE id = ?", {db::Text(branch_id)})) return err;
  return (*tx)->Commit();
}

// Freezes the given branch in place, so the old id now names the frozen version, and inserts a
// copy under a new id as the active branch. FreezeAutomatic works the other way round. Callers
// must go on with the returned branch, not with the id they passed in.
Result<Branch> Store::ForkBranch(const std::string& branch_id, const std::string& frozen_name,
                                 const std::string& frozen_description, const std::string& new_name,
                                 const std::string& frozen_dest_path, const std::string& new_dest_path,
                                 const std::string& fork_method) {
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
  // The given name wins, then the branch's own, then the default: an empty frozen_name on a branch
  // called "Photos" gives "Photos".
  if (frozen.empty()) frozen = old.Name;
  if (frozen.empty()) frozen = kFrozenDefaultName;

  const std::string new_id = NewUUID();
  {
    auto tx = Tx::Begin(**conn);
    if (!tx.ok()) return tx.error();
    // Freeze first, so the one-active-branch index never sees two.
    if (Error err = (*conn)->Exec(
            "UPDATE backup_branches SET status='frozen', name=?, description=?, dest_path=?, fork_method=? WHERE id=?",
            {db::Text(frozen), db::Text(frozen_description), db::Text(frozen_dest_path), db::Text(fork_method),
             db::Text(old.ID)})) {
      return err;
    }
    // The successor carries every setting forward, the protected texts too;
    // it starts a new lineage step with no run and no description.
    Branch next = old;
    next.ID = new_id;
    // Links the new active branch to the version just frozen, so following ParentID walks back
    // through the job's versions.
    next.ParentID = old.ID;
    next.Name = new_name.empty() ? std::string(kCurrentBranchName) : new_name;
    next.Description.clear();
    next.Status = kBranchActive;
    next.DestPath = new_dest_path;
    // From here to FrozenByRun the copy drops what describes a frozen version or a deletion, none
    // of which applies to an active branch.
    next.ForkMethod.clear();
    next.DeleteState.clear();
    next.Automatic = false;
    next.FrozenAt.reset();
    next.FrozenByRun.clear();
    next.CreatedAt = Time::Now().UTC();
    if (Error err = InsertBranch(**conn, next)) return err;
    // The frozen branch's own facts, then the job's backup runs follow the
    // job: its history stays with the version that goes on.
    if (Error err = (*conn)->Exec(
            "UPDATE backup_branches SET frozen_at=?, frozen_by_run=COALESCE((SELECT id FROM backup_runs WHERE "
            "branch_id=? AND kind=? ORDER BY started_at DESC, rowid DESC LIMIT 1), '') WHERE id=?",
            {db::Text(next.CreatedAt.Format()), db::Text(old.ID), db::Text(kRunKindBackup), db::Text(old.ID)})) {
      return err;
    }
    // Has to follow the update above, whose subquery finds the newest backup run by the old
    // branch_id; in reverse order it would find none and store ''. It also needs the new branch
    // inserted already, as branch_id refers to it. Runs of other kinds stay with the frozen
    // branch.
    if (Error err = (*conn)->Exec("UPDATE backup_runs SET branch_id=? WHERE branch_id=? AND kind=?",
                                  {db::Text(new_id), db::Text(old.ID), db::Text(kRunKindBackup)})) {
      return err;
    }
    if (Error err = (*tx)->Commit()) return err;
  }
  // Read back after the commit, so the caller gets the branch as it is stored.
  return GetBranchOn(**conn, new_id);
}

// Inserts a frozen copy under a new id while the active branch keeps its own id, and with it its
// runs and any reference a caller holds. That is why, unlike ForkBranch, no runs have to be moved.
Result<Branch> Store::FreezeAutomatic(const std::string& active_id, const std::string& frozen_name,
                                      const std::string& frozen_dest_path, const std::string& fork_method,
                                      const std::string& run_id) {
  for (const auto& [what, text] : {std::pair<const char*, const std::string*>{"the name", &frozen_name},
                                   {"the destination folder", &frozen_dest_path}}) {
    if (Error err = RefuseNul(what, *text)) return err;
  }
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  auto read = GetBranchOn(**conn, active_id);
  if (!read.ok()) return read.error();
  if (read->Status != kBranchActive) return Error::New("only the active version can be frozen");
  // The copy keeps the active branch's ParentID, which the lineage step below relies on.
  Branch version = *read;
  version.ID = NewUUID();
  version.Name = frozen_name;
  version.Description.clear();
  // Set before the insert: a copy still marked active would break the unique index that allows one
  // active branch per job.
  version.Status = kBranchFrozen;
  version.DestPath = frozen_dest_path;
  version.ForkMethod = fork_method;
  version.DeleteState.clear();
  version.Automatic = true;
  version.CreatedAt = Time::Now().UTC();
  version.FrozenAt = version.CreatedAt;
  version.FrozenByRun = run_id;
  {
    auto tx = Tx::Begin(**conn);
    if (!tx.ok()) return tx.error();
    if (Error err = InsertBranch(**conn, version)) return err;
    // Slips the version in between the active branch and its former parent. With A pointing to V1,
    // the new V2 has copied the parent V1, and A now points to V2: the chain reads A, V2, V1.
    if (Error err = (*conn)->Exec("UPDATE backup_branches SET parent_id=? WHERE id=?",
                                  {db::Text(version.ID), db::Text(active_id)})) {
      return err;
    }
    if (Error err = (*tx)->Commit()) return err;
  }
  return GetBranchOn(**conn, version.ID);
}

// Newest is decided by frozen_at, compared as text, among versions made by FreezeAutomatic; those
// frozen through ForkBranch have automatic=0 and are passed over.
Result<Branch> Store::NewestAutomatic(const std::string& job_id) {
  auto conn = pool_->Get();
  if (!conn.ok()) return conn.error();
  auto list = QueryAll<Branch>(
      **conn, SelectBranches(" WHERE job_id=? AND status='frozen' AND automatic=1 ORDER BY frozen_at DESC LIMIT 1"),
      {db::Text(job_id)}, ScanBranch);
  if (!list.ok()) return list.error();
  if (list->empty()) return NoRowsError();
  return list->front();
}

Error Store::SetDeleteState(const std::string& branch_id, const std::string& state) {
  if (Error err = RefuseNul("the deletion state", state)) return err;
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  return (*conn)->Exec("UPDATE backup_branches SET delete_state=? WHERE id=?", {db::Text(state), db::Text(branch_id)});
}

Result<std::vector<Branch>> Store::ListSchedulableBranches() {
  // The status is spelled out in the SQL here and in the schema's index, while rows are written
  // with kBranchActive, so the constant and the literal must stay the same text.
  auto conn = pool_->Get();
  if (!conn.ok()) return conn.error();
  return QueryAll<Branch>(**conn, SelectBranches(" WHERE status='active' AND schedule_enabled=1"), {}, ScanBranch);
}

// ---- runs and retention ----

Result<Run> Store::CreateRun(const std::string& branch_id, const RunKind& kind) {
  // The row is stored as running before any work is done. If the program stops before UpdateRun,
  // that row is what MarkInterruptedRuns later finds. Counters, texts and log_path take the
  // schema's defaults.
  const std::string id = NewUUID();
  const Time now = Time::Now().UTC();
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  if (Error err = (*conn)->Exec(
          "INSERT INTO backup_runs (id, branch_id, started_at, status, kind) VALUES (?, ?, ?, ?, ?)",
          {db::Text(id), db::Text(branch_id), db::Text(now.Format()), db::Text(kRunRunning), db::Text(kind)})) {
    return err;
  }
  // Built from the very values just inserted, so no second query is needed; FinishedAt stays
  // unset.
  Run r;
  r.ID = id;
  r.BranchID = branch_id;
  r.StartedAt = now;
  r.Status = kRunRunning;
  r.Kind = kind;
  return r;
}

// Overwrites the counters and does not add to them, so r must hold the totals. branch_id,
// started_at and kind are left alone: a run that ForkBranch moved to a new branch stays there even
// if r still carries the old BranchID.
Error Store::UpdateRun(const Run& r) {
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  return (*conn)->Exec(
      "UPDATE backup_runs SET finished_at=?, status=?, files_copied=?, files_deleted=?, files_skipped=?, "
      "bytes_copied=?, plan_summary=?, error=?, log_path=? WHERE id=?",
      {r.FinishedAt ? db::Text(r.FinishedAt->UTC().Format()) : db::Null(), db::Text(r.Status), db::Int(r.FilesCopied),
       db::Int(r.FilesDeleted), db::Int(r.FilesSkipped), db::Int(r.BytesCopied), db::Text(r.PlanSummary),
       db::Text(r.Error), db::Text(r.LogPath), db::Text(r.ID)});
}

// Includes branches whose schedule is off, unlike ListSchedulableBranches. The unique index keeps
// this to at most one per job.
Result<std::vector<Branch>> Store::ListActiveBranches() {
  auto conn = pool_->Get();
  if (!conn.ok()) return conn.error();
  return QueryAll<Branch>(**conn, SelectBranches(" WHERE status='active'"), {}, ScanBranch);
}

Error Store::SetBranchDrive(const std::string& branch_id, const std::string& uuid, const std::string& label) {
  if (Error err = RefuseNul("the drive label", label)) return err;
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  return (*conn)->Exec("UPDATE backup_branches SET drive_uuid=?, drive_label=? WHERE id=?",
                       {db::Text(uuid), db::Text(label), db::Text(branch_id)});
}

// Without a time the column becomes NULL, which clears an earlier warning.
Error Store::SetBranchWarnedAt(const std::string& branch_id, const std::optional<Time>& at) {
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  return (*conn)->Exec("UPDATE backup_branches SET warned_at=? WHERE id=?",
                       {at ? db::Text(at->UTC().Format()) : db::Null(), db::Text(branch_id)});
}

// Looks at successful runs of the backup kind only. An empty optional inside a good result means
// there is none, which is not an error.
Result<std::optional<Time>> Store::LastSuccessAt(const std::string& branch_id) {
  auto conn = pool_->Get();
  if (!conn.ok()) return conn.error();
  auto rows = QueryAll<std::string>(**conn,
                                    "SELECT finished_at FROM backup_runs WHERE branch_id=? AND kind=? AND status=? "
                                    "AND finished_at IS NOT NULL",
                                    {db::Text(branch_id), db::Text(kRunKindBackup), db::Text(kRunSuccess)},
                                    [](const Stmt& st) { return st.Text(0); });
  if (!rows.ok()) return rows.error();
  std::optional<Time> newest;
  for (const std::string& text : *rows) {
    Time t = ParseTime(text);
    // Times are compared after parsing, not as text, and a zero time is skipped so it can never
    // count as a success.
    if (!t.IsZero() && (!newest || *newest < t)) newest = t;
  }
  return newest;
}

// last_run_at is the moment of this call, not a time taken from the run.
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
                       {db::Text(run_id)}, ScanRun);
}

Result<std::vector<Run>> Store::ListRuns(const std::string& branch_id, int limit) {
  // SQLite reads a negative LIMIT as no limit and 0 as no rows; both become the default here.
  if (limit <= 0) limit = kDefaultRunListLimit;
  auto conn = pool_->Get();
  if (!conn.ok()) return conn.error();
  return QueryAll<Run>(
      **conn,
      std::string("SELECT ") + kRunColumns + " FROM backup_runs WHERE branch_id=? ORDER BY started_at DESC LIMIT ?",
      {db::Text(branch_id), db::Int(limit)}, ScanRun);
}

// Meant for a moment when no run is in progress: it marks every running row as interrupted,
// whichever branch it belongs to, and would do so to a live one.
Error Store::MarkInterruptedRuns() {
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  auto tx = Tx::Begin(**conn);
  if (!tx.ok()) return tx.error();
  // Goes before the branch update, which copies the newest run's status: the other way round it
  // could copy "running" back into the branch.
  if (Error err = (*conn)->Exec("UPDATE backup_runs SET status=?, finished_at=? WHERE status=?",
                                {db::Text(kRunInterrupted), db::Text(NowText()), db::Text(kRunRunning)})) {
    return err;
  }
  // A branch left showing "running" shows how its newest run ended (no run
  // left: "interrupted", which is how its last one ended).
  if (Error err =
          (*conn)->Exec("UPDATE backup_branches SET last_status = COALESCE((SELECT r.status FROM backup_runs r "
                        "WHERE r.branch_id = backup_branches.id ORDER BY r.started_at DESC, r.rowid DESC LIMIT 1), ?) "
                        "WHERE last_status = ?",
                        {db::Text(kRunInterrupted), db::Text(kRunRunning)})) {
    return err;
  }
  return (*tx)->Commit();
}

// Keeps the newest runs of each kind separately, so frequent runs of one kind cannot push out
// another's. With keep 2, three backup runs are numbered 1, 2, 3 and a lone run of another kind
// gets 1; only number 3 goes. A keep of 0 removes all the branch's runs, a negative one none.
Error Store::PruneRuns(const std::string& branch_id, int keep) {
  if (keep < 0) return Error();
  // Shared by the SELECT and the DELETE, so the log files collected belong to the rows removed.
  // rowid settles equal start times, the later insert counting as newer.
  static const std::string kCondition =
      " FROM backup_runs WHERE branch_id=? AND id IN (SELECT id FROM (SELECT id, ROW_NUMBER() OVER "
      "(PARTITION BY kind ORDER BY started_at DESC, rowid DESC) AS newer FROM backup_runs WHERE branch_id=?) "
      "WHERE newer > ?)";
  // Bound by position: the outer branch_id, the inner branch_id, then keep.
  const std::vector<Value> args = {db::Text(branch_id), db::Text(branch_id), db::Int(keep)};
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  // The paths must be read first, as they vanish with the rows. The files go last, so a failed
  // DELETE leaves the remaining runs with their logs.
  auto paths = CollectLogPaths(**conn, "SELECT log_path" + kCondition, args);
  if (!paths.ok()) return paths.error();
  if (Error err = (*conn)->Exec("DELETE" + kCondition, args)) return err;
  RemoveFiles(*paths);
  return Error();
}

// Works across all branches and kinds, however few runs a branch has left. A zero or negative age
// stands for kMaxRunAgeSeconds.
Error Store::PruneRunsOlderThan(std::chrono::nanoseconds age) {
  if (age <= std::chrono::nanoseconds::zero()) age = std::chrono::seconds(kMaxRunAgeSeconds);
  // Computed once, so both statements use the same boundary. It is compared as text with
  // started_at, which CreateRun writes with the same UTC Format. On 10 June an age of three days
  // gives 7 June at the same hour: a run of 6 June goes, one of 8 June stays, as does one exactly
  // on the boundary.
  const std::string cutoff = Time::Now().UTC().Add(-age).Format();
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  auto paths = CollectLogPaths(**conn, "SELECT log_path FROM backup_runs WHERE started_at < ?", {db::Text(cutoff)});
  if (!paths.ok()) return paths.error();
  if (Error err = (*conn)->Exec("DELETE FROM backup_runs WHERE started_at < ?", {db::Text(cutoff)})) return err;
  RemoveFiles(*paths);
  return Error();
}

// ---- settings and configuration ----

Result<Settings> Store::GetSettings() {
  // The schema script inserts the row with id 1 and its CHECK forbids any other, so a migrated
  // file has exactly one row to read.
  auto conn = pool_->Get();
  if (!conn.ok()) return conn.error();
  return QueryOne<Settings>(
      **conn,
      "SELECT language, theme, start_with_windows, minimize_to_tray, notify_on_finish, feed_url FROM app_settings "
      "WHERE id = 1",
      {}, [](const Stmt& s) {
        Settings out;
        out.Language = s.Text(0);
        // The same language as the column's default, for a row that holds an empty text.
        if (out.Language.empty()) out.Language = "he";
        out.Theme = s.Text(1);
        // Only a stored 1 counts as on; any other number reads as off.
        out.StartWithWindows = s.Int(2) == 1;
        out.MinimizeToTray = s.Int(3) == 1;
        out.NotifyOnFinish = s.Int(4) == 1;
        out.FeedURL = s.Text(5);
        return out;
      });
}

// Replaces the whole row, so s should start from GetSettings: a field left at its initial value
// overwrites what was stored.
Error Store::SaveSettings(const Settings& s) {
  // An address is handed to the HTTP library as a C string, which would end
  // at a NUL and fetch another address than the one stored.
  if (s.FeedURL.find('\0') != std::string::npos) return Error::New(kFeedNulMessage);
  for (const auto& [what, text] :
       {std::pair<const char*, const std::string*>{"the language", &s.Language}, {"the theme", &s.Theme}}) {
    if (text->find('\0') != std::string::npos) return Error::New(std::string(what) + " contains a NUL character");
  }
  auto conn = pool_->GetForWrite();
  if (!conn.ok()) return conn.error();
  // An UPDATE suffices because Migrate has already put the row with id 1 in place.
  return (*conn)->Exec(
      "UPDATE app_settings SET language=?, theme=?, start_with_windows=?, minimize_to_tray=?, notify_on_finish=?, "
      "feed_url=? WHERE id=1",
      {db::Text(s.Language), db::Text(s.Theme), db::Flag(s.StartWithWindows), db::Flag(s.MinimizeToTray),
       db::Flag(s.NotifyOnFinish), db::Text(s.FeedURL)});
}

}  // namespace qs::store
