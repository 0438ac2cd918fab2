// Lookup of one key in a file of "key = value" lines (the configuration
// directory's `config`). The file is read on every call, so an edit takes
// effect at the next lookup.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vormel::kv_config {

// The trimmed value of the first line whose trimmed key equals `key` exactly.
// Blank lines, "#" comments and lines without "=" are skipped. A missing or
// unreadable file, or a line of 64 KiB or more before the match, gives nothing.
std::optional<std::string> Lookup(const std::string& path, std::string_view key);

}  // namespace vormel::kv_config
