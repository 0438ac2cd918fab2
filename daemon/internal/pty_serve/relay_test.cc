// The relay over socket pairs: the test is the client on one end, fake
// holders (which replay, then echo input as live output) sit behind the
// attach function.
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/pty_serve/relay.h"
#include "daemon/internal/testsupport/fake_holder.h"

namespace vormel::pty_serve {
namespace {

// A Conn over one socket descriptor: reads and writes go through the protocol's descriptor reader
// and writer. Close shuts the socket down in both directions but keeps the descriptor open, so the
// number stays valid for whoever still holds it until the destructor closes it.
class FdConn final : public Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { ::close(fd_); }
  errors::Result<std::size_t> Read(std::span<char> buf) override { return protocol::FdReader(fd_).Read(buf); }
  errors::Status Write(std::string_view d) override { return protocol::FdWriter(fd_).Write(d); }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }
  int ReadableFd() const override { return fd_; }

 private:
  int fd_;
};

// Returns a connected pair of Unix stream sockets. A failure is recorded with EXPECT, which does
// not stop the test, so the caller carries on with the pair it gets.
std::pair<int, int> SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}

// Fake holders behind the attach function, with the offsets asked for.
struct Holders {
  // Guards served, offsets and refuse, which the relay's thread changes inside the attach function
  // while the test thread reads them.
  std::mutex mu;
  // One fake holder per successful attach, in attach order. Clearing it destroys the holders,
  // which tests use to make a holder's end go away.
  std::vector<std::unique_ptr<testsupport::FakeHolder>> served;
  // The offset each successful attach asked for, in the same order as served, so a test can check
  // where a reattach resumed.
  std::vector<std::int64_t> offsets;
  // Every fake holder gets this script. Its replay of five bytes at baseline 100 ends at offset
  // 105, which is the offset the away test resumes from.
  testsupport::FakeHolderScript script{.baseline = 100, .replay = "hello"};
  errors::Error refuse;  // the next attach fails with it

  // The returned function ignores the session name and the size. It captures this, so the Holders
  // must outlive the relay.
  AttachFunc Attach() {
    return [this](std::string_view, std::uint16_t, std::uint16_t,
                  std::int64_t offset) -> errors::Result<std::shared_ptr<Conn>> {
      std::lock_guard lock(mu);
      // std::exchange empties refuse, so exactly one attach fails and the next succeeds. A refused
      // attach adds nothing to served or offsets.
      if (refuse) return errors::Fail(std::exchange(refuse, {}));
      // The relay gets the near end wrapped in an FdConn; the fake holder serves the far end.
      auto [near, far] = SocketPair();
      served.push_back(std::make_unique<testsupport::FakeHolder>(far, script));
      offsets.push_back(offset);
      return std::shared_ptr<Conn>(std::make_shared<FdConn>(near));
    };
  }
  // Returns null until the relay has attached more than i times, so tests poll it.
  testsupport::FakeHolder* At(std::size_t i) {
    std::lock_guard lock(mu);
    return i < served.size() ? served[i].get() : nullptr;
  }
};

// The test's end of the client stream, and the relay on its own thread.
struct RelayRun {
  Holders holders;
  // Tests replace it before Start, for example with a cancellable context; the relay's thread
  // reads it when it starts.
  context::Context ctx = context::Background();
  AttachFunc attach;  // none: the holders'
  // The test's end of the client stream; it stays -1 until Start.
  int client = -1;
  // Serve takes this connection by reference on another thread, so it must stay alive until that
  // thread ends. Resetting it closes the relay's end.
  std::unique_ptr<FdConn> relay_conn;
  // Written by the relay's thread when Serve returns; read it only after Join.
  errors::Status result;
  // Set by the close-reason callback that Start appends to every run's options.
  std::string reason;
  std::thread t;

  // The attach function is chosen when the thread starts, so a test must set attach before calling
  // Start. The socket pair and relay_conn are made before the thread, so Serve always sees a live
  // connection.
  void Start(std::vector<Option> opts, BlobWriter blob = {}) {
    auto [near, far] = SocketPair();
    client = near;
    relay_conn = std::make_unique<FdConn>(far);
    opts.push_back(WithCloseReason([this](std::string_view r, std::string_view) { reason = std::string(r); }));
    // Serve always gets 80 columns, 24 rows and offset 0. Tests check these as the holder's first
    // resize and lead.
    t = std::thread([this, opts = std::move(opts), blob = std::move(blob)] {
      result = Serve(ctx, attach ? attach : holders.Attach(), "s", 80, 24, 0, blob, *relay_conn, opts);
    });
  }
  // Shutting the client end down first ends the relay's client stream, so Serve returns and the
  // join can finish. The descriptor is closed only after the join.
  ~RelayRun() {
    if (client >= 0) ::shutdown(client, SHUT_RDWR);
    if (t.joinable()) t.join();
    if (client >= 0) ::close(client);
  }
  // The ASSERT returns only from this helper, not from the calling test.
  void Send(std::uint8_t type, std::string_view payload) {
    protocol::FdWriter w(client);
    ASSERT_TRUE(protocol::WritePTYFrame(w, type, payload));
  }
  // Blocks for one frame. Returns nullopt when the stream ends or a frame cannot be read, which
  // tests use to see that nothing more came.
  std::optional<protocol::PTYFrame> Next() {
    protocol::FdReader r(client);
    auto f = protocol::ReadPTYFrame(r);
    if (!f) return std::nullopt;
    return *f;
  }
  // Frames until one of type want (included).
  std::vector<protocol::PTYFrame> Until(std::uint8_t want) {
    std::vector<protocol::PTYFrame> out;
    while (auto f = Next()) {
      out.push_back(*f);
      if (f->type == want) break;
    }
    return out;
  }
  void Join() { t.join(); }
};

