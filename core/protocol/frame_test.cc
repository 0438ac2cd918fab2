/*
 * Tests length frames over in-memory streams, pipes and Unix socket pairs. They check the
 * single-call big-endian wire form, refusal of oversized frames right after the head, and how end
 * of stream maps to ErrEOF or ErrUnexpectedEOF. The Trickle reader records the room offered on
 * each read, so the tests can bound payload growth by the bytes that have actually arrived.
 */
#include "core/protocol/frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/protocol/pty_frame.h"

namespace vormel::protocol {
namespace {

// Owns both ends of a pipe. CloseWrite sets w to -1, so a later call and the destructor do not
// close it twice, and the reader then sees end of stream.
struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    CloseWrite();
    if (r >= 0) ::close(r);
  }
  // Asserts that a single write took every byte; the cases keep the data small enough for that.
  void Put(std::string_view s) { ASSERT_EQ(::write(w, s.data(), s.size()), ssize_t(s.size())); }
  void CloseWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
};

// Used where a writer thread and the reader run at once, as in the 16 MiB round trip, where a
// write cannot finish until the reader drains it.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~SocketPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

// Big-endian length head as WriteFrame builds it: Head(5) is 00 00 00 05.
std::string Head(std::uint32_t n) { return {char(n >> 24), char(n >> 16), char(n >> 8), char(n)}; }

TEST(WriteFrame, OneCallWithBigEndianHead) {
  StringWriter w;
  ASSERT_TRUE(WriteFrame(w, "hello"));
  // The embedded NULs need the explicit length; a plain C string would stop at the first zero.
  EXPECT_EQ(w.Data(), std::string("\0\0\0\5hello", 9));
  EXPECT_EQ(w.Calls(), 1);
  ASSERT_TRUE(WriteFrame(w, ""));
  EXPECT_EQ(w.Data().substr(9), std::string("\0\0\0\0", 4));
  EXPECT_EQ(w.Calls(), 2);
}

TEST(WriteFrame, RefusesOneByteOverMaxAndWritesNothing) {
  StringWriter w;
  std::string big(MaxFrame + 1, 'x');
  auto st = WriteFrame(w, big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrFrameTooLarge));
  // The suffix names the refused size: MaxFrame + 1 is 16777217.
  EXPECT_EQ(st.error().Text(), "protocol: frame exceeds MaxFrame: 16777217 bytes");
  EXPECT_EQ(w.Calls(), 0);
}

TEST(Frame, MaxFrameRoundTripsOverSocket) {
  SocketPair sp;
  std::string payload(MaxFrame, 'a');
  // Marking both ends catches a payload that came back shifted or cut.
  payload.front() = 'B';
  payload.back() = 'Z';
  std::thread writer([&] {
    FdWriter w(sp.a);
    EXPECT_TRUE(WriteFrame(w, payload));
  });
  FdReader r(sp.b);
  auto got = ReadFrameMax(r, MaxFrame);
  writer.join();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(*got == payload);
}

// One byte per write with a yield forces short reads, so heads and payloads are each built from
// many reads. The shutdown gives the fourth read end of stream instead of leaving it blocked.
TEST(ReadFrameMax, PartialReadsAssembleFrames) {
  SocketPair sp;
  std::string wire = Head(3) + "abc" + Head(0) + Head(2) + "xy";
  std::thread writer([&] {
    for (char c : wire) {
      ASSERT_EQ(::write(sp.a, &c, 1), 1);
      std::this_thread::yield();
    }
    ::shutdown(sp.a, SHUT_WR);
  });
  FdReader r(sp.b);
  auto f1 = ReadFrameMax(r, MaxFrame);
  auto f2 = ReadFrameMax(r, MaxFrame);
  auto f3 = ReadFrameMax(r, MaxFrame);
  auto end = ReadFrameMax(r, MaxFrame);
  writer.join();
  ASSERT_TRUE(f1 && f2 && f3);
  EXPECT_EQ(*f1, "abc");
  EXPECT_EQ(*f2, "");
  EXPECT_EQ(*f3, "xy");
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().SameAs(errors::ErrEOF));
}

