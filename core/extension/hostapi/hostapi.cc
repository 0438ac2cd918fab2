/*
 * Serves the host API over a unix socket. Listen makes a private temporary folder with the socket,
 * an epoll set holding the one-shot listener and a stop eventfd, and starts one worker. Each
 * worker takes a connection through Next and starts another worker when none is left waiting. It
 * then reads one request line in Serve, checks the peer's uid, and lets Handle check the request
 * against the declared permissions and the method table before writing one reply line. Method
 * errors carry their reply code as a sentinel cause that Error::From finds again, and Close stops
 * accepting, waits for the workers and removes the folder.
 */
#include "core/extension/hostapi/hostapi.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace vormel::extension::hostapi {

namespace {

using SteadyClock = std::chrono::steady_clock;
// A connection's read and write together get 30 seconds; each method call gets its own 30 second
// context.
constexpr std::chrono::seconds kConnDeadline{30};
constexpr std::chrono::seconds kCallDeadline{30};

// One sentinel per code, so an Error survives being wrapped on its way out
// of a method and is found again by identity, not by text.
const errors::Error& CodeSentinel(std::string_view code) {
  // Function-local statics, so each sentinel is made once and the same object is returned on every
  // call. Any code other than the first three maps to the failed sentinel.
  static const errors::Error bad = errors::New(std::string(kBadParams));
  static const errors::Error refused = errors::New(std::string(kRefused));
  static const errors::Error not_found = errors::New(std::string(kNotFound));
  static const errors::Error failed = errors::New(std::string(kFailed));
  if (code == kBadParams) return bad;
  if (code == kRefused) return refused;
  if (code == kNotFound) return not_found;
  return failed;
}

Error Make(std::string_view code, std::string message) { return Error{std::string(code), std::move(message)}; }

// SO_PEERCRED gives the credentials of the process at the other end of a unix socket. A descriptor
// that is not one gets its own message rather than the raw errno.
errors::Result<uid_t> DefaultPeerUID(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    if (errno == ENOTSOCK || errno == EOPNOTSUPP) {
      return errors::Fail(errors::New("hostapi: peer: not a unix socket"));
    }
    return errors::Fail(errors::Wrap("hostapi: peer", errors::LastErrno()));
  }
  return cred.uid;
}

// Reads errno, so it must be called straight after the failing call, before anything else can
// change errno.
errors::Error Sys(std::string_view what) { return errors::Wrap("hostapi", errors::SyscallError(what, errno)); }

// The whole folder goes: it holds only what this server made in it.
errors::Error RemoveFolder(const std::string& dir) {
  // Unlinks each entry except . and .., then the folder itself. Entries already gone are not
  // errors, and every other failure is collected so one bad entry does not stop the rest.
  std::vector<errors::Error> errs;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      std::string p = dir + "/" + std::string(n);
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) errs.push_back(errors::PathError("unlink", p, errno));
    }
    ::closedir(d);
  }
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) errs.push_back(errors::PathError("rmdir", dir, errno));
  if (errs.empty()) return {};
  // One error is returned as it is; several are joined one per line and all kept as causes.
  if (errs.size() == 1) return errs[0];
  std::string text;
  for (auto& e : errs) text += (text.empty() ? "" : "\n") + e.Text();
  return errors::WrapAll(text, errs);
}

// The request id as JSON text for echoing in a reply; null when there is none or it cannot be
// written.
std::string IdText(const json::Value* id) {
  if (id == nullptr) return "null";
  auto text = json::Marshal(*id);
  return text ? *text : "null";
}

// The id is already JSON text and goes in unquoted. The reply ends in a newline, as each reply is
// exactly one line.
std::string ErrorReply(const std::string& id, const Error& e) {
  auto err = json::Marshal(e);
  return fmt::format("{{\"id\":{},\"ok\":false,\"error\":{}}}\n", id, err ? *err : "{}");
}

