// The `serve` verb of vormeld: the serving daemon, as the root parent or,
// for an ordinary account with --data-dir, serving in this one process.
#pragma once

#include <string>
#include <vector>

namespace vormeld {

// The exit status: 0 after an orderly stop or a help request, 64 for a
// usage error, 1 for any other failure (printed to standard error).
int RunServe(const std::vector<std::string>& args);

}  // namespace vormeld
