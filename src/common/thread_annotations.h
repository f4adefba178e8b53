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
#include <shared_mutex>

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
#define TRY_ACQUIRE(...) QS_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) QS_THREAD_ATTR(lock_returned(x))
#define ACQUIRE_SHARED(...) QS_THREAD_ATTR(acquire_shared_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QS_THREAD_ATTR(requires_shared_capability(__VA_ARGS__))
#define RELEASE(...) QS_THREAD_ATTR(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QS_THREAD_ATTR(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QS_THREAD_ATTR(release_generic_capability(__VA_ARGS__))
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
  // Takes the lock if it is free right now; true when it was taken.
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the lock (no run-time check).
  void AssertHeld() ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Says that a MutexLock takes over a lock the caller already holds.
struct AdoptLockT {};
inline constexpr AdoptLockT kAdoptLock{};

// Holds a Mutex for its own lifetime.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  // Takes over mu, which the caller holds (after a TryLock that took it).
  MutexLock(Mutex* mu, AdoptLockT) REQUIRES(mu) : mu_(mu) {}
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A std::shared_mutex the analysis can follow: many readers or one writer.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex as its only writer for its own lifetime.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterLock() RELEASE() { mu_->Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex* const mu_;
};

// Holds a SharedMutex as one of its readers for its own lifetime.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex* mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_->LockShared(); }
  ~ReaderLock() RELEASE_GENERIC() { mu_->UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* const mu_;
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
  // Waits for a notification (or a spurious wake-up).
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
};

}  // namespace qs
