// For tests and benchmarks: a peer on a session socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/protocol/stream.h"

namespace vormel::holder {

// A connected client end for tests; connected records whether connect succeeded, and the reader
// and writer are made over fd even when it did not.
struct SocketPeer {
  int fd = -1;
  bool connected = false;
  std::unique_ptr<protocol::FdReader> r;
  std::unique_ptr<protocol::FdWriter> w;

  explicit SocketPeer(const std::string& sock) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // a{} zeroes the address and the copy stops one byte short, so a path too long for sun_path is
    // cut off but always stays null-terminated.
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    r = std::make_unique<protocol::FdReader>(fd);
    w = std::make_unique<protocol::FdWriter>(fd);
  }
  ~SocketPeer() { ::close(fd); }
  // Copying is deleted so that only one destructor ever closes fd.
  SocketPeer(const SocketPeer&) = delete;
  SocketPeer& operator=(const SocketPeer&) = delete;
};

}  // namespace vormel::holder
