/*
 * Tests for the session folder helpers: the record lock and its try-lock, session id validation,
 * symlink refusal, the path layout under a user's root, and probing a holder's socket. Tests that
 * touch files use the SessionFolder fixture, so each gets its own empty temporary folder. The lock
 * tests use a forked child or a second thread to hold the lock. The probe tests build real Unix
 * listeners to reach each of the three probe outcomes: alive, gone and unknown.
 */
#include "daemon/internal/tenant/session/session.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::tenant::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Thirty-two lowercase hex characters, the form ValidateSid accepts; the invalid ids below are
// each one small change from it.
const std::string kSid = "0123456789abcdef0123456789abcdef";

// Counts the entries of /proc/self/fd. The iterator's own descriptor is counted on every call, so
// two counts taken around an action still compare fairly.
int OpenFDs() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    n++;
  }
  return n;
}

// dir_ is initialised from tmp_, so it must stay declared after tmp_.
class SessionFolder : public ::testing::Test {
 protected:
  // A listener on path; backlog 0 lets one connection queue.
  int Listen(const std::string& path, int backlog) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zero-filled and at most size-1 bytes are copied, so sun_path stays terminated; a
    // longer path is cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    return fd;
  }

  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(SessionFolder, LockFileIsCreatedPrivate) {
  // With umask 0 nothing masks the creation mode, so seeing 0600 shows the mode comes from the
  // lock code itself.
  mode_t old = umask(0);
  auto lock = LockRecord(dir_);
  umask(old);
  ASSERT_TRUE(lock) << lock.error().Text();
  EXPECT_TRUE(lock->Held());
  struct stat st{};
  ASSERT_EQ(stat((dir_ + "/meta.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  lock->Release();
  EXPECT_FALSE(lock->Held());
  EXPECT_TRUE(fs::exists(dir_ + "/meta.lock"));  // never removed
}

TEST_F(SessionFolder, TryLockIsBusyWhileAnotherProcessHoldsIt) {
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  // The child takes the lock and writes to ready, then blocks on done, so the parent tries the
  // lock only while the child surely holds it. _exit skips the test framework's exit handlers in
  // the child.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = LockRecord(dir_);
    if (!lock) _exit(1);
    (void)!write(ready[1], "x", 1);
    char b;
    (void)!read(done[0], &b, 1);
    _exit(0);
  }
  char b;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  // Comparing descriptor counts shows that a busy try-lock closes the file it opened.
  int before = OpenFDs();
  auto busy = tryLockRecord(dir_);
  ASSERT_TRUE(busy) << busy.error().Text();
  EXPECT_TRUE(busy->busy);
  EXPECT_FALSE(busy->lock.Held());
  EXPECT_EQ(OpenFDs(), before);

  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Exit status 1 would mean the child never got the lock.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's exit drops its lock, so a try-lock now succeeds.
  auto free = tryLockRecord(dir_);
  ASSERT_TRUE(free);
  EXPECT_FALSE(free->busy);
  EXPECT_TRUE(free->lock.Held());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST_F(SessionFolder, SecondLockInOneProcessWaits) {
  auto first = LockRecord(dir_);
  ASSERT_TRUE(first);
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto second = LockRecord(dir_);
    got = second.has_value();
  });
  // The 50ms pause can only show that the second lock has not returned yet; release must then let
  // it through.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(got.load());
  first->Release();
  t.join();
  EXPECT_TRUE(got.load());
}

TEST_F(SessionFolder, SymlinkedLockFileFails) {
  std::ofstream(dir_ + "/elsewhere") << "";
  ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), (dir_ + "/meta.lock").c_str()), 0);
  // Both lock calls are expected to give the same text, which ends in ELOOP's message.
  std::string want = "tenant/session: open record lock: open " + dir_ + "/meta.lock: too many levels of symbolic links";
  auto a = LockRecord(dir_);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), want);
  auto b = tryLockRecord(dir_);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), want);
  auto missing = LockRecord(dir_ + "/absent");
  ASSERT_FALSE(missing);
  // A missing folder surfaces as an error that errors::IsErrno matches with ENOENT.
  EXPECT_TRUE(errors::IsErrno(missing.error(), ENOENT));
}

TEST(ValidateSid, Rule) {
  EXPECT_TRUE(ValidateSid(kSid));
  // Rejected: empty, 31 and 33 characters, uppercase hex, a non-hex 'g', and "../" plus 29
  // characters, which is 32 long but not hex.
  for (std::string bad : {std::string(""), kSid.substr(1), kSid + "0", std::string("0123456789ABCDEF0123456789abcdef"),
                          std::string("0123456789abcdef0123456789abcdeg"), std::string("../") + kSid.substr(3)}) {
    auto st = ValidateSid(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), "tenant/session: invalid sid \"" + bad + "\"");
  }
}

