// Preparing an ACP harness start: the agent program from the account's
// catalog (by name, or by the kind of agent the caller itself is), the
// client command line handed to the agent as its MCP server, and the rule
// that only the Claude agent takes a context window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/harness.h"
#include "core/protocol/session_records.h"
#include "daemon/internal/acp_discovery/catalog.h"
#include "daemon/internal/broker/identity.h"
#include "daemon/internal/spawn/spawn.h"

namespace vormel::serve {

// "harness.start: no vormel binary for the acp agent's mcp server"
extern const errors::Error ErrNoVormelBinary;

// The account's sessions (the broker's List).
using SessionLister = std::function<errors::Result<std::vector<protocol::SessionInfo>>(const context::Context&)>;

// Where the catalogs and the daemon's own client program come from;
// replaceable for tests.
extern std::function<std::shared_ptr<acp_discovery::Catalog>(const std::string& account)> acpCatalogFor;
extern std::function<std::string()> daemonVormelBin;

// The start request of an ACP harness; empty on error.
errors::Result<spawn::HarnessStart> acpStartFor(const context::Context& ctx, const SessionLister& lister,
                                                const std::string& account, const broker::AttachIdentity& caller,
                                                const protocol::HarnessStartRequest& req);
// The client program on the account's login PATH, else on the daemon's.
errors::Result<std::string> vormelBinaryFor(const context::Context& ctx, const std::string& account);
errors::Result<protocol::ACPAgent> resolveACPAgent(const context::Context& ctx, const SessionLister& lister,
                                                   const std::string& account, std::string_view caller,
                                                   std::string_view agent);
// The agent kind a terminal-session caller reports, else "".
std::string callerHarnessKind(const context::Context& ctx, const SessionLister& lister, std::string_view caller);
errors::Status checkContextAgent(std::int64_t tokens, const protocol::ACPAgent& agent);
// The reply text of a failed ACP start: a catalog refusal's bare text, else
// the error's full text.
std::string acpRefusalText(const errors::Error& err);

}  // namespace vormel::serve
