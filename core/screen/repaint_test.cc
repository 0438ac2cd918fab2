// A repaint followed by more output gives the cells the raw bytes give: in a
// fresh model, and in libvterm, a second terminal, fed the same bytes both
// ways. Where libvterm gives a character another width than the model does,
// the repaint must still put every other character in the model's column.
#include <gtest/gtest.h>
#include <vterm.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/screen/model.h"
#include "core/testsupport/term_rows.h"
#include "headless-term/cell.h"

namespace vormel::screen {
namespace {

// The model's screen as a repaint can give it: a never-written cell is a
// space, trailing blanks in the default pen do not count.
std::vector<Row> visibleCells(const Model& m) {
  std::vector<Row> rows = m.Screen();
  for (Row& r : rows) {
    for (Cell& c : r)
      if (c.Rune == 0) c.Rune = ' ';
    while (!r.empty() && (r.back().WideSpacer || r.back() == Cell{' '})) r.pop_back();
  }
  return rows;
}

std::string describe(const std::vector<Row>& rows) {
  std::string s;
  for (const Row& r : rows) s += "[" + testsupport::RowText(r) + "]";
  return s;
}

using VT = std::unique_ptr<VTerm, void (*)(VTerm*)>;

VT newVTerm(int cols, int rows, const std::string& bytes) {
  VT vt(vterm_new(rows, cols), vterm_free);
  vterm_set_utf8(vt.get(), 1);
  VTermScreen* screen = vterm_obtain_screen(vt.get());
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  vterm_input_write(vt.get(), bytes.data(), bytes.size());
  return vt;
}

std::string rgbText(VTermScreen* screen, VTermColor c) {
  vterm_screen_convert_color_to_rgb(screen, &c);
  return std::to_string(c.rgb.red) + "/" + std::to_string(c.rgb.green) + "/" + std::to_string(c.rgb.blue);
}

// Every cell of libvterm's screen as it shows (a blank's foreground does
// not), then the cursor.
std::vector<std::string> vtermCells(VTerm* vt, int cols, int rows) {
  VTermScreen* screen = vterm_obtain_screen(vt);
  VTermColor defaultFg, defaultBg;
  vterm_state_get_default_colors(vterm_obtain_state(vt), &defaultFg, &defaultBg);
  const std::string fgDefault = rgbText(screen, defaultFg), bgDefault = rgbText(screen, defaultBg);
  std::vector<std::string> out;
  for (int r = 0; r < rows; r++) {
    std::string line;
    bool rightHalf = false;  // of a wide character, which shows nothing of its own
    for (int c = 0; c < cols; c++) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen, VTermPos{r, c}, &cell);
      if (std::exchange(rightHalf, cell.width == 2)) continue;
      std::string text;
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; i++)
        headlessterm::AppendUTF8(text, std::int32_t(cell.chars[i]));
      const bool blank = text.empty() || text == " ";
      if (text.empty()) text = " ";
      const VTermScreenCellAttrs& a = cell.attrs;
      std::string attrs = std::string(a.bold ? "b" : "") + (a.underline ? "u" + std::to_string(a.underline) : "") +
                          (a.italic ? "i" : "") + (a.blink ? "k" : "") + (a.reverse ? "r" : "") + (a.strike ? "s" : "");
      std::string fg = rgbText(screen, cell.fg), bg = rgbText(screen, cell.bg);
      if (fg == fgDefault || (blank && !a.underline && !a.reverse && !a.strike)) fg.clear();
      if (bg == bgDefault) bg.clear();
      if (!attrs.empty() || !fg.empty() || !bg.empty()) text += "{" + attrs + ";" + fg + ";" + bg + "}";
      line += text;
    }
    out.push_back(line);
  }
  VTermPos pos;
  vterm_state_get_cursorpos(vterm_obtain_state(vt), &pos);
  out.push_back("cursor " + std::to_string(pos.row) + "," + std::to_string(pos.col));
  return out;
}

// Per column, the printable ASCII character there, '.' for anything else.
std::vector<std::string> vtermColumns(VTerm* vt, int cols, int rows) {
  VTermScreen* screen = vterm_obtain_screen(vt);
  std::vector<std::string> out;
  for (int r = 0; r < rows; r++) {
    std::string line;
    for (int c = 0; c < cols; c++) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen, VTermPos{r, c}, &cell);
      const std::uint32_t ch = cell.chars[0];
      line.push_back(ch > ' ' && ch < 0x7F && cell.chars[1] == 0 ? char(ch) : '.');
    }
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> modelColumns(const Model& m) {
  std::vector<std::string> out;
  for (const Row& r : m.Screen()) {
    std::string line;
    for (const Cell& c : r)
      line.push_back(c.Rune > ' ' && c.Rune < 0x7F && c.Marks.empty() && !c.WideSpacer ? char(c.Rune) : '.');
    out.push_back(line);
  }
  return out;
}

