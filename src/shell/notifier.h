// DesktopNotifier: shows desktop notifications (libnotify) from a thread of
// its own. Showing one waits for the desktop's notification service, which
// can take seconds (up to its time-out) when that service is slow or hung;
// the window's main loop must never wait for it.
//
// Show may be called from any thread and returns at once; notifications are
// shown in the order given. A notification with buttons stays alive until the
// service closes it; the thread keeps answering its buttons meanwhile. At destruction the ones not yet shown are
// dropped, and one the service has not answered yet does not hold up the
// quit (its thread is left to end with the process).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qs::shell {

class DesktopNotifier {
 public:
  explicit DesktopNotifier(const std::string& app_name);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // A button: its label and what pressing it does (called on the
  // notifier's thread).
  using Button = std::pair<std::string, std::function<void()>>;

  void Show(const std::string& title, const std::string& body, std::vector<Button> buttons = {});
  // The icon file shown with later notifications (empty: none).
  void SetIcon(const std::string& path);

 private:
  struct State;
  static void Run(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object
  std::thread thread_;
};

}  // namespace qs::shell
