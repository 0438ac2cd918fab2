// The server with short graces: in this process (peer checks, the closing
// race) and in a process of the throwaway account (a program that outlives
// its end grace, the idle exit).
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_host/server.h"
#include "daemon/internal/holder/pty.h"
#include "daemon/internal/tenant/pty/harness_host.h"
#include "daemon/internal/tenant/pty/holders_testing.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::harness_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Connects as the calling process and sends bytes, half-closing or not;
// what the host wrote back before closing.
std::string Exchange(const std::string& path, const std::string& bytes, bool half_close) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, std::size_t(n));
  }
  ::close(fd);
  return got;
}

// A server over a socket of the test's, serving one uid.
class InProcess : public ::testing::Test {
 protected:
  void Start(uid_t served, std::function<std::optional<uid_t>(int)> peer = nullptr) {
    ::chmod(dir_.path().c_str(), 0755);
    sock_ = dir_.Join("host.sock");
    auto ln = holder::Listen(sock_);
    ASSERT_TRUE(ln) << ln.error().Text();
    ::chmod(sock_.c_str(), 0777);  // the foreign account must reach it to be refused
    Config cfg{.Project = "2026-12-01-demo",
               .User = tenant::account::ResolvedUser{.Username = "served", .UID = served},
               .Home = "/nonexistent",
               .Version = "v-test",
               .EndGrace = 200ms,
               .IdleGrace = 1h,
               .Logf =
                   [this](const std::string& line) {
                     std::lock_guard lk(log_mu_);
                     log_.push_back(line);
                   },
               .peerUID = std::move(peer)};
    applyDefaultsForTest(cfg);
    srv_ = std::make_unique<server>(dir_.path(), std::move(*ln), std::move(cfg));
    serving_ = std::thread([this] { result_ = srv_->serve(stop_.ctx); });
  }
  static void applyDefaultsForTest(Config& c) {
    if (!c.peerUID)
      c.peerUID = [](int fd) -> std::optional<uid_t> {
        ucred cr{};
        socklen_t len = sizeof cr;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) return std::nullopt;
        return cr.uid;
      };
    c.OnReady = [] {};
    c.afterSocketRelease = [] {};
    c.HandoffProtocol = kHandoffProtocol;
    c.Domain = "system";
  }
  void TearDown() override {
    stop_.cancel();
    if (serving_.joinable()) serving_.join();
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(log_mu_);
    return log_;
  }
  bool Logged(const std::string& line) {
    auto l = Log();
    return std::find(l.begin(), l.end(), line) != l.end();
  }

  testsupport::TempDir dir_;
  std::string sock_;
  context::WithCancelResult stop_ = context::WithCancel(context::Background());
  std::unique_ptr<server> srv_;
  std::thread serving_;
  errors::Status result_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// Clients that connect and never finish their requests hold nobody up:
// another client's call is answered while they are still connected (their
// read deadline has not cut them off yet).
TEST_F(InProcess, ClientsThatNeverFinishTheirRequestsStallNoOther) {
  Start(::getuid());
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_.c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::send(fd, "{", 1, MSG_NOSIGNAL), 1);
    held.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(Exchange(sock_, R"({"op":"version"})", true),
              "{\"ok\":true,\"version\":\"v-test\",\"handoff_protocol\":2}\n");
  }
  for (int fd : held) {
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "a held connection was already cut off";
    ::close(fd);
  }
}

TEST_F(InProcess, OnlyTheServedUidWhoHalfClosesGetsAReply) {
  Start(::getuid());
  EXPECT_EQ(Exchange(sock_, R"({"op":"version"})", true),
            "{\"ok\":true,\"version\":\"v-test\",\"handoff_protocol\":2}\n");
  // Connected and half-closed at once: nothing to answer.
  EXPECT_EQ(Exchange(sock_, "", true), "");
  // Never half-closed: cut off by the read deadline, without a reply.
  EXPECT_EQ(Exchange(sock_, R"({"op":"version"})", false), "");
  bool timed_out = false;
  for (const auto& l : Log()) timed_out = timed_out || l.starts_with("harness host: read request: ");
  EXPECT_TRUE(timed_out);
  // Undecodable: answered without a code.
  EXPECT_EQ(Exchange(sock_, R"({"op":"list"} {"op":"list"})", true),
            "{\"ok\":false,\"error\":\"harness_host: one request per connection\"}\n");
  EXPECT_EQ(Exchange(sock_, R"({"op":"quota","name":"nobody"})", true),
            "{\"ok\":false,\"error\":\"harness_host: no starting or running harness of that name\",\"code\":"
            "\"not_running\"}\n");
}

TEST_F(InProcess, PeersOfOtherUidsAreRefusedSilently) {
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to create a test account";
  auto served = testsupport::EnsureTestAccount("vmtest-hhost");
  ASSERT_TRUE(served) << served.error().Text();
  auto foreign = testsupport::EnsureTestAccount("vmtest-hhost-other");
  ASSERT_TRUE(foreign) << foreign.error().Text();
  std::vector<testsupport::AccountLease> leases;
  for (const auto* a : {&*served, &*foreign}) {  // in this order wherever both are held
    auto lease = testsupport::HoldTestAccount(*a);
    ASSERT_TRUE(lease) << lease.error().Text();
    leases.push_back(std::move(*lease));
  }
  Start(served->uid);
  auto ask_as = [&](const testsupport::TestAccount& who) {
    return testsupport::RunAsOnThread(who, [&] { return Exchange(sock_, R"({"op":"version"})", true); });
  };
  EXPECT_EQ(ask_as(*served), "{\"ok\":true,\"version\":\"v-test\",\"handoff_protocol\":2}\n");
  EXPECT_EQ(ask_as(*foreign), "");
  EXPECT_TRUE(Logged(gofmt::Sprintf("harness host: refused connection: peer uid %d (reported=true), serving uid %d",
                                    foreign->uid, served->uid)));
  EXPECT_EQ(Exchange(sock_, R"({"op":"version"})", true), "");  // root is not the account either
}

