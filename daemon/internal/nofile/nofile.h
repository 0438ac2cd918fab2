// The open-file limit of a serving daemon, raised before anything is
// opened so that everything it starts (children, and through them holders)
// inherits room for many sessions.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "core/errors/errors.h"

namespace vormel::nofile {

inline constexpr rlim_t kTarget = 1u << 20;

// The platform's per-process cap, when one is known (none on Linux: the
// hard limit is the cap).
extern std::function<std::optional<rlim_t>()> platform_cap;
// Replaceable limit calls.
extern std::function<int(rlimit*)> get_limit;
extern std::function<int(const rlimit*)> set_limit;

// The smaller of the target and the hard limit, lowered to the platform cap.
rlim_t Grantable(rlim_t target, rlim_t hard);

// Sets the soft limit to what can be granted; returns the new soft limit.
errors::Result<rlim_t> Raise();

}  // namespace vormel::nofile
