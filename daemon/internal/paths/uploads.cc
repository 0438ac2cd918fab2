// Shared uploads: a root-owned marker can put every account's upload tree
// below one machine-wide folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::paths {

namespace {
// Cap in bytes on the marker file. The read loop asks for one byte more, so a file over the cap
// can be told apart from one exactly at it: a 4097-byte file yields 4097 > 4096 and is refused.
constexpr size_t kMarkerMax = 4096;
}

// Rules are checked in order (empty, relative, not clean, filesystem root), and the first one
// broken names the error. Because Clean must give back the input unchanged, "/srv/shared/" is
// refused with the hint "/srv/shared" rather than silently fixed.
errors::Status ValidateSharedUploadsRoot(std::string_view root) {
  if (root.empty()) return errors::Fail(errors::New("shared root is empty"));
  if (!IsAbs(root)) return errors::Fail(errors::New(fmt::format("shared root {} is not absolute", gofmt::Quote(root))));
  std::string clean = Clean(root);
  if (clean != root) {
    return errors::Fail(
        errors::New(fmt::format("shared root {} is not clean (want {})", gofmt::Quote(root), gofmt::Quote(clean))));
  }
  // Needs its own rule because Clean("/") is "/", so the clean check lets it through.
  if (clean == "/") return errors::Fail(errors::New("shared root cannot be the filesystem root"));
  return errors::Ok();
}

// Returns an empty optional only when the path does not exist, an error for any other problem, and
// otherwise the validated root. Absence is the one way to mean shared uploads are off.
errors::Result<std::optional<std::string>> ReadSharedUploadsMarker(const std::string& path) {
  using Out = std::optional<std::string>;
  struct stat st{};
  // lstat looks at the name itself, so the symlink test below sees a link rather than its target.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Out();
    return errors::Fail(errors::PathError("lstat", path, errno));
  }
  // On top of this check, O_NOFOLLOW on the open makes it fail if a link appears at the name after
  // the lstat.
  if (S_ISLNK(st.st_mode)) {
    return errors::Fail(errors::New(
        fmt::format("paths: {} is a symlink; refusing to read the shared-uploads marker through it", path)));
  }
  // Non-blocking: a FIFO at the name reads as empty instead of stalling.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errors::Fail(errors::PathError("open", path, errno));
  std::string data;
  char buf[kMarkerMax + 1];
  // Stops at EOF or at kMarkerMax + 1 bytes. Each read asks only for what is left of that budget,
  // so it never asks for more than buf holds.
  while (data.size() < kMarkerMax + 1) {
    ssize_t n = ::read(fd, buf, kMarkerMax + 1 - data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which could overwrite it.
      int e = errno;
      ::close(fd);
      errors::Error cause = errors::PathError("read", path, e);
      return errors::Fail(errors::WrapAll(fmt::format("paths: read {}: {}", path, cause.Text()), {cause}));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Size is checked before trailing CR/LF are trimmed, so newlines count toward the cap.
  if (data.size() > kMarkerMax) {
    return errors::Fail(errors::New(
        fmt::format("paths: {} is over {} bytes; a shared-uploads marker holds one path", path, kMarkerMax)));
  }
  while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.pop_back();
  // Checked after trimming, so a NUL anywhere in the kept text fails, for example "/srv\0x".
  if (data.find('\0') != std::string::npos) {
    return errors::Fail(errors::New(fmt::format("paths: {} holds a NUL byte", path)));
  }
  // After trimming, a file holding only "\n" becomes empty and fails as "shared root is empty".
  if (auto ok = ValidateSharedUploadsRoot(data); !ok) {
    return errors::Fail(errors::WrapAll(fmt::format("paths: {}: {}", path, ok.error().Text()), {ok.error()}));
  }
  return Out(std::move(data));
}

// Uses the same directory split as UserDirsPath: a root process takes CurrentNames().SystemEtc(),
// and others take SystemEtc(). In the tests, only the latter follows the VORMEL_SYSTEM_ETC
// override.
errors::Result<std::optional<std::string>> SharedUploadsRoot() {
  std::string dir = EffectiveUID() == 0 ? CurrentNames().SystemEtc() : SystemEtc();
  return ReadSharedUploadsMarker(Join({dir, "shared-uploads"}));
}

// "darwin" places the root under /Users/Shared joined with UserRel(); any other value places it
// under the system root's var/shared. Per the tests, that is /usr/local/vormel/var/shared, or
// /usr/local/vormel/beta/var/shared once a channel is set.
std::string DefaultSharedUploadsRoot(std::string_view os) {
  if (os == "darwin") return Join({"/Users/Shared", UserRel()});
  return Join({CurrentNames().SystemRoot, "var", "shared"});
}

// A marker read error fails the call. With a marker, the tree is <root>/<account name> with Shared
// true; without one, it is the per-user path, with Shared false, and only then is home used.
errors::Result<UploadTree> ResolveUploadTree(std::string_view home, int64_t uid) {
  auto shared = SharedUploadsRoot();
  if (!shared) return errors::Fail(shared.error());
  if (*shared) {
    // The sub-tree is named after the account, not the uid, so a uid with no account cannot be
    // placed.
    auto acct = LookupUID(uid);
    if (!acct) {
      return errors::Fail(errors::New(
          fmt::format("paths: shared uploads are on at {}, but uid {} resolves to no account, so its sub-tree "
                      "cannot be named",
                      **shared, uid)));
    }
    // The name must be a single, non-hidden path component under the shared root; for example,
    // ".hidden" is refused.
    if (auto ok = CheckSubtreeName(acct->Name); !ok) {
      return errors::Fail(errors::WrapAll(
          fmt::format("paths: shared uploads are on at {}, but uid {}'s account name {} cannot name a sub-tree: {}",
                      **shared, uid, gofmt::Quote(acct->Name), ok.error().Text()),
          {ok.error()}));
    }
    return UploadTree{Join({**shared, acct->Name}), true};
  }
  // Goes through UserPathFor and ReadyUserRoot, so a root moved by the user-dirs file must have
  // its parent directory present.
  auto dir = UserPathForUID(uid, home);
  if (!dir) return errors::Fail(dir.error());
  return UploadTree{*dir, false};
}

}  // namespace vormel::paths
