// App: backup commands, the background run, its events and notification.
#include "app/app.h"
#include "app/internal.h"
#include "app/keep_history.h"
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
  return StartBackupInternal(branch_id, true, confirm_deletes);
}

void App::CancelBackup(const std::string& branch_id) { engine_->Cancel(branch_id); }

bool App::IsBackupRunning(const std::string& branch_id) { return engine_->IsRunning(branch_id); }

Result<store::Run> App::StartBackupInternal(const std::string& branch_id, bool manual, bool confirm_deletes) {
  if (Error err = EnsureStore()) return err;
  // The branch is claimed before anything is checked or recorded, so that of
  // two starts at the same moment exactly one goes on; the other leaves no
  // trace (no run record, no status, no notification).
  if (Error err = ClaimBranch(branch_id, Busy::kRun)) return err;
  auto started = StartClaimedBackup(branch_id, manual, confirm_deletes);
  if (!started.ok()) ReleaseBranch(branch_id);
  return started;
}

Result<store::Run> App::StartClaimedBackup(const std::string& branch_id, bool manual, bool confirm_deletes) {
  auto read = ActiveBranch(branch_id, "frozen branch cannot run");
  if (!read.ok()) return read.error();
  store::Branch b = std::move(read.value());
  store::Store* s = db();
  if (TrimSpace(b.SourcePath).empty()) return Error::New("configure source path in Settings first");
  if (TrimSpace(b.DestRoot).empty() && TrimSpace(b.DestPath).empty()) {
    return Error::New("configure destination in Settings first");
  }
  if (engine_->IsRunning(branch_id)) return Error::New("backup already running");
  // Imported jobs are stored as they come: their folders are checked here.
  if (Error err = CheckBranchFolders(b)) return err;
  // Never into the bare mount point of a drive that is not connected.
  if (Error err = CheckDrive(b)) return err;
  // A job saved before drives were remembered learns its drive here.
  if (b.DriveUUID.empty()) RememberDrive(b, b.DestRoot);
  auto created = s->CreateRun(branch_id);
  if (!created.ok()) return created.error();
  store::Run run = std::move(created.value());

  ReportUnrecorded(branch_id, "the running status could not be recorded",
                   s->UpdateBranchRunStats(branch_id, store::kRunRunning, ""));

  tasks_.Go([this, b, run, manual, confirm_deletes] { BackgroundRun(b, run, manual, confirm_deletes); });
  emit("backup:started", store::ToJson(run));
  SendScheduleStates(Time::Now());  // the next run moved on
  return run;
}

void App::BackgroundRun(store::Branch branch, store::Run run, bool manual, bool confirm_deletes) {
  backup::RunResult outcome;
  std::string note;  // what the notification adds (a version kept before many changes)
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
    opts.Manual = manual;
    opts.ConfirmDeletes = confirm_deletes;
    opts.AcceptContent = TakeAcceptedContent(branch.ID);
    opts.Dest = std::move(dest.value());
    // The engine reports several times per file; the bridge sends only the
    // newest "exec" progress of a batch.
    opts.OnProgress = [this](const backup::ProgressEvent& ev) { EmitProgress("backup:progress", ev); };
    // A job that keeps history freezes a version once the plan is known,
    // under this run's claim, before anything is changed.
    if (branch.KeepHistory) {
      opts.BeforeChange = [this, &branch, &run, &note](const backup::Plan& plan) {
        return FreezeBeforeRun(branch, run.ID, plan, &note);
      };
    }
    outcome = engine_->Run(background_, std::move(opts));
  }

  run.FinishedAt = Time::Now().UTC();
  run.Status = outcome.Status;
  run.FilesCopied = outcome.FilesCopied;
  run.FilesDeleted = outcome.FilesDeleted;
  run.FilesSkipped = outcome.FilesSkipped;
  run.BytesCopied = outcome.BytesCopied;
  run.PlanSummary = backup::PlanJSON(outcome.Plan);
  run.Error = outcome.Error;
  run.LogPath = outcome.LogPath;

  if (store::Store* s = db()) {
    ReportUnrecorded(branch.ID, "the outcome of the backup could not be recorded", s->UpdateRun(run));
    ReportUnrecorded(branch.ID, "the last status of the backup could not be recorded",
                     s->UpdateBranchRunStats(branch.ID, run.Status, run.Error));
    ReportUnrecorded(branch.ID, "old runs could not be removed", s->PruneRuns(branch.ID, store::kRunsKeptPerBranch));
  } else {
    ReportUnrecorded(branch.ID, "the outcome of the backup could not be recorded", EnsureStore());
  }
  // Released once the outcome is stored, so that a new run's "running"
  // status is never overwritten by this one's.
  ReleaseBranch(branch.ID);
  tasks_.Go([this] { CleanupOldLogs(); });
  emit("backup:finished", store::ToJson(run));
  SendScheduleStates(Time::Now());
  NotifyFinished(branch, run, note);
  // Thinning goes on in the background, through the version deletion.
  if (branch.KeepHistory && run.Status != store::kRunFailed) {
    tasks_.Go([this, job = branch.JobID] { ThinVersions(job); });
  }
}

void App::NotifyFinished(const store::Branch& branch, const store::Run& run, const std::string& note) {
  store::Settings settings = store::DefaultSettings();
  if (store::Store* s = db()) {
    auto read = s->GetSettings();
    if (read.ok()) settings = read.value();
  }
  if (!settings.NotifyOnFinish) return;
  const bool failed = run.Status == store::kRunFailed;
  std::string title = i18n::T(failed ? "Backup failed" : "Backup finished");
  std::string body = branch.Name + " \xE2\x80\x94 " + run.Status;
  // A failure says what went wrong and offers to open the job.
  if (failed && !run.Error.empty()) body += ": " + run.Error;
  if (!note.empty()) body += "\n" + note;
  if (Shell* sh = shell()) {
    if (failed) {
      std::vector<NoticeAction> actions = {OpenAction(branch.ID)};
      // The drive went away: the run can wait for it.
      if (DriveAway(branch)) {
        actions.push_back({i18n::T("Back up when connected"), [this, id = branch.ID] {
                             if (Error err = BackUpWhenConnected(id); err && shell()) {
                               shell()->LogError("back up when connected: " + err.message());
                             }
                           }});
      }
      sh->NotifyWithActions(title, body, std::move(actions));
    } else {
      sh->Notify(title, body);
    }
  }
}

}  // namespace qs::app
