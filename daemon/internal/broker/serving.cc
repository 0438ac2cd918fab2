// What the protocol server asks of the broker beyond sessions and roles:
// whether a caller may reach a session, whether a target takes input as a
// session, the creator record of a new session, the account's
// session.watch streams, the delivery switch and agents' reports of their
// own sessions.
#include <fmt/core.h>

#include "core/json/json.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/protocol/ids.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/session_metadata/session_metadata.h"

namespace vormel::broker {

const errors::Error ErrHarnessTarget = errors::New("harnesses take messages");
const errors::Error ErrActivityRefused = errors::New("broker: activity report refused");

errors::Status RefuseQuotaTarget(std::string_view target) {
  auto st = protocol::ValidateSessionTarget(target);
  if (!st && errors::Is(st.error(), protocol::ErrQuotaAddress)) return st;
  return errors::Ok();
}

errors::Error HarnessTargetError(std::string_view ref) {
  return errors::WrapAll(fmt::format("{}: vormel message send h:{}", ErrHarnessTarget.Text(), ref), {ErrHarnessTarget});
}

std::optional<std::string> Broker::SessionDirOf(std::string_view sid) {
  auto* dirs = DirResolver();
  if (dirs == nullptr) return std::nullopt;
  auto dir = dirs->SessionDir(user_, sid);
  if (!dir) {
    log::Warn("broker: session dir", {{"sid", sid}, {"err", dir.error()}});
    return std::nullopt;
  }
  return *dir;
}

access_policy::Decision Broker::DecideOnSession(std::string_view sid, const access_policy::Party& from,
                                                const access_policy::Party& to) {
  // A process of another uid acts under this account's address when it
  // holds one of its keys; it is still not this account's own caller.
  const bool own = !from.Foreign && !from.ForeignUID;
  if (own && from.Address == to.Address) return access_policy::Decision{true, "self", "", ""};
  if (own) {
    std::string creator;
    if (auto dir = SessionDirOf(sid)) {
      auto c = session_metadata::ReadCreator(*dir);
      if (c) {
        creator = *c;
      } else {
        log::Warn("broker: session creator unreadable; only the class rules reach it",
                  {{"sid", sid}, {"err", c.error()}});
      }
    }
    if (!creator.empty() && creator == from.Address) return access_policy::Decision{true, "creator", "", ""};
  }
  return reach_->Use("text", from, to);
}

errors::Result<std::optional<SessionReach>> Broker::ReachSession(const spawn::RequestContext& ctx,
                                                                 const AttachIdentity& who, std::string_view sid) {
  if (auto st = RefuseQuotaTarget(sid); !st) return errors::Fail(st.error());
  if (auto meta = SessionMeta(ctx, sid); !meta) {
    if (errors::Is(meta.error(), ErrSessionNotFound)) return std::optional<SessionReach>();
    return errors::Fail(meta.error());
  }
  // One listing answers every lookup of this decision.
  std::optional<std::vector<session_metadata::SessionInfo>> listed;
  access_policy::SessionLookup lookup = [&](std::string_view name) -> std::optional<access_policy::SessionFacts> {
    if (!listed) {
      auto recs = hb_->ListSessions(ctx, user_);
      listed = recs ? std::move(*recs) : std::vector<session_metadata::SessionInfo>{};
    }
    return FactsIn(*listed, name);
  };
  SessionReach r;
  r.From = access_policy::FromStamp(who.Stamp.From.String(), who.Stamp.Class, user_, lookup);
  r.From.ForeignUID = who.Stamp.ForeignUID;
  r.From.Approved = who.Approved;
  r.From.Role = who.Role;
  auto to = access_policy::Resolve(protocol::Address{.Tag = "s", .Name = std::string(sid)}.String(), r.From.addr.User,
                                   r.From.addr.Box, lookup);
  if (!to) return errors::Fail(to.error());
  r.To = std::move(*to);
  r.Decision = DecideOnSession(sid, r.From, r.To);
  return std::optional<SessionReach>(std::move(r));
}

errors::Result<std::optional<std::string>> Broker::SessionInputTarget(const spawn::RequestContext& ctx,
                                                                      std::string_view target) {
  using Ref = std::optional<std::string>;
  if (auto st = RefuseQuotaTarget(target); !st) return errors::Fail(st.error());
  if (protocol::ParseHarnessRef(target)) return Ref(std::string(target));
  if (auto a = protocol::ParseAddress(target); a && a->Tag == "h") return Ref(a->Name);
  auto meta = SessionMeta(ctx, target);
  if (meta) return Ref();
  if (errors::Is(meta.error(), ErrSessionNotFound)) {
    if (auto* ids = spawn::As<spawn::HarnessIDResolver>(hb_)) {
      if (auto ref = ids->HarnessRefOf(user_, target)) return Ref(*ref);
    }
  }
  return errors::Fail(meta.error());
}

void Broker::RecordStampedCreator(const spawn::RequestContext& ctx, std::string_view sid, const AttachIdentity& who) {
  access_policy::Party caller = CallerParty(ctx, who);
  // A creator record lets its address reach the session without a grant;
  // another uid's process may share that address through a key it holds.
  if (caller.Foreign || caller.ForeignUID) return;
  NoteCreated(caller.Address, sid);
  auto dir = SessionDirOf(sid);
  if (!dir) return;
  if (auto st = session_metadata::WriteCreator(*dir, caller.Address); !st) {
    log::Warn("broker: session creator not recorded; only the class rules reach it",
              {{"sid", sid}, {"err", st.error()}});
  }
}

WatchSubscription Broker::SubscribeWatch(const AttachIdentity& who) {
  // No tail pass runs meanwhile: every notification written before the
  // watch opened is either replayed now or pushed by the next pass, never
  // both.
  std::lock_guard fan(notify_fan_mu_);
  auto sub = events_.Subscribe();
  auto [id, replay] = OpenWatchLocked(who, sub.cancel);
  return WatchSubscription{sub.queue, sub.cancel, id, std::move(replay)};
}

void Broker::CloseWatch(std::uint64_t id) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(watch_mu_);
    auto it = watchers_.find(id);
    if (it == watchers_.end()) return;
    cancel = std::move(it->second.cancel);
    watchers_.erase(it);
  }
  if (cancel) cancel();
}

std::vector<protocol::SessionConnection> Broker::WatchConnections() {
  std::vector<protocol::SessionConnection> out;
  std::lock_guard lock(watch_mu_);
  for (const auto& [id, w] : watchers_) {
    protocol::SessionConnection c;
    c.device = SafeText(w.who.LastAttachBy());
    c.fp = w.who.FP;
    c.via = w.who.Via;
    c.kind = "watch";
    c.role = "viewer";
    c.stream = "watch";
    c.since = w.since;
    c.origin = WatchOrigin(w.who);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vormel::broker
