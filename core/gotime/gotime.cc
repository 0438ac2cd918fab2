/*
 * Converts between RFC 3339 text and Time values, and between durations and their unit text. A
 * Time holds Unix seconds, nanoseconds that Unix keeps in [0, 1e9), and a UTC offset in seconds.
 * ToCivil adds the offset and splits the result into calendar fields through CivilFromDays, and
 * Format builds text from those fields. ParseRFC3339 checks each field in layout order, returns
 * error texts that quote the input, and builds its Time through Unix. ParseDuration and
 * DurationString convert nanosecond counts to and from text made of h, m, s, ms, microsecond and
 * ns parts.
 */
#include "core/gotime/gotime.h"

#include <ctime>
#include <limits>

namespace vormel::gotime {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Shifts the year to start in March so the leap day falls at the end of it. era counts 400-year
  // cycles of 146097 days, using floor division for negative years. 719468 is the day count from
  // 0000-03-01 to 1970-01-01, so 1970-01-01 gives 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of the year counted from March: January has month index 10 and starts on day (153*10+2)/5
  // = 306.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil. It moves day 0 to 0000-03-01, splits the count into 400-year eras,
// then finds the year of the era, the day of the year and a month counted from March. Day 0 gives
// 1970-01-01.
void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2);
}

bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// Precondition: month is 1..12. ParseRFC3339 checks the month before calling this.
int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Division that rounds toward negative infinity: FloorDiv(-1, 86400) is -1, whereas / gives 0.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// getnum: one or two digits; fixed demands two.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // Consumes from s only the digits it returns; on failure s is left unchanged.
  if (!IsDigit(s, 0)) return false;
  if (!IsDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Builds the layout-mismatch message, quoting the whole input, the remaining input and the layout
// element it failed to match.
errors::Error ParseError(std::string_view value, std::string_view value_elem, std::string_view layout_elem) {
  return errors::New("parsing time " + Quote(value) + " as " + Quote(kRFC3339) + ": cannot parse " + Quote(value_elem) +
                     " as " + Quote(layout_elem));
}

// The message brings its own leading separator, such as ": month out of range".
errors::Error ParseMessage(std::string_view value, std::string_view message) {
  return errors::New("parsing time " + Quote(value) + std::string(message));
}

// Two digits with a leading zero; v must be in 0..99.
void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Writes YYYY-MM-DDThh:mm:ss in the local time of t's offset. Years with fewer than four digits
// are zero-padded, and negative years get a '-'. With nano, nonzero nanoseconds follow as up to
// nine digits with trailing zeros removed, so 120000000 gives ".12". The offset prints as Z when
// zero, otherwise as ±hh:mm with any seconds dropped.
std::string Format(const Time& t, bool nano) {
  Civil c = ToCivil(t);
  std::string out;
  out.reserve(36);
  std::int64_t y = c.year;
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  std::string ys = std::to_string(y);
  if (ys.size() < 4) out.append(4 - ys.size(), '0');
  out += ys;
  out.push_back('-');
  Append2(out, c.month);
  out.push_back('-');
  Append2(out, c.day);
  out.push_back('T');
  Append2(out, c.hour);
  out.push_back(':');
  Append2(out, c.minute);
  out.push_back(':');
  Append2(out, c.second);
  if (nano && c.nsec != 0) {
    char digits[9];
    int v = c.nsec;
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, n);
  }
  if (t.offset == 0) {
    out.push_back('Z');
  } else {
    int off = t.offset;
    out.push_back(off < 0 ? '-' : '+');
    if (off < 0) off = -off;
    Append2(out, off / 3600);
    out.push_back(':');
    Append2(out, (off / 60) % 60);
  }
  return out;
}

}  // namespace

// Quotes byte by byte. Every byte at or above 0x80 or below space becomes \x and two hex digits.
// Only '"' and the backslash get a backslash, and DEL is copied as is.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

