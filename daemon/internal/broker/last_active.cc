// Which session of a multi-session view the user was active in last, and
// the PTY streams of that view to tell when it changes.
#include "daemon/internal/broker/broker.h"

namespace vormel::broker {

// Registers send under a fresh id for this view and sid, then calls it once with the current state
// (true only when sid is already the view's last). The call happens after mu_ is released. The
// returned closure removes that one watcher and drops the view's map when it empties. It captures
// this, so the table must outlive it.
std::function<void()> LastActiveTable::Watch(std::string_view view, std::string_view sid, Send send) {
  std::uint64_t id = 0;
  bool last = false;
  {
    std::lock_guard lock(mu_);
    // Note ignores everything until the first watch, so views nobody has watched yet record no
    // last session.
    started_ = true;
    id = ++seq_;
    watches_[std::string(view)][id] = Watcher{std::string(sid), send};
    auto it = last_.find(view);
    last = it != last_.end() && it->second == sid;
  }
  send(last);
  return [this, view = std::string(view), id] {
    std::lock_guard lock(mu_);
    auto it = watches_.find(view);
    if (it == watches_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) watches_.erase(it);
  };
}

// Records sid as the view's last session. When that changes, watchers of the new sid hear true and
// watchers of the previous sid hear false. Example: last A, Note(view, B) sends true to B's
// watchers and false to A's, and nothing to the rest.
void LastActiveTable::Note(std::string_view view, std::string_view sid) {
  std::vector<std::pair<Send, bool>> calls;
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
    auto it = last_.find(view);
    if (it != last_.end() && it->second == sid) return;
    std::string prev;
    if (it != last_.end()) {
      prev = std::exchange(it->second, std::string(sid));
    } else {
      last_.emplace(std::string(view), std::string(sid));
    }
    if (auto w = watches_.find(view); w != watches_.end()) {
      for (const auto& [id, watch] : w->second) {
        if (watch.sid == sid) {
          calls.emplace_back(watch.send, true);
        } else if (!prev.empty() && watch.sid == prev) {
          calls.emplace_back(watch.send, false);
        }
      }
    }
  }
  // Sends are collected under the lock and made after it is released.
  for (auto& [send, last] : calls) send(last);
}

void LastActiveTable::Forget(std::string_view sid) {
  std::lock_guard lock(mu_);
  // Watchers are not told. The next Note of such a view finds no previous session to send false
  // to.
  std::erase_if(last_, [&](const auto& kv) { return kv.second == sid; });
}

std::function<void()> Broker::WatchLastActive(std::string_view view, std::string_view sid, LastActiveTable::Send send) {
  return last_active_.Watch(view, sid, std::move(send));
}

void Broker::NoteLastActive(std::string_view view, std::string_view sid) { last_active_.Note(view, sid); }

}  // namespace vormel::broker
