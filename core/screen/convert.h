// Conversion of emulator cells to model cells, shared by the model and the
// tee (which compares lines by their converted cells).
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "core/screen/model.h"
#include "headless-term/cell.h"

namespace vormel::screen {

Color toColor(headlessterm::Color c);
Cell convert(const headlessterm::Cell& c);

// The colours and attributes of converted cells, worked out once per run of
// cells with the same emulator pen rather than cell by cell.
class PenConverter {
 public:
  struct Pen {
    Color FG, BG;
    screen::Attrs Attrs;
    bool operator==(const Pen&) const = default;
  };
  // Returned by value: the caller's byte stores cannot alias the cache.
  Pen Of(const headlessterm::Cell& c) {
    const headlessterm::CellFlags flags = c.Flags & kPenFlags;
    if (!primed_ || c.Fg != fg_ || c.Bg != bg_ || flags != flags_ || c.UnderlineColor != ul_) {
      primed_ = true;
      fg_ = c.Fg;
      bg_ = c.Bg;
      ul_ = c.UnderlineColor;
      flags_ = flags;
      pen_ = Pen{toColor(c.Fg), toColor(c.Bg), convertAttrs(flags, c.UnderlineColor)};
    }
    return pen_;
  }
  static Attrs convertAttrs(headlessterm::CellFlags f, headlessterm::Color underline);
  // Cells that agree in colours and pen flags have the same pen.
  static bool SamePen(const headlessterm::Cell& a, const headlessterm::Cell& b) {
    return a.Fg == b.Fg && a.Bg == b.Bg && ((a.Flags ^ b.Flags) & kPenFlags) == 0 &&
           a.UnderlineColor == b.UnderlineColor;
  }

 private:
  static constexpr headlessterm::CellFlags kPenFlags =
      headlessterm::FlagBold | headlessterm::FlagDim | headlessterm::FlagItalic | headlessterm::kUnderlineFlags |
      headlessterm::FlagBlinkSlow | headlessterm::FlagBlinkFast | headlessterm::FlagReverse | headlessterm::FlagHidden |
      headlessterm::FlagStrikethrough;
  bool primed_ = false;
  headlessterm::Color fg_, bg_, ul_;
  headlessterm::CellFlags flags_ = 0;
  Pen pen_;
};

// One emulator cell into out (a fresh cell), the pen through pens.
inline void convertInto(const headlessterm::Cell& c, PenConverter& pens, Cell& out) {
  const PenConverter::Pen pen = pens.Of(c);
  // An image cell's character only places the image: it is no text.
  out.Rune = c.HasImage() ? ' ' : c.Char;
  out.FG = pen.FG;
  out.BG = pen.BG;
  out.Attrs = pen.Attrs;
  // The pad left where a wide character did not fit is skipped like the
  // right half of one: no program wrote it.
  out.WideSpacer = c.HasFlag(headlessterm::FlagWideSpacer) || c.IsWrapPad();
  if (c.HasMarks()) out.Marks = c.Marks();
}

// A row of cells as a reader sees it: a wide character that lost one half
// to an overwrite is a blank in its place, so both halves are, and the cells
// after it keep their columns.
Row convertRow(std::span<const headlessterm::Cell> cells);
// The same for a line handed to a sink: trailing blank cells in the default
// pen, which every reader drops, are not converted.
Row convertLine(std::span<const headlessterm::Cell> cells);
// How a cell of a row shows: its character and whether it is skipped as the
// right half of a wide character. prev and next are its neighbours (nullptr
// for none or a position without a cell), last: it is the last cell of the
// cells converted together; one_row: they are one screen row, not a joined
// line. Combining marks are the cell's own.
struct Glyph {
  std::int32_t Rune = 0;
  bool WideSpacer = false;
};
inline bool usualCell(const headlessterm::Cell& c) {
  return !c.IsWide() && !c.IsWideSpacer() && !c.IsWrapPad() && !c.HasImage();
}
inline Glyph glyphOf(const headlessterm::Cell& cur, const headlessterm::Cell* prev, const headlessterm::Cell* next,
                     bool last, bool one_row) {
  if (usualCell(cur)) return {cur.Char, false};
  // An image cell's character only places the image: it is no text. The
  // pad left where a wide character did not fit is skipped like the right
  // half of one: no program wrote it.
  Glyph g{cur.HasImage() ? ' ' : cur.Char, cur.IsWideSpacer() || cur.IsWrapPad()};
  // A wide character that lost one half to an overwrite is a blank in its
  // place, so both halves are, and the cells after it keep their columns;
  // a lone half that a wide character which did not fit made its pad is
  // that pad.
  if (cur.IsWideSpacer() && prev && prev->IsWide() && !prev->IsWideSpacer()) {
    // The right half of the character before it.
  } else if (cur.IsWideSpacer() && !cur.IsWrapPad()) {
    g = {' ', false};
  } else if (cur.IsWide() && !(next && next->IsWideSpacer())) {
    g.Rune = ' ';
  } else if (one_row && g.WideSpacer && !last) {
    // A wrap pad stands only in a row's last column; one that a deletion
    // shifted left is an ordinary blank, or the repaint would drop a
    // column.
    g = {' ', false};
  }
  return g;
}

// The same over n cells read by cell(i), which gives nullptr for a position
// without a cell (a zero cell).
template <class CellAt>
Row convertCells(std::size_t n, CellAt cell, bool one_row = false) {
  Row out(n);
  PenConverter pens;
  Cell* o = out.data();
  for (std::size_t i = 0; i < n; i++) {
    const headlessterm::Cell* cur = cell(i);
    if (cur == nullptr) continue;  // a zero cell
    const PenConverter::Pen pen = pens.Of(*cur);
    Cell& m = o[i];
    m.FG = pen.FG;
    m.BG = pen.BG;
    m.Attrs = pen.Attrs;
    if (usualCell(*cur)) {
      m.Rune = cur->Char;  // the usual cell: its character in its pen
    } else {
      const Glyph g =
          glyphOf(*cur, i > 0 ? cell(i - 1) : nullptr, i + 1 < n ? cell(i + 1) : nullptr, i + 1 == n, one_row);
      m.Rune = g.Rune;
      m.WideSpacer = g.WideSpacer;
    }
    if (cur->HasMarks()) m.Marks = cur->Marks();
  }
  return out;
}

// A scrollback line goes on in the next one: it was soft-wrapped and its
// last cell shows a character.
bool lineJoinsNext(std::span<const headlessterm::Cell> line, bool wrapped);

// A model whose rows can be read as emulator cells, so that a rendering
// need not build model cells first. The views are valid until the model
// changes.
class EmulatorRows {
 public:
  virtual ~EmulatorRows() = default;
  // Screen row r: columns cells, or fewer or more where the row differs.
  virtual std::span<const headlessterm::Cell> ScreenRowCells(int r) const = 0;
  // What ScrollbackWrapped(n) converts: the lines with their wrap flags.
  virtual std::vector<std::pair<std::span<const headlessterm::Cell>, bool>> ScrollbackCells(int n) const = 0;
};

// Same length and every cell converts to an equal model cell.
bool sameLine(std::span<const headlessterm::Cell> a, std::span<const headlessterm::Cell> b);
// Not a wide spacer, rune 0 or space, and no combining marks.
inline bool hasBlankGlyph(const Cell& c) { return !c.WideSpacer && (c.Rune == 0 || c.Rune == ' ') && c.Marks.empty(); }

}  // namespace vormel::screen
