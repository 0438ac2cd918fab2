/*
 * Tests the child-process layer in two tiers. The pure helpers run anywhere: the child's
 * environment, its spawn credential, account authorization, and the prefixed, rate-limited log
 * writer with its line kinds. SpawnTest starts real stub children as a throwaway account and so
 * needs root. The log tests capture output by hooking logOut through Lines, and the authorization
 * and spawn tests point the tenant policy at a temporary directory through PolicyDir. Spawned
 * stubs pick their behaviour from VORMEL_TEST_STUB via StubEnv and answer a handed connection with
 * a key=value report that ParseReport reads.
 */
#include "daemon/internal/childproc/child.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/env.h"
#include "daemon/internal/childproc/testing.h"

#include "core/log/log.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/childproc/handoff.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::childproc {
namespace {

using testing::Pair;
using testing::ReadToEnd;
using testing::SocketStream;

// The first case shows identity variables (HOME, SUDO_USER, PWD, XDG_RUNTIME_DIR and a stale
// instance id) dropped by whole name, so HOMER survives. The kept variables stay in their order,
// ahead of the appended instance id, HOME, USER and LOGNAME. The second case shows that an empty
// instance adds no id variable.
TEST(ChildEnv, DropsIdentityAndAppendsTheAccounts) {
  struct Case {
    const char* name;
    std::vector<std::string> base;
    std::string instance;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"root environment",
       {"HOME=/root", "SUDO_USER=admin", "PATH=/usr/bin:/bin", "PWD=/root", "XDG_RUNTIME_DIR=/run/user/0",
        "LANG=C.UTF-8", "VORMEL_CHILD_INSTANCE_ID=old", "HOMER=stays"},
       "inst-1",
       {"PATH=/usr/bin:/bin", "LANG=C.UTF-8", "HOMER=stays", "VORMEL_CHILD_INSTANCE_ID=inst-1", "HOME=/home/ann",
        "USER=ann", "LOGNAME=ann"}},
      {"no instance id", {"TERM=xterm"}, "", {"TERM=xterm", "HOME=/home/ann", "USER=ann", "LOGNAME=ann"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChildEnv(c.base, c.instance, "ann", "/home/ann"), c.want);
  }
}

// Supplementary groups are set only when the effective uid is 0. As uid 1500 the credential still
// carries the account's uid and gid but leaves groups alone.
TEST(SpawnCredential, GroupsOnlyAsRoot) {
  Authorized a{1500, 1600, {1600, 27, 44}, "ann", "/home/ann"};
  {
    osys::Override euid(osys::Geteuid, [] { return uid_t{0}; });
    auto c = SpawnCredential(a);
    EXPECT_TRUE(c.set_groups);
    EXPECT_EQ(c.groups, a.groups);
  }
  {
    osys::Override euid(osys::Geteuid, [] { return uid_t{1500}; });
    auto c = SpawnCredential(a);
    EXPECT_FALSE(c.set_groups);
    EXPECT_EQ(c.uid, 1500u);
    EXPECT_EQ(c.gid, 1600u);
  }
}

// Points the policy channel root at a fresh temporary directory while it lives and at a path that
// does not exist afterwards, so policy files written by one test never reach another.
struct PolicyDir {
  testsupport::TempDir dir;
  PolicyDir() { tenant::policy::SetChannelRoot(dir.path()); }
  ~PolicyDir() { tenant::policy::SetChannelRoot("/nonexistent-vormel-policy"); }
};

TEST(Authorize, DecidesWhoMayHaveAChild) {
  PolicyDir policy;
  // The fake lookup separates the error kinds: an unknown user wraps ErrUnknownUser, "broken"
  // fails with a plain error, and daemon1 resolves to uid 20.
  osys::Override lookup(osys::LookupUser, [](std::string_view name) -> errors::Result<osys::User> {
    if (name == "ann") return osys::User{"ann", 1500, 1600, "/home/ann", "/bin/sh"};
    if (name == "daemon1") return osys::User{"daemon1", 20, 20, "/", "/bin/sh"};
    if (name == "broken") return errors::Fail(errors::New("user: lookup broke"));
    return errors::Fail(errors::WrapAll("user: unknown user " + std::string(name), {osys::ErrUnknownUser}));
  });
  // Twenty groups: only the first 16 are kept, in order.
  osys::Override groups(osys::GroupIds, [](const osys::User& u) -> errors::Result<std::vector<std::uint32_t>> {
    // Returns 20 gids, the primary one followed by 3001 to 3019.
    std::vector<std::uint32_t> g{u.gid};
    for (std::uint32_t i = 1; i < 20; ++i) g.push_back(3000 + i);
    return g;
  });
  struct Case {
    const char* name;
    std::string account;
    bool ok;
    bool unspawnable;
    std::string text;  // prefix
  };
  // In these cases missing accounts, bad names and policy refusals are ErrNotSpawnable, while a
  // lookup that merely broke is not, so the row for "broken" expects false. The text column is
  // matched as a prefix only.
  const Case cases[] = {
      {"ordinary account", "ann", true, false, ""},
      {"invalid name", "a b", false, true, "childproc: "},
      {"no such account", "nobody-here", false, true, "childproc: \"nobody-here\" does not resolve to a real account"},
      {"lookup failure", "broken", false, false, "childproc: \"broken\" does not resolve to a real account"},
      {"system account", "daemon1", false, true, "tenant/policy: refusing to run as system account"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Authorize(c.account);
    if (c.ok) {
      ASSERT_TRUE(a.has_value()) << a.error().Text();
      EXPECT_EQ(a->uid, 1500u);
      // Of the 20 gids, 16 survive: 1600 first, then 3001 to 3015, so index 15 is 3015.
      EXPECT_EQ(a->groups.size(), 16u);
      EXPECT_EQ(a->groups[0], 1600u);
      EXPECT_EQ(a->groups[15], 3015u);
      continue;
    }
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(errors::Is(a.error(), ErrNotSpawnable), c.unspawnable);
    EXPECT_EQ(a.error().Text().rfind(c.text, 0), 0u) << a.error().Text();
  }
  // A spawn-allow that does not list the uid refuses it for good.
  testsupport::WriteText(policy.dir.Join("spawn-allow"), "1234\n");
  ::chmod(policy.dir.Join("spawn-allow").c_str(), 0644);
  // With spawn-allow listing only 1234, uid 1500 is refused even though ann passed above. The
  // message names the file's full path.
  auto refused = Authorize("ann");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), ErrNotSpawnable));
  EXPECT_EQ(refused.error().Text(),
            "childproc: uid 1500 is not permitted by the root-owned " + policy.dir.Join("spawn-allow"));
}