TEST_F(SessionFolder, RefuseSymlink) {
  fs::create_directory(dir_ + "/real");
  fs::create_directory_symlink(dir_ + "/real", dir_ + "/link");
  EXPECT_TRUE(RefuseSymlink(dir_ + "/real"));
  // A path that does not exist passes; only an existing symlink is refused.
  EXPECT_TRUE(RefuseSymlink(dir_ + "/missing"));
  auto st = RefuseSymlink(dir_ + "/link");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tenant/session: refusing to use symlinked session path " + dir_ + "/link");
}

TEST(SessionPaths, LayoutUnderTheUserRoot) {
  // Skipped because a user-dirs file would move the root that the expected paths assume.
  if (fs::exists(paths::UserDirsPath())) GTEST_SKIP() << "a user-dirs file moves user roots on this host";
  std::string root = "/home/alice/" + paths::UserRel();
  auto sessions = SessionsRoot("alice", "/home/alice");
  ASSERT_TRUE(sessions) << sessions.error().Text();
  EXPECT_EQ(*sessions, root + "/sessions");
  auto dir = SessionDir("alice", "/home/alice", kSid);
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, root + "/sessions/" + kSid);
  auto stats = StatsPath("alice", "/home/alice", kSid);
  ASSERT_TRUE(stats);
  EXPECT_EQ(*stats, root + "/stats/" + kSid + ".json");

  // ownSessionDir must agree with SessionDir for the same name and home, and it fails when the
  // home is empty.
  account::ResolvedUser user{.Username = "alice", .UID = 2001, .Home = "/home/alice"};
  auto own = ownSessionDir(user, kSid);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, *dir);
  user.Home = "";
  auto no_home = ownSessionDir(user, kSid);
  ASSERT_FALSE(no_home);
  EXPECT_EQ(no_home.error().Text(), "tenant/account: uid 2001 has no absolute home");
}

TEST(SessionPaths, InvalidSidTouchesNoPath) {
  // A home that the user root lookup would refuse shows which check ran.
  for (auto r : {SessionDir("alice", "relative", "ABC"), StatsPath("alice", "relative", "ABC")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "tenant/session: invalid sid \"ABC\"");
  }
}

TEST_F(SessionFolder, ProbeHolder) {
  // No socket file: gone.
  auto missing = probeHolder(dir_ + "/sock");
  EXPECT_FALSE(missing.alive);
  EXPECT_TRUE(missing.gone);

  // A socket file nobody listens on: gone.
  int dead = Listen(dir_ + "/dead", 1);
  close(dead);
  auto refused = probeHolder(dir_ + "/dead");
  EXPECT_FALSE(refused.alive);
  EXPECT_TRUE(refused.gone);

  // A listener: alive.
  int lis = Listen(dir_ + "/sock", 4);
  auto live = probeHolder(dir_ + "/sock");
  EXPECT_TRUE(live.alive);
  EXPECT_FALSE(live.gone);
  // The listener sits at dir_ + "/sock", which is the socket HolderAlive is expected to find for
  // the folder.
  EXPECT_TRUE(HolderAlive(dir_));
  close(lis);

  // A listener whose backlog is full and that never accepts: unknown.
  int stuck = Listen(dir_ + "/stuck", 0);
  std::vector<int> fillers;
  for (int i = 0; i < 16; i++) {
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, (dir_ + "/stuck").c_str(), sizeof addr.sun_path - 1);
    int rc = connect(c, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    fillers.push_back(c);
    if (rc != 0) break;  // the backlog is full
  }
  // The probe gives up on its own limit; a hang would hit the test's time-out.
  auto slow = probeHolder(dir_ + "/stuck");
  EXPECT_FALSE(slow.alive);
  EXPECT_FALSE(slow.gone);
  for (int c : fillers) close(c);
  close(stuck);
}

TEST(HolderIsGone, OnlyRefusedOrMissing) {
  // Each errno is wrapped in two layers, so HolderIsGone must look through the wrapping. Only
  // ECONNREFUSED and ENOENT count as gone.
  auto wrapped = [](int code) { return errors::Wrap("dial unix /x/sock", errors::SyscallError("connect", code)); };
  EXPECT_TRUE(HolderIsGone(wrapped(ECONNREFUSED)));
  EXPECT_TRUE(HolderIsGone(wrapped(ENOENT)));
  EXPECT_FALSE(HolderIsGone(wrapped(EACCES)));
  EXPECT_FALSE(HolderIsGone(errors::New("i/o timeout")));
  EXPECT_FALSE(HolderIsGone(errors::Error()));
}

}  // namespace
}  // namespace vormel::tenant::session