// Returns "?" when the payload does not decode, so a bad closed frame fails the comparison instead
// of matching an empty reason.
std::string ClosedReason(const protocol::PTYFrame& f) {
  auto r = protocol::DecodeClosed(f.payload);
  return r ? *r : "?";
}

TEST(Relay, ReplayThenLiveEchoAndTheHolderLead) {
  RelayRun r;
  r.Start({});
  auto first = r.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, protocol::PTYReplay);
  // The replay payload starts with eight bytes ahead of the replayed bytes; the rest is the
  // script's "hello".
  EXPECT_EQ(first->payload.substr(8), "hello");
  r.Send(protocol::PTYInput, "ls\r");
  auto frames = r.Until(protocol::PTYLive);
  ASSERT_FALSE(frames.empty());
  // The fake holder echoes input as live output, so the typed bytes come back as the last live
  // frame.
  EXPECT_EQ(frames.back().payload, "ls\r");
  for (const auto& f : frames) EXPECT_NE(f.type, protocol::PTYHistorySize);  // dropped without the option
  auto* h = r.holders.At(0);
  ASSERT_TRUE(h);
  // The lead is the offset the relay attached at, which is 0 here because Start passes 0.
  EXPECT_EQ(h->WaitLead(), 0);
  ASSERT_FALSE(h->Frames().empty());
  EXPECT_EQ(h->Frames()[0].type, protocol::PTYResize);
  // A one-byte bye is answered and no closed frame follows.
  r.Send(protocol::PTYBye, std::string(1, '\0'));
  auto rest = r.Until(protocol::PTYByeAck);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().type, protocol::PTYByeAck);
  // After the ack the relay writes nothing more and ends the stream, so Next finds no frame.
  EXPECT_FALSE(r.Next());
  r.Join();
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.reason, "bye");
}

// A holder end the test writes and reads by hand: the first attach gets it.
class RawHolder {
 public:
  // The descriptor is known, and closed, only if Fd() was called.
  ~RawHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The first attach fulfils the promise with the far end; the relay keeps the near end.
  AttachFunc Attach() {
    return
        [this](std::string_view, std::uint16_t, std::uint16_t, std::int64_t) -> errors::Result<std::shared_ptr<Conn>> {
          auto [near, far] = SocketPair();
          end_.set_value(far);
          return std::shared_ptr<Conn>(std::make_shared<FdConn>(near));
        };
  }
  // The holder's end, once the relay attached.
  int Fd() {
    // Blocks until the relay has attached, then caches the descriptor.
    if (fd_ < 0) fd_ = end_.get_future().get();
    return fd_;
  }
  // Writes raw bytes, not frames, so a test can cut a frame stream at any byte.
  void Send(std::string_view bytes) { ASSERT_TRUE(protocol::FdWriter(Fd()).Write(bytes)); }

 private:
  std::promise<int> end_;
  int fd_ = -1;
};

// Encodes one frame into a string, so tests can join frames and cut them at chosen offsets.
std::string Frame(std::uint8_t type, std::string_view payload) {
  std::string out;
  EXPECT_TRUE(protocol::AppendPTYFrame(out, type, payload));
  return out;
}

