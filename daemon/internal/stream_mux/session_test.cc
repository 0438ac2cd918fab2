#include "daemon/internal/stream_mux/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/context/context.h"
#include "daemon/internal/stream_mux/frame.h"

namespace vormel::stream_mux {
namespace {

using namespace std::chrono_literals;

std::string Frame(Cmd cmd, std::uint32_t sid, std::string_view payload = {}, std::uint8_t version = 1) {
  std::string out(kHeaderSize, '\0');
  EncodeHeader({version, cmd, static_cast<std::uint16_t>(payload.size()), sid},
               std::span<char, kHeaderSize>(out.data(), kHeaderSize));
  out.append(payload);
  return out;
}

// The gateway's end of the connection, written and read frame by frame.
class RawPeer {
 public:
  // preload is in the connection before the session starts.
  explicit RawPeer(const Config& cfg = {}, std::string_view preload = {}) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    fd_ = sv[0];
    // As much of preload as the socket takes without blocking.
    int big = 1 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    while (preloaded_ < preload.size()) {
      ssize_t n = ::send(fd_, preload.data() + preloaded_, preload.size() - preloaded_, MSG_DONTWAIT);
      if (n <= 0) break;
      preloaded_ += static_cast<std::size_t>(n);
    }
    auto s = Session::Server(sv[1], cfg);
    EXPECT_TRUE(s) << s.error().Text();
    session_ = std::move(*s);
  }
  ~RawPeer() {
    session_.reset();
    ::close(fd_);
  }

  Session& session() { return *session_; }
  std::size_t preloaded() const { return preloaded_; }
  int fd() const { return fd_; }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Sends without blocking; how many bytes went.
  std::size_t TrySend(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  // The next frame the session wrote, keepalives skipped unless asked for.
  struct Got {
    Header h;
    std::string payload;
  };
  Got Next(bool keepalives = false) {
    for (;;) {
      char hdr[kHeaderSize];
      ReadAll(hdr, kHeaderSize);
      Got g{DecodeHeader(std::span<const char, kHeaderSize>(hdr, kHeaderSize)), {}};
      g.payload.resize(g.h.length);
      ReadAll(g.payload.data(), g.payload.size());
      if (g.h.cmd == Cmd::kNop && !keepalives) continue;
      return g;
    }
  }
  // All data of stream sid up to its FIN.
  std::string DataUntilFin(std::uint32_t sid, std::size_t max_frame) {
    std::string out;
    for (;;) {
      Got g = Next();
      EXPECT_EQ(g.h.sid, sid);
      if (g.h.cmd == Cmd::kFin) return out;
      EXPECT_EQ(g.h.cmd, Cmd::kPsh);
      EXPECT_LE(g.payload.size(), max_frame);
      out += g.payload;
    }
  }

 private:
  void ReadAll(char* p, std::size_t n) {
    while (n > 0) {
      ssize_t k = ::recv(fd_, p, n, 0);
      ASSERT_GT(k, 0) << "session closed the connection";
      p += k;
      n -= static_cast<std::size_t>(k);
    }
  }
  int fd_ = -1;
  std::size_t preloaded_ = 0;
  std::unique_ptr<Session> session_;
};

std::string ReadAllOf(Stream& s) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      EXPECT_TRUE(errors::Is(n.error(), errors::ErrEOF)) << n.error().Text();
      return out;
    }
    out.append(buf, *n);
  }
}

TEST(Session, StreamsCarryDataBothWaysWithHalfClose) {
  Config cfg;
  cfg.max_frame_size = 1000;
  RawPeer p(cfg);
  p.Send(Frame(Cmd::kSyn, 1) + Frame(Cmd::kPsh, 1, "request"));
  auto s = p.session().Accept();
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->id(), 1u);
  char buf[64];
  auto n = (*s)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "request");

  // This side answers in frames of at most max_frame_size, then ends its half.
  const std::string answer(2500, 'a');
  ASSERT_TRUE((*s)->Write(answer));
  ASSERT_TRUE((*s)->CloseWrite());
  EXPECT_TRUE((*s)->CloseWrite());  // again: nothing more is sent
  EXPECT_EQ(p.DataUntilFin(1, 1000), answer);
  auto w = (*s)->Write("late");
  ASSERT_FALSE(w);
  EXPECT_TRUE(errors::Is(w.error(), ErrWriteClosed));

  // The peer's half is still open: more data arrives, then its FIN.
  p.Send(Frame(Cmd::kPsh, 1, "more ") + Frame(Cmd::kPsh, 1, "data") + Frame(Cmd::kFin, 1));
  EXPECT_EQ(ReadAllOf(**s), "more data");
  auto again = (*s)->Read(buf);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), errors::ErrEOF));
}

