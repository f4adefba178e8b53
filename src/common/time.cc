/*
 * Converts between seconds since the Unix epoch and RFC 3339 text with integer arithmetic on the
 * proleptic Gregorian calendar. Formatting adds the zone offset, then splits the sum into day and
 * second of day; parsing checks the fields, builds the local count and subtracts the offset.
 * Parsed and computed times go through FromUnix, which keeps nanoseconds within 0..999999999, a
 * range the comparison operators rely on.
 */
#include "common/time.h"

#include <ctime>

namespace qs {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls last and month lengths need no leap test.
  // 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365. On the last day of an era, doe
  // 146096, they give (146096 - 100 + 4 - 1) / 365 = 399; plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds towards minus infinity, where C++ division rounds towards zero: one second before the
// epoch is day -1 with 86399 seconds left, not day 0 with a negative remainder.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string FormatWith(const Time& t, bool fraction) {
  int64_t local = t.Unix() + t.OffsetSeconds();
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  char buf[64];
  snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
           static_cast<long long>(secs / 3600), static_cast<long long>(secs / 60 % 60),
           static_cast<long long>(secs % 60));
  std::string out = buf;
  if (fraction && t.Nanos() != 0) {
    char frac[16];
    // Padding to nine digits keeps leading zeros: 5000000 gives "005000000" and then ".005".
    snprintf(frac, sizeof frac, "%09d", t.Nanos());
    std::string f = frac;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  int off = t.OffsetSeconds();
  if (off == 0) {
    out += "Z";
  } else {
    char z[16];
    // The sign is split off first, because -1800 / 3600 is 0 and would lose it.
    int a = off < 0 ? -off : off;
    snprintf(z, sizeof z, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
    out += z;
  }
  return out;
}

bool Digits(const std::string& s, size_t pos, size_t n, int64_t& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::Now() { return FromSystem(std::chrono::system_clock::now()); }

Time Time::FromUnix(int64_t sec, int32_t nsec) {
  Time t;
  // Carries whole seconds out of nsec: (5, -1) becomes 4 s and 999999999 ns.
  sec += FloorDiv(nsec, 1000000000);
  nsec = static_cast<int32_t>(nsec - FloorDiv(nsec, 1000000000) * 1000000000);
  t.sec_ = sec;
  t.nsec_ = nsec;
  return t;
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnix(FloorDiv(ns, 1000000000), static_cast<int32_t>(ns - FloorDiv(ns, 1000000000) * 1000000000));
}

Time Time::UTC() const {
  Time t = *this;
  t.offset_ = 0;
  return t;
}

Time Time::Local() const {
  Time t = *this;
  time_t secs = static_cast<time_t>(sec_);
  struct tm tm {};
  // When the lookup fails, the offset held before stays.
  if (localtime_r(&secs, &tm) != nullptr) t.offset_ = static_cast<int32_t>(tm.tm_gmtoff);
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  // Quotient and remainder may both be negative; the nanosecond sum stays between -999999999 and
  // 1999999998, which fits int32_t, and FromUnix carries it.
  Time t = FromUnix(sec_ + d.count() / 1000000000LL, static_cast<int32_t>(nsec_ + d.count() % 1000000000LL));
  t.offset_ = offset_;
  return t;
}

std::string Time::Format() const { return FormatWith(*this, true); }
std::string Time::FormatSeconds() const { return FormatWith(*this, false); }

std::string NowText() { return Time::Now().Format(); }

Time ParseTime(const std::string& s, bool* ok) {
  if (ok) *ok = false;
  // YYYY-MM-DDTHH:MM:SS[.fffffffff](Z|±hh:mm)
  int64_t y, mo, d, h, mi, se;
  // The length test comes before the indexed characters; 20 is 19 for date and time plus at least
  // a zone letter.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return Time();
  }
  static const int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kMonthDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 59) {
    return Time();
  }
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int digits = 0;
    // Digits after the ninth are read but dropped, so the value is truncated, not rounded.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return Time();
    for (; digits < 9; ++digits) nsec *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int64_t oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return Time();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return Time();
  }
  if (pos != s.size()) return Time();
  // 12:00+02:00 is 10:00 UTC, hence the minus.
  int64_t sec =
      DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se - offset;
  Time t = Time::FromUnix(sec, static_cast<int32_t>(nsec));
  if (ok) *ok = true;
  return t.WithOffset(static_cast<int32_t>(offset));
}

}  // namespace qs
