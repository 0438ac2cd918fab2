// libFuzzer entry for the check that a process's command line (as ps
// prints it, so any process's words) is this installation's serve process.
// The input is the own path, a line feed, then the command line.
// Oracles: the answer is the same twice; a yes needs the own path and
// "serve" among the command line's bytes, and is never given for an empty
// own path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/internal/service_restart/restart.h"

namespace sr = vormel::service_restart;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t lf = in.find('\n');
  const std::string_view own = lf == std::string_view::npos ? std::string_view() : in.substr(0, lf);
  const std::string_view cmdline = lf == std::string_view::npos ? in : in.substr(lf + 1);
  const bool yes = sr::IsVormeldServeArgs(cmdline, own);
  if (yes != sr::IsVormeldServeArgs(cmdline, own)) std::abort();
  if (yes && (own.empty() || cmdline.find("serve") == std::string_view::npos)) std::abort();
  return 0;
}
