// File helpers of the agent-state records in a session folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vormel::broker {

// dir + "/" + name.
std::string InDir(std::string_view dir, std::string_view name);
// A small record file; nothing when it is missing, no regular file (a FIFO
// planted there cannot hold the reader) or larger than 64 KiB.
std::optional<std::string> ReadSmallFile(const std::string& path);

}  // namespace vormel::broker
