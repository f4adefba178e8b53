// Cancellation contexts.
//
// A Context is a token that its owner can cancel, or that a deadline ends.
// Contexts form a tree: cancelling a parent cancels all its children, and a
// child's deadline is never later than its parent's. Long operations take a
// ContextPtr as their first argument and fail with ctx->Err(), whose text is
// "context canceled" or "context deadline exceeded".
//
// All methods are safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/thread_annotations.h"

namespace qs {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
using SteadyTime = std::chrono::steady_clock::time_point;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root context: never cancelled, no deadline.
  static ContextPtr Background();
  // A child that is cancelled when cancel() is called or the parent ends.
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  // A child that also ends at the deadline (or its parent's, if earlier).
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, SteadyTime deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // No error while the context is live; otherwise why it ended.
  Error Err();
  bool Done() { return static_cast<bool>(Err()); }
  // The deadline, if any.
  std::optional<SteadyTime> Deadline() const { return deadline_; }

  // Waits up to `timeout`, waking at once when the context ends. Returns
  // true when the context ended (before or during the wait).
  bool WaitFor(std::chrono::nanoseconds timeout);
  // Waits until the context ends.
  void Wait();

  // Runs fn (once, on the cancelling thread) when the context ends; at once
  // if it already has. Returns an id for RemoveCallback. Callbacks must not
  // block for long.
  uint64_t AddCallback(std::function<void()> fn);
  void RemoveCallback(uint64_t id);

  // The errors a context ends with.
  static Error CanceledError();
  static Error DeadlineExceededError();

  struct PrivateTag {};
  explicit Context(PrivateTag) {}

 private:
  void Finish(const Error& reason) EXCLUDES(mu_);
  void CheckDeadline();

  mutable Mutex mu_;
  CondVar cv_{&mu_};
  Error err_ GUARDED_BY(mu_);
  std::optional<SteadyTime> deadline_;  // set before the context is shared, then only read
  std::weak_ptr<Context> parent_;
  uint64_t parent_callback_ = 0;
  uint64_t next_callback_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
};

}  // namespace qs
