#include "shell/notifier.h"

#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace qs::shell {

struct DesktopNotifier::State {
  std::mutex Mu;
  std::condition_variable Cv;
  std::deque<std::pair<std::string, std::string>> Pending;  // title, body
  std::string Icon;
  bool Stop = false;
  bool Showing = false;  // a notification is with the service now
};

DesktopNotifier::DesktopNotifier(const std::string& app_name) : state_(std::make_shared<State>()) {
  notify_init(app_name.c_str());
  thread_ = std::thread(Run, state_);
}

DesktopNotifier::~DesktopNotifier() {
  bool idle;
  {
    std::lock_guard<std::mutex> lock(state_->Mu);
    state_->Stop = true;
    idle = !state_->Showing;
  }
  state_->Cv.notify_all();
  if (idle) {
    thread_.join();
    if (notify_is_initted()) notify_uninit();
  } else {
    thread_.detach();
  }
}

void DesktopNotifier::Show(const std::string& title, const std::string& body) {
  {
    std::lock_guard<std::mutex> lock(state_->Mu);
    state_->Pending.emplace_back(title, body);
  }
  state_->Cv.notify_one();
}

void DesktopNotifier::SetIcon(const std::string& path) {
  std::lock_guard<std::mutex> lock(state_->Mu);
  state_->Icon = path;
}

void DesktopNotifier::Run(std::shared_ptr<State> state) {
  // libnotify's connection to the service dispatches its signals to the
  // context current when the connection is made: this thread's own, drained
  // after each notification, so none of it runs on the window's main loop.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  std::unique_lock<std::mutex> lock(state->Mu);
  for (;;) {
    state->Cv.wait(lock, [&] { return state->Stop || !state->Pending.empty(); });
    if (state->Stop) break;
    auto [title, body] = std::move(state->Pending.front());
    state->Pending.pop_front();
    std::string icon = state->Icon;
    state->Showing = true;
    lock.unlock();
    NotifyNotification* note =
        notify_notification_new(title.c_str(), body.c_str(), icon.empty() ? nullptr : icon.c_str());
    GError* err = nullptr;
    // A desktop without a notification service loses the toast, never the run.
    if (!notify_notification_show(note, &err)) g_clear_error(&err);
    g_object_unref(note);
    while (g_main_context_iteration(context, FALSE)) {
    }
    lock.lock();
    state->Showing = false;
  }
  lock.unlock();
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace qs::shell
