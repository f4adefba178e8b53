// App: scheduled starts that wait for their drive or server, the warning
// after days without a successful backup, the schedule states the interface
// shows, and the sleep inhibitor of running jobs.
#include "app/schedule.h"

#include <algorithm>
#include <set>

#include "app/guards.h"
#include "app/util.h"
#include "i18n/i18n.h"
#include "platform/mounts.h"
#include "platform/reach.h"
#include "scheduler/rules.h"
#include "scheduler/scheduler.h"

namespace qs::app {

namespace {

// Elapsed time, not calendar days: the unit of WarnAfterDays and the shortest gap between two
// warnings for one branch.
constexpr auto kDay = std::chrono::hours(24);
constexpr auto kServerRetryMax = std::chrono::minutes(30);
constexpr auto kReachTimeout = std::chrono::seconds(5);

// The folder of a local destination that must lie on its drive.
std::string DriveFolder(const store::Branch& b) { return b.DestRoot.empty() ? b.DestPath : b.DestRoot; }

// Whatever is neither SFTP nor S3 counts as local, so an empty or unknown type is handled as a
// folder on a drive.
bool IsLocal(const store::Branch& b) { return b.DestType != store::kDestSFTP && b.DestType != store::kDestS3; }

// Needs a source and at least one of the two destination fields; ScheduleInfos calls no other job
// overdue.
bool Configured(const store::Branch& b) {
  return !TrimSpace(b.SourcePath).empty() && !(TrimSpace(b.DestRoot).empty() && TrimSpace(b.DestPath).empty());
}

}  // namespace

// The fields go into b one after another, so an error about the weekdays leaves the new kind and
// time in it. Store b only when no error comes back.
Error ApplyScheduleForm(const BranchUpdate& update, store::Branch* b) {
  const std::string kind = update.ScheduleKind.empty() ? std::string(store::kScheduleInterval) : update.ScheduleKind;
  if (kind != store::kScheduleInterval && kind != store::kScheduleDaily && kind != store::kScheduleWeekdays &&
      kind != store::kScheduleWeekly) {
    return Error::New("unknown schedule " + Quote(kind) + ": choose interval, daily, weekdays or weekly");
  }
  b->ScheduleKind = kind;
  if (update.ScheduleTime >= 0 && update.ScheduleTime < 24 * 60)
    b->ScheduleTime = static_cast<int>(update.ScheduleTime);
  // Seven bits, one per day: 0x85 is kept as 5, while 0x80 becomes 0, which the next check refuses
  // for the kinds that need days.
  if (update.ScheduleWeekdays > 0) b->ScheduleWeekdays = static_cast<int>(update.ScheduleWeekdays & 0x7f);
  // The test reads b and not the form, so a form without days passes when the stored branch
  // already has some.
  if ((kind == store::kScheduleWeekdays || kind == store::kScheduleWeekly) && (b->ScheduleWeekdays & 0x7f) == 0) {
    return Error::New("choose at least one day of the week");
  }
  // The cap comes before the narrowing to int, so 5000 becomes 3650 and a huge value cannot wrap.
  if (update.WarnAfterDays >= 0) b->WarnAfterDays = static_cast<int>(std::min<int64_t>(update.WarnAfterDays, 3650));
  return Error();
}

// ---- drives ----

bool App::DriveAway(const store::Branch& b) {
  if (!IsLocal(b) || b.DriveUUID.empty()) return false;
  return !platform::DriveHolds(b.DriveUUID, DriveFolder(b));
}

Error App::CheckDrive(const store::Branch& b) {
  if (!DriveAway(b)) return Error();
  return Error::New("waiting for drive: " + b.DriveLabel);
}

// Records the drive that holds the destination, for DriveAway to compare with later. A folder for
// which no drive is found clears an older record; otherwise DriveAway would go on asking for a
// drive the job has left.
void App::RememberDrive(const store::Branch& b, const std::string& previous_root) {
  store::Store* s = db();
  if (!s || b.Status != store::kBranchActive) return;
  // The same folder while its drive is away keeps the drive it had.
  if (b.DestRoot == previous_root && DriveAway(b)) return;
  std::optional<platform::Drive> drive;
  if (IsLocal(b) && !TrimSpace(DriveFolder(b)).empty()) drive = platform::DriveOf(DriveFolder(b));
  if (!drive) {
    if (!b.DriveUUID.empty())
      ReportUnrecorded(b.ID, "the drive could not be recorded", s->SetBranchDrive(b.ID, "", ""));
    return;
  }
  if (drive->UUID != b.DriveUUID || drive->Label != b.DriveLabel) {
    ReportUnrecorded(b.ID, "the drive could not be recorded", s->SetBranchDrive(b.ID, drive->UUID, drive->Label));
  }
}

// ---- notifications ----

NoticeAction App::OpenAction(const std::string& branch_id) {
  // The id is captured by value because the button may be pressed long after the caller has
  // returned; the App itself must still exist then.
  return {i18n::T("Open"), [this, branch_id] {
            ShowWindow();
            Json j = Json::object();
            j["branchId"] = branch_id;
            emit("app:open", j);
          }};
}

// ---- scheduled starts ----

void App::StartScheduled(const std::string& branch_id) {
  store::Store* s = db();
  if (!s) return;
  auto read = s->GetBranch(branch_id);
  if (!read.ok() || read->Status != store::kBranchActive) return;
  const store::Branch b = std::move(read.value());
  const Time now = Time::Now();

  if (DriveAway(b)) {
    bool first = false;
    {
      MutexLock lock(&schedule_->Mu);
      auto [it, added] = schedule_->Waiting.try_emplace(branch_id);
      // A wait the user asked for is a drive wait already, so it stays as it is, Manual included,
      // and no notice goes out. A new wait, or one that turns from server to drive, starts with a
      // fresh Since and notifies once.
      if (added || it->second.Kind != kWaitDrive) {
        it->second = ScheduleState::Wait{kWaitDrive, b.DriveLabel, now, now, 0, false};
        first = true;
      }
    }
    if (first) {
      if (Shell* sh = shell()) {
        sh->NotifyWithActions(i18n::T("Waiting for drive"),
                              FillText(i18n::T("{job}: the drive {drive} is not connected. The backup runs as soon as "
                                               "it is connected."),
                                       {{"job", JobLabel(b)}, {"drive", b.DriveLabel}}),
                              {OpenAction(branch_id)});
      }
      SendScheduleStates(now);
    }
    return;
  }

  if (b.DestType == store::kDestSFTP && !TrimSpace(b.SFTPHost).empty()) {
    {
      MutexLock lock(&schedule_->Mu);
      auto it = schedule_->Waiting.find(branch_id);
      // RetryAt is the earliest time of the next try, not a timer: a call before it returns
      // without probing, and the first call at or after it tries again.
      if (it != schedule_->Waiting.end() && it->second.Kind == kWaitServer && now < it->second.RetryAt) return;
    }
    // The probe may block for seconds, so it runs with Mu free. The wait is looked up again
    // afterwards because the map may have changed meanwhile.
    Error unreachable = platform::ReachServer(b.SFTPHost, b.SFTPPort == 0 ? 22 : b.SFTPPort, kReachTimeout);
    bool run_anyway = false;
    {
      MutexLock lock(&schedule_->Mu);
      if (unreachable) {
        auto [it, added] = schedule_->Waiting.try_emplace(branch_id);
        ScheduleState::Wait& w = it->second;
        if (added || w.Kind != kWaitServer) w = ScheduleState::Wait{kWaitServer, b.SFTPHost, now, now, 0, false};
        ++w.Tries;
        // 1, 2, 4 ... minutes between tries, at most 30.
        auto wait = options_.ServerRetryFirst * (1LL << std::min(w.Tries - 1, 10));
        // With a first wait of one minute, the fifth failure waits 16 minutes and the sixth is cut
        // from 32 to 30. The exponent stops at 10, so a long outage cannot shift the factor out of
        // range.
        if (wait > kServerRetryMax) wait = kServerRetryMax;
        w.RetryAt = now.Add(wait);
        // Waited long enough: the run goes on, fails with the reason and
        // tells the user.
        if (now - w.Since >= options_.ServerWaitLimit) {
          // With the entry gone, a later failure begins a new wait with its own Since and a first
          // try. w points into this entry and must not be used after the erase.
          schedule_->Waiting.erase(it);
          run_anyway = true;
        }
      } else {
        schedule_->Waiting.erase(branch_id);
      }
    }
    if (unreachable && !run_anyway) {
      SendScheduleStates(now);
      return;
    }
  }

  bool was_waiting = false;
  {
    MutexLock lock(&schedule_->Mu);
    was_waiting = schedule_->Waiting.erase(branch_id) > 0;
  }
  if (auto started = StartBackupInternal(branch_id); !started.ok() && shell()) {
    shell()->LogError("scheduled backup of " + branch_id + " not started: " + started.error().message());
  }
  if (was_waiting) SendScheduleStates(now);
}

// Starts the backup at once when the drive is there, else leaves a Manual wait that CheckSchedules
// turns into a run once the drive is back. The wait is kept in memory only, so it ends with the
// program.
Error App::BackUpWhenConnected(const std::string& branch_id) {
  auto b = ActiveBranch(branch_id, "frozen branch cannot run");
  if (!b.ok()) return b.error();
  if (!DriveAway(*b)) {
    // Connected already: back up now.
    auto started = StartBackupInternal(branch_id);
    return started.ok() ? Error() : started.error();
  }
  {
    MutexLock lock(&schedule_->Mu);
    const Time now = Time::Now();
    // Plain assignment, unlike the try_emplace in StartScheduled, replaces a scheduled wait of the
    // same branch; Manual then keeps it alive even when no run is due.
    schedule_->Waiting[branch_id] = ScheduleState::Wait{kWaitDrive, b->DriveLabel, now, now, 0, true};
  }
  SendScheduleStates(Time::Now());
  return Error();
}

void App::OnMountsChanged() {
  // A pass of its own at once, as the scheduler's: a due run waiting for
  // this drive starts now, and the hook starts the ones the user asked for.
  store::Store* s = db();
  if (!s) return;
  const Time now = Time::Now();
  auto branches = s->ListSchedulableBranches();
  if (branches.ok()) {
    for (const store::Branch& b : *branches) {
      // StartScheduled may spend seconds probing a server, so each due branch gets a task of its
      // own and the mount watch is not held up.
      if (scheduler::IsDue(b, now)) tasks_.Go([this, id = b.ID] { StartScheduled(id); });
    }
  }
  CheckSchedules(now);
}

void App::StartMountWatch() {
  // Assigning to a std::thread that is still joinable terminates the process, so a second call
  // does nothing.
  if (schedule_->Watcher.joinable()) return;
  schedule_->Watcher = std::thread([this] {
    if (Error err = platform::WatchMounts(stop_watch_, [this] { OnMountsChanged(); }); err && shell()) {
      shell()->LogError("watch drives: " + err.message());
    }
  });
}

void App::StopMountWatch() {
  // This only waits: stop_watch_ must have been signalled before, or the join lasts as long as
  // WatchMounts runs.
  if (schedule_ && schedule_->Watcher.joinable()) schedule_->Watcher.join();
}

// ---- the pass hook ----

std::vector<ScheduleInfo> App::ScheduleInfos(const std::vector<store::Branch>& branches, const Time& now) {
  std::vector<ScheduleInfo> out;
  std::map<std::string, ScheduleState::Wait> waiting;
  {
    MutexLock lock(&schedule_->Mu);
    // Copied so that the drive checks and database reads below run without Mu.
    waiting = schedule_->Waiting;
  }
  store::Store* s = db();
  for (const store::Branch& b : branches) {
    ScheduleInfo info;
    info.BranchID = b.ID;
    if (b.ScheduleEnabled) info.NextRunAt = scheduler::NextRunOf(b);
    auto it = waiting.find(b.ID);
    if (it != waiting.end()) {
      info.Waiting = it->second.Kind;
      info.WaitingFor = it->second.Label;
      info.WaitingSince = it->second.Since;
      if (it->second.Kind == kWaitServer) info.RetryAt = it->second.RetryAt;
      info.WhenConnected = it->second.Manual;
    } else if (DriveAway(b)) {
      // The drive is away but no run waits for it: WaitingFor names the drive while Waiting is
      // left unset.
      info.WaitingFor = b.DriveLabel;
    }
    if (s) {
      auto last = s->LastSuccessAt(b.ID);
      if (last.ok()) info.LastSuccessAt = *last;
    }
    if (b.WarnAfterDays > 0 && Configured(b)) {
      // A job without any success is measured from its creation. With WarnAfterDays 3 it is
      // overdue from exactly 72 hours on.
      const Time since = info.LastSuccessAt ? *info.LastSuccessAt : b.CreatedAt;
      info.Overdue = now - since >= kDay * b.WarnAfterDays;
    }
    out.push_back(std::move(info));
  }
  return out;
}

Result<std::vector<ScheduleInfo>> App::GetScheduleStates() {
  store::Store* s = db();
  if (!s) return EnsureStore();
  auto branches = s->ListActiveBranches();
  if (!branches.ok()) return branches.error();
  return ScheduleInfos(*branches, Time::Now());
}

void App::SendScheduleStates(const Time& now) {
  store::Store* s = db();
  if (!s) return;
  auto branches = s->ListActiveBranches();
  if (!branches.ok()) return;
  Json states = ToJson(ScheduleInfos(*branches, now));
  const std::string text = Marshal(states);
  {
    MutexLock lock(&schedule_->Mu);
    // A pass that changed nothing sends no event. The emit below comes after the unlock because
    // the shell must not be called under Mu.
    if (text == schedule_->LastStates) return;
    schedule_->LastStates = text;
  }
  emit("schedule:states", states);
}

void App::CheckSchedules(const Time& now) {
  store::Store* s = db();
  if (!s) return;
  auto read = s->ListActiveBranches();
  if (!read.ok()) return;
  const std::vector<store::Branch>& branches = *read;

  // Waits that have ended: a drive asked for that is now connected, and
  // scheduled waits whose run is no longer due (the schedule changed, or
  // the branch is gone).
  std::vector<std::string> start_now;
  std::map<std::string, bool> connected, due;
  for (const store::Branch& b : branches) {
    connected[b.ID] = !DriveAway(b);
    due[b.ID] = b.ScheduleEnabled && scheduler::IsDue(b, now);
  }
  {
    MutexLock lock(&schedule_->Mu);
    for (auto it = schedule_->Waiting.begin(); it != schedule_->Waiting.end();) {
      const std::string& id = it->first;
      const ScheduleState::Wait& w = it->second;
      const bool known = connected.count(id) > 0;
      if (known && w.Manual && w.Kind == kWaitDrive && connected[id]) {
        // id refers to the key inside the map, so it has to be copied before the erase destroys
        // it.
        start_now.push_back(id);
        it = schedule_->Waiting.erase(it);
      } else if (!known || (!w.Manual && !due[id])) {
        it = schedule_->Waiting.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const std::string& id : start_now) {
    tasks_.Go([this, id] {
      if (auto started = StartBackupInternal(id); !started.ok() && shell()) {
        shell()->LogError("backup of " + id + " not started: " + started.error().message());
      }
    });
  }

  // The warning: at most once a day per branch, naming the job and the
  // reason of its last failure.
  for (const ScheduleInfo& info : ScheduleInfos(branches, now)) {
    if (!info.Overdue) continue;
    auto b =
        std::find_if(branches.begin(), branches.end(), [&](const store::Branch& x) { return x.ID == info.BranchID; });
    if (b == branches.end()) continue;
    // 23 hours after a warning the branch is skipped, after 24 it is warned about again. A
    // WarnedAt later than now, as after the clock was set back, is ignored, or the warning could
    // stay silent far longer than a day.
    if (b->WarnedAt && now - *b->WarnedAt < kDay && !(now < *b->WarnedAt)) continue;
    if (s->SetBranchWarnedAt(b->ID, now)) continue;  // unrecorded: never warn twice a day
    std::string body = FillText(i18n::T("{job}: no backup has succeeded for {days} days."),
                                {{"job", JobLabel(*b)}, {"days", std::to_string(b->WarnAfterDays)}});
    if (!b->LastError.empty()) body += " " + FillText(i18n::T("Last failure: {reason}"), {{"reason", b->LastError}});
    if (Shell* sh = shell()) sh->NotifyWithActions(i18n::T("Backups need attention"), body, {OpenAction(b->ID)});
  }
  SendScheduleStates(now);
}

// ---- staying awake ----

void App::HoldAwake(const std::string& branch_id, Busy what) {
  const char* why = nullptr;
  switch (what) {
    case Busy::kRun: why = "backup running"; break;
    case Busy::kRestore: why = "restore running"; break;
    case Busy::kFork: why = "version being made"; break;
    case Busy::kDelete: return;  // a deletion is short and may be redone
    case Busy::kCheck: why = "backup being checked"; break;
  }
  // The new inhibitor is taken before an older one is let go, so replacing it leaves no gap in
  // which the system could fall asleep.
  platform::SleepInhibitor held = platform::SleepInhibitor::Take(why);
  if (!held.held()) return;
  // Declared outside the locked block so that an inhibitor moved into it is released after Mu is
  // free.
  platform::SleepInhibitor old;
  {
    MutexLock lock(&schedule_->Mu);
    old = std::move(schedule_->Awake[branch_id]);
    schedule_->Awake[branch_id] = std::move(held);
  }
}

void App::LetSleep(const std::string& branch_id) {
  platform::SleepInhibitor held;
  {
    MutexLock lock(&schedule_->Mu);
    auto it = schedule_->Awake.find(branch_id);
    if (it == schedule_->Awake.end()) return;
    held = std::move(it->second);
    schedule_->Awake.erase(it);
  }
  // Released here, outside the lock.
}

}  // namespace qs::app
