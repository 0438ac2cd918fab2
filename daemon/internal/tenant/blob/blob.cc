/*
 * Stores a tenant's upload blobs under the tenant's upload tree and measures how much that tree
 * holds. WriteBlob checks the caller, the size and the name, refuses once usage has reached the
 * ceiling, and maps the name to a destination inside the tree. It then opens each folder level by
 * descriptor without following links and creates an exclusive temporary file there. Bytes pass
 * through TenantWriter, which caps the total, stops on a cancelled context and syncs on Close;
 * only after a clean Close is the temporary renamed to the final name in the same folder. A shared
 * tree is used only when it is a real folder owned by the tenant's uid and not writable by group
 * or others.
 */
#include "daemon/internal/tenant/blob/blob.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/core.h>

#include "core/crypto/crypto.h"
#include "core/gofmt/gofmt.h"
#include "daemon/internal/paste_dest/paste_dest.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/blob/internal.h"
#include "daemon/internal/tenant/privilege/privilege.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::tenant::blob {

using internal::Fd;

namespace {

// Creates the tree only when the first lstat reports ENOENT; any other first error falls through
// to the second lstat, which reports it. Every check runs on what is actually there afterwards, so
// a folder made earlier by another uid, or replaced by a link, is still refused.
errors::Status RequireOwnSharedTree(const std::string& dir, int64_t uid) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    // Not under the zero umask: the sub-tree is the account's own folder in
    // a shared place, and 0755 is asked for explicitly just below.
    if (::mkdir(dir.c_str(), 0755) != 0) {
      return errors::Fail(gofmt::Errorf(
          "tenant/blob: shared sub-tree %s does not exist and cannot be created as the tenant (%w); the root parent "
          "hands it over when the tenant's child starts — vormeld restart",
          dir, errors::PathError("mkdir", dir, errno)));
    }
    (void)::chmod(dir.c_str(), 0755);
  }
  if (::lstat(dir.c_str(), &st) != 0) {
    return errors::Fail(
        gofmt::Errorf("tenant/blob: shared sub-tree %s: %w", dir, errors::PathError("lstat", dir, errno)));
  }
  if (S_ISLNK(st.st_mode)) {
    return errors::Fail(
        gofmt::Errorf("tenant/blob: shared sub-tree %s is a symlink; refusing to write through it", dir));
  }
  if (!S_ISDIR(st.st_mode))
    return errors::Fail(gofmt::Errorf("tenant/blob: shared sub-tree %s is not a directory", dir));
  if (int64_t(st.st_uid) != uid) {
    return errors::Fail(gofmt::Errorf(
        "tenant/blob: shared sub-tree %s is owned by uid %d, not this tenant (uid %d); refusing to write into it", dir,
        int64_t(st.st_uid), uid));
  }
  // 022 selects the group and other write bits: mode 0775 gives 020 and is refused, while 0755
  // gives 0 and passes.
  if ((st.st_mode & 022) != 0) {
    return errors::Fail(errors::New(
        fmt::format("tenant/blob: shared sub-tree {} is mode {:04o}, writable by group or others; refusing to write "
                    "into it",
                    dir, st.st_mode & 0777)));
  }
  return errors::Ok();
}

// The temporary file of a blob write, created exclusively in the folder.
struct Temp {
  Fd fd;
  // Relative to the folder descriptor the file was created under, not a full path.
  std::string name;
};

// The first try uses a name built from the process id; only if that name exists does it switch to
// names made from 8 random bytes in hex. O_EXCL with O_NOFOLLOW means an existing file or link is
// never opened or reused.
errors::Result<Temp> CreateBlobTemp(int dir, mode_t mode) {
  std::string name = fmt::format(".blob-{}.tmp", ::getpid());
  for (int attempt = 0;; ++attempt) {
    int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return Temp{Fd(fd), name};
    int e = errno;
    // Any error other than EEXIST ends at once; attempt 16 is the seventeenth open, so at most 17
    // names are tried.
    if (e != EEXIST || attempt == 16) {
      return errors::Fail(gofmt::Errorf("tenant/blob: blob write: create temp: %w", errors::FromErrno(e)));
    }
    std::uint8_t raw[8];
    if (auto st = crypto::RandomFill(raw); !st) {
      return errors::Fail(gofmt::Errorf("tenant/blob: blob write: create temp: %w", st.error()));
    }
    name = ".blob-" + crypto::Hex(raw) + ".tmp";
  }
}

