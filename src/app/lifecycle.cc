// App: construction, the four lifecycle hooks and the helpers every command
// shares.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/schedule.h"
#include "i18n/i18n.h"
#include "platform/folders.h"
#include "platform/single_instance.h"

namespace qs::app {

// Runs fn on a thread of its own. The lock is held until the thread is in threads_, and a task
// needs the same lock to report itself finished, so an id cannot appear in finished_ before its
// thread can be found. Reaping here keeps ended threads from piling up between calls of Wait. A
// task may call Go itself, since only tasks that have already reported their end are joined.
void TaskGroup::Go(std::function<void()> fn) {
  MutexLock lock(&mu_);
  Reap();
  uint64_t id = next_++;
  threads_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                     fn();
                     MutexLock l(&mu_);
                     finished_.push_back(id);
                   }));
}

// Call with mu_ held. Each id listed was pushed under mu_ as the last step of its task, so join
// waits only for the thread to exit and cannot block on the lock held here. An id that is not
// found belongs to a thread that Wait has taken out of the map and joins itself.
void TaskGroup::Reap() {
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it != threads_.end()) {
      it->second.join();
      threads_.erase(it);
    }
  }
  finished_.clear();
}

// Returns once no thread is left, including those started by tasks while it waits, which is why it
// loops. It must not be called from a task of the group, which would then wait for itself.
void TaskGroup::Wait() {
  for (;;) {
    std::map<uint64_t, std::thread> threads;
    {
      MutexLock lock(&mu_);
      Reap();
      if (threads_.empty()) return;
      // The threads are taken out and joined without the lock, because each needs mu_ to report
      // its end; joining under the lock would hang.
      threads.swap(threads_);
    }
    for (auto& [id, t] : threads) t.join();
    MutexLock lock(&mu_);
    // Their ids may still be listed as finished; those threads are joined.
    std::vector<uint64_t> keep;
    // Example: 1 and 2 were taken out, and 1 started 3, which has also ended. finished_ may then
    // hold 1, 3 and 2; only 3 is kept, for the next Reap to join.
    for (uint64_t id : finished_) {
      if (!threads.count(id)) keep.push_back(id);
    }
    finished_.swap(keep);
  }
}

std::unique_ptr<App> App::NewApp(std::unique_ptr<backup::Engine> engine, Options options) {
  return std::make_unique<App>(std::move(engine), std::move(options));
}

App::App(std::unique_ptr<backup::Engine> engine, Options options)
    : engine_(std::move(engine)), options_(std::move(options)) {
  tray_icon_ = options_.TrayIcon;
  auto [watch, close_watch] = Context::WithCancel(Context::Background());
  stop_watch_ = watch;
  close_stop_watch_ = close_watch;
  auto [bg, cancel_bg] = Context::WithCancel(Context::Background());
  background_ = bg;
  cancel_background_ = cancel_bg;
  // A child of background_: cancelling background_ ends the forks too, while shutdown can cancel
  // the forks alone and leave other background work its context.
  auto [forks, cancel_forks] = Context::WithCancel(background_);
  forks_ = forks;
  cancel_forks_ = cancel_forks;
  schedule_ = std::make_unique<ScheduleState>();
}

// The order matters: contexts are cancelled first so that waiting tasks can end, then the
// scheduler goes, since its callback adds tasks, then the tasks are joined, and only then is the
// store they use closed.
App::~App() {
  cancel_background_();
  close_stop_watch_();
  StopMountWatch();
  if (auto* s = scheduler_.exchange(nullptr)) s->Stop();
  owned_scheduler_.reset();  // waits for its loop
  tasks_.Wait();
  store_.store(nullptr);
  if (owned_store_) (void)owned_store_->Close();  // only lets the connections go
}

// Commands call this before using db(). The reason noted by startup is added when there is one;
// without it the store was not opened yet or shutdown has already taken it away.
Error App::EnsureStore() {
  if (db()) return Error();
  MutexLock lock(&mu_);
  if (open_error_.empty()) return Error::New("database not ready");
  return Error::New("database not ready: " + open_error_);
}

