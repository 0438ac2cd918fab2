/*
 * Checks an account name in two steps, length first and then the character pattern, and each
 * failure carries its own message with the name quoted.
 */
#include "daemon/internal/tenant_store/username.h"

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"

namespace vormel::tenant_store {

namespace {

bool IsFirst(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

bool IsRest(char c) { return IsFirst(c) || c == '.' || c == '-'; }

}  // namespace

errors::Status ValidateUsername(std::string_view name) {
  if (name.empty() || name.size() > 32) {
    return errors::Fail(
        errors::New(fmt::format("tenant_store: invalid username {}: length must be 1..32", gofmt::Quote(name))));
  }
  // The first byte may not be '.' or '-', so names like "-rf" or ".hidden" fail here even though
  // those bytes are allowed later on.
  bool ok = IsFirst(name[0]);
  for (size_t i = 1; ok && i < name.size(); i++) ok = IsRest(name[i]);
  if (!ok) {
    return errors::Fail(errors::New(
        fmt::format("tenant_store: invalid username {}: must match [A-Za-z0-9_][A-Za-z0-9_.-]*", gofmt::Quote(name))));
  }
  return errors::Ok();
}

}  // namespace vormel::tenant_store
