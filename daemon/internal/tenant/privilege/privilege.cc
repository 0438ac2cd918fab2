#include "daemon/internal/tenant/privilege/privilege.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/core.h>

#include "daemon/internal/peer_cred/peer_cred.h"

namespace vormel::tenant::privilege {

namespace {

errors::Status FromRC(int rc) {
  if (rc != 0) return errors::Fail(errors::FromErrno(errno));
  return errors::Ok();
}

std::mutex& UmaskMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

PrivilegeOps privilegeOps = {
    .getuid = [] { return ::getuid(); },
    .geteuid = [] { return ::geteuid(); },
    .getgid = [] { return ::getgid(); },
    .getegid = [] { return ::getegid(); },
    .setgid = [](gid_t g) { return FromRC(::setgid(g)); },
    .setuid = [](uid_t u) { return FromRC(::setuid(u)); },
    .seteuid = [](uid_t u) { return FromRC(::seteuid(u)); },
    .setegid = [](gid_t g) { return FromRC(::setegid(g)); },
};

errors::Status DropChildPrivileges() { return dropChildPrivilegesWith(privilegeOps); }

errors::Status dropChildPrivilegesWith(const PrivilegeOps& ops) {
  uid_t euid = ops.geteuid();
  uid_t ruid = ops.getuid();
  if (euid != 0 || ruid == 0) return errors::Ok();

  gid_t gid = ops.getgid();
  if (ops.getegid() != gid) {
    if (auto st = ops.setgid(gid); !st) return errors::Fail(errors::Wrap(fmt::format("setgid({})", gid), st.error()));
  }
  uid_t uid = ruid;
  if (auto st = ops.setuid(uid); !st) return errors::Fail(errors::Wrap(fmt::format("setuid({})", uid), st.error()));

  euid = ops.geteuid();
  ruid = ops.getuid();
  if (euid != uid || ruid != uid) {
    return errors::Fail(errors::New(
        fmt::format("privilege drop did not take: euid {}, ruid {}, want both {}", euid, ruid, uid)));
  }
  gid_t egid = ops.getegid();
  gid_t rgid = ops.getgid();
  if (egid != gid || rgid != gid) {
    return errors::Fail(
        errors::New(fmt::format("gid drop did not take: egid {}, rgid {}, want both {}", egid, rgid, gid)));
  }
  if (gid != 0 && ops.setegid(0)) {
    (void)ops.setegid(gid);  // best effort; the failure below is what counts
    return errors::Fail(
        errors::New(fmt::format("gid drop is revocable: setegid(0) succeeded after drop to gid {}", gid)));
  }
  if (!ops.seteuid(0)) return errors::Ok();
  (void)ops.seteuid(uid);  // best effort; the failure below is what counts
  return errors::Fail(
      errors::New(fmt::format("privilege drop is revocable: seteuid(0) succeeded after setuid({})", uid)));
}

errors::Status RequirePeerIdentity(int fd, uid_t uid, pid_t pid) {
  auto peer_pid = peer_cred::PeerPID(fd);
  if (!peer_pid) return errors::Fail(errors::Wrap("tenant/privilege: peer credential", peer_pid.error()));
  auto peer_uid = peer_cred::PeerUID(fd);
  if (!peer_uid) return errors::Fail(errors::Wrap("tenant/privilege: peer credential", peer_uid.error()));
  if (*peer_uid != uid || *peer_pid != pid) {
    return errors::Fail(errors::New(fmt::format("tenant/privilege: peer uid {} pid {}, want uid {} pid {}",
                                                *peer_uid, *peer_pid, uid, pid)));
  }
  return errors::Ok();
}

errors::Status WithUmask(mode_t mask, const std::function<errors::Status()>& fn) {
  std::lock_guard lock(UmaskMutex());
  struct Restore {
    mode_t prev;
    ~Restore() { ::umask(prev); }  // runs before the lock is released
  } restore{::umask(mask)};
  return fn();
}

errors::Status WithZeroUmask(const std::function<errors::Status()>& fn) { return WithUmask(0, fn); }

}  // namespace vormel::tenant::privilege