// However the holder's bytes are cut into reads, the client gets every frame
// it asked for whole and in order, and none of the others.
TEST(Relay, HolderFramesReachTheClientWholeAndInOrderHoweverTheyArrive) {
  const std::string big(100 << 10, 'b');  // larger than one read's buffer
  const std::string one = Frame(protocol::PTYLive, "one");
  // History-size and shell frames are absent from want: without their options the relay passes
  // neither to the client.
  const std::string history = Frame(protocol::PTYHistorySize, std::string(8, '\1'));
  const std::string bigf = Frame(protocol::PTYLive, big);
  const std::string shell = Frame(protocol::PTYShell, "{}");
  const std::string two = Frame(protocol::PTYLive, "two");
  const std::string huge(300 << 10, 'h');  // more than the relay gathers before it writes
  const std::string hugef = Frame(protocol::PTYLive, huge);
  // The closed frame is built with WriteClosed so its payload carries an encoded reason that
  // ClosedReason can read back.
  std::string closed;
  {
    protocol::StringWriter w;
    ASSERT_TRUE(protocol::WriteClosed(w, "done"));
    closed = w.Data();
  }
  const std::string stream = one + history + bigf + shell + two + hugef + closed;
  // Where bigf starts. at_two is where two starts, past bigf and the dropped shell frame; at_huge
  // is where hugef starts.
  const std::size_t at_big = one.size() + history.size();
  const std::size_t at_two = at_big + bigf.size() + shell.size();
  const std::size_t at_huge = at_two + two.size();
  const std::vector<std::pair<std::uint8_t, std::string>> want = {{protocol::PTYLive, "one"},
                                                                  {protocol::PTYLive, big},
                                                                  {protocol::PTYLive, "two"},
                                                                  {protocol::PTYLive, huge},
                                                                  {protocol::PTYClosed, ""}};
  struct Case {
    std::string name;
    std::size_t cut;     // where the first write ends
    std::size_t before;  // frames wholly before the cut
  };
  // before counts only frames that reach the client. For example, a cut at at_two leaves one,
  // history, bigf and shell wholly before it, but history and shell are dropped, so before is 2.
  const Case cases[] = {
      {"in one write", stream.size(), 5},
      {"cut in a head", at_big + 3, 1},
      {"cut in a large payload", at_big + 5 + 1000, 1},
      {"cut after a dropped frame", at_two, 2},
      {"cut in the frame past the gathering limit", at_huge + 5 + 1000, 3},
      {"cut in the last frame", stream.size() - 2, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRun r;
    RawHolder h;
    r.attach = h.Attach();
    r.Start({});
    // The first write ends at the cut; the rest is sent only after the frames before the cut have
    // arrived.
    h.Send(std::string_view(stream).substr(0, c.cut));
    std::vector<protocol::PTYFrame> got;
    // The frames before the cut come without the rest: the relay does not
    // wait for more to pass on what it has.
    while (got.size() < c.before) {
      auto f = r.Next();
      ASSERT_TRUE(f);
      got.push_back(*f);
    }
    if (c.cut < stream.size()) h.Send(std::string_view(stream).substr(c.cut));
    for (auto& f : r.Until(protocol::PTYClosed)) got.push_back(f);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].type, want[i].first) << i;
      if (want[i].first == protocol::PTYLive) {
        // Compared with == inside EXPECT_TRUE, so a mismatch does not print the payloads of
        // hundreds of kilobytes.
        EXPECT_TRUE(got[i].payload == want[i].second) << i;
      }
    }
    EXPECT_EQ(ClosedReason(got.back()), "done");
    r.Join();
    // A closed frame from the holder ends the run with the reason shell_exited, while the client
    // sees the holder's own reason, "done".
    EXPECT_EQ(r.reason, "shell_exited");
  }
}

// A holder connection whose bytes are made in memory, handed out in the
// pieces the test queued: whole pieces by exchange, what is left of one
// through Read.
class MemHolder final : public Conn {
 public:
  // Wakes any Read or Swap waiting for a piece.
  void Queue(std::string piece) {
    std::lock_guard lock(mu_);
    pieces_.push_back(std::move(piece));
    cv_.notify_all();
  }
  // Pieces are never merged: one read copies only from the current piece. For example, a 10-byte
  // piece read with a 4-byte buffer yields 4, 4, then 2 bytes, and only the last read pops it.
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    std::unique_lock lock(mu_);
    // The read fails with end of file only once the holder is closed and every piece is used up.
    if (!Wait(lock)) return errors::Fail(errors::ErrEOF);
    reads_++;
    std::string& p = pieces_.front();
    const std::size_t n = std::min(buf.size(), p.size() - at_);
    std::copy_n(p.data() + at_, n, buf.data());
    at_ += n;
    if (at_ == p.size()) {
      pieces_.pop_front();
      at_ = 0;
    }
    return n;
  }
  // Hands over the whole front piece by swapping it into the caller's buffer; the caller's old
  // bytes leave with the popped piece. It returns false without taking anything when a piece is
  // partly read or when the holder is closed and empty.
  bool Swap(std::string& buf) override {
    std::unique_lock lock(mu_);
    if (!Wait(lock) || at_ != 0) return false;
    buf.swap(pieces_.front());
    pieces_.pop_front();
    swaps_++;
    return true;
  }
  // Whatever the relay writes to this holder is discarded.
  errors::Status Write(std::string_view) override { return errors::Ok(); }
  // Pieces queued before Close are still handed out, because Wait succeeds while any piece
  // remains.
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  int reads() {
    std::lock_guard lock(mu_);
    return reads_;
  }
  int swaps() {
    std::lock_guard lock(mu_);
    return swaps_;
  }

 private:
  // Returns false only when the holder is closed and no piece remains.
  bool Wait(std::unique_lock<std::mutex>& lock) {
    cv_.wait(lock, [&] { return closed_ || !pieces_.empty(); });
    return !pieces_.empty();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  // Offset into the front piece. It is nonzero only while that piece is partly read, which is when
  // Swap refuses.
  std::size_t at_ = 0;
  bool closed_ = false;
  int reads_ = 0, swaps_ = 0;
};

