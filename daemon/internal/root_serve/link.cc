#include "daemon/internal/root_serve/link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "daemon/internal/childproc/registry.h"
#include "daemon/internal/daemon/handle.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/privilege/privilege.h"

namespace vormel::root_serve {

namespace {

constexpr std::chrono::milliseconds kFirstBackoff{5};
// How long a stopping accept loop lets its connections end by themselves.
constexpr std::chrono::seconds kStopGrace{5};
constexpr std::chrono::seconds kMaxBackoff{1};
constexpr std::chrono::seconds kProbeTimeout{1};

std::string Octal4(mode_t m) { return gofmt::Sprintf("%04o", int(m & 07777)); }

// The socket file gets its mode from the umask at bind, so nothing is ever
// changed by path afterwards: a folder others can write may have the path
// swapped for a link at any moment, and a chmod would follow it. bind
// itself never follows a link (an existing name is EADDRINUSE).
errors::Result<int> BindOnce(const std::string& path, mode_t mode) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = -1;
  auto st = tenant::privilege::WithUmask(0777 & ~mode, [&]() -> errors::Status {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errors::Fail(errors::LastErrno());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      auto e = errors::LastErrno();
      ::close(fd);
      fd = -1;
      return errors::Fail(e);
    }
    return errors::Ok();
  });
  if (!st) return errors::Fail(st.error());
  // A default ACL of the folder overrides the umask: such a socket is not
  // served rather than served wider than asked.
  struct stat sst{};
  if (::lstat(path.c_str(), &sst) != 0) {
    auto e = errors::PathError("lstat", path, errno);
    ::close(fd);
    return errors::Fail(e);
  }
  if (!S_ISSOCK(sst.st_mode) || sst.st_uid != ::geteuid() || (sst.st_mode & 07777) != mode) {
    ::close(fd);
    if (S_ISSOCK(sst.st_mode) && sst.st_uid == ::geteuid()) ::unlink(path.c_str());
    return errors::Fail(gofmt::Errorf("socket %q came out as mode %s, not %s (a default ACL on its folder?)", path,
                                      Octal4(sst.st_mode), Octal4(mode)));
  }
  return fd;
}

// Makes the directory and its missing parents with exactly this mode
// (mkdir alone would take the umask off); existing ones keep theirs.
errors::Status MkdirAll(const std::string& dir, mode_t mode) {
  std::string at;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    at = dir.substr(0, pos);
    if (at.empty()) continue;
    if (::mkdir(at.c_str(), mode) == 0) {
      if (::chmod(at.c_str(), mode) != 0) return errors::Fail(errors::PathError("chmod", at, errno));
    } else if (errno != EEXIST) {
      return errors::Fail(errors::PathError("mkdir", at, errno));
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return errors::Fail(errors::PathError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return errors::Fail(errors::PathError("mkdir", dir, ENOTDIR));
  return errors::Ok();
}

// Dials the path with a time limit: nil when something answers.
errors::Status Probe(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errors::Fail(errors::LastErrno());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  errors::Status out = errors::Ok();
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) {
      out = errors::Fail(errors::SyscallError("connect", errno));
    } else {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, int(std::chrono::milliseconds(kProbeTimeout).count()));
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      if (n == 0) {
        out = errors::Fail(errors::SyscallError("connect", ETIMEDOUT));
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr != 0) {
        out = errors::Fail(errors::SyscallError("connect", soerr));
      }
    }
  }
  ::close(fd);
  return out;
}

// serve::Stream and childproc::Stream both declare Close with different
// results; the serving side calls this one. It says the caller came through
// the gateway, and from where, as the connection handling needs to know.
class ServeView final : public serve::Stream, public daemon::Relayed {
 public:
  explicit ServeView(register_client::Stream& s) : s_(s) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override { return s_.Read(buf); }
  errors::Status Write(std::string_view data) override { return s_.Write(data); }
  void Close() override { s_.Close(); }
  void SetDeadline(std::optional<context::Clock::time_point> t) override { s_.SetDeadline(t); }
  std::string ClientIP() const override { return s_.ClientIP(); }

 private:
  register_client::Stream& s_;
};

class ChildView final : public childproc::Stream {
 public:
  explicit ChildView(register_client::Stream& s) : s_(s) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override { return s_.Read(buf); }
  errors::Status Write(std::string_view data) override { return s_.Write(data); }
  errors::Status Close() override {
    s_.Close();
    return errors::Ok();
  }
  errors::Status CloseWrite() override { return s_.CloseWrite(); }

 private:
  register_client::Stream& s_;
};

