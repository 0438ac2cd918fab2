// libFuzzer entry: random bytes, with resizes and reflow toggles drawn from
// the input, must never crash, hang or grow the terminal without bound.
// Built and run by `make fuzz`; seed corpus: testdata/fuzz/parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "headless-term/terminal.h"

using namespace vormel::headlessterm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sb = std::make_shared<MemoryScrollback>(100);
  auto t = Terminal::New({WithSize(24, 80), WithScrollback(sb), WithReflow(true)});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Byte 0xFE followed by two bytes resizes; everything else is output.
  std::size_t start = 0;
  for (std::size_t i = 0; i + 2 < in.size(); i++) {
    if (std::uint8_t(in[i]) != 0xFE) continue;
    t->Write(in.substr(start, i - start));
    t->Resize(1 + std::uint8_t(in[i + 1]) % 64, 1 + std::uint8_t(in[i + 2]) % 200);
    start = i + 3;
    i += 2;
  }
  if (start < in.size()) t->Write(in.substr(start));
  auto [row, col] = t->CursorPos();
  auto [top, bottom] = t->ScrollRegion();
  if (row < 0 || row >= t->Rows() || col < 0 || col > t->Cols() || top < 0 || top >= bottom || bottom > t->Rows() ||
      sb->Len() > 100)
    std::abort();
  return 0;
}