// Moves whole seconds out of nsec so it ends in [0, 1e9): Unix(5, -1) becomes 4 s and 999999999
// ns. The offset is zero.
Time Time::Unix(std::int64_t sec, std::int64_t nsec) {
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    std::int64_t n = FloorDiv(nsec, kNanosPerSecond);
    sec += n;
    nsec -= n * kNanosPerSecond;
  }
  return Time{sec, static_cast<std::int32_t>(nsec), 0};
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  // Stored texts can name years the clock cannot hold (past 2262 in
  // nanoseconds); such instants stay at the clock's ends instead of
  // wrapping into the past or the future.
  using Clock = std::chrono::system_clock;
  // One second below the largest whole-second count, so adding up to a second of nanoseconds stays
  // within the clock's duration range.
  constexpr std::int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  if (sec > kLimit) return Clock::time_point::max();
  if (sec < -kLimit) return Clock::time_point::min();
  auto d = std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec);
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
}

// Takes the host zone's offset for this instant from tm_gmtoff. If localtime_r fails, the UTC form
// is returned instead.
Time Time::Local() const {
  std::time_t tt = static_cast<std::time_t>(sec);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return UTC();
  return Time{sec, nsec, static_cast<std::int32_t>(tm.tm_gmtoff)};
}

Civil ToCivil(const Time& t) {
  // The offset is added before splitting so the fields are in the zone's local time. FloorDiv
  // keeps rem in [0, 86400) before 1970: local time -1 gives day -1 and rem 86399, which is
  // 1969-12-31 23:59:59.
  std::int64_t local = t.sec + t.offset;
  std::int64_t days = FloorDiv(local, 86400);
  std::int64_t rem = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nsec = t.nsec;
  return c;
}

