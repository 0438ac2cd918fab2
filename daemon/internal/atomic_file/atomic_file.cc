/*
 * Replaces a file in one step: data goes into a fresh, randomly named temporary beside the target,
 * opened exclusively without following links, an optional prepare hook gets its descriptor, then
 * the file is synced, closed and renamed over the target, and the folder is synced as a best
 * effort. Write and WriteWith take a path; WriteAt takes names relative to an open folder
 * descriptor. TempGuard deletes the temporary on every early return. The sync function sits in an
 * atomic shared pointer, so SetSyncFunc can swap it while writes are running.
 */
#include "daemon/internal/atomic_file/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include <fmt/core.h>

#include "core/crypto/crypto.h"

namespace vormel::atomic_file {

namespace {

// Only a name collision (EEXIST) leads to another random name; eight are tried before giving up.
constexpr int kCreateAttempts = 8;

errors::Status FsyncFD(int fd) {
  if (::fsync(fd) != 0) return errors::Fail(errors::SyscallError("fsync", errno));
  return errors::Ok();
}

std::shared_ptr<const SyncFunc> DefaultSync() {
  // One shared default, which SetSyncFunc puts back when it is given an empty function.
  static const auto def = std::make_shared<const SyncFunc>(FsyncFD);
  return def;
}

std::atomic<std::shared_ptr<const SyncFunc>>& SyncSlot() {
  // A write that loaded the old function keeps it alive through its call even if SetSyncFunc swaps
  // in a new one meanwhile.
  static std::atomic<std::shared_ptr<const SyncFunc>> slot{DefaultSync()};
  return slot;
}

// "a/b" gives "a", "/b" gives "/", "b" gives "."; BaseOf gives "b", "b" and "b" for the same
// paths.
std::string DirOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string BaseOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string JoinDir(const std::string& dir, const std::string& name) {
  // Avoids "//name" when the folder is the root.
  if (dir == "/") return "/" + name;
  return dir + "/" + name;
}

errors::Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted write is retried; a short write advances past the bytes written and loops.
      if (errno == EINTR) continue;
      return errors::Fail(errors::PathError("write", path, errno));
    }
    data.remove_prefix(size_t(n));
  }
  return errors::Ok();
}

// Removes the temporary file on every way out unless disarmed.
struct TempGuard {
  std::string path;  // for messages
  std::string op;    // the name the calls use
  int dir_fd = AT_FDCWD;
  int fd = -1;
  ~TempGuard() {
    if (fd >= 0) ::close(fd);
    // A non-empty path means the guard is armed; op is the name unlinkat needs, a bare name under
    // an open folder or a full path otherwise.
    if (!path.empty()) ::unlinkat(dir_fd, op.c_str(), 0);
  }
};

errors::Status WriteIn(int dir_fd, const std::string& dir, const std::string& base, std::string_view data, mode_t mode,
                       const PrepareFunc& prepare);

}  // namespace

std::function<errors::Status(std::span<unsigned char>)> randomBytes = crypto::RandomFill;

SyncFunc SetSyncFunc(SyncFunc fn) {
  // Returns a copy of the function it replaced.
  auto next = fn ? std::make_shared<const SyncFunc>(std::move(fn)) : DefaultSync();
  auto prev = SyncSlot().exchange(std::move(next));
  return *prev;
}

errors::Status Write(std::string_view path, std::string_view data, mode_t mode) {
  return WriteWith(path, data, mode, nullptr);
}

errors::Status WriteWith(std::string_view path, std::string_view data, mode_t mode, const PrepareFunc& prepare) {
  return WriteIn(AT_FDCWD, DirOf(path), BaseOf(path), data, mode, prepare);
}

errors::Status WriteAt(int dir_fd, std::string_view dir, std::string_view name, std::string_view data, mode_t mode,
                       const PrepareFunc& prepare) {
  return WriteIn(dir_fd, std::string(dir), std::string(name), data, mode, prepare);
}

