#include "daemon/internal/broker/events.h"

namespace vormel::broker {

EventQueue::Pop EventQueue::Next(protocol::SessionEvent& out, std::optional<std::chrono::nanoseconds> timeout) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !q_.empty() || closed_; };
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

bool EventQueue::TryPush(const protocol::SessionEvent& ev) {
  std::lock_guard lock(mu_);
  if (closed_ || q_.size() >= kSubscriberQueue) return false;
  q_.push_back(ev);
  cv_.notify_one();
  return true;
}

void EventQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

EventBus::Subscription EventBus::Subscribe() {
  auto q = std::make_shared<EventQueue>();
  {
    std::lock_guard lock(mu_);
    subs_.insert(q);
  }
  std::weak_ptr<EventQueue> weak = q;
  return {q, [this, weak] {
            auto q = weak.lock();
            if (!q) return;
            std::lock_guard lock(mu_);
            if (subs_.erase(q) > 0) q->Close();
          }};
}

void EventBus::Emit(const protocol::SessionEvent& ev) {
  if (touch_ && (ev.event == "attached" || ev.event == "detached" || ev.event == "role")) touch_(ev.sid);
  if (ev.sid.starts_with("harness:")) {
    if (divert_) divert_(ev);
    return;
  }
  std::lock_guard lock(mu_);
  for (auto it = subs_.begin(); it != subs_.end();) {
    if ((*it)->TryPush(ev)) {
      ++it;
    } else {
      (*it)->Close();
      it = subs_.erase(it);
    }
  }
}

}  // namespace vormel::broker
