#include "daemon/internal/root_serve/gateway_relay.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/log/log.h"
#include "core/protocol/handshake.h"
#include "daemon/internal/childproc/child.h"
#include "daemon/internal/childproc/registry.h"
#include "daemon/internal/hello/hello.h"

namespace vormel::root_serve {

namespace {

// Bytes a child's stream may send in one round: four of the link's
// frames, written in one go, then the next stream's turn.
constexpr std::size_t kChunk = 128 * 1024;
// Events taken from the kernel at a time.
constexpr int kEvents = 256;
// The epoll key of each thread's wake-up descriptor.
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

enum class Phase { kHello, kRefusing, kRelaying };

// One stream. The in-thread alone touches `in`, `phase` and `deadline`; the
// ends and the tear-down are shared.
struct Conn {
  std::uint64_t key = 0;
  std::unique_ptr<register_client::Stream> stream;
  fdpass::File fd;  // the root's end of the pair, once handed over; closed with the last holder
  Phase phase = Phase::kHello;
  std::string in;  // the hello so far
  context::Clock::time_point deadline{};
  std::atomic<bool> in_done{false};   // the client's half ended and was passed on
  std::atomic<bool> out_done{false};  // the child's half ended and was passed on
  std::atomic<bool> dead{false};
  bool busy = false;  // owed the busy frame rather than the refusal
};
using ConnPtr = std::shared_ptr<Conn>;

}  // namespace

struct GatewayRelay::State {
  Options opts;
  HandOff hand_off;
  context::Context ctx;
  context::CancelFunc cancel;
  int ep_in = -1, ep_out = -1;
  int wake_in = -1, wake_out = -1;

  mutable std::mutex mu;
  std::unordered_map<std::uint64_t, ConnPtr> conns;
  std::vector<ConnPtr> adopted;
  std::vector<std::uint64_t> ready;  // streams that may have news
  std::vector<ConnPtr> refusals;     // owed the refusal frame, by the out-thread
  std::uint64_t next_key = 0;
  std::size_t relaying = 0;
  bool stopped = false;

  context::Thread in_thread, out_thread;

  ~State() {
    for (int fd : {ep_in, ep_out, wake_in, wake_out}) {
      if (fd >= 0) ::close(fd);
    }
  }

  static void Wake(int fd) {
    std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }

  ConnPtr Find(std::uint64_t key) {
    std::lock_guard lk(mu);
    auto it = conns.find(key);
    return it == conns.end() ? nullptr : it->second;
  }

  // Ends the stream both ways, once. The descriptor leaves both watch lists
  // now and closes with the last holder of the connection, so a number in
  // use by a thread is never reused under it.
  void TearDown(const ConnPtr& c) {
    if (c->dead.exchange(true)) return;
    c->stream->SetNotify(nullptr);
    // Never waits for the link (its FIN is queued when the link is full):
    // this runs on the threads that serve every stream.
    c->stream->Close();
    std::lock_guard lk(mu);
    if (c->fd.valid()) {
      (void)::epoll_ctl(ep_in, EPOLL_CTL_DEL, c->fd.fd(), nullptr);
      (void)::epoll_ctl(ep_out, EPOLL_CTL_DEL, c->fd.fd(), nullptr);
      ::shutdown(c->fd.fd(), SHUT_RDWR);
    }
    if (c->phase == Phase::kRelaying) --relaying;
    conns.erase(c->key);
  }

  void DoneIfBoth(const ConnPtr& c) {
    if (c->in_done && c->out_done) TearDown(c);
  }

  // ---- the in-thread: hellos, hand-offs, client to child ----

