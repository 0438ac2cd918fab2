// Version texts of the release channel.
#pragma once

#include <string>
#include <string_view>

namespace vormel::update {

// The MAJOR.MINOR.PATCH of a version or build stamp, as written: white space
// trimmed, one leading "v" dropped, cut at the first "-"; the first three
// dot-separated fields when each is a decimal number, else "". So
// "v0.4.22.2026.12.10.32c5a9c6" gives "0.4.22" and "dev" gives "".
std::string ParseSemver(std::string_view text);

}  // namespace vormel::update