// Go's generic layout parser specialised to "2006-01-02T15:04:05Z07:00",
// including its acceptance of a fraction after the seconds, one-digit hours
// and offsets up to 24:60, and its error texts at every step.
errors::Result<Time> ParseRFC3339(std::string_view value) {
  // orig is kept whole for error texts while value is consumed from the front as each field is
  // read.
  const std::string_view orig = value;
  auto skip = [&](char want) -> bool {
    if (value.empty() || value[0] != want) return false;
    value.remove_prefix(1);
    return true;
  };

  // Year: four digits.
  if (value.size() < 4 || !IsDigit(value, 0)) return errors::Fail(ParseError(orig, value, "2006"));
  // Exactly four digits are read, so only years 0 to 9999 can be parsed.
  std::int64_t year = 0;
  for (int i = 0; i < 4; ++i) {
    if (!IsDigit(value, i)) return errors::Fail(ParseError(orig, value, "2006"));
    year = year * 10 + (value[i] - '0');
  }
  value.remove_prefix(4);

  if (!skip('-')) return errors::Fail(ParseError(orig, value, "-"));
  int month = 0;
  {
    std::string_view hold = value;
    // hold keeps the text at the start of the field so the error quotes it there.
    if (!GetNum(value, true, month)) return errors::Fail(ParseError(orig, hold, "01"));
    if (month <= 0 || month > 12) return errors::Fail(ParseMessage(orig, ": month out of range"));
  }
  if (!skip('-')) return errors::Fail(ParseError(orig, value, "-"));
  int day = 0;
  {
    std::string_view hold = value;
    if (!GetNum(value, true, day)) return errors::Fail(ParseError(orig, hold, "02"));
  }
  if (!skip('T')) return errors::Fail(ParseError(orig, value, "T"));
  int hour = 0;
  {
    std::string_view hold = value;
    // The hour may have a single digit; 24 or more is rejected.
    if (!GetNum(value, false, hour)) return errors::Fail(ParseError(orig, hold, "15"));
    if (hour >= 24) return errors::Fail(ParseMessage(orig, ": hour out of range"));
  }
  if (!skip(':')) return errors::Fail(ParseError(orig, value, ":"));
  int minute = 0;
  {
    std::string_view hold = value;
    if (!GetNum(value, true, minute)) return errors::Fail(ParseError(orig, hold, "04"));
    if (minute >= 60) return errors::Fail(ParseMessage(orig, ": minute out of range"));
  }
  if (!skip(':')) return errors::Fail(ParseError(orig, value, ":"));
  int second = 0;
  std::int64_t nsec = 0;
  {
    std::string_view hold = value;
    if (!GetNum(value, true, second)) return errors::Fail(ParseError(orig, hold, "05"));
    if (second >= 60) return errors::Fail(ParseMessage(orig, ": second out of range"));
    // A '.' or ',' starts a fraction only when a digit follows. Otherwise it is left in place and
    // the zone check fails on it.
    if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
      size_t n = 2;
      while (IsDigit(value, n)) ++n;
      // Digits past the ninth are read but carry no weight.
      size_t used = n > 10 ? 10 : n;
      // nsec gathers at most nine digits, then scales them to nine places: ".5" gives 500000000,
      // and ".1234567891" uses only 123456789.
      for (size_t i = 1; i < used; ++i) nsec = nsec * 10 + (value[i] - '0');
      for (size_t i = used; i < 10; ++i) nsec *= 10;
      value.remove_prefix(n);
    }
  }

  // Zone: "Z" or ±hh:mm.
  std::int64_t zone_offset = 0;
  {
    std::string_view hold = value;
    if (!value.empty() && value[0] == 'Z') {
      value.remove_prefix(1);
    } else {
      // An offset needs a sign, two digits, ':' and two more digits, six bytes in all.
      if (value.size() < 6 || value[3] != ':') return errors::Fail(ParseError(orig, hold, "Z07:00"));
      std::string_view hs = value.substr(1, 2), ms = value.substr(4, 2);
      char sign = value[0];
      value.remove_prefix(6);
      int hr = 0, mm = 0;
      bool ok = GetNum(hs, true, hr) && GetNum(ms, true, mm);
      if (sign != '+' && sign != '-') ok = false;
      // A range fault outranks a malformed field, as in Go.
      const char* range = nullptr;
      // hr and mm stay 0 when GetNum fails. "+25:00" reports hour out of range, while "+24:00" is
      // accepted as 86400 seconds.
      if (hr > 24) range = ": time zone offset hour out of range";
      if (mm > 60) range = ": time zone offset minute out of range";
      if (range != nullptr) return errors::Fail(ParseMessage(orig, range));
      if (!ok) return errors::Fail(ParseError(orig, hold, "Z07:00"));
      zone_offset = (hr * 60 + mm) * 60;
      if (sign == '-') zone_offset = -zone_offset;
    }
  }
  if (!value.empty()) return errors::Fail(ParseMessage(orig, ": extra text: " + Quote(value)));
  // The day is checked last, once the whole text has parsed, against the month and year so that 29
  // February follows the leap-year rule.
  if (day < 1 || day > DaysIn(month, year)) return errors::Fail(ParseMessage(orig, ": day out of range"));

  // Local wall time in seconds; subtracting the zone offset gives UTC. 2000-01-01T00:00:00+01:00
  // gives 946684800 - 3600 = 946681200.
  std::int64_t secs = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  Time t = Time::Unix(secs - zone_offset, nsec);
  // The offset is set after Unix because Unix sets it to zero.
  t.offset = static_cast<std::int32_t>(zone_offset);
  return t;
}

std::string FormatRFC3339(const Time& t) { return Format(t, false); }
std::string FormatRFC3339Nano(const Time& t) { return Format(t, true); }
std::string UTCStamp(const Time& t) { return Format(t.UTC(), false); }
std::string UTCStamp(std::chrono::system_clock::time_point tp) { return UTCStamp(Time::FromSystem(tp)); }

