// EventHub: the fan-out of backend events to the page's event streams.
//
// Publish encodes an event once and appends it to the queue of every open
// subscription. Nothing is ever dropped or reordered for a subscriber: its
// queue grows until the stream takes it (a stream that cannot be written to
// is closed by the server, which ends the subscription). A short history of
// recent events lets a stream that reconnects with its last event number
// resume where it stopped.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"

namespace qs::bridge {

class EventHub {
 public:
  // One encoded event: {"name": ..., "data": ...} as compact JSON.
  struct Encoded {
    uint64_t seq = 0;  // 1, 2, 3... in publishing order
    std::string json;
  };

  // A subscriber's queue.
  class Subscription {
   public:
    // Waits up to `timeout` for at least one event, then returns all queued
    // events in order (possibly none). Returns at once after Close.
    std::vector<Encoded> Take(std::chrono::milliseconds timeout);
    // True once the hub was closed or the subscription cancelled.
    bool Closed();

   private:
    friend class EventHub;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Encoded> queue_;
    bool closed_ = false;
  };

  explicit EventHub(size_t history = 4096);
  ~EventHub();
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;

  // Sends an event to every subscription.
  void Publish(const std::string& name, const Json& payload);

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
  std::mutex mu_;  // guards everything below; taken before a Subscription's mu_
  size_t history_limit_;
  std::deque<Encoded> history_;
  std::set<std::shared_ptr<Subscription>> subs_;
  uint64_t seq_ = 0;
  bool closed_ = false;
};

}  // namespace qs::bridge
