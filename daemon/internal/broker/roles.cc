// Writer and viewer roles: at most one writer per session, read-only relays
// and stream viewers beside it, and the connection listing built from them.
#include <fmt/core.h>

#include "daemon/internal/broker/broker.h"

namespace vormel::broker {

namespace {

// Gives texts like "take already pending from phone" while still matching ErrTakePending.
errors::Error TakePendingFrom(const AttachIdentity& taker) {
  return errors::WrapAll(fmt::format("{} from {}", ErrTakePending.Text(), taker.LastAttachBy()), {ErrTakePending});
}

}  // namespace

// Callers hold roles_mu_. The first lookup of a session creates its entry and loads any saved
// roles; entries that end up empty are removed by DropIfEmptyLocked.
Broker::SidRoles& Broker::RolesFor(std::string_view sid) {
  auto it = roles_.find(sid);
  if (it == roles_.end()) {
    SidRoles r;
    LoadRestoreLocked(sid, r);
    it = roles_.emplace(std::string(sid), std::move(r)).first;
  }
  return it->second;
}

Broker::SidRoles* Broker::FindRoles(std::string_view sid) {
  auto it = roles_.find(sid);
  return it == roles_.end() ? nullptr : &it->second;
}

// binding and persisted do not keep an entry alive; only live relays, viewers, a take, joins,
// clients or an open restore window do.
void Broker::DropIfEmptyLocked(std::string_view sid) {
  auto it = roles_.find(sid);
  if (it == roles_.end()) return;
  const SidRoles& r = it->second;
  if (!r.writer && r.viewers.empty() && r.read_only.empty() && !r.take && r.joins.empty() && r.clients.empty() &&
      !r.restore) {
    roles_.erase(it);
  }
}

protocol::SessionEvent Broker::RoleEvent(std::string_view sid, std::string_view role, const AttachIdentity& by) const {
  return protocol::SessionEvent{.sid = std::string(sid),
                                .event = "role",
                                .role = std::string(role),
                                .by_device = by.LastAttachBy(),
                                .by_kind = by.Kind,
                                .by_fp = by.FP};
}

// A writer that demotes in place becomes a read-only relay with its gate closed and a fresh since;
// otherwise its own demote callback, if any, handles it.
void Broker::DemoteLocked(SidRoles& r, const std::shared_ptr<WriterState>& w) {
  if (!w) return;
  if (w->DemotesInPlace()) {
    r.read_only[w->attach_id] = std::make_shared<ReadOnlyRelay>(ReadOnlyRelay{w->who, w->attach_id, w->relay, Now()});
    w->relay.Gate(false);
  } else if (w->relay.Demote) {
    w->relay.Demote();
  }
}

// Fires and erases the latch, so the next ModeChanges call gets a new, unfired one.
void Broker::CloseModeLocked(std::string_view sid) {
  if (auto it = mode_ch_.find(sid); it != mode_ch_.end()) {
    it->second->Fire();
    mode_ch_.erase(it);
  }
}

// ro is taken by value: it may be the map's own entry, erased here.
std::shared_ptr<Broker::WriterState> Broker::LeaveReadOnlyLocked(SidRoles& r, std::shared_ptr<ReadOnlyRelay> ro) {
  // Erasing first means ro, held by value, is the only thing keeping the relay entry alive for the
  // copy below.
  r.read_only.erase(ro->attach_id);
  auto w = std::make_shared<WriterState>();
  w->who = ro->who;
  w->attach_id = ro->attach_id;
  w->relay = ro->relay;
  // since restarts, so the connection listing shows when the writer role began, not when the relay
  // attached.
  w->since = Now();
  return w;
}

// Only records the ticket and the role event in note; the caller publishes them after releasing
// the lock.
void Broker::GiveLocked(std::string_view sid, SidRoles& r, const std::shared_ptr<ReadOnlyRelay>& ro,
                        std::string_view mode, std::string_view how, RoleNote& note) {
  auto w = LeaveReadOnlyLocked(r, ro);
  w->mode = std::string(mode);
  r.writer = w;
  // Relays without a gate are only recorded as writer; nothing is opened for them.
  if (w->relay.Gate) w->relay.Gate(true);
  note.tickets.push_back(Draw(sid, how, nullptr, w->who));
  auto ev = RoleEvent(sid, "writer", w->who);
  ev.mode = std::string(mode);
  note.events.push_back(std::move(ev));
}

// The bound client gets the role only when nobody writes, no take is pending, no writer is
// reserved, and the client is registered, holds a read-only relay and is not suspended.
bool Broker::ClaimBoundLocked(std::string_view sid, SidRoles& r, RoleNote& note) {
  if (r.writer || r.take || r.binding == 0 || r.WriterReserved()) return false;
  auto c = r.clients.find(r.binding);
  auto ro = r.read_only.find(r.binding);
  if (c == r.clients.end() || ro == r.read_only.end() || c->second->suspended) return false;
  GiveLocked(sid, r, ro->second, protocol::ModeAutoWrite, protocol::TakeAuto, note);
  return true;
}

// Returns the first eligible client in the map's iteration order, or 0 when there is none; 0 also
// means "no binding" elsewhere.
std::uint64_t Broker::EarliestEligible(const SidRoles& r) {
  for (const auto& [id, c] : r.clients) {
    if (c->eligible) return id;
  }
  return 0;
}

// Tickets are appended before events go out, so the take log is written before subscribers hear of
// the change.
void Broker::FlushNote(std::string_view sid, RoleNote& note) {
  (void)sid;
  for (auto& t : note.tickets) t.Append();
  for (const auto& ev : note.events) events_.Emit(ev);
  note.events.clear();
}

// Called with the lock held and returns with it released: the ticket append, the cancel and the
// event all run unlocked.
void Broker::ClaimLocked(std::unique_lock<std::mutex>& lock, std::string_view sid, SidRoles& r, std::uint64_t attach_id,
                         Relay relay, const AttachIdentity& who) {
  auto prev = r.writer;
  auto w = std::make_shared<WriterState>();
  w->who = who;
  w->attach_id = attach_id;
  w->relay = std::move(relay);
  w->since = Now();
  // Carrying last_input over keeps a same-identity replacement from looking idle to a taker.
  w->last_input = prev ? prev->last_input : 0;
  r.writer = w;
  r.read_only.erase(attach_id);
  std::optional<TicketGuard> ticket;
  // Replacing a writer of the same identity draws no ticket and sends no event, so the swap is
  // silent in the log and on the bus.
  if (!prev) ticket.emplace(Draw(sid, protocol::TakeTake, nullptr, who));
  lock.unlock();
  if (ticket) ticket->Append();
  // The older relay of the same identity is ended, not demoted.
  if (prev && prev->relay.Cancel && prev->attach_id != attach_id) prev->relay.Cancel();
  if (!prev) events_.Emit(RoleEvent(sid, "writer", who));
}

errors::Status Broker::ClaimWriterRelay(const context::Context& ctx, std::string_view sid, std::uint64_t attach_id,
                                        Relay relay, const AttachIdentity& who) {
  if (who.Role == kRoleViewer) return errors::Fail(ErrReadOnlyDevice);
  // At most four passes: after three takes that each left someone else writing, the claim gives up
  // with ErrTakePending.
  for (int takes = 0;; ++takes) {
    std::unique_lock lock(roles_mu_);
    SidRoles& r = RolesFor(sid);
    if (!r.writer || SameIdentity(r.writer->who, who)) {
      ClaimLocked(lock, sid, r, attach_id, std::move(relay), who);
      return errors::Ok();
    }
    lock.unlock();
    if (takes == 3) return errors::Fail(errors::WrapSuffix(ErrTakePending, "the writer role keeps moving"));
    // The take runs without roles_mu_ held, since it may wait for the current writer.
    if (auto st = TakeWith(ctx, sid, nullptr, who); !st) return st;
  }
}

errors::Status Broker::ClaimWriter(const context::Context& ctx, std::string_view sid, std::uint64_t attach_id,
                                   std::function<void()> demote, std::function<void()> cancel,
                                   const AttachIdentity& who) {
  // The relay gets no gate, so GiveLocked's gate step is skipped for it.
  return ClaimWriterRelay(ctx, sid, attach_id, Relay{false, std::move(demote), nullptr, std::move(cancel)}, who);
}

// Fails with ErrNotWriter when the session has no writer or the caller is not it. A pending take
// is completed with "release"; otherwise the role is freed and offered to the bound client.
errors::Status Broker::Release(std::string_view sid, const AttachIdentity& who) {
  RoleNote note;
  std::optional<GrantResult> grant;
  {
    std::unique_lock lock(roles_mu_);
    SidRoles* r = FindRoles(sid);
    if (r == nullptr || !r->writer || !SameIdentity(r->writer->who, who)) return errors::Fail(ErrNotWriter);
    auto w = r->writer;
    r->writer.reset();
    DemoteLocked(*r, w);
    if (r->take) {
      grant.emplace(CompleteTakeLocked(sid, *r, protocol::TakeRelease, w));
    } else {
      // Only the bound client's own release suspends it, so ClaimBoundLocked below does not hand
      // the role straight back.
      if (auto c = r->clients.find(w->attach_id); c != r->clients.end() && w->attach_id == r->binding) {
        c->second->suspended = true;  // no automatic role until it attaches again
      }
      note.tickets.push_back(Draw(sid, protocol::TakeRelease, nullptr, w->who));
      note.events.push_back(RoleEvent(sid, "free", who));
      ClaimBoundLocked(sid, *r, note);
      RolesChangedLocked(sid);
      DropIfEmptyLocked(sid);
    }
  }
  if (grant) {
    AnnounceGrant(sid, *grant);
  } else {
    FlushNote(sid, note);
  }
  return errors::Ok();
}

// Called when the relay for attach_id ends; it drops every role that attach held and hands on or
// frees the writer role.
void Broker::UnclaimWriter(std::string_view sid, std::uint64_t attach_id) {
  RoleNote note;
  std::optional<GrantResult> grant;
  std::optional<TicketGuard> freed;
  std::optional<protocol::SessionEvent> free_event;
  {
    std::unique_lock lock(roles_mu_);
    SidRoles* r = FindRoles(sid);
    if (r == nullptr) return;
    r->read_only.erase(attach_id);
    if (r->clients.erase(attach_id) > 0 && r->binding == attach_id) {
      // While a binding is reserved for a returning client the slot stays empty; otherwise the
      // earliest eligible client inherits it.
      r->binding = r->BindingReserved() ? 0 : EarliestEligible(*r);
    }
    if (r->writer && r->writer->attach_id == attach_id) {
      auto w = r->writer;
      r->writer.reset();  // the relay is gone; nothing to demote
      if (r->take) {
        grant.emplace(CompleteTakeLocked(sid, *r, protocol::TakeFree, w));
      } else {
        bool handed = ClaimBoundLocked(sid, *r, note);
        // PromotePaneLocked gets its chance only when the bound client did not take the role; only
        // when neither hands it on is the role freed.
        if (!handed) handed = PromotePaneLocked(*r, w->who);
        RolesChangedLocked(sid);
        if (!handed) {
          DropIfEmptyLocked(sid);
          // The free ticket and event are built under the lock but published after it is released.
          freed.emplace(Draw(sid, protocol::TakeFree, nullptr, w->who));
          free_event = RoleEvent(sid, "free", w->who);
        }
      }
    } else {
      ClaimBoundLocked(sid, *r, note);
      RolesChangedLocked(sid);
      DropIfEmptyLocked(sid);
    }
  }
  // A completed take is announced instead of the free event.
  if (grant) return AnnounceGrant(sid, *grant);
  if (freed) {
    freed->Append();
    events_.Emit(*free_event);
    return;
  }
  FlushNote(sid, note);
}

// Wakes the pending take with ErrSessionGone and every join waiter with ErrJoinRefused, removes
// the roles file, and cancels relays last, after the lock is released.
void Broker::ForgetRoles(std::string_view sid) {
  DropActivity(sid);
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(roles_mu_);
    if (SidRoles* r = FindRoles(sid)) {
      if (r->take) r->take->done->Fire(ErrSessionGone);
      if (r->writer && r->writer->relay.Cancel) cancels.push_back(r->writer->relay.Cancel);
      for (const auto& [id, ro] : r->read_only) {
        if (ro->relay.Cancel) cancels.push_back(ro->relay.Cancel);
      }
      for (const auto& [fp, j] : r->joins) {
        for (const auto& waiter : j->waiters) waiter->Fire(ErrJoinRefused);
      }
      // find cannot miss here: r was just found under the same lock.
      roles_.erase(roles_.find(sid));
    }
    // Erased even when no entry existed, so a later RolesFor reads the file again.
    roles_read_.erase(std::string(sid));
    CloseModeLocked(sid);
  }
  RemoveRoleRecord(sid);
  for (auto& c : cancels) c();
}