TEST_F(InProcess, UnknownPeerIsRefused) {
  Start(::getuid(), [](int) { return std::optional<uid_t>(); });
  EXPECT_EQ(Exchange(sock_, R"({"op":"version"})", true), "");
  EXPECT_TRUE(Logged(
      gofmt::Sprintf("harness host: refused connection: peer uid -1 (reported=false), serving uid %d", ::getuid())));
}

TEST(ServerIdle, AStartAfterTheIdleClaimIsRefusedClosing) {
  testsupport::TempDir dir;
  Config cfg{.User = tenant::account::ResolvedUser{.Username = "x", .UID = ::getuid()},
             .Home = "/",
             .IdleGrace = 1ms,
             .Logf = [](const std::string&) {}};
  server s(dir.path(), nullptr, cfg);
  // The idle wait has said yes ...
  while (!serverTesting::claimIdleExit(s)) std::this_thread::sleep_for(1ms);
  // ... so a start that comes now starts nothing.
  Reply r = s.dispatch(R"({"op":"start","name":"late","argv":["/bin/true"]})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, "closing");
  EXPECT_TRUE(s.list().empty());
}

// The real server as the account, with short graces.
class AccountServe : public tenant::pty::HolderAccountTest {
 protected:
  AccountServe() : HolderAccountTest("vmtest-hhost") {}
};

TEST_F(AccountServe, EndOfAProgramIgnoringHangupKillsItAfterTheGraceThenIdleExit) {
  auto p = tenant::pty::harnessPathsFor(acct_.name, acct_.home, "2026-12-01-demo", "");
  ASSERT_TRUE(p);
  tenant::pty::RemoveTree(p->project_dir);
  testsupport::TempDir bin;
  ::chmod(bin.path().c_str(), 0755);
  // Says when its trap is set: a hang-up before that would end it at once.
  const std::string trapped = acct_.home + "/stubborn.trapped";
  fs::remove(trapped);
  testsupport::WriteText(bin.Join("stubborn"),
                         "#!/bin/sh\ntrap '' HUP\necho >" + trapped + "\nwhile :; do sleep 1; done\n");
  ::chmod(bin.Join("stubborn").c_str(), 0755);
  const std::string stubborn = testsupport::ProgramForAccounts(bin.Join("stubborn"));

  // Forked from this thread alone, so the host's process inherits no lock
  // another thread held; it switches to the account before anything else.
  const testsupport::TestAccount who = acct_;
  const std::string etc = etc_.path();
  pid_t host = ::fork();
  if (host == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) ::_exit(2);
    tenant::policy::SetChannelRoot(etc);
    auto own = tenant::pty::ResolveOwnAccount();
    if (!own) ::_exit(3);
    Config cfg{.Project = "2026-12-01-demo",
               .User = own->user,
               .Home = own->home,
               .Version = "v-test",
               .EndGrace = 300ms,
               // Long enough that a loaded machine cannot idle the host out
               // between its first answer and the start below.
               .IdleGrace = 10s};
    auto st = Serve(context::Background(), std::move(cfg));
    ::_exit(st ? 0 : 1);
  }
  ASSERT_GT(host, 0);
  started_.push_back(host);
  auto host_status = [&] {
    int status = 0;
    ::waitpid(host, &status, 0);
    started_.clear();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  const std::string sock = p->project_dir + "/host.sock";
  auto ask = [&](const Request& req) {
    std::string got = testsupport::RunAsOnThread(acct_, [&]() -> std::string {
      auto r = Call(sock, 30s, req);
      return r ? *json::Marshal(*r) : "error:" + r.error().Text();
    });
    Reply out;
    if (!got.starts_with("error:")) (void)json::Unmarshal(got, out);
    out.error = got;
    return out;
  };
  Reply v;
  while (!(v = ask(Request{.op = "version"})).ok && ::waitpid(host, nullptr, WNOHANG) == 0)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(v.ok) << v.error;

  Reply r = ask(Request{.op = "start", .name = "stubborn", .argv = {stubborn}});
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(r.harness);
  while (!fs::exists(trapped)) std::this_thread::sleep_for(20ms);
  Reply e = ask(Request{.op = "end", .name = "stubborn"});
  EXPECT_TRUE(e.ok) << e.error;
  // The reply came after the kill: the record says so already.
  auto rec = tenant::pty::loadHarnessRecord(p->project_dir + "/" + r.harness->id.substr(0, 16));
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->state, "exited");
  ASSERT_TRUE(rec->exit_code);
  EXPECT_EQ(*rec->exit_code, 137);

  // No harness left: the host ends after its idle grace.
  EXPECT_EQ(host_status(), 0);
  auto hr = LoadHostRecordFile(p->project_dir, "host.json");
  ASSERT_TRUE(hr) << hr.error().Text();
  EXPECT_EQ(hr->state, "stopped");
  EXPECT_GT(hr->stopped_at, 0);
}

}  // namespace
}  // namespace vormel::harness_host
