// Rows leave the screen with an ink bound (the cells from it on are erased
// blanks), which the scrollback uses to copy only the written part of a row
// into the storage of an older one. A bound that is too low loses output, so
// every way of writing, erasing and moving cells is checked against it, and
// the scrollback is compared with one that copies every row whole.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "headless-term/scrollback.h"
#include "headless-term/terminal.h"

namespace vormel::headlessterm {
namespace {

// Checks the bound of every pushed row, then stores it as given (ink) or
// whole (the reference).
class CheckedScrollback final : public WrapScrollbackProvider {
 public:
  CheckedScrollback(int maxLines, bool useInk) : inner_(maxLines), useInk_(useInk) {}

  std::vector<std::string> faults;
  MemoryScrollback& inner() { return inner_; }

  void Clear() override { inner_.Clear(); }
  int Len() const override { return inner_.Len(); }
  std::span<const Cell> Line(int index) const override { return inner_.Line(index); }
  int MaxLines() const override { return inner_.MaxLines(); }
  Row Pop() override { return inner_.Pop(); }
  void Push(std::span<const Cell> row) override { inner_.Push(row); }
  void SetMaxLines(int n) override { inner_.SetMaxLines(n); }
  bool LineWrapped(int index) const override { return inner_.LineWrapped(index); }
  std::pair<Row, bool> PopWrapped() override { return inner_.PopWrapped(); }
  void PushWrapped(std::span<const Cell> row, bool wrapped) override { inner_.PushWrapped(row, wrapped); }
  void PushWrappedInk(std::span<const Cell> row, bool wrapped, std::size_t ink) override {
    for (std::size_t c = ink; c < row.size(); c++) {
      if (!(row[c] == ErasedBlank())) {
        faults.push_back("cell " + std::to_string(c) + " past ink " + std::to_string(ink) + " holds '" +
                         std::string(1, char(row[c].Char)) + "'");
        break;
      }
    }
    if (useInk_)
      inner_.PushWrappedInk(row, wrapped, ink);
    else
      inner_.PushWrapped(row, wrapped);
  }
  void ReplaceWrapped(const std::vector<Row>& rows, const std::vector<bool>& flags) override {
    inner_.ReplaceWrapped(rows, flags);
  }

