/*
 * Implements the framed descriptor-passing protocol over unix stream sockets. SendFiles puts the
 * 4-byte big-endian length, the payload and one SCM_RIGHTS control message into a single sendmsg,
 * then finishes a short write with WriteAll. RecvFiles takes the descriptors and at most the
 * header in one RecvMsgCloexec, extracts them with ReceivedRights, checks their count, then reads
 * the rest of the header and the payload with ReadFull. With a deadline every step first waits in
 * WaitFd and then uses MSG_DONTWAIT, so no call blocks past the deadline; any refusal in RecvFiles
 * closes what it received.
 */
#include "daemon/internal/fdpass/fdpass.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/core.h>

namespace vormel::fdpass {

const errors::Error ErrWrongDescriptorCount = errors::New("fdpass: wrong descriptor count");
const errors::Error ErrControlTruncated = errors::New("fdpass: control message truncated");
const errors::Error ErrPayloadOutOfBounds = errors::New("fdpass: payload out of bounds");
const errors::Error ErrDeadline = errors::New("i/o timeout");

// Closes the current descriptor before taking the other's, and leaves the source at -1 so its
// destructor closes nothing; self-assignment is skipped so the descriptor is not closed under
// itself.
File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    name_ = std::move(o.name_);
  }
  return *this;
}

// Resets fd_ to -1 so a second Close or the destructor cannot close a number that may since belong
// to another file.
void File::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The remaining time is recomputed on every pass, so EINTR retries do not stretch the deadline;
// with no deadline poll waits without limit (-1).
errors::Status WaitFd(int fd, short events, const Deadline& deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounded up, so 0.3 ms left becomes a 1 ms wait rather than a 0 ms poll that would report a
      // timeout early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - context::Clock::now());
      if (left.count() <= 0) {
        // A descriptor that is ready already still counts.
        timeout = 0;
      } else {
        // Clamped to 2^30 ms so the cast to int cannot overflow for a far deadline; such a wait
        // times out with time left and loops again.
        timeout = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
      }
    }
    struct pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, timeout);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::SyscallError("poll", errno));
    }
    if (rc > 0) return errors::Ok();
    // A zero-timeout poll that found nothing, or a wait that reached the deadline, ends with
    // ErrDeadline; a clamped wait with time left polls again.
    if (timeout == 0 || (deadline && context::Clock::now() >= *deadline)) return errors::Fail(ErrDeadline);
  }
}

// With a deadline each recv is preceded by WaitFd and is non-blocking, so EAGAIN after a spurious
// wakeup goes back to waiting instead of blocking past the deadline.
errors::Status ReadFull(int fd, std::span<char> buf, const Deadline& deadline) {
  std::size_t got = 0;
  while (got < buf.size()) {
    if (deadline) {
      if (auto w = WaitFd(fd, POLLIN, deadline); !w) return w;
    }
    ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, deadline ? MSG_DONTWAIT : 0);
    // A pipe or file fails recv with ENOTSOCK and is read with read instead.
    if (n < 0 && errno == ENOTSOCK) n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errors::Fail(errors::FromErrno(errno));
    }
    // Example: a 4-byte read that gets 2 bytes and then end of stream gives ErrUnexpectedEOF; end
    // before any byte gives ErrEOF.
    if (n == 0) return errors::Fail(got == 0 ? errors::ErrEOF : errors::ErrUnexpectedEOF);
    got += static_cast<std::size_t>(n);
  }
  return errors::Ok();
}

