/*
 * Tests the peer_cred functions against real socket pairs, a TCP socket, pipes and forked
 * children, and swaps the replaceable readPeerUID, readPeerPID and readProcess hooks to reach the
 * failure paths. Each test that swaps a hook saves the previous function first and puts it back
 * before returning, so later tests see the real operating-system steps. Children are reaped with
 * Reap so their exit code can be checked. The test that switches accounts needs root and skips
 * otherwise.
 */
#include "daemon/internal/peer_cred/peer_cred.h"

#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "daemon/internal/testsupport/accounts.h"

namespace vormel::peer_cred {
namespace {

// Owns both ends of a connected unix stream pair; if socketpair fails both stay -1, callers ASSERT
// on that, and the destructor closes only what was opened.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) a = fds[0], b = fds[1];
  }
  ~Pair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

// Returns the child's exit code, or -1 when it did not exit normally (for example when killed by a
// signal).
pid_t Reap(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PeerCred, SocketPairReportsThisProcess) {
  Pair p;
  ASSERT_GE(p.a, 0);
  // Both ends of a socketpair belong to this process, so the peer uid and pid are this process's
  // own.
  EXPECT_EQ(FromConn(p.a), std::optional<uid_t>(geteuid()));
  EXPECT_EQ(PIDFromConn(p.a), std::optional<pid_t>(getpid()));
  auto pid = PeerPID(p.b);
  ASSERT_TRUE(pid);
  EXPECT_EQ(*pid, getpid());
}

TEST(PeerCred, OtherDescriptorsGiveNothing) {
  int tcp = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(tcp, 0);
  int dgram[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, dgram), 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  // A TCP socket, a unix datagram socket, a pipe, a negative descriptor and a large number all
  // give empty rather than an error.
  for (int fd : {tcp, dgram[0], pipefd[0], -1, 9999}) {
    SCOPED_TRACE(fd);
    EXPECT_EQ(FromConn(fd), std::nullopt);
    EXPECT_EQ(PIDFromConn(fd), std::nullopt);
  }
  // A raw read on a non-unix socket is an error, not made-up ids.
  EXPECT_FALSE(PeerPID(tcp));
  EXPECT_FALSE(PeerUID(pipefd[0]));
  for (int fd : {tcp, dgram[0], dgram[1], pipefd[0], pipefd[1]}) close(fd);
}

TEST(PeerCred, FailedOrZeroReadsGiveNothing) {
  Pair p;
  auto prev_uid = readPeerUID;
  auto prev_pid = readPeerPID;
  // Only EXPECT checks follow, so the restore below runs even when one fails.
  readPeerUID = [](int) -> errors::Result<uid_t> { return errors::Fail(errors::New("nope")); };
  // A pid of 0 from the hook must read as no pid, not as pid 0.
  readPeerPID = [](int) -> errors::Result<pid_t> { return 0; };
  EXPECT_EQ(FromConn(p.a), std::nullopt);
  EXPECT_EQ(PIDFromConn(p.a), std::nullopt);
  readPeerUID = prev_uid;
  readPeerPID = prev_pid;
}

// A connection made by a child that already runs as another account
// carries that account's uid and the child's pid.
TEST(PeerCred, ConnectionFromChildRunningAsAccount) {
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root";
  auto acct = testsupport::EnsureTestAccount("vmtest-peer");
  ASSERT_TRUE(acct) << acct.error().Text();
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease) << lease.error().Text();

  int lis = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lis, 0);
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = fmt::format("vormel-peer-test-{}", getpid());
  // sun_path was zeroed, so its leading NUL makes this an abstract-namespace address with no file
  // to remove; alen counts that NUL plus the name and no terminator, and the pid in the name keeps
  // parallel runs apart.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  socklen_t alen = socklen_t(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(bind(lis, reinterpret_cast<struct sockaddr*>(&addr), alen), 0);
  ASSERT_EQ(listen(lis, 1), 0);

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Groups and gid are dropped before setuid, because after giving up root the child could no
    // longer change them; exit codes 10 and 11 tell the two setup failures apart in Reap.
    if (setgroups(0, nullptr) != 0 || setgid(acct->gid) != 0 || setuid(acct->uid) != 0) _exit(10);
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    if (c < 0 || connect(c, reinterpret_cast<struct sockaddr*>(&addr), alen) != 0) _exit(11);
    char b;
    (void)!read(c, &b, 1);  // hold the connection until the parent is done
    _exit(0);
  }
  int conn = accept4(lis, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  EXPECT_EQ(FromConn(conn), std::optional<uid_t>(acct->uid));
  EXPECT_EQ(PIDFromConn(conn), std::optional<pid_t>(child));
  close(conn);
  close(lis);
  EXPECT_EQ(Reap(child), 0);
}

TEST(PeerCred, SessionOf) {
  auto sid = SessionOf(getpid());
  ASSERT_TRUE(sid);
  EXPECT_EQ(*sid, getsid(0));
  // 0 and -4 are rejected, and the message carries the pid as given.
  for (pid_t bad : {0, -4}) {
    auto r = SessionOf(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), fmt::format("peer_cred: no session for pid {}", bad));
  }
}

TEST(PeerCred, ParentOfBadPidsAskNothing) {
  auto prev = readProcess;
  int calls = 0;
  readProcess = [&](pid_t) -> errors::Result<ProcessRecord> {
    calls++;
    return ProcessRecord{};
  };
  for (pid_t bad : {0, -1}) {
    auto r = ParentOf(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), fmt::format("peer_cred: no parent for pid {}", bad));
  }
  readProcess = prev;
  // Checked after the restore: ParentOf must reject bad pids without reading the process table.
  EXPECT_EQ(calls, 0);
}

TEST(PeerCred, ParentOfLiveAndExitedProcesses) {
  auto self = ParentOf(getpid());
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_EQ(*self, getppid());

  // A command name with blanks and parentheses must not shift the fields.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The name holds ')' , '(' and digits, so a parser that stopped at the first ')' would read
    // the wrong parent field.
    prctl(PR_SET_NAME, "a) b (c) 7 8", 0, 0, 0);
    (void)!write(ready[1], "x", 1);
    pause();
    _exit(0);
  }
  char b;
  // Waiting for the byte ensures the child has renamed itself before ParentOf reads its stat.
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  auto parent = ParentOf(child);
  ASSERT_TRUE(parent) << parent.error().Text();
  EXPECT_EQ(*parent, getpid());
  kill(child, SIGKILL);
  Reap(child);
  close(ready[0]);
  close(ready[1]);

  // The child was killed and reaped, so its pid is gone from the process table.
  auto gone = ParentOf(child);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), fmt::format("peer_cred: no process {}", child));
}

TEST(PeerCred, ParseProcStat) {
  // The last ')' follows "y", so the fields after it are state S and parent 17; the bad inputs
  // cover empty text, nothing after ')', no parentheses, a non-numeric pid and a non-numeric
  // parent.
  auto r = ParseProcStat("42 (x) y) S 17 42 42 0 -1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pid, 42);
  EXPECT_EQ(r->parent, 17);
  for (const char* bad : {"", "42 (x)", "42 x S 1", "x (y) S 1", "42 (y) S z"}) {
    EXPECT_FALSE(ParseProcStat(bad)) << bad;
  }
}

}  // namespace
}  // namespace vormel::peer_cred
