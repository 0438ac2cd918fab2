// Stamping a caller: the terminal it runs in, else its device key, decides
// the address it acts under and whether it counts as a human or an agent.
#include "daemon/internal/broker/stamp.h"
#include "core/protocol/address.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/peer_cred/peer_cred.h"

namespace vormel::broker {

// Only the terminal route depends on this lookup. A failed lookup, or a leader of 0 or 1, leaves
// StampCaller to try the ACP ancestry backend instead.
std::function<errors::Result<pid_t>(pid_t pid)> SessionOfPID = [](pid_t pid) { return peer_cred::SessionOf(pid); };

namespace {

struct Classed {
  std::string cls;
  std::string why;
};

// The rules run in order and the first match wins. From another account: kind "app" is an agent,
// with a reason. Any kind other than a terminal kind (empty, "tui", "stream") is an agent. A
// terminal kind counts as human only with an approved key whose role is not viewer. For example, a
// foreign "tui" with an approved viewer key is an agent and carries a reason. From the same
// account: an unapproved "app" is an agent, and "cli", "mcp" and "agent" are agents. Everything
// else is human.
Classed DeviceClassOf(const Caller& c) {
  const std::string& k = c.Kind;
  bool terminal_kind = k.empty() || k == "tui" || k == "stream";
  if (c.ForeignUID && k == "app") return {std::string(kClassAgent), "app kind from another account"};
  if (c.ForeignUID && !terminal_kind) return {std::string(kClassAgent), ""};
  if (c.ForeignUID) {
    if (c.Approved && c.Role != kRoleViewer) return {std::string(kClassHuman), ""};
    return {std::string(kClassAgent), "terminal kind from another account without an approved key"};
  }
  if (k == "app" && !c.Approved) return {std::string(kClassAgent), "app kind from an unapproved device"};
  if (k == "cli" || k == "mcp" || k == "agent") return {std::string(kClassAgent), ""};
  return {std::string(kClassHuman), ""};
}

}  // namespace

Stamp Broker::StampCaller(const Caller& caller) {
  std::optional<tenant_types::Terminal> term;
  // PIDs 0 and 1 and relayed callers skip the process lookup entirely and take the device-key path
  // below.
  if (caller.HasPeerPID && !caller.Relayed && caller.PeerPID >= 2) {
    if (auto* tb = spawn::As<spawn::TerminalBackend>(hb_)) {
      auto leader = SessionOfPID(caller.PeerPID);
      if (leader && *leader > 1) term = tb->TerminalOf(user_, *leader);
    }
    if (!term) {
      if (auto* ab = spawn::As<spawn::ACPAncestryBackend>(hb_)) term = ab->ACPHarnessOf(user_, caller.PeerPID);
    }
  }
  Stamp s;
  if (term) {
    s.From = protocol::Address{.User = user_, .Box = caller.BoxFP, .Tag = term->Tag, .Name = term->Name};
    // The terminal's own agent flag or a caller kind of "agent" makes it an agent. On this path
    // Why and ForeignUID stay unset.
    s.Class = std::string(term->Agent || caller.Kind == "agent" ? kClassAgent : kClassHuman);
    return s;
  }
  // An invalid label gives an empty name rather than failing the stamp.
  std::string name = protocol::ValidateLabel(caller.Label) ? caller.Label : std::string();
  // Device addresses use tag "d" and carry the key fingerprint, which terminal addresses leave
  // empty.
  s.From = protocol::Address{.User = user_, .Box = caller.BoxFP, .Tag = "d", .Name = name, .FP = caller.FP};
  auto c = DeviceClassOf(caller);
  s.Class = std::move(c.cls);
  s.Why = std::move(c.why);
  s.ForeignUID = caller.ForeignUID;
  return s;
}

}  // namespace vormel::broker
