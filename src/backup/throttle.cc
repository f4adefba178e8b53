#include "backup/throttle.h"

namespace qs::backup {

namespace {
SteadyTime SteadyNow() { return std::chrono::steady_clock::now(); }
}  // namespace

SharedThrottle::SharedThrottle(ContextPtr ctx, int64_t rate, Clock clock)
    : ctx_(std::move(ctx)), rate_(rate), clock_(clock ? std::move(clock) : Clock(SteadyNow)), last_(clock_()) {}

std::chrono::nanoseconds SharedThrottle::reserve(int64_t n) {
  if (n <= 0 || rate_ <= 0) return std::chrono::nanoseconds(0);
  MutexLock lock(&mu_);
  used_ += n;
  // Integer arithmetic in nanoseconds keeps both cuts exact: allowed is
  // elapsed x rate cut to whole bytes, the wait is cut to whole nanoseconds.
  const int64_t elapsed_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_() - last_).count();
  const __int128 allowed = elapsed_ns > 0 ? static_cast<__int128>(elapsed_ns) * rate_ / 1'000'000'000 : 0;
  if (static_cast<__int128>(used_) <= allowed) return std::chrono::nanoseconds(0);
  const __int128 wait_ns = (static_cast<__int128>(used_) - allowed) * 1'000'000'000 / rate_;
  return std::chrono::nanoseconds(static_cast<int64_t>(wait_ns));
}

Error SharedThrottle::account(int64_t n) {
  const std::chrono::nanoseconds wait = reserve(n);
  if (wait.count() > 0 && ctx_->WaitFor(wait)) return ctx_->Err();
  return Error();
}

std::shared_ptr<SharedThrottle> NewSharedThrottle(ContextPtr ctx, int64_t rate) {
  return std::make_shared<SharedThrottle>(std::move(ctx), rate);
}

}  // namespace qs::backup