// Collects every line sent to logOut in place of the real output while it lives. The mutex is
// needed because a spawned child's relay may log while the test reads got.
struct Lines {
  std::mutex mu;
  std::vector<std::string> got;
  osys::Override<decltype(logOut)> hook{logOut, [this](std::string_view l) {
                                          std::lock_guard<std::mutex> g(mu);
                                          got.emplace_back(l);
                                        }};
};

TEST(ChildLogWriter, WholePrefixedLines) {
  Lines lines;
  ChildLogWriter w("vormeld[child ann]: ");
  // Write reports every byte taken, 6 then 7, while "tw" waits for "o\n" from the next call and
  // comes out as "two". Close flushes the unterminated "three" with a newline added.
  EXPECT_EQ(w.Write("one\ntw"), 6u);
  EXPECT_EQ(w.Write("o\nthree"), 7u);
  w.Close();
  ASSERT_EQ(lines.got.size(), 3u);
  EXPECT_EQ(lines.got[0], "vormeld[child ann]: one\n");
  EXPECT_EQ(lines.got[1], "vormeld[child ann]: two\n");
  EXPECT_EQ(lines.got[2], "vormeld[child ann]: three\n");

  lines.got.clear();
  ChildLogWriter big("p: ");
  big.Write(std::string(20000, 'L'));
  big.Close();
  // A long line written at once stays one line and gets its newline.
  ASSERT_EQ(lines.got.size(), 1u);
  EXPECT_TRUE(lines.got[0] == "p: " + std::string(20000, 'L') + "\n") << lines.got[0].size();
  lines.got.clear();
  ChildLogWriter pieces("p: ");
  for (int i = 0; i < 3; ++i) pieces.Write(std::string(3000, 'M'));
  pieces.Close();
  // Written in pieces, it is cut once the line cap is pending.
  ASSERT_EQ(lines.got.size(), 1u);
  // The 3-byte prefix, 9000 bytes of M and the added newline give 9004.
  EXPECT_EQ(lines.got[0].size(), 3u + 9000u + 1u);
}

