/*
 * Keeps the latest notice per topic and subject, rate-limits publishers and fans admitted notices
 * out to subscribers through bounded frame queues. Publish delivers at once while the publisher is
 * under PerSecond in a one-second window; otherwise the notice waits in pending, where a newer one
 * for the same key replaces it, until Flush delivers it. Delivery runs Record, then updates
 * latest, then pushes a live frame to each matching subscriber; a subscriber with a full queue is
 * closed and dropped. A resume name leaves a kept entry that collects missed notices for a later
 * Subscribe under that name. Board state sits behind one mutex; each FrameQueue has its own lock.
 */
#include "daemon/internal/notice_board/notice_board.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/log/log.h"

namespace vormel::notice_board {

using protocol::Notice;
using protocol::NoticeFrame;

// ---------------------------------------------------------------------------
// FrameQueue

bool FrameQueue::TryPush(NoticeFrame frame) {
  {
    // TryPush never blocks: it refuses when the queue is closed or at capacity, and it notifies
    // only after releasing the lock.
    std::lock_guard lk(mu_);
    if (closed_ || frames_.size() >= cap_) return false;
    frames_.push_back(std::move(frame));
  }
  cv_.notify_one();
  return true;
}

bool FrameQueue::Close() {
  {
    std::lock_guard lk(mu_);
    // Returns true only for the call that actually closed the queue.
    if (closed_) return false;
    closed_ = true;
  }
  cv_.notify_all();
  return true;
}

bool FrameQueue::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

FrameQueue::Pop FrameQueue::TakeLocked(NoticeFrame& out) {
  // Frames already queued are still handed out after Close; kClosed comes only once the queue is
  // empty.
  if (!frames_.empty()) {
    out = std::move(frames_.front());
    frames_.pop_front();
    return Pop::kFrame;
  }
  return closed_ ? Pop::kClosed : Pop::kTimeout;
}

FrameQueue::Pop FrameQueue::Next(NoticeFrame& out) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || !frames_.empty(); });
  return TakeLocked(out);
}

FrameQueue::Pop FrameQueue::NextFor(NoticeFrame& out, std::chrono::nanoseconds timeout) {
  std::unique_lock lk(mu_);
  // kTimeout comes back when the wait expires with nothing queued and the queue still open.
  cv_.wait_for(lk, timeout, [&] { return closed_ || !frames_.empty(); });
  return TakeLocked(out);
}

FrameQueue::Pop FrameQueue::TryNext(NoticeFrame& out) {
  std::lock_guard lk(mu_);
  return TakeLocked(out);
}

// ---------------------------------------------------------------------------
// Board state

namespace detail {

// One live subscription: its filters, optional resume name, bounded queue, and seq, its key in the
// board's subs map.
struct SubState {
  Selection sel;
  Viewer see;
  std::string keep;  // resume name, may be empty
  FrameQueue queue{QueueSize};
  bool closed = false;      // guarded by the board's mutex
  bool overflowed = false;  // guarded by the board's mutex
  std::uint64_t seq = 0;
};

// The resume entry for a name. While attached is empty, matching notices collect in missed, up to
// KeepBuffer, dropping the oldest first.
struct Kept {
  Selection sel;
  Viewer see;
  std::deque<Notice> missed;  // oldest first
  std::shared_ptr<SubState> attached;
};

using Key = std::pair<std::string, std::string>;  // (topic, subject)

// All board data, guarded by mu. latest holds the delivered notice per key, pending the coalesced
// one not yet delivered, and sent each publisher's admission times within the last second.
struct BoardState {
  Config cfg;
  mutable std::mutex mu;
  std::map<Key, Notice> latest;
  std::map<Key, Notice> pending;
  std::vector<Key> order;  // pending keys in the order they first became pending
  std::map<std::string, std::deque<Clock::time_point>> sent;
  std::map<std::uint64_t, std::shared_ptr<SubState>> subs;  // by subscription order
  std::map<std::string, Kept> kept;
  std::uint64_t next_seq = 0;

  static Key KeyOf(const Notice& n) { return {n.topic, n.subject}; }