// A nullopt result becomes an empty object, so every successful reply has a result member.
std::string OkReply(const std::string& id, const std::optional<std::string>& result) {
  if (!result) return fmt::format("{{\"id\":{},\"ok\":true,\"result\":{{}}}}\n", id);
  // The method's text is checked and written compactly, as the JSON writer
  // writes a raw value.
  auto text = json::Marshal(json::Raw{*result});
  // Result text that cannot be written as JSON turns the reply into a failed one with the same id.
  if (!text) return ErrorReply(id, Make(kFailed, text.error().Text()));
  return fmt::format("{{\"id\":{},\"ok\":true,\"result\":{}}}\n", id, *text);
}

// The request envelope. kMembers is the list CheckMembers allows, so any other top-level member is
// refused.
struct Request {
  json::Raw id;
  std::string method;
  json::Raw params;
  static constexpr std::array<std::string_view, 3> kMembers{"id", "method", "params"};
  VORMEL_JSON(Request, "hostapi.Request", json::F(&S::id, "id"), json::F(&S::method, "method"),
              json::F(&S::params, "params"));
};

// Maps store errors to reply codes by identity, checking not found, then refused, then bad
// parameters; anything else is failed. The message is the store error's full text.
Error StateError(const errors::Error& err) {
  using namespace extension::state;
  std::string_view code = kFailed;
  if (errors::Is(err, ErrNotFound)) {
    code = kNotFound;
  } else if (errors::Is(err, ErrRefused)) {
    code = kRefused;
  } else if (errors::Is(err, ErrBadParameters)) {
    code = kBadParams;
  }
  return Make(code, err.Text());
}

struct KeyParams {
  // Optional, so a missing key can be told apart from an empty one and refused as "no key".
  std::optional<std::string> key;
  static constexpr std::array<std::string_view, 1> kMembers{"key"};
  VORMEL_JSON(KeyParams, "hostapi.stateGetParams", json::F(&S::key, "key"));
};
struct SetParams {
  std::optional<std::string> key, value;
  static constexpr std::array<std::string_view, 2> kMembers{"key", "value"};
  VORMEL_JSON(SetParams, "hostapi.stateSetParams", json::F(&S::key, "key"), json::F(&S::value, "value"));
};
struct RetireParams {
  std::optional<std::string> path;
  static constexpr std::array<std::string_view, 1> kMembers{"path"};
  VORMEL_JSON(RetireParams, "hostapi.retireParams", json::F(&S::path, "path"));
};
struct LogParams {
  // Not optional, so a missing level stays empty and then fails the level check in log.
  std::string level;
  std::optional<std::string> message;
  static constexpr std::array<std::string_view, 2> kMembers{"level", "message"};
  VORMEL_JSON(LogParams, "hostapi.logParams", json::F(&S::level, "level"), json::F(&S::message, "message"));
};
// value is set only when found is true.
struct GetResult {
  bool found = false;
  std::optional<std::string> value;
  VORMEL_JSON(GetResult, "hostapi.getResult", json::F(&S::found, "found"),
              json::F(&S::value, "value", json::OmitEmpty));
};
struct RetireResult {
  std::string retired;
  VORMEL_JSON(RetireResult, "hostapi.retireResult", json::F(&S::retired, "retired"));
};