// The connections an accept loop serves in this process. A stopping loop
// ends their reading first, so that each handler can say goodbye (a PTY
// relay sends its closing frame), and closes what is left after a grace.
class LiveStreams {
 public:
  bool Add(serve::SocketStream* s) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    live_.insert(s);
    return true;
  }
  void Remove(serve::SocketStream* s) {
    std::lock_guard lock(mu_);
    live_.erase(s);
    if (live_.empty()) empty_.notify_all();
  }
  void EndReads() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto* s : live_) s->CloseRead();
  }
  // Whether every stream ended within the grace.
  bool WaitEnded(std::chrono::nanoseconds grace) {
    std::unique_lock lock(mu_);
    return empty_.wait_for(lock, grace, [&] { return live_.empty(); });
  }
  void CloseAll() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto* s : live_) s->Close();
  }

 private:
  std::mutex mu_;
  std::condition_variable empty_;
  std::set<serve::SocketStream*> live_;
  bool closed_ = false;
};

void ServeInProcess(const context::Context& ctx, int fd, FrontDoor& door, LiveStreams& live) {
  serve::SocketStream stream(fdpass::File(fd, "local"));
  if (!live.Add(&stream)) return;
  auto st = door.Handle(ctx, stream);
  live.Remove(&stream);
  stream.Close();
  if (!st && !ctx.Done() && !errors::Is(st.error(), errors::ErrEOF)) {
    log::Warn("serve: connection ended with an error", {{"err", st.error()}});
  }
}

}  // namespace

void Listener::Close() {
  std::call_once(closed_, [this] {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  });
}

errors::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, mode_t mode) {
  if (path.size() >= kMaxSocketPath) {
    return errors::Fail(gofmt::Errorf(
        "serve: local-link socket path %q is %d bytes, over the %d-byte AF_UNIX sun_path limit; pass --socket "
        "<shorter path>",
        path, int(path.size()), int(kMaxSocketPath)));
  }
  auto fd = BindOnce(path, mode);
  if (!fd && errors::IsErrno(fd.error(), EADDRINUSE)) {
    auto probe = Probe(path);
    if (probe) return errors::Fail(gofmt::Errorf("serve: another vormeld is listening on %q", path));
    if (!errors::IsErrno(probe.error(), ECONNREFUSED) && !errors::IsErrno(probe.error(), ENOENT)) {
      return errors::Fail(gofmt::Errorf("serve: socket %q is in use and could not be probed; refusing to remove it: %w",
                                        path, probe.error()));
    }
    // Only a socket is taken for a stale one: a file of another kind that
    // happens to lie at the path is not ours to delete.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode)) {
      return errors::Fail(
          gofmt::Errorf("serve: remove stale socket %q: %w", path, errors::New("the file there is not a socket")));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return errors::Fail(
          gofmt::Errorf("serve: remove stale socket %q: %w", path, errors::PathError("remove", path, errno)));
    }
    fd = BindOnce(path, mode);
  }
  if (!fd) return errors::Fail(gofmt::Errorf("serve: listen on %q: %w", path, fd.error()));
  return std::make_unique<Listener>(*fd, path);
}

errors::Result<std::unique_ptr<Listener>> ListenLocal(const std::string& path, bool operator_named) {
  if (path.size() >= kMaxSocketPath) {
    return errors::Fail(gofmt::Errorf(
        "serve: local-link socket path %q is %d bytes, over the %d-byte AF_UNIX sun_path limit; pass --socket "
        "<shorter path>",
        path, int(path.size()), int(kMaxSocketPath)));
  }
  const bool system = path == paths::SystemLocalSocket();
  const mode_t sock_mode = system ? 0666 : 0600;
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const mode_t dir_mode = operator_named ? 0 : (system ? 0755 : 0);
  if (!operator_named) {
    if (auto st = MkdirAll(dir, dir_mode != 0 ? dir_mode : 0700); !st) {
      return errors::Fail(gofmt::Errorf("serve: create local-link directory %q: %w", dir, st.error()));
    }
  } else {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      int code = errno != 0 ? errno : ENOTDIR;
      return errors::Fail(
          gofmt::Errorf("serve: local-link directory %q must already exist for an operator-named --socket: %w", dir,
                        errors::PathError("stat", dir, code)));
    }
  }
  if (dir_mode != 0 && ::chmod(dir.c_str(), dir_mode) != 0) {
    return errors::Fail(gofmt::Errorf(
        "serve: set mode %04o on local-link directory %q (a world-reachable socket inside a tighter directory is "
        "unreachable): %w",
        int(dir_mode), dir, errors::PathError("chmod", dir, errno)));
  }
  auto l = ListenUnix(path, sock_mode);
  if (!l) return errors::Fail(l.error());
  struct stat dst{};
  std::string dmode = ::stat(dir.c_str(), &dst) == 0 ? Octal4(dst.st_mode) : "?";
  log::Info("serve: local link listening",
            {{"path", path}, {"socket_mode", Octal4(sock_mode)}, {"dir", dir}, {"dir_mode", dmode}});
  return l;
}

