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
// pen.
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
  flag(pen.Attrs.Strike, '9');
  colorParam(out, first, pen.FG, false);
  colorParam(out, first, pen.BG, true);
  if (first) {
    out.resize(start);
    return;
  }
  out.push_back('m');
}

void encodeThrough(std::string& out, std::span<const Cell> row, std::size_t last) {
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
  }
  out += kReset;
}

void encodeLine(std::string& out, std::span<const Cell> row) {
  std::size_t n = row.size();
  while (n > 0 && isBlank(row[n - 1])) n--;
  if (n == 0) return;
  encodeThrough(out, row, n - 1);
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
void encodeCells(std::string& out, std::span<const headlessterm::Cell> cells, bool one_row, bool trim,
                 std::size_t ink = SIZE_MAX) {
  const std::size_t size = cells.size();
  PenConverter pens;
  auto glyph = [&](std::size_t i) {
    return glyphOf(cells[i], i > 0 ? &cells[i - 1] : nullptr, i + 1 < size ? &cells[i + 1] : nullptr, i + 1 == size,
                   one_row);
  };
  auto marks = [](const headlessterm::Cell& c) { return c.HasMarks() ? c.Marks() : std::u32string_view(); };
  std::size_t n = size;
  if (trim) {
    n = std::min(n, ink);
    // A default blank is blank whatever its neighbours: no character, no
    // pen, no attachment (so no marks and no image), and as a wrap pad it
    // is skipped or a blank all the same.
    while (n > 0 && cells[n - 1].IsBlankDefault()) n--;
    while (n > 0) {
      const headlessterm::Cell& c = cells[n - 1];
      const Glyph g = glyph(n - 1);
      const bool blank = g.WideSpacer || ((g.Rune == 0 || g.Rune == ' ') && marks(c).empty() && pens.Of(c) == Pen{});
      if (!blank) break;
      n--;
    }
  }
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
    if (!usualCell(c)) {
      const Glyph g = glyph(i);
      if (g.WideSpacer) {
        i++;
        continue;
      }
      rune = g.Rune;
    }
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

std::string serialize(const Model& m, int n, bool joined) {
  std::string out;
  // One buffer for the whole repaint: room for text and a pen change every
  // few cells, grown by doubling past that.
  const auto [cols, height] = m.Size();
  out.reserve(std::size_t(std::max(cols, 1)) * std::size_t(std::max(height + std::max(n, 0), 1)) * 4 + 64);
  out += m.InAltScreen() ? "\x1b[?1049h\x1b[H" : "\x1b[?1049l\x1b[2J\x1b[H";
  const RepaintRows rows = repaintRows(m, n, joined);
  const std::vector<bool>& flags = rows.flags;
  for (std::size_t i = 0; i < rows.rows.size(); i++) {
    if (i > 0 && !(i - 1 < flags.size() && flags[i - 1])) out += "\r\n";
    const RepaintRow& r = rows.rows[i];
    const bool through = i < flags.size() && flags[i];
    if (!r.model) {
      encodeCells(out, r.cells, r.one_row, !through);
    } else if (!through) {
      encodeLine(out, r.row);
    } else if (!r.row.empty()) {
      encodeThrough(out, r.row, r.row.size() - 1);
    }
  }
  auto [row, col, visible] = m.Cursor();
  out += "\x1b[";
  appendUint(out, unsigned(row + 1));
  out.push_back(';');
  appendUint(out, unsigned(col + 1));
  out.push_back('H');
  out += visible ? "\x1b[?25h" : "\x1b[?25l";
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
