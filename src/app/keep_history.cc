/*
 * Works out when a new history version is due, whether a backup plan changes suspiciously much,
 * and which versions thinning keeps or removes. Nothing here deletes or reads a clock: callers
 * pass in the time, the plan and the free space, and get decisions back. Form values are checked
 * and written to a branch by ApplyHistoryForm, RulesOf takes the thinning limits from it, and Thin
 * applies them using the day, week and month numbers of the helpers below. Each decision carries
 * the rule that settled it, which ToJson passes on.
 */
#include "app/keep_history.h"

#include <algorithm>
#include <chrono>

namespace qs::app {

namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kDaySec = 24 * kHour;

// Whole days since 1970-01-01 in the time's own zone.
int64_t DayIndex(const Time& t) {
  int64_t local = t.Unix() + t.OffsetSeconds();
  // Division in C++ rounds toward zero, so negative times are shifted to round down: one second
  // before 1970 gives -86400 / 86400 = -1, not day 0.
  return local >= 0 ? local / kDaySec : (local - kDaySec + 1) / kDaySec;
}

// Weeks from Monday: 1970-01-01 was a Thursday.
int64_t WeekIndex(int64_t day) {
  // The shift by 3 makes weeks turn on Monday: day 3, a Sunday, gives 6 / 7 = 0, and day 4 gives 7
  // / 7 = 1.
  int64_t d = day + 3;
  return d >= 0 ? d / 7 : (d - 6) / 7;
}

// The civil year and month of a day index (proleptic Gregorian).
void CivilOf(int64_t z, int64_t* year, int* month) {
  // Counts from 1 March of year 0, so that a leap day falls at the end of a year. Day 0 becomes
  // 719468: era 4, doe 135080, yoe 369, doy 306, mp 10, which is January 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  // mp counts months from March, so 10 and 11 are January and February and belong to the next
  // civil year.
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (m <= 2 ? 1 : 0);
  *month = m;
}

// The inverse of CivilOf, with the same March-based years: 1970-01-01 gives yoe 369, doy 306, doe
// 135080, and so day 0.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Months numbered without a gap at the new year, so they can be subtracted: January 1970 is 1970 *
// 12 = 23640, December 1969 is 23639.
int64_t MonthIndex(int64_t day) {
  int64_t y = 0;
  int m = 0;
  CivilOf(day, &y, &m);
  return y * 12 + (m - 1);
}

// The local midnight that starts the day index, in the zone of `like`.
Time DayStart(int64_t day, const Time& like) {
  return Time::FromUnix(day * kDaySec - like.OffsetSeconds()).WithOffset(like.OffsetSeconds());
}

}  // namespace

// Measures elapsed seconds, not calendar days: a daily version is due after 86400 seconds, not at
// midnight. A period not named here counts as daily.
bool FreezeDue(const std::string& period, const std::optional<Time>& newest, const Time& now) {
  if (period == store::kHistoryEveryRun || !newest) return true;
  int64_t length = kDaySec;
  if (period == store::kHistoryHourly) length = kHour;
  if (period == store::kHistoryWeekly) length = 7 * kDaySec;
  const int64_t since = now.Unix() - newest->Unix();
  // A newest version dated in the future, as after the clock was set back, must not block new ones
  // until that date.
  return since < 0 || since >= length;
}

MassChange CountMassChange(const backup::Plan& plan, int percent, int min_files) {
  MassChange m;
  int64_t replaced = 0;
  int64_t deleted = 0;
  for (const backup::PlanItem& item : plan.Items) {
    if (item.Action == "delete") {
      ++deleted;
    } else if (item.Reason != "missing") {
      ++replaced;
    }
  }
  m.Changed = replaced + deleted;
  m.BackedUp = plan.SkipCount + replaced + deleted;
  if (percent < 0) percent = 0;
  // Multiplying avoids a division by zero and rounding. With 40 skipped, 50 replaced and 10
  // deleted, 60 of 100 changed: 6000 > 5000 trips a 50 percent guard, while exactly 50 of 100 does
  // not.
  m.Guarded = m.Changed > 0 && m.Changed >= min_files && m.Changed * 100 > m.BackedUp * percent;
  return m;
}

ThinRules RulesOf(const store::Branch& b) {
  ThinRules r;
  r.Hours = b.ThinHours;
  r.Days = b.ThinDays;
  r.Weeks = b.ThinWeeks;
  r.Months = b.ThinMonths;
  r.KeepFreeGB = b.KeepFreeGB;
  return r;
}

