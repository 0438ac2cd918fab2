// The one HTTPS client of the channel manifest and the release listing:
// GET only, https only, one deadline per request that covers its redirects,
// which are followed by hand and only to https on the same host.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/errors.h"

namespace vormel::update::http {

struct Response {
  long status = 0;
  // The body of a 200 answer, at most `limit` bytes (cut there); empty for
  // any other status, whose body is never kept.
  std::string body;
  std::string link;  // the Link header, "" when absent
};

inline constexpr std::chrono::seconds kRequestTimeout{15};

// A transport failure (refused redirects included) is Go's
// `Get "URL": cause`.
errors::Result<Response> Get(const context::Context& ctx, const std::string& url, std::string_view accept,
                             std::size_t limit);

// The URL with any password shown as "xxxxx", as error texts name it.
std::string Redacted(std::string_view url);

struct Parts {
  std::string scheme;  // lower case
  std::string host;    // lower case, with ":port" when the URL gives one
};
// The scheme and host of an absolute URL; an error text for anything else.
errors::Result<Parts> Split(std::string_view url);

}  // namespace vormel::update::http