namespace {

// 2^63, the magnitude of the most negative int64. Positive totals may reach at most one less than
// this.
constexpr std::uint64_t kMinNeg = std::uint64_t{1} << 63;

errors::Error InvalidDuration(std::string_view orig) { return errors::New("time: invalid duration " + Quote(orig)); }

// Returns nanoseconds per unit, or 0 for an unknown unit. "us" and two multi-byte spellings all
// map to 1000.
std::uint64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000'000;
  if (u == "s") return 1000'000'000;
  if (u == "m") return 60ull * 1000'000'000;
  if (u == "h") return 3600ull * 1000'000'000;
  return 0;
}

}  // namespace

// Accepts an optional sign and then one or more number-unit pairs such as "1h30m" or "1.5s"; a
// lone "0" needs no unit. The magnitude accumulates unsigned up to 2^63 so that the most negative
// duration can still be parsed.
errors::Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return errors::Fail(InvalidDuration(orig));
  while (!s.empty()) {
    std::uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return errors::Fail(InvalidDuration(orig));
    // [0-9]*
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // The checks before and after each digit keep v at or below 2^63.
      if (v > kMinNeg / 10) return errors::Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMinNeg) return errors::Fail(InvalidDuration(orig));
    }
    bool pre = i != 0;
    s.remove_prefix(i);
    // (\.[0-9]*)?
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Fraction digits beyond the point where f would pass its limit are still consumed but
        // ignored. scale grows only for digits that were used.
        if (overflow) continue;
        if (f > (kMinNeg - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (y > kMinNeg) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    // A number with no digits at all, such as "." before a unit, is invalid.
    if (!pre && !post) return errors::Fail(InvalidDuration(orig));
    // The unit runs up to the next digit or period.
    size_t k = 0;
    for (; k < s.size(); ++k) {
      char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return errors::Fail(errors::New("time: missing unit in duration " + Quote(orig)));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    std::uint64_t unit = UnitOf(u);
    if (unit == 0) {
      return errors::Fail(errors::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig)));
    }
    // v times unit must stay within 2^63.
    if (v > kMinNeg / unit) return errors::Fail(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // A double is exact enough for fractions of the largest unit.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMinNeg) return errors::Fail(InvalidDuration(orig));
    }
    d += v;
    if (d > kMinNeg) return errors::Fail(InvalidDuration(orig));
  }
  if (neg) {
    // A magnitude of exactly 2^63 fits only as a negative value.
    if (d == kMinNeg) return Duration(std::numeric_limits<std::int64_t>::min());
    return Duration(-static_cast<std::int64_t>(d));
  }
  if (d > kMinNeg - 1) return errors::Fail(InvalidDuration(orig));
  return Duration(static_cast<std::int64_t>(d));
}

namespace {

// Writes the fraction v/10^prec (trailing zeros and a bare point left out)
// in front of w; returns v/10^prec.
std::uint64_t FmtFrac(char* buf, int& w, std::uint64_t v, int prec) {
  // Digits are taken least significant first. print turns on at the first nonzero digit so
  // trailing zeros are skipped. For v 1500000 and prec 6, only "5" and then "." are written, and 1
  // is returned, which gives 1.5 with the integer part.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    std::uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

// Zero still writes one digit.
void FmtInt(char* buf, int& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

// Below one second, prints a single unit (ns, the microsecond unit or ms) with a decimal fraction.
// From one second up, prints hours, minutes and seconds and leaves out leading units that are
// zero: 90 s gives "1m30s" and 3600 s gives "1h0m0s".
std::string DurationString(Duration dur) {
  char buf[32];
  int w = sizeof buf;
  std::int64_t d = dur.count();
  std::uint64_t u = static_cast<std::uint64_t>(d);
  bool neg = d < 0;
  // Two's-complement negation gives the magnitude, including 2^63 for the minimum value.
  if (neg) u = ~u + 1;
  if (u < 1000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000'000) {
      prec = 3;
      // The unit's two bytes are written last byte first because buf fills from the right.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = FmtFrac(buf, w, u, prec);
    FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = FmtFrac(buf, w, u, 9);
    FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace vormel::gotime