// Order of checks: viewers are refused first; with no writer any input passes and no writer is
// created; the writer's own input notes activity; the pending taker and anyone else are refused.
errors::Status Broker::CheckInput(std::string_view sid, const AttachIdentity& who) {
  if (who.Role == kRoleViewer) return errors::Fail(ErrReadOnlyDevice);
  {
    std::lock_guard lock(roles_mu_);
    SidRoles& r = RolesFor(sid);
    if (!r.writer) {
      DropIfEmptyLocked(sid);
    } else if (SameIdentity(r.writer->who, who)) {
      NoteInputLocked(sid, *r.writer);
    } else if (r.take && SameIdentity(r.take->from, who)) {
      return errors::Fail(TakePendingFrom(r.take->from));
    } else {
      return errors::Fail(errors::WrapAll(
          fmt::format("{}: writer is {}", ErrReadOnly.Text(), r.writer->who.LastAttachBy()), {ErrReadOnly}));
    }
  }
  // Runs outside roles_mu_, for accepted input only.
  ClearAttentionOnInput(sid);
  return errors::Ok();
}

// Fires the mode latch at most once per Now() value: two inputs at t = 7 fire once, the next at t
// = 8 fires again.
void Broker::NoteInputLocked(std::string_view sid, WriterState& w) {
  std::int64_t t = Now();
  if (t == w.last_input) return;
  w.last_input = t;
  CloseModeLocked(sid);
}

