/*
 * Checks that IsName accepts names ending in or repeating dashes and refuses empty, upper-case,
 * digit- or dash-led, punctuated, newline and non-ASCII names.
 */
#include "core/extension/name.h"

#include <gtest/gtest.h>

namespace vormel::extension {
namespace {

TEST(IsName, FollowsThePattern) {
  for (std::string_view ok : {"a", "notes", "git-sync", "x1", "a-", "a--9"}) EXPECT_TRUE(IsName(ok)) << ok;
  for (std::string_view bad : {"", "Notes", "nOtes", "1abc", "-abc", "a_b", "a.b", "a b", "abc\n", "caf\xc3\xa9"})
    EXPECT_FALSE(IsName(bad)) << bad;
}

}  // namespace
}  // namespace vormel::extension
