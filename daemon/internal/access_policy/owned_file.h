// The owned-file read: how a small file of an account is read when nobody
// but the account may have written it. The file is reached through its
// folder, which must belong to the account or to root and be writable by
// nobody else; neither is followed when it is a link; the file must be a
// regular file of the account without group or other permission bits, and
// within a size cap. Every reader of such a file uses this one rule.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::access_policy {

struct OwnedContent {
  std::string data;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
};

// The file's content and modification time. A missing file keeps the
// does-not-exist cause in the chain.
errors::Result<OwnedContent> ReadOwned(std::string_view path, std::int64_t uid, std::size_t max);

// Checks an open descriptor: a folder (owned by uid or root) or a regular
// file (owned by uid), with none of the forbidden permission bits.
errors::Status CheckOwned(int fd, std::int64_t uid, mode_t forbidden, bool directory);

}  // namespace vormel::access_policy
