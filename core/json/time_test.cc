/*
 * Checks that gotime::Time fields encode as RFC 3339 text with trimmed fractions and zone offsets.
 * It also checks that years past 9999 fail to encode, and that decoding rejects input that is not
 * a string or does not parse.
 */
#include "core/json/time.h"

#include <optional>

#include <gtest/gtest.h>

namespace vormel::json {
namespace {

struct Stamped {
  gotime::Time at;
  std::optional<gotime::Time> maybe;
  VORMEL_JSON(Stamped, "json.Stamped", json::F(&S::at, "at"), json::F(&S::maybe, "maybe", json::OmitEmpty));
};

TEST(TimeJSON, Encode) {
  // Half a second past the instant is written as ".5". The empty optional marked OmitEmpty is left
  // out of the object.
  EXPECT_EQ(Marshal(Stamped{.at = gotime::Time::Unix(1'700'000'000, 500'000'000)}).value(),
            R"({"at":"2023-11-14T22:13:20.5Z"})");
  // In(3600) keeps the same instant but writes it an hour later, with a +01:00 offset.
  EXPECT_EQ(Marshal(Stamped{.at = gotime::Time::Unix(1'700'000'001).In(3600)}).value(),
            R"({"at":"2023-11-14T23:13:21+01:00"})");
  // Go refuses years it cannot write in four digits.
  auto far = Marshal(Stamped{.at = gotime::Time::Unix(300'000'000'000)});
  ASSERT_FALSE(far);
  EXPECT_NE(far.error().Text().find("Time.MarshalJSON: year outside of range [0,9999]"), std::string::npos);
}

TEST(TimeJSON, Decode) {
  Stamped s;
  ASSERT_TRUE(Unmarshal(R"({"at":"2023-11-14T23:13:21+01:00","maybe":null})", s));
  EXPECT_EQ(s.at, gotime::Time::Unix(1'700'000'001));
  EXPECT_FALSE(s.maybe);

  struct Case {
    const char* in;
    const char* err;
  } bad[] = {
      {R"({"at":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"at":"yesterday"})", ""},
  };
  // An empty expected text always matches find, so the "yesterday" case only checks that decoding
  // fails.
  for (const auto& c : bad) {
    Stamped t;
    auto st = Unmarshal(c.in, t);
    ASSERT_FALSE(st) << c.in;
    EXPECT_NE(st.error().Text().find(c.err), std::string::npos) << st.error().Text();
  }
}

}  // namespace
}  // namespace vormel::json
