// The broker's side of messaging: whom a caller and a target string name,
// what a caller may read, the ends of grants with their audit lines, and the
// account's message desk with the hooks the broker plugs into it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/log/log.h"
#include "core/protocol/address.h"
#include "core/protocol/ids.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/broker/session_names.h"

namespace vormel::broker {

Option WithMessageStore(messages::Config cfg) {
  return [c = std::move(cfg)](Broker& b) { b.msg_cfg_ = c; };
}

namespace {

// One listing of the account's sessions, made at the first lookup and kept
// (with its failure) for every later one.
struct Snapshot {
  bool listed = false;
  std::vector<session_metadata::SessionInfo> recs;  // empty after a failed listing
};

// A scope's read answers by address text. A history query asks it for two
// addresses of every entry, thousands of times over a few hundred distinct
// addresses, so a hit is one hash of the text and one compare in a flat
// table: no node to chase and no division by a prime bucket count.
class ReadMemo {
 public:
  static std::uint64_t HashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }

  // The answer for the address, or nullptr when it was never put.
  const bool* Find(std::string_view s, std::uint64_t h) const {
    if (slots_.empty()) return nullptr;
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (!slot.used) return nullptr;
      if (slot.hash == h && slot.text.size() == s.size() && std::memcmp(slot.text.data(), s.data(), s.size()) == 0)
        return &slot.ok;
    }
  }

  void Put(std::string_view s, std::uint64_t h, bool ok) {
    // Kept at most half full, so a probe ends at an empty slot soon.
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    std::size_t i = h & mask_;
    while (slots_[i].used) i = (i + 1) & mask_;
    slots_[i] = Slot{h, std::string(s), true, ok};
    ++count_;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::string text;
    bool used = false;
    bool ok = false;
  };

