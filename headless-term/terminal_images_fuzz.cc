// libFuzzer entry for the image paths through the terminal: kitty commands,
// chunked transfers, sixel strings, prompt marks, erases, screen switches and
// resizes, fed as output bytes. The in-CI form is the seeded mutation test in
// images_mutation_test.cc. Built and run by `make fuzz`; seed corpus:
// testdata/fuzz/terminal_images.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "headless-term/terminal.h"

using namespace vormel::headlessterm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto sb = std::make_shared<MemoryScrollback>(50);
  auto t = Terminal::New({WithSize(12, 40), WithScrollback(sb), WithReflow(true)});
  t->SetImageMaxMemory(8 << 20);
  t->SetPTYWriter([](std::string_view) {});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Byte 0xFE followed by two bytes resizes; everything else is output.
  std::size_t start = 0;
  for (std::size_t i = 0; i + 2 < in.size(); i++) {
    if (std::uint8_t(in[i]) != 0xFE) continue;
    t->Write(in.substr(start, i - start));
    t->Resize(1 + std::uint8_t(in[i + 1]) % 40, 1 + std::uint8_t(in[i + 2]) % 120);
    start = i + 3;
    i += 2;
  }
  if (start < in.size()) t->Write(in.substr(start));
  auto [row, col] = t->CursorPos();
  if (row < 0 || row >= t->Rows() || col < 0 || col > t->Cols() || sb->Len() > 50 ||
      std::size_t(t->PromptMarkCount()) > kMaxPromptMarks)
    std::abort();
  (void)t->GetLastCommandOutput();
  return 0;
}
