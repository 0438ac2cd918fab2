/*
 * Tests Grantable against a table of hard limits and platform caps, and Raise first with stubbed
 * limit calls, then with a failing set call, and finally with the real calls on the test process.
 */
#include "daemon/internal/nofile/nofile.h"

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/status.h"

namespace vormel::nofile {
namespace {

TEST(Nofile, GrantableTakesTheSmallestBound) {
  struct Case {
    const char* name;
    rlim_t hard;
    std::optional<rlim_t> cap;
    rlim_t want;
  } cases[] = {
      {"hard above target", 1u << 22, std::nullopt, kTarget},
      {"hard below target", 4096, std::nullopt, 4096},
      {"unlimited hard", RLIM_INFINITY, std::nullopt, kTarget},
      {"platform cap lower", 1u << 22, 10240, 10240},
      {"zero cap means none", 1u << 22, 0, kTarget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cap stub captures the case by reference, so each iteration answers with its own cap.
    osys::Override cap(platform_cap, std::function<std::optional<rlim_t>()>([&] { return c.cap; }));
    EXPECT_EQ(Grantable(kTarget, c.hard), c.want);
  }
}

TEST(Nofile, RaiseSetsTheSoftLimitAndKeepsTheHardOne) {
  rlimit set{};
  osys::Override get(get_limit, std::function<int(rlimit*)>([](rlimit* r) {
                       *r = {1024, 8192};
                       return 0;
                     }));
  osys::Override put(set_limit, std::function<int(const rlimit*)>([&](const rlimit* r) {
                       set = *r;
                       return 0;
                     }));
  // The stubs report soft 1024 and hard 8192. 8192 is below kTarget (1048576), so Raise must
  // return 8192, set the soft limit to 8192 and pass the hard limit 8192 through.
  auto got = Raise();
  ASSERT_OK(got);
  EXPECT_EQ(*got, 8192u);
  EXPECT_EQ(set.rlim_cur, 8192u);
  EXPECT_EQ(set.rlim_max, 8192u);
}

TEST(Nofile, FailuresNameTheStep) {
  // Only the set call is stubbed, and it fails with EPERM. The error must name the set step and
  // still match the permission error.
  osys::Override put(set_limit, std::function<int(const rlimit*)>([](const rlimit*) {
                       errno = EPERM;
                       return -1;
                     }));
  auto got = Raise();
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("nofile: set soft RLIMIT_NOFILE to "), std::string::npos);
  EXPECT_TRUE(errors::Is(got.error(), errors::ErrPermission));
}

TEST(Nofile, RaiseOnThisProcess) {
  // Uses the real calls, so this changes the test process's own soft limit; getrlimit afterwards
  // must agree with the value returned.
  auto got = Raise();
  ASSERT_OK(got);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, *got);
}

}  // namespace
}  // namespace vormel::nofile
