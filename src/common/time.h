// Wall-clock instants and their RFC 3339 text.
//
// A Time is an instant (seconds and nanoseconds since the Unix epoch) plus the
// zone offset it is shown in. The zero Time is year 1, January 1, 00:00:00
// UTC: what unreadable text reads as. Values are plain and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qs {

class Time {
 public:
  // The zero time.
  Time() = default;
  static Time Now();
  static Time FromUnix(int64_t sec, int32_t nsec = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // From a file time (struct timespec fields).
  static Time FromTimespec(int64_t sec, int64_t nsec) { return FromUnix(sec, static_cast<int32_t>(nsec)); }

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  int64_t UnixNano() const { return sec_ * 1000000000LL + nsec_; }
  int32_t OffsetSeconds() const { return offset_; }

  // The same instant shown in UTC / in the computer's local zone.
  Time UTC() const;
  Time Local() const;

  // RFC 3339 with up to nine fraction digits, trailing zeros (and the point)
  // dropped, "Z" for UTC else "+hh:mm".
  std::string Format() const;
  // RFC 3339 to the second (no fraction), in this time's zone.
  std::string FormatSeconds() const;

  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend bool operator!=(const Time& a, const Time& b) { return !(a == b); }
  friend bool operator<(const Time& a, const Time& b) {
    return a.sec_ < b.sec_ || (a.sec_ == b.sec_ && a.nsec_ < b.nsec_);
  }
  // Nanoseconds from b to a.
  friend std::chrono::nanoseconds operator-(const Time& a, const Time& b) {
    return std::chrono::nanoseconds((a.sec_ - b.sec_) * 1000000000LL + (a.nsec_ - b.nsec_));
  }
  Time Add(std::chrono::nanoseconds d) const;
  // The same instant shown with the given offset (seconds east of UTC).
  Time WithOffset(int32_t offset_seconds) const {
    Time t = *this;
    t.offset_ = offset_seconds;
    return t;
  }

  static constexpr int64_t kZeroSec = -62135596800LL;  // 0001-01-01T00:00:00Z

 private:
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;  // seconds east of UTC, for display only
};

// Current time in UTC as timestamp text (what the store writes).
std::string NowText();
// Reads RFC 3339 text (with or without fraction, any offset). Unreadable text
// gives the zero time; ok (when given) tells whether the text was read.
Time ParseTime(const std::string& text, bool* ok = nullptr);

}  // namespace qs
