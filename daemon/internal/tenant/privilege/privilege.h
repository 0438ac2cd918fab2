// Dropping root in processes started for an account, checking who sits at
// the other end of an inherited socket, and scoped umask changes.
#pragma once

#include <sys/types.h>

#include <functional>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::tenant::privilege {

// The identity calls the drop makes, replaceable for tests.
struct PrivilegeOps {
  std::function<uid_t()> getuid;
  std::function<uid_t()> geteuid;
  std::function<gid_t()> getgid;
  std::function<gid_t()> getegid;
  std::function<errors::Status(gid_t)> setgid;
  std::function<errors::Status(uid_t)> setuid;
  std::function<errors::Status(uid_t)> seteuid;
  std::function<errors::Status(gid_t)> setegid;
  // What the whole identity looks like after the drop, and what the
  // account may hold, so that nothing of root's stays behind.
  std::function<errors::Status(uid_t* r, uid_t* e, uid_t* s)> getresuid;
  std::function<errors::Status(gid_t* r, gid_t* e, gid_t* s)> getresgid;
  std::function<errors::Result<std::vector<gid_t>>()> getgroups;
  // The account's primary gid and its group list (primary included).
  std::function<errors::Result<std::pair<gid_t, std::vector<gid_t>>>(uid_t uid)> accountGroups;
};

// The process's own system calls.
extern PrivilegeOps privilegeOps;

// Gives up root for good in a process whose real uid is an account but
// whose effective uid is still root, and proves root cannot be regained.
// Does nothing when the process is not root or really is root. After the
// drop the real, effective and saved ids must all be the account's and every
// supplementary group one the account belongs to; a gid 0 the account does
// not have fails too. Callers must not run on when it fails: the identity
// may be half-dropped.
errors::Status DropChildPrivileges();
errors::Status dropChildPrivilegesWith(const PrivilegeOps& ops);

// Fails unless the peer of the socket fd is process pid running as uid.
errors::Status RequirePeerIdentity(int fd, uid_t uid, pid_t pid);

// Runs fn with the process umask set to mask; one mutex serialises every
// scope because the umask belongs to the whole process.
errors::Status WithUmask(mode_t mask, const std::function<errors::Status()>& fn);
errors::Status WithZeroUmask(const std::function<errors::Status()>& fn);

}  // namespace vormel::tenant::privilege