TEST(Session, PeerFinLeavesThisSideWriting) {
  RawPeer p;
  p.Send(Frame(Cmd::kSyn, 3) + Frame(Cmd::kPsh, 3, "q") + Frame(Cmd::kFin, 3));
  auto s = p.session().Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadAllOf(**s), "q");
  ASSERT_TRUE((*s)->Write("answer after your fin"));
  (*s)->Close();
  EXPECT_EQ(p.DataUntilFin(3, 32768), "answer after your fin");
}

TEST(Session, DataForUnknownOrClosedStreamsIsDropped) {
  Config cfg;
  cfg.max_receive_buffer = 64 * 1024;
  RawPeer p(cfg);
  // Data before its stream was opened, and for a stream never opened.
  p.Send(Frame(Cmd::kPsh, 5, "early") + Frame(Cmd::kPsh, 7, "stray") + Frame(Cmd::kFin, 9) + Frame(Cmd::kSyn, 5) +
         Frame(Cmd::kPsh, 5, "x"));
  auto s = p.session().Accept();
  ASSERT_TRUE(s);
  char buf[64];
  auto n = (*s)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "x");
  // After Close here, its data is dropped and its room given back: far more
  // than the receive buffer can go to it without stalling the session.
  (*s)->Close();
  EXPECT_EQ(p.Next().h.cmd, Cmd::kFin);
  std::thread flood([&] {
    std::string chunk = Frame(Cmd::kPsh, 5, std::string(30000, 'z'));
    for (int i = 0; i < 20; i++) p.Send(chunk);
    p.Send(Frame(Cmd::kSyn, 11) + Frame(Cmd::kPsh, 11, "alive"));
  });
  auto next = p.session().Accept();
  flood.join();
  ASSERT_TRUE(next);
  auto m = (*next)->Read(buf);
  ASSERT_TRUE(m);
  EXPECT_EQ(std::string_view(buf, *m), "alive");
  EXPECT_EQ(p.session().NumStreams(), 1u);
}

TEST(Session, ProtocolFaultsEndTheSession) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"version 2 frame", Frame(Cmd::kSyn, 1, {}, 2)},    {"window update at version 1", Frame(Cmd::kUpd, 1)},
      {"unknown command", Frame(static_cast<Cmd>(7), 1)}, {"payload on a keepalive", Frame(Cmd::kNop, 0, "zz")},
      {"payload on a syn", Frame(Cmd::kSyn, 1, "a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p;
    p.Send(Frame(Cmd::kSyn, 1));
    auto first = p.session().Accept();
    ASSERT_TRUE(first);
    p.Send(c.bytes);
    // The stream that was open sees the end too.
    char buf[8];
    auto r = (*first)->Read(buf);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrClosedPipe));
    auto s = p.session().Accept();
    ASSERT_FALSE(s);
    EXPECT_TRUE(errors::Is(s.error(), ErrInvalidProtocol)) << s.error().Text();
    EXPECT_TRUE(p.session().IsClosed());
  }
}

TEST(Session, PeerGoneEndsAcceptWithEOF) {
  RawPeer p;
  ::shutdown(p.fd(), SHUT_WR);
  auto s = p.session().Accept();
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), errors::ErrEOF)) << s.error().Text();
}

