// The session against the real thing: Debian's Go smux as the gateway's
// side, opening streams over a unix socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/context/context.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/stream_mux/go_peer_testing.h"
#include "daemon/internal/stream_mux/session.h"

namespace vormel::stream_mux {
namespace {

using testing::Dial;

class GoPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& b = testing::BuildGoPeer("testdata/gateway_peer");
    if (b.absent) GTEST_SKIP() << b.why;
    ASSERT_FALSE(b.binary.empty()) << b.why;
    peer_ = std::make_unique<testing::GoPeer>(b.binary, dir_.Join("gw.sock"), "bare");
    ASSERT_TRUE(peer_->ready());
    auto s = Session::Server(Dial(dir_.Join("gw.sock")));
    ASSERT_TRUE(s) << s.error().Text();
    session_ = std::move(*s);
    ASSERT_EQ(peer_->Line(), "session 0");
  }
  void TearDown() override {
    if (session_) session_->Close();
    threads_.clear();
    session_.reset();
    peer_.reset();
  }

  // Serves every stream the peer opens with fn, each on its own thread.
  void ServeAll(std::function<void(Stream&)> fn) {
    acceptor_ = std::thread([this, fn] {
      for (;;) {
        auto s = session_->Accept();
        if (!s) return;
        std::shared_ptr<Stream> st(std::move(*s));
        std::lock_guard lk(mu_);
        threads_.emplace_back([st, fn] { fn(*st); });
      }
    });
  }
  void StopServing() {
    session_->Close();
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lk(mu_);
    threads_.clear();
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testing::GoPeer> peer_;
  std::unique_ptr<Session> session_;
  std::mutex mu_;
  std::vector<std::jthread> threads_;
  std::thread acceptor_;
};

// Many streams at once, each carrying more than the receive buffer both
// ways: every byte comes back in order on its own stream.
TEST_F(GoPeerTest, ConcurrentStreamsEchoEveryByte) {
  ServeAll([](Stream& s) {
    char buf[16384];
    for (;;) {
      auto n = s.Read(buf);
      if (!n) return;
      if (!s.Write(std::string_view(buf, *n))) return;
    }
  });
  peer_->Send({"echo", "0", "8", std::to_string(6 << 20)});
  EXPECT_EQ(peer_->Line(), "echo-ok 8");
  StopServing();
}

// The daemon ends its half; the Go side reads to EOF and still writes,
// and the daemon still reads that, then sees the peer's FIN as EOF.
TEST_F(GoPeerTest, HalfCloseKeepsThePeersHalfOpen) {
  std::string after;
  errors::Error end;
  std::promise<void> done;
  ServeAll([&](Stream& s) {
    struct Done {
      std::promise<void>& p;
      ~Done() { p.set_value(); }
    } signal{done};
    char buf[64];
    std::string req;
    while (req.size() < 4) {
      auto n = s.Read(buf);
      if (!n) return;
      req.append(buf, *n);
    }
    if (!s.Write("pong:" + req) || !s.CloseWrite()) return;
    for (;;) {
      auto n = s.Read(buf);
      if (!n) {
        end = n.error();
        return;
      }
      after.append(buf, *n);
    }
  });
  peer_->Send({"half", "0"});
  EXPECT_EQ(peer_->Line(), "half \"pong:ping\"");
  done.get_future().wait();
  StopServing();
  EXPECT_EQ(after, "after-fin");
  EXPECT_TRUE(errors::Is(end, errors::ErrEOF)) << end.Text();
}

TEST_F(GoPeerTest, PeerClosingTheSessionEndsAccept) {
  peer_->Send({"drop", "0"});
  EXPECT_EQ(peer_->Line(), "dropped");
  auto s = session_->Accept();
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), errors::ErrEOF)) << s.error().Text();
}

}  // namespace
}  // namespace vormel::stream_mux
