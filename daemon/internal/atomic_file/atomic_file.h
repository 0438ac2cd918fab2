// Whole-file writes that readers see as either the old content or the new
// one: a temporary file beside the target, flushed, then renamed over it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::atomic_file {

// Runs on the open temporary file after the data is written, before it is
// flushed and renamed (for example to hand the file to an account).
using PrepareFunc = std::function<errors::Status(int fd)>;

// Flushes an open file to stable storage.
using SyncFunc = std::function<errors::Status(int fd)>;

// Writes data to path atomically with the given mode (the umask applies).
errors::Status Write(std::string_view path, std::string_view data, mode_t mode);

// Write with an optional prepare step; its failure aborts the write.
errors::Status WriteWith(std::string_view path, std::string_view data, mode_t mode, const PrepareFunc& prepare);

// The same inside an open folder: the temporary file and the rename are
// relative to dir_fd (never following a link at the temporary name), so a
// folder reached by a checked descriptor walk is not looked up again by
// path. `dir` only names the folder in errors.
errors::Status WriteAt(int dir_fd, std::string_view dir, std::string_view name, std::string_view data, mode_t mode,
                       const PrepareFunc& prepare = nullptr);

// Replaces the process-wide flush of the temporary file and returns the
// previous one. Safe while writers run. An empty function restores fsync.
SyncFunc SetSyncFunc(SyncFunc fn);

// The random source for temporary names (replaceable for tests).
extern std::function<errors::Status(std::span<unsigned char>)> randomBytes;

}  // namespace vormel::atomic_file
