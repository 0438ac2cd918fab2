#include "daemon/internal/access_policy/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"

namespace vormel::access_policy {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::pair<std::string, std::string> SplitPath(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string dir(path.substr(0, slash));
  if (dir.empty()) dir = "/";
  return {dir, std::string(path.substr(slash + 1))};
}

}  // namespace

errors::Status CheckOwned(int fd, std::int64_t uid, mode_t forbidden, bool directory) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return errors::Fail(errors::SyscallError("fstat", errno));
  if (directory && !S_ISDIR(st.st_mode)) return errors::Fail(errors::New("not a directory"));
  if (!directory && !S_ISREG(st.st_mode)) {
    return errors::Fail(errors::New(fmt::format("not a regular file (mode {:o})", st.st_mode)));
  }
  bool owner_ok = uid >= 0 && (std::int64_t(st.st_uid) == uid || (directory && st.st_uid == 0));
  if (!owner_ok) {
    return errors::Fail(errors::New(fmt::format("owner uid {}, want {} (the account's own)", st.st_uid, uid)));
  }
  if ((st.st_mode & forbidden) != 0) {
    return errors::Fail(errors::New(fmt::format(
        "mode {:04o} lets another account in (want 0600, the directory not group- or world-writable)",
        st.st_mode & 07777)));
  }
  return errors::Ok();
}

errors::Result<OwnedContent> ReadOwned(std::string_view path, std::int64_t uid, std::size_t max) {
  auto [dir_path, name] = SplitPath(path);
  int dfd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return errors::Fail(errors::Wrap("open its directory", errors::PathError("open", dir_path, errno)));
  Fd dir(dfd);
  if (auto st = CheckOwned(dir.get(), uid, 022, true); !st) return errors::Fail(errors::Wrap("its directory", st.error()));
  // Non-blocking: a FIFO at the name must not stall the reader; it is
  // refused as no regular file right after.
  int ffd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (ffd < 0) return errors::Fail(errors::PathError("openat", std::string(path), errno));
  Fd file(ffd);
  if (auto st = CheckOwned(file.get(), uid, 077, false); !st) return errors::Fail(st.error());
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return errors::Fail(errors::SyscallError("fstat", errno));
  OwnedContent out;
  out.mtime_sec = st.st_mtim.tv_sec;
  out.mtime_nsec = st.st_mtim.tv_nsec;
  out.data.resize(max + 1);
  std::size_t got = 0;
  while (got < out.data.size()) {
    ssize_t n = ::read(file.get(), out.data.data() + got, out.data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathError("read", std::string(path), errno));
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  if (got > max) return errors::Fail(gofmt::Errorf("over %d bytes", max));
  out.data.resize(got);
  return out;
}

}  // namespace vormel::access_policy
