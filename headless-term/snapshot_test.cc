/*
 * Tests a Terminal end to end. Each test feeds it escape sequences through Write, then checks the
 * records Snapshot returns at each detail level, their exact JSON from json::Marshal, and the
 * pixel data from GetImageData. The hex helper turns an RGBA colour into the "#rrggbb" form that
 * snapshot colours are expected to take. Each test builds its own Terminal, so no state carries
 * over between cases.
 */
#include "headless-term/snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64/base64.h"
#include "core/json/json.h"
#include "headless-term/terminal.h"

namespace vormel::headlessterm {
namespace {

// Only R, G and B are formatted; alpha is dropped. The 8-byte buffer holds '#', six hex digits and
// the terminating NUL.
std::string hex(RGBA c) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.R, c.G, c.B);
  return buf;
}

// A 2x3 screen with "ab" written leaves the cursor at row 0, col 2. CSI 4 SP q selects the steady
// underline cursor. The expected JSON has no segments, cells or images keys, because those fields
// are OmitEmpty and stay empty at text detail.
TEST(Snapshot, TextDetailAndJSON) {
  auto t = Terminal::New({WithSize(2, 3)});
  t->Write("ab\x1b[4 q");  // steady underline cursor
  auto s = t->Snapshot("text");
  auto j = json::Marshal(s);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, R"({"size":{"rows":2,"cols":3},"cursor":{"row":0,"col":2,"visible":true,"style":"underline"},)"
                R"("lines":[{"text":"ab"},{"text":""}]})");
}

TEST(Snapshot, CursorStyles) {
  // Each case gets a fresh terminal so no earlier shape lingers. CSI ?25l hides the cursor, which
  // is why Visible must be false in every case.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "block"}, {1, "block"}, {2, "block"}, {3, "underline"}, {4, "underline"}, {5, "bar"}, {6, "bar"}};
  for (auto [ps, want] : cases) {
    auto t = Terminal::New({WithSize(2, 3)});
    t->Write("\x1b[" + std::to_string(ps) + " q\x1b[?25l");
    auto s = t->Snapshot("");
    EXPECT_EQ(s.Cursor.Style, want) << ps;
    EXPECT_FALSE(s.Cursor.Visible);
  }
}

// SGR 31 colours "red" with palette entry 1 and SGR 0 resets. The rest of the 8 columns then forms
// a second run in the default foreground. Neither run sets a background, so both carry the same
// default Bg. Cells stay empty at styled detail.
TEST(Snapshot, StyledSegments) {
  auto t = Terminal::New({WithSize(2, 8)});
  t->Write("\x1b[31mred\x1b[0m");
  auto s = t->Snapshot(SnapshotDetailStyled);
  ASSERT_EQ(s.Lines.size(), 2u);
  const auto& segs = s.Lines[0].Segments;
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].Text, "red");
  EXPECT_EQ(segs[0].Fg, hex(PaletteEntry(1)));
  EXPECT_EQ(segs[1].Text, "     ") << "trailing blanks are kept";
  EXPECT_EQ(segs[1].Fg, hex(resolveDefaultColor(Color::Named(kNamedForeground), true)));
  EXPECT_EQ(segs[0].Bg, segs[1].Bg);
  EXPECT_FALSE(segs[0].Attributes.has_value());
  EXPECT_TRUE(s.Lines[0].Cells.empty());

  // CSI 2;1H moves to the second row. There SGR 1 sets bold, 4:3 curly underline, and 5 then 6
  // slow and then fast blink, and the test expects the later blink to win. 0;9 resets and sets
  // strikethrough alone for "y".
  t->Write("\x1b[2;1H\x1b[1;4:3;5;6mx\x1b[0;9my");
  auto line = t->Snapshot(SnapshotDetailStyled).Lines[1];
  ASSERT_GE(line.Segments.size(), 2u);
  SnapshotAttrs want;
  want.Bold = true;
  want.Underline = "curly";
  want.Blink = "fast";
  EXPECT_EQ(line.Segments[0].Attributes, want);
  EXPECT_EQ(line.Segments[1].Attributes, (SnapshotAttrs{.Strikethrough = true}));
  auto j = json::Marshal(line.Segments[0]);
  ASSERT_TRUE(j.has_value());
  EXPECT_NE(j->find(R"("attrs":{"bold":true,"underline":"curly","blink":"fast"})"), std::string::npos) << *j;
}