enum class Check {
  kRaw,        // libvterm shows the same after the repaint as after the raw bytes
  kColumns,    // libvterm reads a character otherwise: the model's columns hold
  kModelOnly,  // libvterm does not keep what the case is about
};

struct Case {
  const char* name;
  int cols, rows;
  std::string before;  // the output the repaint stands for
  std::string after;   // what the program writes once the client is attached
  Check check = Check::kRaw;
  bool joined = false;
};

void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    for (bool joined : {false, true}) {
      if (c.joined && !joined) continue;
      SCOPED_TRACE(std::string(c.name) + (joined ? " (joined)" : ""));
      auto raw = NewVT(c.cols, c.rows);
      raw->Feed(c.before + c.after);
      auto painted = NewVT(c.cols, c.rows);
      painted->Feed(c.before);
      const std::string repaint = joined ? SerializeJoined(*painted, 0) : Serialize(*painted, 0);
      auto fresh = NewVT(c.cols, c.rows);
      fresh->Feed(repaint + c.after);
      EXPECT_EQ(visibleCells(*fresh), visibleCells(*raw))
          << "repainted " << describe(visibleCells(*fresh)) << "\nraw       " << describe(visibleCells(*raw));
      EXPECT_EQ(fresh->Cursor(), raw->Cursor());
      if (c.check == Check::kModelOnly) continue;
      VT viaRepaint = newVTerm(c.cols, c.rows, repaint + c.after);
      if (c.check == Check::kColumns) {
        EXPECT_EQ(vtermColumns(viaRepaint.get(), c.cols, c.rows), modelColumns(*raw)) << "libvterm";
        continue;
      }
      VT viaRaw = newVTerm(c.cols, c.rows, c.before + c.after);
      EXPECT_EQ(vtermCells(viaRepaint.get(), c.cols, c.rows), vtermCells(viaRaw.get(), c.cols, c.rows)) << "libvterm";
    }
  }
}

// A repaint leaves the client waiting to wrap where the model is: the next
// character goes to the next row, not over the last one.
TEST(Repaint, PendingWrapCarriesOver) {
  run({
      {"ten columns", 10, 3, "abcdefghij", "XY"},
      {"one column", 1, 3, "a", "bc"},
      {"two columns", 2, 3, "ab", "cd"},
      {"eighty columns", 80, 4, std::string(80, 'x'), "XY"},
      {"on the bottom row, which scrolls", 10, 2, "first\r\nabcdefghij", "XY"},
      {"a wide character in the last two columns", 10, 3, "abcdefgh\xe4\xb8\xad", "XY"},
      {"a wide character at the bottom of two columns", 2, 2, "\xe4\xb8\xad\r\n\xe4\xb8\xad", "X"},
      {"a wide character follows the pending wrap", 10, 3, "abcdefghij", "\xe4\xb8\xad"},
      {"a mark on the last character", 10, 3, "abcdefghie\xcc\x81", "XY"},
      {"the last character coloured, the pen changed since", 10, 3, "abcdefghi\x1b[41mj\x1b[0;1;32m", "XY"},
      {"the pen carries on after the wrap", 10, 3, "\x1b[4;31mabcdefghij", "XY"},
      {"a blank last cell", 10, 3, "abcdefghi \x1b[44m", "XY"},
      {"on the alternate screen", 10, 3, "main\x1b[?1049habcdefghij", "XY"},
      {"in a scrolling region", 10, 4, "\x1b[2;3r\x1b[3;1Habcdefghij", "XY\r\nZ"},
      {"in origin mode", 10, 4, "\x1b[2;3r\x1b[?6h\x1b[2;1Habcdefghij", "XY\x1b[1;1HO"},
      {"soft-wrapped rows before it", 5, 3, "abcdefghij", "XY", Check::kRaw, true},
      {"a cleared screen whose rows had wrapped", 10, 3, "0123456789abcdefghijklmnopq\x1b[H\x1b[2Jabcdefghij", "XY",
       Check::kRaw, true},
      {"a soft-wrapped row before an erased one", 5, 3, "abcdefg\x1b[2;1H\x1b[K\x1b[3;1Hxyz", "Z", Check::kRaw, true},
      {"not waiting: the cursor moved back", 10, 3, "abcdefghij\x1b[D", "XY"},
      {"not waiting: auto-wrap is off", 10, 3, "\x1b[?7labcdefghij", "XY"},
  });
}

