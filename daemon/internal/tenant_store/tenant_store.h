// An account's folder in the data directory's "tenants" folder: the path
// builder every user of that folder relies on, and the account's own name
// for the box ("box_name"), written under the tenant lock that the command
// line, the guard and the daemon share.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "daemon/internal/tenant_store/folders.h"
#include "daemon/internal/tenant_store/keys.h"
#include "daemon/internal/tenant_store/pending.h"
#include "daemon/internal/tenant_store/username.h"

namespace vormel::tenant_store {

// "tenant_store: box name record needs a valid fp and name"
extern const errors::Error ErrBadBoxName;

// data_dir/tenants/<name>/<parts...>, cleaned; refuses a relative data
// directory, a bad account name and parts that climb out of "tenants".
errors::Result<std::string> TenantPath(std::string_view data_dir, std::string_view name,
                                       std::initializer_list<std::string_view> parts = {});

struct BoxName {
  std::string fp;
  std::string name;
};
// The account's box name, or two empty values on any failure.
BoxName ReadBoxName(std::string_view data_dir, std::string_view name);
errors::Status WriteBoxName(std::string_view data_dir, std::string_view name, std::string_view fp,
                            std::string_view box_name);

}  // namespace vormel::tenant_store