// Adds the sizes of the regular files below the open folder, without
// following links. Entries that vanish while the walk runs are skipped.
errors::Status SumRegular(Fd top, const std::string& top_path, std::int64_t& total) {
  struct Frame {
    DIR* dir;
    std::string path;
  };
  // One open directory stream per level of the current descent gives a depth-first walk without
  // recursion; close_all frees every stream on each error path.
  std::vector<Frame> stack;
  auto close_all = [&] {
    for (auto& f : stack) ::closedir(f.dir);
    stack.clear();
  };
  DIR* d = ::fdopendir(top.get());
  if (d == nullptr) return errors::Fail(errors::PathError("open", top_path, errno));
  // fdopendir owns the descriptor only on success, so Release comes after the check; on failure
  // top still closes it.
  top.Release();
  stack.push_back({d, top_path});
  while (!stack.empty()) {
    // Taken fresh on each pass because the push_back at the end of a pass may reallocate the
    // vector.
    Frame& f = stack.back();
    // readdir returns null both at the end and on error; only a nonzero errno marks the error.
    errno = 0;
    struct dirent* ent = ::readdir(f.dir);
    if (ent == nullptr) {
      if (errno != 0) {
        auto err = errors::PathError("readdirent", f.path, errno);
        close_all();
        return errors::Fail(err);
      }
      ::closedir(f.dir);
      stack.pop_back();
      continue;
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    int dfd = ::dirfd(f.dir);
    unsigned char type = ent->d_type;
    struct stat st{};
    bool have_stat = false;
    // Some file systems report DT_UNKNOWN, so those entries are classified by a no-follow fstatat;
    // regular files are stat'ed to get their size. Links and special files reported by d_type are
    // skipped without a stat, and an entry deleted since readdir (ENOENT) is skipped.
    if (type == DT_UNKNOWN || type == DT_REG) {
      if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        auto err = errors::PathError("lstat", f.path + "/" + std::string(n), errno);
        close_all();
        return errors::Fail(err);
      }
      have_stat = true;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      if (have_stat) total += st.st_size;
      continue;
    }
    if (type != DT_DIR) continue;
    // O_NOFOLLOW with O_DIRECTORY makes a folder swapped for a link or file after readdir fail
    // with ELOOP or ENOTDIR instead of being walked.
    int sub = ::openat(dfd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::string sub_path = f.path + "/" + std::string(n);
    if (sub < 0) {
      // Gone, or replaced by something that is no folder: nothing to count.
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
      auto err = errors::PathError("open", sub_path, errno);
      close_all();
      return errors::Fail(err);
    }
    // When fdopendir fails the raw descriptor is still owned here, so it is closed by hand.
    DIR* sd = ::fdopendir(sub);
    if (sd == nullptr) {
      int e = errno;
      ::close(sub);
      close_all();
      return errors::Fail(errors::PathError("open", sub_path, e));
    }
    stack.push_back({sd, std::move(sub_path)});
  }
  return errors::Ok();
}

}  // namespace

// ---------------------------------------------------------------------------
// The tree

errors::Result<Tree> TenantTree(const account::ResolvedUser& user) {
  auto home = account::TenantHome(user);
  if (!home) return errors::Fail(home.error());
  auto up = paths::ResolveUploadTree(*home, user.UID);
  if (!up) return errors::Fail(errors::Wrap("tenant/blob", up.error()));
  Tree tree{up->Dir, up->Shared};
  // Only a shared tree gets the ownership and mode checks.
  if (tree.shared) {
    if (auto st = RequireOwnSharedTree(tree.root, user.UID); !st) return errors::Fail(st.error());
  }
  return tree;
}

