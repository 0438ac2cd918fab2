/*
 * Implements a session folder's rules: the 32-hex-digit sid check, paths under the user's sessions
 * and stats roots, an exclusive flock on meta.lock taken blocking or not, and a connect probe of
 * the holder's socket. Lock and Dial do the system work. LockRecord and tryLockRecord differ only
 * in the wait flag they pass to Lock. probeHolder and HolderAlive both go through Dial and sort
 * its error with HolderIsGone. A RecordLock owns the lock's descriptor, so moving it moves the
 * lock and destroying it drops the lock.
 */
#include "daemon/internal/tenant/session/session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::tenant::session {

namespace {

constexpr const char* kLockFile = "meta.lock";
// Dial turns this into a timeval of 0 s and 500000 µs for the send time-out.
constexpr int kProbeTimeoutMs = 500;

// Adds a slash only when the folder lacks one: "a/b" and "a/b/" both give "a/b/sock". An empty
// folder gives "/sock".
std::string InFolder(std::string_view folder, std::string_view name) {
  std::string p(folder);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// O_CREAT makes the first locker create meta.lock with mode 0600, and O_NOFOLLOW makes the open
// fail when the final component is a symlink. busy is set only in the non-waiting form when
// another descriptor holds the lock; that case returns an empty RecordLock instead of an error.
errors::Result<RecordLock> Lock(std::string_view folder, bool wait, bool& busy) {
  busy = false;
  std::string path = InFolder(folder, kLockFile);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    return errors::Fail(errors::Wrap("tenant/session: open record lock", errors::PathError("open", path, errno)));
  }
  int rc;
  // A blocking flock can be interrupted by a signal, so it is retried on EINTR instead of failing
  // the lock.
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved before close, because close may overwrite it.
    int code = errno;
    ::close(fd);
    if (!wait && code == EWOULDBLOCK) {
      busy = true;
      return RecordLock();
    }
    return errors::Fail(errors::Wrap(fmt::format("tenant/session: lock {}", path), errors::FromErrno(code)));
  }
  return RecordLock(fd);
}

errors::Error DialError(std::string_view path, errors::Error cause) {
  return errors::Wrap(fmt::format("dial unix {}", path), cause);
}

// Connects to a unix socket within the time limit; the kernel waits for
// room in a full backlog up to the send time-out.
errors::Status Dial(std::string_view path) {
  struct sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed sockaddr keeps sun_path NUL-terminated only if the path leaves one byte free. An
  // empty or too-long path is therefore refused as EINVAL before any socket is made.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return errors::Fail(DialError(path, errors::FromErrno(EINVAL)));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(DialError(path, errors::SyscallError("socket", errno)));
  struct timeval tv{0, kProbeTimeoutMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // errno is taken before close for the same reason as in Lock. The socket is closed even on
  // success, because the probe only asks whether something accepts.
  int code = rc == 0 ? 0 : errno;
  ::close(fd);
  if (code == 0) return errors::Ok();
  // A connect that runs out its time-out reports EAGAIN or EINPROGRESS. Neither is refused or
  // missing, so probeHolder reports such a holder as neither alive nor gone.
  if (code == EAGAIN || code == EINPROGRESS) return errors::Fail(DialError(path, errors::New("i/o timeout")));
  return errors::Fail(DialError(path, errors::SyscallError("connect", code)));
}

}  // namespace

// Releases this lock first, so assigning over a held lock unlocks it. The self-move check keeps a
// lock from closing its own descriptor.
RecordLock& RecordLock::operator=(RecordLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void RecordLock::Release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

errors::Result<RecordLock> LockRecord(std::string_view folder) {
  bool busy = false;
  return Lock(folder, true, busy);
}

// A busy lock comes back inside TryLock as a success; only open and flock failures reach the
// caller as errors.
errors::Result<TryLock> tryLockRecord(std::string_view folder) {
  bool busy = false;
  auto lock = Lock(folder, false, busy);
  if (!lock) return errors::Fail(lock.error());
  return TryLock{std::move(*lock), busy};
}

errors::Status ValidateSid(std::string_view sid) {
  bool ok = sid.size() == 32;
  // Every character must be 0-9 or a-f, so "../x" or an upper-case digit fails. That is what keeps
  // SessionDir and StatsPath from joining anything but a plain name.
  for (char c : sid) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return errors::Fail(errors::New(fmt::format("tenant/session: invalid sid {}", gofmt::Quote(sid))));
  return errors::Ok();
}

errors::Status RefuseSymlink(std::string_view path) {
  struct stat st{};
  if (::lstat(std::string(path).c_str(), &st) != 0) return errors::Ok();
  if (S_ISLNK(st.st_mode)) {
    return errors::Fail(errors::New(fmt::format("tenant/session: refusing to use symlinked session path {}", path)));
  }
  return errors::Ok();
}

errors::Result<std::string> SessionsRoot(std::string_view name, std::string_view home) {
  return paths::UserPathFor(name, home, {"sessions"});
}

errors::Result<std::string> SessionDir(std::string_view name, std::string_view home, std::string_view sid) {
  if (auto st = ValidateSid(sid); !st) return errors::Fail(st.error());
  return paths::UserPathFor(name, home, {"sessions", sid});
}

errors::Result<std::string> StatsPath(std::string_view name, std::string_view home, std::string_view sid) {
  if (auto st = ValidateSid(sid); !st) return errors::Fail(st.error());
  // The stats file is named after the sid, e.g. <sid>.json under the user's stats folder, not
  // inside the session folder.
  std::string file = std::string(sid) + ".json";
  return paths::UserPathFor(name, home, {"stats", file});
}

// The tenant home is resolved first, and a failure there is returned unchanged before the sid is
// checked.
errors::Result<std::string> ownSessionDir(const account::ResolvedUser& user, std::string_view sid) {
  auto home = account::TenantHome(user);
  if (!home) return errors::Fail(home.error());
  return SessionDir(user.Username, *home, sid);
}

Probe probeHolder(std::string_view socket_path) {
  auto st = Dial(socket_path);
  // Success means something accepted the connection. A failure counts as gone only for a refused
  // connection or a missing socket file.
  if (st) return Probe{true, false};
  return Probe{false, HolderIsGone(st.error())};
}

// Folds "unknown" into false, so a time-out reads the same as a dead holder here.
bool HolderAlive(std::string_view folder) { return probeHolder(InFolder(folder, "sock")).alive; }

bool HolderIsGone(const errors::Error& err) {
  return errors::IsErrno(err, ECONNREFUSED) || errors::IsErrno(err, ENOENT);
}

}  // namespace vormel::tenant::session
