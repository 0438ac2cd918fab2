// Holder side streams that need no attach: the screen and sync streams
// (handed to their caller), input-only writes and guarded input (one
// holder connection per call, bounded by a deadline).
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "core/protocol/frame.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/broker/broker.h"

namespace vormel::broker {

const errors::Error ErrNoLiveScreen = errors::New("no live screen");
const errors::Error ErrTooOldForScreen = errors::New("holder too old for session.screen");
const errors::Error ErrTooOldForInput = errors::New("holder too old for session.input");
const errors::Error ErrNoRunningHolder = errors::New("broker: session has no running holder");
const errors::Error ErrInputUnclosed = errors::New("broker: input written, closing frame failed");
const errors::Error ErrNoGuardedInput = errors::New("broker: holder predates guarded input");

namespace {

// The oldest holder version that serves each mode; every gate below compares against these before
// connecting.
constexpr std::string_view kScreenVersion = "v0.3.3";
constexpr std::string_view kSyncVersion = "v0.3.18";
constexpr std::string_view kInputVersion = "v0.2.4";
constexpr std::string_view kGuardedVersion = "v0.4.21";
// The signed value each holder connection opens with, sent big-endian by BE64 to name the side
// mode.
constexpr std::int64_t kLeadInputOnly = -1;
constexpr std::int64_t kLeadScreen = -2;
constexpr std::int64_t kLeadSync = -3;
constexpr std::int64_t kLeadGuarded = -5;
// The input limit applies only when the context has no deadline; the guarded limit ignores the
// context's deadline.
constexpr auto kInputDeadline = std::chrono::seconds(10);
constexpr auto kGuardedDeadline = std::chrono::seconds(5);

// What a passed deadline (or an ended context, which moves the deadline to
// now) makes a pending read or write fail with.
const errors::Error ErrIOTimeout = errors::New("i/o timeout");

// Encodes v as eight big-endian bytes through its unsigned form, so negatives keep their
// two's-complement bits: -2 becomes seven 0xFF bytes followed by 0xFE.
std::string BE64(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[std::size_t(i)] = char(std::uint64_t(v) >> (56 - 8 * i));
  return s;
}

// A holder connection whose reads and writes fail once the deadline passes
// or the context ends.
class TimedConn final : public protocol::Reader, public protocol::Writer {
 public:
  using Clock = std::chrono::steady_clock;
  // The deadline is absolute, so every Read and Write on one connection shares a single time
  // budget.
  TimedConn(spawn::Conn conn, context::Context ctx, Clock::time_point deadline)
      : conn_(std::move(conn)), ctx_(std::move(ctx)), deadline_(deadline) {}

  // Waits for readability, then reads without blocking. A spurious EAGAIN goes back to Wait
  // instead of blocking past the deadline, and a zero-byte read means the holder closed, reported
  // as ErrEOF.
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      if (auto st = Wait(POLLIN); !st) return errors::Fail(st.error());
      ssize_t n = ::recv(conn_.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n > 0) return std::size_t(n);
      if (n == 0) return errors::Fail(errors::ErrEOF);
      if (errno == EINTR || errno == EAGAIN) continue;
      return errors::Fail(errors::SyscallError("read", errno));
    }
  }

  // Sends first and waits only when the socket would block; MSG_NOSIGNAL turns a closed peer into
  // an EPIPE error rather than a SIGPIPE.
  errors::Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::send(conn_.fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(std::size_t(n));
        continue;
      }
      if (n < 0 && errno != EINTR && errno != EAGAIN) return errors::Fail(errors::SyscallError("write", errno));
      if (auto st = Wait(POLLOUT); !st) return st;
    }
    return errors::Ok();
  }

 private:
  // Also polls the context's descriptor when there is one, so cancelling wakes the wait; a passed
  // deadline and an ended context both fail with ErrIOTimeout.
  errors::Status Wait(short events) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (ctx_.Done() || left.count() <= 0) return errors::Fail(ErrIOTimeout);
      pollfd fds[2] = {{conn_.fd(), events, 0}, {ctx_.Fd(), POLLIN, 0}};
      // The +1 makes up for truncating to milliseconds above, and the cap keeps the timeout within
      // int.
      int n = ::poll(fds, ctx_.Fd() >= 0 ? 2 : 1, int(std::min<std::int64_t>(left.count() + 1, 1 << 30)));
      if (n < 0 && errno != EINTR) return errors::Fail(errors::SyscallError("poll", errno));
      // Error and hangup bits count as ready, so the next recv or send reports the real outcome; a
      // timeout or a context wake loops back to the checks.
      if (n > 0 && fds[0].revents != 0 && !ctx_.Done()) return errors::Ok();
    }
  }

  spawn::Conn conn_;
  context::Context ctx_;
  Clock::time_point deadline_;
};

