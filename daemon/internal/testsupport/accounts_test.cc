#include "daemon/internal/testsupport/accounts.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace vormel::testsupport {
namespace {

TEST(TestAccounts, CreatesOnceAndReuses) {
  if (!CanCreateAccounts()) GTEST_SKIP() << "needs root";
  auto a = EnsureTestAccount("vmtest-support");
  ASSERT_TRUE(a) << a.error().Text();
  auto lease = HoldTestAccount(*a);
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_GE(a->uid, 1000u);
  struct stat st{};
  ASSERT_EQ(stat(a->home.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, a->uid);
  auto again = EnsureTestAccount("vmtest-support");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->uid, a->uid);
}

// A second holder, here another process, gets the account only once the
// first lets it go: it finds the mark the first leaves just before.
TEST(TestAccounts, ALeaseWaitsForTheHolderBefore) {
  if (!CanCreateAccounts()) GTEST_SKIP() << "needs root";
  auto a = EnsureTestAccount("vmtest-support");
  ASSERT_TRUE(a) << a.error().Text();
  char tmpl[] = "/tmp/vmtest-lease-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string mark = std::string(tmpl) + "/released";
  auto lease = HoldTestAccount(*a);
  ASSERT_TRUE(lease) << lease.error().Text();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    *lease = AccountLease();  // the copy of the parent's lock this child was born with
    auto second = HoldTestAccount(*a);
    ::_exit(second && ::access(mark.c_str(), F_OK) == 0 ? 0 : 1);
  }
  ASSERT_EQ(::close(::open(mark.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  *lease = AccountLease();
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::unlink(mark.c_str());
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace vormel::testsupport
