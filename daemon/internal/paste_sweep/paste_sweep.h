// One pass over an upload tree that removes what pastes and uploads leave
// behind: dated paste folders more than 30 days old, partial uploads and
// their records left for more than 24 hours, and folder-upload staging
// directories left for more than 24 hours. No state: each pass starts from
// the listings. Every folder is entered through descriptors without
// following a link, so a link planted in the tree is never swept through.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/errors/errors.h"

namespace vormel::paste_sweep {

// Runs the three steps (paste dates, parts and records, staging), each
// whatever the others returned; the first error met, in step order.
errors::Status Sweep(std::string_view root, std::chrono::system_clock::time_point now);

// Days since 1970-01-01 of a YYYY-MM-DD calendar date; false when the text
// is not one.
bool ParseDate(std::string_view s, long long* days);

}  // namespace vormel::paste_sweep
