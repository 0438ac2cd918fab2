// Tenant folders, their owners and the tenant lock, and the creation of
// folders inside an account's user root or the shared-uploads root.
//
// Root never trusts a path inside an account's tree: it starts from the
// account's home (the default user root) or from "/" (a configured one),
// walks down one element at a time with no-follow opens, creates what is
// missing with mkdirat, hands over only what it created, and keeps the
// descriptor of the folder it reached for every later open in it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/errors/errors.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::tenant_store {

// The account's user root (replaceable for tests; paths::UserRoot by default).
extern std::function<errors::Result<paths::RootResult>(std::string_view name, std::string_view home)> userRoot;

// uid and gid of the account.
errors::Result<std::pair<uid_t, gid_t>> tenantOwner(std::string_view name);
// The account's home folder in clean form; refuses an account without one.
errors::Result<std::string> tenantHome(std::string_view name);
// path lies strictly below base.
bool underDir(std::string_view base, std::string_view path);
// Root, the process's effective uid and the account's uid when it exists.
std::vector<uid_t> trustedOwners(std::string_view name);

// As root, gives the open file or folder to the account; failures ignored.
void chownFileToTenant(int fd, std::string_view name);

// The exclusive lock on the tenant folder's ".lock"; closing drops it.
class TenantLock {
 public:
  TenantLock() = default;
  explicit TenantLock(safe_file::Fd fd) : fd_(std::move(fd)) {}
  void Release() { fd_.Reset(); }

 private:
  safe_file::Fd fd_;
};

errors::Result<TenantLock> lockTenant(std::string_view tenant_dir, std::string_view name);
errors::Result<TenantLock> lockTenantAt(int tenant_fd, std::string_view tenant_dir, std::string_view name);

// Makes sure "tenants" exists and lets accounts through (0711 at least)
// and the tenant folder exists (0700), is a real folder and is trusted.
errors::Status ensureTenantDir(std::string_view tenant_dir, std::string_view name);
// The same, keeping the tenant folder open.
errors::Result<safe_file::Fd> ensureTenantDirFd(std::string_view tenant_dir, std::string_view name);
// Opens an existing tenant folder without creating anything; a missing one
// fails with errors::ErrNotExist in the chain.
errors::Result<safe_file::Fd> openTenantDir(std::string_view tenant_dir, std::string_view name);

errors::Status ensureTenantsRoot(std::string_view tenants_dir, std::string_view name);
// Makes path and its missing parents for the account (mode for each new
// folder); as root through the descriptor walk below its user root.
errors::Status mkdirAllHandOver(std::string_view path, std::string_view name, mode_t mode);
// As root: makes target below base (which is trusted) by the walk.
errors::Status mkdirAllHandOverBelow(std::string_view target, std::string_view name, std::string_view base,
                                     mode_t mode);
// As root, for a user root configured by user-dirs.
errors::Status mkdirUnderConfiguredRoot(std::string_view target, std::string_view name, std::string_view user_root,
                                        mode_t mode);
// As the account: a configured user root's volume must be there.
errors::Status requireMountedRootAsUser(std::string_view path, std::string_view name);
// The account's folder under the shared-uploads root (0755).
errors::Status EnsureSharedSubTree(std::string_view shared_root, std::string_view name);

}  // namespace vormel::tenant_store