// Bytes a holder makes in memory are taken over by exchange, whole pieces
// without a read; a frame cut across pieces is read on; either way the
// client gets every frame whole and in order.
TEST(Relay, AHolderMadeInMemoryIsTakenOverWholeAndInOrder) {
  const std::string big(300 << 10, 'm');  // more than the relay gathers before it writes
  const std::string one = Frame(protocol::PTYLive, "one");
  // A replay payload keeps its eight-byte prefix ahead of the replayed bytes, as the relay test
  // above reads it.
  const std::string bigf = Frame(protocol::PTYReplay, std::string(8, '\0') + big);
  const std::string two = Frame(protocol::PTYLive, "two");
  std::string closed;
  {
    protocol::StringWriter w;
    ASSERT_TRUE(protocol::WriteClosed(w, "done"));
    closed = w.Data();
  }
  const std::string all = one + bigf + two;
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
    bool read_on;  // some bytes come through Read
  };
  // In the cut cases a piece ends inside a frame, so the relay must read on to complete it. In the
  // other cases every piece ends on a frame boundary.
  const Case cases[] = {
      {"whole frames per piece", {one, bigf, two + closed}, false},
      {"all in one piece", {all + closed}, false},
      {"a frame cut across pieces", {all.substr(0, one.size() + 1000), all.substr(one.size() + 1000), closed}, true},
      {"cut in a head", {all.substr(0, one.size() + 2), all.substr(one.size() + 2) + closed}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto holder = std::make_shared<MemHolder>();
    for (const auto& p : c.pieces) holder->Queue(p);
    RelayRun r;
    r.attach = [holder](std::string_view, std::uint16_t, std::uint16_t,
                        std::int64_t) -> errors::Result<std::shared_ptr<Conn>> { return holder; };
    r.Start({});
    auto got = r.Until(protocol::PTYClosed);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].type, protocol::PTYLive);
    EXPECT_EQ(got[0].payload, "one");
    EXPECT_EQ(got[1].type, protocol::PTYReplay);
    EXPECT_TRUE(got[1].payload == std::string(8, '\0') + big);
    EXPECT_EQ(got[2].payload, "two");
    EXPECT_EQ(ClosedReason(got[3]), "done");
    r.Join();
    EXPECT_EQ(r.reason, "shell_exited");
    // Every case starts with a whole piece, so at least one exchange must happen.
    EXPECT_GT(holder->swaps(), 0);
    // For cut cases reads may or may not happen, so they are not counted.
    if (!c.read_on) EXPECT_EQ(holder->reads(), 0);
  }
}

// A burst of client frames in one write reaches the holder frame by frame, in
// order, the large one whole; a ping in between is answered, not passed on.
TEST(Relay, ABurstOfClientFramesReachesTheHolderWholeAndInOrder) {
  RelayRun r;
  RawHolder h;
  r.attach = h.Attach();
  r.Start({});
  const std::string big(100 << 10, 'c');
  std::string burst = Frame(protocol::PTYInput, "a") + Frame(protocol::PTYPing, "12345678") +
                      Frame(protocol::PTYInput, big) + Frame(protocol::PTYResize, std::string("\0\x64\0\x1e", 4)) +
                      Frame(protocol::PTYInput, "d");
  // The burst is large and the relay writes to the holder's socket while the test reads it.
  // Writing from another thread keeps the test free to read, so neither side waits on the other.
  std::thread writer([&] { (void)protocol::FdWriter(r.client).Write(burst); });
  protocol::FdReader in(h.Fd());
  char lead[8];
  // The eight-byte lead comes before any frame on the holder's connection.
  ASSERT_TRUE(protocol::ReadFull(in, lead));
  std::vector<protocol::PTYFrame> got;
  // Reads until the last input in the burst; the ping never reaches the holder.
  while (got.empty() || got.back().payload != "d") {
    auto f = protocol::ReadPTYFrame(in);
    ASSERT_TRUE(f);
    got.push_back(*f);
  }
  writer.join();
  // The first resize is the one the relay sends on attach; the client's resize follows, unchanged,
  // where the burst had it.
  const std::vector<std::pair<std::uint8_t, std::string>> want = {
      {protocol::PTYResize, std::string("\0\x50\0\x18", 4)},  // the lead's 80x24
      {protocol::PTYInput, "a"},
      {protocol::PTYInput, big},
      {protocol::PTYResize, std::string("\0\x64\0\x1e", 4)},
      {protocol::PTYInput, "d"}};
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].type, want[i].first) << i;
    EXPECT_TRUE(got[i].payload == want[i].second) << i;
  }
  auto echo = r.Until(protocol::PTYPingEcho);
  ASSERT_FALSE(echo.empty());
  EXPECT_EQ(echo.back().payload, "12345678");
}

TEST(Relay, AClosedGateDropsInputResizeAndClearingButAnswersPings) {
  RelayRun r;
  auto gate = std::make_shared<Gate>(false);
  // The history-size option makes the relay send a frame the test can wait for, so it knows the
  // relay is running before sending.
  r.Start({WithInputGate(gate), WithHistorySize(true)});
  EXPECT_EQ(r.Until(protocol::PTYHistorySize).back().type, protocol::PTYHistorySize);
  r.Send(protocol::PTYInput, "no");
  r.Send(protocol::PTYClearScrollback, "");
  r.Send(protocol::PTYRecordCommand, "cmd");
  r.Send(protocol::PTYPing, std::string(7, 'x'));  // not 8 bytes: no answer
  r.Send(protocol::PTYPing, "12345678");
  auto echo = r.Until(protocol::PTYPingEcho);
  EXPECT_EQ(echo.back().payload, "12345678");
  // Only frames sent after the gate opens may reach the holder.
  gate->Set(true);
  r.Send(protocol::PTYInput, "yes");
  auto* h = r.holders.At(0);
  ASSERT_TRUE(h->WaitInput("yes"));
  // Nothing sent while the gate was closed reached the holder; the only input it has is "yes".
  for (const auto& f : h->Frames()) {
    EXPECT_NE(f.type, protocol::PTYClearScrollback);
    EXPECT_NE(f.type, protocol::PTYRecordCommand);
    if (f.type == protocol::PTYInput) {
      EXPECT_EQ(f.payload, "yes");
    }
  }
}

