// Small file helpers with the error texts of Go's os package, shared by the
// record files of a session folder and an account folder.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::tenant_types {

// The whole record file, read root-safely: a link at the last element, a
// FIFO, a device, a file with several links or one past
// safe_file::kRecordMax is refused with an error naming the file. "open
// <path>: ..." and "read <path>: ..." failures wrap the errno, so
// errors::ErrNotExist matches a missing file.
errors::Result<std::string> ReadFile(std::string_view path);

// os.MkdirAll: an existing directory is success; an existing non-directory
// fails with "mkdir <path>: not a directory".
errors::Status MkdirAll(std::string_view path, mode_t mode);

// The folder part of a path (Go's filepath.Dir).
std::string ParentDir(std::string_view path);

}  // namespace vormel::tenant_types
