// Resize with reflow: logical lines rewrap at the new width, the scrollback
// takes part, the cursors follow their text, wide characters stay whole.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "headless-term/terminal.h"

namespace vormel::headlessterm {
namespace {

using Pos = std::pair<int, int>;
using Lines = std::vector<std::string>;

const std::string kWide = "\xe4\xb8\x80";  // U+4E00, two columns

std::unique_ptr<Terminal> term(int rows, int cols, std::shared_ptr<ScrollbackProvider> sb = nullptr) {
  std::vector<Option> o{WithSize(rows, cols), WithReflow(true)};
  if (sb) o.push_back(WithScrollback(std::move(sb)));
  return Terminal::New(std::move(o));
}

std::string text(std::span<const Cell> cells) {
  std::string s;
  for (const Cell& c : cells)
    if (!c.IsWideSpacer()) AppendUTF8(s, c.Char == 0 ? ' ' : c.Char);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Scrollback lines, then screen rows, with a '+' after wrapped ones;
// trailing empty rows dropped.
Lines all(const Terminal& t) {
  Lines out;
  auto sb = t.GetScrollbackProvider();
  auto* w = dynamic_cast<WrapScrollbackProvider*>(sb.get());
  for (int i = 0; i < sb->Len(); i++) out.push_back(text(sb->Line(i)) + (w && w->LineWrapped(i) ? "+" : ""));
  for (int r = 0; r < t.Rows(); r++) out.push_back(t.LineContent(r) + (t.IsWrapped(r) ? "+" : ""));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// The logical lines of all(), each ended by a newline.
std::string joined(const Lines& lines) {
  std::string out;
  for (const std::string& l : lines) out += !l.empty() && l.back() == '+' ? l.substr(0, l.size() - 1) : l + "\n";
  return out;
}

std::string xs(int n, char c = 'x') { return std::string(std::size_t(n), c); }

TEST(Reflow, Table) {
  struct Case {
    const char* name;
    int rows, cols;
    std::string input;
    int newRows, newCols;
    Lines want;
    Pos cursor;
  };
  const Case cases[] = {
      {"narrower splits a line", 24, 80, xs(70), 24, 40, {xs(40) + "+", xs(30)}, {1, 30}},
      {"wider joins a wrapped line", 24, 40, xs(60), 24, 80, {xs(60)}, {0, 60}},
      {"exact width is one unwrapped row", 24, 80, xs(40), 24, 40, {xs(40)}, {0, 40}},
      {"pending wrap follows its line", 24, 80, xs(80), 24, 40, {xs(40) + "+", xs(40)}, {1, 40}},
      {"cursor inside the text", 24, 80, xs(70) + "\x1b[1;50H", 24, 40, {xs(40) + "+", xs(30)}, {1, 9}},
      {"hard line breaks stay", 24, 80, "ab\r\ncd", 24, 1, {"a+", "b", "c+", "d"}, {3, 1}},
      {"blank rows between lines stay", 24, 80, "a\r\n\r\nb\x1b[5;1H", 24, 40, {"a", "", "b"}, {4, 0}},
      {"cursor beyond the text keeps its column", 24, 80, "ab\x1b[1;61H", 24, 40, {"ab+"}, {1, 20}},
      {"wide character moves whole", 3, 6, "abcde" + kWide, 3, 10, {"abcde" + kWide}, {0, 7}},
      {"wide character leaves a pad", 3, 10, "abcde" + kWide, 3, 6, {"abcde+", kWide}, {1, 2}},
      {"one column drops the spacer", 3, 4, kWide + "a", 3, 1, {kWide + "+", "a"}, {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = term(c.rows, c.cols, std::make_shared<MemoryScrollback>(100));
    t->WriteString(c.input);
    t->Resize(c.newRows, c.newCols);
    EXPECT_EQ(all(*t), c.want);
    EXPECT_EQ(t->CursorPos(), c.cursor);
    EXPECT_EQ(t->Rows(), c.newRows);
    EXPECT_EQ(t->Cols(), c.newCols);
  }
}

TEST(Reflow, WidePadComesAndGoes) {
  auto t = term(3, 6, std::make_shared<MemoryScrollback>(100));
  t->WriteString("abcde" + kWide + "z");
  ASSERT_TRUE(t->Cell(0, 5)->IsWrapPad());
  t->Resize(3, 10);
  EXPECT_EQ(all(*t), Lines({"abcde" + kWide + "z"}));
  EXPECT_FALSE(t->Cell(0, 5)->IsWrapPad());
  EXPECT_TRUE(t->Cell(0, 5)->IsWide());
  EXPECT_EQ(t->CursorPos(), Pos(0, 8));
  t->Resize(3, 6);
  EXPECT_EQ(all(*t), Lines({"abcde+", kWide + "z"}));
  EXPECT_TRUE(t->Cell(0, 5)->IsWrapPad());
  EXPECT_EQ(t->CursorPos(), Pos(1, 3));
}

// Mixed narrow and wide text through many widths: a wide character is never
// split across rows and the text comes back unchanged at the old width.
TEST(Reflow, WideCharactersNeverSplit) {
  std::string line;
  for (int i = 0; i < 90; i++) line += (i % 3 == 0) ? kWide : std::string(1, char('a' + i % 26));
  auto t = term(10, 30, std::make_shared<MemoryScrollback>(1000));
  t->WriteString(line + "\r\n" + line);
  Lines before = all(*t);
  // (One column is left out: there a wide character loses its second half.)
  for (int cols : {7, 2, 3, 31, 5, 80, 4, 30}) {
    SCOPED_TRACE(cols);
    t->Resize(10, cols);
    EXPECT_EQ(joined(all(*t)), line + "\n" + line + "\n");
    for (int r = 0; r < t->Rows(); r++)
      for (int c = 0; c < cols; c++) {
        const Cell* cell = t->Cell(r, c);
        if (cell->IsWide() && cols > 1) {
          ASSERT_LT(c, cols - 1) << "row " << r;
          EXPECT_TRUE(t->Cell(r, c + 1)->IsWideSpacer());
        }
        if (cell->IsWideSpacer()) {
          EXPECT_TRUE(c > 0 && t->Cell(r, c - 1)->IsWide());
        }
      }
  }
  EXPECT_EQ(all(*t), before);
}

TEST(Reflow, WideningBringsWrappedLinesBackFromScrollback) {
  auto sb = std::make_shared<MemoryScrollback>(100);
  auto t = term(3, 10, sb);
  t->WriteString("head\r\n" + xs(25, 'a') + "\r\ntail");
  // head, aaaaaaaaaa+, aaaaaaaaaa+ in the scrollback; aaaaa, tail on screen.
  ASSERT_EQ(all(*t), Lines({"head", xs(10, 'a') + "+", xs(10, 'a') + "+", xs(5, 'a'), "tail"}));
  ASSERT_EQ(sb->Len(), 2);
  t->Resize(3, 30);
  EXPECT_EQ(sb->Len(), 0);
  EXPECT_EQ(all(*t), Lines({"head", xs(25, 'a'), "tail"}));
  EXPECT_EQ(t->CursorPos(), Pos(2, 4));
  t->Resize(3, 10);
  EXPECT_EQ(all(*t), Lines({"head", xs(10, 'a') + "+", xs(10, 'a') + "+", xs(5, 'a'), "tail"}));
  EXPECT_EQ(t->CursorPos(), Pos(2, 4));
}

Row rowOf(std::string_view s, int cols) {
  Row r(std::size_t(cols), Cell{});
  for (std::size_t i = 0; i < s.size() && i < r.size(); i++) r[i].Char = s[i];
  return r;
}

// Short lines in the scrollback, the cursor on row 5 and blank rows below
// it: the blank rows are not carried, so the newest lines come back.
TEST(Reflow, WiderPullsNewestScrollbackLinesOntoTheScreen) {
  auto sb = std::make_shared<MemoryScrollback>(2000);
  for (int i = 0; i < 100; i++) sb->PushWrapped(rowOf(fmt::format("line {}", i), 80), false);
  auto t = term(24, 80, sb);
  for (int i = 0; i < 5; i++) t->WriteString(fmt::format("s{}\r\n", i));
  t->Resize(24, 100);
  EXPECT_EQ(sb->Len(), 82);
  EXPECT_EQ(text(sb->Line(81)), "line 81");
  EXPECT_EQ(t->LineContent(0), "line 82");
  EXPECT_EQ(t->LineContent(17), "line 99");
  EXPECT_EQ(t->LineContent(18), "s0");
  EXPECT_EQ(t->LineContent(22), "s4");
  EXPECT_EQ(t->CursorPos(), Pos(23, 0));
  EXPECT_EQ(int(sb->Line(0).size()), 100);
}

// Fewer columns and fewer rows at once: what no longer fits goes to the
// scrollback, oldest first, with its wrapped flags.
TEST(Reflow, NarrowerAndShorterPushesRowsToScrollback) {
  auto sb = std::make_shared<MemoryScrollback>(100);
  auto t = term(4, 20, sb);
  t->WriteString("one\r\n" + xs(30, 'b') + "\r\nthree");
  t->Resize(3, 10);
  EXPECT_EQ(all(*t), Lines({"one", xs(10, 'b') + "+", xs(10, 'b') + "+", xs(10, 'b'), "three"}));
  EXPECT_EQ(sb->Len(), 2);
  EXPECT_EQ(t->CursorPos(), Pos(2, 5));
  // The dirty marks cover the whole new screen.
  EXPECT_EQ(t->DirtyCells().size(), std::size_t(30));
}

TEST(Reflow, ScrollbackLimits) {
  // No room in the scrollback: the lines above the screen are dropped.
  auto none = std::make_shared<MemoryScrollback>(0);
  none->PushWrapped(rowOf("old", 10), false);
  auto t = term(2, 10, none);
  t->WriteString(xs(20) + "\r\nz");
  t->Resize(2, 5);
  EXPECT_EQ(none->Len(), 0);
  EXPECT_EQ(all(*t), Lines({xs(5), "z"}));

  // Only the newest MaxLines survive.
  auto two = std::make_shared<MemoryScrollback>(2);
  auto u = term(2, 10, two);
  u->WriteString(xs(20, 'a') + "\r\nz");
  u->Resize(2, 4);
  EXPECT_EQ(all(*u), Lines({"aaaa+", "aaaa+", "aaaa", "z"}));
  EXPECT_EQ(two->Len(), 2);
}

// A provider that keeps no wrap flags takes part only with the rows that
// leave the screen.
class PlainScrollback final : public ScrollbackProvider {
 public:
  void Clear() override { lines.clear(); }
  int Len() const override { return int(lines.size()); }
  std::span<const Cell> Line(int i) const override { return lines[std::size_t(i)]; }
  int MaxLines() const override { return 100; }
  Row Pop() override {
    Row r = lines.back();
    lines.pop_back();
    return r;
  }
  void Push(std::span<const Cell> row) override { lines.emplace_back(row.begin(), row.end()); }
  void SetMaxLines(int) override {}
  std::vector<Row> lines;
};

TEST(Reflow, PlainProviderGetsPushedRows) {
  auto sb = std::make_shared<PlainScrollback>();
  sb->Push(rowOf(xs(10, 'p'), 10));
  auto t = term(2, 10, sb);
  t->WriteString(xs(10, 'a') + "\r\nz");
  t->Resize(2, 5);
  ASSERT_EQ(sb->Len(), 2);
  EXPECT_EQ(text(sb->Line(0)), xs(10, 'p'));  // kept as it was, not rewrapped
  EXPECT_EQ(text(sb->Line(1)), "aaaaa");
  EXPECT_EQ(t->LineContent(0), "aaaaa");
  EXPECT_EQ(t->LineContent(1), "z");
}

// The screen model keeps its own scrollback and relies on this sequence.
class RecordingScrollback final : public WrapScrollbackProvider {
 public:
  void Clear() override { calls.push_back("Clear"); }
  int Len() const override {
    calls.push_back("Len");
    return int(inner.Len());
  }
  std::span<const Cell> Line(int i) const override {
    calls.push_back(fmt::format("Line {}", i));
    return inner.Line(i);
  }
  int MaxLines() const override {
    calls.push_back("MaxLines");
    return inner.MaxLines();
  }
  Row Pop() override { return inner.Pop(); }
  void Push(std::span<const Cell> row) override { inner.Push(row); }
  void SetMaxLines(int n) override { inner.SetMaxLines(n); }
  bool LineWrapped(int i) const override {
    calls.push_back(fmt::format("LineWrapped {}", i));
    return inner.LineWrapped(i);
  }
  std::pair<Row, bool> PopWrapped() override { return inner.PopWrapped(); }
  void PushWrapped(std::span<const Cell> row, bool wrapped) override {
    calls.push_back("PushWrapped");
    inner.PushWrapped(row, wrapped);
  }
  void ReplaceWrapped(const std::vector<Row>& rows, const std::vector<bool>& flags) override {
    calls.push_back(fmt::format("ReplaceWrapped {}", rows.size()));
    inner.ReplaceWrapped(rows, flags);
  }
  mutable std::vector<std::string> calls;
  MemoryScrollback inner{100};
};

TEST(Reflow, ProviderCallOrder) {
  auto sb = std::make_shared<RecordingScrollback>();
  auto t = term(2, 10, sb);
  t->WriteString("a\r\nb\r\nc");
  ASSERT_EQ(sb->inner.Len(), 1);
  sb->calls.clear();
  t->Resize(2, 5);
  EXPECT_EQ(sb->calls, (std::vector<std::string>{"Len", "Line 0", "LineWrapped 0", "MaxLines", "ReplaceWrapped 1"}));
}

TEST(Reflow, AlternateScreenReflowsPrimaryInBackground) {
  auto sb = std::make_shared<MemoryScrollback>(100);
  auto t = term(5, 20, sb);
  t->WriteString(xs(15, 'p') + "\x1b[?1049h\x1b[3;18H" + "alt");
  ASSERT_TRUE(t->IsAlternateScreen());
  t->Resize(5, 10);
  // The alternate screen is cut, its cursor clamped.
  EXPECT_EQ(t->LineContent(2), "");
  EXPECT_EQ(t->CursorPos(), Pos(2, 9));
  ASSERT_TRUE(t->GetSavedCursor());
  EXPECT_EQ(t->GetSavedCursor()->Row, 1);
  EXPECT_EQ(t->GetSavedCursor()->Col, 5);
  t->WriteString("\x1b[?1049l");
  EXPECT_EQ(all(*t), Lines({xs(10, 'p') + "+", xs(5, 'p')}));
  EXPECT_EQ(t->CursorPos(), Pos(1, 5));
}

// A resize that keeps the width keeps a pending wrap, with reflow on or off:
// the next character goes to the next row instead of over the last one.
TEST(Reflow, SameWidthKeepsPendingWrap) {
  for (bool reflow : {true, false}) {
    SCOPED_TRACE(reflow);
    auto t = Terminal::New({WithSize(3, 5), WithReflow(reflow)});
    t->WriteString("abcde");
    t->Resize(3, 5);
    t->Resize(4, 5);
    EXPECT_EQ(t->CursorPos(), Pos(0, 5));
    t->WriteString("f");
    EXPECT_EQ(t->LineContent(0), "abcde");
    EXPECT_EQ(t->LineContent(1), "f");
  }
}

TEST(Reflow, RowChangesWithoutColumnChange) {
  // With reflow on, popped lines keep their wrapped flags; with it off they
  // come back unwrapped.
  for (bool reflow : {true, false}) {
    SCOPED_TRACE(reflow);
    auto sb = std::make_shared<MemoryScrollback>(100);
    auto t = Terminal::New({WithSize(2, 5), WithScrollback(sb), WithReflow(reflow)});
    t->WriteString(xs(12));
    ASSERT_EQ(sb->Len(), 1);
    t->Resize(3, 5);
    EXPECT_EQ(sb->Len(), 0);
    EXPECT_EQ(t->IsWrapped(0), reflow);
    EXPECT_EQ(t->CursorPos(), Pos(2, 2));
  }

  // Alternate screen: rows cut while it is active are not refilled from the
  // scrollback when the screen grows again.
  auto sb = std::make_shared<MemoryScrollback>(100);
  auto t = term(30, 10, sb);
  for (int i = 0; i < 40; i++) t->WriteString(fmt::format("{}\r\n", i));
  t->WriteString("\x1b[6;1H\x1b[?1049h");
  int before = sb->Len();
  t->Resize(20, 10);
  EXPECT_EQ(sb->Len(), before);
  t->Resize(30, 10);
  EXPECT_EQ(sb->Len(), before);
  t->WriteString("\x1b[?1049l");
  EXPECT_EQ(t->CursorPos(), Pos(5, 0));
  EXPECT_EQ(t->LineContent(19), "30");
  EXPECT_EQ(t->LineContent(20), "");
}

}  // namespace
}  // namespace vormel::headlessterm

namespace vormel::headlessterm {
namespace {

// Output keeps streaming between resizes: after every reflow the cursor sits
// where the next character belongs, so the joined history always equals
// what was printed.
TEST(Reflow, ResizesBetweenOutputLoseNothing) {
  const std::vector<std::string> pieces = {"a", "b", "c", "o", ".", "\xe4\xb8\xad", "\xf0\x9f\x98\x80"};
  for (unsigned seed = 1; seed <= 60; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    auto sb = std::make_shared<MemoryScrollback>(100000);
    auto t = term(7, 20, sb);
    std::string want;
    for (int line = 0; line < 40; line++) {
      int n = int(rng() % 70);
      for (int i = 0; i < n; i++) {
        const std::string& p = pieces[rng() % pieces.size()];
        t->WriteString(p);
        want += p;
        if (rng() % 50 == 0) t->Resize(7, 10 + int(rng() % 21));
      }
      if (line < 39) {
        t->WriteString("\r\n");
        want += "\n";
      }
    }
    std::string got = joined(all(*t));
    while (!got.empty() && got.back() == '\n') got.pop_back();
    while (!want.empty() && want.back() == '\n') want.pop_back();
    ASSERT_EQ(got, want);
  }
}

}  // namespace
}  // namespace vormel::headlessterm
