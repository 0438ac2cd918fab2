/*
 * Checks that the gotime parsers and formatters match Go's time package byte for byte, using case
 * tables of inputs with either the expected fields or the exact error text. The RFC 3339 tests
 * cover accepted inputs, refusals, formatting and round trips through text. The Time tests cover
 * conversion to and from system_clock, including instants that lie beyond what its time_point can
 * hold. The Duration tests parse and refuse strings as Go does. They also print durations and
 * parse each printed text back, so DurationString output is always valid ParseDuration input.
 */
#include "core/gotime/gotime.h"

#include <gtest/gtest.h>

namespace vormel::gotime {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kStamp = 1797305467;  // 2026-12-15T03:31:07Z

// Each row lists the input text and the expected seconds, nanoseconds and offset. Offset rows move
// only the wall clock: "05:31:07+02:00" minus 7200 s is kStamp again, and "+24:00" on the next day
// subtracts 86400 s back to the same instant.
TEST(RFC3339, ParsesWhatGoAccepts) {
  struct Case {
    const char* in;
    std::int64_t sec;
    std::int32_t nsec;
    std::int32_t offset;
  } cases[] = {
      {"2026-12-15T03:31:07Z", kStamp, 0, 0},
      {"2026-12-15T03:31:07.123456789Z", kStamp, 123456789, 0},
      {"2026-12-15T03:31:07.5Z", kStamp, 500000000, 0},
      {"2026-12-15T03:31:07,25Z", kStamp, 250000000, 0},
      // Digits beyond nanoseconds are read and dropped.
      {"2026-12-15T03:31:07.1234567899999Z", kStamp, 123456789, 0},
      {"2026-12-15T05:31:07+02:00", kStamp, 0, 7200},
      {"2026-12-14T22:01:07-05:30", kStamp, 0, -19800},
      {"2026-12-15T3:31:07Z", kStamp, 0, 0},  // Go takes a one-digit hour
      {"2026-12-16T03:31:07+24:00", kStamp, 0, 86400},
      {"2024-02-29T00:00:00Z", 1709164800, 0, 0},
      {"1969-12-31T23:59:59Z", -1, 0, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
  };
  // ASSERT stops at the first refused input and prints its error text, so one bad row does not
  // cascade into field mismatches.
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Text();
    EXPECT_EQ(t->sec, c.sec) << c.in;
    EXPECT_EQ(t->nsec, c.nsec) << c.in;
    EXPECT_EQ(t->offset, c.offset) << c.in;
  }
}

// A layout mismatch reads as: the quoted input, the shared middle in `as`, the quoted remaining
// text, and the layout element where matching stopped ("2006" year, "T", "01" month, "02" day,
// "04" minute, "Z07:00" zone). Range errors and trailing text have their own short forms.
TEST(RFC3339, RefusesWithGoTexts) {
  // Raw strings keep the quotes literal, and every layout-mismatch row shares this middle text.
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"x", R"(parsing time "x")" + as + R"("x" as "2006")"},
      {"", R"(parsing time "")" + as + R"("" as "2006")"},
      {"20a6-12-15T03:31:07Z", R"(parsing time "20a6-12-15T03:31:07Z")" + as + R"("20a6-12-15T03:31:07Z" as "2006")"},
      {"2026-12-15", R"(parsing time "2026-12-15")" + as + R"("" as "T")"},
      {"2026-12-15 03:31:07Z", R"(parsing time "2026-12-15 03:31:07Z")" + as + R"(" 03:31:07Z" as "T")"},
      {"2026-1-15T03:31:07Z", R"(parsing time "2026-1-15T03:31:07Z")" + as + R"("1-15T03:31:07Z" as "01")"},
      {"2026-12-5T03:31:07Z", R"(parsing time "2026-12-5T03:31:07Z")" + as + R"("5T03:31:07Z" as "02")"},
      {"2026-12-15T03:1:07Z", R"(parsing time "2026-12-15T03:1:07Z")" + as + R"("1:07Z" as "04")"},
      {"2026-12-15T03:31:07", R"(parsing time "2026-12-15T03:31:07")" + as + R"("" as "Z07:00")"},
      {"2026-12-15T03:31:07z", R"(parsing time "2026-12-15T03:31:07z")" + as + R"("z" as "Z07:00")"},
      {"2026-12-15T03:31:07.Z", R"(parsing time "2026-12-15T03:31:07.Z")" + as + R"(".Z" as "Z07:00")"},
      {"2026-12-15T03:31:07+0200", R"(parsing time "2026-12-15T03:31:07+0200")" + as + R"("+0200" as "Z07:00")"},
      {"2026-12-15T03:31:07*02:00", R"(parsing time "2026-12-15T03:31:07*02:00")" + as + R"("*02:00" as "Z07:00")"},
      {"2026-13-15T03:31:07Z", R"(parsing time "2026-13-15T03:31:07Z": month out of range)"},
      {"2026-02-29T03:31:07Z", R"(parsing time "2026-02-29T03:31:07Z": day out of range)"},
      {"2026-12-00T03:31:07Z", R"(parsing time "2026-12-00T03:31:07Z": day out of range)"},
      {"2026-12-15T24:00:00Z", R"(parsing time "2026-12-15T24:00:00Z": hour out of range)"},
      {"2026-12-15T03:60:00Z", R"(parsing time "2026-12-15T03:60:00Z": minute out of range)"},
      {"2026-12-15T03:31:60Z", R"(parsing time "2026-12-15T03:31:60Z": second out of range)"},
      {"2026-12-15T03:31:07+25:00", R"(parsing time "2026-12-15T03:31:07+25:00": time zone offset hour out of range)"},
      {"2026-12-15T03:31:07Zjunk", R"(parsing time "2026-12-15T03:31:07Zjunk": extra text: "junk")"},
      {"2026-12-15T03:31:07Z\xff", R"(parsing time "2026-12-15T03:31:07Z\xff": extra text: "\xff")"},
  };
  // Error text is compared whole, since callers match these messages exactly.
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Text(), c.want) << c.in;
  }
}

