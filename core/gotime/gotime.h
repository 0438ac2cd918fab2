// Time texts as Go's time package reads and writes them: RFC 3339 instants
// and duration strings. Other programs and stored records compare these
// texts byte for byte, so the rules here follow Go's exactly.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::gotime {

using Duration = std::chrono::nanoseconds;

// An instant: Unix seconds and nanoseconds, plus the zone offset (seconds
// east of UTC) that formatting uses. Comparisons look at the instant only.
struct Time {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;    // 0 .. 999999999
  std::int32_t offset = 0;  // seconds east of UTC

  static Time Unix(std::int64_t sec, std::int64_t nsec = 0);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  std::chrono::system_clock::time_point ToSystem() const;

  // The same instant shown in UTC, or in the machine's local zone.
  Time UTC() const { return Time{sec, nsec, 0}; }
  Time Local() const;
  Time In(std::int32_t offset_seconds) const { return Time{sec, nsec, offset_seconds}; }

  std::int64_t UnixNano() const { return sec * 1'000'000'000 + nsec; }
  bool IsZeroUnix() const { return sec == 0 && nsec == 0; }

  friend bool operator==(const Time& a, const Time& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend auto operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec <=> b.sec; c != 0) return c;
    return a.nsec <=> b.nsec;
  }
};

// Broken-down civil time at the Time's offset.
struct Civil {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour, minute, second;
  int nsec;
};
Civil ToCivil(const Time& t);

inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";

// time.Parse(time.RFC3339, s): also takes fractional seconds (as the
// RFC3339Nano layout does) and gives Go's error texts for what it refuses.
errors::Result<Time> ParseRFC3339(std::string_view s);

// t.Format(time.RFC3339) and t.Format(time.RFC3339Nano) (trailing zeros of
// the fraction trimmed, no fraction when it is zero).
std::string FormatRFC3339(const Time& t);
std::string FormatRFC3339Nano(const Time& t);
// A UTC second stamp such as "2026-12-15T03:31:07Z".
std::string UTCStamp(const Time& t);
std::string UTCStamp(std::chrono::system_clock::time_point tp);

// time.ParseDuration and time.Duration.String.
errors::Result<Duration> ParseDuration(std::string_view s);
std::string DurationString(Duration d);

// Go's internal quoting of time texts in error messages (every byte that is
// not printable ASCII becomes \xNN).
std::string Quote(std::string_view s);

}  // namespace vormel::gotime
