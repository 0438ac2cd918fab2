// A test fixture for code that runs as an account: a scratch folder anyone
// may enter (0755), throwaway accounts held for the test alone, and folders
// in the scratch folder that an account owns. Without root the test is
// skipped.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::testsupport {

class AccountTest : public ::testing::Test {
 protected:
  AccountTest() { EXPECT_EQ(::chmod(tmp_.path().c_str(), 0755), 0); }

  // Makes (or reuses) the account into *out and holds it until the test
  // ends. False when the test cannot go on (skipped without root, failed
  // when the account cannot be made or held): the caller's SetUp returns
  // then. Tests that need two accounts ask for them in one order everywhere,
  // so that two runs never each hold one and wait for the other.
  bool Account(const std::string& name, TestAccount* out) {
    if (!CanCreateAccounts()) {
      [] { GTEST_SKIP() << "needs root to run as a throwaway account"; }();
      return false;
    }
    auto a = EnsureTestAccount(name);
    if (!a) {
      ADD_FAILURE() << a.error().Text();
      return false;
    }
    auto lease = HoldTestAccount(*a);
    if (!lease) {
      ADD_FAILURE() << lease.error().Text();
      return false;
    }
    leases_.push_back(std::move(*lease));
    *out = *a;
    return true;
  }

  // A folder `name` in the scratch folder, made with `mode` and handed to
  // `owner`; "" (and a failure) when it cannot be made.
  std::string OwnedDir(const std::string& name, const TestAccount& owner, mode_t mode) {
    std::string path = tmp_.Join(name);
    if (::mkdir(path.c_str(), mode) != 0 || ::chown(path.c_str(), owner.uid, owner.gid) != 0) {
      ADD_FAILURE() << "cannot make " << path;
      return "";
    }
    return path;
  }

  std::vector<AccountLease> leases_;  // before tmp_: the scratch folder goes while they are still held
  TempDir tmp_;
};

}  // namespace vormel::testsupport
