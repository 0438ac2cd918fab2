// libFuzzer entry for the transcript: the input is read as lines of text and
// resizes; the transcript, once everything has scrolled off, must hold every
// line exactly once.
// Built by hand with a clang whose standard library has std::expected, from
// the repository root, with the library sources of core/screen,
// headless-term, core/unicode, core/base64 and core/errors:
//   clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     core/screen/transcript_fuzz.cc <library sources> -lfmt -lcrypto -lpng -lz
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/screen/model.h"
#include "headless-term/cell.h"

using namespace vormel::screen;

namespace {

std::string text(const Row& r) {
  std::string s;
  for (const Cell& c : r)
    if (!c.WideSpacer && c.Rune != 0 && c.Rune != ' ') vormel::headlessterm::AppendUTF8(s, c.Rune);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* kWide[] = {"\xe4\xb8\xad", "\xf0\x9f\x98\x80"};
  std::string recorded;
  auto m = NewVTWithTranscript(20, 5, [&](Row r) { recorded += text(r); });
  std::string want;
  int rows = 5;
  // Bytes: 0xF0-0xFF resize (two more bytes: columns, rows), '\n' ends a
  // line, anything else prints one character of the current line.
  for (std::size_t i = 0; i < size; i++) {
    std::uint8_t b = data[i];
    if (b >= 0xF0 && i + 2 < size) {
      int cols = 4 + data[i + 1] % 60;
      rows = 2 + data[i + 2] % 20;
      i += 2;
      m->Resize(cols, rows);
    } else if (b == '\n') {
      m->Feed(".\r\n");
      want += ".";
    } else if (b < 8) {
      m->Feed(kWide[b % 2]);
      want += kWide[b % 2];
    } else {
      char c = "abcdefghijklmnopqrstuvwxyz0123456789"[b % 36];
      m->Feed(std::string(1, c));
      want.push_back(c);
    }
  }
  m->Feed(".\r\n");
  want += ".";
  for (int i = 0; i < rows; i++) m->Feed("\r\n");
  dynamic_cast<TranscriptFlusher*>(m.get())->FlushTranscript();
  if (recorded != want) {
    std::size_t d = 0;
    while (d < recorded.size() && d < want.size() && recorded[d] == want[d]) d++;
    std::size_t from = d < 30 ? 0 : d - 30;
    std::fprintf(stderr, "transcript differs at %zu\n got: %s\nwant: %s\n", d, recorded.substr(from, 60).c_str(),
                 want.substr(from, 60).c_str());
    std::abort();
  }
  return 0;
}
