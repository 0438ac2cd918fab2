// Renderings of a model: the ANSI repaint for an attaching client, one row
// as text with SGR sequences (also the transcript's line form) and the plain
// text of the visible screen.
#include <algorithm>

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

struct Pen {
  Color FG, BG;
  screen::Attrs Attrs;
  bool operator==(const Pen&) const = default;
};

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

std::string serialize(const Model& m, int n, bool joined) {
  std::string out;
  // One buffer for the whole repaint: room for text and a pen change every
  // few cells, grown by doubling past that.
  auto [cols, screenRows] = m.Size();
  out.reserve(std::size_t(std::max(cols, 1)) * std::size_t(std::max(screenRows + std::max(n, 0), 1)) * 4 + 64);
  std::vector<Row> rows;
  std::vector<bool> flags;
  std::size_t sbRows = 0;
  if (m.InAltScreen()) {
    out += "\x1b[?1049h\x1b[H";
    rows = m.Screen();
  } else {
    out += "\x1b[?1049l\x1b[2J\x1b[H";
    const auto* ws = dynamic_cast<const WrappedScrollback*>(&m);
    if (joined && ws) {
      auto sb = ws->ScrollbackWrapped(n);
      rows = std::move(sb.first);
      flags = std::move(sb.second);
    } else {
      rows = m.Scrollback(n);
    }
    sbRows = rows.size();
    std::vector<Row> screen = m.Screen();
    rows.insert(rows.end(), std::make_move_iterator(screen.begin()), std::make_move_iterator(screen.end()));
  }
  if (joined) {
    flags.resize(sbRows, false);
    std::size_t screenRows = rows.size() - sbRows;
    for (std::size_t r = 0; r < screenRows; r++) flags.push_back(r + 1 < screenRows && m.Wrapped(int(r)));
  } else {
    flags.clear();
  }
  for (std::size_t i = 0; i < rows.size(); i++) {
    if (i > 0 && !(i - 1 < flags.size() && flags[i - 1])) out += "\r\n";
    if (i < flags.size() && flags[i]) {
      if (!rows[i].empty()) encodeThrough(out, rows[i], rows[i].size() - 1);
    } else {
      encodeLine(out, rows[i]);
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
