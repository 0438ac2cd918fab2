/*
 * Table test of ValidateUsername. Each case pairs a name with the exact error text it must
 * produce, and an empty want means the name must pass.
 */
#include "daemon/internal/tenant_store/username.h"

#include <string>

#include <gtest/gtest.h>

namespace vormel::tenant_store {
namespace {

TEST(ValidateUsername, Rule) {
  const std::string len = ": length must be 1..32";
  const std::string pat = ": must match [A-Za-z0-9_][A-Za-z0-9_.-]*";
  struct Case {
    std::string name;
    std::string want;  // "" = valid
  };
  // The 32 and 33 byte cases pin the length bound. The 33 dashes show that the length message wins
  // over the pattern one. The tab case shows that the name is quoted with Go-style escapes.
  std::vector<Case> cases = {
      {"alice", ""},
      {"_spool", ""},
      {"a.b-c_d", ""},
      {"0day", ""},
      {std::string(32, 'a'), ""},
      {"", "tenant_store: invalid username \"\"" + len},
      {std::string(33, 'a'), "tenant_store: invalid username \"" + std::string(33, 'a') + "\"" + len},
      // Length is checked before the pattern.
      {std::string(33, '-'), "tenant_store: invalid username \"" + std::string(33, '-') + "\"" + len},
      {"-rf", "tenant_store: invalid username \"-rf\"" + pat},
      {".hidden", "tenant_store: invalid username \".hidden\"" + pat},
      {"a/b", "tenant_store: invalid username \"a/b\"" + pat},
      {"a b", "tenant_store: invalid username \"a b\"" + pat},
      {"tab\t", "tenant_store: invalid username \"tab\\t\"" + pat},
  };
  for (const auto& c : cases) {
    auto st = ValidateUsername(c.name);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name;
    } else {
      // ASSERT stops the case when a bad name passes, so the error text is only read from a failed
      // status.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace vormel::tenant_store
