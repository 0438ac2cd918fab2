// Screens that real terminals give for the same bytes. Each case states the
// expected rows, backgrounds and cursor; where libvterm implements the
// behaviour, it runs the same bytes and must agree, so the expectation is
// checked against a real emulator and not only against our reading of it.
#include <gtest/gtest.h>
#include <vterm.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "headless-term/terminal.h"

namespace vormel::headlessterm {
namespace {

struct Screen {
  std::vector<std::string> rows;  // trailing blanks of each row dropped
  std::vector<std::string> bgs;   // per cell: '.' default, else the colour number 0-f
  std::pair<int, int> cursor;
};

std::string trimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

char bgCode(bool isDefault, int index) { return isDefault ? '.' : "0123456789abcdef"[index & 15]; }

Screen ours(int rows, int cols, const std::string& bytes) {
  auto t = Terminal::New({WithSize(rows, cols)});
  t->WriteString(bytes);
  Screen s;
  for (int r = 0; r < rows; r++) {
    std::string text, bg;
    for (int c = 0; c < cols; c++) {
      const Cell* cell = t->Cell(r, c);
      if (!cell->IsWideSpacer()) {
        AppendUTF8(text, cell->Char == 0 ? ' ' : cell->Char);
        for (char32_t m : cell->Marks()) AppendUTF8(text, std::int32_t(m));
      }
      bool def = cell->Bg == Color::Named(kNamedBackground);
      bg.push_back(bgCode(def, cell->Bg.IsNamed() ? cell->Bg.Name() : cell->Bg.Index()));
    }
    s.rows.push_back(trimRight(text));
    s.bgs.push_back(bg);
  }
  s.cursor = t->CursorPos();
  return s;
}

Screen vterm(int rows, int cols, const std::string& bytes) {
  std::unique_ptr<VTerm, void (*)(VTerm*)> vt(vterm_new(rows, cols), vterm_free);
  vterm_set_utf8(vt.get(), 1);
  VTermScreen* screen = vterm_obtain_screen(vt.get());
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  vterm_input_write(vt.get(), bytes.data(), bytes.size());
  Screen s;
  for (int r = 0; r < rows; r++) {
    std::string text, bg;
    bool rightHalf = false;  // of a wide character
    for (int c = 0; c < cols; c++) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen, VTermPos{r, c}, &cell);
      bg.push_back(bgCode(VTERM_COLOR_IS_DEFAULT_BG(&cell.bg), cell.bg.indexed.idx));
      if (std::exchange(rightHalf, cell.width == 2)) continue;
      if (cell.chars[0] == 0) text.push_back(' ');
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; i++)
        AppendUTF8(text, std::int32_t(cell.chars[i]));
    }
    s.rows.push_back(trimRight(text));
    s.bgs.push_back(bg);
  }
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt.get()), &pos);
  s.cursor = {pos.row, pos.col};
  return s;
}

struct Case {
  const char* name;
  int rows, cols;
  std::string bytes;
  std::vector<std::string> want;
  std::vector<std::string> bgs;  // empty: backgrounds not checked
  std::pair<int, int> cursor;
  bool vtermAgrees;
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want = c.want;
    want.resize(std::size_t(c.rows));
    Screen got = ours(c.rows, c.cols, c.bytes);
    EXPECT_EQ(got.rows, want);
    if (!c.bgs.empty()) {
      EXPECT_EQ(got.bgs, c.bgs);
    }
    EXPECT_EQ(got.cursor, c.cursor);
    if (!c.vtermAgrees) continue;
    Screen ref = vterm(c.rows, c.cols, c.bytes);
    EXPECT_EQ(ref.rows, want) << "libvterm";
    if (!c.bgs.empty()) {
      EXPECT_EQ(ref.bgs, c.bgs) << "libvterm";
    }
    // libvterm shows a pending wrap on the last column.
    EXPECT_EQ(ref.cursor, std::make_pair(c.cursor.first, std::min(c.cursor.second, c.cols - 1))) << "libvterm";
  }
}

