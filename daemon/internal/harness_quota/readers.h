// The built-in quota readers: Claude Code (its usage report over one
// stream-JSON control request), Grok (the credits line of its own log) and
// Kimi (its coding API's usage answer), and the window form they share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/gotime/gotime.h"
#include "core/protocol/quota.h"
#include "daemon/internal/acp_discovery/account_child.h"

namespace vormel::harness_quota {

using Account = acp_discovery::Account;
// Gets a context ending at the reader's time-out, the account facts and the
// listed row (measured_at: the last good reading, or empty); returns a full
// row whose state is set. Source "unchanged" keeps the stored row.
using Reader = std::function<protocol::HarnessQuota(const context::Context& ctx, const Account& account,
                                                    const protocol::HarnessQuota& row)>;

// One usage window before it becomes a protocol row.
struct window {
  std::string Kind;
  std::string Name;
  double Percent = 0;
  std::string Severity;
  std::optional<gotime::Time> ResetsAt;
  std::string LockedReason;
  std::optional<bool> Active;
};

std::vector<protocol::QuotaWindow> toProtocol(const std::vector<window>& windows);
// At most 300 runes, unprintable ones as spaces, trimmed.
std::string printable(std::string_view text);
// RFC 3339 (fraction optional), else a zone-less date and time as UTC.
errors::Result<gotime::Time> ParseStamp(std::string_view text);

// ---- Claude Code ----
protocol::HarnessQuota ReadClaudeCode(const context::Context& ctx, const Account& account,
                                      const protocol::HarnessQuota& row);
// The answer of the usage request (the inner payload of a success).
protocol::HarnessQuota parseUsage(std::string_view payload);
std::optional<std::vector<window>> parseRateLimits(std::string_view rate_limits);

// ---- Grok ----
struct GrokLine {
  gotime::Time At;
  std::string Plan;
  std::optional<gotime::Time> ResetsAt;
  double Used = 0;
  double Cap = 0;
  bool OnDemand = false;
};
protocol::HarnessQuota ReadGrok(const context::Context& ctx, const Account& account, const protocol::HarnessQuota& row);
// The newest usable credits line after since (any when since is zero) in
// the last MiB of the log.
std::optional<GrokLine> NewestGrokLine(const std::string& path, const gotime::Time& since);

// ---- Kimi ----
inline constexpr std::string_view kKimiBase = "https://api.kimi.com/coding";
struct Kimi {
  std::string Base = std::string(kKimiBase);
  // Test-only: the CA file the client trusts instead of the system's.
  std::string CAFile;
  protocol::HarnessQuota Read(const context::Context& ctx, const Account& account,
                              const protocol::HarnessQuota& row) const;
};
std::optional<std::vector<window>> KimiWindows(std::string_view body);

}  // namespace vormel::harness_quota
