// Drafts: a person's send from a session waits, in memory only, until a
// person at one of the account's devices confirms or discards it, or it
// lapses. Hand-over permits let one reply through without a draft; loop
// claims bind a loop endpoint to the party that receives its messages.
#include <algorithm>

#include "core/protocol/address.h"
#include "core/protocol/ids.h"
#include "daemon/internal/messages/desk.h"

namespace vormel::messages {

// Each error's text is what callers see and what refusals record.
const errors::Error ErrPersonOnly =
    errors::New("only a person at their own device may confirm, discard or hand over a draft");
const errors::Error ErrTooManyDrafts = errors::New("too many unconfirmed drafts");
const errors::Error ErrDraftNotFound = errors::New("draft not found");
const errors::Error ErrDraftExpired = errors::New("draft expired");
const errors::Error ErrDroppedByUser = errors::New("not sent: dropped by the user");
const errors::Error ErrHandoverTarget =
    errors::New("message.handover: only a message to a session can be handed to its harness");
const errors::Error ErrClaimTarget = errors::New("message.claim: only a loop endpoint l:<project> can be claimed");

// True only for a parsable address tagged "d" with class "human" that is neither foreign nor a
// topic; for example kDevice with class "agent" gives false.
bool IsPersonAtDevice(const Party& party) {
  auto a = protocol::ParseAddress(party.Address);
  return a && a->Tag == "d" && party.Class == "human" && !party.Foreign && !party.Topic;
}

// ---- Opening, listing, taking and resolving ----

errors::Result<protocol::MessageSendResponse> Desk::OpenDraft(const Sender& sender, const Party& target,
                                                              protocol::MessageSendRequest req) {
  std::lock_guard lock(mu_);
  const TimePoint now = NowUTC();
  // Lapsed drafts are resolved first so they do not count toward the sender's cap.
  ExpireDraftsLocked(now);
  const std::string& from = sender.Party.Address;
  errors::Status st = RateLocked(from, now, CurrentLimits());
  // The cap of kMaxOpenDrafts, counted per sender address, is checked only when the rate check
  // passed, so a rate error wins over the cap error.
  if (st) {
    const auto open = std::count_if(drafts_.begin(), drafts_.end(),
                                    [&](const auto& kv) { return kv.second.sender.Party.Address == from; });
    if (static_cast<std::size_t>(open) >= kMaxOpenDrafts) st = errors::Fail(ErrTooManyDrafts);
  }
  if (!st) {
    // A refusal is recorded under the kind "draft" with the error's text.
    RecordRefusal(from, target.Address, "draft", st.error().Text());
    return errors::Fail(st.error());
  }
  Draft d;
  d.view.id = protocol::NewID(now);
  d.view.from = {from, sender.BoxFP};
  d.view.to = {target.Address, ""};
  d.view.body = req.body;
  d.view.thread = req.thread;
  d.view.ref = req.ref;
  d.view.created_at = message_history::Stamp(now);
  d.expires = now + kDraftLife;
  d.view.expires_at = message_history::Stamp(d.expires);
  protocol::MessageReceipt rc{d.view.id, "draft", d.view.created_at, d.view.from, "draft for " + target.Address, ""};
  // The draft receipt is written before anything is stored; if the write fails, no draft exists
  // and no rate slot is used.
  if (auto rec = RecordEntry({.type = "receipt", .at = rc.at, .receipt = rc}); !rec) {
    return errors::Fail(errors::Wrap("message not sent", rec.error()));
  }
  d.sender = sender;
  d.to = target;
  d.req = std::move(req);
  const std::string id = d.view.id;
  drafts_.emplace(id, std::move(d));
  // A draft counts toward the sender's rate like a send.
  sends_[from].push_back(now);
  FireChangedLocked();
  return protocol::MessageSendResponse{id, "draft"};
}

// Caller holds mu_. Remembers the outcome with the current time, writes the receipt without
// reporting failure, and fires the change signal.
void Desk::ResolveLocked(const std::string& id, const protocol::EndpointRef& by, std::string_view state,
                         std::string_view reason, DraftOutcome outcome) {
  const TimePoint now = NowUTC();
  outcome.at = now;
  resolved_[id] = std::move(outcome);
  protocol::MessageReceipt rc{id, std::string(state), message_history::Stamp(now), by, std::string(reason), ""};
  RecordQuietly({.type = "receipt", .at = rc.at, .receipt = rc});
  FireChangedLocked();
}

void Desk::ExpireDraftsLocked(TimePoint now) {
  for (auto it = drafts_.begin(); it != drafts_.end();) {
    // A draft whose expiry equals now counts as lapsed.
    if (it->second.expires > now) {
      ++it;
      continue;
    }
    // The id and the sender's ref are copied before the erase, which ends the entry they live in.
    const std::string id = it->first;
    const protocol::EndpointRef by = it->second.view.from;
    it = drafts_.erase(it);
    ResolveLocked(id, by, kExpired, ErrDroppedByUser.Text(), {.expired = true});
  }
  // Outcomes older than kOutcomeMemory are forgotten; after that the id gives no "expired" error.
  std::erase_if(resolved_, [&](const auto& kv) { return kv.second.at < now - kOutcomeMemory; });
}

// Only a person at a device may list drafts, and the list holds every sender's drafts, ordered by
// creation time and then by id.
errors::Result<protocol::MessageDraftsResponse> Desk::Drafts(const Party& caller) {
  if (!IsPersonAtDevice(caller)) return errors::Fail(ErrPersonOnly);
  std::lock_guard lock(mu_);
  ExpireDraftsLocked(NowUTC());
  std::vector<protocol::MessageDraft> views;
  views.reserve(drafts_.size());
  for (const auto& [id, d] : drafts_) views.push_back(d.view);
  std::sort(views.begin(), views.end(),
            [](const auto& a, const auto& b) { return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id); });
  // Never null: a client reads an empty list as no drafts.
  return protocol::MessageDraftsResponse{std::move(views)};
}

