// Shared by the key file and the knock queue: per-account mutexes, and
// reads and whole-file writes of a tenant file inside the open folder.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::tenant_store::internal {

enum class Table { kTrust, kPending };
// One mutex per account and table, made on first use and kept.
std::mutex& AccountMutex(Table table, std::string_view name);

// The file `leaf` in the open tenant folder, read by the trust-file rules
// (no link, no FIFO, one link, owner and mode, size cap). A missing file
// keeps ErrNotExist in the chain.
errors::Result<std::string> ReadTenantFile(int dir, std::string_view dir_path, std::string_view leaf,
                                           std::string_view name);
// Written whole (mode 0600), handed to the account first when root.
errors::Status WriteTenantFile(int dir, std::string_view dir_path, std::string_view leaf, std::string_view data,
                               std::string_view name);

}  // namespace vormel::tenant_store::internal