TEST(ChildLogWriter, AFloodOfOneKindIsCountedAndLaterLinesStillPass) {
  Lines lines;
  // An injected clock makes the one-minute window deterministic.
  log::RateLimiter::Clock::time_point now{std::chrono::hours(1)};
  auto limits = ChildLogLimits();
  limits.now = [&] { return now; };
  ChildLogWriter w("p: ", limits);
  // What a foreign flood of refusals makes a child write, far past the
  // old lifetime budget of 1 MiB.
  const std::string refused =
      "2026/12/15 03:31:07 WARN vormeld: child session ended with an error err=\"serve: refuse " +
      std::string(900, 'x') + "\"\n";
  for (int i = 0; i < 5000; ++i) w.Write(refused);
  // Another kind of line in the same minute, and the same kind a minute on.
  w.Write("2026/12/15 03:31:08 INFO tenant: key enrolled fp=SHA256:abc\n");
  now += std::chrono::seconds(61);
  w.Write(refused);
  w.Close();
  std::size_t refusals = 0, enrolled = 0, bytes = 0;
  std::vector<std::string> counts;
  for (const auto& l : lines.got) {
    bytes += l.size();
    if (l == "p: " + refused) ++refusals;
    if (l == "p: 2026/12/15 03:31:08 INFO tenant: key enrolled fp=SHA256:abc\n") ++enrolled;
    if (l.find("held back") != std::string::npos) counts.push_back(l);
  }
  EXPECT_EQ(refusals, 11u);  // the first minute's 10 and the line after it
  EXPECT_EQ(enrolled, 1u);
  ASSERT_EQ(counts.size(), 1u);
  // Of 5000 identical lines, 10 passed and 4990 were held back. They are reported once, under the
  // line's kind rather than its full text.
  EXPECT_EQ(counts[0],
            "p: 4990 more lines like \"WARN vormeld: child session ended with an error\" held back in 1m0s\n");
  // The whole output stays below 16 KiB although the writes total about 5 MB.
  EXPECT_LT(bytes, 16u * 1024u);
}

// A kind is the level and message after the timestamp, up to the first word containing '='. An
// unstamped line starts at its first word, a line opening with an attribute has an empty kind, and
// a kind is capped at 160 bytes.
TEST(ChildLogWriter, LineKinds) {
  struct Case {
    std::string name, line, want;
  } cases[] = {
      {"stamped line", "2026/12/15 03:31:07 WARN vormeld: child serving uid=5 data-dir=/x\n",
       "WARN vormeld: child serving"},
      {"no attributes", "2026/12/15 03:31:07 INFO holder: started\n", "INFO holder: started"},
      {"not stamped", "panic: runtime error at=1", "panic: runtime error"},
      {"first word an attribute", "a=b c", ""},
      {"long message cut", std::string(300, 'm'), std::string(160, 'm')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LineKind(c.line), c.want);
  }
}

TEST(PayloadBeside, NamesTheDaemonInTheSameFolder) {
  EXPECT_EQ(PayloadBeside("/opt/vormel/bin/vormeld-guard"), "/opt/vormel/bin/vormeld");
}

// ---- Real processes as a throwaway account ----

