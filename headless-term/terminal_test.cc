/*
 * Tests for a headless terminal emulator: each test builds a Terminal, feeds it escape-sequence
 * byte strings through WriteString, and checks the screen text, cursor, modes, cell flags,
 * scrollback and replies sent to the PTY writer. Table-driven groups build a fresh terminal per
 * case, so no state carries from one case to the next. Later groups cover Middleware hooks, which
 * wrap handlers and must call next to get the default behaviour. Others cover the OpLock
 * reader/writer lock and getters running during writes. The last group shows that a full
 * MemoryScrollback which recycles rows behaves like one that never fills.
 */
#include "headless-term/terminal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log/log.h"

namespace vormel::headlessterm {
namespace {

// Puts WithSize ahead of the caller's options, so every test terminal gets the requested size
// whatever else is passed. The 24x80 defaults match what Terminal::New gives with no options, as
// the Defaults test checks.
std::unique_ptr<Terminal> term(int rows = 24, int cols = 80, std::vector<Option> more = {}) {
  more.insert(more.begin(), WithSize(rows, cols));
  return Terminal::New(std::move(more));
}

// Rows of the active screen, trailing blank rows dropped.
std::vector<std::string> screen(const Terminal& t) {
  std::vector<std::string> out;
  // Trailing blank rows are removed below, so expected lists name only rows with content, and an
  // all-blank screen compares equal to an empty Lines.
  for (int r = 0; r < t.Rows(); r++) out.push_back(t.LineContent(r));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

using Lines = std::vector<std::string>;
using Pos = std::pair<int, int>;

// ---- construction and resize ----

TEST(Terminal, Defaults) {
  auto t = Terminal::New();
  EXPECT_EQ(t->Rows(), 24);
  EXPECT_EQ(t->Cols(), 80);
  EXPECT_EQ(t->CursorPos(), Pos(0, 0));
  EXPECT_TRUE(t->CursorVisible());
  EXPECT_TRUE(t->HasMode(0x90));
  EXPECT_EQ(t->Modes(), 0x90u);
  EXPECT_EQ(t->ScrollRegion(), Pos(0, 24));
  EXPECT_EQ(t->ScrollbackLen(), 0);
  EXPECT_EQ(t->MaxScrollback(), 0);
  // An empty write must not leave any cell dirty either, as the next check shows.
  EXPECT_EQ(t->Write(""), (std::pair<std::size_t, bool>(0, false)));
  EXPECT_FALSE(t->HasDirty());
}

TEST(Terminal, SizesAreClampedAndLogged) {
  struct Case {
    const char* name;
    int rows, cols;
    Pos want;
    bool logged;
  };
  // Each size is applied both by resizing a 5x10 terminal and by constructing one directly. A
  // clamped case therefore logs twice: once from Resize and once from construction.
  const std::vector<Case> cases = {
      {"ordinary", 50, 200, {50, 200}, false},
      {"at the maximum", kMaxRows, kMaxCols, {kMaxRows, kMaxCols}, false},
      {"3000 square", 3000, 3000, {kMaxRows, kMaxCols}, true},
      {"what a resize frame allows", 65535, 65535, {kMaxRows, kMaxCols}, true},
      {"only the columns", 10, 2001, {10, kMaxCols}, true},
  };
  std::vector<std::string> lines;
  // SetSink returns the sink it replaces; it is restored after the loop so other tests keep their
  // logging.
  auto previous = log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    auto t = term(5, 10);
    t->Resize(c.rows, c.cols);
    EXPECT_EQ(Pos(t->Rows(), t->Cols()), c.want);
    // Cell returns nullptr outside the grid, so these two checks pin the grid to exactly the
    // clamped size: the last cell exists and one column past it does not.
    EXPECT_EQ(t->Cell(c.want.first - 1, c.want.second - 1) != nullptr, true);
    EXPECT_EQ(t->Cell(c.want.first - 1, c.want.second), nullptr);
    auto u = term(c.rows, c.cols);
    EXPECT_EQ(Pos(u->Rows(), u->Cols()), c.want);
    ASSERT_EQ(lines.size(), c.logged ? 2u : 0u);
    if (c.logged) {
      EXPECT_NE(lines[0].find("headlessterm: terminal size clamped"), std::string::npos) << lines[0];
    }
  }
  log::SetSink(previous);
}

// A zero or negative dimension leaves the whole size unchanged rather than being clamped up.
TEST(Terminal, ResizeIgnoresBadSizes) {
  auto t = term(5, 10);
  t->Resize(0, 10);
  t->Resize(10, -1);
  EXPECT_EQ(t->Rows(), 5);
  EXPECT_EQ(t->Cols(), 10);
}

// Printing 80 characters on 80 columns leaves the cursor at column 80, one past the last, which is
// the pending-wrap state. Without reflow, shrinking to 60 columns cuts the row and moves the
// cursor to column 59. Any column resize resets the scroll region set by ESC[5;10r to the full
// screen.
TEST(Terminal, ResizeColumnsWithoutReflow) {
  auto t = term(24, 80);
  t->WriteString("\x1b[5;10r");
  t->WriteString("\x1b[1;1H" + std::string(80, 'x'));
  EXPECT_EQ(t->CursorPos(), Pos(0, 80));
  t->Resize(24, 60);
  EXPECT_EQ(t->LineContent(0), std::string(60, 'x'));
  EXPECT_EQ(t->CursorPos(), Pos(0, 59));
  EXPECT_EQ(t->ScrollRegion(), Pos(0, 24));

  // When growing, the cursor keeps column 80. That column now exists, so the next character prints
  // there instead of wrapping.
  auto u = term(24, 80);
  u->WriteString(std::string(80, 'y'));
  u->Resize(24, 100);
  EXPECT_EQ(u->CursorPos(), Pos(0, 80));
  u->WriteString("z");  // no longer pending: lands in column 80
  EXPECT_EQ(u->Cell(0, 80)->Char, 'z');
}

// ESC[?1049h saves the cursor at (9, 70), just after the 'p'. Shrinking to 40 columns on the
// alternate screen clamps both the live cursor (19, 76 to 19, 39) and the saved one. Leaving the
// alternate screen therefore restores (9, 39).
TEST(Terminal, ResizeOnAlternateClampsSavedCursor) {
  auto t = term(24, 80);
  t->WriteString("\x1b[10;70Hp\x1b[?1049h\x1b[20;75Hq");
  t->Resize(24, 40);
  EXPECT_EQ(t->CursorPos(), Pos(19, 39));
  ASSERT_TRUE(t->GetSavedCursor());
  EXPECT_EQ(t->GetSavedCursor()->Col, 39);
  t->WriteString("\x1b[?1049l");
  EXPECT_EQ(t->CursorPos(), Pos(9, 39));
}

// Each of the 30 rows is labelled with its index, and the cursor sits on row 25. Shrinking to 20
// rows pushes the top 10 rows into scrollback so the cursor's line survives: the cursor moves to
// 15 and row 0 shows "10".
TEST(Terminal, ShrinkAndGrowRows) {
  auto sb = std::make_shared<MemoryScrollback>(100);
  auto t = term(30, 10, {WithScrollback(sb)});
  for (int r = 0; r < 30; r++) t->WriteString(fmt::format("\x1b[{};1H{}", r + 1, r));
  t->WriteString("\x1b[26;1H");
  t->Resize(20, 10);
  EXPECT_EQ(sb->Len(), 10);
  EXPECT_EQ(t->CursorPos().first, 15);
  EXPECT_EQ(t->LineContent(0), "10");

  // With the cursor on row 5, which fits in 20 rows, the rows below it are dropped instead and
  // nothing reaches the scrollback.
  auto u = term(30, 10, {WithScrollback(std::make_shared<MemoryScrollback>(100))});
  u->WriteString("\x1b[6;1H");
  u->Resize(20, 10);
  EXPECT_EQ(u->ScrollbackLen(), 0);
  EXPECT_EQ(u->CursorPos().first, 5);

  // Growing brings the newest scrollback lines back, oldest first.
  auto v = term(20, 10, {WithScrollback(std::make_shared<MemoryScrollback>(100))});
  for (int i = 0; i < 23; i++) v->WriteString(fmt::format("{}\r\n", i));
  ASSERT_EQ(v->ScrollbackLen(), 4);
  auto before = v->CursorPos();
  v->Resize(30, 10);
  EXPECT_EQ(v->ScrollbackLen(), 0);
  EXPECT_EQ(v->LineContent(0), "0");
  EXPECT_EQ(v->LineContent(3), "3");
  EXPECT_EQ(v->LineContent(4), "4");
  EXPECT_EQ(v->CursorPos().first, before.first + 4);
}

TEST(Terminal, ViewportAndAbsoluteRows) {
  // Five lines on three rows leave "a" and "b" in scrollback. Absolute rows count the scrollback
  // first, so viewport row 0 is absolute 2. Absolute 1 (in scrollback) and absolute 5 (past the
  // screen) have no viewport row and give -1.
  auto t = term(3, 10, {WithScrollback(std::make_shared<MemoryScrollback>(100))});
  t->WriteString("a\r\nb\r\nc\r\nd\r\ne");
  ASSERT_EQ(t->ScrollbackLen(), 2);
  EXPECT_EQ(t->ViewportRowToAbsolute(0), 2);
  EXPECT_EQ(t->AbsoluteRowToViewport(1), -1);
  EXPECT_EQ(t->AbsoluteRowToViewport(2), 0);
  EXPECT_EQ(t->AbsoluteRowToViewport(5), -1);
  // SearchScrollback reports scrollback hits with negative rows: the newest scrollback line, "b",
  // is row -1.
  auto hits = t->SearchScrollback("b");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Row, -1);
}

TEST(Terminal, SelectionAndSearch) {
  auto t = term(6, 10);
  t->WriteString("abab\r\nxy\xe4\xb8\x80z");
  // The end is given before the start; GetSelection reports them in order. The end point is
  // inclusive, as IsSelected(5, 3) shows.
  t->SetSelection({5, 3}, {2, 7});
  auto s = t->GetSelection();
  EXPECT_TRUE(s.Start.Equal({2, 7}));
  EXPECT_TRUE(s.End.Equal({5, 3}));
  EXPECT_TRUE(t->IsSelected(5, 3));
  EXPECT_FALSE(t->IsSelected(5, 4));
  // Hits may share text: "abab" gives matches at columns 0 and 2.
  auto hits = t->Search("ab");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[1].Col, 2);
  // Offsets count characters: the wide character is one.
  hits = t->Search("z");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_TRUE(hits[0].Equal({1, 3}));
  // Selection works in cell columns, unlike Search. Column 3 of row 1 is the wide character's
  // spacer, so 'z' at cell 4 is left out. Row 0 is copied from column 1 to the end with blank
  // cells kept as spaces, before the newline.
  t->SetSelection({0, 1}, {1, 3});
  EXPECT_EQ(t->GetSelectedText(), "bab      \nxy\xe4\xb8\x80");
  t->ClearSelection();
  EXPECT_EQ(t->GetSelectedText(), "");
  // String, unlike the selection, drops trailing blanks on each row.
  EXPECT_EQ(t->String(), "abab\nxy\xe4\xb8\x80z");
}

