// The daemon's side of the gateway register link: dial the gateway's
// register socket, check that root is listening there, write one register
// frame, then serve the streams the gateway opens through the multiplexer
// (the daemon only accepts). Client streams go to the caller's handler with
// the client's IP; the control streams "identity" and "reregister" are
// answered here. The link is redialled with back-off, and a reregister
// starts a successor session while the old one keeps serving.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/stream.h"
#include "daemon/internal/stream_mux/session.h"

namespace vormel::register_client {

extern const errors::Error ErrRegisterSocketForbidden;  // "register_client: permission denied on the register socket"
extern const errors::Error ErrConsecutiveDialFailures;  // "register_client: consecutive dial failures exceeded"
// The process listening on the register socket is not root.
extern const errors::Error ErrRegisterPeerNotRoot;  // "register_client: register socket peer is not root"

class Stream;

struct RunOptions {
  std::function<void()> OnRegistered;
  std::function<void(std::chrono::nanoseconds uptime, const errors::Error& err)> OnSessionEnded;
  std::function<void(const std::string& gateway_fp, const std::string& gateway_name)> OnIdentity;
  // Each counted dial failure, a listener that is not root included, with
  // its reason (for the caller's records; it is logged here too).
  std::function<void(const errors::Error& err)> OnDialFailed;
  // When set, client streams are handed here, with their header read,
  // instead of to a thread running the handler: on the header reader's
  // thread, which it must not hold up. The stream is the callee's.
  std::function<void(std::unique_ptr<Stream> stream)> Adopt;
  int MaxConsecutiveDialFailures = 0;  // 0 or less: no limit
};

// One client stream relayed by the gateway; its header was read already.
class Stream final : public protocol::Reader, public protocol::Writer {
 public:
  Stream(std::shared_ptr<stream_mux::Stream> s, std::string client_ip, std::string remote)
      : s_(std::move(s)), client_ip_(std::move(client_ip)), remote_(std::move(remote)) {}

  // Printable ASCII, at most 255 bytes, possibly empty.
  const std::string& ClientIP() const { return client_ip_; }
  void Close() { s_->Close(); }
  // Ends this side's half; the client's half stays open.
  errors::Status CloseWrite() { return s_->CloseWrite(); }
  std::string LocalAddr() const { return "register-stream:" + std::to_string(s_->id()); }
  std::string RemoteAddr() const { return remote_; }
  errors::Result<std::size_t> Read(std::span<char> buf) override { return s_->Read(buf); }
  // Without waiting, and the calls saying when to try again
  // (stream_mux::Stream's TryRead and SetNotify).
  errors::Result<std::size_t> TryRead(std::span<char> buf) { return s_->TryRead(buf); }
  void SetNotify(std::function<void()> notify) { s_->SetNotify(std::move(notify)); }
  // The stream's bytes straight to a socket (stream_mux::Stream's SetSink
  // and SendTo).
  void SetSink(int fd) { s_->SetSink(fd); }
  errors::Result<std::size_t> SendTo(int fd) { return s_->SendTo(fd); }
  errors::Status Alive() const { return s_->Alive(); }
  void SetDeadline(stream_mux::Deadline d) { s_->SetDeadline(d); }
  void SetReadDeadline(stream_mux::Deadline d) { s_->SetReadDeadline(d); }
  void SetWriteDeadline(stream_mux::Deadline d) { s_->SetWriteDeadline(d); }
  errors::Status Write(std::string_view data) override { return s_->Write(data); }

 private:
  std::shared_ptr<stream_mux::Stream> s_;
  std::string client_ip_;
  std::string remote_;
};

// Runs on a thread of its own per stream (unless RunOptions::Adopt takes
// the streams); the stream is closed after it returns. Its error is only
// logged. Streams wait for their header without a thread: one thread per
// Run reads the headers of all of them.
using HandleFunc = std::function<errors::Status(const context::Context& ctx, Stream& stream)>;

// Returns only with ErrRegisterSocketForbidden, ErrConsecutiveDialFailures
// or the context's error, after every session and stream task ended.
errors::Status Run(const context::Context& ctx, const std::string& socket, const std::string& name,
                   const HandleFunc& handler, const RunOptions& opts);

// The client IP as handed on: bytes 0x20..0x7E kept in order, empty when
// more than 255 remain.
std::string SanitizeClientIP(std::string_view ip);

// The multiplexer's settings on the register connection.
stream_mux::Config MuxConfig();

// Replaceable steps: the dial (no time limit of its own), the clock of the
// uptimes, the redial wait, and the peer's uid on the dialled socket.
extern std::function<errors::Result<int>(const context::Context& ctx, const std::string& path)> dial;
extern std::function<std::chrono::steady_clock::time_point()> now;
extern std::function<errors::Status(const context::Context& ctx, std::chrono::nanoseconds d)> waitRedial;
extern std::function<errors::Result<uid_t>(int fd)> peerUID;
// How long a new stream may take to send its header.
extern std::chrono::nanoseconds header_timeout;
// Streams waiting for their header now (all runs; tests, benchmarks).
std::size_t WaitingForHeader();

}  // namespace vormel::register_client
