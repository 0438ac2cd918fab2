#include "daemon/internal/root_serve/run.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "core/protocol/frame.h"
#include "core/protocol/handshake.h"
#include "core/testsupport/env.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/hello/hello.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_serve/link_testing.h"
#include "daemon/internal/root_serve/records.h"
#include "daemon/internal/root_serve/register.h"
#include "daemon/internal/root_serve/sweep.h"
#include "daemon/internal/serve/streams.h"
#include "daemon/internal/stream_mux/go_peer_testing.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::root_serve {
namespace {

using testsupport::PermBits;
using testsupport::ReadText;
using testsupport::TempDir;

using testing::Dial;

class CountingDoor final : public FrontDoor {
 public:
  explicit CountingDoor(std::atomic<int>& shutdowns) : shutdowns_(shutdowns) {}
  errors::Status Handle(const context::Context&, serve::Stream& s) override {
    auto f = protocol::ReadFrameMax(s, 1024);
    if (!f) return errors::Fail(f.error());
    if (auto st = protocol::WriteFrame(s, "echo:" + *f); !st) return st;
    char c;
    (void)s.Read(std::span<char>(&c, 1));  // until the client or the stop closes it
    return errors::Ok();
  }
  void Shutdown() override { ++shutdowns_; }

 private:
  std::atomic<int>& shutdowns_;
};

class TestStop final : public StopScope {
 public:
  explicit TestStop(context::Context c) : ctx_(std::move(c)) {}
  const context::Context& ctx() const override { return ctx_; }

 private:
  context::Context ctx_;
};

// One Run on a thread, with the configuration directory and the account
// under the test's control.
class Serving {
 public:
  Serving(const std::string& etc, unsigned euid, bool real_signals = false) {
    auto [c, cancel] = context::WithCancel(context::Background());
    ctx_ = c;
    cancel_ = cancel;
    host.version = "v9.9.9.2026.12.15.abcdef12";
    host.geteuid = [euid] { return euid; };
    if (real_signals) {
      host.signal_context = SignalContext;
    } else {
      host.signal_context = [c = ctx_] { return std::make_unique<TestStop>(c); };
    }
    host.in_process = [this](const FrontDoorSpec& spec) -> errors::Result<std::unique_ptr<FrontDoor>> {
      spec_ = spec;
      return std::unique_ptr<FrontDoor>(new CountingDoor(shutdowns));
    };
    host.persist_identity = [this](const std::string& dir) { PersistRunningIdentity(dir, host.version); };
    host.identity_dir = etc;
    host.resolve_register = [](const context::Context&) -> errors::Result<std::pair<std::string, std::string>> {
      return errors::Fail(errors::New("no gateway here"));
    };
    host.on_listening = [this](const std::string& path) {
      std::lock_guard lock(mu_);
      path_ = path;
      cv_.notify_all();
    };
  }
  ~Serving() {
    Stop();
    (void)Wait();  // the tests look at the result themselves
  }

