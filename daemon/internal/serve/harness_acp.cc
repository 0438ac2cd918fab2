/*
 * Turns a harness.start request for the ACP transport into a spawn::HarnessStart. It first finds
 * the client program that the agent will run as its MCP server, then picks the agent from the
 * account's catalog, then refuses a context window for any agent that is not of kind "claude", and
 * only after all three checks fills the start. acpCatalogFor and daemonVormelBin are replaceable
 * globals, and acpRefusalText shapes any failure into reply text.
 */
#include "daemon/internal/serve/harness_acp.h"

#include "core/gofmt/gofmt.h"
#include "core/protocol/address.h"
#include "daemon/internal/ext_registry/ext_registry.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::serve {

const errors::Error ErrNoVormelBinary = errors::New("harness.start: no vormel binary for the acp agent's mcp server");

std::function<std::shared_ptr<acp_discovery::Catalog>(const std::string& account)> acpCatalogFor =
    [](const std::string& account) { return acp_discovery::DefaultRegistry().For(account); };
std::function<std::string()> daemonVormelBin = [] { return ext_registry::VormelBin(); };

errors::Result<std::string> vormelBinaryFor(const context::Context& ctx, const std::string& account) {
  // The account's PATH lookup wins; the daemon's own binary is used only when that lookup finds
  // nothing.
  if (auto p = acpCatalogFor(account)->LookPath(ctx, paths::CurrentNames().Client); p) return *p;
  // An empty path from daemonVormelBin counts as no binary.
  if (std::string p = daemonVormelBin(); !p.empty()) return p;
  return errors::Fail(ErrNoVormelBinary);
}

std::string callerHarnessKind(const context::Context& ctx, const SessionLister& lister, std::string_view caller) {
  auto addr = protocol::ParseAddress(caller);
  // A parse failure, a tag other than "s", or a null lister all give "", which Resolve receives as
  // no preferred kind. For example, caller "s"/"sid-codex" yields "codex" and then codex-acp;
  // "sid-plain" has no harness, so it gets the first usable agent.
  if (!addr || addr->Tag != "s" || !lister) return "";
  auto sessions = lister(ctx);
  // A failed listing also collapses to "" instead of failing the start.
  if (!sessions) return "";
  for (const auto& s : *sessions) {
    if (s.sid == addr->Name) return s.harness;
  }
  return "";
}

errors::Result<protocol::ACPAgent> resolveACPAgent(const context::Context& ctx, const SessionLister& lister,
                                                   const std::string& account, std::string_view caller,
                                                   std::string_view agent) {
  auto catalog = acpCatalogFor(account);
  // An explicit name skips the caller's kind entirely; not-found and unusable errors come from
  // Named.
  if (!agent.empty()) return catalog->Named(ctx, agent);
  return catalog->Resolve(ctx, callerHarnessKind(ctx, lister, caller));
}

errors::Status checkContextAgent(std::int64_t tokens, const protocol::ACPAgent& agent) {
  // Zero means no window was asked for; any other value, negative included, needs a claude agent.
  if (tokens == 0 || agent.kind == "claude") return errors::Ok();
  // The message names the kind, or the name when the kind is empty, as in "not codex" or "not
  // mine".
  return errors::Fail(gofmt::Errorf("harness.start: context window is for the %s agent only, not %s", "claude",
                                    agent.kind.empty() ? agent.name : agent.kind));
}

std::string acpRefusalText(const errors::Error& err) {
  // errors::Is matches through wrapping, and only the bare sentinel text is returned. Wrap("x",
  // WrapSuffix(ErrAgentUnusable, "g: auth-required")) gives "acp agent unusable".
  for (const auto& sentinel : {acp_discovery::ErrAgentNotFound, acp_discovery::ErrAgentUnusable}) {
    if (errors::Is(err, sentinel)) return sentinel.Text();
  }
  return err ? err.Text() : "";
}

errors::Result<spawn::HarnessStart> acpStartFor(const context::Context& ctx, const SessionLister& lister,
                                                const std::string& account, const broker::AttachIdentity& caller,
                                                const protocol::HarnessStartRequest& req) {
  // The binary is resolved before the agent, so a missing binary is the refusal reported even when
  // the agent name is also bad.
  auto bin = vormelBinaryFor(ctx, account);
  if (!bin) return errors::Fail(bin.error());
  // An address with an empty tag counts as no caller, so the catalog gets no kind.
  const std::string from = caller.Stamp.From.Tag.empty() ? "" : caller.Stamp.From.String();
  auto agent = resolveACPAgent(ctx, lister, account, from, req.agent);
  if (!agent) return errors::Fail(agent.error());
  if (auto st = checkContextAgent(req.context_tokens, *agent); !st) return errors::Fail(st.error());
  spawn::HarnessStart start;
  start.Ref = req.harness;
  start.Cwd = req.cwd;
  protocol::EndpointRef by{from, ""};
  // A from that fails Validate leaves StartedBy unset; the test case with no user prints by=-.
  if (!from.empty() && by.Validate()) start.StartedBy = by;
  start.Transport = "acp";
  start.Agent = agent->name;
  start.AgentArgv = agent->argv;
  // Argv and Env stay empty; the test checks this as plain=true.
  start.MCPCommand = *bin;
  start.ContextTokens = req.context_tokens;
  return start;
}

}  // namespace vormel::serve