 private:
  MemoryScrollback inner_;
  bool useInk_;
};

// A terminal over a checked scrollback; the limit is small so that rows are
// stored into the storage of older ones again and again.
struct Screen {
  std::shared_ptr<CheckedScrollback> sb;
  std::unique_ptr<Terminal> t;
  Screen(bool useInk, int cols = 20, int rows = 6)
      : sb(std::make_shared<CheckedScrollback>(7, useInk)),
        t(Terminal::New({WithSize(rows, cols), WithScrollback(sb), WithReflow(true)})) {}
};

// Equal cells of two terminals: attachment ids differ between terminals,
// what they stand for must not.
bool SameCell(const Cell& a, const Cell& b) {
  auto link = [](const Cell& c) {
    auto l = c.GetHyperlink();
    return l ? l->ID + " " + l->URI : std::string();
  };
  return a.Char == b.Char && a.Fg == b.Fg && a.Bg == b.Bg && a.UnderlineColor == b.UnderlineColor &&
         a.Flags == b.Flags && a.IsWrapPad() == b.IsWrapPad() && a.HasImage() == b.HasImage() &&
         a.Marks() == b.Marks() && link(a) == link(b);
}

void ExpectSameScrollback(Screen& got, Screen& want) {
  MemoryScrollback& g = got.sb->inner();
  MemoryScrollback& w = want.sb->inner();
  ASSERT_EQ(g.Len(), w.Len());
  for (int i = 0; i < g.Len(); i++) {
    std::span<const Cell> a = g.Line(i), b = w.Line(i);
    ASSERT_EQ(a.size(), b.size()) << "line " << i;
    for (std::size_t c = 0; c < a.size(); c++) EXPECT_TRUE(SameCell(a[c], b[c])) << "line " << i << " cell " << c;
    EXPECT_EQ(g.LineWrapped(i), w.LineWrapped(i)) << "line " << i;
  }
}

// Feeds the steps to a terminal whose scrollback uses the bound and to one
// that copies whole rows, scrolling the screen out after each step.
void RunSteps(const std::vector<std::string>& steps, int cols = 20, int rows = 6) {
  Screen got(true, cols, rows), want(false, cols, rows);
  const std::string flush = "\x1b[0m\x1b[r\x1b[" + std::to_string(rows) + ";1H" + std::string(std::size_t(rows), '\n');
  // Rows blanked by scrolling, as in a running session, carry a low bound.
  for (Screen* x : {&got, &want}) x->t->Write(flush + "\x1b[H");
  for (const std::string& s : steps) {
    for (Screen* x : {&got, &want}) {
      x->t->Write(s);
      x->t->Write(flush);
    }
  }
  for (const std::string& f : got.sb->faults) ADD_FAILURE() << f;
  ExpectSameScrollback(got, want);
}

struct Case {
  const char* name;
  std::vector<std::string> steps;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"plain lines, long then short", {"a long line of text here\r\nshort\r\n", "x\r\n"}},
      {"wrapped line", {"0123456789012345678901234567890123456789xyz"}},
      {"erase to end in the default colours", {"abcdefghijkl\r\x1b[5C\x1b[K"}},
      {"erase to end in a colour", {"abc\x1b[41m\x1b[K\x1b[0m"}},
      {"erase whole line in a colour", {"abc\x1b[44m\x1b[2K\x1b[0mz"}},
      {"erase start of line", {"abcdefgh\x1b[1K"}},
      {"erase characters in a colour", {"abc\r\x1b[42m\x1b[10X\x1b[0m"}},
      {"erase characters in the default colours", {"abcdefghij\r\x1b[3C\x1b[20X"}},
      {"insert blanks pushes text right", {"abcdef\r\x1b[8@"}},
      {"insert blanks in a colour", {"abc\r\x1b[43m\x1b[5@\x1b[0m"}},
      {"delete characters", {"abcdefghijklmnop\r\x1b[3P"}},
      {"delete characters in a colour", {"abcdef\r\x1b[45m\x1b[2P\x1b[0m"}},
      {"insert mode", {"abcdef\r\x1b[4hXYZ\x1b[4l"}},
      {"wide characters and marks",
       {"\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 \xf0\x9f\x98\x80",
        "\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad\xe4\xb8\xad"
        "\xe4\xb8\xad\xe4\xb8\xad"}},
      {"repeat last character", {"a\x1b[15b"}},
      {"tabs", {"a\tb\tc"}},
      {"cursor jumps and overwrites", {"\x1b[3;15Hfar\x1b[1;18Hend\x1b[6;20Hq"}},
      {"screen alignment fill", {"\x1b#8"}},
      {"erase display variants", {"abc\r\ndef\x1b[J", "ghi\x1b[1J", "jkl\x1b[2J", "\x1b[41mmno\x1b[2J\x1b[0m"}},
      {"insert and delete lines", {"one\r\ntwo\r\nthree\x1b[2;1H\x1b[2L\x1b[1;1H\x1b[M"}},
      {"insert lines in a colour", {"one\r\ntwo\x1b[1;1H\x1b[46m\x1b[L\x1b[0m"}},
      {"scroll region", {"\x1b[2;4r\x1b[2;1Hr1\r\nr2\r\nr3\r\nr4\r\nr5\x1b[r"}},
      {"scroll up and down", {"top\x1b[2S\x1b[41m\x1b[S\x1b[0m", "mid\x1b[2T\x1b[42m\x1b[T\x1b[0m"}},
      {"reverse index at the top", {"a\x1b[1;1H\x1bM\x1bMb"}},
      {"alternate screen", {"pri\x1b[?1049halt text\x1b[?1049lback"}},
      {"coloured text", {"\x1b[31mred\x1b[0m plain \x1b[7mrev\x1b[0m"}},
      {"hyperlink", {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\ after"}},
      {"backspace and overwrite", {"abcdef\b\b\bXY"}},
      {"full reset",
       {"text\x1b"
        "c",
        "after"}},
  };
  return cases;
}

TEST(BufferInk, EveryWayOfWritingKeepsTheBound) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    RunSteps(c.steps);
  }
}

