// Two rules the extension host applies to an installed copy: which key
// roles may run an action, and where an extension's private state lives.
#pragma once

#include <string>
#include <string_view>

#include "core/channel/channel.h"

namespace vormel::extension {

// Whether a key of key_role may run an action of action_role (empty counts
// as "owner"): an owner key runs owner and viewer actions, a viewer key
// viewer actions only, any other role none.
bool RoleAllows(std::string_view key_role, std::string_view action_role);

// <home>/<UserDir>/<UserState>/<extension>: the folder of the extension's
// state store, shared by its commands, hooks and actions.
std::string StateDir(std::string_view home, const channel::Names& names, std::string_view extension);

}  // namespace vormel::extension
