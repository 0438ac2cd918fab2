// Kitty graphics and sixel images fed through the terminal: bytes in,
// cells, placements, pixels and replies out.
#include <png.h>
#include <zlib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/base64/base64.h"
#include "headless-term/image_store.h"
#include "headless-term/terminal.h"

namespace vormel::headlessterm {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Pos = std::pair<int, int>;

// The same private-use code point the terminal writes into covered cells.
constexpr std::int32_t kImageChar = 0x10EEEE;

// A terminal with a 100-line scrollback whose PTY writes are collected in replies, one string per
// write.
struct Fixture {
  std::unique_ptr<Terminal> t;
  std::vector<std::string> replies;
  std::shared_ptr<MemoryScrollback> sb = std::make_shared<MemoryScrollback>(100);

  explicit Fixture(int rows = 24, int cols = 80) {
    t = Terminal::New({WithSize(rows, cols), WithScrollback(sb)});
    t->SetPTYWriter([this](std::string_view b) { replies.emplace_back(b); });
  }
  void Write(std::string_view s) { t->Write(s); }
  // One kitty command: control data and raw payload bytes (base64'd here).
  void Kitty(std::string_view control, const Bytes& payload = {}) {
    // An APC string: ESC _ G, the control data, a semicolon and base64 payload only when there is
    // a payload, then ST.
    std::string s = "\x1b_G" + std::string(control);
    if (!payload.empty()) s += ";" + base64::StdEncoding.Encode(std::span<const std::uint8_t>(payload));
    s += "\x1b\\";
    t->Write(s);
  }
  // Returns the replies gathered so far and empties the list, so each check sees only what came
  // since the last call.
  std::vector<std::string> Take() { return std::exchange(replies, {}); }
};

std::string OK(std::uint32_t id) { return "\x1b_Gi=" + std::to_string(id) + ";OK\x1b\\"; }
// Leaves out the i= key when the ID is 0, as for a failed transmission that named no ID.
std::string Err(std::uint32_t id, std::string_view code) {
  return "\x1b_G" + (id ? "i=" + std::to_string(id) : std::string()) + ";" + std::string(code) + "\x1b\\";
}

// Three bytes per pixel for w * h pixels; the uint8_t casts make the pattern wrap past 255.
Bytes RGB(int w, int h) {
  Bytes b;
  for (int i = 0; i < w * h; i++) b.insert(b.end(), {std::uint8_t(i), std::uint8_t(i * 3), std::uint8_t(255 - i)});
  return b;
}
// Adds an opaque alpha byte to each whole pixel, the form a 24-bit transmission is expected to be
// stored in.
Bytes RGBToRGBA(const Bytes& rgb) {
  Bytes out;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) out.insert(out.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
  return out;
}

// libpng write callback appending to the Bytes given as io pointer; Flush has nothing to do.
void AppendBytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
void Flush(png_structp) {}

// Encodes an 8-bit RGBA non-interlaced PNG; rgba must hold w * h * 4 bytes, written one row of w *
// 4 bytes at a time.
Bytes RGBAPNG(int w, int h, const Bytes& rgba) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by longjmp back here; the test is marked failed and gets empty bytes.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "png write failed";
    return {};
  }
  png_set_write_fn(png, &out, AppendBytes, Flush);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; y++) png_write_row(png, const_cast<png_bytep>(rgba.data() + y * w * 4));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Big-endian, as PNG stores its lengths and header fields.
