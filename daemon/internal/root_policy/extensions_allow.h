// The only writer of the extensions-allow file: which account may use which
// machine copy of an extension, one "name uid" line each. Every change is a
// rewrite from the parsed entries, renamed over the file in one step.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "daemon/internal/tenant/policy/policy.h"

namespace vormel::root_policy {

// The entries of the file at path as a root write may replace them: the
// path must pass the configuration-root rule, its folder must be trusted
// and the file no link. An absent file is an empty list.
errors::Result<std::vector<tenant::policy::AllowEntry>> ReadAllowForWrite(const std::string& path);

// Adds (enable) or drops every line of (name, uid). Nothing is written and
// false returned when the file already says so; a name or uid the reader
// would refuse is refused before anything is written.
errors::Result<bool> WriteExtensionAllow(const std::string& path, std::string_view name, std::int64_t uid, bool enable);

// Drops the lines of every uid for name; writes nothing when there are none.
errors::Status DropExtensionAllow(const std::string& path, std::string_view name);

// Writes entries as the whole file: a fresh temporary file beside it, mode
// 0644, flushed, then renamed over path.
errors::Status ReplaceAllowFile(const std::string& path, const std::vector<tenant::policy::AllowEntry>& entries);

}  // namespace vormel::root_policy
