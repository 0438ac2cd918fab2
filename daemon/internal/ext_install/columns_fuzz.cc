// libFuzzer entry for the listing's column aligner. Oracle: aligning only
// adds spaces, so the output without spaces is the input without spaces and
// unescaped cell ends, with its unescaped form feeds as line feeds.
// Built and run by `make fuzz`; seed corpus: daemon/internal/ext_install/testdata/fuzz/columns.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/internal/ext_install/installer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = vormel::ext_install::AlignColumns(in, 2);
  std::string want;
  bool escaped = false;
  for (char c : in) {
    if (static_cast<unsigned char>(c) == 0xff) escaped = !escaped;
    if (c == ' ') continue;
    if (!escaped && (c == '\t' || c == '\v')) continue;
    want += (!escaped && c == '\f') ? '\n' : c;
  }
  std::string got;
  for (char c : out) {
    if (c != ' ') got += c;
  }
  if (got != want) std::abort();
  return 0;
}
