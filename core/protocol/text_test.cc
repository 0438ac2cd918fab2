#include "core/protocol/text.h"

#include <gtest/gtest.h>

namespace vormel::protocol {
namespace {

TEST(IsCleanText, Rules) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {"hello, world", true},
      {"caf\xc3\xa9 \xe4\xb8\x80 \xf0\x9f\x98\x80", true},
      {"\xe2\x80\x8b", true},  // a format character is not a control
      {"tab\there", false},
      {"line\n", false},
      {"del\x7f", false},
      {"c1\xc2\x85", false},
      {"c1 end \xc2\x9f", false},
      {"\xc2\xa0", true},
      {"bad\xff", false},
      {"overlong\xc0\xaf", false},
      {"surrogate\xed\xa0\x80", false},
      {"cut\xe4\xb8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCleanText(c.text), c.ok) << c.text;
}

TEST(IsValidStamp, Rules) {
  EXPECT_TRUE(IsValidStamp("2026-12-15T03:31:07Z"));
  EXPECT_TRUE(IsValidStamp("2026-12-15T03:31:07.123456789Z"));
  EXPECT_FALSE(IsValidStamp(""));
  EXPECT_FALSE(IsValidStamp("2026-12-15T03:31:07+00:00"));
  EXPECT_FALSE(IsValidStamp("2026-12-15T03:31:07+01:00"));
  EXPECT_FALSE(IsValidStamp("2026-12-15 03:31:07Z"));
  EXPECT_FALSE(IsValidStamp("2026-13-15T03:31:07Z"));
  EXPECT_FALSE(IsValidStamp("Z"));
}

}  // namespace
}  // namespace vormel::protocol
