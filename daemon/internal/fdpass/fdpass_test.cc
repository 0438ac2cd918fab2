/*
 * Exercises descriptor passing over real socket pairs: round trips with zero, one and eight pipes,
 * refusals on both sides, end of stream, deadlines and split frames, and ReceivedRights on
 * hand-built control buffers. Receiving tests build messages with SendRaw, so counts and lengths
 * SendFiles would refuse still reach the receiver, and they compare open-descriptor counts to show
 * a refusal closes what arrived.
 */
#include "daemon/internal/fdpass/fdpass.h"
#include "core/testsupport/temp_dir.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vormel::fdpass {
namespace {

// Owns both ends of a socket pair and closes whichever end a test has not set to -1.
struct Pair {
  int a = -1, b = -1;
  Pair() {
    auto p = SocketpairCloexec();
    EXPECT_TRUE(p.has_value());
    a = p->first;
    b = p->second;
  }
  ~Pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

// Sends n descriptors (dups of a pipe end) with a hand-built message, so
// counts the sender refuses can still be put on the wire.
void SendRaw(int conn, int n, std::string_view bytes) {
  // Every slot is the same read end; the receiver gets its own copies, so closing the pipe here
  // leaves only what arrived open on the receiving side.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::vector<int> fds(static_cast<size_t>(n), p[0]);
  struct iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  struct msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  std::vector<char> control(n > 0 ? CMSG_SPACE(sizeof(int) * n) : 0);
  if (n > 0) {
    mh.msg_control = control.data();
    mh.msg_controllen = control.size();
    auto* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * n);
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * n);
  }
  // The whole byte string goes out in one sendmsg, so the test decides what the first receive can
  // see.
  ASSERT_EQ(::sendmsg(conn, &mh, 0), static_cast<ssize_t>(bytes.size()));
  ::close(p[0]);
  ::close(p[1]);
}

TEST(FdPass, FilesAndPayloadTravelCloseOnExec) {
  struct Case {
    const char* name;
    int files;
    size_t payload;
  };
  // Eight descriptors and MaxPayload bytes are the largest frame SendFiles accepts.
  const Case cases[] = {{"none and empty", 0, 0}, {"one", 1, 5}, {"eight and the largest payload", 8, MaxPayload}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair s;
    std::vector<int> fds;
    std::vector<int> pipes;
    for (int i = 0; i < c.files; ++i) {
      int p[2];
      ASSERT_EQ(::pipe(p), 0);
      fds.push_back(p[1]);
      pipes.push_back(p[0]);
    }
    std::string payload(c.payload, 'x');
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    errors::Status sent;
    // The sender runs on its own thread so a send that fills the socket buffer is drained by
    // RecvFiles on this one.
    std::thread sender([&] { sent = SendFiles(s.a, fds, payload); });
    auto m = RecvFiles(s.b, c.files);
    sender.join();
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
    ASSERT_TRUE(m.has_value()) << m.error().Text();
    EXPECT_EQ(m->payload, payload);
    ASSERT_EQ(m->files.size(), static_cast<size_t>(c.files));
    for (int i = 0; i < c.files; ++i) {
      EXPECT_EQ(m->files[i].name(), "fdpass-received");
      // FD_CLOEXEC must already be set on arrival.
      EXPECT_TRUE(::fcntl(m->files[i].fd(), F_GETFD) & FD_CLOEXEC);
      // The received descriptor is the same pipe: what goes in comes out.
      ASSERT_EQ(::write(m->files[i].fd(), "k", 1), 1);
      char ch = 0;
      ASSERT_EQ(::read(pipes[i], &ch, 1), 1);
      EXPECT_EQ(ch, 'k');
    }
    for (int fd : fds) ::close(fd);
    for (int fd : pipes) ::close(fd);
  }
}

