// Helpers the package's tests share: socket pairs, routing and waiting, reading to the end, and
// a gateway stream stand-in over a socket that can half-close.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "daemon/internal/childproc/handoff.h"
#include "daemon/internal/childproc/registry.h"

namespace vormel::childproc::testing {

inline std::pair<int, int> Pair() {
  int sv[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return {-1, -1};
  return {sv[0], sv[1]};
}

// Routes and waits for the account's lane to tell the outcome.
inline errors::Status RouteAndWait(Registry& reg, const std::string& account, int fd, const std::string& replay) {
  std::promise<errors::Status> done;
  auto got = done.get_future();
  reg.Route(context::Background(), account, fd, replay, [&done](errors::Status st) { done.set_value(std::move(st)); });
  return got.get();
}

inline std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The stub child's key=value report (environment lines left out).
inline std::map<std::string, std::string> Report(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos && line.compare(0, 4, "env=") != 0) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  ~SocketStream() override { ::close(fd_); }
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) return errors::Fail(errors::FromErrno(errno));
    if (n == 0) return errors::Fail(errors::ErrEOF);
    return static_cast<std::size_t>(n);
  }
  errors::Status Write(std::string_view d) override { return fdpass::WriteAll(fd_, d); }
  errors::Status Close() override {
    ::shutdown(fd_, SHUT_RDWR);
    return errors::Ok();
  }
  errors::Status CloseWrite() override {
    ::shutdown(fd_, SHUT_WR);
    return errors::Ok();
  }

 private:
  int fd_;
};

}  // namespace vormel::childproc::testing