// The column a wide character that did not fit left behind shows what it
// showed before, on the client too.
TEST(Repaint, ColumnsLeftByAWrappedWideCharacter) {
  run({
      {"empty", 10, 3, "abcdefghi\xe4\xb8\xad", "x"},
      {"earlier text", 10, 3, "abcdefghij\rABCDEFGHI\xe4\xb8\xad", "x"},
      {"a coloured blank", 10, 3, "\x1b[44m\x1b[K\x1b[0mabcdefghi\xe4\xb8\xad", "x"},
      {"a coloured blank, shifted left after the attach", 6, 3, "\x1b[44m\x1b[K\x1b[0mabcde\xe4\xb8\xad",
       "\x1b[1;2H\x1b[P"},
  });
}

// What the program set before the attach still holds after it.
TEST(Repaint, PenRegionAndModesCarryOver) {
  run({
      {"bold red underline", 10, 3, "\x1b[1;4;31mab", "cd"},
      {"palette and true colour", 10, 3, "\x1b[38;5;200;48;2;1;2;3mab", "cd"},
      {"reverse on a cleared screen", 10, 3, "\x1b[7m", "ab\x1b[K"},
      {"scrolling region", 10, 4, "\x1b[2;3r\x1b[3;1Hab", "\ncd\nef"},
      {"origin mode", 10, 4, "\x1b[2;3r\x1b[?6h", "\x1b[2;1Hab"},
      {"insert mode", 10, 3, "abcdef\x1b[4h\x1b[1;2H", "XY"},
      {"auto-wrap off", 10, 3, "\x1b[?7labc", "defghijklmnop"},
  });
}

// Concealed text stays concealed, styled underlines keep their style and
// their colour; a style the model cannot name is a plain underline.
TEST(Repaint, AttributesCarryOver) {
  run({
      {"concealed", 20, 2, "pw: \x1b[8msecret\x1b[0m", "!", Check::kModelOnly},
      {"concealed pen carries on", 20, 2, "pw: \x1b[8mse", "cret", Check::kModelOnly},
      {"double underline", 20, 2, "\x1b[4:2mab\x1b[0m", "cd"},
      {"curly underline", 20, 2, "\x1b[4:3mab\x1b[0m", "cd"},
      {"dotted underline", 20, 2, "\x1b[4:4mab\x1b[0m", "cd"},
      {"dashed underline", 20, 2, "\x1b[4:5mab\x1b[0m", "cd"},
      {"an unknown style is a plain underline", 20, 2, "\x1b[4:7mab\x1b[0m", "cd", Check::kModelOnly},
      {"underline colour, indexed", 20, 2, "\x1b[4;58:5:196mab\x1b[0m", "cd"},
      {"underline colour, with semicolons", 20, 2, "\x1b[4;58;5;196mab\x1b[0m", "cd", Check::kModelOnly},
      {"underline colour, true colour", 20, 2, "\x1b[4:3;58:2::10:20:30mab", "cd"},
      {"underline colour, standard", 20, 2, "\x1b[4m\x1b[58:5:3mab", "cd"},
      {"underline colour without an underline", 20, 2, "\x1b[58:5:3mab", "cd"},
  });
}

// Characters whose width the terminals clients use agree on with the model
// repaint as the raw bytes show; the rest keep the model's columns.
TEST(Repaint, WidthsKeepTheirColumns) {
  run({
      {"spacing mark", 20, 2,
       "a\xe0\xa4\x95\xe0\xa4\xbe"
       "b",
       "\x1b[1;11HX"},
      {"Hangul syllable from jamo", 20, 2,
       "a\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8"
       "b",
       "\x1b[1;11HX"},
      {"soft hyphen", 20, 2,
       "a\xc2\xad"
       "b",
       "\x1b[1;11HX"},
      {"lone regional indicator", 20, 2,
       "a\xf0\x9f\x87\xa6"
       "b",
       "\x1b[1;11HX"},
      {"flag", 20, 2,
       "a\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"
       "b",
       "\x1b[1;11HX"},
      {"emoji with variation selector 16", 20, 2,
       "a\xe2\x9d\xa4\xef\xb8\x8f"
       "b",
       "\x1b[1;11HX"},
      {"newer wide symbol (Tai Xuan Jing)", 20, 2,
       "a\xf0\x9d\x8c\x80"
       "bc",
       "\x1b[1;11HX", Check::kColumns},
      {"circled number on a square", 20, 2,
       "a\xe3\x89\x88"
       "bc\r\nx\xe3\x89\x88\xe3\x89\x89y",
       "\x1b[1;11HX", Check::kColumns},
      {"a disputed character ending a soft-wrapped row", 5, 3, "abc\xf0\x9d\x8c\x80xy", "", Check::kColumns, true},
  });
}

}  // namespace
}  // namespace vormel::screen