// The result has one decision per version, in the order given. A negative free_bytes turns off the
// step that makes room.
std::vector<ThinDecision> Thin(const std::vector<VersionAt>& versions, const ThinRules& rules, const Time& now,
                               int64_t free_bytes) {
  std::vector<ThinDecision> out;
  out.reserve(versions.size());
  for (const VersionAt& v : versions) {
    ThinDecision d;
    d.ID = v.ID;
    d.At = v.At;
    d.Automatic = v.Automatic;
    d.Keep = false;
    // Removal is the starting state; a version stays only if a step below marks it kept.
    d.Rule = kRemoveRules;
    d.Bucket = v.At;
    out.push_back(d);
  }
  // Newest first among the automatic ones; a rule keeps the first it meets
  // in each of its periods.
  std::vector<size_t> order;
  for (size_t i = 0; i < versions.size(); ++i) {
    if (versions[i].Automatic) {
      order.push_back(i);
    } else {
      out[i].Keep = true;
      out[i].Rule = kKeepManual;
    }
  }
  // Sorts indices rather than versions, so that out keeps matching the input by position.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return versions[b].At < versions[a].At; });
  const Time local_now = now.WithOffset(versions.empty() ? 0 : versions.front().At.OffsetSeconds());
  const int64_t today = DayIndex(local_now);
  const int64_t this_week = WeekIndex(today);
  const int64_t this_month = MonthIndex(today);
  auto keep = [&](size_t i, const char* rule, const Time& bucket) {
    // The first rule to keep a version names it; later rules leave its Rule and Bucket alone.
    if (out[i].Keep) return;
    out[i].Keep = true;
    out[i].Rule = rule;
    out[i].Bucket = bucket;
  };
  if (!order.empty()) keep(order.front(), kKeepNewest, versions[order.front()].At);
  std::optional<int64_t> last_day, last_week, last_month;
  for (size_t i : order) {
    const Time& at = versions[i].At;
    const int64_t age = now.Unix() - at.Unix();
    // The limit is exclusive: with 24 hours, a version exactly 24 hours old is not kept by this
    // rule.
    if (rules.Hours > 0 && age < rules.Hours * kHour) keep(i, kKeepRecent, at);
    const int64_t day = DayIndex(at);
    const int64_t week = WeekIndex(day);
    const int64_t month = MonthIndex(day);
    // The span includes today: with 7 days and today at 100, days 94 to 100 qualify. An unset
    // last_day differs from any day, so the first version passes.
    if (rules.Days > 0 && day > today - rules.Days && day != last_day) {
      keep(i, kKeepDaily, DayStart(day, at));
    }
    if (rules.Weeks > 0 && week > this_week - rules.Weeks && week != last_week) {
      // Undoes the shift of WeekIndex: week 1 starts on day 4, Monday 1970-01-05.
      keep(i, kKeepWeekly, DayStart(week * 7 - 3, at));
    }
    if (rules.Months > 0 && month > this_month - rules.Months && month != last_month) {
      keep(i, kKeepMonthly, DayStart(DaysFromCivil(month / 12, static_cast<int>(month % 12) + 1, 1), at));
    }
    // Updated whether or not the version was kept, so an older one never stands in for the newest
    // of its period.
    last_day = day;
    last_week = week;
    last_month = month;
  }
  // Room on the destination: the oldest automatic versions go first, never
  // the newest.
  const int64_t wanted = static_cast<int64_t>(rules.KeepFreeGB) << 30;
  if (rules.KeepFreeGB > 0 && free_bytes >= 0 && free_bytes < wanted) {
    int64_t room = free_bytes;
    // What the rules remove makes room too.
    for (size_t i : order) {
      if (!out[i].Keep) room += std::max<int64_t>(versions[i].OwnBytes, 0);
    }
    // Walks from the oldest and stops before index 0, the newest: with three versions, k is 2,
    // then 1.
    for (size_t k = order.size(); k-- > 1 && room < wanted;) {
      const size_t i = order[k];
      if (!out[i].Keep) continue;
      out[i].Keep = false;
      out[i].Rule = kRemoveSpace;
      out[i].Bucket = versions[i].At;
      // A negative size does not tell how much room was gained, so no further version is given up
      // on a guess.
      if (versions[i].OwnBytes < 0) break;
      room += versions[i].OwnBytes;
    }
  }
  return out;
}

// Writes into b as it goes, so after an error b may be partly changed and must not be saved;
// App::UpdateBranch returns first.
Error ApplyHistoryForm(const BranchUpdate& update, store::Branch* b) {
  if (update.KeepHistory) b->KeepHistory = *update.KeepHistory;
  if (!update.HistoryPeriod.empty()) {
    const std::string& p = update.HistoryPeriod;
    if (p != store::kHistoryEveryRun && p != store::kHistoryHourly && p != store::kHistoryDaily &&
        p != store::kHistoryWeekly) {
      return Error::New("unknown history period \"" + p + "\": choose run, hourly, daily or weekly");
    }
    b->HistoryPeriod = p;
  }
  if (update.GuardPercent > 100) return Error::New("the share of changed files must be 0 to 100 percent");
  // A negative number leaves the stored value as it is, while 0 is stored. The cap makes the cast
  // to int fit.
  auto set = [](int64_t value, int* field) {
    if (value >= 0) *field = static_cast<int>(std::min<int64_t>(value, 100000));
  };
  set(update.GuardPercent, &b->GuardPercent);
  set(update.GuardMinFiles, &b->GuardMinFiles);
  set(update.ThinHours, &b->ThinHours);
  set(update.ThinDays, &b->ThinDays);
  set(update.ThinWeeks, &b->ThinWeeks);
  set(update.ThinMonths, &b->ThinMonths);
  set(update.KeepFreeGB, &b->KeepFreeGB);
  return Error();
}

Json ToJson(const std::vector<ThinDecision>& list) {
  Json arr = Json::array();
  for (const ThinDecision& d : list) {
    Json j = Json::object();
    j["id"] = d.ID;
    j["at"] = d.At.UTC().Format();
    j["automatic"] = d.Automatic;
    j["keep"] = d.Keep;
    j["rule"] = d.Rule;
    // Written with its own zone offset, unlike "at": in UTC, a local midnight could show the day
    // before.
    j["bucket"] = d.Bucket.Format();
    arr.push_back(std::move(j));
  }
  return arr;
}

std::string AutomaticVersionName(const Time& at) {
  std::string text = at.Local().FormatSeconds();  // 2026-12-31T14:00:05+02:00
  // The first 19 characters are date and time to the second; the zone offset is cut, giving
  // "2026-12-31 14.00.05" after the loop.
  text = text.substr(0, 19);
  for (char& c : text) {
    if (c == 'T') c = ' ';
    if (c == ':') c = '.';
  }
  return text;
}

}  // namespace qs::app