// Takes the branch for one job at a time. Looking up and adding the claim happen under one lock,
// so two callers cannot both succeed. Whatever holds the branch refuses the newcomer; the kind of
// newcomer only changes the wording, as a deletion is told what to wait for. The cancel function
// is kept with the claim for QuitProgram.
Error App::ClaimBranch(const std::string& branch_id, Busy what, CancelFunc cancel) {
  {
    MutexLock lock(&mu_);
    auto it = busy_.find(branch_id);
    if (it != busy_.end() && what == Busy::kDelete) {
      switch (it->second.What) {
        case Busy::kRun: return Error::New("a backup of this version is running; delete it when the backup has ended");
        case Busy::kFork: return Error::New("this version is being forked; delete it when the fork has ended");
        case Busy::kRestore:
          return Error::New("a restore is reading this version; delete it when the restore has ended");
        case Busy::kDelete: return Error::New("this version is being deleted");
        case Busy::kCheck: return Error::New("a check is reading this version; delete it when the check has ended");
      }
    }
    if (it != busy_.end()) {
      switch (it->second.What) {
        case Busy::kRun: return Error::New("backup already running");
        case Busy::kFork: return Error::New("fork already in progress");
        case Busy::kRestore: return Error::New("restore already running");
        case Busy::kDelete: return Error::New("this version is being deleted");
        case Busy::kCheck: return Error::New("check already running");
      }
    }
    busy_.emplace(branch_id, Claim{what, std::move(cancel), ""});
  }
  // No sleep while a backup, restore or version job runs.
  HoldAwake(branch_id, what);
  return Error();
}

// To be called once by whoever claimed the branch successfully. It erases the claim without
// checking whose it is, so calling it after a refused ClaimBranch would free a branch another job
// still uses.
void App::ReleaseBranch(const std::string& branch_id) {
  {
    MutexLock lock(&mu_);
    busy_.erase(branch_id);
  }
  LetSleep(branch_id);
}

void App::SetMinimizeToTray(bool on) {
  MutexLock lock(&mu_);
  minimize_to_tray_ = on;
}

// Any text other than "light" and "system" gives the dark theme. "system" shares the dark
// background colour.
void App::ApplyWindowTheme(const std::string& theme) {
  Shell* sh = shell();
  if (!sh) return;
  if (theme == "light") {
    sh->SetTheme(WindowTheme::kLight);
    sh->SetBackgroundColour(248, 250, 252, 255);
  } else if (theme == "system") {
    sh->SetTheme(WindowTheme::kSystem);
    sh->SetBackgroundColour(11, 15, 25, 255);
  } else {
    sh->SetTheme(WindowTheme::kDark);
    sh->SetBackgroundColour(11, 15, 25, 255);
  }
}

// The two clean-ups are independent: when removing the records fails, the log files are still
// pruned.
void App::CleanupOldLogs() {
  store::Store* s = db();
  if (!s) return;
  Shell* sh = shell();
  if (Error err = s->PruneRunsOlderThan(platform::kLogRetention); err && sh) {
    sh->LogError("remove old run records: " + err.message());
  }
  if (Error err = platform::CleanupOldLogFiles(platform::kLogRetention); err && sh) {
    sh->LogError("remove old run logs: " + err.message());
  }
}

// Does nothing without an error, so a caller can pass the result of a store call straight in.
// Otherwise the same line goes to the log and, with the branch, to the page as an event.
void App::ReportUnrecorded(const std::string& branch_id, const std::string& what, const Error& err) {
  if (!err) return;
  const std::string line = what + ": " + err.message();
  if (Shell* sh = shell()) sh->LogError(line);
  Json ev = Json::object();
  ev["branchId"] = branch_id;
  ev["error"] = line;
  emit("record:failed", ev);
}

void App::emit(const std::string& name, const Json& payload) {
  if (Shell* sh = shell()) sh->Emit(name, payload);
}

void App::EmitProgress(const std::string& name, const backup::ProgressEvent& ev) {
  if (ev.Phase != "exec") {
    emit(name, backup::ToJson(ev));
  } else if (Shell* sh = shell()) {
    // In the "exec" phase the JSON is built only when the shell calls the function. It holds its
    // own copy of the event, since ev may be gone by then.
    sh->EmitState(name, ev.RunID, [copy = ev] { return backup::ToJson(copy); });
  }
}

void App::ShowWindow() {
  if (Shell* sh = shell()) {
    sh->ShowWindow();
    sh->RestoreWindow();
  }
}

// allow_quit_ must be set before Quit, otherwise BeforeClose would hide the window instead of
// letting the program end.
void App::QuitFromTray() {
  {
    MutexLock lock(&mu_);
    allow_quit_ = true;
  }
  if (Shell* sh = shell()) sh->Quit();
}

