/*
 * Carries connections from the root parent to an account's child over a control socket. Encode and
 * DecodeHandoff define the record, SendConn sends it behind a 4-byte big-endian length in a
 * sendmsg that also passes the descriptor, and RecvConn takes it back and answers with a receipt
 * byte. SessionSocketPair and Relay serve streams without a descriptor: the child is handed one
 * end of a socket pair, and Relay copies between the stream and the root's end on two threads
 * until both directions end. The three timeouts are process-wide and read at each call.
 */
#include "daemon/internal/childproc/handoff.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/core.h>

namespace vormel::childproc {

// Tests assign readyTimeout directly to change the start wait per case.
std::chrono::nanoseconds readyTimeout = std::chrono::seconds(10);
std::chrono::nanoseconds receiptTimeout = std::chrono::seconds(2);
std::chrono::nanoseconds handoffWriteTimeout = std::chrono::seconds(30);

const errors::Error ErrControlChannel = errors::New("control channel");
const errors::Error ErrUnsupported = errors::New("operation not supported");

// Relay answers this default by closing the whole stream once the child's side has ended.
errors::Status Stream::CloseWrite() { return errors::Fail(ErrUnsupported); }

namespace {

void PutU16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Big-endian, like PutU16 and GetU32, so both sides agree byte for byte whatever the host order.
void PutU32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::uint32_t GetU32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

}  // namespace

// Layout: a 2-byte IP length, the IP, a uid flag byte and 4-byte uid, a pid flag byte and 4-byte
// pid, then the replay to the end; those give the 12 fixed bytes. Example: an empty IP and replay
// "REPLAY" give 2+0+5+5+6 = 18 bytes.
std::string Encode(const Handoff& h) {
  std::string ip;
  for (char c : h.ClientIP) {
    if (c >= 0x20 && c <= 0x7e) ip.push_back(c);
  }
  // Clearing rather than cutting keeps the 16-bit length within MaxClientIP and never sends a
  // partial address.
  if (ip.size() > MaxClientIP) ip.clear();
  std::string out;
  out.reserve(12 + ip.size() + h.Replay.size());
  PutU16(out, static_cast<std::uint16_t>(ip.size()));
  out += ip;
  out.push_back(h.HasPeerUID ? 1 : 0);
  PutU32(out, h.PeerUID);
  out.push_back(h.HasPeerPID ? 1 : 0);
  PutU32(out, h.PeerPID);
  out += h.Replay;
  return out;
}

// Each header is checked against the bytes still left before it is read, so a short or
// inconsistent record fails with a message naming the missing part. Whatever follows the pid is
// the replay, which has no length of its own.
errors::Result<Handoff> DecodeHandoff(std::string_view rec) {
  if (rec.size() < 2) {
    return errors::Fail(
        errors::New(fmt::format("childproc: handoff: {}-byte payload is shorter than the address header", rec.size())));
  }
  auto b = reinterpret_cast<const unsigned char*>(rec.data());
  std::size_t a = (std::size_t{b[0]} << 8) | b[1];
  rec.remove_prefix(2);
  // Example: a header declaring 300 with 20 bytes remaining fails here instead of reading past the
  // end.
  if (a > rec.size()) {
    return errors::Fail(errors::New(
        fmt::format("childproc: handoff: declared a {}-byte address in {} remaining bytes", a, rec.size())));
  }
  Handoff h;
  h.ClientIP = std::string(rec.substr(0, a));
  rec.remove_prefix(a);
  if (rec.size() < 5) {
    return errors::Fail(errors::New(
        fmt::format("childproc: handoff: {}-byte payload is shorter than the peer-uid header", rec.size())));
  }
  h.HasPeerUID = rec[0] != 0;
  h.PeerUID = GetU32(rec.data() + 1);
  rec.remove_prefix(5);
  if (rec.size() < 5) {
    return errors::Fail(errors::New(
        fmt::format("childproc: handoff: {}-byte payload is shorter than the peer-pid header", rec.size())));
  }
  h.HasPeerPID = rec[0] != 0;
  h.PeerPID = GetU32(rec.data() + 1);
  rec.remove_prefix(5);
  h.Replay = std::string(rec);
  return h;
}

errors::Status SignalReady(int ctl) {
  const char r = ReadyByte;
  if (auto w = fdpass::WriteAll(ctl, std::string_view(&r, 1), fdpass::After(readyTimeout)); !w) {
    return errors::Fail(errors::Wrap("childproc: signal ready", w.error()));
  }
  return errors::Ok();
}

errors::Status SendConn(int ctl, int conn, const Handoff& h) {
  if (ctl < 0 || conn < 0) return errors::Fail(errors::New("childproc: handoff: nil connection"));
  // Checked before encoding so the whole message never exceeds RecvConn's fixed buffer of 4 +
  // MaxHandoffPayload bytes, given that Encode caps the IP at MaxClientIP.
  if (h.Replay.size() > MaxReplay) {
    return errors::Fail(
        errors::New(fmt::format("childproc: handoff: replay is {} bytes, max {}", h.Replay.size(), MaxReplay)));
  }
  std::string rec = Encode(h);
  std::string msg;
  msg.reserve(4 + rec.size());
  PutU32(msg, static_cast<std::uint32_t>(rec.size()));
  msg += rec;
  // One deadline covers both the sendmsg and any remainder written afterwards.
  auto deadline = fdpass::After(handoffWriteTimeout);

  struct iovec iov{msg.data(), msg.size()};
  struct msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  // Room for exactly one descriptor, passed as SCM_RIGHTS alongside the first bytes of the
  // message.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  struct cmsghdr* c = CMSG_FIRSTHDR(&mh);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &conn, sizeof(int));
  ssize_t n;
  for (;;) {
    // A non-blocking send after a POLLOUT wait lets the deadline bound a full socket buffer. EINTR
    // and EAGAIN go back to waiting.
    if (auto w = fdpass::WaitFd(ctl, POLLOUT, deadline); !w) {
      return errors::Fail(errors::WrapAll(
          fmt::format("childproc: handoff: sendmsg: {}: {}", ErrControlChannel.Text(), w.error().Text()),
          {ErrControlChannel, w.error()}));
    }
    n = ::sendmsg(ctl, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  if (n < 0) {
    errors::Error e = errors::FromErrno(errno);
    // These errors are wrapped without ErrControlChannel, so a caller testing for it does not
    // treat the child as gone.
    if (errno == EBADF || errno == ENOTSOCK) {
      // The connection handed over is not usable; the control socket is fine.
      return errors::Fail(errors::Wrap("childproc: handoff: control", e));
    }
    return errors::Fail(
        errors::WrapAll(fmt::format("childproc: handoff: sendmsg: {}: {}", ErrControlChannel.Text(), e.Text()),
                        {ErrControlChannel, e}));
  }
  // A partial send has already delivered the descriptor with its first bytes. The rest goes as
  // plain data, which ReadHandoffPayload reads to complete the record.
  if (static_cast<std::size_t>(n) < msg.size()) {
    if (auto w = fdpass::WriteAll(ctl, std::string_view(msg).substr(static_cast<std::size_t>(n)), deadline); !w) {
      return errors::Fail(errors::WrapAll(fmt::format("childproc: handoff: {}: wrote {} of {} bytes: {}",
                                                      ErrControlChannel.Text(), n, msg.size(), w.error().Text()),
                                          {ErrControlChannel, w.error()}));
    }
  }
  return errors::Ok();
}

namespace {

// n is what the first recvmsg returned, length prefix included. Example: a declared length of 18
// with n of 10 leaves 6 record bytes in buf, and 12 more are read from ctl. A first message
// holding more than the declared bytes is rejected.
errors::Result<Handoff> ReadHandoffPayload(int ctl, const char* buf, std::size_t n) {
  if (n < 4) {
    return errors::Fail(
        errors::New(fmt::format("childproc: handoff: {}-byte message is shorter than the length header", n)));
  }
  std::uint32_t l = GetU32(buf);
  if (l > MaxHandoffPayload) {
    return errors::Fail(
        errors::New(fmt::format("childproc: handoff: declared a payload of {} bytes, max {}", l, MaxHandoffPayload)));
  }
  if (n - 4 > l) {
    return errors::Fail(
        errors::New(fmt::format("childproc: handoff: message carried {} bytes after a {}-byte declaration", n - 4, l)));
  }
  std::string rec(buf + 4, n - 4);
  if (rec.size() < l) {
    std::string rest(l - rec.size(), '\0');
    if (auto r = fdpass::ReadFull(ctl, rest); !r) {
      return errors::Fail(errors::Wrap("childproc: handoff: read payload", r.error()));
    }
    rec += rest;
  }
  return DecodeHandoff(rec);
}

}  // namespace

errors::Result<Received> RecvConn(int ctl) {
  if (ctl < 0) return errors::Fail(errors::New("childproc: handoff: nil control channel"));
  // Sized for the largest message SendConn allows, so one recvmsg normally takes it whole.
  std::vector<char> buf(4 + MaxHandoffPayload);
  // Space for two descriptors lets an extra one arrive, be counted and be closed, instead of only
  // showing as truncation.
  alignas(struct cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  auto r = fdpass::RecvMsgCloexec(ctl, buf, control);
  if (!r) return errors::Fail(errors::Wrap("childproc: handoff: recvmsg", r.error()));
  // Zero bytes with no control data means the parent closed the socket.
  if (r->n == 0 && r->oobn == 0) return errors::Fail(errors::ErrEOF);
  // The receipt goes out before the message is judged, so the parent can let
  // go of its copy as soon as this process holds one.
  const char receipt = 0;
  (void)fdpass::WriteAll(ctl, std::string_view(&receipt, 1), fdpass::After(receiptTimeout));
  // Every received descriptor is collected so that each error path below can close them all.
  std::vector<int> fds = fdpass::ReceivedRights(std::span<const char>(control, r->oobn));
  auto close_all = [&] {
    for (int fd : fds) ::close(fd);
  };
  if (r->flags & MSG_CTRUNC) {
    close_all();
    return errors::Fail(errors::New("childproc: handoff: control message truncated"));
  }
  if (fds.size() != 1) {
    close_all();
    return errors::Fail(
        errors::New(fmt::format("childproc: handoff: message carried {} descriptors, want exactly 1", fds.size())));
  }
  // From here conn holds the descriptor, and a payload error below returns without calling
  // close_all.
  fdpass::File conn(fds[0], "vormeld-handoff");
  auto h = ReadHandoffPayload(ctl, buf.data(), r->n);
  if (!h) return errors::Fail(h.error());
  return Received{std::move(conn), std::move(*h)};
}

errors::Result<std::pair<fdpass::File, fdpass::File>> SessionSocketPair() {
  auto p = fdpass::SocketpairCloexec();
  if (!p) return errors::Fail(p.error());
  return std::pair<fdpass::File, fdpass::File>{fdpass::File(p->first, "childproc-parent-ctl"),
                                               fdpass::File(p->second, "childproc-session")};
}

namespace {

// These are the errors expected when the other side has already gone, or no error at all; Relay
// does not report them.
bool BenignCloseError(const errors::Error& e) {
  return !e || errors::Is(e, errors::ErrClosed) || errors::IsErrno(e, EPIPE) || errors::IsErrno(e, EBADF) ||
         errors::IsErrno(e, ENOTCONN);
}

}  // namespace

// Each copy thread reports its result once and bumps done_fd. The calling thread waits until two
// results are in or the context ends, then joins both threads before returning.
errors::Status Relay(const context::Context& ctx, Stream& stream, fdpass::File root_end) {
  const int fd = root_end.fd();
  std::once_flag closed;
  // Shutting the socket down (not closing it) wakes a copy blocked on it
  // without letting the descriptor number be reused under it.
  auto close_both = [&] {
    std::call_once(closed, [&] {
      (void)stream.Close();
      ::shutdown(fd, SHUT_RDWR);
    });
  };
  // If eventfd fails, done_fd is -1 and the wait loop polls every 10 ms instead of blocking.
  int done_fd = ::eventfd(0, EFD_CLOEXEC);
  std::mutex mu;
  std::vector<errors::Error> results;  // in the order the copies finished
  auto report = [&](errors::Error e) {
    std::lock_guard<std::mutex> l(mu);
    results.push_back(std::move(e));
    std::uint64_t one = 1;
    if (done_fd >= 0) (void)::write(done_fd, &one, sizeof one);
  };

  std::thread to_child([&] {
    std::vector<char> buf(32 * 1024);
    errors::Error err;
    for (;;) {
      auto n = stream.Read(buf);
      if (!n) {
        // EOF from the stream is a clean end, not an error.
        if (!errors::Is(n.error(), errors::ErrEOF)) err = n.error();
        break;
      }
      if (auto w = fdpass::WriteAll(fd, std::string_view(buf.data(), *n)); !w) {
        err = w.error();
        break;
      }
    }
    // On a clean end only the write half of the socket is shut, so the child sees EOF while its
    // replies can still come back through to_client.
    if (err) {
      close_both();
    } else {
      ::shutdown(fd, SHUT_WR);
    }
    report(err);
  });
  std::thread to_client([&] {
    std::vector<char> buf(32 * 1024);
    errors::Error err;
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errors::FromErrno(errno);
        break;
      }
      if (n == 0) break;
      if (auto w = stream.Write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) {
        err = w.error();
        break;
      }
    }
    // A failure ends both directions. A clean EOF from the child passes on as a half-close, or as
    // a full Close for a stream that cannot half-close.
    if (err) {
      close_both();
    } else if (auto cw = stream.CloseWrite(); !cw && errors::Is(cw.error(), ErrUnsupported)) {
      (void)stream.Close();
    }
    report(err);
  });

  // Wait for both copies, or for the context to end.
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu);
      // The count is checked under the lock before polling, and the eventfd counter keeps any
      // earlier signal, so a result reported between the check and the poll still wakes the loop.
      if (results.size() == 2) break;
    }
    struct pollfd p[2] = {{done_fd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    // Without a context descriptor only done_fd is watched.
    int rc = ::poll(p, ctx.Fd() >= 0 ? 2 : 1, done_fd >= 0 ? -1 : 10);
    if (rc < 0 && errno != EINTR) break;
    if (ctx.Done()) {
      close_both();
      break;
    }
    if (done_fd >= 0 && (p[0].revents & POLLIN)) {
      std::uint64_t v;
      (void)::read(done_fd, &v, sizeof v);
    }
  }
  to_child.join();
  to_client.join();
  // Closes both even after clean ends; call_once makes the repeat harmless.
  close_both();
  if (done_fd >= 0) ::close(done_fd);
  root_end.Close();
  // Once the context has ended, errors caused by the forced shutdown are not reported.
  if (ctx.Done()) return errors::Ok();
  // Results are in finishing order, so the error returned is that of the first copy to end with a
  // non-benign error.
  for (const auto& e : results) {
    if (!BenignCloseError(e)) return errors::Fail(errors::Wrap("childproc: relay", e));
  }
  return errors::Ok();
}

}  // namespace vormel::childproc
