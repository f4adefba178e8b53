// App: backup commands, the background run, its events and notification.
#include "app/app.h"
#include "app/internal.h"
#include "app/keep_history.h"
#include "app/run_room.h"
#include "app/util.h"
#include "backup/local.h"
#include "filter/matcher.h"
#include "i18n/i18n.h"

namespace qs::app {

Result<backup::DestinationPtr> App::OpenDest(const store::Branch& branch) {
  filter::Matcher matcher = filter::New(branch.ExcludePatterns);
  if (branch.DestType == store::kDestSFTP) {
    auto server = BranchServer(branch);
    if (!server.ok()) return server.error();
    auto opts = SSHConnectOptions();
    if (!opts.ok()) return opts.error();
    // The current folder is made only once the folders have been compared
    // as the server resolves them now (they were at save; links and the
    // sign-in folder may have changed since, and imported jobs were never
    // checked).
    opts->MakeRoot = false;
    server->Root = branch.DestPath;
    auto dest = remote::Connect(*server, *opts, std::move(matcher));
    if (!dest.ok()) return dest.error();
    if (Error err = CheckServerFolders(branch, (*dest)->Client())) {
      (void)(*dest)->Close();  // nothing was written
      return err;
    }
    const std::string root = (*dest)->Root();
    if (root != "." && root != "/") (void)(*dest)->Client()->MkdirAll(root);
    // The server cannot tell which files are shared with versions.
    // A job that keeps history may freeze a linked version before this run.
    (*dest)->SetSharedFiles(branch.KeepHistory || HoldsLinkedVersions(branch));
    return backup::DestinationPtr(std::move(dest.value()));
  }
  if (branch.DestType == store::kDestS3) return OpenS3Dest(branch, matcher);
  return backup::OpenLocalDestination(branch);
}

Result<store::Branch> App::ActiveBranch(const std::string& branch_id, const char* not_active) {
  store::Store* s = db();
  if (!s) return EnsureStore();
  auto b = s->GetBranch(branch_id);
  if (!b.ok()) return b.error();
  if (b->Status != store::kBranchActive) return Error::New(not_active);
  return b;
}

Result<backup::Plan> App::PreviewBackup(const std::string& branch_id) {
  auto b = ActiveBranch(branch_id, "frozen branch cannot run");
  if (!b.ok()) return b.error();
  auto dest = OpenDest(*b);
  if (!dest.ok()) return dest.error();
  auto plan = engine_->Preview(background_, *b, **dest);
  (void)(*dest)->Close();  // a preview writes nothing
  return plan;
}

Result<store::Run> App::StartBackup(const std::string& branch_id, bool confirm_deletes) {
  // Every planned deletion is made: a job that keeps history keeps the
  // earlier state as a version when many files go. The flag stays accepted
  // for the callers that send it.
  (void)confirm_deletes;
  return StartBackupInternal(branch_id);
}

void App::CancelBackup(const std::string& branch_id) { CancelClaim(branch_id, Busy::kRun); }

bool App::IsBackupRunning(const std::string& branch_id) { return IsBusyWith(branch_id, Busy::kRun); }

namespace {

// A backup under way: its branch as read under the claim, and what its
// notification adds (a version kept before many changes).
struct BackupJob {
  store::Branch Branch;
  std::string Note;
};

}  // namespace

Result<store::Run> App::StartBackupInternal(const std::string& branch_id) {
  auto job = std::make_shared<BackupJob>();
  auto steps = std::make_shared<JobSteps>();
  steps->What = Busy::kRun;
  steps->Kind = store::kRunKindBackup;
  steps->Events = "backup";
  steps->Noun = "backup";
  steps->KeepsBranchStatus = true;
  steps->Check = [this, job, branch_id]() -> Error {
    auto read = ActiveBranch(branch_id, "frozen branch cannot run");
    if (!read.ok()) return read.error();
    job->Branch = std::move(read.value());
    return CheckBackupStart(job->Branch);
  };
  steps->Work = [this, job](const ContextPtr& ctx, store::Run& run) { RunBackup(job->Branch, ctx, run, &job->Note); };
  steps->Ended = [this, job](const store::Run& run) {
    tasks_.Go([this] { CleanupOldLogs(); });
    SendScheduleStates(Time::Now());
    // Thinning goes on in the background, through the version deletion.
    if (job->Branch.KeepHistory && run.Status != store::kRunFailed) {
      tasks_.Go([this, id = job->Branch.JobID] { ThinVersions(id); });
    }
  };
  steps->Notice = [this, job](const store::Run& run) {
    const store::Branch& branch = job->Branch;
    const bool failed = run.Status == store::kRunFailed;
    JobNotice notice;
    notice.Title = i18n::T(failed ? "Backup failed" : "Backup finished");
    notice.Body = branch.Name + " \xE2\x80\x94 " + run.Status;
    // A failure says what went wrong and offers to open the job.
    if (failed && !run.Error.empty()) notice.Body += ": " + run.Error;
    if (!job->Note.empty()) notice.Body += "\n" + job->Note;
    if (!failed) return notice;
    notice.Actions.push_back(OpenAction(branch.ID));
    // The drive went away: the run can wait for it.
    if (DriveAway(branch)) {
      notice.Actions.push_back({i18n::T("Back up when connected"), [this, id = branch.ID] {
                                  if (Error err = BackUpWhenConnected(id); err && shell()) {
                                    shell()->LogError("back up when connected: " + err.message());
                                  }
                                }});
    }
    return notice;
  };
  auto started = RunJob(branch_id, std::move(steps));
  if (started.ok()) SendScheduleStates(Time::Now());  // the next run moved on
  return started;
}

Error App::CheckBackupStart(store::Branch& b) {
  if (TrimSpace(b.SourcePath).empty()) return Error::New("configure source path in Settings first");
  if (TrimSpace(b.DestRoot).empty() && TrimSpace(b.DestPath).empty()) {
    return Error::New("configure destination in Settings first");
  }
  // Imported jobs are stored as they come: their folders are checked here.
  if (Error err = CheckBranchFolders(b)) return err;
  // Never into the bare mount point of a drive that is not connected.
  if (Error err = CheckDrive(b)) return err;
  // A job saved before drives were remembered learns its drive here.
  if (b.DriveUUID.empty()) RememberDrive(b, b.DestRoot);
  return Error();
}

void App::RunBackup(const store::Branch& branch, const ContextPtr& ctx, store::Run& run, std::string* note) {
  backup::RunResult outcome;
  if (branch.DestType == store::kDestS3) DropUnrecordedS3Forks(branch);
  // What a fork cut short left beside the current folder is dealt with
  // first: locally before the destination is opened (undoing such a fork
  // puts another folder under the current folder's name), on a server over
  // the run's own session.
  auto clean_forks = [this, &branch](remote::SFTPClient* client) {
    if (Error err = CleanForkLeftovers(branch, client); err && shell()) {
      shell()->LogError("clean up an earlier fork: " + err.message());
    }
  };
  if (branch.DestType != store::kDestSFTP && branch.DestType != store::kDestS3) clean_forks(nullptr);
  auto dest = OpenDest(branch);
  if (dest.ok() && branch.DestType == store::kDestSFTP) {
    if (auto* sftp = dynamic_cast<remote::SFTPDest*>(dest->get())) clean_forks(sftp->Client());
  }
  if (!dest.ok()) {
    outcome.Status = store::kRunFailed;
    outcome.Error = dest.error().message();
  } else {
    backup::RunOptions opts;
    opts.Branch = branch;
    opts.RunID = run.ID;
    opts.AcceptContent = TakeAcceptedContent(branch.ID);
    opts.Dest = std::move(dest.value());
    // The engine reports several times per file; the bridge sends only the
    // newest "exec" progress of a batch.
    opts.OnProgress = [this](const backup::ProgressEvent& ev) { EmitProgress("backup:progress", ev); };
    // A job that keeps history freezes a version once the plan is known,
    // under this run's claim, before anything is changed.
    if (branch.KeepHistory) {
      opts.BeforeChange = [this, &branch, &run, note](const backup::Plan& plan) {
        return FreezeBeforeRun(branch, run.ID, plan, note);
      };
    }
    outcome = engine_->Run(ctx, std::move(opts));
  }

  run.Status = outcome.Status;
  run.FilesCopied = outcome.FilesCopied;
  run.FilesDeleted = outcome.FilesDeleted;
  run.FilesSkipped = outcome.FilesSkipped;
  run.BytesCopied = outcome.BytesCopied;
  run.PlanSummary = backup::PlanJSON(outcome.Plan);
  run.Error = outcome.Error;
  run.LogPath = outcome.LogPath;
}

}  // namespace qs::app
