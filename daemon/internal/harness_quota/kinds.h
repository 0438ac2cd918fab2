// The harness kinds an account can run, each with its first quota row: how
// the kind is reached (an ACP agent or a program on a terminal), which
// agent or program, whether its login is known good, and whether a quota
// reader exists for it at all.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/protocol/harness.h"
#include "core/protocol/quota.h"

namespace vormel::harness_quota {

// One row per kind in first-added order: the agents' kinds, then the
// built-in programs "claude" (claude-code) and "grok", then "kimi" when the
// home holds a .kimi-code folder.
std::vector<protocol::HarnessQuota> Kinds(std::string_view name, std::int64_t uid, std::string_view home,
                                          std::string_view path,
                                          const std::function<bool(std::string_view kind)>& hasReader,
                                          const std::vector<protocol::ACPAgent>& agents);

// The first absolute PATH element holding an executable regular file of
// that name (links followed); "" when none.
std::string LookPath(std::string_view program, std::string_view path);

}  // namespace vormel::harness_quota
