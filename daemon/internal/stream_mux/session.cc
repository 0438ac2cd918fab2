#include "daemon/internal/stream_mux/session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "core/log/log.h"
#include "daemon/internal/stream_mux/frame.h"

namespace vormel::stream_mux {

const errors::Error ErrClosedPipe = errors::New("io: read/write on closed pipe");
const errors::Error ErrTimeout = errors::New("i/o timeout");
const errors::Error ErrKeepaliveTimeout = errors::New("stream_mux: keepalive timeout");
const errors::Error ErrWriteClosed = errors::New("stream_mux: write after close-write");
const errors::Error ErrStreamShed = errors::New("stream_mux: stream shed: its reader fell behind");

namespace {

// FINs waiting for the housekeeping thread; past this the oldest are
// dropped (the peer then sees those streams end with the session).
constexpr std::size_t kMaxPendingFins = 65536;
// Data frames of one stream written in one go: fewer calls into the
// kernel, and still a short turn before other streams' frames.
constexpr std::size_t kMaxBatch = 4;

// One write of the pieces that never waits for room; EINTR is retried.
ssize_t SendNow(int fd, iovec* iov, std::size_t n_iov) {
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = static_cast<decltype(m.msg_iovlen)>(n_iov);
  ssize_t n;
  do {
    n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

int PollTimeout(const Deadline& d) {
  if (!d) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - context::Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
}

}  // namespace

errors::Status VerifyConfig(const Config& c) {
  if (c.version != 1) return errors::Fail(errors::New("stream_mux: unsupported protocol version"));
  if (c.keepalive_interval <= std::chrono::nanoseconds::zero()) {
    return errors::Fail(errors::New("stream_mux: keep-alive interval must be positive"));
  }
  if (c.keepalive_timeout < c.keepalive_interval) {
    return errors::Fail(errors::New("stream_mux: keep-alive timeout must be larger than keep-alive interval"));
  }
  if (c.max_frame_size == 0 || c.max_frame_size > kMaxPayload) {
    return errors::Fail(errors::New("stream_mux: max frame size must be 1 to 65535"));
  }
  if (c.max_receive_buffer == 0 || c.max_receive_buffer > std::numeric_limits<std::int32_t>::max()) {
    return errors::Fail(errors::New("stream_mux: max receive buffer must be positive and fit 31 bits"));
  }
  if (c.max_stream_buffer == 0 || c.max_stream_buffer > c.max_receive_buffer) {
    return errors::Fail(errors::New("stream_mux: max stream buffer must be positive and within the receive buffer"));
  }
  if (c.stream_stall_timeout <= std::chrono::nanoseconds::zero()) {
    return errors::Fail(errors::New("stream_mux: stream stall timeout must be positive"));
  }
  return errors::Ok();
}

namespace detail {

struct Core : std::enable_shared_from_this<Core> {
  Config cfg;
  int fd = -1;
  int die_fd = -1;  // readable once the session ended

  std::mutex mu;
  std::condition_variable accept_cv;
  std::condition_variable housekeeping_cv;
  std::unordered_map<std::uint32_t, Stream*> streams;
  std::deque<std::unique_ptr<Stream>> accepts;
  std::size_t unread = 0;           // bytes received for streams and not read
  std::condition_variable room_cv;  // reading waits here while unread fills the buffer
  bool paused = false;
  context::Clock::time_point paused_since{};
  std::deque<std::uint32_t> pending_fins;  // of shed or refused streams
  std::size_t shed = 0;
  bool closed = false;
  errors::Error err;

  std::atomic<bool> ended{false};
  std::atomic<bool> data_ready{false};
  // One frame on the wire at a time; a lock of its own (not a timed mutex)
  // so a writer can give up at its deadline.
  std::mutex write_mu;
  std::condition_variable write_cv;
  bool writing = false;
  // Held by the writer (writing): the rest of a frame begun by a write
  // that may not wait. It goes out before anything else.
  std::string owed;
  std::atomic<bool> has_owed{false};

  bool AcquireWrite(const Deadline& deadline) {
    std::unique_lock lk(write_mu);
    if (deadline) {
      if (!write_cv.wait_until(lk, *deadline, [&] { return !writing; })) return false;
    } else {
      write_cv.wait(lk, [&] { return !writing; });
    }
    writing = true;
    return true;
  }
  void ReleaseWrite() {
    {
      std::lock_guard lk(write_mu);
      writing = false;
    }
    write_cv.notify_one();
  }
  struct WriteGuard {
    Core* c;
    ~WriteGuard() {
      if (c) c->ReleaseWrite();
    }
  };

  ~Core() {
    if (fd >= 0) ::close(fd);
    if (die_fd >= 0) ::close(die_fd);
  }

  void Shutdown(const errors::Error& why) {
    std::deque<std::unique_ptr<Stream>> unaccepted;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      ended = true;
      err = why;
      unaccepted.swap(accepts);
      for (auto& [id, s] : streams) s->WakeLocked();
      accept_cv.notify_all();
      housekeeping_cv.notify_all();
      room_cv.notify_all();
    }
    ::shutdown(fd, SHUT_RDWR);
    std::uint64_t one = 1;
    (void)!::write(die_fd, &one, sizeof one);
    // Destroyed outside the lock: their Close takes it.
    unaccepted.clear();
  }

  // Asks the housekeeping thread to send a FIN. Under mu.
  void QueueFinLocked(std::uint32_t sid) {
    if (pending_fins.size() >= kMaxPendingFins) pending_fins.pop_front();
    pending_fins.push_back(sid);
    housekeeping_cv.notify_one();
  }

  // Drops the stream's data and its place in the table, queues its FIN and
  // wakes its reader, which fails from now on. Under mu.
  void ShedLocked(Stream* s, const char* why) {
    log::Repeated().Warn("stream_mux: shed", "stream_mux: stream shed: its reader fell behind",
                         {{"stream", std::int64_t(s->id_)}, {"unread", std::int64_t(s->buffered_)}, {"why", why}});
    if (auto it = streams.find(s->id_); it != streams.end() && it->second == s) streams.erase(it);
    ReleaseLocked(s->buffered_);
    s->buffered_ = 0;
    s->chunks_.clear();
    s->first_ = s->head_ = 0;
    s->shed_ = true;
    s->sink_ = -1;
    if (!s->fin_sent_) {
      s->fin_sent_ = true;
      QueueFinLocked(s->id_);
    }
    ++shed;
    s->WakeLocked();
  }

  // While reading waits for room: once it has waited the stall time, the
  // stream holding the most unread data that nobody read for that long
  // either is shed, until there is room. One that is read (slowly) is not:
  // it holds the link back only as fast as it drains. Under mu.
  void ShedStalledLocked(context::Clock::time_point now) {
    while (unread >= cfg.max_receive_buffer && now - paused_since >= cfg.stream_stall_timeout) {
      Stream* most = nullptr;
      for (auto& [id, s] : streams) {
        if (s->buffered_ == 0 || now - s->stalled_since_ < cfg.stream_stall_timeout) continue;
        if (most == nullptr || s->buffered_ > most->buffered_) most = s;
      }
      if (most == nullptr) return;
      ShedLocked(most, "its unread data filled the receive buffer and was not read for the stall time");
    }
  }

  // Gives receive-buffer room back. Under mu.
  void ReleaseLocked(std::size_t n) {
    const bool was_full = unread >= cfg.max_receive_buffer;
    unread -= n;
    if (was_full && unread < cfg.max_receive_buffer) room_cv.notify_one();
  }

  struct Out {
    Header h;
    std::string_view payload;
  };

  // What is owed, then the frames whole (at most kMaxBatch of them, in one
  // call to the kernel while it takes them), or an error. The deadline
  // bounds only the wait before the first frame's first byte: a frame once
  // begun is finished, or the connection would be out of step.
  errors::Status Send(std::span<const Out> frames, const Deadline& deadline) {
    if (!AcquireWrite(deadline)) return errors::Fail(ErrTimeout);
    WriteGuard guard{this};
    if (ended) return errors::Fail(ErrClosedPipe);
    char hdrs[kMaxBatch][kHeaderSize];
    iovec iov[1 + 2 * kMaxBatch];
    std::size_t n_iov = 0;
    const std::size_t before = owed.size();
    if (before > 0) iov[n_iov++] = {owed.data(), before};
    std::size_t total = before;
    for (std::size_t i = 0; i < frames.size() && i < kMaxBatch; i++) {
      EncodeHeader(frames[i].h, std::span<char, kHeaderSize>(hdrs[i], kHeaderSize));
      iov[n_iov++] = {hdrs[i], kHeaderSize};
      if (!frames[i].payload.empty()) {
        iov[n_iov++] = {const_cast<char*>(frames[i].payload.data()), frames[i].payload.size()};
      }
      total += kHeaderSize + frames[i].payload.size();
    }
    std::size_t sent = 0;
    std::size_t first = 0;  // the first entry of iov not all sent
    auto settle = [&] {
      owed.erase(0, std::min(sent, before));
      has_owed = !owed.empty();
    };
    while (sent < total) {
      // Only what is owed may be left when the deadline passes.
      const bool begun = sent > before;
      msghdr m{};
      m.msg_iov = iov + first;
      m.msg_iovlen = static_cast<decltype(m.msg_iovlen)>(n_iov - first);
      // Without a deadline the kernel's own blocking wait is the cheapest;
      // Shutdown wakes it.
      ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | (deadline && !begun ? MSG_DONTWAIT : 0));
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        for (auto left = static_cast<std::size_t>(n); left > 0;) {
          const std::size_t take = std::min(left, iov[first].iov_len);
          iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + take;
          iov[first].iov_len -= take;
          left -= take;
          if (iov[first].iov_len == 0) first++;
        }
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        auto e = errors::FromErrno(errno);
        settle();
        ReleaseWrite();
        guard.c = nullptr;
        Shutdown(e);
        return errors::Fail(e);
      }
      pollfd p[2] = {{fd, POLLOUT, 0}, {die_fd, POLLIN, 0}};
      int r = ::poll(p, 2, begun ? -1 : PollTimeout(deadline));
      if (r < 0 && errno != EINTR) {
        settle();
        return errors::Fail(errors::FromErrno(errno));
      }
      if (p[1].revents) {
        settle();
        return errors::Fail(ErrClosedPipe);
      }
      if (r == 0) {
        settle();
        return errors::Fail(ErrTimeout);
      }
    }
    owed.clear();
    has_owed = false;
    return errors::Ok();
  }

