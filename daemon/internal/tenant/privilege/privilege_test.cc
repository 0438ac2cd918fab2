/*
 * Drives the drop against FakeIds, a model of one process identity with switches that make calls
 * fail, do nothing or keep the saved uid. It then runs real drops in children forked as root and
 * reads the result from /proc/self/status. Peer checks run over a socketpair and a pipe, and two
 * threads use the umask helper at once to show that scopes never overlap and always restore the
 * mask.
 */
#include "daemon/internal/tenant/privilege/privilege.h"

#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "daemon/internal/testsupport/accounts.h"

namespace vormel::tenant::privilege {
namespace {

// A process identity with Linux's rules for the set-id calls.
struct FakeIds {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  bool setuid_keeps_saved = false;  // a broken setuid that leaves the saved uid
  bool setuid_noop = false;
  bool setgid_noop = false;
  errors::Error fail_setgid, fail_setuid;
  std::vector<gid_t> groups;              // supplementary groups of the process
  gid_t primary = 1002;                   // the account's primary gid
  std::vector<gid_t> member_of = {1002};  // the account's group list
  // Counts set calls, so a case can prove the drop changed nothing.
  int changes = 0;

  static errors::Status Perm() { return errors::Fail(errors::FromErrno(EPERM)); }

  // The lambdas capture this, so the FakeIds must outlive the ops, and the changed ids are read
  // from it afterwards.
  PrivilegeOps Ops() {
    PrivilegeOps o;
    o.getuid = [this] { return ruid; };
    o.geteuid = [this] { return euid; };
    o.getgid = [this] { return rgid; };
    o.getegid = [this] { return egid; };
    // As root, all three gids change; otherwise only the effective gid changes, and only to the
    // real or saved gid, else EPERM. fail_setgid returns before any change.
    o.setgid = [this](gid_t g) -> errors::Status {
      changes++;
      if (fail_setgid) return errors::Fail(fail_setgid);
      if (setgid_noop) return errors::Ok();
      if (euid == 0) {
        rgid = egid = sgid = g;
      } else if (g == rgid || g == sgid) {
        egid = g;
      } else {
        return Perm();
      }
      return errors::Ok();
    };
    // setuid_keeps_saved leaves suid at 0, which lets a later seteuid(0) succeed; setuid_noop
    // reports success and changes nothing.
    o.setuid = [this](uid_t u) -> errors::Status {
      changes++;
      if (fail_setuid) return errors::Fail(fail_setuid);
      if (setuid_noop) return errors::Ok();
      if (euid == 0) {
        ruid = euid = u;
        if (!setuid_keeps_saved) suid = u;
      } else if (u == ruid || u == suid) {
        euid = u;
      } else {
        return Perm();
      }
      return errors::Ok();
    };
    o.seteuid = [this](uid_t u) -> errors::Status {
      changes++;
      if (euid != 0 && u != ruid && u != suid) return Perm();
      euid = u;
      return errors::Ok();
    };
    // Whether this is privileged depends on euid, so after the uid drop the probe for gid 0
    // succeeds only when the real or saved gid is 0.
    o.setegid = [this](gid_t g) -> errors::Status {
      changes++;
      if (euid != 0 && g != rgid && g != sgid) return Perm();
      egid = g;
      return errors::Ok();
    };
    o.getresuid = [this](uid_t* r, uid_t* e, uid_t* s) -> errors::Status {
      *r = ruid, *e = euid, *s = suid;
      return errors::Ok();
    };
    o.getresgid = [this](gid_t* r, gid_t* e, gid_t* s) -> errors::Status {
      *r = rgid, *e = egid, *s = sgid;
      return errors::Ok();
    };
    // The process has no groups by default, which the supplementary check passes.
    o.getgroups = [this]() -> errors::Result<std::vector<gid_t>> { return groups; };
    o.accountGroups = [this](uid_t) -> errors::Result<std::pair<gid_t, std::vector<gid_t>>> {
      return std::pair<gid_t, std::vector<gid_t>>(primary, member_of);
    };
    return o;
  }
};

// Whether the process is not root or really is root, no set call is made.
TEST(DropChildPrivileges, NothingToDrop) {
  FakeIds not_root{.ruid = 1000, .euid = 1000, .suid = 1000, .rgid = 1000, .egid = 1000, .sgid = 1000};
  FakeIds real_root{};
  for (FakeIds* f : {&not_root, &real_root}) {
    EXPECT_TRUE(dropChildPrivilegesWith(f->Ops()));
    EXPECT_EQ(f->changes, 0);
  }
}

// want_euid is the effective uid left behind even on failure, because nothing is rolled back. In
// "gid drop revocable", egid already equals rgid 1002, so setgid is skipped and sgid stays 0;
// after setuid, setegid(0) matches the saved gid and the drop is refused with euid already 1001.
// In "uid drop revocable", suid stays 0, so seteuid(0) succeeds and the restore puts euid back to
// 1001.
TEST(DropChildPrivileges, FakeIdentities) {
  const errors::Error eperm = errors::FromErrno(EPERM);
  struct Case {
    const char* name;
    FakeIds ids;
    std::string want;  // "" = success
    uid_t want_euid;
  };
  std::vector<Case> cases = {
      {"clean drop", {.ruid = 1001, .euid = 0, .suid = 0, .rgid = 1002, .egid = 0, .sgid = 0}, "", 1001},
      {"setgid fails",
       {.ruid = 1001, .euid = 0, .suid = 0, .rgid = 1002, .egid = 0, .sgid = 0, .fail_setgid = eperm},
       "setgid(1002): operation not permitted",
       0},
      {"setuid fails",
       {.ruid = 1001, .euid = 0, .suid = 0, .rgid = 1002, .egid = 1002, .sgid = 1002, .fail_setuid = eperm},
       "setuid(1001): operation not permitted",
       0},
      {"uid drop does not take",
       {.ruid = 1001, .euid = 0, .suid = 0, .rgid = 1002, .egid = 1002, .sgid = 1002, .setuid_noop = true},
       "privilege drop did not take: euid 0, ruid 1001, want both 1001",
       0},
      {"gid drop does not take",
       {.ruid = 1001, .euid = 0, .suid = 0, .rgid = 1002, .egid = 0, .sgid = 0, .setgid_noop = true},
       "gid drop did not take: egid 0, rgid 1002, want both 1002",
       1001},
      // The saved gid stays 0 when egid already equals the real gid.
      {"gid drop revocable",
       {.ruid = 1001, .euid = 0, .suid = 0, .rgid = 1002, .egid = 1002, .sgid = 0},
       "gid drop is revocable: setegid(0) succeeded after drop to gid 1002",
       1001},
      {"supplementary group 0 left by the starter",
       {.ruid = 1001, .euid = 0, .suid = 0, .rgid = 1002, .egid = 0, .sgid = 0, .groups = {1002, 0}},
       "privilege drop left supplementary group 0, which uid 1001 is not a member of",
       1001},
      {"the account's own groups stay",
       {.ruid = 1001,
        .euid = 0,
        .suid = 0,
        .rgid = 1002,
        .egid = 0,
        .sgid = 0,
        .groups = {1002, 27},
        .member_of = {1002, 27}},
       "",
       1001},
      {"real gid 0 for an account whose gid is not 0",
       {.ruid = 1001, .euid = 0, .suid = 0, .rgid = 0, .egid = 0, .sgid = 0},
       "gid drop kept root's group: gid 0, but uid 1001 has primary gid 1002",
       1001},
      {"uid drop revocable",
       {.ruid = 1001, .euid = 0, .suid = 0, .rgid = 1002, .egid = 0, .sgid = 0, .setuid_keeps_saved = true},
       "privilege drop is revocable: seteuid(0) succeeded after setuid(1001)",
       1001},
  };
  // The loop takes each case by reference, so want_euid is checked on the same FakeIds the ops
  // changed.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = dropChildPrivilegesWith(c.ids.Ops());
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
    EXPECT_EQ(c.ids.euid, c.want_euid);
  }
}

// Returns the first line starting with key, or an empty string if none does; it needs Linux's
// /proc.
std::string StatusLine(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return line;
  }
  return "";
}

