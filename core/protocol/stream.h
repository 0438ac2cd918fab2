// Byte streams the protocol reads frames from and writes frames to: a local
// socket, a gateway stream, a pipe, or a buffer in a test. Kept minimal so any
// transport can be wrapped without copying.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::protocol {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most buf.size() bytes (buf is never empty) and returns how many
  // arrived, at least one; the end of the stream is errors::ErrEOF.
  virtual errors::Result<std::size_t> Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails. A frame is always handed over in one call,
  // so a writer that serialises its calls never interleaves two frames.
  virtual errors::Status Write(std::string_view data) = 0;
};

// Fills buf completely. An end of stream before the first byte is
// errors::ErrEOF, after some bytes errors::ErrUnexpectedEOF.
errors::Status ReadFull(Reader& r, std::span<char> buf);

// A file descriptor the caller owns (socket, pipe, file). Interrupted calls
// are retried; other errors come back as errno leaves.
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override;

 private:
  int fd_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  // Loops over short writes so the whole buffer goes out. A peer that has
  // gone away gives EPIPE, never SIGPIPE, on a socket.
  errors::Status Write(std::string_view data) override;

 private:
  int fd_;
  bool socket_ = true;  // until send says otherwise
};

// Reads ahead from another reader, taking in one call up to capacity bytes
// of what has arrived, so a run of small frames costs one read of the
// inner reader instead of two per frame. Reads at least as large as the
// buffer go straight through once it is empty. Errors of the inner reader
// come back after the bytes read before them.
class BufferedReader final : public Reader {
 public:
  explicit BufferedReader(Reader& inner, std::size_t capacity = 65536) : inner_(inner), buf_(capacity, '\0') {}
  errors::Result<std::size_t> Read(std::span<char> buf) override;
  // Bytes read ahead and not yet taken.
  std::size_t Buffered() const { return end_ - pos_; }

 private:
  Reader& inner_;
  std::string buf_;
  std::size_t pos_ = 0, end_ = 0;
};

// Reads from bytes held in memory (a buffered first frame, a test fixture).
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override;
  // Bytes not read yet.
  std::string_view Rest() const { return std::string_view(data_).substr(pos_); }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Collects what is written; counts the calls so callers can check that a
// frame went out in one.
class StringWriter final : public Writer {
 public:
  errors::Status Write(std::string_view data) override {
    data_.append(data);
    ++calls_;
    return errors::Ok();
  }
  const std::string& Data() const { return data_; }
  int Calls() const { return calls_; }

 private:
  std::string data_;
  int calls_ = 0;
};

}  // namespace vormel::protocol
