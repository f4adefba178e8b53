/*
 * Checks the scheduler's due rule, its single pass and its background loop. Branch rows built by
 * Scheduled reach the scheduler through a reader lambda, a second lambda supplies the clock, and a
 * Recorder plays the starter so that the ids it was given can be compared. The IsDue and Tick
 * tests run on the test thread with a controlled clock. The Loop tests use a real thread with
 * short periods and wait on the Recorder's condition variable. The last test joins the scheduler
 * to a real store in a temporary folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "scheduler/scheduler.h"
#include "store/store.h"

namespace qs::scheduler {
namespace {

using namespace std::chrono_literals;

// Status and schedule flag are fixed, so the interval and the last run alone decide whether the
// branch is due.
store::Branch Scheduled(const std::string& id, int64_t interval_min, std::optional<Time> last_run) {
  store::Branch b;
  b.ID = id;
  b.Status = store::kBranchActive;
  b.ScheduleEnabled = true;
  b.ScheduleIntervalMin = interval_min;
  b.LastRunAt = last_run;
  return b;
}

// Records every starter call; safe to use from the loop thread.
struct Recorder {
  // Guards Calls, which the loop thread appends to while the test thread reads.
  std::mutex Mu;
  std::condition_variable Cv;
  std::vector<std::tuple<std::string, bool, bool>> Calls;

  // The returned function keeps a pointer to this Recorder, so the Recorder must outlive the
  // scheduler that holds it. The tests declare it first, which makes it the later one to be
  // destroyed.
  Starter starter() {
    return [this](const std::string& id, bool manual, bool confirm) {
      std::lock_guard<std::mutex> l(Mu);
      Calls.emplace_back(id, manual, confirm);
      Cv.notify_all();
    };
  }
  std::vector<std::string> ids() {
    std::lock_guard<std::mutex> l(Mu);
    std::vector<std::string> out;
    for (const auto& c : Calls) out.push_back(std::get<0>(c));
    return out;
  }
  size_t size() {
    std::lock_guard<std::mutex> l(Mu);
    return Calls.size();
  }
  // Waits (up to a generous limit) until at least n calls were made.
  bool WaitFor(size_t n) {
    // The predicate is tested under Mu before any sleep, so calls made before the wait began
    // count. The count runs from construction: a test that wants three new calls must ask for the
    // old count plus three.
    std::unique_lock<std::mutex> l(Mu);
    return Cv.wait_for(l, 60s, [&] { return Calls.size() >= n; });
  }
};

const Time kNow = Time::FromUnix(1765780000);

TEST(IsDue, Boundaries) {
  struct Case {
    std::string Name;
    int64_t Interval;
    std::optional<Time> Last;
    bool Due;
  };
  // A branch is due when its interval is positive and it has never run or at least one full
  // interval has passed. With 60 minutes, 59m50s is too early and exactly 60m is due. INT_MAX
  // minutes is about 1.3e20 nanoseconds, above the 64-bit limit of about 9.2e18, so a wrapped
  // product could make such a branch look due.
  const std::vector<Case> cases = {
      {"never ran", 60, std::nullopt, true},
      {"59m50s ago", 60, kNow.Add(-(59min + 50s)), false},
      {"exactly one interval ago", 60, kNow.Add(-60min), true},
      {"one nanosecond short", 60, kNow.Add(-60min + 1ns), false},
      {"long ago", 1, kNow.Add(-48h), true},
      {"last run in the future", 5, kNow.Add(10min), false},
      {"interval zero, never ran", 0, std::nullopt, false},
      {"interval zero, long ago", 0, kNow.Add(-48h), false},
      {"negative interval", -5, std::nullopt, false},
      // Intervals whose length in nanoseconds does not fit in 64 bits.
      {"longest interval, ran a minute ago", INT_MAX, kNow.Add(-1min), false},
      {"very long interval, ran a year ago", 400000000, kNow.Add(-24h * 365), false},
      {"very long interval, never ran", INT_MAX, std::nullopt, true},
      {"fraction just short of the boundary", 1, kNow.Add(-59s - 999999999ns), false},
      {"fraction just past the boundary", 1, kNow.Add(-60s - 1ns), true},
      // Intervals beyond 32 bits keep their length (4294967301 is not 5).
      {"interval past 32 bits, ran ten minutes ago", 4294967301, kNow.Add(-10min), false},
      {"interval of 2^31 minutes, ran a year ago", 2147483648, kNow.Add(-24h * 365), false},
      {"interval of 2^31 minutes, never ran", 2147483648, std::nullopt, true},
      {"largest interval, ran 200 years ago", INT64_MAX, kNow.Add(-24h * 365 * 200), false},
      {"interval just beyond countable seconds", INT64_MAX / 60 + 1, kNow.Add(-24h * 365 * 200), false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsDue(Scheduled("b", tc.Interval, tc.Last), kNow), tc.Due) << tc.Name;
}

TEST(Tick, StartsDueBranchesInOrderWithScheduledFlags) {
  Recorder rec;
  int clock_reads = 0;
  std::vector<store::Branch> branches = {
      Scheduled("c-never", 10, std::nullopt),    Scheduled("a-recent", 10, kNow.Add(-5min)),
      Scheduled("b-due", 10, kNow.Add(-10min)),  Scheduled("z-zero", 0, std::nullopt),
      Scheduled("d-negative", -1, std::nullopt), Scheduled("e-old", 1, kNow.Add(-1h)),
  };
  // The loop is never started here, so the one hour period plays no part and tick() runs on this
  // thread. That is also why Calls can be read below without the lock.
  Scheduler s([&]() -> Result<std::vector<store::Branch>> { return branches; }, rec.starter(), 1h,
              [&] {
                ++clock_reads;
                return kNow;
              });
  s.tick();
  EXPECT_EQ(rec.ids(), (std::vector<std::string>{"c-never", "b-due", "e-old"}));
  for (const auto& [id, manual, confirm] : rec.Calls) {
    EXPECT_FALSE(manual) << id;
    EXPECT_TRUE(confirm) << id;
  }
  // One reading serves the whole pass, so all six branches are judged against the same instant.
  EXPECT_EQ(clock_reads, 1);
  // No memory between passes: the same branches are offered again.
  s.tick();
  EXPECT_EQ(rec.size(), 6u);
}

TEST(Tick, ReadErrorSkipsThePassAndNoStarterIsHarmless) {
  Recorder rec;
  bool fail = true;
  Scheduler s(
      [&]() -> Result<std::vector<store::Branch>> {
        // A failed read ends the pass before any starter call. The same scheduler then works
        // normally once fail is cleared, so the error leaves no lasting state.
        if (fail) return Error::New("database is locked");
        return std::vector<store::Branch>{Scheduled("x", 5, std::nullopt)};
      },
      rec.starter(), 1h, [] { return kNow; });
  s.tick();
  EXPECT_EQ(rec.size(), 0u);
  fail = false;
  s.tick();
  EXPECT_EQ(rec.ids(), std::vector<std::string>{"x"});

  Scheduler without_starter(
      [] { return Result<std::vector<store::Branch>>(std::vector<store::Branch>{Scheduled("x", 5, std::nullopt)}); },
      nullptr, 1h, [] { return kNow; });
  without_starter.tick();  // nothing to call, nothing breaks
}

TEST(Tick, AlmostDueBranchStartsAtTheNextPass) {
  Recorder rec;
  // Captured by reference below, so assigning to it moves the scheduler's clock between passes.
  Time now = kNow;
  Scheduler s(
      [&] {
        return Result<std::vector<store::Branch>>(
            std::vector<store::Branch>{Scheduled("hourly", 60, kNow.Add(-(59min + 50s)))});
      },
      rec.starter(), 1h, [&] { return now; });
  s.tick();
  EXPECT_EQ(rec.size(), 0u);
  // The branch last ran 59m50s before kNow, so it becomes due once the clock has moved ten seconds
  // or more.
  now = now.Add(kTickPeriod);  // the next pass, one period later
  s.tick();
  EXPECT_EQ(rec.ids(), std::vector<std::string>{"hourly"});
}

TEST(Loop, NothingStartsAtStart) {
  std::atomic<int> reads{0};
  Recorder rec;
  {
    Scheduler s(
        [&] {
          reads++;
          return Result<std::vector<store::Branch>>(std::vector<store::Branch>{Scheduled("n", 1, std::nullopt)});
        },
        rec.starter(), 1h, [] { return kNow; });
    // The first pass comes only after a full period. With one hour to wait, any read counted
    // before Stop would mean a pass at start.
    s.Start();
    EXPECT_TRUE(s.Running());
    s.Stop();
    EXPECT_FALSE(s.Running());
  }  // destruction waits for the loop to return
  EXPECT_EQ(reads.load(), 0);
  EXPECT_EQ(rec.size(), 0u);
}

TEST(Loop, PassesRepeatOnTheLoopThreadOnly) {
  Recorder rec;
  std::mutex mu;
  std::set<std::thread::id> threads;
  Scheduler s(
      [&] {
        std::lock_guard<std::mutex> l(mu);
        threads.insert(std::this_thread::get_id());
        return Result<std::vector<store::Branch>>(std::vector<store::Branch>{Scheduled("never-ran", 30, std::nullopt)});
      },
      rec.starter(), 5ms, [] { return kNow; });
  s.Start();
  s.Start();  // already running: no second loop
  // Twenty calls take several periods, which gives a second loop time to show up as a second
  // thread id.
  ASSERT_TRUE(rec.WaitFor(20));
  s.Stop();
  s.Stop();  // harmless
  // Stop can return while a pass is still under way, so the set is read under its lock.
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Loop, StopEndsPassesAndStartBeginsAgain) {
  Recorder rec;
  Scheduler s(
      [] { return Result<std::vector<store::Branch>>(std::vector<store::Branch>{Scheduled("b", 1, std::nullopt)}); },
      rec.starter(), 5ms, [] { return kNow; });
  s.Start();
  ASSERT_TRUE(rec.WaitFor(3));
  s.Stop();
  // A pass already under way may still finish; after that nothing more.
  const size_t after_stop = rec.size();
  std::this_thread::sleep_for(200ms);  // forty periods
  // One branch gives at most one call per pass, so the pass that was under way can add one call
  // and no more.
  EXPECT_LE(rec.size(), after_stop + 1);
  const size_t settled = rec.size();

  s.Start();
  ASSERT_TRUE(rec.WaitFor(settled + 3));
  EXPECT_TRUE(s.Running());
}

TEST(Loop, DestroyingARunningSchedulerStopsIt) {
  Recorder rec;
  auto s = std::make_unique<Scheduler>(
      [] { return Result<std::vector<store::Branch>>(std::vector<store::Branch>{Scheduled("b", 1, std::nullopt)}); },
      rec.starter(), 1ms, [] { return kNow; });
  s->Start();
  ASSERT_TRUE(rec.WaitFor(2));
  s.reset();  // must not hang, and no pass runs after this returns
  // Taken after the destructor returned; fifty periods later the count must be the same.
  const size_t n = rec.size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec.size(), n);
}

// The real construction reads the store.
TEST(WithStore, StartsTheDueActiveBranches) {
  // mkdtemp writes the final name into this buffer, so it must be a writable array.
  char tmpl[] = "/tmp/qs-sched-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    auto opened = store::Store::Open(dir + "/backup.db");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto& st = *opened;

    auto make = [&](const std::string& name, bool enabled, int interval) {
      auto job = st->CreateJob("/src/" + name, "/dst", "", "/dst/" + name, name);
      EXPECT_TRUE(job.ok()) << job.error().message();
      store::Branch b = job->Branches.at(0);
      b.ScheduleEnabled = enabled;
      b.ScheduleIntervalMin = interval;
      EXPECT_FALSE(st->UpdateBranch(b));
      return b.ID;
    };
    const std::string never_ran = make("never", true, 60);
    const std::string just_ran = make("recent", true, 60);
    make("off", false, 60);
    make("zero", true, 0);
    // Records a run at the current time, which keeps this branch from being due for its 60
    // minutes.
    ASSERT_FALSE(st->UpdateBranchRunStats(just_ran, store::kRunSuccess, ""));

    Recorder rec;
    auto s = Scheduler::New(st.get(), rec.starter());
    EXPECT_FALSE(s->Running());
    s->tick();
    // The other three drop out: one has just run, one has its schedule off and one has interval
    // zero.
    EXPECT_EQ(rec.ids(), std::vector<std::string>{never_ran});
    ASSERT_EQ(rec.Calls.size(), 1u);
    EXPECT_FALSE(std::get<1>(rec.Calls[0]));
    EXPECT_TRUE(std::get<2>(rec.Calls[0]));

    // A closed store makes the pass do nothing.
    ASSERT_FALSE(st->Close());
    s->tick();
    EXPECT_EQ(rec.size(), 1u);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qs::scheduler
