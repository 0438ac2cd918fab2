// A test build's release settings: the stand-in for the configured ones, so
// a built program can be pointed at a loopback release server. Linked only
// into test builds, never into an installed program.
#include <cstdlib>

#include "core/update/settings.h"

namespace vormel::update {
namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace
std::string downloads_base = Env("VORMEL_TEST_DOWNLOADS_BASE");
std::string release_listing_base = Env("VORMEL_TEST_RELEASE_LISTING_BASE");
std::string release_repo = Env("VORMEL_TEST_RELEASE_REPO");
std::string release_base = Env("VORMEL_TEST_RELEASE_BASE");
std::string release_public_key = Env("VORMEL_TEST_RELEASE_KEY");
std::string ca_file = Env("VORMEL_TEST_CA_FILE");
}  // namespace vormel::update