TEST(Session, ReadDeadlineAndCloseUnblockReaders) {
  RawPeer p;
  p.Send(Frame(Cmd::kSyn, 1));
  auto s = p.session().Accept();
  ASSERT_TRUE(s);
  char buf[8];
  (*s)->SetReadDeadline(context::Clock::now() + 20ms);
  auto r = (*s)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrTimeout));
  (*s)->SetReadDeadline(std::nullopt);
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    p.session().Close();
  });
  auto r2 = (*s)->Read(buf);
  closer.join();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(errors::Is(r2.error(), ErrClosedPipe));
  auto w = (*s)->Write("x");
  EXPECT_FALSE(w);
  auto a = p.session().Accept();
  ASSERT_FALSE(a);
  EXPECT_TRUE(errors::Is(a.error(), ErrClosedPipe));
}

// A peer that floods one stream nobody reads: the session stops reading at
// the receive buffer (memory stays bounded), does not take the pause for a
// silent peer, and delivers every byte once the stream is read.
TEST(Session, ReceiveBufferPausesReadingWithoutKeepaliveTimeout) {
  Config cfg;
  cfg.max_receive_buffer = 64 * 1024;
  // Short enough for checks to pass during the pause, long enough that a
  // slow wake-up of the receive thread after it is not silence.
  cfg.keepalive_interval = 50ms;
  cfg.keepalive_timeout = 300ms;
  std::string wire = Frame(Cmd::kSyn, 1);
  std::string data;
  for (int i = 0; i < 64; i++) {
    std::string chunk(30000, static_cast<char>('a' + i % 26));
    wire += Frame(Cmd::kPsh, 1, chunk);
    data += chunk;
  }
  // The connection holds more than the receive buffer before the session
  // starts, so it pauses at once, however slowly its threads get going.
  RawPeer p(cfg, wire);
  ASSERT_GT(p.preloaded(), cfg.max_receive_buffer + 2 * (kHeaderSize + kMaxPayload));
  auto s = p.session().Accept();
  ASSERT_TRUE(s) << s.error().Text();
  // Several keepalive checks pass while paused.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(p.session().IsClosed()) << p.session().Err().Text();
  // At most the receive buffer plus what one read of the connection brings.
  EXPECT_LE(p.session().Unread(), cfg.max_receive_buffer + 2 * (kHeaderSize + kMaxPayload));
  std::thread sender([&] { p.Send(std::string_view(wire).substr(p.preloaded())); });
  std::string got;
  char buf[65536];
  while (got.size() < data.size()) {
    auto n = (*s)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    got.append(buf, *n);
  }
  sender.join();
  EXPECT_EQ(got, data);
}

// A peer that floods one stream nobody reads: reading waits for room only
// the stall time, then the flooded stream is shed (its data dropped, a FIN
// to the peer, its reader told) and reading goes on, so the other streams,
// the keepalive check and the session carry on.
TEST(Session, StreamNobodyReadsIsShedAndTheOthersGoOn) {
  Config cfg;
  cfg.max_receive_buffer = 64 * 1024;
  cfg.keepalive_interval = 50ms;
  cfg.keepalive_timeout = 300ms;
  cfg.stream_stall_timeout = 100ms;
  RawPeer p(cfg);
  p.Send(Frame(Cmd::kSyn, 1) + Frame(Cmd::kSyn, 3));
  auto stalled = p.session().Accept();
  auto live = p.session().Accept();
  ASSERT_TRUE(stalled && live);
  // Sixty times the receive buffer: Send returns only because the session
  // reads on once the stream is shed.
  std::thread flood([&] {
    std::string chunk(30000, 'f');
    for (int i = 0; i < 128; i++) p.Send(Frame(Cmd::kPsh, 1, chunk));
  });
  // The peer hears the stalled stream's FIN.
  auto fin = p.Next();
  EXPECT_EQ(fin.h.cmd, Cmd::kFin);
  EXPECT_EQ(fin.h.sid, 1u);
  flood.join();
  EXPECT_LE(p.session().Unread(), cfg.max_receive_buffer);
  EXPECT_EQ(p.session().Shed(), 1u);
  char buf[64];
  auto r = (*stalled)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrStreamShed)) << r.error().Text();
  EXPECT_FALSE((*stalled)->Write("x"));
  // The other stream is served as if nothing happened, both ways.
  for (int i = 0; i < 8; i++) {
    SCOPED_TRACE(i);
    p.Send(Frame(Cmd::kPsh, 3, "ping"));
    auto n = (*live)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    EXPECT_EQ(std::string_view(buf, *n), "ping");
    ASSERT_TRUE((*live)->Write("pong"));
    auto g = p.Next();
    EXPECT_EQ(g.h.sid, 3u);
    EXPECT_EQ(g.payload, "pong");
  }
  EXPECT_FALSE(p.session().IsClosed()) << p.session().Err().Text();
  EXPECT_EQ(p.session().Shed(), 1u) << "only the stream that fell behind is shed";
}