  void InLoop(const context::Context& ctx) {
    std::deque<std::pair<context::Clock::time_point, ConnPtr>> hellos;  // one timeout: in order
    epoll_event ev[kEvents];
    while (!ctx.Done()) {
      int timeout = -1;
      while (!hellos.empty() && (hellos.front().second->dead || hellos.front().second->phase != Phase::kHello)) {
        hellos.pop_front();
      }
      const auto now = context::Clock::now();
      while (!hellos.empty() && hellos.front().first <= now) {
        auto c = hellos.front().second;
        hellos.pop_front();
        log::Repeated().Warn("serve: route stream", "serve: route stream",
                             {{"err", errors::New("hello: read auth hello: i/o timeout")}});
        TearDown(c);
      }
      if (!hellos.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(hellos.front().first - now).count();
        timeout = int(std::clamp<long long>(left, 0, 60000));
      }
      int n = ::epoll_wait(ep_in, ev, kEvents, timeout);
      if (n < 0 && errno != EINTR) {
        log::Error("serve: gateway relay wait failed", {{"err", errors::LastErrno()}});
        return;
      }
      std::vector<ConnPtr> writable;
      for (int i = 0; i < n; i++) {
        if (ev[i].data.u64 == kWakeKey) {
          std::uint64_t v;
          (void)!::read(wake_in, &v, sizeof v);
          continue;
        }
        if (auto c = Find(ev[i].data.u64)) writable.push_back(std::move(c));
      }
      std::vector<ConnPtr> fresh;
      std::vector<std::uint64_t> news;
      {
        std::lock_guard lk(mu);
        fresh.swap(adopted);
        news.swap(ready);
      }
      for (auto& c : fresh) {
        hellos.emplace_back(c->deadline, c);
        const std::uint64_t key = c->key;
        // Runs under the stream's session lock: only take note.
        c->stream->SetNotify([this, key] {
          std::lock_guard lk(mu);
          if (ready.empty()) Wake(wake_in);
          ready.push_back(key);
        });
      }
      for (auto& c : writable) Pump(c);
      for (std::uint64_t key : news) {
        auto c = Find(key);
        if (!c) continue;
        if (c->phase == Phase::kHello) {
          Hello(c);
        } else if (c->phase == Phase::kRelaying) {
          Pump(c);
        }
      }
    }
  }

  // Reads what the hello still needs, exactly (what follows is the child's),
  // and hands the stream over once it is whole.
  void Hello(const ConnPtr& c) {
    for (;;) {
      std::size_t want = 4;
      if (c->in.size() >= 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(c->in.data());
        const std::uint32_t n = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
        // Longer than a hello may be: the peek refuses it on its head.
        want = n > protocol::MaxAuthFrame ? 4 : 4 + n;
      }
      if (c->in.size() == want) return Peeked(c);
      char buf[512];
      auto got = c->stream->TryRead(std::span<char>(buf, std::min(sizeof buf, want - c->in.size())));
      if (!got) {
        if (!errors::Is(got.error(), errors::ErrEOF)) {
          log::Repeated().Warn("serve: route stream", "serve: route stream",
                               {{"err", errors::Wrap("hello: read auth hello", got.error())}});
        }
        TearDown(c);
        return;
      }
      if (*got == 0) return;
      c->in.append(buf, *got);
    }
  }

  void Peeked(const ConnPtr& c) {
    protocol::StringReader r(c->in);
    auto p = hello::Peek(r);
    if (!p) {
      log::Repeated().Warn("serve: route stream", "serve: route stream", {{"err", p.error()}});
      if (errors::Is(p.error(), hello::ErrInvalidHelloUser)) return Refuse(c);
      return TearDown(c);
    }
    std::string replay = std::move(c->in);
    c->in = std::string();
    // The hand-over itself returns at once: the child's end waits in the
    // account's own queue, and a refusal comes back through it.
    auto end = hand_off(ctx, p->account, c->stream->ClientIP(), replay);
    if (!end) {
      log::Repeated().Warn("serve: route to child", "serve: route to child", {{"err", end.error()}});
      if (errors::Is(end.error(), childproc::ErrNotSpawnable)) return Refuse(c);
      if (errors::Is(end.error(), childproc::ErrLaneBusy)) return Refuse(c, true);
      return TearDown(c);
    }
    Relayed(c, std::move(*end));
  }

