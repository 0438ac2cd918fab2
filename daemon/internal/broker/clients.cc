// Relay clients: PTY streams that carry a client id start read-only; one
// eligible client per session is bound and gets the writer role ("auto
// write") whenever it is free, and every client learns its mode through
// mode frames.
#include "core/gotime/gotime.h"
#include "daemon/internal/broker/broker.h"

namespace vormel::broker {

void Broker::AttachClient(std::string_view sid, const AttachIdentity& who, std::uint64_t attach_id, Relay relay,
                          bool eligible) {
  RoleNote note;
  {
    std::lock_guard lock(roles_mu_);
    SidRoles& r = RolesFor(sid);
    std::int64_t now = Now();
    r.read_only[attach_id] = std::make_shared<ReadOnlyRelay>(ReadOnlyRelay{who, attach_id, std::move(relay), now});
    r.clients[attach_id] = std::make_shared<ClientConn>(ClientConn{who.ClientID, eligible, false});
    if (r.restore && now >= r.restore->until) EndGraceLocked(sid, r, note);
    bool bound = RestoreClientLocked(sid, r, attach_id, note);
    if (!bound && eligible && r.binding == 0 && !r.BindingReserved()) r.binding = attach_id;
    ClaimBoundLocked(sid, r, note);
    RolesChangedLocked(sid);
  }
  FlushNote(sid, note);
  AttachChanged(sid);
}

errors::Status Broker::TakeClient(const context::Context& ctx, std::string_view sid, const AttachIdentity& who,
                                  std::uint64_t attach_id) {
  {
    std::lock_guard lock(roles_mu_);
    SidRoles* r = FindRoles(sid);
    if (r != nullptr && r->writer && r->writer->attach_id == attach_id) {
      r->writer->mode = std::string(protocol::ModeWrite);
      RolesChangedLocked(sid);
      return errors::Ok();
    }
    if (r == nullptr || !r->read_only.contains(attach_id)) return errors::Fail(ErrSessionGone);
  }
  // A granted take hands the role to this very relay.
  auto relay = std::make_shared<RelayAttach>();
  relay->pane = attach_id;
  return TakeWith(ctx, sid, relay, who);
}

protocol::ModeFrame Broker::ModeFrame(std::string_view sid, std::uint64_t attach_id) {
  protocol::ModeFrame f;
  f.mode = std::string(protocol::ModeView);
  std::lock_guard lock(roles_mu_);
  SidRoles* r = FindRoles(sid);
  if (r == nullptr) return f;
  f.bound = r->binding != 0 && attach_id == r->binding;
  if (const auto& w = r->writer) {
    f.writer = Source(w->who);
    f.writer->mode = w->mode;
    if (w->attach_id == attach_id) f.mode = w->mode.empty() ? std::string(protocol::ModeWrite) : w->mode;
    if (w->last_input > 0) f.writer_input_at = gotime::FormatRFC3339(gotime::Time::Unix(w->last_input).UTC());
  }
  return f;
}

}  // namespace vormel::broker
