#include "scheduler/scheduler.h"

#include <cstdint>

#include "store/store.h"

namespace qs::scheduler {

std::optional<Time> NextRunOf(const store::Branch& b) { return NextRun(RuleOf(b), b.LastRunAt, b.CreatedAt); }

bool IsDue(const store::Branch& b, const Time& now) {
  const Rule rule = RuleOf(b);
  if (rule.Kind != store::kScheduleInterval) {
    std::optional<Time> next = NextRun(rule, b.LastRunAt, b.CreatedAt);
    return next && !(now < *next);
  }
  if (b.ScheduleIntervalMin <= 0) return false;
  if (!b.LastRunAt) return true;
  // now >= last + interval, worked out in whole seconds so that no interval a
  // user can enter overflows: with the time since the last run split into
  // whole seconds and a fraction in [0, 1), it reaches the (whole-second)
  // interval exactly when its whole seconds do.
  const Time& last = *b.LastRunAt;
  int64_t seconds = now.Unix() - last.Unix();
  if (now.Nanos() < last.Nanos()) --seconds;
  // An interval too long to count in seconds is never reached.
  if (b.ScheduleIntervalMin > INT64_MAX / 60) return false;
  return seconds >= b.ScheduleIntervalMin * 60;
}

std::unique_ptr<Scheduler> Scheduler::New(store::Store* store, Starter starter) {
  BranchSource source = [store]() -> Result<std::vector<store::Branch>> {
    if (store == nullptr) return Error::New("no store");
    return store->ListSchedulableBranches();
  };
  return std::make_unique<Scheduler>(std::move(source), std::move(starter));
}

Scheduler::Scheduler(BranchSource branches, Starter starter, std::chrono::nanoseconds period, Clock clock)
    : branches_(std::move(branches)),
      starter_(std::move(starter)),
      period_(period.count() > 0 ? period : kTickPeriod),
      clock_(clock ? std::move(clock) : Clock(Time::Now)) {}

Scheduler::~Scheduler() {
  Stop();
  std::vector<std::thread> threads;
  {
    MutexLock lock(&mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void Scheduler::Start() {
  MutexLock lock(&mu_);
  if (cancel_) return;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel_ = cancel;
  threads_.emplace_back([this, ctx = ctx] { loop(ctx); });
}

void Scheduler::Stop() {
  CancelFunc cancel;
  {
    MutexLock lock(&mu_);
    cancel.swap(cancel_);
  }
  // Called outside the lock: cancelling runs the context's callbacks.
  if (cancel) cancel();
}

bool Scheduler::Running() const {
  MutexLock lock(&mu_);
  return static_cast<bool>(cancel_);
}

void Scheduler::loop(const ContextPtr& ctx) {
  // A ticker: passes fall on start + k * period; a pass that overruns makes
  // the missed ticks collapse into one, as a ticker drops ticks it cannot
  // deliver.
  auto next = std::chrono::steady_clock::now() + period_;
  for (;;) {
    auto wait = next - std::chrono::steady_clock::now();
    if (ctx->WaitFor(wait.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(wait)
                                      : std::chrono::nanoseconds(0))) {
      return;
    }
    tick();
    next += period_;
    auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + period_;
  }
}

void Scheduler::SetPassHook(PassHook hook) {
  MutexLock lock(&mu_);
  hook_ = std::move(hook);
}

void Scheduler::tick() {
  if (!branches_) return;
  auto branches = branches_();
  if (!branches.ok()) return;  // try again at the next pass
  const Time now = clock_();
  for (const auto& b : *branches) {
    if (IsDue(b, now) && starter_) starter_(b.ID, false, true);
  }
  PassHook hook;
  {
    MutexLock lock(&mu_);
    hook = hook_;
  }
  if (hook) hook(now);
}

}  // namespace qs::scheduler
