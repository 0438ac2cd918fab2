// The start-up harness restart sweep of the root parent (one short-lived
// sweep process per account that has a harness folder) and the account
// list of the quota wake loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/os_metrics/os_metrics.h"

namespace vormel::root_serve {

// How long one account's sweep may run.
extern std::chrono::nanoseconds sweepBound;  // 60 s
inline constexpr std::size_t kPasswdReadCap = 1048576;

// One account of the quota wake loop.
struct WakeAccount {
  std::string Name;
  std::string RecordPath;  // its harness-quota.json
};

// The accounts of a passwd file (a file over the cap is cut there).
errors::Result<std::vector<os_metrics::Account>> PasswdAccountsIn(const std::string& path);
// The accounts named by a folder's entries (macOS "/Users").
std::vector<os_metrics::Account> DarwinAccounts(const std::string& folder);
// The accounts of this machine that may have harnesses or quotas.
extern std::function<std::vector<os_metrics::Account>()> candidateAccounts;
// The account's user root holds a real "harness" folder.
bool HasHarnessFolder(std::int64_t uid, std::string_view name, std::string_view home);
std::vector<std::string> ListHarnessTenants();
// The harness-quota.json path when the account's user root exists.
std::optional<std::string> QuotaRecordOf(std::int64_t uid, std::string_view name, std::string_view home);
std::vector<WakeAccount> QuotaAccounts();

// Starts one account's sweep and waits for it (replaceable for tests).
extern std::function<errors::Status(const context::Context& ctx, std::string_view account, std::string_view instance_id,
                                    std::string_view payload, const std::vector<std::string>& args)>
    spawnSweep;

// Sweeps every account of ListHarnessTenants at once, each bounded by
// sweepBound; failures are logged. Returns when all have ended.
void SweepTenants(const context::Context& ctx, std::string_view payload, std::string_view instance_id,
                  std::int64_t start_unix);

}  // namespace vormel::root_serve
