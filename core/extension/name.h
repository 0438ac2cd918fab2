// The extension-name rule of the package format. Every reader that names
// extensions (manifests, the machine-wide allow list) checks names here so
// they all agree on what an extension name is.
#pragma once

#include <string_view>

namespace vormel::extension {

// The rule as a regular expression, for messages and documentation.
inline constexpr std::string_view kNamePattern = "^[a-z][a-z0-9-]*$";

// True when the whole text matches kNamePattern: a lower-case ASCII letter,
// then any number of lower-case letters, digits and dashes.
bool IsName(std::string_view name);

}  // namespace vormel::extension
