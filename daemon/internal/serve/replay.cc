/*
 * ReplayStream lets a handler block in a broker call while a background reader keeps reading the
 * client. Bytes that reader takes are buffered in pending_ and returned by later Reads before any
 * direct read of inner_, and a failed read cancels the watched context. WatchHangup starts or
 * reuses that reader and arms it with a cancel function tagged by a generation. The disarm closure
 * clears the arm and sets handoff_, and the reader parks after its next read finds nothing armed.
 * Read waits for that parked reader to mark itself done, so only one task reads inner_ at a time.
 * CountingStream tallies bytes in both directions, and Drain throws input away on its own task
 * until a read fails.
 */
#include "daemon/internal/serve/replay.h"

#include <cstring>
#include <vector>

namespace vormel::serve {

ReplayStream::~ReplayStream() {
  // Only a live watcher can be blocked inside inner_.Read. Closing the wrapped stream makes that
  // read fail, so the join below can return. A reader that has already parked has reset watcher_
  // and only needs joining.
  bool running;
  {
    std::lock_guard lock(mu_);
    running = watcher_ != nullptr;
  }
  if (running) inner_.Close();
  if (reader_.Joinable()) reader_.Join();
}

errors::Result<std::size_t> ReplayStream::Read(std::span<char> buf) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (pending_pos_ < pending_.size()) {
      const std::size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
      std::memcpy(buf.data(), pending_.data() + pending_pos_, n);
      pending_pos_ += n;
      // Once the buffer is used up it is emptied and the position goes back to zero, so the next
      // append starts a fresh buffer.
      if (pending_pos_ == pending_.size()) pending_.clear(), pending_pos_ = 0;
      return n;
    }
    // A reader's error is sticky: once buffered bytes are gone, every later Read fails with it.
    if (err_) return errors::Fail(err_);
    if (!handoff_) break;
    // The background reader may still be inside a read: wait until it has
    // left it, so that only one task ever reads the wrapped stream.
    auto w = handoff_;
    // The wait uses a copy of handoff_ because a newer watch may replace it meanwhile. It is
    // cleared only if it is still the same watcher. The loop then rechecks pending_, since the
    // reader's last read may have appended bytes.
    cv_.wait(lock, [&] { return w->done; });
    if (handoff_ == w) handoff_.reset();
  }
  lock.unlock();
  return inner_.Read(buf);
}

ReplayStream::Watch ReplayStream::WatchHangup(const context::Context& ctx) {
  auto child = context::WithCancel(ctx);
  std::unique_lock lock(mu_);
  // The client's end was already seen, so the returned context starts out cancelled and its disarm
  // does nothing.
  if (err_) {
    lock.unlock();
    child.cancel();
    return {child.ctx, [] {}};
  }
  if (!watcher_) {
    // The previous reader has parked (or is leaving): join it before the
    // next one starts.
    lock.unlock();
    if (reader_.Joinable()) reader_.Join();
    lock.lock();
    auto w = std::make_shared<Watcher>();
    watcher_ = w;
    // The reader runs on the background context, not ctx, so it keeps reading after the watched
    // call returns, until it parks.
    auto t = context::Thread::Start(context::Background(), [this, w](const context::Context&) { ReadUntilParked(w); });
    if (!t) {
      // No task to watch with: the call runs unwatched.
      watcher_.reset();
      return {child.ctx, [cancel = child.cancel] { cancel(); }};
    }
    reader_ = std::move(*t);
  }
  auto w = watcher_;
  w->armed = child.cancel;
  // gen marks this arm. A disarm from an earlier watch that runs late sees a newer gen and leaves
  // the current arm alone.
  const std::uint64_t gen = ++w->gen;
  return {child.ctx, [this, w, gen, cancel = child.cancel] {
            cancel();
            std::lock_guard l(mu_);
            if (w->armed && w->gen == gen) {
              w->armed.reset();
              // Handing off w makes the next Read wait until the reader leaves its current read,
              // so bytes it is taking are neither lost nor read out of order.
              handoff_ = w;
            }
          }};
}

void ReplayStream::ReadUntilParked(std::shared_ptr<Watcher> w) {
  std::vector<char> buf(4096);
  for (;;) {
    auto got = inner_.Read(buf);
    std::optional<context::CancelFunc> fire;
    bool leave;
    {
      std::lock_guard lock(mu_);
      if (got) {
        pending_.append(buf.data(), *got);
      } else {
        err_ = got.error();
      }
      fire = w->armed;
      // The reader leaves on an error, or after a successful read that finds nothing armed; in
      // that second case the read bytes stay in pending_. watcher_ is cleared only if it still
      // points at this reader.
      leave = !got || !fire;
      if (leave && watcher_ == w) watcher_.reset();
    }
    // The cancel runs outside the lock and only for a failed read while armed. A successful read
    // while armed just loops and reads again.
    if (!got && fire) (*fire)();
    if (leave) break;
  }
  std::lock_guard lock(mu_);
  // Marks the reader as gone and wakes any Read that is waiting on the handoff.
  w->done = true;
  cv_.notify_all();
}

errors::Result<std::size_t> CountingStream::Read(std::span<char> buf) {
  auto n = inner_.Read(buf);
  if (n) in_.fetch_add(std::int64_t(*n));
  return n;
}

errors::Status CountingStream::Write(std::string_view data) {
  auto st = inner_.Write(data);
  // Only successful writes are counted, each as the whole of data; reads count the size each read
  // returned.
  if (st) out_.fetch_add(std::int64_t(data.size()));
  return st;
}

Drain::Drain(Stream& stream, std::function<void()> on_closed) : stream_(stream) {
  // The task captures the shared latch and the stream, not this.
  auto closed = closed_;
  auto t = context::Thread::Start(context::Background(), [&stream, closed, on_closed](const context::Context&) {
    char buf[4096];
    while (stream.Read(buf)) {
    }
    closed->Fire();
    if (on_closed) on_closed();
  });
  if (t) {
    task_ = std::move(*t);
  } else {
    closed_->Fire();  // no task to watch with: count the client as gone
    if (on_closed) on_closed();
  }
}

Drain::~Drain() {
  // If the client is still there, closing the stream makes the drain's blocked read fail, so the
  // join below returns.
  if (!closed_->Fired()) stream_.Close();
  if (task_.Joinable()) task_.Join();
}

}  // namespace vormel::serve
