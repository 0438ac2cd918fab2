// Helpers shared by the registry's reading, writing and checking.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/extension/registry.h"

namespace vormel::extension {

// A kept zip is at most a download's size; the cap bounds what a reader of
// a damaged registry holds.
inline constexpr std::size_t kMaxKeptBytes = std::size_t(256) << 20;

// The trust rule on facts already taken (lstat).
errors::Status CheckStat(const Registry& reg, const std::string& path, const struct stat& st, bool want_dir);
// The trust rule for a file, then an open of that very file (no link
// followed, no FIFO waited on); the caller closes it. opened, when given,
// gets the open file's facts.
errors::Result<int> OpenChecked(const Registry& reg, const std::string& path, struct stat* opened = nullptr);
// The same on facts the caller's own lstat of path just took (a walk that
// has them already need not take them again).
errors::Result<int> OpenCheckedFrom(const Registry& reg, const std::string& path, const struct stat& before,
                                    struct stat* opened = nullptr);

namespace registry_detail {

// A VerifyError as an error value.
errors::Error At(std::string_view file, std::string_view step, errors::Error err);
// {path, "registry", "op path: <errno>"} from errno.
errors::Error Sys(std::string_view op, const std::string& path);
// "<sentinel>: rest", wrapping the sentinel.
errors::Error Wrapped(const errors::Error& sentinel, std::string_view rest);
// "<sentinel>: <cause>", wrapping both.
errors::Error Joined(const errors::Error& sentinel, const errors::Error& cause);
errors::Status FsyncDir(const std::string& path);
// Removes a tree without following any link in it.
errors::Status RemoveAll(const std::string& path);
// 16 lower-case hex digits from the registry's random source.
errors::Result<std::string> RandomHex();

}  // namespace registry_detail
}  // namespace vormel::extension
