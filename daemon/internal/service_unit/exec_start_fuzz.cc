// libFuzzer entry for the ExecStart reader. Oracles: a value either splits
// or fails with one of the five kinds at an offset inside it; what splits,
// quoted again the renderer's way, splits back to the same words; and a
// unit's lines are each either an argument list or a problem.
// Built and run by `make fuzz`; seed corpus: daemon/internal/service_unit/testdata/fuzz/exec_start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/internal/service_unit/exec_start.h"
#include "daemon/internal/service_unit/render.h"

namespace su = vormel::service_unit;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  auto words = su::SplitExecStart(value);
  if (!words) {
    const vormel::errors::Error& e = words.error();
    bool known = vormel::errors::Is(e, su::ErrUnterminatedQuote) || vormel::errors::Is(e, su::ErrUnsupportedEscape) ||
                 vormel::errors::Is(e, su::ErrTextAfterQuote) || vormel::errors::Is(e, su::ErrUnescapedPercent) ||
                 vormel::errors::Is(e, su::ErrUnescapedDollar);
    if (!known) std::abort();
    std::size_t at = e.Text().rfind(" (byte ");
    if (at == std::string::npos) std::abort();
    std::size_t offset = std::strtoull(e.Text().c_str() + at + 7, nullptr, 10);
    if (offset > size) std::abort();
    if (su::ExecStartReason(e) != e.Text().substr(0, at)) std::abort();
  } else {
    std::string again;
    for (const std::string& w : *words) again += (again.empty() ? "" : " ") + su::SysqEscape(w);
    auto back = su::SplitExecStart(again);
    if (!back || *back != *words) std::abort();
  }
  std::size_t lines = su::ExecStartLines(value).size();
  if (su::ExecStartArgvs(value).size() + su::ExecStartProblems(value).size() != lines) std::abort();
  return 0;
}