  // The refusal is a few bytes, but on the link: written by the out-thread,
  // which may wait on the link, so this thread never does.
  void Refuse(const ConnPtr& c, bool busy = false) {
    {
      std::lock_guard lk(mu);
      c->phase = Phase::kRefusing;
      c->busy = busy;
      refusals.push_back(c);
    }
    Wake(wake_out);
  }

  // The stream is relayed from now on.
  void Relayed(const ConnPtr& c, fdpass::File root_end) {
    const int fd = root_end.fd();
    bool watched = false;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return TearDown(c);
    {
      std::lock_guard lk(mu);
      if (c->dead) return;
      c->fd = std::move(root_end);
      c->phase = Phase::kRelaying;
      ++relaying;
      // Writable edges for the copy to the child; readable for the way back.
      epoll_event in{EPOLLOUT | EPOLLET, {.u64 = c->key}};
      epoll_event out{EPOLLIN | EPOLLRDHUP, {.u64 = c->key}};
      watched = ::epoll_ctl(ep_in, EPOLL_CTL_ADD, fd, &in) == 0 && ::epoll_ctl(ep_out, EPOLL_CTL_ADD, fd, &out) == 0;
    }
    if (!watched) return TearDown(c);
    c->stream->SetSink(fd);
    Pump(c);
  }

  // Moves on what the child's end did not take as it came (the
  // multiplexer hands each stream's bytes straight to it), until either
  // side has to wait. Bytes the child does not take stay in the
  // multiplexer, which sheds the stream if its child stops taking input
  // for good (the stream then fails here).
  void Pump(const ConnPtr& c) {
    if (c->dead || c->phase != Phase::kRelaying || c->in_done) return;
    const int fd = c->fd.fd();
    for (;;) {
      auto sent = c->stream->SendTo(fd);
      if (!sent) {
        if (!errors::Is(sent.error(), errors::ErrEOF)) return TearDown(c);
        ::shutdown(fd, SHUT_WR);
        c->in_done = true;
        return DoneIfBoth(c);
      }
      if (*sent == 0) return;  // the writable edge or the next bytes resume it
    }
  }

  // ---- the out-thread: child to client ----

