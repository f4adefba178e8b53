// Keeping history: when a version is due, the mass-change guard, and the
// thinning rules, as tables of cases.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/keep_history.h"

using namespace qs;
using namespace qs::app;

namespace {

// Wednesday 31 December 2026, 12:00 UTC.
const Time kNow = ParseTime("2026-12-31T12:00:00Z");

// The product is cut to whole seconds, so fractions of an hour work: 0.5 gives 11:30. A negative
// argument gives a time after kNow, as -0.5 gives 12:30, which the cases for a clock put back rely
// on.
Time HoursAgo(double hours) { return kNow.Add(std::chrono::seconds(static_cast<int64_t>(-hours * 3600))); }

// The limit is inclusive: a daily version is due at exactly 24 hours and not yet at 23.9.
TEST(KeepHistoryTest, FreezeDueByPeriod) {
  struct Case {
    const char* Period;
    std::optional<double> NewestHoursAgo;  // absent: no automatic version yet
    bool Due;
  };
  const Case cases[] = {
      {"run", 0.01, true},
      {"daily", std::nullopt, true},
      {"daily", 23.9, false},
      {"daily", 24, true},
      {"hourly", 0.98, false},
      {"hourly", 1.02, true},
      {"weekly", 24 * 6.9, false},
      {"weekly", 24 * 7, true},
      // The clock was put back below the newest version: due, never stuck.
      {"daily", -5, true},
      {"weekly", -0.5, true},
  };
  for (const Case& c : cases) {
    // Stays empty for a case without an age, so FreezeDue sees "no automatic version yet" and not
    // some very old time.
    std::optional<Time> newest;
    if (c.NewestHoursAgo) newest = HoursAgo(*c.NewestHoursAgo);
    EXPECT_EQ(FreezeDue(c.Period, newest, kNow), c.Due)
        << c.Period << " " << (c.NewestHoursAgo ? *c.NewestHoursAgo : -1);
  }
}

// Builds only what CountMassChange needs. Unchanged files are a bare count in SkipCount, the
// others are items. Added and replaced files are both "copy" items and differ only in their
// reason, "missing" or "size_or_mtime", so a count that looked at the action alone would take new
// files for changed ones.
backup::Plan PlanOf(int64_t unchanged, int64_t replaced, int64_t deleted, int64_t added) {
  backup::Plan p;
  p.SkipCount = unchanged;
  for (int64_t i = 0; i < added; ++i) p.Items.push_back({"copy", "new" + std::to_string(i), 1, "missing"});
  for (int64_t i = 0; i < replaced; ++i) p.Items.push_back({"copy", "r" + std::to_string(i), 1, "size_or_mtime"});
  for (int64_t i = 0; i < deleted; ++i) p.Items.push_back({"delete", "d" + std::to_string(i), 0, "not_in_source"});
  return p;
}

// The share is replaced plus deleted files over the files already backed up. With 539 unchanged
// and 61 replaced it is 61 of 600, about 10.2%, and the guard trips; 60 of 600 is exactly 10% and
// does not.
TEST(KeepHistoryTest, MassChangeGuard) {
  struct Case {
    int64_t Unchanged, Replaced, Deleted, Added;
    // Both limits must be met: the share has to be above Percent, and a change of fewer than
    // MinFiles files passes whatever its share.
    int Percent, MinFiles;
    bool Guarded;
  };
  // The last row, all zeros, also covers an empty backup, where there is no total to take a share
  // of.
  const Case cases[] = {
      {400, 0, 100, 0, 10, 50, true},                               // a fifth deleted
      {400, 100, 0, 0, 10, 50, true},                               // a fifth replaced (an encrypted folder)
      {400, 30, 30, 0, 10, 50, true},                               // both count together
      {60, 0, 40, 0, 10, 50, false},                                // 40%, but fewer than 50 files
      {545, 55, 0, 0, 10, 50, false},                               // 9.2%
      {100, 0, 0, 5000, 10, 50, false},                             // new files replace nothing
      {540, 60, 0, 0, 10, 50, false},                               // exactly 10% is not more than 10%
      {539, 61, 0, 0, 10, 50, true},    {0, 0, 0, 0, 0, 0, false},  // nothing changes
  };
  for (const Case& c : cases) {
    MassChange m = CountMassChange(PlanOf(c.Unchanged, c.Replaced, c.Deleted, c.Added), c.Percent, c.MinFiles);
    EXPECT_EQ(m.Guarded, c.Guarded) << c.Unchanged << "/" << c.Replaced << "/" << c.Deleted << "/" << c.Added;
    EXPECT_EQ(m.Changed, c.Replaced + c.Deleted);
    // Added files are left out of the total as well, so 5000 new files beside 100 unchanged ones
    // still give 100.
    EXPECT_EQ(m.BackedUp, c.Unchanged + c.Replaced + c.Deleted);
  }
}

// The defaults describe an automatic version of unknown size, so the table of time rules needs to
// give just an ID and a time.
struct V {
  const char* ID;
  const char* At;  // RFC 3339, UTC
  bool Automatic = true;
  int64_t OwnBytes = -1;
};

// Runs Thin at the fixed kNow and keys the answers by ID, so the order of its decisions does not
// matter. The default of -1 means the free space is unknown.
std::map<std::string, std::string> RulesKept(const std::vector<V>& list, const ThinRules& rules,
                                             int64_t free_bytes = -1) {
  std::vector<VersionAt> versions;
  for (const V& v : list) versions.push_back({v.ID, ParseTime(v.At), v.Automatic, v.OwnBytes});
  std::map<std::string, std::string> out;
  for (const ThinDecision& d : Thin(versions, rules, kNow, free_bytes)) {
    // A kept version reads as its rule and the first day of its bucket, cut from the front of the
    // timestamp: a weekly one shows its Monday, a monthly one the first of the month. A removed
    // version shows the bare rule.
    out[d.ID] = d.Keep ? d.Rule + " " + d.Bucket.UTC().FormatSeconds().substr(0, 10) : d.Rule;
  }
  return out;
}

// In order: hours in which every version stays, then days, weeks and months that keep one each,
// then the gigabytes to hold free, where 0 asks for none.
const ThinRules kDefaults{24, 30, 26, 24, 0};

// The newest automatic version is reported as "newest" even where a time rule covers it too.
// Months go by the calendar: a rule of 2 on 31 December reaches 30 November but not 31 October.
TEST(KeepHistoryTest, ThinningTable) {
  struct Case {
    const char* Name;
    ThinRules Rules;
    std::vector<V> Versions;  // in any order
    std::map<std::string, std::string> Want;
  };
  const std::vector<Case> cases = {
      {"the last day whole, then the newest of each day",
       kDefaults,
       {{"a", "2026-12-31T11:00:00Z"},
        {"b", "2026-12-31T01:00:00Z"},
        {"c", "2026-12-30T11:30:00Z"},  // 24.5 hours ago: the newest of 30 Dec
        {"d", "2026-12-30T10:00:00Z"},
        {"e", "2026-12-29T08:00:00Z"}},
       {{"a", "newest 2026-12-31"},
        {"b", "recent 2026-12-31"},
        {"c", "daily 2026-12-30"},
        {"d", "removed"},
        {"e", "daily 2026-12-29"}}},
      {"beyond 30 days the newest of each week (from Monday), then of each month",
       kDefaults,
       {{"n", "2026-12-31T10:00:00Z"},
        {"sat", "2026-11-21T09:00:00Z"},  // week of Monday 16 November
        {"fri", "2026-11-20T09:00:00Z"},
        {"mon", "2026-11-16T09:00:00Z"},
        {"sun", "2026-11-15T09:00:00Z"},   // the week before
        {"jan", "2026-01-10T09:00:00Z"},   // beyond 26 weeks: monthly
        {"jan2", "2026-01-05T09:00:00Z"},  // not the newest of January
        {"old", "2024-12-15T09:00:00Z"},   // beyond 24 months
        {"hand", "2020-05-05T09:00:00Z", false}},
       {{"n", "newest 2026-12-31"},
        {"sat", "weekly 2026-11-16"},
        {"fri", "removed"},
        {"mon", "removed"},
        {"sun", "weekly 2026-11-09"},
        {"jan", "monthly 2026-01-01"},
        {"jan2", "removed"},
        {"old", "removed"},
        {"hand", "manual 2020-05-05"}}},
      {"no rule at all keeps the newest automatic version and the manual ones",
       {0, 0, 0, 0, 0},
       {{"x", "2026-12-31T11:59:00Z"}, {"y", "2026-12-31T11:58:00Z"}, {"m", "2026-12-31T11:00:00Z", false}},
       {{"x", "newest 2026-12-31"}, {"y", "removed"}, {"m", "manual 2026-12-31"}}},
      {"a month rule alone, across the turn of the year",
       {0, 0, 0, 2, 0},
       {{"dec", "2026-12-02T00:00:00Z"}, {"nov", "2026-11-30T23:00:00Z"}, {"oct", "2026-10-31T00:00:00Z"}},
       {{"dec", "newest 2026-12-02"}, {"nov", "monthly 2026-11-01"}, {"oct", "removed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Whole maps are compared, so a version missing from the decisions fails the case too.
    EXPECT_EQ(RulesKept(c.Versions, c.Rules), c.Want);
  }
}

TEST(KeepHistoryTest, FreeSpaceRemovesTheOldestAutomaticFirstNeverTheNewestNorManual) {
  constexpr int64_t kGB = 1LL << 30;
  const std::vector<V> versions = {{"a", "2026-12-31T11:00:00Z", true, kGB},
                                   {"b", "2026-12-31T10:00:00Z", true, kGB},
                                   {"c", "2026-12-31T09:00:00Z", true, kGB},
                                   {"d", "2026-12-31T08:00:00Z", true, kGB},
                                   {"m", "2026-12-31T07:00:00Z", false, 5 * kGB}};
  // All four automatic versions are under 24 hours old, so the time rules would keep each of them
  // and a removal here can only come from the space rule.
  const ThinRules rules{24, 30, 26, 24, 3};
  // 1 GB free, 3 wanted: the two oldest automatic versions go.
  auto kept = RulesKept(versions, rules, kGB);
  // Removing d brings 1 GB free to 2 and removing c brings it to 3, which meets the goal, so b
  // stays.
  EXPECT_EQ(kept["d"], "space");
  EXPECT_EQ(kept["c"], "space");
  EXPECT_EQ(kept["b"], "recent 2026-12-31");
  EXPECT_EQ(kept["a"], "newest 2026-12-31");
  EXPECT_EQ(kept["m"], "manual 2026-12-31");
  // No room to be had: everything but the newest automatic and the manual one.
  kept = RulesKept(versions, {24, 30, 26, 24, 100}, 0);
  EXPECT_EQ(kept["a"], "newest 2026-12-31");
  EXPECT_EQ(kept["b"], "space");
  EXPECT_EQ(kept["m"], "manual 2026-12-31");
  // Enough free space, or unknown: the rules of time alone.
  EXPECT_EQ(RulesKept(versions, rules, 3 * kGB)["d"], "recent 2026-12-31");
  // With -1 the space rule is not applied, although 3 GB are asked for.
  EXPECT_EQ(RulesKept(versions, rules, -1)["d"], "recent 2026-12-31");
  // Sizes unknown: one version per pass, the oldest.
  std::vector<V> unknown = versions;
  for (V& v : unknown) v.OwnBytes = -1;
  kept = RulesKept(unknown, rules, 0);
  EXPECT_EQ(kept["d"], "space");
  EXPECT_EQ(kept["c"], "recent 2026-12-31");
}

// The same instants must fall into different days when their offset changes.
TEST(KeepHistoryTest, DaysAreCountedInTheVersionsZone) {
  // 22:30 UTC on 30 December is 00:30 on 31 December at UTC+2.
  for (int32_t offset : {0, 7200}) {
    SCOPED_TRACE(offset);
    std::vector<VersionAt> versions = {
        {"x", ParseTime("2026-12-30T22:30:00Z").WithOffset(offset), true, -1},
        {"y", ParseTime("2026-12-30T21:00:00Z").WithOffset(offset), true, -1},
        {"newest", ParseTime("2026-12-31T11:00:00Z").WithOffset(offset), true, -1},
    };
    std::map<std::string, std::string> got;
    // Only the day rule is on. At offset 0, x and y share 30 December and the later x wins. At
    // 7200, x moves to 31 December, whose newest version is already kept, and y at 23:00 is alone
    // on 30 December.
    for (const ThinDecision& d : Thin(versions, {0, 30, 0, 0, 0}, kNow)) got[d.ID] = d.Rule;
    EXPECT_EQ(got["newest"], kKeepNewest);
    EXPECT_EQ(got["x"], offset == 0 ? kKeepDaily : kRemoveRules);
    EXPECT_EQ(got["y"], offset == 0 ? kRemoveRules : kKeepDaily);
  }
}

}  // namespace