TEST(BufferInk, ResizesKeepTheBound) {
  Screen got(true), want(false);
  const std::vector<std::pair<int, int>> sizes = {{6, 30}, {4, 10}, {8, 25}, {3, 5}, {6, 20}};
  for (auto [rows, cols] : sizes) {
    for (Screen* x : {&got, &want}) {
      x->t->Write("some text that is long enough to wrap at small widths\r\nnext\r\n\x1b[41mred\x1b[K\x1b[0m");
      x->t->Resize(rows, cols);
      x->t->Write("\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n");
    }
  }
  for (const std::string& f : got.sb->faults) ADD_FAILURE() << f;
  ExpectSameScrollback(got, want);
}

// Random runs of the steps above and of single controls, in one stream.
TEST(BufferInk, RandomStreamsKeepTheBound) {
  std::vector<std::string> pieces = {
      "\r\n",         "\n",        "\r",      "\b",        "\t",          "\x1b[K",      "\x1b[1K",  "\x1b[2K",
      "\x1b[J",       "\x1b[41m",  "\x1b[0m", "\x1b[3@",   "\x1b[2P",     "\x1b[4X",     "\x1b[L",   "\x1b[M",
      "\x1b[S",       "\x1b[T",    "\x1bM",   "\x1b[2;5r", "\x1b[r",      "\x1b[H",      "\x1b[4h",  "\x1b[4l",
      "\xe4\xb8\xad", "e\xcc\x81", "\x1b[5b", "\x1b#8",    "\x1b[?1049h", "\x1b[?1049l", "\x1b[?7l", "\x1b[?7h"};
  for (const Case& c : Cases())
    for (const std::string& s : c.steps) pieces.push_back(s);
  for (unsigned seed = 1; seed <= 20; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Screen got(true, 17, 5), want(false, 17, 5);
    for (int i = 0; i < 400; i++) {
      std::string s = pieces[rng() % pieces.size()];
      if (rng() % 3 == 0) s += "\x1b[" + std::to_string(1 + rng() % 6) + ";" + std::to_string(1 + rng() % 18) + "H";
      if (rng() % 4 == 0) s += std::string(1 + rng() % 12, char('a' + rng() % 26));
      for (Screen* x : {&got, &want}) x->t->Write(s);
    }
    for (Screen* x : {&got, &want}) x->t->Write("\x1b[?1049l\x1b[0m\x1b[r\x1b[5;1H\n\n\n\n\n");
    for (const std::string& f : got.sb->faults) ADD_FAILURE() << f;
    ExpectSameScrollback(got, want);
  }
}

// A slot that held a long row takes a short one: the rest of it is blank.
TEST(BufferInk, ScrollbackSlotsTakeShorterRows) {
  MemoryScrollback sb(2);
  Row longRow(10, ErasedBlank()), shortRow(10, ErasedBlank());
  for (auto& c : longRow) c.Char = 'L';
  shortRow[0].Char = 'S';
  sb.PushWrappedInk(longRow, false, 10);
  sb.PushWrappedInk(longRow, true, 10);
  sb.PushWrappedInk(shortRow, false, 1);  // into the first slot
  ASSERT_EQ(sb.Len(), 2);
  std::span<const Cell> got = sb.Line(1);
  ASSERT_EQ(got.size(), 10u);
  for (std::size_t c = 0; c < got.size(); c++) EXPECT_TRUE(got[c] == shortRow[c]) << c;
  EXPECT_FALSE(sb.LineWrapped(1));
  // A row of another width replaces the slot's cells whole.
  Row wide(14, ErasedBlank());
  wide[13].Char = 'W';
  sb.PushWrappedInk(wide, false, 14);
  ASSERT_EQ(sb.Line(1).size(), 14u);
  EXPECT_EQ(sb.Line(1)[13].Char, 'W');
}

}  // namespace
}  // namespace vormel::headlessterm
