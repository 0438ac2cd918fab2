// libFuzzer entry for the screen model. An input whose first byte is even
// is raw output with resizes: every reading of the model must hold up (the
// sanitizers judge). Odd: the rest picks pieces of a program (text, wide
// characters, pens, moves into wide characters, edits) whose repaint, fed
// into a fresh model, must give the same cells, and with more output after
// it the cells and cursor the raw output gives. Repaints and sunk lines
// encoded from the emulator's cells must equal those of the model cells.
// Built by hand like transcript_fuzz.cc; seeds in testdata/model_fuzz.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/screen/cells_only.h"
#include "core/screen/model.h"

using namespace vormel::screen;

namespace {

std::vector<Row> visibleCells(const Model& m) {
  std::vector<Row> rows = m.Screen();
  for (Row& r : rows) {
    for (Cell& c : r)
      if (c.Rune == 0) c.Rune = ' ';
    while (!r.empty() && (r.back().WideSpacer || r.back() == Cell{' '})) r.pop_back();
  }
  return rows;
}

void readAll(Model& m) {
  auto [cols, rows] = m.Size();
  std::vector<Row> screen = m.Screen();
  if (int(screen.size()) != rows) std::abort();
  for (const Row& r : screen)
    if (int(r.size()) != cols) std::abort();
  for (int r = -1; r <= rows; r++) (void)m.Wrapped(r);
  // Encoded from the emulator's cells, the repaint is that of the model cells.
  CellsOnly cells(m);
  if (Serialize(m, 50) != Serialize(cells, 50) || SerializeJoined(m, 50) != SerializeJoined(cells, 50)) {
    std::fprintf(stderr, "repaint from emulator cells differs\n");
    std::abort();
  }
  (void)PlainText(m);
  (void)dynamic_cast<OwedRowsReader&>(m).OwedRows();
  for (const Row& r : m.Scrollback(50)) (void)EncodeLine(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  int cols = 2 + data[1] % 30, rows = 1 + data[2] % 10;
  std::size_t lines = 0;
  auto m = NewVTWithTranscript(cols, rows, [&](const Line& l) {
    lines++;
    if (EncodeLine(l) != EncodeLine(l.Cells())) {
      std::fprintf(stderr, "sunk line encoded from emulator cells differs\n");
      std::abort();
    }
  });
  if (data[0] % 2 == 0) {
    // 0xFE and two bytes: resize; otherwise runs of bytes up to the next one.
    std::size_t i = 3;
    while (i < size) {
      if (data[i] == 0xFE && i + 2 < size) {
        m->Resize(1 + data[i + 1] % 40, 1 + data[i + 2] % 12);
        readAll(*m);
        i += 3;
        continue;
      }
      std::size_t j = i + 1;  // a 0xFE too near the end is fed as it is
      while (j < size && j - i < 64 && data[j] != 0xFE) j++;
      m->Feed(std::string_view(reinterpret_cast<const char*>(data + i), j - i));
      i = j;
    }
    readAll(*m);
    dynamic_cast<TranscriptFlusher&>(*m).FlushTranscript();
    m->Reset();
    readAll(*m);
    return 0;
  }
  static const char* kPieces[] = {
      "a",        "b",          "xyz",     " ",       "\xe4\xb8\xad",   "\xf0\x9f\x98\x80", "\xe6\x96\x87",
      "\r",       "\r\n",       "\b",      "\t",      "\x1b[C",         "\x1b[D",           "\x1b[2D",
      "\x1b[A",   "\x1b[B",     "\x1b[K",  "\x1b[1K", "\x1b[2X",        "\x1b[@",           "\x1b[P",
      "\x1b[31m", "\x1b[1;44m", "\x1b[7m", "\x1b[0m", "\x1b[38;5;200m", "\x1b[48;2;1;2;3m", "\x1b[4m",
      "\x1b[L",   "\x1b[M",     "\x1b[J",  "\x1b[1J",
  };
  constexpr std::size_t kCount = sizeof(kPieces) / sizeof(kPieces[0]);
  // The pieces before the last eight bytes' are the program before an
  // attach, the rest what it writes after.
  std::string program, after;
  const std::size_t split = size > 11 ? size - 8 : size;
  for (std::size_t i = 3; i < size; i++) {
    std::string& to = i < split ? program : after;
    std::size_t k = data[i] % (kCount + 1);
    if (k == kCount && i + 1 < size) {
      to += "\x1b[" + std::to_string(1 + data[i + 1] % rows) + ";" + std::to_string(1 + data[i + 1] / 8 % cols) + "H";
      i++;
    } else if (k < kCount) {
      to += kPieces[k];
    }
  }
  m->Feed(program);
  auto fresh = NewVT(cols, rows);
  fresh->Feed(Serialize(*m, 0));
  if (visibleCells(*m) != visibleCells(*fresh)) {
    std::fprintf(stderr, "repaint differs at %dx%d\n", cols, rows);
    std::abort();
  }
  // More output after the repaint lands where it lands after the raw bytes:
  // the pending wrap, the pen and the modes carried over.
  for (bool joined : {false, true}) {
    auto painted = NewVT(cols, rows);
    painted->Feed((joined ? SerializeJoined(*m, 0) : Serialize(*m, 0)) + after);
    auto raw = NewVT(cols, rows);
    raw->Feed(program + after);
    if (visibleCells(*raw) != visibleCells(*painted) || raw->Cursor() != painted->Cursor()) {
      std::fprintf(stderr, "output after a repaint differs at %dx%d (joined %d)\n", cols, rows, int(joined));
      std::abort();
    }
  }
  return 0;
}
