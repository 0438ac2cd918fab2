// Screen feeds, sync streams, input-only writes and guarded input against
// holders the test plays on the far end of each holder connection.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "core/json/json.h"
#include "core/protocol/frame.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/broker/broker_testing.h"

namespace vormel::broker {
namespace {

using testsupport::FakeBackend;

constexpr auto kLimit = std::chrono::seconds(20);  // against hangs only

// Keeps the far end of every holder connection, per session, in order.
class Peers {
 public:
  // Hooks the fake backend so the test's end of each holder connection is recorded under its
  // session, in order, and any Wait is woken.
  explicit Peers(testsupport::FakeHolderBackend& hb) : hb_(hb) {
    hb_.SetOnConnect([this](std::string_view sid, int fd) {
      std::lock_guard lock(mu_);
      fds_[std::string(sid)].push_back(fd);
      cv_.notify_all();
    });
  }
  // Unhooks first, then closes every recorded end, so tests never close the fds they get from
  // Wait.
  ~Peers() {
    hb_.SetOnConnect(nullptr);
    for (auto& [sid, fds] : fds_) {
      for (int fd : fds) ::close(fd);
    }
  }
  // The n-th connection made for sid (from 0), -1 when none came.
  int Wait(const std::string& sid, std::size_t n) {
    // Indexing fds_ creates an empty entry for an unknown sid, so the predicate works before any
    // connection; if the n-th connection has not come after kLimit, the result is -1.
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kLimit, [&] { return fds_[sid].size() > n; });
    return fds_[sid].size() > n ? fds_[sid][n] : -1;
  }
  std::size_t Count(const std::string& sid) {
    std::lock_guard lock(mu_);
    return fds_[sid].size();
  }

 private:
  testsupport::FakeHolderBackend& hb_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<int>> fds_;
};

// Reads exactly n bytes; a short read or an error yields an empty string, which no expected lead
// equals.
std::string ReadN(int fd, std::size_t n) {
  std::string buf(n, '\0');
  protocol::FdReader r(fd);
  if (!protocol::ReadFull(r, buf)) return {};
  return buf;
}

// Everything until the other side closes.
std::string ReadAll(int fd) {
  // Returns on EOF and on a read error alike, so a caller cannot tell the two apart.
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, std::size_t(n));
  }
}

// Blocks until one byte or EOF arrives; only EOF, a read of zero, counts as closed.
bool PeerClosed(int fd) {
  char b;
  return ::read(fd, &b, 1) == 0;
}

// Repeats the broker's BE64 on its own, so a change to the encoding there shows up here as a lead
// mismatch.
std::string Lead(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[std::size_t(i)] = char(std::uint64_t(v) >> (56 - 8 * i));
  return s;
}

// Writes one framed 80x24 snapshot the way a holder would; an ASSERT inside can only end this
// helper, not the calling test.
void SendSnap(int fd, std::int64_t offset, std::string payload = "screen") {
  tenant_types::ScreenSnapshot snap{.Cols = 80, .Rows = 24, .Offset = offset};
  snap.Payload.assign(payload.begin(), payload.end());
  auto body = json::Marshal(snap);
  ASSERT_TRUE(body);
  protocol::FdWriter w(fd);
  ASSERT_TRUE(protocol::WriteFrame(w, *body));
}

std::int64_t NextOffset(SnapshotQueue& q) {
  SnapshotPtr snap;
  if (q.Next(snap, kLimit) != SnapshotQueue::Pop::kSnapshot) return -1;
  return snap->Offset;
}

struct FeedFixture : BrokerFixture {
  Peers peers{hb};
  std::string sid;
  // The version is set before NewSession so the new session's holder reports it, which is what the
  // version gates read.
  explicit FeedFixture(std::string version = "dev") {
    hb.SetNewHolderVersion(std::move(version));
    sid = NewSession();
  }
};