std::map<std::string, std::string> ParseReport(const std::string& text, std::vector<std::string>* env) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  // Reads key=value lines until the line "end". "env" lines are collected in order into env when
  // it is given, lines without '=' are skipped, and a repeated key keeps its last value.
  while (std::getline(in, line) && line != "end") {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    if (k == "env") {
      if (env) env->push_back(line.substr(eq + 1));
      continue;
    }
    out[k] = line.substr(eq + 1);
  }
  return out;
}

// The stub child's behaviour for one scope.
class StubEnv {
 public:
  explicit StubEnv(const char* mode) : env_("VORMEL_TEST_STUB", mode) {}

 private:
  testsupport::ScopedEnv env_;
};
// Each test gets the shared throwaway account, a lease that keeps it to that test, an empty policy
// directory and no leftover children. Without root the whole suite is skipped.
class SpawnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to create accounts";
    auto a = testsupport::EnsureTestAccount("vmtest-child");
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    acct_ = *a;
    auto lease = testsupport::HoldTestAccount(acct_);
    ASSERT_TRUE(lease) << lease.error().Text();
    lease_ = std::move(*lease);
    policy_ = std::make_unique<PolicyDir>();
    ReapEarlierChildren();
  }
  // A registry lets its children wind down on their own when it goes, so
  // those of earlier tests (any order, any repeat) may still be ours here;
  // this suite's "none left" checks are about its own children only.
  static void ReapEarlierChildren() {
    // waitpid with WNOHANG reaps one ended child per call, and the loop then goes again at once.
    // It returns 0 while children still run, and the loop sleeps 10 ms. It fails with ECHILD once
    // none are left. The 3000 tries bound the sleeping at about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
      pid_t r = ::waitpid(-1, nullptr, WNOHANG);
      if (r < 0 && errno == ECHILD) return;
      if (r == 0) ::usleep(10000);
    }
    ADD_FAILURE() << "children of earlier tests did not end";
  }
  SpawnRequest Req() {
    SpawnRequest r;
    r.account = acct_.name;
    r.instance_id = "inst-xyz";
    r.payload = testsupport::ProgramForAccounts(STUB_CHILD_PATH);
    return r;
  }
  testsupport::TestAccount acct_;
  testsupport::AccountLease lease_;  // the account is this test's alone
  std::unique_ptr<PolicyDir> policy_;
};

TEST_F(SpawnTest, ChildRunsAsTheAccountWithOnlyItsDescriptors) {
  StubEnv stub("");
  ::setenv("SUDO_USER", "someone", 1);
  auto c = Spawn(context::Background(), Req());
  ::unsetenv("SUDO_USER");
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The handoff carries the replay bytes, an empty client IP, peer uid 1 and peer pid 2. The
  // child's receipt byte is read before the test closes its copy of sv[1].
  ASSERT_TRUE(SendConn((*c)->Conn(), sv[1], Handoff{"REPLAY", "", 1, true, 2, true}).has_value());
  char receipt = 1;
  ASSERT_EQ(::read((*c)->Conn(), &receipt, 1), 1);
  ::close(sv[1]);
  ::shutdown(sv[0], SHUT_WR);
  std::string text = ReadToEnd(sv[0]);
  ::close(sv[0]);
  std::vector<std::string> env;
  auto rep = ParseReport(text, &env);
  EXPECT_EQ(rep["argv"], "child");
  EXPECT_EQ(rep["uid"], std::to_string(acct_.uid));
  EXPECT_EQ(rep["euid"], std::to_string(acct_.uid));
  EXPECT_EQ(rep["gid"], std::to_string(acct_.gid));
  auto gids = osys::GroupIds(osys::User{acct_.name, acct_.uid, acct_.gid, acct_.home, ""});
  ASSERT_TRUE(gids.has_value());
  std::string want_groups;
  for (auto g : *gids) want_groups += (want_groups.empty() ? "" : ",") + std::to_string(g);
  EXPECT_EQ(rep["groups"], want_groups);
  EXPECT_EQ(rep["cwd"], "/");
  // Exactly descriptors 0 to 4 are open in the child, so any further descriptor inherited from the
  // parent would show here.
  EXPECT_EQ(rep["fds"], "0,1,2,3,4");
  EXPECT_EQ(rep["replay"], "5245504c4159");
  EXPECT_EQ(rep["peeruid"], "1");
  ASSERT_GE(env.size(), 4u);
  // The appended variables must be the last four, in this order.
  EXPECT_EQ(env[env.size() - 4], "VORMEL_CHILD_INSTANCE_ID=inst-xyz");
  EXPECT_EQ(env[env.size() - 3], "HOME=" + acct_.home);
  EXPECT_EQ(env[env.size() - 2], "USER=" + acct_.name);
  EXPECT_EQ(env[env.size() - 1], "LOGNAME=" + acct_.name);
  for (const auto& e : env) EXPECT_NE(e.rfind("SUDO_USER=", 0), 0u) << e;
  (*c)->ShutdownConn();
  EXPECT_TRUE((*c)->Wait().has_value());
}