  errors::Status WriteFrame(Cmd cmd, std::uint32_t sid, std::string_view payload, const Deadline& deadline) {
    const Out f{Header{cfg.version, cmd, static_cast<std::uint16_t>(payload.size()), sid}, payload};
    return Send(std::span<const Out>(&f, 1), deadline);
  }

  // A frame without payload written without any wait: false when it did
  // not begin (the link is busy or full), and the caller queues it. What
  // of it the socket did not take is owed, and the housekeeping thread
  // finishes it unless another write comes first.
  bool TryWriteNow(Cmd cmd, std::uint32_t sid) {
    {
      std::lock_guard lk(write_mu);
      if (writing) return false;
      writing = true;
    }
    WriteGuard guard{this};
    if (ended) return true;  // a dead session needs no frame
    char hdr[kHeaderSize];
    EncodeHeader(Header{cfg.version, cmd, 0, sid}, std::span<char, kHeaderSize>(hdr, kHeaderSize));
    const std::size_t before = owed.size();
    iovec iov[2];
    int n_iov = 0;
    if (before > 0) iov[n_iov++] = {owed.data(), before};
    iov[n_iov++] = {hdr, kHeaderSize};
    const ssize_t n = SendNow(fd, iov, static_cast<std::size_t>(n_iov));
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      auto e = errors::FromErrno(errno);
      ReleaseWrite();
      guard.c = nullptr;
      Shutdown(e);
      return true;
    }
    if (n < 0) return false;  // full: nothing went
    const std::size_t sent = static_cast<std::size_t>(n);
    bool begun = false;
    if (sent < before) {
      owed.erase(0, sent);
    } else {
      owed.assign(hdr + (sent - before), kHeaderSize - (sent - before));
      begun = true;
    }
    has_owed = !owed.empty();
    if (has_owed) {
      ReleaseWrite();
      guard.c = nullptr;
      std::lock_guard lk(mu);  // so the housekeeping thread cannot miss it
      housekeeping_cv.notify_one();
    }
    return begun;
  }