TEST(Relay, IdleClientIsClosedWithIdle) {
  RelayRun r;
  r.Start({WithIdleTimeout(std::chrono::milliseconds(200))});
  auto frames = r.Until(protocol::PTYClosed);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, protocol::PTYClosed);
  EXPECT_EQ(ClosedReason(frames.back()), "idle");
  r.Join();
  EXPECT_EQ(r.reason, "idle");
}

// The client is told "exited", while the close reason recorded for the run is holder_lost.
TEST(Relay, AHolderThatGoesAwayEndsTheStreamExited) {
  RelayRun r;
  r.Start({});
  ASSERT_TRUE(r.Next());
  {
    std::lock_guard lock(r.holders.mu);
    r.holders.served.clear();  // the holder's end closes
  }
  auto frames = r.Until(protocol::PTYClosed);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(ClosedReason(frames.back()), "exited");
  r.Join();
  EXPECT_EQ(r.reason, "holder_lost");
}

TEST(Relay, ARefusedFirstOpenSendsTheRefusalAndSucceeds) {
  const errors::Error stopped = errors::New("session stopped: a user stop is final");
  RelayRun r;
  r.holders.refuse = stopped;
  // The refusal callback turns only the stopped error into a message; any other error returns
  // nullopt and is not sent.
  r.Start({WithAttachRefusal([&](const errors::Error& e) -> std::optional<std::string> {
    if (errors::Is(e, stopped)) return e.Text();
    return std::nullopt;
  })});
  auto f = r.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, protocol::PTYClosed);
  EXPECT_EQ(ClosedReason(*f), stopped.Text());
  r.Join();
  // A refusal sent to the client counts as success for Serve.
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.reason, "refused");
}

TEST(Relay, AnotherFirstOpenFailureWritesNothing) {
  RelayRun r;
  r.holders.refuse = errors::New("dial failed");
  r.Start({});
  r.Join();
  ASSERT_FALSE(r.result);
  // Without a refusal callback a failed first attach is returned as Serve's error, and nothing is
  // written to the client.
  EXPECT_EQ(r.result.error().Text(), "dial failed");
  // Resetting closes the relay's end, so Next sees the stream end instead of blocking.
  r.relay_conn.reset();  // the caller closes the stream
  EXPECT_FALSE(r.Next());
}

TEST(Relay, AwayClientsGetNoticesNotOutputThenResumeAtTheWake) {
  RelayRun r;
  r.Start({WithAway({}, true)});
  auto* h = r.holders.At(0);
  // The first attach happens on the relay's thread, so the test polls for up to 200 times 10 ms.
  for (int i = 0; i < 200 && h == nullptr; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    h = r.holders.At(0);
  }
  ASSERT_TRUE(h);
  ASSERT_EQ(h->WaitLead(), 0);
  // The holder echoes input as output: a bell while away.
  r.Send(protocol::PTYInput, "x\x07y");
  auto f = r.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, protocol::PTYAwayNotice);  // no replay, no live output
  protocol::AwayNotice notice;
  ASSERT_TRUE(json::Unmarshal(f->payload, notice));
  EXPECT_EQ(notice.kind, "bel");

  // 105 is the baseline 100 plus the five replayed bytes; the client's resume asks for a second
  // attach there.
  r.Send(protocol::PTYAway, R"({"away":false,"from_offset":105,"cols":100,"rows":30})");
  auto replay = r.Until(protocol::PTYReplay);
  ASSERT_FALSE(replay.empty());
  EXPECT_EQ(replay.back().type, protocol::PTYReplay);
  std::lock_guard lock(r.holders.mu);
  // The first attach was at offset 0, the one the relay started with.
  ASSERT_EQ(r.holders.offsets.size(), 2u);
  EXPECT_EQ(r.holders.offsets[1], 105);
}

TEST(Relay, ABlobDropIsWrittenAndAcknowledged) {
  RelayRun r;
  std::mutex mu;
  std::string got;
  // The blob writer runs on the relay's thread, so what it records is guarded by mu.
  r.Start({}, [&](const context::Context&, std::string_view name, std::string_view data) -> errors::Status {
    std::lock_guard lock(mu);
    got = std::string(name) + "=" + std::string(data);
    return errors::Ok();
  });
  std::string header(1, char(protocol::BlobHeader));
  header += std::string{'\0', '\5'} + "a.txt" + std::string{'\0', '\0', '\0', '\2'};
  r.Send(protocol::PTYBlob, header);
  r.Send(protocol::PTYBlob, std::string(1, char(protocol::BlobData)) + "hi");
  r.Send(protocol::PTYBlob, std::string(1, char(protocol::BlobEnd)));
  auto frames = r.Until(protocol::PTYBlobAck);
  ASSERT_FALSE(frames.empty());
  protocol::BlobAck ack;
  ASSERT_TRUE(json::Unmarshal(frames.back().payload, ack));
  EXPECT_TRUE(ack.ok);
  std::lock_guard lock(mu);
  EXPECT_EQ(got, "a.txt=hi");
  // Blob frames go to the blob writer and are never passed on to the holder.
  for (const auto& f : r.holders.At(0)->Frames()) EXPECT_NE(f.type, protocol::PTYBlob);
}

