// Resumable uploads: bytes appended to .parts/<stem>.part at an exact
// offset, the part's small record beside it, and the final move onto the
// destination.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/tenant/blob/blob.h"
#include "daemon/internal/tenant/blob/internal.h"
#include "daemon/internal/tenant/privilege/privilege.h"

namespace vormel::tenant::blob {

using internal::Fd;

namespace {

// Accepts only a non-empty stem of ASCII letters and digits followed by ".part". "abc1.part"
// passes; ".part" fails on length and "a-b.part" on the hyphen.
bool IsPartName(std::string_view s) {
  constexpr std::string_view suffix = ".part";
  if (s.size() <= suffix.size() || !s.ends_with(suffix)) return false;
  for (char c : s.substr(0, s.size() - suffix.size())) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Swaps the five-byte ".part" suffix for ".json", so "abc.part" has the record "abc.json". Its
// callers run inside WithPartsDir, which validates the name first, so the suffix is there.
std::string PartRecordName(std::string_view part) { return std::string(part.substr(0, part.size() - 5)) + ".json"; }

struct PartPaths {
  std::string dir;
  std::string path;
};

// Builds root/.parts/<part> and refuses the path if it is not root or below it, as AssertWithin
// decides.
errors::Result<PartPaths> PartPathsOf(std::string_view root, std::string_view part) {
  PartPaths p{paths::Join({root, ".parts"}), ""};
  p.path = paths::Join({p.dir, part});
  if (auto st = internal::AssertWithin(root, p.path); !st) return errors::Fail(st.error());
  return p;
}

// Runs op with the handle of .parts (made when missing, never a link).
errors::Status WithPartsDir(std::string_view user, std::string_view part,
                            const std::function<errors::Status(int dir, mode_t file_mode)>& op) {
  // Validation comes first, so op may rely on a single-segment <stem>.part name.
  if (auto st = ValidatePartName(part); !st) return st;
  auto tree = internal::OwnTree(user);
  if (!tree) return errors::Fail(tree.error());
  auto pp = PartPathsOf(tree->root, part);
  if (!pp) return errors::Fail(pp.error());
  // The .parts descriptor is opened inside WithUmask(0), and op receives the tree's file mode for
  // anything it creates.
  return privilege::WithUmask(0, [&]() -> errors::Status {
    auto dir = internal::OpenTreeDir(*tree, ".parts");
    if (!dir) return errors::Fail(errors::Wrap("tenant/blob: part record", dir.error()));
    return op(dir->get(), tree->FileMode());
  });
}

}  // namespace

// Checks run in order: length 1..kNameMax, NUL, directory component, then shape. "d/x.part" fails
// on its directory component before the stem is looked at.
errors::Status ValidatePartName(std::string_view part) {
  if (part.empty() || part.size() > kNameMax) {
    return errors::Fail(gofmt::Errorf("tenant/blob: part name length must be 1..%d, got %d", kNameMax, part.size()));
  }
  if (part.find('\0') != std::string_view::npos)
    return errors::Fail(errors::New("tenant/blob: part name has a NUL byte"));
  if (internal::BaseName(part) != part) {
    return errors::Fail(gofmt::Errorf("tenant/blob: part name %q has a directory component", part));
  }
  if (!IsPartName(part)) return errors::Fail(gofmt::Errorf("tenant/blob: part name %q is not <stem>.part", part));
  return errors::Ok();
}

// Opens the part for writing at offset and returns a writer capped at kAppendMaxBytes. Offset must
// equal the part's current size, so each append resumes exactly after the last stored byte. The
// tenant ceiling and the context are checked once, before anything is opened.
errors::Result<std::unique_ptr<spawn::WriteCloser>> AppendBlob(const context::Context& ctx, std::string_view user,
                                                               std::string_view dest, std::string_view part,
                                                               std::int64_t offset) {
  if (auto u = account::RequireOwnUID(user); !u) return errors::Fail(u.error());
  if (auto st = ValidateBlobFilename(dest); !st) return errors::Fail(st.error());
  if (auto st = ValidatePartName(part); !st) return errors::Fail(st.error());
  if (offset < 0) return errors::Fail(gofmt::Errorf("tenant/blob: append offset must be >= 0, got %d", offset));
  if (ctx.Done()) return errors::Fail(gofmt::Errorf("tenant/blob: append: %w", ctx.Err()));
  auto tree = internal::OwnTree(user);
  if (!tree) return errors::Fail(tree.error());
  if (auto st = RefuseAboveTenantCeiling(tree->root); !st) return errors::Fail(st.error());
  auto pp = PartPathsOf(tree->root, part);
  if (!pp) return errors::Fail(pp.error());

  Fd file;
  auto opened = privilege::WithUmask(0, [&]() -> errors::Status {
    auto dir = internal::OpenTreeDir(*tree, ".parts");
    if (!dir) return errors::Fail(errors::Wrap("tenant/blob: append", dir.error()));
    // Non-blocking, so that a FIFO at the part's name fails the open
    // instead of stalling the stream.
    int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Only offset 0 may create or truncate the part. Any other offset needs the part to exist
    // already, so a missing part fails the open.
    if (offset == 0) flags |= O_CREAT | O_TRUNC;
    std::string name(part);
    int fd = ::openat(dir->get(), name.c_str(), flags, tree->FileMode());
    if (fd < 0) {
      return errors::Fail(
          gofmt::Errorf("tenant/blob: append: open part: %w", errors::PathError("openat", pp->path, errno)));
    }
    file = Fd(fd);
    return errors::Ok();
  });
  if (!opened) return errors::Fail(opened.error());
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) {
    return errors::Fail(
        gofmt::Errorf("tenant/blob: append: stat part: %w", errors::PathError("stat", pp->path, errno)));
  }
  // A mismatch is refused before any byte is written, for example offset 4096 on a 1000-byte part.
  // Without O_TRUNC for a nonzero offset, the part is left unchanged.
  if (st.st_size != offset) {
    return errors::Fail(
        gofmt::Errorf("tenant/blob: append offset %d is not the .part size %d", offset, std::int64_t(st.st_size)));
  }
  // A fresh descriptor starts at 0, so this seek puts the writes at the end of the existing bytes.
  if (::lseek(file.get(), offset, SEEK_SET) < 0) {
    return errors::Fail(gofmt::Errorf("tenant/blob: append: seek: %w", errors::PathError("seek", pp->path, errno)));
  }
  // Release hands the descriptor to TenantWriter, so the local Fd no longer closes it.
  return std::unique_ptr<spawn::WriteCloser>(
      std::make_unique<TenantWriter>(ctx, file.Release(), pp->path, "append", kAppendMaxBytes));
}

// Moves the finished part onto its destination name within the tree; the destination folder is
// made or entered first.
errors::Status FinalizeBlob(std::string_view user, std::string_view dest, std::string_view part) {
  if (auto u = account::RequireOwnUID(user); !u) return errors::Fail(u.error());
  if (auto st = ValidateBlobFilename(dest); !st) return st;
  if (auto st = ValidatePartName(part); !st) return st;
  auto tree = internal::OwnTree(user);
  if (!tree) return errors::Fail(tree.error());
  auto pp = PartPathsOf(tree->root, part);
  if (!pp) return errors::Fail(pp.error());
  auto d = internal::BlobDestPaths(tree->root, dest);
  if (!d) return errors::Fail(d.error());
  return privilege::WithUmask(0, [&]() -> errors::Status {
    struct stat st{};
    // The lstat runs before OpenTreeDir, so a missing part reports "part missing" before any
    // destination folder is made.
    if (::lstat(pp->path.c_str(), &st) != 0) {
      return errors::Fail(
          gofmt::Errorf("tenant/blob: finalize: part missing: %w", errors::PathError("lstat", pp->path, errno)));
    }
    auto dir = internal::OpenTreeDir(*tree, internal::RelTo(tree->root, d->dir));
    if (!dir) return errors::Fail(errors::Wrap("tenant/blob: finalize", dir.error()));
    // Both ends through descriptors: the part's folder and the destination
    // folder just entered without following links.
    auto parts_dir = internal::OpenTreeDir(*tree, ".parts");
    if (!parts_dir) return errors::Fail(errors::Wrap("tenant/blob: finalize", parts_dir.error()));
    std::string from(part);
    std::string to(internal::BaseName(d->path));
    // As with rename(2), an existing file at the destination name is replaced in one step.
    if (::renameat(parts_dir->get(), from.c_str(), dir->get(), to.c_str()) != 0) {
      auto cause = errors::FromErrno(errno);
      return errors::Fail(
          gofmt::Errorf("tenant/blob: finalize: rename: %w",
                        errors::WrapAll(fmt::format("rename {} {}: {}", pp->path, d->path, cause.Text()), {cause})));
    }
    return errors::Ok();
  });
}

// A missing part counts as removed, both at lstat and at unlink, so repeated removals succeed.
errors::Status RemovePart(std::string_view user, std::string_view part) {
  if (auto u = account::RequireOwnUID(user); !u) return errors::Fail(u.error());
  if (auto st = ValidatePartName(part); !st) return st;
  auto tree = internal::OwnTree(user);
  if (!tree) return errors::Fail(tree.error());
  auto pp = PartPathsOf(tree->root, part);
  if (!pp) return errors::Fail(pp.error());
  struct stat st{};
  if (::lstat(pp->path.c_str(), &st) != 0) {
    if (errno == ENOENT) return errors::Ok();
    return errors::Fail(
        gofmt::Errorf("tenant/blob: remove part: stat: %w", errors::PathError("lstat", pp->path, errno)));
  }
  // lstat does not follow links, so a link or folder at the part's name is refused rather than
  // removed.
  if (!S_ISREG(st.st_mode))
    return errors::Fail(gofmt::Errorf("tenant/blob: remove part: %q is not a regular file", part));
  if (::unlink(pp->path.c_str()) != 0 && errno != ENOENT) {
    return errors::Fail(gofmt::Errorf("tenant/blob: remove part: %w", errors::PathError("remove", pp->path, errno)));
  }
  return errors::Ok();
}

// A missing part reports size 0, the same offset at which AppendBlob creates a fresh part.
errors::Result<std::int64_t> PartSize(std::string_view user, std::string_view part) {
  if (auto u = account::RequireOwnUID(user); !u) return errors::Fail(u.error());
  std::int64_t size = 0;
  auto st = WithPartsDir(user, part, [&](int dir, mode_t) -> errors::Status {
    struct stat fs{};
    std::string name(part);
    // AT_SYMLINK_NOFOLLOW makes a link at the part's name fail the regular-file check instead of
    // reporting its target's size.
    if (::fstatat(dir, name.c_str(), &fs, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return errors::Ok();
      return errors::Fail(gofmt::Errorf("tenant/blob: part size: stat: %w", errors::FromErrno(errno)));
    }
    if (!S_ISREG(fs.st_mode))
      return errors::Fail(gofmt::Errorf("tenant/blob: part size: %q is not a regular file", part));
    size = fs.st_size;
    return errors::Ok();
  });
  if (!st) return errors::Fail(st.error());
  return size;
}

// A missing record yields empty bytes, not an error.
errors::Result<spawn::Bytes> ReadPartRecord(std::string_view user, std::string_view part) {
  if (auto u = account::RequireOwnUID(user); !u) return errors::Fail(u.error());
  spawn::Bytes out;
  auto st = WithPartsDir(user, part, [&](int dir, mode_t) -> errors::Status {
    std::string name = PartRecordName(part);
    // O_NONBLOCK keeps a FIFO at the record name from stalling the open, and O_NOFOLLOW refuses a
    // link.
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return errors::Ok();
      return errors::Fail(gofmt::Errorf("tenant/blob: part record: open: %w", errors::FromErrno(errno)));
    }
    Fd file(fd);
    struct stat fs{};
    if (::fstat(fd, &fs) != 0) {
      return errors::Fail(gofmt::Errorf("tenant/blob: part record: stat: %w", errors::FromErrno(errno)));
    }
    if (!S_ISREG(fs.st_mode))
      return errors::Fail(gofmt::Errorf("tenant/blob: part record: %q is not a regular file", name));
    // Reads up to one byte past kPartRecordMaxBytes, so an oversized record is caught without
    // reading all of it. EINTR retries, and a zero read ends the loop early.
    out.resize(kPartRecordMaxBytes + 1);
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(gofmt::Errorf("tenant/blob: part record: read: %w", errors::FromErrno(errno)));
      }
      if (n == 0) break;
      got += std::size_t(n);
    }
    out.resize(got);
    if (got > kPartRecordMaxBytes) {
      return errors::Fail(gofmt::Errorf("tenant/blob: part record: %q exceeds %d bytes", name, kPartRecordMaxBytes));
    }
    return errors::Ok();
  });
  if (!st) return errors::Fail(st.error());
  return out;
}

