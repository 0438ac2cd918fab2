// The account-name rule that every user of an account name applies.
#pragma once

#include <string_view>

#include "core/errors/errors.h"

namespace vormel::tenant_store {

// 1 to 32 bytes of [A-Za-z0-9_][A-Za-z0-9_.-]*: usable as one folder name
// and never mistaken for an option.
errors::Status ValidateUsername(std::string_view name);

}  // namespace vormel::tenant_store