void Broker::NoteRelayInput(std::string_view sid, std::uint64_t attach_id) {
  std::lock_guard lock(roles_mu_);
  SidRoles* r = FindRoles(sid);
  if (r != nullptr && r->writer && r->writer->attach_id == attach_id) NoteInputLocked(sid, *r->writer);
}

// Watchers get the current latch, made on demand; it stays until the next input tick or role
// change fires it.
std::shared_ptr<Latch> Broker::ModeChanges(std::string_view sid) {
  std::lock_guard lock(roles_mu_);
  auto it = mode_ch_.find(sid);
  if (it == mode_ch_.end()) it = mode_ch_.emplace(std::string(sid), std::make_shared<Latch>()).first;
  return it->second;
}

Broker::OtherWriterAnswer Broker::OtherWriter(std::string_view sid, const AttachIdentity& who) {
  std::lock_guard lock(roles_mu_);
  SidRoles& r = RolesFor(sid);
  OtherWriterAnswer a;
  if (!r.writer) {
    // A writer who is expected back counts as another, not attached.
    a.other = who.ClientID.empty() && r.WriterReserved();
  } else if (!SameIdentity(r.writer->who, who)) {
    a.other = true;
    // attached is false for writers claimed with attach id 0, which send input without a PTY
    // relay.
    a.attached = r.writer->attach_id != 0;
  }
  DropIfEmptyLocked(sid);
  return a;
}

