// Scheduler: starts the runs of scheduled branches when they are due.
//
// Every period (30 seconds) the scheduler reads the branches that take part
// in scheduling (active, schedule on) and calls the starter for each one that
// is due (see rules.h): an interval schedule when it has never run or its
// last run plus its interval is not after now; a schedule by the clock when
// its first slot after the last run (or after the branch was made) is not
// after now. Branches with an interval of 0 or less are never started.
// Because due-ness is counted from the last run, slots missed while the
// program was not running, or while the machine slept, give one run at the
// first pass after it comes back (the passes follow the monotonic clock,
// which stands still during sleep, so that pass comes at most one period
// after waking), and a jump of the wall clock is seen at the next pass. The
// scheduler knows nothing of runs and keeps no memory between passes; the
// starter must return at once (it only launches the run).
//
// Start and Stop may be called from any thread. The lock guards only the
// cancel function of the running loop; it is never held during a pass, and no
// pass ever runs with it held. Destroying the Scheduler stops it and waits for
// its loop threads to return (a pass in progress finishes first).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/thread_annotations.h"
#include "common/time.h"
#include "scheduler/rules.h"
#include "store/models.h"

namespace qs::store {
class Store;
}

namespace qs::scheduler {

// Starts a run: branch id, manual flag, confirm-deletes flag. Returns at once.
using Starter = std::function<void(const std::string& branch_id, bool manual, bool confirm_deletes)>;
// The branches taking part in scheduling, in the order they are considered.
using BranchSource = std::function<Result<std::vector<store::Branch>>()>;
// The wall clock used to decide what is due.
using Clock = std::function<Time()>;
// Called at the end of every pass that read its branches, with the time the
// pass used.
using PassHook = std::function<void(const Time& now)>;

// The wait between two passes.
inline constexpr std::chrono::nanoseconds kTickPeriod = std::chrono::seconds(30);

// True when b is due at now: its interval is above 0 and it has no last-run
// time, or now is not before last run + interval minutes.
bool IsDue(const store::Branch& b, const Time& now);

// When b next falls due under its rule (NextRun over its last run and its
// creation); absent when never. A time not after now means due now.
std::optional<Time> NextRunOf(const store::Branch& b);

class Scheduler {
 public:
  // A stopped scheduler over the store's ListSchedulableBranches. store must
  // outlive the scheduler; starter may be empty (then nothing is started).
  static std::unique_ptr<Scheduler> New(store::Store* store, Starter starter);

  // A stopped scheduler over any branch source, with its own period and
  // clock (the real ones are kTickPeriod and Time::Now).
  Scheduler(BranchSource branches, Starter starter, std::chrono::nanoseconds period = kTickPeriod,
            Clock clock = Time::Now);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the loop on a background thread; does nothing when it runs
  // already. The first pass comes one period after Start.
  void Start();
  // Cancels the loop without waiting for it; harmless when stopped. A pass in
  // progress finishes. Start after Stop starts a new loop.
  void Stop();
  // True while started.
  bool Running() const;

  // Sets the hook called after each pass (empty: none).
  void SetPassHook(PassHook hook);

  // One pass: reads the branches (a read error skips the pass), takes the time
  // once, and calls the starter (manual false, confirm deletes true) for every
  // due branch, in the source's order, then the pass hook. The loop calls it
  // every period; any thread may call it besides (to pass at once when
  // something a due run waits for has changed), so the starter must cope
  // with the same branch offered twice at once.
  void tick();

 private:
  // Waits period after period until ctx ends, calling tick after each.
  void loop(const ContextPtr& ctx);

  BranchSource branches_;
  Starter starter_;
  std::chrono::nanoseconds period_;
  Clock clock_;

  mutable Mutex mu_;
  CancelFunc cancel_ GUARDED_BY(mu_);                 // present exactly while started
  PassHook hook_ GUARDED_BY(mu_);                     // copied out before it is called
  std::vector<std::thread> threads_ GUARDED_BY(mu_);  // loops started so far; joined on destruction
};

}  // namespace qs::scheduler
