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

// A snapshot in one shape for both emulators, so the same expectation checks each.
struct Screen {
  std::vector<std::string> rows;  // trailing blanks of each row dropped
  std::vector<std::string> bgs;   // per cell: '.' default, else the colour number 0-f
  std::pair<int, int> cursor;
};

// Only spaces are trimmed; text stays as written.
std::string trimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The default background is '.'. Any other colour shows as the low four bits of its index as one
// hex digit, so indices 16 and above alias the first sixteen.
char bgCode(bool isDefault, int index) { return isDefault ? '.' : "0123456789abcdef"[index & 15]; }

// Our snapshot has no scrollback. Spacer halves of wide characters add no text, unwritten cells
// read as spaces, and combining marks follow their base character. A background is recorded for
// every column, spacers included, so each bgs string is cols long.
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
      // Only the named default background counts as '.'; other named colours pass their name to
      // bgCode.
      bool def = cell->Bg == Color::Named(kNamedBackground);
      bg.push_back(bgCode(def, cell->Bg.IsNamed() ? cell->Bg.Name() : cell->Bg.Index()));
    }
    s.rows.push_back(trimRight(text));
    s.bgs.push_back(bg);
  }
  s.cursor = t->CursorPos();
  return s;
}

// The libvterm snapshot needs UTF-8 decoding and the alternate screen enabled, or the 1047 and
// 1049 cases would be ignored. A hard reset comes before the bytes are written.
Screen vterm(int rows, int cols, const std::string& bytes) {
  // vterm_free is the deleter, so the VTerm is freed on every return path.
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
      // Backgrounds are recorded before the wide-character skip, so both halves of a wide
      // character get a column, as in ours().
      bg.push_back(bgCode(VTERM_COLOR_IS_DEFAULT_BG(&cell.bg), cell.bg.indexed.idx));
      // std::exchange returns whether the previous cell was width 2 and stores this cell's width
      // for the next column. The column after a wide character thus adds no text, matching the
      // spacer skip in ours().
      if (std::exchange(rightHalf, cell.width == 2)) continue;
      // An empty cell adds a space; otherwise the loop appends the base character and its
      // combining characters.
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

// want may list fewer rows than the screen has; check pads the rest with empty rows. Cases with
// vtermAgrees false are checked against this terminal only.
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
    // resize pads missing rows with empty strings, which is why cases can omit blank trailing
    // rows.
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

// Erase, insert and scroll operations paint new blanks with the current background, not the
// default.
TEST(ReferenceScreen, ErasesFillWithTheCurrentBackground) {
  // In the first case, 2J paints every row 4, and EL fills row 0 after the x. On row 1, "ab" is
  // written in colour 1 and ECH 3 paints columns 2 to 4 with 1. IL at row 2 inserts a colour-2 row
  // and pushes the all-4 row down to row 3. The final SGR 0 changes no cells.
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
  // Ten characters fill a 10-column row, leaving the cursor at column 10 with a wrap pending.
  const std::string row = "abcdefghij";
  // Moves from the pending-wrap state count from the last column: BS lands on column 8, and CUU
  // keeps column 9, so Y goes there on the row above. LF keeps the wrap pending, so X prints at
  // column 9 of the next row. The scroll-region cases show vertical moves stopping at a margin
  // only when they start inside the region.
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

// ESC ( 0 maps G0 to the special graphics set and ESC ( B maps it back, so the last '_' prints as
// itself. The alternate-screen cases show that 47 neither clears nor saves and 1047 clears on
// leaving. In the 1048 case, the cursor is saved at column 2 after "ab", x is written at row 1
// column 4, and the restore puts Y at column 2.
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

// A combining mark adds text to the cell before it but moves no column, even in the pending-wrap
// state. A flag is two regional indicators of one column each, so one flag plus '|' leaves the
// cursor at 3, two flags at 5, and a flag plus a lone indicator at 4. Overwriting a cell drops its
// mark.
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
      {"a flag is two indicators of one column each",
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
      {"a lone indicator after a flag",
       2,
       10,
       "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xa9|",
       {"\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xa9|"},
       {},
       {0, 4},
       true},
      {"printing over a marked cell drops the mark", 2, 10, "e\xcc\x81\rx", {"x"}, {}, {0, 1}, true},
  });
}

