// libFuzzer entry for the launch-agent check. Oracles: what passes has a
// launchd label of at most 128 bytes, a clean absolute first argument and the
// Aqua session, and every refusal matches the refusal sentinel.
// Built and run by `make fuzz`; seed corpus: daemon/internal/ext_agent/testdata/fuzz/plist.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/internal/ext_agent/plist.h"

namespace ext_agent = vormel::ext_agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto a = ext_agent::ParsePlist(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!a) {
    if (!vormel::errors::Is(a.error(), ext_agent::ErrRefused)) std::abort();
    return 0;
  }
  if (a->label.empty() || a->label.size() > 128 || a->session_type != "Aqua") std::abort();
  if (a->program_arguments.empty() || a->program_arguments[0].empty() || a->program_arguments[0][0] != '/') {
    std::abort();
  }
  return 0;
}
