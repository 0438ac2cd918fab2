// Whether root may trust a program file: a file that an unprivileged account
// could replace, or whose path it could redirect, would hand that account
// root.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::root_secure {

// Ok when path names a regular root-owned file writable by nobody else, in
// root-owned directories writable by nobody else, reached only through
// root-owned symbolic links. The error says why not.
errors::Status IsRootSecure(std::string_view path);

// IsRootSecure with the refusal explained for an operator; what describes
// the file (for example "the daemon payload").
errors::Status RequireRootSecureExec(std::string_view what, std::string_view path);

// One element of a path examined without following a final link.
struct LinkInfo {
  uid_t owner = 0;
  std::string target;  // for a link: its target, relative ones made absolute
  bool is_link = false;
};

// One ancestor examined following links.
struct DirInfo {
  bool is_dir = false;
  bool writable = false;  // by group or others
  uid_t owner = 0;
  errors::Error owner_err;
  errors::Error stat_err;
};

// Replaceable inspection steps (by default lstat/readlink and stat).
extern std::function<errors::Result<LinkInfo>(const std::string& path)> inspectLink;
extern std::function<DirInfo(const std::string& path)> inspectDir;

}  // namespace vormel::root_secure