// A context deadline wins even when it is later than the default; without one, WriteInput gets now
// plus ten seconds.
TimedConn::Clock::time_point DeadlineOf(const context::Context& ctx, std::chrono::nanoseconds otherwise) {
  if (auto d = ctx.Deadline()) return *d;
  return TimedConn::Clock::now() + otherwise;
}

}  // namespace

// How one side mode is opened and what its failures say.
struct Broker::SideMode {
  std::string_view meta;       // "broker: screen meta"
  std::string_view version;    // the oldest holder that serves it
  errors::Error too_old;       // what an older holder gives
  std::string_view handshake;  // "broker: screen handshake"
  std::string_view connect;    // "broker: screen connect"
};

// Frame errors pass through unwrapped; only a JSON decode failure gets the screen snapshot prefix.
errors::Result<tenant_types::ScreenSnapshot> ReadScreenSnapshot(protocol::Reader& r) {
  auto frame = protocol::ReadFrameMax(r, protocol::MaxFrame);
  if (!frame) return errors::Fail(frame.error());
  tenant_types::ScreenSnapshot snap;
  if (auto st = json::Unmarshal(*frame, snap); !st)
    return errors::Fail(errors::Wrap("broker: screen snapshot", st.error()));
  return snap;
}

// An empty format means ansi and gives 0, and text gives 1; any other name fails quoted, as in:
// broker: unknown screen format "html".
errors::Result<std::uint8_t> ScreenFormatByte(std::string_view format) {
  if (format.empty() || format == "ansi") return std::uint8_t(0);
  if (format == "text") return std::uint8_t(1);
  return errors::Fail(gofmt::Errorf("broker: unknown screen format %q", format));
}

// Shared by screen and sync. A missing session becomes ErrSessionNotFound, and the version gate
// applies only to a live holder. A session that is not live, or whose holder stopped listening,
// gives ErrNoLiveScreen. On success the lead has been written and the caller owns the stream.
errors::Result<std::unique_ptr<Stream>> Broker::OpenSide(const spawn::RequestContext& ctx, std::string_view sid,
                                                         const SideMode& mode, std::string_view lead) {
  auto meta = hb_->SessionMeta(ctx, user_, sid);
  if (!meta) {
    if (errors::Is(meta.error(), errors::ErrNotExist)) return errors::Fail(ErrSessionNotFound);
    return errors::Fail(errors::Wrap(mode.meta, meta.error()));
  }
  if (meta->Live) {
    if (!HolderAtLeast(meta->HolderVersion, mode.version)) return errors::Fail(mode.too_old);
    auto conn = hb_->ConnectHolder(ctx, user_, sid);
    if (conn) {
      auto s = NewConnStream(std::move(*conn));
      // No stream is returned on this path, so it is closed here.
      if (auto st = s->Write(lead); !st) {
        s->Close();
        return errors::Fail(errors::Wrap(mode.handshake, st.error()));
      }
      return s;
    }
    // Other dial errors are wrapped with the mode's connect prefix rather than reported as no live
    // screen.
    if (!errors::Is(conn.error(), spawn::ErrNoHolder)) return errors::Fail(errors::Wrap(mode.connect, conn.error()));
  }
  return errors::Fail(ErrNoLiveScreen);
}

// The format is checked before the lookup, so an unknown one never reaches the backend. The lead
// is nine bytes: for text, BE64(-2) followed by 0x01.
errors::Result<std::unique_ptr<Stream>> Broker::OpenScreen(const spawn::RequestContext& ctx, std::string_view sid,
                                                           std::string_view format) {
  auto b = ScreenFormatByte(format);
  if (!b) return errors::Fail(b.error());
  static const SideMode kScreen{"broker: screen meta", kScreenVersion, ErrTooOldForScreen, "broker: screen handshake",
                                "broker: screen connect"};
  return OpenSide(ctx, sid, kScreen, BE64(kLeadScreen) + char(*b));
}

