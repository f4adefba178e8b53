// The bandwidth limit that all copy workers of one run share.
//
// A SharedThrottle keeps the average read rate since it was made at or below
// `rate` bytes per second, summed over every reader: each read chunk is
// counted, and a reader that got ahead of the allowance sleeps until the
// average is back at the rate. Time without reads builds up allowance that
// later reads may spend at full speed. A rate of 0 or less means no limit.
//
// Safe for concurrent use; a reader's sleep holds no lock and ends at once
// when the throttle's context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "common/context.h"
#include "common/error.h"
#include "common/thread_annotations.h"

namespace qs::backup {

class SharedThrottle {
 public:
  // The monotonic clock the throttle measures with; tests inject their own.
  using Clock = std::function<SteadyTime()>;

  // Starts the allowance now (by clock, or the steady clock when none).
  SharedThrottle(ContextPtr ctx, int64_t rate, Clock clock = nullptr);
  SharedThrottle(const SharedThrottle&) = delete;
  SharedThrottle& operator=(const SharedThrottle&) = delete;

  // The limit in bytes per second; 0 or less means none.
  int64_t rate() const { return rate_; }
  // The context whose end stops every wait.
  const ContextPtr& ctx() const { return ctx_; }

  // Counts n bytes just read and returns how long their reader must wait:
  // (used - allowed) / rate, where allowed = elapsed seconds x rate cut to
  // whole bytes; zero when within the allowance or without a limit.
  std::chrono::nanoseconds reserve(int64_t n);

  // reserve(n), then sleeps for the wait. Returns the context's error when
  // the context is done before or during the wait, else no error.
  Error account(int64_t n);

 private:
  const ContextPtr ctx_;
  const int64_t rate_;
  const Clock clock_;
  Mutex mu_;
  int64_t used_ GUARDED_BY(mu_) = 0;  // bytes counted since last_
  const SteadyTime last_;
};

// A throttle that starts its allowance now.
std::shared_ptr<SharedThrottle> NewSharedThrottle(ContextPtr ctx, int64_t rate);

}  // namespace qs::backup
