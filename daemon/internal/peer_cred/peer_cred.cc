/*
 * Finds out who is on the other end of a unix stream socket and follows a process to its session
 * and parent. Socket queries read SO_PEERCRED after confirming the socket is unix-domain. Process
 * queries use getsid and parse /proc/<pid>/stat. The default readers are stored in replaceable
 * std::function variables, which every public entry point calls, so the sources can be swapped.
 * FromConn and PIDFromConn turn any failure into an empty optional, while PeerUID, PeerPID,
 * SessionOf and ParentOf return errors.
 */
#include "daemon/internal/peer_cred/peer_cred.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include <fmt/core.h>

namespace vormel::peer_cred {

namespace {

// Returns false for a negative fd, for any failing call, for a non-AF_UNIX family and for a
// non-stream type; no error detail is kept.
bool IsUnixStream(int fd) {
  if (fd < 0) return false;
  struct sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return false;
  if (addr.ss_family != AF_UNIX) return false;
  int type = 0;
  socklen_t tlen = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0) return false;
  return type == SOCK_STREAM;
}

// SO_PEERCRED also answers on sockets of other families, with made-up ids;
// only unix-domain peers have real credentials.
errors::Result<struct ucred> PeerCred(int fd) {
  struct sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
    return errors::Fail(errors::SyscallError("getsockopt", errno));
  }
  // The family is checked before SO_PEERCRED, so a non-unix socket fails with ENOPROTOOPT instead
  // of yielding credentials.
  if (addr.ss_family != AF_UNIX) return errors::Fail(errors::SyscallError("getsockopt", ENOPROTOOPT));
  struct ucred cred{};
  socklen_t clen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
    return errors::Fail(errors::SyscallError("getsockopt", errno));
  }
  return cred;
}

errors::Result<uid_t> DefaultPeerUID(int fd) {
  auto cred = PeerCred(fd);
  if (!cred) return errors::Fail(cred.error());
  return cred->uid;
}

errors::Result<pid_t> DefaultPeerPID(int fd) {
  auto cred = PeerCred(fd);
  if (!cred) return errors::Fail(cred.error());
  return cred->pid;
}

// getsid returns a negative value and sets errno on failure.
errors::Result<pid_t> DefaultSession(pid_t pid) {
  pid_t sid = ::getsid(pid);
  if (sid < 0) return errors::Fail(errors::FromErrno(errno));
  return sid;
}

// A process that is gone (ENOENT or ESRCH on open, or ESRCH on read) yields a default
// ProcessRecord instead of an error, and the caller judges it by its pid.
errors::Result<ProcessRecord> DefaultProcess(pid_t pid) {
  std::string path = fmt::format("/proc/{}/stat", pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int code = errno;
    if (code == ENOENT || code == ESRCH) return ProcessRecord{};
    return errors::Fail(errors::PathError("open", path, code));
  }
  std::string text;
  char buf[1024];
  // Reads to EOF in 1024-byte chunks, retrying reads interrupted by EINTR.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      // The process went away between open and read.
      if (code == ESRCH) return ProcessRecord{};
      return errors::Fail(errors::PathError("read", path, code));
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
  }
  ::close(fd);
  return ParseProcStat(text);
}

// The whole string must convert; for example, "12x" fails because parsing stops before 'x', and
// out-of-range values fail through ec.
bool ParsePID(std::string_view s, pid_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Defaults for the hooks used by the public functions below; reassigning one changes every caller.
std::function<errors::Result<uid_t>(int)> readPeerUID = DefaultPeerUID;
std::function<errors::Result<pid_t>(int)> readPeerPID = DefaultPeerPID;
std::function<errors::Result<pid_t>(pid_t)> readSession = DefaultSession;
std::function<errors::Result<ProcessRecord>(pid_t)> readProcess = DefaultProcess;

// The command name is in parentheses and may itself contain spaces or ')', so it is bounded by the
// first " (" and the last ')'. For example, "42 (a) b) S 7 ..." gives pid 42, state "S" and parent
// 7.
errors::Result<ProcessRecord> ParseProcStat(std::string_view text) {
  auto bad = [&] { return errors::Fail(errors::New("peer_cred: malformed process status record")); };
  auto open = text.find(" (");
  auto close = text.rfind(')');
  // Rejects text with no name, or with the last ')' before the opening.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return bad();
  ProcessRecord rec;
  if (!ParsePID(text.substr(0, open), rec.pid)) return bad();
  // After the name: " <state> <ppid> ...".
  std::string_view rest = text.substr(close + 1);
  // Skips spaces, then returns and consumes the next space-delimited token; it returns empty when
  // nothing is left.
  auto field = [&]() -> std::string_view {
    size_t i = rest.find_first_not_of(' ');
    if (i == std::string_view::npos) return {};
    rest.remove_prefix(i);
    size_t j = rest.find(' ');
    std::string_view f = rest.substr(0, j);
    rest.remove_prefix(j == std::string_view::npos ? rest.size() : j);
    return f;
  };
  // The state field is only required to be present.
  if (field().empty()) return bad();
  if (!ParsePID(field(), rec.parent)) return bad();
  return rec;
}

std::optional<uid_t> FromConn(int fd) {
  // Descriptors that are not unix stream sockets never reach the hook.
  if (!IsUnixStream(fd)) return std::nullopt;
  auto uid = readPeerUID(fd);
  if (!uid) return std::nullopt;
  return *uid;
}

std::optional<pid_t> PIDFromConn(int fd) {
  if (!IsUnixStream(fd)) return std::nullopt;
  auto pid = readPeerPID(fd);
  // A non-positive pid is treated as no usable peer pid.
  if (!pid || *pid <= 0) return std::nullopt;
  return *pid;
}

// No socket-type check here; hook errors are returned as they are.
errors::Result<uid_t> PeerUID(int fd) { return readPeerUID(fd); }

errors::Result<pid_t> PeerPID(int fd) { return readPeerPID(fd); }

errors::Result<pid_t> SessionOf(pid_t pid) {
  // Non-positive pids are refused before getsid, where 0 would name the caller's own session.
  if (pid <= 0) return errors::Fail(errors::New(fmt::format("peer_cred: no session for pid {}", pid)));
  return readSession(pid);
}

errors::Result<pid_t> ParentOf(pid_t pid) {
  if (pid <= 0) return errors::Fail(errors::New(fmt::format("peer_cred: no parent for pid {}", pid)));
  auto rec = readProcess(pid);
  if (!rec) return errors::Fail(rec.error());
  // Rejects a record that does not describe the requested process, such as one whose pid differs
  // from the request.
  if (rec->pid != pid) return errors::Fail(errors::New(fmt::format("peer_cred: no process {}", pid)));
  return rec->parent;
}

}  // namespace vormel::peer_cred