std::optional<protocol::SessionWriter> Broker::Writer(std::string_view sid) {
  std::lock_guard lock(roles_mu_);
  SidRoles* r = FindRoles(sid);
  if (r == nullptr || !r->writer) return std::nullopt;
  return Source(r->writer->who);
}

std::uint64_t Broker::WriterAttachID(std::string_view sid) {
  std::lock_guard lock(roles_mu_);
  SidRoles* r = FindRoles(sid);
  return r != nullptr && r->writer ? r->writer->attach_id : 0;
}

int Broker::ViewerCount(std::string_view sid) {
  std::lock_guard lock(roles_mu_);
  SidRoles* r = FindRoles(sid);
  return r == nullptr ? 0 : int(r->viewers.size());
}

// Pre-increment makes viewer ids start at 1.
std::uint64_t Broker::RegisterViewer(std::string_view sid, const AttachIdentity& who, std::string_view stream) {
  std::uint64_t id;
  {
    std::lock_guard lock(roles_mu_);
    id = ++viewer_seq_;
    RolesFor(sid).viewers[id] = ViewerConn{who, std::string(stream), Now()};
  }
  AttachChanged(sid);
  return id;
}

void Broker::UnregisterViewer(std::string_view sid, std::uint64_t id) {
  {
    std::lock_guard lock(roles_mu_);
    if (SidRoles* r = FindRoles(sid)) r->viewers.erase(id);
    DropIfEmptyLocked(sid);
  }
  AttachChanged(sid);
}

