// A row of the emulator or of the screen model as text, for the terminal
// tests: spacer halves of wide characters skipped, a never-written cell read
// as a space, trailing spaces dropped unless asked to keep them. Header-only:
// its users link the emulator already.
#pragma once

#include <span>
#include <string>

#include "core/screen/model.h"
#include "headless-term/cell.h"

namespace vormel::testsupport {

enum class Trailing { kDrop, kKeep };

inline std::string RowText(std::span<const headlessterm::Cell> cells, Trailing trailing = Trailing::kDrop) {
  std::string s;
  for (const headlessterm::Cell& c : cells)
    if (!c.IsWideSpacer()) headlessterm::AppendUTF8(s, c.Char == 0 ? ' ' : c.Char);
  if (trailing == Trailing::kDrop)
    while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

inline std::string RowText(const screen::Row& row, Trailing trailing = Trailing::kDrop) {
  std::string s;
  for (const screen::Cell& c : row)
    if (!c.WideSpacer) headlessterm::AppendUTF8(s, c.Rune == 0 ? ' ' : c.Rune);
  if (trailing == Trailing::kDrop)
    while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace vormel::testsupport
