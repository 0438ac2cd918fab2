// Replays, the transcript sink and the side streams, on a real PTY whose
// program side the test writes itself, so the output is exact.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/osys/osys.h"
#include "core/protocol/frame.h"
#include "core/protocol/pty_frame.h"
#include "core/testsupport/pty_pair.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/holder/engine.h"
#include "daemon/internal/holder/peer_testing.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant_types/tenant_types.h"
#include "daemon/internal/transcript/transcript.h"

namespace vormel::holder {
namespace {

using internal::BE64;
using testsupport::TempDir;

std::string Lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += fmt::format("L{:03}\r\n", i);
  return out;
}

std::string ResizePayload(std::uint16_t c, std::uint16_t r) {
  return std::string{char(c >> 8), char(c), char(r >> 8), char(r)};
}

// A session folder, ring and socket, and a PTY whose program side is held
// by the test.
struct RawSession {
  TempDir dir;
  std::int64_t ring_cap;
  std::unique_ptr<on_disk_ring::Ring> ring;
  std::unique_ptr<Listener> ln;
  std::unique_ptr<PTY> pty;
  int slave = -1;
  context::CancelFunc cancel;
  std::thread engine;

  explicit RawSession(std::int64_t cap = 1 << 20) : ring_cap(cap) {
    session_metadata::Meta m{.Sid = "0123456789abcdef0123456789abcdef", .Cols = 80, .Rows = 24, .Status = "live"};
    EXPECT_TRUE(session_metadata::Save(dir.Join("meta.json"), m));
    Start();
  }
  ~RawSession() { Stop(); }

