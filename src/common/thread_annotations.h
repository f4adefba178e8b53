// Lock annotations that Clang checks with -Wthread-safety, and a mutex that
// carries them.
//
// A data member says which lock guards it (GUARDED_BY(mu_)); a method says
// which lock it needs held (REQUIRES(mu_)) or must not be called with
// (EXCLUDES(mu_)). Clang then reports every access that breaks the rule.
// Other compilers see nothing: the macros expand to nothing there.
//
// std::mutex carries no annotations in libstdc++, so the analysis cannot
// follow it; qs::Mutex and qs::MutexLock below wrap it with them, and
// qs::CondVar waits on a qs::Mutex. tools/lint/thread_safety.sh runs the
// check over the annotated sources.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QS_THREAD_ATTR(x) __attribute__((x))
#else
#define QS_THREAD_ATTR(x)
#endif

#define CAPABILITY(x) QS_THREAD_ATTR(capability(x))
#define SCOPED_CAPABILITY QS_THREAD_ATTR(scoped_lockable)
#define GUARDED_BY(x) QS_THREAD_ATTR(guarded_by(x))
#define PT_GUARDED_BY(x) QS_THREAD_ATTR(pt_guarded_by(x))
#define REQUIRES(...) QS_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) QS_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) QS_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QS_THREAD_ATTR(release_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QS_THREAD_ATTR(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS QS_THREAD_ATTR(no_thread_safety_analysis)

namespace qs {

// A std::mutex the analysis can follow.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds the lock (no run-time check).
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its own lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable bound to one Mutex, which the caller of a wait holds;
// it is let go while waiting and held again on return.
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Waits for a notification until deadline; false when the deadline
  // passed. Wake-ups may be spurious: callers look at their condition again.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return woken;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
};

}  // namespace qs