namespace internal {

errors::Result<Tree> OwnTree(std::string_view user) {
  auto u = account::RequireOwnUID(user);
  if (!u) return errors::Fail(u.error());
  return TenantTree(*u);
}

// Both paths pass through paths::Clean before the prefix test. With root /srv/t, /srv/t/uploads/a
// passes, but /srv/tx fails because the character after the prefix is 'x', not '/'. Root "/"
// accepts any path below it.
errors::Status AssertWithin(std::string_view root, std::string_view path) {
  std::string r = paths::Clean(root);
  std::string p = paths::Clean(path);
  if (p == r || (p.size() > r.size() && p.starts_with(r) && (r == "/" || p[r.size()] == '/'))) return errors::Ok();
  return errors::Fail(gofmt::Errorf("tenant/blob: blob child: destination %q escaped %q", p, r));
}

// Expects path to be root or below it, as AssertWithin checks. Root /srv/t with path
// /srv/t/uploads/x gives "uploads/x"; with root "/" only the leading slash is dropped.
std::string RelTo(std::string_view root, std::string_view path) {
  std::string r = paths::Clean(root);
  std::string p = paths::Clean(path);
  if (p == r) return ".";
  if (r == "/") return p.substr(1);
  return p.substr(r.size() + 1);
}

std::string_view BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// EEXIST is tolerated so existing folders are reused, but the following open refuses an existing
// entry that is a link or not a folder. The mode is reduced by the umask, which WriteBlob sets to
// 0.
errors::Result<Fd> MkdirAndOpenNoFollow(int dir, std::string_view name, mode_t mode) {
  std::string n(name);
  if (::mkdirat(dir, n.c_str(), mode) != 0 && errno != EEXIST) {
    return errors::Fail(gofmt::Errorf("mkdirat %q: %w", n, errors::FromErrno(errno)));
  }
  int fd = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::Fail(gofmt::Errorf("openat %q (O_NOFOLLOW|O_DIRECTORY): %w", n, errors::FromErrno(errno)));
  return Fd(fd);
}

// Each segment is created and opened relative to the previous descriptor, so no link between the
// root and the target is followed. O_NOFOLLOW on the root applies only to its last component.
errors::Result<Fd> OpenTreeDir(const Tree& tree, std::string_view rel) {
  if (auto st = tenant_types::MkdirAll(tree.root, tree.DirMode()); !st) {
    return errors::Fail(errors::Wrap("tenant/blob: mkdir tree root", st.error()));
  }
  int rfd = ::open(tree.root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rfd < 0) {
    return errors::Fail(gofmt::Errorf("tenant/blob: open tree root %s (O_NOFOLLOW|O_DIRECTORY): %w", tree.root,
                                      errors::FromErrno(errno)));
  }
  Fd cur(rfd);
  if (rel.empty() || rel == ".") return cur;
  for (std::string_view seg : paste_dest::Segments(rel)) {
    auto next = MkdirAndOpenNoFollow(cur.get(), seg, tree.DirMode());
    if (!next) {
      return errors::Fail(gofmt::Errorf("tenant/blob: descend %q under %s: %w", seg, tree.root, next.error()));
    }
    cur = std::move(*next);
  }
  return cur;
}

// "a.txt" gives dir root/uploads and path root/uploads/a.txt; ".tmp/x/y" gives path root/.tmp/x/y
// and dir root/.tmp/x. The final AssertWithin refuses any result that lands outside root.
errors::Result<Dest> BlobDestPaths(std::string_view root, std::string_view name) {
  Dest d;
  if (name.starts_with(".tmp/") || name.starts_with("uploads/")) {
    d.path = paths::Join({root, name});
    d.dir = paths::Dir(d.path);
  } else {
    d.dir = paths::Join({root, "uploads"});
    d.path = paths::Join({d.dir, name});
  }
  if (auto st = AssertWithin(root, d.path); !st) return errors::Fail(st.error());
  return d;
}

}  // namespace internal

// ---------------------------------------------------------------------------
// Names

