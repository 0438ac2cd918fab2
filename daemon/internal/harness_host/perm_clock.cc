// The permission books' second in the `harness-host` mode. Alone in its
// file: a test build of the program defines PermSecond itself, and this
// object is then not linked in.
#include "daemon/internal/harness_host/host.h"

namespace vormel::harness_host {

std::chrono::nanoseconds PermSecond() { return std::chrono::seconds(1); }

}  // namespace vormel::harness_host
