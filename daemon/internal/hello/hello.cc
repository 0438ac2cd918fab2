/*
 * Reads the first frame a client sends, the auth hello, to learn which account it names, and runs
 * a gate that does this for many sockets without blocking. Admit counts each socket against a
 * total and a per-uid share, then queues it. One watcher thread puts queued sockets into epoll,
 * reads exactly the hello frame, expires sockets past their deadline, and parses the frame with
 * Peek. Worker threads hand parsed connections to route. A socket leaves the counts once it has
 * been routed or released through dropped. The mutex guards the queues and counts that Admit, the
 * watcher and the workers share.
 */
#include "daemon/internal/hello/hello.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/protocol/handshake.h"
#include "daemon/internal/fdpass/fdpass.h"
#include "daemon/internal/tenant_store/username.h"

namespace vormel::hello {

const errors::Error ErrInvalidHelloUser = errors::New("hello: invalid hello user");
const errors::Error ErrGateFull = errors::New("hello: too many connections waiting to name their account");
const errors::Error ErrUIDShareFull =
    errors::New("hello: this peer uid already holds its share of connections waiting to name their account");

namespace {

// Copies every byte it hands out, so the frame can be replayed whole.
class TeeReader final : public protocol::Reader {
 public:
  TeeReader(protocol::Reader& in, std::string& copy) : in_(in), copy_(copy) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    auto n = in_.Read(buf);
    // Only bytes that were actually read are copied, so the copy matches what the reader consumed.
    if (n) copy_.append(buf.data(), *n);
    return n;
  }

 private:
  protocol::Reader& in_;
  std::string& copy_;
};

}  // namespace

// out.bytes ends up holding every byte the frame reading took from r, so the caller can replay the
// frame whole to whoever handles the account.
errors::Result<Peeked> Peek(protocol::Reader& r) {
  Peeked out;
  TeeReader tee(r, out.bytes);
  protocol::AuthHello h;
  if (auto s = protocol::ReadAuthExpect(tee, protocol::KindHello, &h); !s) {
    return errors::Fail(errors::Wrap("hello: read auth hello", s.error()));
  }
  if (auto v = tenant_store::ValidateUsername(h.user); !v) {
    // The text is the validation error's; the sentinel rides beside it so
    // callers can tell a bad name from a bad frame.
    return errors::Fail(
        errors::WrapAll("hello: validate hello user: " + v.error().Text(), {v.error(), ErrInvalidHelloUser}));
  }
  out.account = std::move(h.user);
  return out;
}

const std::string& RefusalFrame() {
  // The frame is built once, on first use, and the same bytes are reused for every refusal.
  static const std::string frame = [] {
    protocol::StringWriter w;
    protocol::AuthResult res;
    res.ok = false;
    res.error = "authentication failed";
    (void)protocol::WriteAuth(w, protocol::KindResult, res);
    return w.Data();
  }();
  return frame;
}

void WriteRefusal(protocol::Writer& w) { (void)w.Write(RefusalFrame()); }

// Each write gets a five-second deadline, so a peer that does not read cannot hold the caller
// forever.
void WriteRefusal(int fd) { (void)fdpass::WriteAll(fd, RefusalFrame(), fdpass::After(std::chrono::seconds(5))); }

const std::string& BusyFrame() {
  static const std::string frame = [] {
    protocol::StringWriter w;
    protocol::AuthResult res;
    res.ok = false;
    res.error = std::string(kBusy);
    (void)protocol::WriteAuth(w, protocol::KindResult, res);
    return w.Data();
  }();
  return frame;
}

void WriteBusy(protocol::Writer& w) { (void)w.Write(BusyFrame()); }

// The send does not wait and raises no SIGPIPE. If the socket buffer is full, the busy frame is
// simply not sent.
void WriteBusy(int fd) { (void)::send(fd, BusyFrame().data(), BusyFrame().size(), MSG_DONTWAIT | MSG_NOSIGNAL); }

// ---- Gate ----

namespace {

// The peer's uid as the socket tells it; none for anything else.
std::optional<std::uint32_t> PeerUID(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  // If the call fails or returns a short struct, the peer uid is unknown.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return static_cast<std::uint32_t>(cred.uid);
}

// The share key of a uid; unknown peers share one.
std::uint64_t ShareKey(std::optional<std::uint32_t> uid) { return uid ? *uid : (std::uint64_t{1} << 32); }

}  // namespace

