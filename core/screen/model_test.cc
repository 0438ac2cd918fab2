#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/screen/model.h"

namespace vormel::screen {
namespace {

TEST(Model, SizesBelowOneMeanDefaults) {
  std::vector<Row> got;
  auto m = NewVTWithTranscript(0, 0, [&](Row r) { got.push_back(std::move(r)); });
  EXPECT_EQ(m->Size(), std::make_pair(80, 24));
  m->Resize(0, 30);
  EXPECT_EQ(m->Size(), std::make_pair(80, 24));
  m->Resize(100, 0);
  EXPECT_EQ(m->Size(), std::make_pair(80, 24));
}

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
  std::vector<Case> cases = {
      {"\x1b[21m", cell([](Cell&) {})},  // double underline gives no underline
      {"\x1b[6m", cell([](Cell& c) { c.Attrs.Blink = true; })},
      {"\x1b[38;5;9m", cell([](Cell& c) { c.FG = {ColorKind::Standard, 9}; })},
      {"\x1b[38;5;196m", cell([](Cell& c) { c.FG = {ColorKind::Palette, 196}; })},
      {"\x1b[48;2;255;0;0m", cell([](Cell& c) { c.BG = {ColorKind::RGB, 0, 255, 0, 0}; })},
      {"\x1b[1;2;3;4;7;9m",
       cell([](Cell& c) { c.Attrs = {true, true, true, true, false, true, true}; })},
  };
  for (const Case& tc : cases) {
    auto m = NewVT(10, 2);
    m->Feed(tc.seq + "x");
    EXPECT_EQ(m->Screen()[0][0], tc.want) << tc.seq;
  }
}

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
  m->Feed("\x1b[Habcdefghijklmn");
  ASSERT_TRUE(m->Wrapped(0));
  m->Resize(12, 3);
  for (int r = 0; r < 3; r++) EXPECT_FALSE(m->Wrapped(r)) << r;
}

TEST(Render, FreshScreenRepaint) {
  auto m = NewVT(80, 24);
  std::string want = "\x1b[?1049l\x1b[2J\x1b[H";
  for (int i = 0; i < 23; i++) want += "\r\n";
  want += "\x1b[1;1H\x1b[?25h";
  EXPECT_EQ(Serialize(*m, 0), want);
  m->Feed("\x1b[?25l");
  std::string s = Serialize(*m, 0);
  EXPECT_TRUE(s.ends_with("\x1b[1;1H\x1b[?25l"));
}

TEST(Render, EncodeLine) {
  Cell plain;
  plain.Rune = 'a';
  Cell b = plain;
  b.Rune = 'b';
  EXPECT_EQ(EncodeLine(std::vector<Cell>{plain, b}), "\x1b[0mab\x1b[0m");

  Cell x;
  x.Rune = 'x';
  x.Attrs.Bold = true;
  x.FG = {ColorKind::Standard, 1};
  Cell y;
  y.Rune = 'y';
  EXPECT_EQ(EncodeLine(std::vector<Cell>{x, y}), "\x1b[0m\x1b[0m\x1b[1;31mx\x1b[0my\x1b[0m");

  struct Case {
    Color fg, bg;
    screen::Attrs attrs;
    std::string sgr;
  };
  std::vector<Case> cases = {
      {{ColorKind::Standard, 9}, {}, {}, "\x1b[91m"},
      {{}, {ColorKind::Standard, 12}, {}, "\x1b[104m"},
      {{}, {ColorKind::Palette, 200}, {}, "\x1b[48;5;200m"},
      {{ColorKind::RGB, 0, 10, 20, 30}, {}, {}, "\x1b[38;2;10;20;30m"},
      {{}, {}, {true, false, false, true, false, false, true}, "\x1b[1;4;9m"},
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
  EXPECT_EQ(EncodeLine(std::vector<Cell>{space, space}), "");
  Cell blueSpace = space;
  blueSpace.BG = {ColorKind::Standard, 4};
  EXPECT_EQ(EncodeLine(std::vector<Cell>{plain, blueSpace}), "\x1b[0ma\x1b[0m\x1b[44m \x1b[0m");
}

TEST(Render, WideCharacterWrittenOnce) {
  auto m = NewVT(10, 2);
  m->Feed("\xe4\xb8\xad!");
  EXPECT_EQ(EncodeLine(m->Screen()[0]), "\x1b[0m\xe4\xb8\xad!\x1b[0m");
  EXPECT_EQ(PlainText(*m), "\xe4\xb8\xad!");
}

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
  };
  const std::vector<Case> cases = {
      {"acute", "e\xcc\x81x", "e\xcc\x81x"},
      {"decomposed name", "cafe\xcc\x81.txt", "cafe\xcc\x81.txt"},
      {"mark on a space", " \xcc\x81", " \xcc\x81"},
      {"flag", "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7|", "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Row> lines;
    auto m = NewVTWithTranscript(20, 3, [&](Row r) { lines.push_back(std::move(r)); });
    m->Feed(c.bytes);
    EXPECT_EQ(PlainText(*m), c.text);
    EXPECT_NE(Serialize(*m, 0).find(c.text), std::string::npos);
    for (int i = 0; i < 12; i++) m->Feed("\r\n");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(EncodeLine(lines.front()).find(c.text), std::string::npos) << EncodeLine(lines.front());
  }
}

TEST(Render, PlainTextTrims) {
  auto m = NewVT(20, 5);
  EXPECT_EQ(PlainText(*m), "");
  m->Feed("\r\n\r\nhi   ");
  EXPECT_EQ(PlainText(*m), "\n\nhi");
}

}  // namespace
}  // namespace vormel::screen
