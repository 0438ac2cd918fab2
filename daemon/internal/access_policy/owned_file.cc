#include "daemon/internal/access_policy/owned_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "core/safe_file/safe_file.h"

namespace vormel::access_policy {

errors::Status CheckOwned(int fd, std::int64_t uid, mode_t forbidden, bool directory) {
  struct stat st{};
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
    return errors::Fail(errors::New(
        fmt::format("mode {:04o} lets another account in (want 0600, the directory not group- or world-writable)",
                    st.st_mode & 07777)));
  }
  return errors::Ok();
}

errors::Result<OwnedContent> ReadOwned(std::string_view path, std::int64_t uid, std::size_t max) {
  auto [dir_path, name] = safe_file::SplitPath(path);
  // The folder's own parents are trusted; the folder itself and the file
  // are never followed when they are links.
  auto [parent_path, dir_name] = safe_file::SplitPath(dir_path);
  auto parent = safe_file::OpenTrustedDir(parent_path);
  if (!parent) return errors::Fail(errors::Wrap("open its directory", parent.error()));
  auto dir = safe_file::OpenDirAt(parent->get(), dir_name);
  if (!dir) return errors::Fail(errors::Wrap("open its directory", dir.error()));
  if (auto st = CheckOwned(dir->get(), uid, 022, true); !st)
    return errors::Fail(errors::Wrap("its directory", st.error()));
  // Non-blocking: a FIFO at the name must not stall the reader; it is
  // refused as no regular file right after.
  int ffd = ::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (ffd < 0) return errors::Fail(errors::PathError("openat", std::string(path), errno));
  safe_file::Fd file(ffd);
  if (auto st = CheckOwned(file.get(), uid, 077, false); !st) return errors::Fail(st.error());
  auto over = [&] { return errors::Fail(gofmt::Errorf("over %d bytes", max)); };
  // The shared checks on top: one link only (a hard link cannot alias a
  // file of another place), and the size cap.
  if (auto st = safe_file::CheckOpenFile(file.get(), path, {safe_file::Owners::Any(), max}); !st) {
    if (errors::Is(st.error(), safe_file::ErrTooLarge)) return over();
    return errors::Fail(st.error());
  }
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) return errors::Fail(errors::SyscallError("fstat", errno));
  auto data = safe_file::ReadAll(file.get(), path, max);
  if (!data) {
    if (errors::Is(data.error(), safe_file::ErrTooLarge)) return over();
    return errors::Fail(data.error());
  }
  OwnedContent out;
  out.data = std::move(*data);
  out.mtime_sec = st.st_mtim.tv_sec;
  out.mtime_nsec = st.st_mtim.tv_nsec;
  return out;
}

}  // namespace vormel::access_policy