// A feed whose items the test pushes.
class TestFeed final : public Feed {
 public:
  // State shared by every feed the FeedFunc opens. Whichever open feed calls Next takes the front
  // item.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> items;
    bool closed = false;
    int opens = 0;
    void Push(std::string payload, std::int64_t offset) {
      std::lock_guard lock(mu);
      items.push_back({std::move(payload), offset});
      cv.notify_all();
    }
  };
  explicit TestFeed(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  // Blocks until an item is queued or this feed is closed. A closed feed fails even when items are
  // still queued.
  errors::Result<Item> Next() override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->items.empty() || closed_; });
    if (closed_) return errors::Fail(errors::ErrClosed);
    Item it = std::move(s_->items.front());
    s_->items.pop_front();
    return it;
  }
  // Wakes all waiters, but only this feed's predicate becomes true.
  void Close() override {
    std::lock_guard lock(s_->mu);
    closed_ = true;
    s_->cv.notify_all();
  }

 private:
  std::shared_ptr<Shared> s_;
  bool closed_ = false;
};

// Each call opens a new feed over the same shared state and counts the open.
FeedFunc FeedOf(std::shared_ptr<TestFeed::Shared> shared) {
  return [shared](const context::Context&) -> errors::Result<std::unique_ptr<Feed>> {
    {
      std::lock_guard lock(shared->mu);
      shared->opens++;
    }
    return std::unique_ptr<Feed>(std::make_unique<TestFeed>(shared));
  };
}

// Copies under the lock, since the relay's thread may still append.
std::vector<std::int64_t> Offsets(Holders& h) {
  std::lock_guard lock(h.mu);
  return h.offsets;
}

TEST(Relay, AViewerWhoseHolderDropsFollowsTheFeedAndReattachesAtTheTrackedOffset) {
  RelayRun r;
  auto gate = std::make_shared<Gate>(false);
  auto feed = std::make_shared<TestFeed::Shared>();
  r.Start({WithInputGate(gate), WithReadOnlyFeed(FeedOf(feed))});
  auto replay = r.Next();
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->type, protocol::PTYReplay);  // offset 100 + 5 bytes
  {
    std::lock_guard lock(r.holders.mu);
    r.holders.served.clear();  // another client took the holder's place
  }
  // Offset 108 is the one the relay must track and reattach at.
  feed->Push("abc", 108);
  auto live = r.Until(protocol::PTYLive);
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.back().payload, "abc");
  // Losing the holder while a read-only feed is set does not end the stream; the relay follows the
  // feed instead.
  for (const auto& f : live) EXPECT_NE(f.type, protocol::PTYClosed);
  // Opening the gate makes the relay attach again, at the offset of the last item it passed on.
  gate->Set(true);
  auto again = r.Until(protocol::PTYReplay);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back().type, protocol::PTYReplay);
  // 0 is the first attach from Start; 108 is the reattach after the feed item.
  EXPECT_EQ(Offsets(r.holders), (std::vector<std::int64_t>{0, 108}));
}