  // A holder process's start: the ring, a fresh listener and terminal.
  void Start() {
    ln.reset();
    ::unlink(dir.Join("sock").c_str());
    ln = std::move(Listen(dir.Join("sock")).value());
    ring = std::move(on_disk_ring::Ring::Open(dir.Join("scrollback"), ring_cap).value());
    auto pair = std::move(testsupport::PtyPair::Open({.raw = true}).value());
    slave = pair.TakeSlave();
    pty = NewFdPTY(pair.TakeMaster());
    auto [ctx, c] = context::WithCancel(context::Background());
    cancel = c;
    engine = std::thread([this, ctx = ctx] { (void)RunWith(ctx, *pty, *ring, dir.Join("meta.json"), *ln, {}); });
  }
  // Ends the engine the way a signal to the holder does; keeps the folder.
  void Stop() {
    if (!engine.joinable()) return;
    cancel();
    engine.join();
    ::close(slave);
    pty.reset();
    (void)ring->Close();
  }
  // The program prints bytes; returns once the ring holds them.
  void Out(std::string_view bytes) {
    std::int64_t want = ring->Total() + std::int64_t(bytes.size());
    while (!bytes.empty()) {
      ssize_t n = ::write(slave, bytes.data(), bytes.size());
      ASSERT_GT(n, 0);
      bytes.remove_prefix(std::size_t(n));
    }
    while (ring->Total() < want) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string sock() { return dir.Join("sock"); }
};

struct Peer : SocketPeer {
  explicit Peer(const std::string& sock) : SocketPeer(sock) { EXPECT_TRUE(connected); }
  void Lead(std::int64_t v) { ASSERT_TRUE(w->Write(BE64(v))); }
  void Frame(std::uint8_t t, std::string_view p) { ASSERT_TRUE(protocol::WritePTYFrame(*w, t, p)); }
};

struct Attached {
  std::optional<protocol::ReattachInfo> info;
  std::int64_t start = -1;
  std::string replay;
};

// Attaches with a lead offset, an optional reattach mode and an 80x24
// resize; reads the lead frames.
Attached Attach(Peer& p, std::int64_t offset, int mode = 0) {
  p.Lead(offset);
  if (mode) p.Frame(protocol::PTYReattach, std::string(1, char(mode)));
  p.Frame(protocol::PTYResize, ResizePayload(80, 24));
  Attached a;
  auto f = protocol::ReadPTYFrame(*p.r);
  if (f && f->type == protocol::PTYReattach) {
    a.info = protocol::DecodeReattachInfo(f->payload).value();
    f = protocol::ReadPTYFrame(*p.r);
  }
  EXPECT_TRUE(f && f->type == protocol::PTYReplay);
  if (!f || f->payload.size() < 8) return a;
  a.start = 0;
  for (int i = 0; i < 8; ++i) a.start = (a.start << 8) | std::uint8_t(f->payload[std::size_t(i)]);
  a.replay = f->payload.substr(8);
  EXPECT_EQ(protocol::ReadPTYFrame(*p.r)->type, protocol::PTYCmdHistory);
  EXPECT_EQ(protocol::ReadPTYFrame(*p.r)->type, protocol::PTYHistorySize);
  return a;
}

bool Has(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

TEST(Replay, PlainAttach) {
  {
    SCOPED_TRACE("offset at the total: an empty replay from there");
    RawSession s;
    s.Out(Lines(0, 5));
    Peer p(s.sock());
    auto a = Attach(p, s.ring->Total());
    EXPECT_EQ(a.start, s.ring->Total());
    EXPECT_EQ(a.replay, "");
  }
  {
    SCOPED_TRACE("offset inside the ring: exactly the missed bytes");
    RawSession s;
    s.Out(Lines(0, 5));
    std::int64_t seen = s.ring->Total();
    s.Out(Lines(5, 8));
    Peer p(s.sock());
    auto a = Attach(p, seen);
    EXPECT_EQ(a.start, seen);
    EXPECT_EQ(a.replay, Lines(5, 8));
  }
  {
    SCOPED_TRACE("offset older than the ring: a repaint");
    RawSession s(4096);
    s.Out(Lines(0, 1000));
    Peer p(s.sock());
    auto a = Attach(p, 10);
    EXPECT_EQ(a.start, 0);
    EXPECT_TRUE(a.replay.starts_with("\x1b[?1049l\x1b[2J\x1b[H")) << a.replay.substr(0, 40);
    EXPECT_TRUE(Has(a.replay, "L999"));
  }
  {
    SCOPED_TRACE("offset above a non-zero total: an empty replay at the total");
    RawSession s;
    s.Out(Lines(0, 2));
    Peer p(s.sock());
    auto a = Attach(p, 1 << 20);
    EXPECT_EQ(a.start, s.ring->Total());
    EXPECT_EQ(a.replay, "");
  }
}

// Output goes to a client that keeps up straight from the pump and to one
// that falls behind through its queue; either way, and when a frame is
// split between the two, the client reads whole frames with every byte in
// order.
TEST(LiveOutput, SlowReaderGetsEveryByteInOrder) {
  RawSession s;
  Peer p(s.sock());
  (void)Attach(p, 0);
  std::string sent;
  for (int i = 0; sent.size() < (2u << 20); ++i) sent += fmt::format("line {:07} {}\r\n", i, std::string(48, 'x'));
  std::thread program([&] {
    std::string_view rest = sent;
    while (!rest.empty()) {
      ssize_t n = ::write(s.slave, rest.data(), std::min<std::size_t>(rest.size(), 3000));
      if (n <= 0) return;
      rest.remove_prefix(std::size_t(n));
    }
  });
  std::string got;
  std::int64_t last_size = -1;
  for (int frames = 0; got.size() < sent.size(); ++frames) {
    // Pauses now and then let the socket fill up.
    if (frames % 64 == 63) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    auto f = protocol::ReadPTYFrame(*p.r);
    ASSERT_TRUE(f) << "after " << got.size() << " bytes";
    if (f->type == protocol::PTYLive) got += f->payload;
    if (f->type == protocol::PTYHistorySize) {
      ASSERT_EQ(f->payload.size(), 8u);
      std::int64_t v = 0;
      for (char c : f->payload) v = (v << 8) | std::uint8_t(c);
      EXPECT_GE(v, last_size);
      last_size = v;
    }
  }
  program.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "first difference at "
                           << std::mismatch(got.begin(), got.end(), sent.begin(), sent.end()).first - got.begin();
}

TEST(Replay, FirstAttachAfterRestartReplaysTheRing) {
  RawSession s;
  s.Out(Lines(0, 40));
  std::int64_t total = s.ring->Total();
  s.Stop();
  s.Start();
  Peer p(s.sock());
  auto a = Attach(p, 0);
  EXPECT_EQ(a.start, 0);
  EXPECT_EQ(a.replay.size(), std::size_t(total));
  EXPECT_EQ(a.replay, Lines(0, 40));
}

// Reads live frames until `want` bytes of output arrived.
std::string ReadLive(Peer& p, std::size_t want) {
  std::string got;
  while (got.size() < want) {
    auto f = protocol::ReadPTYFrame(*p.r);
    if (!f) break;
    if (f->type == protocol::PTYLive) got += f->payload;
  }
  return got;
}

// A chunk the ring could not store reaches the client and counts in its
// offset; a later reattach from that offset gets exactly the output after
// it, not output shifted by the lost chunk's length.
TEST(Replay, AChunkTheRingCouldNotStoreStillCountsInTheOffset) {
  RawSession s;
  s.Out(Lines(0, 3));
  std::int64_t offset;
  {
    Peer p(s.sock());
    auto a = Attach(p, s.ring->Total());
    ASSERT_EQ(a.replay, "");
    offset = a.start;
    {
      auto real = on_disk_ring::writeAt;
      osys::Override full(on_disk_ring::writeAt, [real](int fd, std::string_view d, std::int64_t off) {
        return off < on_disk_ring::kHeaderSize ? real(fd, d, off) : ENOSPC;
      });
      s.Out("lost\r\n");
      ASSERT_EQ(ReadLive(p, 6), "lost\r\n");
    }
    offset += 6;  // as the client counts it
  }
  s.Out(Lines(3, 5));
  Peer q(s.sock());
  auto a = Attach(q, offset);
  EXPECT_EQ(a.start, offset);
  EXPECT_EQ(a.replay, Lines(3, 5));
  // One from before the lost chunk is a repaint that shows it.
  Peer r(s.sock());
  auto older = Attach(r, offset - 8);
  EXPECT_EQ(older.start, 0);
  EXPECT_TRUE(Has(older.replay, "lost")) << older.replay;
}

// A holder stopped with output its client had but the ring never stored:
// the next holder rebuilds its screen from what the ring held, and the
// client's offset, among the lost ones, gets a repaint instead of other
// bytes at those offsets.
TEST(Replay, RestartAfterOutputHandedOutButNeverStored) {
  RawSession s;
  s.Out(Lines(0, 10));
  std::int64_t offset;
  {
    Peer p(s.sock());
    offset = Attach(p, s.ring->Total()).start;
    // The disk takes the reservation, then nothing more: the holder dies.
    int writes = 0;
    auto real = on_disk_ring::writeAt;
    osys::Override dying(on_disk_ring::writeAt, [&](int fd, std::string_view d, std::int64_t off) {
      return writes++ == 0 ? real(fd, d, off) : EIO;
    });
    osys::Override no_sync(on_disk_ring::syncFile,
                           [](int) -> errors::Status { return errors::Fail(errors::FromErrno(EIO)); });
    s.Out("lost\r\n");
    ASSERT_EQ(ReadLive(p, 6), "lost\r\n");
    offset += 6;
    s.Stop();
  }
  s.Start();
  EXPECT_GT(s.ring->Total(), offset);
  Peer q(s.sock());
  auto a = Attach(q, offset);
  EXPECT_EQ(a.start, 0);
  EXPECT_TRUE(Has(a.replay, "L009")) << a.replay;
  // Output after the restart replays exactly.
  std::int64_t seen = s.ring->Total();
  s.Out(Lines(10, 12));
  Peer r(s.sock());
  auto b = Attach(r, seen);
  EXPECT_EQ(b.start, seen);
  EXPECT_EQ(b.replay, Lines(10, 12));
}

// A ring file cut short while its holder was down (a copy or a full disk):
// the next holder starts the ring afresh with its offsets, so a client
// gets a repaint, never output again or zeros from the missing tail.
TEST(Replay, RestartOnARingFileCutShort) {
  RawSession s;
  s.Out(Lines(0, 20));
  const std::int64_t total = s.ring->Total();
  s.Stop();
  ASSERT_EQ(::truncate(s.dir.Join("scrollback").c_str(), on_disk_ring::kHeaderSize + 40), 0);
  s.Start();
  EXPECT_EQ(s.ring->Total(), total);
  for (std::int64_t from : {std::int64_t{0}, total / 2, total}) {
    SCOPED_TRACE(from);
    Peer p(s.sock());
    auto a = Attach(p, from);
    EXPECT_EQ(a.replay.find('\0'), std::string::npos);
    if (from == total) {
      EXPECT_EQ(a.start, total);
      EXPECT_EQ(a.replay, "");
    } else {
      EXPECT_EQ(a.start, 0) << "a repaint";
    }
  }
  s.Out(Lines(20, 22));
  Peer p(s.sock());
  auto a = Attach(p, total);
  EXPECT_EQ(a.start, total);
  EXPECT_EQ(a.replay, Lines(20, 22));
}

TEST(Replay, BoundedAndFiveScreenReattach) {
  struct Case {
    const char* name;
    int mode;
    int behind;  // rows the screen scrolled since the client's offset
    std::string_view want_mode;
    const char* first_row;  // the oldest scrollback row of the answer
    const char* absent;
  } cases[] = {
      {"mode 2, 3 rows behind: joined", 2, 3, "join", "L007", "L006"},
      {"mode 2, 30 rows behind: one screen, gap known", 2, 30, "skip", "L013", "L012"},
      {"mode 5, 100 rows behind: joined", 5, 100, "join", "L007", "L006"},
      {"mode 5, 120 rows behind: five screens afresh", 5, 120, "resize", "L031", "L030"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawSession s;
    s.Out(Lines(0, 30));  // lines 7..29 on the screen, the cursor on the last row
    {
      Peer first(s.sock());
      Attach(first, 0);
    }
    std::int64_t seen = s.ring->Total();
    s.Out(Lines(30, 30 + c.behind));
    Peer p(s.sock());
    auto a = Attach(p, seen, c.mode);
    ASSERT_TRUE(a.info);
    EXPECT_EQ(a.info->mode, c.want_mode);
    EXPECT_EQ(a.info->offset, s.ring->Total());
    EXPECT_EQ(a.start, 0);
    EXPECT_TRUE(Has(a.replay, c.first_row)) << a.replay;
    EXPECT_FALSE(Has(a.replay, c.absent));
    EXPECT_TRUE(Has(a.replay, fmt::format("L{:03}", 29 + c.behind)));
    if (c.want_mode == "skip") {
      EXPECT_TRUE(a.info->skipped_known);
      EXPECT_EQ(a.info->skipped_lines, 6);
      EXPECT_GT(a.info->gap_started_at, 0);
    }
    if (c.want_mode == "resize") {
      EXPECT_TRUE(a.replay.starts_with("\x1b[3J"));
    }
    if (c.want_mode == "join") {
      EXPECT_TRUE(a.replay.starts_with("\x1b[?1049l\x1b[H\x1b[J"));
    }
  }
}

TEST(Replay, FiveScreenPeek) {
  RawSession s;
  s.Out(Lines(0, 30));
  {
    SCOPED_TRACE("a peek followed by input is closed without an answer");
    Peer p(s.sock());
    p.Lead(kLeadFiveScreens);
    p.Lead(0);
    p.Frame(protocol::PTYInput, "x");
    EXPECT_FALSE(protocol::ReadPTYFrame(*p.r));
  }
  {
    SCOPED_TRACE("a peek with a resize gets the header and the screens");
    Peer p(s.sock());
    p.Lead(kLeadFiveScreens);
    p.Lead(0);
    p.Frame(protocol::PTYResize, ResizePayload(80, 24));
    auto head = protocol::ReadPTYFrame(*p.r);
    ASSERT_TRUE(head);
    ASSERT_EQ(head->type, protocol::PTYReattach);
    EXPECT_EQ(protocol::DecodeReattachInfo(head->payload)->mode, "resize");
    std::string body;
    for (;;) {
      auto f = protocol::ReadPTYFrame(*p.r);
      if (!f) break;
      EXPECT_EQ(f->type, protocol::PTYReplay);
      EXPECT_LE(f->payload.size(), internal::kPeekChunk);
      body += f->payload;
    }
    EXPECT_TRUE(body.starts_with(BE64(0) + "\x1b[3J"));
    EXPECT_TRUE(Has(body, "L000"));
  }
}

std::vector<std::string> TranscriptLines(const std::string& path) {
  std::vector<std::string> out;
  std::string text = testsupport::ReadText(path);
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

std::vector<std::string> Expected(int from, int to) {
  std::vector<std::string> out;
  // Each line as rendered with its (default) attributes.
  for (int i = from; i < to; ++i) out.push_back(fmt::format("\x1b[0mL{:03}\x1b[0m", i));
  return out;
}

TEST(TranscriptSink, RecordsScrolledLinesOnceAcrossARestart) {
  RawSession s;
  {
    Peer p(s.sock());
    Attach(p, 0);
    s.Out(Lines(0, 100));  // 77 lines leave a 24-row screen
  }
  // The detach flush has run once the holder stamped it (however loaded
  // the machine: the test's time limit catches a stamp that never comes).
  while (holder_state::Load(s.dir.Join("holder.json"))->LastDetachedAt == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(TranscriptLines(s.dir.Join("transcript")), Expected(0, 77));
  s.Stop();
  auto mark = holder_state::Load(s.dir.Join("holder.json"))->TranscriptOffset;
  EXPECT_GT(mark, 0);
  // Started again at the recorded mark: the replayed ring writes nothing
  // twice, and the rows new output pushes off go on from where the
  // transcript ends (110 lines, 23 of them still on the screen).
  s.Start();
  s.Out(Lines(100, 110));
  s.Stop();
  auto lines = TranscriptLines(s.dir.Join("transcript"));
  EXPECT_EQ(lines, Expected(0, 87));
}

TEST(TranscriptSink, MarkBelowTheRingRecordsTheGap) {
  RawSession s(4096);
  s.Out(Lines(0, 1000));
  std::int64_t total = s.ring->Total();
  s.Stop();
  // As if the last mark had been stored long before the ring's oldest byte.
  auto st = holder_state::Load(s.dir.Join("holder.json")).value();
  st.TranscriptOffset = 0;
  ASSERT_TRUE(holder_state::Save(s.dir.Join("holder.json"), st));
  s.Start();
  s.Stop();
  auto lines = TranscriptLines(s.dir.Join("transcript"));
  EXPECT_NE(std::find(lines.begin(), lines.end(), transcript::DiscontinuityRecord(total - 4096)), lines.end());
}

// Holds the screen rebuild of engines started while it is set, until opened.
struct RebuildGate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, open = false, left = false;
  RebuildGate() {
    internal::beforeScreenRebuild = [this] {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return open; });
      left = true;
      cv.notify_all();
    };
  }
  ~RebuildGate() {
    Open();
    {
      // The hook is replaced only once no rebuild runs in it.
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return !entered || left; });
    }
    internal::beforeScreenRebuild = [] {};
  }
  void AwaitEntered() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

// A read that waits longer than this fails instead of hanging (a bound
// against hangs, not a timing check).
void BoundReads(SocketPeer& p) {
  timeval tv{.tv_sec = 60, .tv_usec = 0};
  ::setsockopt(p.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// While the screen is rebuilt at start, an attach whose replay the ring
// holds is served and gets live output; once the rebuild is done the
// screen shows the ring's bytes before that output, and the attach's
// transcript pass, left to the end of the rebuild, has recorded the lines
// the ring held above the transcript mark.
TEST(Start, TheRingIsServedWhileTheScreenIsRebuilt) {
  RawSession s;
  s.Out(Lines(0, 60));
  s.Stop();
  {
    // Output the ring stored after the last transcript pass, as a holder
    // killed before its next pass leaves it.
    auto ring = std::move(on_disk_ring::Ring::Open(s.dir.Join("scrollback"), s.ring_cap).value());
    ASSERT_TRUE(ring->Write(Lines(60, 120)));
    ASSERT_TRUE(ring->Close());
  }
  RebuildGate gate;
  s.Start();
  gate.AwaitEntered();
  const std::int64_t total = s.ring->Total();
  Peer p(s.sock());
  BoundReads(p);
  auto a = Attach(p, total);
  EXPECT_EQ(a.start, total);
  EXPECT_EQ(a.replay, "");
  s.Out("during\r\n");
  EXPECT_EQ(ReadLive(p, 8), "during\r\n");

  Peer screen(s.sock());
  screen.Lead(kLeadScreen);
  ASSERT_TRUE(screen.w->Write("\x01"));
  gate.Open();
  std::string text;
  while (!Has(text, "during")) {
    auto body = protocol::ReadFrameMax(*screen.r, protocol::MaxFrame);
    ASSERT_TRUE(body);
    tenant_types::ScreenSnapshot snap;
    ASSERT_TRUE(json::Unmarshal(*body, snap));
    text.assign(snap.Payload.begin(), snap.Payload.end());
  }
  ASSERT_TRUE(Has(text, "L119"));
  EXPECT_LT(text.find("L119"), text.find("during"));
  // p is still attached: its detach pass has not run.
  for (int i = 0; i < 30000 && holder_state::Load(s.dir.Join("holder.json"))->TranscriptOffset != total; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(holder_state::Load(s.dir.Join("holder.json"))->TranscriptOffset, total);
  // Output after the rebuild may have pushed more lines since.
  auto lines = TranscriptLines(s.dir.Join("transcript"));
  ASSERT_GE(lines.size(), 97u);
  lines.resize(97);
  EXPECT_EQ(lines, Expected(0, 97));
}

// The path of a descriptor.
std::string PathOf(int fd) {
  char buf[4096];
  ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, std::size_t(n)) : std::string();
}

// Two engines in one process, as a harness host runs them: while one
// folder's holder.json save waits on the disk, an attach to the other
// still makes its own records and is served.
TEST(Stores, ASaveHeldUpInOneFolderHoldsUpNoOther) {
  RawSession a, b;
  for (RawSession* s : {&a, &b}) {
    {
      Peer p(s->sock());
      Attach(p, 0);
    }
    // Its start and this attach have written their records once the
    // detach is stamped.
    while (holder_state::Load(s->dir.Join("holder.json"))->LastDetachedAt == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    void Release() {
      std::lock_guard lk(mu);
      released = true;
      cv.notify_all();
    }
  };
  auto held = std::make_shared<Held>();
  const std::string a_dir = a.dir.path() + "/";
  auto prev = atomic_file::SetSyncFunc([held, a_dir](int fd) -> errors::Status {
    if (PathOf(fd).starts_with(a_dir)) {
      std::unique_lock lk(held->mu);
      held->entered = true;
      held->cv.notify_all();
      held->cv.wait(lk, [&] { return held->released; });
    }
    if (::fsync(fd) != 0) return errors::Fail(errors::LastErrno());
    return errors::Ok();
  });
  struct Restore {
    std::shared_ptr<Held> held;
    atomic_file::SyncFunc prev;
    ~Restore() {
      held->Release();
      atomic_file::SetSyncFunc(std::move(prev));
    }
  } restore{held, std::move(prev)};

  Peer pa(a.sock());
  pa.Lead(0);
  pa.Frame(protocol::PTYResize, ResizePayload(80, 24));
  {
    std::unique_lock lk(held->mu);
    held->cv.wait(lk, [&] { return held->entered; });
  }
  Peer pb(b.sock());
  BoundReads(pb);
  auto got = Attach(pb, 0);
  EXPECT_EQ(got.start, 0);
  held->Release();
  BoundReads(pa);
  auto f = protocol::ReadPTYFrame(*pa.r);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, protocol::PTYReplay);
}

struct SyncReader {
  Peer p;
  explicit SyncReader(const std::string& sock) : p(sock) { p.Lead(kLeadSync); }
  std::optional<protocol::SessionSyncChunk> Next() {
    auto body = protocol::ReadFrameMax(*p.r, protocol::MaxFrame);
    if (!body) return std::nullopt;
    protocol::SessionSyncChunk c;
    EXPECT_TRUE(json::Unmarshal(*body, c));
    return c;
  }
};

TEST(SideStreams, SyncSeedThenLiveWithoutGap) {
  RawSession s;
  s.Out(Lines(0, 10));
  SyncReader r(s.sock());
  auto seed = r.Next();
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->kind, "seed");
  EXPECT_EQ(seed->offset, s.ring->Total());
  EXPECT_EQ(seed->cols, 80);
  std::string payload(seed->payload.begin(), seed->payload.end());
  EXPECT_TRUE(Has(payload, "L009"));
  s.Out("more\r\n");
  auto live = r.Next();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->kind, "live");
  EXPECT_EQ(live->offset - std::int64_t(live->payload.size()), seed->offset);
  EXPECT_EQ(std::string(live->payload.begin(), live->payload.end()), "more\r\n");
  // A resize that changes the size is told; clearing the scrollback reseeds.
  Peer client(s.sock());
  client.Lead(s.ring->Total());
  client.Frame(protocol::PTYResize, ResizePayload(100, 30));
  auto rs = r.Next();
  ASSERT_TRUE(rs);
  EXPECT_EQ(rs->kind, "resize");
  EXPECT_EQ(rs->cols, 100);
  client.Frame(protocol::PTYClearScrollback, "");
  auto again = r.Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, "seed");
  EXPECT_EQ(again->offset, 0);
}

TEST(SideStreams, StalledSyncReaderGetsTheErrorChunk) {
  RawSession s;
  SyncReader r(s.sock());
  // Output that rewrites one row keeps the screen's share of the work small.
  std::string block = std::string(8000, 'x') + "\r";
  for (std::size_t sent = 0; sent < (5u << 20); sent += block.size()) s.Out(block);
  std::optional<protocol::SessionSyncChunk> last;
  while (auto c = r.Next()) last = c;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->kind, "error");
  EXPECT_TRUE(last->ring_gap);
  EXPECT_EQ(last->error, internal::kSyncOverflow);
}

