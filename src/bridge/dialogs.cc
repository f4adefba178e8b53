/*
 * Lets one thread wait for a path that another thread delivers. Ask opens a numbered slot in
 * pending_, publishes the question and sleeps; Answer fills the slot and wakes it; Ask then
 * removes the slot, so late answers are refused.
 */
#include "bridge/dialogs.h"

namespace qs::bridge {

DialogBroker::DialogBroker(EventHub* hub, std::chrono::milliseconds limit) : hub_(hub), limit_(limit) {}

DialogBroker::~DialogBroker() { Close(); }

Result<std::string> DialogBroker::Ask(const std::string& kind, const std::string& title,
                                      const std::string& default_name) {
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return std::string();
    id = next_id_++;
    // The slot must exist before the event is published, or a quick answer would find no such id.
    pending_[id] = std::nullopt;
  }
  Json payload = Json::object();
  payload["id"] = id;
  payload["kind"] = kind;
  payload["title"] = title;
  payload["defaultName"] = default_name;
  hub_->Publish("shell:dialog", payload);

  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, limit_, [&] { return closed_ || pending_[id].has_value(); });
  std::string path = pending_[id].value_or(std::string());
  pending_.erase(id);
  return path;
}

bool DialogBroker::Answer(uint64_t id, const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(id);
  // An empty path also fills the slot, so a cancelled dialog cannot be answered again.
  if (it == pending_.end() || it->second.has_value()) return false;
  it->second = path;
  // All waiting Ask calls share cv_, so each must wake to check its own id.
  cv_.notify_all();
  return true;
}

void DialogBroker::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace qs::bridge
