// Passing open descriptors between processes over unix-domain stream
// sockets: one message is a 4-byte big-endian payload length, the payload,
// and up to MaxFiles descriptors riding on its first bytes. Received
// descriptors are close-on-exec from the moment they arrive, so no process
// started meanwhile inherits one.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"

namespace vormel::fdpass {

inline constexpr int MaxFiles = 8;
inline constexpr std::size_t MaxPayload = 65536;

extern const errors::Error ErrWrongDescriptorCount;  // "fdpass: wrong descriptor count"
extern const errors::Error ErrControlTruncated;      // "fdpass: control message truncated"
extern const errors::Error ErrPayloadOutOfBounds;    // "fdpass: payload out of bounds"

// An owned descriptor with a name for diagnostics; closed on destruction.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }
  int Release() { return std::exchange(fd_, -1); }
  void Close();

 private:
  int fd_ = -1;
  std::string name_;
};

// When a blocking call gives up; none waits without limit.
using Deadline = std::optional<context::Clock::time_point>;
inline Deadline After(std::chrono::nanoseconds d) { return context::Clock::now() + d; }

// Waits until fd is readable (events POLLIN) or writable (POLLOUT) or the
// deadline passes ("i/o timeout", matching ErrDeadline).
extern const errors::Error ErrDeadline;  // "i/o timeout"
errors::Status WaitFd(int fd, short events, const Deadline& deadline);

// Reads exactly buf.size() bytes; an end before the first byte is ErrEOF,
// after some ErrUnexpectedEOF.
errors::Status ReadFull(int fd, std::span<char> buf, const Deadline& deadline = std::nullopt);
// Writes all of data (never raises SIGPIPE on a socket).
errors::Status WriteAll(int fd, std::string_view data, const Deadline& deadline = std::nullopt);

// Sends one message carrying the descriptors (which stay the caller's).
errors::Status SendFiles(int conn, std::span<const int> files, std::string_view payload,
                         const Deadline& deadline = std::nullopt);

struct Message {
  std::vector<File> files;  // each named "fdpass-received", close-on-exec
  std::string payload;
};

// Receives one message that must carry exactly `want` descriptors. A peer
// that has closed gives errors::ErrEOF itself, not wrapped. On failure no
// received descriptor stays open.
errors::Result<Message> RecvFiles(int conn, int want, const Deadline& deadline = std::nullopt);

void CloseFiles(std::vector<File>& files);

struct RecvResult {
  std::size_t n = 0;     // data bytes
  std::size_t oobn = 0;  // control bytes
  int flags = 0;         // the receive flags (MSG_CTRUNC, ...)
};

// One receive, after waiting until the socket is readable; every descriptor
// that arrives is already close-on-exec.
errors::Result<RecvResult> RecvMsgCloexec(int conn, std::span<char> data, std::span<char> control,
                                          const Deadline& deadline = std::nullopt);

// The descriptors of every rights message in a control buffer, in order;
// a buffer that does not parse gives none.
std::vector<int> ReceivedRights(std::span<const char> control);

// The control buffer size that carries n descriptors.
std::size_t RightsSpace(int n);

// A connected pair of close-on-exec unix stream sockets.
errors::Result<std::pair<int, int>> SocketpairCloexec();

}  // namespace vormel::fdpass
