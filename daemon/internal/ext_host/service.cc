// The stream path: the client's byte stream spliced to the extension's
// service socket under the account's home, the service's launch agent
// started (once at a time per account and extension) when nothing answers.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "core/protocol/ext_frame.h"
#include "daemon/internal/ext_agent/ext_agent.h"
#include "daemon/internal/ext_host/ext_host.h"
#include "daemon/internal/ext_host/internal.h"
#include "daemon/internal/paths/filepath.h"

namespace vormel::ext_host {

using internal::Refused;
using internal::RefusedFile;

// Shared by every caller that is waiting for one start of the same account and extension: done and
// ref are set together under mu by the caller that ran the start.
struct Host::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Refusal> ref;
};

namespace {

constexpr std::size_t kMaxSocketPath = 103;

// Gives the error text for an errno value.
std::string Errno(int code) { return errors::FromErrno(code).Text(); }

}  // namespace

namespace internal {

// The declared path must start with "~/" and name something after it; "~/" alone is refused. The
// joined path must then start with the cleaned home plus "/" (or be under "/" when the home is
// root). Paths longer than kMaxSocketPath are refused before any dial, with the socket path given
// as the file.
std::variant<std::string, Host::Refusal> ServiceSocket(const std::string& home, const std::string& declared) {
  if (!declared.starts_with("~/") || declared.size() < 3) {
    return Refused(kNoService, gofmt::Sprintf("the service socket %q is not under the home", declared));
  }
  const std::string h = paths::Clean(home);
  const std::string path = paths::Join({h, declared.substr(2)});
  if (!path.starts_with(h == "/" ? h : h + "/")) {
    return Refused(kNoService, gofmt::Sprintf("the service socket %q leaves the home", declared));
  }
  if (path.size() > kMaxSocketPath) {
    return RefusedFile(kNoService,
                       gofmt::Sprintf("the service socket %s is %d bytes, over the %d a socket path may hold", path,
                                      path.size(), kMaxSocketPath),
                       path);
  }
  return path;
}

}  // namespace internal

// The symlink's target is stat'ed. If the target cannot be read, or it belongs to the account, the
// link is refused as an ordinary bad path; if someone else owns it, the other-account reason is
// used with both uids.
Host::Refusal Host::SymlinkRefusal(const std::string& path, std::int64_t uid) const {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || cfg_.owner_of(path, &st) == uid) {
    return RefusedFile(kNoService, path + " is a symlink", path);
  }
  return RefusedFile(
      kOtherAccountSocket,
      gofmt::Sprintf("%s is a symlink to something uid %d owns, not %d", path, cfg_.owner_of(path, &st), uid), path);
}

// Walks each directory from the home down to the socket's folder with lstat, one component at a
// time. For home /Users/a and socket /Users/a/.x/run/s.sock, it checks /Users/a/.x and then
// /Users/a/.x/run. Each component must be a real directory owned by uid. A missing component ends
// the walk without a refusal. A socket directly in the home, or outside it, is not walked.
std::optional<Host::Refusal> Host::CheckSocketDir(const std::string& home, const std::string& path,
                                                  std::int64_t uid) const {
  const std::string h = paths::Clean(home);
  const std::string dir = paths::Dir(path);
  if (dir == h || !dir.starts_with(h == "/" ? h : h + "/")) return std::nullopt;
  std::string cur = h;
  const std::string rel = dir.substr(h == "/" ? 1 : h.size() + 1);
  std::size_t at = 0;
  // at moves past each slash, so the last component, which runs to rel.size(), is still visited,
  // and the loop stops when at reaches rel.size() + 1.
  while (at <= rel.size()) {
    std::size_t next = rel.find('/', at);
    if (next == std::string::npos) next = rel.size();
    cur = paths::Join({cur, std::string_view(rel).substr(at, next - at)});
    at = next + 1;
    struct stat st{};
    if (::lstat(cur.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::nullopt;  // the service makes what is missing
      return RefusedFile(kNoService, errors::PathError("lstat", cur, errno).Text(), cur);
    }
    if (S_ISLNK(st.st_mode)) return SymlinkRefusal(cur, uid);
    if (!S_ISDIR(st.st_mode)) return RefusedFile(kNoService, cur + " is not a directory", cur);
    if (const std::int64_t owner = cfg_.owner_of(cur, &st); owner != uid) {
      return RefusedFile(kOtherAccountSocket, gofmt::Sprintf("%s is owned by uid %d, not %d", cur, owner, uid), cur);
    }
  }
  return std::nullopt;
}

// present is set only when a socket owned by uid is at the path; a missing path is neither present
// nor refused.
std::optional<Host::Refusal> Host::SocketFile(const std::string& path, std::int64_t uid, bool* present) const {
  *present = false;
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return RefusedFile(kNoService, errors::PathError("lstat", path, errno).Text(), path);
  }
  if (S_ISLNK(st.st_mode)) return SymlinkRefusal(path, uid);
  if (!S_ISSOCK(st.st_mode)) return RefusedFile(kNoService, path + " is not a socket", path);
  if (const std::int64_t owner = cfg_.owner_of(path, &st); owner != uid) {
    return RefusedFile(kOtherAccountSocket, gofmt::Sprintf("%s is owned by uid %d, not %d", path, owner, uid), path);
  }
  *present = true;
  return std::nullopt;
}