// The columns a character takes are those of the terminals clients use, so
// that text after it stays in its column there: each case puts the
// character, then 'X' at column 11 the way a program addressing the screen
// would, and reads where the character's neighbours went.
TEST(ReferenceScreen, WidthsAgreeWithClientTerminals) {
  // Writes a, the character, b, then X at 1-based column 11. The spaces before X show the width:
  // with width 1, b sits at column 2 and seven spaces precede X; width 0 gives eight and width 2
  // gives six.
  auto at11 = [](const std::string& ch) { return "a" + ch + "b\x1b[1;11HX"; };
  // After X at column 10, the cursor is at 11 in every at11 case.
  check({
      {"spacing mark (Devanagari vowel sign aa)",
       1,
       20,
       "\xe0\xa4\x95\xe0\xa4\xbe|",
       {"\xe0\xa4\x95\xe0\xa4\xbe|"},
       {},
       {0, 3},
       true},
      {"spacing mark, addressed after it",
       1,
       20,
       at11("\xe0\xa4\xbe"),
       {"a\xe0\xa4\xbe"
        "b       X"},
       {},
       {0, 11},
       true},
      {"spacing mark (Tamil vowel sign aa)",
       1,
       20,
       at11("\xe0\xae\xbe"),
       {"a\xe0\xae\xbe"
        "b       X"},
       {},
       {0, 11},
       true},
      {"nonspacing mark stays with its letter",
       1,
       20,
       at11("\xcc\x81"),
       {"a\xcc\x81"
        "b        X"},
       {},
       {0, 11},
       true},
      {"Hangul leading consonant, vowel and final",
       1,
       20,
       "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8|",
       {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8|"},
       {},
       {0, 3},
       true},
      {"Hangul medial vowel, addressed after it",
       1,
       20,
       at11("\xe1\x85\xa1"),
       {"a\xe1\x85\xa1"
        "b        X"},
       {},
       {0, 11},
       true},
      {"Hangul final consonant U+11FF",
       1,
       20,
       at11("\xe1\x87\xbf"),
       {"a\xe1\x87\xbf"
        "b        X"},
       {},
       {0, 11},
       true},
      {"Hangul filler U+115F stays wide",
       1,
       20,
       at11("\xe1\x85\x9f"),
       {"a\xe1\x85\x9f"
        "b      X"},
       {},
       {0, 11},
       true},
      {"soft hyphen",
       1,
       20,
       at11("\xc2\xad"),
       {"a\xc2\xad"
        "b       X"},
       {},
       {0, 11},
       true},
      {"zero-width space",
       1,
       20,
       at11("\xe2\x80\x8b"),
       {"a\xe2\x80\x8b"
        "b        X"},
       {},
       {0, 11},
       true},
      {"lone regional indicator",
       1,
       20,
       at11("\xf0\x9f\x87\xa6"),
       {"a\xf0\x9f\x87\xa6"
        "b       X"},
       {},
       {0, 11},
       true},
      {"a pair of regional indicators",
       1,
       20,
       at11("\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"),
       {"a\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"
        "b      X"},
       {},
       {0, 11},
       true},
      {"wide character",
       1,
       20,
       at11("\xe4\xb8\xad"),
       {"a\xe4\xb8\xad"
        "b      X"},
       {},
       {0, 11},
       true},
  });
}

// A wide character that does not fit in the last column goes to the next
// row and leaves that column as it was: empty, or showing what was there.
TEST(ReferenceScreen, AWideCharacterThatDoesNotFit) {
  // In the first case, the wide character wraps to row 1 and occupies columns 0 and 1, so the
  // cursor ends at {1, 2}. In the coloured case, EL paints row 0 with 4, and the text then
  // overwrites columns 0 to 8 with the default background. Column 9 keeps 4, showing the skipped
  // column is left as it was.
  check({
      {"an empty last column", 2, 10, "abcdefghi\xe4\xb8\xad", {"abcdefghi", "\xe4\xb8\xad"}, {}, {1, 2}, true},
      {"earlier text in the last column",
       2,
       10,
       "abcdefghij\rABCDEFGHI\xe4\xb8\xad",
       {"ABCDEFGHIj", "\xe4\xb8\xad"},
       {},
       {1, 2},
       true},
      {"a coloured last column",
       2,
       10,
       "\x1b[44m\x1b[K\x1b[0mabcdefghi\xe4\xb8\xad",
       {"abcdefghi", "\xe4\xb8\xad"},
       {".........4", ".........."},
       {1, 2},
       true},
  });
}

// The rule behind those columns, class by class, with neighbours.
TEST(ReferenceScreen, WidthClasses) {
  // runeWidth is checked directly here, without libvterm.
  struct Case {
    const char* name;
    char32_t c;
    int width;
  };
  // Spacing marks are 1 unless East Asian wide, which makes them 2. Nonspacing and enclosing
  // marks, Hangul vowels and finals, and format characters other than the soft hyphen are 0.
  // Hangul initials, syllables and emoji are 2. U+302A is wide yet nonspacing and comes out 0.
  const Case cases[] = {
      {"Devanagari vowel sign aa (Mc)", 0x093E, 1},
      {"Devanagari sign visarga (Mc)", 0x0903, 1},
      {"musical symbol combining stem (Mc)", 0x1D165, 1},
      {"wide spacing mark (Mc, East Asian wide)", 0x302E, 2},
      {"combining acute (Mn)", 0x0301, 0},
      {"enclosing circle (Me)", 0x20DD, 0},
      {"Hangul jungseong filler U+1160", 0x1160, 0},
      {"Hangul medial vowel U+1161", 0x1161, 0},
      {"Hangul final consonant U+11A8", 0x11A8, 0},
      {"Hangul final consonant U+11FF", 0x11FF, 0},
      {"Hangul Jamo extended-B vowel U+D7B0", 0xD7B0, 0},
      {"Hangul Jamo extended-B final U+D7FB", 0xD7FB, 0},
      {"Hangul choseong U+1100", 0x1100, 2},
      {"Hangul choseong filler U+115F", 0x115F, 2},
      {"Hangul syllable U+AC00", 0xAC00, 2},
      {"soft hyphen", 0x00AD, 1},
      {"zero-width space", 0x200B, 0},
      {"zero-width joiner", 0x200D, 0},
      {"byte order mark", 0xFEFF, 0},
      {"regional indicator A", 0x1F1E6, 1},
      {"regional indicator Z", 0x1F1FF, 1},
      {"emoji", 0x1F600, 2},
      {"e acute", 0x00E9, 1},
      {"bell", 0x0007, 0},
      {"wide and nonspacing U+302A", 0x302A, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(runeWidth(c.c), c.width);
  }
}

TEST(ReferenceScreen, AlternateScreenModesReportTheScreen) {
  auto t = Terminal::New({WithSize(3, 5)});
  // One terminal is reused, so each mode is unset before the next is tried.
  for (int mode : {47, 1047, 1049}) {
    SCOPED_TRACE(mode);
    t->SetMode(mode);
    EXPECT_TRUE(t->IsAlternateScreen());
    EXPECT_TRUE(t->HasMode(ModeAlternateScreen));
    t->UnsetMode(mode);
    EXPECT_FALSE(t->IsAlternateScreen());
    EXPECT_FALSE(t->HasMode(ModeAlternateScreen));
  }
  // 1048 only saves the cursor; it does not switch screens.
  t->SetMode(1048);
  EXPECT_FALSE(t->IsAlternateScreen());
  EXPECT_TRUE(t->GetSavedCursor().has_value());
}

}  // namespace
}  // namespace vormel::headlessterm
