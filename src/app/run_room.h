// App: the one way a job of work that leaves a run record (a backup, a
// restore) goes from its claim to its notification. Internal to the app
// module: the command files describe what their job does at each step, and
// App::RunJob does the steps in their order.
//
// The order, the same for every job:
//   1. the branch is claimed (a busy branch refuses the start with the
//      reason, see App::ClaimBranch); the claim holds the job's cancel;
//   2. Check runs under the claim; an error refuses the start and leaves no
//      trace (no run record, no status, no notification);
//   3. the run record is made (Abandon runs when that fails), the branch's
//      status says "running" when the job keeps it, and Recorded runs;
//   4. the job runs on a background task: Work fills the run's outcome;
//   5. the outcome is stored (with the branch's last status when the job
//      keeps it) and old runs are pruned;
//   6. the branch is released, "<Events>:finished" is sent and Ended runs;
//   7. the notification Notice describes is shown when the settings ask.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/app.h"

namespace qs::app {

// A notification: its title, body and buttons (none: a plain one).
struct JobNotice {
  std::string Title;
  std::string Body;
  std::vector<NoticeAction> Actions;
};

struct App::JobSteps {
  Busy What = Busy::kRun;
  store::RunKind Kind = store::kRunKindBackup;
  // The events' prefix ("backup": "backup:started", "backup:finished").
  std::string Events;
  // Names the job in the lines of what could not be recorded ("backup").
  std::string Noun;
  // The branch's own status follows the run ("running", then its outcome).
  bool KeepsBranchStatus = false;
  // Step 2; may be empty.
  std::function<Error()> Check;
  // Step 3, when the run could not be recorded after Check passed: lets go
  // of what Check opened. May be empty.
  std::function<void()> Abandon;
  // Step 3, once the run is recorded and the claim names it. May be empty.
  std::function<void(const store::Run&)> Recorded;
  // Step 4, on the job's task: runs under ctx (cancelled by the job's
  // cancel) and fills the run's outcome fields.
  std::function<void(const ContextPtr& ctx, store::Run& run)> Work;
  // Step 6; may be empty.
  std::function<void(const store::Run&)> Ended;
  // Step 7; may be empty (no notification).
  std::function<JobNotice(const store::Run&)> Notice;
};

}  // namespace qs::app
