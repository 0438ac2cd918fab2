/*
 * Tests for the terminal's cells, colour resolution, character widths, the in-memory scrollback
 * and the screen buffer. Cell tests pair an AttachmentTable with cells and read back links, images
 * and marks through the cell. The sweep test measures attachments::Live() as a difference from its
 * starting value because the count is process-wide. Scrollback and buffer tests fill rows with one
 * ASCII letter per cell through rowOf and read them back with textOf, so each row's text can be
 * compared as a plain string.
 */
#include <gtest/gtest.h>

#include "headless-term/buffer.h"
#include "headless-term/cell.h"
#include "headless-term/scrollback.h"

namespace vormel::headlessterm {
namespace {

// Builds a row of default-styled cells with one byte of text per cell, so it only suits ASCII
// input.
Row rowOf(std::string_view text) {
  Row r;
  for (char c : text) {
    Cell cell;
    cell.Char = c;
    r.push_back(cell);
  }
  return r;
}

// Narrows each Char to a char, so only ASCII characters come back unchanged.
std::string textOf(std::span<const Cell> cells) {
  std::string s;
  for (const Cell& c : cells) s.push_back(char(c.Char));
  return s;
}

TEST(Color, Resolution) {
  struct Case {
    Color c;
    bool fg;
    RGBA want;
  } cases[] = {
      {Color::None(), true, kDefaultForeground},
      {Color::None(), false, kDefaultBackground},
      {Color::Indexed(300), false, RGBA{0, 0, 0, 255}},
      {Color::Indexed(300), true, kDefaultForeground},
      {Color::Indexed(1), true, RGBA{205, 49, 49, 255}},
      {Color::Indexed(16 + 36 * 5 + 6 * 2 + 1), true, RGBA{255, 102, 51, 255}},
      {Color::Indexed(232 + 23), true, RGBA{238, 238, 238, 255}},
      {Color::Named(263), true, RGBA{23, 75, 132, 255}},
      {Color::Named(260), true, RGBA{135, 32, 32, 255}},
      {Color::Named(268), true, RGBA{151, 151, 151, 255}},
      {Color::Named(267), false, RGBA{255, 255, 255, 255}},
      {Color::Named(999), false, kDefaultBackground},
      {Color::RGB(1, 2, 3), false, RGBA{1, 2, 3, 255}},
  };
  // Index 209 is 16 + 36*5 + 6*2 + 1, cube coordinates (5, 2, 1), expected as 255, 102, 51.
  // Indexed(300) is outside the 256-entry palette and falls back to the default foreground or
  // background. Named(999) falls back the same way. The colour's bits are printed on failure to
  // identify the case.
  for (const auto& tc : cases) EXPECT_EQ(resolveDefaultColor(tc.c, tc.fg), tc.want) << tc.c.Bits();
}

// The dirty mark does not stop a cell counting as blank. Copy keeps the dirty mark but drops the
// wrap-pad mark. Reset clears both.
TEST(Cell, BlankAndCopy) {
  Cell c;
  EXPECT_TRUE(c.IsBlankDefault());
  c.MarkDirty();
  EXPECT_TRUE(c.IsBlankDefault());
  c.SetWrapPad(true);
  Cell d = c.Copy();
  EXPECT_FALSE(d.IsWrapPad());
  EXPECT_TRUE(d.IsDirty());
  c.Bg = Color::Indexed(0);
  EXPECT_FALSE(c.IsBlankDefault());
  c.Reset();
  EXPECT_FALSE(c.IsDirty());
  EXPECT_EQ(c, Cell());
}

// The same ID and URI give the same id, so both cells resolve to one Hyperlink record; adding an
// image and then a mark keeps the link.
TEST(Cell, HyperlinksAreSharedByValue) {
  AttachmentTable table;
  Cell a, b;
  a.SetPrintedLink(table.Link("x", "https://example.test/a"), table);
  b.SetPrintedLink(table.Link("x", "https://example.test/a"), table);
  ASSERT_NE(a.GetHyperlink(), nullptr);
  EXPECT_EQ(a.GetHyperlink().get(), b.GetHyperlink().get());
  EXPECT_EQ(a.GetHyperlink()->URI, "https://example.test/a");
  auto img = std::make_shared<CellImage>();
  a.SetImage(img, table);
  EXPECT_TRUE(a.HasImage());
  EXPECT_EQ(a.GetImage().get(), img.get());
  EXPECT_EQ(a.GetHyperlink()->ID, "x");  // the link survives adding an image
  a.AddMark(U'\u0301', table);
  EXPECT_EQ(a.Marks(), U"\u0301");
  EXPECT_TRUE(a.HasImage());
}

TEST(Cell, MarksAreSharedAndBounded) {
  AttachmentTable table;
  Cell a, b;
  a.AddMark(U'\u0301', table);
  b.AddMark(U'\u0301', table);
  EXPECT_EQ(a.AttachmentID(), b.AttachmentID());
  EXPECT_TRUE(a.HasMarks());
  // After the first mark, 20 more are added but only kMaxMarks stay.
  for (int i = 0; i < 20; i++) a.AddMark(U'\u0300', table);
  EXPECT_EQ(a.Marks().size(), attachments::kMaxMarks);
  // A character printed over the cell drops its marks.
  a.SetPrintedLink(attachments::kNone, table);
  EXPECT_FALSE(a.HasMarks());
  EXPECT_EQ(a.Marks(), U"");
}

TEST(Cell, SweepFreesWhatNoCellHolds) {
  const std::size_t before = attachments::Live();
  Cell kept, copy;
  {
    AttachmentTable table;
    kept.SetPrintedLink(table.Link("k", "https://example.test/kept"), table);
    copy.SetPrintedLink(table.Link("g", "https://example.test/gone"), table);
    std::uint32_t gone = copy.AttachmentID();
    EXPECT_EQ(attachments::Live(), before + 2);
    // Only kept's id is listed as held, so the entry behind gone is freed and Live() drops by one.
    table.Sweep({kept.AttachmentID()});
    EXPECT_EQ(attachments::Live(), before + 1);
    ASSERT_NE(kept.GetHyperlink(), nullptr);
    // The freed id answers nothing, even once its slot is reused.
    EXPECT_EQ(attachments::Lookup(gone), nullptr);
    Cell reuse;
    reuse.SetPrintedLink(table.Link("n", "https://example.test/new"), table);
    // A freed id carries an old generation, so a new entry never gets the same id even when it
    // reuses the slot.
    EXPECT_NE(reuse.AttachmentID(), gone);
    EXPECT_EQ(copy.GetHyperlink(), nullptr);
    // Asking for the freed link again makes a new entry rather than bringing back the old id.
    EXPECT_EQ(table.Link("g", "https://example.test/gone") == gone, false);
  }
  // The table's end frees the rest.
  EXPECT_EQ(attachments::Live(), before);
  // Destroying the table freed kept's entry too, so a cell that outlives its table resolves to no
  // link.
  EXPECT_EQ(kept.GetHyperlink(), nullptr);
}

TEST(RuneWidth, Basics) {
  EXPECT_EQ(runeWidth('a'), 1);
  // Control characters fall outside the 0x20..0x7E fast path and get width 0 from runeWidthSlow.
  EXPECT_EQ(runeWidth(0x07), 0);
  EXPECT_EQ(runeWidth(0x7F), 0);
  EXPECT_EQ(runeWidth(0x4E00), 2);
  EXPECT_EQ(runeWidth(0x1F1E6), 1);
  // A value beyond the Unicode range is expected to get width 1.
  EXPECT_EQ(runeWidth(0x110000), 1);
}

TEST(MemoryScrollback, LimitAndPop) {
  MemoryScrollback sb(3);
  // With a limit of 3, pushing the fourth row drops the oldest, A, and Pop returns the newest, D.
  for (auto s : {"A", "B", "C", "D"}) sb.Push(rowOf(s));
  ASSERT_EQ(sb.Len(), 3);
  EXPECT_EQ(textOf(sb.Line(0)), "B");
  EXPECT_EQ(textOf(sb.Pop()), "D");
  EXPECT_EQ(sb.Len(), 2);
  EXPECT_EQ(textOf(sb.Line(0)), "B");
  EXPECT_EQ(textOf(sb.Line(1)), "C");
  EXPECT_TRUE(sb.Line(2).empty());
}

TEST(MemoryScrollback, LowerLimitKeepsNewest) {
  MemoryScrollback sb(5);
  for (auto s : {"1", "2", "3", "4", "5"}) sb.Push(rowOf(s));
  // Lowering the limit from 5 to 2 keeps the newest rows, 4 and 5. Raising it again does not bring
  // the dropped rows back.
  sb.SetMaxLines(2);
  ASSERT_EQ(sb.Len(), 2);
  EXPECT_EQ(textOf(sb.Line(0)), "4");
  sb.SetMaxLines(5);
  EXPECT_EQ(sb.Len(), 2);
  // After the limit changed, the ring keeps the right order.
  for (auto s : {"6", "7", "8", "9"}) sb.Push(rowOf(s));
  ASSERT_EQ(sb.Len(), 5);
  std::string all;
  for (int i = 0; i < sb.Len(); i++) all += textOf(sb.Line(i));
  EXPECT_EQ(all, "56789");
}

TEST(MemoryScrollback, EmptyPopAndWrapFlags) {
  MemoryScrollback sb;
  EXPECT_TRUE(sb.Pop().empty());
  EXPECT_EQ(sb.Len(), 0);
  sb.PushWrapped(rowOf("x"), true);
  sb.PushWrapped(rowOf("y"), false);
  EXPECT_TRUE(sb.LineWrapped(0));
  EXPECT_FALSE(sb.LineWrapped(1));
  EXPECT_FALSE(sb.LineWrapped(7));
  auto [row, wrapped] = sb.PopWrapped();
  EXPECT_EQ(textOf(row), "y");
  EXPECT_FALSE(wrapped);
  // Unlimited: many rows, oldest first.
  for (int i = 0; i < 1000; i++) sb.Push(rowOf(std::to_string(i)));
  EXPECT_EQ(sb.Len(), 1001);
  EXPECT_EQ(textOf(sb.Line(1000)), "999");
  // Only one wrap flag is given for two rows, so the second row is expected to be not wrapped.
  sb.ReplaceWrapped({rowOf("p"), rowOf("q")}, {true});
  ASSERT_EQ(sb.Len(), 2);
  EXPECT_TRUE(sb.LineWrapped(0));
  EXPECT_FALSE(sb.LineWrapped(1));
}

TEST(Buffer, TabStops) {
  Buffer b(24, 80, std::make_shared<NoopScrollback>());
  for (int c = 0; c < 80; c++) EXPECT_EQ(b.IsTabStop(c), c % 8 == 0) << c;
  // Past the last tab stop at 72, the next stop is the last column, 79.
  EXPECT_EQ(b.NextTabStop(72), 79);
  EXPECT_EQ(b.PrevTabStop(0), 0);
  EXPECT_EQ(b.NextTabStop(3), 8);
  EXPECT_EQ(b.PrevTabStop(9), 8);

  Buffer w(2, 83, std::make_shared<NoopScrollback>());
  w.Resize(2, 100);
  // Widening from 83 columns keeps the old stops, including 80, and puts new stops every 8 columns
  // from 83. That gives 83, 91 and 99 but not 88.
  for (int c : {0, 8, 80, 83, 91, 99}) EXPECT_TRUE(w.IsTabStop(c)) << c;
  EXPECT_FALSE(w.IsTabStop(88));
  w.Resize(2, 50);
  EXPECT_FALSE(w.IsTabStop(80));
  EXPECT_EQ(w.NextTabStop(48), 49);
}

TEST(Buffer, ScrollUpFeedsScrollback) {
  auto sb = std::make_shared<MemoryScrollback>(2000);
  Buffer b(5, 4, sb);
  for (int r = 0; r < 5; r++) {
    b.RowAt(r) = rowOf(std::string(4, char('a' + r)));
    b.SetWrapped(r, r == 1);
  }
  b.ScrollUp(0, 5, 3);
  ASSERT_EQ(sb->Len(), 3);
  EXPECT_EQ(textOf(sb->Line(0)), "aaaa");
  EXPECT_EQ(textOf(sb->Line(2)), "cccc");
  EXPECT_TRUE(sb->LineWrapped(1));
  EXPECT_EQ(b.LineContent(0), "dddd");
  EXPECT_EQ(b.LineContent(1), "eeee");
  EXPECT_EQ(b.LineContent(2), "");
  EXPECT_TRUE(b.Cell(0, 0)->IsDirty());
  // The stored copy is independent of the screen row.
  b.Cell(0, 0)->Char = 'Z';
  EXPECT_EQ(textOf(sb->Line(2)), "cccc");

  // A region whose top is not row 0 pushes nothing to the scrollback.
  b.ScrollUp(1, 5, 1);  // top 1: nothing pushed
  EXPECT_EQ(sb->Len(), 3);
  b.ScrollUp(0, 5, 100);  // more than the range clears it and pushes all
  EXPECT_EQ(sb->Len(), 8);
  for (int r = 0; r < 5; r++) EXPECT_EQ(b.LineContent(r), "");

  auto none = std::make_shared<MemoryScrollback>(0);
  Buffer c(3, 3, none);
  c.ScrollUp(0, 3, 1);
  EXPECT_EQ(none->Len(), 0);  // limit 0: the buffer pushes nothing
}

TEST(Buffer, RowEdits) {
  Buffer b(2, 80, std::make_shared<NoopScrollback>());
  for (int c = 0; c < 80; c++) b.Cell(0, c)->Char = 'a' + c % 26;
  Row before = b.RowAt(0);
  // Only 10 cells lie right of column 70, so deleting 20 blanks columns 70 to 79 and leaves 0 to
  // 69 unchanged.
  b.DeleteChars(0, 70, 20);
  for (int c = 0; c < 70; c++) EXPECT_EQ(b.Cell(0, c)->Char, before[c].Char);
  for (int c = 70; c < 80; c++) EXPECT_EQ(b.Cell(0, c)->Char, ' ');

  b.RowAt(1) = rowOf(std::string(80, 'x'));
  b.Cell(1, 0)->Char = 'A';
  b.InsertBlanks(1, 0, 2);
  EXPECT_EQ(b.Cell(1, 0)->Char, ' ');
  EXPECT_EQ(b.Cell(1, 2)->Char, 'A');
  EXPECT_EQ(b.RowAt(1).size(), 80u);

  b.SetWrapped(1, true);
  b.ClearRow(1);
  // Clearing a row keeps its wrap flag.
  EXPECT_TRUE(b.IsWrapped(1));
  EXPECT_EQ(b.LineContent(1), "");
}

TEST(Buffer, LineContentSkipsSpacersAndColouredSpaces) {
  Buffer b(1, 10, std::make_shared<NoopScrollback>());
  b.Cell(0, 0)->Char = 'a';
  b.Cell(0, 1)->Char = 'b';
  b.Cell(0, 2)->Char = 0x4E00;
  b.Cell(0, 2)->SetFlag(FlagWide);
  b.Cell(0, 3)->Char = ' ';
  b.Cell(0, 3)->SetFlag(FlagWideSpacer);
  b.Cell(0, 4)->Bg = Color::Indexed(4);
  b.Cell(0, 5)->Bg = Color::Indexed(4);
  // The spacer right of the wide character and the two blank cells with only a coloured background
  // add nothing to the line content. The wide character shows as its UTF-8 bytes.
  EXPECT_EQ(b.LineContent(0), "ab\xe4\xb8\x80");
}

}  // namespace
}  // namespace vormel::headlessterm
