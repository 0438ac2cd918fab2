#include "daemon/internal/root_serve/gateway_relay.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/gofmt/gofmt.h"
#include "core/protocol/frame.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/childproc/child.h"
#include "daemon/internal/hello/hello.h"
#include "daemon/internal/stream_mux/go_peer_testing.h"

namespace vormel::root_serve {
namespace {

using namespace std::chrono_literals;

std::string HelloFrame(const std::string& user, const std::string& extra = "") {
  protocol::StringWriter w;
  EXPECT_OK(protocol::WriteFrame(w, R"({"kind":"auth.hello","payload":{"user":")" + user + R"(","pubkeys":[]}})"));
  return w.Data() + extra;
}

// Children as the relay meets them: each hand-off gets a thread that reads
// the replay it was given and, for every account but these, answers with
// what it learnt and what followed, then ends its half. "stall" never
// reads; "gone" closes its end at once; "record" keeps what it reads (see
// Recorded); "blast" writes without end, and says when its writes have
// stopped going anywhere.
class FakeChildren {
 public:
  ~FakeChildren() {
    for (int fd : stalled_) ::close(fd);
    for (auto& t : threads_) t.join();
  }
  GatewayRelay::HandOff HandOff() {
    return [this](const context::Context&, const std::string& account, const std::string& ip,
                  const std::string& replay) -> errors::Result<fdpass::File> {
      if (account == "nobody-here") return errors::Fail(childproc::Unspawnable(errors::New("no such account")));
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return errors::Fail(errors::LastErrno());
      std::lock_guard lk(mu_);
      handed_++;
      if (account == "stall") {
        stalled_.push_back(sv[1]);
      } else if (account == "gone") {
        ::close(sv[1]);
      } else if (account == "record") {
        threads_.emplace_back([this, fd = sv[1]] {
          char buf[4096];
          for (ssize_t k; (k = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
            std::lock_guard lk(mu_);
            recorded_.append(buf, std::size_t(k));
          }
          ::close(fd);
        });
      } else if (account == "blast") {
        threads_.emplace_back([this, fd = sv[1]] {
          const std::string chunk(32768, 'b');
          pollfd p{fd, POLLOUT, 0};
          for (;;) {
            ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
            // The relay took nothing for a while: the link is full.
            if (::poll(&p, 1, 200) == 0) blast_stuck_ = true;
            if (p.revents & (POLLERR | POLLHUP)) break;
          }
          ::close(fd);
        });
      } else {
        threads_.emplace_back([fd = sv[1], account, ip, n = replay.size()] {
          char buf[4096];
          ssize_t k = ::recv(fd, buf, sizeof buf, 0);
          std::string answer = "acct=" + account + " ip=" + ip + " replay=" + std::to_string(n) +
                               " then=" + std::string(buf, std::size_t(std::max<ssize_t>(k, 0)));
          (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
          ::shutdown(fd, SHUT_WR);
          while (::recv(fd, buf, sizeof buf, 0) > 0) {
          }
          ::close(fd);
        });
      }
      return fdpass::File(sv[0], "root-end");
    };
  }
  std::string Recorded() {
    std::lock_guard lk(mu_);
    return recorded_;
  }
  int Handed() {
    std::lock_guard lk(mu_);
    return handed_;
  }
  bool BlastStuck() const { return blast_stuck_; }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
  std::vector<int> stalled_;
  std::string recorded_;
  int handed_ = 0;
  std::atomic<bool> blast_stuck_{false};
};

std::size_t Threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

class GatewayRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the register socket's peer must be root: run as root";
    const auto& b = stream_mux::testing::BuildGoPeer("../stream_mux/testdata/gateway_peer");
    if (b.absent) GTEST_SKIP() << b.why;
    ASSERT_FALSE(b.binary.empty()) << b.why;
    sock_ = dir_.Join("register.sock");
    peer_ = std::make_unique<stream_mux::testing::GoPeer>(b.binary, sock_, "register");
    ASSERT_TRUE(peer_->ready());
    auto r = GatewayRelay::Start(context::Background(), children_.HandOff());
    ASSERT_TRUE(r) << r.error().Text();
    relay_ = std::move(*r);
    auto t = context::Thread::Start(context::Background(), [this](const context::Context& c) {
      register_client::RunOptions o;
      o.Adopt = [this](std::unique_ptr<register_client::Stream> s) { relay_->Adopt(std::move(s)); };
      (void)register_client::Run(
          c, sock_, "vormel", [](const context::Context&, register_client::Stream&) { return errors::Ok(); }, o);
    });
    ASSERT_TRUE(t);
    run_ = std::move(*t);
    ASSERT_EQ(peer_->Line().rfind("register ", 0), 0u);
    ASSERT_EQ(peer_->Line(), "session 0");
  }
  void TearDown() override {
    if (run_.Joinable()) {
      run_.Stop();
      run_.Join();
    }
    relay_.reset();
    peer_.reset();
  }

