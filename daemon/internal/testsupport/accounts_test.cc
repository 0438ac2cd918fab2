#include "daemon/internal/testsupport/accounts.h"

#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace vormel::testsupport {
namespace {

TEST(TestAccounts, CreatesOnceAndReuses) {
  if (!CanCreateAccounts()) GTEST_SKIP() << "needs root";
  auto a = EnsureTestAccount("vmtest-support");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_GE(a->uid, 1000u);
  struct stat st{};
  ASSERT_EQ(stat(a->home.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, a->uid);
  auto again = EnsureTestAccount("vmtest-support");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uid, a->uid);
}

}  // namespace
}  // namespace vormel::testsupport
