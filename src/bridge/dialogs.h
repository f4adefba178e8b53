// DialogBroker: file dialogs answered by the page instead of a native window.
//
// Ask publishes the event "shell:dialog" with {"id", "kind", "title",
// "defaultName"} and blocks until someone answers that id (POST
// /api/dialog/<id> with {"path": ...}), the wait limit passes, or the broker is
// closed. An empty path, the time limit and closing all mean "cancelled".
//
// Thread-safety: every method may be called from any thread; any number of
// dialogs may wait at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "bridge/events.h"
#include "common/error.h"
#include "common/thread_annotations.h"

namespace qs::bridge {

class DialogBroker {
 public:
  explicit DialogBroker(EventHub* hub, std::chrono::milliseconds limit = std::chrono::minutes(10));
  ~DialogBroker();
  DialogBroker(const DialogBroker&) = delete;
  DialogBroker& operator=(const DialogBroker&) = delete;

  // kind is "folder", "open" or "save". Returns the chosen path or "".
  Result<std::string> Ask(const std::string& kind, const std::string& title, const std::string& default_name);
  // Delivers an answer. False when no dialog with that id is waiting.
  bool Answer(uint64_t id, const std::string& path);
  // Cancels every waiting dialog; later ones are cancelled at once.
  void Close();

 private:
  EventHub* hub_;
  std::chrono::milliseconds limit_;
  Mutex mu_;
  CondVar cv_{&mu_};
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::optional<std::string>> pending_ GUARDED_BY(mu_);  // id -> answer once given
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qs::bridge
