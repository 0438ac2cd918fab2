// Steps shared by the blob, part and folder-upload operations: the tree
// walk through descriptors and the path checks.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "core/errors/errors.h"
#include "daemon/internal/tenant/blob/blob.h"

namespace vormel::tenant::blob::internal {

// An owned descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// RequireOwnUID, then the tree.
errors::Result<Tree> OwnTree(std::string_view user);

// Refuses a path that is not the root or below it (both cleaned).
errors::Status AssertWithin(std::string_view root, std::string_view path);

// The folder rel below the root (made as needed, one segment at a time,
// never through a link); "" or "." is the root itself.
errors::Result<Fd> OpenTreeDir(const Tree& tree, std::string_view rel);
// mkdirat (an existing entry is fine), then openat without following a link.
errors::Result<Fd> MkdirAndOpenNoFollow(int dir, std::string_view name, mode_t mode);

// The path of `path` relative to `root`, which must contain it.
std::string RelTo(std::string_view root, std::string_view path);

// The destination folder and path of a blob name.
struct Dest {
  std::string dir;
  std::string path;
};
errors::Result<Dest> BlobDestPaths(std::string_view root, std::string_view name);

// The last element of a path.
std::string_view BaseName(std::string_view path);

}  // namespace vormel::tenant::blob::internal
