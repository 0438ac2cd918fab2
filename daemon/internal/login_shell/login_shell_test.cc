/*
 * Checks the real account database and, with a replaced reader, which answers Of caches.
 */
#include "daemon/internal/login_shell/login_shell.h"

#include <gtest/gtest.h>

#include "daemon/internal/testsupport/accounts.h"

namespace vormel::login_shell {
namespace {

TEST(LoginShell, ReadsTheAccountDatabase) {
  EXPECT_EQ(Of("root").empty(), false);
  EXPECT_EQ(Of("vmtest-no-such-account"), "");
  if (!testsupport::CanCreateAccounts()) return;
  auto acct = testsupport::EnsureTestAccount("vmtest-shell");
  ASSERT_TRUE(acct) << acct.error().Text();
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_EQ(Of("vmtest-shell"), "/bin/bash");
}

// The cache lives for the whole process, so this test uses names no other test looks up.
TEST(LoginShell, CachesOnlyNonEmptyAnswers) {
  auto prev = readAccountShell;
  int calls = 0;
  std::string answer;
  readAccountShell = [&](const std::string&) {
    calls++;
    return answer;
  };
  // A whitespace-only answer trims to "", which is not cached, so the second call reads again and
  // calls reaches 2.
  answer = "  \n";
  EXPECT_EQ(Of("cache-a"), "");
  EXPECT_EQ(Of("cache-a"), "");
  EXPECT_EQ(calls, 2);  // empty answers are asked again

  answer = " /bin/dash\n";
  EXPECT_EQ(Of("cache-a"), "/bin/dash");
  answer = "/bin/other";
  // The cached /bin/dash wins over the reader's new answer, so calls stays at 3.
  EXPECT_EQ(Of("cache-a"), "/bin/dash");
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(Of("cache-b"), "/bin/other");
  // Restored so later tests use the real reader.
  readAccountShell = prev;
}

}  // namespace
}  // namespace vormel::login_shell