TEST(ReferenceScreen, ErasesFillWithTheCurrentBackground) {
  check({
      {"ED, EL, ECH and IL",
       4,
       10,
       "\x1b[44m\x1b[2J\x1b[Hx\x1b[K\r\n\x1b[41mab\x1b[3X\r\n\x1b[42m\x1b[L\x1b[0m",
       {"x", "ab"},
       {"4444444444", "1111144444", "2222222222", "4444444444"},
       {2, 0},
       true},
      {"ICH", 3, 5, "ab\x1b[41m\x1b[1;1H\x1b[2@", {"  ab"}, {"11...", ".....", "....."}, {0, 0}, true},
      {"DCH", 3, 5, "abcde\x1b[42m\x1b[1;2H\x1b[2P", {"ade"}, {"...22", ".....", "....."}, {0, 1}, true},
      {"DL", 3, 5, "a\r\nb\x1b[43m\x1b[1;1H\x1b[M", {"b"}, {".....", ".....", "33333"}, {0, 0}, true},
      {"SU", 3, 5, "\x1b[45m\x1b[S", {}, {".....", ".....", "55555"}, {0, 0}, true},
      {"SD", 3, 5, "\x1b[44m\x1b[T", {}, {"44444", ".....", "....."}, {0, 0}, true},
      {"line feed at the bottom", 3, 5, "\x1b[46m\r\n\r\n\r\n", {}, {".....", ".....", "66666"}, {2, 0}, true},
      {"EL 1", 3, 5, "abc\x1b[41m\x1b[1;5H\x1b[1K", {}, {"11111", ".....", "....."}, {0, 4}, true},
      {"ED 0", 3, 5, "abcde\x1b[42m\x1b[1;3H\x1b[J", {"ab"}, {"..222", "22222", "22222"}, {0, 2}, true},
      {"SGR 0 erases with the default again", 2, 5, "\x1b[41m\x1b[0m\x1b[2J", {}, {".....", "....."}, {0, 0}, true},
  });
}

TEST(ReferenceScreen, PendingWrapAndRelativeMoves) {
  const std::string row = "abcdefghij";
  check({
      {"BS", 3, 10, row + "\bY", {"abcdefghYj"}, {}, {0, 9}, true},
      {"TAB keeps the wrap pending", 3, 10, row + "\tX", {row, "X"}, {}, {1, 1}, true},
      {"EL 0 erases the last column", 3, 10, row + "\x1b[K", {"abcdefghi"}, {}, {0, 10}, true},
      {"ECH erases the last column", 3, 10, row + "\x1b[X", {"abcdefghi"}, {}, {0, 10}, true},
      {"CUU lands on the last column", 3, 10, "x\r\n" + row + "\x1b[AY", {"x        Y", row}, {}, {0, 10}, true},
      {"CUB counts from the last column", 3, 10, row + "\x1b[DX", {"abcdefghXj"}, {}, {0, 9}, true},
      {"CUF stays on the last column", 3, 10, row + "\x1b[CX", {"abcdefghiX"}, {}, {0, 10}, true},
      {"LF", 3, 10, row + "\nX", {row, "         X"}, {}, {1, 10}, true},
      {"CUU stops at the top margin", 6, 10, "\x1b[3;5r\x1b[4;1H\x1b[9AX", {"", "", "X"}, {}, {2, 1}, false},
      {"CUU from below the region", 6, 10, "\x1b[3;5r\x1b[6;1H\x1b[9AX", {"", "", "X"}, {}, {2, 1}, false},
      {"CUU above the region", 6, 10, "\x1b[3;5r\x1b[2;1H\x1b[9AX", {"X"}, {}, {0, 1}, true},
      {"CUD stops at the bottom margin", 6, 10, "\x1b[3;5r\x1b[4;1H\x1b[9BX", {"", "", "", "", "X"}, {}, {4, 1}, false},
      {"CUD from above the region", 6, 10, "\x1b[3;5r\x1b[1;1H\x1b[9BX", {"", "", "", "", "X"}, {}, {4, 1}, false},
      {"CUD below the region", 6, 10, "\x1b[3;5r\x1b[6;1H\x1b[9BX", {"", "", "", "", "", "X"}, {}, {5, 1}, true},
      {"CPL stops at the top margin", 6, 10, "\x1b[3;5r\x1b[4;4H\x1b[9FX", {"", "", "X"}, {}, {2, 1}, false},
      {"origin mode confines CUP to the region",
       6,
       10,
       "\x1b[2;4r\x1b[?6h\x1b[10;1HB",
       {"", "", "", "B"},
       {},
       {3, 1},
       true},
      {"origin mode counts from the region's top",
       6,
       10,
       "\x1b[2;4r\x1b[?6h\x1b[2;3HB",
       {"", "", "  B"},
       {},
       {2, 3},
       true},
      {"origin mode VPA", 6, 10, "\x1b[2;4r\x1b[?6h\x1b[9dB", {"", "", "", "B"}, {}, {3, 1}, true},
  });
}

