// Throwaway accounts for tests that need a real second user. Tests run as
// root in CI; accounts are created once with useradd and reused.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>

#include "core/errors/errors.h"
#include "core/safe_file/safe_file.h"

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

// Holds a test account for its holder alone until the lease goes. Test runs
// in other processes, of this tree or another one on the machine, use the
// same accounts: a test that clears or lists all that an account owns holds
// it for its whole run, and waits meanwhile for any other holder.
class AccountLease {
 public:
  AccountLease() = default;
  explicit AccountLease(safe_file::Fd lock) : lock_(std::move(lock)) {}

 private:
  safe_file::Fd lock_;  // closing it ends the lock
};
errors::Result<AccountLease> HoldTestAccount(const TestAccount& account);

// True when the process can create accounts (running as root with useradd).
bool CanCreateAccounts();

// Runs fn in a forked child that has dropped to the account (its uid, gid
// and no supplementary groups), the way a hostile account would act on the
// files root later reads. Returns fn's result as the child's exit status,
// or -1 when the child could not be started or did not exit normally.
// Only async-signal-safe work belongs in fn when the test has threads.
int RunAsAccount(const TestAccount& account, const std::function<int()>& fn);

// A folder the account owns (mode 0700) inside parent, which is opened for
// passing through (0711): the place where a hostile account plants things
// that root later reads. Returns its path, or "" when it could not be made.
std::string MakeAccountFolder(const std::string& parent, const TestAccount& account, const std::string& name);

// Runs fn(0) .. fn(n-1) in n forked children at once and waits for all of
// them; true when every child exited with 0.
bool RunChildren(int n, const std::function<int(int)>& fn);

// RunAsAccount for checks that need a text back: fn's text reaches the
// caller through a pipe; a text beginning "<child" says the child could not
// switch or died.
std::string RunAs(const TestAccount& acct, const std::function<std::string()>& fn);

// RunAs without a fork: fn runs on a thread of its own that has dropped to
// the account (uid, gid, no supplementary groups) while every other thread
// keeps root. For exchanges over sockets and files while the test's other
// threads run: a child forked then may find a lock of the sanitizers'
// allocator held for ever by a thread that is not there. fn must leave the
// process as it found it (no environment, working folder, umask or signal
// changes, nothing left open). A text beginning "<thread" says the thread
// could not switch.
std::string RunAsOnThread(const TestAccount& acct, const std::function<std::string()>& fn);

// A built program that an account must run, or that root must trust as a
// payload, copied once per process into a fresh root-owned folder (0755)
// under /run and removed at exit: the build tree may sit below a folder the
// account cannot pass (a checkout made by mktemp -d) or one others can write
// (below /tmp). Returns the program's own path when no copy can be made.
std::string ProgramForAccounts(const std::string& program);

}  // namespace vormel::testsupport