errors::Status ValidateBlobFilename(std::string_view name) {
  // The NUL message is given only for non-empty names of at most kNameMax bytes; every name that
  // gets past it, including empty and overlong ones, is then checked by ValidateUploadDest.
  if (!name.empty() && name.size() <= kNameMax && name.find('\0') != std::string_view::npos) {
    return errors::Fail(errors::New("tenant/blob: blob filename has a NUL byte"));
  }
  return paste_dest::ValidateUploadDest("tenant/blob", name);
}

// ---------------------------------------------------------------------------
// The ceiling

errors::Result<std::int64_t> TenantBlobUsage(std::string_view root) {
  std::int64_t total = 0;
  // A folder that does not exist counts zero.
  for (std::string_view folder : {"uploads", ".parts", ".tmp"}) {
    std::string path = std::string(root) + "/" + std::string(folder);
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return errors::Fail(
          gofmt::Errorf("tenant/blob: measure %s: %w", folder, errors::PathError("lstat", path, errno)));
    }
    // A regular file standing where a folder is expected counts its own size.
    if (S_ISREG(st.st_mode)) total += st.st_size;
    if (!S_ISDIR(st.st_mode)) continue;  // a link or special file counts nothing
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
      return errors::Fail(gofmt::Errorf("tenant/blob: measure %s: %w", folder, errors::PathError("open", path, errno)));
    }
    // SumRegular takes the descriptor and closes it on every path.
    if (auto s = SumRegular(Fd(fd), path, total); !s) {
      return errors::Fail(gofmt::Errorf("tenant/blob: measure %s: %w", folder, s.error()));
    }
  }
  return total;
}

errors::Status RefuseAboveTenantCeiling(std::string_view root) {
  auto used = TenantBlobUsage(root);
  if (!used) return errors::Fail(used.error());
  // Usage is measured before the write and compared with >=, so usage one byte below the ceiling
  // still admits a blob of up to kBlobMaxBytes.
  if (*used >= kTenantCeilingBytes) {
    return errors::Fail(gofmt::Errorf("tenant/blob: tenant upload storage is at its ceiling (%d of %d bytes used)",
                                      *used, kTenantCeilingBytes));
  }
  return errors::Ok();
}

// ---------------------------------------------------------------------------
// The bounded writer

TenantWriter::TenantWriter(context::Context ctx, int fd, std::string name, std::string label, std::int64_t max)
    : ctx_(std::move(ctx)), fd_(fd), name_(std::move(name)), label_(std::move(label)), max_(max) {}

TenantWriter::~TenantWriter() {
  // Close sets fd_ to -1, so the descriptor is closed here only when Close never took it.
  if (fd_ >= 0) ::close(fd_);
}

// The first error is kept; later calls return it, so Write and Close keep reporting the original
// cause.
errors::Error TenantWriter::Fail(errors::Error e) {
  if (!failed_) failed_ = std::move(e);
  return failed_;
}

errors::Status TenantWriter::Write(std::string_view data) {
  if (closed_) return errors::Fail(Fail(gofmt::Errorf("tenant/blob: %s: write after close", label_)));
  if (failed_) return errors::Fail(failed_);
  if (ctx_.Done()) return errors::Fail(Fail(gofmt::Errorf("tenant/blob: %s: %w", label_, ctx_.Err())));
  if (fd_ < 0) return errors::Fail(Fail(gofmt::Errorf("tenant/blob: %s: a directory member carries no bytes", label_)));
  // Checked before any byte is written, so a chunk over the budget leaves the file unchanged: with
  // max 10 and 8 written, a 3-byte chunk is refused whole.
  if (written_ + std::int64_t(data.size()) > max_) {
    return errors::Fail(Fail(gofmt::Errorf("tenant/blob: %s: data exceeds %d bytes", label_, max_)));
  }
  // Loops over short writes and retries EINTR; written_ counts only bytes actually written.
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(
          Fail(gofmt::Errorf("tenant/blob: %s: write: %w", label_, errors::PathError("write", name_, errno))));
    }
    written_ += n;
    data.remove_prefix(std::size_t(n));
  }
  return errors::Ok();
}

