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
// Same length and every cell converts to an equal model cell.
bool sameLine(std::span<const headlessterm::Cell> a, std::span<const headlessterm::Cell> b);
// Not a wide spacer, rune 0 or space, and no combining marks.
inline bool hasBlankGlyph(const Cell& c) {
  return !c.WideSpacer && (c.Rune == 0 || c.Rune == ' ') && c.Marks.empty();
}

}  // namespace vormel::screen
