#include "bridge/events.h"

namespace qs::bridge {

namespace {

std::string Encode(const std::string& name, const Json& payload) {
  Json event = Json::object();
  event["name"] = name;
  event["data"] = payload;
  return Marshal(event);
}

std::string StateKey(const std::string& name, const std::string& key) {
  return key.empty() ? std::string() : name + '\n' + key;
}

// The key under which a published event is state rather than history: a
// run's (backup's or restore's) "exec" progress is its run's current state;
// "scan" and "plan" progress, and everything else, are history.
std::string ProgressKey(const std::string& name, const Json& payload) {
  // The payload must be an object before its fields are looked up. A missing or non-string runId
  // gives "", which makes the event history. With phase "exec" and runId "r7", "backup:progress"
  // ends up with the state key "backup:progress\nr7".
  if ((name != "backup:progress" && name != "restore:progress") || !payload.is_object()) return "";
  auto phase = payload.find("phase");
  auto run = payload.find("runId");
  if (phase == payload.end() || *phase != "exec" || run == payload.end() || !run->is_string()) return "";
  return run->get<std::string>();
}

}  // namespace

// ---- Event ----

Event::Event(const std::string& name, const Json& payload, const std::string& key)
    : key_(StateKey(name, key)), text_(Encode(name, payload)) {}

// The key is built from name_, since name has already been moved from. This relies on name_ being
// declared before key_ in the class.
Event::Event(std::string name, std::string key, std::function<Json()> payload)
    : name_(std::move(name)), key_(StateKey(name_, key)), payload_(std::move(payload)) {}

const std::string& Event::Text() {
  // One event can sit in several queues, so threads may ask for its text together; one encodes
  // while the others wait. An empty payload_ means the constructor already did the encoding.
  std::call_once(encoded_, [this] {
    if (!payload_) return;
    text_ = Encode(name_, payload_());
    // Frees whatever the callback captured, as the history may hold the event long afterwards.
    payload_ = nullptr;
  });
  return text_;
}

// ---- EventQueue ----

void EventQueue::Push(EventPtr e) {
  // This reference stays valid after e is moved into the list, because the list's pointer keeps
  // the same Event alive.
  const std::string& key = e->state_key();
  if (key.empty()) {
    ++history_events_;
    history_bytes_ += e->KnownSize();
    items_.push_back(std::move(e));
    return;
  }
  auto found = state_.find(key);
  if (found != state_.end()) {
    // The replacement goes to the end to keep numbers ascending: state 1, history 2, then state 3
    // with the same key leaves 2, 3. The stored iterators survive other insertions and erasures
    // because items_ is a std::list.
    items_.erase(found->second);
    found->second = items_.insert(items_.end(), std::move(e));
  } else {
    auto it = items_.insert(items_.end(), std::move(e));
    state_.emplace(key, it);
  }
}

void EventQueue::Forget(const EventPtr& e) {
  if (e->state_key().empty()) {
    --history_events_;
    history_bytes_ -= e->KnownSize();
  } else {
    state_.erase(e->state_key());
  }
}

void EventQueue::PopFront() {
  if (items_.empty()) return;
  // Must run before the pop, while the event can still be read to undo its counts or its state_
  // entry.
  Forget(items_.front());
  items_.pop_front();
}

std::vector<EventPtr> EventQueue::TakeAll() {
  std::vector<EventPtr> out(std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  // The list now holds only moved-from pointers, so the items, the key index and the counts are
  // reset together.
  Clear();
  return out;
}

std::vector<EventPtr> EventQueue::After(uint64_t seq) const {
  std::vector<EventPtr> out;
  for (const auto& e : items_) {
    if (e->seq() > seq) out.push_back(e);
  }
  return out;
}

void EventQueue::Clear() {
  items_.clear();
  state_.clear();
  history_events_ = 0;
  history_bytes_ = 0;
}

// ---- Subscription ----

std::vector<EventHub::Encoded> EventHub::Subscription::Take(std::chrono::milliseconds timeout) {
  std::vector<EventPtr> taken;
  {
    MutexLock lock(&mu_);
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && queue_.empty() && cv_.WaitUntil(until)) {
    }
    taken = queue_.TakeAll();
  }
  // Encoding happens here, outside every lock, for the events that were not
  // replaced while they waited.
  std::vector<Encoded> out;
  out.reserve(taken.size());
  for (const auto& e : taken) out.push_back(Encoded{e->seq(), e->Text()});
  return out;
}

bool EventHub::Subscription::Wait(std::chrono::milliseconds timeout) {
  MutexLock lock(&mu_);
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!closed_ && queue_.empty() && cv_.WaitUntil(until)) {
  }
  return !closed_ && !queue_.empty();
}