// The fraction is truncated, not rounded: 999999999 ns still formats as second 07 with no fraction
// in FormatRFC3339. Nano output trims 120000000 to ".12" but keeps all nine places for 1 ns.
TEST(RFC3339, Formats) {
  Time t = Time::Unix(kStamp, 0);
  EXPECT_EQ(FormatRFC3339(t), "2026-12-15T03:31:07Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2026-12-15T03:31:07Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::Unix(kStamp, 120000000)), "2026-12-15T03:31:07.12Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::Unix(kStamp, 1)), "2026-12-15T03:31:07.000000001Z");
  EXPECT_EQ(FormatRFC3339(Time::Unix(kStamp, 999999999)), "2026-12-15T03:31:07Z");
  EXPECT_EQ(FormatRFC3339(t.In(-5 * 3600)), "2026-12-14T22:31:07-05:00");
  EXPECT_EQ(FormatRFC3339(t.In(5 * 3600 + 1800)), "2026-12-15T09:01:07+05:30");
  // UTCStamp drops both the offset and the fraction, so an instant shown at +01:00 with 5 ns still
  // stamps as the UTC second.
  EXPECT_EQ(UTCStamp(Time::Unix(kStamp, 5).In(3600)), "2026-12-15T03:31:07Z");
  EXPECT_EQ(FormatRFC3339(Time::Unix(-1, 0)), "1969-12-31T23:59:59Z");
  // Unix(0, -1) normalises a negative nanosecond count into the previous second: sec -1, nsec
  // 999999999.
  EXPECT_EQ(FormatRFC3339Nano(Time::Unix(0, -1)), "1969-12-31T23:59:59.999999999Z");
}

// The text must come back identical, so parsing has to keep the offset and the fraction's leading
// zeros, and formatting must trim only trailing zeros.
TEST(RFC3339, RoundTripsThroughText) {
  for (const char* s : {"2026-12-15T03:31:07.000123Z", "2000-02-29T23:59:59.9+01:00", "1999-01-01T00:00:00-08:00"}) {
    auto t = ParseRFC3339(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(FormatRFC3339Nano(*t), s);
  }
}

TEST(Time, SystemClockConversion) {
  // 250ms becomes nsec 250000000, and ToSystem must restore the same time_point exactly.
  auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(kStamp) + 250ms);
  Time t = Time::FromSystem(tp);
  EXPECT_EQ(t.sec, kStamp);
  EXPECT_EQ(t.nsec, 250000000);
  EXPECT_EQ(t.ToSystem(), tp);
  EXPECT_EQ(UTCStamp(tp), "2026-12-15T03:31:07Z");
  // Instants compare without regard to the offset they are shown in.
  EXPECT_EQ(t.In(3600), t);
  // With equal seconds, the nanosecond field breaks the tie.
  EXPECT_LT(t, Time::Unix(kStamp, 250000001));
}

