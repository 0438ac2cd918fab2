#include "daemon/internal/register_client/register_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/log/log.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/stream_mux/go_peer_testing.h"

namespace vormel::register_client {
namespace {

using namespace std::chrono_literals;

// What the callbacks saw, and the redial waits asked for (which return at
// once, so back-off costs no time).
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  int registered = 0;
  std::vector<std::string> ended;  // error texts
  std::vector<std::pair<std::string, std::string>> identities;
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::string> dial_failures;  // error texts

  // The peer may report a session before this side counted it.
  void WaitRegistered(int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return registered >= n; });
  }

  RunOptions Options(int limit = 0) {
    RunOptions o;
    o.OnRegistered = [this] {
      std::lock_guard lk(mu);
      ++registered;
      cv.notify_all();
    };
    o.OnSessionEnded = [this](std::chrono::nanoseconds, const errors::Error& e) {
      std::lock_guard lk(mu);
      ended.push_back(e ? e.Text() : "");
    };
    o.OnIdentity = [this](const std::string& fp, const std::string& name) {
      std::lock_guard lk(mu);
      identities.emplace_back(fp, name);
    };
    o.OnDialFailed = [this](const errors::Error& e) {
      std::lock_guard lk(mu);
      dial_failures.push_back(e.Text());
    };
    o.MaxConsecutiveDialFailures = limit;
    return o;
  }
};

class Hooks {
 public:
  explicit Hooks(Recorder& r) {
    saved_wait_ = waitRedial;
    saved_dial_ = dial;
    saved_uid_ = peerUID;
    waitRedial = [&r](const context::Context& ctx, std::chrono::nanoseconds d) -> errors::Status {
      {
        std::lock_guard lk(r.mu);
        r.waits.push_back(d);
      }
      if (ctx.WaitFor(1ms)) return errors::Fail(ctx.Err());
      return errors::Ok();
    };
  }
  ~Hooks() {
    waitRedial = saved_wait_;
    dial = saved_dial_;
    peerUID = saved_uid_;
  }

 private:
  decltype(waitRedial) saved_wait_;
  decltype(dial) saved_dial_;
  decltype(peerUID) saved_uid_;
};

// Echoes the client IP and what the client sent, then ends its half.
errors::Status EchoHandler(const context::Context&, Stream& s) {
  char buf[256];
  auto n = s.Read(buf);
  if (!n) return errors::Fail(n.error());
  if (auto st = s.Write("ip=" + s.ClientIP() + " got=" + std::string(buf, *n)); !st) return st;
  return s.CloseWrite();
}

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the register socket's peer must be root: run as root";
    const auto& b = stream_mux::testing::BuildGoPeer("../stream_mux/testdata/gateway_peer");
    if (b.absent) GTEST_SKIP() << b.why;
    ASSERT_FALSE(b.binary.empty()) << b.why;
    sock_ = dir_.Join("register.sock");
    peer_ = std::make_unique<stream_mux::testing::GoPeer>(b.binary, sock_, "register");
    ASSERT_TRUE(peer_->ready());
  }
  void Start(HandleFunc h = EchoHandler) {
    handler_ = std::move(h);
    opts_ = rec_.Options();
    auto t = context::Thread::Start(context::Background(), [this](const context::Context& c) {
      result_ = register_client::Run(c, sock_, "vormel", handler_, opts_);
      done_ = true;
    });
    ASSERT_TRUE(t);
    run_ = std::move(*t);
  }
  void TearDown() override {
    if (run_.Joinable()) {
      run_.Stop();
      run_.Join();
    }
    peer_.reset();
  }
  // The peer's next line that is not the register frame.
  std::string Answer() {
    for (;;) {
      auto l = peer_->Line();
      if (l.rfind("register ", 0) == 0) {
        frames_.push_back(l.substr(9));
        continue;
      }
      return l;
    }
  }

  testsupport::TempDir dir_;
  std::string sock_;
  std::unique_ptr<stream_mux::testing::GoPeer> peer_;
  Recorder rec_;
  Hooks hooks_{rec_};
  HandleFunc handler_;
  RunOptions opts_;
  errors::Status result_;
  std::atomic<bool> done_{false};
  context::Thread run_;
  std::vector<std::string> frames_;
};

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST_F(GatewayTest, RegistersAndServesClientStreams) {
  Start();
  ASSERT_EQ(Answer(), "session 0");
  // Exactly one register frame: a 4-byte big-endian length and the JSON.
  const std::string json = R"({"name":"vormel","e2e_required":true,"want_identity":true})";
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0], Hex(std::string("\0\0\0", 3) + static_cast<char>(json.size()) + json));
  struct Case {
    const char* name;
    std::string header;
    std::string want;
  };
  const std::string long_ip(256, '1');
  const Case cases[] = {
      {"plain", R"({"name":"vormel","opened_at":1,"client_ip":"203.0.113.7"})", "\"ip=203.0.113.7 got=hello\""},
      {"unprintable dropped", R"({"name":"vormel","client_ip":"10.0\u0001.0.\u00e91\n"})", "\"ip=10.0.0.1 got=hello\""},
      {"too long is empty", R"({"name":"vormel","client_ip":")" + long_ip + R"("})", "\"ip= got=hello\""},
      {"control with a name is control",
       R"({"name":"vormel","control":"identity","gateway_fp":"0123abcd","gateway_name":"box-1"})", "\"\""},
      {"bad header dropped", R"({"opened_at":5})", "\"\""},
      {"unknown control", R"({"control":"weather"})", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->Send({"stream", "0", c.header, "hello"});
    EXPECT_EQ(Answer(), "reply " + c.want);
  }
  rec_.WaitRegistered(1);
  std::lock_guard lk(rec_.mu);
  EXPECT_EQ(rec_.registered, 1);
  EXPECT_EQ(rec_.identities, (std::vector<std::pair<std::string, std::string>>{{"0123abcd", "box-1"}}));
  EXPECT_TRUE(rec_.ended.empty());
}

