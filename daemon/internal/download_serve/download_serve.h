// The server side of a download stream: one file, or one folder packed by
// the tenant backend as a tar.gz, from the account's files to the client.
// The client learns what it will get, proceeds from an offset (to resume a
// file) or cancels, and gets the bytes in data frames of at most 1 MiB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/stream.h"
#include "daemon/internal/spawn/spawn.h"

namespace vormel::download_serve {

struct Result {
  std::string sid;
  std::string name;        // the last element of the requested path
  std::int64_t bytes = 0;  // sent in data frames
  bool completed = false;  // the final {ok:true} went out
  errors::Error err;       // the stream broke
};

// Serves one download; backend may be null (downloads unavailable).
Result Serve(const context::Context& ctx, protocol::Reader& in, protocol::Writer& out, std::string_view account,
             spawn::DownloadBackend* backend);

// The last element of a "/"-separated path ("." for an empty one).
std::string BaseName(std::string_view path);

}  // namespace vormel::download_serve
