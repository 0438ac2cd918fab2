// The take log: every writer change is drawn as a numbered ticket under
// roles_mu_ and written (take_log.json, then the "session.conn" notice)
// strictly in ticket order once the lock is gone.
#include "daemon/internal/take_log/take_log.h"
#include "core/log/log.h"
#include "daemon/internal/broker/broker.h"

namespace vormel::broker {

// The entry is built before the lock. The sequence number comes from turn_.issued, so tickets are
// numbered in the order they are drawn.
Broker::TakeTicket Broker::ChangeEntry(std::string_view how, const AttachIdentity* from, const AttachIdentity& by) {
  TakeTicket t;
  t.entry.at = Now();
  t.entry.how = std::string(how);
  t.entry.by = Source(by);
  if (from != nullptr) t.entry.from = Source(*from);
  std::lock_guard lock(turn_.mu);
  t.seq = turn_.issued++;
  return t;
}

// Each ticket blocks until every earlier ticket has been appended. A ticket drawn but never
// appended would stall all later ones.
void Broker::AppendTakeLog(std::string_view sid, const TakeTicket& ticket) {
  {
    std::unique_lock lock(turn_.mu);
    turn_.cond.wait(lock, [&] { return turn_.next == ticket.seq; });
  }
  // Harness sids write nothing but still take and pass their turn.
  if (!sid.starts_with("harness:")) {
    WriteTakeLog(sid, ticket.entry);
    PublishConn(sid, ticket.entry);
    if (neighbours_.publish_conn) neighbours_.publish_conn(sid, ticket.entry);
  }
  // notify_all is needed because every waiter waits for its own sequence number, not just the next
  // one.
  std::lock_guard lock(turn_.mu);
  turn_.next++;
  turn_.cond.notify_all();
}

// Failures here are only logged, never returned. Without a directory resolver nothing is written
// at all.
void Broker::WriteTakeLog(std::string_view sid, const protocol::SessionTakeLogEntry& entry) {
  auto* dirs = DirResolver();
  if (dirs == nullptr) return;
  auto dir = dirs->SessionDir(user_, sid);
  if (!dir) {
    log::Warn("broker: take log: no session dir", {{"sid", sid}, {"err", dir.error()}});
    return;
  }
  if (auto st = take_log::Append(*dir, entry); !st) {
    log::Warn("broker: take log not recorded", {{"sid", sid}, {"how", entry.how}, {"err", st.error()}});
  }
}

// Get is called first, so a session the context cannot read fails the same way it does there. An
// unreadable log reads as empty. max > 0 keeps only the newest entries, for example 10 entries
// with max 3 keeps the last 3.
errors::Result<std::vector<protocol::SessionTakeLogEntry>> Broker::TakeLog(const spawn::RequestContext& ctx,
                                                                           std::string_view sid, int max) {
  if (auto row = Get(ctx, sid); !row) return errors::Fail(row.error());
  auto* dirs = DirResolver();
  if (dirs == nullptr) return std::vector<protocol::SessionTakeLogEntry>{};
  auto dir = dirs->SessionDir(user_, sid);
  if (!dir) return errors::Fail(dir.error());
  auto entries = take_log::Read(*dir);
  if (!entries) {
    if (errors::Is(entries.error(), take_log::ErrUnreadableLog)) return std::vector<protocol::SessionTakeLogEntry>{};
    return errors::Fail(entries.error());
  }
  if (max > 0 && std::size_t(max) < entries->size()) entries->erase(entries->begin(), entries->end() - max);
  for (auto& e : *entries) {
    e.by = CleanSource(e.by);
    if (e.from) e.from = CleanSource(*e.from);
  }
  return entries;
}

// Every failure yields an empty name. With a directory resolver the name comes from meta.json.
// Without one it comes from scanning the holder backend's session list.
std::string Broker::OriginName(const spawn::RequestContext& ctx, std::string_view sid) {
  if (!IsSid(sid)) return "";
  if (auto* dirs = DirResolver()) {
    auto dir = dirs->SessionDir(user_, sid);
    if (!dir) return "";
    auto meta = session_metadata::Load(*dir + "/meta.json");
    return meta ? SafeText(meta->Name) : std::string();
  }
  auto recs = hb_->ListSessions(ctx, user_);
  if (!recs) return "";
  for (const auto& r : *recs) {
    if (r.Meta.Sid == sid) return SafeText(r.Meta.Name);
  }
  return "";
}

}  // namespace vormel::broker