TEST(Snapshot, FullCellsIncludeSpacersAndImages) {
  auto t = Terminal::New({WithSize(3, 6)});
  t->Write("a\xe4\xb8\x80");  // a, then a double-width character
  // A transmit-and-display command (a=T) with a short payload comes first. The a=t command then
  // stores image 4 as 10x20 pixels of 24-bit colour, all zero bytes. The assertions below expect
  // exactly one placement in the end.
  t->Write("\x1b[2;1H\x1b_Ga=T,i=4,f=24,s=10,v=20,q=2;AAAA\x1b\\");
  std::string rgb(10 * 20 * 3, '\0');
  t->Write("\x1b_Ga=t,i=4,f=24,s=10,v=20,q=2;" + base64::StdEncoding.Encode(rgb) + "\x1b\\");
  // a=p places image 4 at the cursor, which CSI 2;1H put at zero-based row 1, col 0. That is why
  // Images[0].Row is 1 and only that cell carries the image.
  t->Write("\x1b[2;1H\x1b_Ga=p,i=4,q=2\x1b\\");
  auto s = t->Snapshot(SnapshotDetailFull);
  ASSERT_EQ(s.Lines.size(), 3u);
  for (const auto& l : s.Lines) EXPECT_EQ(l.Cells.size(), 6u);
  const auto& row0 = s.Lines[0].Cells;
  EXPECT_EQ(row0[0].Char, "a");
  EXPECT_EQ(row0[1].Char, "\xe4\xb8\x80");
  EXPECT_TRUE(row0[1].Wide);
  EXPECT_TRUE(row0[2].WideSpacer);
  EXPECT_FALSE(row0[0].Fg.empty());
  EXPECT_TRUE(row0[0].UnderlineColor.empty());
  const auto& img = s.Lines[1].Cells[0].Image;
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->ImageID, 4u);
  EXPECT_EQ(img->U1, 1.0f);
  EXPECT_FALSE(s.Lines[1].Cells[1].Image.has_value());
  ASSERT_EQ(s.Images.size(), 1u);
  EXPECT_EQ(s.Images[0].ID, 4u);
  EXPECT_EQ(s.Images[0].Row, 1);
  EXPECT_EQ(s.Images[0].Rows, 1);
  EXPECT_EQ(s.Images[0].Cols, 1);
  EXPECT_EQ(s.Images[0].PixelWidth, 10u);
  EXPECT_EQ(s.Images[0].PixelHeight, 20u);
  EXPECT_EQ(s.Images[0].PlacementID, img->PlacementID);
  // Every SnapshotImage field is written in declaration order, with z_index present even at 0. The
  // placement id is taken from the cell, since the test does not choose it.
  auto j = json::Marshal(s.Images[0]);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, R"({"id":4,"placement_id":)" + std::to_string(img->PlacementID) +
                    R"(,"row":1,"col":0,"rows":1,"cols":1,"pixel_width":10,"pixel_height":20,"z_index":0})");
}

// GetImageData returns nothing for an ID never transmitted. After one 1x1 pixel of 24-bit data is
// sent as image 1, it returns a 1x1 "rgba" record whose Data is the base64 of four bytes.
TEST(Snapshot, ImageData) {
  auto t = Terminal::New({WithSize(3, 6)});
  EXPECT_FALSE(t->GetImageData(1).has_value());
  t->Write("\x1b_Ga=t,i=1,f=24,s=1,v=1,q=2;AQID\x1b\\");  // bytes 1 2 3
  auto d = t->GetImageData(1);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Width, 1u);
  EXPECT_EQ(d->Height, 1u);
  EXPECT_EQ(d->Format, "rgba");
  EXPECT_EQ(d->Data, "AQID/w==");
  auto j = json::Marshal(*d);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, R"({"id":1,"width":1,"height":1,"format":"rgba","data":"AQID/w=="})");
}

}  // namespace
}  // namespace vormel::headlessterm
