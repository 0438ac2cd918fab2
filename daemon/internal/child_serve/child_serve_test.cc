/*
 * Exercises the per-account child in four layers: the session tally's counting and idle expiry,
 * the receive loop run in this process over a socketpair, the host-feed offer and the start-up
 * checks, and the built vormeld program started by hand or as a real account by the root side. The
 * Loop helper builds the tally on the child's end of a pair, runs ServeChildSessionsWith on a
 * context thread with a handler that records what each connection delivered, and Hand pushes one
 * hand-off through the parent's end and waits for its receipt. Loop tests end the loop in four
 * ways: the parent's half-close, the idle timer, a refused message or a cancelled context. Program
 * tests capture the binary's stderr through a pipe on descriptor 2 and may pass descriptor 3.
 */
#include "daemon/internal/child_serve/child_serve.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/protocol/frame.h"
#include "core/protocol/handshake.h"
#include "core/testsupport/env.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/childproc/child.h"
#include "daemon/internal/childproc/handoff.h"
#include "daemon/internal/childproc/host_feed.h"
#include "daemon/internal/childproc/sweep.h"
#include "daemon/internal/fdpass/fdpass.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_serve/sweep.h"
#include "daemon/internal/serve/streams.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::child_serve {
namespace {

using testsupport::ErrText;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// The first end plays the child's control socket and the second the root parent's end;
// close-on-exec keeps both out of any process the tests start.
std::pair<int, int> Pair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {sv[0], sv[1]};
}

// Reads until EOF, retrying only on EINTR; any other read error also ends the loop, so callers see
// everything gathered up to that point.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, std::size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return out;
  }
}

// ---- The tally ----

TEST(Tally, HoldsCountOnceAndKeepTheChild) {
  // With a one-hour grace the timer never fires by itself, so Expire is called directly to stand
  // in for a timer firing.
  auto [ctl, peer] = Pair();
  {
    SessionTally t(ctl, std::chrono::hours(1));
    auto release = t.Hold();
    t.Expire();  // a timer firing while something is live does nothing
    EXPECT_FALSE(t.IdleExit());
    EXPECT_FALSE(t.CtlClosed());
    t.Add();
    // The count is now 2 (one from Hold, one from Add); the first release brings it to 1, and the
    // second changes nothing because the release runs Done once only.
    release();
    release();  // counts once: the connection still keeps it
    t.Expire();
    EXPECT_FALSE(t.IdleExit());
    t.Done();
    t.Expire();
    EXPECT_TRUE(t.IdleExit());
    EXPECT_TRUE(t.CtlClosed());
    char b;
    // A read of 0 on the peer is EOF from the shutdown; the descriptor itself stays open until the
    // test closes it after the tally is gone.
    EXPECT_EQ(::read(peer, &b, 1), 0);  // the socket was shut down
  }
  ::close(ctl);
  ::close(peer);
}

TEST(Tally, StoppedTallyNeverExpires) {
  auto [ctl, peer] = Pair();
  {
    // A 1 ms grace would expire almost at once if armed; after Stop, neither Arm, the count
    // returning to zero nor Expire brings an idle exit.
    SessionTally t(ctl, std::chrono::milliseconds(1));
    t.Stop();
    t.Arm();
    t.Add();
    t.Done();
    t.Expire();
    EXPECT_FALSE(t.IdleExit());
  }
  ::close(ctl);
  ::close(peer);
}

// ---- The receive loop, in this process ----

struct Loop {
  // ctl is the child's end and parent the root's; the tally is optional so it can be built once
  // the pair exists and destroyed before those descriptors close.
  int ctl = -1, parent = -1;
  std::optional<SessionTally> tally;
  std::mutex mu;
  // These vectors are filled from the loop's handler tasks, so every push holds mu.
  std::vector<std::string> reads;  // what each handler read first
  std::vector<std::string> ips;
  std::vector<std::optional<std::uint32_t>> uids;
  errors::Status result;
  context::Thread thread;