void Broker::AddReadOnly(std::string_view sid, const AttachIdentity& who, std::uint64_t attach_id, Relay relay) {
  {
    std::lock_guard lock(roles_mu_);
    RolesFor(sid).read_only[attach_id] =
        std::make_shared<ReadOnlyRelay>(ReadOnlyRelay{who, attach_id, std::move(relay), Now()});
  }
  AttachChanged(sid);
}

// Lists the writer first, then read-only relays and viewers each from oldest to newest since, then
// the watch streams.
std::vector<protocol::SessionConnection> Broker::Connections(std::string_view sid) {
  std::vector<protocol::SessionConnection> out;
  {
    std::lock_guard lock(roles_mu_);
    if (SidRoles* r = FindRoles(sid)) {
      auto conn = [](const AttachIdentity& who, std::string role, std::string stream, std::int64_t since) {
        protocol::SessionConnection c;
        c.device = who.LastAttachBy();
        c.fp = who.FP;
        c.kind = who.Kind;
        c.via = who.Via;
        c.role = std::move(role);
        c.stream = std::move(stream);
        c.since = since;
        return c;
      };
      if (const auto& w = r->writer) {
        // A writer with attach id 0 shows as "input"; only an attached one can be shown as bound.
        auto c = conn(w->who, "writer", w->attach_id != 0 ? "pty" : "input", w->since);
        c.bound = w->attach_id != 0 && w->attach_id == r->binding;
        out.push_back(std::move(c));
      }
      std::vector<const ReadOnlyRelay*> ros;
      for (const auto& [id, ro] : r->read_only) ros.push_back(ro.get());
      // The stable sort keeps the map's order among relays with equal since.
      std::stable_sort(ros.begin(), ros.end(), [](auto* a, auto* b) { return a->since < b->since; });
      for (const auto* ro : ros) {
        auto c = conn(ro->who, "read-only", "pty", ro->since);
        c.bound = r->binding != 0 && ro->attach_id == r->binding;
        out.push_back(std::move(c));
      }
      std::vector<const ViewerConn*> vs;
      for (const auto& [id, v] : r->viewers) vs.push_back(&v);
      std::stable_sort(vs.begin(), vs.end(), [](auto* a, auto* b) { return a->since < b->since; });
      for (const auto* v : vs) out.push_back(conn(v->who, "viewer", v->stream, v->since));
    }
  }
  // Watch streams are gathered after the lock is released; the neighbours hook, when set, replaces
  // WatchConnections.
  auto watchers = neighbours_.watch_connections ? neighbours_.watch_connections() : WatchConnections();
  for (auto& c : watchers) out.push_back(std::move(c));
  return out;
}

}  // namespace vormel::broker