// Of several streams flooded together, only those nobody reads are shed: a
// stream whose reader keeps up never holds the most, so it loses nothing,
// and the unread data of all stays within the receive buffer.
TEST(Session, OnlyStreamsThatFallBehindAreShed) {
  Config cfg;
  cfg.stream_stall_timeout = 100ms;
  RawPeer p(cfg);
  constexpr int kStreams = 6;  // even places are read, odd ones are not
  std::string opens;
  for (int i = 0; i < kStreams; i++) opens += Frame(Cmd::kSyn, std::uint32_t(1 + 2 * i));
  p.Send(opens);
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; i++) {
    auto s = p.session().Accept();
    ASSERT_TRUE(s);
    streams.push_back(std::move(*s));
  }
  constexpr std::size_t kRounds = 32;
  const std::string chunk(30000, 'd');  // two fit one frame
  std::vector<std::thread> readers;
  std::atomic<std::size_t> got{0};
  for (int i = 0; i < kStreams; i += 2) {
    readers.emplace_back([&, i] {
      char buf[65536];
      std::size_t n = 0;
      while (n < kRounds * chunk.size()) {
        auto k = streams[std::size_t(i)]->Read(buf);
        if (!k) return;
        n += *k;
      }
      got += n;
    });
  }
  // Each round the unread streams get two chunks, first: whatever the
  // readers' pace, a read stream never holds more than an unread one.
  for (std::size_t round = 0; round < kRounds; round++) {
    std::string wire;
    for (int i = 1; i < kStreams; i += 2) wire += Frame(Cmd::kPsh, std::uint32_t(1 + 2 * i), chunk + chunk);
    for (int i = 0; i < kStreams; i += 2) wire += Frame(Cmd::kPsh, std::uint32_t(1 + 2 * i), chunk);
    p.Send(wire);
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(got.load(), kRounds * chunk.size() * (kStreams / 2)) << "a stream that was read lost data";
  // Nearly 6 MiB went to unread streams: past the 4 MiB buffer, so some were
  // shed.
  EXPECT_GE(p.session().Shed(), 1u);
  EXPECT_LE(p.session().Unread(), cfg.max_receive_buffer);
}

// A reader slower than the peer holds the peer back (every byte arrives)
// but is never shed while it reads, however long the link waits for it;
// nor is a stream with a few bytes nobody reads.
TEST(Session, SlowReaderIsNeverShed) {
  Config cfg;
  cfg.max_receive_buffer = 64 * 1024;
  cfg.stream_stall_timeout = 500ms;
  RawPeer p(cfg);
  p.Send(Frame(Cmd::kSyn, 1) + Frame(Cmd::kSyn, 3) + Frame(Cmd::kPsh, 3, "unread"));
  auto slow = p.session().Accept();
  auto idle = p.session().Accept();
  ASSERT_TRUE(slow && idle);
  constexpr std::size_t kTotal = 1 << 20;
  std::thread sender([&] {
    std::string chunk(32768, 's');
    for (std::size_t at = 0; at < kTotal; at += chunk.size()) p.Send(Frame(Cmd::kPsh, 1, chunk));
  });
  std::size_t got = 0;
  char buf[4096];
  while (got < kTotal) {
    auto n = (*slow)->Read(buf);
    ASSERT_TRUE(n) << n.error().Text();
    got += *n;
    std::this_thread::sleep_for(1ms);  // far slower than the peer
  }
  sender.join();
  EXPECT_EQ(p.session().Shed(), 0u);
  auto n = (*idle)->TryRead(buf);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(std::string_view(buf, *n), "unread");
}