bool IsTransientAcceptError(const errors::Error& err) {
  return errors::IsErrno(err, EINTR) || errors::IsErrno(err, EMFILE) || errors::IsErrno(err, ENFILE) ||
         errors::IsErrno(err, ECONNABORTED) || errors::IsErrno(err, EAGAIN) || errors::IsErrno(err, ENOBUFS) ||
         errors::IsErrno(err, ENOMEM);
}

std::function<errors::Result<int>(int listener)> accept_conn = [](int listener) -> errors::Result<int> {
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::SyscallError("accept", errno));
  return fd;
};

std::function<void(std::chrono::nanoseconds)> note_backoff = [](std::chrono::nanoseconds) {};

errors::Status ServeLoop(const context::Context& ctx, Listener& l, const Routes& routes) {
  auto [loop_ctx, cancel] = context::WithCancel(ctx);
  LiveStreams live;
  std::unique_ptr<hello::Gate> gate;
  if (routes.registry != nullptr) {
    auto g = hello::Gate::Start(
        loop_ctx, routes.gate,
        [reg = routes.registry](const context::Context& c, int fd, hello::Peeked p) {
          // Queued on the account's lane: this worker is free at once.
          reg->Route(c, p.account, fd, p.bytes, [](errors::Status st) {
            if (!st) log::Repeated().Warn("serve: route to child", "serve: route to child", {{"err", st.error()}});
          });
        },
        // One peer uid's flood of dropped connections gets a few lines and
        // a count, and does not hide another uid's.
        [](const errors::Error& why, std::optional<std::uint32_t> uid) {
          const std::string who = uid ? std::to_string(*uid) : std::string("unknown");
          log::Repeated().Warn("serve: route to child uid=" + who, "serve: route to child",
                               {{"err", why}, {"peer_uid", who}});
        });
    if (!g) return errors::Fail(g.error());
    gate = std::move(*g);
  }
  context::Group conns(loop_ctx);
  auto stop = [&](errors::Status result) -> errors::Status {
    cancel();
    l.Close();
    live.EndReads();
    // A client that takes no more bytes is not waited for beyond the grace.
    if (!live.WaitEnded(kStopGrace)) live.CloseAll();
    conns.Wait();
    gate.reset();
    if (routes.door != nullptr) routes.door->Shutdown();
    return result;
  };
  auto backoff = std::chrono::nanoseconds(kFirstBackoff);
  for (;;) {
    auto ready = context::Poll(loop_ctx, l.fd(), POLLIN);
    if (!ready || *ready == context::PollResult::kCancelled || loop_ctx.Done()) return stop(errors::Ok());
    auto fd = accept_conn(l.fd());
    if (!fd) {
      if (loop_ctx.Done()) return stop(errors::Ok());
      if (errors::IsErrno(fd.error(), EAGAIN)) continue;  // the connection went before we took it
      if (!IsTransientAcceptError(fd.error())) return stop(errors::Fail(errors::Wrap("serve: accept", fd.error())));
      log::Warn("serve: transient accept error; retrying", {{"err", fd.error()}, {"backoff", backoff}});
      note_backoff(backoff);
      if (loop_ctx.WaitFor(backoff)) return stop(errors::Ok());
      backoff = std::min<std::chrono::nanoseconds>(2 * backoff, kMaxBackoff);
      continue;
    }
    backoff = kFirstBackoff;
    if (gate) {
      (void)gate->Admit(*fd);  // a full gate closed it without a word
      continue;
    }
    int conn = *fd;
    FrontDoor* door = routes.door;
    auto go = conns.Go([conn, door, &live](const context::Context& c) { ServeInProcess(c, conn, *door, live); });
    if (!go) {
      ::close(conn);
      log::Warn("serve: connection ended with an error", {{"err", go.error()}});
    }
  }
}

errors::Status ServeGatewayStream(const context::Context& ctx, register_client::Stream& s, const Routes& routes) {
  if (routes.registry == nullptr) {
    ServeView view(s);
    auto st = routes.door->Handle(ctx, view);
    view.Close();
    return st;
  }
  s.SetReadDeadline(context::Clock::now() + kHelloTimeout);
  auto peeked = hello::Peek(s);
  s.SetReadDeadline(std::nullopt);
  if (!peeked) {
    if (errors::Is(peeked.error(), hello::ErrInvalidHelloUser)) hello::WriteRefusal(s);
    s.Close();
    return errors::Fail(errors::Wrap("serve: route stream", peeked.error()));
  }
  ChildView view(s);
  return routes.registry->RouteStream(ctx, peeked->account, view, s.ClientIP(), peeked->bytes);
}

}  // namespace vormel::root_serve