// State is shared by the Gate, the watcher thread and the worker threads. The threads reach it
// through a raw pointer, which stays valid because the Gate's destructor waits for the group.
struct Gate::State {
  GateOptions opts;
  Route route;
  Dropped dropped;
  context::Context ctx;
  context::CancelFunc cancel;
  int ep = -1;
  int wake[2] = {-1, -1};

  struct Admitted {
    int fd;
    std::optional<std::uint32_t> uid;
    context::Clock::time_point deadline;
  };
  struct Pending {
    int fd;
    std::optional<std::uint32_t> uid;
    context::Clock::time_point deadline;
    std::string bytes;
  };
  struct Job {
    int fd;
    std::optional<std::uint32_t> uid;
    Peeked peeked;
  };
  // Only the watcher thread touches these.
  std::list<Pending> pending;  // in admission order, so in deadline order
  // Maps an fd that epoll reports back to its pending entry. List iterators stay valid when other
  // entries are erased.
  std::unordered_map<int, std::list<Pending>::iterator> by_fd;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<Admitted> admitted;  // handed over by Admit, not yet watched
  std::deque<Job> ready;
  // Counts connections that Admit accepted and that have not yet been routed or released.
  std::size_t unrouted = 0;
  std::unordered_map<std::uint64_t, std::size_t> per_uid;  // share key -> unrouted
  bool stopped = false;

  context::Group group;
  explicit State(const context::Context& parent) : group(parent) {}

  ~State() {
    if (ep >= 0) ::close(ep);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  // Under mu.
  void UnholdLocked(std::optional<std::uint32_t> uid) {
    // The uid must have been counted by Admit. An entry is erased when it reaches zero, so the map
    // holds only share keys that still hold connections.
    --unrouted;
    auto it = per_uid.find(ShareKey(uid));
    if (it != per_uid.end() && --it->second == 0) per_uid.erase(it);
  }

  void Release(int fd, std::optional<std::uint32_t> uid, const errors::Error& why) {
    ::close(fd);
    {
      std::lock_guard<std::mutex> l(mu);
      UnholdLocked(uid);
    }
    // dropped is called after the lock is released, so the callback may call Unrouted without
    // deadlocking.
    if (dropped) dropped(why, uid);
  }

  void Watch(const Admitted& a) {
    const int fd = a.fd;
    // The deadline was set in Admit, so time spent waiting in the admitted queue counts against
    // it.
    Pending p{fd, a.uid, a.deadline, {}};
    pending.push_back(std::move(p));
    auto it = std::prev(pending.end());
    struct epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    // If epoll refuses the fd, the connection is closed and uncounted at once instead of staying
    // pending.
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      pending.erase(it);
      Release(fd, a.uid, errors::Wrap("hello: watch connection", errors::FromErrno(errno)));
      return;
    }
    by_fd[fd] = it;
  }

