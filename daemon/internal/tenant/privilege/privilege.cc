/*
 * Gives up root for good in a child whose real uid is the account's but whose effective uid is
 * root, then proves the drop took; it also checks socket peer credentials and scopes umask
 * changes. Every identity call goes through a PrivilegeOps table, which is real system calls in
 * privilegeOps or fakes in tests. The drop sets the gid before the uid, confirms both, and probes
 * whether egid 0 or euid 0 can be regained. Only then does VerifyDropped check the saved ids and
 * the supplementary groups.
 */
#include "daemon/internal/tenant/privilege/privilege.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <mutex>

#include <fmt/core.h>

#include "core/osys/osys.h"
#include "daemon/internal/peer_cred/peer_cred.h"

namespace vormel::tenant::privilege {

namespace {

// errno is read at once, before any other call can overwrite it.
errors::Status FromRC(int rc) {
  if (rc != 0) return errors::Fail(errors::FromErrno(errno));
  return errors::Ok();
}

std::mutex& UmaskMutex() {
  static std::mutex mu;
  return mu;
}

// The whole identity after the drop: saved ids included, and no group the
// account is not in (a supplementary group 0 left by the starter would keep
// root's group rights).
errors::Status VerifyDropped(const PrivilegeOps& ops, uid_t uid, gid_t gid) {
  uid_t ru = 0, eu = 0, su = 0;
  if (auto st = ops.getresuid(&ru, &eu, &su); !st)
    return errors::Fail(errors::Wrap("privilege drop: getresuid", st.error()));
  if (ru != uid || eu != uid || su != uid) {
    return errors::Fail(errors::New(
        fmt::format("privilege drop left uids real {} effective {} saved {}, want all {}", ru, eu, su, uid)));
  }
  gid_t rg = 0, eg = 0, sg = 0;
  if (auto st = ops.getresgid(&rg, &eg, &sg); !st)
    return errors::Fail(errors::Wrap("privilege drop: getresgid", st.error()));
  if (rg != gid || eg != gid || sg != gid) {
    return errors::Fail(
        errors::New(fmt::format("gid drop left gids real {} effective {} saved {}, want all {}", rg, eg, sg, gid)));
  }
  auto account = ops.accountGroups(uid);
  if (!account) {
    return errors::Fail(errors::Wrap(fmt::format("privilege drop: groups of uid {}", uid), account.error()));
  }
  const auto& [primary, member_of] = *account;
  // Gid 0 may remain only when it is the account's own primary gid; uid 1001 with primary 1002
  // fails here.
  if (gid == 0 && primary != 0) {
    return errors::Fail(
        errors::New(fmt::format("gid drop kept root's group: gid 0, but uid {} has primary gid {}", uid, primary)));
  }
  auto groups = ops.getgroups();
  if (!groups) return errors::Fail(errors::Wrap("privilege drop: getgroups", groups.error()));
  // Each supplementary group must be the target gid or one of the account's groups: {1002, 0} with
  // member_of {1002} stops at 0. An empty list passes.
  for (gid_t g : *groups) {
    if (g == gid || std::find(member_of.begin(), member_of.end(), g) != member_of.end()) continue;
    return errors::Fail(errors::New(
        fmt::format("privilege drop left supplementary group {}, which uid {} is not a member of", g, uid)));
  }
  return errors::Ok();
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
    .getresuid = [](uid_t* r, uid_t* e, uid_t* s) { return FromRC(::getresuid(r, e, s)); },
    .getresgid = [](gid_t* r, gid_t* e, gid_t* s) { return FromRC(::getresgid(r, e, s)); },
    .getgroups = []() -> errors::Result<std::vector<gid_t>> {
      // The first call only counts the groups. The second fills the buffer and resize trims it to
      // the count reported. If the list grew by more than the spare slot in between, the second
      // call fails and that error is returned.
      int n = ::getgroups(0, nullptr);
      if (n < 0) return errors::Fail(errors::FromErrno(errno));
      std::vector<gid_t> groups(std::size_t(n) + 1);
      n = ::getgroups(int(groups.size()), groups.data());
      if (n < 0) return errors::Fail(errors::FromErrno(errno));
      groups.resize(std::size_t(n));
      return groups;
    },
    .accountGroups = [](uid_t uid) -> errors::Result<std::pair<gid_t, std::vector<gid_t>>> {
      auto user = osys::LookupUserId(uid);
      if (!user) return errors::Fail(user.error());
      auto ids = osys::GroupIds(*user);
      if (!ids) return errors::Fail(ids.error());
      return std::pair<gid_t, std::vector<gid_t>>(gid_t(user->gid), std::vector<gid_t>(ids->begin(), ids->end()));
    },
};

errors::Status DropChildPrivileges() { return dropChildPrivilegesWith(privilegeOps); }

errors::Status dropChildPrivilegesWith(const PrivilegeOps& ops) {
  uid_t euid = ops.geteuid();
  uid_t ruid = ops.getuid();
  // Nothing changes unless euid is 0 and ruid is not: ruid 1000 with euid 1000, or ruid 0 with
  // euid 0, return at once.
  if (euid != 0 || ruid == 0) return errors::Ok();

  // The gid goes first because, while euid is 0, setgid sets the real, effective and saved gid,
  // which it could not do after setuid. When egid already equals the real gid no setgid runs, so
  // the saved gid may still be 0; the setegid probe catches that.
  gid_t gid = ops.getgid();
  if (ops.getegid() != gid) {
    if (auto st = ops.setgid(gid); !st) return errors::Fail(errors::Wrap(fmt::format("setgid({})", gid), st.error()));
  }
  uid_t uid = ruid;
  if (auto st = ops.setuid(uid); !st) return errors::Fail(errors::Wrap(fmt::format("setuid({})", uid), st.error()));

  // Reading the ids back stops a setuid that reports success without changing anything.
  euid = ops.geteuid();
  ruid = ops.getuid();
  if (euid != uid || ruid != uid) {
    return errors::Fail(
        errors::New(fmt::format("privilege drop did not take: euid {}, ruid {}, want both {}", euid, ruid, uid)));
  }
  gid_t egid = ops.getegid();
  gid_t rgid = ops.getgid();
  if (egid != gid || rgid != gid) {
    return errors::Fail(
        errors::New(fmt::format("gid drop did not take: egid {}, rgid {}, want both {}", egid, rgid, gid)));
  }
  // If egid 0 can be taken back, the drop is refused. The probe is skipped for gid 0, where it
  // would succeed anyway, and VerifyDropped judges that case.
  if (gid != 0 && ops.setegid(0)) {
    (void)ops.setegid(gid);  // best effort; the failure below is what counts
    return errors::Fail(
        errors::New(fmt::format("gid drop is revocable: setegid(0) succeeded after drop to gid {}", gid)));
  }
  // Real and effective uids were confirmed above, so success here means the saved uid is still 0.
  if (ops.seteuid(0)) {
    (void)ops.seteuid(uid);  // best effort; the failure below is what counts
    return errors::Fail(
        errors::New(fmt::format("privilege drop is revocable: seteuid(0) succeeded after setuid({})", uid)));
  }
  return VerifyDropped(ops, uid, gid);
}

errors::Status RequirePeerIdentity(int fd, uid_t uid, pid_t pid) {
  auto peer_pid = peer_cred::PeerPID(fd);
  if (!peer_pid) return errors::Fail(errors::Wrap("tenant/privilege: peer credential", peer_pid.error()));
  auto peer_uid = peer_cred::PeerUID(fd);
  if (!peer_uid) return errors::Fail(errors::Wrap("tenant/privilege: peer credential", peer_uid.error()));
  if (*peer_uid != uid || *peer_pid != pid) {
    return errors::Fail(errors::New(
        fmt::format("tenant/privilege: peer uid {} pid {}, want uid {} pid {}", *peer_uid, *peer_pid, uid, pid)));
  }
  return errors::Ok();
}

// fn must not call WithUmask on the same thread, because the mutex is not recursive. Restore
// resets the mask whether fn returns or throws.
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
