// An account's login shell from the account database, cached per name.
#pragma once

#include <functional>
#include <string>

namespace vormel::login_shell {

// The login shell path of the account, or "" when it cannot be read. Never
// fails; a non-empty answer is remembered for the life of the process.
std::string Of(const std::string& name);

// Replaceable reader of the account database: the raw shell text of an
// account, "" when there is none (by default getpwnam_r).
extern std::function<std::string(const std::string& name)> readAccountShell;

}  // namespace vormel::login_shell