TEST(ReferenceScreen, SpecialGraphicsAndAlternateScreens) {
  check({
      // libvterm differs on 0x5f, y and z; xterm shows a blank, ≤ and ≥.
      {"all 32 special graphics glyphs",
       2,
       40,
       "\x1b(0_`abcdefghijklmnopqrstuvwxyz{|}~\x1b(B_",
       {" ◆▒␉␌␍␊°±␤␋┘┐┌└┼⎺⎻─⎼⎽├┤┴┬│≤≥π≠£·_"},
       {},
       {0, 33},
       false},
      {"box drawing letters", 2, 10, "\x1b(0lqqk\r\nmqqj", {"┌──┐", "└──┘"}, {}, {1, 4}, true},
      {"47 enters without clearing or saving", 3, 5, "main\x1b[?47halt", {"    a", "lt"}, {}, {1, 2}, false},
      {"47 leaves without restoring", 3, 5, "main\x1b[?47halt\x1b[?47l", {"main"}, {}, {1, 2}, false},
      {"47 keeps the alternate content",
       3,
       5,
       "main\x1b[?47halt\x1b[?47l\x1b[?47h",
       {"    a", "lt"},
       {},
       {1, 2},
       false},
      {"1047 enters", 3, 5, "main\x1b[?1047halt", {"    a", "lt"}, {}, {1, 2}, true},
      {"1047 leaves", 3, 5, "main\x1b[?1047halt\x1b[?1047l", {"main"}, {}, {1, 2}, true},
      {"1047 clears on leaving", 3, 5, "main\x1b[?1047halt\x1b[?1047l\x1b[?1047h", {}, {}, {1, 2}, true},
      {"1048 saves and restores the cursor",
       3,
       5,
       "ab\x1b[?1048h\x1b[2;5Hx\x1b[?1048lY",
       {"abY", "    x"},
       {},
       {0, 3},
       true},
  });
}

TEST(ReferenceScreen, CombiningMarksAndFlags) {
  check({
      {"a mark joins the letter before it", 2, 10, "e\xcc\x81x", {"e\xcc\x81x"}, {}, {0, 2}, true},
      {"two marks",
       2,
       10,
       "a\xcc\x81\xcc\xa7"
       "b",
       {"a\xcc\x81\xcc\xa7"
        "b"},
       {},
       {0, 2},
       true},
      {"a mark on a wide character", 2, 10, "\xe4\xb8\xad\xcc\x81|", {"\xe4\xb8\xad\xcc\x81|"}, {}, {0, 3}, true},
      {"a mark in the pending-wrap state", 2, 5, "abcde\xcc\x81", {"abcde\xcc\x81"}, {}, {0, 5}, true},
      {"a flag is one character of width 2",
       2,
       10,
       "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7|",
       {"\xf0\x9f\x87\xab\xf0\x9f\x87\xb7|"},
       {},
       {0, 3},
       true},
      {"two flags",
       2,
       10,
       "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa|",
       {"\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa|"},
       {},
       {0, 5},
       true},
      // libvterm gives a lone indicator one column; our width table gives it two.
      {"a lone indicator after a flag",
       2,
       10,
       "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xa9|",
       {"\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xa9|"},
       {},
       {0, 5},
       false},
      {"printing over a marked cell drops the mark", 2, 10, "e\xcc\x81\rx", {"x"}, {}, {0, 1}, true},
  });
}

TEST(ReferenceScreen, AlternateScreenModesReportTheScreen) {
  auto t = Terminal::New({WithSize(3, 5)});
  for (int mode : {47, 1047, 1049}) {
    SCOPED_TRACE(mode);
    t->SetMode(mode);
    EXPECT_TRUE(t->IsAlternateScreen());
    EXPECT_TRUE(t->HasMode(ModeAlternateScreen));
    t->UnsetMode(mode);
    EXPECT_FALSE(t->IsAlternateScreen());
    EXPECT_FALSE(t->HasMode(ModeAlternateScreen));
  }
  t->SetMode(1048);
  EXPECT_FALSE(t->IsAlternateScreen());
  EXPECT_TRUE(t->GetSavedCursor().has_value());
}

}  // namespace
}  // namespace vormel::headlessterm