TEST_F(SpawnTest, StartFailuresAreReportedAndTheProcessIsReaped) {
  osys::Override limit(readyTimeout, readyTimeout);
  struct Case {
    const char* name;
    const char* mode;
    std::chrono::milliseconds limit;
    std::string text;
  };
  // Limits far above a start, except where running out is the point.
  const Case cases[] = {
      {"wrong first byte", "X", std::chrono::seconds(60),
       "childproc: child for \"vmtest-child\" wrote 0x58 instead of the ready byte"},
      {"never ready", "late", std::chrono::milliseconds(300),
       "childproc: child for \"vmtest-child\" not ready within 300ms"},
      {"exits first", "exit", std::chrono::seconds(60),
       "childproc: child for \"vmtest-child\" exited before it was ready: EOF"},
  };
  // Each mode makes the stub fail its start differently: a wrong first byte, no byte before the
  // limit, or an exit before writing. None is ErrNotSpawnable, since the account itself is
  // allowed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    readyTimeout = c.limit;
    StubEnv stub(c.mode);
    auto child = Spawn(context::Background(), Req());
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().Text(), c.text);
    EXPECT_FALSE(errors::Is(child.error(), ErrNotSpawnable));
  }
  // Every stub was killed and reaped: none is left as our child.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// A copy of the stub that everyone can write, placed in a 0755 directory, must be refused before
// any process starts. The error names the path, a log line is recorded, and waitpid then finds no
// child.
TEST_F(SpawnTest, PayloadOthersCanWriteIsNeverStarted) {
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::string copy = dir.Join("vormeld");
  {
    std::ifstream in(STUB_CHILD_PATH, std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  ::chmod(copy.c_str(), 0777);
  StubEnv stub("");
  log::Capture logs;
  auto req = Req();
  req.payload = copy;
  auto child = Spawn(context::Background(), req);
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().Text().rfind("childproc: payload " + copy + " is not root-secure: ", 0), 0u)
      << child.error().Text();
  EXPECT_NE(logs.Text().find("childproc: refusing to spawn an untrusted payload"), std::string::npos);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// The stub writes "started" and an unterminated "partial" to standard error. Each arrives as one
// prefixed line, and the partial one gets its newline when the child ends.
TEST_F(SpawnTest, StandardErrorIsRelayedLineByLine) {
  Lines lines;
  StubEnv stub("hello-stderr");
  auto c = Spawn(context::Background(), Req());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  (*c)->ShutdownConn();
  (void)(*c)->Wait();
  std::lock_guard<std::mutex> l(lines.mu);
  ASSERT_EQ(lines.got.size(), 2u);
  EXPECT_EQ(lines.got[0], "vormeld[child vmtest-child]: started\n");
  EXPECT_EQ(lines.got[1], "vormeld[child vmtest-child]: partial\n");
}

}  // namespace
}  // namespace vormel::childproc
