// The control socket between the root parent and one account's child: the
// child's ready byte, one hand-off message per connection (its descriptor
// plus what the root already knows about it) and one receipt byte back for
// each. A gateway stream has no descriptor of its own; it travels as one end
// of a socket pair that the root relays.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/stream.h"
#include "daemon/internal/fdpass/fdpass.h"

namespace vormel::childproc {

// One handshake frame of at most 8192 bytes with its 4-byte length.
inline constexpr std::size_t MaxReplay = 8196;
inline constexpr std::size_t MaxClientIP = 255;
// 12 fixed bytes + the longest IP + the longest replay.
inline constexpr std::size_t MaxHandoffPayload = 12 + MaxClientIP + MaxReplay;

inline constexpr char ReadyByte = 'R';

// Process-wide settings; each bounds both sides of the control socket.
extern std::chrono::nanoseconds readyTimeout;         // 10 s
extern std::chrono::nanoseconds receiptTimeout;       // 2 s
extern std::chrono::nanoseconds handoffWriteTimeout;  // 30 s

// A hand-off failed on the control socket itself: the child is gone for
// routing purposes.
extern const errors::Error ErrControlChannel;  // "control channel"

struct Handoff {
  std::string Replay;    // bytes the root already read; the child sees them first
  std::string ClientIP;  // gateway streams only
  std::uint32_t PeerUID = 0;
  bool HasPeerUID = false;
  std::uint32_t PeerPID = 0;
  bool HasPeerPID = false;
  bool operator==(const Handoff&) const = default;
};

// The record without its length prefix. Only printable ASCII of the IP
// travels, and an IP longer than 255 bytes travels as empty.
std::string Encode(const Handoff& h);
errors::Result<Handoff> DecodeHandoff(std::string_view record);

// Child side: the ready byte, once.
errors::Status SignalReady(int ctl);

// Parent side: sends conn with its record. Neither waits for the receipt
// nor closes conn. Never run two at once on one control socket.
errors::Status SendConn(int ctl, int conn, const Handoff& h);

struct Received {
  fdpass::File conn;  // named "vormeld-handoff"
  Handoff handoff;
};

// Child side: one hand-off. The receipt byte goes out before the message is
// judged. A parent that closed the socket gives errors::ErrEOF itself.
errors::Result<Received> RecvConn(int ctl);

// A stream with no descriptor (a gateway stream) as the root relays it.
class Stream : public protocol::Reader, public protocol::Writer {
 public:
  // Ends both directions; a blocked Read or Write returns.
  virtual errors::Status Close() = 0;
  // Ends the write direction only; ErrUnsupported when the stream cannot.
  virtual errors::Status CloseWrite();
};

extern const errors::Error ErrUnsupported;  // "operation not supported"

// Root end first, the end for the child second; both close-on-exec.
errors::Result<std::pair<fdpass::File, fdpass::File>> SessionSocketPair();

// Copies both ways between the stream and the root's end of its socket pair
// until both directions have ended, passing a half-close on, then closes
// both. Ending the context ends it without an error.
errors::Status Relay(const context::Context& ctx, Stream& stream, fdpass::File root_end);

}  // namespace vormel::childproc
