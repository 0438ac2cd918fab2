// Shared screen feeds: one holder stream per (session, format), its
// snapshots fanned out to every watcher's one-slot queue.
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/broker/side_state.h"

namespace vormel::broker {

// Blocks until the slot holds a snapshot or the queue is closed; with a timeout it returns
// kTimeout if neither happens in time. The slot is checked before closed_, so a snapshot put
// before Close is still handed out and kClosed comes only once the slot is empty.
SnapshotQueue::Pop SnapshotQueue::Next(SnapshotPtr& out, std::optional<std::chrono::nanoseconds> timeout) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return slot_ != nullptr || closed_; };
  if (timeout) {
    if (!cv_.wait_for(lock, *timeout, ready)) return Pop::kTimeout;
  } else {
    cv_.wait(lock, ready);
  }
  if (!slot_) return Pop::kClosed;
  out = std::move(slot_);
  slot_.reset();
  return Pop::kSnapshot;
}

// The queue holds a single slot, so a snapshot not yet taken is overwritten and a slow watcher
// skips straight to the newest one; after Close, snapshots are dropped.
void SnapshotQueue::Put(SnapshotPtr snap) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  slot_ = std::move(snap);
  cv_.notify_one();
}

void SnapshotQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

// One hub per (sid, format) key in hubs_; the shown code changes subs, last, closed and opened
// only while holding the hubs' mutex.
struct ScreenHubs::Hub {
  std::string sid;
  std::string format;
  std::set<std::shared_ptr<SnapshotQueue>> subs;
  SnapshotPtr last;
  bool closed = false;
  bool opened = false;              // the open attempt has finished, either way
  std::condition_variable opening;  // raised with opened, under the hubs' lock
  std::shared_ptr<Stream> stream;   // set when the open succeeded
  // Time of the last dirty_ call, which lets Run raise dirty_ at most once per second for this
  // hub.
  std::optional<Clock::time_point> dirty_at;

  void Stop() const {
    if (stream) stream->Close();
  }
};

ScreenHubs::ScreenHubs(std::function<void(std::string_view)> dirty, std::function<Clock::time_point()> now)
    : dirty_(std::move(dirty)), now_(std::move(now)) {}

// ending_ makes a Watch whose open finishes after this point close its new stream instead of
// starting a task.
ScreenHubs::~ScreenHubs() {
  std::vector<std::shared_ptr<Hub>> open;
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    for (auto& [key, hub] : hubs_) open.push_back(hub);
  }
  // A closed stream fails the hub task's read; the task then closes the
  // watchers' queues and ends.
  for (auto& hub : open) {
    std::unique_lock lock(mu_);
    // Waiting for opened ensures the stream field is final before it is read, so a stream still
    // being opened is not missed.
    hub->opening.wait(lock, [&] { return hub->opened; });
    std::shared_ptr<Stream> s = hub->stream;
    lock.unlock();
    if (s) s->Close();
  }
  tasks_.Stop();
  tasks_.Wait();
}

std::size_t ScreenHubs::Hubs() {
  std::lock_guard lock(mu_);
  return hubs_.size();
}

// Erases the entry only if it still maps to this hub, so a newer hub made under the same key after
// this one closed stays in place. Callers hold mu_.
void ScreenHubs::RemoveLocked(const std::shared_ptr<Hub>& hub) {
  auto it = hubs_.find(std::pair(hub->sid, hub->format));
  if (it != hubs_.end() && it->second == hub) hubs_.erase(it);
}

