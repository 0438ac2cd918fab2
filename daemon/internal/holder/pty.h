// The terminal master the holder engine drives, and the session socket's
// listener and connections. Blocking calls wait in poll() beside a wake
// descriptor, so another thread can interrupt them without closing a
// descriptor that a call is blocked on; descriptors are closed only by
// their owner's destructor.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/osys/wake.h"
#include "core/protocol/stream.h"

namespace vormel::holder {

using Clock = std::chrono::steady_clock;

// Returned by reads and accepts that were interrupted (Close, a deadline).
extern const errors::Error ErrInterrupted;  // "holder: interrupted"

class PTY {
 public:
  virtual ~PTY() = default;
  // Interrupts blocked calls; later calls fail.
  virtual errors::Status Close() = 0;
  // Reads what is there without waiting: 0 when nothing is. End of output
  // (the slave side closed: EIO on Linux) is errors::ErrEOF; also fails
  // after Close or a past deadline.
  virtual errors::Result<std::size_t> ReadNow(std::span<char> buf) = 0;
  // Waits until a read may find output, the end or a failure, without
  // reading; fails after Close or a past deadline.
  virtual errors::Status AwaitOutput() = 0;
  // Reads, waiting for output: ReadNow after AwaitOutput until one fails or
  // finds bytes.
  errors::Result<std::size_t> Read(std::span<char> buf);
  virtual errors::Status Resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Writes everything, waiting while the terminal's input is full.
  virtual errors::Result<std::size_t> Write(std::string_view data) = 0;
  // Writes what fits now without waiting.
  virtual errors::Result<std::size_t> TryWrite(std::string_view data) = 0;
  // A read deadline in the past interrupts a blocked Read; none clears it.
  virtual void SetReadDeadline(std::optional<Clock::time_point> t) = 0;
  // The master descriptor, -1 when there is none.
  virtual int Fd() const = 0;
};

// A PTY over an owned master descriptor (made non-blocking).
std::unique_ptr<PTY> NewFdPTY(int master_fd);

using Wake = osys::Wake;

// One connection of the session socket.
class Conn final : public protocol::Reader, public protocol::Writer {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads (with the read deadline; none waits forever).
  errors::Result<std::size_t> Read(std::span<char> buf) override;
  // Writes all of data with MSG_NOSIGNAL, within the write deadline.
  errors::Status Write(std::string_view data) override;
  // Sends what fits at once, without waiting (MSG_NOSIGNAL): the count
  // sent, 0 when the socket is full.
  errors::Result<std::size_t> TryWrite(std::string_view data);
  void SetReadDeadline(std::optional<Clock::time_point> t) { read_deadline_ = t; }
  void SetWriteDeadline(std::optional<Clock::time_point> t) { write_deadline_ = t; }
  // Ends the connection for both sides: blocked reads and writes fail. The
  // descriptor itself is closed by the destructor.
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  std::optional<Clock::time_point> read_deadline_;
  std::optional<Clock::time_point> write_deadline_;
};

// The session socket's listener over an owned, bound and listening socket.
class Listener {
 public:
  explicit Listener(int fd);
  ~Listener();
  // Waits for a connection; ErrInterrupted after Close or a past deadline.
  errors::Result<std::shared_ptr<Conn>> Accept();
  void Close();
  void SetDeadline(std::optional<Clock::time_point> t);
  int fd() const { return fd_; }

 private:
  int fd_;
  Wake wake_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<Clock::time_point> deadline_;
};

// Binds a unix stream socket at path (mode 0600 through the umask) and
// listens.
errors::Result<std::unique_ptr<Listener>> Listen(const std::string& path);

}  // namespace vormel::holder