// A reregister starts a successor while the old session keeps serving; a
// second reregister on the same session is ignored; when the gateway drops
// both, the link ends once and is redialled.
TEST_F(GatewayTest, ReregisterStartsASuccessorBesideTheOldSession) {
  log::Capture logs;
  Start();
  ASSERT_EQ(Answer(), "session 0");
  peer_->Send({"stream", "0", R"({"control":"reregister"})", ""});
  // The control stream's end and the successor's dial race: either comes first.
  std::set<std::string> answers;
  answers.insert(Answer());
  answers.insert(Answer());
  EXPECT_EQ(answers, (std::set<std::string>{"reply \"\"", "session 1"}));
  peer_->Send({"stream", "0", R"({"control":"reregister"})", ""});
  EXPECT_EQ(Answer(), "reply \"\"");
  peer_->Send({"stream", "0", R"({"name":"vormel","client_ip":"old"})", "x"});
  EXPECT_EQ(Answer(), "reply \"ip=old got=x\"");
  peer_->Send({"stream", "1", R"({"name":"vormel","client_ip":"new"})", "y"});
  EXPECT_EQ(Answer(), "reply \"ip=new got=y\"");
  rec_.WaitRegistered(2);
  {
    std::lock_guard lk(rec_.mu);
    EXPECT_EQ(rec_.registered, 2);
    EXPECT_TRUE(rec_.ended.empty());
  }
  EXPECT_NE(logs.Text().find("reregister ignored; a successor was already started"), std::string::npos);
  peer_->Send({"drop", "0"});
  EXPECT_EQ(Answer(), "dropped");
  // This side has seen the old session end before the new one goes.
  while (logs.Text().find("register session ended early") == std::string::npos) std::this_thread::sleep_for(5ms);
  peer_->Send({"drop", "1"});
  EXPECT_EQ(Answer(), "dropped");
  // Redialled after the back-off.
  EXPECT_EQ(Answer(), "session 2");
  rec_.WaitRegistered(3);
  std::lock_guard lk(rec_.mu);
  EXPECT_EQ(rec_.ended.size(), 1u);
  EXPECT_EQ(rec_.registered, 3);
  ASSERT_FALSE(rec_.waits.empty());
  EXPECT_EQ(rec_.waits[0], 1s);
}

// Resident memory and threads of this process.
std::size_t Resident() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return std::size_t(resident) * std::size_t(::sysconf(_SC_PAGESIZE));
}

