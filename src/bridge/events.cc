#include "bridge/events.h"

namespace qs::bridge {

std::vector<EventHub::Encoded> EventHub::Subscription::Take(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); });
  std::vector<Encoded> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

bool EventHub::Subscription::Closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

EventHub::EventHub(size_t history) : history_limit_(history) {}

EventHub::~EventHub() { Close(); }

void EventHub::Publish(const std::string& name, const Json& payload) {
  Json event = Json::object();
  event["name"] = name;
  event["data"] = payload;
  std::string text = Marshal(event);

  std::lock_guard<std::mutex> lock(mu_);
  Encoded enc{++seq_, std::move(text)};
  for (const auto& sub : subs_) {
    std::lock_guard<std::mutex> sub_lock(sub->mu_);
    if (sub->closed_) continue;
    sub->queue_.push_back(enc);
    sub->cv_.notify_all();
  }
  if (history_limit_ > 0) {
    history_.push_back(std::move(enc));
    while (history_.size() > history_limit_) history_.pop_front();
  }
}

std::shared_ptr<EventHub::Subscription> EventHub::Subscribe(uint64_t resume_after) {
  auto sub = std::make_shared<Subscription>();
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) {
    sub->closed_ = true;
    return sub;
  }
  if (resume_after > 0) {
    for (const auto& e : history_) {
      if (e.seq > resume_after) sub->queue_.push_back(e);
    }
  }
  subs_.insert(sub);
  return sub;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscription>& sub) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    subs_.erase(sub);
  }
  std::lock_guard<std::mutex> sub_lock(sub->mu_);
  sub->closed_ = true;
  sub->cv_.notify_all();
}

void EventHub::Close() {
  std::set<std::shared_ptr<Subscription>> subs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    subs.swap(subs_);
  }
  for (const auto& sub : subs) {
    std::lock_guard<std::mutex> sub_lock(sub->mu_);
    sub->closed_ = true;
    sub->cv_.notify_all();
  }
}

size_t EventHub::SubscriberCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return subs_.size();
}

uint64_t EventHub::LastSeq() {
  std::lock_guard<std::mutex> lock(mu_);
  return seq_;
}

}  // namespace qs::bridge
