/*
 * Turns shell calls into traffic for the page: events and addresses go out through the hub, and
 * file choices return whatever the dialog broker answers.
 */
#include "shell/web_shell.h"

namespace qs::shell {

WebShell::WebShell(bridge::EventHub* hub, bridge::DialogBroker* dialogs, std::function<bool()> before_close,
                   std::function<void()> on_quit)
    : hub_(hub), dialogs_(dialogs), before_close_(std::move(before_close)), on_quit_(std::move(on_quit)) {}

void WebShell::Emit(const std::string& name, const Json& payload) { hub_->Publish(name, payload); }

// The payload function is handed on uncalled; no JSON is built here.
void WebShell::EmitState(const std::string& name, const std::string& key, std::function<Json()> payload) {
  hub_->PublishState(name, key, std::move(payload));
}

void WebShell::LogError(const std::string& line) {
  MutexLock lock(&log_mu_);
  std::cerr << "ERR | " << line << std::endl;
}

void WebShell::Quit() {
  // True from before_close_ means keep running; without that callback the quit goes ahead. In
  // quillstow-web on_quit_ raises SIGTERM, so shutdown runs in main after sigwait, not inside this
  // call.
  if (before_close_ && before_close_()) return;
  if (on_quit_) on_quit_();
}

void WebShell::OpenURL(const std::string& url) {
  Json payload = Json::object();
  payload["url"] = url;
  hub_->Publish("shell:openURL", payload);
}

Result<std::string> WebShell::PickFolder(const std::string& title) { return dialogs_->Ask("folder", title, ""); }

Result<std::string> WebShell::PickFileOpen(const std::string& title) { return dialogs_->Ask("open", title, ""); }

Result<std::string> WebShell::PickFileSave(const std::string& title, const std::string& default_name) {
  return dialogs_->Ask("save", title, default_name);
}

}  // namespace qs::shell
