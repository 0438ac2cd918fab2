#include "core/screen/convert.h"

#include <algorithm>
#include <cstring>

namespace vormel::screen {

namespace ht = vormel::headlessterm;

Color toColor(ht::Color c) {
  Color out;
  switch (c.kind()) {
    case ht::Color::kNone: break;
    case ht::Color::kNamed:
      if (c.Name() >= 0 && c.Name() <= 15) {
        out.Kind = ColorKind::Standard;
        out.Index = std::uint8_t(c.Name());
      }
      break;
    case ht::Color::kIndexed:
      if (c.Index() >= 0 && c.Index() <= 15) {
        out.Kind = ColorKind::Standard;
        out.Index = std::uint8_t(c.Index());
      } else if (c.Index() >= 16 && c.Index() <= 255) {
        out.Kind = ColorKind::Palette;
        out.Index = std::uint8_t(c.Index());
      }
      break;
    case ht::Color::kRGB:
      out.Kind = ColorKind::RGB;
      out.R = c.R();
      out.G = c.G();
      out.B = c.B();
      break;
  }
  return out;
}

Attrs PenConverter::convertAttrs(ht::CellFlags f, ht::Color underline) {
  Attrs a;
  a.Bold = (f & ht::FlagBold) != 0;
  a.Faint = (f & ht::FlagDim) != 0;
  a.Italic = (f & ht::FlagItalic) != 0;
  a.Underline = (f & ht::kUnderlineFlags) != 0;
  a.Blink = (f & (ht::FlagBlinkSlow | ht::FlagBlinkFast)) != 0;
  a.Reverse = (f & ht::FlagReverse) != 0;
  a.Strike = (f & ht::FlagStrikethrough) != 0;
  a.Conceal = (f & ht::FlagHidden) != 0;
  if (a.Underline) {
    // The emulator keeps one style at a time.
    a.UnderlineStyle = (f & ht::FlagDoubleUnderline)   ? 2
                       : (f & ht::FlagCurlyUnderline)  ? 3
                       : (f & ht::FlagDottedUnderline) ? 4
                       : (f & ht::FlagDashedUnderline) ? 5
                                                       : 0;
    a.UnderlineColor = toColor(underline);
  }
  return a;
}

Cell convert(const ht::Cell& c) {
  Cell out;
  PenConverter pens;
  convertInto(c, pens, out);
  return out;
}

Row convertRow(std::span<const ht::Cell> cells) {
  return convertCells(cells.size(), [&](std::size_t i) { return &cells[i]; });
}

namespace {
// Converts to a blank in the default pen: a space or never written, no
// attachment, default colours, no attribute that shows, not a spacer or pad.
// The blank that erasing and scrolling leave, as three words, and the
// dirty mark's place in the last one.
struct BlankWords {
  std::uint64_t w[3];
  std::uint64_t dirty;
  BlankWords() {
    ht::Cell blank;
    std::memcpy(w, &blank, sizeof w);
    ht::Cell marked = blank;
    marked.MarkDirty();
    std::uint64_t m[3];
    std::memcpy(m, &marked, sizeof m);
    dirty = m[2] ^ w[2];
  }
};

const BlankWords kBlank;

bool defaultBlank(const ht::Cell& c) {
  std::uint64_t w[3];
  std::memcpy(w, &c, sizeof w);
  if (w[0] == kBlank.w[0] && w[1] == kBlank.w[1] && (w[2] & ~kBlank.dirty) == kBlank.w[2]) return true;
  if ((c.Char != ' ' && c.Char != 0) || c.AttachmentID() != 0 || c.IsWrapPad() ||
      (c.Flags & (ht::FlagWide | ht::FlagWideSpacer)) != 0)
    return false;
  return toColor(c.Fg) == Color{} && toColor(c.Bg) == Color{} &&
         PenConverter::convertAttrs(c.Flags, c.UnderlineColor) == Attrs{};
}
}  // namespace

Row convertLine(std::span<const ht::Cell> cells) {
  // A blank is no spacer, so the last kept cell converts as it would with
  // the blanks after it.
  std::size_t n = cells.size();
  while (n > 0 && defaultBlank(cells[n - 1])) n--;
  return convertCells(n, [&](std::size_t i) { return &cells[i]; });
}

bool lineJoinsNext(std::span<const ht::Cell> line, bool wrapped) {
  if (!wrapped || line.empty()) return false;
  const ht::Cell& last = line.back();
  const Glyph g = glyphOf(last, line.size() > 1 ? &line[line.size() - 2] : nullptr, nullptr, true, false);
  const bool marks = last.HasMarks() && !last.Marks().empty();
  return g.WideSpacer || (g.Rune != 0 && g.Rune != ' ') || marks;
}

Line::Line(std::span<const ht::Cell> cells) : Line(cells, cells.size()) {}
Line::Line(std::span<const ht::Cell> cells, std::size_t ink)
    : cells_(cells.data()), size_(cells.size()), ink_(std::min(ink, cells.size())) {}
std::span<const ht::Cell> Line::EmulatorCells() const { return {cells_, size_}; }
Row Line::Cells() const { return convertLine(EmulatorCells()); }

bool sameLine(std::span<const ht::Cell> a, std::span<const ht::Cell> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    // Most cells are bytewise equal; only differing ones need converting.
    if (a[i] == b[i]) continue;
    if (!(convert(a[i]) == convert(b[i]))) return false;
  }
  return true;
}

}  // namespace vormel::screen
