#include "daemon/internal/access_policy/access_policy.h"

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/protocol/ids.h"
#include "core/protocol/notice.h"

namespace vormel::access_policy {

namespace {

// Marks a target that stands for a whole project rather than one endpoint, both in grants and in
// resolved text.
constexpr std::string_view kProjectPrefix = "project:";
constexpr std::string_view kDash = " \u2014 ";

// Yields an empty project when the name is not a harness reference, so callers treat such a name
// as having no project.
std::string HarnessProject(std::string_view name) {
  auto ref = protocol::ParseHarnessRef(name);
  return ref ? ref->project : "";
}

struct LocalFacts {
  std::string klass;
  std::string project;
  std::string name;
};

// Tags l, q, d and h are judged from the address alone: l is an agent whose project is its own
// name, d is a human. Any other tag asks the lookup, which also swaps the name for the session's
// Sid. An unknown name falls back to an agent with no project.
LocalFacts LocalFactsOf(const SessionLookup& lookup, const protocol::Address& a) {
  if (a.Tag == "l") return {"agent", a.Name, a.Name};
  if (a.Tag == "q") return {"agent", "", a.Name};
  if (a.Tag == "d") return {"human", "", a.Name};
  if (a.Tag == "h") return {"agent", HarnessProject(a.Name), a.Name};
  if (lookup) {
    if (auto f = lookup(a.Name)) return {f->Agent ? "agent" : "human", f->Project, f->Sid};
  }
  return {"agent", "", a.Name};
}

Party PartyOf(std::string_view own_user, std::string_view own_box, const SessionLookup& lookup,
              const protocol::Address& parsed) {
  Party p;
  // A written user or box that differs from our own makes the party foreign; an empty one means
  // our own.
  bool foreign = (!parsed.User.empty() && parsed.User != own_user) || (!parsed.Box.empty() && parsed.Box != own_box);
  protocol::Address a = parsed;
  if (foreign) {
    p.Foreign = true;
    p.Class = "agent";
  } else {
    auto facts = LocalFactsOf(lookup, parsed);
    p.Class = facts.klass;
    p.Project = facts.project;
    // A local address gets our user and box written in, so later endpoint comparisons see full
    // addresses.
    a.User = std::string(own_user);
    a.Box = std::string(own_box);
    a.Name = facts.name;
  }
  p.addr = a;
  p.Address = a.String();
  // Local is the short form: foreign parties keep the full text, local ones drop user and box.
  if (foreign) {
    p.Local = p.Address;
  } else {
    protocol::Address local{"", "", a.Tag, a.Name, a.FP};
    p.Local = local.String();
  }
  return p;
}

// The wildcards site.* and x.* are accepted beside any topic that passes notice validation.
bool ParsedTopic(std::string_view text) {
  return text == "site.*" || text == "x.*" || protocol::ValidateNoticeTopic(text).has_value();
}

// The text names the party's endpoint: user and box when written must be
// the party's, a foreign party needs both, then tag, name and fingerprint.
// The endpoint a party names. A foreign caller keeps no resolved address
// (it has no "own" user and box here), so its stamped text is read instead;
// without that no standing grant could ever name it.
protocol::Address EndpointOf(const Party& party) {
  if (party.Foreign && party.addr.Tag.empty()) {
    if (auto a = protocol::ParseAddress(party.Address)) return *a;
  }
  return party.addr;
}

// User and box in the text may be left out for a local party but are required for a foreign one;
// tag, name and fingerprint must always match exactly.
bool SameEndpoint(std::string_view text, const Party& party) {
  auto a = protocol::ParseAddress(text);
  if (!a) return false;
  protocol::Address p = EndpointOf(party);
  if (!a->User.empty() && a->User != p.User) return false;
  if (!a->Box.empty() && a->Box != p.Box) return false;
  if (party.Foreign && (a->User.empty() || a->Box.empty())) return false;
  return a->Tag == p.Tag && a->Name == p.Name && a->FP == p.FP;
}

bool MatchesTarget(const protocol::Grant& grant, const Party& to) {
  if (grant.target.starts_with(kProjectPrefix)) {
    // A project target covers only local, non-topic parties whose project is the same.
    return !to.Foreign && !to.Topic && to.Project == grant.target.substr(kProjectPrefix.size());
  }
  if (to.Topic) return false;
  return SameEndpoint(grant.target, to);
}

bool HasKind(const protocol::Grant& grant, std::string_view kind) {
  for (const auto& k : grant.kinds) {
    // A grant of read also covers see, so a read grant lets the holder see a target too.
    if (k == kind || (kind == "see" && k == "read")) return true;
  }
  return false;
}

const protocol::Grant* MatchGrant(std::string_view kind, const std::vector<protocol::Grant>& grants,
                                  std::chrono::system_clock::time_point now, const Party& from, const Party& to) {
  // The first live match in list order wins, so the order of grants decides which id is reported.
  for (const auto& g : grants) {
    if (IsLive(g, now) && HasKind(g, kind) && MatchesAgent(g, from) && MatchesTarget(g, to)) return &g;
  }
  return nullptr;
}

// The class rules; nothing when none allows.
std::optional<std::string_view> ClassRule(std::string_view kind, const Party& from, const Party& to) {
  // A party for which IsPerson holds is allowed everything before any other test.
  if (from.IsPerson()) return kRuleHuman;
  if (to.Topic) {
    // For topics only see is public, and only for site.* addresses or box.health.
    if (kind == "see" && (to.Address.starts_with("site.") || to.Address == "box.health")) return kRulePublicTopic;
    return std::nullopt;
  }
  if (to.Class == "human" && !to.Foreign && kind == "text") return kRuleToHuman;
  // The own-project rule needs a non-empty project on both sides, with neither party foreign.
  if (!from.Project.empty() && !from.Foreign && !to.Foreign && to.Project == from.Project) return kRuleOwnProject;
  return std::nullopt;
}

std::string RefusalText(std::string_view kind, const Party& from, const Party& to) {
  if (from.ForeignUID) return ForeignUIDRefusal(kind, from, to);
  std::string_view grant_kind;
  // Only kinds a grant line can name get a grant suggestion; see is suggested as read, and any
  // other kind falls to the generic line at the end.
  if (kind == "text" || kind == "read" || kind == "start" || kind == "end") grant_kind = kind;
  if (kind == "see") grant_kind = "read";
  if (!to.Topic && !grant_kind.empty()) {
    // The suggested target is project:<name> when the target has a local project, otherwise its
    // short address.
    std::string target = !to.Project.empty() && !to.Foreign ? std::string(kProjectPrefix) + to.Project : to.Local;
    std::string shown = target;
    if (shown.starts_with(kProjectPrefix)) shown = "project " + shown.substr(kProjectPrefix.size());
    // A foreign sender can only be let in by a standing grant, so its text points at the grants
    // file under ~/.config/vormel.
    if (from.Foreign) {
      return gofmt::Sprintf("agent %s may not reach %s%sneeds a standing grant line in ~/%s/%s: %s %s --kinds %s",
                            from.Local, shown, kDash, ".config/vormel", "grants", from.Local, target, grant_kind);
    }
    if (from.addr.Tag != "d") return protocol::PolicyRefusalText(from.Local, target, grant_kind);
    return gofmt::Sprintf("agent %s may not reach %s%s%s", from.Local, shown, kDash,
                          "a device outside a Vormel session is an agent, and no grant can name it: run the command "
                          "inside a Vormel session");
  }
  return gofmt::Sprintf("agent %s may not %s %s%sno grant allows it", from.Local, kind, to.Local, kDash);
}

Decision Refused(std::string reason) {
  Decision d;
  d.allowed = false;
  d.rule = std::string(kRuleNone);
  d.reason = std::move(reason);
  return d;
}

Decision Allowed(std::string_view rule, std::string grant = "") {
  Decision d;
  d.allowed = true;
  d.rule = std::string(rule);
  d.grant = std::move(grant);
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parties

errors::Result<Party> Resolve(std::string_view text, std::string_view own_user, std::string_view own_box,
                              const SessionLookup& lookup) {
  // The length test also admits a bare "project:", which leaves an empty project for
  // ValidateHarnessProject to judge.
  if (text.size() > kProjectPrefix.size() - 1 && text.starts_with(kProjectPrefix)) {
    std::string_view project = text.substr(kProjectPrefix.size());
    if (auto st = protocol::ValidateHarnessProject(project); !st) return errors::Fail(st.error());
    Party p;
    p.Address = p.Local = std::string(text);
    p.Project = std::string(project);
    return p;
  }
  // An address is tried first, then a topic; when both fail, the error returned is the address
  // parser's.
  auto a = protocol::ParseAddress(text);
  if (a) return PartyOf(own_user, own_box, lookup, *a);
  if (ParsedTopic(text)) {
    Party p;
    p.Address = p.Local = std::string(text);
    p.Topic = true;
    return p;
  }
  return errors::Fail(a.error());
}

Party FromStamp(std::string_view from, std::string_view klass, std::string_view account_user,
                const SessionLookup& lookup) {
  auto a = protocol::ParseCanonicalAddress(from);
  // A stamp that is not canonical, or that belongs to another user, becomes a foreign agent with
  // an empty addr, which is why EndpointOf falls back to parsing its text.
  if (!a || a->User != account_user) {
    Party p;
    p.Address = p.Local = std::string(from);
    p.Class = "agent";
    p.Foreign = true;
    return p;
  }
  Party p = PartyOf(a->User, a->Box, lookup, *a);
  // The stamped class overrides what the lookup gave; any class other than "human" counts as
  // agent.
  p.Class = klass == "human" ? "human" : "agent";
  return p;
}

// ---------------------------------------------------------------------------
// Decisions

bool IsLive(const protocol::Grant& grant, std::chrono::system_clock::time_point now) {
  // A revoked grant is never live. An empty until or "project-end" never expires, an until that
  // does not parse counts as expired, and otherwise now must be strictly before until.
  if (!grant.revoked_at.empty()) return false;
  if (grant.until.empty() || grant.until == "project-end") return true;
  auto until = gotime::ParseRFC3339(grant.until);
  if (!until) return false;
  return gotime::Time::FromSystem(now) < *until;
}

bool MatchesAgent(const protocol::Grant& grant, const Party& from) {
  if (from.Topic) return false;
  // A foreign sender is matched only by standing grants.
  if (from.Foreign && !grant.standing) return false;
  if (grant.agent.ends_with("/*")) {
    std::string text = grant.agent.substr(0, grant.agent.size() - 2) + "/all";
    auto a = protocol::ParseAddress(text);
    if (!a) return false;
    protocol::Address f = EndpointOf(from);
    if (!a->User.empty() && a->User != f.User) return false;
    if (!a->Box.empty() && a->Box != f.Box) return false;
    if (from.Foreign && (a->User.empty() || a->Box.empty())) return false;
    if (f.Tag != "h") return false;
    std::string project = HarnessProject(a->Name);
    return !project.empty() && project == from.Project;
  }
  return SameEndpoint(grant.agent, from);
}

std::string ForeignUIDRefusal(std::string_view kind, const Party& from, const Party& to) {
  constexpr std::string_view only_notify = "from another account only a notify to a session of this account is allowed";
  std::string_view reason;
  // Only a notify to a session of this account can ever be allowed from another account. The
  // reason then tells apart a viewer key from an unapproved one.
  bool session_here = to.addr.Tag == "s" && !to.Foreign && !to.Topic;
  if (kind != "notify" || !session_here) {
    reason = only_notify;
  } else if (from.Approved) {
    reason = from.Role == "viewer" ? "its key has the viewer role on this account" : only_notify;
  } else {
    reason = "its key is not approved on this account";
  }
  return gofmt::Sprintf("agent %s from another account may not %s %s%s%s", from.Local, kind, to.Local, kDash, reason);
}

Decision Decide(std::string_view kind, const std::vector<protocol::Grant>& grants,
                std::chrono::system_clock::time_point now, const Party& from, const Party& to) {
  // A notify from a non-person is allowed outright only from an approved, non-viewer local device
  // to a local session. Foreign-uid senders are then refused, and anything else is judged as if it
  // were text.
  if (kind == "notify" && !from.IsPerson()) {
    bool device_here = from.addr.Tag == "d" && !from.Foreign && !from.Topic;
    bool session_here = to.addr.Tag == "s" && !to.Foreign && !to.Topic;
    if (device_here && from.Approved && from.Role != "viewer" && session_here) {
      return Allowed(kRuleApprovedDeviceNotify);
    }
    if (from.ForeignUID) return Refused(ForeignUIDRefusal("notify", from, to));
    return Decide("text", grants, now, from, to);
  }
  // Persons and topic targets are exempt from the foreign-uid refusal; everyone else from another
  // account stops here.
  if (from.ForeignUID && !from.IsPerson() && !to.Topic) return Refused(ForeignUIDRefusal(kind, from, to));
  if (auto rule = ClassRule(kind, from, to)) return Allowed(*rule);
  if (const auto* g = MatchGrant(kind, grants, now, from, to)) {
    return Allowed(g->standing ? kRuleStandingGrant : kRuleGrant, g->id);
  }
  return Refused(RefusalText(kind, from, to));
}

// Gives the project an agent pattern covers: the harness project for h, or the name itself for l.
// Other tags and text that does not parse give an empty string.
std::string AgentProject(std::string_view agent) {
  std::string text(agent);
  if (text.ends_with("/*")) text = text.substr(0, text.size() - 2) + "/all";
  auto a = protocol::ParseAddress(text);
  if (!a) return "";
  if (a->Tag == "h") return HarnessProject(a->Name);
  if (a->Tag == "l") return a->Name;
  return "";
}

}  // namespace vormel::access_policy