// Three watchers across two formats must open only two holder connections, one per format.
TEST(Screen, WatchersOfOneFormatShareOneHolderStream) {
  FeedFixture f;
  auto sub = f.b->Events().Subscribe();
  auto t1 = f.b->Screen(context::Background(), f.sid, "text");
  auto t2 = f.b->Screen(context::Background(), f.sid, "text");
  auto a = f.b->Screen(context::Background(), f.sid, "");
  ASSERT_TRUE(t1 && t2 && a);
  ASSERT_EQ(f.peers.Count(f.sid), 2u);
  // Connection 0 belongs to the first format asked for, text, so its lead ends in 1; the ansi lead
  // ends in 0.
  int text = f.peers.Wait(f.sid, 0);
  int ansi = f.peers.Wait(f.sid, 1);
  EXPECT_EQ(ReadN(text, 9), Lead(-2) + '\1');
  EXPECT_EQ(ReadN(ansi, 9), Lead(-2) + '\0');

  SendSnap(text, 5);
  SendSnap(ansi, 9);
  EXPECT_EQ(NextOffset(*t1->queue), 5);
  EXPECT_EQ(NextOffset(*t2->queue), 5);
  EXPECT_EQ(NextOffset(*a->queue), 9);

  // A late watcher gets the newest snapshot at once, on the same stream.
  auto t3 = f.b->Screen(context::Background(), f.sid, "text");
  ASSERT_TRUE(t3);
  // Offset 5 was sent before t3 joined, so the hub hands t3 that snapshot and opens no third
  // connection.
  EXPECT_EQ(NextOffset(*t3->queue), 5);
  EXPECT_EQ(f.peers.Count(f.sid), 2u);

  // t2 reads nothing while three snapshots pass: it holds only the newest.
  for (int off : {6, 7, 8}) {
    SendSnap(text, off);
    EXPECT_EQ(NextOffset(*t1->queue), off);
    EXPECT_EQ(NextOffset(*t3->queue), off);
  }
  // Offsets 6 and 7 were replaced in t2's queue, so one read yields 8, and a zero-timeout Next
  // then finds nothing left.
  EXPECT_EQ(NextOffset(*t2->queue), 8);
  SnapshotPtr none;
  EXPECT_EQ(t2->queue->Next(none, std::chrono::milliseconds(0)), SnapshotQueue::Pop::kTimeout);

  // The last watcher to leave closes the holder stream.
  t1->cancel();
  t2->cancel();
  // A repeated cancel of t2 must not count as a second leave; the stream may close only once t3
  // goes too.
  t2->cancel();
  t3->cancel();
  EXPECT_TRUE(PeerClosed(text));

  // The holder ends: the ansi watcher's queue closes.
  ::shutdown(ansi, SHUT_RDWR);
  EXPECT_EQ(a->queue->Next(none, kLimit), SnapshotQueue::Pop::kClosed);

  // A new watch opens a fresh stream.
  auto again = f.b->Screen(context::Background(), f.sid, "text");
  ASSERT_TRUE(again);
  EXPECT_EQ(f.peers.Count(f.sid), 3u);
  again->cancel();

  int dirty = 0;
  // Snapshots from the holder raise screen_dirty on the event bus; at least one must have reached
  // the subscription.
  for (const auto& ev : Drain(sub)) dirty += ev.event == "screen_dirty";
  EXPECT_GE(dirty, 1);
  sub.cancel();
}

TEST(Screen, OpenFailures) {
  struct Case {
    std::string name;
    std::string version;
    bool alive;
    std::string format;
    errors::Error connect_failure;
    std::string want;
  };
  // Each case varies holder version, liveness, format and connect result. Because the version gate
  // applies only to a live holder, an old holder that is not live still reports no live screen.
  const std::vector<Case> cases = {
      {"unknown format", "dev", true, "html", {}, "broker: unknown screen format \"html\""},
      {"holder too old", "v0.3.2", true, "ansi", {}, "holder too old for session.screen"},
      {"old but not live", "v0.3.2", false, "ansi", {}, "no live screen"},
      {"not live", "dev", false, "ansi", {}, "no live screen"},
      {"nobody listens", "dev", true, "text", errors::Wrap("gone", spawn::ErrNoHolder), "no live screen"},
      {"dial fails", "dev", true, "text", errors::New("dial: boom"), "broker: screen connect: dial: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedFixture f(c.version);
    f.hb.SetHolderAlive(f.sid, c.alive);
    if (c.connect_failure) f.hb.SetFailure("ConnectHolder", c.connect_failure);
    auto w = f.b->Screen(context::Background(), f.sid, c.format);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().Text(), c.want);
    // The failed hub is gone: a later watch opens again.
    f.hb.SetFailure("ConnectHolder", {});
    // None of the failing cases gets as far as a recorded holder connection.
    EXPECT_EQ(f.peers.Count(f.sid), 0u);
  }
  FeedFixture f;
  // A well-formed id that names no session maps to ErrSessionNotFound rather than to a wrapped
  // lookup error.
  auto w = f.b->Screen(context::Background(), "0123456789abcdef0123456789abcdef", "ansi");
  ASSERT_FALSE(w);
  EXPECT_TRUE(errors::Is(w.error(), ErrSessionNotFound));
}