  // Sends a FIN at once when the link takes it, else queues it for the
  // housekeeping thread; never waits.
  void FinSoon(std::uint32_t sid) {
    if (TryWriteNow(Cmd::kFin, sid)) return;
    std::lock_guard lk(mu);
    if (!closed) QueueFinLocked(sid);
  }

  // False once the session ended. Never waits: the connection is read
  // whatever the streams do.
  bool Handle(const Frame& f) {
    switch (f.header.cmd) {
      case Cmd::kSyn: {
        std::lock_guard lk(mu);
        if (closed) return false;
        if (streams.contains(f.header.sid)) return true;
        if (accepts.size() >= kAcceptBacklog) {
          QueueFinLocked(f.header.sid);  // nobody takes streams: refused
          return true;
        }
        std::unique_ptr<Stream> s(new Stream(shared_from_this(), f.header.sid));
        streams.emplace(f.header.sid, s.get());
        accepts.push_back(std::move(s));
        accept_cv.notify_one();
        return true;
      }
      case Cmd::kFin: {
        std::lock_guard lk(mu);
        if (auto it = streams.find(f.header.sid); it != streams.end()) {
          it->second->fin_received_ = true;
          it->second->WakeLocked();
        }
        return !closed;
      }
      case Cmd::kPsh: {
        if (f.payload.empty()) return true;
        std::lock_guard lk(mu);
        // Data for a stream nobody knows (never opened, closed or shed
        // here) is dropped.
        if (auto it = streams.find(f.header.sid); it != streams.end()) {
          Stream* s = it->second;
          std::string_view data = f.payload;
          // Straight on to the stream's sink when nothing waits before it;
          // never a wait here (what it does not take waits as unread).
          if (s->sink_ >= 0 && s->buffered_ == 0) {
            ssize_t n;
            do {
              n = ::send(s->sink_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n > 0) data.remove_prefix(static_cast<std::size_t>(n));
            if (data.empty()) return !closed;
          }
          if (s->buffered_ == 0) s->stalled_since_ = context::Clock::now();
          s->chunks_.emplace_back(data);
          s->buffered_ += data.size();
          unread += data.size();
          s->WakeLocked();
        }
        return !closed;
      }
      default: return true;
    }
  }

  void RecvLoop() {
    FrameReader fr(cfg.version);
    for (;;) {
      {
        // Reading waits while the unread data fills the receive buffer, so
        // a reader that is slower than the peer slows the peer down; the
        // housekeeping thread bounds how long a stalled one can make it wait.
        std::unique_lock lk(mu);
        if (unread >= cfg.max_receive_buffer) {
          paused_since = context::Clock::now();
          paused = true;
          housekeeping_cv.notify_one();
          room_cv.wait(lk, [&] { return unread < cfg.max_receive_buffer || closed; });
          paused = false;
        }
        if (closed) return;
      }
      auto space = fr.Space();
      // The kernel's own wait: one call a wake-up; Shutdown ends it.
      ssize_t n = ::recv(fd, space.data(), space.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        Shutdown(errors::FromErrno(errno));
        return;
      }
      if (n == 0) {
        Shutdown(fr.Pending() ? errors::ErrUnexpectedEOF : errors::ErrEOF);
        return;
      }
      data_ready = true;
      fr.Commit(static_cast<std::size_t>(n));
      for (;;) {
        auto f = fr.Next();
        if (!f) {
          Shutdown(f.error());
          return;
        }
        if (!*f) break;
        if (!Handle(**f)) return;
      }
    }
  }

  // Keepalives, the silence check, the stall check, and the FINs the
  // receive thread may not wait to write.
  void HousekeepingLoop() {
    auto now = context::Clock::now();
    auto next_ping = now + cfg.keepalive_interval;
    auto next_check = now + cfg.keepalive_timeout;
    const auto stall_every =
        std::max<std::chrono::nanoseconds>(cfg.stream_stall_timeout / 4, std::chrono::milliseconds(1));
    auto next_stall = context::Clock::time_point::max();
    std::unique_lock lk(mu);
    while (!closed) {
      housekeeping_cv.wait_until(lk, std::min({next_ping, next_check, next_stall}), [&] {
        return closed || !pending_fins.empty() || has_owed ||
               (paused && next_stall == context::Clock::time_point::max());
      });
      if (closed) return;
      // Each try is bounded by the stall check's period, so a peer that
      // does not read cannot hold that check back.
      while (!pending_fins.empty()) {
        const std::uint32_t sid = pending_fins.front();
        lk.unlock();
        auto st = WriteFrame(Cmd::kFin, sid, {}, context::Clock::now() + std::min(cfg.keepalive_interval, stall_every));
        lk.lock();
        if (closed) return;
        if (!st) break;  // the peer does not read: tried again at the next wake
        if (!pending_fins.empty() && pending_fins.front() == sid) pending_fins.pop_front();
      }
      if (has_owed && pending_fins.empty()) {
        lk.unlock();
        // Tried again at the next wake when it does not go.
        (void)Send({}, context::Clock::now() + std::min(cfg.keepalive_interval, stall_every));
        lk.lock();
        if (closed) return;
      }
      now = context::Clock::now();
      if (!paused) {
        next_stall = context::Clock::time_point::max();
      } else if (next_stall == context::Clock::time_point::max()) {
        next_stall = now + stall_every;  // checked while the pause lasts
      } else if (now >= next_stall) {
        next_stall = now + stall_every;
        ShedStalledLocked(now);
      }
      if (now >= next_ping) {
        next_ping = now + cfg.keepalive_interval;
        lk.unlock();
        (void)WriteFrame(Cmd::kNop, 0, {}, next_ping);  // a failed write ends the session itself
        lk.lock();
      }
      if (now >= next_check) {
        next_check = now + cfg.keepalive_timeout;
        // A paused reader receives nothing by design (and the pause is
        // bounded); that is no silence.
        if (!data_ready.exchange(false) && !paused) {
          lk.unlock();
          Shutdown(ErrKeepaliveTimeout);
          return;
        }
      }
    }
  }
};

}  // namespace detail

