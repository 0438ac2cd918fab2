// Who an account is: ids, groups, home and shell, resolved from the account
// database and checked against the tenant policy; and the check of a shell
// that a client asks for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::tenant::account {

// An account as the account database and the policy see it; never changed
// after it is made.
struct ResolvedUser {
  std::string Username;
  int64_t UID = 0;
  int64_t GID = 0;
  std::vector<uint32_t> Groups;  // supplementary ids, at most kMaxGroups
  std::string Home;              // as the database gives it; see TenantHome
  std::string Shell;             // never empty
};

// The most supplementary groups a process started for an account carries.
inline constexpr size_t kMaxGroups = 16;

extern const errors::Error ErrShellNotAbsolute;
extern const errors::Error ErrShellNotExecutable;
extern const errors::Error ErrShellNotListed;

// Resolves an account that may be a tenant; the first failing step ends it.
errors::Result<ResolvedUser> ResolveUser(std::string_view name);
// ResolveUser for the account this process runs as (its effective uid).
errors::Result<ResolvedUser> RequireOwnUID(std::string_view name);
// The home directory when it is absolute.
errors::Result<std::string> TenantHome(const ResolvedUser& user);
// The first kMaxGroups entries.
std::vector<uint32_t> CapGroups(std::vector<uint32_t> groups);
// Refuses a requested shell that is not a clean absolute path to an
// executable file listed in /etc/shells.
errors::Status ValidateRequestedShell(std::string_view path);

// One account-database entry, ids as the database spells them.
struct AccountRecord {
  std::string Username;
  std::string Uid;
  std::string Gid;
  std::string HomeDir;
};

// Replaceable operating-system steps.
extern std::function<errors::Result<AccountRecord>(const std::string& name)> lookupAccount;
// The account's group ids, its primary group included (by default
// getgrouplist).
extern std::function<errors::Result<std::vector<std::string>>(const AccountRecord&)> groupIDs;
extern std::function<std::string(const AccountRecord&)> loginShellOf;
extern std::function<int64_t()> effectiveUID;
// True when path names something (links followed) that is not a directory.
extern std::function<bool(const std::string& path)> existsNotDir;
// The whole text of /etc/shells.
extern std::function<errors::Result<std::string>()> readShells;

}  // namespace vormel::tenant::account
