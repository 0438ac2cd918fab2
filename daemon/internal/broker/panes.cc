// Panes: the pane streams of one device share that device's writer role
// among themselves without take requests; panes of other devices go
// through the ordinary take rules.
#include "daemon/internal/broker/broker.h"

namespace vormel::broker {

namespace {

bool SiblingPane(const Relay& relay, const AttachIdentity& pane_who, const AttachIdentity& who) {
  return relay.PaneRole && relay.Gate && SameIdentity(pane_who, who);
}

}  // namespace

// Viewers never qualify. Otherwise who holds the pane writer role only when the current writer is
// a live attachment (nonzero attach id) opened as a pane by the same identity.
bool Broker::PaneWriterOf(std::string_view sid, const AttachIdentity& who) {
  if (who.Role == kRoleViewer) return false;
  std::lock_guard lock(roles_mu_);
  SidRoles* r = FindRoles(sid);
  if (r == nullptr || !r->writer) return false;
  const WriterState& w = *r->writer;
  return w.attach_id != 0 && w.relay.PaneRole && SameIdentity(w.who, who);
}

// The new relay is added as read-only first, so the promotion below can pick it or a sibling. The
// writer event and AttachChanged run after roles_mu_ is released.
void Broker::JoinPaneReadOnly(std::string_view sid, const AttachIdentity& who, std::uint64_t attach_id, Relay relay) {
  bool promoted = false;
  {
    std::lock_guard lock(roles_mu_);
    SidRoles& r = RolesFor(sid);
    r.read_only[attach_id] = std::make_shared<ReadOnlyRelay>(ReadOnlyRelay{who, attach_id, std::move(relay), Now()});
    if (!r.writer && !r.take) promoted = PromotePaneLocked(r, who);
  }
  if (promoted) events_.Emit(RoleEvent(sid, "writer", who));
  AttachChanged(sid);
}

// Returns true if this attachment already writes. It fails when the attachment is not a gated
// sibling pane of who, or when another device holds the writer role. A displaced writer is
// cancelled only after the lock is released.
bool Broker::TakePane(std::string_view sid, const AttachIdentity& who, std::uint64_t attach_id) {
  std::function<void()> cancel;
  bool had_writer = false;
  {
    std::lock_guard lock(roles_mu_);
    SidRoles* r = FindRoles(sid);
    if (r == nullptr) return false;
    if (r->writer && r->writer->attach_id == attach_id) return true;
    auto ro = r->read_only.find(attach_id);
    if (ro == r->read_only.end() || !SiblingPane(ro->second->relay, ro->second->who, who)) return false;
    if (r->writer && !SameIdentity(r->writer->who, who)) return false;  // never from another device
    had_writer = r->writer != nullptr;
    cancel = HandPaneLocked(*r, ro->second, r->writer);
  }
  if (cancel) cancel();
  if (!had_writer) events_.Emit(RoleEvent(sid, "writer", who));
  return true;
}

// Moves ro into the writer slot and carries over the previous writer's last input. A previous pane
// writer that demotes in place rejoins as read-only with its gate closed. Any other previous
// writer's cancel is returned for the caller to run outside the lock.
std::function<void()> Broker::HandPaneLocked(SidRoles& r, const std::shared_ptr<ReadOnlyRelay>& ro,
                                             const std::shared_ptr<WriterState>& current) {
  auto w = LeaveReadOnlyLocked(r, ro);
  std::function<void()> cancel;
  if (auto prev = current) {
    w->last_input = prev->last_input;
    if (prev->relay.PaneRole && prev->DemotesInPlace()) {
      r.read_only[prev->attach_id] =
          std::make_shared<ReadOnlyRelay>(ReadOnlyRelay{prev->who, prev->attach_id, prev->relay, Now()});
      prev->relay.Gate(false);
    } else {
      cancel = prev->relay.Cancel;
    }
  }
  r.writer = w;
  w->relay.Gate(true);
  return cancel;
}

// Runs under roles_mu_ with no writer, so HandPaneLocked has no previous writer to cancel and its
// result is dropped.
bool Broker::PromotePaneLocked(SidRoles& r, const AttachIdentity& who) {
  std::shared_ptr<ReadOnlyRelay> pick;
  for (auto& [id, ro] : r.read_only) {
    if (SiblingPane(ro->relay, ro->who, who)) pick = ro;  // the highest attach id wins
  }
  if (!pick) return false;
  (void)HandPaneLocked(r, pick, nullptr);
  return true;
}

}  // namespace vormel::broker
