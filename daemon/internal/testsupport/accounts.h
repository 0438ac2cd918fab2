// Throwaway accounts for tests that need a real second user. Tests run as
// root in CI; accounts are created once with useradd and reused.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/errors/errors.h"

namespace vormel::testsupport {

struct TestAccount {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string home;
};

// Creates the account (with a home directory) if it does not exist yet and
// returns it. Names are prefixed by the caller, e.g. "vmtest-alice". Safe to
// call from several test processes at once.
errors::Result<TestAccount> EnsureTestAccount(const std::string& name);

// True when the process can create accounts (running as root with useradd).
bool CanCreateAccounts();

}  // namespace vormel::testsupport
