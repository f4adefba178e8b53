// Schedule rules: when a branch is next due.
//
// A rule is "every N minutes" (counted from the last run) or a local time of
// day on a set of weekdays ("daily" is every day, "weekly" one day, "weekdays"
// the days chosen). Local times follow the process's time zone (the TZ
// variable, else /etc/localtime) through localtime_r, so daylight-saving
// changes are taken as the zone database has them:
//   - a time that does not exist on a day (the clock jumps over it) falls
//     due once, at the first valid moment after the jump;
//   - a time that exists twice on a day (the clock goes back) falls due once,
//     at its first occurrence.
//
// A slot missed while the program was not running or the machine slept is
// not repeated: the next run is the first slot after the last run, so any
// number of missed slots gives one run, at once, and the slot after it is
// counted from that run.
//
// Pure functions of their arguments and the time zone; safe from any thread
// as long as nothing changes TZ meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/time.h"
#include "store/models.h"

namespace qs::scheduler {

// The schedule of one branch.
struct Rule {
  std::string Kind = store::kScheduleInterval;  // store::kSchedule*
  int64_t IntervalMin = 0;                      // kScheduleInterval only
  int TimeOfDay = 0;                            // minutes after local midnight, 0-1439
  int Weekdays = 0;                             // bit 0 Sunday ... bit 6 Saturday
};

// The rule a branch holds. A calendar rule without any day runs on none; an
// unknown kind reads as "every N minutes".
Rule RuleOf(const store::Branch& b);

// The first time the rule falls due after `last` (the start of the last run):
// last + interval for "every N minutes", else the first local slot strictly
// after last. Without a last run an interval rule is due at `since` itself
// (at once) and a calendar rule at its first slot after `since` (the branch's
// creation). Absent when the rule never falls due (interval 0 or less, or no
// weekday chosen).
std::optional<Time> NextRun(const Rule& rule, const std::optional<Time>& last, const Time& since);

// The moment the local wall clock of the process's zone first shows the given
// date and minute of day, or, when the clock skips that minute, the first
// moment after the skip. Month 1-12, day 1-31.
Time LocalSlot(int year, int month, int day, int minute_of_day);

}  // namespace qs::scheduler
