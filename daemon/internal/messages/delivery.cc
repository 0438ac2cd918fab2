// The books of terminal and ACP delivery: messages in flight to a
// terminal, the queue a terminal takes from, and the moves of ACP turns and
// permission answers.
#include <algorithm>

#include "core/json/json.h"
#include "daemon/internal/messages/desk.h"

namespace vormel::messages {
namespace {

struct TypeOnly {
  std::string type;
  VORMEL_JSON(TypeOnly, "messages.permissionReply", json::F(&S::type, "type"));
};

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool AnyVia(const std::vector<protocol::MessageReceipt>& rs) {
  return std::any_of(rs.begin(), rs.end(), [](const protocol::MessageReceipt& r) { return !r.via.empty(); });
}

}  // namespace

bool IsPermissionReplyBody(std::string_view body) {
  TypeOnly t;
  if (!json::Unmarshal(body, t)) return false;
  return t.type == "permission_reply";
}

void Desk::ConfirmFlightLocked(Record& r) {
  auto f = flight_.find(r.msg.id);
  if (f == flight_.end()) return;
  const bool pointer = f->second;
  flight_.erase(f);
  MarkViaLocked(r, kDelivered, "pty", pointer ? kPointerReason : "");
}

void Desk::HoldPTY(const std::vector<std::string>& ids, const std::vector<std::string>& pointer_ids) {
  std::lock_guard lock(mu_);
  for (const auto& id : ids) flight_[id] = Contains(pointer_ids, id);
}

void Desk::UnholdPTY(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  for (const auto& id : ids) flight_.erase(id);
}

void Desk::ConfirmPTY(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  for (const auto& id : ids) {
    if (auto it = msgs_.find(id); it != msgs_.end()) ConfirmFlightLocked(it->second);
  }
}

void Desk::ReleasePTY(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  for (const auto& id : ids) {
    if (flight_.erase(id) == 0) continue;
    if (auto it = msgs_.find(id); it != msgs_.end()) MarkViaLocked(it->second, kQueued, "pull", kUnconfirmedReason);
  }
}

bool Desk::PTYInFlight(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  return std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return flight_.contains(id); });
}

std::vector<protocol::Message> Desk::PTYQueue(const std::function<bool(std::string_view)>& is_receiver,
                                              const std::function<bool(std::string_view)>& kind_ok,
                                              const std::function<bool(std::string_view)>& skip) {
  std::lock_guard lock(mu_);
  const TimePoint now = NowUTC();
  std::vector<protocol::Message> out;
  auto take = [&](Record& r) {
    if (r.state != kQueued || AnyVia(r.receipts) || !kind_ok(r.msg.kind)) return;
    if (skip && skip(r.msg.id)) return;
    out.push_back(r.msg);
  };
  // Only queued messages are typed, and each is listed under its target
  // address in arrival order: the walk visits the receiver's addresses, not
  // every message of the account. Ids that left "queued" and "delivered"
  // are pruned as they are met, as the inbox count does.
  auto only = open_to_.end();
  for (auto it = open_to_.begin(); it != open_to_.end(); ++it) {
    if (!is_receiver(it->first)) continue;
    if (only != open_to_.end()) {
      // The receiver goes by several addresses: the desk's order across
      // them, as a walk of every message gives it.
      for (Record* rp : order_) {
        ExpireLocked(*rp, now);
        if (is_receiver(rp->msg.to.address)) take(*rp);
      }
      return out;
    }
    only = it;
  }
  if (only == open_to_.end()) return out;
  auto& ids = only->second;
  std::size_t keep = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto it = msgs_.find(ids[i]);
    if (it == msgs_.end()) continue;  // forgotten
    Record& r = it->second;
    ExpireLocked(r, now);
    if (r.state != kQueued && r.state != kDelivered) continue;
    if (keep != i) ids[keep] = std::move(ids[i]);
    ++keep;
    take(r);
  }
  ids.resize(keep);
  if (ids.empty()) open_to_.erase(only);
  return out;
}

bool Desk::StillAwaiting(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = msgs_.find(std::string(id));
  return it != msgs_.end() && it->second.state == kQueued && !AnyVia(it->second.receipts);
}

bool Desk::TurnMove(std::string_view id, std::string_view state, std::string_view by, std::string_view reason) {
  std::lock_guard lock(mu_);
  auto it = msgs_.find(std::string(id));
  if (it == msgs_.end()) return false;
  ExpireLocked(it->second, NowUTC());
  return MoveViaLocked(it->second, state, by, reason, state == kDelivered ? "acp" : "");
}

std::optional<Desk::PendingMessage> Desk::Pending(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = msgs_.find(std::string(id));
  if (it == msgs_.end()) return std::nullopt;
  ExpireLocked(it->second, NowUTC());
  return PendingMessage{it->second.msg, it->second.state};
}

std::vector<protocol::Message> Desk::OpenMessages() {
  std::lock_guard lock(mu_);
  const TimePoint now = NowUTC();
  std::vector<protocol::Message> out;
  for (Record* rp : order_) {
    Record& r = *rp;
    ExpireLocked(r, now);
    if (r.state == kQueued || r.state == kDelivered || r.state == kRead) out.push_back(r.msg);
  }
  return out;
}

}  // namespace vormel::messages