std::int64_t FileSize(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? std::int64_t(st.st_size) : -1;
}

// A program that never pauses keeps its transcript near the bound: the
// trim comes as soon as the files pass it, not at the next tick.
TEST(TranscriptSink, TrimmedWhileOutputFlows) {
  constexpr std::int64_t kAbove = 64 << 10;
  osys::Override limits(transcript::trimLimits, transcript::TrimLimits{kAbove, kAbove / 2});
  RawSession s;
  const std::string lines = s.dir.Join("transcript");
  const std::string index = transcript::IndexPath(lines);
  // What one screen feed can add past the bound before it is trimmed.
  constexpr std::int64_t kFeed = 2 * std::int64_t(internal::kPumpBuffer);
  std::int64_t largest = 0;
  for (int round = 0, n = 0; round < 48; ++round) {
    std::string out;
    while (out.size() < internal::kPumpBuffer) out += fmt::format("line {:06} {}\r\n", n++, std::string(40, 'x'));
    s.Out(out);
    largest = std::max({largest, FileSize(lines), FileSize(index)});
  }
  // A repaint takes the screen up to the ring, so every line is in.
  Peer p(s.sock());
  EXPECT_EQ(Attach(p, 0).start, 0);
  largest = std::max({largest, FileSize(lines), FileSize(index)});
  EXPECT_LE(largest, kAbove + kFeed);
  std::string head = testsupport::ReadText(index).substr(0, 8);
  EXPECT_NE(head, std::string(8, '\0')) << "no trim moved the origin";
}

