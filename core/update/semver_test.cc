#include "core/update/semver.h"

#include <gtest/gtest.h>

namespace vormel::update {
namespace {

TEST(ParseSemver, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"v0.4.22.2026.12.10.32c5a9c6", "0.4.22"},
      {"v0.4.22.beta.2026.12.10.32c5a9c6", "0.4.22"},
      {" 1.2.3\n", "1.2.3"},
      {"1.2.3-rc1", "1.2.3"},
      {"01.2.3", "01.2.3"},  // fields as written
      {"dev", ""},
      {"v1.2", ""},
      {"1.x.3", ""},
      {"vv1.2.3", ""},
      {"", ""},
      {"1.2.", ""},
      {"1.2.99999999999999999999", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseSemver(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vormel::update
