/*
 * RoleAllows is a fixed table over exact role strings. StateDir joins home, the channel's user and
 * state folder names, and the extension name with single slashes.
 */
#include "core/extension/host.h"

namespace vormel::extension {

bool RoleAllows(std::string_view key_role, std::string_view action_role) {
  if (action_role.empty()) action_role = "owner";
  if (key_role == "owner") return action_role == "owner" || action_role == "viewer";
  if (key_role == "viewer") return action_role == "viewer";
  return false;
}

std::string StateDir(std::string_view home, const channel::Names& names, std::string_view extension) {
  std::string out(home);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  for (std::string_view part : {std::string_view(names.UserDir), std::string_view(names.UserState), extension}) {
    // A slash is added only when out does not already end in one, so home "/" gives "/.vormel",
    // not "//.vormel".
    if (out.empty() || out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

}  // namespace vormel::extension