// A stream over one end of a socket pair; the test holds the other.
class PairStream final : public Stream {
 public:
  // Goes through NewConnStream, the same wrapper OpenSide uses, so the hub tests read a real
  // connection stream.
  explicit PairStream(int fd) : s_(NewConnStream(spawn::Conn(fd))) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override { return s_->Read(buf); }
  errors::Status Write(std::string_view d) override { return s_->Write(d); }
  void Close() override { s_->Close(); }

 private:
  std::unique_ptr<Stream> s_;
};

struct Pair {
  int near = -1, far = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near = fds[0];
    far = fds[1];
  }
  // Closes only far; near is handed to a PairStream in the tests that use it.
  ~Pair() { ::close(far); }
};

TEST(ScreenHubs, DirtyOncePerSecondOfSnapshots) {
  // The hub reads the clock once per snapshot, on the task that also calls
  // dirty: each snapshot comes 100 ms after the one before.
  std::atomic<int> reads = 0;
  std::mutex mu;
  std::vector<int> dirty_at;  // milliseconds
  auto hubs = std::make_unique<ScreenHubs>(
      [&](std::string_view) {
        std::lock_guard lock(mu);
        // Each clock call returns 100 ms times its call count, so (reads - 1) * 100 is the time of
        // the latest read, the moment dirty fires.
        dirty_at.push_back((reads.load() - 1) * 100);
      },
      [&] { return ScreenHubs::Clock::time_point(std::chrono::milliseconds(100 * reads++)); });
  Pair p;
  auto w = hubs->Watch("s", "ansi", [&]() -> errors::Result<std::unique_ptr<Stream>> {
    return std::unique_ptr<Stream>(std::make_unique<PairStream>(p.near));
  });
  ASSERT_TRUE(w);
  // Twenty-five snapshots span 0 to 2400 ms. Dirty fires at the first one and then only after a
  // full second has passed, at 1000 and 2000.
  for (int i = 0; i < 25; ++i) {
    SendSnap(p.far, i);
    ASSERT_EQ(NextOffset(*w->queue), i);
  }
  ::shutdown(p.far, SHUT_RDWR);
  SnapshotPtr none;
  ASSERT_EQ(w->queue->Next(none, kLimit), SnapshotQueue::Pop::kClosed);
  std::lock_guard lock(mu);
  EXPECT_EQ(dirty_at, (std::vector<int>{0, 1000, 2000}));
  // When the holder stream ends, the hub removes itself.
  EXPECT_EQ(hubs->Hubs(), 0u);
}

