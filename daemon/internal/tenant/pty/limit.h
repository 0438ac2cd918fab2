// The live-session limit: how many live sessions and open hosted-harness
// streams an account may hold at once, from the root-owned session-limit
// file, checked before every holder start and every harness stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "daemon/internal/spawn/spawn.h"

namespace vormel::tenant::pty {

inline constexpr std::int64_t kDefaultSessionLimit = 64;

extern const errors::Error ErrLiveSessionCeiling;  // "tenant/pty: live session ceiling reached"
extern const errors::Error ErrAccessLimit;         // "access limit"

// Registers (or replaces) the account's count of open hosted-harness
// streams; an account without one counts 0.
void SetOpenHarnessStreams(std::string_view account, std::function<int()> count);
int openHarnessStreams(std::string_view account);

// The admission check of a new hosted-harness stream.
errors::Status RefuseAboveAccessLimit(std::string_view account);
// The check itself: passes while live sessions (without `exclude`) plus open
// harness streams stay below the limit; 0 is no limit.
errors::Status refuseAtAccessCount(std::string_view account, std::int64_t uid, std::string_view exclude,
                                   const errors::Error& base);
std::string accessCountText(int live, int attaches);

// The live-session count; replaceable for tests.
extern std::function<errors::Result<int>(std::string_view account, std::string_view exclude)> countLiveSessions;

// Dials the socket of a harness record folder (10 s limit).
errors::Result<spawn::Conn> DialHarnessRecord(std::string_view folder);

}  // namespace vormel::tenant::pty