  void Start(const context::Context& ctx, std::chrono::nanoseconds grace) {
    std::tie(ctl, parent) = Pair();
    tally.emplace(ctl, grace);
    // The loop is given the ctx passed to Start, not the thread's own argument, so cancelling that
    // context ends the loop.
    auto t = context::Thread::Start(ctx, [this, ctx](const context::Context&) {
      result = ServeChildSessionsWith(ctx, ctl, *tally, [this](const context::Context&, serve::Stream& s) {
        std::string got;
        char buf[64];
        // Reads stop at 12 bytes because the client end is never half-closed and no EOF would
        // come; 12 is "HELLO!" (6) plus "AFTER!" (6), and also the length of "gateway-byte".
        while (got.size() < 12) {
          auto n = s.Read(buf);
          if (!n || *n == 0) break;
          got.append(buf, *n);
        }
        // A stream that is not a ReplayConn is recorded as "?" with no uid, which would make the
        // facts checks fail.
        auto* r = dynamic_cast<ReplayConn*>(&s);
        std::lock_guard lock(mu);
        reads.push_back(got);
        ips.push_back(r ? r->ClientIP() : "?");
        uids.push_back(r ? r->PeerUID() : std::nullopt);
        s.Close();
        return errors::Ok();
      });
    });
    ASSERT_TRUE(t);
    thread = std::move(*t);
  }
  // Sends socket end a with the record, waits for the one-byte receipt (0 is acceptance), drops
  // this copy of a so only the child holds it, then writes the client's later bytes on b.
  void Hand(const childproc::Handoff& h, std::string_view later) {
    auto [a, b] = Pair();
    ASSERT_OK(childproc::SendConn(parent, a, h));
    char receipt = 1;
    ASSERT_EQ(::read(parent, &receipt, 1), 1);
    EXPECT_EQ(receipt, 0);
    ::close(a);
    ASSERT_EQ(::write(b, later.data(), later.size()), ssize_t(later.size()));
    // The handler writes nothing and closes, so ReadAll returns empty; it blocks until that close,
    // which makes each Hand finish before the next starts.
    EXPECT_EQ(ReadAll(b), "");  // the handler closes
    ::close(b);
  }
  // Joining first means the loop no longer touches the tally; resetting the tally before closing
  // ctl keeps its timer from acting on a closed descriptor.
  ~Loop() {
    if (thread.Joinable()) thread.Join();
    tally.reset();
    if (ctl >= 0) ::close(ctl);
    if (parent >= 0) ::close(parent);
  }
};

TEST(ReceiveLoop, ServesHandedConnectionsUntilTheParentCloses) {
  Loop l;
  l.Start(context::Background(), std::chrono::hours(1));
  // The first record carries replay bytes and a peer uid of 1001 with its flag set; the second has
  // no replay and a client address, and with its flags off PeerUID reads as nullopt.
  l.Hand(childproc::Handoff{"HELLO!", "", 1001, true, 77, true}, "AFTER!");
  l.Hand(childproc::Handoff{"", "203.0.113.5", 0, false, 0, false}, "gateway-byte");
  ::shutdown(l.parent, SHUT_WR);
  l.thread.Join();
  EXPECT_OK(l.result);
  ASSERT_EQ(l.reads.size(), 2u);
  EXPECT_EQ(l.reads[0], "HELLO!AFTER!");  // the replay first, exactly, then the socket
  EXPECT_EQ(l.ips[0], "");
  EXPECT_EQ(l.uids[0], std::optional<std::uint32_t>(1001));
  EXPECT_EQ(l.reads[1], "gateway-byte");
  EXPECT_EQ(l.ips[1], "203.0.113.5");
  EXPECT_EQ(l.uids[1], std::nullopt);
  EXPECT_FALSE(l.tally->IdleExit());
}

