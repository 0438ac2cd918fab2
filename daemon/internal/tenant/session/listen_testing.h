// For the store's tests: a socket listening at a session socket's path, and
// an account of the test's own whose home is a scratch folder.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/session/listing.h"

namespace vormel::tenant::session {

// The listening descriptor, or -1 when the path cannot be bound.
inline int ListenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The account runs as this process's uid; root_ is its sessions folder
// (not made yet).
class ScratchHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::filesystem::exists(paths::UserDirsPath()))
      GTEST_SKIP() << "a user-dirs file moves user roots on this host";
    user_.Username = "nobody-here";
    user_.UID = ::geteuid();
    user_.Home = home_.path();
    user_.Shell = "/bin/sh";
    root_ = *SessionsRoot(user_);
  }

  testsupport::TempDir home_;
  account::ResolvedUser user_;
  std::string root_;
};

}  // namespace vormel::tenant::session
