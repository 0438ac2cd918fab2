// Support for the installer's tests and benchmarks, without gtest: the
// version the installer runs as, a trust set for every scope, incompressible
// bytes, and a box package's catalog entry.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "core/extension/verify.h"
#include "daemon/internal/ext_install/installer.h"

namespace vormel::ext_install::testing {

// The version the tests' installer runs as.
inline constexpr const char* kVormeldVersion = "v0.4.22.2026.12.10.32c5a9c6";

// Trusts the one set given, whatever the scope and account.
inline decltype(Installer::trust_for) TrustOnly(extension::Trust trust) {
  return [trust = std::move(trust)](std::string_view,
                                    const ext_registry::Account&) -> errors::Result<extension::Trust> { return trust; };
}

// n bytes from rng, which no zip can shrink.
inline std::string RandomBytes(std::size_t n, std::mt19937_64& rng) {
  std::string body(n, '\0');
  for (std::size_t j = 0; j + 8 <= body.size(); j += 8) {
    std::uint64_t v = rng();
    std::memcpy(body.data() + j, &v, 8);
  }
  return body;
}

// The catalog entry of a box package carries its api level and daemon
// minimum, as the catalog's would.
inline extension::Input AsBoxEntry(extension::Input in) {
  in.entry.api = 1;
  in.entry.min_vormeld = "0.4.0";
  return in;
}

}  // namespace vormel::ext_install::testing
