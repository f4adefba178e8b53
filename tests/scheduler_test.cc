/*
 * Checks when the scheduler considers a branch due and how its passes behave. One group of tests
 * calls IsDue, NextRunOf and LocalSlot directly. Another builds a Scheduler from injected parts (a
 * branch reader, a starter, a period and a clock) and calls tick() by hand, so a pass runs on the
 * test's own thread at a chosen time. The Loop tests start the real thread with short periods and
 * wait on a Recorder, which collects starter calls under a lock. One test goes through a real
 * store in a temporary folder, and the clock-rule tests change the process's time zone while they
 * run.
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

// Leaves ScheduleKind at its default, so the branch follows ScheduleIntervalMin unless a test sets
// another kind. An absent last_run means the branch never ran.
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

  // The returned function holds a pointer to this Recorder, so the Recorder must outlive the
  // scheduler. The tests declare it first, which makes it the last to be destroyed.
  Starter starter() {
    return [this](const std::string& id, bool manual, bool confirm) {
      std::lock_guard<std::mutex> l(Mu);
      Calls.emplace_back(id, manual, confirm);
      Cv.notify_all();
    };
  }
  // Returns a copy made under the lock, so the caller can compare it while the loop goes on adding
  // calls.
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
    std::unique_lock<std::mutex> l(Mu);
    // The predicate looks at the total, so calls made before the wait count too and a spurious
    // wake-up does not end it. The result is false if the time runs out first.
    return Cv.wait_for(l, 60s, [&] { return Calls.size() >= n; });
  }
};

// Cases are written as offsets from this fixed instant, so results do not depend on the real
// clock.
const Time kNow = Time::FromUnix(1765780000);

TEST(IsDue, Boundaries) {
  struct Case {
    std::string Name;
    int64_t Interval;
    std::optional<Time> Last;
    bool Due;
  };
  // The boundary is inclusive: 60 minutes after the last run is due, one nanosecond less is not.
  // The large values guard the arithmetic. A signed 64-bit count of nanoseconds ends near 153.7
  // million minutes, so 400000000 would overflow it. 4294967301 is 2^32 + 5 and would shrink to 5
  // in 32 bits, making a run ten minutes ago look due. INT64_MAX / 60 + 1 overflows as soon as it
  // is turned into seconds.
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
  // The loop is not started here, so the one-hour period plays no part and passes come from the
  // tick() calls alone.
  Scheduler s([&]() -> Result<std::vector<store::Branch>> { return branches; }, rec.starter(), 1h,
              [&] {
                ++clock_reads;
                return kNow;
              });
  s.tick();
  // The order is that of the branch list, not of the names or of how long each branch has been
  // overdue.
  EXPECT_EQ(rec.ids(), (std::vector<std::string>{"c-never", "b-due", "e-old"}));
  // Calls can be read without the lock because tick() ran the starter on this thread and has
  // returned.
  for (const auto& [id, manual, confirm] : rec.Calls) {
    EXPECT_FALSE(manual) << id;
    EXPECT_TRUE(confirm) << id;
  }
  // One clock reading serves the whole pass, so all six branches are judged against the same
  // instant.
  EXPECT_EQ(clock_reads, 1);
  // No memory between passes: the same branches are offered again.
  s.tick();
  // Three starts in each of two passes. The recorder does not touch LastRunAt, so the three due
  // branches stay due; in real use the recorded run is what stops a repeat.
  EXPECT_EQ(rec.size(), 6u);
}

TEST(Tick, ReadErrorSkipsThePassAndNoStarterIsHarmless) {
  Recorder rec;
  bool fail = true;
  // The reader sees fail by reference, so changing it between ticks turns the same scheduler from
  // a failing read to a good one.
  Scheduler s(
      [&]() -> Result<std::vector<store::Branch>> {
        if (fail) return Error::New("database is locked");
        return std::vector<store::Branch>{Scheduled("x", 5, std::nullopt)};
      },
      rec.starter(), 1h, [] { return kNow; });
  s.tick();
  EXPECT_EQ(rec.size(), 0u);
  fail = false;
  s.tick();
  // The failed pass leaves nothing behind that blocks the next one.
  EXPECT_EQ(rec.ids(), std::vector<std::string>{"x"});

  Scheduler without_starter(
      [] { return Result<std::vector<store::Branch>>(std::vector<store::Branch>{Scheduled("x", 5, std::nullopt)}); },
      nullptr, 1h, [] { return kNow; });
  without_starter.tick();  // nothing to call, nothing breaks
}

TEST(Tick, AlmostDueBranchStartsAtTheNextPass) {
  Recorder rec;
  Time now = kNow;
  // The last run stays fixed at 59m50s before kNow while the clock variable moves. The branch
  // lacks ten seconds at the first pass, so the second finds it due as long as kTickPeriod is at
  // least that long.
  Scheduler s(
      [&] {
        return Result<std::vector<store::Branch>>(
            std::vector<store::Branch>{Scheduled("hourly", 60, kNow.Add(-(59min + 50s)))});
      },
      rec.starter(), 1h, [&] { return now; });
  s.tick();
  EXPECT_EQ(rec.size(), 0u);
  now = now.Add(kTickPeriod);  // the next pass, one period later
  s.tick();
  EXPECT_EQ(rec.ids(), std::vector<std::string>{"hourly"});
}

TEST(Loop, NothingStartsAtStart) {
  // Atomic because the reader would run on the loop thread.
  std::atomic<int> reads{0};
  Recorder rec;
  {
    // The branch never ran and would start in any pass, so zero reads show that the loop waits a
    // full period before its first one. The counters are checked after the inner scope, when the
    // loop thread can no longer change them.
    Scheduler s(
        [&] {
          reads++;
          return Result<std::vector<store::Branch>>(std::vector<store::Branch>{Scheduled("n", 1, std::nullopt)});
        },
        rec.starter(), 1h, [] { return kNow; });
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
  // Declared after rec, mu and threads because its callbacks refer to them. It is destroyed first,
  // also when an ASSERT leaves the test early.
  Scheduler s(
      [&] {
        std::lock_guard<std::mutex> l(mu);
        threads.insert(std::this_thread::get_id());
        return Result<std::vector<store::Branch>>(std::vector<store::Branch>{Scheduled("never-ran", 30, std::nullopt)});
      },
      rec.starter(), 5ms, [] { return kNow; });
  s.Start();
  s.Start();  // already running: no second loop
  // The branch has no last run and gets none, so each pass makes exactly one call: 20 calls mean
  // 20 passes.
  ASSERT_TRUE(rec.WaitFor(20));
  s.Stop();
  s.Stop();  // harmless
  // Stop() does not wait for a pass under way, so the set may still be written to and needs the
  // lock.
  std::lock_guard<std::mutex> l(mu);
  // A second loop from the repeated Start() would have added its own thread id.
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
  // The extra one allows for a pass that was under way when after_stop was read.
  EXPECT_LE(rec.size(), after_stop + 1);
  // Counted again after the pause, so a late call from the first loop is not taken for one from
  // the second.
  const size_t settled = rec.size();

  s.Start();
  // Three calls beyond the settled count can only come from the restarted loop. The test ends with
  // it running and leaves stopping it to the destructor.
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
  // Read after reset() has returned, so unlike after Stop() no allowance for a late pass is
  // needed: the count must stay exactly the same.
  const size_t n = rec.size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec.size(), n);
}

// The real construction reads the store.
TEST(WithStore, StartsTheDueActiveBranches) {
  // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/qs-sched-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  {
    // The inner scope ends the lives of the scheduler, the recorder and the store, in that order,
    // before the folder under them is deleted.
    auto opened = store::Store::Open(dir + "/backup.db");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto& st = *opened;

    // Creates a job and rewrites the schedule of its first branch. UpdateBranch returns an error
    // value that tests false on success, hence EXPECT_FALSE.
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
    // Recording a run gives this branch a last run of just now, so its 60-minute interval has not
    // passed.
    ASSERT_FALSE(st->UpdateBranchRunStats(just_ran, store::kRunSuccess, ""));

    Recorder rec;
    // No clock is passed in here, so the cases are chosen to be far from any boundary: one never
    // ran, one ran a moment ago.
    auto s = Scheduler::New(st.get(), rec.starter());
    EXPECT_FALSE(s->Running());
    s->tick();
    // The other three are held back for different reasons: too recent, schedule off, and interval
    // zero.
    EXPECT_EQ(rec.ids(), std::vector<std::string>{never_ran});
    ASSERT_EQ(rec.Calls.size(), 1u);
    EXPECT_FALSE(std::get<1>(rec.Calls[0]));
    EXPECT_TRUE(std::get<2>(rec.Calls[0]));

    // A closed store makes the pass do nothing.
    ASSERT_FALSE(st->Close());
    s->tick();
    // The first branch has still no recorded run and would be started again if the read had
    // worked, so an unchanged count shows that the pass stopped at the error.
    EXPECT_EQ(rec.size(), 1u);
  }
  std::filesystem::remove_all(dir);
}

// ---- schedules by the clock ----

// Sets the process's time zone for the life of the value, then restores it.
class ZoneScope {
 public:
  // TZ belongs to the whole process, and tzset() makes the C library take up the new value. Use
  // this only while no other thread reads the environment or converts local times.
  explicit ZoneScope(const std::string& zone) {
    // Copied into a string because the setenv below may invalidate the pointer from getenv.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone.c_str(), 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Absent when TZ was not set at all, in which case the destructor removes it again instead of
  // setting a value.
  std::optional<std::string> old_;
};

// A text that does not parse marks the test as failed but does not stop it; the returned time is
// then meaningless.
Time At(const std::string& text) {
  bool ok = false;
  Time t = ParseTime(text, &ok);
  EXPECT_TRUE(ok) << text;
  return t;
}

// One bit per weekday starting with Sunday as bit 0, so Wednesday is 1 << 3 = 8. Monday to Friday
// is 2 + 4 + 8 + 16 + 32 = 62 = 0x3e.
constexpr int kSun = 1, kMon = 2, kWed = 8, kFri = 32;
constexpr int kMonToFri = 0x3e;

TEST(Rules, NextRunTable) {
  struct Case {
    std::string Name;
    std::string Zone;
    store::Branch Branch;
    std::optional<std::string> Last;  // UTC; absent: never ran (created at kCreated)
    std::string Now;
    std::optional<std::string> Next;  // absent: never due
    bool Due;
  };
  // ScheduleTime is in minutes after local midnight: 20:00 becomes 1200. The creation time matters
  // when there is no last run: 21:00 UTC on 9 January is past that day's 20:00 slot in London, so
  // the first slot is on the 10th.
  auto branch = [](const std::string& kind, int hour, int minute, int weekdays = 0) {
    store::Branch b;
    b.ScheduleKind = kind;
    b.ScheduleTime = hour * 60 + minute;
    b.ScheduleWeekdays = weekdays;
    b.ScheduleIntervalMin = 60;
    b.CreatedAt = ParseTime("2026-01-09T21:00:00Z");
    return b;
  };
  const std::string daily = store::kScheduleDaily, weekdays = store::kScheduleWeekdays, weekly = store::kScheduleWeekly;
  // Next is the first slot after the last run, not after Now, so it may lie in the past. In the
  // case of the missed nights it is 1 June 23:00 UTC while Now is 5 June, which is why the branch
  // is due. Of several days a weekly rule uses just the first: Monday and Wednesday after a run on
  // Monday 5 January gives Monday the 12th, not Wednesday the 7th.
  const std::vector<Case> cases = {
      // Asia/Jerusalem: 2026-03-27 02:00 IST becomes 03:00 IDT; 2026-10-25 02:00 IDT becomes 01:00 IST.
      {"jerusalem: 02:30 that does not exist runs at 03:00", "Asia/Jerusalem", branch(daily, 2, 30),
       "2026-03-26T00:30:00Z", "2026-03-26T12:00:00Z", "2026-03-27T00:00:00Z", false},
      {"jerusalem: the day after the skip is 02:30 again", "Asia/Jerusalem", branch(daily, 2, 30),
       "2026-03-27T00:00:00Z", "2026-03-27T00:00:30Z", "2026-03-27T23:30:00Z", false},
      {"jerusalem: 02:00 on the day of the skip is 03:00", "Asia/Jerusalem", branch(daily, 2, 0),
       "2026-03-26T00:00:00Z", "2026-03-27T00:00:10Z", "2026-03-27T00:00:00Z", true},
      {"jerusalem: a doubled 01:30 runs at its first occurrence", "Asia/Jerusalem", branch(daily, 1, 30),
       "2026-10-23T22:30:00Z", "2026-10-24T22:30:00Z", "2026-10-24T22:30:00Z", true},
      {"jerusalem: and not again an hour later", "Asia/Jerusalem", branch(daily, 1, 30), "2026-10-24T22:30:00Z",
       "2026-10-24T23:30:00Z", "2026-10-25T23:30:00Z", false},
      {"jerusalem: Fridays at 09:00 across the change", "Asia/Jerusalem", branch(weekdays, 9, 0, kFri),
       "2026-03-20T07:00:00Z", "2026-03-27T05:59:59Z", "2026-03-27T06:00:00Z", false},
      // Europe/London: 2026-03-29 01:00 GMT becomes 02:00 BST; 2026-10-25 02:00 BST becomes 01:00 GMT.
      {"london: 01:30 that does not exist runs at 02:00 BST", "Europe/London", branch(daily, 1, 30),
       "2026-03-28T01:30:00Z", "2026-03-29T01:00:00Z", "2026-03-29T01:00:00Z", true},
      {"london: a doubled 01:30 runs once, in summer time", "Europe/London", branch(daily, 1, 30),
       "2026-10-24T00:30:00Z", "2026-10-25T00:30:00Z", "2026-10-25T00:30:00Z", true},
      {"london: the second 01:30 is not a slot", "Europe/London", branch(daily, 1, 30), "2026-10-25T00:30:00Z",
       "2026-10-25T01:30:00Z", "2026-10-26T01:30:00Z", false},
      {"london: Sunday noon on the day clocks go forward", "Europe/London", branch(weekly, 12, 0, kSun),
       "2026-03-28T12:00:00Z", "2026-03-29T10:59:00Z", "2026-03-29T11:00:00Z", false},
      {"london: weekly keeps the first day chosen", "Europe/London", branch(weekly, 12, 0, kMon | kWed),
       "2026-01-05T12:00:00Z", "2026-01-07T12:00:00Z", "2026-01-12T12:00:00Z", false},
      {"london: weekdays skip the weekend", "Europe/London", branch(weekdays, 20, 0, kMonToFri), "2026-01-09T20:00:00Z",
       "2026-01-10T20:00:00Z", "2026-01-12T20:00:00Z", false},
      {"london: daily, never ran: the first slot after creation", "Europe/London", branch(daily, 20, 0), std::nullopt,
       "2026-01-09T21:00:30Z", "2026-01-10T20:00:00Z", false},
      {"london: daily, last run before today's slot", "Europe/London", branch(daily, 20, 0), "2026-02-02T19:59:00Z",
       "2026-02-02T20:00:00Z", "2026-02-02T20:00:00Z", true},
      {"london: weekdays with no day chosen never run", "Europe/London", branch(weekdays, 20, 0, 0),
       "2026-02-02T19:59:00Z", "2027-02-02T20:00:00Z", std::nullopt, false},
      {"utc: midnight across the year's end", "UTC", branch(daily, 0, 0), "2026-12-31T23:59:59Z",
       "2027-01-01T00:00:00Z", "2027-01-01T00:00:00Z", true},
      // Missed slots: the machine was off for days; one run, at once.
      {"jerusalem: four missed nights give one due run", "Asia/Jerusalem", branch(daily, 2, 0), "2026-05-31T23:00:00Z",
       "2026-06-05T10:00:00Z", "2026-06-01T23:00:00Z", true},
      {"jerusalem: after that run the next is the coming night", "Asia/Jerusalem", branch(daily, 2, 0),
       "2026-06-05T10:00:00Z", "2026-06-05T10:00:30Z", "2026-06-05T23:00:00Z", false},
      // Every N minutes is counted from the last run and keeps its own rules.
      {"interval: one interval after the last run", "Europe/London", branch(store::kScheduleInterval, 0, 0),
       "2026-03-29T00:30:00Z", "2026-03-29T01:29:59Z", "2026-03-29T01:30:00Z", false},
      {"unknown kind reads as an interval", "Europe/London", branch("fortnightly", 0, 0), "2026-03-29T00:30:00Z",
       "2026-03-29T01:30:00Z", "2026-03-29T01:30:00Z", true},
  };
  for (const auto& tc : cases) {
    // Must be in place before NextRunOf and IsDue, which turn local slots into instants. It is
    // undone at the end of each round, so one case's zone does not reach the next.
    ZoneScope zone(tc.Zone);
    store::Branch b = tc.Branch;
    if (tc.Last) b.LastRunAt = At(*tc.Last);
    std::optional<Time> next = NextRunOf(b);
    if (tc.Next) {
      // ASSERT, because next is dereferenced below; a failure here ends the whole table.
      ASSERT_TRUE(next.has_value()) << tc.Name;
      EXPECT_EQ(next->UTC().Format(), At(*tc.Next).UTC().Format()) << tc.Name;
    } else {
      EXPECT_FALSE(next.has_value()) << tc.Name;
    }
    EXPECT_EQ(IsDue(b, At(tc.Now)), tc.Due) << tc.Name;
  }
}

// The last argument is minutes after local midnight. In March 60 and 119 fall in the skipped hour
// and give the same instant as 120, the moment the clocks change. In October 60 occurs twice and
// the first is taken, so 120 comes two real hours after it.
TEST(Rules, LocalSlotSkipsAndDoublings) {
  ZoneScope zone("Europe/London");
  EXPECT_EQ(LocalSlot(2026, 3, 29, 60).UTC().Format(), "2026-03-29T01:00:00Z");    // 01:00 skipped: 02:00 BST
  EXPECT_EQ(LocalSlot(2026, 3, 29, 119).UTC().Format(), "2026-03-29T01:00:00Z");   // 01:59 skipped too
  EXPECT_EQ(LocalSlot(2026, 3, 29, 120).UTC().Format(), "2026-03-29T01:00:00Z");   // 02:00 BST itself
  EXPECT_EQ(LocalSlot(2026, 3, 29, 59).UTC().Format(), "2026-03-29T00:59:00Z");    // 00:59 GMT
  EXPECT_EQ(LocalSlot(2026, 10, 25, 60).UTC().Format(), "2026-10-25T00:00:00Z");   // first 01:00 (BST)
  EXPECT_EQ(LocalSlot(2026, 10, 25, 120).UTC().Format(), "2026-10-25T02:00:00Z");  // 02:00 GMT
}

// A clock moved on past several slots (a machine that slept for days, or a
// changed clock) gives one run at the next pass, then none until the next
// slot after that run.
TEST(Tick, ClockJumpPastSeveralSlotsStartsOnce) {
  ZoneScope zone("Asia/Jerusalem");
  Recorder rec;
  // 23:00 UTC is 02:00 the next day in Jerusalem summer time, so this last run sits exactly on a
  // slot. The interval of 60 has no effect once the kind is set to daily below.
  store::Branch b = Scheduled("nightly", 60, At("2026-05-31T23:00:00Z"));
  b.ScheduleKind = store::kScheduleDaily;
  b.ScheduleTime = 2 * 60;
  b.CreatedAt = At("2026-01-01T00:00:00Z");
  Time now = At("2026-06-01T10:00:00Z");
  std::mutex mu;
  Scheduler s(
      [&]() -> Result<std::vector<store::Branch>> {
        std::lock_guard<std::mutex> l(mu);
        // Hands out a copy, so the starter can change b while the pass still works on its own
        // list.
        return std::vector<store::Branch>{b};
      },
      [&](const std::string& id, bool manual, bool confirm) {
        rec.starter()(id, manual, confirm);
        std::lock_guard<std::mutex> l(mu);
        b.LastRunAt = now;  // what the run's start records
      },
      1h, [&] { return now; });
  s.tick();
  EXPECT_EQ(rec.size(), 0u);
  now = At("2026-06-05T10:00:00Z");  // four nights later
  s.tick();
  // The first of these two ticks set LastRunAt to 5 June 10:00 UTC, which moves the next slot to
  // 23:00 that evening, so the second finds nothing due.
  s.tick();
  EXPECT_EQ(rec.ids(), std::vector<std::string>{"nightly"});
  EXPECT_EQ(NextRunOf(b)->UTC().Format(), "2026-06-05T23:00:00Z");
  // Turned back by an hour: still nothing until the coming night.
  now = At("2026-06-05T09:00:00Z");
  s.tick();
  now = At("2026-06-05T23:00:00Z");
  // Exactly at the slot counts as due, which gives the second run.
  s.tick();
  EXPECT_EQ(rec.size(), 2u);
}

TEST(Tick, PassHookSeesEveryPassTime) {
  std::vector<Time> seen;
  // With no branches and no starter the hook is still called once per pass, with the time read
  // from the clock.
  Scheduler s([] { return Result<std::vector<store::Branch>>(std::vector<store::Branch>{}); }, nullptr, 1h,
              [] { return kNow; });
  s.SetPassHook([&](const Time& now) { seen.push_back(now); });
  s.tick();
  s.tick();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], kNow);
}

}  // namespace
}  // namespace qs::scheduler