errors::Result<Desk::Draft> Desk::TakeDraft(std::string_view id, const Party& party) {
  if (!IsPersonAtDevice(party)) return errors::Fail(ErrPersonOnly);
  std::lock_guard lock(mu_);
  ExpireDraftsLocked(NowUTC());
  // Removing the draft under the lock means two confirms of one id cannot both take it; the second
  // gets not found.
  if (auto it = drafts_.find(std::string(id)); it != drafts_.end()) {
    Draft d = std::move(it->second);
    drafts_.erase(it);
    return d;
  }
  // A remembered outcome marked expired gives a clearer error than not found.
  if (auto it = resolved_.find(std::string(id)); it != resolved_.end() && it->second.expired) {
    return errors::Fail(ErrDraftExpired);
  }
  return errors::Fail(ErrDraftNotFound);
}

void Desk::ReturnDraft(Draft d) {
  std::lock_guard lock(mu_);
  // A draft that lapsed while taken out is not seen by ExpireDraftsLocked, so it is resolved as
  // expired here.
  if (d.expires > NowUTC()) {
    const std::string id = d.view.id;
    drafts_.emplace(id, std::move(d));
    return;
  }
  ResolveLocked(d.view.id, d.view.from, kExpired, ErrDroppedByUser.Text(), {.expired = true});
}

errors::Result<protocol::MessageSendResponse> Desk::Confirm(const Sender& confirming,
                                                            const protocol::MessageConfirmRequest& req) {
  // The flow is: take the draft, check, deliver, resolve as acked. Each failure after the take
  // gives the draft back through ReturnDraft.
  if (auto st = req.Validate(); !st) return errors::Fail(st.error());
  auto taken = TakeDraft(req.id, confirming.Party);
  if (!taken) {
    RecordRefusal(confirming.Party.Address, req.id, "message.confirm", taken.error().Text());
    return errors::Fail(taken.error());
  }
  Draft d = std::move(*taken);
  Sender sender = d.sender;
  // Any client other than "cli" is sent as "mcp".
  if (sender.Client != "cli") sender.Client = "mcp";
  Delivery delivery{.klass = req.as, .target = d.to, .req = d.req, .confirmed = true};
  // confirmed_by is set only when the draft is confirmed as human.
  if (req.as == "human") delivery.confirmed_by = confirming.Party.Address;
  // An edited body replaces the draft's body and is cleaned first.
  if (req.body) delivery.req.body = CleanBody(*req.body);
  if (auto st = delivery.req.Validate(); !st) {
    ReturnDraft(std::move(d));
    return errors::Fail(st.error());
  }
  if (auto st = Reachable(d.to); !st) {
    const errors::Error err = UnreachableReason(delivery.req.body, st.error(), d.to);
    RecordRefusal(d.sender.Party.Address, d.to.Address, "text", err.Text());
    ReturnDraft(std::move(d));
    return errors::Fail(err);
  }
  auto sent = Deliver(sender, delivery);
  if (!sent) {
    ReturnDraft(std::move(d));
    return errors::Fail(sent.error());
  }
  // ReturnDraft takes mu_ itself, so the lock is taken only here, once the send has gone out.
  std::lock_guard lock(mu_);
  ResolveLocked(d.view.id, d.view.from, kAcked, "draft confirmed as " + req.as + ": message " + sent->id,
                {.sent = sent->id});
  return sent;
}

// Resolved as refused with no sent id, so a later status for this id answers "dropped by the
// user".
errors::Status Desk::Discard(const Party& caller, std::string_view id) {
  auto taken = TakeDraft(id, caller);
  if (!taken) {
    RecordRefusal(caller.Address, id, "message.discard", taken.error().Text());
    return errors::Fail(taken.error());
  }
  std::lock_guard lock(mu_);
  ResolveLocked(taken->view.id, taken->view.from, kRefused, ErrDroppedByUser.Text(), {});
  return errors::Ok();
}