Stream::Stream(std::shared_ptr<detail::Core> core, std::uint32_t id) : core_(std::move(core)), id_(id) {}

Stream::~Stream() { Close(); }

bool Stream::ReadableLocked() const { return buffered_ > 0 || closed_ || shed_ || fin_received_ || core_->closed; }

void Stream::WakeLocked() {
  cv_.notify_all();
  if (notify_) notify_();
}

void Stream::ConsumeLocked(std::size_t n) {
  buffered_ -= n;
  core_->ReleaseLocked(n);
  stalled_since_ = context::Clock::now();
  while (n > 0) {
    std::string& front = chunks_[first_];
    const std::size_t take = std::min(n, front.size() - head_);
    n -= take;
    head_ += take;
    if (head_ == front.size()) {
      std::string().swap(front);
      ++first_;
      head_ = 0;
    }
  }
  if (first_ == chunks_.size()) {
    chunks_.clear();
    first_ = 0;
  } else if (first_ >= 64 && first_ * 2 >= chunks_.size()) {
    chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
}

errors::Result<std::size_t> Stream::EndLocked() const {
  if (closed_) return errors::Fail(ErrClosedPipe);
  if (shed_) return errors::Fail(ErrStreamShed);
  if (fin_received_) return errors::Fail(errors::ErrEOF);
  if (core_->closed) return errors::Fail(ErrClosedPipe);
  return std::size_t{0};
}

errors::Result<std::size_t> Stream::TakeLocked(std::span<char> buf) {
  if (buffered_ == 0) return EndLocked();
  std::size_t n = 0;
  std::size_t at = head_;
  for (std::size_t i = first_; n < buf.size() && i < chunks_.size(); i++, at = 0) {
    const std::size_t take = std::min(buf.size() - n, chunks_[i].size() - at);
    std::memcpy(buf.data() + n, chunks_[i].data() + at, take);
    n += take;
  }
  ConsumeLocked(n);
  return n;
}

void Stream::SetSink(int fd) {
  std::lock_guard lk(core_->mu);
  sink_ = closed_ ? -1 : fd;
}

errors::Result<std::size_t> Stream::SendTo(int fd) {
  std::lock_guard lk(core_->mu);
  if (buffered_ == 0) return EndLocked();
  constexpr std::size_t kMaxIov = 64;
  iovec iov[kMaxIov];
  std::size_t n_iov = 0;
  std::size_t at = head_;
  for (std::size_t i = first_; n_iov < kMaxIov && i < chunks_.size(); i++, at = 0) {
    iov[n_iov++] = {chunks_[i].data() + at, chunks_[i].size() - at};
  }
  const ssize_t n = SendNow(fd, iov, n_iov);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return errors::Fail(errors::FromErrno(errno));
  }
  ConsumeLocked(static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

errors::Result<std::size_t> Stream::Read(std::span<char> buf) {
  auto& c = *core_;
  std::unique_lock lk(c.mu);
  for (;;) {
    auto n = TakeLocked(buf);
    if (!n || *n > 0) return n;
    if (read_deadline_) {
      if (context::Clock::now() >= *read_deadline_) return errors::Fail(ErrTimeout);
      cv_.wait_until(lk, *read_deadline_);
    } else {
      cv_.wait(lk);
    }
  }
}

errors::Status Stream::Alive() const {
  std::lock_guard lk(core_->mu);
  if (shed_) return errors::Fail(ErrStreamShed);
  if (closed_ || core_->closed) return errors::Fail(ErrClosedPipe);
  return errors::Ok();
}

errors::Result<std::size_t> Stream::TryRead(std::span<char> buf) {
  std::lock_guard lk(core_->mu);
  return TakeLocked(buf);
}

void Stream::SetNotify(std::function<void()> notify) {
  std::lock_guard lk(core_->mu);
  notify_ = std::move(notify);
  if (notify_ && ReadableLocked()) notify_();
}

errors::Status Stream::Write(std::string_view data) {
  auto& c = *core_;
  while (!data.empty()) {
    Deadline deadline;
    {
      std::lock_guard lk(c.mu);
      if (closed_) return errors::Fail(ErrClosedPipe);
      if (shed_) return errors::Fail(ErrStreamShed);
      if (fin_sent_) return errors::Fail(ErrWriteClosed);
      deadline = write_deadline_;
    }
    detail::Core::Out frames[kMaxBatch];
    std::size_t k = 0;
    for (; k < kMaxBatch && !data.empty(); k++) {
      const std::size_t n = std::min(data.size(), c.cfg.max_frame_size);
      frames[k] = {Header{c.cfg.version, Cmd::kPsh, static_cast<std::uint16_t>(n), id_}, data.substr(0, n)};
      data.remove_prefix(n);
    }
    if (auto st = c.Send(std::span<const detail::Core::Out>(frames, k), deadline); !st) return st;
  }
  return errors::Ok();
}

errors::Status Stream::CloseWrite() {
  auto& c = *core_;
  Deadline deadline;
  {
    std::lock_guard lk(c.mu);
    if (closed_) return errors::Fail(ErrClosedPipe);
    if (shed_) return errors::Fail(ErrStreamShed);
    if (fin_sent_) return errors::Ok();
    fin_sent_ = true;
    deadline = write_deadline_;
  }
  return c.WriteFrame(Cmd::kFin, id_, {}, deadline);
}

void Stream::Close() {
  auto& c = *core_;
  bool send_fin = false;
  {
    std::lock_guard lk(c.mu);
    if (closed_) return;
    closed_ = true;
    send_fin = !fin_sent_;
    fin_sent_ = true;
    if (auto it = c.streams.find(id_); it != c.streams.end() && it->second == this) c.streams.erase(it);
    chunks_.clear();
    first_ = head_ = 0;
    c.ReleaseLocked(buffered_);
    buffered_ = 0;
    notify_ = nullptr;
    sink_ = -1;
    cv_.notify_all();
  }
  // Never waits for the link: a full one must not hold up the closer (the
  // relay closes streams on the thread that serves all of them).
  if (send_fin) c.FinSoon(id_);
}

void Stream::SetReadDeadline(Deadline d) {
  std::lock_guard lk(core_->mu);
  read_deadline_ = d;
  cv_.notify_all();
}

void Stream::SetWriteDeadline(Deadline d) {
  std::lock_guard lk(core_->mu);
  write_deadline_ = d;
}

void Stream::SetDeadline(Deadline d) {
  SetReadDeadline(d);
  SetWriteDeadline(d);
}

errors::Result<std::unique_ptr<Session>> Session::Server(int fd, const Config& config) {
  auto core = std::make_shared<detail::Core>();
  core->fd = fd;  // owned from here on, whatever happens
  if (auto st = VerifyConfig(config); !st) return errors::Fail(st.error());
  core->cfg = config;
  // Blocking: writes ask for MSG_DONTWAIT only when bounded.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return errors::Fail(errors::LastErrno());
  core->die_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (core->die_fd < 0) return errors::Fail(errors::LastErrno());
  std::unique_ptr<Session> s(new Session(core));
  detail::Core* raw = core.get();
  auto recv = context::Thread::Start(context::Background(), [raw](const context::Context&) { raw->RecvLoop(); });
  if (!recv) return errors::Fail(recv.error());
  s->recv_ = std::move(*recv);
  auto ka = context::Thread::Start(context::Background(), [raw](const context::Context&) { raw->HousekeepingLoop(); });
  if (!ka) return errors::Fail(ka.error());  // ~Session stops the receive thread
  s->keepalive_ = std::move(*ka);
  return s;
}

Session::~Session() {
  Close();
  recv_.Join();
  keepalive_.Join();
}

errors::Result<std::unique_ptr<Stream>> Session::Accept() {
  auto& c = *core_;
  std::unique_lock lk(c.mu);
  c.accept_cv.wait(lk, [&] { return !c.accepts.empty() || c.closed; });
  if (c.accepts.empty()) return errors::Fail(c.err);
  auto s = std::move(c.accepts.front());
  c.accepts.pop_front();
  return s;
}

void Session::Close() { core_->Shutdown(ErrClosedPipe); }

bool Session::IsClosed() const { return core_->ended; }

errors::Error Session::Err() const {
  std::lock_guard lk(core_->mu);
  return core_->err;
}

std::size_t Session::NumStreams() const {
  std::lock_guard lk(core_->mu);
  return core_->streams.size();
}

std::size_t Session::Unread() const {
  std::lock_guard lk(core_->mu);
  return core_->unread;
}

std::size_t Session::Shed() const {
  std::lock_guard lk(core_->mu);
  return core_->shed;
}

}  // namespace vormel::stream_mux
