// libFuzzer entry for the two boot-unit readers: the property list's first
// ProgramArguments string and the systemd unit's first ExecStart word. A
// unit can be an account's own file, so every byte of it is outside input.
// Oracles: a reader gives the same answer twice; the plist reader answers
// only with a ProgramArguments key in the text; what either reader returns
// is never longer than the text it came from (unescaping only shortens).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/internal/running_build/running_build.h"

namespace rb = vormel::running_build;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string plist = rb::VormeldFromPlist(text);
  if (plist != rb::VormeldFromPlist(text)) std::abort();
  if (!plist.empty() && text.find("<key>ProgramArguments</key>") == std::string_view::npos) std::abort();
  if (plist.size() > text.size()) std::abort();
  const std::string first = rb::FirstXMLString(text);
  if (first.size() > text.size()) std::abort();
  const std::string exec = rb::VormeldFromExecStart(text);
  if (exec != rb::VormeldFromExecStart(text)) std::abort();
  if (exec.size() > text.size()) std::abort();
  return 0;
}