TEST(Relay, AViewerThatBecomesTheWriterBeforeAnyItemTypesThroughAnInputOnlyConnection) {
  RelayRun r;
  auto gate = std::make_shared<Gate>(false);
  auto feed = std::make_shared<TestFeed::Shared>();
  std::atomic<int> feed_starts = 0;
  r.Start({WithInputGate(gate), WithReadOnlyFeed(FeedOf(feed)), WithStartOnFeed(false),
           WithOnFeedStart([&] { feed_starts++; })});
  // With WithStartOnFeed(false) the relay sends no replay at start, so a ping is what shows it
  // runs.
  r.Send(protocol::PTYPing, "00000000");  // the relay runs: its reader answers
  ASSERT_EQ(r.Until(protocol::PTYPingEcho).back().type, protocol::PTYPingEcho);
  gate->Set(true);
  r.Send(protocol::PTYInput, "typed");
  testsupport::FakeHolder* input_only = nullptr;
  // Polls for up to 2000 times 5 ms for the attach that the typed input causes.
  for (int i = 0; i < 2000 && input_only == nullptr; ++i) {
    input_only = r.holders.At(0);
    if (input_only == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(input_only);
  // A lead of -1 is the offset the input-only connection is opened with.
  EXPECT_EQ(input_only->WaitLead(), -1);
  EXPECT_TRUE(input_only->WaitInput("typed"));
  // The first item with the gate open: a full reattach at its offset.
  feed->Push("out", 42);
  auto frames = r.Until(protocol::PTYReplay);
  ASSERT_FALSE(frames.empty());
  // The item that triggered the reattach reaches the client first, before the replay.
  EXPECT_EQ(frames.front().payload, "out");
  // -1 is the input-only connection; 42 is the full reattach at the item's offset.
  EXPECT_EQ(Offsets(r.holders), (std::vector<std::int64_t>{-1, 42}));
  EXPECT_EQ(feed_starts, 1);
}

// One session's terminal behind two kinds of holder connection, each served
// by a task of its own like the holder does: the full attach types at once;
// the input-only connection is read late, only once the relay said bye on it
// or once a key typed on another connection reached the terminal.
class LateInputOnly {
 public:
  // Setting stopping_ wakes an input-only task waiting for other keys. Shutdown ends blocked reads
  // so the tasks can be joined, and the descriptors are closed only after the join so no task uses
  // a closed one.
  ~LateInputOnly() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : tasks_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  // An offset of -1 selects the input-only behaviour; any other offset is a full attach.
  AttachFunc Attach() {
    return [this](std::string_view, std::uint16_t, std::uint16_t,
                  std::int64_t offset) -> errors::Result<std::shared_ptr<Conn>> {
      auto [near, far] = SocketPair();
      std::lock_guard lock(mu_);
      fds_.push_back(far);
      if (offset == -1) {
        tasks_.emplace_back([this, far] { ServeInputOnly(far); });
      } else {
        tasks_.emplace_back([this, far] { ServeAttach(far); });
      }
      return std::shared_ptr<Conn>(std::make_shared<FdConn>(near));
    };
  }
  // Waits until the input-only connection holds want (not typed yet).
  bool AwaitHeld(std::string_view want) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return held_.find(want) != std::string::npos; });
  }
  // What reached the terminal, once it is n bytes long.
  std::string Typed(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return typed_.size() >= n; });
    return typed_;
  }

 private:
  // Input is held, not typed. On bye the held bytes are typed at once; if the stream ends without
  // bye, they are typed only after a key from the full attach, putting them after those keys.
  void ServeInputOnly(int fd) {
    protocol::FdReader r(fd);
    char lead[8];
    if (!protocol::ReadFull(r, std::span<char>(lead, sizeof lead))) return;
    bool bye = false;
    while (auto f = protocol::ReadPTYFrame(r)) {
      if (f->type == protocol::PTYBye) {
        bye = true;
        break;
      }
      if (f->type != protocol::PTYInput) continue;
      std::lock_guard lock(mu_);
      held_ += f->payload;
      cv_.notify_all();
    }
    std::unique_lock lock(mu_);
    if (!bye) cv_.wait(lock, [&] { return other_typed_ || stopping_; });
    typed_ += std::exchange(held_, {});
    cv_.notify_all();
    lock.unlock();
    ::shutdown(fd, SHUT_RDWR);  // the holder closes the connection it has served
  }
  // Sends a replay with only the eight-byte prefix, then types each input at once and marks that
  // other keys reached the terminal.
  void ServeAttach(int fd) {
    protocol::FdReader r(fd);
    protocol::FdWriter w(fd);
    char lead[8];
    if (!protocol::ReadFull(r, std::span<char>(lead, sizeof lead))) return;
    if (!protocol::WritePTYFrame(w, protocol::PTYReplay, std::string(8, '\0'))) return;
    while (auto f = protocol::ReadPTYFrame(r)) {
      if (f->type != protocol::PTYInput) continue;
      std::lock_guard lock(mu_);
      typed_ += f->payload;
      other_typed_ = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string held_, typed_;
  bool other_typed_ = false, stopping_ = false;
  std::vector<int> fds_;
  std::vector<std::thread> tasks_;
};

// Keys typed through the input-only connection reach the terminal before
// the keys typed after the switch to the full attach.
TEST(Relay, KeysTypedBeforeTheFullReattachReachTheTerminalFirst) {
  LateInputOnly holder;
  RelayRun r;
  r.attach = holder.Attach();
  auto gate = std::make_shared<Gate>(false);
  auto feed = std::make_shared<TestFeed::Shared>();
  r.Start({WithInputGate(gate), WithReadOnlyFeed(FeedOf(feed)), WithStartOnFeed(false)});
  r.Send(protocol::PTYPing, "00000000");  // the relay runs: its reader answers
  ASSERT_EQ(r.Until(protocol::PTYPingEcho).back().type, protocol::PTYPingEcho);
  gate->Set(true);
  r.Send(protocol::PTYInput, "older ");
  // Confirms "older " went through the input-only connection before the full reattach.
  ASSERT_TRUE(holder.AwaitHeld("older "));
  feed->Push("out", 42);  // the first item with the gate open: the full reattach
  auto frames = r.Until(protocol::PTYReplay);
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().type, protocol::PTYReplay);
  r.Send(protocol::PTYInput, "newer");
  // Eleven bytes are the six of "older " and the five of "newer". If the relay did not say bye on
  // the input-only connection, those held keys would be typed only after "newer" and the order
  // would be reversed.
  EXPECT_EQ(holder.Typed(11), "older newer");
}