// Takes the same path as the screen, with an eight-byte lead and no format byte.
errors::Result<std::unique_ptr<Stream>> Broker::OpenSync(const spawn::RequestContext& ctx, std::string_view sid) {
  static const SideMode kSync{"broker: sync meta", kSyncVersion, ErrTooOldForSync, "broker: sync handshake",
                              "broker: sync connect"};
  return OpenSide(ctx, sid, kSync, BE64(kLeadSync));
}

// One connection per write: the lead, one PTYInput frame carrying the bytes, then a PTYBye frame
// of one zero byte, all under a single deadline.
errors::Status Broker::WriteInput(const spawn::RequestContext& ctx, std::string_view sid, std::string_view bytes) {
  auto meta = hb_->SessionMeta(ctx, user_, sid);
  if (!meta) {
    if (errors::Is(meta.error(), errors::ErrNotExist)) return errors::Fail(ErrSessionNotFound);
    return errors::Fail(errors::Wrap("broker: input meta", meta.error()));
  }
  // The live flag is not consulted: a session without a holder fails to
  // connect.
  if (!HolderAtLeast(meta->HolderVersion, kInputVersion)) return errors::Fail(ErrTooOldForInput);
  auto conn = hb_->ConnectHolder(ctx, user_, sid);
  if (!conn) {
    if (errors::Is(conn.error(), spawn::ErrNoHolder)) return errors::Fail(ErrNoRunningHolder);
    return errors::Fail(errors::Wrap("broker: input connect", conn.error()));
  }
  TimedConn c(std::move(*conn), ctx, DeadlineOf(ctx, kInputDeadline));
  if (auto st = c.Write(BE64(kLeadInputOnly)); !st)
    return errors::Fail(errors::Wrap("broker: input write", st.error()));
  if (auto st = protocol::WritePTYFrame(c, protocol::PTYInput, bytes); !st) {
    return errors::Fail(errors::Wrap("broker: input write", st.error()));
  }
  // The explicit length keeps the zero byte, which a view built from the bare literal would drop.
  // The error wraps both ErrInputUnclosed and the cause, so errors::Is matches either, and its
  // text joins the two with a colon.
  if (auto st = protocol::WritePTYFrame(c, protocol::PTYBye, std::string_view("\0", 1)); !st) {
    // The input reached the holder; only the goodbye was lost.
    return errors::Fail(errors::WrapAll(fmt::format("{}: {}", ErrInputUnclosed.Text(), st.error().Text()),
                                        {ErrInputUnclosed, st.error()}));
  }
  return errors::Ok();
}

// The version comes from the caller, so no session lookup is made and an unknown session fails at
// connect. Connect errors keep their cause, so ErrNoHolder still matches. One JSON frame goes out
// after the lead, and one JSON reply frame comes back.
errors::Result<tenant_types::GuardedInputReply> Broker::GuardedWrite(const spawn::RequestContext& ctx,
                                                                     std::string_view sid,
                                                                     std::string_view holder_version,
                                                                     const tenant_types::GuardedInput& req) {
  if (!HolderAtLeast(holder_version, kGuardedVersion)) return errors::Fail(ErrNoGuardedInput);
  auto body = json::Marshal(req);
  if (!body) return errors::Fail(body.error());
  auto conn = hb_->ConnectHolder(ctx, user_, sid);
  if (!conn) return errors::Fail(errors::Wrap("broker: guarded input connect", conn.error()));
  // The deadline bounds the whole exchange; the holder decides and answers
  // at once.
  TimedConn c(std::move(*conn), ctx, TimedConn::Clock::now() + kGuardedDeadline);
  if (auto st = c.Write(BE64(kLeadGuarded)); !st) {
    return errors::Fail(errors::Wrap("broker: guarded input write", st.error()));
  }
  if (auto st = protocol::WriteFrame(c, *body); !st) {
    return errors::Fail(errors::Wrap("broker: guarded input write", st.error()));
  }
  // A holder that never answers makes this read fail with ErrIOTimeout once the five seconds pass.
  auto frame = protocol::ReadFrameMax(c, protocol::MaxFrame);
  if (!frame) return errors::Fail(errors::Wrap("broker: guarded input reply", frame.error()));
  tenant_types::GuardedInputReply reply;
  if (auto st = json::Unmarshal(*frame, reply); !st) {
    return errors::Fail(errors::Wrap("broker: guarded input reply", st.error()));
  }
  return reply;
}

}  // namespace vormel::broker
