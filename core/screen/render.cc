// Renderings of a model: the ANSI repaint for an attaching client, one row
// as text with SGR sequences (also the transcript's line form) and the plain
// text of the visible screen.
#include <algorithm>

#include "core/screen/convert.h"
#include "core/screen/model.h"
#include "headless-term/cell.h"

namespace vormel::screen {

namespace {

constexpr std::string_view kReset = "\x1b[0m";

// Decimal digits of v, without leading zeros.
void appendUint(std::string& out, unsigned v) {
  char buf[10];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, std::size_t(end - p));
}

// The character, then its combining marks.
void appendGlyph(std::string& out, const Cell& c) {
  if (c.Rune > 0 && c.Rune < 0x80)
    out.push_back(char(c.Rune));
  else
    headlessterm::AppendUTF8(out, c.Rune == 0 ? ' ' : c.Rune);
  for (char32_t m : c.Marks) headlessterm::AppendUTF8(out, std::int32_t(m));
}

bool isBlank(const Cell& c) {
  if (c.WideSpacer) return true;
  return (c.Rune == 0 || c.Rune == ' ') && c.Marks.empty() && !c.FG.Set() && !c.BG.Set() && c.Attrs == screen::Attrs{};
}

using Pen = PenConverter::Pen;

Pen penOf(const Cell& c) { return Pen{c.FG, c.BG, c.Attrs}; }

// One colour parameter, preceded by ';' unless it is the first.
void colorParam(std::string& out, bool& first, const Color& c, bool bg) {
  if (c.Kind == ColorKind::Default) return;
  if (!first) out.push_back(';');
  first = false;
  switch (c.Kind) {
    case ColorKind::Default: return;
    case ColorKind::Standard:
      appendUint(out, c.Index < 8 ? unsigned((bg ? 40 : 30) + c.Index) : unsigned((bg ? 100 : 90) + c.Index - 8));
      return;
    case ColorKind::Palette:
      out += bg ? "48;5;" : "38;5;";
      appendUint(out, c.Index);
      return;
    case ColorKind::RGB:
      out += bg ? "48;2;" : "38;2;";
      appendUint(out, c.R);
      out.push_back(';');
      appendUint(out, c.G);
      out.push_back(';');
      appendUint(out, c.B);
      return;
  }
}

// The pen's SGR sequence, written straight into out; nothing for the zero
// pen. An underline style and the underline colour come in sequences of
// their own, with colons, so a terminal that knows neither still shows a
// plain underline and reads no colon argument as another attribute.
void appendSGR(std::string& out, const Pen& pen) {
  const std::size_t start = out.size();
  out += "\x1b[";
  bool first = true;
  auto flag = [&](bool on, char p) {
    if (!on) return;
    if (!first) out.push_back(';');
    first = false;
    out.push_back(p);
  };
  flag(pen.Attrs.Bold, '1');
  flag(pen.Attrs.Faint, '2');
  flag(pen.Attrs.Italic, '3');
  flag(pen.Attrs.Underline, '4');
  flag(pen.Attrs.Blink, '5');
  flag(pen.Attrs.Reverse, '7');
  flag(pen.Attrs.Conceal, '8');
  flag(pen.Attrs.Strike, '9');
  colorParam(out, first, pen.FG, false);
  colorParam(out, first, pen.BG, true);
  if (first) {
    out.resize(start);
    return;
  }
  out.push_back('m');
  if (!pen.Attrs.Underline) return;
  if (pen.Attrs.UnderlineStyle != 0) {
    out += "\x1b[4:";
    appendUint(out, pen.Attrs.UnderlineStyle);
    out.push_back('m');
  }
  const Color& ul = pen.Attrs.UnderlineColor;
  if (ul.Kind == ColorKind::Standard || ul.Kind == ColorKind::Palette) {
    out += "\x1b[58:5:";
    appendUint(out, ul.Index);
    out.push_back('m');
  } else if (ul.Kind == ColorKind::RGB) {
    out += "\x1b[58:2::";
    appendUint(out, ul.R);
    out.push_back(':');
    appendUint(out, ul.G);
    out.push_back(':');
    appendUint(out, ul.B);
    out.push_back('m');
  }
}

// A character, or one of its marks, whose width terminals disagree on.
bool disputed(std::int32_t rune, std::u32string_view marks) {
  if (rune >= 0xA0 && headlessterm::WidthDisputed(char32_t(rune))) return true;
  for (char32_t m : marks)
    if (headlessterm::WidthDisputed(m)) return true;
  return false;
}

// After a character whose width a client may see otherwise, the rest of the
// row goes to its own column: ESC [ column G. cols 0: not a screen row.
void placeAfter(std::string& out, std::size_t col, std::size_t width, std::size_t cols) {
  if (cols == 0 || col + width >= cols) return;
  out += "\x1b[";
  appendUint(out, unsigned(col + width + 1));
  out.push_back('G');
}

// cols: the width of the screen the row is painted on, when it is one row
// of it (0 otherwise: no positioning).
void encodeThrough(std::string& out, std::span<const Cell> row, std::size_t last, std::size_t cols = 0) {
  if (row.size() > cols) cols = 0;
  out += kReset;
  Pen pen;  // the zero pen
  for (std::size_t i = 0; i <= last && i < row.size(); i++) {
    const Cell& c = row[i];
    if (c.WideSpacer) continue;
    const Pen p = penOf(c);
    if (!(p == pen)) {
      out += kReset;
      appendSGR(out, p);
      pen = p;
    }
    appendGlyph(out, c);
    if (cols != 0 && i < last && disputed(c.Rune, c.Marks))
      placeAfter(out, i, i + 1 < row.size() && row[i + 1].WideSpacer ? 2 : 1, cols);
  }
  out += kReset;
}

void encodeLine(std::string& out, std::span<const Cell> row, std::size_t cols = 0) {
  std::size_t n = row.size();
  while (n > 0 && isBlank(row[n - 1])) n--;
  if (n == 0) return;
  encodeThrough(out, row, n - 1, cols);
}

// The emulator cell is printable ASCII (or an empty cell, shown as a
// space) with the pen, marks and attachment of a usual cell: the common
// cell of a line, written as one byte.
bool plainASCII(const headlessterm::Cell& c) { return usualCell(c) && !c.HasMarks() && std::uint32_t(c.Char) < 0x80; }

// A row of emulator cells encoded as encodeLine (trim) or encodeThrough its
// last cell (no trim) encode the row's model cells (convertCells), without
// building them. Trailing default blanks are skipped by a plain check, and
// runs of ASCII cells in one pen are written in one go.
// ink: the cells from it on are erased blanks, trimmed without a look.
// cols: as for encodeThrough.
// The cells up to the last that is not a blank in the default pen, as
// encodeCells trims them; ink as there.
std::size_t cellsInk(std::span<const headlessterm::Cell> cells, bool one_row, std::size_t ink = SIZE_MAX) {
  const std::size_t size = cells.size();
  PenConverter pens;
  std::size_t n = std::min(size, ink);
  // A default blank is blank whatever its neighbours: no character, no
  // pen, no attachment (so no marks and no image), and as a wrap pad it
  // is skipped or a blank all the same.
  while (n > 0 && cells[n - 1].IsBlankDefault()) n--;
  while (n > 0) {
    const headlessterm::Cell& c = cells[n - 1];
    const Glyph g = glyphOf(c, n > 1 ? &cells[n - 2] : nullptr, n < size ? &cells[n] : nullptr, n == size, one_row);
    const bool blank = g.WideSpacer ||
                       ((g.Rune == 0 || g.Rune == ' ') && !(c.HasMarks() && !c.Marks().empty()) && pens.Of(c) == Pen{});
    if (!blank) break;
    n--;
  }
  return n;
}

void encodeCells(std::string& out, std::span<const headlessterm::Cell> cells, bool one_row, bool trim,
                 std::size_t ink = SIZE_MAX, std::size_t cols = 0) {
  const std::size_t size = cells.size();
  if (size > cols) cols = 0;
  PenConverter pens;
  auto glyph = [&](std::size_t i) {
    return glyphOf(cells[i], i > 0 ? &cells[i - 1] : nullptr, i + 1 < size ? &cells[i + 1] : nullptr, i + 1 == size,
                   one_row);
  };
  auto marks = [](const headlessterm::Cell& c) { return c.HasMarks() ? c.Marks() : std::u32string_view(); };
  const std::size_t n = trim ? cellsInk(cells, one_row, ink) : size;
  if (n == 0) return;
  out += kReset;
  Pen pen;  // the zero pen
  for (std::size_t i = 0; i < n;) {
    const headlessterm::Cell& c = cells[i];
    if (plainASCII(c)) {
      std::size_t j = i + 1;
      while (j < n && plainASCII(cells[j]) && PenConverter::SamePen(cells[j], c)) j++;
      const Pen p = pens.Of(c);
      if (!(p == pen)) {
        out += kReset;
        appendSGR(out, p);
        pen = p;
      }
      const std::size_t at = out.size();
      out.append(j - i, ' ');
      char* to = out.data() + at;
      for (std::size_t k = i; k < j; k++) *to++ = cells[k].Char == 0 ? ' ' : char(cells[k].Char);
      i = j;
      continue;
    }
    std::int32_t rune = c.Char;
    std::size_t width = 1;
    if (!usualCell(c)) {
      const Glyph g = glyph(i);
      if (g.WideSpacer) {
        i++;
        continue;
      }
      rune = g.Rune;
    }
    if (cols != 0 && i + 1 < size && !usualCell(cells[i + 1]) && glyph(i + 1).WideSpacer) width = 2;
    const Pen p = pens.Of(c);
    if (!(p == pen)) {
      out += kReset;
      appendSGR(out, p);
      pen = p;
    }
    if (rune > 0 && rune < 0x80)
      out.push_back(char(rune));
    else
      headlessterm::AppendUTF8(out, rune == 0 ? ' ' : rune);
    if (c.HasMarks())
      for (char32_t m : c.Marks()) headlessterm::AppendUTF8(out, std::int32_t(m));
    if (cols != 0 && i + 1 < n && disputed(rune, marks(c))) placeAfter(out, i, width, cols);
    i++;
  }
  out += kReset;
}

// One row of a repaint: emulator cells where the model gives them, model
// cells otherwise.
struct RepaintRow {
  std::span<const headlessterm::Cell> cells;
  Row row;
  bool model = false;
  bool one_row = false;
};

// The rows of a repaint and, when joined, whether each goes on in the next.
struct RepaintRows {
  std::vector<RepaintRow> rows;
  std::vector<bool> flags;
  std::size_t scrollback = 0;
};

void screenRows(const Model& m, const EmulatorRows* cells, std::vector<RepaintRow>& out) {
  if (!cells) {
    for (Row& r : m.Screen()) out.push_back(RepaintRow{{}, std::move(r), true, true});
    return;
  }
  const auto [cols, rows] = m.Size();
  std::vector<Row> converted;
  for (int r = 0; r < rows; r++) {
    std::span<const headlessterm::Cell> c = cells->ScreenRowCells(r);
    if (c.size() == std::size_t(cols)) {
      out.push_back(RepaintRow{c, {}, false, true});
      continue;
    }
    // A row of another width: its model cells, cut or padded to the width.
    if (converted.empty()) converted = m.Screen();
    out.push_back(RepaintRow{{}, std::move(converted[std::size_t(r)]), true, true});
  }
}

RepaintRows repaintRows(const Model& m, int n, bool joined) {
  RepaintRows out;
  const auto* cells = dynamic_cast<const EmulatorRows*>(&m);
  if (!m.InAltScreen()) {
    const auto* ws = dynamic_cast<const WrappedScrollback*>(&m);
    if (cells) {
      for (auto [line, wrapped] : cells->ScrollbackCells(n)) {
        out.rows.push_back(RepaintRow{line, {}, false, false});
        out.flags.push_back(lineJoinsNext(line, wrapped));
      }
    } else if (joined && ws) {
      auto sb = ws->ScrollbackWrapped(n);
      for (Row& r : sb.first) out.rows.push_back(RepaintRow{{}, std::move(r), true, false});
      out.flags = std::move(sb.second);
    } else {
      for (Row& r : m.Scrollback(n)) out.rows.push_back(RepaintRow{{}, std::move(r), true, false});
    }
    out.scrollback = out.rows.size();
  }
  screenRows(m, cells, out.rows);
  if (!joined) {
    out.flags.clear();
    return out;
  }
  out.flags.resize(out.scrollback, false);
  const std::size_t screen = out.rows.size() - out.scrollback;
  for (std::size_t r = 0; r < screen; r++) out.flags.push_back(r + 1 < screen && m.Wrapped(int(r)));
  return out;
}

// The model cells of a repaint row.
Row modelCells(const RepaintRow& r) {
  if (r.model) return r.row;
  return convertCells(r.cells.size(), [&](std::size_t i) { return &r.cells[i]; }, r.one_row);
}

// How cell i of a repaint row shows: its character, marks and whether it
// is skipped (the right half of a wide character, or a wrap pad).
struct Shown {
  std::int32_t rune = 0;
  std::u32string_view marks;
  bool spacer = false;
};
Shown shownAt(const RepaintRow& r, std::size_t i) {
  if (r.model) return {r.row[i].Rune, r.row[i].Marks, r.row[i].WideSpacer};
  const std::span<const headlessterm::Cell> cells = r.cells;
  const std::size_t n = cells.size();
  const headlessterm::Cell& c = cells[i];
  const Glyph g =
      glyphOf(c, i > 0 ? &cells[i - 1] : nullptr, i + 1 < n ? &cells[i + 1] : nullptr, i + 1 == n, r.one_row);
  return {g.Rune, c.HasMarks() ? c.Marks() : std::u32string_view(), g.WideSpacer};
}
std::size_t rowSize(const RepaintRow& r) { return r.model ? r.row.size() : r.cells.size(); }

// The row's last shown character is one whose width terminals disagree on:
// a client may end the row elsewhere, so the next row does not continue it
// through the client's own wrap.
bool endsDisputed(const RepaintRow& r) {
  for (std::size_t i = rowSize(r); i-- > 0;) {
    const Shown s = shownAt(r, i);
    if (!s.spacer) return disputed(s.rune, s.marks);
  }
  return false;
}

// The row ends in the pad a wide character left when it did not fit: the
// client wraps there only for a wide character at the next row's start.
bool endsInPad(const RepaintRow& r) {
  const std::size_t n = rowSize(r);
  if (n == 0 || !shownAt(r, n - 1).spacer) return false;
  if (n < 2) return true;
  const Shown before = shownAt(r, n - 2);
  return before.spacer || headlessterm::runeWidth(char32_t(before.rune)) != 2;
}
bool startsWide(const RepaintRow& r) {
  if (rowSize(r) < 2) return false;
  const Shown first = shownAt(r, 0);
  return !first.spacer && shownAt(r, 1).spacer && headlessterm::runeWidth(char32_t(first.rune)) == 2;
}

// The row encodes as nothing when trimmed.
bool blankRow(const RepaintRow& r) {
  if (!r.model) return cellsInk(r.cells, r.one_row) == 0;
  for (const Cell& c : r.row)
    if (!isBlank(c)) return false;
  return true;
}

void appendCUP(std::string& out, int row, int col) {
  out += "\x1b[";
  appendUint(out, unsigned(std::max(row, 0) + 1));
  out.push_back(';');
  appendUint(out, unsigned(std::max(col, 0) + 1));
  out.push_back('H');
}

// What the program's next output meets: its scrolling region, origin mode,
// the cursor (waiting to wrap when the model's is: the row's last character
// is written again, so the client's terminal is left in that state too),
// its pen and the modes that place text.
void appendWriteState(std::string& out, const Model& m, const RepaintRows& rows) {
  const auto [cols, height] = m.Size();
  const WriteState ws = m.Writing();
  auto [row, col, visible] = m.Cursor();
  if (ws.Bottom > 0 && ws.Bottom <= height && ws.Top < ws.Bottom && (ws.Top > 0 || ws.Bottom < height)) {
    out += "\x1b[";
    appendUint(out, unsigned(ws.Top + 1));
    out.push_back(';');
    appendUint(out, unsigned(ws.Bottom));
    out.push_back('r');
  }
  if (ws.Origin) out += "\x1b[?6h";
  const int top = ws.Origin ? ws.Top : 0;
  const std::size_t at = rows.scrollback + std::size_t(std::max(row, 0));
  if (col >= cols && ws.AutoWrap && cols > 0 && at < rows.rows.size()) {
    Row cells = modelCells(rows.rows[at]);
    cells.resize(std::size_t(cols));
    std::size_t last = std::size_t(cols) - 1;
    if (cells[last].WideSpacer && last > 0 && !cells[last - 1].WideSpacer) last--;
    Cell c = cells[last];
    if (c.WideSpacer) c = Cell{' ', c.FG, c.BG, c.Attrs};
    if (!disputed(c.Rune, c.Marks)) {
      appendCUP(out, row - top, int(last));
      out += kReset;
      appendSGR(out, penOf(c));
      appendGlyph(out, c);
    } else {
      // Written again, it might land elsewhere: the column is the best left.
      appendCUP(out, row - top, cols - 1);
    }
  } else {
    appendCUP(out, row - top, std::min(col, std::max(cols - 1, 0)));
  }
  // Always set: leaving the alternate screen restores a saved cursor's pen
  // on many terminals, which the erase and the rows need not have undone.
  out += kReset;
  appendSGR(out, Pen{ws.FG, ws.BG, ws.Attrs});
  if (!ws.AutoWrap) out += "\x1b[?7l";
  if (ws.Insert) out += "\x1b[4h";
  out += visible ? "\x1b[?25h" : "\x1b[?25l";
}

std::string serialize(const Model& m, int n, bool joined) {
  std::string out;
  // One buffer for the whole repaint: room for text and a pen change every
  // few cells, grown by doubling past that.
  const auto [cols, height] = m.Size();
  out.reserve(std::size_t(std::max(cols, 1)) * std::size_t(std::max(height + std::max(n, 0), 1)) * 4 + 64);
  out += m.InAltScreen() ? "\x1b[?1049h\x1b[H" : "\x1b[?1049l\x1b[2J\x1b[H";
  RepaintRows rows = repaintRows(m, n, joined);
  std::vector<bool>& flags = rows.flags;
  const std::size_t width = std::size_t(std::max(cols, 0));
  for (std::size_t i = 0; i < rows.rows.size(); i++) {
    if (i > 0 && !(i - 1 < flags.size() && flags[i - 1])) out += "\r\n";
    const RepaintRow& r = rows.rows[i];
    // A client moves to the next row only when text comes for it: a row
    // with none after a joined one needs the line break all the same.
    if (i < flags.size() && flags[i]) {
      const RepaintRow* next = i + 1 < rows.rows.size() ? &rows.rows[i + 1] : nullptr;
      if (endsDisputed(r) || (next && (blankRow(*next) || (endsInPad(r) && !startsWide(*next))))) flags[i] = false;
    }
    const bool through = i < flags.size() && flags[i];
    if (!r.model) {
      encodeCells(out, r.cells, r.one_row, !through, SIZE_MAX, width);
    } else if (!through) {
      encodeLine(out, r.row, width);
    } else if (!r.row.empty()) {
      encodeThrough(out, r.row, r.row.size() - 1, width);
    }
  }
  appendWriteState(out, m, rows);
  return out;
}

}  // namespace

