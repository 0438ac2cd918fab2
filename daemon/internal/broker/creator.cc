// Who created a session ("created_by.json") and, for an agent working for
// a project, that project ("project"): both written once into the new
// session's folder. A failure only costs the record; it is logged.
#include "core/log/log.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/broker/session_names.h"
#include "daemon/internal/notify_store/notify_store.h"
#include "daemon/internal/session_metadata/session_metadata.h"

namespace vormel::broker {

// True only for exactly 32 characters, each a digit or a lowercase letter a to f. Uppercase hex
// such as a 32-character "ABCD…" is refused, and so is the empty string.
bool IsSid(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Copies the text when the predicate holds and gives the empty string otherwise. KeepIf(IsSid,
// "s:abc") yields "", so a caller can't tell a refused value from an empty one.
std::string KeepIf(bool (*keep)(std::string_view), std::string_view text) {
  return keep(text) ? std::string(text) : std::string();
}

void Broker::RecordCreator(std::string_view sid, std::string_view user, const AttachIdentity& who) {
  auto* dirs = DirResolver();
  // With no resolver nothing is recorded and nothing is logged; only a failed folder lookup or a
  // failed write is logged. The folder is found under the broker's own account, while the user
  // argument is what goes into the record.
  if (dirs == nullptr) return;
  auto dir = dirs->SessionDir(user_, sid);
  if (!dir) {
    log::Warn("broker: created_by: no session dir", {{"sid", sid}, {"err", dir.error()}});
    return;
  }
  std::string_view klass = KindClass(who.Kind);
  // The connection kind is written only when KindClass gives it a class; any other kind is
  // recorded as empty.
  std::string_view kind = klass.empty() ? std::string_view() : std::string_view(who.Kind);
  if (auto st = notify_store::WriteCreator(*dir, who.OriginGateway, who.OriginGatewayFP, user, who.OriginSID, kind);
      !st) {
    log::Warn("broker: created_by not recorded", {{"sid", sid}, {"err", st.error()}});
  }
}

std::optional<protocol::SessionCreator> Broker::CreatorOf(std::string_view sid, std::string_view dir) {
  // No folder means no record and no log line. A read failure is logged and also yields nullopt,
  // so callers see both cases alike.
  if (dir.empty()) return std::nullopt;
  auto rec = notify_store::ReadCreator(dir);
  if (!rec) {
    log::Warn("broker: created_by unreadable", {{"sid", sid}, {"err", rec.error()}});
    return std::nullopt;
  }
  return *rec;
}

std::optional<access_policy::SessionFacts> Broker::FactsOf(const spawn::RequestContext& ctx, std::string_view name) {
  auto recs = hb_->ListSessions(ctx, user_);
  // A failed listing gives no facts, the same answer as a name that matches no session.
  if (!recs) return std::nullopt;
  return FactsIn(*recs, name);
}

std::optional<access_policy::SessionFacts> Broker::FactsIn(const std::vector<session_metadata::SessionInfo>& recs,
                                                           std::string_view name) {
  const session_metadata::SessionInfo* r = SessionNamed(recs, name);
  if (r == nullptr) return std::nullopt;
  // A session counts as an agent only when it was opened with kind "agent". Its project is read
  // from its folder on every call, so each lookup costs a file read.
  return access_policy::SessionFacts{r->Meta.Sid, r->Meta.OpenedKind == "agent", ProjectOf(r->Meta.Sid, r->Dir)};
}

access_policy::Party Broker::CallerParty(const spawn::RequestContext& ctx, const AttachIdentity& who) {
  // Each name FromStamp looks up lists the account's sessions anew through FactsOf.
  access_policy::SessionLookup lookup = [this, &ctx](std::string_view name) { return FactsOf(ctx, name); };
  access_policy::Party p = access_policy::FromStamp(who.Stamp.From.String(), who.Stamp.Class, user_, lookup);
  // These three are copied from the identity after FromStamp, over whatever it set there.
  p.ForeignUID = who.Stamp.ForeignUID;
  p.Approved = who.Approved;
  p.Role = who.Role;
  return p;
}

void Broker::RecordProject(const spawn::RequestContext& ctx, std::string_view sid, const AttachIdentity& who) {
  access_policy::Party caller = CallerParty(ctx, who);
  // Only a caller of this account, with no foreign-uid key, in the agent class and with a project,
  // marks the new session with that project. Every other caller leaves the session without one,
  // silently.
  if (caller.Foreign || caller.ForeignUID || caller.Class != kClassAgent || caller.Project.empty()) return;
  auto* dirs = DirResolver();
  if (dirs == nullptr) return;
  auto dir = dirs->SessionDir(user_, sid);
  if (!dir) {
    log::Warn("broker: session project: no session dir", {{"sid", sid}, {"err", dir.error()}});
    return;
  }
  if (auto st = session_metadata::WriteProject(*dir, caller.Project); !st) {
    log::Warn("broker: session project not recorded; the session has none",
              {{"sid", sid}, {"project", caller.Project}, {"err", st.error()}});
  }
}

std::string Broker::ProjectOf(std::string_view sid, std::string_view dir) {
  // An empty folder and an unreadable project both read as no project; only the unreadable case is
  // logged.
  if (dir.empty()) return {};
  auto project = session_metadata::ReadProject(dir);
  if (!project) {
    log::Warn("broker: session project unreadable; the session has none", {{"sid", sid}, {"err", project.error()}});
    return {};
  }
  return *project;
}

}  // namespace vormel::broker
