// Take requests: the writer role moves at once when nobody writes or the
// writer is idle; otherwise a request waits for the writer's answer, its
// idleness, its release or its relay's end, or is withdrawn.
#include <fmt/core.h>

#include "daemon/internal/broker/broker.h"

namespace vormel::broker {

namespace {

// These limits are compared against differences of Now() in IdleFor. Example: last_input 100,
// Now() 106, a taker without a client id gives 6 > 5, so the writer is idle. With a client id the
// threshold is 30, so the same writer is not idle.
constexpr std::int64_t kIdleWithClient = 30;
constexpr std::int64_t kIdleWithout = 5;
constexpr auto kTakeTick = std::chrono::seconds(1);

std::int64_t IdleThreshold(const AttachIdentity& taker) {
  return taker.ClientID.empty() ? kIdleWithout : kIdleWithClient;
}

}  // namespace

bool Broker::IdleFor(const WriterState& w, const AttachIdentity& taker) const {
  // A writer that has never typed (last_input 0) is idle at once, so a take against it succeeds
  // immediately.
  if (w.last_input == 0) return true;
  return Now() - w.last_input > IdleThreshold(taker);
}

errors::Status Broker::Take(const context::Context& ctx, std::string_view sid, const AttachIdentity& who) {
  return TakeWith(ctx, sid, nullptr, who);
}

// GrantLocked sets relay->id under roles_mu_ only when it registers a new attachment, which is why
// the id is read under the same lock. A zero id means no attachment was registered for this call,
// so one is added here.
errors::Result<std::uint64_t> Broker::TakeAttached(const context::Context& ctx, std::string_view sid,
                                                   std::function<void()> cancel, const AttachIdentity& who) {
  auto relay = std::make_shared<RelayAttach>();
  relay->cancel = cancel;
  if (auto st = TakeWith(ctx, sid, relay, who); !st) return errors::Fail(st.error());
  std::uint64_t id;
  {
    std::lock_guard lock(roles_mu_);
    id = relay->id;
  }
  if (id != 0) return id;
  // Already the writer, or granted through another request of this identity.
  return RegisterAttach(sid, who, std::move(cancel));
}

// Under roles_mu_ the call decides one of three outcomes: return at once, grant now, or park a
// pending request. Events and the wait happen only after the lock is released.
errors::Status Broker::TakeWith(const context::Context& ctx, std::string_view sid, std::shared_ptr<RelayAttach> relay,
                                const AttachIdentity& who) {
  if (who.Role == kRoleViewer) return errors::Fail(ErrReadOnlyDevice);
  std::optional<GrantResult> grant;
  std::shared_ptr<PendingTakeReq> req;
  std::string writer_fp;
  {
    std::unique_lock lock(roles_mu_);
    SidRoles& r = RolesFor(sid);
    // Only one take can be pending per sid. The same identity joins the wait as a non-owner.
    // Anyone else gets ErrTakePending naming the requester.
    if (r.take) {
      auto pending = r.take;
      lock.unlock();
      if (SameIdentity(pending->from, who)) return AwaitTake(ctx, sid, pending, false);
      return errors::Fail(errors::WrapAll(
          fmt::format("{} from {}", ErrTakePending.Text(), pending->from.LastAttachBy()), {ErrTakePending}));
    }
    // A pane relay aimed at a pane other than the writer's own attachment is not a no-op, even for
    // the writer's own identity.
    bool pane_mismatch = r.writer && relay && relay->IsPane() && relay->pane != r.writer->attach_id;
    bool same = r.writer && SameIdentity(r.writer->who, who);
    if (same && !pane_mismatch) return errors::Ok();
    // A reservation blocks only a fresh non-pane attachment, and only while there is no writer.
    bool reserved = !r.writer && relay && !relay->IsPane() && r.WriterReserved();
    // The grant is immediate in three cases: no writer and no reservation, the writer re-targeting
    // another pane, or a writer idle relative to this taker.
    bool now = (!reserved && !r.writer) || (pane_mismatch && same) || (r.writer && IdleFor(*r.writer, who));
    if (now) {
      grant.emplace(GrantLocked(sid, r, relay, protocol::TakeTake, nullptr, who));
    } else {
      req = std::make_shared<PendingTakeReq>();
      req->id = ++req_seq_;
      req->from = who;
      req->since = Now();
      req->relay = relay;
      req->done = std::make_shared<Latch>();
      r.take = req;
      // The writer's fingerprint is captured under the lock so the events below can name whom the
      // request is addressed to.
      if (r.writer) writer_fp = r.writer->who.FP;
    }
  }
  if (grant) {
    AnnounceGrant(sid, *grant);
    return errors::Ok();
  }
  EmitTakeEvent(sid, "take_pending", *req, writer_fp);
  EmitTakeEvent(sid, "take_request", *req, writer_fp);
  return AwaitTake(ctx, sid, req, true);
}

// Each tick re-checks idleness, so a request can be granted by timeout without any answer. Only
// the owner withdraws the request when its context ends. A joined waiter leaves it in place.
errors::Status Broker::AwaitTake(const context::Context& ctx, std::string_view sid,
                                 const std::shared_ptr<PendingTakeReq>& req, bool owner) {
  for (;;) {
    switch (req->done->Wait(ctx, kTakeTick)) {
      case Latch::Wake::kTick: GrantIfIdle(sid, req); continue;
      case Latch::Wake::kDone:
        if (!owner) return errors::Fail(ErrTimeout);  // the request stays for its owner
        if (CancelTakeReq(sid, req, ErrTimeout)) return errors::Fail(ErrTimeout);
        (void)req->done->Wait(context::Background());  // it ended meanwhile: its outcome stands
        [[fallthrough]];
      case Latch::Wake::kFired:
        if (auto err = req->done->Outcome()) return errors::Fail(err);
        return errors::Ok();
    }
  }
}

// Expired windows are settled first, because settling can change whether a reservation still
// holds. The grant goes only to this exact request, checked by pointer, so a tick from a request
// that was already replaced does nothing.
void Broker::GrantIfIdle(std::string_view sid, const std::shared_ptr<PendingTakeReq>& req) {
  std::optional<GrantResult> grant;
  RoleNote settled;
  {
    std::lock_guard lock(roles_mu_);
    SidRoles* r = FindRoles(sid);
    if (r != nullptr) SettleExpiredLocked(sid, *r, settled);
    if (r != nullptr && r->take == req && !r->WriterReserved() && (!r->writer || IdleFor(*r->writer, req->from))) {
      grant.emplace(CompleteTakeLocked(sid, *r, protocol::TakeTimeout, nullptr));
    } else if (r != nullptr) {
      DropIfEmptyLocked(sid);  // a settled window may have been all that kept it
    }
  }
  FlushNote(sid, settled);
  if (grant) AnnounceGrant(sid, *grant);
}

// The caller must hold roles_mu_. The request is moved out before granting, and finished lets
// AnnounceGrant fire its latch after the events are out.
Broker::GrantResult Broker::CompleteTakeLocked(std::string_view sid, SidRoles& r, std::string_view how,
                                               const std::shared_ptr<WriterState>& from) {
  auto req = std::move(r.take);
  r.take.reset();
  GrantResult g = GrantLocked(sid, r, req->relay, how, from, req->from);
  g.finished = req;
  return g;
}

// The caller must hold roles_mu_. The log names the displaced writer, else from, as the party the
// role came from. If the taker already has a read-only attachment, that attachment is promoted:
// its id and relay move to the new writer, so no second attachment is made for it.
Broker::GrantResult Broker::GrantLocked(std::string_view sid, SidRoles& r, std::shared_ptr<RelayAttach> relay,
                                        std::string_view how, const std::shared_ptr<WriterState>& from,
                                        const AttachIdentity& who) {
  auto prev = r.writer;
  const std::shared_ptr<WriterState>& logged = prev ? prev : from;
  auto w = std::make_shared<WriterState>();
  w->who = who;
  w->since = Now();
  w->mode = std::string(protocol::ModeWrite);

  std::shared_ptr<ReadOnlyRelay> ro;
  if (relay && relay->IsPane()) {
    if (auto it = r.read_only.find(relay->pane); it != r.read_only.end()) ro = it->second;
  } else {
    for (const auto& [id, cand] : r.read_only) {
      if (SameIdentity(cand->who, who)) ro = cand;  // the highest attach id wins
    }
  }
  if (ro) {
    r.read_only.erase(ro->attach_id);
    w->attach_id = ro->attach_id;
    w->relay = ro->relay;
    // A pane relay adopts the identity recorded on that pane's attachment rather than the
    // caller's.
    if (relay && relay->IsPane()) w->who = ro->who;
  }
  bool new_attachment = relay && !relay->IsPane();
  if (new_attachment) relay->id = AddAttach(sid, who, relay->cancel);
  r.writer = w;
  if (r.restore) r.restore->writer_cid.clear();
  DemoteLocked(r, prev);
  // The gate of the relay just promoted is opened for input.
  if (w->relay.Gate) w->relay.Gate(true);
  RolesChangedLocked(sid);

  GrantResult g;
  g.displaced = prev;
  g.taker = who;
  g.new_attachment = new_attachment;
  g.relay = relay;
  // The ticket is drawn under the lock so that log order matches the order of role changes.
  g.ticket.emplace(Draw(sid, how, logged ? &logged->who : nullptr, who));
  g.from_fp = logged ? logged->who.FP : std::string();
  g.event_mode = who.ClientID.empty() ? std::string() : std::string(protocol::ModeWrite);
  return g;
}

// The order is fixed: the log entry first (this may block until earlier tickets are written), then
// the viewer event for the displaced writer, then the writer event, then the attach notice. The
// waiting taker's latch fires last, so it returns only after all of these are emitted.
void Broker::AnnounceGrant(std::string_view sid, GrantResult& g) {
  if (g.ticket) g.ticket->Append();
  if (g.displaced) {
    auto ev = RoleEvent(sid, "viewer", g.taker);
    ev.from_fp = g.from_fp;
    events_.Emit(ev);
  }
  auto ev = RoleEvent(sid, "writer", g.taker);
  ev.from_fp = g.from_fp;
  ev.mode = g.event_mode;
  events_.Emit(ev);
  if (g.new_attachment) AnnounceAttach(sid, g.taker);
  if (g.finished) g.finished->done->Fire();
}

void Broker::EmitTakeEvent(std::string_view sid, std::string_view event, const PendingTakeReq& req,
                           std::string_view writer_fp) {
  events_.Emit(protocol::SessionEvent{.sid = std::string(sid),
                                      .event = std::string(event),
                                      .by_kind = req.from.Kind,
                                      .by_fp = req.from.FP,
                                      .from_device = req.from.LastAttachBy(),
                                      .from_fp = std::string(writer_fp),
                                      .fp = req.from.FP,
                                      .req_id = req.id});
}

// This returns false when the request is no longer pending, so exactly one party ends it. The
// latch is fired with why while still under the lock.
bool Broker::CancelTakeReq(std::string_view sid, const std::shared_ptr<PendingTakeReq>& req, const errors::Error& why) {
  std::string writer_fp;
  {
    std::lock_guard lock(roles_mu_);
    SidRoles* r = FindRoles(sid);
    if (r == nullptr || r->take != req) return false;
    r->take.reset();
    req->done->Fire(why);
    if (r->writer) writer_fp = r->writer->who.FP;
    DropIfEmptyLocked(sid);
  }
  EmitTakeEvent(sid, "take_cancelled", *req, writer_fp);
  return true;
}

// Only the identity that made the request can withdraw it. Every other case reports
// ErrNoPendingTake.
errors::Status Broker::CancelTake(std::string_view sid, const AttachIdentity& who) {
  std::shared_ptr<PendingTakeReq> req;
  {
    std::lock_guard lock(roles_mu_);
    if (SidRoles* r = FindRoles(sid)) req = r->take;
  }
  if (req && SameIdentity(req->from, who) && CancelTakeReq(sid, req, ErrTakeCancelled)) return errors::Ok();
  return errors::Fail(ErrNoPendingTake);
}

// Only the current writer may answer. taker_fp must match the pending request, and req_id 0
// matches whichever request is pending.
errors::Status Broker::AnswerTake(std::string_view sid, std::string_view taker_fp, std::uint64_t req_id, bool accept,
                                  const AttachIdentity& who) {
  std::optional<GrantResult> grant;
  std::shared_ptr<PendingTakeReq> refused;
  std::string writer_fp;
  {
    std::lock_guard lock(roles_mu_);
    SidRoles* r = FindRoles(sid);
    if (r == nullptr || !r->writer || !SameIdentity(r->writer->who, who)) return errors::Fail(ErrNotWriter);
    if (!r->take || r->take->from.FP != taker_fp || (req_id != 0 && req_id != r->take->id)) {
      return errors::Fail(ErrNoPendingTake);
    }
    if (accept) {
      grant.emplace(CompleteTakeLocked(sid, *r, protocol::TakeAccept, nullptr));
    } else {
      // A refusal ends the request and tells the taker, instead of leaving
      // it pending while reporting success.
      refused = std::move(r->take);
      r->take.reset();
      refused->done->Fire(ErrTakeRefused);
      writer_fp = r->writer->who.FP;
      DropIfEmptyLocked(sid);
    }
  }
  if (grant) {
    AnnounceGrant(sid, *grant);
  } else {
    EmitTakeEvent(sid, "take_cancelled", *refused, writer_fp);
  }
  return errors::Ok();
}

std::optional<protocol::SessionTake> Broker::PendingTake(std::string_view sid) {
  std::lock_guard lock(roles_mu_);
  SidRoles* r = FindRoles(sid);
  if (r == nullptr || !r->take) return std::nullopt;
  // The time at which the writer turns idle for this taker. Example: last_input 100 and a taker
  // without a client id gives 105. With no writer it is 0.
  std::int64_t idle_at = r->writer ? r->writer->last_input + IdleThreshold(r->take->from) : 0;
  return TakeSource(r->take->from, r->take->since, idle_at);
}

}  // namespace vormel::broker
