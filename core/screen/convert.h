// Conversion of emulator cells to model cells, shared by the model and the
// tee (which compares lines by their converted cells).
#pragma once

#include <span>

#include "core/screen/model.h"
#include "headless-term/cell.h"

namespace vormel::screen {

Color toColor(headlessterm::Color c);
Cell convert(const headlessterm::Cell& c);
// A row of cells as a reader sees it: a wide character that lost one half
// to an overwrite is a blank in its place, so both halves are, and the cells
// after it keep their columns.
Row convertRow(std::span<const headlessterm::Cell> cells);
// The same over n cells read by cell(i), which gives nullptr for a position
// without a cell (a zero cell). one_row: the cells are one screen row, not a
// joined line.
template <class CellAt>
Row convertCells(std::size_t n, CellAt cell, bool one_row = false) {
  Row out(n);
  const headlessterm::Cell* prev = nullptr;
  const headlessterm::Cell* cur = n > 0 ? cell(0) : nullptr;
  for (std::size_t i = 0; i < n; i++) {
    const headlessterm::Cell* next = i + 1 < n ? cell(i + 1) : nullptr;
    if (cur) {
      Cell m = convert(*cur);
      if (cur->IsWideSpacer()) {
        if (!(prev && prev->IsWide() && !prev->IsWideSpacer())) {
          m.Rune = ' ';
          m.WideSpacer = false;
        }
      } else if (cur->IsWide() && !(next && next->IsWideSpacer())) {
        m.Rune = ' ';
      } else if (one_row && m.WideSpacer && i + 1 < n) {
        // A wrap pad stands only in a row's last column; one that a deletion
        // shifted left is an ordinary blank, or the repaint would drop a
        // column.
        m.Rune = ' ';
        m.WideSpacer = false;
      }
      out[i] = m;
    }
    prev = cur;
    cur = next;
  }
  return out;
}
// Same length and every cell converts to an equal model cell.
bool sameLine(std::span<const headlessterm::Cell> a, std::span<const headlessterm::Cell> b);
// Not a wide spacer, rune 0 or space, and no combining marks.
inline bool hasBlankGlyph(const Cell& c) {
  return !c.WideSpacer && (c.Rune == 0 || c.Rune == ' ') && c.Marks.empty();
}

}  // namespace vormel::screen