namespace {

// With dir_fd AT_FDCWD every name is a path under dir; with an open folder
// the names are relative to it, so nothing above it is looked at again.
errors::Status WriteIn(int dir_fd, const std::string& dir, const std::string& base, std::string_view data, mode_t mode,
                       const PrepareFunc& prepare) {
  const bool at = dir_fd != AT_FDCWD;
  // Under an open folder, calls use bare names, so the path above it is not looked up again.
  auto op_name = [&](const std::string& name) { return at ? name : JoinDir(dir, name); };
  const int pid = int(::getpid());

  // A crash of an earlier build of this process id may have left the old
  // fixed-name temporary behind.
  ::unlinkat(dir_fd, op_name(fmt::format(".{}.{}.tmp", base, pid)).c_str(), 0);

  TempGuard tmp;
  tmp.dir_fd = dir_fd;
  errors::Error last;
  for (int attempt = 0; attempt < kCreateAttempts; attempt++) {
    unsigned char raw[8];
    if (auto st = randomBytes(raw); !st) return errors::Fail(errors::Wrap("atomic_file: create temp", st.error()));
    std::string hex;
    for (unsigned char b : raw) hex += fmt::format("{:02x}", b);
    // Eight random bytes become 16 hex digits, e.g. base "conf" and pid 123 give ".conf.123.<16
    // hex>.tmp".
    std::string leaf = fmt::format(".{}.{}.{}.tmp", base, pid, hex);
    std::string name = JoinDir(dir, leaf);
    int fd = ::openat(dir_fd, op_name(leaf).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      tmp.path = std::move(name);
      tmp.op = op_name(leaf);
      tmp.fd = fd;
      break;
    }
    int code = errno;
    last = errors::PathError("open", name, code);
    // Any other error stops at once; last keeps it for the message.
    if (code != EEXIST) break;
  }
  if (tmp.fd < 0) return errors::Fail(errors::Wrap("atomic_file: create temp", last));

  if (auto st = WriteAll(tmp.fd, data, tmp.path); !st)
    return errors::Fail(errors::Wrap("atomic_file: write", st.error()));
  if (prepare) {
    if (auto st = prepare(tmp.fd); !st) return errors::Fail(errors::Wrap("atomic_file: prepare", st.error()));
  }
  // Loaded once, so this write uses one sync function throughout.
  auto sync = SyncSlot().load();
  if (auto st = (*sync)(tmp.fd); !st) return errors::Fail(errors::Wrap("atomic_file: sync", st.error()));
  int fd = tmp.fd;
  // The descriptor leaves the guard before close so it is never closed twice; the guard stays
  // armed, so a failed close still deletes the temporary.
  tmp.fd = -1;
  if (::close(fd) != 0) {
    return errors::Fail(errors::Wrap("atomic_file: close temp", errors::PathError("close", tmp.path, errno)));
  }
  const std::string target = JoinDir(dir, base);
  // The temporary and target share one folder, so the rename replaces the target in one step; on
  // failure the guard deletes the temporary.
  if (::renameat(dir_fd, tmp.op.c_str(), dir_fd, op_name(base).c_str()) != 0) {
    int code = errno;
    errors::Error leaf = errors::FromErrno(code);
    return errors::Fail(errors::Wrap(
        "atomic_file: rename",
        errors::WrapAll(fmt::format("rename {} {}: {}", tmp.path, at ? target : op_name(base), leaf.Text()), {leaf})));
  }
  // Disarms the guard: the temporary's name no longer exists.
  tmp.path.clear();

  // Make the rename itself durable; best effort.
  if (at) {
    ::fsync(dir_fd);
    return errors::Ok();
  }
  // Errors from opening or syncing the folder are ignored; the data is already in place.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return errors::Ok();
}

}  // namespace

}  // namespace vormel::atomic_file
