#include "scheduler/rules.h"

#include <time.h>

#include <climits>
#include <vector>

namespace qs::scheduler {

namespace {

constexpr int64_t kDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Date {
  int64_t Year;
  int Month;
  int Day;
};

Date CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

// 0 Sunday ... 6 Saturday (1970-01-01 was a Thursday).
int WeekdayOfDays(int64_t days) { return static_cast<int>(((days % 7) + 11) % 7); }

// The zone's offset from UTC at the instant t, in seconds.
int64_t OffsetAt(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return 0;
  return tm.tm_gmtoff;
}

}  // namespace

Rule RuleOf(const store::Branch& b) {
  Rule r;
  r.Kind = b.ScheduleKind;
  r.IntervalMin = b.ScheduleIntervalMin;
  r.TimeOfDay = b.ScheduleTime;
  r.Weekdays = b.ScheduleWeekdays & 0x7f;
  if (r.Kind == store::kScheduleDaily) {
    r.Weekdays = 0x7f;
  } else if (r.Kind == store::kScheduleWeekly) {
    r.Weekdays &= -r.Weekdays;  // the first day chosen
  } else if (r.Kind != store::kScheduleWeekdays && r.Kind != store::kScheduleWeekly) {
    r.Kind = store::kScheduleInterval;
  }
  if (r.TimeOfDay < 0 || r.TimeOfDay >= 24 * 60) r.TimeOfDay = 0;
  return r;
}

Time LocalSlot(int year, int month, int day, int minute_of_day) {
  // The wall-clock reading as if it were UTC; the real instant is that minus
  // the offset in force, which is one of the offsets a day either side.
  const int64_t naive = DaysFromCivil(year, month, day) * kDay + int64_t{minute_of_day} * 60;
  const int64_t before = OffsetAt(naive - kDay);
  const int64_t after = OffsetAt(naive + kDay);
  std::optional<int64_t> best;
  for (int64_t offset : {before, after}) {
    const int64_t t = naive - offset;
    if (OffsetAt(t) == offset && (!best || t < *best)) best = t;
  }
  if (best) return Time::FromUnix(*best);
  // The clock skips this reading: the first instant on the later offset,
  // between the reading taken on the later offset (before the change) and on
  // the earlier one (after it).
  int64_t lo = naive - std::max(before, after);
  int64_t hi = naive - std::min(before, after);
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (OffsetAt(mid) == after) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return Time::FromUnix(hi);
}

std::optional<Time> NextRun(const Rule& rule, const std::optional<Time>& last, const Time& since) {
  if (rule.Kind == store::kScheduleInterval) {
    if (rule.IntervalMin <= 0) return std::nullopt;
    if (!last) return since;
    // An interval beyond what a time can count never falls due.
    if (rule.IntervalMin > (INT64_MAX / 60) / 2) return std::nullopt;
    const int64_t seconds = rule.IntervalMin * 60;
    if (last->Unix() > INT64_MAX / 2 - seconds) return std::nullopt;
    return Time::FromUnix(last->Unix() + seconds, last->Nanos());
  }
  if ((rule.Weekdays & 0x7f) == 0) return std::nullopt;
  const Time base = last ? *last : since;
  time_t tt = static_cast<time_t>(base.Unix());
  struct tm tm {};
  if (!localtime_r(&tt, &tm)) return std::nullopt;
  const int64_t today = DaysFromCivil(int64_t{tm.tm_year} + 1900, tm.tm_mon + 1, tm.tm_mday);
  // Today's slot may still be ahead; a week and a day reach every weekday's.
  for (int64_t k = 0; k <= 8; ++k) {
    const int64_t days = today + k;
    if (!(rule.Weekdays & (1 << WeekdayOfDays(days)))) continue;
    const Date d = CivilFromDays(days);
    const Time slot = LocalSlot(static_cast<int>(d.Year), d.Month, d.Day, rule.TimeOfDay);
    if (base < slot) return slot;
  }
  return std::nullopt;
}

}  // namespace qs::scheduler
