#include "core/protocol/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vormel::protocol {

errors::Status ReadFull(Reader& r, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (errors::Is(n.error(), errors::ErrEOF)) {
        return errors::Fail(got == 0 ? errors::ErrEOF : errors::ErrUnexpectedEOF);
      }
      return errors::Fail(n.error());
    }
    got += *n;
  }
  return errors::Ok();
}

errors::Result<std::size_t> FdReader::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return std::size_t(n);
    if (n == 0) return errors::Fail(errors::ErrEOF);
    if (errno == EINTR) continue;
    return errors::Fail(errors::SyscallError("read", errno));
  }
}

errors::Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    // A peer that hung up must not raise SIGPIPE: sockets get MSG_NOSIGNAL,
    // everything else a plain write.
    ssize_t n = socket_ ? ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) : -1;
    if (n < 0 && (!socket_ || errno == ENOTSOCK)) {
      socket_ = false;
      n = ::write(fd_, data.data(), data.size());
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::SyscallError("write", errno));
    }
    data.remove_prefix(std::size_t(n));
  }
  return errors::Ok();
}

errors::Result<std::size_t> BufferedReader::Read(std::span<char> buf) {
  if (pos_ == end_) {
    if (buf.size() >= buf_.size()) return inner_.Read(buf);
    auto n = inner_.Read(std::span<char>(buf_.data(), buf_.size()));
    if (!n) return n;
    pos_ = 0;
    end_ = *n;
  }
  std::size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

errors::Result<std::size_t> StringReader::Read(std::span<char> buf) {
  if (pos_ >= data_.size()) return errors::Fail(errors::ErrEOF);
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace vormel::protocol
