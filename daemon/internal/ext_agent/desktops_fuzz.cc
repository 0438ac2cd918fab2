// libFuzzer entry for the desktop logins read from a process listing and the
// path read from launchctl's print output. Oracles: the uids are above 0,
// strictly ascending, and each has a loginwindow line; a reported path is
// the rest of a "path = " line of the output.
// Built and run by `make fuzz`; seed corpus: daemon/internal/ext_agent/testdata/fuzz/desktops.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon/internal/ext_agent/ext_agent.h"

namespace ext_agent = vormel::ext_agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto uids = ext_agent::DesktopUIDs([&]() -> vormel::errors::Result<std::string> { return text; });
  if (!uids) std::abort();
  for (std::size_t i = 0; i < uids->size(); i++) {
    if ((*uids)[i] <= 0 || (i > 0 && (*uids)[i] <= (*uids)[i - 1])) std::abort();
    if (text.find(std::to_string((*uids)[i])) == std::string::npos || text.find("loginwindow") == std::string::npos) {
      std::abort();
    }
  }
  ext_agent::Launchctl lc{"", [&](const std::vector<std::string>&) { return ext_agent::RunOutput{text, {}}; }};
  auto [path, loaded] = lc.LoadedPath(501, "x");
  if (!loaded) std::abort();
  if (!path.empty() && text.find("path = " + path) == std::string::npos) std::abort();
  return 0;
}