TEST(ScreenHubs, FailedOpenClosesEveryWatcherThatJoined) {
  ScreenHubs hubs([](std::string_view) {});
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  errors::Result<ScreenWatch> first;
  // The first watcher's open blocks until released, which keeps the hub in its opening state.
  std::thread opener([&] {
    first = hubs.Watch("s", "text", [&]() -> errors::Result<std::unique_ptr<Stream>> {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return errors::Fail(errors::New("no live screen"));
    });
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  int opens = 0;
  // The second watcher joins the pending hub, so its own opener is never called and it gets a
  // queue at once.
  auto second = hubs.Watch("s", "text", [&]() -> errors::Result<std::unique_ptr<Stream>> {
    ++opens;
    return errors::Fail(errors::New("unexpected"));
  });
  ASSERT_TRUE(second);
  EXPECT_EQ(opens, 0);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  opener.join();
  // The failed open returns its error only to the first watcher. The joined watcher just sees its
  // queue close, and the hub is removed.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "no live screen");
  SnapshotPtr none;
  EXPECT_EQ(second->queue->Next(none, kLimit), SnapshotQueue::Pop::kClosed);
  EXPECT_EQ(hubs.Hubs(), 0u);
}

TEST(ScreenHubs, EndingClosesTheHolderStreamsAndTheQueues) {
  Pair p;
  auto hubs = std::make_unique<ScreenHubs>([](std::string_view) {});
  auto w = hubs->Watch("s", "ansi", [&]() -> errors::Result<std::unique_ptr<Stream>> {
    return std::unique_ptr<Stream>(std::make_unique<PairStream>(p.near));
  });
  ASSERT_TRUE(w);
  // Destroying ScreenHubs closes the holder stream and the watcher's queue even while the watch is
  // still held.
  hubs.reset();
  EXPECT_TRUE(PeerClosed(p.far));
  SnapshotPtr none;
  EXPECT_EQ(w->queue->Next(none, kLimit), SnapshotQueue::Pop::kClosed);
}

TEST(Sync, OpensWithItsLeadAndGate) {
  struct Case {
    std::string name;
    std::string version;
    std::string want;  // empty: opens
  };
  // v0.3.18 exactly meets the gate, and v0.3.17 is one step below it.
  const std::vector<Case> cases = {
      {"dev", "dev", ""},
      {"oldest that serves it", "v0.3.18", ""},
      {"too old", "v0.3.17", "holder too old for session.sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedFixture f(c.version);
    auto s = f.b->OpenSync(context::Background(), f.sid);
    if (!c.want.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.want);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    int peer = f.peers.Wait(f.sid, 0);
    // The sync lead is the eight bytes of -3 with no format byte; after it, bytes from the holder
    // reach the stream unchanged.
    EXPECT_EQ(ReadN(peer, 8), Lead(-3));
    ASSERT_EQ(::write(peer, "chunk", 5), 5);
    char buf[5];
    EXPECT_TRUE(protocol::ReadFull(**s, buf));
    EXPECT_EQ(std::string(buf, 5), "chunk");
    (*s)->Close();
  }
  FeedFixture f;
  f.hb.SetHolderAlive(f.sid, false);
  auto s = f.b->OpenSync(context::Background(), f.sid);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "no live screen");
}

TEST(WriteInput, LeadInputAndByeThenClose) {
  FeedFixture f;
  std::string got;
  // ReadAll returns only once the broker closes its end, so joining this thread shows the
  // connection ended after the goodbye.
  std::thread holder([&] { got = ReadAll(f.peers.Wait(f.sid, 0)); });
  auto st = f.b->WriteInput(context::Background(), f.sid, "ls\r");
  holder.join();
  ASSERT_TRUE(st) << st.error().Text();
  // Exactly the lead, one input frame and one goodbye frame holding a single zero byte, in that
  // order and nothing more.
  std::string want = Lead(-1);
  ASSERT_TRUE(protocol::AppendPTYFrame(want, protocol::PTYInput, "ls\r"));
  ASSERT_TRUE(protocol::AppendPTYFrame(want, protocol::PTYBye, std::string_view("\0", 1)));
  EXPECT_EQ(got, want);
}

TEST(WriteInput, Failures) {
  {
    FeedFixture f;
    f.hb.SetHolderAlive(f.sid, false);
    auto st = f.b->WriteInput(context::Background(), f.sid, "x");
    ASSERT_FALSE(st);
    // A dead holder fails at connect, with ErrNoHolder turned into its own message, and no
    // connection is recorded.
    EXPECT_EQ(st.error().Text(), "broker: session has no running holder");
    EXPECT_EQ(f.peers.Count(f.sid), 0u);
  }
  {
    // v0.2.3 is one step below the input gate and is refused before any connection.
    FeedFixture f("v0.2.3");
    auto st = f.b->WriteInput(context::Background(), f.sid, "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "holder too old for session.input");
    EXPECT_EQ(f.peers.Count(f.sid), 0u);
  }
  {
    FeedFixture f("v0.2.4");
    // The session lookup comes before the version gate, so an unknown id fails as not found.
    auto st = f.b->WriteInput(context::Background(), "0123456789abcdef0123456789abcdef", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "broker: session not found");
  }
}

TEST(WriteInput, AnEndingContextFailsAPendingWrite) {
  FeedFixture f;
  // The holder never reads: 8 MiB cannot all fit in the socket's buffers.
  std::string big(8 << 20, 'x');
  // The holder never reads, so the write stays pending; cancelling once the connection exists must
  // make it fail.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread ender([&, cancel = cancel] {
    (void)f.peers.Wait(f.sid, 0);
    cancel();
  });
  auto st = f.b->WriteInput(ctx, f.sid, big);
  ender.join();
  ASSERT_FALSE(st);
  // Whether the lead or the input frame was pending, both writes share the input write prefix.
  EXPECT_TRUE(st.error().Text().starts_with("broker: input write: ")) << st.error().Text();
}

// Plays a holder's guarded-input mode: checks the lead, reads the request
// and answers with reply (or never, when reply is empty).
void ServeGuarded(int fd, const std::string& reply, tenant_types::GuardedInput& seen) {
  // The request frame is capped at 128 KiB here. With an empty reply, the holder just reads until
  // the broker closes after its deadline.
  ASSERT_EQ(ReadN(fd, 8), Lead(-5));
  protocol::FdReader r(fd);
  auto req = protocol::ReadFrameMax(r, 128 << 10);
  ASSERT_TRUE(req);
  ASSERT_TRUE(json::Unmarshal(*req, seen));
  if (reply.empty()) {
    (void)ReadAll(fd);  // until the broker gives up
    return;
  }
  protocol::FdWriter w(fd);
  ASSERT_TRUE(protocol::WriteFrame(w, reply));
}

TEST(GuardedWrite, VersionsAndReplies) {
  struct Case {
    std::string name;
    std::string version;
    std::string reply;  // what the holder answers
    bool written;
    std::string refused;
  };
  // The gate accepts dev and a version without its leading v. A refusal is an ordinary reply,
  // passed through with Written false and the holder's reason.
  const std::vector<Case> cases = {
      {"written", "v0.4.21", R"({"written":true})", true, ""},
      {"no leading v", "0.4.21", R"({"written":true})", true, ""},
      {"dev", "dev", R"({"written":true})", true, ""},
      {"refused", "v0.5.0", R"({"written":false,"refused":"a person typed within the hold window"})", false,
       "a person typed within the hold window"},
  };
  tenant_types::GuardedInput req{.PID = 4242, .Start = 99, .HoldMillis = 1500, .Data = {'h', 'i', '\r'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedFixture f;
    tenant_types::GuardedInput seen;
    std::thread holder([&] { ServeGuarded(f.peers.Wait(f.sid, 0), c.reply, seen); });
    auto got = f.b->GuardedWrite(context::Background(), f.sid, c.version, req);
    holder.join();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Written, c.written);
    EXPECT_EQ(got->Refused, c.refused);
    EXPECT_EQ(seen.PID, req.PID);
    EXPECT_EQ(seen.Start, req.Start);
    EXPECT_EQ(seen.HoldMillis, req.HoldMillis);
    EXPECT_EQ(seen.Data, req.Data);
  }
  // A version below the guarded gate, a two-part version and an empty one are all refused before
  // any connection.
  for (std::string old : {"v0.4.20", "v0.4", ""}) {
    SCOPED_TRACE(old);
    FeedFixture f;
    auto got = f.b->GuardedWrite(context::Background(), f.sid, old, req);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "broker: holder predates guarded input");
    EXPECT_EQ(f.peers.Count(f.sid), 0u);
  }
}

