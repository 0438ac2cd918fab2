// The server side of an smux version-1 session over one stream socket: the
// peer opens streams, this side accepts and serves them. Each stream has two
// halves: CloseWrite ends this side's half with a FIN while reading goes on,
// and a FIN from the peer ends only reading here (its data is read first).
//
// A session runs a receive thread and a housekeeping thread (keepalives,
// stall checks, the FINs that could not go at once), both owned by the
// Session and joined when it is destroyed. Reading from the connection waits while the
// unread data of all streams fills the receive buffer, so a slow reader
// slows the peer down. Version 1 has no per-stream window, though, so that
// wait holds up every stream: it is bounded. Once reading has waited the
// stall time, the stream holding the most unread data among those nobody
// read for that long either is shed (its data dropped, a FIN sent, its
// reads and writes failing with ErrStreamShed), until there is room, and
// reading goes on. A stream that is read, however slowly, is never shed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/stream.h"

namespace vormel::stream_mux {

struct Config {
  std::uint8_t version = 1;
  std::chrono::nanoseconds keepalive_interval = std::chrono::seconds(10);
  std::chrono::nanoseconds keepalive_timeout = std::chrono::seconds(30);
  std::size_t max_frame_size = 32768;
  // The unread data of all streams together; reading waits while it is
  // full.
  std::size_t max_receive_buffer = 4u << 20;
  // Only the per-stream windows of version 2 use it.
  std::size_t max_stream_buffer = 64u << 10;
  // How long reading may wait for a stream that is not read before that
  // stream is shed.
  std::chrono::nanoseconds stream_stall_timeout = std::chrono::seconds(5);
};

// Streams the peer opened that nobody accepted yet; beyond this a new one
// is refused with a FIN (the receive thread does not wait for accepts).
inline constexpr std::size_t kAcceptBacklog = 16384;

// Ok when a session can run with these settings (version 1 only here).
errors::Status VerifyConfig(const Config& c);

// A stream or session used after it closed (Go's io.ErrClosedPipe text).
extern const errors::Error ErrClosedPipe;  // "io: read/write on closed pipe"
// A read or write deadline passed.
extern const errors::Error ErrTimeout;  // "i/o timeout"
// The peer went silent for a whole keepalive timeout.
extern const errors::Error ErrKeepaliveTimeout;  // "stream_mux: keepalive timeout"
// Write after this side's half was ended.
extern const errors::Error ErrWriteClosed;  // "stream_mux: write after close-write"
// The stream was shed: its reader stopped while its data filled the
// receive buffer (see above).
extern const errors::Error ErrStreamShed;  // "stream_mux: stream shed: its reader fell behind"

using Deadline = std::optional<context::Clock::time_point>;

namespace detail {
struct Core;
}

class Stream final : public protocol::Reader, public protocol::Writer {
 public:
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::uint32_t id() const { return id_; }

  // At least one byte, or ErrEOF once the peer's FIN came and its data was
  // read, ErrTimeout past the read deadline, ErrClosedPipe after Close or
  // the session's end, ErrStreamShed once shed.
  errors::Result<std::size_t> Read(std::span<char> buf) override;
  // Read without waiting: 0 when nothing has arrived yet and the stream
  // goes on; the ends and errors as Read.
  errors::Result<std::size_t> TryRead(std::span<char> buf);
  // Ok while the stream may still carry data here: ErrStreamShed once
  // shed, ErrClosedPipe after Close or the session's end. The peer's FIN
  // is no end here (its data may still be unread).
  errors::Status Alive() const;
  // Everything or an error; frames of at most max_frame_size bytes.
  errors::Status Write(std::string_view data) override;
  // Sends this side's FIN; reading goes on. A second call does nothing.
  errors::Status CloseWrite();
  // Ends both halves: a FIN unless one went already, and whatever arrives
  // for the stream from now on is dropped. A second call does nothing.
  // Never waits for the link: the FIN goes at once when the connection
  // takes it, else the housekeeping thread sends it when it can.
  void Close();

  // Hands the stream's data straight to fd (a non-blocking socket this
  // does not own) as it arrives: the receive thread sends it there without
  // waiting while nothing is held back here, and what fd does not take
  // waits here as unread data, under the same shares and stall rule as any
  // (SendTo moves it on). -1 stops it; Close does too. Nothing is sent to
  // fd once either returns.
  void SetSink(int fd);
  // Sends what waits here to fd without waiting: the bytes that went (0
  // when nothing waits or fd is full), the send's error (the data stays),
  // or, once nothing waits, the ends and errors as TryRead.
  errors::Result<std::size_t> SendTo(int fd);

  void SetReadDeadline(Deadline d);
  void SetWriteDeadline(Deadline d);
  void SetDeadline(Deadline d);

  // Called whenever a TryRead may have something new to say (data, the
  // peer's FIN, shedding, the session's end), and once at once when it has
  // already. It runs on the session's receive thread under the session's
  // lock: it may only take note (no call into this stream or session). An
  // empty function stops the calls; none is running once this returns.
  void SetNotify(std::function<void()> notify);

 private:
  friend struct detail::Core;
  Stream(std::shared_ptr<detail::Core> core, std::uint32_t id);
  // Under the core's mutex.
  errors::Result<std::size_t> TakeLocked(std::span<char> buf);
  // Drops the first n unread bytes (they were read).
  void ConsumeLocked(std::size_t n);
  // The ends and errors once nothing is unread, or 0 while the stream goes on.
  errors::Result<std::size_t> EndLocked() const;
  void WakeLocked();
  bool ReadableLocked() const;

  std::shared_ptr<detail::Core> core_;
  const std::uint32_t id_;
  // Under the core's mutex. Chunks as they came; a vector (not a deque,
  // which allocates even when empty) keeps an idle stream small.
  std::condition_variable cv_;
  std::vector<std::string> chunks_;
  std::size_t first_ = 0;  // chunks_ before this one are read
  std::size_t head_ = 0;   // bytes of chunks_[first_] already read
  std::size_t buffered_ = 0;
  context::Clock::time_point stalled_since_{};  // the last read, or the first unread byte's arrival
  bool fin_received_ = false;
  bool fin_sent_ = false;
  bool closed_ = false;
  bool shed_ = false;
  Deadline read_deadline_;
  Deadline write_deadline_;
  std::function<void()> notify_;
  int sink_ = -1;
};

class Session {
 public:
  // Takes fd (a connected stream socket) in any case and runs the server
  // side over it.
  static errors::Result<std::unique_ptr<Session>> Server(int fd, const Config& config = {});
  // Closes the session and joins its threads; streams still held fail from
  // then on.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The next stream the peer opened; blocks. After the session ended, the
  // reason it ended (ErrEOF when the peer closed the connection).
  errors::Result<std::unique_ptr<Stream>> Accept();
  // Ends the session: the connection is shut down and every blocked call
  // returns. Safe from any thread, any number of times.
  void Close();
  bool IsClosed() const;
  // Why the session ended; empty while it runs.
  errors::Error Err() const;
  // Streams open (accepted or waiting to be) that were not closed here.
  std::size_t NumStreams() const;
  // Bytes received for streams and not read yet.
  std::size_t Unread() const;
  // Streams shed so far.
  std::size_t Shed() const;

 private:
  explicit Session(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
  context::Thread recv_;
  context::Thread keepalive_;
};

}  // namespace vormel::stream_mux
