/*
 * Subscribe registers a new queue and returns a cancel closure holding only a weak reference to
 * it. Emit calls the touch hook, diverts harness sessions, and offers the event to every queue,
 * dropping and closing any queue that refuses it.
 */
#include "daemon/internal/broker/events.h"

namespace vormel::broker {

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
            // The erase count keeps a repeated cancel, or one made after Emit already dropped the
            // queue, from closing it a second time.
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
