// DesktopNotifier: shows desktop notifications (libnotify) from a thread of
// its own. Showing one waits for the desktop's notification service, which
// can take seconds (up to its time-out) when that service is slow or hung;
// the window's main loop must never wait for it.
//
// Show may be called from any thread and returns at once; notifications are
// shown in the order given. At destruction the ones not yet shown are
// dropped, and one the service has not answered yet does not hold up the
// quit (its thread is left to end with the process).
#pragma once

#include <memory>
#include <string>
#include <thread>

namespace qs::shell {

class DesktopNotifier {
 public:
  explicit DesktopNotifier(const std::string& app_name);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  void Show(const std::string& title, const std::string& body);
  // The icon file shown with later notifications (empty: none).
  void SetIcon(const std::string& path);

 private:
  struct State;
  static void Run(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;  // shared with the thread, which may outlive this object
  std::thread thread_;
};

}  // namespace qs::shell
