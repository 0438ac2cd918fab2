// Lexical path operations with the semantics of Go's path/filepath on unix
// (the record formats and messages of this system were defined with them),
// plus the directory-listing form of a file mode.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::paths {

// The shortest lexically equivalent path: "" gives ".", "/.." gives "/".
std::string Clean(std::string_view path);
// The non-empty parts joined with "/" and cleaned; "" when every part is empty.
std::string Join(std::initializer_list<std::string_view> parts);
// All but the last element, cleaned ("a" gives ".", "/a" gives "/").
std::string Dir(std::string_view path);
inline bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }
// The path made absolute against the working directory, cleaned.
errors::Result<std::string> Abs(std::string_view path);

// A file mode as a directory listing shows it: type letters (or "-") and
// nine permission letters, e.g. "drwxr-xr-x" or "Dcrw-rw-rw-".
std::string ModeString(mode_t mode);

}  // namespace vormel::paths
