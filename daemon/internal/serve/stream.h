// The client stream every serving step reads and writes: a local socket
// handed over by the root parent (with the bytes it already read), a
// gateway stream, or one end of a socket pair in a test.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/stream.h"
#include "daemon/internal/fdpass/fdpass.h"

namespace vormel::serve {

class Stream : public protocol::Reader, public protocol::Writer {
 public:
  // Ends the stream for both sides; reads and writes blocked in other
  // threads fail. A second call does nothing.
  virtual void Close() = 0;
  // Reads and writes that would wait past t fail with an i/o timeout;
  // none: no limit. A call already blocked keeps the limit it began with
  // (Close interrupts it).
  virtual void SetDeadline(std::optional<context::Clock::time_point> t) = 0;
};

// A connected stream socket that the stream owns, with the bytes a peek
// already took from it replayed first.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(fdpass::File fd, std::string already_read = {});
  ~SocketStream() override;
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;

  errors::Result<std::size_t> Read(std::span<char> buf) override;
  errors::Status Write(std::string_view data) override;
  void Close() override;
  // Ends the reading side only: a blocked read sees the end of the stream,
  // while writes (a last frame to the client) still go out.
  void CloseRead();
  void SetDeadline(std::optional<context::Clock::time_point> t) override;
  int fd() const { return fd_.fd(); }

 private:
  fdpass::Deadline Current() const;

  fdpass::File fd_;
  std::string prefix_;
  std::size_t prefix_pos_ = 0;
  std::atomic<bool> closed_{false};
  std::mutex write_mu_;
  // Steady-clock nanoseconds since its epoch; 0 for none.
  std::atomic<std::int64_t> deadline_ns_{0};
};

}  // namespace vormel::serve