  testsupport::TempDir dir_;
  std::string sock_;
  std::unique_ptr<stream_mux::testing::GoPeer> peer_;
  FakeChildren children_;
  std::unique_ptr<GatewayRelay> relay_;
  context::Thread run_;
};

// The hello names the child; the child gets the hello as its replay and
// then, through the relay, what the client sent after it; its answer and
// its half-close come back.
TEST_F(GatewayRelayTest, RelaysEachStreamToItsAccountsChild) {
  struct Case {
    const char* name;
    std::string payload;
    std::string want;
  } cases[] = {
      {"hello and more", HelloFrame("alice", "more-bytes"),
       "acct=alice ip=203.0.113.7 replay=" + std::to_string(HelloFrame("alice").size()) + " then=more-bytes"},
      {"bad name refused", HelloFrame("no body"), hello::RefusalFrame()},
      {"account with no child refused", HelloFrame("nobody-here"), hello::RefusalFrame()},
      {"not a hello", std::string("\0\0\0\5hello", 9), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->Send({"stream", "0", R"({"name":"vormel","client_ip":"203.0.113.7"})", c.payload});
    EXPECT_EQ(peer_->Line(), "reply " + gofmt::Quote(c.want));
  }
}

// A child that stops reading while the gateway pushes 20 MiB into its
// stream: the stream is shed (the gateway sees its end) and every stream to
// other children opened meanwhile is answered.
TEST_F(GatewayRelayTest, StalledChildStreamIsShedWhileTheOthersAreAnswered) {
  peer_->Send({"flood", "0", R"({"name":"vormel"})", HelloFrame("stall"), std::to_string(20 << 20)});
  ASSERT_EQ(peer_->Line(), "flooding");
  std::string flooded;
  constexpr int kTries = 40;
  int answered = 0;
  for (int i = 0; i < kTries; i++) {
    const std::string more = "q" + std::to_string(i);
    peer_->Send({"stream", "0", R"({"name":"vormel"})", HelloFrame("alice", more)});
    for (;;) {
      auto l = peer_->Line();
      if (l.rfind("flooded ", 0) == 0) {
        flooded = l;
        continue;
      }
      EXPECT_NE(l.find("then=" + more + "\""), std::string::npos) << l;
      answered++;
      break;
    }
  }
  EXPECT_EQ(answered, kTries);
  if (flooded.empty()) flooded = peer_->Line();
  EXPECT_EQ(flooded, "flooded " + std::to_string(20 << 20) + " 0 \"eof\"");
  for (int i = 0; i < 2000 && relay_->Current().relaying > 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(relay_->Current().relaying, 0u) << "the shed stream is still relayed";
}

// A gateway that stops reading the link while a child's output fills it:
// a stream ended meanwhile (its child gone) does not hold up the thread that
// serves every stream's input, so streams opened after it reach their
// children; and its end reaches the gateway once it reads again.
TEST_F(GatewayRelayTest, FullLinkDoesNotHoldUpOtherStreamsInput) {
  peer_->Send({"pause", "0"});
  ASSERT_EQ(peer_->Line(), "paused");
  peer_->Send({"flood", "0", R"({"name":"vormel"})", HelloFrame("blast"), "0"});
  ASSERT_EQ(peer_->Line(), "flooding");
  for (int i = 0; i < 4000 && !children_.BlastStuck(); i++) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(children_.BlastStuck()) << "the link never filled";
  // Its child is gone: writing the gateway's bytes to it fails, and the
  // stream is ended while the link is full.
  peer_->Send({"flood", "0", R"({"name":"vormel"})", HelloFrame("gone", "x"), std::to_string(1 << 20)});
  ASSERT_EQ(peer_->Line(), "flooding");
  for (int i = 0; i < 4000 && (children_.Handed() < 2 || relay_->Current().relaying != 1); i++) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(relay_->Current().relaying, 1u) << "the ended stream is still relayed";
  constexpr int kStreams = 4;
  std::string want;
  for (int i = 0; i < kStreams; i++) {
    const std::string mark = "<mark-" + std::to_string(i) + ">";
    want += mark;
    peer_->Send({"flood", "0", R"({"name":"vormel"})", HelloFrame("record", mark), "0"});
    ASSERT_EQ(peer_->Line(), "flooding");
    for (int k = 0; k < 2000 && children_.Recorded().size() < want.size(); k++) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(children_.Recorded(), want) << "input for a new stream did not reach its child";
  }
  peer_->Send({"resume", "0"});
  ASSERT_EQ(peer_->Line(), "resumed");
  // The gone stream's flood ends with the daemon's FIN, having read nothing.
  const std::string ended = peer_->Line();
  EXPECT_EQ(ended.rfind("flooded ", 0), 0u) << ended;
  EXPECT_NE(ended.find(" 0 \"eof\""), std::string::npos) << ended;
}

// Streams waiting for their hello, and streams relayed to a child that is
// quiet, hold no thread each.
TEST_F(GatewayRelayTest, WaitingAndRelayedStreamsHoldNoThread) {
  const std::size_t threads = Threads();
  peer_->Send({"hold", "0", "100", ""});
  ASSERT_EQ(peer_->Line(), "held 100");
  // The header alone, then a hello to a child that never answers.
  protocol::StringWriter header;
  ASSERT_OK(protocol::WriteFrame(header, R"({"name":"vormel"})"));
  std::string hex;
  for (unsigned char ch : header.Data()) hex += fmt::format("{:02x}", ch);
  peer_->Send({"hold", "0", "100", hex});
  ASSERT_EQ(peer_->Line(), "held 100");
  std::string stall_hex = hex;
  for (unsigned char ch : HelloFrame("stall")) stall_hex += fmt::format("{:02x}", ch);
  peer_->Send({"hold", "0", "100", stall_hex});
  ASSERT_EQ(peer_->Line(), "held 100");
  for (int i = 0; i < 2000 && (relay_->Current().relaying != 100 || relay_->Current().waiting != 100); i++) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(relay_->Current().relaying, 100u);
  EXPECT_EQ(relay_->Current().waiting, 100u);
  EXPECT_EQ(register_client::WaitingForHeader(), 100u);
  // 300 streams: a thread each would show; a few that the process starts
  // on its own (an earlier test's winding down, a lazy helper) do not.
  EXPECT_LE(Threads(), threads + 8);
  peer_->Send({"release", "1"});
  EXPECT_EQ(peer_->Line().rfind("released 300 ", 0), 0u);
}

}  // namespace
}  // namespace vormel::root_serve