TEST(ReceiveLoop, IdleChildEndsWithItsLine) {
  log::Capture logs;
  Loop l;
  // Nothing is ever handed, so after 50 ms the timer closes the control socket; the loop returns
  // Ok and logs the grace as "after=50ms".
  l.Start(context::Background(), std::chrono::milliseconds(50));
  l.thread.Join();
  EXPECT_OK(l.result);
  EXPECT_TRUE(l.tally->IdleExit());
  EXPECT_NE(logs.Text().find("vormeld: child holds no session, exiting"), std::string::npos) << logs.Text();
  EXPECT_NE(logs.Text().find("after=50ms"), std::string::npos) << logs.Text();
}

TEST(ReceiveLoop, ARefusedHandoffIsAControlChannelError) {
  Loop l;
  l.Start(context::Background(), std::chrono::hours(1));
  // A message without a descriptor.
  const char junk[] = {0, 0, 0, 3, 'a', 'b', 'c'};
  ASSERT_EQ(::write(l.parent, junk, sizeof junk), ssize_t(sizeof junk));
  l.thread.Join();
  ASSERT_FALSE(l.result);
  EXPECT_EQ(l.result.error().Text().rfind("vormeld: child: control channel: ", 0), 0u) << l.result.error().Text();
}

TEST(ReceiveLoop, TheSignalContextEndsTheLoop) {
  // Cancelling stands in for the signal watch; the hour-long grace shows the loop ended through
  // the context and not through the idle timer.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  Loop l;
  l.Start(ctx, std::chrono::hours(1));
  cancel();
  l.thread.Join();
  EXPECT_OK(l.result);
  EXPECT_FALSE(l.tally->IdleExit());
}

// ---- Checks ----

