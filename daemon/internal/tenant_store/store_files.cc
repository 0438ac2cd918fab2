/*
 * Gives callers per-account locks and reads and whole-file writes of tenant files. AccountMutex
 * hands out one lasting mutex per table and account. ReadTenantFile reads a leaf of an already
 * open folder under the trust-file rules for that account. WriteTenantFile replaces a leaf
 * atomically and hands it to the account.
 */
#include "daemon/internal/tenant_store/store_files.h"

#include <map>
#include <memory>

#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/tenant_auth/tenant_auth.h"
#include "daemon/internal/tenant_store/folders.h"

namespace vormel::tenant_store::internal {

std::mutex& AccountMutex(Table table, std::string_view name) {
  static std::mutex guard;
  static std::map<std::pair<int, std::string>, std::unique_ptr<std::mutex>, std::less<>> table_of;
  std::lock_guard lock(guard);
  // operator[] makes a null unique_ptr for a new key, so the first call for a pair allocates and
  // later calls return the same mutex. Nothing is erased, so the returned reference stays valid.
  auto& slot = table_of[{int(table), std::string(name)}];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

errors::Result<std::string> ReadTenantFile(int dir, std::string_view dir_path, std::string_view leaf,
                                           std::string_view name) {
  const std::string path = std::string(dir_path) + "/" + std::string(leaf);
  return tenant_auth::ReadTrustFileAt(dir, leaf, path, trustedOwners(name));
}

errors::Status WriteTenantFile(int dir, std::string_view dir_path, std::string_view leaf, std::string_view data,
                               std::string_view name) {
  std::string account(name);
  // The name is copied into the lambda, so the callback holds its own string rather than a view of
  // the caller's.
  return atomic_file::WriteAt(dir, dir_path, leaf, data, 0600, [account](int fd) {
    chownFileToTenant(fd, account);
    return errors::Ok();
  });
}

}  // namespace vormel::tenant_store::internal