TEST(GuardedWrite, ASilentHolderTimesOut) {
  FeedFixture f;
  tenant_types::GuardedInput req{.PID = 1, .Start = 1, .HoldMillis = 0, .Data = {'x'}};
  tenant_types::GuardedInput seen;
  // The silent holder keeps reading, so only the five-second guarded deadline ends the exchange,
  // which is roughly how long this test takes.
  std::thread holder([&] { ServeGuarded(f.peers.Wait(f.sid, 0), "", seen); });
  auto got = f.b->GuardedWrite(context::Background(), f.sid, "dev", req);
  holder.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "broker: guarded input reply: i/o timeout");
}

TEST(GuardedWrite, NoHolder) {
  FeedFixture f;
  f.hb.SetHolderAlive(f.sid, false);
  tenant_types::GuardedInput req{.PID = 1, .Start = 1, .HoldMillis = 0, .Data = {'x'}};
  auto got = f.b->GuardedWrite(context::Background(), f.sid, "dev", req);
  ASSERT_FALSE(got);
  // GuardedWrite does not translate a missing holder: the connect error is wrapped, but
  // ErrNoHolder still matches.
  EXPECT_TRUE(got.error().Text().starts_with("broker: guarded input connect: ")) << got.error().Text();
  EXPECT_TRUE(errors::Is(got.error(), spawn::ErrNoHolder));
}

}  // namespace
}  // namespace vormel::broker
