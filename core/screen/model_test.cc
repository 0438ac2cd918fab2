/*
 * Tests the screen model built by NewVT and NewVTWithTranscript: size defaults, scroll counting,
 * wrap flags, how SGR pens become model cells, sunk lines, the alternate screen, and the
 * renderings Serialize, SerializeJoined, EncodeLine and PlainText. The helpers visibleCells,
 * roundTrip and randomProgram serve the property tests, which feed a repaint into a fresh model
 * and require the same visible cells and cursor as the raw bytes. Each random case seeds its own
 * mt19937, so a failure is reproduced from the seed printed by SCOPED_TRACE. CellsOnly wraps a
 * model so that its renderings must be built from model cells; they are then compared byte for
 * byte with renderings built straight from the emulator's cells.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/screen/cells_only.h"
#include "core/screen/model.h"
#include "core/testsupport/term_rows.h"
#include "headless-term/cell.h"

namespace vormel::screen {
namespace {

TEST(Model, SizesBelowOneMeanDefaults) {
  std::vector<Row> got;
  // The sink takes a Row although LineSink passes a const Line&; this compiles because Line
  // converts to Row through operator Row, which calls Cells().
  auto m = NewVTWithTranscript(0, 0, [&](Row r) { got.push_back(std::move(r)); });
  EXPECT_EQ(m->Size(), std::make_pair(80, 24));
  // A size below 1 in either dimension leaves 80x24 in place: the result is neither 80x30 nor
  // 100x24.
  m->Resize(0, 30);
  EXPECT_EQ(m->Size(), std::make_pair(80, 24));
  m->Resize(100, 0);
  EXPECT_EQ(m->Size(), std::make_pair(80, 24));
}

// 30 lines of "x\r\n" make 31 lines (the last one empty) on 24 rows, so 7 scroll off. 2100 more
// make 2107 in all, but Scrollback keeps only 2000 while ScrolledRows goes on counting.
TEST(Model, ScrolledRowsCountsPastTheScrollbackLimit) {
  auto m = NewVT(80, 24);
  for (int i = 0; i < 30; i++) m->Feed("x\r\n");
  EXPECT_EQ(m->ScrolledRows(), 7u);
  for (int i = 0; i < 2100; i++) m->Feed("y\r\n");
  EXPECT_EQ(m->ScrolledRows(), 2107u);
  EXPECT_EQ(m->Scrollback(5000).size(), 2000u);
  m->Reset();
  EXPECT_EQ(m->ScrolledRows(), 0u);
  EXPECT_TRUE(m->Scrollback(10).empty());
  EXPECT_EQ(m->Size(), std::make_pair(80, 24));
}

// On 10 columns, "abcdefghijkl" fills row 0 with a to j and soft-wraps kl onto row 1. Row 2 gets
// "123456789 " and wraps at column 10 on a space, so Wrapped is false there.
TEST(Model, WrappedNeedsAPrintableLastCell) {
  auto m = NewVT(10, 5);
  m->Feed("abcdefghijkl");  // wraps at 'j'
  EXPECT_TRUE(m->Wrapped(0));
  EXPECT_FALSE(m->Wrapped(1));
  m->Feed("\r\n123456789 X");  // row 2 wraps at a space
  EXPECT_FALSE(m->Wrapped(2));
  EXPECT_FALSE(m->Wrapped(-1));
  EXPECT_FALSE(m->Wrapped(5));
}

// Each case prints 'x' in the pen the sequence sets, and the first screen cell is compared with a
// default 'x' changed by the case's lambda.
TEST(Model, CellConversion) {
  struct Case {
    std::string seq;
    Cell want;
  };
  auto cell = [](auto f) {
    Cell c;
    c.Rune = 'x';
    f(c);
    return c;
  };
  // Attrs braces fill fields in declaration order: {true,true,true,true,false,true,true} is Bold,
  // Faint, Italic, Underline, no Blink, Reverse and Strike, which is SGR 1;2;3;4;7;9. In
  // convertAttrs an unknown style like 4:9 falls through to 0, and 58 without 4 is dropped because
  // UnderlineColor is set only under an underline.
  std::vector<Case> cases = {
      {"\x1b[21m", cell([](Cell&) {})},  // read as "not bold"
      {"\x1b[6m", cell([](Cell& c) { c.Attrs.Blink = true; })},
      {"\x1b[38;5;9m", cell([](Cell& c) { c.FG = {ColorKind::Standard, 9}; })},
      {"\x1b[38;5;196m", cell([](Cell& c) { c.FG = {ColorKind::Palette, 196}; })},
      {"\x1b[48;2;255;0;0m", cell([](Cell& c) { c.BG = {ColorKind::RGB, 0, 255, 0, 0}; })},
      {"\x1b[1;2;3;4;7;9m", cell([](Cell& c) { c.Attrs = {true, true, true, true, false, true, true}; })},
      {"\x1b[8m", cell([](Cell& c) { c.Attrs.Conceal = true; })},
      {"\x1b[8;28m", cell([](Cell&) {})},
      {"\x1b[4:1m", cell([](Cell& c) { c.Attrs.Underline = true; })},
      {"\x1b[4:2m", cell([](Cell& c) { c.Attrs.Underline = true, c.Attrs.UnderlineStyle = 2; })},
      {"\x1b[4:3m", cell([](Cell& c) { c.Attrs.Underline = true, c.Attrs.UnderlineStyle = 3; })},
      {"\x1b[4:4m", cell([](Cell& c) { c.Attrs.Underline = true, c.Attrs.UnderlineStyle = 4; })},
      {"\x1b[4:5m", cell([](Cell& c) { c.Attrs.Underline = true, c.Attrs.UnderlineStyle = 5; })},
      // A style the emulator does not know narrows to a plain underline.
      {"\x1b[4:9m", cell([](Cell& c) { c.Attrs.Underline = true; })},
      {"\x1b[4:3;4:0m", cell([](Cell&) {})},
      {"\x1b[4:3;24m", cell([](Cell&) {})},
      {"\x1b[4:3m\x1b[4m", cell([](Cell& c) { c.Attrs.Underline = true; })},
      {"\x1b[4;58;5;9m",
       cell([](Cell& c) { c.Attrs.Underline = true, c.Attrs.UnderlineColor = {ColorKind::Standard, 9}; })},
      {"\x1b[4:2;58:5:200m", cell([](Cell& c) {
         c.Attrs.Underline = true, c.Attrs.UnderlineStyle = 2, c.Attrs.UnderlineColor = {ColorKind::Palette, 200};
       })},
      {"\x1b[4;58:2::1:2:3m",
       cell([](Cell& c) { c.Attrs.Underline = true, c.Attrs.UnderlineColor = {ColorKind::RGB, 0, 1, 2, 3}; })},
      {"\x1b[4;58;5;9;59m", cell([](Cell& c) { c.Attrs.Underline = true; })},
      // The colour of an underline that is not there does not show.
      {"\x1b[58;5;9m", cell([](Cell&) {})},
  };
  // Each case gets a fresh model, so no pen carries over from the case before.
  for (const Case& tc : cases) {
    auto m = NewVT(10, 2);
    m->Feed(tc.seq + "x");
    EXPECT_EQ(m->Screen()[0][0], tc.want) << tc.seq;
  }
}

// A line handed to the sink is its screen row up to the last cell that
// shows: trailing blanks in the default pen are left out, coloured blanks
// and every pen change stay.
TEST(Model, SunkLineIsTheRowUpToItsLastVisibleCell) {
  struct Case {
    std::string name, bytes;
    std::size_t cells;
  };
  // Worked sizes: "ab   " keeps 2 cells. The red erase fills all 10. In "pen changes", a b c d,
  // the default-pen space and e make 6, because the space is not trailing. A wide character after
  // "ab" adds its two halves, giving 4.
  std::vector<Case> cases = {
      {"trailing spaces", "ab   ", 2},
      {"blank row", "", 0},
      {"coloured blanks", "\x1b[44mab  \x1b[0m", 4},
      {"erased with a background", "x\x1b[41m\x1b[K\x1b[0m", 10},
      {"pen changes", "a\x1b[1mb\x1b[0mc\x1b[38;5;200md\x1b[0m e", 6},
      {"wide character last", "ab\xe4\xb8\xad", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> got;
    auto m = NewVTWithTranscript(10, 2, [&](Row r) { got.push_back(std::move(r)); });
    m->Feed(c.bytes);
    // The row is captured before it scrolls away, so the sunk line can be checked cell by cell
    // against it.
    Row before = m->Screen()[0];
    // On a 2-row screen, two CRLFs push row 0 off the screen into the sink.
    m->Feed("\r\n\r\n");
    dynamic_cast<TranscriptFlusher*>(m.get())->FlushTranscript();
    ASSERT_FALSE(got.empty());
    const Row& line = got.front();
    ASSERT_EQ(line.size(), c.cells);
    // Cells past the sunk line's end must be exactly the blanks that defaultBlank in convert.cc
    // accepts: space or never written, default colours and attributes, no spacer and no marks.
    for (std::size_t i = 0; i < before.size(); i++) {
      if (i < line.size())
        EXPECT_EQ(line[i], before[i]) << i;
      else
        EXPECT_TRUE((before[i].Rune == ' ' || before[i].Rune == 0) && !before[i].FG.Set() && !before[i].BG.Set() &&
                    before[i].Attrs == Attrs{} && !before[i].WideSpacer && before[i].Marks.empty())
            << i;
    }
  }
}

// Six CRLFs on 3 rows put 4 lines into the scrollback. After ?1049h, Scrollback, ScrollbackWrapped
// and OwedRows all report nothing.
TEST(Model, AlternateScreenHidesScrollback) {
  auto m = NewVTWithTranscript(10, 3, [](Row) {});
  for (int i = 0; i < 6; i++) m->Feed("l\r\n");
  ASSERT_FALSE(m->Scrollback(10).empty());
  m->Feed("\x1b[?1049h");
  EXPECT_TRUE(m->InAltScreen());
  EXPECT_TRUE(m->Scrollback(10).empty());
  auto* ws = dynamic_cast<WrappedScrollback*>(m.get());
  ASSERT_NE(ws, nullptr);
  EXPECT_TRUE(ws->ScrollbackWrapped(10).first.empty());
  EXPECT_EQ(dynamic_cast<OwedRowsReader*>(m.get())->OwedRows(), 0);
  // 14 letters on 10 columns soft-wrap row 0. The resize to 12 columns on the alternate screen
  // then leaves no row marked wrapped.
  m->Feed("\x1b[Habcdefghijklmn");
  ASSERT_TRUE(m->Wrapped(0));
  m->Resize(12, 3);
  for (int r = 0; r < 3; r++) EXPECT_FALSE(m->Wrapped(r)) << r;
}

TEST(Render, FreshScreenRepaint) {
  auto m = NewVT(80, 24);
  // A fresh repaint leaves the alternate screen, clears and homes the cursor, then writes 23
  // CRLFs, one between each pair of the 24 rows. After that it places the cursor, resets the pen
  // and restores the cursor's visibility.
  std::string want = "\x1b[?1049l\x1b[2J\x1b[H";
  for (int i = 0; i < 23; i++) want += "\r\n";
  want += "\x1b[1;1H\x1b[0m\x1b[?25h";
  EXPECT_EQ(Serialize(*m, 0), want);
  // Hiding the cursor changes only the final ?25 flag of the repaint.
  m->Feed("\x1b[?25l");
  std::string s = Serialize(*m, 0);
  EXPECT_TRUE(s.ends_with("\x1b[1;1H\x1b[0m\x1b[?25l"));
}

TEST(Render, EncodeLine) {
  Cell plain;
  plain.Rune = 'a';
  Cell b = plain;
  b.Rune = 'b';
  // A line opens and closes with a pen reset.
  EXPECT_EQ(EncodeLine(std::vector<Cell>{plain, b}), "\x1b[0mab\x1b[0m");

  Cell x;
  x.Rune = 'x';
  x.Attrs.Bold = true;
  x.FG = {ColorKind::Standard, 1};
  Cell y;
  y.Rune = 'y';
  // Each pen change emits a reset and then the new SGR, so bold red x opens with two resets, and
  // the default y gets only a reset.
  EXPECT_EQ(EncodeLine(std::vector<Cell>{x, y}), "\x1b[0m\x1b[0m\x1b[1;31mx\x1b[0my\x1b[0m");

  struct Case {
    Color fg, bg;
    screen::Attrs attrs;
    std::string sgr;
  };
  // Standard colours 8 to 15 use the bright codes (9 becomes 91, background 12 becomes 104).
  // Underline style and colour follow the main SGR as separate 4:n and 58 sequences.
  std::vector<Case> cases = {
      {{ColorKind::Standard, 9}, {}, {}, "\x1b[91m"},
      {{}, {ColorKind::Standard, 12}, {}, "\x1b[104m"},
      {{}, {ColorKind::Palette, 200}, {}, "\x1b[48;5;200m"},
      {{ColorKind::RGB, 0, 10, 20, 30}, {}, {}, "\x1b[38;2;10;20;30m"},
      {{}, {}, {true, false, false, true, false, false, true}, "\x1b[1;4;9m"},
      {{}, {}, {.Reverse = true, .Conceal = true}, "\x1b[7;8m"},
      {{}, {}, {.Underline = true, .UnderlineStyle = 3}, "\x1b[4m\x1b[4:3m"},
      {{ColorKind::Standard, 1},
       {},
       {.Underline = true, .UnderlineColor = {ColorKind::Standard, 9}},
       "\x1b[4;31m\x1b[58:5:9m"},
      {{},
       {},
       {.Underline = true, .UnderlineStyle = 5, .UnderlineColor = {ColorKind::RGB, 0, 1, 2, 3}},
       "\x1b[4m\x1b[4:5m\x1b[58:2::1:2:3m"},
  };
  for (const Case& tc : cases) {
    Cell c;
    c.Rune = 'z';
    c.FG = tc.fg;
    c.BG = tc.bg;
    c.Attrs = tc.attrs;
    EXPECT_EQ(EncodeLine(std::vector<Cell>{c}), "\x1b[0m\x1b[0m" + tc.sgr + "z\x1b[0m") << tc.sgr;
  }

  Cell space;
  space.Rune = ' ';
  // A line of default spaces encodes to nothing at all, not even the resets. A space with a
  // background is kept.
  EXPECT_EQ(EncodeLine(std::vector<Cell>{space, space}), "");
  Cell blueSpace = space;
  blueSpace.BG = {ColorKind::Standard, 4};
  EXPECT_EQ(EncodeLine(std::vector<Cell>{plain, blueSpace}), "\x1b[0ma\x1b[0m\x1b[44m \x1b[0m");
}

TEST(Render, WideCharacterWrittenOnce) {
  auto m = NewVT(10, 2);
  m->Feed("\xe4\xb8\xad!");
  // The right half of the wide character is a spacer and is not written, so the character appears
  // once.
  EXPECT_EQ(EncodeLine(m->Screen()[0]), "\x1b[0m\xe4\xb8\xad!\x1b[0m");
  EXPECT_EQ(PlainText(*m), "\xe4\xb8\xad!");
}

// The plain repaint ends row 0 with a reset and CRLF. The joined one leaves out the CRLF, so the
// terminal that receives it wraps on its own and keeps the soft wrap.
TEST(Render, JoinedRepaintKeepsSoftWraps) {
  auto m = NewVT(5, 3);
  m->Feed("abcdefg");
  std::string plain = Serialize(*m, 0);
  EXPECT_NE(plain.find("abcde\x1b[0m\r\n\x1b[0mfg"), std::string::npos) << plain;
  std::string joined = SerializeJoined(*m, 0);
  EXPECT_NE(joined.find("abcde\x1b[0m\x1b[0mfg"), std::string::npos) << joined;
}

TEST(Render, AlternateScreenSendsNoScrollback) {
  auto m = NewVT(10, 3);
  for (int i = 0; i < 5; i++) m->Feed("old\r\n");
  m->Feed("\x1b[?1049h\x1b[Hnew");
  // Even with n at 100, a repaint on the alternate screen begins with ?1049h and contains none of
  // the primary screen's scrollback.
  std::string s = Serialize(*m, 100);
  EXPECT_TRUE(s.starts_with("\x1b[?1049h\x1b[H\x1b[0mnew")) << s;
  EXPECT_EQ(s.find("old"), std::string::npos);
}

// Combining marks stay with their letter in the repaint, the plain text and
// the transcript (decomposed file names keep their accents).
TEST(Render, CombiningMarksFollowTheirCharacter) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
    std::string repainted;  // empty: the text
  };
  // In the flag case the model gives each regional indicator one column. The repaint therefore
  // places the second indicator and the bar with explicit column moves (2G, 3G).
  const std::vector<Case> cases = {
      {"acute", "e\xcc\x81x", "e\xcc\x81x"},
      {"decomposed name", "cafe\xcc\x81.txt", "cafe\xcc\x81.txt"},
      {"mark on a space", " \xcc\x81", " \xcc\x81"},
      // Terminals disagree on a regional indicator's width: the repaint puts
      // what follows each in its column.
      {"flag", "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7|", "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7|",
       "\xf0\x9f\x87\xab\x1b[2G\xf0\x9f\x87\xb7\x1b[3G|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> lines;
    auto m = NewVTWithTranscript(20, 3, [&](Row r) { lines.push_back(std::move(r)); });
    m->Feed(c.bytes);
    EXPECT_EQ(PlainText(*m), c.text);
    EXPECT_NE(Serialize(*m, 0).find(c.repainted.empty() ? c.text : c.repainted), std::string::npos) << Serialize(*m, 0);
    // 12 CRLFs on 3 rows push the first line into the sink, where its marks must still follow the
    // letter.
    for (int i = 0; i < 12; i++) m->Feed("\r\n");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(EncodeLine(lines.front()).find(c.text), std::string::npos) << EncodeLine(lines.front());
  }
}

// An empty screen gives the empty string. Leading blank rows stay as newlines, and trailing spaces
// are cut.
TEST(Render, PlainTextTrims) {
  auto m = NewVT(20, 5);
  EXPECT_EQ(PlainText(*m), "");
  m->Feed("\r\n\r\nhi   ");
  EXPECT_EQ(PlainText(*m), "\n\nhi");
}

// Cells compared the way a repaint can reproduce them: a never written
// position is a space, and trailing blanks (spaces without pen, or spacers
// left at the row's end) do not count.
std::vector<Row> visibleCells(const Model& m) {
  std::vector<Row> rows = m.Screen();
  for (Row& r : rows) {
    for (Cell& c : r)
      if (c.Rune == 0) c.Rune = ' ';
    while (!r.empty() && (r.back().WideSpacer || (r.back().Rune == ' ' && r.back() == Cell{' '}))) r.pop_back();
  }
  return rows;
}

// The repaint fed into a fresh model of the same size gives the same cells.
std::string roundTrip(int cols, int rows, const std::string& program) {
  auto m = NewVT(cols, rows);
  m->Feed(program);
  std::string repaint = Serialize(*m, 0);
  auto fresh = NewVT(cols, rows);
  fresh->Feed(repaint);
  std::vector<Row> want = visibleCells(*m), got = visibleCells(*fresh);
  for (std::size_t r = 0; r < want.size(); r++) {
    if (got[r] != want[r])
      return "row " + std::to_string(r) + ": repainted " + testsupport::RowText(got[r]) + " want " +
             testsupport::RowText(want[r]);
  }
  return "";
}

// A wide character overwritten in one half leaves a blank in both halves,
// as terminals show it; the cells after it keep their columns.
TEST(Render, WideCharacterLosingAHalf) {
  struct Case {
    const char* name;
    int cols, rows;
    std::string feed;
    std::string plain;
  };
  // Traces: in "right half overwritten", x lands on the wide character's right half, so the left
  // half shows as a space. In "wrap pad shifted left", the pad at column 9 moves to column 8 when
  // the 1 is deleted, and glyphOf shows it there as a blank, giving "23456789 z".
  const Case cases[] = {
      {"right half overwritten", 4, 3,
       "\xe4\xb8\xad"
       "ab\r\x1b[Cx\r\n2222\r\n33",
       " xab\n2222\n33"},
      {"left half overwritten", 10, 3, "\xe4\xb8\xad\xe6\x96\x87\ry", "y \xe6\x96\x87"},
      {"deleted left half", 10, 3,
       "\xe4\xb8\xad"
       "ab\r\x1b[P",
       " ab"},
      {"wrap pad shifted left", 10, 3, "123456789\xe4\xb8\xad\x1b[1;1H\x1b[P\x1b[44m\x1b[1;10Hz",
       "23456789 z\n\xe4\xb8\xad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = NewVT(c.cols, c.rows);
    m->Feed(c.feed);
    EXPECT_EQ(PlainText(*m), c.plain);
    EXPECT_EQ(roundTrip(c.cols, c.rows, c.feed), "");
  }
}

// A random program of text, wide characters, pens, cursor moves into wide
// characters and edits for a screen of rows x cols.
std::string randomProgram(std::mt19937& rng, int cols, int rows, int pieces) {
  static const char* kPieces[] = {
      "a",        "b",          "xyz",     " ",       "\xe4\xb8\xad",   "\xf0\x9f\x98\x80", "\xe6\x96\x87",
      "\r",       "\r\n",       "\b",      "\t",      "\x1b[C",         "\x1b[D",           "\x1b[2D",
      "\x1b[A",   "\x1b[B",     "\x1b[K",  "\x1b[1K", "\x1b[2X",        "\x1b[@",           "\x1b[P",
      "\x1b[31m", "\x1b[1;44m", "\x1b[7m", "\x1b[0m", "\x1b[38;5;200m", "\x1b[48;2;1;2;3m", "\x1b[4m",
  };
  std::string program;
  for (int i = 0; i < pieces; i++) {
    int k = std::uniform_int_distribution<int>(0, int(std::size(kPieces)))(rng);
    if (k == int(std::size(kPieces))) {
      program += "\x1b[" + std::to_string(std::uniform_int_distribution<int>(1, rows)(rng)) + ";" +
                 std::to_string(std::uniform_int_distribution<int>(1, cols)(rng)) + "H";
    } else {
      program += kPieces[k];
    }
  }
  return program;
}

// Fixed seeds.
TEST(Render, RepaintRoundTripProperty) {
  // 1500 fixed seeds, so any failure is reproduced from the seed in the trace.
  for (unsigned seed = 1; seed <= 1500; seed++) {
    std::mt19937 rng(seed);
    int cols = std::uniform_int_distribution<int>(3, 12)(rng);
    int rows = std::uniform_int_distribution<int>(2, 5)(rng);
    std::string program = randomProgram(rng, cols, rows, std::uniform_int_distribution<int>(1, 40)(rng));
    SCOPED_TRACE("seed " + std::to_string(seed) + " " + std::to_string(cols) + "x" + std::to_string(rows));
    ASSERT_EQ(roundTrip(cols, rows, program), "");
  }
}

// A repaint and then more output give the cells and the cursor the raw
// bytes give: the pending wrap, the pen and the modes carry over.
TEST(Render, RepaintThenMoreOutputProperty) {
  // Each mode is state that later output meets: insert mode, autowrap off, a scrolling region,
  // origin mode inside it, conceal, and curly underline. Rows start at 3 here, so the region 2;3
  // always lies inside the screen.
  static const char* kModes[] = {"", "\x1b[4h", "\x1b[?7l", "\x1b[2;3r", "\x1b[2;3r\x1b[?6h", "\x1b[8m", "\x1b[4:3m"};
  for (unsigned seed = 1; seed <= 1500; seed++) {
    std::mt19937 rng(seed);
    int cols = std::uniform_int_distribution<int>(3, 12)(rng);
    int rows = std::uniform_int_distribution<int>(3, 5)(rng);
    std::string before = kModes[std::uniform_int_distribution<std::size_t>(0, std::size(kModes) - 1)(rng)] +
                         randomProgram(rng, cols, rows, std::uniform_int_distribution<int>(1, 40)(rng));
    std::string after = randomProgram(rng, cols, rows, std::uniform_int_distribution<int>(1, 12)(rng));
    SCOPED_TRACE("seed " + std::to_string(seed) + " " + std::to_string(cols) + "x" + std::to_string(rows));
    auto raw = NewVT(cols, rows);
    raw->Feed(before + after);
    // painted sees only before. Both of its repaints are then tested with after appended, against
    // raw, which sees before and after directly.
    auto painted = NewVT(cols, rows);
    painted->Feed(before);
    for (bool joined : {false, true}) {
      auto fresh = NewVT(cols, rows);
      fresh->Feed((joined ? SerializeJoined(*painted, 0) : Serialize(*painted, 0)) + after);
      // The cursor is compared first, so a wrong pending wrap or a wrong origin shows even where
      // the cells agree.
      ASSERT_EQ(fresh->Cursor(), raw->Cursor()) << joined;
      std::vector<Row> want = visibleCells(*raw), got = visibleCells(*fresh);
      for (std::size_t r = 0; r < want.size(); r++)
        ASSERT_EQ(got[r], want[r]) << testing::PrintToString(before) << " then " << testing::PrintToString(after)
                                   << joined << " row " << r << ": repainted " << testsupport::RowText(got[r])
                                   << " want " << testsupport::RowText(want[r]);
    }
  }
}

// The repaints and sunk lines encoded straight from the emulator's cells are
// byte for byte those of the model cells: every kind of cell, at the end of a
// row and in the middle, on both screens, across scrolling and reflow.
TEST(Render, EmulatorCellsEncodeLikeModelCells) {
  struct Case {
    std::string name;
    int cols, rows;
    std::string feed;
    int resize_cols = 0, resize_rows = 0;  // then a resize, when set
  };
  std::vector<Case> cases = {
      {"plain lines", 10, 3, "hello\r\nworld\r\n\r\nx"},
      {"pens", 12, 3,
       "\x1b[1ma\x1b[2mb\x1b[3mc\x1b[4md\x1b[5me\x1b[7mf\x1b[9mg\x1b[0m\x1b[91;102mh\x1b[38;5;200;48;5;3mi"
       "\x1b[38;2;1;2;3mj\x1b[39;49mk\x1b[0m"},
      {"coloured and erased blanks", 10, 3, "ab\x1b[44m  \x1b[0m\r\nx\x1b[41m\x1b[K\x1b[0m\r\n\x1b[42m\x1b[2J"},
      {"wide characters and halves", 6, 3,
       "\xe4\xb8\xad\xf0\x9f\x98\x80\xe6\x96\x87\r\x1b[Cx\r\n\xe4\xb8\xad"
       "ab\r\x1b[P\r\n\xe4\xb8\xad\xe6\x96\x87\ry"},
      {"wrap pads", 5, 4, "abcd\xe4\xb8\xadx\r\nabcd\xe4\xb8\xad\x1b[3;1H\x1b[P\x1b[4;1H"},
      {"combining marks", 6, 3, "e\xcc\x81\xe4\xb8\xad\xcc\x81x\x1b[1;6Ho\xcc\x88\r\n \xcc\x81"},
      {"image cells", 10, 3, "ab\x1b_Ga=T,f=24,s=1,v=1;AAAA\x1b\\cd"},
      {"soft wraps into the scrollback", 4, 2,
       "abcdefghij\r\nklmnopq\x1b[41mrstu\x1b[0m\r\n\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"},
      {"alternate screen", 6, 3, "pri\r\nmary\r\n\r\n\x1b[?1049h\x1b[44mal\xe4\xb8\xadt\x1b[0mscreen"},
      {"reflow narrower", 8, 3, "abcdefghijkl\r\n\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\r\nxy", 5, 3},
      {"reflow wider", 5, 3, "abcdefghijkl\r\n\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\r\nxy", 9, 4},
  };
  // 300 random programs of 60 pieces each are added to the hand-written cases.
  for (unsigned seed = 1; seed <= 300; seed++) {
    std::mt19937 rng(seed);
    int cols = std::uniform_int_distribution<int>(3, 12)(rng);
    int rows = std::uniform_int_distribution<int>(2, 5)(rng);
    cases.push_back({"seed " + std::to_string(seed), cols, rows, randomProgram(rng, cols, rows, 60)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> direct, converted;
    // Each sunk line is encoded twice: straight from the view, and from its converted Row. The two
    // lists must match.
    auto m = NewVTWithTranscript(c.cols, c.rows, [&](const Line& l) {
      direct.push_back(EncodeLine(l));
      converted.push_back(EncodeLine(l.Cells()));
    });
    m->Feed(c.feed);
    if (c.resize_cols > 0) m->Resize(c.resize_cols, c.resize_rows);
    // CellsOnly exposes only the model interfaces, so renderings of it take the model-cell path,
    // both without scrollback and with 100 lines of it.
    CellsOnly cells(*m);
    for (int n : {0, 100}) {
      EXPECT_EQ(Serialize(*m, n), Serialize(cells, n)) << n;
      EXPECT_EQ(SerializeJoined(*m, n), SerializeJoined(cells, n)) << n;
    }
    // The test leaves the alternate screen, resets the pen and scrolls five times, then flushes,
    // so every remaining row reaches the sink before the lists are compared.
    m->Feed("\x1b[?1049l\x1b[0m\r\n\r\n\r\n\r\n\r\n");
    dynamic_cast<TranscriptFlusher*>(m.get())->FlushTranscript();
    EXPECT_EQ(direct, converted);
  }
}

// Neither the pad left by a wide character pushed to the next row nor an
// image cell's placeholder reaches any text.
TEST(Render, NoTextNoProgramWrote) {
  {
    std::vector<std::string> lines;
    auto m = NewVTWithTranscript(10, 3, [&](Row r) { lines.push_back(EncodeLine(r)); });
    // On 10 columns, the wide character does not fit in column 9. It leaves a pad there and goes
    // to row 1, and row 0 still counts as wrapped because the pad is a spacer.
    m->Feed("123456789\xe4\xb8\xadx");
    EXPECT_EQ(PlainText(*m), "123456789\n\xe4\xb8\xadx");
    EXPECT_TRUE(m->Wrapped(0));
    std::string joined = SerializeJoined(*m, 0);
    EXPECT_NE(joined.find("123456789\x1b[0m\x1b[0m\xe4\xb8\xadx"), std::string::npos) << joined;
    m->Feed("\r\n\r\n\r\n\r\n");
    dynamic_cast<TranscriptFlusher*>(m.get())->FlushTranscript();
    ASSERT_FALSE(lines.empty());
    // The sunk logical line joins both rows without the pad.
    EXPECT_EQ(lines[0], "\x1b[0m123456789\xe4\xb8\xadx\x1b[0m");
  }
  {
    std::vector<std::string> lines;
    auto m = NewVTWithTranscript(10, 3, [&](Row r) { lines.push_back(EncodeLine(r)); });
    // The APC graphics sequence places an image between ab and cd. Its placeholder character must
    // not appear in the plain text, the repaint or the sunk line, while the text around it stays.
    m->Feed("ab\x1b_Ga=T,f=24,s=1,v=1;AAAA\x1b\\cd");
    std::string plain = PlainText(*m);
    EXPECT_EQ(plain.find("\xf4\x8e\xbb\xae"), std::string::npos) << plain;  // U+10EEEE
    std::string repaint = Serialize(*m, 0);
    EXPECT_EQ(repaint.find("\xf4\x8e\xbb\xae"), std::string::npos);
    m->Feed("\r\n\r\n\r\n\r\n");
    dynamic_cast<TranscriptFlusher*>(m.get())->FlushTranscript();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].find("\xf4\x8e\xbb\xae"), std::string::npos);
    EXPECT_NE(lines[0].find("ab"), std::string::npos) << lines[0];
  }
}

}  // namespace
}  // namespace vormel::screen