// ---- printing, cursor and tabs ----

struct Case {
  const char* name;
  int rows, cols;
  std::string input;
  Lines want;
  Pos cursor;
};

// Each case gets its own terminal, so modes or margins set by one case never reach the next.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    auto t = term(c.rows, c.cols);
    t->WriteString(c.input);
    EXPECT_EQ(screen(*t), c.want) << c.name;
    EXPECT_EQ(t->CursorPos(), c.cursor) << c.name;
  }
}

TEST(Handlers, PrintingAndCursor) {
  // A cursor column equal to the width, such as {0, 5} on 5 columns, is the pending-wrap state.
  // The next printable character wraps first, while CR, BS, LF, TAB and erases act from the last
  // column. Sequence positions are 1-based and Pos is 0-based, so ESC[5;10H gives (4, 9). A zero
  // count acts as one. REP with a huge count saturates instead of overflowing, filling both rows
  // of a 2x4 screen.
  runCases({
      {"fill row: pending wrap", 3, 5, "abcde", {"abcde"}, {0, 5}},
      {"sixth wraps", 3, 5, "abcdef", {"abcde", "f"}, {1, 1}},
      {"autowrap off overwrites", 3, 5, "\x1b[?7labcdefgh", {"abcdh"}, {0, 4}},
      {"CR leaves pending wrap", 3, 5, "abcde\rX", {"Xbcde"}, {0, 1}},
      {"LF ends the pending wrap", 3, 5, "abcde\nX", {"abcde", "    X"}, {1, 5}},
      {"BS from pending", 3, 5, "abcde\bX", {"abcXe"}, {0, 4}},
      {"BS at column 0", 3, 5, "\bX", {"X"}, {0, 1}},
      {"wide at last column wraps", 3, 5, "abcd\xe4\xb8\x80", {"abcd", "\xe4\xb8\x80"}, {1, 2}},
      {"wide dropped without autowrap", 3, 5, "\x1b[?7labcd\xe4\xb8\x80", {"abcd"}, {0, 4}},
      {"line drawing", 2, 10, "\x1b(0lqka\x1b(Bq", {"\xe2\x94\x8c\xe2\x94\x80\xe2\x94\x90\xe2\x96\x92q"}, {0, 5}},
      {"SO selects G1", 2, 10, "\x1b)0x\x0ex\x0fx", {"x\xe2\x94\x82x"}, {0, 3}},
      {"CUP", 24, 80, "\x1b[5;10H", {}, {4, 9}},
      {"CUP zero counts as one", 24, 80, "\x1b[0;0H", {}, {0, 0}},
      {"CUP clamps", 24, 80, "\x1b[500;500H", {}, {23, 79}},
      {"CUP origin mode", 24, 80, "\x1b[11;24r\x1b[?6h\x1b[6;4H", {}, {15, 3}},
      {"CUU stops at screen top", 24, 80, "\x1b[2;1H\x1b[6;20r\x1b[2;1H\x1b[3A", {}, {0, 0}},
      {"CUD stops at screen bottom", 24, 80, "\x1b[99B", {}, {23, 0}},
      {"CUF/CUB", 24, 80, "\x1b[10C\x1b[3D", {}, {0, 7}},
      {"zero count moves one", 24, 80, "\x1b[5;5H\x1b[0A\x1b[0C", {}, {3, 5}},
      {"CNL moves n lines", 24, 80, "\x1b[1;6H\x1b[2E", {}, {2, 0}},
      {"CPL moves n lines", 24, 80, "\x1b[5;6H\x1b[2F", {}, {2, 0}},
      {"CHA/HPA", 24, 80, "\x1b[7G", {}, {0, 6}},
      {"VPA keeps column", 24, 80, "\x1b[1;9H\x1b[4d", {}, {3, 8}},
      {"HPR and VPR", 24, 80, "\x1b[2a\x1b[3e", {}, {3, 2}},
      {"TAB", 2, 80, "a\tb", {"a       b"}, {0, 9}},
      {"TAB at last column", 2, 80, "\x1b[1;80H\t", {}, {0, 79}},
      {"TAB from pending wrap stays pending", 2, 8, "abcdefgh\t", {"abcdefgh"}, {0, 8}},
      {"CHT", 2, 80, "\x1b[2I", {}, {0, 16}},
      {"CBT", 2, 80, "\x1b[1;20H\x1b[Z", {}, {0, 16}},
      {"CBT without stops", 2, 80, "\x1b[3g\x1b[1;4H\x1b[Z", {}, {0, 0}},
      {"HTS and TBC", 2, 80, "\x1b[1;4H\x1bH\r\t\x1b[g\r\t", {}, {0, 8}},
      {"REP", 2, 10, "ab\x1b[3b", {"abbbb"}, {0, 5}},
      {"REP saturates", 2, 4, "a\x1b[99999999999b", {"aaaa", "aaaa"}, {1, 4}},
      {"NEL",
       3,
       10,
       "ab\x1b"
       "Ec",
       {"ab", "c"},
       {1, 1}},
      {"IND keeps column",
       3,
       10,
       "ab\x1b"
       "Dc",
       {"ab", "  c"},
       {1, 3}},
      {"save/restore",
       3,
       10,
       "ab\x1b"
       "7cd\x1b"
       "8X\x1b"
       "8Y",
       {"abYd"},
       {0, 3}},
      {"restore without save",
       3,
       10,
       "ab\x1b"
       "8",
       {"ab"},
       {0, 2}},
      {"CSI s and u", 3, 10, "ab\x1b[scd\x1b[uX", {"abXd"}, {0, 3}},
      {"insert mode", 2, 6, "abcd\r\x1b[4hXY\x1b[4lZ", {"XYZbcd"}, {0, 3}},
      {"LNM", 3, 10, "\x1b[20hab\ncd", {"ab", "cd"}, {1, 2}},
      {"DEC 4 is not insert mode", 2, 6, "abcd\r\x1b[?4hX", {"Xbcd"}, {0, 1}},
      {"ANSI 7 is not autowrap", 2, 3, "\x1b[7labcd", {"abc", "d"}, {1, 1}},
  });
}