errors::Status TenantWriter::Close() {
  auto answer = [this]() -> errors::Status {
    if (failed_) return errors::Fail(failed_);
    return errors::Ok();
  };
  // A second Close only repeats the recorded outcome.
  if (closed_) return answer();
  closed_ = true;
  if (fd_ < 0) return answer();
  // fd_ is cleared before any close so the destructor never closes it again.
  int fd = std::exchange(fd_, -1);
  if (failed_) {
    ::close(fd);
    return answer();
  }
  if (ctx_.Done()) {
    ::close(fd);
    Fail(gofmt::Errorf("tenant/blob: %s: %w", label_, ctx_.Err()));
    return answer();
  }
  // The sync comes before close so the data is on storage before WriteBlob renames the file into
  // place; a failed sync becomes the writer's error.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    Fail(gofmt::Errorf("tenant/blob: %s: sync: %w", label_, errors::PathError("sync", name_, e)));
    return answer();
  }
  if (::close(fd) != 0)
    Fail(gofmt::Errorf("tenant/blob: %s: close: %w", label_, errors::PathError("close", name_, errno)));
  return answer();
}

// ---------------------------------------------------------------------------
// Whole blobs

errors::Status WriteBlob(const context::Context& ctx, std::string_view user, std::string_view name,
                         std::span<const std::uint8_t> data) {
  // Checks that touch no disk run first; the ceiling is checked before anything is created.
  if (auto u = account::RequireOwnUID(user); !u) return errors::Fail(u.error());
  if (std::int64_t(data.size()) > kBlobMaxBytes) {
    return errors::Fail(gofmt::Errorf("tenant/blob: blob exceeds %d bytes", kBlobMaxBytes));
  }
  if (auto st = ValidateBlobFilename(name); !st) return st;
  if (ctx.Done()) return errors::Fail(gofmt::Errorf("tenant/blob: blob write: %w", ctx.Err()));
  auto tree = internal::OwnTree(user);
  if (!tree) return errors::Fail(tree.error());
  if (auto st = RefuseAboveTenantCeiling(tree->root); !st) return st;
  auto dest = internal::BlobDestPaths(tree->root, name);
  if (!dest) return errors::Fail(dest.error());

  Fd dir;
  Temp temp;
  // Umask 0 lets folders and the temporary file get exactly the tree's DirMode and FileMode.
  auto made = privilege::WithUmask(0, [&]() -> errors::Status {
    auto d = internal::OpenTreeDir(*tree, internal::RelTo(tree->root, dest->dir));
    if (!d) return errors::Fail(errors::Wrap("tenant/blob: blob write", d.error()));
    auto t = CreateBlobTemp(d->get(), tree->FileMode());
    if (!t) return errors::Fail(t.error());
    // Moved out only when both the folder and the temporary succeeded.
    dir = std::move(*d);
    temp = std::move(*t);
    return errors::Ok();
  });
  if (!made) return made;
  // Whatever happens now, the temporary name goes (after a rename it is gone
  // already and the unlink finds nothing).
  struct RemoveTemp {
    int dir;
    const std::string& name;
    // Declared after dir and temp, so it is destroyed before them: the folder descriptor is still
    // open and temp.name still valid when the unlink runs.
    ~RemoveTemp() { ::unlinkat(dir, name.c_str(), 0); }
  } remove_temp{dir.get(), temp.name};

  // Ownership of the descriptor moves to the writer; the full name serves only its error messages.
  TenantWriter w(ctx, temp.fd.Release(), dest->dir + "/" + temp.name, "blob write", kBlobMaxBytes);
  // Empty data skips Write, but Close still syncs, so an empty blob is written.
  if (!data.empty()) {
    if (auto st = w.Write(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())); !st) {
      (void)w.Close();
      return st;
    }
  }
  if (auto st = w.Close(); !st) return st;
  std::string last(internal::BaseName(dest->path));
  // Both names are in the same folder descriptor, so any existing blob at the final name is
  // replaced in one step, and readers see either the old or the new whole file.
  if (::renameat(dir.get(), temp.name.c_str(), dir.get(), last.c_str()) != 0) {
    return errors::Fail(gofmt::Errorf("tenant/blob: blob write: rename: %w", errors::FromErrno(errno)));
  }
  return errors::Ok();
}

}  // namespace vormel::tenant::blob