// Writes a result record as JSON text for OkReply; a write error is passed on as the method's
// failure.
template <class T>
errors::Result<std::optional<std::string>> Encoded(const T& v) {
  auto text = json::Marshal(v);
  if (!text) return errors::Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

// A replaceable function, so the uid check can be exercised without a real peer of another uid.
std::function<errors::Result<uid_t>(int fd)> PeerUID = DefaultPeerUID;

// The text is "<code>: <message>" and the code's sentinel is its cause, which From checks for. For
// example, code refused with message x gives "refused: x".
errors::Error Error::ToError() const { return errors::WrapAll(code + ": " + message, {CodeSentinel(code)}); }

// At each level a code counts only if its sentinel is a direct cause and the text still begins
// with "<code>: "; the message is recovered by cutting that prefix. A wrap that put its own prefix
// in front fails that test, and the search goes on depth-first into the causes. A null error, or
// one with no sentinel anywhere, gives nullopt.
std::optional<Error> Error::From(const errors::Error& err) {
  if (!err) return std::nullopt;
  for (auto code : {kBadParams, kRefused, kNotFound, kFailed}) {
    const auto& sentinel = CodeSentinel(code);
    for (const auto& cause : err.Causes()) {
      if (cause.SameAs(sentinel) && err.Text().starts_with(std::string(code) + ": ")) {
        return Make(code, err.Text().substr(code.size() + 2));
      }
    }
  }
  for (const auto& cause : err.Causes()) {
    if (auto e = From(cause)) return e;
  }
  return std::nullopt;
}

namespace detail {

errors::Error BadParams(std::string message) { return Make(kBadParams, std::move(message)).ToError(); }

errors::Error CheckMembers(const json::Value& v, std::span<const std::string_view> allowed) {
  // A non-object passes, so the strict decode reports the type error in its own words. Otherwise
  // the first member not in allowed, compared by exact name, is named in a bad_params error.
  if (v.kind() != json::Value::Kind::Object) return {};
  for (const auto& [name, value] : v.members()) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return BadParams(fmt::format("json: unknown field \"{}\"", name));
    }
  }
  return {};
}

errors::Error CheckMembers(std::string_view text, std::span<const std::string_view> allowed) {
  json::Value v;
  if (!json::DecodeFirst(text, v)) return {};  // the record's own decoding says what is wrong
  return CheckMembers(v, allowed);
}

}  // namespace detail

// Each method captures its own copy of the store, printer or clock it uses. A params decode
// failure is already a bad_params error and is returned unchanged.
Methods BaseMethods(const extension::state::Store& store, Printer printer, hostapi::Clock clock) {
  Methods m;
  m["state.get"] = [store](const context::Context&,
                           const json::Raw& raw) -> errors::Result<std::optional<std::string>> {
    KeyParams p;
    if (auto st = DecodeParams(raw, p); !st) return errors::Fail(st.error());
    if (!p.key) return errors::Fail(Make(kBadParams, "no key").ToError());
    auto got = store.Get(*p.key);
    // Store failures get reply codes through StateError and are carried as sentinel-caused errors,
    // so Handle's Error::From recovers the code.
    if (!got) return errors::Fail(StateError(got.error()).ToError());
    GetResult r{.found = got->found};
    if (got->found) r.value = got->value;
    return Encoded(r);
  };
  m["state.set"] = [store](const context::Context&,
                           const json::Raw& raw) -> errors::Result<std::optional<std::string>> {
    SetParams p;
    if (auto st = DecodeParams(raw, p); !st) return errors::Fail(st.error());
    // Both members must be present as strings; an empty string still counts as present.
    if (!p.key || !p.value) return errors::Fail(Make(kBadParams, "state.set needs a key and a string value").ToError());
    if (auto st = store.Set(*p.key, *p.value); !st) return errors::Fail(StateError(st.error()).ToError());
    return std::optional<std::string>();
  };
  m["files.retire"] = [store, clock](const context::Context&,
                                     const json::Raw& raw) -> errors::Result<std::optional<std::string>> {
    RetireParams p;
    if (auto st = DecodeParams(raw, p); !st) return errors::Fail(st.error());
    if (!p.path) return errors::Fail(Make(kBadParams, "no path").ToError());
    // The clock is read per call, so each retirement is stamped with the time it ran; the reply
    // names where the file went.
    auto dest = store.Retire(*p.path, clock());
    if (!dest) return errors::Fail(StateError(dest.error()).ToError());
    return Encoded(RetireResult{*dest});
  };
  m["log"] = [printer](const context::Context&, const json::Raw& raw) -> errors::Result<std::optional<std::string>> {
    LogParams p;
    if (auto st = DecodeParams(raw, p); !st) return errors::Fail(st.error());
    // Levels must match exactly. An empty printer makes log a no-op that still succeeds.
    static constexpr std::array<std::string_view, 4> kLevels{"step", "ok", "warn", "fail"};
    if (std::find(kLevels.begin(), kLevels.end(), p.level) == kLevels.end() || !p.message) {
      return errors::Fail(Make(kBadParams, "log needs a level of step, ok, warn or fail and a message").ToError());
    }
    if (printer) printer(p.level, *p.message);
    return std::optional<std::string>();
  };
  return m;
}