// When 'f' wraps, row 0 is marked as continuing into row 1. A later CRLF leaves that mark alone.
TEST(Handlers, WrappedFlags) {
  auto t = term(4, 5);
  t->WriteString("abcdefg");
  EXPECT_TRUE(t->IsWrapped(0));
  EXPECT_FALSE(t->IsWrapped(1));
  t->WriteString("\r\n");
  EXPECT_TRUE(t->IsWrapped(0));  // the LF clears the row it left, row 1
  EXPECT_FALSE(t->IsWrapped(1));

  auto u = term(4, 5);
  u->WriteString("abcde");  // exactly full: not wrapped until something follows
  EXPECT_FALSE(u->IsWrapped(0));
  u->WriteString("\x1b[1;1Hxyz");  // moving away keeps the flag as it was
  EXPECT_FALSE(u->IsWrapped(0));
}

// With reflow on, a wide character that does not fit in the last column leaves a wrap pad there
// and goes to the next row as a lead cell plus spacer. Without reflow, no pad is left (checked
// next).
TEST(Handlers, WideCharactersAndPads) {
  auto t = term(3, 5, {WithReflow(true)});
  t->WriteString("abcd\xe4\xb8\x80");
  EXPECT_TRUE(t->Cell(0, 4)->IsWrapPad());
  EXPECT_TRUE(t->IsWrapped(0));
  EXPECT_TRUE(t->Cell(1, 0)->IsWide());
  EXPECT_TRUE(t->Cell(1, 1)->IsWideSpacer());

  auto u = term(3, 5);
  u->WriteString("abcd\xe4\xb8\x80");
  EXPECT_FALSE(u->Cell(0, 4)->IsWrapPad());

  // The spacer takes the template colours and nothing else.
  auto v = term(3, 5);
  // SGR 1;31;42 sets bold, red and green. The lead cell carries bold; the spacer gets only the
  // colours and its own flags.
  v->WriteString("\x1b[1;31;42m\xe4\xb8\x80");
  const Cell* s = v->Cell(0, 1);
  EXPECT_EQ(s->Flags, FlagWideSpacer | FlagDirty);
  EXPECT_EQ(s->Fg, Color::Named(1));
  EXPECT_EQ(s->Bg, Color::Named(2));
  EXPECT_EQ(v->Cell(0, 0)->Flags, FlagBold | FlagWide | FlagDirty);
}

// A combining mark attaches to the previous cell's Marks instead of taking a cell, so three code
// points advance the cursor only two columns.
TEST(Handlers, CombiningMarksTakeNoCell) {
  auto t = term(2, 10);
  t->WriteString("e\xcc\x81x");
  EXPECT_EQ(t->LineContent(0), "e\xcc\x81x");  // kept with the letter
  EXPECT_EQ(t->Cell(0, 0)->Marks(), U"\u0301");
  EXPECT_EQ(t->CursorPos(), Pos(0, 2));
  // A CJK ideograph is two cells wide; control and combining code points are zero wide.
  EXPECT_EQ(runeWidth(0x4E00), 2);
  EXPECT_EQ(runeWidth(0x1F1E6), 1);
  EXPECT_EQ(runeWidth(0x00E9), 1);
  EXPECT_EQ(runeWidth(0x0007), 0);
  EXPECT_EQ(runeWidth(0x302A), 0);
}

