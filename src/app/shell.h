// Shell: what the application object needs from the program that hosts it.
//
// App knows nothing about windows or HTTP. The desktop program implements
// this interface with GTK (window, tray, notifications, native dialogs); the
// browser program implements it over the bridge (events to the page, dialogs
// answered by the page, window operations doing nothing); tests implement it
// with a fake that records what it was asked to do.
//
// Thread-safety: App calls every method from any thread, often from several
// at once (commands run in parallel, a run reports progress from its copy
// workers). Implementations must be thread-safe. App never holds a lock of its
// own while it calls into the shell.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace qs::app {

// The native window theme.
enum class WindowTheme { kLight, kDark, kSystem };

// A button of a notification: its (translated) label and what it does when
// pressed, called on a thread of the shell's.
struct NoticeAction {
  std::string Label;
  std::function<void()> Run;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Delivers a backend event with its one payload to the interface. Events
  // from one thread arrive in the order they were emitted.
  virtual void Emit(const std::string& name, const Json& payload) = 0;
  // Delivers an event that is the current state of the thing named by `key`
  // (a run's progress): a newer one with the same name and key may replace
  // it before it is delivered, and `payload` is then never called. A shell
  // that does not replace events builds the payload at once.
  virtual void EmitState(const std::string& name, const std::string& key, std::function<Json()> payload) {
    (void)key;
    Emit(name, payload());
  }
  // Writes one error line to the shell's log.
  virtual void LogError(const std::string& line) = 0;

  // Window control. The browser program does nothing here.
  virtual void ShowWindow() = 0;
  virtual void RestoreWindow() = 0;  // out of the minimised state
  virtual void HideWindow() = 0;
  virtual void SetTheme(WindowTheme theme) = 0;
  virtual void SetBackgroundColour(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) = 0;
  // Whether the shell shows the page in a window of its own.
  virtual bool HasWindow() const { return false; }
  // Asks the application to end. The shell first calls App::BeforeClose and
  // goes on only when it returns false. Returns at once.
  virtual void Quit() = 0;

  // Opens an address in the user's browser; the outcome is not reported.
  virtual void OpenURL(const std::string& url) = 0;

  // Modal dialogs. Each returns the chosen path, "" when the user cancelled,
  // or an error when the dialog could not be shown. No default folder and no
  // file-type filters are set.
  virtual Result<std::string> PickFolder(const std::string& title) = 0;
  virtual Result<std::string> PickFileOpen(const std::string& title) = 0;
  virtual Result<std::string> PickFileSave(const std::string& title, const std::string& default_name) = 0;

  // A desktop notification under the application name "Quillstow". Failures
  // are the shell's own business (never reported).
  virtual void Notify(const std::string& title, const std::string& body) = 0;
  // A notification with buttons. A shell whose notifications cannot carry
  // them shows the plain notification.
  virtual void NotifyWithActions(const std::string& title, const std::string& body, std::vector<NoticeAction> actions) {
    (void)actions;
    Notify(title, body);
  }

  // What the tray menu offers besides Show Window and Quit: a backup of every
  // job now, and a pause of the scheduled backups for an hour.
  struct TrayActions {
    std::function<void()> BackUpNow;
    std::function<void()> PauseSchedule;
  };
  // Gives the tray the actions above (after StartTray). A shell without a
  // tray ignores them.
  virtual void SetTrayActions(TrayActions) {}

  // Starts the tray icon with its two menu actions ("Show Window", "Quit").
  // `icon` is the icon image (PNG bytes). A shell without a tray does nothing.
  virtual void StartTray(std::function<void()> show, std::function<void()> quit, const std::string& icon) = 0;
};

}  // namespace qs::app
