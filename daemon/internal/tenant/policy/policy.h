// The operator's root-owned policy files in the configuration directory:
// who may be a tenant, who may have a per-account child, session, harness and
// message limits, and which machine-wide extensions each uid may use.
//
// Every question reads its file afresh, so an edit counts at the next
// decision. A file counts only when root owns it and neither group nor others
// may write it. Access questions fail closed; limit questions fall back to
// built-in values and hand the error back beside them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::tenant::policy {

// Uids below this are system accounts and need listing to become tenants:
// macOS numbers ordinary accounts from 500, Debian from 1000 (UID_MIN), and
// Debian's 500-999 are system accounts.
#ifdef __APPLE__
inline constexpr int64_t kSystemUIDFloor = 500;
#else
inline constexpr int64_t kSystemUIDFloor = 1000;
#endif
inline constexpr int64_t kLimitCeiling = 100000;
inline constexpr int64_t kUIDCeiling = 2147483647;
inline constexpr int64_t kBuiltInLimit = 64;

extern const errors::Error ErrCallerNotAuthorized;     // "tenant/policy: caller not authorized"
extern const errors::Error ErrAllowlistPerms;          // "...: allowlist file is not root-owned + non-writable"
extern const errors::Error ErrExtensionsAllowRefused;  // "tenant/policy: extensions-allow refused"
extern const errors::Error ErrPolicyUndecided;         // the file could not be read, no decision was made

// The six policy files. Production's paths until SetChannelRoot runs.
struct Files {
  std::string spawn_allow;
  std::string spawn_allow_system_uids;
  std::string session_limit;
  std::string harness_limit;
  std::string message_limit;
  std::string extensions_allow;
};

// Points the six files at this directory; called once at start, before other
// threads ask.
void SetChannelRoot(std::string_view dir);
const Files& CurrentFiles();

// An answer that may carry the reason it could not be a plain yes or no.
struct Verdict {
  bool allowed = false;
  errors::Error err;
};

// ---- Tenants and children ----

bool IsSystemUID(int64_t uid);
// Nothing for an ordinary uid (no file is read); a system uid needs a line
// in spawn-allow-system-uids.
errors::Status AuthorizeTenantUID(int64_t uid, std::string_view name);
Verdict SystemUIDVerdictAt(const std::string& path, int64_t uid);
bool SystemUIDPermittedAt(const std::string& path, int64_t uid);
// An absent spawn-allow lets everyone have a child, provided the nearest
// existing directory above it is trusted.
Verdict SpawnAllowVerdict(const std::string& path, int64_t uid);
bool SpawnAllowPermits(const std::string& path, int64_t uid);

// The uids of an allow list (spawn-allow, spawn-allow-system-uids).
errors::Result<std::vector<int64_t>> LoadAllowlist(const std::string& path);
// Nothing when the uid is listed, else ErrCallerNotAuthorized with the uid.
errors::Status CheckAllowlist(const std::vector<int64_t>& uids, int64_t uid);
// Whether the nearest existing directory above the file may be trusted.
errors::Status ValidateAllowlistDir(const std::string& path);
// ErrAllowlistPerms with the problem when the owner is not root or the mode
// lets group or others write.
errors::Status ValidateAllowlistPerms(int64_t owner, mode_t mode);

// ---- Limits ----

struct LimitAnswer {
  int64_t limit = kBuiltInLimit;
  std::string source;  // "built-in default", "default line" or "uid %d line"
  std::string path;
  errors::Error err;  // set when the file is unusable; the built-in applies
};

// 0 means no limit; callers still apply `limit` when `err` is set.
LimitAnswer SessionLimitFor(int64_t uid);
LimitAnswer HarnessLimitFor(int64_t uid);
LimitAnswer SessionLimitAt(const std::string& path, int64_t uid);
LimitAnswer HarnessLimitAt(const std::string& path, int64_t uid);

struct MessageLimits {
  int64_t InboxMessages = 0;
  int64_t InboxBytes = 0;
  int64_t PerMinute = 0;
  int64_t PerHour = 0;
  int64_t HistoryDays = 0;
  std::string Source;
  std::string Path;
  errors::Error Err;  // when set, the five limits are the built-ins
};

MessageLimits BuiltInMessageLimits();
// uid -1 stands for an account that could not be resolved: only default
// lines apply.
MessageLimits MessageLimitsFor(int64_t uid);
MessageLimits MessageLimitsAt(const std::string& path, int64_t uid);

// ---- Extensions ----

struct AllowEntry {
  std::string Name;
  int64_t UID = 0;
};

// The entries of extensions-allow (possibly none).
errors::Result<std::vector<AllowEntry>> LoadExtensionsAllow(const std::string& path);
// Never for uid 0 or below; an absent file enables nothing.
Verdict ExtensionsAllowAt(const std::string& path, std::string_view name, int64_t uid);

}  // namespace vormel::tenant::policy