std::size_t Threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// One stream whose handler stops reading while the gateway pushes 20 MiB
// into it: the stream is shed (the gateway sees its end) and every other
// stream opened meanwhile is answered.
TEST_F(GatewayTest, StalledStreamIsShedWhileTheOthersAreAnswered) {
  Start([](const context::Context& c, Stream& s) -> errors::Status {
    char buf[256];
    auto n = s.Read(buf);
    if (!n) return errors::Fail(n.error());
    if (std::string_view(buf, *n).starts_with("stall")) {
      c.Wait();  // a program that never reads its input
      return errors::Ok();
    }
    if (auto st = s.Write("got=" + std::string(buf, *n)); !st) return st;
    return s.CloseWrite();
  });
  ASSERT_EQ(Answer(), "session 0");
  peer_->Send({"flood", "0", R"({"name":"vormel"})", "stall", std::to_string(20 << 20)});
  ASSERT_EQ(Answer(), "flooding");
  std::string flooded;
  int answered = 0;
  constexpr int kTries = 40;
  for (int i = 0; i < kTries; i++) {
    peer_->Send({"stream", "0", R"({"name":"vormel"})", "q" + std::to_string(i)});
    for (;;) {
      auto l = Answer();
      if (l.rfind("flooded ", 0) == 0) {
        flooded = l;
        continue;
      }
      EXPECT_EQ(l, "reply \"got=q" + std::to_string(i) + "\"");
      answered++;
      break;
    }
  }
  EXPECT_EQ(answered, kTries);
  if (flooded.empty()) flooded = Answer();
  // All 20 MiB went out (the link kept being read), nothing came back, and
  // the stream ended from this side.
  EXPECT_EQ(flooded, "flooded " + std::to_string(20 << 20) + " 0 \"eof\"");
}

// Streams that never send their header hold no thread; a header announced
// longer than a header may be is refused on its length, whatever it
// announces, so memory stays where it was.
TEST_F(GatewayTest, HeaderlessStreamsHoldNoThreadAndLittleMemory) {
  Start();
  ASSERT_EQ(Answer(), "session 0");
  const std::size_t threads = Threads();
  const std::size_t resident = Resident();
  // Ended by this side on their length.
  peer_->Send({"hold", "0", "32", "01000000"});
  ASSERT_EQ(Answer(), "held 32");
  peer_->Send({"release", "5000"});
  EXPECT_EQ(Answer(), "released 32 32");
  struct Case {
    const char* name;
    int count;
    std::string hex;
  } cases[] = {
      {"nothing sent", 200, ""},
      {"a long header begun", 32, "00001ff07b"},
  };
  std::size_t waiting = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->Send({"hold", "0", std::to_string(c.count), c.hex});
    ASSERT_EQ(Answer(), "held " + std::to_string(c.count));
    waiting += std::size_t(c.count);
    for (int i = 0; i < 2000 && WaitingForHeader() != waiting; i++) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(WaitingForHeader(), waiting);
  }
  // 232 streams: a thread each would show; a few the process starts on its
  // own (a lazy helper, an earlier test winding down) do not.
  EXPECT_LE(Threads(), threads + 8) << "a waiting stream holds a thread";
  EXPECT_LT(Resident(), resident + (16u << 20));
  peer_->Send({"release", "1"});
  EXPECT_EQ(Answer(), "released 232 0");
}

// A thousand streams dropped for the same reason give a few lines and one
// count of the rest, not a line each.
TEST_F(GatewayTest, RepeatedDropWarningsAreCountedInsteadOfRepeated) {
  log::Capture logs;
  Start();
  ASSERT_EQ(Answer(), "session 0");
  peer_->Send({"hold", "0", "1000", "01000000"});  // headers refused on their length
  ASSERT_EQ(Answer(), "held 1000");
  peer_->Send({"release", "5000"});
  EXPECT_EQ(Answer(), "released 1000 1000");
  log::Repeated().Flush();
  std::size_t lines = 0, counts = 0;
  for (const auto& l : logs.Lines()) {
    if (l.find("register_client: drop stream: bad header") == std::string::npos) continue;
    ++lines;
    if (l.find("suppressed=") != std::string::npos) ++counts;
  }
  EXPECT_LE(lines, 5u + 1u) << logs.Text();
  EXPECT_EQ(counts, 1u) << logs.Text();
}

TEST_F(GatewayTest, CancelEndsQuietly) {
  log::Capture logs;
  Start();
  ASSERT_EQ(Answer(), "session 0");
  run_.Stop();
  run_.Join();
  ASSERT_FALSE(result_);
  EXPECT_TRUE(errors::Is(result_.error(), context::Canceled));
  std::lock_guard lk(rec_.mu);
  EXPECT_TRUE(rec_.ended.empty());
  EXPECT_EQ(logs.Text().find("ended early"), std::string::npos);
}

