// Text rules shared by the protocol's record validators.
#pragma once

#include <string_view>

namespace vormel::protocol {

// Clean text: valid UTF-8 without C0 controls, DEL or C1 controls.
bool IsCleanText(std::string_view s);

// A record stamp: an RFC 3339 date and time ending in "Z".
bool IsValidStamp(std::string_view s);

}  // namespace vormel::protocol