  void Start(RunFlags flags) {
    done_ = std::async(std::launch::async, [this, flags] { return Run(flags, host); });
  }
  // The listening path, or empty when Run ended first.
  std::string Listening() {
    std::unique_lock lock(mu_);
    while (path_.empty()) {
      if (done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return "";
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return path_;
  }
  void Stop() { cancel_(); }
  errors::Status Wait() {
    if (!done_.valid()) return result_;
    result_ = done_.get();
    return result_;
  }
  FrontDoorSpec spec() const { return spec_; }

  ServeHost host;
  std::atomic<int> shutdowns{0};

 private:
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::future<errors::Status> done_;
  errors::Status result_ = errors::Ok();
  std::mutex mu_;
  std::condition_variable cv_;
  std::string path_;
  FrontDoorSpec spec_;
};

std::string RoundTrip(int fd, const std::string& msg) {
  protocol::FdWriter w(fd);
  protocol::FdReader r(fd);
  if (!protocol::WriteFrame(w, msg)) return "<write failed>";
  auto got = protocol::ReadFrameMax(r, 1024);
  return got ? *got : "<" + got.error().Text() + ">";
}

TEST(Run, ServesInProcessOnTheDataDirSocketAndStopsInOrder) {
  TempDir dir;
  const std::string etc = dir.Join("etc");
  testsupport::WriteText(dir.Join("etc-id"), "");
  std::filesystem::create_directories(etc);
  testsupport::WriteText(etc + "/instance-id", "inst-test\n");
  Serving s(etc, 1000);
  // A relative data dir is made absolute before anything uses it.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  s.Start(RunFlags{.data_dir = "data"});
  std::string path = s.Listening();
  std::filesystem::current_path(cwd);
  ASSERT_EQ(path, dir.Join("data/local.sock"));
  EXPECT_EQ(s.spec().data_dir, dir.Join("data"));
  EXPECT_EQ(s.spec().instance_id, "inst-test");
  EXPECT_FALSE(s.spec().root_parent);
  EXPECT_EQ(PermBits(path), 0600);
  EXPECT_EQ(ReadText(etc + "/pid"), std::to_string(::getpid()));
  EXPECT_EQ(ReadText(etc + "/version"), "v9.9.9.2026.12.15.abcdef12");
  // The register link is in play (no --socket): its record came first.
  auto rec = ReadRegisterState(etc);
  ASSERT_OK(rec);
  ASSERT_TRUE(rec->has_value());
  EXPECT_NE((*rec)->state, "not-in-play");

  // This process's PTY clients get host-stats frames while it serves.
  EXPECT_TRUE(serve::HostSampleFor("dev"));

  int c = Dial(path);
  ASSERT_GE(c, 0);
  EXPECT_EQ(RoundTrip(c, "hello"), "echo:hello");

  // A second instance on the same data dir is refused and leaves the first
  // alone, its records included (this one would record another build and no
  // register link).
  Serving second(etc, 1000);
  second.host.version = "v9.9.8.2026.12.01.00000000";
  second.Start(RunFlags{.data_dir = dir.Join("data"), .socket = path});
  auto st = second.Wait();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "serve: another vormeld is listening on \"" + path + "\"");
  EXPECT_EQ(ReadText(etc + "/version"), "v9.9.9.2026.12.15.abcdef12");
  rec = ReadRegisterState(etc);
  ASSERT_OK(rec);
  ASSERT_TRUE(rec->has_value());
  EXPECT_NE((*rec)->state, "not-in-play");
  int c2 = Dial(path);
  ASSERT_GE(c2, 0);
  EXPECT_EQ(RoundTrip(c2, "still"), "echo:still");
  ::close(c2);

  // Stop: the attached client's connection is closed, the manager shut down
  // after it, the socket file gone, the records kept.
  s.Stop();
  EXPECT_OK(s.Wait());
  char b;
  EXPECT_EQ(::read(c, &b, 1), 0);
  ::close(c);
  EXPECT_GE(s.shutdowns.load(), 1);
  EXPECT_FALSE(serve::HostSampleFor("dev")) << "the sampler goes with the run";
  struct stat sb{};
  EXPECT_NE(::lstat(path.c_str(), &sb), 0);
  EXPECT_EQ(ReadText(etc + "/pid"), std::to_string(::getpid()));
}

TEST(Run, SigtermEndsTheServeWithNoError) {
  TempDir dir;
  Serving s(dir.Join("etc"), 1000, /*real_signals=*/true);
  s.Start(RunFlags{.data_dir = dir.Join("data"), .socket = dir.Join("t.sock"), .instance_id = "inst-flag"});
  ASSERT_EQ(s.Listening(), dir.Join("t.sock"));
  int c = Dial(dir.Join("t.sock"));
  ASSERT_GE(c, 0);
  EXPECT_EQ(RoundTrip(c, "x"), "echo:x");
  // --socket without --register-socket: the register link is not in play.
  auto rec = ReadRegisterState(dir.Join("etc"));
  ASSERT_OK(rec);
  ASSERT_TRUE(rec->has_value());
  EXPECT_EQ((*rec)->state, "not-in-play");
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_OK(s.Wait());
  char b;
  EXPECT_EQ(::read(c, &b, 1), 0);
  ::close(c);
}

TEST(Run, RefusalsBeforeAnythingIsServed) {
  struct Case {
    std::string name;
    unsigned euid;
    bool in_process;
    RunFlags flags;
    std::string want;
  } cases[] = {
      {"guard's host as an ordinary account", 1000, false, {.data_dir = "/tmp/x"}, ErrRootOnlyHost.Text()},
      {"no data dir",
       1000,
       true,
       {},
       "serve: --data-dir is required (an unprivileged vormeld serves tenants "
       "in-process and needs their tree)"},
      {"no instance id", 1000, true, {.data_dir = "/tmp/x", .socket = "/tmp/x.sock"}, "vormeld: no instance-id found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testsupport::WriteText(dir.Join("pid"), "earlier");
    Serving s(dir.path(), c.euid);
    if (!c.in_process) s.host.in_process = nullptr;
    s.Start(c.flags);
    auto st = s.Wait();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << st.error().Text();
    // Nothing was written: the records keep what an earlier run left.
    EXPECT_EQ(ReadText(dir.Join("pid")), "earlier");
    EXPECT_EQ(s.shutdowns.load(), 0);
  }
}

// As root the process authenticates nobody: a hello naming an account that
// cannot have a child gets the one refusal frame, a bad first frame
// nothing, and neither reaches any front door.
TEST(Run, RootParentRefusesBeforeAuthentication) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  Serving s(dir.Join("etc"), 0);
  s.host.in_process = nullptr;
  s.Start(RunFlags{.socket = dir.Join("root.sock"), .instance_id = "inst-root"});
  ASSERT_EQ(s.Listening(), dir.Join("root.sock"));
  // Not the system socket path: an operator-named socket elsewhere is 0600.
  EXPECT_EQ(PermBits(dir.Join("root.sock")), 0600);
  struct Case {
    std::string name;
    std::string first;
    std::string want;
  } cases[] = {
      {"name with a space", R"({"kind":"auth.hello","payload":{"user":"no body","pubkeys":[]}})",
       hello::RefusalFrame()},
      {"no such account", R"({"kind":"auth.hello","payload":{"user":"vormel-nobody-here","pubkeys":[]}})",
       hello::RefusalFrame()},
      {"not a hello", R"({"kind":"auth.result","payload":{"ok":true}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Dial(dir.Join("root.sock"));
    ASSERT_GE(fd, 0);
    protocol::FdWriter w(fd);
    ASSERT_OK(protocol::WriteFrame(w, c.first));
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, std::size_t(n));
    ::close(fd);
    EXPECT_EQ(got, c.want);
  }
  s.Stop();
  EXPECT_OK(s.Wait());
}

// Gateway streams meet the same rule as local connections: the root parent
// reads the hello only, refuses a bad account name with the one frame and
// closes anything else without a word.
TEST(Run, RootParentRoutesGatewayStreamsByTheirHello) {
  if (::geteuid() != 0) GTEST_SKIP() << "the register socket's peer must be root: run as root";
  const auto& b = stream_mux::testing::BuildGoPeer("../stream_mux/testdata/gateway_peer");
  if (b.absent) GTEST_SKIP() << b.why;
  ASSERT_FALSE(b.binary.empty()) << b.why;
  TempDir dir;
  const std::string sock = dir.Join("register.sock");
  stream_mux::testing::GoPeer peer(b.binary, sock, "register");
  ASSERT_TRUE(peer.ready());
  Serving s(dir.Join("etc"), 0);
  s.host.in_process = nullptr;
  s.Start(RunFlags{.socket = dir.Join("root.sock"), .register_socket = sock, .instance_id = "inst-gw"});
  ASSERT_EQ(s.Listening(), dir.Join("root.sock"));
  EXPECT_EQ(peer.Line().rfind("register ", 0), 0u);
  EXPECT_EQ(peer.Line(), "session 0");
  struct Case {
    std::string name;
    std::string first;
    std::string want;
  } cases[] = {
      // Hellos whose length byte is neither a tab nor a line feed, which the
      // peer's command lines cannot carry.
      {"name with a space", R"({"kind":"auth.hello","payload":{"user":"no body","pubkeys":[]}})",
       hello::RefusalFrame()},
      {"not a hello", R"({"kind":"auth.result","payload":{"ok":true}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::StringWriter w;
    ASSERT_OK(protocol::WriteFrame(w, c.first));
    peer.Send({"stream", "0", R"({"name":"vormel","client_ip":"203.0.113.7"})", w.Data()});
    EXPECT_EQ(peer.Line(), "reply " + gofmt::Quote(c.want));
  }
  s.Stop();
  EXPECT_OK(s.Wait());
}

// Root with --data-dir is still the root parent: the data dir only reaches
// its connection manager, never an in-process front door, and the socket
// is not the data dir's.
TEST(Run, RootWithADataDirStaysTheRootParent) {
  TempDir dir;
  Serving s(dir.Join("etc"), 0);
  bool in_process = false;
  s.host.in_process = [&](const FrontDoorSpec&) -> errors::Result<std::unique_ptr<FrontDoor>> {
    in_process = true;
    return errors::Fail(errors::New("not for the root parent"));
  };
  FrontDoorSpec root_spec;
  s.host.root_door = [&](const FrontDoorSpec& spec) -> errors::Result<std::unique_ptr<FrontDoor>> {
    root_spec = spec;
    return std::unique_ptr<FrontDoor>(new CountingDoor(s.shutdowns));
  };
  s.Start(RunFlags{.data_dir = dir.Join("data"), .socket = dir.Join("root.sock"), .instance_id = "inst-root-dd"});
  ASSERT_EQ(s.Listening(), dir.Join("root.sock"));
  EXPECT_FALSE(in_process);
  EXPECT_TRUE(root_spec.root_parent);
  EXPECT_EQ(root_spec.data_dir, dir.Join("data"));
  EXPECT_EQ(root_spec.instance_id, "inst-root-dd");
  struct stat st{};
  EXPECT_NE(::lstat(dir.Join("data/local.sock").c_str(), &st), 0);
  s.Stop();
  EXPECT_OK(s.Wait());
  EXPECT_GE(s.shutdowns.load(), 1);
}

// A gateway stream whose hello names a real account reaches that account's
// own child, which runs the handshake: without a key it answers the
// authentication failure itself.
TEST(Run, RootParentHandsAGatewayStreamToTheAccountsChild) {
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root and useradd";
  const auto& b = stream_mux::testing::BuildGoPeer("../stream_mux/testdata/gateway_peer");
  if (b.absent) GTEST_SKIP() << b.why;
  ASSERT_FALSE(b.binary.empty()) << b.why;
  auto acct = testsupport::EnsureTestAccount("vmtest-gwchild");
  ASSERT_OK(acct);
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_OK(lease);
  TempDir dir;
  const std::string sock = dir.Join("register.sock");
  stream_mux::testing::GoPeer peer(b.binary, sock, "register");
  ASSERT_TRUE(peer.ready());
  Serving s(dir.Join("etc"), 0);
  s.host.in_process = nullptr;
  s.host.child_options = {childproc::WithPayload(testsupport::ProgramForAccounts(VORMELD_PATH))};
  s.Start(RunFlags{.socket = dir.Join("root.sock"), .register_socket = sock, .instance_id = "inst-gw-child"});
  ASSERT_EQ(s.Listening(), dir.Join("root.sock"));
  EXPECT_EQ(peer.Line().rfind("register ", 0), 0u);
  EXPECT_EQ(peer.Line(), "session 0");
  protocol::StringWriter w;
  ASSERT_OK(protocol::WriteFrame(
      w, R"({"kind":"auth.hello","payload":{"user":")" + acct->name + R"(","pubkeys":[],"v":1}})"));
  peer.Send({"stream", "0", R"({"name":"vormel","client_ip":"203.0.113.9"})", w.Data()});
  const std::string reply = peer.Line();
  EXPECT_NE(reply.find("auth.result"), std::string::npos) << reply;
  EXPECT_NE(reply.find("authentication failed"), std::string::npos) << reply;
  s.Stop();
  EXPECT_OK(s.Wait());
}

// The real program's start-up sweeps in the root parent: the service
// account's stale paste folder is gone before the socket listens, and each
// account with harnesses gets one sweep with the registry's payload and
// instance id and the run's start time.
TEST(Run, RootParentSweepsAtStart) {
  TempDir home, etc, accounts;
  testsupport::ScopedEnv h("HOME", home.path().c_str());
  testsupport::ScopedEnv e("VORMEL_SYSTEM_ETC", etc.path().c_str());
  const std::string paste = home.Join(".vormel/.tmp/2000-01-01");
  std::filesystem::create_directories(paste);
  auto harness = paths::UserPathFor("sweepy", accounts.path(), {"harness"});
  ASSERT_OK(harness);
  std::filesystem::create_directories(*harness);
  osys::Override only(candidateAccounts, [&] {
    return std::vector<os_metrics::Account>{{1000, "sweepy", accounts.path()}, {1001, "idle", home.Join("none")}};
  });
  struct Swept {
    std::string account, instance, payload;
    std::vector<std::string> args;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Swept> swept;
  osys::Override spawn(spawnSweep, [&](const context::Context&, std::string_view account, std::string_view instance,
                                       std::string_view payload, const std::vector<std::string>& args) {
    std::lock_guard lock(mu);
    swept.push_back({std::string(account), std::string(instance), std::string(payload), args});
    cv.notify_all();
    return errors::Ok();
  });
  const std::int64_t before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Serving s(etc.Join("records"), 0);
  s.host.in_process = nullptr;
  s.host.child_options = {childproc::WithPayload("/opt/payload/vormeld")};
  UseSystemSweeps(s.host);
  s.Start(RunFlags{.socket = etc.Join("root.sock"), .instance_id = "inst-sweep"});
  ASSERT_EQ(s.Listening(), etc.Join("root.sock"));
  struct stat st{};
  EXPECT_NE(::lstat(paste.c_str(), &st), 0) << "the stale paste folder is swept before serving";
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !swept.empty(); });
    ASSERT_EQ(swept.size(), 1u);
    EXPECT_EQ(swept[0].account, "sweepy");
    EXPECT_EQ(swept[0].instance, "inst-sweep");
    EXPECT_EQ(swept[0].payload, "/opt/payload/vormeld");
    ASSERT_EQ(swept[0].args.size(), 2u);
    EXPECT_EQ(swept[0].args[0], "--since");
    EXPECT_GE(std::stoll(swept[0].args[1]), before);
  }
  s.Stop();
  EXPECT_OK(s.Wait());
}

TEST(ServeFlags, ParsesTheFlagsAndRefusesTheRest) {
  auto f =
      ParseServeFlags({"--data-dir", "d", "--socket=s", "--register-socket", "r", "--instance-id=i", "--no-local"});
  ASSERT_OK(f);
  EXPECT_EQ(f->data_dir, "d");
  EXPECT_EQ(f->socket, "s");
  EXPECT_EQ(f->register_socket, "r");
  EXPECT_EQ(f->instance_id, "i");
  EXPECT_TRUE(f->no_local);
  auto h = ParseServeFlags({"--help"});
  ASSERT_OK(h);
  EXPECT_TRUE(h->help);
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--data-dir", "d", "extra"}, std::vector<std::string>{"--bogus"},
        std::vector<std::string>{"--socket"}}) {
    auto r = ParseServeFlags(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrUsage));
  }
}