// The real thing: a child started with the account's real ids and root's
// effective ids drops, cannot get root back, and fails closed when the
// starter left root's group rights behind.
TEST(DropChildPrivileges, RealDrops) {
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root";
  auto acct = testsupport::EnsureTestAccount("vmtest-drop");
  ASSERT_TRUE(acct) << acct.error().Text();
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease) << lease.error().Text();
  // rgid and sgid are the gids the child starts with; its effective gid, effective uid and saved
  // uid all start at 0.
  struct Case {
    const char* name;
    std::vector<gid_t> groups;
    gid_t rgid, sgid;
    std::string want;  // "" = success with every id the account's
  };
  const Case cases[] = {
      {"clean start", {acct->gid}, acct->gid, 0, ""},
      {"supplementary group 0",
       {acct->gid, 0},
       acct->gid,
       0,
       fmt::format("privilege drop left supplementary group 0, which uid {} is not a member of", acct->uid)},
      {"real and saved gid 0",
       {acct->gid},
       0,
       0,
       fmt::format("gid drop kept root's group: gid 0, but uid {} has primary gid {}", acct->uid, acct->gid)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(out[0]);
      // Groups and gids are set first, then the account's real uid with the effective and saved
      // uids still 0, which is the state the drop expects.
      if (setgroups(c.groups.size(), c.groups.data()) != 0 || setresgid(c.rgid, 0, c.sgid) != 0 ||
          setresuid(acct->uid, 0, 0) != 0) {
        // _exit keeps test framework and atexit code from running in the child.
        _exit(10);
      }
      auto st = DropChildPrivileges();
      std::string report = st ? "" : st.error().Text();
      if (st) {
        // After a successful drop, every way back to root is tried and recorded before the id
        // lines are appended.
        if (setuid(0) == 0 || seteuid(0) == 0 || setegid(0) == 0) report += " regained root";
        report += "\n" + StatusLine("Uid:") + "\n" + StatusLine("Gid:") + "\n" + StatusLine("Groups:");
      }
      (void)!write(out[1], report.data(), report.size());
      _exit(0);
    }
    // Closing the write end lets read see end of file once the child exits; otherwise the read
    // would block.
    close(out[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (c.want.empty()) {
      // On success the report starts empty, hence the leading newline. /proc lists the real,
      // effective, saved and filesystem ids, and puts a space after each group.
      EXPECT_EQ(got, fmt::format("\nUid:\t{0}\t{0}\t{0}\t{0}\nGid:\t{1}\t{1}\t{1}\t{1}\nGroups:\t{1} ", acct->uid,
                                 acct->gid));
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Both ends of a socketpair belong to one process, so the peer is this process with this euid. A
// pipe has no peer credentials, so its failure carries the peer credential prefix.
TEST(RequirePeerIdentity, ComparesUidAndPid) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_TRUE(RequirePeerIdentity(fds[0], geteuid(), getpid()));
  auto st = RequirePeerIdentity(fds[0], geteuid(), getppid());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), fmt::format("tenant/privilege: peer uid {0} pid {1}, want uid {0} pid {2}", geteuid(),
                                           getpid(), getppid()));
  st = RequirePeerIdentity(fds[0], geteuid() + 1, getpid());
  ASSERT_FALSE(st);
  close(fds[0]);
  close(fds[1]);

  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  st = RequirePeerIdentity(pipefd[0], 0, getppid());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("tenant/privilege: peer credential: ")) << st.error().Text();
  close(pipefd[0]);
  close(pipefd[1]);
}