void PutU32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}
// A PNG chunk: data length, then type and data, then the CRC-32 of type and data together.
void Chunk(Bytes& out, const char* type, const Bytes& data) {
  PutU32(out, std::uint32_t(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  PutU32(out, std::uint32_t(crc32(0, body.data(), uInt(body.size()))));
}
// A PNG whose header declares the given size, with almost no data.
Bytes HeaderPNG(std::uint32_t w, std::uint32_t h) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  PutU32(ihdr, w);
  PutU32(ihdr, h);
  // Bit depth 8, colour type 6 (RGBA), then compression, filter and interlace all 0.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  Chunk(out, "IHDR", ihdr);
  Chunk(out, "IDAT", {0x78, 0x9c, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  Chunk(out, "IEND", {});
  return out;
}

// Null for a missing cell or one without an image; otherwise the pointer stays valid until the
// next call on this thread, since the thread_local holds the slice.
const CellImage* ImageAt(const Terminal& t, int r, int c) {
  const Cell* cell = t.Cell(r, c);
  if (cell == nullptr) return nullptr;
  static thread_local std::shared_ptr<const CellImage> keep;
  keep = cell->GetImage();
  return keep.get();
}

// ---- kitty ----

TEST(KittyTerminal, ChunkedTransmissionStoresOneImage) {
  Fixture f;
  // Chunks of 9, 9 and 6 bytes; only the last, with m=0, completes the image.
  const Bytes rgb = RGB(4, 2);  // 24 bytes in three chunks
  f.Kitty("a=T,i=7,f=24,s=4,v=2,m=1", Bytes(rgb.begin(), rgb.begin() + 9));
  f.Kitty("m=1", Bytes(rgb.begin() + 9, rgb.begin() + 18));
  EXPECT_TRUE(f.Take().empty()) << "no reply before the last chunk";
  EXPECT_EQ(f.t->ImageCount(), 0u);
  f.Kitty("m=0", Bytes(rgb.begin() + 18, rgb.end()));
  auto replies = f.Take();
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies[0], OK(7));
  auto img = f.t->Image(7);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->Width, 4u);
  EXPECT_EQ(img->Height, 2u);
  EXPECT_EQ(*img->Data, RGBToRGBA(rgb));
  EXPECT_EQ(f.t->ImageCount(), 1u);
}

// ESC [3;5H puts the cursor at (2,4); a 20 by 20 image over the default 10 by 20 cells takes 2
// columns and 1 row, and the cursor ends just past it at column 6.
TEST(KittyTerminal, TransmitAndDisplayWithoutIDPlacesAtCursor) {
  Fixture f;
  f.Write("\x1b[3;5H");
  f.Kitty("a=T,f=24,s=20,v=20", RGB(20, 20));
  auto replies = f.Take();
  // a=T replies once for the transmission and once for the display; with no i= the store gives the
  // first image ID 1.
  ASSERT_EQ(replies.size(), 2u);  // transmit, then display
  const std::uint32_t id = 1;
  EXPECT_EQ(replies[0], OK(id));
  EXPECT_EQ(replies[1], OK(id));
  auto ps = f.t->ImagePlacements();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(ps[0].ImageID, id);
  EXPECT_EQ(Pos(ps[0].Row, ps[0].Col), Pos(2, 4));
  EXPECT_EQ(Pos(ps[0].Rows, ps[0].Cols), Pos(1, 2));
  for (int c = 4; c < 6; c++) {
    EXPECT_EQ(f.t->Cell(2, c)->Char, kImageChar);
    ASSERT_NE(ImageAt(*f.t, 2, c), nullptr);
    EXPECT_EQ(ImageAt(*f.t, 2, c)->ImageID, id);
  }
  EXPECT_EQ(ImageAt(*f.t, 2, 6), nullptr);
  EXPECT_EQ(f.t->CursorPos(), Pos(2, 6));

  // Quiet 1: no success replies, but errors still come.
  f.Kitty("a=T,f=24,s=1,v=1,q=1", RGB(1, 1));
  EXPECT_TRUE(f.Take().empty());
  // A display of an unknown image still answers ENOENT at q=1 and is silent at q=2.
  f.Kitty("a=p,i=99,q=1");
  EXPECT_EQ(f.Take(), std::vector<std::string>{Err(99, "ENOENT")});
  f.Kitty("a=p,i=99,q=2");
  EXPECT_TRUE(f.Take().empty());
}

// 100 by 45 pixels over 10 by 20 cells make ceil(100/10) = 10 columns and ceil(45/20) = 3 rows;
// cell (2,9) is the last cell, so its slice starts at U 0.9 and V 2/3, and ScaleY is 20 * 3 / 45.
TEST(KittyTerminal, DisplaySizeCellReferencesAndCursor) {
  Fixture f;
  f.Kitty("a=t,i=3,f=32,s=100,v=45,q=2", Bytes(100 * 45 * 4, 0x80));
  f.Kitty("a=p,i=3");
  EXPECT_EQ(f.Take(), std::vector<std::string>{OK(3)});
  auto ps = f.t->ImagePlacements();
  ASSERT_EQ(ps.size(), 1u);
  EXPECT_EQ(Pos(ps[0].Rows, ps[0].Cols), Pos(3, 10));
  EXPECT_EQ(f.t->CursorPos(), Pos(0, 10));
  const CellImage* ci = ImageAt(*f.t, 2, 9);
  ASSERT_NE(ci, nullptr);
  EXPECT_EQ(ci->PlacementID, ps[0].ID);
  EXPECT_FLOAT_EQ(ci->U0, 0.9f);
  EXPECT_FLOAT_EQ(ci->V0, 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(ci->U1, 1.0f);
  EXPECT_FLOAT_EQ(ci->V1, 1.0f);
  EXPECT_FLOAT_EQ(ci->ScaleX, 1.0f);
  EXPECT_FLOAT_EQ(ci->ScaleY, 60.0f / 45.0f);
  EXPECT_EQ(ImageAt(*f.t, 3, 0), nullptr);
  // Erasing a covered cell drops its reference.
  f.Write("\x1b[1;1H\x1b[2K");
  EXPECT_EQ(f.t->Cell(0, 0)->Char, ' ');
  EXPECT_EQ(ImageAt(*f.t, 0, 0), nullptr);
}

// A 100 by 20 image is 10 columns by 1 row; from column 70 of 80 it reaches the right edge, so the
// cursor goes to column 0 of the next row, stays on row 23 when already there, or with C=1 does
// not move.
TEST(KittyTerminal, CursorAfterDisplayAtTheRightEdge) {
  struct Case {
    const char* name;
    const char* at;
    Pos want;
  };
  const std::vector<Case> cases = {
      {"next row", "\x1b[5;71H", {5, 0}},
      {"last row stays", "\x1b[24;71H", {23, 0}},
      {"do not move", "\x1b[5;71H", {4, 70}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    f.Kitty("a=t,i=1,f=24,s=100,v=20,q=2", RGB(100, 20));
    f.Write(tc.at);
    f.Kitty(std::string(tc.name) == "do not move" ? "a=p,i=1,C=1" : "a=p,i=1");
    EXPECT_EQ(f.t->CursorPos(), tc.want);
    // The placement's last column, 79, is covered on row 4 in the first and third cases and on row
    // 23 in the second.
    EXPECT_EQ(f.t->Cell(tc.want.first == 23 ? 23 : 4, 79)->Char, kImageChar);
  }
}

TEST(KittyTerminal, DeleteSelectors) {
  Fixture f;
  f.Kitty("a=t,i=4,f=24,s=10,v=20,q=2", RGB(10, 20));
  f.Kitty("a=p,i=4,q=2");
  f.Kitty("a=d,d=i,i=4");
  EXPECT_EQ(f.t->ImagePlacementCount(), 0u);
  EXPECT_EQ(f.t->ImageCount(), 1u);
  f.Kitty("a=p,i=4");
  EXPECT_EQ(f.Take(), std::vector<std::string>{OK(4)});
  EXPECT_EQ(f.t->ImagePlacementCount(), 1u);
  f.Kitty("a=d,d=I,i=4");
  EXPECT_EQ(f.t->ImageCount(), 0u);
  EXPECT_EQ(f.t->ImagePlacementCount(), 0u);
  f.Kitty("a=p,i=4");
  EXPECT_EQ(f.Take(), std::vector<std::string>{Err(4, "ENOENT")});

  // Position-based selectors use the cursor.
  f.Kitty("a=t,i=5,f=24,s=10,v=20,q=2", RGB(10, 20));
  f.Write("\x1b[3;3H");
  // One placement at (2,2) with z-index 9 and one at (0,0); d=z removes the first and d=y the one
  // on the cursor's row.
  f.Kitty("a=p,i=5,q=2,C=1,z=9");
  f.Write("\x1b[1;1H");
  f.Kitty("a=p,i=5,q=2,C=1");
  EXPECT_EQ(f.t->ImagePlacementCount(), 2u);
  f.Kitty("a=d,d=z,z=9");
  EXPECT_EQ(f.t->ImagePlacementCount(), 1u);
  f.Kitty("a=d,d=y");  // cursor row 0
  EXPECT_EQ(f.t->ImagePlacementCount(), 0u);
  f.Kitty("a=p,i=5,q=2,C=1");
  f.Kitty("a=d,d=A");
  EXPECT_EQ(f.t->ImageCount(), 0u);
  EXPECT_EQ(f.t->ImagePlacementCount(), 0u);
  EXPECT_TRUE(f.Take().empty()) << "deleting never replies";
  // References left in cells stay.
  EXPECT_EQ(f.t->Cell(0, 0)->Char, kImageChar);
}

// A query answers OK for the ID it names but stores nothing; q=2 silences it.
TEST(KittyTerminal, Query) {
  Fixture f;
  f.Kitty("a=q,i=31,f=24,s=1,v=1", RGB(1, 1));
  EXPECT_EQ(f.Take(), std::vector<std::string>{OK(31)});
  EXPECT_EQ(f.t->ImageCount(), 0u);
  f.Kitty("a=q,i=31,q=2");
  EXPECT_TRUE(f.Take().empty());
}

// Colour is multiplied by alpha: red 255 at alpha 128 becomes 128, while the opaque second pixel
// is unchanged.
TEST(KittyTerminal, PNGPixelsArePremultiplied) {
  Fixture f;
  const Bytes rgba = {255, 0, 0, 128, 200, 100, 50, 255};
  f.Kitty("a=t,i=2,f=100", RGBAPNG(2, 1, rgba));
  EXPECT_EQ(f.Take(), std::vector<std::string>{OK(2)});
  auto img = f.t->Image(2);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(*img->Data, (Bytes{128, 0, 0, 128, 200, 100, 50, 255}));
}

// 2 by 2 RGBA needs 16 bytes, so 15 fail with ENODATA; f=7 is no known format and names no ID, so
// its reply has no i=.
TEST(KittyTerminal, ErrorsReplyENODATA) {
  Fixture f;
  f.Kitty("a=t,i=6,f=32,s=2,v=2", Bytes(15));  // one byte short
  EXPECT_EQ(f.Take(), std::vector<std::string>{Err(6, "ENODATA")});
  f.Kitty("a=t,f=7,s=1,v=1", Bytes(4));  // unknown format
  EXPECT_EQ(f.Take(), std::vector<std::string>{Err(0, "ENODATA")});
  f.Kitty("a=t,i=6,f=32,s=2,v=2,q=2", Bytes(15));
  EXPECT_TRUE(f.Take().empty());
  f.Write("\x1b_Ga=t;%%%\x1b\\");  // bad base64: dropped silently
  EXPECT_TRUE(f.Take().empty());
  EXPECT_EQ(f.t->ImageCount(), 0u);
}

// ---- hostile input ----

TEST(HostileImages, HugeDeclaredPNGIsRefused) {
  // The header declares a million by a million pixels; the refusal leaves the store's used memory
  // at 0.
  Fixture f;
  f.Kitty("a=T,i=8,f=100", HeaderPNG(1000000, 1000000));
  auto replies = f.Take();
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies[0], Err(8, "ENODATA"));
  EXPECT_EQ(f.t->ImageUsedMemory(), 0);
}

// zlib at its highest level; the uniform buffers below shrink to a small fraction of their size.
Bytes Deflate(const Bytes& in) {
  uLongf n = compressBound(uLong(in.size()));
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, in.data(), uLong(in.size()), 9), Z_OK);
  out.resize(n);
  return out;
}

