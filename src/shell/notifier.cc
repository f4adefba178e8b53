#include "shell/notifier.h"

#include <libnotify/notify.h>

#include <chrono>
#include <deque>
#include <utility>

#include "common/thread_annotations.h"

namespace qs::shell {

struct DesktopNotifier::State {
  Mutex Mu;
  CondVar Cv{&Mu};
  struct Note {
    std::string Title;
    std::string Body;
    std::vector<DesktopNotifier::Button> Buttons;
  };
  std::deque<Note> Pending GUARDED_BY(Mu);
  std::string Icon GUARDED_BY(Mu);
  bool Stop GUARDED_BY(Mu) = false;
  bool Showing GUARDED_BY(Mu) = false;  // a notification is with the service now
  int Live = 0;                         // notifications with buttons not closed yet (the thread's own)
};

DesktopNotifier::DesktopNotifier(const std::string& app_name) : state_(std::make_shared<State>()) {
  notify_init(app_name.c_str());
  thread_ = std::thread(Run, state_);
}

DesktopNotifier::~DesktopNotifier() {
  bool idle;
  {
    MutexLock lock(&state_->Mu);
    state_->Stop = true;
    idle = !state_->Showing;
  }
  state_->Cv.NotifyAll();
  if (idle) {
    thread_.join();
    if (notify_is_initted()) notify_uninit();
  } else {
    thread_.detach();
  }
}

void DesktopNotifier::Show(const std::string& title, const std::string& body, std::vector<Button> buttons) {
  {
    MutexLock lock(&state_->Mu);
    state_->Pending.push_back({title, body, std::move(buttons)});
  }
  state_->Cv.NotifyOne();
}

void DesktopNotifier::SetIcon(const std::string& path) {
  MutexLock lock(&state_->Mu);
  state_->Icon = path;
}

void DesktopNotifier::Run(std::shared_ptr<State> state) {
  // libnotify's connection to the service dispatches its signals to the
  // context current when the connection is made: this thread's own, drained
  // after each notification, so none of it runs on the window's main loop.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  state->Mu.Lock();
  for (;;) {
    // While a notification with buttons is open its presses are answered
    // between notifications, a few times a second.
    if (state->Live > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
      while (!state->Stop && state->Pending.empty() && state->Cv.WaitUntil(until)) {
      }
      state->Mu.Unlock();
      while (g_main_context_iteration(context, FALSE)) {
      }
      state->Mu.Lock();
    } else {
      while (!state->Stop && state->Pending.empty()) state->Cv.Wait();
    }
    if (state->Stop) break;
    if (state->Pending.empty()) continue;
    State::Note next = std::move(state->Pending.front());
    state->Pending.pop_front();
    std::string icon = state->Icon;
    state->Showing = true;
    state->Mu.Unlock();
    NotifyNotification* note =
        notify_notification_new(next.Title.c_str(), next.Body.c_str(), icon.empty() ? nullptr : icon.c_str());
    int index = 0;
    for (auto& [label, run] : next.Buttons) {
      const std::string id = "action-" + std::to_string(index++);
      notify_notification_add_action(
          note, id.c_str(), label.c_str(),
          [](NotifyNotification*, char*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); },
          new std::function<void()>(std::move(run)),
          [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    }
    const bool keep = !next.Buttons.empty();
    if (keep) {
      ++state->Live;
      g_signal_connect(note, "closed", G_CALLBACK(+[](NotifyNotification* n, gpointer data) {
                         --static_cast<State*>(data)->Live;
                         g_object_unref(n);
                       }),
                       state.get());
    }
    GError* err = nullptr;
    // A desktop without a notification service loses the toast, never the run.
    if (!notify_notification_show(note, &err)) {
      g_clear_error(&err);
      if (keep) {
        --state->Live;
        g_signal_handlers_disconnect_by_data(note, state.get());
      }
      g_object_unref(note);
    } else if (!keep) {
      g_object_unref(note);
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
    state->Mu.Lock();
    state->Showing = false;
  }
  state->Mu.Unlock();
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

}  // namespace qs::shell
