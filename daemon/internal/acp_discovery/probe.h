// Checks that an ACP agent program really works for harnesses: it answers
// initialize and opens a session when handed an MCP server. Also the short
// JSON-RPC conversation the probe shares with other asks, and the
// `--version` query.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/quota.h"
#include "daemon/internal/acp_discovery/account_child.h"

namespace vormel::acp_discovery {

// "no answer within the probe timeout"
extern const errors::Error ErrNoAnswer;

// How long a `--version` run may take; a package setting so tests on a loaded
// machine can give a slow interpreter's start more time.
inline std::chrono::nanoseconds versionLimit = std::chrono::seconds(2);
inline constexpr std::size_t kMaxVersion = 64;

// The outcome of one probe; a probe never fails, it reports.
struct Probed {
  json::Int ProtocolVersion = 0;
  bool LoadSession = false;
  bool SupportsMCPServers = false;
  bool Quota = false;
  std::string Version;
  bool Usable = false;
  std::string Reason;  // "", "probe-failed", "auth-required", "no-mcp-servers"
  std::string Err;
};

// argv[0] is the agent's absolute path; timeout bounds the whole
// conversation.
Probed Probe(const context::Context& ctx, const Account& account, const std::vector<std::string>& argv,
             std::chrono::nanoseconds timeout);

// Starts the agent once and asks it for its usage quota with the private
// `_vormel/quota` request, after initialize. The deadline is the context's,
// or 10 s from now without one; the agent is stopped before returning.
errors::Result<protocol::HarnessQuota> AskQuota(const context::Context& ctx, const Account& account,
                                                const std::vector<std::string>& argv);

// The first non-empty cleaned line that `path --version` prints within 2 s;
// empty when there is none.
std::string versionFlag(const context::Context& ctx, const Account& account, const std::string& path);

// Printable runes only (no U+FFFD), at most 64 bytes, trimmed.
std::string cleanVersion(std::string_view text);

namespace internal {

// A failed call: the error, and the JSON-RPC error code when the agent
// answered with an error.
struct callError {
  errors::Error err;
  std::optional<json::Int> code;
};

// What one line from the agent means to the call waiting on id: nothing
// (a blank line, a notification, a request, another id), its result's raw
// text ("null" when absent), or the failure it reports.
std::optional<std::expected<std::string, callError>> readReply(std::string_view line, json::Int id);

// One agent child under one absolute deadline.
class conversation {
 public:
  conversation(childProcess& child, context::Clock::time_point deadline, std::chrono::nanoseconds timeout)
      : child_(child), deadline_(deadline), timeout_(timeout) {}
  // The raw result of the reply to this id.
  std::expected<std::string, callError> call(const context::Context& ctx, json::Int id, std::string_view method,
                                             std::string_view params);

 private:
  childProcess& child_;
  context::Clock::time_point deadline_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace internal

}  // namespace vormel::acp_discovery
