/*
 * Ends contexts through Finish alone, which records the first reason, wakes waiters and runs
 * callbacks. A child registers its own Finish as a callback on its parent, so an end travels down
 * the tree. A passed deadline reaches Finish from the timer thread, Err or WaitFor, whichever
 * notices first.
 */
#include "common/context.h"

#include <thread>

namespace qs {

Error Context::CanceledError() {
  static const Error kErr = Error::New("context canceled", ErrorKind::kCanceled);
  return kErr;
}

Error Context::DeadlineExceededError() {
  static const Error kErr = Error::New("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  return kErr;
}

ContextPtr Context::Background() {
  static const ContextPtr kBackground = std::make_shared<Context>(PrivateTag{});
  return kBackground;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  auto child = std::make_shared<Context>(PrivateTag{});
  child->parent_ = parent;
  if (parent) {
    child->deadline_ = parent->deadline_;
    // Weak, so the parent's callback list does not keep the child alive. On a parent that has
    // already ended, AddCallback runs this at once and the child starts out ended.
    std::weak_ptr<Context> weak = child;
    child->parent_callback_ = parent->AddCallback([weak, parent_raw = parent.get()] {
      if (auto c = weak.lock()) c->Finish(parent_raw->Err());
    });
  }
  std::weak_ptr<Context> weak = child;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Finish(CanceledError());
  };
  return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent, SteadyTime deadline) {
  auto [child, cancel] = WithCancel(parent);
  // With 5 s left on the parent, asking for 10 s keeps the inherited 5 s.
  if (!child->deadline_ || deadline < *child->deadline_) child->deadline_ = deadline;
  // A small timer thread ends the context at its deadline so that waiters and
  // callbacks are woken even when nobody polls Err().
  std::weak_ptr<Context> weak = child;
  std::thread([weak, d = *child->deadline_] {
    std::shared_ptr<Context> c = weak.lock();
    if (!c) return;
    c->mu_.Lock();
    while (!c->err_) {
      if (!c->cv_.WaitUntil(d) && std::chrono::steady_clock::now() >= d) break;
    }
    const bool live = !c->err_;
    // Finish takes mu_ itself. If another thread ends the context in between, that reason stands.
    c->mu_.Unlock();
    if (live) c->Finish(DeadlineExceededError());
  }).detach();
  return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
}

Context::~Context() {
  // Otherwise a long-lived parent would collect a dead callback for each child.
  if (auto p = parent_.lock()) p->RemoveCallback(parent_callback_);
}

void Context::CheckDeadline() {
  if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) Finish(DeadlineExceededError());
}

Error Context::Err() {
  {
    MutexLock lock(&mu_);
    if (err_ || !deadline_) return err_;
  }
  // Reading the clock reports a passed deadline even before the timer thread has woken.
  CheckDeadline();
  MutexLock lock(&mu_);
  return err_;
}

void Context::Finish(const Error& reason) {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    MutexLock lock(&mu_);
    if (err_) return;
    err_ = reason ? reason : CanceledError();
    // Taken out under the lock but run without it, because a callback may lock this context again:
    // a child's calls Err() on its parent.
    callbacks.swap(callbacks_);
  }
  cv_.NotifyAll();
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) {
  auto until =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  MutexLock lock(&mu_);
  while (!err_) {
    auto limit = until;
    // With a 10 s timeout and 3 s to the deadline, the wait stops at 3 s and the context ends.
    if (deadline_ && *deadline_ < limit) limit = *deadline_;
    if (!cv_.WaitUntil(limit) || std::chrono::steady_clock::now() >= limit) {
      if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
        // Finish takes the lock itself; the deadline's own thread may get
        // there first, which Finish tolerates.
        mu_.Unlock();
        Finish(DeadlineExceededError());
        mu_.Lock();
        return true;
      }
      if (std::chrono::steady_clock::now() >= until) return static_cast<bool>(err_);
    }
  }
  return true;
}

void Context::Wait() {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

uint64_t Context::AddCallback(std::function<void()> fn) {
  {
    MutexLock lock(&mu_);
    if (!err_) {
      uint64_t id = next_callback_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  // Ids start at 1, so RemoveCallback(0) matches nothing.
  return 0;
}

void Context::RemoveCallback(uint64_t id) {
  MutexLock lock(&mu_);
  callbacks_.erase(id);
}

}  // namespace qs
