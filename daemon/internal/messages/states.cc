// States and receipts of stored messages, the inbox, acknowledgement and
// status, and the pushes to open watches.
#include <algorithm>

#include "core/protocol/address.h"
#include "daemon/internal/messages/desk.h"

namespace vormel::messages {
namespace {

// Orders the forward states. Advances and MarkViaLocked compare these ranks, so any state missing
// here ranks above all of them.
int Rank(std::string_view s) {
  if (s == kQueued) return 0;
  if (s == kDelivered) return 1;
  if (s == kRead) return 2;
  if (s == kAcked) return 3;
  return 4;  // any other state counts as above all of them
}

// Once a record is in a final state, neither MoveViaLocked nor MarkViaLocked changes it again.
bool IsFinal(std::string_view s) { return s == kAcked || s == kExpired || s == kRefused; }

// A receipt names a delivery path: via set, not "pull", and not the pointer
// reason of a terminal that got only a pointer.
bool NamesPath(const protocol::MessageReceipt& r) {
  return !r.via.empty() && r.via != "pull" && r.reason != kPointerReason;
}

// True only for a delivered message with a delivered receipt via "pty" that does not carry the
// pointer reason. Such a message is left out of inbox pulls and watcher pushes.
bool TypedInFull(std::string_view state, const std::vector<protocol::MessageReceipt>& receipts) {
  if (state != kDelivered) return false;
  return std::any_of(receipts.begin(), receipts.end(), [](const protocol::MessageReceipt& r) {
    return r.state == kDelivered && r.via == "pty" && r.reason != kPointerReason;
  });
}

}  // namespace

// Expired and refused may follow any non-final state. Any other move needs a known target state of
// strictly higher rank. Example: delivered (1) to read (2) advances, read to delivered does not,
// and a move to an unknown name (rank 4) never does.
bool Advances(std::string_view from, std::string_view to) {
  if (IsFinal(from)) return false;
  if (to == kExpired || to == kRefused) return true;
  const int rank = Rank(to);
  return rank < 4 && rank > Rank(from);
}

// The record changes first, then the history gets the receipt, then watchers on the sender's
// address are offered it, and last the change signal fires for waiters.
void Desk::ApplyReceiptLocked(Record& r, protocol::MessageReceipt receipt) {
  r.state = receipt.state;
  r.state_at = receipt.at;
  r.receipts.push_back(receipt);
  RecordQuietly({.type = "receipt", .at = receipt.at, .receipt = receipt});
  OfferReceiptLocked(r, receipt);
  FireChangedLocked();
}

// Returns false and records nothing when the move does not advance. The receipt carries the
// current time and, when by is given, the endpoint that caused it.
bool Desk::MoveViaLocked(Record& r, std::string_view state, std::string_view by, std::string_view reason,
                         std::string_view via) {
  if (!Advances(r.state, state)) return false;
  protocol::MessageReceipt rc{r.msg.id,     std::string(state),  message_history::Stamp(NowUTC()),
                              std::nullopt, std::string(reason), std::string(via)};
  if (!by.empty()) rc.by = protocol::EndpointRef{std::string(by), ""};
  ApplyReceiptLocked(r, std::move(rc));
  return true;
}

// Unlike MoveViaLocked, this accepts the same rank again and any unknown state, so repeated marks
// add receipts. Only a final state or a lower rank is refused.
bool Desk::MarkViaLocked(Record& r, std::string_view state, std::string_view via, std::string_view reason) {
  if (IsFinal(r.state)) return false;
  if (Rank(state) < Rank(r.state)) return false;
  ApplyReceiptLocked(r, {r.msg.id, std::string(state), message_history::Stamp(NowUTC()), std::nullopt,
                         std::string(reason), std::string(via)});
  return true;
}

// Expiry is applied by whoever reads the record. Example: a message with ttl 30 s sent at t
// expires at the first look made at t + 30 s or later. Only queued or delivered messages expire.
void Desk::ExpireLocked(Record& r, TimePoint now) {
  if (r.state != kQueued && r.state != kDelivered) return;
  if (!r.expires || now < *r.expires) return;
  MoveViaLocked(r, kExpired, "", "", "");
}

// The caller's own address comes first, followed by every loop in claims_ whose claimant is the
// caller.
std::vector<std::string> Desk::EndpointsLocked(const Party& caller) const {
  std::vector<std::string> out{caller.Address};
  for (const auto& [loop, claimant] : claims_) {
    if (claimant == caller.Address) out.push_back(loop);
  }
  return out;
}

namespace {
bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The target is a session of the caller's own account on its own box.
bool IsSessionOf(std::string_view target, const Party& caller) {
  auto a = protocol::ParseCanonicalAddress(target);
  if (!a || a->Tag != "s") return false;
  return a->User == caller.addr.User && a->Box == caller.addr.Box;
}
}  // namespace

// Acknowledging needs the message to be addressed to one of the caller's endpoints. Otherwise the
// caller must be a human, non-foreign party, and the target must be an s-tagged address of its own
// user and box.
bool Desk::MayAckLocked(const Record& r, const Party& caller) const {
  if (Contains(EndpointsLocked(caller), r.msg.to.address)) return true;
  return caller.Class == "human" && !caller.Foreign && IsSessionOf(r.msg.to.address, caller);
}

// Looking is wider than acknowledging: any human non-foreign caller may look, as may the sender or
// any endpoint the message was addressed to.
bool Desk::MayLookLocked(const Record& r, const Party& caller) const {
  if (caller.Class == "human" && !caller.Foreign) return true;
  if (r.msg.from.address == caller.Address) return true;
  return Contains(EndpointsLocked(caller), r.msg.to.address);
}

protocol::MessageInboxResponse Desk::Inbox(const Party& caller, const protocol::MessageInboxRequest& req) {
  // Asked before the lock is taken, so the OwnTurnEndpoint callback runs without mu_ held.
  const bool own_turn = cfg_.OwnTurnEndpoint && cfg_.OwnTurnEndpoint(caller.Address);
  std::lock_guard lock(mu_);
  const TimePoint now = NowUTC();
  const auto endpoints = EndpointsLocked(caller);
  std::vector<Record*> rows;
  for (Record* rp : order_) {
    Record& r = *rp;
    if (!Contains(endpoints, r.msg.to.address)) continue;
    // Expiry and ConfirmFlightLocked run for every record addressed to the caller, including those
    // filtered out next.
    ExpireLocked(r, now);
    ConfirmFlightLocked(r);
    if (own_turn && r.msg.to.address == caller.Address) continue;  // reaches it as turns
    if (TypedInFull(r.state, r.receipts)) continue;
    if (IsFinal(r.state)) continue;
    if (req.pending && r.state == kRead) continue;
    rows.push_back(&r);
  }
  // Only the rows handed out are marked read: cutting after the marking
  // would tell senders of messages nobody saw that they were read, and hide
  // them from every later pending pull and from terminal delivery.
  if (req.limit > 0 && static_cast<std::size_t>(req.limit) < rows.size()) {
    // Keeps the last limit rows of order_. With 5 rows and limit 2, the first 3 are dropped and
    // stay unread.
    rows.erase(rows.begin(), rows.end() - req.limit);
  }
  protocol::MessageInboxResponse out;
  out.messages.reserve(rows.size());
  for (Record* r : rows) {
    if (r->state != kRead) {
      const bool path = std::any_of(r->receipts.begin(), r->receipts.end(), NamesPath);
      // A row already read is returned as it is. Otherwise the read receipt carries "pull" only
      // when no earlier receipt named a delivery path.
      MoveViaLocked(*r, kRead, caller.Address, "", path ? "" : "pull");
    }
    // The state copied out is the one after the read mark.
    out.messages.push_back({r->msg, r->state, r->state_at});
  }
  return out;
}

// Returns "push" only when a receiver watch at this address got the message and no receipt names a
// path or a pull; otherwise it returns an empty via.
std::string Desk::ConfirmedPush(const Record& r, std::string_view address) const {
  if (!Contains(r.pushed_to, address)) return "";
  for (const auto& rc : r.receipts) {
    if (NamesPath(rc) || rc.via == "pull") return "";
  }
  return "push";
}

errors::Status Desk::Ack(const Party& caller, std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = msgs_.find(std::string(id));
  // A missing message and one the caller may not acknowledge give the same ErrNotFound.
  if (it == msgs_.end() || !MayAckLocked(it->second, caller)) return errors::Fail(ErrNotFound);
  Record& r = it->second;
  ExpireLocked(r, NowUTC());
  // Acknowledging twice succeeds. An expired or refused message fails the move and reports
  // ErrNotFound.
  if (r.state == kAcked) return errors::Ok();
  if (!MoveViaLocked(r, kAcked, caller.Address, "", ConfirmedPush(r, caller.Address))) {
    return errors::Fail(ErrNotFound);
  }
  return errors::Ok();
}

errors::Result<protocol::MessageStatusResponse> Desk::Status(const Party& caller, std::string_view id) {
  std::lock_guard lock(mu_);
  return StatusLocked(caller, id);
}

errors::Result<protocol::MessageStatusResponse> Desk::StatusLocked(const Party& caller, std::string_view id) {
  // Drafts are looked up first, and a draft answers before any stored message.
  if (auto draft = DraftStatusLocked(caller, id)) return std::move(*draft);
  auto it = msgs_.find(std::string(id));
  if (it == msgs_.end() || !MayLookLocked(it->second, caller)) return errors::Fail(ErrNotFound);
  Record& r = it->second;
  ExpireLocked(r, NowUTC());
  return protocol::MessageStatusResponse{std::string(id), r.state, r.receipts};
}

// ---- Watches and waits ----

errors::Result<MessageWatch> Desk::Watch(const Party& caller, const Party& target) {
  // A caller that is not a human, non-foreign party may watch only its own address, and a refusal
  // looks like a missing endpoint.
  if (target.Address != caller.Address && !(caller.Class == "human" && !caller.Foreign)) {
    return errors::Fail(ErrNoSuchEndpoint);
  }
  const bool receiver = target.Address == caller.Address;
  const bool turn = receiver && cfg_.OwnTurnEndpoint && cfg_.OwnTurnEndpoint(target.Address);
  // receiver marks a watch on the caller's own address, which is what lets its pushes be noted in
  // pushed_to; turn can only be set for such a watch.
  auto w = std::make_shared<Watcher>(target.Address, receiver, turn);
  {
    std::lock_guard lock(mu_);
    watchers_.push_back(w);
    // The replay fills the queue before anyone reads it: past its slots
    // the watcher is dropped and its queue closed.
    for (Record* r : order_) {
      if (r->state != kQueued && r->state != kDelivered) continue;
      if (ForWatcherLocked(*w, *r)) PushLocked(w, *r);
    }
  }
  // The cancel holds only a weak reference: once the watcher is gone it does nothing, and
  // otherwise it drops and closes the watcher through DropWatcherLocked.
  auto cancel = [this, weak = std::weak_ptr<Watcher>(w)] {
    auto w = weak.lock();
    if (!w) return;
    std::lock_guard lock(mu_);
    DropWatcherLocked(w);
  };
  return MessageWatch{w, cancel};
}

WaitAnswer Desk::Wait(const context::Context& ctx, const Party& caller, const protocol::MessageWaitRequest& req) {
  if (auto st = req.Validate(); !st) return {{}, st.error()};
  using Steady = std::chrono::steady_clock;
  // A timeout_ms of 0 or less sets no deadline, so the wait ends only on the wanted state, a final
  // state, an error or the context.
  const std::optional<Steady::time_point> deadline =
      req.timeout_ms > 0 ? std::optional(Steady::now() + std::chrono::milliseconds(req.timeout_ms)) : std::nullopt;
  // An until outside the ranked states gives 4, so only a state that Rank does not know, or a
  // final state, ends the wait.
  const int want = Rank(req.until);
  // How long one look at the change signal lasts before the context is
  // looked at again.
  constexpr auto kSlice = std::chrono::milliseconds(50);
  protocol::MessageStatusResponse last;
  for (;;) {
    std::shared_ptr<Signal> changed;
    {
      std::lock_guard lock(mu_);
      auto st = StatusLocked(caller, req.id);
      if (!st) return {{}, st.error()};
      last = std::move(*st);
      // The signal is taken in the same locked step as the status it follows.
      changed = changed_;
    }
    if (IsFinal(last.state)) return {last, {}};
    // A draft ranks 4 like any unknown state, so without this test it would satisfy every until.
    if (last.state != "draft" && Rank(last.state) >= want) return {last, {}};
    for (;;) {
      if (ctx.Done()) return {last, ctx.Err()};
      auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(kSlice);
      if (deadline) {
        const auto left = *deadline - Steady::now();
        // Reaching the deadline returns the last status with no error.
        if (left <= Steady::duration::zero()) return {last, {}};
        slice = std::min(slice, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
      }
      // When WaitFor returns true, the status is read again; otherwise the loop looks at the
      // context and the deadline once more.
      if (changed->WaitFor(slice)) break;
    }
  }
}

// ---- Watchers ----

void Desk::DropWatcherLocked(const std::shared_ptr<Watcher>& w) {
  // Dropping a watcher that is no longer listed does nothing, so this path closes a watcher at
  // most once.
  auto it = std::find(watchers_.begin(), watchers_.end(), w);
  if (it == watchers_.end()) return;
  watchers_.erase(it);
  w->Close();
}

void Desk::OfferReceiptLocked(const Record& r, const protocol::MessageReceipt& receipt) {
  // Full watchers are collected and dropped after the loop, because dropping erases from
  // watchers_, the list being walked.
  std::vector<std::shared_ptr<Watcher>> full;
  for (const auto& w : watchers_) {
    if (w->endpoint() != r.msg.from.address) continue;
    if (!w->Offer({.kind = "receipt", .receipt = receipt})) full.push_back(w);
  }
  for (const auto& w : full) DropWatcherLocked(w);
}

void Desk::PushLocked(const std::shared_ptr<Watcher>& w, Record& r) {
  // Skips a watcher that was dropped earlier, for instance by a failed offer during the same
  // replay.
  if (std::find(watchers_.begin(), watchers_.end(), w) == watchers_.end()) return;
  if (!w->Offer({.kind = "message", .message = r.msg})) {
    DropWatcherLocked(w);
    return;
  }
  // Only receiver watches are noted, each address once; ConfirmedPush reads this list.
  if (w->receiver() && !Contains(r.pushed_to, w->endpoint())) r.pushed_to.push_back(w->endpoint());
}

bool Desk::ForWatcherLocked(const Watcher& w, const Record& r) const {
  const std::string& to = r.msg.to.address;
  // A message for another address still reaches a watcher whose endpoint holds the claim on that
  // address.
  if (to != w.endpoint()) {
    auto c = claims_.find(to);
    if (c == claims_.end() || c->second != w.endpoint()) return false;
  }
  if (w.turn_endpoint() && to == w.endpoint()) return false;  // reaches it as turns
  if (TypedInFull(r.state, r.receipts)) return false;
  // A flight_ entry set to false keeps the message away from watchers.
  if (auto f = flight_.find(r.msg.id); f != flight_.end() && !f->second) return false;  // being typed in full
  return true;
}

void Desk::NotifyMessageLocked(Record& r) {
  // The list is copied because PushLocked may drop a watcher and erase it from watchers_.
  const auto watchers = watchers_;  // a push may drop one
  for (const auto& w : watchers) {
    if (ForWatcherLocked(*w, r)) PushLocked(w, r);
  }
}

}  // namespace vormel::messages
