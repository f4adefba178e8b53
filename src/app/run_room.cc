// App: the run room (see run_room.h), the claims' cancels, and the end of a
// fork.
#include "app/run_room.h"

#include "app/internal.h"

namespace qs::app {

// Claim, check and recording happen in the caller's call; only Work and FinishJob go to the
// background task, so an error returned here means that no work began. The returned run is a copy
// from the start: the task fills its own copy, and the outcome is seen through the store and the
// finished event.
Result<store::Run> App::RunJob(const std::string& branch_id, std::shared_ptr<JobSteps> steps) {
  if (Error err = EnsureStore()) return err;
  auto [ctx, cancel] = Context::WithCancel(background_);
  // The branch is claimed before anything is checked or recorded, so that of
  // two starts at the same moment exactly one goes on; the other leaves no
  // trace.
  if (Error err = ClaimBranch(branch_id, steps->What, cancel)) {
    cancel();
    return err;
  }
  // For use once the claim is held: without the release the branch would stay busy with no job
  // left to end it.
  auto refuse = [&](Error err) {
    ReleaseBranch(branch_id);
    cancel();
    return err;
  };
  if (steps->Check) {
    if (Error err = steps->Check()) return refuse(err);
  }
  store::Store* s = db();
  auto created = s ? s->CreateRun(branch_id, steps->Kind) : Result<store::Run>(EnsureStore());
  if (!created.ok()) {
    // Check has passed by now and may hold something open, such as a restore's reader, which no
    // later step would close.
    if (steps->Abandon) steps->Abandon();
    return refuse(created.error());
  }
  store::Run run = std::move(created.value());
  {
    // The claim must name the run before Recorded is called: IsRunUnderWay looks for this id, and
    // a restore's clean-up spares the journals of runs it finds there.
    MutexLock lock(&mu_);
    if (auto it = busy_.find(branch_id); it != busy_.end()) it->second.RunID = run.ID;
  }
  if (steps->KeepsBranchStatus) {
    ReportUnrecorded(branch_id, "the running status could not be recorded",
                     s->UpdateBranchRunStats(branch_id, store::kRunRunning, ""));
  }
  if (steps->Recorded) steps->Recorded(run);
  tasks_.Go([this, steps, ctx = ctx, cancel = cancel, run, branch_id]() mutable {
    steps->Work(ctx, run);
    cancel();
    FinishJob(*steps, branch_id, run);
  });
  emit(steps->Events + ":started", store::ToJson(run));
  return run;
}

// Runs on the job's task after Work has returned. What cannot be stored is reported and does not
// stop the rest, so the branch is released and the finished event sent even without a store.
void App::FinishJob(const JobSteps& steps, const std::string& branch_id, store::Run& run) {
  run.FinishedAt = Time::Now().UTC();
  const std::string lost = "the outcome of the " + steps.Noun + " could not be recorded";
  if (store::Store* s = db()) {
    ReportUnrecorded(branch_id, lost, s->UpdateRun(run));
    if (steps.KeepsBranchStatus) {
      ReportUnrecorded(branch_id, "the last status of the " + steps.Noun + " could not be recorded",
                       s->UpdateBranchRunStats(branch_id, run.Status, run.Error));
    }
    ReportUnrecorded(branch_id, "old runs could not be removed", s->PruneRuns(branch_id, store::kRunsKeptPerBranch));
  } else {
    ReportUnrecorded(branch_id, lost, EnsureStore());
  }
  // Released once the outcome is stored, so that a new run's "running"
  // status is never overwritten by this one's.
  ReleaseBranch(branch_id);
  emit(steps.Events + ":finished", store::ToJson(run));
  if (steps.Ended) steps.Ended(run);

  if (!steps.Notice) return;
  // When the settings cannot be read, the defaults decide whether a notification is shown.
  store::Settings settings = store::DefaultSettings();
  if (store::Store* s = db()) {
    if (auto read = s->GetSettings(); read.ok()) settings = read.value();
  }
  if (!settings.NotifyOnFinish) return;
  JobNotice notice = steps.Notice(run);
  if (Shell* sh = shell()) {
    if (notice.Actions.empty()) {
      sh->Notify(notice.Title, notice.Body);
    } else {
      sh->NotifyWithActions(notice.Title, notice.Body, std::move(notice.Actions));
    }
  }
}

bool App::IsBusyWith(const std::string& branch_id, Busy what) {
  MutexLock lock(&mu_);
  auto it = busy_.find(branch_id);
  return it != busy_.end() && it->second.What == what;
}

// Only asks the job to stop: its claim stays until the job's end releases it. A claim of another
// kind is left alone, so cancelling a restore cannot stop a backup that holds the branch.
void App::CancelClaim(const std::string& branch_id, Busy what) {
  CancelFunc cancel;
  {
    MutexLock lock(&mu_);
    auto it = busy_.find(branch_id);
    if (it == busy_.end() || it->second.What != what) return;
    cancel = it->second.Cancel;
  }
  if (cancel) cancel();  // outside the lock
}

bool App::IsRunUnderWay(const std::string& run_id) {
  MutexLock lock(&mu_);
  for (const auto& [id, claim] : busy_) {
    if (claim.RunID == run_id) return true;
  }
  return false;
}

// The caller must have set ActiveID, which names the claim to release. The fork's id is cleared
// before waiters are woken, so that one looking at it again finds it empty.
void App::EndFork(ForkFinishedEvent finished, const Error& err, store::Branch new_active) {
  if (err) {
    finished.OK = false;
    finished.Error = err.message();
  } else {
    finished.OK = true;
    finished.Branch = std::move(new_active);
  }
  ReleaseBranch(finished.ActiveID);
  {
    MutexLock lock(&mu_);
    forking_id_.clear();
  }
  fork_ended_.NotifyAll();
  emit("fork:finished", ToJson(finished));
}

}  // namespace qs::app
