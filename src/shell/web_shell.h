// WebShell: the Shell of the browser program quillstow-web.
//
// Events go to the bridge's event stream; file dialogs are asked of the page
// through the bridge's dialog protocol ("shell:dialog", answered by POST
// /api/dialog/<id>); the window operations, the tray and notifications do
// nothing (there is no window: the page lives in the user's browser).
// Opening an address is handed to the page as the event "shell:openURL"
// {"url": ...}, since the browser showing the page is the user's browser.
// Quit asks App::BeforeClose and, when it agrees, calls the quit callback
// given at construction (the program then stops).
//
// Thread-safety: all methods may be called from any thread.
#pragma once

#include <functional>
#include <iostream>
#include <string>

#include "app/shell.h"
#include "bridge/dialogs.h"
#include "bridge/events.h"
#include "common/thread_annotations.h"

namespace qs::shell {

class WebShell : public app::Shell {
 public:
  // hub and dialogs must outlive the shell. before_close is asked on Quit;
  // on_quit is called when the quit goes ahead.
  WebShell(bridge::EventHub* hub, bridge::DialogBroker* dialogs, std::function<bool()> before_close,
           std::function<void()> on_quit);

  void Emit(const std::string& name, const Json& payload) override;
  void EmitState(const std::string& name, const std::string& key, std::function<Json()> payload) override;
  void LogError(const std::string& line) override;
  void ShowWindow() override {}
  void RestoreWindow() override {}
  void HideWindow() override {}
  void SetTheme(app::WindowTheme) override {}
  void SetBackgroundColour(uint8_t, uint8_t, uint8_t, uint8_t) override {}
  void Quit() override;
  void OpenURL(const std::string& url) override;
  Result<std::string> PickFolder(const std::string& title) override;
  Result<std::string> PickFileOpen(const std::string& title) override;
  Result<std::string> PickFileSave(const std::string& title, const std::string& default_name) override;
  void Notify(const std::string&, const std::string&) override {}
  void StartTray(std::function<void()>, std::function<void()>, const std::string&) override {}

 private:
  bridge::EventHub* hub_;
  bridge::DialogBroker* dialogs_;
  std::function<bool()> before_close_;
  std::function<void()> on_quit_;
  Mutex log_mu_;  // keeps log lines whole
};

}  // namespace qs::shell