// A peer that stops reading while one stream's writer fills the link:
// closing another stream returns without waiting for the link, and its FIN
// follows once the peer reads again, with every frame whole and in order.
TEST(Session, CloseNeverWaitsForAFullLink) {
  RawPeer p;
  p.Send(Frame(Cmd::kSyn, 1) + Frame(Cmd::kSyn, 3));
  auto writer = p.session().Accept();
  auto closer = p.session().Accept();
  ASSERT_TRUE(writer && closer);
  // Far more than the two socket buffers hold: the write blocks.
  const std::size_t total = 16u << 20;
  std::thread flood([&] { EXPECT_TRUE((*writer)->Write(std::string(total, 'w'))); });
  // Until the link is full: what waits for the peer stops growing.
  int last = -1, same = 0;
  for (int i = 0; i < 20000 && same < 20; i++) {
    int queued = 0;
    ASSERT_EQ(::ioctl(p.fd(), FIONREAD, &queued), 0);
    same = queued >= (64 << 10) && queued == last ? same + 1 : 0;
    last = queued;
    std::this_thread::sleep_for(1ms);
  }
  std::atomic<bool> closed{false};
  std::thread close([&] {
    (*closer)->Close();
    closed = true;
  });
  for (int i = 0; i < 4000 && !closed; i++) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(closed) << "Close waited for the link";
  std::size_t data = 0;
  bool fin = false;
  while (data < total || !fin) {
    auto g = p.Next();
    if (g.h.sid == 3) {
      EXPECT_EQ(g.h.cmd, Cmd::kFin);
      fin = true;
      continue;
    }
    ASSERT_EQ(g.h.sid, 1u);
    ASSERT_EQ(g.h.cmd, Cmd::kPsh);
    ASSERT_EQ(g.payload, std::string(g.payload.size(), 'w'));
    data += g.payload.size();
  }
  EXPECT_EQ(data, total);
  flood.join();
  close.join();
  EXPECT_FALSE(p.session().IsClosed()) << p.session().Err().Text();
}

// A stream with a sink: its data goes straight to the socket while that
// takes it; what it does not take waits as unread data, in order, and
// SendTo moves it on; the peer's FIN comes after the last byte.
TEST(Session, SinkTakesDataInOrderAndWhatItCannotTakeWaits) {
  RawPeer p;
  p.Send(Frame(Cmd::kSyn, 1));
  auto s = p.session().Accept();
  ASSERT_TRUE(s);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
  (*s)->SetSink(sv[0]);
  auto drain = [&](std::size_t want) {
    std::string got;
    char buf[65536];
    while (got.size() < want) {
      ssize_t n = ::recv(sv[1], buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, std::size_t(n));
        continue;
      }
      ::pollfd pf{sv[1], POLLIN, 0};
      ::poll(&pf, 1, 10);
      auto moved = (*s)->SendTo(sv[0]);  // what waits moves on as room comes
      EXPECT_TRUE(moved) << moved.error().Text();
    }
    return got;
  };
  p.Send(Frame(Cmd::kPsh, 1, "straight"));
  EXPECT_EQ(drain(8), "straight");
  EXPECT_EQ(p.session().Unread(), 0u);
  // Far more than the sink holds while nobody reads it: the rest waits.
  std::string want;
  std::string wire;
  for (int i = 0; i < 64; i++) {
    std::string chunk(30000, char('a' + i % 26));
    want += chunk;
    wire += Frame(Cmd::kPsh, 1, chunk);
  }
  wire += Frame(Cmd::kFin, 1);
  p.Send(wire);
  for (int i = 0; i < 4000 && p.session().Unread() == 0; i++) std::this_thread::sleep_for(1ms);
  EXPECT_GT(p.session().Unread(), 0u);
  EXPECT_EQ(drain(want.size()), want);
  EXPECT_EQ(p.session().Unread(), 0u);
  auto end = (*s)->SendTo(sv[0]);
  for (int i = 0; i < 4000 && end && *end == 0; i++) {
    std::this_thread::sleep_for(1ms);  // the FIN is read after the last data
    end = (*s)->SendTo(sv[0]);
  }
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), errors::ErrEOF)) << end.error().Text();
  // A sink that went away: the data waits and SendTo says why.
  p.Send(Frame(Cmd::kSyn, 3));
  auto t = p.session().Accept();
  ASSERT_TRUE(t);
  (*t)->SetSink(sv[0]);
  ::close(sv[1]);
  p.Send(Frame(Cmd::kPsh, 3, "lost?"));
  for (int i = 0; i < 4000 && p.session().Unread() == 0; i++) std::this_thread::sleep_for(1ms);
  auto gone = (*t)->SendTo(sv[0]);
  EXPECT_FALSE(gone);
  char buf[16];
  auto kept = (*t)->TryRead(buf);
  ASSERT_TRUE(kept);
  EXPECT_EQ(std::string_view(buf, *kept), "lost?");
  (*s)->Close();
  (*t)->Close();
  ::close(sv[0]);
}