// nullopt means the id is neither an open draft nor a remembered outcome, and the caller looks
// elsewhere.
std::optional<errors::Result<protocol::MessageStatusResponse>> Desk::DraftStatusLocked(const Party& caller,
                                                                                       std::string_view id) {
  using Answer = errors::Result<protocol::MessageStatusResponse>;
  ExpireDraftsLocked(NowUTC());
  if (auto it = drafts_.find(std::string(id)); it != drafts_.end()) {
    // An open draft is visible only to its sender and to a person at a device; anyone else gets
    // not found.
    if (caller.Address == it->second.sender.Party.Address || IsPersonAtDevice(caller)) {
      return Answer(protocol::MessageStatusResponse{std::string(id), "draft", {}});
    }
    return Answer(errors::Fail(ErrNotFound));
  }
  auto it = resolved_.find(std::string(id));
  if (it == resolved_.end()) return std::nullopt;
  // No sent id means the draft expired or was discarded.
  if (it->second.sent.empty()) return Answer(errors::Fail(ErrDroppedByUser));
  auto m = msgs_.find(it->second.sent);
  if (m == msgs_.end() || !MayLookLocked(m->second, caller)) return Answer(errors::Fail(ErrNotFound));
  // The sent message is expired if due before its state is reported.
  ExpireLocked(m->second, NowUTC());
  return Answer(protocol::MessageStatusResponse{m->first, m->second.state, m->second.receipts});
}

void Desk::DropOpenDraftsLocked() {
  // The map is ordered by id, so the lapses are written in ascending order.
  auto open = std::move(open_at_load_);
  // A moved-from map is valid but its contents are unspecified; clear makes it empty.
  open_at_load_.clear();
  // Drafts still open in the loaded history cannot be confirmed, since drafts live only in memory,
  // so each one is written as expired.
  for (const auto& [id, by] : open) {
    ResolveLocked(id, by, kExpired, ErrDroppedByUser.Text(), {.expired = true});
  }
}

// ---- Hand-over permits ----

errors::Status Desk::Handover(const Party& by, std::string_view id) {
  // A permit is keyed by message id, so handing over the same message again replaces the earlier
  // permit. Its thread is the message's thread, or the message id when it has none.
  if (!IsPersonAtDevice(by)) return errors::Fail(ErrPersonOnly);
  std::lock_guard lock(mu_);
  auto it = msgs_.find(std::string(id));
  if (it == msgs_.end()) return errors::Fail(ErrNotFound);
  const protocol::Message& m = it->second.msg;
  auto to = protocol::ParseAddress(m.to.address);
  if (!to || to->Tag != "s") return errors::Fail(ErrHandoverTarget);
  permits_[m.id] = Permit{.msg_id = m.id,
                          .session = m.to.address,
                          .reply_to = m.from.address,
                          .thread = m.thread.empty() ? m.id : m.thread,
                          .by = by.Address,
                          .expires = NowUTC() + kPermitLife};
  return errors::Ok();
}

std::optional<std::string> Desk::TakePermit(std::string_view thread, const Party& from, const Party& to) {
  // An empty thread matches nothing and returns before any lapsed permit is pruned.
  if (thread.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  const TimePoint now = NowUTC();
  std::optional<std::string> by;
  for (auto it = permits_.begin(); it != permits_.end();) {
    const Permit& p = it->second;
    // An expiry equal to now counts as lapsed, and lapsed permits are removed on each walk.
    if (!(p.expires > now)) {
      it = permits_.erase(it);
      continue;
    }
    // The first permit where the session replies to the original sender, on its thread or on the
    // message id, is used up. Its handing person's address is returned.
    if (!by && from.Address == p.session && to.Address == p.reply_to && (thread == p.thread || thread == p.msg_id)) {
      by = p.by;
      it = permits_.erase(it);
      continue;
    }
    ++it;
  }
  return by;
}

// ---- Loop claims ----

errors::Result<ClaimResult> Desk::Claim(const Party& claimant, const Party& loop) {
  auto a = protocol::ParseAddress(loop.Address);
  // Only a local endpoint tagged "l" can be claimed; the policy check runs before mu_ is taken.
  if (!a || a->Tag != "l" || loop.Foreign) return errors::Fail(ErrClaimTarget);
  if (cfg_.Policy) {
    const auto decision = cfg_.Policy->Use(claimant, loop, "text");
    if (!decision.allowed) {
      RecordRefusal(claimant.Address, loop.Address, "claim", decision.reason);
      return errors::Fail(errors::New(decision.reason));
    }
  }
  std::lock_guard lock(mu_);
  ClaimResult out{loop.Address, ""};
  // operator[] creates an empty holder for an unclaimed loop, so Previous is "" for a first claim.
  auto& holder = claims_[loop.Address];
  out.Previous = holder;
  holder = claimant.Address;
  // The new claimant's watches see what waits for the loop.
  for (Record* r : order_) {
    if (r->msg.to.address != loop.Address) continue;
    if (r->state != kQueued && r->state != kDelivered) continue;
    NotifyMessageLocked(*r);
  }
  FireChangedLocked();
  return out;
}

std::string Desk::Claimant(std::string_view loop) {
  std::lock_guard lock(mu_);
  auto it = claims_.find(std::string(loop));
  // An unclaimed loop gives the empty string.
  return it == claims_.end() ? std::string() : it->second;
}

}  // namespace vormel::messages