// The reading the root writes on the feed reaches the sampler that this
// process's PTY relays ask for their host-stats frames (clients new enough
// only); a descriptor that is no feed offers nothing.
TEST(HostFeed, ReadingsReachThePtyRelays) {
  // A pipe is read as a feed; a regular file is no feed, so the offer returns null and no sampler
  // is set.
  struct Case {
    const char* name;
    bool pipe;
  } cases[] = {{"a feed pipe", true}, {"a plain file", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears any sampler left by an earlier case, so HostSampleFor reflects only this case's
    // offer.
    serve::SetHostSampler(nullptr);
    testsupport::TempDir dir;
    int p[2] = {-1, -1};
    if (c.pipe) {
      ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    } else {
      p[0] = ::open(dir.Join("feed").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
      ASSERT_GE(p[0], 0);
    }
    context::Group feed(context::Background());
    auto offered = OfferHostFeed(feed, p[0]);
    if (!c.pipe) {
      EXPECT_EQ(offered, nullptr);
      EXPECT_FALSE(serve::HostSampleFor("dev"));
      ::close(p[0]);
      continue;
    }
    ASSERT_NE(offered, nullptr);
    auto sampler = serve::HostSampleFor("dev");
    ASSERT_TRUE(sampler);
    // The client version "dev" gets a sampler while "v0.1.100" gets none.
    EXPECT_FALSE(serve::HostSampleFor("v0.1.100")) << "older clients get no host-stats frames";
    EXPECT_FALSE(sampler()) << "nothing read yet";
    os_metrics::FeedSample s;
    s.host.cpu_percent = 37.5;
    s.host.mem_used = 1 << 20;
    s.host.mem_total = 1 << 30;
    auto frame = childproc::EncodeHostSample(s);
    ASSERT_OK(frame);
    ASSERT_OK(fdpass::WriteAll(p[1], *frame));
    std::optional<protocol::HostStats> got;
    // Polls up to 3000 times at 2 ms, about 6 seconds, for the feed reader to take the frame.
    for (int i = 0; i < 3000 && !got; ++i) {
      got = sampler();
      if (!got) ::usleep(2000);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->cpu_percent, 37.5);
    EXPECT_EQ(got->mem_total, 1 << 30);
    // The offer is cleared before the group stops, as the header requires; closing the write end
    // and then stopping and waiting the group ends the reader.
    serve::SetHostSampler(nullptr);
    ::close(p[1]);
    feed.Stop();
    feed.Wait();
  }
}

TEST(Checks, HomeMustBeTheAccountsOwn) {
  struct Case {
    const char* name;
    std::string home_db;
    const char* home_env;
    std::string want;  // empty: accepted
  };
  // An empty want means accepted; the second case shows that duplicate slashes, "." parts and a
  // trailing slash compare equal to the plain path.
  const Case cases[] = {
      {"same", "/home/ann", "/home/ann", ""},
      {"a trailing slash and dots are the same", "/home/ann", "/home//./ann/", ""},
      {"another account's home", "/home/ann", "/home/bob",
       "vormeld: child: HOME is \"/home/bob\" but euid 1500 (ann) has home \"/home/ann\" — this child inherited the "
       "parent's environment, and every tenant path it resolves would land in the wrong account's tree"},
      {"unset", "/home/ann", nullptr,
       "vormeld: child: HOME is unset; every tenant path this child resolves would be wrong"},
      {"no home in the database", "", "/home/ann",
       "vormeld: child: account \"ann\" (uid 1500) has no home directory; it has no tenant tree to serve"},
  };
  // The euid is pinned to 1500, and each case's lookup returns "ann" with that case's database
  // home, so the host's account database is never read.
  osys::Override euid(osys::Geteuid, [] { return uid_t(1500); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    osys::Override lookup(osys::LookupUserId, [&](std::uint32_t uid) -> errors::Result<osys::User> {
      return osys::User{"ann", uid, 1500, c.home_db, "/bin/sh"};
    });
    ScopedEnv home("HOME", c.home_env);
    auto st = RequireHomeMatchesOurAccount("child");
    if (c.want.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
}

TEST(Checks, ArgumentsAndPrivilegeDrop) {
  bool ran = false;
  osys::Override run(runChildDaemon, [&](int) {
    ran = true;
    return errors::Ok();
  });
  // The argument check comes before the privilege drop; replacing runChildDaemon, and checking ran
  // afterwards, shows that a failed drop stops before the daemon would start.
  auto st = RunChildAuthorized({"x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "vormeld: child takes no arguments");
  osys::Override drop(dropPrivileges, [] { return errors::Status(errors::Fail(errors::New("still root"))); });
  st = RunChildAuthorized({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "vormeld: child privilege drop failed: still root");
  EXPECT_FALSE(ran);
}

// ---- The real program ----

struct Run {
  int status = -1;
  std::string err;
};

// Runs vormeld with the arguments; descriptor 3 is `fd3` when given.
Run RunVormeld(const std::vector<std::string>& args, int fd3 = -1, std::vector<std::string> env = {}) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  osys::ProcAttr attr;
  attr.path = VORMELD_PATH;
  attr.argv = {VORMELD_PATH};
  attr.argv.insert(attr.argv.end(), args.begin(), args.end());
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  attr.files = {devnull, devnull, p[1]};
  if (fd3 >= 0) attr.files.push_back(fd3);
  attr.close_others = true;  // nothing of the test runner's reaches it
  if (!env.empty()) {
    std::vector<std::string> all;
    for (auto& e : childproc::CurrentEnv()) {
      if (!e.starts_with("HOME=")) all.push_back(e);
    }
    all.insert(all.end(), env.begin(), env.end());
    attr.env = all;
  }
  auto pid = osys::StartProcess(attr);
  ::close(p[1]);
  ::close(devnull);
  Run r;
  EXPECT_TRUE(pid) << ErrText(pid);
  // Stderr is read to EOF before waitpid, so a program writing more than the pipe holds cannot
  // stall the wait.
  r.err = ReadAll(p[0]);
  ::close(p[0]);
  int status = 0;
  if (pid) ::waitpid(*pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// With no descriptor 3 the refusal names a bad descriptor; with a pipe there it names a
// non-socket; both give status 1.
TEST(Program, ChildStartedByHandRefuses) {
  auto r = RunVormeld({"child"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("vormeld: refusing to run as child: fd 3: bad file descriptor (must be spawned by the root "
                       "daemon)"),
            std::string::npos)
      << r.err;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  r = RunVormeld({"child"}, p[0]);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("vormeld: refusing to run as child: fd 3 is not a socket (must be spawned by the root daemon)"),
            std::string::npos)
      << r.err;
}

TEST(Program, ChildWithAnArgumentRefuses) {
  // The parent check needs the peer to be root, so without root the argument check is never
  // reached.
  if (::geteuid() != 0) GTEST_SKIP() << "the parent must be root";
  auto [mine, theirs] = Pair();
  auto r = RunVormeld({"child", "x"}, theirs);
  ::close(mine);
  ::close(theirs);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vormeld: child takes no arguments\n");
}

TEST(Program, HarnessSweepNeedsAPositiveSince) {
  const std::string want =
      "vormeld: harness-sweep needs --since <unix seconds>, a positive vormeld start time\n"
      "usage: vormeld harness-sweep --since <unix seconds>\n";
  // Each of these (missing, zero, negative, extra argument, non-numeric value, unknown flag) gives
  // status 64 with the message followed by the usage text.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"harness-sweep"},
           {"harness-sweep", "--since", "0"},
           {"harness-sweep", "--since", "-5"},
           {"harness-sweep", "--since", "12", "extra"},
           {"harness-sweep", "--since=abc"},
           {"harness-sweep", "--until", "12"},
       }) {
    SCOPED_TRACE(args.size() > 1 ? args[1] + " " + args.back() : args[0]);
    auto r = RunVormeld(args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, want);
  }
  // A valid time but somebody else's HOME: refused before any backend.
  auto r = RunVormeld({"harness-sweep", "--since", "1700000000"}, -1, {"HOME=/nonexistent/other"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("vormeld: harness-sweep: HOME is \"/nonexistent/other\" but euid"), std::string::npos) << r.err;
}

// Children and sweeps started as a real account by the root side.
class AsAccount : public ::testing::Test {
 protected:
  // Skips without root and useradd; the lease keeps the account to this test, and the channel root
  // points at a fresh folder that TearDown points away again.
  void SetUp() override {
    if (::geteuid() != 0 || !testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root and useradd";
    auto a = testsupport::EnsureTestAccount("vmtest-childsrv");
    ASSERT_TRUE(a) << a.error().Text();
    acct_ = *a;
    auto lease = testsupport::HoldTestAccount(acct_);
    ASSERT_TRUE(lease) << lease.error().Text();
    lease_ = std::move(*lease);
    tenant::policy::SetChannelRoot(policy_.path());
  }
  void TearDown() override { tenant::policy::SetChannelRoot("/nonexistent-vormel-policy"); }

  testsupport::TestAccount acct_;
  testsupport::AccountLease lease_;  // the account is this test's alone
  TempDir policy_;
};

TEST_F(AsAccount, ChildServesHandedConnectionsThenExitsWhenIdle) {
  std::mutex mu;
  std::string relayed;
  // Captures the lines the child relays, each prefixed "vormeld[child <name>]: ".
  osys::Override out(childproc::logOut, [&](std::string_view line) {
    std::lock_guard lock(mu);
    relayed += line;
  });
  childproc::SpawnRequest req;
  req.account = acct_.name;
  req.instance_id = "inst-child-test";
  req.payload = testsupport::ProgramForAccounts(VORMELD_PATH);
  auto child = childproc::Spawn(context::Background(), req);
  ASSERT_TRUE(child) << ErrText(child);
  // A hello without keys, already read by the root: the child answers it.
  protocol::AuthHello hello;
  hello.user = acct_.name;
  hello.v = 1;
  protocol::StringWriter w;
  ASSERT_OK(protocol::WriteAuth(w, protocol::KindHello, hello));
  auto [mine, theirs] = Pair();
  // The hello the root already read travels as replay bytes, so the child handles it as if it had
  // come on the socket.
  ASSERT_OK(childproc::SendConn((*child)->Conn(), theirs, childproc::Handoff{w.Data(), "", acct_.uid, true, 1, true}));
  char receipt = 1;
  ASSERT_EQ(::read((*child)->Conn(), &receipt, 1), 1) << relayed;
  EXPECT_EQ(receipt, 0);
  ::close(theirs);
  struct Reader : protocol::Reader {
    int fd;
    errors::Result<std::size_t> Read(std::span<char> buf) override {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) return errors::Fail(errors::LastErrno());
      if (n == 0) return errors::Fail(errors::ErrEOF);
      return std::size_t(n);
    }
  } rd;
  rd.fd = mine;
  auto f = protocol::ReadAuth(rd);
  ASSERT_TRUE(f) << ErrText(f) << relayed;
  EXPECT_EQ(f->kind, protocol::KindResult);
  protocol::AuthResult res;
  ASSERT_OK(f->Decode(res));
  EXPECT_FALSE(res.ok);
  EXPECT_EQ(res.error, "authentication failed");  // no key offered
  ::close(mine);
  // Nothing more to serve: the child ends by itself, cleanly.
  EXPECT_OK((*child)->Wait()) << relayed;
  (*child)->ShutdownConn();
  child->reset();
  std::lock_guard lock(mu);
  EXPECT_NE(relayed.find("vormeld[child " + acct_.name + "]: "), std::string::npos) << relayed;
  EXPECT_NE(relayed.find("vormeld: child serving"), std::string::npos) << relayed;
  EXPECT_NE(relayed.find("vormeld: child holds no session, exiting"), std::string::npos) << relayed;
  EXPECT_NE(relayed.find("after=20s"), std::string::npos) << relayed;
}

TEST_F(AsAccount, HangingSweepIsKilledWithItsGroupAndLogged) {
  // The account's harness folder makes it a candidate.
  auto harness = paths::UserPathFor(acct_.name, acct_.home, {"harness"});
  ASSERT_OK(harness);
  std::filesystem::create_directories(*harness);
  const std::string pidfile = acct_.home + "/sweep-grandchild.pid";
  std::filesystem::remove(pidfile);
  TempDir src;
  const std::string script = src.Join("hanging-sweep");
  {
    std::ofstream f(script);
    // The script backgrounds a long sleep, records its pid under HOME, echoes its arguments to
    // stderr, then waits, so it runs until it is killed.
    f << "#!/bin/sh\nsleep 600 &\necho $! > \"$HOME/sweep-grandchild.pid\"\necho \"sweeping $1 $2 $3\" >&2\nwait\n";
  }
  ::chmod(script.c_str(), 0755);
  const std::string payload = testsupport::ProgramForAccounts(script);
  osys::Override only(root_serve::candidateAccounts,
                      [&] { return std::vector<os_metrics::Account>{{int(acct_.uid), acct_.name, acct_.home}}; });
  // A 3 s bound makes the sweep reach its deadline quickly and be ended with its process group.
  osys::Override bound(root_serve::sweepBound, std::chrono::nanoseconds(std::chrono::seconds(3)));
  std::mutex mu;
  std::string relayed;
  osys::Override out(childproc::logOut, [&](std::string_view line) {
    std::lock_guard lock(mu);
    relayed += line;
  });
  log::Capture logs;
  root_serve::SweepTenants(context::Background(), payload, "inst-sweep", 1700000000);
  EXPECT_NE(logs.Text().find("serve: harness restart sweep"), std::string::npos) << logs.Text();
  EXPECT_NE(logs.Text().find("childproc: the harness sweep was ended at its bound: context deadline exceeded"),
            std::string::npos)
      << logs.Text();
  EXPECT_NE(logs.Text().find("user=" + acct_.name), std::string::npos) << logs.Text();
  {
    std::lock_guard lock(mu);
    EXPECT_NE(relayed.find("vormeld[child " + acct_.name + "]: sweeping harness-sweep --since 1700000000"),
              std::string::npos)
        << relayed;
  }
  // The sweep's own child went with its group.
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild) << "the sweep wrote no pid";
  // Polls /proc until the grandchild is gone or a zombie; the state letter is two characters past
  // the last ')', since the command name may itself contain parentheses.
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) break;  // gone
    auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') break;  // dead, unreaped
    ::usleep(20000);
  }
  std::filesystem::remove(pidfile);
}

}  // namespace
}  // namespace vormel::child_serve