// Mirrors ReadFull; MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE, and
// non-sockets fall back to write.
errors::Status WriteAll(int fd, std::string_view data, const Deadline& deadline) {
  std::size_t done = 0;
  while (done < data.size()) {
    if (deadline) {
      if (auto w = WaitFd(fd, POLLOUT, deadline); !w) return w;
    }
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errors::Fail(errors::FromErrno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return errors::Ok();
}

// Exactly n descriptors' room, not CMSG_SPACE's padded room: one more
// descriptor than asked for then shows as truncated control data.
std::size_t RightsSpace(int n) { return n <= 0 ? 0 : CMSG_LEN(sizeof(int) * static_cast<std::size_t>(n)); }

// Bounds are checked before anything is built, so the error text carries both counts and both
// limits.
errors::Status SendFiles(int conn, std::span<const int> files, std::string_view payload, const Deadline& deadline) {
  if (conn < 0) return errors::Fail(errors::New("fdpass: send: nil connection"));
  if (files.size() > static_cast<std::size_t>(MaxFiles) || payload.size() > MaxPayload) {
    return errors::Fail(
        errors::WrapAll(fmt::format("{}: {} descriptors and {} bytes, max {} and {}", ErrPayloadOutOfBounds.Text(),
                                    files.size(), payload.size(), MaxFiles, MaxPayload),
                        {ErrPayloadOutOfBounds}));
  }
  for (int f : files) {
    if (f < 0) return errors::Fail(errors::New("fdpass: send: nil file"));
  }
  // Example: a 5-byte payload gives the header bytes 00 00 00 05.
  std::string msg(4 + payload.size(), '\0');
  auto len = static_cast<std::uint32_t>(payload.size());
  msg[0] = static_cast<char>(len >> 24);
  msg[1] = static_cast<char>(len >> 16);
  msg[2] = static_cast<char>(len >> 8);
  msg[3] = static_cast<char>(len);
  std::memcpy(msg.data() + 4, payload.data(), payload.size());

  struct iovec iov{msg.data(), msg.size()};
  struct msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  // CMSG_SPACE includes trailing padding; cmsg_len still names exactly the descriptor bytes.
  std::vector<char> control(files.empty() ? 0 : CMSG_SPACE(sizeof(int) * files.size()));
  if (!files.empty()) {
    mh.msg_control = control.data();
    mh.msg_controllen = control.size();
    struct cmsghdr* c = CMSG_FIRSTHDR(&mh);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * files.size());
    std::memcpy(CMSG_DATA(c), files.data(), sizeof(int) * files.size());
  }
  ssize_t n;
  for (;;) {
    if (deadline) {
      if (auto w = WaitFd(conn, POLLOUT, deadline); !w) return errors::Fail(errors::Wrap("fdpass: sendmsg", w.error()));
    }
    n = ::sendmsg(conn, &mh, MSG_NOSIGNAL | (deadline ? MSG_DONTWAIT : 0));
    // Descriptors ride with the first bytes sent; EINTR or EAGAIN mean nothing went out, so the
    // whole sendmsg, rights included, is retried.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  if (n < 0) return errors::Fail(errors::Wrap("fdpass: sendmsg", errors::FromErrno(errno)));
  // A short write has already delivered the descriptors, so only the remaining bytes go through
  // WriteAll, which carries no control data.
  if (static_cast<std::size_t>(n) < msg.size()) {
    if (auto w = WriteAll(conn, std::string_view(msg).substr(static_cast<std::size_t>(n)), deadline); !w) {
      return errors::Fail(errors::Wrap(fmt::format("fdpass: wrote {} of {} bytes", n, msg.size()), w.error()));
    }
  }
  return errors::Ok();
}

// Walks the control headers with the CMSG macros and keeps only SOL_SOCKET/SCM_RIGHTS ones; a
// buffer shorter than one header gives none.
std::vector<int> ReceivedRights(std::span<const char> control) {
  std::vector<int> out;
  if (control.size() < sizeof(struct cmsghdr)) return out;
  struct msghdr mh{};
  mh.msg_control = const_cast<char*>(control.data());
  mh.msg_controllen = control.size();
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
    // A length below a bare header's cannot be stepped past, so parsing stops.
    if (c->cmsg_len < CMSG_LEN(0)) break;
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // A length past the buffer's end (a truncated message's, or a made-up
    // one) counts only the rights the buffer holds.
    const char* p = reinterpret_cast<const char*>(CMSG_DATA(c));
    const char* end = control.data() + control.size();
    if (p > end) break;
    // Example: a header claiming 1000 descriptors in a buffer holding one gives min(4000, 4)
    // bytes, so one descriptor.
    std::size_t bytes = std::min<std::size_t>(c->cmsg_len - CMSG_LEN(0), std::size_t(end - p));
    std::size_t count = bytes / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, p + i * sizeof(int), sizeof(int));
      out.push_back(fd);
    }
  }
  return out;
}

// Always waits in WaitFd and receives non-blocking, so losing the data to a readiness race yields
// EAGAIN and a new wait rather than a blocking call.
errors::Result<RecvResult> RecvMsgCloexec(int conn, std::span<char> data, std::span<char> control,
                                          const Deadline& deadline) {
  if (conn < 0) return errors::Fail(errors::Wrap("raw conn", errors::FromErrno(EINVAL)));
  for (;;) {
    if (auto w = WaitFd(conn, POLLIN, deadline); !w) return errors::Fail(w.error());
    struct iovec iov{data.data(), data.size()};
    struct msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    if (!control.empty()) {
      mh.msg_control = control.data();
      mh.msg_controllen = control.size();
    }
    // MSG_CMSG_CLOEXEC marks the descriptors in the same call, so no
    // process start can slip in between.
    ssize_t n = ::recvmsg(conn, &mh, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errors::Fail(errors::FromErrno(errno));
    }
    // The kernel rewrites msg_controllen to the control bytes it filled; it is reported only when
    // a control buffer was given.
    return RecvResult{static_cast<std::size_t>(n), control.empty() ? 0 : static_cast<std::size_t>(mh.msg_controllen),
                      mh.msg_flags};
  }
}

