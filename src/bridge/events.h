// EventHub: the fan-out of backend events to the page's event streams.
//
// Two kinds of event:
//  - History events (Publish): every one reaches every subscriber, in
//    publishing order.
//  - State events (PublishState, and a run's "exec" progress given to
//    Publish): they describe the current state of one thing, named by a key.
//    A newer state event with the same name and key replaces one that a
//    subscriber has not taken yet; the newer one takes its place at the end
//    of the queue, so what a subscriber receives is always a subsequence of
//    what was published, in publishing order, holding every history event
//    and, before any later event, the newest state of each key published
//    before it.
// A state event's payload is built and encoded only when a subscriber first
// takes it: events replaced before that are never encoded.
//
// A subscriber that does not take its events is bounded: past a limit of
// history events (or bytes) waiting for it, it is closed and its queue is
// freed. Its client reconnects and resumes from the short history of recent
// events, which keeps every history event and the newest state per key.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "common/thread_annotations.h"

namespace qs::bridge {

// One published event, shared by the queues that hold it. Its text is
// encoded once, by whichever thread needs it first.
class Event {
 public:
  // An event encoded at once; a state event when `key` is not empty.
  Event(const std::string& name, const Json& payload, const std::string& key = "");
  // A state event whose payload is built when the text is first needed.
  Event(std::string name, std::string key, std::function<Json()> payload);

  uint64_t seq() const { return seq_; }
  // "name\nkey" for a state event, "" for a history event.
  const std::string& state_key() const { return key_; }
  // The encoded size of a history event (state events count 0 until sent).
  size_t KnownSize() const { return key_.empty() ? text_.size() : 0; }
  // {"name": ..., "data": ...} as compact JSON.
  const std::string& Text();

 private:
  friend class EventHub;
  uint64_t seq_ = 0;  // set by the hub before the event is shared
  std::string name_;
  std::string key_;
  std::function<Json()> payload_;
  std::once_flag encoded_;
  std::string text_;
};
using EventPtr = std::shared_ptr<Event>;

// Events in publishing order, where a state event replaces the queued one
// with the same key. Not thread-safe: its owner locks.
class EventQueue {
 public:
  void Push(EventPtr e);
  void PopFront();
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  // History events held and their encoded bytes.
  size_t HistoryEvents() const { return history_events_; }
  size_t HistoryBytes() const { return history_bytes_; }
  // Moves every event out, oldest first.
  std::vector<EventPtr> TakeAll();
  // The events published after `seq`, oldest first.
  std::vector<EventPtr> After(uint64_t seq) const;
  void Clear();

 private:
  void Forget(const EventPtr& e);

  std::list<EventPtr> items_;
  std::unordered_map<std::string, std::list<EventPtr>::iterator> state_;
  size_t history_events_ = 0;
  size_t history_bytes_ = 0;
};

class EventHub {
 public:
  // One encoded event: {"name": ..., "data": ...} as compact JSON.
  struct Encoded {
    uint64_t Seq = 0;  // 1, 2, 3... in publishing order
    std::string Json;
  };

  struct Limits {
    size_t History = 4096;  // events kept for resuming
    // History events (or their bytes) waiting for one subscriber past which
    // it is closed.
    size_t SubscriberEvents = 65536;
    size_t SubscriberBytes = 32u << 20;
  };

  // A subscriber's queue.
  class Subscription {
   public:
    // Waits up to `timeout` for at least one event; true when one is queued
    // (false at once after Close).
    bool Wait(std::chrono::milliseconds timeout);
    // Waits up to `timeout` for at least one event, then returns all queued
    // events in order (possibly none), encoding those not encoded yet.
    // Returns at once after Close.
    std::vector<Encoded> Take(std::chrono::milliseconds timeout);
    // Waits up to `limit` while more events gather for one batch, and
    // returns early once an event that is not a run's state (a history
    // event: a run that started or ended, a message) is queued, or at once
    // after Close: a run's progress is worth gathering, everything else
    // goes out without the wait.
    void Gather(std::chrono::milliseconds limit);
    // True once the hub was closed, the subscription cancelled, or it fell
    // further behind than the hub's limits allow.
    bool Closed();

   private:
    friend class EventHub;
    Mutex mu_;
    CondVar cv_{&mu_};
    EventQueue queue_ GUARDED_BY(mu_);
    bool closed_ GUARDED_BY(mu_) = false;
  };

  explicit EventHub(size_t history = 4096);
  explicit EventHub(Limits limits);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Sends an event to every subscription. A run's "exec" progress
  // ("backup:progress" or "restore:progress" whose payload has phase
  // "exec") is a state event
  // keyed by its "runId"; every other event is a history event.
  void Publish(const std::string& name, const Json& payload);
  // Sends a state event: `payload` is called at most once, on the thread
  // of the first subscriber that takes the event, and never when the event
  // is replaced before that.
  void PublishState(const std::string& name, const std::string& key, std::function<Json()> payload);

  // A new subscription. With resume_after > 0 the events after that number
  // that are still in the history are queued first.
  std::shared_ptr<Subscription> Subscribe(uint64_t resume_after = 0);
  // Ends a subscription; its Take returns at once from now on.
  void Unsubscribe(const std::shared_ptr<Subscription>& sub);
  // Ends every subscription; later ones are closed at once.
  void Close();

  // How many subscriptions are open (for tests and diagnostics).
  size_t SubscriberCount();
  // The number of the last event published (0 before the first).
  uint64_t LastSeq();

 private:
  void Fan(EventPtr e) EXCLUDES(mu_);

  Mutex mu_;  // taken before a Subscription's mu_
  const Limits limits_;
  EventQueue history_ GUARDED_BY(mu_);
  std::set<std::shared_ptr<Subscription>> subs_ GUARDED_BY(mu_);
  uint64_t seq_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace qs::bridge
