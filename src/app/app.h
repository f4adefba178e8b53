// App: the application object. Its exported methods are the commands the
// interface calls (through the bridge), its four hooks are called by the
// program that hosts it, and it emits the backend events through its Shell.
//
// Exactly one App exists per process. It owns the store, the backup engine and
// the scheduler for the life of the process, and runs backups and remote forks
// on background tasks of its own. Destroying it cancels what still runs
// (backups end as "cancelled"), waits for its background tasks, and closes the
// database.
//
// Thread-safety: every command may be called from any thread, any number at
// once, also while `startup` runs (a command that needs the database then
// answers "database not ready"). `mu_` guards only forking_id_, the busy
// branches (with the cancels of their jobs), the reason the database could
// not be opened, allow_quit_ and minimize_to_tray_, and is never held across
// a call into another module, the shell or the network (a job's cancel is
// called after it is let go).
//
// A branch is busy from the moment a run, a fork or a restore of it is
// accepted until that run has stored its outcome or that fork or restore
// has ended, and while it is deleted: a second run, fork, restore or
// deletion of a busy branch is refused, so two of them never write into
// one folder and a version is never deleted while it is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ads/ads.h"
#include "app/keep_history.h"
#include "app/shell.h"
#include "app/types.h"
#include "backup/destination.h"
#include "backup/engine.h"
#include "backup/plan.h"
#include "backup/runlog.h"
#include "backup/stats.h"
#include "common/context.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "remote/sftp_dest.h"
#include "restore/past.h"
#include "restore/plan.h"
#include "restore/reader.h"
#include "restore/run.h"
#include "s3/client.h"
#include "scheduler/scheduler.h"
#include "store/models.h"
#include "store/store.h"

namespace qs::app {

// What differs between the real program and a test.
struct Options {
  // The tray icon image (PNG bytes) handed to Shell::StartTray.
  std::string TrayIcon;
  // Opens a folder in the user's file manager without waiting for it. Empty:
  // the desktop's default handler (xdg-open), started without a shell.
  std::function<Error(const std::string& folder)> OpenFolder;
  // Opens a file in the desktop's application for it, without waiting.
  // Empty: the desktop's default handler (xdg-open).
  std::function<Error(const std::string& file)> OpenFile;
  // The announcements feed address; empty for the built-in one.
  std::string FeedURL;
  // Delay before the theme of the settings is applied at start.
  std::chrono::milliseconds ThemeDelay{300};
  // How long a scheduled run waits for a server that cannot be reached
  // before it runs anyway (and fails, telling the user), and the first wait
  // between tries (doubled after each, at most 30 minutes).
  std::chrono::seconds ServerWaitLimit{std::chrono::hours(24)};
  std::chrono::seconds ServerRetryFirst{std::chrono::minutes(1)};
};

// Groups background tasks so that they can all be waited for.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Runs fn on a new thread.
  void Go(std::function<void()> fn);
  // Waits until every task started so far (and any they start) has ended.
  void Wait();

 private:
  void Reap() REQUIRES(mu_);  // joins finished threads
  Mutex mu_;
  std::map<uint64_t, std::thread> threads_ GUARDED_BY(mu_);
  std::vector<uint64_t> finished_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 0;
};

