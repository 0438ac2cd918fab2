// The root writers of the policy files in the configuration directory: the
// path rule every one of them applies (inside that directory, no symbolic
// link on the way), the rebuilt allow list with one more uid, and the
// `policy allow-uid` verb.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "daemon/internal/cli_help/flags.h"
#include "daemon/internal/offline_verbs/env.h"

namespace vormel::root_policy {

// Nothing when path is a clean absolute path strictly inside the
// configuration directory and no existing element of it below that
// directory is a symbolic link; name (a flag or file name) leads the error.
errors::Status ValidateConfigRootPath(std::string_view name, std::string_view path);

// Adds uid to the allow list at path unless it is listed already (false,
// nothing written). The list is rebuilt (its text, a line feed when the
// last line has none, the uid) and replaced in one rename, mode 0644 and,
// as root, owned by root. A list its reader refuses is left as it is.
errors::Result<bool> AppendAllowUID(const std::string& path, std::int64_t uid);

// The `--allowlist` flag of `policy allow-uid`.
void RegisterPolicyAllowUIDFlags(cli_help::FlagSet& fs);

// `policy` with the words after it.
errors::Status RunPolicy(const offline_verbs::Env& env, const std::vector<std::string>& args);

// The configuration directory the rule holds to (replaceable for tests).
extern std::function<std::string()> configRoot;

}  // namespace vormel::root_policy