  // A sliding one-second window: times at or before now minus one second drop out. With PerSecond
  // 2, sends at 0 s and 0.5 s pass, one at 0.9 s is refused, and one at 1.0 s passes because the 0
  // s entry has just aged out.
  bool AdmitLocked(const std::string& publisher, Clock::time_point now) {
    auto& times = sent[publisher];
    while (!times.empty() && times.front() <= now - std::chrono::seconds(1)) times.pop_front();
    if (times.size() >= std::size_t(cfg.PerSecond)) return false;
    times.push_back(now);
    return true;
  }

  void PutLatestLocked(const Key& key, const Notice& n) {
    auto it = latest.find(key);
    if (it != latest.end()) {
      it->second = n;
      return;
    }
    // At MaxLatest, a new key evicts the entry with the smallest at string, found by scanning all
    // entries. A known key is replaced in place and evicts nothing.
    if (latest.size() >= std::size_t(cfg.MaxLatest) && !latest.empty()) {
      auto oldest = latest.begin();
      for (auto i = latest.begin(); i != latest.end(); ++i) {
        if (i->second.at < oldest->second.at) oldest = i;
      }
      latest.erase(oldest);
    }
    latest.emplace(key, n);
  }

  void DetachLocked(SubState& s) {
    if (s.keep.empty()) return;
    auto k = kept.find(s.keep);
    // Clears the name's attachment only when it still points at this subscription, so closing an
    // older subscription cannot detach a newer one that took the name over.
    if (k != kept.end() && k->second.attached.get() == &s) k->second.attached.reset();
  }

  void FanOutLocked(const Notice& n) {
    for (auto it = subs.begin(); it != subs.end();) {
      SubState& s = *it->second;
      // Both the selection and the viewer must accept the notice.
      if (!s.sel.Matches(n) || !s.see(n)) {
        ++it;
        continue;
      }
      if (s.queue.TryPush(NoticeFrame{std::string(protocol::NoticeFrameLive), n, {}})) {
        ++it;
        continue;
      }
      // Fell behind: drop it rather than wait for it.
      s.overflowed = true;
      DetachLocked(s);
      if (!s.closed) {
        s.closed = true;
        s.queue.Close();
      }
      it = subs.erase(it);
    }
    for (auto& [name, k] : kept) {
      if (k.attached || !k.sel.Matches(n) || !k.see(n)) continue;
      k.missed.push_back(n);
      while (k.missed.size() > std::size_t(cfg.KeepBuffer)) k.missed.pop_front();
    }
  }

  errors::Status DeliverLocked(const Key& key, const Notice& n) {
    // pending is erased first, and Record runs before latest and the fan-out, so a failed record
    // leaves both unchanged and returns its status.
    pending.erase(key);
    if (cfg.Record) {
      if (auto st = cfg.Record(n); !st) return st;
    }
    PutLatestLocked(key, n);
    FanOutLocked(n);
    return errors::Ok();
  }

  std::vector<Notice> LatestLocked(const Selection& sel, const Viewer& see) const {
    const auto now = cfg.Now();
    std::vector<Notice> out;
    for (const auto& [key, n] : latest) {
      if (!sel.Matches(n)) continue;
      // Notices with an unparsable at are left out. A ttl_s of 0 means DefaultLifetime, and a
      // notice drops out from the moment now reaches at plus its lifetime.
      auto at = gotime::ParseRFC3339(n.at);
      if (!at) continue;
      const auto life = n.ttl_s == 0 ? std::chrono::seconds(DefaultLifetime) : std::chrono::seconds(n.ttl_s);
      if (!(now < at->ToSystem() + life)) continue;
      // An empty viewer admits everything here.
      if (see && !see(n)) continue;
      out.push_back(n);
    }
    // Sorted by the at string, then by id, so replays come in a fixed order.
    std::sort(out.begin(), out.end(), [](const Notice& a, const Notice& b) {
      if (a.at != b.at) return a.at < b.at;
      return a.id < b.id;
    });
    return out;
  }