TEST(Handlers, ReverseIndex) {
  auto t = term(24, 80);
  // The region covers rows 5 to 19. At row 0, above the region, reverse index only stops at the
  // top and does not scroll.
  t->WriteString("\x1b[6;20r\x1b[1;1H\x1bM");
  EXPECT_EQ(t->CursorPos(), Pos(0, 0));
  // At the region's top margin, reverse index scrolls the region down: a blank row appears at 5
  // and "x" and "y" move to rows 6 and 7.
  t->WriteString("\x1b[6;1Hx\x1b[7;1Hy\x1b[6;1H\x1bM");
  EXPECT_EQ(t->CursorPos(), Pos(5, 0));
  EXPECT_EQ(t->LineContent(5), "");
  EXPECT_EQ(t->LineContent(6), "x");
  EXPECT_EQ(t->LineContent(7), "y");
  // Inside the region, away from its top, reverse index just moves up one row.
  t->WriteString("\x1b[10;1H\x1bM");
  EXPECT_EQ(t->CursorPos(), Pos(8, 0));
}

// A line feed or wrap scrolls the region only from its bottom margin;
// elsewhere the cursor moves down and stops at the screen's last row.
TEST(Handlers, ScrollRegionLineFeeds) {
  // Every row is first filled with its own index. A scroll shows up as row 5 holding "6" and row
  // 19 going blank, while row 23, outside the region, never changes.
  struct {
    const char* name;
    int startRow;  // 0-based
    int wantRow;
    bool scrolled;
  } cases[] = {
      {"above the region", 2, 3, false},   {"just above the region", 4, 5, false},
      {"inside", 10, 11, false},           {"bottom margin", 19, 19, true},
      {"below the region", 22, 23, false}, {"screen's last row below the region", 23, 23, false},
  };
  for (const auto& c : cases) {
    auto t = term(24, 80);
    for (int r = 0; r < 24; r++) t->WriteString(fmt::format("\x1b[{};1H{}", r + 1, r));
    t->WriteString("\x1b[6;20r");  // rows 5..19
    t->WriteString(fmt::format("\x1b[{};1H\n", c.startRow + 1));
    EXPECT_EQ(t->CursorPos().first, c.wantRow) << c.name;
    EXPECT_EQ(t->LineContent(5), c.scrolled ? "6" : "5") << c.name;
    EXPECT_EQ(t->LineContent(19), c.scrolled ? "" : "19") << c.name;
    EXPECT_EQ(t->LineContent(23), "23") << c.name;
  }
}

// ESC[2;4r makes rows 1 to 3 the region. Starting on its bottom margin, the wrap after "abcd"
// scrolls the region, so "abcd" moves to row 2 and "efgh" lands on row 3.
TEST(Handlers, ScrollRegionWrap) {
  auto t = term(6, 4);
  t->WriteString("\x1b[2;4r\x1b[4;1Habcdefgh");  // wraps off the bottom margin
  EXPECT_EQ(screen(*t), (Lines{"", "", "abcd", "efgh"}));
  EXPECT_EQ(t->CursorPos(), Pos(3, 4));
  auto u = term(6, 4);
  // On the screen's last row, below the region, the wrap cannot scroll. "efgh" overwrites "abcd"
  // on row 5.
  u->WriteString("\x1b[2;4r\x1b[6;1Habcdefgh");  // below the region: no scroll
  EXPECT_EQ(u->LineContent(5), "efgh");
  EXPECT_EQ(u->CursorPos(), Pos(5, 4));
}

// Four lines on three rows scroll "a" off the top into the scrollback.
TEST(Handlers, ScrollingFeedsScrollback) {
  auto sb = std::make_shared<MemoryScrollback>(100);
  auto t = term(3, 10, {WithScrollback(sb)});
  t->WriteString("a\r\nb\r\nc\r\nd");
  ASSERT_EQ(sb->Len(), 1);
  EXPECT_EQ(sb->Line(0)[0].Char, 'a');
  // The alternate screen never feeds it.
  t->WriteString("\x1b[?1049h\x1b[3;1H\n\n\n");
  EXPECT_EQ(sb->Len(), 1);
  // A region whose top is row 0 feeds it even when it ends above the bottom.
  t->WriteString("\x1b[?1049l\x1b[1;2r\x1b[2;1H\n");
  EXPECT_EQ(sb->Len(), 2);
}

// ---- erase, insert, delete ----

TEST(Handlers, Erase) {
  // Notes on the table below. EL and DCH from pending wrap act on the last column. An unknown EL
  // parameter is ignored. ED 2 blanks the screen without moving the cursor. IL outside the scroll
  // region does nothing. SU inside a region moves only rows 1 to 3, leaving "a" and "e" in place.
  // DECALN fills every cell with 'E'.
  auto row = std::string("0123456789");
  runCases({
      {"EL 0", 2, 10, row + "\x1b[1;5H\x1b[K", {"0123"}, {0, 4}},
      {"EL 1", 2, 10, row + "\x1b[1;6H\x1b[1K", {"      6789"}, {0, 5}},
      {"EL 2", 2, 10, row + "\x1b[2K", {}, {0, 10}},
      {"EL 0 pending wrap erases the last column", 2, 10, row + "\x1b[K", {"012345678"}, {0, 10}},
      {"EL 1 pending wrap", 2, 10, row + "\x1b[1K", {}, {0, 10}},
      {"EL 9 does nothing", 2, 10, row + "\x1b[9K", {row}, {0, 10}},
      {"ED 0", 3, 10, "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[J", {"aaa", "b"}, {1, 1}},
      {"ED 1", 3, 10, "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[1J", {"", "  b", "ccc"}, {1, 1}},
      {"ED 2", 3, 10, "aaa\r\nbbb\x1b[2J", {}, {1, 3}},
      {"ECH", 2, 10, row + "\x1b[1;3H\x1b[3X", {"01   56789"}, {0, 2}},
      {"ECH zero erases one", 2, 10, row + "\x1b[1;3H\x1b[0X", {"01 3456789"}, {0, 2}},
      {"ECH stops at the edge", 2, 10, row + "\x1b[1;8H\x1b[10X", {"0123456"}, {0, 7}},
      {"DCH", 2, 10, row + "\x1b[1;3H\x1b[2P", {"01456789"}, {0, 2}},
      {"DCH past the end", 2, 10, row + "\x1b[1;8H\x1b[20P", {"0123456"}, {0, 7}},
      {"DCH pending wrap deletes the last column", 2, 10, row + "\x1b[P", {"012345678"}, {0, 10}},
      {"ICH", 2, 10, row + "\x1b[1;3H\x1b[2@", {"01  234567"}, {0, 2}},
      {"IL", 4, 5, "a\r\nb\r\nc\r\nd\x1b[2;3H\x1b[L", {"a", "", "b", "c"}, {1, 2}},
      {"DL", 4, 5, "a\r\nb\r\nc\r\nd\x1b[2;3H\x1b[2M", {"a", "d"}, {1, 2}},
      {"IL outside region", 10, 5, "\x1b[6;9r\x1b[1;1Hx\x1b[2L", {"x"}, {0, 1}},
      {"SU", 4, 5, "a\r\nb\r\nc\r\nd\x1b[2S", {"c", "d"}, {3, 1}},
      {"SD", 4, 5, "a\r\nb\r\nc\r\nd\x1b[T", {"", "a", "b", "c"}, {3, 1}},
      {"SU in region", 5, 5, "a\r\nb\r\nc\r\nd\r\ne\x1b[2;4r\x1b[S", {"a", "c", "d", "", "e"}, {0, 0}},
      {"DECALN", 2, 3, "\x1b[2;2H\x1b#8", {"EEE", "EEE"}, {1, 1}},
  });
}