void CloseFiles(std::vector<File>& files) {
  for (auto& f : files) f.Close();
}

namespace {
void CloseAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}
}  // namespace

errors::Result<Message> RecvFiles(int conn, int want, const Deadline& deadline) {
  if (conn < 0) return errors::Fail(errors::New("fdpass: receive: nil connection"));
  if (want < 0 || want > MaxFiles) {
    return errors::Fail(errors::WrapAll(
        fmt::format("{}: want {}, max {}", ErrWrongDescriptorCount.Text(), want, MaxFiles), {ErrWrongDescriptorCount}));
  }
  char header[4];
  // Room for one descriptor too many, so it still arrives, is counted and closed.
  std::vector<char> control(RightsSpace(want + 1));
  // The 4-byte data buffer keeps payload bytes in the socket for ReadFull, so a following message
  // is never consumed here.
  auto r = RecvMsgCloexec(conn, header, control, deadline);
  if (!r) return errors::Fail(errors::Wrap("fdpass: recvmsg", r.error()));
  // Only the oobn bytes the kernel filled are parsed.
  std::vector<int> fds = ReceivedRights(std::span<const char>(control.data(), r->oobn));
  // Every failure from here goes through fail, which closes the received descriptors so a refusal
  // leaks none.
  auto fail = [&](errors::Error e) -> errors::Result<Message> {
    CloseAll(fds);
    return errors::Fail(std::move(e));
  };
  // No data and no control bytes mean the peer closed; ErrEOF is returned unwrapped so callers can
  // compare it directly.
  if (r->n == 0 && r->oobn == 0) return fail(errors::ErrEOF);
  // With want 2 the buffer holds three: a third descriptor is counted below as a wrong count, a
  // fourth sets MSG_CTRUNC.
  if (r->flags & MSG_CTRUNC) return fail(ErrControlTruncated);
  // Checked before reading further, so a wrong count fails without waiting for the rest of the
  // frame.
  if (static_cast<int>(fds.size()) != want) {
    return fail(errors::WrapAll(
        fmt::format("{}: the message carried {}, want exactly {}", ErrWrongDescriptorCount.Text(), fds.size(), want),
        {ErrWrongDescriptorCount}));
  }
  // The first receive may stop short of the header, e.g. at 2 bytes; the other 2 are read here.
  if (r->n < 4) {
    if (auto s = ReadFull(conn, std::span<char>(header + r->n, 4 - r->n), deadline); !s) {
      return fail(errors::Wrap("fdpass: read length", s.error()));
    }
  }
  std::uint32_t len = (static_cast<std::uint32_t>(static_cast<unsigned char>(header[0])) << 24) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(header[1])) << 16) |
                      (static_cast<std::uint32_t>(static_cast<unsigned char>(header[2])) << 8) |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(header[3]));
  // Refused before allocating: a declared 0x00010001 (65537) bytes is one past MaxPayload.
  if (len > MaxPayload) {
    return fail(
        errors::WrapAll(fmt::format("{}: declared {} bytes, max {}", ErrPayloadOutOfBounds.Text(), len, MaxPayload),
                        {ErrPayloadOutOfBounds}));
  }
  Message m;
  m.payload.resize(len);
  if (len > 0) {
    if (auto s = ReadFull(conn, m.payload, deadline); !s) return fail(errors::Wrap("fdpass: read payload", s.error()));
  }
  // Descriptors become owned Files only after every check, so fail never closes one a File also
  // owns.
  for (int fd : fds) m.files.emplace_back(fd, "fdpass-received");
  return m;
}

// SOCK_CLOEXEC sets close-on-exec in the same call that creates the sockets.
errors::Result<std::pair<int, int>> SocketpairCloexec() {
  int sv[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return errors::Fail(errors::Wrap("fdpass: socketpair", errors::FromErrno(errno)));
  }
  return std::pair<int, int>{sv[0], sv[1]};
}

}  // namespace vormel::fdpass