class App {
 public:
  // An App with the given engine (not started: `startup` opens the store and
  // starts the scheduler).
  static std::unique_ptr<App> NewApp(std::unique_ptr<backup::Engine> engine, Options options = {});
  App(std::unique_ptr<backup::Engine> engine, Options options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // ---- lifecycle hooks (called by the shell) ----

  // Once, when the shell is up: opens the database, marks interrupted runs,
  // starts the clean-up, applies the settings, starts the scheduler, the tray
  // and the show-signal watcher. A database that cannot be opened is written
  // to the shell's log; the App then runs without it, and every command that
  // needs it answers with the reason and what the user can do. A database
  // that may not be written is opened for viewing (changes then fail).
  void startup(Shell* ctx);
  // When the page has loaded (again after a reload): applies the theme.
  void DomReady(Shell* ctx);
  // When the application is asked to quit: true keeps it running (the window
  // is hidden to the tray instead).
  bool BeforeClose(Shell* ctx);
  // Starts a backup of every job whose active version has a source and a
  // destination and is not busy (the tray's "Back up now").
  void BackUpAll();
  // Scheduled backups wait until `minutes` from now (the tray's pause);
  // backups started by hand still run.
  void PauseSchedule(int minutes);
  // Whether the page is shown in the program's own window (the desktop
  // program), where it offers Quit.
  bool HasWindow();
  // Ends the program at the page's request: every backup and restore in
  // progress is cancelled and given up to 15 seconds to store its outcome,
  // then the program quits as from the tray.
  void QuitProgram();
  // Once, at the end: stops the watcher and the scheduler, cancels a remote
  // fork and waits up to 10 seconds for it to end (it removes its partial
  // folder, or records a copy it has finished), then closes the database.
  // Running backups are not waited for.
  void shutdown(Shell* ctx);

  // ---- jobs and branches ----
  Result<std::vector<store::Job>> ListJobs();
  Result<store::Job> CreateJob(const std::string& name);
  Error DeleteJob(const std::string& job_id);
  Result<store::Branch> GetBranch(const std::string& branch_id);
  Result<store::Branch> UpdateBranch(const BranchUpdate& update);
  // With delete_files, the version's folder is deleted first (the call
  // returns when it is gone): "delete:progress" events report it, the
  // branch shows kDeleteIncomplete meanwhile and keeps it when the
  // deletion fails or is cancelled (CancelDelete), and can be deleted again.
  Error DeleteBranch(const std::string& branch_id, bool delete_files);
  // Stops the deletion of a version's files; nothing when none runs.
  void CancelDelete(const std::string& branch_id);
  // The bytes that only this frozen version holds (see
  // layout::LocalVersionOwnBytes); -1 when the destination does not tell
  // (a server). Takes as long as a walk of the version's folder.
  Result<int64_t> GetVersionSpace(const std::string& branch_id);
  // Every version of the branch's job, newest first, with what the given
  // thinning rules would do with it (nothing is changed).
  Result<std::vector<ThinDecision>> PreviewThinning(const std::string& branch_id, int64_t hours, int64_t days,
                                                    int64_t weeks, int64_t months, int64_t keep_free_gb);
  // How the branch's destination shares files between versions: "clone",
  // "link" or "copy"; "" while unknown (a server before its first version).
  // A frozen branch answers with how it was made.
  Result<std::string> GetShareMethod(const std::string& branch_id);
  std::vector<std::string> DefaultExcludePatterns();
  Result<backup::SourceStats> GetSourceStats(const std::string& branch_id);

  // ---- backups ----
  Result<backup::Plan> PreviewBackup(const std::string& branch_id);
  Result<store::Run> StartBackup(const std::string& branch_id, bool confirm_deletes);
  void CancelBackup(const std::string& branch_id);
  bool IsBackupRunning(const std::string& branch_id);

  // ---- forks ----
  Result<ForkResult> ForkBranch(const std::string& branch_id, const std::string& fork_name,
                                const std::string& fork_description, const std::string& active_name);

  // ---- run history and logs ----
  Result<std::vector<store::Run>> GetRuns(const std::string& branch_id);
  Result<BranchLogBundle> GetBranchLogBundle(const std::string& branch_id, const std::string& run_id);
  Result<std::string> ReadRunLog(const std::string& path);
  Result<std::string> GetRunLogText(const std::string& run_id);
  Result<LogEntries> GetRunLogEntries(const std::string& path);
  Result<LogEntries> GetRunLogEntriesByRun(const std::string& run_id);

  // ---- settings, language, dialogs, other ----
  Result<store::Settings> GetSettings();
  Result<store::Settings> SaveSettings(store::Settings settings);
  Result<store::Settings> SetLanguage(const std::string& code);
  std::map<std::string, std::string> GetTranslations(const std::string& code);
  std::string T(const std::string& id);
  Result<std::string> PickFolder();
  Result<std::string> PickFileSave(const std::string& default_name);
  Result<std::string> PickFileOpen();
  // Asks for a private key file; "" when the user cancels.
  Result<std::string> PickKeyFile();
  Result<std::string> ExportConfig();
  Error ImportConfig();
  // The folders directly inside `path` on this machine, by name (hidden ones
  // left out), with ".." first unless path is "/": what the browser
  // program's folder picker shows. An empty path lists the home folder.
  Result<std::vector<RemoteDirEntry>> ListLocalDirs(const std::string& path);
  // ImportConfig of a file the page picked already (PickFileOpen), so that
  // the page knows the import happened and can say so. With skip_existing,
  // the jobs that are already here (see PreviewImportFile) are left out.
  Error ImportConfigFile(const std::string& path, bool skip_existing = false);
  // The jobs importing the file would add, each marked when a job already
  // here is the same (Store::PreviewImport); adds nothing.
  Result<std::vector<store::ImportPreview>> PreviewImportFile(const std::string& path);
  Error OpenLocalPath(const std::string& path);
  Error OpenExternalURL(const std::string& address);
  Result<ads::Config> FetchAds();

  // ---- remote folders ----
  // The form's server settings and sign-in (sign_in "password", "key" or
  // "agent"; "" signs in with the password). An empty password or passphrase
  // uses the one stored with branch_id, when given, if the form names the
  // server, port, user and sign-in it was stored with (a passphrase also
  // the same key file); for another server an empty password is refused with
  // kRetypePasswordMessage when one is stored, and a stored passphrase is
  // left unused.
  Error TestSftp(const std::string& host, int64_t port, const std::string& user, const std::string& password,
                 const std::string& remote_path, const std::string& branch_id, const std::string& sign_in = "",
                 const std::string& key_path = "", const std::string& passphrase = "");
  // Checks object-storage settings: the bucket answers to the keys, and an
  // object can be written and deleted under the prefix. An empty secret key
  // uses the one stored with branch_id, when given. A plain-http endpoint
  // is refused unless allow_http (the user accepted it).
  Error TestS3(const std::string& endpoint, const std::string& region, const std::string& bucket,
               const std::string& access_key_id, const std::string& secret_key, const std::string& prefix,
               bool virtual_host, const std::string& branch_id, bool allow_http = false);
  // The folders (common prefixes) directly below prefix in the bucket, for
  // choosing a destination prefix; settings as TestS3.
  Result<std::vector<RemoteDirEntry>> ListS3Dirs(const std::string& endpoint, const std::string& region,
                                                 const std::string& bucket, const std::string& access_key_id,
                                                 const std::string& secret_key, const std::string& prefix,
                                                 bool virtual_host, const std::string& branch_id,
                                                 bool allow_http = false);
  Result<std::vector<RemoteDirEntry>> ListSftpDirs(const std::string& host, int64_t port, const std::string& user,
                                                   const std::string& password, const std::string& remote_path,
                                                   const std::string& branch_id, const std::string& sign_in = "",
                                                   const std::string& key_path = "",
                                                   const std::string& passphrase = "");
  // Accepts the host key host:port offers when its fingerprint is the one
  // the user was shown (the "hostKey" details of a refused connection):
  // later connections to that server trust it, in place of a key accepted
  // before. See remote::AcceptHostKey.
  Error TrustHostKey(const std::string& host, int64_t port, const std::string& fingerprint);

  // ---- restore (app/restore.cc) ----
  Result<restore::FolderListing> ListVersionDir(const std::string& branch_id, const std::string& rel_dir);
  // The same for a folder whose path is not valid UTF-8, given as the
  // listing gave it ("pathBytes", "nameBytes": restore::WireBytes).
  Result<restore::FolderListing> ListVersionDirBytes(const std::string& branch_id, const std::string& raw_dir);
  Result<restore::Plan> PreviewRestore(const restore::Request& request);
  Result<store::Run> StartRestore(const restore::Request& request);
  void CancelRestore(const std::string& branch_id);
  bool IsRestoreRunning(const std::string& branch_id);

  // ---- checking a version (app/check.cc) ----
  // Starts a run of kind "check" of the version: every file is read back
  // and compared with the version's manifest (see backup::CheckVersion).
  // Fails while the version is busy, and for object storage.
  Result<store::Run> StartCheck(const std::string& branch_id);
  void CancelCheck(const std::string& branch_id);
  bool IsCheckRunning(const std::string& branch_id);
  // The answer "accept the new content" to the corruption guard: starts a
  // backup that copies these source files (relative paths) although their
  // size and time match the backup, replacing the copies it kept.
  Result<store::Run> AcceptSourceContent(const std::string& branch_id, const std::vector<std::string>& paths);
  // ---- a file's past (app/file_past.cc) ----
  // Every whole version of the branch's job (the active one first, then
  // frozen ones newest first) with what each holds at path (raw_path, when
  // not empty, gives the path's bytes in restore::WireBytes' form), the
  // versions holding the same copy collapsed into one row.
  Result<restore::FilePast> ListFileVersions(const std::string& branch_id, const std::string& path,
                                             const std::string& raw_path = "");
  // The files and folders of the branch's version, in every folder, whose
  // name holds query (letter case aside), at most kSearchLimit of them.
  Result<restore::SearchResult> SearchVersion(const std::string& branch_id, const std::string& query);
  // What the branch's version holds against the job's source as it is now
  // (with the job's exclude patterns): removed, changed and added files,
  // at most kCompareLimit of them listed.
  Result<restore::Comparison> CompareWithSource(const std::string& branch_id);
  // Copies one file of the version into a new private temporary folder,
  // read-only, and opens the copy in the desktop's application for it; the
  // backup itself is never handed out. Returns the copy's path.
  Result<std::string> OpenVersionFile(const std::string& branch_id, const std::string& path,
                                      const std::string& raw_path = "");
  static constexpr size_t kSearchLimit = 2000;
  static constexpr size_t kCompareLimit = 5000;

  // ---- schedules (app/schedule.cc) ----
  // Each active branch's next scheduled run, wait and warning mark.
  Result<std::vector<ScheduleInfo>> GetScheduleStates();
  // Backs the branch up once its drive is connected (at once when it is).
  Error BackUpWhenConnected(const std::string& branch_id);

  // ---- not bound: used by the programs and the tests ----

  // The scheduler's pass hook: ends waits that are over, starts the runs
  // asked for once a drive is connected, warns about branches without a
  // successful backup for their warning days (once a day each), and sends
  // "schedule:states" when the states changed.
  void CheckSchedules(const Time& now);
  // Called when the mount table changes: a pass at once.
  void OnMountsChanged();

  // No error while the store is open, else "database not ready" (with the
  // reason and what the user can do once opening it has failed).
  Error EnsureStore();
  void SetMinimizeToTray(bool on);
  // Sets the window theme and background colour for a theme text (exact,
  // case-sensitive: "light", "system", anything else dark). Nothing happens
  // before the shell context is set.
  void ApplyWindowTheme(const std::string& theme);
  // The path of a run's log file.
  Result<std::string> ResolveRunLogPath(const std::string& run_id);
  static RunInfo RunToInfo(const store::Run& run);
  // The runs GetRuns gives (see history.cc); the store must be open.
  Result<std::vector<store::Run>> HistoryRuns(const std::string& branch_id);
  // The server settings of the connection form: the secrets typed in it,
  // else the stored ones of the branch.
  // The client of object-storage settings from the page (an empty secret
  // key: the one stored with branch_id); plain http only with allow_http.
  Result<std::shared_ptr<s3::Client>> FormS3Client(const std::string& endpoint, const std::string& region,
                                                   const std::string& bucket, const std::string& access_key_id,
                                                   const std::string& secret_key, const std::string& prefix,
                                                   bool virtual_host, const std::string& branch_id, bool allow_http);
  Result<remote::SFTPConfig> FormServer(const std::string& host, int64_t port, const std::string& user,
                                        const std::string& password, const std::string& sign_in,
                                        const std::string& key_path, const std::string& passphrase,
                                        const std::string& branch_id);

  // The id of the branch whose remote fork runs, "" when none.
  std::string ForkingID();
  // True once startup has opened the store.
  bool HasStore() const { return store_.load() != nullptr; }
  // Waits for every background task (runs, forks, clean-ups) started so far
  // to end. For tests and for the end of the process.
  void WaitBackground() { tasks_.Wait(); }

 private:
  // What a busy branch is doing.
  enum class Busy { kRun, kFork, kRestore, kDelete, kCheck };
  // A busy branch: what it does, the cancel of that job (empty for a job
  // that is not cancelled through its claim) and its run record's id once
  // made ("" before, and for forks and deletions). The one record of what
  // runs: every start, cancel and "is it running" asks it.
  struct Claim {
    Busy What = Busy::kRun;
    CancelFunc Cancel;
    std::string RunID;
  };
  // Marks the branch busy with `what`; fails with "backup already running",
  // "fork already in progress", "restore already running" or "this version
  // is being deleted" when it is busy already (a deletion is told what
  // holds the version, and when it may be deleted).
  Error ClaimBranch(const std::string& branch_id, Busy what, CancelFunc cancel = {});
  void ReleaseBranch(const std::string& branch_id);
  // app/run_room.cc: a job of work with a run record, from claim to
  // notification (see run_room.h for its steps).
  struct JobSteps;
  Result<store::Run> RunJob(const std::string& branch_id, std::shared_ptr<JobSteps> steps);
  // Steps 5 to 7 of RunJob, on the job's task once its work has ended.
  void FinishJob(const JobSteps& steps, const std::string& branch_id, store::Run& run);
  // Whether the branch is busy with `what`.
  bool IsBusyWith(const std::string& branch_id, Busy what);
  // Cancels the branch's job when it is busy with `what`; nothing otherwise.
  void CancelClaim(const std::string& branch_id, Busy what);
  // Whether the run of that id is under way (its claim names it).
  bool IsRunUnderWay(const std::string& run_id);
  // The end of a background fork, whatever it was made on: "fork:finished"
  // with the new active version or err, the branch released and the
  // app-wide fork slot freed.
  void EndFork(ForkFinishedEvent finished, const Error& err, store::Branch new_active);
  // The branch read from the open store when it is the active version of
  // its job; otherwise the store's error, or not_active as the error text.
  Result<store::Branch> ActiveBranch(const std::string& branch_id, const char* not_active);
  // The folder checks of an active branch against every other job (see
  // CheckBackupFolders) and its local paths (absolute only).
  Error CheckBranchFolders(const store::Branch& branch);
  // The folder checks of an SFTP branch as its server resolves the folders
  // (see app::CheckServerFolders), over client, a connection to its server
  // as its user; other accounts on that server are asked over connections
  // of their own.
  Error CheckServerFolders(const store::Branch& branch, remote::SFTPClient* client);
  // Removes run records and run log files older than platform::kLogRetention.
  void CleanupOldLogs();
  // Tells of a write to the store that failed after an operation (its
  // outcome, the branch's status, the pruning of old runs): the line
  // "<what>: <error>" in the shell's log and the event "record:failed"
  // { branchId, error } with that line, which the page shows as a notice.
  // `what` says what was lost ("the outcome of the backup could not be
  // recorded"). No error does nothing.
  void ReportUnrecorded(const std::string& branch_id, const std::string& what, const Error& err);
  // Checks the branch, creates the run record and starts the run on a
  // background task.
  Result<store::Run> StartBackupInternal(const std::string& branch_id);
  // The opened destination of a branch (a local folder or an SFTP server).
  Result<backup::DestinationPtr> OpenDest(const store::Branch& branch);
  // Creates the branch's current folder on its server, signing in with the
  // overrides when not empty, else with the branch's stored secrets.
  Error EnsureRemoteCurrent(const std::string& override_password, const std::string& override_passphrase,
                            const store::Branch& branch);
  // Finishes or undoes what forks cut short left in the project folder of
  // the active branch (layout::CleanLocalForkTemps, CleanRemoteForkTemps
  // over `client` for a branch on a server; without a client nothing is done
  // for one), against the folders of the job's frozen versions.
  Error CleanForkLeftovers(const store::Branch& branch, remote::SFTPClient* client);
  // Removes a frozen branch's backup folder (never a current folder),
  // reporting through "delete:progress" and stopping when ctx ends.
  Error RemoveBranchFiles(const store::Branch& branch, const ContextPtr& ctx);
  // What the space a version of job_id alone holds depends on, as text: its
  // versions and their folders, deletion states and latest runs; "" while
  // a branch of the job is busy (a run, fork or deletion changes it) or
  // the store cannot tell.
  std::string JobSpaceState(const std::string& job_id);
  // Whether runs into the branch's server folder must treat every file as
  // shared: its job holds a version made with hard links.
  bool HoldsLinkedVersions(const store::Branch& branch);
  // The checks of a backup's start, under its claim.
  Error CheckBackupStart(store::Branch& branch);
  // ForkBranch once the branch is claimed; sets *handed_over when a
  // background task has taken the claim over.
  Result<ForkResult> ForkClaimed(const std::string& branch_id, const std::string& fork_name,
                                 const std::string& fork_description, const std::string& active_name,
                                 bool* handed_over);
  // The work of a backup started by StartBackupInternal: fills run's
  // outcome and sets *note to what the notification adds.
  void RunBackup(const store::Branch& branch, const ContextPtr& ctx, store::Run& run, std::string* note);
  // app/keep_history_app.cc: the automatic version a run of a job that keeps
  // history freezes once its plan is known (under the run's claim), and the
  // thinning after a run. FreezeBeforeRun returns the run log's lines and
  // sets *note to what the notification adds ("" for nothing).
  Result<std::vector<std::string>> FreezeBeforeRun(const store::Branch& branch, const std::string& run_id,
                                                   const backup::Plan& plan, std::string* note);
  Result<store::Branch> FreezeVersion(const store::Branch& branch, const std::string& run_id, const Time& now);
  void ThinVersions(const std::string& job_id);
  // app/schedule.cc: a scheduled start that waits for the branch's drive or
  // server; the drive checks ("waiting for drive <label>" when it is not
  // connected); remembering the drive of a saved branch; the "Open" action
  // of a notification; the schedule states and their event; the sleep
  // inhibitor of a claimed branch.
  struct ScheduleState;
  void StartScheduled(const std::string& branch_id);
  bool DriveAway(const store::Branch& b);
  Error CheckDrive(const store::Branch& b);
  void RememberDrive(const store::Branch& b, const std::string& previous_root);
  NoticeAction OpenAction(const std::string& branch_id);
  std::vector<ScheduleInfo> ScheduleInfos(const std::vector<store::Branch>& branches, const Time& now);
  void SendScheduleStates(const Time& now);
  // The mount-table watch runs on a thread of its own until stop_watch_ ends;
  // StopMountWatch waits for it (harmless when it does not run).
  void StartMountWatch();
  void StopMountWatch();
  void HoldAwake(const std::string& branch_id, Busy what);
  void LetSleep(const std::string& branch_id);
  void RunRemoteFork(std::string fork_name, std::string frozen_name, std::string description, std::string active_name,
                     store::Branch branch);
  // A fork of an object-storage branch: a server-side copy of the current
  // folder's objects under the fork's prefix (app/s3_dest.cc).
  void RunS3Fork(std::string frozen_name, std::string description, std::string active_name, store::Branch branch);
  // Deletes fork copies in the branch's project folder that no version
  // records: the copy of a fork cut short (the program ended during it).
  void DropUnrecordedS3Forks(const store::Branch& branch);
  struct RestoreJob;  // app/restore.cc
  void RunRestore(RestoreJob& job, const ContextPtr& ctx, store::Run& run);
  void RunCheck(const store::Branch& branch, const ContextPtr& ctx, store::Run& run);
  // The paths AcceptSourceContent handed to the branch's next run, once.
  std::set<std::string> TakeAcceptedContent(const std::string& branch_id);
  // Removes what restores cut short (the program killed) left in their
  // targets: for every one at start-up (target ""), else for those into
  // target only.
  void CleanCutShortRestores(const std::string& target);
  // Show hook of the tray and the show signal: show, then restore.
  void ShowWindow();
  // Quit hook of the tray.
  void QuitFromTray();
  void emit(const std::string& name, const Json& payload);
  // A run's progress under name ("backup:progress", "restore:progress"):
  // "exec" progress is the run's current state (the shell sends only the
  // newest of a batch and builds its JSON only if it is sent); other
  // phases are events of their own.
  void EmitProgress(const std::string& name, const backup::ProgressEvent& ev);
  Shell* shell() const { return ctx_.load(); }
  store::Store* db() const { return store_.load(); }

  // Fields in the order of the application record.
  std::atomic<Shell*> ctx_{nullptr};
  std::unique_ptr<store::Store> owned_store_;
  std::atomic<store::Store*> store_{nullptr};
  std::unique_ptr<backup::Engine> engine_;
  std::unique_ptr<scheduler::Scheduler> owned_scheduler_;
  std::atomic<scheduler::Scheduler*> scheduler_{nullptr};
  Mutex mu_;
  std::string forking_id_ GUARDED_BY(mu_);
  CondVar fork_ended_{&mu_};                           // notified when forking_id_ is cleared
  std::map<std::string, Claim> busy_ GUARDED_BY(mu_);  // branch id -> what it does
  std::map<std::string, std::set<std::string>> accepted_content_ GUARDED_BY(mu_);  // branch id -> paths to copy
  // The space each frozen version alone held when last measured (branch id
  // -> bytes, and the state of its job they were measured in); see
  // App::GetVersionSpace.
  struct SpaceMeasure {
    std::string JobState;
    int64_t Bytes = 0;
  };
  std::map<std::string, SpaceMeasure> version_space_ GUARDED_BY(mu_);
  std::string open_error_ GUARDED_BY(mu_);  // why the database did not open
  bool allow_quit_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point schedule_paused_until_ GUARDED_BY(mu_){};
  bool minimize_to_tray_ GUARDED_BY(mu_) = true;
  std::string tray_icon_;
  ContextPtr stop_watch_;  // cancelled by shutdown
  CancelFunc close_stop_watch_;

  Options options_;
  // Parent of every run and fork; cancelled when the App is destroyed.
  ContextPtr background_;
  CancelFunc cancel_background_;
  // Parent of remote forks; cancelled by shutdown so that a fork ends (and
  // removes its partial folder) before the store closes.
  ContextPtr forks_;
  CancelFunc cancel_forks_;
  // The readers of versions on servers that the restore browser keeps
  // open between its listings (their connections end with the App).
  restore::KeptReaders kept_readers_;
  // What restore previews showed, for the starts that follow them.
  restore::Confirmations confirmations_;
  std::unique_ptr<ScheduleState> schedule_;  // set by the constructor
  TaskGroup tasks_;
};

}  // namespace qs::app