TEST(Handlers, EraseDetails) {
  auto sb = std::make_shared<MemoryScrollback>(10);
  auto t = term(3, 80, {WithScrollback(sb)});
  t->WriteString("a\r\nb\r\nc\r\nd\r\ne");
  ASSERT_EQ(sb->Len(), 2);
  // ED 3 blanks the visible rows here but leaves the two scrollback lines in place.
  t->WriteString("\x1b[3J");
  EXPECT_EQ(sb->Len(), 2);  // ED 3 leaves the scrollback alone
  EXPECT_EQ(screen(*t), Lines{});

  t->ClearDirty();
  // After ClearDirty, "abcde" fills columns 75 to 79 and ECH 10 erases them again. ECH stops at
  // the edge, and erased cells end up blank and not dirty, not just blank.
  t->WriteString(
      "\x1b[1;76H"
      "abcde\x1b[1;76H\x1b[10X");
  for (int c = 75; c < 80; c++) {
    EXPECT_EQ(t->Cell(0, c)->Char, ' ');
    EXPECT_FALSE(t->Cell(0, c)->IsDirty()) << c;
  }

  // DL at row 0 pushes the deleted row; DL elsewhere does not.
  auto sb2 = std::make_shared<MemoryScrollback>(10);
  auto u = term(5, 10, {WithScrollback(sb2)});
  // Deleting row 3 leaves the scrollback empty; only deleting row 0 pushes its row, whose second
  // cell holds '0' from "r0".
  u->WriteString("r0\r\nr1\r\nr2\r\nr3\x1b[4;1H\x1b[M");
  EXPECT_EQ(sb2->Len(), 0);
  u->WriteString("\x1b[1;1H\x1b[M");
  ASSERT_EQ(sb2->Len(), 1);
  EXPECT_EQ(sb2->Line(0)[1].Char, '0');
}

// ---- region, modes, alternate screen, reset ----

TEST(Handlers, ScrollingRegion) {
  // The cursor starts at (2, 2) in every case. A valid region homes it, to (0, 0) or to the
  // region's top with origin mode. A region whose top is not above its bottom is ignored and the
  // cursor stays put. A bottom past the screen is clamped to 24.
  struct {
    std::string seq;
    Pos region;
    Pos cursor;
  } cases[] = {
      {"\x1b[r", {0, 24}, {0, 0}},     {"\x1b[1;24r", {0, 24}, {0, 0}},
      {"\x1b[5;10r", {4, 10}, {0, 0}}, {"\x1b[?6h\x1b[5;10r", {4, 10}, {4, 0}},
      {"\x1b[10;5r", {0, 24}, {2, 2}}, {"\x1b[5;5r", {0, 24}, {2, 2}},
      {"\x1b[5;99r", {4, 24}, {0, 0}},
  };
  for (const auto& c : cases) {
    auto t = term(24, 80);
    t->WriteString("\x1b[3;3H" + c.seq);
    EXPECT_EQ(t->ScrollRegion(), c.region) << c.seq;
    EXPECT_EQ(t->CursorPos(), c.cursor) << c.seq;
  }
}

TEST(Handlers, Modes) {
  struct {
    std::string seq;
    TerminalMode bit;
  } cases[] = {
      {"\x1b[?1h", ModeCursorKeys},
      {"\x1b[?3h", ModeColumn},
      {"\x1b[4h", ModeInsert},
      {"\x1b[?6h", ModeOrigin},
      {"\x1b[?12h", ModeBlinkingCursor},
      {"\x1b[20h", ModeLineFeedNewLine},
      {"\x1b[?1000h", ModeReportMouseClicks},
      {"\x1b[?1002h", ModeReportCellMouseMotion},
      {"\x1b[?1003h", ModeReportAllMouseMotion},
      {"\x1b[?1004h", ModeReportFocusInOut},
      {"\x1b[?1005h", ModeUTF8Mouse},
      {"\x1b[?1006h", ModeSGRMouse},
      {"\x1b[?1007h", ModeAlternateScroll},
      {"\x1b[?1042h", ModeUrgencyHints},
      {"\x1b[?1049h", ModeAlternateScreen},
      {"\x1b[?2004h", ModeBracketedPaste},
      {"\x1b=", ModeKeypadApplication},
  };
  // Each sequence must set exactly its own bit on top of kDefaultModes and nothing else. CSI 4h
  // without '?' is insert mode.
  for (const auto& c : cases) {
    auto t = term();
    t->WriteString(c.seq);
    EXPECT_EQ(t->Modes(), kDefaultModes | c.bit) << c.seq;
  }
  auto t = term();
  t->WriteString("\x1b[?1000;1006h");
  EXPECT_TRUE(t->HasMode(ModeReportMouseClicks));
  EXPECT_TRUE(t->HasMode(ModeSGRMouse));
  t->WriteString("\x1b[?25l");
  EXPECT_FALSE(t->CursorVisible());
  EXPECT_FALSE(t->HasMode(ModeShowCursor));
  // One reset list can clear several modes. The unknown 9999 is skipped, and 47/1047/1048 leave
  // the terminal on the primary screen.
  t->WriteString("\x1b[?7;47;1047;1048;9999l");
  EXPECT_FALSE(t->HasMode(ModeLineWrap));
  EXPECT_FALSE(t->IsAlternateScreen());
  t->WriteString("\x1b>");
  EXPECT_FALSE(t->HasMode(ModeKeypadApplication));
}

// Before switching, the primary screen has bold red SGR, G0 line drawing and the cursor at (1, 2).
// ESC[?1049h saves all three. The alternate screen changes them, and leaving it brings them back.
TEST(Handlers, AlternateScreenRoundTrip) {
  auto t = term(5, 10);
  t->WriteString("main\r\n\x1b[1;31m\x1b(0\x1b[2;3H");
  t->WriteString("\x1b[?1049h");
  EXPECT_TRUE(t->IsAlternateScreen());
  EXPECT_EQ(screen(*t), Lines{});
  t->WriteString("\x1b[0m\x1b(B\x1b[4;4Hfull screen app\x1b[1;1Hxx");
  t->WriteString("\x1b[?1049l");
  EXPECT_FALSE(t->IsAlternateScreen());
  EXPECT_EQ(screen(*t), (Lines{"main"}));
  EXPECT_EQ(t->CursorPos(), Pos(1, 2));
  EXPECT_EQ(t->Template().cell.Fg, Color::Named(1));
  EXPECT_TRUE(t->Template().cell.HasFlag(FlagBold));
  t->WriteString("q");  // line drawing came back too
  EXPECT_EQ(t->Cell(1, 2)->Char, 0x2500);
  // Entering again clears the alternate screen.
  t->WriteString("\x1b[?1049h");
  EXPECT_EQ(screen(*t), Lines{});
}

