// Test builds of vormeld: the permission books' second lasts the
// milliseconds of VORMEL_TEST_PERM_SECOND_MS, so a host's request
// deadlines and poll waits pass in a test's time.
#include <cstdlib>

#include "daemon/internal/harness_host/host.h"

namespace vormel::harness_host {

std::chrono::nanoseconds PermSecond() {
  const char* ms = std::getenv("VORMEL_TEST_PERM_SECOND_MS");
  const int n = ms ? std::atoi(ms) : 0;
  if (n <= 0) return std::chrono::seconds(1);
  return std::chrono::milliseconds(n);
}

}  // namespace vormel::harness_host
