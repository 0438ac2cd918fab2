// Who may reach whom. Every decision is taken between a calling party and a
// target party: endpoints of this account or of others, projects and notice
// topics, resolved from text with the facts the rules read. The rules let
// persons of the account do anything, let agents reach humans with text and
// their own project with anything, and otherwise need a grant, issued by a
// person or standing in the account's own grants file.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/protocol/address.h"
#include "core/protocol/grant.h"

namespace vormel::access_policy {

// ---- Parties ----

struct Self {
  std::string User;
  std::string Box;
};

struct Party {
  std::string Address;  // canonical text of an endpoint; a project or topic as given
  std::string Local;    // shown in refusals and suggested grant lines
  std::string Class;    // "human" or "agent"; empty for projects and topics
  std::string Project;
  bool Foreign = false;
  bool Topic = false;
  // Set on callers by the broker from the connection's identity.
  bool ForeignUID = false;
  bool Approved = false;
  std::string Role;

  protocol::Address addr;  // resolved; empty for projects, topics and foreign callers

  Self SelfOf() const { return {addr.User, addr.Box}; }
  // A human of this account.
  bool IsPerson() const { return Class == "human" && !Foreign && !Topic; }
};

// What the broker knows of one session.
struct SessionFacts {
  std::string Sid;
  bool Agent = false;
  std::string Project;
};
// A session name or id to its facts; may be empty (then sessions resolve
// without facts).
using SessionLookup = std::function<std::optional<SessionFacts>(std::string_view name)>;

// A target named by a request: "project:<id>", an endpoint address, or a
// notice topic ("site.*" and "x.*" included).
errors::Result<Party> Resolve(std::string_view text, std::string_view own_user, std::string_view own_box,
                              const SessionLookup& lookup);
// The caller from its stamp; a stamp that is no canonical address of this
// account's user is a foreign agent. Never fails.
Party FromStamp(std::string_view from, std::string_view klass, std::string_view account_user,
                const SessionLookup& lookup);

// ---- Decisions ----

// Rule names of a decision.
inline constexpr std::string_view kRuleHuman = "human";
inline constexpr std::string_view kRulePublicTopic = "public-topic";
inline constexpr std::string_view kRuleToHuman = "to-human";
inline constexpr std::string_view kRuleOwnProject = "own-project";
inline constexpr std::string_view kRuleGrant = "grant";
inline constexpr std::string_view kRuleStandingGrant = "standing-grant";
inline constexpr std::string_view kRuleApprovedDeviceNotify = "approved-device-notify";
inline constexpr std::string_view kRuleNone = "none";

using Decision = protocol::PolicyCheckResponse;
using Clock = std::function<std::chrono::system_clock::time_point()>;

// May `from` do `kind` to `to`? Grants are searched in the order given.
Decision Decide(std::string_view kind, const std::vector<protocol::Grant>& grants,
                std::chrono::system_clock::time_point now, const Party& from, const Party& to);
// Not revoked, and its until not reached (an until that does not parse is
// expired).
bool IsLive(const protocol::Grant& grant, std::chrono::system_clock::time_point now);
// The refusal sentence for a caller from another local account.
std::string ForeignUIDRefusal(std::string_view kind, const Party& from, const Party& to);
// Whether a grant's agent names the caller (the harness wildcard included).
bool MatchesAgent(const protocol::Grant& grant, const Party& from);

// The project a grant agent belongs to: a harness's project, a loop's name,
// else empty.
std::string AgentProject(std::string_view agent);

}  // namespace vormel::access_policy