// Before the reset: a scrolled line, a region, a hidden cursor, insert mode, red, line drawing and
// the alternate screen. ESC c returns everything to defaults but keeps the scrollback line, and
// the alternate screen's "ALT" is not pushed.
TEST(Handlers, FullReset) {
  auto sb = std::make_shared<MemoryScrollback>(10);
  auto t = term(3, 10, {WithScrollback(sb)});
  t->WriteString("a\r\nb\r\nc\r\nd\x1b[1;2r\x1b[?25l\x1b[4h\x1b[31m\x1b(0");
  t->WriteString("\x1b[?1049hALT");
  t->WriteString(
      "\x1b"
      "c");
  EXPECT_FALSE(t->IsAlternateScreen());  // back on the primary screen
  EXPECT_FALSE(t->HasMode(ModeAlternateScreen));
  EXPECT_EQ(t->Modes(), kDefaultModes);
  EXPECT_EQ(t->CursorPos(), Pos(0, 0));
  EXPECT_TRUE(t->CursorVisible());
  EXPECT_EQ(t->ScrollRegion(), Pos(0, 3));
  EXPECT_EQ(t->Template().cell, Cell());
  EXPECT_EQ(sb->Len(), 1);
  EXPECT_EQ(screen(*t), Lines{});
  // Later output scrolls into the scrollback again.
  t->WriteString("1\r\n2\r\n3\r\n4");
  EXPECT_EQ(sb->Len(), 2);
  t->WriteString("q");
  EXPECT_EQ(t->Cell(2, 1)->Char, 'q');
}

// ---- attributes ----

TEST(Handlers, SGR) {
  // Each case prints one 'x' after the sequence and checks its cell. Named(256) and Named(257) are
  // the colours a cell has when no colour was set. In the table: 21 clears bold but not dim. 4:0
  // and 24 drop any underline style. Colour values out of range leave the colour unset. An unknown
  // 38 subtype skips the remaining parameters. An empty parameter acts as 0. An unknown 50 is
  // skipped while later ones still apply.
  struct {
    std::string seq;
    CellFlags flags;
    Color fg, bg, ul;
  } cases[] = {
      {"\x1b[1m", FlagBold, Color::Named(256), Color::Named(257), {}},
      {"\x1b[1;2;22m", 0, Color::Named(256), Color::Named(257), {}},
      {"\x1b[1;2;21m", FlagDim, Color::Named(256), Color::Named(257), {}},
      {"\x1b[3;5;6;7;8;9m",
       FlagItalic | FlagBlinkSlow | FlagBlinkFast | FlagReverse | FlagHidden | FlagStrikethrough,
       Color::Named(256),
       Color::Named(257),
       {}},
      {"\x1b[3;5;6;7;8;9;23;25;27;28;29m", 0, Color::Named(256), Color::Named(257), {}},
      {"\x1b[4:3m", FlagCurlyUnderline, Color::Named(256), Color::Named(257), {}},
      {"\x1b[4:3;4m", FlagUnderline, Color::Named(256), Color::Named(257), {}},
      {"\x1b[4:2m", FlagDoubleUnderline, Color::Named(256), Color::Named(257), {}},
      {"\x1b[4:4m", FlagDottedUnderline, Color::Named(256), Color::Named(257), {}},
      {"\x1b[4:5m", FlagDashedUnderline, Color::Named(256), Color::Named(257), {}},
      {"\x1b[4:1m", FlagUnderline, Color::Named(256), Color::Named(257), {}},
      {"\x1b[4:5;4:0m", 0, Color::Named(256), Color::Named(257), {}},
      {"\x1b[4;24m", 0, Color::Named(256), Color::Named(257), {}},
      {"\x1b[31;42m", 0, Color::Named(1), Color::Named(2), {}},
      {"\x1b[91;103m", 0, Color::Named(9), Color::Named(11), {}},
      {"\x1b[31;42;39;49m", 0, Color::Named(256), Color::Named(257), {}},
      {"\x1b[38;5;200m", 0, Color::Indexed(200), Color::Named(257), {}},
      {"\x1b[48;5;17m", 0, Color::Named(256), Color::Indexed(17), {}},
      {"\x1b[38;2;255;0;0m", 0, Color::RGB(255, 0, 0), Color::Named(257), {}},
      {"\x1b[48;2;1;2;3;1m", FlagBold, Color::Named(256), Color::RGB(1, 2, 3), {}},
      {"\x1b[38:2::10:20:30m", 0, Color::RGB(10, 20, 30), Color::Named(257), {}},
      {"\x1b[38:2:10:20:30m", 0, Color::RGB(10, 20, 30), Color::Named(257), {}},
      {"\x1b[48:5:99;1m", FlagBold, Color::Named(256), Color::Indexed(99), {}},
      {"\x1b[58;5;9m", 0, Color::Named(256), Color::Named(257), Color::Indexed(9)},
      {"\x1b[58:2::1:2:3m", 0, Color::Named(256), Color::Named(257), Color::RGB(1, 2, 3)},
      {"\x1b[58;5;9;59m", 0, Color::Named(256), Color::Named(257), {}},
      {"\x1b[38;5;300m", 0, Color::Named(256), Color::Named(257), {}},
      {"\x1b[38;2;300;0;0m", 0, Color::Named(256), Color::Named(257), {}},
      {"\x1b[1;38;7;3m", FlagBold, Color::Named(256), Color::Named(257), {}},
      {"\x1b[31;38m", 0, Color::Named(256), Color::Named(257), {}},
      {"\x1b[1;31m\x1b[m", 0, Color::Named(256), Color::Named(257), {}},
      {"\x1b[1;31;0m", 0, Color::Named(256), Color::Named(257), {}},
      {"\x1b[1;;3m", FlagItalic, Color::Named(256), Color::Named(257), {}},
      {"\x1b[1;50;3m", FlagBold | FlagItalic, Color::Named(256), Color::Named(257), {}},
  };
  for (const auto& c : cases) {
    auto t = term(2, 10);
    t->WriteString(c.seq + "x");
    const Cell* cell = t->Cell(0, 0);
    // Printing marks the cell dirty, so that flag is masked out before comparing.
    EXPECT_EQ(cell->Flags & ~FlagDirty, c.flags) << c.seq;
    EXPECT_EQ(cell->Fg, c.fg) << c.seq;
    EXPECT_EQ(cell->Bg, c.bg) << c.seq;
    EXPECT_EQ(cell->UnderlineColor, c.ul) << c.seq;
  }
}

// After setting blue background plus bold, underline and red, EL gives erased cells only the
// background. Foreground and flags return to their defaults at both a written column (0) and an
// untouched one (5).
TEST(Handlers, ErasingKeepsOnlyTheBackground) {
  auto t = term(2, 10);
  t->WriteString("abc\x1b[44;1;4;31m\x1b[1;1H\x1b[K");
  for (int col : {0, 5}) {
    const Cell* c = t->Cell(0, col);
    EXPECT_EQ(c->Char, ' ');
    EXPECT_EQ(c->Bg, Color::Named(4));
    EXPECT_EQ(c->Fg, Color::Named(kNamedForeground));
    EXPECT_EQ(c->Flags & ~FlagDirty, 0);
  }
}