TEST(FdPass, SendRefusesOutOfBounds) {
  struct Case {
    const char* name;
    int files;
    size_t payload;
    const char* text;
  };
  const Case cases[] = {
      {"nine files", 9, 0, "fdpass: payload out of bounds: 9 descriptors and 0 bytes, max 8 and 65536"},
      {"payload too large", 0, MaxPayload + 1,
       "fdpass: payload out of bounds: 0 descriptors and 65537 bytes, max 8 and 65536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair s;
    // The descriptor values are never examined: the bounds check refuses first.
    std::vector<int> fds(static_cast<size_t>(c.files), 0);
    auto r = SendFiles(s.a, fds, std::string(c.payload, 'a'));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(errors::Is(r.error(), ErrPayloadOutOfBounds));
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // A negative connection is refused before the bounds check.
  EXPECT_EQ(SendFiles(-1, {}, "").error().Text(), "fdpass: send: nil connection");
}

TEST(FdPass, ReceiveRefusesWrongCountsAndClosesWhatCame) {
  struct Case {
    const char* name;
    int sent;
    std::string bytes;
    const char* text;
    const errors::Error* is;
  };
  // A zero length header: the frame is well formed apart from its descriptor count.
  const std::string empty_msg("\0\0\0\0", 4);
  // RecvFiles(…, 2) leaves room for three descriptors: one or three arrive whole and are counted,
  // four overflow and show as truncated control data; "\0\1\0\1" declares 65537 bytes, one past
  // MaxPayload.
  const Case cases[] = {
      {"one of two", 1, empty_msg, "fdpass: wrong descriptor count: the message carried 1, want exactly 2",
       &ErrWrongDescriptorCount},
      {"three of two", 3, empty_msg, "fdpass: wrong descriptor count: the message carried 3, want exactly 2",
       &ErrWrongDescriptorCount},
      {"four of two", 4, empty_msg, "fdpass: control message truncated", &ErrControlTruncated},
      {"declared too long", 2, std::string("\0\1\0\1", 4),
       "fdpass: payload out of bounds: declared 65537 bytes, max 65536", &ErrPayloadOutOfBounds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair s;
    // Counted before SendRaw, so every descriptor that arrived must have been closed again by the
    // refusal.
    int before = testsupport::OpenFdCount();
    SendRaw(s.a, c.sent, c.bytes);
    auto m = RecvFiles(s.b, 2);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Text(), c.text);
    EXPECT_TRUE(errors::Is(m.error(), *c.is));
    EXPECT_EQ(testsupport::OpenFdCount(), before);
  }
}

// With the peer closed, the error must be errors::ErrEOF itself, which SameAs checks, not a
// wrapped copy.
TEST(FdPass, ReceiveAfterPeerClosedIsPlainEOF) {
  Pair s;
  ::close(s.a);
  s.a = -1;
  auto m = RecvFiles(s.b, 0);
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().SameAs(errors::ErrEOF));
}

TEST(FdPass, LengthAndPayloadArrivingLaterAreReadExactly) {
  Pair s;
  // The first receive carries the descriptor and two header bytes; the rest
  // and a second message follow. Only the first message is consumed.
  SendRaw(s.a, 1, std::string("\0\0", 2));
  // The last two header bytes (length 3), the payload "abc", then a second frame of length 1
  // carrying "z".
  ASSERT_EQ(::write(s.a, std::string("\0\3abc\0\0\0\1z", 11).data(), 11), 11);
  auto m = RecvFiles(s.b, 1);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->payload, "abc");
  // The first receive left the second frame's bytes in the socket, so they are read whole here.
  auto second = RecvFiles(s.b, 0);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(second->payload, "z");
}

TEST(FdPass, ReceiveHonoursDeadline) {
  Pair s;
  // Nothing is ever sent, so the 20 ms deadline must end the wait.
  auto m = RecvFiles(s.b, 0, After(std::chrono::milliseconds(20)));
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(errors::Is(m.error(), ErrDeadline));
}

TEST(FdPass, ReceivedRightsSkipsGarbage) {
  EXPECT_TRUE(ReceivedRights({}).empty());
  // Seven bytes are fewer than a cmsghdr, so nothing is parsed.
  std::vector<char> junk(7, '\x7f');
  EXPECT_TRUE(ReceivedRights(junk).empty());
}

// A rights header whose length runs past the buffer (as a truncated message
// or a made-up buffer has) yields only the descriptors the buffer holds.
TEST(FdPass, ReceivedRightsStayInTheBuffer) {
  struct Case {
    const char* name;
    std::size_t claimed;  // descriptors the header's length names
    std::size_t held;     // descriptors the buffer holds after the header
    std::size_t want;
  };
  const Case cases[] = {
      {"exact", 2, 2, 2},
      {"length past the end", 1000, 1, 1},
      {"length past the end, nothing held", 1000, 0, 0},
      {"fewer claimed than held", 1, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The buffer holds `held` descriptors after the header while cmsg_len claims `claimed`, so
    // results must be bounded by the buffer.
    std::vector<char> buf(CMSG_LEN(0) + c.held * sizeof(int));
    cmsghdr h{};
    h.cmsg_len = CMSG_LEN(c.claimed * sizeof(int));
    h.cmsg_level = SOL_SOCKET;
    h.cmsg_type = SCM_RIGHTS;
    std::memcpy(buf.data(), &h, sizeof(h));
    for (std::size_t i = 0; i < c.held; i++) {
      // Numbers that are never opened, only read back, so the order of the results can be checked.
      const int fd = int(40 + i);
      std::memcpy(buf.data() + CMSG_LEN(0) + i * sizeof(int), &fd, sizeof(int));
    }
    const std::vector<int> got = ReceivedRights(buf);
    ASSERT_EQ(got.size(), c.want);
    for (std::size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], int(40 + i));
  }
}

}  // namespace
}  // namespace vormel::fdpass