namespace {

// A unix stream connection within 2 s: the descriptor, -1 when nobody
// listens there, or the error's text.
std::variant<int, std::string> DialService(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and the path is shorter than sun_path, so the copied name stays NUL-terminated.
  if (path.size() >= sizeof(addr.sun_path)) return Errno(ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return "socket: " + Errno(errno);
  auto fail = [&](int code) -> std::variant<int, std::string> {
    ::close(fd);
    // Refused or missing means nobody listens, which the caller answers by starting the service
    // rather than refusing.
    if (code == ECONNREFUSED || code == ENOENT) return -1;
    return "dial unix " + path + ": connect: " + Errno(code);
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    // The connect is non-blocking so that poll can cap the wait at 2 s; EINTR during poll restarts
    // the wait with the full timeout.
    if (errno != EINPROGRESS && errno != EAGAIN) return fail(errno);
    pollfd p{fd, POLLOUT, 0};
    int n;
    while ((n = ::poll(&p, 1, 2000)) < 0 && errno == EINTR) {
    }
    if (n == 0) return fail(ETIMEDOUT);
    int err = 0;
    socklen_t len = sizeof(err);
    if (n < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(errno);
    if (err != 0) return fail(err);
  }
  // Blocking mode is restored because Splice reads and sends on this descriptor with plain
  // blocking calls.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  return fd;
}

}  // namespace

// fd stays -1 with no refusal when the socket is absent or nobody answers, which tells OpenService
// to start the service. A dial error other than refused or missing becomes a refusal.
std::optional<Host::Refusal> Host::DialPresent(const std::string& path, std::int64_t uid, int* fd) const {
  *fd = -1;
  bool present = false;
  if (auto r = SocketFile(path, uid, &present)) return r;
  if (!present) return std::nullopt;
  auto dialled = DialService(path);
  if (auto* err = std::get_if<std::string>(&dialled)) return RefusedFile(kNoService, *err, path);
  const int conn = std::get<int>(dialled);
  if (conn < 0) return std::nullopt;
  // Whoever answers must run as the account: nothing is sent otherwise.
  const std::optional<uid_t> peer = cfg_.peer_uid(conn);
  if (peer && static_cast<std::int64_t>(*peer) == uid) {
    *fd = conn;
    return std::nullopt;
  }
  ::close(conn);
  // When the peer reports no uid, 0 is logged and reported=false tells the two cases apart.
  const std::int64_t peer_uid = peer ? static_cast<std::int64_t>(*peer) : 0;
  log::Error("SECURITY: vormeld: an extension service socket is served by another uid; nothing was sent",
             {{"socket", path}, {"peer_uid", peer_uid}, {"reported", peer.has_value()}, {"want_uid", uid}});
  return RefusedFile(
      kOtherAccountSocket,
      gofmt::Sprintf("%s is served by uid %d (reported=%v), not %d", path, peer_uid, peer.has_value(), uid), path);
}

// Without a secure hook wired, every machine-scope path is refused.
std::optional<Host::Refusal> Host::RequireSecure(const std::string& path) const {
  if (!cfg_.roots.secure) return RefusedFile(kEvidenceFailed, "no root-secure check is wired for " + path, path);
  if (auto st = cfg_.roots.secure(path); !st) return RefusedFile(kEvidenceFailed, st.error().Text(), path);
  return std::nullopt;
}

// Before a service is started, its launch agent is proven against the signed package. The rendered
// agents are searched for the service's label, and the placed property list must equal the
// rendered one byte for byte. For machine scope, both the list and its program must pass the
// root-secure check. For an account's own scope, the program must be a regular file owned by root
// or the account with no group or other write bits (022). Last, the program's code signature is
// checked against the service's team.
std::optional<Host::Refusal> Host::CheckAgent(const context::Context& ctx, const Admission& a,
                                              std::string* label) const {
  const extension::Service& svc = *a.verified.manifest.box->service;
  const bool machine = a.use.scope == extension::kScopeMachine;
  // The agents as the signed package renders them for this account.
  const ext_agent::Vars vars = ext_agent::VarsFor(a.use.scope, a.user.Home, a.user.UID, cfg_.machine_agents_dir,
                                                  cfg_.vormeld_bin, cfg_.vormel_bin().value_or(""));
  auto agents = ext_agent::Render(a.verified, vars);
  if (!agents) return internal::EvidenceRefusal(agents.error());
  const ext_agent::Agent* found = nullptr;
  for (const auto& ag : *agents) {
    if (ag.label == svc.label) {
      found = &ag;
      break;
    }
  }
  if (found == nullptr) return Refused(kNoService, "no launch agent carries the service label " + svc.label);
  *label = svc.label;

  // The placed property list is byte for byte the rendered one.
  struct stat st{};
  if (::lstat(found->path.c_str(), &st) != 0) {
    return RefusedFile(kEvidenceFailed,
                       gofmt::Sprintf("%s is not an installed launch agent (%s)", found->path,
                                      errors::PathError("lstat", found->path, errno).Text()),
                       found->path);
  }
  if (!S_ISREG(st.st_mode)) {
    return RefusedFile(kEvidenceFailed,
                       gofmt::Sprintf("%s is not an installed launch agent (not a regular file)", found->path),
                       found->path);
  }
  // O_NOFOLLOW makes the open fail if a symlink replaced the file after the lstat, and O_NONBLOCK
  // keeps the open from hanging on a swapped-in FIFO.
  int fd = ::open(found->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return RefusedFile(kEvidenceFailed, errors::PathError("open", found->path, errno).Text(), found->path);
  std::string placed;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int code = errno;
      ::close(fd);
      return RefusedFile(kEvidenceFailed, errors::PathError("read", found->path, code).Text(), found->path);
    }
    if (n == 0) break;
    placed.append(buf, static_cast<std::size_t>(n));
    // Nothing longer than the rendered list can equal it.
    if (placed.size() > found->plist.size()) break;
  }
  ::close(fd);
  // A file cut off after one chunk past the rendered size also fails here, because the two lengths
  // differ.
  if (placed != found->plist) {
    return RefusedFile(kEvidenceFailed, found->path + " differs from the agent the signed package renders",
                       found->path);
  }
  if (machine) {
    if (auto r = RequireSecure(found->path)) return r;
  }

  // The program it starts.
  const std::string& program = found->program;
  if (!paths::IsAbs(program)) {
    return RefusedFile(kEvidenceFailed, gofmt::Sprintf("the agent program %q is not an absolute path", program),
                       program);
  }
  if (machine) {
    if (auto r = RequireSecure(program)) return r;
  } else {
    struct stat ps{};
    if (::stat(program.c_str(), &ps) != 0) {
      return RefusedFile(kEvidenceFailed, errors::PathError("stat", program, errno).Text(), program);
    }
    const std::int64_t owner = cfg_.owner_of(program, &ps);
    if ((owner != 0 && owner != a.user.UID) || (ps.st_mode & 022) != 0 || !S_ISREG(ps.st_mode)) {
      return RefusedFile(
          kEvidenceFailed,
          gofmt::Sprintf("%s must be a file owned by root or uid %d and writable by nobody else", program, a.user.UID),
          program);
    }
  }
  if (!cfg_.code_sign) {
    return RefusedFile(kEvidenceFailed, "no signature check is wired for " + program, program);
  }
  if (auto st = cfg_.code_sign(ctx, program, svc.team); !st) {
    return RefusedFile(kEvidenceFailed, st.error().Text(), program);
  }
  return std::nullopt;
}

// The label comes from CheckAgent, so ensure only ever starts an agent that passed its checks;
// ensure is given up to 5 s for the start.
std::optional<Host::Refusal> Host::StartService(const context::Context& ctx, const std::string& path,
                                                const Admission& a) {
  std::string label;
  if (auto r = CheckAgent(ctx, a, &label)) return r;
  aqua_host::Starter s;
  s.Launchctl = "/bin/launchctl";
  s.UID = a.user.UID;
  s.Label = label;
  s.SocketPath = path;
  s.Wait = std::chrono::seconds(5);
  if (auto st = cfg_.ensure(ctx, s); !st) {
    log::Warn("vormeld: an extension service did not start",
              {{"ext", a.use.installed.name}, {"label", label}, {"uid", a.user.UID}, {"err", st.error()}});
    return RefusedFile(kNoService, gofmt::Sprintf("%s did not start: %s", label, st.error().Text()), path);
  }
  return std::nullopt;
}

// At most one start per uid and extension name runs at a time. The first caller makes the Flight
// and runs StartService. Later callers wait on it and get the same refusal or nullopt.
std::optional<Host::Refusal> Host::Kickstart(const context::Context& ctx, const std::string& path, const Admission& a) {
  if (!cfg_.launchd) return RefusedFile(kNoService, "no launchd on this host", path);
  const std::string key = std::to_string(a.user.UID) + "/" + a.use.installed.name;
  std::shared_ptr<Flight> f;
  bool mine = false;
  {
    std::lock_guard lock(flights_mu_);
    auto it = flights_.find(key);
    if (it != flights_.end()) {
      f = it->second;
    } else {
      f = std::make_shared<Flight>();
      flights_[key] = f;
      mine = true;
    }
  }
  if (mine) {
    std::optional<Refusal> r = StartService(ctx, path, a);
    {
      std::lock_guard lock(flights_mu_);
      flights_.erase(key);
    }
    {
      std::lock_guard lock(f->mu);
      f->ref = r;
      f->done = true;
    }
    f->cv.notify_all();
    return r;
  }
  // A waiter that gives up on cancellation leaves the start running for the others.
  std::unique_lock lock(f->mu);
  while (!f->done) {
    if (ctx.Done()) {
      return Refused(kNoService, "the start was abandoned: " + ctx.Err().Text());
    }
    // The context has no condition to wait on: look at it now and then.
    f->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  return f->ref;
}

// Viewer keys are refused before any file is touched. The folder check and the dial are repeated
// after Kickstart, because the start may have made the missing folders and the socket. A socket
// that still does not answer is refused.
std::optional<Host::Refusal> Host::OpenService(const context::Context& ctx, const Admission& a, int* fd) {
  *fd = -1;
  if (a.role == "viewer") return Refused(kViewerKey, "a viewer key cannot open a stream");
  const auto& m = a.use.installed.manifest;
  if (!m.box || !m.box->service) return Refused(kNoService, m.name + " declares no service");
  auto sock = internal::ServiceSocket(a.user.Home, m.box->service->socket);
  if (auto* r = std::get_if<Refusal>(&sock)) return *r;
  const std::string& path = std::get<std::string>(sock);
  if (auto r = CheckSocketDir(a.user.Home, path, a.user.UID)) return r;
  if (auto r = DialPresent(path, a.user.UID, fd)) return r;
  if (*fd >= 0) return std::nullopt;
  if (auto r = Kickstart(ctx, path, a)) return r;
  if (auto r = CheckSocketDir(a.user.Home, path, a.user.UID)) return r;
  if (auto r = DialPresent(path, a.user.UID, fd)) return r;
  if (*fd >= 0) return std::nullopt;
  return RefusedFile(kNoService, "the service did not answer on " + path + " after its start", path);
}

namespace internal {

// Copies both ways until either side ends; what went each way and why it
// ended ("client_gone", "service_gone" or "ctx").
SpliceResult Splice(const context::Context& ctx, serve::Stream& client, int service) {
  // The first leg to finish sets reason; later calls to Decide leave it as it is.
  struct Shared {
    std::mutex mu;
    std::string reason;
    void Decide(std::string_view r) {
      std::lock_guard lock(mu);
      if (reason.empty()) reason = r;
    }
  } shared;
  const int efd = ::eventfd(0, EFD_CLOEXEC);
  std::atomic<std::int64_t> in{0}, out{0};
  std::atomic<int> first{0};  // 1: client leg ended first, 2: service leg
  std::atomic<int> ended{0};
  // Each leg reports once when it ends. first records which leg ended first, and a write to the
  // eventfd wakes the waiting loop.
  auto report = [&](int leg) {
    int none = 0;
    first.compare_exchange_strong(none, leg);
    ended.fetch_add(1);
    const std::uint64_t one = 1;
    if (efd >= 0) (void)!::write(efd, &one, sizeof(one));
  };
  // Closing the client and shutting down the service socket in both directions unblocks whichever
  // read either leg is waiting in.
  auto close_both = [&] {
    client.Close();
    ::shutdown(service, SHUT_RDWR);
  };

  // client -> service
  auto up = context::Thread::Start(context::Background(), [&](const context::Context&) {
    std::vector<char> buf(32768);
    for (;;) {
      auto n = client.Read(buf);
      // A read error or zero bytes both count as the client having gone.
      if (!n || *n == 0) {
        shared.Decide("client_gone");
        break;
      }
      std::size_t off = 0;
      bool failed = false;
      while (off < *n) {
        ssize_t w = ::send(service, buf.data() + off, *n - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          failed = true;
          break;
        }
        off += static_cast<std::size_t>(w);
        in.fetch_add(w);
      }
      if (failed) {
        shared.Decide("service_gone");
        break;
      }
    }
    ::shutdown(service, SHUT_WR);
    report(1);
  });
  // service -> client
  auto down = context::Thread::Start(context::Background(), [&](const context::Context&) {
    std::vector<char> buf(32768);
    for (;;) {
      ssize_t n = ::read(service, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        shared.Decide("service_gone");
        break;
      }
      if (auto st = client.Write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) {
        shared.Decide("client_gone");
        break;
      }
      out.fetch_add(n);
    }
    client.Close();
    report(2);
  });
  // If either thread or the eventfd could not be made, the reason is "ctx" and the loop is
  // skipped; close_both below then ends any leg that did start.
  if (!up || !down || efd < 0) {
    shared.Decide("ctx");
  } else {
    bool closed = false;
    while (ended.load() < 2) {
      // After cancellation has closed both sides, the loop polls with a context that cannot be
      // cancelled, so it keeps waiting until both legs report.
      auto r = context::Poll(closed ? context::Background() : ctx, efd, POLLIN);
      if (r && *r == context::PollResult::kCancelled) {
        shared.Decide("ctx");
        close_both();
        closed = true;
        continue;
      }
      std::uint64_t v = 0;
      (void)!::read(efd, &v, sizeof(v));
      // The service's end ends the stream at once; the client's end still
      // lets the service's remaining output through.
      if (first.load() == 2 && !closed) {
        close_both();
        closed = true;
      }
    }
  }
  close_both();
  if (up) up->Join();
  if (down) down->Join();
  if (efd >= 0) ::close(efd);
  // An empty reason can remain only if neither leg decided one, which is reported as "ctx".
  return SpliceResult{in.load(), out.load(), shared.reason.empty() ? "ctx" : shared.reason};
}

}  // namespace internal

// The success reply is written only after the service answers, and fd is closed on every path
// after that. The splice's outcome goes to the recorder, with elapsed whole seconds from cfg_.now,
// while the stream itself returns an empty status.
errors::Status Host::StreamService(const context::Context& ctx, serve::Stream& stream, const Request& req,
                                   const Admission& a) {
  int fd = -1;
  if (auto r = OpenService(ctx, a, &fd)) return Refuse(stream, *r, req);
  if (auto st = protocol::WriteExtReply(stream, true, "", ""); !st) {
    ::close(fd);
    return st;
  }
  const auto start = cfg_.now();
  const auto& in = a.use.installed;
  if (req.Rec != nullptr) req.Rec->ExtBegin(in.name, "stream", "", in.version, a.use.scope);
  const internal::SpliceResult res = internal::Splice(ctx, stream, fd);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(cfg_.now() - start).count();
  if (req.Rec != nullptr) req.Rec->ExtEnd(in.name, "stream", "", res.reason, secs, res.in, res.out, std::nullopt);
  ::close(fd);
  return {};
}

}  // namespace vormel::ext_host