  void OutLoop(const context::Context& ctx) {
    std::vector<char> buf(kChunk);
    epoll_event ev[kEvents];
    while (!ctx.Done()) {
      int n = ::epoll_wait(ep_out, ev, kEvents, -1);
      if (n < 0 && errno != EINTR) {
        log::Error("serve: gateway relay wait failed", {{"err", errors::LastErrno()}});
        return;
      }
      // The wake-up is taken before the queue, so a refusal queued after
      // the swap raises a wake-up that is still there for the next wait.
      for (int i = 0; i < n; i++) {
        if (ev[i].data.u64 == kWakeKey) {
          std::uint64_t v;
          (void)!::read(wake_out, &v, sizeof v);
        }
      }
      std::vector<ConnPtr> refuse;
      {
        std::lock_guard lk(mu);
        refuse.swap(refusals);
      }
      for (auto& c : refuse) {
        if (c->busy) {
          hello::WriteBusy(*c->stream);
        } else {
          hello::WriteRefusal(*c->stream);
        }
        TearDown(c);
      }
      for (int i = 0; i < n; i++) {
        if (ev[i].data.u64 == kWakeKey) continue;
        auto c = Find(ev[i].data.u64);
        if (!c || c->dead || c->out_done) continue;
        // One read a stream a round, so a busy child cannot crowd out others.
        ssize_t got = ::recv(c->fd.fd(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got < 0) {
          TearDown(c);
          continue;
        }
        if (got == 0) {
          {
            std::lock_guard lk(mu);
            (void)::epoll_ctl(ep_out, EPOLL_CTL_DEL, c->fd.fd(), nullptr);
          }
          if (!c->stream->CloseWrite()) {
            TearDown(c);
            continue;
          }
          c->out_done = true;
          DoneIfBoth(c);
          continue;
        }
        // The link is shared: when it does not take bytes, nothing on it
        // moves anyway.
        if (!c->stream->Write(std::string_view(buf.data(), std::size_t(got)))) TearDown(c);
      }
    }
  }

  void Stop() {
    {
      std::lock_guard lk(mu);
      stopped = true;
    }
    cancel();
    if (wake_in >= 0) Wake(wake_in);
    if (wake_out >= 0) Wake(wake_out);
    for (auto* t : {&in_thread, &out_thread}) {
      if (t->Joinable()) t->Join();
    }
    std::vector<ConnPtr> all;
    {
      std::lock_guard lk(mu);
      for (auto& [key, c] : conns) all.push_back(c);
      for (auto& c : adopted) all.push_back(c);
      adopted.clear();
      for (auto& c : refusals) all.push_back(c);
      refusals.clear();
    }
    for (auto& c : all) TearDown(c);
  }
};

errors::Result<std::unique_ptr<GatewayRelay>> GatewayRelay::Start(const context::Context& ctx, HandOff hand_off,
                                                                  Options opts) {
  auto s = std::make_shared<State>();
  s->opts = opts;
  s->hand_off = std::move(hand_off);
  auto [c, cancel] = context::WithCancel(ctx);
  s->ctx = c;
  s->cancel = cancel;
  s->ep_in = ::epoll_create1(EPOLL_CLOEXEC);
  s->ep_out = ::epoll_create1(EPOLL_CLOEXEC);
  s->wake_in = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->wake_out = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->ep_in < 0 || s->ep_out < 0 || s->wake_in < 0 || s->wake_out < 0) return errors::Fail(errors::LastErrno());
  epoll_event wi{EPOLLIN, {.u64 = kWakeKey}};
  epoll_event wo{EPOLLIN, {.u64 = kWakeKey}};
  if (::epoll_ctl(s->ep_in, EPOLL_CTL_ADD, s->wake_in, &wi) != 0 ||
      ::epoll_ctl(s->ep_out, EPOLL_CTL_ADD, s->wake_out, &wo) != 0) {
    return errors::Fail(errors::LastErrno());
  }
  std::unique_ptr<GatewayRelay> r(new GatewayRelay(s));
  State* raw = s.get();
  // Each thread wakes at the context's end through its own descriptor.
  auto in = context::Thread::Start(s->ctx, [raw](const context::Context& c) { raw->InLoop(c); });
  if (!in) return errors::Fail(in.error());
  s->in_thread = std::move(*in);
  auto out = context::Thread::Start(s->ctx, [raw](const context::Context& c) { raw->OutLoop(c); });
  if (!out) return errors::Fail(out.error());
  s->out_thread = std::move(*out);
  // The loops wait in epoll: the context's end must reach them there.
  if (s->ctx.Fd() >= 0) {
    epoll_event ci{EPOLLIN, {.u64 = kWakeKey}};
    epoll_event co{EPOLLIN, {.u64 = kWakeKey}};
    (void)::epoll_ctl(s->ep_in, EPOLL_CTL_ADD, s->ctx.Fd(), &ci);
    (void)::epoll_ctl(s->ep_out, EPOLL_CTL_ADD, s->ctx.Fd(), &co);
  }
  return r;
}

GatewayRelay::~GatewayRelay() { s_->Stop(); }

void GatewayRelay::Adopt(std::unique_ptr<register_client::Stream> stream) {
  auto c = std::make_shared<Conn>();
  c->stream = std::move(stream);
  c->deadline = context::Clock::now() + s_->opts.hello_timeout;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->stopped) {
      c->key = s_->next_key++;
      s_->conns.emplace(c->key, c);
      s_->adopted.push_back(c);
      State::Wake(s_->wake_in);
      return;
    }
  }
  c->stream->Close();
}

GatewayRelay::Counts GatewayRelay::Current() const {
  std::lock_guard lk(s_->mu);
  Counts out;
  out.relaying = s_->relaying;
  out.waiting = s_->conns.size() - out.relaying;
  return out;
}

}  // namespace vormel::root_serve