// Dial failures without a gateway: the waits double from 1 s, the limit-th
// failure in a row ends Run, and a permission refusal ends it at once. A
// listener that is not root counts as a failed dial, with its reason.
TEST(RegisterDial, FailuresBackOffAndEnd) {
  struct Case {
    const char* name;
    int err;  // 0: the dial connects, to a listener of uid 1000
    int limit;
    const errors::Error* want;
    std::string text;
    std::vector<std::chrono::nanoseconds> waits;
  };
  const Case cases[] = {
      {"refused, limit 3",
       ECONNREFUSED,
       3,
       &ErrConsecutiveDialFailures,
       "register_client: consecutive dial failures exceeded: 3 dials of /gw.sock: connection refused",
       {1s, 2s}},
      {"forbidden",
       EACCES,
       3,
       &ErrRegisterSocketForbidden,
       "register_client: permission denied on the register socket: /gw.sock: permission denied (the vormeld daemon "
       "must run as root; see `vormeld doctor`)",
       {}},
      {"listener not root, limit 3",
       0,
       3,
       &ErrConsecutiveDialFailures,
       "register_client: consecutive dial failures exceeded: 3 dials of /gw.sock: register_client: register socket "
       "peer is not root: uid 1000",
       {1s, 2s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Hooks hooks(rec);
    std::vector<int> peers;  // the listener's ends, which must hear nothing
    dial = [&](const context::Context&, const std::string&) -> errors::Result<int> {
      if (c.err != 0) return errors::Fail(errors::FromErrno(c.err));
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return errors::Fail(errors::LastErrno());
      peers.push_back(sv[0]);
      return sv[1];
    };
    peerUID = [](int) -> errors::Result<uid_t> { return uid_t{1000}; };
    auto st = register_client::Run(context::Background(), "/gw.sock", "vormel", EchoHandler, rec.Options(c.limit));
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), *c.want));
    EXPECT_EQ(st.error().Text(), c.text);
    EXPECT_EQ(rec.waits, c.waits);
    // Every counted failure reached the caller with its reason.
    const std::size_t counted = c.err == EACCES ? 0 : std::size_t(c.limit);
    ASSERT_EQ(rec.dial_failures.size(), counted);
    if (c.err == 0) {
      EXPECT_EQ(rec.dial_failures[0], "register_client: register socket peer is not root: uid 1000");
    }
    for (int fd : peers) {
      char b;
      EXPECT_EQ(::recv(fd, &b, 1, 0), 0) << "the non-root listener got bytes";
      ::close(fd);
    }
  }
  // Backing off: 1, 2, 4, 8, 16, 30, 30 s without a limit.
  Recorder rec;
  Hooks hooks(rec);
  int dials = 0;
  auto ctx = context::WithCancel(context::Background());
  dial = [&](const context::Context&, const std::string&) -> errors::Result<int> {
    if (++dials == 8) ctx.cancel();
    return errors::Fail(errors::FromErrno(ECONNREFUSED));
  };
  auto st = register_client::Run(ctx.ctx, "/gw.sock", "vormel", EchoHandler, rec.Options());
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), context::Canceled));
  EXPECT_EQ(rec.waits, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
}

// A listener that is not root hears nothing: no register frame is written.
TEST(RegisterDial, NonRootPeerGetsNoRegisterFrame) {
  Recorder rec;
  Hooks hooks(rec);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int handed = 0;
  auto ctx = context::WithCancel(context::Background());
  dial = [&](const context::Context&, const std::string&) -> errors::Result<int> {
    if (handed++ == 0) return sv[1];
    ctx.cancel();
    return errors::Fail(errors::FromErrno(ECONNREFUSED));
  };
  peerUID = [](int) -> errors::Result<uid_t> { return uid_t{1000}; };
  log::Capture logs;
  auto st = register_client::Run(ctx.ctx, "/gw.sock", "vormel", EchoHandler, rec.Options());
  EXPECT_TRUE(errors::Is(st.error(), context::Canceled));
  char b;
  EXPECT_EQ(::recv(sv[0], &b, 1, 0), 0) << "the non-root peer got bytes";
  ::close(sv[0]);
  EXPECT_NE(logs.Text().find("register socket peer is not root: uid 1000"), std::string::npos) << logs.Text();
  EXPECT_EQ(rec.registered, 0);
}

TEST(SanitizeClientIP, KeepsPrintableAsciiUpTo255) {
  EXPECT_EQ(SanitizeClientIP("1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(SanitizeClientIP("\x01::1\x7f\xff"), "::1");
  EXPECT_EQ(SanitizeClientIP(std::string(255, 'a')), std::string(255, 'a'));
  EXPECT_EQ(SanitizeClientIP(std::string(256, 'a') + "\x01"), "");
}

}  // namespace
}  // namespace vormel::register_client