void App::BackUpAll() {
  store::Store* s = db();
  if (!s) return;
  auto jobs = s->ListJobs();
  if (!jobs.ok()) return;
  for (const store::Job& job : jobs.value()) {
    for (const store::Branch& b : job.Branches) {
      if (b.Status != store::kBranchActive || b.SourcePath.empty() || b.DestPath.empty()) continue;
      // One task per branch, so a slow start does not hold up the others. The id is copied because
      // the job list is gone when the task runs.
      tasks_.Go([this, id = b.ID] {
        // A job that is busy or cannot start now is left for its next turn.
        if (auto started = StartBackupInternal(id); !started.ok() && shell()) {
          shell()->LogError("back up now: " + started.error().message());
        }
      });
    }
  }
}

// Counted on the steady clock, so setting the system time neither shortens nor extends the pause.
// A new call replaces the old end: 60 and then 0 ends the pause at once.
void App::PauseSchedule(int minutes) {
  MutexLock lock(&mu_);
  schedule_paused_until_ = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
}

bool App::HasWindow() {
  Shell* sh = shell();
  return sh != nullptr && sh->HasWindow();
}

// Cancels running backups, restores and checks, waits up to 15 seconds for them to release their
// branches, then quits whether or not they did. Forks are left to shutdown, which has its own wait
// for them.
void App::QuitProgram() {
  std::vector<std::string> runs;  // backups, restores and checks
  std::vector<CancelFunc> cancels;
  {
    MutexLock lock(&mu_);
    for (const auto& [id, claim] : busy_) {
      if (claim.What != Busy::kRun && claim.What != Busy::kRestore && claim.What != Busy::kCheck) continue;
      runs.push_back(id);
      if (claim.Cancel) cancels.push_back(claim.Cancel);
    }
  }
  // A cancel function may lead to code that takes mu_, so none is called while it is held.
  for (const CancelFunc& cancel : cancels) cancel();  // outside the lock
  // A cancelled run releases its branch once its outcome is stored.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    bool waiting = false;
    {
      MutexLock lock(&mu_);
      // The lock is taken anew for each look, every 50 ms, because ReleaseBranch needs it to
      // remove the claims waited for.
      for (const std::string& id : runs) waiting = waiting || busy_.count(id) != 0;
    }
    if (!waiting || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  QuitFromTray();
}

std::string App::ForkingID() {
  MutexLock lock(&mu_);
  return forking_id_;
}

namespace {

// Why the database at path could not be opened, and what the user can do.
std::string OpenFailure(const std::string& path, const Error& err) {
  // The cause is told from the wording of the message, case-sensitive and first match first; a
  // message that fits neither group gets the general advice at the end.
  const std::string why = err.message();
  if (why.find("not a database") != std::string::npos || why.find("malformed") != std::string::npos) {
    return "the database file " + path + " is damaged or is not a database (" + why +
           "). Close the program, move that file aside (or put back a copy of it) and start the program again: "
           "it then begins with an empty database.";
  }
  if (why.find("unable to open") != std::string::npos || why.find("readonly") != std::string::npos) {
    return "the database file " + path + " cannot be opened or created (" + why +
           "). Make sure its folder exists and that you may write to it, then start the program again.";
  }
  return "the database file " + path + " cannot be opened (" + why +
         "). Check the file and the permissions of its folder, then start the program again.";
}

}  // namespace

// Brings the program up in order: store, leftovers of the last session, settings, scheduler, tray.
// If the store cannot be opened it returns early with open_error_ set, and EnsureStore then gives
// that reason to later commands.
void App::startup(Shell* ctx) {
  ctx_.store(ctx);

  auto path = platform::DBPath();
  if (!path.ok()) {
    {
      MutexLock lock(&mu_);
      open_error_ = "the configuration folder cannot be used (" + path.error().message() +
                    "). Make sure it exists and that you may write to it, then start the program again.";
    }
    ctx->LogError(path.error().message());
    return;
  }
  auto opened = store::Store::Open(*path);
  if (!opened.ok()) {
    {
      MutexLock lock(&mu_);
      open_error_ = OpenFailure(*path, opened.error());
    }
    ctx->LogError(opened.error().message());
    return;
  }
  owned_store_ = std::move(opened.value());
  store::Store* s = owned_store_.get();
  if (s->ReadOnly()) ctx->LogError(store::ReadOnlyError(*path).message());
  // Published before the clean-up below, so that helpers going through db() find the store.
  store_.store(s);
  // Must come before the scheduler starts, while any run still recorded as running can only be
  // from an earlier session.
  if (Error err = s->MarkInterruptedRuns()) ctx->LogError("mark interrupted runs: " + err.message());
  // Forks cut short on local folders are finished or undone before anything
  // can run (those on servers at their next run or fork, over its session).
  if (auto jobs = s->ListJobs(); jobs.ok()) {
    for (const auto& job : *jobs) {
      for (const auto& b : job.Branches) {
        if (b.Status != store::kBranchActive || b.DestType == store::kDestSFTP) continue;
        if (Error err = CleanForkLeftovers(b, nullptr)) ctx->LogError("clean up an earlier fork: " + err.message());
      }
    }
  }

  // Both clean-ups run as tasks so that startup does not wait for them.
  tasks_.Go([this] { CleanupOldLogs(); });
  tasks_.Go([this] { CleanCutShortRestores(""); });

  auto read = s->GetSettings();
  store::Settings settings = read.ok() ? read.value() : store::DefaultSettings();
  SetMinimizeToTray(settings.MinimizeToTray);
  (void)i18n::SetLanguage(settings.Language);  // fails only before the catalogues are loaded

  // The wait ends early when background_ is cancelled, and then the theme is left alone.
  tasks_.Go([this, theme = settings.Theme] {
    if (!background_->WaitFor(options_.ThemeDelay)) ApplyWindowTheme(theme);
  });

  // A scheduled start may wait for its drive or server instead
  // (app/schedule.cc); none starts while the user paused the schedule.
  owned_scheduler_ = scheduler::Scheduler::New(s, [this](const std::string& id, bool, bool) {
    {
      MutexLock lock(&mu_);
      if (std::chrono::steady_clock::now() < schedule_paused_until_) return;
    }
    // Handed to a task so that the scheduler's loop is not held up by the start of a backup.
    tasks_.Go([this, id] { StartScheduled(id); });
  });
  owned_scheduler_->SetPassHook([this](const Time& now) { CheckSchedules(now); });
  scheduler_.store(owned_scheduler_.get());
  owned_scheduler_->Start();
  // A drive plugged in starts what waits for it within moments.
  StartMountWatch();

  ctx->StartTray([this] { ShowWindow(); }, [this] { QuitFromTray(); }, tray_icon_);
  ctx->SetTrayActions({[this] { BackUpAll(); }, [this] { PauseSchedule(60); }});
  platform::WatchShowSignals(stop_watch_, [this] { ShowWindow(); });
}

void App::DomReady(Shell* ctx) {
  ctx_.store(ctx);
  store::Store* s = db();
  if (!s) return;
  auto read = s->GetSettings();
  if (read.ok()) ApplyWindowTheme(read->Theme);
}

// True keeps the program open with its window hidden; false lets the close go on. A quit allowed
// by QuitFromTray wins over the tray setting.
bool App::BeforeClose(Shell* ctx) {
  bool allow, minimize;
  {
    MutexLock lock(&mu_);
    allow = allow_quit_;
    minimize = minimize_to_tray_;
  }
  if (allow || !minimize) return false;
  if (ctx) ctx->HideWindow();
  return true;
}

// Stops what could start new work first, then ends the forks, then closes the store. The scheduler
// is only stopped here; the destructor frees it.
void App::shutdown(Shell*) {
  if (close_stop_watch_) close_stop_watch_();
  StopMountWatch();
  if (auto* sch = scheduler_.load()) sch->Stop();
  // A remote fork is cancelled and given a moment to remove its partial
  // folder (or to record a copy it has just finished) while the store is
  // still open. One that does not end in time finds the store closed and
  // removes its folder then.
  cancel_forks_();
  {
    MutexLock lock(&mu_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The wait gives up mu_ so that the fork can clear forking_id_. The end time is fixed
    // beforehand, so early wake-ups do not stretch the 10 seconds.
    while (!forking_id_.empty() && fork_ended_.WaitUntil(until)) {
    }
  }
  // The pointer is cleared before closing, so later callers of db() get null rather than a closed
  // store.
  if (store::Store* s = store_.exchange(nullptr)) (void)s->Close();  // only lets the connections go
}

}  // namespace qs::app