// Instants beyond the range of system_clock's time_point convert to max() or min() instead of
// wrapping around.
TEST(Time, InstantsPastTheClockStayAtItsEnds) {
  using Clock = std::chrono::system_clock;
  struct Case {
    const char* text;
    Clock::time_point want;
  };
  for (const Case& c :
       {Case{"4052-02-28T08:00:00Z", Clock::time_point::max()}, Case{"9999-12-31T23:59:59Z", Clock::time_point::max()},
        Case{"1000-01-01T00:00:00Z", Clock::time_point::min()}}) {
    SCOPED_TRACE(c.text);
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->ToSystem(), c.want);
  }
  // The last instants the clock holds convert as they are.
  auto late = ParseRFC3339("2262-04-11T23:47:15Z");
  ASSERT_TRUE(late.has_value());
  // Going back through FromSystem must yield the same instant, so the edge itself is not clamped.
  EXPECT_EQ(Time::FromSystem(late->ToSystem()), *late);
}

// Covers units, optional signs, fractions with and without digits on either side, and chained
// units. "10.5s4m" is 10.5e9 + 240e9 = 250.5e9 ns. "-2m3.4s" negates the whole sum to -123.4e9.
// The limit rows reach exactly INT64_MAX and INT64_MIN through several spellings.
TEST(Duration, ParsesAsGo) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* in;
    std::int64_t ns;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"5s", 5'000'000'000},
      {"-5s", -5'000'000'000},
      {"+5s", 5'000'000'000},
      {"5.6s", 5'600'000'000},
      {"5.s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\xC2\xB5s", 12'000},
      {"12\xCE\xBCs", 12'000},
      {"13ms", 13'000'000},
      {"15m", 900'000'000'000},
      {"1h30m", 5400'000'000'000},
      {"1.5h", 5400'000'000'000},
      {"10.5s4m", 250'500'000'000},
      {"-2m3.4s", -123'400'000'000},
      {"1h2m3s4ms5us6ns", 3723'004'005'006},
      {"39h9m14.425s", 140954'425'000'000},
      {"0.3333333333333333333h", 1200'000'000'000},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"9223372036854ms775us807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"-9223372036854775.808us", kMin},
      {"0.100000000000000000000h", 360'000'000'000},
      {"0.830103483285477580700h", 2988'372'539'827},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error().Text();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
}

// Unit names are case-sensitive ("1S"), a space becomes part of the unit ("h "), and a number with
// no unit is refused, except "0" in the table above. One nanosecond past either limit is refused,
// as is "3000000h", which is over the largest whole-hour count that DurationString prints for the
// maximum.
TEST(Duration, RefusesWithGoTexts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"3.5", R"(time: missing unit in duration "3.5")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"--5s", R"(time: invalid duration "--5s")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"3\xffs", R"(time: unknown unit "\xffs" in duration "3\xffs")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"100000000000000000000h", R"(time: invalid duration "100000000000000000000h")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d.has_value()) << c.in;
    EXPECT_EQ(d.error().Text(), c.want) << c.in;
  }
}

// Seconds are always shown once minutes are: 5400e9 prints "1h30m0s", and 480000000001 prints a
// zero second with its fraction. INT64_MIN prints its magnitude, ending in ...808.
TEST(Duration, PrintsAsGo) {
  struct Case {
    std::int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {2000, "2\xC2\xB5s"},
      {1'000'000, "1ms"},
      {2'200'000, "2.2ms"},
      {1'500'000'000, "1.5s"},
      {3'300'000'000, "3.3s"},
      {245'000'000'000, "4m5s"},
      {245'001'000'000, "4m5.001s"},
      {18367'001'000'000, "5h6m7.001s"},
      {480'000'000'001, "8m0.000000001s"},
      {5400'000'000'000, "1h30m0s"},
      {-60'000'000'000, "-1m0s"},
      {-1, "-1ns"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  // Parsing each expected text back proves that the two directions agree for every row.
  for (const auto& c : cases) {
    EXPECT_EQ(DurationString(Duration(c.ns)), c.want) << c.ns;
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->count(), c.ns) << c.want;
  }
}

}  // namespace
}  // namespace vormel::gotime