  void Grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (auto& slot : old) {
      if (!slot.used) continue;
      std::size_t i = slot.hash & mask_;
      while (slots_[i].used) i = (i + 1) & mask_;
      slots_[i] = std::move(slot);
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

errors::Result<access_policy::Party> Broker::PartyOf(const spawn::RequestContext& ctx, const AttachIdentity& who,
                                                     std::string_view target) {
  // Only the caller's user and box are used here, and no session fact
  // changes them: the caller's own session is not looked up.
  const access_policy::Party caller =
      access_policy::FromStamp(who.Stamp.From.String(), who.Stamp.Class, user_,
                               [](std::string_view) { return std::optional<access_policy::SessionFacts>(); });
  access_policy::SessionLookup lookup = [this, &ctx](std::string_view name) { return FactsOf(ctx, name); };
  return access_policy::Resolve(target, caller.addr.User, caller.addr.Box, lookup);
}

ReadScope Broker::ReadScopeOf(const spawn::RequestContext& ctx, const AttachIdentity& who) {
  // Looked up by the caller's text without a copy of it: a scope answers
  // thousands of addresses, most of them already in the memo.
  struct State {
    Snapshot snap;
    ReadMemo memo;
  };
  auto state = std::make_shared<State>();
  // The scope may outlive the request's own frame; it keeps its context.
  access_policy::SessionLookup lookup = [this, state, ctx](std::string_view name) {
    if (!state->snap.listed) {
      state->snap.listed = true;
      if (auto recs = hb_->ListSessions(ctx, user_)) state->snap.recs = std::move(*recs);
    }
    return FactsIn(state->snap.recs, name);
  };
  ReadScope scope;
  scope.Caller = access_policy::FromStamp(who.Stamp.From.String(), who.Stamp.Class, user_, lookup);
  // A process of another account holding one of this account's keys reads
  // as that other account, whatever address its key lets it use.
  scope.Caller.ForeignUID = who.Stamp.ForeignUID;
  scope.Caller.Approved = who.Approved;
  scope.Caller.Role = who.Role;
  const std::string user = scope.Caller.addr.User, box = scope.Caller.addr.Box;
  scope.Resolve = [user, box, lookup](std::string_view address) {
    return access_policy::Resolve(address, user, box, lookup);
  };
  scope.CanRead = [this, state, caller = scope.Caller, resolve = scope.Resolve](std::string_view address) {
    const std::uint64_t h = ReadMemo::HashOf(address);
    if (const bool* known = state->memo.Find(address, h)) return *known;
    bool ok = false;
    if (auto to = resolve(address)) ok = reach_->Decide("read", caller, *to).allowed;
    state->memo.Put(address, h, ok);
    return ok;
  };
  return scope;
}

void Broker::RemovalAudit(audit::Recorder* rec, std::string_view ev, std::string_view who,
                          const access_policy::Removal& removal) {
  if (rec == nullptr) return;
  const std::string reason = removal.NotRecorded ? removal.NotRecorded.Text() : std::string();
  for (const auto& g : removal.Ended) rec->GrantEnded(ev, who, reason, g);
  if (!removal.Dropped.empty()) rec->GrantsDropped(who, removal.Dropped);
}

void Broker::RecordGrantEnds(const std::vector<protocol::Grant>& grants) {
  for (const auto& g : grants) Messages().RecordGrant(g);
}

errors::Result<std::vector<protocol::Grant>> Broker::EndProjectGrants(audit::Recorder* rec, std::string_view who,
                                                                      std::string_view project) {
  auto removal = reach_->EndProject(project);
  if (!removal) return errors::Fail(removal.error());
  RemovalAudit(rec, "grant.end", who, *removal);
  RecordGrantEnds(removal->Ended);
  if (removal->NotRecorded) return errors::Fail(removal->NotRecorded);
  return std::move(removal->Ended);
}

errors::Status Broker::RevokeGrant(audit::Recorder& rec, const access_policy::Party& caller, std::string_view id) {
  auto removal = reach_->Revoke(caller, id);
  if (removal && !removal->Ended.empty()) {
    RemovalAudit(&rec, "grant.revoke", caller.Address, *removal);
    RecordGrantEnds(removal->Ended);
    if (removal->NotRecorded) return errors::Fail(removal->NotRecorded);
    return errors::Ok();
  }
  const errors::Error err = removal ? access_policy::ErrGrantNotFound : removal.error();
  rec.GrantRefused(caller.Address, "grant.revoke", id, err.Text());
  Messages().RecordRefusal(caller.Address, id, "grant.revoke", err.Text());
  return errors::Fail(err);
}

// ---- The message desk ----

messages::Desk& Broker::Messages() {
  std::call_once(msg_once_, [this] {
    messages::Config cfg = msg_cfg_;
    if (!cfg.Policy) cfg.Policy = messages::StorePolicy(reach_);
    cfg.Liveness = [this](const access_policy::Party& p) { return EndpointLive(p); };
    cfg.Observe = [this, also = std::move(cfg.Observe)](const protocol::HistoryEntry& e) {
      ObserveHistory(e);
      if (also) also(e);
    };
    // The link book sees every entry the desk wrote (it takes only the
    // book's lock, so it may run under the desk's). A starter's permission
    // reply is claimed before the turn queue could take it as a turn; the
    // terminal kick comes last.
    cfg.Delivered.push_back([this](const protocol::Message& m) { return ClaimPermission(m); });
    cfg.Delivered.push_back([this](const protocol::Message& m) { return DeliverTurn(m); });
    cfg.Delivered.push_back([this](const protocol::Message& m) { return KickPTYForMessage(m); });
    cfg.OwnTurnEndpoint = [this](std::string_view address) { return IsTurnEndpoint(address); };
    if (!cfg.Now) cfg.Now = [] { return std::chrono::system_clock::now(); };
    if (!cfg.Archive) cfg.Archive = message_history::NoArchive;
    desk_ = std::make_unique<messages::Desk>(std::move(cfg));
  });
  LoadMessages();
  return *desk_;
}

void Broker::LoadMessages() {
  auto st = desk_->Load();
  if (!st) {
    ReleaseTurnsUnloaded(st.error());
    bool was = false;
    if (msg_load_failed_.compare_exchange_strong(was, true)) {
      log::Warn("vormeld: message history not loaded; retried on the next message verb",
                {{"user", user_}, {"err", st.error()}});
    }
    return;
  }
  RebuildTurns();
  bool was = true;
  if (msg_load_failed_.compare_exchange_strong(was, false)) {
    log::Info("vormeld: message history loaded after an earlier failure", {{"user", user_}});
  }
}

messages::Sender Broker::MessageSender(const spawn::RequestContext& ctx, const AttachIdentity& who) {
  messages::Sender s;
  s.Party = CallerParty(ctx, who);
  if (who.Kind == "app" || who.Kind == "tui") {
    s.Client = "ui";
  } else if (who.Kind == "mcp") {
    s.Client = "mcp";
  } else {
    s.Client = "cli";
  }
  s.FP = who.FP;
  s.Approved = who.Approved;
  if (auto a = protocol::ParseAddress(s.Party.Address)) s.BoxFP = a->Box;
  if (!who.OriginSID.empty()) {
    s.Claimed = protocol::EndpointRef{protocol::Address{.Tag = "s", .Name = who.OriginSID}.String(), ""};
  }
  return s;
}

errors::Status Broker::EndpointLive(const access_policy::Party& target) {
  auto a = protocol::ParseAddress(target.Address);
  if (!a) return errors::Fail(messages::ErrNoSuchEndpoint);
  if (a->Tag == "d") {
    if (protocol::IsFullFingerprint(a->FP)) return errors::Ok();
    return errors::Fail(messages::ErrNoSuchEndpoint);
  }
  if (a->Tag == "h") return HarnessLive(a->Name);
  if (a->Tag == "s") {
    // Only whether the session exists: its facts (a read of its project)
    // are not needed.
    auto recs = hb_->ListSessions(context::Background(), user_);
    if (recs && SessionNamed(*recs, a->Name) != nullptr) return errors::Ok();
    return errors::Fail(messages::ErrNoSuchEndpoint);
  }
  return errors::Ok();  // loops and every other tag
}

errors::Status Broker::HarnessLive(std::string_view ref) {
  auto* lister = spawn::As<spawn::HarnessLister>(hb_);
  if (lister == nullptr) return errors::Ok();
  auto parsed = protocol::ParseHarnessRef(ref);
  if (!parsed) return errors::Fail(messages::ErrNoSuchEndpoint);
  auto list = lister->HarnessList(user_, parsed->project);
  if (!list) return errors::Fail(list.error());
  for (const auto& h : *list) {
    if (h.harness != ref && h.name != parsed->name) continue;
    if (h.state == "exited" || h.state == "interrupted") return errors::Fail(messages::ErrNotLive);
    return errors::Ok();
  }
  return errors::Fail(messages::ErrNoSuchEndpoint);
}

}  // namespace vormel::broker
