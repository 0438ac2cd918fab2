// Notification watches: a session.watch stream of a client that runs inside
// one of the account's sessions counts as a recipient of every session's
// notifications, and when it opens it is replayed those that no watch has
// received yet. Each replayed notification is recorded as delivered to the
// watch, so it is replayed to one opening watch only.
#include <algorithm>

#include "core/notify/notify.h"
#include "daemon/internal/broker/broker.h"

namespace vormel::broker {

namespace {

// The sent lines of a session folder that no watch has received: per id
// the last line with it, in the order ids first appear.
std::vector<notify_store::SentLine> Unacknowledged(const std::string& dir) {
  auto sent = notify_store::ReadSent(dir);
  if (!sent || sent->empty()) return {};
  std::set<std::string, std::less<>> acked;
  if (auto del = notify_store::ReadDeliveries(dir)) {
    for (const auto& d : *del) {
      if (!d.Recipients) continue;
      if (std::ranges::any_of(*d.Recipients, [](const auto& r) { return r.Watch; })) acked.insert(d.ID);
    }
  }
  std::vector<notify_store::SentLine> kept;
  std::map<std::string, std::size_t, std::less<>> at;
  for (auto& l : *sent) {
    if (l.ID.empty() || !l.Dropped.empty()) continue;
    if (auto it = at.find(l.ID); it != at.end()) {
      kept[it->second] = std::move(l);
      continue;
    }
    at[l.ID] = kept.size();
    kept.push_back(std::move(l));
  }
  std::erase_if(kept, [&](const auto& l) { return acked.contains(l.ID); });
  return kept;
}

}  // namespace

std::string Broker::WatchOrigin(const AttachIdentity& who) const {
  std::string origin = user_;
  if (!who.OriginGateway.empty()) origin += "@" + who.OriginGateway;
  if (!who.OriginSID.empty()) origin += "/" + who.OriginSID.substr(0, 8);
  return origin;
}

std::pair<std::uint64_t, std::vector<protocol::SessionEvent>> Broker::OpenWatchLocked(const AttachIdentity& who,
                                                                                      std::function<void()> cancel) {
  // Only a client inside a session is a notification watch.
  if (who.OriginSID.empty()) return {0, {}};
  std::uint64_t id = 0;
  {
    std::lock_guard lock(watch_mu_);
    id = ++watch_seq_;
    watchers_[id] = Watcher{who, Now(), std::move(cancel)};
  }
  return {id, ReplayFor(who)};
}

std::vector<protocol::SessionEvent> Broker::ReplayFor(const AttachIdentity& who) {
  const auto at = notify::FormatAt(std::chrono::system_clock::time_point(std::chrono::seconds(Now())));
  const notify_store::Recipient to{.Origin = WatchOrigin(who), .Route = who.Via, .DeliveredAt = at, .Watch = true};
  auto dirs = SessionDirs();
  if (!dirs) return {};
  std::vector<protocol::SessionEvent> out;
  for (const auto& [sid, dir] : *dirs) {
    for (const auto& l : Unacknowledged(dir)) {
      // A line the tail has not seen yet is the tail's to push.
      if (TailWillPush(sid, l.ID)) continue;
      RecordDelivery(dir, l.ID, {to});
      out.push_back(protocol::SessionEvent{
          .sid = sid,
          .event = "notify",
          .notification = protocol::NotifyPush{.id = l.ID, .code = l.Code, .from = l.From, .ref = l.Ref, .at = l.At}});
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.notification->at < b.notification->at; });
  return out;
}

}  // namespace vormel::broker