// A cut head is unexpected. A complete head followed by no payload bytes is ErrEOF, because
// ReadGrowing got nothing. A cut payload is unexpected.
TEST(ReadFrameMax, EndsOfStream) {
  struct Case {
    const char* name;
    std::string wire;
    const errors::Error* want;
  } cases[] = {
      {"nothing", "", &errors::ErrEOF},
      {"two bytes of head", std::string("\0\0", 2), &errors::ErrUnexpectedEOF},
      {"head without payload", Head(5), &errors::ErrEOF},
      {"part of the payload", Head(5) + "ab", &errors::ErrUnexpectedEOF},
  };
  for (const auto& c : cases) {
    Pipe p;
    p.Put(c.wire);
    p.CloseWrite();
    FdReader r(p.r);
    auto got = ReadFrameMax(r, MaxFrame);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().SameAs(*c.want)) << c.name << ": " << got.error().Text();
  }
}

// The cases cover a max of 0, a max above MaxFrame (the message shows the clamped 16777216), and
// the largest 32-bit announcement.
TEST(ReadFrameMax, OversizeRefusedAfterHeadOnly) {
  struct Case {
    std::uint32_t announced, max;
    std::string text;
  } cases[] = {
      {9000, 8192, "protocol: frame exceeds MaxFrame: 9000 bytes (max 8192)"},
      {1, 0, "protocol: frame exceeds MaxFrame: 1 bytes (max 0)"},
      {MaxFrame + 1, 0xFFFFFFFFu, "protocol: frame exceeds MaxFrame: 16777217 bytes (max 16777216)"},
      {0xFFFFFFFFu, MaxFrame, "protocol: frame exceeds MaxFrame: 4294967295 bytes (max 16777216)"},
  };
  for (const auto& c : cases) {
    // The writer end stays open with no payload behind the head: a reader
    // that tried to read or size the payload would block or fail differently.
    Pipe p;
    p.Put(Head(c.announced) + "next");
    FdReader r(p.r);
    auto got = ReadFrameMax(r, c.max);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), ErrFrameTooLarge));
    EXPECT_EQ(got.error().Text(), c.text);
    char rest[4];
    // Reading "next" right after the refusal shows that only the 4 head bytes were taken.
    ASSERT_TRUE(ReadFull(r, rest));
    EXPECT_EQ(std::string_view(rest, 4), "next");
  }
}

// Hands out the wire in pieces of at most `piece` bytes and notes, for
// every read, how much room it was offered and how much had arrived before.
class Trickle final : public Reader {
 public:
  Trickle(std::string wire, std::size_t piece) : wire_(std::move(wire)), piece_(piece) {}
  // Offers are noted only for reads that return bytes; once the wire is used up, the read fails
  // with ErrEOF and nothing is noted.
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    if (pos_ >= wire_.size()) return errors::Fail(errors::ErrEOF);
    offered_.push_back({pos_, buf.size()});
    // No read returns more than piece bytes, so larger pieces reach the growth path in fewer
    // reads.
    std::size_t n = std::min({buf.size(), piece_, wire_.size() - pos_});
    std::memcpy(buf.data(), wire_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  struct Offer {
    std::size_t arrived, room;
  };
  const std::vector<Offer>& offered() const { return offered_; }

 private:
  std::string wire_;
  std::size_t piece_;
  std::size_t pos_ = 0;
  std::vector<Offer> offered_;
};

// A peer that announces a big frame and sends a little of it gets room for
// what it sent, not for what it announced; whole frames still arrive intact.
TEST(ReadFrameMax, RoomGrowsAsBytesArrive) {
  struct Case {
    const char* name;
    std::uint32_t announced;
    std::size_t sent, piece;
    bool pty = false;  // a PTY frame's head instead of a length frame's
  } cases[] = {
      {"16 MiB announced, one byte sent", MaxFrame, 1, 1},
      {"16 MiB announced, 300 KiB sent", MaxFrame, 300 << 10, 4096},
      {"1 MiB sent whole in big pieces", 1 << 20, 1 << 20, 1 << 20},
      {"small frame", 100, 100, 7},
      {"PTY frame: 16 MiB announced, one byte sent", MaxFrame, 1, 1, true},
      {"PTY frame: 1 MiB sent whole", 1 << 20, 1 << 20, 65536, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.sent, '\0');
    for (std::size_t i = 0; i < body.size(); i++) body[i] = char('a' + i % 26);
    // A PTY frame's head is one PTYInput byte and then the length head, so its payload starts 5
    // bytes in.
    const std::string head = c.pty ? char(PTYInput) + Head(c.announced) : Head(c.announced);
    Trickle r(head + body, c.piece);
    errors::Result<std::string> got = errors::Fail(errors::ErrEOF);
    if (c.pty) {
      auto f = ReadPTYFrame(r);
      got = f ? errors::Result<std::string>(f->payload) : errors::Fail(f.error());
    } else {
      got = ReadFrameMax(r, MaxFrame);
    }
    // When fewer bytes are sent than announced, the Trickle's end of stream lands inside the
    // payload.
    if (c.sent == c.announced) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_TRUE(*got == body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().SameAs(errors::ErrUnexpectedEOF)) << got.error().Text();
    }
    for (const auto& o : r.offered()) {
      // Reads of the head itself are skipped; only payload reads are bounded.
      if (o.arrived < head.size()) continue;
      // With 16 MiB announced and one byte sent, the one payload read is offered 64 KiB, not 16
      // MiB.
      EXPECT_LE(o.room, std::max(FirstRoom, o.arrived - head.size())) << "after " << o.arrived << " bytes";
    }
  }
}

