/*
 * Parks each asking thread on one shared condition variable until its own id is answered, its time
 * runs out or the broker closes.
 */
#include "bridge/dialogs.h"

namespace qs::bridge {

DialogBroker::DialogBroker(EventHub* hub, std::chrono::milliseconds limit) : hub_(hub), limit_(limit) {}

DialogBroker::~DialogBroker() { Close(); }

Result<std::string> DialogBroker::Ask(const std::string& kind, const std::string& title,
                                      const std::string& default_name) {
  uint64_t id;
  {
    MutexLock lock(&mu_);
    if (closed_) return std::string();
    id = next_id_++;
    // Registered before the event is published, so an answer that comes before the wait below
    // begins is kept.
    pending_[id] = std::nullopt;
  }
  Json payload = Json::object();
  payload["id"] = id;
  payload["kind"] = kind;
  payload["title"] = title;
  payload["defaultName"] = default_name;
  hub_->Publish("shell:dialog", payload);

  MutexLock lock(&mu_);
  const auto until = std::chrono::steady_clock::now() + limit_;
  // Answer wakes all waiters, so each one rechecks its own entry.
  while (!closed_ && !pending_[id].has_value() && cv_.WaitUntil(until)) {
  }
  // An answer stored just before closing or the time limit still counts.
  std::string path = pending_[id].value_or(std::string());
  pending_.erase(id);
  return path;
}

bool DialogBroker::Answer(uint64_t id, const std::string& path) {
  MutexLock lock(&mu_);
  auto it = pending_.find(id);
  // The first answer wins; a repeated or late one gets false.
  if (it == pending_.end() || it->second.has_value()) return false;
  it->second = path;
  cv_.NotifyAll();
  return true;
}

void DialogBroker::Close() {
  MutexLock lock(&mu_);
  closed_ = true;
  cv_.NotifyAll();
}

}  // namespace qs::bridge