// Streams nobody accepts past the backlog are refused with a FIN instead
// of stopping the connection's reading.
TEST(Session, StreamsPastTheAcceptBacklogAreRefused) {
  RawPeer p;
  const std::uint32_t opened = std::uint32_t(kAcceptBacklog) + 20;
  std::string opens;
  for (std::uint32_t i = 0; i < opened; i++) opens += Frame(Cmd::kSyn, 1 + 2 * i);
  p.Send(opens);
  std::set<std::uint32_t> refused;
  while (refused.size() < opened - kAcceptBacklog) {
    auto g = p.Next();
    ASSERT_EQ(g.h.cmd, Cmd::kFin);
    refused.insert(g.h.sid);
  }
  EXPECT_EQ(*refused.begin(), 1 + 2 * std::uint32_t(kAcceptBacklog));
  // The first stream is still served.
  auto s = p.session().Accept();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->id(), 1u);
  p.Send(Frame(Cmd::kPsh, 1, "hi"));
  char buf[4];
  auto n = (*s)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(buf, *n), "hi");
}

// A stream read without waiting says "nothing yet" until data comes, and
// its notification fires for data, the peer's FIN and the session's end.
TEST(Session, TryReadAndNotify) {
  RawPeer p;
  p.Send(Frame(Cmd::kSyn, 1));
  auto s = p.session().Accept();
  ASSERT_TRUE(s);
  std::mutex mu;
  std::condition_variable cv;
  int notes = 0;
  (*s)->SetNotify([&] {
    std::lock_guard lk(mu);
    ++notes;
    cv.notify_all();
  });
  auto wait_note = [&](int n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return notes >= n; });
  };
  char buf[8];
  auto none = (*s)->TryRead(buf);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  p.Send(Frame(Cmd::kPsh, 1, "abc"));
  wait_note(1);
  auto got = (*s)->TryRead(buf);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string_view(buf, *got), "abc");
  p.Send(Frame(Cmd::kFin, 1));
  wait_note(2);
  auto end = (*s)->TryRead(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(errors::Is(end.error(), errors::ErrEOF));
  // Set on a stream that has something to say, it fires at once.
  int at_once = 0;
  (*s)->SetNotify([&] { ++at_once; });
  EXPECT_EQ(at_once, 1);
  (*s)->SetNotify(nullptr);
}

TEST(Session, SilentPeerTimesOutAndKeepalivesAreSent) {
  Config cfg;
  cfg.keepalive_interval = 10ms;
  cfg.keepalive_timeout = 40ms;
  RawPeer p(cfg);
  auto g = p.Next(true);
  EXPECT_EQ(g.h.version, 1);
  EXPECT_EQ(g.h.cmd, Cmd::kNop);
  EXPECT_EQ(g.h.sid, 0u);
  EXPECT_EQ(g.h.length, 0);
  auto s = p.session().Accept();
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrKeepaliveTimeout)) << s.error().Text();
}

TEST(Session, ConfigIsVerified) {
  struct Case {
    const char* name;
    Config c;
  };
  Config v2;
  v2.version = 2;
  Config short_timeout;
  short_timeout.keepalive_timeout = 1s;
  Config big_frame;
  big_frame.max_frame_size = 65536;
  const Case cases[] = {{"version 2", v2}, {"timeout below interval", short_timeout}, {"frame too big", big_frame}};
  EXPECT_TRUE(VerifyConfig(Config{}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(VerifyConfig(c.c));
  }
}

}  // namespace
}  // namespace vormel::stream_mux
