/*
 * Backs link_book with a file. Load and SaveEncoded each ask the locate_ callback for the path and
 * owning uid, and wrap any failure in ErrUnavailable. Load reads through access_policy::ReadOwned
 * with that uid and MaxFileBytes, and treats a missing file as an empty list. Save encodes entries
 * and passes the bytes to SaveEncoded. SaveEncoded creates missing directories, checks the parent
 * directory's owner and mode, and writes atomically through the opened directory handle.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/gofmt/gofmt.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/access_policy/owned_file.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/link_book/link_book.h"

namespace vormel::link_book {

namespace {

errors::Result<Location> Locate(const std::function<errors::Result<Location>()>& locate) {
  // An unset callback fails the same way as a callback that fails.
  if (!locate) return errors::Fail(gofmt::Errorf("%w: %w", ErrUnavailable, errors::New("no location")));
  auto loc = locate();
  if (!loc) return errors::Fail(gofmt::Errorf("%w: %w", ErrUnavailable, loc.error()));
  return loc;
}

// mkdir -p with mode 0700 for what is missing.
errors::Status MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(dir);
  std::filesystem::path cur;
  // Walks the components, so "/a/b" tries "/", "/a" and "/a/b". Existing ones pass through EEXIST,
  // even when they are not directories; then the later open with O_DIRECTORY fails. New
  // directories get 0700, as masked by the umask.
  for (const auto& part : p) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
      return errors::Fail(errors::PathError("mkdir", cur.string(), errno));
    }
  }
  return errors::Ok();
}

}  // namespace

errors::Result<std::vector<Saved>> File::Load() {
  auto loc = Locate(locate_);
  if (!loc) return errors::Fail(loc.error());
  auto got = access_policy::ReadOwned(loc->path, loc->uid, MaxFileBytes);
  if (!got) {
    // A missing file is not an error: the book simply starts empty.
    if (errors::Is(got.error(), errors::ErrNotExist)) return std::vector<Saved>{};
    return errors::Fail(gofmt::Errorf("link_book: %s: %w", loc->path, got.error()));
  }
  return Decode(loc->path, got->data);
}

errors::Status File::Save(const std::vector<Saved>& entries) {
  auto data = Encode(entries);
  if (!data) return errors::Fail(errors::Wrap("link_book: marshal", data.error()));
  return SaveEncoded(*data);
}

errors::Status File::SaveEncoded(std::string_view data) {
  auto loc = Locate(locate_);
  if (!loc) return errors::Fail(loc.error());
  auto [dir, name] = safe_file::SplitPath(loc->path);
  auto fail = [&](const errors::Error& e) { return errors::Fail(gofmt::Errorf("link_book: %s: %w", loc->path, e)); };
  if (auto st = MakeDirs(dir); !st) return fail(st.error());
  // O_NOFOLLOW refuses a directory reached through a final symbolic link.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return fail(errors::Wrap("open its directory", errors::PathError("open", dir, errno)));
  safe_file::Fd d(dfd);
  struct stat st{};
  if (::fstat(d.get(), &st) != 0) return fail(errors::SyscallError("fstat", errno));
  // The directory must belong to the location's uid and have no group or other write bit. Mode
  // 0755 passes and 0775 fails.
  if (std::int64_t(st.st_uid) != loc->uid || (st.st_mode & 022) != 0) {
    return fail(gofmt::Errorf("its directory is owned by uid %d with mode %#o", std::int64_t(st.st_uid),
                              unsigned(st.st_mode & 0777)));
  }
  // Written through the checked directory handle, so a directory swapped
  // after the check is not written into.
  return atomic_file::WriteAt(d.get(), dir, name, data, 0600);
}

}  // namespace vormel::link_book
