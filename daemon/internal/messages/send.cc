// Sending: cleaning and checks, reach, the policy decision, admission
// against the rate and inbox limits, the envelope and the store.
#include <algorithm>

#include "core/protocol/address.h"
#include "core/protocol/ids.h"
#include "daemon/internal/access_policy/access_policy.h"
#include "daemon/internal/messages/desk.h"

namespace vormel::messages {

// An address tagged s with class human, not foreign and not a topic, sends through a draft: Send
// then needs a permit from TakePermit, or it opens a draft instead of delivering. An address that
// does not parse is never a draft sender.
bool IsDraftSender(const Party& party) {
  auto a = protocol::ParseAddress(party.Address);
  return a && a->Tag == "s" && party.Class == "human" && !party.Foreign && !party.Topic;
}

// Only a d-tagged sender marked Approved, or any l-tagged sender, may send kind notify. Foreign
// senders, topic senders and addresses that fail to parse are refused, so an approved d sender
// that is foreign still gets false.
bool MaySendNotify(const Sender& sender) {
  auto a = protocol::ParseAddress(sender.Party.Address);
  if (!a || sender.Party.Foreign || sender.Party.Topic) return false;
  if (a->Tag == "d") return sender.Approved;
  return a->Tag == "l";
}

// The refusal is recorded under kind "text", even for notify. A sender with ForeignUID gets the
// policy package's refusal text in place of ErrNotifySender, so the returned error and the
// recorded reason match.
errors::Status Desk::RefuseNotifySender(const Sender& sender, const Party& target) {
  errors::Error err = ErrNotifySender;
  if (sender.Party.ForeignUID) err = errors::New(access_policy::ForeignUIDRefusal("notify", sender.Party, target));
  RecordRefusal(sender.Party.Address, target.Address, "text", err.Text());
  return errors::Fail(err);
}

// A late answer to a permission request whose harness is gone.
errors::Error UnreachableReason(std::string_view body, const errors::Error& err, const Party& target) {
  // Only the not-live and no-such-endpoint errors are rewritten, and only for an h-tagged target
  // whose body is a permission reply. Every other error, such as a foreign target, passes through
  // unchanged.
  if (!errors::Is(err, ErrNotLive) && !errors::Is(err, ErrNoSuchEndpoint)) return err;
  auto a = protocol::ParseAddress(target.Address);
  if (!a || a->Tag != "h" || !IsPermissionReplyBody(body)) return err;
  return ErrPermissionClosed;
}

errors::Status Desk::Reachable(const Party& target) {
  if (target.Foreign) return errors::Fail(ErrForeignTarget);
  if (target.Topic) return errors::Fail(ErrNoSuchEndpoint);
  // Without a Liveness callback, every target that is neither foreign nor a topic counts as
  // reachable.
  if (cfg_.Liveness) return cfg_.Liveness(target);
  return errors::Ok();
}

errors::Result<protocol::MessageSendResponse> Desk::Send(const Sender& sender, const Party& target,
                                                         protocol::MessageSendRequest req) {
  // Cleaning comes before Validate, so a body made only of control characters becomes empty and is
  // refused as an empty text body. Such a refusal, like any validation failure, is not recorded.
  req.body = CleanBody(req.body);
  if (auto st = req.Validate(); !st) return errors::Fail(st.error());
  // The notify check runs before the reachability check, so a refused notify sender is refused
  // even toward a target that is gone.
  if (req.SendKind() == "notify" && !MaySendNotify(sender)) {
    return errors::Fail(RefuseNotifySender(sender, target).error());
  }
  if (auto st = Reachable(target); !st) {
    const errors::Error err = UnreachableReason(req.body, st.error(), target);
    RecordRefusal(sender.Party.Address, target.Address, "text", err.Text());
    return errors::Fail(err);
  }
  if (IsDraftSender(sender.Party)) {
    // A session speaks in a person's name only once a person said so: by
    // confirming the draft, or by handing the message over beforehand.
    auto by = TakePermit(req.thread, sender.Party, target);
    // With no permit, the message becomes a draft, and neither the policy nor the rate or inbox
    // limits are consulted.
    if (!by) return OpenDraft(sender, target, std::move(req));
    Sender replying = sender;
    // A permitted draft is delivered as class human, and its client is reported as "mcp" unless it
    // was "cli".
    if (replying.Client != "cli") replying.Client = "mcp";
    return Deliver(replying, {.klass = "human", .target = target, .req = std::move(req), .confirmed_by = *by});
  }
  return Deliver(sender, {.klass = sender.Party.Class, .target = target, .req = std::move(req)});
}

errors::Result<protocol::MessageSendResponse> Desk::Deliver(const Sender& sender, const Delivery& d) {
  Party deciding = sender.Party;
  deciding.Class = d.klass;
  // With no policy configured, every send is allowed with an empty grant.
  protocol::PolicyCheckResponse decision{.allowed = true};
  if (cfg_.Policy) decision = cfg_.Policy->Use(deciding, d.target, d.req.SendKind() == "notify" ? "notify" : "text");
  // The Decided hook always hears kind "text", while the policy was asked with "notify" for notify
  // sends.
  if (sender.Decided) sender.Decided(deciding.Address, d.target.Address, "text", decision);
  if (!decision.allowed) {
    RecordRefusal(deciding.Address, d.target.Address, "text", decision.reason);
    return errors::Fail(errors::New(decision.reason));
  }
  errors::Result<protocol::Message> stored;
  {
    // The policy call above runs without the lock. Each inbox and rate check, and the store it
    // allows, happen under one hold of mu_.
    std::lock_guard lock(mu_);
    stored = AdmitAndStoreLocked(sender, deciding.Address, decision.grant, d);
  }
  if (!stored) return errors::Fail(stored.error());
  // Hooks run after the lock is released, in order. An empty hook is skipped, and the first hook
  // that returns true ends the run.
  for (const auto& hook : cfg_.Delivered) {
    if (hook && hook(*stored)) break;
  }
  // The response always reports kQueued, whatever the hooks did with the message.
  return protocol::MessageSendResponse{stored->id, std::string(kQueued)};
}

protocol::Message Desk::Envelope(const Sender& sender, std::string_view from, std::string_view grant, TimePoint now,
                                 const Delivery& d) const {
  protocol::Message m;
  m.v = 1;
  m.id = protocol::NewID(now);
  m.kind = d.req.SendKind();
  m.from = {std::string(from), sender.BoxFP};
  // from_fp is set only for a d-tagged sender address with a full fingerprint; otherwise it stays
  // empty.
  if (auto a = protocol::ParseAddress(from); a && a->Tag == "d" && protocol::IsFullFingerprint(sender.FP)) {
    m.from_fp = sender.FP;
  }
  m.class_ = d.klass;
  m.client = sender.Client;
  if (!d.confirmed_by.empty()) m.confirmed_by = protocol::EndpointRef{d.confirmed_by, ""};
  m.grant = std::string(grant);
  m.claimed = sender.Claimed;
  m.to = {d.target.Address, ""};
  m.ref = d.req.ref;
  m.thread = d.req.thread;
  m.body = d.req.body;
  m.at = message_history::Stamp(now);
  // A ttl_s of 0 means kDefaultTTL; any other value is kept as given.
  m.ttl_s = d.req.ttl_s == 0 ? kDefaultTTL : d.req.ttl_s;
  return m;
}

errors::Result<protocol::Message> Desk::AdmitAndStoreLocked(const Sender& sender, std::string_view from,
                                                            std::string_view grant, const Delivery& d) {
  const TimePoint now = NowUTC();
  protocol::Message m = Envelope(sender, from, grant, now, d);
  // The envelope is validated again here, after its from, grant and target fields are filled in.
  if (auto st = m.Validate(); !st) return errors::Fail(st.error());
  // A refusal at this point goes through RecordQuietly, stamped with the envelope's time.
  if (auto st = AdmitLocked(from, m.to.address, m.body.size(), now, d.confirmed); !st) {
    protocol::Refusal r{{std::string(from), ""}, m.to.address, "text", st.error().Text()};
    RecordQuietly({.type = "refusal", .at = message_history::Stamp(now), .refusal = std::move(r)});
    return errors::Fail(st.error());
  }
  if (auto st = StoreLocked(m); !st) return errors::Fail(st.error());
  // A send counts against the rate only after it was stored, so refused and failed sends never
  // count. A delivery marked confirmed is not counted at all.
  if (!d.confirmed) sends_[std::string(from)].push_back(now);
  return m;
}

errors::Status Desk::AdmitLocked(std::string_view from, std::string_view to, std::size_t body_len, TimePoint now,
                                 bool confirmed) {
  const messages::Limits lim = CurrentLimits();
  if (!confirmed) {
    // A delivery marked confirmed skips the rate check but not the inbox limits.
    if (auto st = RateLocked(from, now, lim); !st) return st;
  }
  const auto [count, bytes] = InboxLoadLocked(to, now);
  // Both bounds include the new message. With InboxMessages 3 and three open messages, 3 + 1 > 3
  // refuses. With InboxBytes 20 and 16 open bytes, a 5-byte body gives 21 and is refused, while a
  // 4-byte body gives exactly 20 and passes.
  if (count + 1 > lim.InboxMessages || bytes + static_cast<std::int64_t>(body_len) > lim.InboxBytes) {
    return errors::Fail(ErrInboxFull);
  }
  return errors::Ok();
}

errors::Status Desk::RateLocked(std::string_view from, TimePoint now, const messages::Limits& lim) {
  auto it = sends_.find(std::string(from));
  if (it == sends_.end()) return errors::Ok();
  // Sends are pushed at the back as they happen, so the oldest sit at the front. The loop below
  // drops those not strictly newer than an hour, so a send exactly one hour old no longer counts.
  auto& times = it->second;
  while (!times.empty() && !(times.front() > now - std::chrono::hours(1))) times.pop_front();
  if (times.empty()) {
    // A sender with no send in the last hour loses its entry, so the map keeps no idle senders.
    sends_.erase(it);
    return errors::Ok();
  }
  const std::int64_t hour = static_cast<std::int64_t>(times.size());
  // The minute window is strict: a send exactly 60 s old no longer counts. With PerMinute 30 and
  // 30 sends in the last 60 s, 30 + 1 > 30 refuses. Once the oldest send turns 60 s old, the count
  // is 29 and the next send passes.
  const auto minute =
      std::count_if(times.begin(), times.end(), [&](TimePoint t) { return t > now - std::chrono::seconds(60); });
  if (minute + 1 > lim.PerMinute || hour + 1 > lim.PerHour) return errors::Fail(ErrRateLimit);
  return errors::Ok();
}

std::pair<std::int64_t, std::int64_t> Desk::InboxLoadLocked(std::string_view to, TimePoint now) {
  // Walks the target's open messages only: a message leaves "queued" and
  // "delivered" for good, so ids that did are pruned as they are met.
  auto it = open_to_.find(std::string(to));
  if (it == open_to_.end()) return {0, 0};
  std::int64_t count = 0, bytes = 0;
  auto& ids = it->second;
  std::size_t keep = 0;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto r = msgs_.find(ids[i]);
    if (r == msgs_.end()) continue;  // forgotten
    // Expiring here makes a message whose ttl has passed stop counting at once, and writes its
    // expired receipt.
    ExpireLocked(r->second, now);
    if (r->second.state != kQueued && r->second.state != kDelivered) continue;
    ++count;
    bytes += static_cast<std::int64_t>(r->second.msg.body.size());
    // Kept ids are moved forward in place, in their order, and the resize below cuts the tail.
    if (keep != i) ids[keep] = std::move(ids[i]);
    ++keep;
  }
  ids.resize(keep);
  if (ids.empty()) open_to_.erase(it);
  return {count, bytes};
}

errors::Status Desk::StoreLocked(const protocol::Message& m) {
  // The history entry is written first. If that fails, nothing is inserted, no receipt is
  // recorded, and no watcher or hook hears of the message.
  if (auto st = RecordEntry({.type = "message", .at = m.at, .message = m}); !st) {
    return errors::Fail(errors::Wrap("message not sent", st.error()));
  }
  // Every stored message starts with one queued receipt, stamped with the message's own time.
  protocol::MessageReceipt first{m.id, std::string(kQueued), m.at, std::nullopt, "", ""};
  RecordQuietly({.type = "receipt", .at = m.at, .receipt = first});
  Record& r = InsertLocked(m);
  r.receipts.push_back(std::move(first));
  NotifyMessageLocked(r);
  FireChangedLocked();
  return errors::Ok();
}

}  // namespace vormel::messages