// Bytes are appended after what the string held, exactly as many as asked,
// however they arrive; an end part-way leaves what did arrive.
TEST(ReadGrowing, AppendsExactlyWhatArrives) {
  struct Case {
    const char* name;
    std::size_t n, sent, piece;
  } cases[] = {
      {"one piece", 100, 100, 100},
      {"byte by byte", 300, 300, 1},
      {"past the first room in small pieces", (200 << 10) + 3, (200 << 10) + 3, 4093},
      {"past the first room in one read", 1 << 20, 1 << 20, 1 << 20},
      {"ends part-way", 300 << 10, 100 << 10, 65536},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.sent, '\0');
    for (std::size_t i = 0; i < body.size(); i++) body[i] = char('a' + i * 7 % 26);
    Trickle r(body, c.piece);
    // The "held" prefix checks that bytes are appended after what out held and that nothing before
    // them is overwritten.
    std::string out = "held";
    auto st = ReadGrowing(r, out, c.n);
    EXPECT_TRUE(out == "held" + body);
    if (c.sent == c.n) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().SameAs(errors::ErrUnexpectedEOF)) << st.error().Text();
    }
    // The wire has no head here, so arrived counts payload bytes directly.
    for (const auto& o : r.offered()) EXPECT_LE(o.room, std::max(FirstRoom, o.arrived)) << "after " << o.arrived;
  }
}

// A max of 0 still passes zero-length frames, since 0 is not over the limit; the second read
// checks that the stream stayed in step.
TEST(ReadFrameMax, ZeroMaxReadsEmptyFrames) {
  StringReader r(Head(0) + Head(0));
  auto a = ReadFrameMax(r, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "");
  EXPECT_TRUE(ReadFrameMax(r, 0));
}

// An errno failure from the descriptor passes through as it is and is not turned into an end of
// stream.
TEST(ReadFrameMax, ReadErrorsPassThrough) {
  Pipe p;
  FdReader r(p.w);  // reading the write end fails with EBADF
  auto got = ReadFrameMax(r, MaxFrame);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::IsErrno(got.error(), EBADF));
}

}  // namespace
}  // namespace vormel::protocol

namespace vormel::protocol {
namespace {

// With the peer closed, the test expects the write to fail with errno EPIPE.
TEST(FdWriter, HungUpSocketGivesEPIPE) {
  SocketPair sp;
  ::close(sp.b);
  // Set to -1 so the destructor does not close the descriptor again.
  sp.b = -1;
  FdWriter w(sp.a);
  auto st = WriteFrame(w, "x");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::IsErrno(st.error(), EPIPE));
}

// With the write end closed after two frames, both frames come back in order under a max of 16.
TEST(FdWriter, WritesToPipes) {
  Pipe p;
  FdWriter w(p.w);
  ASSERT_TRUE(WriteFrame(w, "abc"));
  ASSERT_TRUE(WriteFrame(w, "de"));
  p.CloseWrite();
  FdReader r(p.r);
  EXPECT_EQ(*ReadFrameMax(r, 16), "abc");
  EXPECT_EQ(*ReadFrameMax(r, 16), "de");
}

}  // namespace
}  // namespace vormel::protocol
