/*
 * Runs the per-account host. Serve checks its Config, creates the socket's directory chain under
 * the user root or home, and clears a stale socket, refusing to start when a live host answers. It
 * then binds an owner-only socket and hands it to a Server. Run accepts connections and runs each
 * Handle in a context::Group; a handler checks the peer uid, reads one bounded request, decodes
 * and validates it, starts a holder or harness host through cfg.start, and writes one JSON reply
 * line. The active_ count and last_ time, guarded by mu_, let Run exit after IdleGrace with no
 * open connection; it then unlinks the socket and waits for handlers.
 */
#include "daemon/internal/aqua_host/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/osys/osys.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/peer_cred/peer_cred.h"
#include "daemon/internal/tenant/privilege/privilege.h"
#include "daemon/internal/tenant/pty/start.h"

namespace vormel::aqua_host {

namespace {

using Clock = std::chrono::steady_clock;
using safe_file::Fd;

// How long ClearSocketPath's dial may take before an existing socket is treated as stale.
constexpr auto kStaleProbe = std::chrono::milliseconds(500);

// Also true for empty input, so a request with nothing after its JSON value passes.
bool OnlySpace(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The parts of dir below base, when dir lies under base (both clean and
// absolute); none when it does not.
std::optional<std::vector<std::string>> Below(const std::string& base, const std::string& dir) {
  std::string_view rest;
  // Equal paths yield an empty list, so no directory below the base gets created.
  if (dir == base) return std::vector<std::string>{};
  // Under "/" every absolute dir qualifies; dropping only the leading slash leaves the parts
  // intact.
  if (base == "/") {
    rest = std::string_view(dir).substr(1);
  } else if (dir.size() > base.size() && dir.compare(0, base.size(), base) == 0 && dir[base.size()] == '/') {
    rest = std::string_view(dir).substr(base.size() + 1);
  } else {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    parts.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

errors::Error Sys(const char* op, int err) { return errors::SyscallError(op, err); }

// Tries Root first, then Home; when Root is set, the socket directory must lie under one of them.
// Each part below the base is created with mode 0700 if missing. Each part must then be a real
// directory owned by cfg.UID. For example, root "/r" with socket "/r/a/h.sock" gives dir "/r/a"
// and parts {"a"}, so /r and then /r/a are created if missing.
errors::Status PrepareSocketDir(const Config& cfg) {
  const std::string dir = paths::Dir(paths::Clean(cfg.SocketPath));
  std::string base;
  std::optional<std::vector<std::string>> parts;
  if (!cfg.Root.empty() && (parts = Below(paths::Clean(cfg.Root), dir))) {
    base = paths::Clean(cfg.Root);
  } else if ((parts = Below(paths::Clean(cfg.Home), dir))) {
    base = paths::Clean(cfg.Home);
  } else if (!cfg.Root.empty()) {
    return errors::Fail(gofmt::Errorf("aqua_host: socket %q is under neither the user root %q nor home %q",
                                      cfg.SocketPath, cfg.Root, cfg.Home));
  } else {
    return errors::Fail(gofmt::Errorf("aqua_host: socket %q is not under home %q", cfg.SocketPath, cfg.Home));
  }
  // The root itself is created only when it is the chosen base, and only after
  // RequireParentMounted(base) succeeds.
  if (!cfg.Root.empty() && base == paths::Clean(cfg.Root)) {
    if (auto st = paths::RequireParentMounted(base); !st) return st;
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
      return errors::Fail(gofmt::Errorf("aqua_host: create user root %s: %w", base, Sys("mkdir", errno)));
    }
  }
  std::string at = base;
  for (const auto& part : *parts) {
    at = paths::Join({at, part});
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
      return errors::Fail(gofmt::Errorf("aqua_host: create %s: %w", at, Sys("mkdir", errno)));
    }
    // mkdir accepts EEXIST, so this lstat decides: a symlink or non-directory already at the path
    // is refused rather than followed.
    struct stat st{};
    if (::lstat(at.c_str(), &st) != 0) return errors::Fail(gofmt::Errorf("aqua_host: %s: %w", at, Sys("lstat", errno)));
    if (S_ISLNK(st.st_mode)) {
      return errors::Fail(gofmt::Errorf("aqua_host: refusing socket directory: %s is a symlink", at));
    }
    if (!S_ISDIR(st.st_mode)) {
      return errors::Fail(gofmt::Errorf("aqua_host: refusing socket directory: %s is not a directory", at));
    }
    if (std::int64_t(st.st_uid) != cfg.UID) {
      return errors::Fail(gofmt::Errorf("aqua_host: refusing socket directory: %s is owned by uid %d, not %d", at,
                                        std::int64_t(st.st_uid), cfg.UID));
    }
  }
  return errors::Ok();
}

// Returns OK when nothing is at the path. An existing entry must be a socket owned by cfg.UID. If
// a dial succeeds within kStaleProbe, a host is live and the start is refused; otherwise the
// socket is treated as stale and unlinked.
errors::Status ClearSocketPath(const Config& cfg) {
  struct stat st{};
  if (::lstat(cfg.SocketPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return errors::Ok();
    return errors::Fail(gofmt::Errorf("aqua_host: %s: %w", cfg.SocketPath, Sys("lstat", errno)));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return errors::Fail(gofmt::Errorf("aqua_host: refusing to start: %s exists and is not a socket", cfg.SocketPath));
  }
  if (std::int64_t(st.st_uid) != cfg.UID) {
    return errors::Fail(gofmt::Errorf("aqua_host: refusing to start: %s is owned by uid %d, not %d", cfg.SocketPath,
                                      std::int64_t(st.st_uid), cfg.UID));
  }
  // The probe's context is cancelled right after the dial, once its result is held.
  auto [pctx, cancel] = context::WithTimeout(context::Background(), kStaleProbe);
  auto probe = osys::DialUnix(cfg.SocketPath, pctx);
  cancel();
  if (probe) {
    ::close(*probe);
    return errors::Fail(gofmt::Errorf("aqua_host: refusing to start: a host is already serving %s", cfg.SocketPath));
  }
  if (::unlink(cfg.SocketPath.c_str()) != 0 && errno != ENOENT) {
    return errors::Fail(gofmt::Errorf("aqua_host: remove stale socket %s: %w", cfg.SocketPath, Sys("unlink", errno)));
  }
  return errors::Ok();
}

errors::Result<Fd> Listen(const Config& cfg) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the path plus its terminating NUL, hence >=.
  if (cfg.SocketPath.size() >= sizeof addr.sun_path) {
    return errors::Fail(gofmt::Errorf("aqua_host: listen on %s: %w", cfg.SocketPath, Sys("bind", ENAMETOOLONG)));
  }
  std::memcpy(addr.sun_path, cfg.SocketPath.c_str(), cfg.SocketPath.size() + 1);
  Fd ln(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (ln.get() < 0)
    return errors::Fail(gofmt::Errorf("aqua_host: listen on %s: %w", cfg.SocketPath, Sys("socket", errno)));
  // A umask of 0177 during bind gives the socket file mode 0777 & ~0177 = 0600 from the moment it
  // is created.
  auto bound = tenant::privilege::WithUmask(0177, [&]() -> errors::Status {
    if (::bind(ln.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return errors::Fail(Sys("bind", errno));
    }
    return errors::Ok();
  });
  if (!bound) return errors::Fail(gofmt::Errorf("aqua_host: listen on %s: %w", cfg.SocketPath, bound.error()));
  // When listen or chmod fails after bind, the file is unlinked so no half-set-up socket is left
  // for the next start.
  if (::listen(ln.get(), 128) != 0) {
    int err = errno;
    ::unlink(cfg.SocketPath.c_str());
    return errors::Fail(gofmt::Errorf("aqua_host: listen on %s: %w", cfg.SocketPath, Sys("listen", err)));
  }
  if (::chmod(cfg.SocketPath.c_str(), 0600) != 0) {
    int err = errno;
    ::unlink(cfg.SocketPath.c_str());
    return errors::Fail(gofmt::Errorf("aqua_host: chmod %s: %w", cfg.SocketPath, Sys("chmod", err)));
  }
  return ln;
}

// Waits for events on fd until the deadline; false on a time-out.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputes the remaining time on each pass, so EINTR retries never extend the deadline. Each
    // poll waits at most 1000 ms; for example, 2500 ms left gives polls of 1000, 1000 and 500 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, int(std::min<long long>(left, 1000)));
    if (r > 0) return true;
    // Any other poll error returns true, so the following recv or send hits the error and reports
    // it.
    if (r < 0 && errno != EINTR) return true;  // the next call reports it
  }
}

class Server {
 public:
  Server(Config cfg, Fd ln) : cfg_(std::move(cfg)), ln_(std::move(ln)), last_(Clock::now()) {}

  // While connections are open the deadline is now plus IdleGrace; otherwise it is last_ plus
  // IdleGrace. For example, with an IdleGrace of 30 s and the last handler done at t=10 s, the
  // poll times out at t=40 s and Run exits if still idle.
  errors::Status Run(const context::Context& ctx) {
    errors::Status result = errors::Ok();
    for (;;) {
      Clock::time_point deadline;
      {
        std::lock_guard<std::mutex> l(mu_);
        deadline = (active_ > 0 ? Clock::now() : last_) + cfg_.IdleGrace;
      }
      if (ctx.Done()) break;
      auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
      auto polled = context::Poll(ctx, ln_.get(), POLLIN, left);
      // Checked again after the poll so a cancelled context never leads to another accept.
      if (ctx.Done()) break;
      // A time-out means no connection came in; Idle re-checks under mu_ because a handler may
      // have finished meanwhile and moved last_.
      if (polled && *polled == context::PollResult::kTimedOut) {
        if (Idle()) {
          Log(gofmt::Sprintf("aqua host: idle for %s, exiting", gotime::DurationString(cfg_.IdleGrace)));
          break;
        }
        continue;
      }
      int fd = ::accept4(ln_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        // These errors retry the loop; any other accept error ends Run and becomes its result.
        if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
        result = errors::Fail(gofmt::Errorf("aqua_host: accept: %w", Sys("accept", err)));
        break;
      }
      {
        // active_ is raised before the handler is launched, so Idle cannot see zero while a
        // connection is being handed off.
        std::lock_guard<std::mutex> l(mu_);
        ++active_;
      }
      auto started = handlers_.Go([this, fd](const context::Context&) {
        Handle(Fd(fd));
        std::lock_guard<std::mutex> l(mu_);
        --active_;
        last_ = Clock::now();
      });
      // When the group does not start the task, the descriptor is closed and the count undone
      // here, as the handler would have done.
      if (!started) {
        ::close(fd);
        std::lock_guard<std::mutex> l(mu_);
        --active_;
        last_ = Clock::now();
      }
    }
    // Closing the listener takes its socket file along.
    ln_.Reset();
    ::unlink(cfg_.SocketPath.c_str());
    // Handlers are waited for only after the listener and its file are gone, so no new connection
    // can arrive while they finish.
    handlers_.Wait();
    return result;
  }

 private:
  bool Idle() {
    std::lock_guard<std::mutex> l(mu_);
    return active_ == 0 && Clock::now() - last_ >= cfg_.IdleGrace;
  }

  void Log(const std::string& line) const {
    if (cfg_.Logf) cfg_.Logf(line);
  }

  void Handle(Fd conn) {
    auto uid = cfg_.peerUID(conn.get());
    // A peer with another uid, or one whose uid was not reported, has its connection closed before
    // any byte is read.
    if (!uid || std::int64_t(*uid) != cfg_.UID) {
      Log(gofmt::Sprintf("aqua host: refused connection: peer uid %d (reported=%v), serving uid %d",
                         std::int64_t(uid.value_or(0)), uid.has_value(), cfg_.UID));
      return;
    }
    const auto deadline = Clock::now() + kRequestLimit;
    std::string req;
    char buf[4096];
    // Reading stops at end of stream, so the client must close its writing side. kRequestLimit
    // bounds the whole read, not each recv.
    while (req.size() <= kMaxRequest) {
      if (!WaitFor(conn.get(), POLLIN, deadline)) {
        Log("aqua host: read request: i/o timeout");
        return;
      }
      // Caps each read so req never exceeds kMaxRequest+1 bytes; the one extra byte is what lets
      // DecodeSpawnRequest reject an oversize request.
      ssize_t n = ::recv(conn.get(), buf, std::min(sizeof buf, kMaxRequest + 1 - req.size()), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        Log(gofmt::Sprintf("aqua host: read request: %v", Sys("read", errno)));
        return;
      }
      if (n == 0) break;
      req.append(buf, std::size_t(n));
    }
    // A connection that sends nothing gets no reply.
    if (req.empty()) return;
    // Every non-empty request gets a reply. Failures carry only Error, with OK false, and Build is
    // set to the host's Version either way.
    SpawnReply reply = Start(req);
    reply.Build = cfg_.Version;
    auto text = json::Marshal(reply);
    // If marshalling fails, the connection closes with no reply.
    if (!text) return;
    *text += '\n';
    const auto wdeadline = Clock::now() + kReplyLimit;
    std::string_view rest = *text;
    // send may write only part of the text, so the loop resumes from the unsent rest until
    // kReplyLimit.
    while (!rest.empty()) {
      if (!WaitFor(conn.get(), POLLOUT, wdeadline)) {
        Log("aqua host: write reply: i/o timeout");
        return;
      }
      ssize_t n = ::send(conn.get(), rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        Log(gofmt::Sprintf("aqua host: write reply: %v", Sys("write", errno)));
        return;
      }
      rest.remove_prefix(std::size_t(n));
    }
  }

  // Any decode, validation or start error text becomes reply.Error. Harness-host requests run
  // HolderBin with HarnessHostArgv, others with HolderArgv, and both pass ReadyTimeout to
  // cfg.start.
  SpawnReply Start(std::string_view bytes) {
    SpawnReply reply;
    SpawnRequest req;
    if (auto st = DecodeSpawnRequest(bytes, req); !st) {
      Log(gofmt::Sprintf("aqua host: refused request: %v", st.error()));
      reply.Error = st.error().Text();
      return reply;
    }
    if (req.Kind == kKindHarnessHost) {
      auto argv = req.HarnessHostArgv();
      auto pid = cfg_.start(cfg_.HolderBin, argv, cfg_.ReadyTimeout);
      if (!pid) {
        Log(gofmt::Sprintf("aqua host: project %s: harness host did not start (mode %q): %v", req.Project, req.Mode,
                           pid.error()));
        reply.Error = pid.error().Text();
        return reply;
      }
      Log(gofmt::Sprintf("aqua host: project %s: harness host pid %d ready (mode %q)", req.Project, int(*pid),
                         req.Mode));
      reply.OK = true;
      reply.Pid = *pid;
      return reply;
    }
    auto pid = cfg_.start(cfg_.HolderBin, req.HolderArgv(), cfg_.ReadyTimeout);
    if (!pid) {
      Log(gofmt::Sprintf("aqua host: session %s: holder did not start: %v", req.Sid, pid.error()));
      reply.Error = pid.error().Text();
      return reply;
    }
    Log(gofmt::Sprintf("aqua host: session %s: holder pid %d ready (reestablish=%v)", req.Sid, int(*pid),
                       req.Reestablish));
    reply.OK = true;
    reply.Pid = *pid;
    return reply;
  }

  const Config cfg_;
  Fd ln_;
  std::mutex mu_;
  int active_ = 0;
  Clock::time_point last_;
  // Every handler runs in this group; Run's final Wait keeps the Server alive until all of them
  // have returned.
  context::Group handlers_{context::Background()};
};

}  // namespace

// out is reset first, so a failed decode leaves it empty. Input longer than kMaxRequest is refused
// before parsing. The first JSON value is decoded with the strict option, only whitespace may
// follow it, and the request must pass Validate before it is stored.
errors::Status DecodeSpawnRequest(std::string_view data, SpawnRequest& out) {
  out = SpawnRequest{};
  if (data.size() > kMaxRequest) {
    return errors::Fail(gofmt::Errorf("aqua_host: request is %d bytes, limit %d", data.size(), kMaxRequest));
  }
  SpawnRequest req;
  auto end = json::DecodeFirst(data, req, {.strict = true});
  if (!end) return errors::Fail(gofmt::Errorf("aqua_host: bad request: %w", end.error()));
  if (!OnlySpace(data.substr(*end))) {
    return errors::Fail(gofmt::Errorf("aqua_host: bad request: %w", errors::New("trailing data after the request")));
  }
  if (auto st = req.Validate(); !st) return st;
  out = std::move(req);
  return errors::Ok();
}

// A zero or negative IdleGrace or ReadyTimeout takes the package default, and unset peerUID and
// start take peer_cred::FromConn and StartHolderExec. The checks then run in order: absolute
// holder path, uid above 0, absolute home and root, socket directory, stale socket, listen.
errors::Status Serve(const context::Context& ctx, Config cfg) {
  if (cfg.IdleGrace <= std::chrono::nanoseconds::zero()) cfg.IdleGrace = kDefaultIdleGrace;
  if (cfg.ReadyTimeout <= std::chrono::nanoseconds::zero()) cfg.ReadyTimeout = kDefaultReadyTimeout;
  if (!cfg.peerUID) cfg.peerUID = peer_cred::FromConn;
  if (!cfg.start) cfg.start = tenant::pty::StartHolderExec;
  if (cfg.HolderBin.empty() || cfg.HolderBin[0] != '/') {
    return errors::Fail(gofmt::Errorf("aqua_host: holder binary %q is not an absolute path", cfg.HolderBin));
  }
  if (cfg.UID <= 0) {
    return errors::Fail(
        gofmt::Errorf("aqua_host: refusing to serve uid %d: the host runs as an ordinary user", cfg.UID));
  }
  if (cfg.Home.empty() || cfg.Home[0] != '/') {
    return errors::Fail(gofmt::Errorf("aqua_host: home %q is not an absolute path", cfg.Home));
  }
  if (!cfg.Root.empty() && cfg.Root[0] != '/') {
    return errors::Fail(gofmt::Errorf("aqua_host: user root %q is not an absolute path", cfg.Root));
  }
  if (auto st = PrepareSocketDir(cfg); !st) return st;
  if (auto st = ClearSocketPath(cfg); !st) return st;
  auto ln = Listen(cfg);
  if (!ln) return errors::Fail(ln.error());
  if (cfg.Logf) cfg.Logf(gofmt::Sprintf("aqua host: serving uid %d on %s", cfg.UID, cfg.SocketPath));
  Server server(std::move(cfg), std::move(*ln));
  return server.Run(ctx);
}

}  // namespace vormel::aqua_host
