// The session event bus of one broker: everything that changes what a
// session shows (attaches, roles, takes, joins, renames, screens, chat, ...)
// is emitted here and fanned out to the subscribers, the account's
// session.watch streams. A producer never waits: a subscriber whose queue
// of 64 events is full is cut off (its queue closes) and must subscribe
// again. The bus mutex is innermost; nothing is called under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "core/protocol/session_records.h"

namespace vormel::broker {

inline constexpr std::size_t kSubscriberQueue = 64;

// One subscriber's bounded queue: a producer pushes without ever waiting,
// one reader pops.
template <class T, std::size_t Cap = kSubscriberQueue>
class SubscriberQueue {
 public:
  enum class Pop { kEvent, kClosed, kTimeout };
  // Waits for the next event (no timeout: for ever); kClosed once the queue
  // is closed and drained.
  Pop Next(T& out, std::optional<std::chrono::nanoseconds> timeout = std::nullopt) {
    std::unique_lock lock(mu_);
    auto ready = [this] { return !q_.empty() || closed_; };
    if (timeout) {
      if (!cv_.wait_for(lock, *timeout, ready)) return Pop::kTimeout;
    } else {
      cv_.wait(lock, ready);
    }
    if (q_.empty()) return Pop::kClosed;
    out = std::move(q_.front());
    q_.pop_front();
    return Pop::kEvent;
  }

  // The producer's side. False when full or closed.
  bool TryPush(const T& ev) {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= Cap) return false;
    q_.push_back(ev);
    cv_.notify_one();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

using EventQueue = SubscriberQueue<protocol::SessionEvent>;

class EventBus {
 public:
  struct Subscription {
    std::shared_ptr<EventQueue> queue;
    // Removes and closes the queue; harmless when called again or after the
    // bus dropped it.
    std::function<void()> cancel;
  };
  Subscription Subscribe();
  // Never waits for a subscriber.
  void Emit(const protocol::SessionEvent& ev);

  // Hooks, set once before the bus is shared. divert receives every event of
  // a "harness:" session instead of the subscribers; touch runs, outside the
  // bus mutex, for every attached, detached and role event.
  void SetDivert(std::function<void(const protocol::SessionEvent&)> divert) { divert_ = std::move(divert); }
  void SetTouch(std::function<void(std::string_view sid)> touch) { touch_ = std::move(touch); }

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<EventQueue>> subs_;
  std::function<void(const protocol::SessionEvent&)> divert_;
  std::function<void(std::string_view)> touch_;
};

}  // namespace vormel::broker