errors::Status WritePartRecord(std::string_view user, std::string_view part, std::span<const std::uint8_t> data) {
  if (auto u = account::RequireOwnUID(user); !u) return errors::Fail(u.error());
  // The size limit is checked before the disk is touched. The record is then created or truncated
  // at the tree's file mode.
  if (data.size() > kPartRecordMaxBytes) {
    return errors::Fail(
        gofmt::Errorf("tenant/blob: part record: %d bytes exceeds %d", data.size(), kPartRecordMaxBytes));
  }
  return WithPartsDir(user, part, [&](int dir, mode_t mode) -> errors::Status {
    std::string name = PartRecordName(part);
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errors::Fail(gofmt::Errorf("tenant/blob: part record: open: %w", errors::FromErrno(errno)));
    Fd file(fd);
    struct stat fs{};
    if (::fstat(fd, &fs) != 0) {
      return errors::Fail(gofmt::Errorf("tenant/blob: part record: %q is not a regular file (stat: %v)", name,
                                        errors::FromErrno(errno)));
    }
    // O_NONBLOCK lets a FIFO open without stalling, and this check then refuses any entry that is
    // not a regular file before anything is written.
    if (!S_ISREG(fs.st_mode)) {
      return errors::Fail(
          gofmt::Errorf("tenant/blob: part record: %q is not a regular file (stat: %v)", name, nullptr));
    }
    std::size_t done = 0;
    // Loops because write may store fewer bytes than asked; EINTR retries the same range.
    while (done < data.size()) {
      ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errors::Fail(gofmt::Errorf("tenant/blob: part record: write: %w", errors::FromErrno(errno)));
      }
      done += std::size_t(n);
    }
    // Closing explicitly lets a close error be reported, and Release keeps Fd from closing the
    // descriptor a second time.
    if (::close(file.Release()) != 0) {
      return errors::Fail(gofmt::Errorf("tenant/blob: part record: close: %w", errors::FromErrno(errno)));
    }
    return errors::Ok();
  });
}

errors::Status RemovePartRecord(std::string_view user, std::string_view part) {
  if (auto u = account::RequireOwnUID(user); !u) return errors::Fail(u.error());
  // As in RemovePart, a missing record counts as success and a non-regular entry is refused. Here
  // both the check and the unlink go through the .parts descriptor.
  return WithPartsDir(user, part, [&](int dir, mode_t) -> errors::Status {
    std::string name = PartRecordName(part);
    struct stat fs{};
    if (::fstatat(dir, name.c_str(), &fs, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return errors::Ok();
      return errors::Fail(gofmt::Errorf("tenant/blob: remove part record: stat: %w", errors::FromErrno(errno)));
    }
    if (!S_ISREG(fs.st_mode)) {
      return errors::Fail(gofmt::Errorf("tenant/blob: remove part record: %q is not a regular file", name));
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return errors::Fail(gofmt::Errorf("tenant/blob: remove part record: %w", errors::FromErrno(errno)));
    }
    return errors::Ok();
  });
}

}  // namespace vormel::tenant::blob
