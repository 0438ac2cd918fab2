/*
 * Allocates the master with posix_openpt, grants and unlocks it, reads the terminal side's path
 * with ptsname_r and opens that path. Either failure closes the master, sets it back to -1 and
 * returns the saved errno.
 */
#include "core/osys/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

namespace vormel::osys {

errors::Status OpenPTY(int& master, int& slave) {
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return errors::Fail(errors::PathError("open", "/dev/ptmx", errno));
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    // errno is saved before close, which may overwrite it. All three setup calls report under the
    // "unlockpt" label.
    int code = errno;
    ::close(master);
    master = -1;
    return errors::Fail(errors::SyscallError("unlockpt", code));
  }
  slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    int code = errno;
    ::close(master);
    master = -1;
    return errors::Fail(errors::PathError("open", name, code));
  }
  return errors::Ok();
}

}  // namespace vormel::osys