// The mask is read from /proc because umask() cannot read it without setting it.
mode_t CurrentUmask() {
  std::string line = StatusLine("Umask:");
  return mode_t(std::stoul(line.substr(line.find_first_of("0123456789")), nullptr, 8));
}

// Each thread checks its mask twice around a yield in each of 50 scopes, so another scope slipping
// in would show up. The mask is set to 022 first so that the restores can be seen.
TEST(WithUmask, ScopesAreSerialisedAndRestored) {
  mode_t before = ::umask(022);
  std::atomic<int> wrong{0};
  auto worker = [&](mode_t mask) {
    for (int i = 0; i < 50; i++) {
      auto st = WithUmask(mask, [&]() -> errors::Status {
        if (CurrentUmask() != mask) wrong++;
        std::this_thread::yield();
        if (CurrentUmask() != mask) wrong++;
        return errors::Ok();
      });
      if (!st) wrong++;
    }
  };
  std::thread a(worker, 0077), b(worker, 0177);
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(CurrentUmask(), mode_t(022));

  const errors::Error boom = errors::New("boom");
  // fn's error comes back as returned, and the mask is still restored.
  auto st = WithZeroUmask([&]() -> errors::Status {
    if (CurrentUmask() != 0) return errors::Fail(errors::New("umask not zero"));
    return errors::Fail(boom);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), boom));
  EXPECT_EQ(CurrentUmask(), mode_t(022));

  // A scope that ends abnormally still restores the mask and frees the lock.
  EXPECT_THROW(WithUmask(0, []() -> errors::Status { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(CurrentUmask(), mode_t(022));
  // A further scope succeeding shows that the throw freed the lock.
  EXPECT_TRUE(WithUmask(0077, [] { return errors::Ok(); }));
  ::umask(before);
}

}  // namespace
}  // namespace vormel::tenant::privilege
