/*
 * Tests the hand-off of a client connection from the root to a child over a Unix control socket.
 * Encode and DecodeHandoff turn a Handoff into a bounded record and back. SendConn sends that
 * record with the client's descriptor, and RecvConn takes both and answers with a one-byte
 * receipt, even when it refuses the message. SignalReady writes the child's ready byte. Relay
 * copies between a stream and a session socket pair in both directions. Socketpairs and pipes in
 * one process let each side's bytes be read back directly.
 */
#include "daemon/internal/childproc/handoff.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/childproc/testing.h"

namespace vormel::childproc {
namespace {

using testing::Pair;
using testing::ReadToEnd;
using testing::SocketStream;

// Owns both ends of a close-on-exec stream socketpair. A test that closes an end itself sets that
// field to -1, so the destructor does not close the number a second time.
struct SockPair {
  int a = -1, b = -1;
  SockPair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a = sv[0];
    b = sv[1];
  }
  ~SockPair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

// A zero timeout makes poll answer at once whether data is waiting, without blocking the test.
bool Readable(int fd) {
  struct pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(Handoff, RecordRoundTrips) {
  struct Case {
    const char* name;
    Handoff in;
    std::string ip_out;
  };
  const std::string ip255(255, '7');
  // Only ClientIP changes on the way through: unprintable bytes are dropped, 255 bytes survive
  // whole and 256 bytes decode as empty. Replay, uid and pid come back unchanged, even in the
  // largest case with every field set.
  const Case cases[] = {
      {"local with peer", {"hello-bytes", "", 1001, true, 4242, true}, ""},
      {"gateway ip", {"r", "10.1.2.3", 0, false, 0, false}, "10.1.2.3"},
      {"unprintable dropped", {"", std::string("10.1.2.3\n\0", 10), 0, false, 0, false}, "10.1.2.3"},
      {"255 bytes whole", {"", ip255, 0, false, 0, false}, ip255},
      {"256 bytes become empty", {"", std::string(256, '8'), 0, false, 0, false}, ""},
      {"largest replay", {std::string(MaxReplay, 'z'), ip255, 7, true, 9, true}, ip255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = Encode(c.in);
    EXPECT_LE(rec.size(), MaxHandoffPayload);
    auto out = DecodeHandoff(rec);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    Handoff want = c.in;
    want.ClientIP = c.ip_out;
    EXPECT_EQ(*out, want);
  }
  // No uid: a zero flag and four zero bytes are still written.
  EXPECT_EQ(Encode({"", "", 0, false, 0, false}), std::string(12, '\0'));
}

TEST(Handoff, DecodeRefusesShortRecords) {
  struct Case {
    const char* name;
    std::string rec;
    std::string text;
  };
  // Each record stops before a header the decoder needs, and the expected text reports what was
  // left. For example, 3 bytes remain where the 5-byte peer-uid header belongs.
  const Case cases[] = {
      {"empty", "", "childproc: handoff: 0-byte payload is shorter than the address header"},
      {"address past the end", std::string("\0\5abc", 5),
       "childproc: handoff: declared a 5-byte address in 3 remaining bytes"},
      {"no uid header", std::string("\0\0\1\0\0", 5),
       "childproc: handoff: 3-byte payload is shorter than the peer-uid header"},
      {"no pid header", std::string("\0\0\1\0\0\0\5\1\0", 9),
       "childproc: handoff: 2-byte payload is shorter than the peer-pid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = DecodeHandoff(c.rec);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().Text(), c.text);
  }
  // Any non-zero flag byte is true.
  auto h = DecodeHandoff(std::string("\0\0\2\0\0\0\5\2\0\0\0\6", 12));
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->HasPeerUID);
  EXPECT_TRUE(h->HasPeerPID);
  EXPECT_EQ(h->PeerUID, 5u);
  EXPECT_EQ(h->PeerPID, 6u);
}

TEST(Handoff, ConnectionTravelsWithItsRecordAndAReceipt) {
  SockPair ctl, client;
  Handoff h{std::string(MaxReplay, 'q'), "192.0.2.1", 1000, true, 77, true};
  // SendConn returns before RecvConn has even run, so it does not wait for the receipt;
  // Registry::Deliver awaits it separately.
  ASSERT_TRUE(SendConn(ctl.a, client.b, h).has_value());
  auto r = RecvConn(ctl.b);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->handoff, h);
  EXPECT_EQ(r->conn.name(), "vormeld-handoff");
  // The received copy must be close-on-exec, so programs the child later starts do not inherit the
  // client's connection.
  EXPECT_TRUE(::fcntl(r->conn.fd(), F_GETFD) & FD_CLOEXEC);
  // The receipt is one zero byte.
  char receipt = 1;
  ASSERT_EQ(::read(ctl.a, &receipt, 1), 1);
  EXPECT_EQ(receipt, 0);
  // The received descriptor is the client's connection.
  ASSERT_EQ(::write(client.a, "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(::read(r->conn.fd(), buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
}

TEST(Handoff, OversizedReplayIsRefusedBeforeAnythingIsWritten) {
  SockPair ctl, client;
  auto s = SendConn(ctl.a, client.b, Handoff{std::string(MaxReplay + 1, 'q')});
  ASSERT_FALSE(s.has_value());
  // By this text the limit is 8196 bytes. The refusal is not ErrControlChannel, so
  // Registry::Deliver keeps the child registered, and nothing reaches the peer.
  EXPECT_EQ(s.error().Text(), "childproc: handoff: replay is 8197 bytes, max 8196");
  EXPECT_FALSE(errors::Is(s.error(), ErrControlChannel));
  EXPECT_FALSE(Readable(ctl.b));
}

TEST(Handoff, SendOnDeadControlSocketIsAControlChannelFailure) {
  SockPair ctl, client;
  ::close(ctl.b);
  ctl.b = -1;
  // A send to a closed peer must be ErrControlChannel, the one error class on which Registry
  // evicts a child.
  auto s = SendConn(ctl.a, client.b, Handoff{});
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errors::Is(s.error(), ErrControlChannel)) << s.error().Text();
}

// Puts a raw message on the control socket with n descriptors.
void SendRaw(int ctl, int n, std::string_view bytes) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int fds[2] = {p[0], p[1]};
  struct iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  struct msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  // The buffer has room for two descriptors, so n may be 0, 1 or 2. With 0, no control data is
  // attached.
  alignas(struct cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  if (n > 0) {
    mh.msg_control = control;
    mh.msg_controllen = CMSG_SPACE(sizeof(int) * n);
    auto* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * n);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * n);
  }
  // Once sent, the passed descriptors also exist on the receiving side, so closing the pipe here
  // leaves only those copies for OpenFdCount to track.
  ASSERT_EQ(::sendmsg(ctl, &mh, 0), static_cast<ssize_t>(bytes.size()));
  ::close(p[0]);
  ::close(p[1]);
}

// Big-endian four-byte length, e.g. Len(12) gives the bytes 0, 0, 0, 12.
std::string Len(std::uint32_t l) {
  return std::string{static_cast<char>(l >> 24), static_cast<char>(l >> 16), static_cast<char>(l >> 8),
                     static_cast<char>(l)};
}

TEST(Handoff, ReceiveRefusesBadMessagesAfterTheReceipt) {
  struct Case {
    const char* name;
    int fds;
    std::string bytes;
    std::string text;
  };
  const std::string rec = Encode(Handoff{"abc"});
  // Every refusal still sends the receipt and leaves the descriptor count as before, so RecvConn
  // closes whatever descriptors came with a bad message. 8463 is the largest payload the decoder
  // accepts.
  const Case cases[] = {
      {"no descriptor", 0, Len(static_cast<std::uint32_t>(rec.size())) + rec,
       "childproc: handoff: message carried 0 descriptors, want exactly 1"},
      {"two descriptors", 2, Len(static_cast<std::uint32_t>(rec.size())) + rec,
       "childproc: handoff: message carried 2 descriptors, want exactly 1"},
      {"length header cut", 1, std::string("\0\0\0", 3),
       "childproc: handoff: 3-byte message is shorter than the length header"},
      {"declared too long", 1, Len(8464), "childproc: handoff: declared a payload of 8464 bytes, max 8463"},
      {"more than declared", 1, Len(12) + std::string(14, '\0'),
       "childproc: handoff: message carried 14 bytes after a 12-byte declaration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SockPair ctl;
    int before = testsupport::OpenFdCount();
    SendRaw(ctl.a, c.fds, c.bytes);
    auto r = RecvConn(ctl.b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.text);
    char receipt = 1;
    EXPECT_EQ(::read(ctl.a, &receipt, 1), 1);
    EXPECT_EQ(testsupport::OpenFdCount(), before);
  }
}

TEST(Handoff, RecordArrivingInPiecesIsCompleted) {
  SockPair ctl;
  const std::string rec = Encode(Handoff{"the replay", "1.2.3.4"});
  const std::string msg = Len(static_cast<std::uint32_t>(rec.size())) + rec;
  // Only six bytes travel with the descriptor. The rest arrive 20 ms later as plain data, and
  // RecvConn must keep reading until the declared length is complete.
  SendRaw(ctl.a, 1, msg.substr(0, 6));
  std::thread rest([&] {
    ::usleep(20000);
    ASSERT_EQ(::write(ctl.a, msg.data() + 6, msg.size() - 6), static_cast<ssize_t>(msg.size() - 6));
  });
  auto r = RecvConn(ctl.b);
  rest.join();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->handoff.Replay, "the replay");
  EXPECT_EQ(r->handoff.ClientIP, "1.2.3.4");
}

TEST(Handoff, ClosedParentIsPlainEOF) {
  SockPair ctl;
  ::close(ctl.a);
  ctl.a = -1;
  auto r = RecvConn(ctl.b);
  ASSERT_FALSE(r.has_value());
  // A closed parent is errors::ErrEOF itself, not a wrapped read failure.
  EXPECT_TRUE(r.error().SameAs(errors::ErrEOF));
}

TEST(Handoff, ReadyByte) {
  SockPair ctl;
  ASSERT_TRUE(SignalReady(ctl.b).has_value());
  char b = 0;
  ASSERT_EQ(::read(ctl.a, &b, 1), 1);
  EXPECT_EQ(b, 'R');
}

TEST(Relay, HalfCloseReachesTheChildWhileItCanStillAnswer) {
  SockPair client;  // a: the remote client, b: the stream's transport
  SocketStream stream(client.b);
  client.b = -1;
  auto pair = SessionSocketPair();
  ASSERT_TRUE(pair.has_value());
  int child_end = pair->second.Release();
  errors::Status result;
  std::thread relay([&] { result = Relay(context::Background(), stream, std::move(pair->first)); });
  ASSERT_EQ(::write(client.a, "ping", 4), 4);
  ::shutdown(client.a, SHUT_WR);
  EXPECT_EQ(ReadToEnd(child_end), "ping");      // the child sees the end of input
  ASSERT_EQ(::write(child_end, "pong", 4), 4);  // and can still write back
  ::close(child_end);
  // The client reads to its end only once the relay has passed on the child's close.
  EXPECT_EQ(ReadToEnd(client.a), "pong");
  relay.join();
  EXPECT_TRUE(result.has_value()) << result.error().Text();
}

TEST(Relay, CancelEndsWithoutError) {
  SockPair client;
  SocketStream stream(client.b);
  client.b = -1;
  auto pair = SessionSocketPair();
  ASSERT_TRUE(pair.has_value());
  auto [ctx, cancel] = context::WithCancel(context::Background());
  errors::Status result;
  std::thread relay([&] { result = Relay(ctx, stream, std::move(pair->first)); });
  ::usleep(10000);
  // Cancelling returns success and closes the relay's end of the session pair, so the child's end
  // reads nothing, then end of file.
  cancel();
  relay.join();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(ReadToEnd(pair->second.fd()), "");
}

}  // namespace
}  // namespace vormel::childproc