// ---- reports and strings ----

TEST(Handlers, Reports) {
  auto t = term(24, 80);
  std::string out;
  // Replies are captured through the PTY writer.
  t->SetPTYWriter([&](std::string_view b) { out.append(b); });
  t->WriteString("\x1b[6n");
  EXPECT_EQ(out, "\x1b[1;1R");
  out.clear();
  // 5n answers 0n and 7n gets no reply. Both DA forms answer ?62;. 18t reports 24x80 cells. 14t
  // reports 480x800 pixels, consistent with the 20 by 10 pixel cell that 16t gives.
  t->WriteString("\x1b[5n\x1b[7n\x1b[c\x1b[>c\x1b[18t\x1b[14t\x1b[16t");
  EXPECT_EQ(out, "\x1b[0n\x1b[?62;c\x1b[?62;c\x1b[8;24;80t\x1b[4;480;800t\x1b[6;20;10t");
  out.clear();
  // Keyboard flags: setting 1, then adding 2, gives 3; clearing 1 leaves 2, which the ?u query
  // reports. The ?4m query replies with the value set by >4;2m.
  t->WriteString("\x1b[=1;2u\x1b[=2;2u\x1b[=1;3u\x1b[?u\x1b[>4;2m\x1b[?4m");
  EXPECT_EQ(out, "\x1b[?2u\x1b[>4;2m");
}

TEST(Handlers, TitlesAndCursorStyle) {
  auto t = term();
  // The stored title drops the inner ';' and the leading and trailing spaces.
  t->WriteString("\x1b]0;  hello ; world \a");
  EXPECT_EQ(t->Title(), "hello  world");
  // A is pushed, B is set and pushed, and the two pops give B and then A. A further pop on the
  // empty stack keeps "A".
  t->WriteString("\x1b]2;A\x1b\\\x1b[22t\x1b]2;B\x1b\\\x1b[22t\x1b[23t\x1b[23t");
  EXPECT_EQ(t->Title(), "A");
  t->WriteString("\x1b[23t");
  EXPECT_EQ(t->Title(), "A");
  t->WriteString("\x1b[5 q");
  EXPECT_EQ(t->GetCursorStyle(), 4);
  t->WriteString("\x1b[0 q");
  EXPECT_EQ(t->GetCursorStyle(), 0);
}

// SUB in the pending-wrap state changes nothing. Elsewhere it writes '?' at the cursor without
// advancing.
TEST(Handlers, Substitute) {
  auto t = term(2, 3);
  t->WriteString("abc\x1a");
  EXPECT_EQ(t->LineContent(0), "abc");  // pending wrap: nothing changes
  t->WriteString("\x1b[1;2H\x1a");
  EXPECT_EQ(t->LineContent(0), "a?c");
  EXPECT_EQ(t->CursorPos(), Pos(0, 1));
}

TEST(Handlers, RestoreLandsOnTheScreen) {
  auto t = term(24, 80);
  t->WriteString(
      "\x1b[21;71H\x1b"
      "7");
  // The saved cursor stays at (20, 70) on the primary screen, but restoring clamps it to (9, 39),
  // so 'x' lands on the last cell of row 9.
  t->Resize(10, 40);  // on the primary screen the saved cursor is kept as it was
  EXPECT_EQ(t->GetSavedCursor()->Row, 20);
  t->WriteString(
      "\x1b"
      "8x");
  EXPECT_EQ(t->LineContent(9), std::string(39, ' ') + "x");

  auto u = term(3, 5);
  // Saving during pending wrap records column 5, and restoring after CR brings back that
  // one-past-the-end column.
  u->WriteString(
      "abcde\x1b"
      "7\r\x1b"
      "8");  // a pending-wrap column survives
  EXPECT_EQ(u->CursorPos(), Pos(0, 5));
}

TEST(Handlers, TitleStackIsBounded) {
  auto t = term();
  // Five thousand pushes leave only the newest 100 titles, t4900 to t4999. The first 100 pops walk
  // down to t4900, and the remaining pops change nothing.
  for (int i = 0; i < 5000; i++) t->WriteString(fmt::format("\x1b]2;t{}\a\x1b[22t", i));
  for (int i = 0; i < 6000; i++) t->WriteString("\x1b[23t");
  EXPECT_EQ(t->Title(), "t4900");  // the newest 100 were kept
}

// Scrolling marks every cell of the moved rows dirty, also after some of
// them lost their mark.
TEST(Handlers, ScrollMarksMovedRowsDirty) {
  auto t = term(3, 5);
  t->WriteString("aaaaa\r\nbbbbb\r\nccccc");
  // ECH clears the dirty mark of the cells it blanks, so row 1 starts clean.
  t->WriteString("\x1b[2;1H\x1b[5X");  // erased cells carry no mark
  EXPECT_FALSE(t->Cell(1, 0)->IsDirty());
  t->WriteString("\x1b[3;1H\n");  // row 1 moves to row 0
  for (int c = 0; c < 5; c++) EXPECT_TRUE(t->Cell(0, c)->IsDirty()) << c;
  t->ClearDirty();
  EXPECT_FALSE(t->HasDirty());
  // With nothing dirty, a line feed at the bottom scrolls all three rows, marking all 15 cells
  // again.
  t->WriteString("\n");
  EXPECT_TRUE(t->HasDirty());
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 5; c++) EXPECT_TRUE(t->Cell(r, c)->IsDirty()) << r << "," << c;
  EXPECT_EQ(t->DirtyCells().size(), 15u);
}

// ---- hooks ----

TEST(Middleware, HookDecides) {
  // A hook that never calls next suppresses the handler: the LF is dropped, so "b" follows "a" on
  // row 0.
  Middleware m;
  m.LineFeed = [](const std::function<void()>&) {};
  auto t = term(5, 10, {WithMiddleware(m)});
  t->WriteString("a\nb");
  EXPECT_EQ(t->CursorPos(), Pos(0, 2));

  Middleware n;
  Pos before, after;
  Terminal* self = nullptr;
  // The hook reads the terminal's getters while the handler is running, then runs the default ED 2
  // through next. Clearing the screen leaves the cursor at (1, 2).
  n.ClearScreen = [&](int mode, const std::function<void(int)>& next) {
    before = self->CursorPos();  // getters work inside a hook
    next(mode);
    after = self->CursorPos();
  };
  auto u = term(5, 10, {WithMiddleware(n)});
  self = u.get();
  u->WriteString("abc\x1b[2;3H\x1b[2J");
  EXPECT_EQ(before, Pos(1, 2));
  EXPECT_EQ(after, Pos(1, 2));
  EXPECT_EQ(screen(*u), Lines{});
}

