#include "core/screen/convert.h"

namespace vormel::screen {

namespace ht = vormel::headlessterm;

Color toColor(ht::Color c) {
  Color out;
  switch (c.kind()) {
    case ht::Color::kNone:
      break;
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

Cell convert(const ht::Cell& c) {
  Cell out;
  // An image cell's character only places the image: it is no text.
  out.Rune = c.HasImage() ? ' ' : c.Char;
  out.FG = toColor(c.Fg);
  out.BG = toColor(c.Bg);
  out.Attrs.Bold = c.HasFlag(ht::FlagBold);
  out.Attrs.Faint = c.HasFlag(ht::FlagDim);
  out.Attrs.Italic = c.HasFlag(ht::FlagItalic);
  out.Attrs.Underline = c.HasFlag(ht::FlagUnderline);
  out.Attrs.Blink = c.HasFlag(ht::FlagBlinkSlow | ht::FlagBlinkFast);
  out.Attrs.Reverse = c.HasFlag(ht::FlagReverse);
  out.Attrs.Strike = c.HasFlag(ht::FlagStrikethrough);
  // The pad left where a wide character did not fit is skipped like the
  // right half of one: no program wrote it.
  out.WideSpacer = c.HasFlag(ht::FlagWideSpacer) || c.IsWrapPad();
  if (c.HasMarks()) out.Marks = c.Marks();
  return out;
}

Row convertRow(std::span<const ht::Cell> cells) {
  return convertCells(cells.size(), [&](std::size_t i) { return &cells[i]; });
}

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