errors::Result<std::unique_ptr<Server>> Server::Listen(std::string_view tmp, uid_t uid, Methods methods,
                                                       std::vector<std::string> permissions) {
  // The constructor is private, so a server is only made here.
  std::unique_ptr<Server> s(new Server());
  s->methods_ = std::move(methods);
  s->permissions_ = std::move(permissions);
  s->uid_ = uid;
  std::string tmpl = std::string(tmp) + "/vormel-api-XXXXXX";
  // mkdtemp fills in the random suffix in place and creates the folder. From here on, every
  // failure goes through fail to undo what was made.
  if (::mkdtemp(tmpl.data()) == nullptr) return errors::Fail(Sys("mkdtemp"));
  s->dir_ = tmpl;
  s->path_ = s->dir_ + "/api.sock";
  // Closes whichever descriptors are open, removes the folder and marks the server closed. Because
  // closed_ is set, the destructor's Close then returns at once for a server that never started.
  auto fail = [&](errors::Error err) -> errors::Result<std::unique_ptr<Server>> {
    for (int* fd : {&s->listen_fd_, &s->epoll_fd_, &s->stop_fd_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    (void)RemoveFolder(s->dir_);
    s->closed_ = true;
    return errors::Fail(err);
  };
  if (::chmod(s->dir_.c_str(), 0700) != 0) return fail(Sys("chmod"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path also needs room for the terminating NUL, hence >=.
  if (s->path_.size() >= sizeof(addr.sun_path)) {
    return fail(errors::New(fmt::format("hostapi: socket path {} is too long for a unix socket", s->path_)));
  }
  std::memcpy(addr.sun_path, s->path_.c_str(), s->path_.size() + 1);
  // Non-blocking, so an accept after a wake that finds no connection returns EAGAIN rather than
  // blocking the worker.
  s->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s->listen_fd_ < 0) return fail(Sys("socket"));
  if (::bind(s->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail(Sys("bind"));
  // The folder is private already; the socket's own mode says the same.
  if (::chmod(s->path_.c_str(), 0600) != 0) return fail(Sys("chmod"));
  if (::listen(s->listen_fd_, 128) != 0) return fail(Sys("listen"));
  s->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (s->epoll_fd_ < 0) return fail(Sys("epoll_create1"));
  s->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->stop_fd_ < 0) return fail(Sys("eventfd"));
  // The listener is one-shot, so each connection wakes a single waiter. The stop eventfd is
  // level-triggered, so once written it wakes every waiter, now and later.
  epoll_event lev{.events = EPOLLIN | EPOLLONESHOT, .data = {.fd = s->listen_fd_}};
  if (::epoll_ctl(s->epoll_fd_, EPOLL_CTL_ADD, s->listen_fd_, &lev) != 0) return fail(Sys("epoll_ctl"));
  epoll_event sev{.events = EPOLLIN, .data = {.fd = s->stop_fd_}};
  if (::epoll_ctl(s->epoll_fd_, EPOLL_CTL_ADD, s->stop_fd_, &sev) != 0) return fail(Sys("epoll_ctl"));
  s->workers_ = std::make_unique<context::Group>();
  errors::Status started = errors::Ok();
  {
    // started_ is guarded by mu_, which StartWorkerLocked expects to be held.
    std::lock_guard lock(s->mu_);
    started = s->StartWorkerLocked();
  }
  if (!started) return fail(errors::Wrap("hostapi", started.error()));
  return s;
}

Server::~Server() { (void)Close(); }

errors::Status Server::StartWorkerLocked() {
  // Called with mu_ held; started_ counts the worker only if Go actually started it.
  auto st = workers_->Go([this](const context::Context&) { Work(); });
  if (st) started_++;
  return st;
}

void Server::Work() {
  for (;;) {
    int fd = Next();
    if (fd < 0) break;
    std::unique_lock lock(mu_);
    // Someone else waits for the next connection while this one is served;
    // at the cap the next one waits until a worker is free.
    if (accepting_ == 0 && !stopped_ && started_ < kMaxConnections) {
      (void)StartWorkerLocked();  // without it, this worker accepts again once done
    }
    lock.unlock();
    Serve(fd);
    lock.lock();
    // After serving, a worker leaves when the server stopped or enough workers already wait, so
    // the pool shrinks after a burst. With 4 waiting it exits; with 3 it waits again.
    if (stopped_ || accepting_ >= kIdleWorkers) break;
  }
  std::lock_guard lock(mu_);
  started_--;
}

int Server::Next() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return -1;
    // Counted under mu_ before waiting, so Close can wait for accepting_ to fall to zero.
    accepting_++;
  }
  int fd = -1;
  bool failed = false;
  for (;;) {
    epoll_event evs[2];
    // At most two events can arrive, the listener and the stop eventfd. There is no timeout, so
    // only a connection, a stop or an error wakes it.
    int n = ::epoll_wait(epoll_fd_, evs, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    bool stop = false, ready = false;
    for (int i = 0; i < n; i++) (evs[i].data.fd == stop_fd_ ? stop : ready) = true;
    // A stop seen in the same wake as a connection wins, and nothing is accepted.
    if (stop) break;
    if (!ready) continue;
    fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // errno is saved before epoll_ctl can overwrite it.
    const int err = errno;
    // Armed again at once: the next connection goes to the next waiter.
    epoll_event again{.events = EPOLLIN | EPOLLONESHOT, .data = {.fd = listen_fd_}};
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &again) != 0) failed = true;
    if (fd >= 0 || failed) break;
    // EAGAIN, EINTR and ECONNABORTED (a connection gone before it was accepted) mean waiting
    // again; any other accept error ends accepting.
    if (err != EAGAIN && err != EINTR && err != ECONNABORTED) {
      failed = true;
      break;
    }
  }
  std::lock_guard lock(mu_);
  accepting_--;
  if (failed && !stopped_) {
    // Accepting failed as no retry mends: every worker stops, and new
    // callers are refused rather than left waiting in the backlog.
    stopped_ = true;
    (void)::shutdown(listen_fd_, SHUT_RD);
    (void)!::eventfd_write(stop_fd_, 1);
  }
  if (stopped_) cv_.notify_all();  // Close waits for every worker to leave
  return fd;
}

void Server::Serve(int fd) {
  // One deadline covers the whole connection: waits for reading and for writing both draw on what
  // is left of it.
  auto deadline = SteadyClock::now() + kConnDeadline;
  auto wait = [&](short events) {
    auto left = deadline - SteadyClock::now();
    // Gives up once the deadline has passed, or when the poll fails or ends without the descriptor
    // being ready.
    if (left <= SteadyClock::duration::zero()) return false;
    auto r =
        context::Poll(context::Background(), fd, events, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    return r && *r == context::PollResult::kReady;
  };
  // The line grows as bytes arrive, up to the limit, newline included.
  std::string buf;
  bool line_ok = false;
  char chunk[16384];
  while (buf.size() < kMaxLine) {
    // Each read is capped at what the limit still allows, so buf never exceeds kMaxLine. For
    // example, with 1048000 bytes held, at most 576 more are read.
    ssize_t n = ::recv(fd, chunk, std::min(sizeof(chunk), kMaxLine - buf.size()), 0);
    if (n > 0) {
      size_t old = buf.size();
      buf.append(chunk, static_cast<size_t>(n));
      // Only the newly read bytes are searched. The line is cut at the first newline, and anything
      // after it is dropped.
      if (auto nl = buf.find('\n', old); nl != std::string::npos) {
        buf.resize(nl);
        line_ok = true;
        break;
      }
      continue;
    }
    // A peer closing before the newline, a read error, a passed deadline or a full buffer with no
    // newline all leave line_ok false, which Handle answers with bad_params.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLIN)) continue;
    break;
  }
  // Who is asking is settled after the read and before its content is used.
  auto peer = PeerUID(fd);
  bool ok_peer = peer && *peer == uid_;
  std::string reply = Handle(ok_peer, line_ok, buf);
  size_t off = 0;
  while (off < reply.size()) {
    // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE. Partial sends continue
    // from off until all is written or the deadline ends.
    ssize_t n = ::send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait(POLLOUT)) continue;
    break;
  }
  ::close(fd);
}

std::string Server::Handle(bool ok_peer, bool line_ok, std::string_view line) {
  // A refused peer is answered before its line is looked at, so it gets back no id either.
  if (!ok_peer) return ErrorReply("null", Make(kRefused, fmt::format("the peer is not uid {}", uid_)));
  if (!line_ok) return ErrorReply("null", Make(kBadParams, "not one JSON line"));
  // The id is echoed as far as it was read, also when the rest is refused.
  json::Value whole;
  std::string id = "null";
  // The line is first decoded loosely only to read the id, then checked for unknown members and
  // decoded strictly. Any failure gives bad_params with whatever id was found.
  const bool parsed = bool(json::DecodeFirst(line, whole));
  if (parsed && whole.kind() == json::Value::Kind::Object) id = IdText(whole.Find("id"));
  Request req;
  bool ok = parsed && !detail::CheckMembers(whole, Request::kMembers) &&
            json::DecodeFirst(line, req, {.strict = true}) && !req.method.empty();
  if (!ok) return ErrorReply(id, Make(kBadParams, "not a request object with a method"));
  // Permissions are checked before the method table, so a method the host serves but the run did
  // not declare is refused as not declared.
  if (std::find(permissions_.begin(), permissions_.end(), req.method) == permissions_.end()) {
    return ErrorReply(id, Make(kRefused, req.method + " is not in the declared permissions"));
  }
  auto it = methods_.find(req.method);
  if (it == methods_.end()) return ErrorReply(id, Make(kRefused, req.method + " is not served by this host"));
  // The call runs under its own 30 second context, cancelled as soon as it returns.
  auto call = context::WithTimeout(context::Background(), kCallDeadline);
  auto result = it->second(call.ctx, req.params);
  call.cancel();
  if (!result) {
    // An error carrying a reply code keeps that code and message; any other becomes failed with
    // its full text.
    if (auto e = Error::From(result.error())) return ErrorReply(id, *e);
    return ErrorReply(id, Make(kFailed, result.error().Text()));
  }
  return OkReply(id, *result);
}

errors::Status Server::Close() {
  std::vector<errors::Error> errs;
  {
    std::unique_lock lock(mu_);
    // Only the first call does the work. Later calls, including the destructor's after a failed
    // Listen, return Ok.
    if (closed_) return errors::Ok();
    closed_ = true;
    stopped_ = true;
    // Wakes every waiting worker (the eventfd stays readable); once they are
    // out, no other goes in, so the listener can go.
    if (stop_fd_ >= 0 && ::eventfd_write(stop_fd_, 1) != 0) errs.push_back(Sys("eventfd_write"));
    // Next decrements accepting_ and notifies cv_ once stopped_ is set, which ends this wait.
    cv_.wait(lock, [&] { return accepting_ == 0; });
  }
  // Closed only once no worker waits in epoll for it.
  if (listen_fd_ >= 0 && ::close(listen_fd_) != 0) errs.push_back(Sys("close"));
  listen_fd_ = -1;
  // Calls in flight run to their end: each is bounded by its connection's
  // deadline and its method's.
  if (workers_) workers_->Wait();
  // The epoll set and eventfd are closed only after every worker has left, since Next uses both.
  for (int* fd : {&epoll_fd_, &stop_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  // Errors from each step are joined one per line, with every one kept as a cause.
  if (auto err = RemoveFolder(dir_); err) errs.push_back(errors::Wrap("hostapi", err));
  if (errs.empty()) return errors::Ok();
  std::string text;
  for (auto& e : errs) text += (text.empty() ? "" : "\n") + e.Text();
  return errors::Fail(errors::WrapAll(text, errs));
}

}  // namespace vormel::extension::hostapi
