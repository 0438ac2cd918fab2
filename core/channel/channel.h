// Release channels: every program is built for exactly one.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::channel {

using Channel = std::string;

inline constexpr std::string_view kProduction = "production";
inline constexpr std::string_view kBeta = "beta";

// Accepts "production" and "beta" exactly.
errors::Result<Channel> Parse(std::string_view word);

}  // namespace vormel::channel
