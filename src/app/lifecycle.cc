// App: construction, the four lifecycle hooks and the helpers every command
// shares.
#include <chrono>

#include "app/app.h"
#include "i18n/i18n.h"
#include "platform/folders.h"
#include "platform/single_instance.h"

namespace qs::app {

void TaskGroup::Go(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  Reap();
  uint64_t id = next_++;
  threads_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                     fn();
                     std::lock_guard<std::mutex> l(mu_);
                     finished_.push_back(id);
                   }));
}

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

void TaskGroup::Wait() {
  for (;;) {
    std::map<uint64_t, std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      Reap();
      if (threads_.empty()) return;
      threads.swap(threads_);
    }
    for (auto& [id, t] : threads) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    // Their ids may still be listed as finished; those threads are joined.
    std::vector<uint64_t> keep;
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
  trayIcon_ = options_.TrayIcon;
  auto [watch, close_watch] = Context::WithCancel(Context::Background());
  stopWatch_ = watch;
  closeStopWatch_ = close_watch;
  auto [bg, cancel_bg] = Context::WithCancel(Context::Background());
  background_ = bg;
  cancelBackground_ = cancel_bg;
  auto [forks, cancel_forks] = Context::WithCancel(background_);
  forks_ = forks;
  cancelForks_ = cancel_forks;
}

App::~App() {
  cancelBackground_();
  closeStopWatch_();
  if (auto* s = scheduler_.exchange(nullptr)) s->Stop();
  owned_scheduler_.reset();  // waits for its loop
  tasks_.Wait();
  store_.store(nullptr);
  if (owned_store_) owned_store_->Close();
}

Error App::ensureStore() {
  if (db()) return Error();
  std::lock_guard<std::mutex> lock(mu_);
  if (openError_.empty()) return Error::New("database not ready");
  return Error::New("database not ready: " + openError_);
}

Error App::claimBranch(const std::string& branch_id, Busy what) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = busy_.find(branch_id);
  if (it != busy_.end()) {
    switch (it->second) {
      case Busy::kRun: return Error::New("backup already running");
      case Busy::kFork: return Error::New("fork already in progress");
      case Busy::kRestore: return Error::New("restore already running");
    }
  }
  busy_.emplace(branch_id, what);
  return Error();
}

void App::releaseBranch(const std::string& branch_id) {
  std::lock_guard<std::mutex> lock(mu_);
  busy_.erase(branch_id);
}

void App::setMinimizeToTray(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  minimizeToTray_ = on;
}

void App::applyWindowTheme(const std::string& theme) {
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

void App::cleanupOldLogs() {
  store::Store* s = db();
  if (!s) return;
  s->PruneRunsOlderThan(platform::kLogRetention);
  platform::CleanupOldLogFiles(platform::kLogRetention);
}

void App::emit(const std::string& name, const Json& payload) {
  if (Shell* sh = shell()) sh->Emit(name, payload);
}

void App::emitProgress(const std::string& name, const backup::ProgressEvent& ev) {
  if (ev.Phase != "exec") {
    emit(name, backup::ToJson(ev));
  } else if (Shell* sh = shell()) {
    sh->EmitState(name, ev.RunID, [copy = ev] { return backup::ToJson(copy); });
  }
}

void App::showWindow() {
  if (Shell* sh = shell()) {
    sh->ShowWindow();
    sh->RestoreWindow();
  }
}

void App::quitFromTray() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    allowQuit_ = true;
  }
  if (Shell* sh = shell()) sh->Quit();
}

std::string App::forkingID() {
  std::lock_guard<std::mutex> lock(mu_);
  return forkingID_;
}

namespace {

// Why the database at path could not be opened, and what the user can do.
std::string OpenFailure(const std::string& path, const Error& err) {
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

void App::startup(Shell* ctx) {
  ctx_.store(ctx);

  auto path = platform::DBPath();
  if (!path.ok()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      openError_ = "the configuration folder cannot be used (" + path.error().message() +
                   "). Make sure it exists and that you may write to it, then start the program again.";
    }
    ctx->LogError(path.error().message());
    return;
  }
  auto opened = store::Store::Open(*path);
  if (!opened.ok()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      openError_ = OpenFailure(*path, opened.error());
    }
    ctx->LogError(opened.error().message());
    return;
  }
  owned_store_ = std::move(opened.value());
  store::Store* s = owned_store_.get();
  if (s->ReadOnly()) ctx->LogError(store::ReadOnlyError(*path).message());
  store_.store(s);
  s->MarkInterruptedRuns();

  tasks_.Go([this] { cleanupOldLogs(); });

  auto read = s->GetSettings();
  store::Settings settings = read.ok() ? read.value() : store::DefaultSettings();
  setMinimizeToTray(settings.MinimizeToTray);
  i18n::SetLanguage(settings.Language);

  tasks_.Go([this, theme = settings.Theme] {
    if (!background_->WaitFor(options_.ThemeDelay)) applyWindowTheme(theme);
  });

  owned_scheduler_ = scheduler::Scheduler::New(s, [this](const std::string& id, bool manual, bool confirm) {
    tasks_.Go([this, id, manual, confirm] { startBackupInternal(id, manual, confirm); });
  });
  scheduler_.store(owned_scheduler_.get());
  owned_scheduler_->Start();

  ctx->StartTray([this] { showWindow(); }, [this] { quitFromTray(); }, trayIcon_);
  platform::WatchShowSignals(stopWatch_, [this] { showWindow(); });
}

void App::domReady(Shell* ctx) {
  ctx_.store(ctx);
  store::Store* s = db();
  if (!s) return;
  auto read = s->GetSettings();
  if (read.ok()) applyWindowTheme(read->Theme);
}

bool App::beforeClose(Shell* ctx) {
  bool allow, minimize;
  {
    std::lock_guard<std::mutex> lock(mu_);
    allow = allowQuit_;
    minimize = minimizeToTray_;
  }
  if (allow || !minimize) return false;
  if (ctx) ctx->HideWindow();
  return true;
}

void App::shutdown(Shell*) {
  if (closeStopWatch_) closeStopWatch_();
  if (auto* sch = scheduler_.load()) sch->Stop();
  // A remote fork is cancelled and given a moment to remove its partial
  // folder (or to record a copy it has just finished) while the store is
  // still open. One that does not end in time finds the store closed and
  // removes its folder then.
  cancelForks_();
  {
    std::unique_lock<std::mutex> lock(mu_);
    forkEnded_.wait_for(lock, std::chrono::seconds(10), [this] { return forkingID_.empty(); });
  }
  if (store::Store* s = store_.exchange(nullptr)) s->Close();
}

}  // namespace qs::app