  void CloseLocked(const std::shared_ptr<SubState>& s) {
    // Repeating this is harmless: erase and detach find nothing the second time, and the closed
    // flag keeps the queue from closing twice.
    subs.erase(s->seq);
    DetachLocked(*s);
    if (!s->closed) {
      s->closed = true;
      s->queue.Close();
    }
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Selection, Subscription

bool Selection::Matches(const Notice& n) const {
  // A non-empty Subjects list must contain the subject, and then some topic pattern must match, so
  // an empty Topics matches nothing. A pattern ending in * matches by prefix: a.* matches a.b, and
  // * alone matches every topic.
  if (!Subjects.empty() && std::find(Subjects.begin(), Subjects.end(), n.subject) == Subjects.end()) return false;
  for (const auto& p : Topics) {
    if (p.ends_with("*") ? std::string_view(n.topic).starts_with(std::string_view(p).substr(0, p.size() - 1))
                         : n.topic == p) {
      return true;
    }
  }
  return false;
}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // The current subscription is closed before it takes over the other's state.
    Close();
    board_ = std::move(other.board_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Subscription::~Subscription() { Close(); }

// Requires state_; a moved-from Subscription has none.
FrameQueue& Subscription::Frames() const { return state_->queue; }

bool Subscription::Overflowed() const {
  if (!state_) return false;
  std::lock_guard lk(board_->mu);
  return state_->overflowed;
}

void Subscription::Close() {
  // Close leaves state_ set, so later calls, such as the destructor's, repeat CloseLocked, which
  // tolerates that.
  if (!state_) return;
  std::lock_guard lk(board_->mu);
  board_->CloseLocked(state_);
}

// ---------------------------------------------------------------------------
// Board

Board Board::New(Config cfg) {
  // Zero or negative limits fall back to the defaults.
  if (!cfg.Now) cfg.Now = [] { return Clock::now(); };
  if (cfg.PerSecond <= 0) cfg.PerSecond = DefaultPerSecond;
  if (cfg.KeepBuffer <= 0) cfg.KeepBuffer = DefaultKeepBuffer;
  if (cfg.MaxLatest <= 0) cfg.MaxLatest = DefaultMaxLatest;
  auto s = std::make_shared<detail::BoardState>();
  s->cfg = std::move(cfg);
  return Board(std::move(s));
}

errors::Result<bool> Board::Publish(const Notice& n) {
  std::lock_guard lk(s_->mu);
  const auto now = s_->cfg.Now();
  const auto key = detail::BoardState::KeyOf(n);
  // Returns false when the notice is delivered now and true when it is parked. An admitted notice
  // is delivered directly even when an older one for its key is pending, and the delivery removes
  // that pending one.
  if (s_->AdmitLocked(n.from.address, now)) {
    if (auto st = s_->DeliverLocked(key, n); !st) return errors::Fail(st.error());
    return false;
  }
  // A newer notice replaces the pending one in place. Only a key new to pending is appended to
  // order, so its place in line stays where it first became pending.
  auto [it, added] = s_->pending.insert_or_assign(key, n);
  if (added) s_->order.push_back(key);
  return true;
}

void Board::Flush() {
  std::lock_guard lk(s_->mu);
  const auto now = s_->cfg.Now();
  std::vector<detail::Key> keep;
  // order may list a key twice, when it was delivered directly and then parked again; the first
  // visit delivers it and the second finds nothing pending.
  for (auto& key : s_->order) {
    auto it = s_->pending.find(key);
    if (it == s_->pending.end()) continue;  // a direct delivery superseded it
    // Keys still over the rate stay pending and keep their relative order for the next Flush.
    if (!s_->AdmitLocked(it->second.from.address, now)) {
      keep.push_back(std::move(key));
      continue;
    }
    const Notice n = it->second;
    // With no caller to return to, a failed Record is only logged; the notice has already left
    // pending.
    if (auto st = s_->DeliverLocked(key, n); !st) {
      log::Warn("vormeld: coalesced notice not recorded",
                {{"topic", n.topic}, {"subject", n.subject}, {"err", st.error()}});
    }
  }
  s_->order = std::move(keep);
}

void Board::Seed(const std::vector<Notice>& notices) {
  std::lock_guard lk(s_->mu);
  for (const auto& n : notices) {
    const auto key = detail::BoardState::KeyOf(n);
    auto it = s_->latest.find(key);
    // Keeps whichever at is later, compared as strings. Seeding neither records nor fans out.
    if (it == s_->latest.end() || it->second.at < n.at) s_->PutLatestLocked(key, n);
  }
}

std::optional<Notice> Board::Current(std::string_view topic, std::string_view subject) const {
  std::lock_guard lk(s_->mu);
  const detail::Key key{std::string(topic), std::string(subject)};
  // A pending notice wins over the delivered one, and neither is checked for expiry.
  if (auto it = s_->pending.find(key); it != s_->pending.end()) return it->second;
  if (auto it = s_->latest.find(key); it != s_->latest.end()) return it->second;
  return std::nullopt;
}

std::vector<Notice> Board::Latest(const Selection& sel, const Viewer& see) const {
  std::lock_guard lk(s_->mu);
  return s_->LatestLocked(sel, see);
}

std::pair<Subscription, std::vector<NoticeFrame>> Board::Subscribe(Selection sel, Viewer see, std::string resume_name) {
  auto sub = std::make_shared<detail::SubState>();
  sub->sel = std::move(sel);
  // An empty viewer becomes one that admits everything, since FanOutLocked calls the viewer
  // without checking it.
  sub->see = see ? std::move(see) : Viewer([](const Notice&) { return true; });
  sub->keep = std::move(resume_name);

  std::vector<NoticeFrame> frames;
  // The replay snapshot and the registration in subs happen under the same lock, so a notice
  // published concurrently is either in the replay or fanned out live, never neither.
  std::lock_guard lk(s_->mu);
  std::vector<std::string> ids;
  for (auto& n : s_->LatestLocked(sub->sel, sub->see)) {
    ids.push_back(n.id);
    frames.push_back(NoticeFrame{std::string(protocol::NoticeFrameLatest), std::move(n), {}});
  }
  if (!sub->keep.empty()) {
    auto it = s_->kept.find(sub->keep);
    if (it != s_->kept.end()) {
      for (const auto& n : it->second.missed) {
        // Missed notices already in the latest replay are skipped by id, and the new selection and
        // viewer filter the rest.
        if (std::find(ids.begin(), ids.end(), n.id) != ids.end()) continue;
        if (!sub->sel.Matches(n) || !sub->see(n)) continue;
        frames.push_back(NoticeFrame{std::string(protocol::NoticeFrameLive), n, {}});
      }
    }
    // A newer subscription under the name takes the entry over; one still
    // attached to it just stops collecting for the name.
    s_->kept[sub->keep] = detail::Kept{sub->sel, sub->see, {}, sub};
  }
  // seq grows with each call, so subs iterates, and fans out, in subscription order.
  sub->seq = s_->next_seq++;
  s_->subs.emplace(sub->seq, sub);
  return {Subscription(s_, std::move(sub)), std::move(frames)};
}

// ---------------------------------------------------------------------------

bool RefreshDue(Clock::time_point now, const Notice& n) {
  auto at = gotime::ParseRFC3339(n.at);
  // An unparsable at counts as due.
  if (!at) return true;
  const std::chrono::nanoseconds life = n.ttl_s == 0 ? std::chrono::nanoseconds(DefaultLifetime)
                                                     : std::chrono::nanoseconds(std::chrono::seconds(n.ttl_s));
  // Due at half the lifetime: with ttl_s 60, that is 30 s after at.
  return now >= at->ToSystem() + std::chrono::duration_cast<Clock::duration>(life / 2);
}

bool SameFields(const protocol::NoticeFields& a, const protocol::NoticeFields& b) {
  auto ea = json::Marshal(a);
  auto eb = json::Marshal(b);
  // Equal only when both marshal and the encodings match byte for byte; a marshal failure counts
  // as different.
  return ea && eb && *ea == *eb;
}

}  // namespace vormel::notice_board