TEST(SideStreams, ScreenSnapshots) {
  struct Case {
    const char* name;
    char format;
    bool plain;
  } cases[] = {{"byte 1 is plain text", 1, true},
               {"byte 0 is a repaint", 0, false},
               {"byte 255 is a repaint", char(255), false}};
  RawSession s;
  s.Out(Lines(0, 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p(s.sock());
    p.Lead(kLeadScreen);
    ASSERT_TRUE(p.w->Write(std::string(1, c.format)));
    // The screen is fed beside the ring: a snapshot shows the screen with
    // the offset it has reached, and the feed's progress brings the next.
    tenant_types::ScreenSnapshot snap;
    do {
      auto body = protocol::ReadFrameMax(*p.r, protocol::MaxFrame);
      ASSERT_TRUE(body);
      ASSERT_TRUE(json::Unmarshal(*body, snap));
      ASSERT_LE(snap.Offset, s.ring->Total());
    } while (snap.Offset < s.ring->Total());
    std::string text(snap.Payload.begin(), snap.Payload.end());
    EXPECT_TRUE(Has(text, "L002"));
    EXPECT_EQ(Has(text, "\x1b["), !c.plain);
    EXPECT_EQ(snap.Cols, 80);
    EXPECT_EQ(snap.Offset, s.ring->Total());
    EXPECT_EQ(snap.CursorY, 3);
  }
  // Output after the first snapshot brings another one.
  Peer p(s.sock());
  p.Lead(kLeadScreen);
  ASSERT_TRUE(p.w->Write("\x01"));
  ASSERT_TRUE(protocol::ReadFrameMax(*p.r, protocol::MaxFrame));
  s.Out("later\r\n");
  std::string text;
  while (!Has(text, "later")) {
    auto body = protocol::ReadFrameMax(*p.r, protocol::MaxFrame);
    ASSERT_TRUE(body);
    tenant_types::ScreenSnapshot snap;
    ASSERT_TRUE(json::Unmarshal(*body, snap));
    text.assign(snap.Payload.begin(), snap.Payload.end());
  }
}

// A key's echo taken in by the task that read the key still reaches the
// screen streams, with no later output to bring it.
TEST(SideStreams, ScreenShowsTheEchoOfEachKey) {
  RawSession s;
  std::atomic<bool> stop{false};
  // The program's side: every key comes back in brackets.
  std::thread program([&] {
    char buf[64];
    while (!stop) {
      pollfd p{s.slave, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(s.slave, buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        const char echo[3] = {'[', buf[i], ']'};
        (void)!::write(s.slave, echo, sizeof echo);
      }
    }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      t.join();
    }
  } joiner{stop, program};
  Peer screen(s.sock());
  screen.Lead(kLeadScreen);
  ASSERT_TRUE(screen.w->Write("\x01"));
  Peer writer(s.sock());
  Attach(writer, 0);
  for (char key : std::string("abcdef")) {
    SCOPED_TRACE(std::string(1, key));
    writer.Frame(protocol::PTYInput, std::string(1, key));
    const std::string want = {'[', key, ']'};
    std::string text;
    // A missed wake-up shows no further screen: the run's time limit ends it.
    while (!Has(text, want)) {
      auto body = protocol::ReadFrameMax(*screen.r, protocol::MaxFrame);
      ASSERT_TRUE(body);
      tenant_types::ScreenSnapshot snap;
      ASSERT_TRUE(json::Unmarshal(*body, snap));
      text.assign(snap.Payload.begin(), snap.Payload.end());
    }
  }
}

TEST(SideStreams, CoalesceJoinsLiveRunsUpToTheCap) {
  auto live = [](std::size_t n, std::int64_t off) {
    auto c = std::make_shared<protocol::SessionSyncChunk>();
    c->kind = "live";
    c->offset = off;
    c->payload.assign(n, 'x');
    return internal::SyncChunk(c);
  };
  std::deque<internal::SyncChunk> in;
  for (int i = 1; i <= 40; ++i) in.push_back(live(32768, i * 32768));
  auto out = internal::CoalesceSync(in, internal::kSyncJoinMax);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->payload.size(), 1u << 20);
  EXPECT_EQ(out[0]->offset, 32 * 32768);
  EXPECT_EQ(out[1]->payload.size(), 8u * 32768);
  EXPECT_EQ(out[1]->offset, 40 * 32768);
  auto big = internal::CoalesceSync({live(2 << 20, 7)}, internal::kSyncJoinMax);
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0]->payload.size(), 2u << 20);
}

}  // namespace
}  // namespace vormel::holder