// One image decodes to at most kMaxImageBytes (32 MiB), whatever its
// compressed size, and the store keeps at most kDefaultImageMaxMemory.
TEST(HostileImages, DecodedSizeIsBounded) {
  struct Case {
    const char* name;
    std::string control;
    Bytes payload;
    bool stored;
  };
  // 4096 * 4096 * 4 is 64 MiB; 4096 * 2049 * 4 is 16 KiB past 32 MiB; 4096 * 2048 * 4 is exactly
  // 32 MiB and is stored; 9000 * 9000 * 4 is about 309 MiB.
  const std::vector<Case> cases = {
      {"compressed RGBA of 64 MiB", "a=t,i=3,f=32,o=z,s=4096,v=4096", Deflate(Bytes(std::size_t(64) << 20)), false},
      {"compressed RGBA one row past the cap", "a=t,i=3,f=32,o=z,s=4096,v=2049",
       Deflate(Bytes(std::size_t(4096) * 2049 * 4)), false},
      {"compressed RGBA at the cap", "a=t,i=3,f=32,o=z,s=4096,v=2048", Deflate(Bytes(std::size_t(32) << 20)), true},
      {"PNG declaring 9000x9000", "a=t,i=3,f=100", HeaderPNG(9000, 9000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.Kitty(c.control, c.payload);
    EXPECT_EQ(f.Take(), std::vector<std::string>{c.stored ? OK(3) : Err(3, "ENODATA")});
    EXPECT_EQ(f.t->ImageCount(), c.stored ? 1u : 0u);
    EXPECT_LE(f.t->ImageUsedMemory(), kMaxImageBytes);
  }
  // Distinct images of 16 MiB each: the store keeps no more than its cap.
  Fixture f;
  // 2048 * 2048 * 4 bytes is 16 MiB each; after six, used memory sits exactly at the cap and the
  // newest, ID 6, is still stored.
  for (int i = 0; i < 6; i++) {
    f.Kitty(fmt::format("a=t,i={},f=32,o=z,s=2048,v=2048,q=2", i + 1),
            Deflate(Bytes(std::size_t(16) << 20, std::uint8_t(i))));
    EXPECT_LE(f.t->ImageUsedMemory(), kDefaultImageMaxMemory);
  }
  EXPECT_EQ(f.t->ImageUsedMemory(), kDefaultImageMaxMemory);
  EXPECT_TRUE(f.t->Image(6).has_value());
}

TEST(HostileImages, EndlessChunksAreDroppedPastTheCap) {
  Fixture f;
  // Chunks just under the parser's string cap; together past the
  // collector cap.
  const Bytes piece((3 << 20) - 1024, 0x11);
  // The first chunk and 21 more, each about 4 MiB of base64, all stay pending with no reply.
  const std::string b64 = base64::StdEncoding.Encode(std::span<const std::uint8_t>(piece));
  const std::string first = "\x1b_Ga=T,i=9,f=32,s=4096,v=4096,m=1;" + b64 + "\x1b\\";
  const std::string more = "\x1b_Gm=1;" + b64 + "\x1b\\";
  f.Write(first);
  for (int i = 0; i < 21; i++) f.Write(more);
  EXPECT_TRUE(f.Take().empty());
  // The final chunk ends the transmission; since it was dropped past the cap, the reply is ENODATA
  // and nothing is stored.
  f.Write("\x1b_Gm=0;" + b64 + "\x1b\\");
  auto replies = f.Take();
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies[0], Err(9, "ENODATA"));
  EXPECT_EQ(f.t->ImageCount(), 0u);
  // The collector starts afresh: a small chunked image goes through.
  f.Kitty("a=t,i=10,f=24,s=1,v=1,m=1", Bytes{1, 2});
  // The 1 by 1 RGB image arrives as {1,2} and then {3}.
  f.Kitty("a=t,m=0", Bytes{3});
  EXPECT_EQ(f.Take(), std::vector<std::string>{OK(10)});
}

// The holder runs for months: attachments (image slices, links) that no cell
// holds any more are freed, so their number follows the screen and the
// scrollback, not the amount of output.
TEST(HostileImages, AttachmentsFollowTheScreen) {
  // The count taken before the fixture exists lets the test measure only what it adds.
  const std::size_t before = attachments::Live();
  constexpr int kRows = 100, kCols = 200;
  // Three per cell of the 100 by 200 screen plus 100 scrollback rows, with slack: 3 * 200 * 200 +
  // 10000 = 130000.
  const std::size_t bound = 3 * std::size_t(kRows + 100) * kCols + 10000;
  std::size_t peak = 0;
  {
    Fixture f(kRows, kCols);
    f.Kitty("a=t,i=1,f=24,s=1,v=1,q=2", RGB(1, 1));
    for (int i = 0; i < 60; i++) {
      f.Write("\x1b[H");
      // Each round covers all 100 by 200 cells with the 1 by 1 image, 20000 new slices, and the
      // CRLF on the last row scrolls one line into the scrollback.
      f.Kitty("a=p,i=1,c=200,r=100,q=2");
      // A new link each time, printed over the image and scrolled away.
      f.Write(fmt::format("\x1b[100;1H\x1b]8;;https://example.test/{}\x1b\\linked text\x1b]8;;\x1b\\\r\n", i));
      peak = std::max(peak, attachments::Live() - before);
    }
    EXPECT_EQ(f.sb->Len(), 60);
    // The literal is split so that c is not read as a hex digit of the \x1b escape; ESC c is a
    // full reset.
    f.Write(
        "\x1b"
        "c");
    for (int i = 0; i < 300; i++) f.Write(fmt::format("\x1b]8;;https://example.test/r{}\x1b\\x\x1b]8;;\x1b\\\r\n", i));
    peak = std::max(peak, attachments::Live() - before);
  }
  EXPECT_LE(peak, bound);
  // With the fixture destroyed, everything it attached has been freed.
  EXPECT_EQ(attachments::Live(), before);
  // Past what the old table could ever hold, a new terminal still records both.
  Fixture g;
  g.Write("\x1b]8;id=a;https://example.test/after\x1b\\L\x1b]8;;\x1b\\");
  ASSERT_NE(g.t->Cell(0, 0)->GetHyperlink(), nullptr);
  EXPECT_EQ(g.t->Cell(0, 0)->GetHyperlink()->URI, "https://example.test/after");
  // The image lands at the cursor, which the printed L left at column 1.
  g.Kitty("a=T,i=2,f=24,s=1,v=1,q=2", RGB(1, 1));
  EXPECT_NE(ImageAt(*g.t, 0, 1), nullptr);
}

TEST(HostileImages, HugeCellCountsTouchOnlyTheScreen) {
  Fixture f;
  f.Kitty("a=t,i=1,f=24,s=1,v=1,q=2", RGB(1, 1));
  // Walking the declared cells would never end; the time-out catches that.
  f.Write("\x1b[10;40H");
  // 4294967295 clamps to INT_MAX; the placement blanks the region, moves to row 0 and, reaching
  // the right edge, sends the cursor to (1,0).
  f.Kitty("a=p,i=1,c=4294967295,r=4294967295");
  // Its source origin lies past the 1 by 1 image; it is placed at (1,0) with one row and INT_MAX
  // columns.
  f.Kitty("a=p,i=1,c=2147483647,r=1,x=4294967295,y=4294967295");
  auto ps = f.t->ImagePlacements();
  ASSERT_EQ(ps.size(), 2u);
  for (const auto& p : ps) {
    EXPECT_GE(p.Rows, 1);
    EXPECT_GE(p.Cols, 1);
  }
  auto [row, col] = f.t->CursorPos();
  EXPECT_TRUE(row >= 0 && row < 24 && col >= 0 && col < 80) << row << "," << col;
  // The first placement scrolled to the top and covers the screen right of
  // column 39; the cursor went to the next row, where the second one lies.
  EXPECT_EQ(f.t->Cell(0, 39)->Char, kImageChar);
  EXPECT_EQ(f.t->Cell(23, 79)->Char, kImageChar);
  // Row 5, column 38 lies left of the first placement and off the second one's row.
  EXPECT_EQ(f.t->Cell(5, 38)->Char, ' ');
  EXPECT_EQ(f.t->Cell(1, 0)->Char, kImageChar);
}

TEST(HostileImages, HugeSixelRepeatIsBounded) {
  Fixture f;
  // A thousand saturated repeats: a decoder that walked each one would run
  // for hours, which the time-out catches.
  std::string repeats;
  // Each repeat count is the largest int, after an opening repeat of a billion.
  for (int i = 0; i < 1000; i++) repeats += "!2147483647~";
  f.Write("\x1bPq#1;2;100;0;0!1000000000~" + repeats + "\x1b\\");
  ASSERT_EQ(f.t->ImageCount(), 1u);
  auto img = f.t->Image(1);
  ASSERT_TRUE(img.has_value());
  // The test expects the width to stop at 4096 pixels and the height at one band of 6.
  EXPECT_EQ(img->Width, 4096u);
  EXPECT_EQ(img->Height, 6u);
  EXPECT_EQ(f.t->ImageUsedMemory(), 4096 * 6 * 4);
  EXPECT_EQ(f.t->Cell(0, 79)->Char, kImageChar);
}

// ---- sixel ----

// Sixel data that paints a w x h red block (h a multiple of 6 plus rest).
std::string RedSixel(int w, int h) {
  // Colour register 1 set to full red in RGB percentages.
  std::string s = "#1;2;100;0;0";
  int y = 0;
  // Each full band repeats '~' (all six bits) w times, then '-' moves to the next band.
  for (; y + 6 <= h; y += 6) s += "!" + std::to_string(w) + "~-";
  // The remaining rows set the low bits: for h = 50, 8 bands cover 48 rows and the last character
  // is 63 + 3, setting 2 rows.
  if (y < h) s += "!" + std::to_string(w) + char(63 + (1 << (h - y)) - 1);
  return s;
}

TEST(SixelTerminal, PlacementScrollsTheRegionAndMovesTheCursor) {
  Fixture f;
  // top is written on row 0, then the cursor goes to (22,5).
  f.Write("top\x1b[23;6H");
  f.Write("\x1bPq" + RedSixel(35, 50) + "\x1b\\");
  auto ps = f.t->ImagePlacements();
  ASSERT_EQ(ps.size(), 1u);
  // 4 columns and 3 rows from row 22 would end at 25, so the region scrolls one line and the image
  // lands at row 21.
  EXPECT_EQ(Pos(ps[0].Rows, ps[0].Cols), Pos(3, 4));
  EXPECT_EQ(Pos(ps[0].Row, ps[0].Col), Pos(21, 5));
  // Row 21 + 3 = 24 is clamped to 23; the column stays 5.
  EXPECT_EQ(f.t->CursorPos(), Pos(23, 5));
  EXPECT_EQ(f.sb->Len(), 1) << "the scrolled row went to the scrollback";
  for (int r = 21; r < 24; r++)
    for (int c = 5; c < 9; c++) EXPECT_EQ(f.t->Cell(r, c)->Char, kImageChar) << r << "," << c;
  EXPECT_EQ(f.t->Cell(21, 9)->Char, ' ');
  auto img = f.t->Image(ps[0].ImageID);
  ASSERT_TRUE(img.has_value());
  ASSERT_EQ(Pos(img->Width, img->Height), Pos(35, 50));
  EXPECT_EQ(Bytes(img->Data->begin(), img->Data->begin() + 4), (Bytes{255, 0, 0, 255}));
  EXPECT_EQ(Bytes(img->Data->end() - 4, img->Data->end()), (Bytes{255, 0, 0, 255}));
  EXPECT_TRUE(f.Take().empty()) << "sixel never replies";
}

TEST(SixelTerminal, ParametersReachTheDecoder) {
  Fixture f;
  std::vector<int> seen;
  Middleware m;
  // The hook records the parameters and passes them on, so the image is still decoded.
  m.SixelReceived = [&](const std::vector<int>& ps, std::string_view data,
                        const std::function<void(const std::vector<int>&, std::string_view)>& next) {
    seen = ps;
    next(ps, data);
  };
  f.t->SetMiddleware(std::make_unique<Middleware>(m));
  // Transparent: colour 0 is never drawn, so the undrawn pixels stay zero.
  f.Write("\x1bP0;1q#1;2;0;100;0~~$#1@\x1b\\");
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  auto img = f.t->Image(1);
  ASSERT_TRUE(img.has_value());
  ASSERT_EQ(Pos(img->Width, img->Height), Pos(2, 6));
  EXPECT_EQ(Bytes(img->Data->begin(), img->Data->begin() + 4), (Bytes{0, 255, 0, 255}));
  EXPECT_EQ(Bytes(img->Data->end() - 4, img->Data->end()), (Bytes{0, 255, 0, 255}));
  // Missing values read as 0; an empty sixel stores nothing.
  f.Write("\x1bP;1q?\x1b\\");
  // The missing first parameter reads as 0; '?' sets no bits, so nothing is stored.
  EXPECT_EQ(seen, (std::vector<int>{0, 1}));
  EXPECT_EQ(f.t->ImageCount(), 1u);
  // Other DCS strings are not sixel.
  f.Write("\x1bP$q~\x1b\\");
  // ESC P $ q starts a DECRQSS request, which adds no image.
  EXPECT_EQ(f.t->ImageCount(), 1u);
}

// ---- erase, screens and reset ----

TEST(ImagesAndScreen, ErasesSwitchesAndReset) {
  Fixture f;
  f.Kitty("a=t,i=1,f=24,s=10,v=20,q=2", RGB(10, 20));
  // Places the 10 by 20 image, 1 column by 1 row, at column 0 of the given 0-based row.
  auto place = [&](int row) {
    f.Write("\x1b[" + std::to_string(row + 1) + ";1H");
    f.Kitty("a=p,i=1,q=2");
  };
  place(2);
  place(8);
  place(12);
  // Placements at rows 2, 8 and 12; only the one at row 2 survives.
  f.Write("\x1b[9;1H\x1b[0J");  // cursor row 8: removes those reaching row 8 or below
  EXPECT_EQ(f.t->ImagePlacementCount(), 1u);
  place(8);
  f.Write("\x1b[9;1H\x1b[1J");  // removes those starting at row 8 or above
  EXPECT_EQ(f.t->ImagePlacementCount(), 0u);
  place(3);
  // ED 2 drops all placements but keeps the image.
  f.Write("\x1b[2J");
  EXPECT_EQ(f.t->ImagePlacementCount(), 0u);
  EXPECT_EQ(f.t->ImageCount(), 1u) << "erasing keeps the images";
  place(3);
  // Entering and leaving the alternate screen each drop the placements.
  f.Write("\x1b[?1049h");
  EXPECT_EQ(f.t->ImagePlacementCount(), 0u);
  place(3);
  f.Write("\x1b[?1049l");
  EXPECT_EQ(f.t->ImagePlacementCount(), 0u);
  place(3);
  f.Write(
      "\x1b"
      "c");
  // Full reset drops the images too, and used memory returns to 0.
  EXPECT_EQ(f.t->ImageCount(), 0u);
  EXPECT_EQ(f.t->ImagePlacementCount(), 0u);
  EXPECT_EQ(f.t->ImageUsedMemory(), 0);
}

TEST(ImagesAndScreen, CellSizeFromTheProvider) {
  struct Size final : SizeProvider {
    std::pair<int, int> cell;
    std::pair<int, int> CellSizePixels() override { return cell; }
    std::pair<int, int> WindowSizePixels() override { return {0, 0}; }
  };
  // 5 by 10 cells give ceil(100/5) = 20 columns and ceil(45/10) = 5 rows; a zero width falls back
  // to 10 by 20 cells, giving 10 columns and 3 rows.
  for (auto [cell, want] : std::vector<std::pair<Pos, Pos>>{{{5, 10}, {5, 20}}, {{0, 10}, {3, 10}}}) {
    Fixture f;
    auto p = std::make_shared<Size>();
    p->cell = cell;
    f.t->SetSizeProvider(p);
    f.Kitty("a=T,f=24,s=100,v=45,q=2", RGB(100, 45));
    auto ps = f.t->ImagePlacements();
    ASSERT_EQ(ps.size(), 1u);
    EXPECT_EQ(Pos(ps[0].Rows, ps[0].Cols), Pos(want.first, want.second)) << cell.first << "x" << cell.second;
  }
}

}  // namespace
}  // namespace vormel::headlessterm
