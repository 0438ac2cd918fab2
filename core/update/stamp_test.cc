/*
 * Tests the parsing of release tags into a channel, a version for one component, and a build date
 * with its commit, and the ordering of two such tags. Each table runs every case under
 * SCOPED_TRACE, so a failure names the input tag or pair that broke it.
 */
#include "core/update/stamp.h"

#include <gtest/gtest.h>

#include "core/update/semver.h"

namespace vormel::update {
namespace {

// The cases show that a date needs all three numeric fields, that only a lowercase "beta" marks
// the beta channel, that a "-dirty" suffix is cut from the commit, and that TagSemver answers only
// when the tag carries the asked component's own "name/" prefix.
TEST(Stamp, ReadsChannelVersionDateAndCommit) {
  struct Case {
    const char* in;
    const char* component;
    const char* channel;
    const char* tag_semver;  // TagSemver(in, component)
    std::int64_t date;
    const char* commit;
  };
  const Case cases[] = {
      {"v0.4.22.2026.12.10.32c5a9c6", "vormeld", "production", "", 20261210, "32c5a9c6"},
      {"vormeld/v0.4.22.beta.2026.12.10.abc", "vormeld", "beta", "0.4.22", 20261210, "abc"},
      {"vormeld/v0.4.22.beta.2026.12.10.abc", "vormeldb", "beta", "", 20261210, "abc"},
      {"vormeld/v0.4.23.2026.12.12.0a1b2c3d-dirty", "vormeld", "production", "0.4.23", 20261212, "0a1b2c3d"},
      {"v0.4.22.2026.12.10", "vormeld", "production", "", 20261210, ""},
      {"v0.4.22", "vormeld", "production", "", 0, ""},
      {"v0.4.22.2026.x.10.abc", "vormeld", "production", "", 0, ""},
      {"v0.4.x.beta.2026.12.10.abc", "vormeld", "production", "", 20261210, "abc"},
      {"v0.4.22.Beta.2026.12.10.abc", "vormeld", "production", "", 0, ""},
      {"dev", "vormeld", "production", "", 0, ""},
      {"", "vormeld", "production", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ChannelOf(c.in), c.channel);
    EXPECT_EQ(TagSemver(c.in, c.component), c.tag_semver);
    // Date and commit are compared as one StampDate, so a correct date with a wrong commit still
    // fails the case.
    EXPECT_EQ(TagStamp(c.in), (StampDate{c.date, c.commit}));
  }
  // An absurd year wraps as Go's arithmetic does instead of overflowing.
  EXPECT_EQ(TagStamp("v1.2.3.6363591913438060504.12.1.c").commit, "c");
  // The commits differ but the dates are equal, so the comparison gives 0: commits never decide
  // the order.
  EXPECT_EQ(CmpStamp("v1.2.3.6363591913438060504.12.1.c", "v1.2.3.6363591913438060504.12.1.d"), 0);
  EXPECT_EQ(ParseSemver("v0.4.22.2026.12.10.32c5a9c6"), "0.4.22");
  // Surrounding whitespace, the leading "v" and a "-rc1" suffix are dropped, while "02" keeps its
  // leading zero in the returned text.
  EXPECT_EQ(ParseSemver("  v1.02.3-rc1 \n"), "1.02.3");
  // Fewer than three fields, or a field that is not a number, gives an empty version.
  for (const char* none : {"dev", "v1.2", "1.x.3"}) EXPECT_EQ(ParseSemver(none), "") << none;
}

TEST(Stamp, Compares) {
  struct Case {
    const char* a;
    const char* b;
    int cmp;     // CmpStamp(a, b)
    bool newer;  // NewerBuildAvailable(a, b)
  };
  // CmpStamp orders by version first and date second, so 0.4.23 beats 0.4.22 despite an earlier
  // date; NewerBuildAvailable is also true for another commit on the same day, and false when
  // either side has no date or the channels differ.
  const Case cases[] = {
      {"v0.4.22.2026.12.10.aaaa", "vormeld/v0.4.23.2026.12.01.bbbb", -1, true},
      {"v0.4.23.2026.12.10.aaaa", "vormeld/v0.4.22.2026.12.30.bbbb", 1, false},
      {"v0.4.22.2026.12.10.aaaa", "vormeld/v0.4.22.2026.12.11.aaaa", -1, true},
      {"v0.4.22.2026.12.10.aaaa", "vormeld/v0.4.22.2026.12.10.bbbb", 0, true},  // another build that day
      {"v0.4.22.2026.12.10.aaaa", "vormeld/v0.4.22.2026.12.10.aaaa", 0, false},
      {"v0.4.22", "vormeld/v0.4.22.2026.12.10.aaaa", 0, false},  // no date: equal
      {"v0.4.22.beta.2026.12.10.aaaa", "vormeld/v0.4.22.2026.12.10.aaaa", 0, false},
      {"v0.10.0.2026.01.01.a", "vormeld/v0.9.9.2026.12.31.b", 1, false},  // numbers, not text
      {"dev", "vormeld/v0.0.1.2026.01.01.a", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CmpStamp(c.a, c.b), c.cmp);
    EXPECT_EQ(NewerBuildAvailable(c.a, c.b), c.newer);
  }
  // A missing third field compares equal to any third field, so "1.2" matches "1.2.3".
  EXPECT_EQ(CmpSemver("1.2.3", "1.2"), 0);
  EXPECT_EQ(CmpSemver("1.2.x", "1.2.1"), -1);  // an unreadable field counts as 0
}

}  // namespace
}  // namespace vormel::update