// The help tree shows the registered flags; each must be one the parser
// takes, in both spellings, and each flag the help text names must be
// registered.
TEST(ServeFlags, RegisteredFlagsAreTheParsedOnes) {
  cli_help::FlagSet fs("vormeld serve");
  RegisterFlags(fs);
  ASSERT_FALSE(fs.Flags().empty());
  for (const auto& f : fs.Flags()) {
    SCOPED_TRACE(f.name);
    bool is_bool = f.kind == cli_help::FlagSet::Kind::Bool;
    std::vector<std::string> spaced = {"--" + f.name};
    if (!is_bool) spaced.push_back("v");
    EXPECT_OK(ParseServeFlags(spaced));
    EXPECT_OK(ParseServeFlags({"-" + f.name + (is_bool ? "=true" : "=v")}));
    EXPECT_NE(ServeHelp().find("  --" + f.name + " "), std::string::npos);
  }
  auto off = ParseServeFlags({"--no-local", "-no-local=false"});
  ASSERT_OK(off);
  EXPECT_FALSE(off->no_local);
  EXPECT_FALSE(ParseServeFlags({"--no-local=maybe"}));
  std::string help = ServeHelp();
  int named = 0;
  for (std::size_t at = 0; (at = help.find("\n  --", at)) != std::string::npos; at++) named++;
  EXPECT_EQ(std::size_t(named), fs.Flags().size());
}

}  // namespace
}  // namespace vormel::root_serve