TEST(Middleware, InputHookSeesEveryCharacter) {
  Middleware m;
  std::u32string seen;
  // The hook sees every printed code point, including each of REP's two repeats of the wide
  // character. Whatever it passes to next is what gets printed, so 'b' becomes 'B'.
  m.Input = [&](std::int32_t cp, const std::function<void(std::int32_t)>& next) {
    seen.push_back(char32_t(cp));
    next(cp == 'b' ? 'B' : cp);
  };
  auto t = term(2, 10, {WithMiddleware(m)});
  t->WriteString("ab\xe4\xb8\x80\x1b[2b");
  EXPECT_EQ(seen, U"ab\u4e00\u4e00\u4e00");
  EXPECT_EQ(t->LineContent(0), "aB\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80");
}

TEST(Middleware, Merge) {
  int inputs = 0, bells = 0, newInputs = 0;
  Middleware dst;
  dst.Input = [&](std::int32_t, const std::function<void(std::int32_t)>&) { inputs++; };
  dst.Bell = [&](const std::function<void()>&) { bells++; };
  Middleware src;
  src.Input = [&](std::int32_t, const std::function<void(std::int32_t)>&) { newInputs++; };
  // Merging copies the hooks src sets over dst's, so only the new Input runs. Merging nullptr
  // changes nothing, and Bell, which src leaves unset, stays dst's.
  dst.Merge(&src);
  dst.Merge(nullptr);
  dst.Input(1, [](std::int32_t) {});
  dst.Bell([] {});
  EXPECT_EQ(inputs, 0);
  EXPECT_EQ(newInputs, 1);
  EXPECT_EQ(bells, 1);

  // Several options accumulate.
  Middleware a, b;
  a.Bell = [&](const std::function<void()>&) { bells += 10; };
  b.LineFeed = [](const std::function<void()>&) {};
  // Several WithMiddleware options combine: a's Bell adds 10 to the earlier 1, giving 11, and b's
  // LineFeed keeps the cursor on row 0.
  auto t = term(3, 3, {WithMiddleware(a), WithMiddleware(b)});
  t->WriteString("\a\n");
  EXPECT_EQ(bells, 11);
  EXPECT_EQ(t->CursorPos(), Pos(0, 0));
}

}  // namespace
}  // namespace vormel::headlessterm

namespace vormel::headlessterm {
namespace {

// Two writers each add 20000 under the exclusive lock, totalling 40000. Two readers check, under
// the shared lock, that they never see a and b differ.
TEST(OpLock, ExcludesWritersAndReaders) {
  OpLock mu;
  long a = 0, b = 0;  // written together under the write lock
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; w++)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        std::unique_lock l(mu);
        a++;
        b++;
      }
    });
  for (int r = 0; r < 2; r++)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; i++) {
        std::shared_lock l(mu);
        if (a != b) torn = true;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(a, 40000);
  EXPECT_FALSE(torn);
}

// Getters may run on another thread while output is fed.
TEST(Terminal, ReadersDuringWrite) {
  auto t = term(24, 80, {WithScrollback(std::make_shared<MemoryScrollback>(100))});
  std::atomic<bool> done{false};
  // Two readers, so reads that share the lock meet each other too.
  auto read = [&] {
    while (!done) {
      auto [row, col] = t->CursorPos();
      EXPECT_LT(row, 24);
      EXPECT_LE(col, 80);
      (void)t->LineContent(row);
      (void)t->ScrollbackLen();
      (void)t->Search("line 1");
    }
  };
  std::thread reader(read), other(read);
  for (int i = 0; i < 2000; i++) t->WriteString(fmt::format("\x1b[1;3{}mline {}\x1b[0m\r\n", i % 8, i));
  done = true;
  reader.join();
  other.join();
  EXPECT_EQ(t->LineContent(22), "line 1999");
}

}  // namespace
}  // namespace vormel::headlessterm

namespace vormel::headlessterm {
namespace {

// Spacers are skipped so a wide character counts once, and a zero character reads as a space.
std::string cellsText(std::span<const Cell> cells) {
  std::string s;
  for (const Cell& c : cells) {
    if (c.IsWideSpacer()) continue;
    AppendUTF8(s, c.Char == 0 ? ' ' : c.Char);
  }
  return s;
}

// A full scrollback takes a scrolled row's storage and gives the oldest
// row's back to the screen: what it keeps, and the rows that enter the
// screen, are those of a scrollback that copies (one never full).
TEST(Scrollback, AFullScrollbackTradesRowsForCopies) {
  struct Case {
    const char* name;
    int rows, cols, limit;
    bool reflow;
  };
  // Limits of 4, 1 and 5 lines, on different sizes and with and without reflow. Each is compared
  // against a scrollback of 100000 that never fills.
  const Case cases[] = {
      {"short limit", 3, 10, 4, false},
      {"limit of one", 2, 8, 1, false},
      {"with reflow", 3, 10, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto limited = std::make_shared<MemoryScrollback>(c.limit);
    auto unlimited = std::make_shared<MemoryScrollback>(100000);  // never full
    auto a = Terminal::New({WithSize(c.rows, c.cols), WithScrollback(limited), WithReflow(c.reflow)});
    auto b = Terminal::New({WithSize(c.rows, c.cols), WithScrollback(unlimited), WithReflow(c.reflow)});
    std::string out;
    for (int i = 0; i < 40; i++) {
      // Long and short lines, soft wraps, colours, erased and empty rows.
      out += std::string(std::size_t(i * 7 % (2 * c.cols + 3)), char('a' + i % 26));
      if (i % 5 == 0) out += "\x1b[44mx\x1b[0m";
      if (i % 7 == 0) out += "\r\n\x1b[2K";
      if (i % 11 == 0) out += "\xe4\xb8\xad";
      out += "\r\n";
    }
    a->WriteString(out);
    b->WriteString(out);
    ASSERT_EQ(limited->Len(), c.limit);
    ASSERT_GE(unlimited->Len(), c.limit);
    for (int i = 0; i < c.limit; i++) {
      const int j = unlimited->Len() - c.limit + i;
      EXPECT_EQ(cellsText(limited->Line(i)), cellsText(unlimited->Line(j))) << i;
      EXPECT_EQ(limited->LineWrapped(i), unlimited->LineWrapped(j)) << i;
      const auto x = limited->Line(i), y = unlimited->Line(j);
      // Whole cells are compared, not just text, so colours and flags must match as well.
      EXPECT_TRUE(std::equal(x.begin(), x.end(), y.begin(), y.end())) << i;
    }
    // The screen rows and cursor must also match, because recycled storage comes back to the
    // screen.
    for (int r = 0; r < c.rows; r++) {
      const auto x = a->RowCells(r), y = b->RowCells(r);
      EXPECT_TRUE(std::equal(x.begin(), x.end(), y.begin(), y.end())) << "row " << r << ": " << cellsText(x);
    }
    EXPECT_EQ(a->CursorPos(), b->CursorPos());
  }
}

}  // namespace
}  // namespace vormel::headlessterm