TEST(Relay, AReattachThatFailsAsTheProcessStopsIsADetach) {
  RelayRun r;
  auto [ctx, stop] = context::WithCancel(context::Background());
  r.ctx = ctx;
  auto holders = r.holders.Attach();
  r.attach = [&, stop = stop](std::string_view sid, std::uint16_t cols, std::uint16_t rows,
                              std::int64_t offset) -> errors::Result<std::shared_ptr<Conn>> {
    // Every attach except the reattach at 42 goes to the fake holders.
    if (offset != 42) return holders(sid, cols, rows, offset);
    stop();  // the process stops while the relay opens the holder
    return errors::Fail(errors::New("dial: context canceled"));
  };
  // With the gate open and no start attach, the item at 42 triggers a full attach, which cancels
  // the context and fails.
  auto gate = std::make_shared<Gate>(true);
  auto feed = std::make_shared<TestFeed::Shared>();
  r.Start({WithInputGate(gate), WithReadOnlyFeed(FeedOf(feed)), WithStartOnFeed(false)});
  feed->Push("out", 42);
  auto frames = r.Until(protocol::PTYClosed);
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().type, protocol::PTYClosed);
  // Because the context is cancelled when the reattach fails, the relay ends as a detach, not with
  // the error.
  EXPECT_EQ(ClosedReason(frames.back()), "detached");
  r.Join();
  EXPECT_EQ(r.reason, "detached");
}

// A change source like the broker's: each signal fires at the next change.
struct ModeSource {
  std::mutex mu;
  // The frame the relay reads through the first callback.
  protocol::ModeFrame frame{.mode = "view"};
  // The signal waiters hold; it is replaced on each change.
  SignalPtr next = std::make_shared<Signal>();

  // The signal is swapped under the lock but fired outside it, so waiters woken by it can take the
  // lock at once.
  void Change(protocol::ModeFrame f) {
    SignalPtr fired;
    {
      std::lock_guard lock(mu);
      frame = std::move(f);
      fired = std::exchange(next, std::make_shared<Signal>());
    }
    fired->Set();
  }
  // The wait is bound to the signal current when the relay asks, so a change made after that still
  // wakes it.
  Option Frames() {
    return WithModeFrames(
        [this] {
          std::lock_guard lock(mu);
          return frame;
        },
        [this]() -> ModeChangeWait {
          std::lock_guard lock(mu);
          return [s = next](const context::Context& ctx) { return s->Wait(ctx); };
        });
  }
};

TEST(Relay, ModeFramesAtStartAndOnChangesButNeverTheSameTwice) {
  ModeSource modes;
  RelayRun r;
  r.Start({modes.Frames()});
  auto frames = r.Until(protocol::PTYMode);
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().type, protocol::PTYMode);
  EXPECT_NE(frames.back().payload.find("\"mode\":\"view\""), std::string::npos) << frames.back().payload;

  // The frame is unchanged, so the relay must not send a second view frame; the next mode frame is
  // the write one.
  modes.Change(protocol::ModeFrame{.mode = "view"});  // a change signal without a new frame
  modes.Change(protocol::ModeFrame{.mode = "write", .writer_input_at = "2026-12-15T19:00:00Z"});
  frames = r.Until(protocol::PTYMode);
  ASSERT_FALSE(frames.empty());
  ASSERT_EQ(frames.back().type, protocol::PTYMode);
  protocol::ModeFrame got;
  ASSERT_TRUE(json::Unmarshal(frames.back().payload, got));
  EXPECT_EQ(got.mode, "write");
  EXPECT_EQ(got.writer_input_at, "2026-12-15T19:00:00Z");
}

TEST(Relay, HostStatisticsFramesCarryTheReadingAndTheServerClock) {
  std::atomic<int> calls{0};
  auto sampler = [&]() -> std::optional<protocol::HostStats> {
    int n = ++calls;
    if (n == 1) return std::nullopt;  // no reading yet: no frame
    return protocol::HostStats{.cpu_percent = double(n), .mem_used = 1, .mem_total = 4};
  };
  RelayRun r;
  r.Start({WithHostStats(sampler, std::chrono::milliseconds(5))});
  std::vector<protocol::HostStatsFrame> seen;
  while (seen.size() < 2) {
    auto f = r.Next();
    ASSERT_TRUE(f);
    if (f->type != protocol::PTYHostStats) continue;
    protocol::HostStatsFrame h;
    ASSERT_TRUE(json::Unmarshal(f->payload, h)) << f->payload;
    EXPECT_EQ(f->payload.find("\"stats\""), std::string::npos) << "the reading sits at the top level";
    seen.push_back(h);
  }
  // The first call returned nothing, so the first frame comes from call 2 and carries 2.0.
  EXPECT_EQ(seen[0].stats.cpu_percent, 2.0);
  EXPECT_EQ(seen[0].stats.mem_total, 4);
  // Each call returns a higher cpu_percent, so a later frame carries a later reading.
  EXPECT_GT(seen[1].stats.cpu_percent, seen[0].stats.cpu_percent);
  EXPECT_GT(seen[0].server_unix_nano, 0);
}

TEST(Relay, HostStatisticsNeedASamplerAndAPositiveInterval) {
  Config c;
  // An option is applied straight to a Config. A null sampler, or a zero interval, leaves
  // host_stats unset.
  WithHostStats(nullptr, std::chrono::seconds(20))(c);
  EXPECT_FALSE(c.host_stats);
  WithHostStats([] { return std::optional<protocol::HostStats>(); }, std::chrono::seconds(0))(c);
  EXPECT_FALSE(c.host_stats);
}

}  // namespace
}  // namespace vormel::pty_serve
