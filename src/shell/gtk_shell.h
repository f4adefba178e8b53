// GtkShell: the Shell of the desktop program `quillstow`.
//
// One GTK window holding a WebKitGTK view that shows the bridge's page, a
// tray icon (StatusNotifierItem through libayatana-appindicator, which falls
// back to an X11 system tray), desktop notifications (libnotify, application
// name "Quillstow") and GTK file choosers.
//
// Closing the window asks before_close: when it keeps the application
// running, the window hides, whether or not a tray host shows the icon (with
// none, starting the program again shows the window through the
// single-instance signal); otherwise the main loop ends.
//
// Thread-safety: every Shell method may be called from any thread. GTK is
// only ever touched on the main thread: calls from other threads are posted
// to the main loop, and the dialogs wait there for the user's answer.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <string>

#include "app/shell.h"
#include "common/thread_annotations.h"
#include "shell/notifier.h"

namespace qs::shell {

struct WindowOptions {
  std::string Title = "Quillstow";
  int Width = 1280;
  int Height = 800;
  int MinWidth = 960;
  int MinHeight = 600;
  bool StartHidden = false;  // the window is made but not shown (start at login)
  GdkRGBA Background{11 / 255.0, 15 / 255.0, 25 / 255.0, 1.0};
  std::string IconPng;  // the application icon (PNG bytes)
};

class GtkShell : public app::Shell {
 public:
  struct Hooks {
    std::function<void()> DomReady;     // the page finished loading (again after a reload)
    std::function<bool()> BeforeClose;  // true keeps the application running (window hidden)
    // The window is hidden while no tray icon can bring it back (closed, or
    // started hidden, with no tray host): the program runs on in the
    // background. Main thread.
    std::function<void()> HiddenWithoutTray;
  };

  // Must be constructed on the main thread after gtk_init.
  GtkShell(WindowOptions options, Hooks hooks);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Creates the window and loads `url` in it. Main thread.
  void Open(const std::string& url);
  // Runs the main loop until the application quits. Main thread.
  void Run();
  // Ends the main loop without asking BeforeClose (stop signals). Main thread.
  void QuitNow();

  // app::Shell
  void Emit(const std::string& name, const Json& payload) override;
  void LogError(const std::string& line) override;
  void ShowWindow() override;
  void RestoreWindow() override;
  void HideWindow() override;
  void SetTheme(app::WindowTheme theme) override;
  void SetBackgroundColour(uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) override;
  bool HasWindow() const override { return true; }
  void Quit() override;
  void OpenURL(const std::string& url) override;
  Result<std::string> PickFolder(const std::string& title) override;
  Result<std::string> PickFileOpen(const std::string& title) override;
  Result<std::string> PickFileSave(const std::string& title, const std::string& default_name) override;
  void Notify(const std::string& title, const std::string& body) override;
  void NotifyWithActions(const std::string& title, const std::string& body,
                         std::vector<app::NoticeAction> actions) override;
  void StartTray(std::function<void()> show, std::function<void()> quit, const std::string& icon) override;
  void SetTrayActions(TrayActions actions) override;

  // Where events go (the bridge's event stream); set before Open.
  void SetEventSink(std::function<void(const std::string&, const Json&)> sink) { event_sink_ = std::move(sink); }

  // True once a tray icon is visible to the user (a tray host answered).
  bool TrayShown() const { return tray_shown_; }

  // The tray's menu items and what it shows of the runs (main thread only).
  struct Tray;

 private:
  enum class DialogKind { kFolder, kOpen, kSave };
  Result<std::string> RunDialog(DialogKind kind, const std::string& title, const std::string& default_name);
  // Runs fn on the main thread; waits for it when `wait` is set.
  void OnMain(std::function<void()> fn, bool wait = false);
  // The window asked to close (close button, window manager, Alt+F4).
  bool HandleDelete();
  void QuitOnMain();
  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  // After a hidden start: tells the user (hidden_without_tray) when the
  // window is still hidden and no tray host shows the icon.
  static gboolean OnStartedHiddenCheck(gpointer self);
  static constexpr guint kStartedHiddenCheckSeconds = 5;
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);

  WindowOptions options_;
  Hooks hooks_;
  std::function<void(const std::string&, const Json&)> event_sink_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::string page_origin_;  // scheme://host:port of the bridge page
  std::atomic<bool> tray_shown_{false};
  bool tray_started_ = false;  // StartTray ran (main thread only)
  std::atomic<bool> quitting_{false};
  Mutex log_mu_;
  DesktopNotifier notifier_{"Quillstow"};
  Tray* tray_ = nullptr;
  // A backup started, progressed or ended: the tray's title, last backup
  // line and attention state follow. Main thread.
  void OnRunEvent(const std::string& name, const Json& payload);
};

}  // namespace qs::shell
