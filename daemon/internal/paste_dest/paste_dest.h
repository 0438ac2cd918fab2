// Destinations of files a client pastes into a session: relative paths that
// always begin with the folder ".tmp", either .tmp/<date>/paste-<name> or
// .tmp/<folder>/<date>/<file>.
#pragma once

#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::paste_dest {

// Checks the destination's shape; the first failing segment is named in the
// error.
errors::Status Valid(std::string_view dest);

// Whether name is a folder segment of the .tmp/<folder>/<date>/<file> form:
// a lower-case letter, then up to 31 lower-case letters, digits or dashes.
bool IsFolderName(std::string_view name);

// Shape rules shared by the names of uploads: YYYY-MM-DD by shape only (any
// ASCII digits pass), and a text made only of A-Z a-z 0-9 . _ - (the empty
// text passes).
bool IsDate(std::string_view s);
bool AllNameChars(std::string_view s);
// The parts of a path between its "/" separators, empty ones included.
std::vector<std::string_view> Segments(std::string_view s);

// The rules every way of dropping a file into the account's upload tree
// applies to its destination name: 1 to 255 bytes; then a paste destination
// (".tmp/..."), a dated upload ("uploads/<date>/<name>") or a bare file
// name. Error texts begin with prefix and ": ".
errors::Status ValidateUploadDest(std::string_view prefix, std::string_view name);

}  // namespace vormel::paste_dest