void EventHub::Subscription::Gather(std::chrono::milliseconds limit) {
  MutexLock lock(&mu_);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!closed_ && queue_.HistoryEvents() == 0 && cv_.WaitUntil(until)) {
  }
}

bool EventHub::Subscription::Closed() {
  MutexLock lock(&mu_);
  return closed_;
}

// ---- EventHub ----

EventHub::EventHub(size_t history) : EventHub(Limits{history}) {}

EventHub::EventHub(Limits limits) : limits_(limits) {}

EventHub::~EventHub() { Close(); }

void EventHub::Publish(const std::string& name, const Json& payload) {
  Fan(std::make_shared<Event>(name, payload, ProgressKey(name, payload)));
}

void EventHub::PublishState(const std::string& name, const std::string& key, std::function<Json()> payload) {
  Fan(std::make_shared<Event>(name, key, std::move(payload)));
}

void EventHub::Fan(EventPtr e) {
  MutexLock lock(&mu_);
  e->seq_ = ++seq_;
  for (auto it = subs_.begin(); it != subs_.end();) {
    Subscription& sub = **it;
    MutexLock sub_lock(&sub.mu_);
    if (sub.closed_) {
      ++it;
      continue;
    }
    // A waiter wants the first event, or one that is not a run's state
    // (Gather): a state that replaces or follows another wakes nobody, so
    // a run's many progress reports cost no wake-up each.
    const bool wake = sub.queue_.empty() || e->state_key().empty();
    sub.queue_.Push(e);
    if (wake) sub.cv_.NotifyAll();
    // A subscriber that stopped taking its events: closed, its queue freed;
    // its client resumes from the history.
    if (sub.queue_.HistoryEvents() > limits_.SubscriberEvents || sub.queue_.HistoryBytes() > limits_.SubscriberBytes) {
      sub.closed_ = true;
      sub.queue_.Clear();
      sub.cv_.NotifyAll();
      it = subs_.erase(it);
      continue;
    }
    ++it;
  }
  if (limits_.History > 0) {
    history_.Push(std::move(e));
    while (history_.size() > limits_.History) history_.PopFront();
  }
}

std::shared_ptr<EventHub::Subscription> EventHub::Subscribe(uint64_t resume_after) {
  auto sub = std::make_shared<Subscription>();
  MutexLock lock(&mu_);
  // Not shared yet; its lock is taken for the analysis' sake (and is free).
  MutexLock sub_lock(&sub->mu_);
  if (closed_) {
    sub->closed_ = true;
    return sub;
  }
  if (resume_after > 0) {
    for (auto& e : history_.After(resume_after)) sub->queue_.Push(std::move(e));
  }
  subs_.insert(sub);
  return sub;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscription>& sub) {
  {
    MutexLock lock(&mu_);
    subs_.erase(sub);
  }
  MutexLock sub_lock(&sub->mu_);
  sub->closed_ = true;
  sub->queue_.Clear();
  sub->cv_.NotifyAll();
}

void EventHub::Close() {
  std::set<std::shared_ptr<Subscription>> subs;
  {
    MutexLock lock(&mu_);
    closed_ = true;
    subs.swap(subs_);
  }
  for (const auto& sub : subs) {
    MutexLock sub_lock(&sub->mu_);
    sub->closed_ = true;
    sub->cv_.NotifyAll();
  }
}

size_t EventHub::SubscriberCount() {
  MutexLock lock(&mu_);
  return subs_.size();
}

uint64_t EventHub::LastSeq() {
  MutexLock lock(&mu_);
  return seq_;
}

}  // namespace qs::bridge