errors::Result<ScreenWatch> ScreenHubs::Watch(std::string_view sid, std::string_view format, const Opener& open) {
  auto q = std::make_shared<SnapshotQueue>();
  std::shared_ptr<Hub> hub;
  bool opener = false;
  {
    std::lock_guard lock(mu_);
    auto key = std::pair(std::string(sid), std::string(format));
    auto it = hubs_.find(key);
    // A closed hub is never joined; it is replaced by a fresh hub that opens its own stream.
    if (it != hubs_.end() && !it->second->closed) {
      hub = it->second;
      hub->subs.insert(q);
      // A late joiner gets the latest snapshot at once instead of waiting for the next one.
      if (hub->last) q->Put(hub->last);
    } else {
      hub = std::make_shared<Hub>();
      hub->sid = key.first;
      hub->format = key.second;
      hub->subs.insert(q);
      hubs_[key] = hub;
      opener = true;
    }
  }
  // The open runs outside the lock, so other watchers of the same key join the hub meanwhile and
  // only add their queues.
  if (opener) {
    auto stream = open();
    std::unique_lock lock(mu_);
    // Every queue that joined during the open is closed, and opened is raised so waits in Cancel
    // and the destructor end.
    if (!stream || ending_) {
      hub->closed = true;
      RemoveLocked(hub);
      for (const auto& sub : hub->subs) sub->Close();
      hub->subs.clear();
      hub->opened = true;
      hub->opening.notify_all();
      lock.unlock();
      if (!stream) return errors::Fail(stream.error());
      (*stream)->Close();
      return errors::Fail(errors::ErrClosed);
    }
    hub->stream = std::shared_ptr<Stream>(std::move(*stream));
    hub->opened = true;
    hub->opening.notify_all();
    std::shared_ptr<Stream> s = hub->stream;
    lock.unlock();
    if (auto st = tasks_.Go([this, hub, s](const context::Context&) { Run(hub, s); }); !st) {
      // No task to read it: end the feed as a failed read would.
      s->Close();
      std::lock_guard relock(mu_);
      if (!hub->closed) {
        hub->closed = true;
        RemoveLocked(hub);
      }
      for (const auto& sub : hub->subs) sub->Close();
      hub->subs.clear();
      return errors::Fail(st.error());
    }
  }
  // The once_flag makes cancel run its work once however often it is called; the weak_ptr keeps
  // the watch from holding the hub alive.
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<Hub> weak = hub;
  return ScreenWatch{q, [this, once, weak, q] {
                       std::call_once(*once, [&] {
                         if (auto h = weak.lock()) Cancel(h, q);
                       });
                     }};
}

void ScreenHubs::Cancel(const std::shared_ptr<Hub>& hub, const std::shared_ptr<SnapshotQueue>& q) {
  std::unique_lock lock(mu_);
  hub->subs.erase(q);
  // The hub and its stream end only when the last watcher leaves.
  if (!hub->subs.empty()) return;
  if (!hub->closed) {
    hub->closed = true;
    RemoveLocked(hub);
  }
  // The stream the open produces is always closed, even when the last
  // watcher leaves while the open still runs.
  hub->opening.wait(lock, [&] { return hub->opened; });
  std::shared_ptr<Stream> s = hub->stream;
  lock.unlock();
  if (s) s->Close();
}

void ScreenHubs::Run(const std::shared_ptr<Hub>& hub, const std::shared_ptr<Stream>& stream) {
  for (;;) {
    auto snap = ReadScreenSnapshot(*stream);
    if (!snap) break;
    auto shared = std::make_shared<const tenant_types::ScreenSnapshot>(std::move(*snap));
    bool dirty = false;
    {
      std::lock_guard lock(mu_);
      Clock::time_point now = now_();
      hub->last = shared;
      for (const auto& sub : hub->subs) sub->Put(shared);
      // With snapshots at 0 s, 0.4 s and 1.1 s, dirty fires at 0 s and 1.1 s: 0.4 − 0 is under one
      // second, 1.1 − 0 is not.
      if (!hub->dirty_at || now - *hub->dirty_at >= std::chrono::seconds(1)) {
        hub->dirty_at = now;
        dirty = true;
      }
    }
    // dirty_ is called outside mu_, after the snapshot is published.
    if (dirty && dirty_) dirty_(hub->sid);
  }
  {
    std::lock_guard lock(mu_);
    if (!hub->closed) {
      hub->closed = true;
      RemoveLocked(hub);
    }
    for (const auto& sub : hub->subs) sub->Close();
    hub->subs.clear();
  }
  stream->Close();
}

errors::Result<ScreenWatch> Broker::Screen(const spawn::RequestContext& ctx, std::string_view sid,
                                           std::string_view format) {
  // An empty format becomes "ansi", so "" and "ansi" watchers share one hub.
  std::string f = format.empty() ? "ansi" : std::string(format);
  // The opener captures by reference; Watch calls it before returning, while ctx, sid and f are
  // still live.
  return screens_.Watch(sid, f, [&] { return OpenScreen(ctx, sid, f); });
}

}  // namespace vormel::broker