  void Forget(std::list<Pending>::iterator it) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, it->fd, nullptr);
    by_fd.erase(it->fd);
    pending.erase(it);
  }

  // Reads no byte past the hello frame: what follows belongs to the child.
  void Readable(std::list<Pending>::iterator it) {
    for (;;) {
      // A frame is a 4-byte big-endian length followed by that many bytes. For example, a header
      // of 00 00 00 0A gives want = 4 + 10 = 14.
      std::size_t want = 4;
      if (it->bytes.size() >= 4) {
        auto b = reinterpret_cast<const unsigned char*>(it->bytes.data());
        std::uint32_t len =
            (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
        // For an oversized length, the body is never read; Peek on the header alone returns the
        // error.
        if (len > protocol::MaxAuthFrame) return Finish(it);  // Peek reports the oversized frame
        want = 4 + len;
      }
      if (it->bytes.size() >= want) return Finish(it);
      char buf[8196];
      // Reading at most the rest of the frame keeps any bytes after it in the socket for whoever
      // gets the fd.
      std::size_t need = std::min(want - it->bytes.size(), sizeof buf);
      ssize_t n = ::recv(it->fd, buf, need, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      // Nothing more is available for now. Epoll is level-triggered, so it will report the fd
      // again when more data arrives.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) return Finish(it);  // end or error: Peek reports what is missing
      it->bytes.append(buf, static_cast<std::size_t>(n));
    }
  }

  void Finish(std::list<Pending>::iterator it) {
    int fd = it->fd;
    auto uid = it->uid;
    // The bytes are moved out and the fd leaves epoll before parsing, because the entry is erased
    // by Forget.
    std::string bytes = std::move(it->bytes);
    Forget(it);
    protocol::StringReader r(bytes);
    auto peeked = Peek(r);
    if (!peeked) {
      // Only a well-formed hello with a bad name gets the refusal frame; broken or short frames
      // are just closed.
      if (errors::Is(peeked.error(), ErrInvalidHelloUser)) {
        // A fresh socket's buffer takes the short refusal without blocking.
        (void)::send(fd, RefusalFrame().data(), RefusalFrame().size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      return Release(fd, uid, peeked.error());
    }
    std::lock_guard<std::mutex> l(mu);
    // The connection stays counted until a worker has routed it.
    ready.push_back(Job{fd, uid, std::move(*peeked)});
    cv.notify_one();
  }

  void Expire() {
    auto now = context::Clock::now();
    // Deadlines are set under the lock in admission order, and fds are watched in that same order,
    // so the list is sorted by deadline and the loop can stop at the first entry that has not
    // expired.
    while (!pending.empty() && pending.front().deadline <= now) {
      int fd = pending.front().fd;
      auto uid = pending.front().uid;
      Forget(pending.begin());
      Release(fd, uid, errors::Wrap("hello: read auth hello", fdpass::ErrDeadline));
    }
  }

  void WatchLoop(const context::Context& c) {
    std::vector<struct epoll_event> evs(64);
    for (;;) {
      {
        // The queue is swapped out under the lock so that the epoll_ctl calls in Watch run without
        // holding mu.
        std::deque<Admitted> fresh;
        {
          std::lock_guard<std::mutex> l(mu);
          fresh.swap(admitted);
        }
        for (const auto& a : fresh) Watch(a);
      }
      Expire();
      if (c.Done()) break;
      int timeout = -1;
      if (!pending.empty()) {
        // The wait is rounded up so the loop never wakes just before a deadline; 1.2 ms left gives
        // 2 ms. A deadline already past gives 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.front().deadline - context::Clock::now());
        timeout = static_cast<int>(std::max<long long>(0, left.count()));
      }
      int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Any other epoll error ends the loop, and every pending and queued connection is released
        // below.
        break;
      }
      for (int i = 0; i < n; ++i) {
        int fd = evs[static_cast<std::size_t>(i)].data.fd;
        if (fd == wake[0]) {
          char drain[64];
          // The pipe is non-blocking, so this drains every wake byte. Leaving bytes in it would
          // keep the level-triggered fd ready and make the loop spin.
          while (::read(wake[0], drain, sizeof drain) > 0) {
          }
          continue;
        }
        // The context fd only wakes epoll_wait; cancellation is checked by c.Done() at the top of
        // the loop.
        if (fd == c.Fd()) continue;
        auto found = by_fd.find(fd);
        if (found != by_fd.end()) Readable(found->second);
      }
    }
    while (!pending.empty()) {
      int fd = pending.front().fd;
      auto uid = pending.front().uid;
      Forget(pending.begin());
      Release(fd, uid, errors::Wrap("hello: gate stopped", context::Canceled));
    }
    std::deque<Admitted> left;
    {
      std::lock_guard<std::mutex> l(mu);
      // Once stopped is set, Admit refuses new sockets, and workers return as soon as ready is
      // empty.
      stopped = true;
      left.swap(admitted);
      cv.notify_all();
    }
    for (const auto& a : left) Release(a.fd, a.uid, errors::Wrap("hello: gate stopped", context::Canceled));
  }

  void Worker(const context::Context& c) {
    for (;;) {
      std::optional<Job> job;
      {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return stopped || !ready.empty(); });
        // Workers keep taking jobs until ready is empty, even after the stop.
        if (ready.empty()) return;
        job = std::move(ready.front());
        ready.pop_front();
      }
      if (c.Done()) {
        // After cancellation a job is released, with a call to dropped, instead of routed.
        Release(job->fd, job->uid, errors::Wrap("hello: gate stopped", context::Canceled));
        continue;
      }
      // route takes the fd; the gate does not close it after the call.
      route(c, job->fd, std::move(job->peeked));
      std::lock_guard<std::mutex> l(mu);
      // The count drops only after route returns, so the limits also cover the time route spends.
      UnholdLocked(job->uid);
    }
  }
};