std::string Serialize(const Model& m, int n) { return serialize(m, n, false); }
std::string SerializeJoined(const Model& m, int n) { return serialize(m, n, true); }

std::string EncodeLine(std::span<const Cell> row) {
  std::string out;
  encodeLine(out, row);
  return out;
}

std::string EncodeLine(const Line& line) {
  std::string out;
  AppendEncodedLine(out, line);
  return out;
}

void AppendEncodedLine(std::string& out, const Line& line) {
  encodeCells(out, line.EmulatorCells(), false, true, line.Ink());
}

std::string PlainText(const Model& m) {
  std::vector<Row> rows = m.Screen();
  auto blankRow = [](const Row& r) {
    for (const Cell& c : r)
      if (!isBlank(c)) return false;
    return true;
  };
  while (!rows.empty() && blankRow(rows.back())) rows.pop_back();
  std::string out;
  for (std::size_t i = 0; i < rows.size(); i++) {
    if (i > 0) out.push_back('\n');
    const Row& r = rows[i];
    std::size_t n = r.size();
    while (n > 0 && isBlank(r[n - 1])) n--;
    for (std::size_t k = 0; k < n; k++) {
      if (r[k].WideSpacer) continue;
      appendGlyph(out, r[k]);
    }
  }
  return out;
}

}  // namespace vormel::screen