errors::Result<std::unique_ptr<Gate>> Gate::Start(const context::Context& parent, GateOptions opts, Route route,
                                                  Dropped dropped) {
  auto s = std::make_shared<State>(parent);
  s->opts = opts;
  // Zero workers would leave every parsed connection unrouted, so at least one is started.
  if (s->opts.workers == 0) s->opts.workers = 1;
  s->route = std::move(route);
  s->dropped = std::move(dropped);
  s->ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (s->ep < 0) return errors::Fail(errors::Wrap("hello: gate", errors::FromErrno(errno)));
  // The wake pipe is non-blocking, so Admit's write never blocks and the watcher's drain loop
  // ends.
  if (::pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    return errors::Fail(errors::Wrap("hello: gate", errors::FromErrno(errno)));
  }
  struct epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = s->wake[0];
  ::epoll_ctl(s->ep, EPOLL_CTL_ADD, s->wake[0], &ev);
  const context::Context& gctx = s->group.ctx();
  // Watching the group context's fd lets a cancel wake the watcher out of epoll_wait.
  if (gctx.Fd() >= 0) {
    ev.data.fd = gctx.Fd();
    ::epoll_ctl(s->ep, EPOLL_CTL_ADD, gctx.Fd(), &ev);
  }
  State* raw = s.get();
  if (auto g = s->group.Go([raw](const context::Context& c) { raw->WatchLoop(c); }); !g) {
    return errors::Fail(g.error());
  }
  for (std::size_t i = 0; i < s->opts.workers; ++i) {
    if (auto g = s->group.Go([raw](const context::Context& c) { raw->Worker(c); }); !g) {
      // If a worker fails to start, the threads already running are stopped and waited for before
      // s is freed.
      s->group.Stop();
      s->group.Wait();
      return errors::Fail(g.error());
    }
  }
  return std::unique_ptr<Gate>(new Gate(std::move(s)));
}

Gate::~Gate() {
  // The stop, a wake byte and a notify reach the watcher blocked in epoll_wait and any workers
  // waiting on cv.
  s_->group.Stop();
  char b = 1;
  (void)::write(s_->wake[1], &b, 1);
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->cv.notify_all();
  }
  s_->group.Wait();
  // Jobs no worker took before the stop.
  for (auto& job : s_->ready) ::close(job.fd);
  s_->ready.clear();
}

bool Gate::Admit(int fd) {
  // The deadline counts from here, whatever the watcher is busy with.
  State::Admitted a{fd, PeerUID(fd), {}};
  errors::Error why = ErrGateFull;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    a.deadline = context::Clock::now() + s_->opts.timeout;  // under the lock: in admission order
    // operator[] creates a zero entry for a new share key; if the socket is refused, that entry is
    // erased below.
    std::size_t& held = s_->per_uid[ShareKey(a.uid)];
    // A socket is taken only while the gate is running, the total is below max_unrouted, and this
    // share key holds fewer than max_unrouted_per_uid.
    if (!s_->stopped && s_->unrouted < s_->opts.max_unrouted && held < s_->opts.max_unrouted_per_uid) {
      ++held;
      ++s_->unrouted;
      s_->admitted.push_back(a);
      char b = 1;
      (void)::write(s_->wake[1], &b, 1);
      return true;
    }
    if (held == 0) {
      s_->per_uid.erase(ShareKey(a.uid));
    } else if (held >= s_->opts.max_unrouted_per_uid) {
      // When the uid's share is full, that is the reason reported. Otherwise the refusal is
      // reported as the gate being full or stopped.
      why = ErrUIDShareFull;
    }
  }
  ::close(fd);
  if (s_->dropped) s_->dropped(why, a.uid);
  return false;
}

std::size_t Gate::Unrouted() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->unrouted;
}

std::size_t Gate::UnroutedOf(std::optional<std::uint32_t> uid) const {
  std::lock_guard<std::mutex> l(s_->mu);
  auto it = s_->per_uid.find(ShareKey(uid));
  // A share key that holds nothing has no map entry, so the answer is 0.
  return it == s_->per_uid.end() ? 0 : it->second;
}

}  // namespace vormel::hello
