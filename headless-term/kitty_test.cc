/*
 * Exercises the kitty graphics code from three sides: parsing an APC body into a KittyCommand,
 * turning a command's payload into RGBA pixels with DecodeImageData, and formatting the reply sent
 * back to the program. Decoding is tested on raw RGB and RGBA payloads, on zlib-compressed
 * payloads with their size cap, and on PNG payloads built in memory with libpng, whose pixels must
 * come out premultiplied by alpha. Most tests are tables that pair an input with a field check, a
 * pixel buffer or an exact error text, so changing a message or a clamping rule means updating the
 * matching table entries.
 */
#include "headless-term/kitty.h"

#include <png.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vormel::headlessterm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Parses an APC body. On failure it records a non-fatal failure with the error text and returns a
// default command, so the calling test keeps running and its field checks fail instead of
// crashing.
KittyCommand MustParse(std::string_view apc) {
  auto r = ParseKittyGraphics(apc);
  EXPECT_TRUE(r.has_value()) << apc << ": " << (r ? "" : r.error().Text());
  return r ? *r : KittyCommand{};
}

// Format 24 with a 1x1 size and a base64 payload after the semicolon; the payload must decode to
// exactly the three bytes of one pixel.
TEST(KittyParse, TransmitRGB) {
  KittyCommand c = MustParse("Ga=T,f=24,s=1,v=1;/wAA");
  EXPECT_EQ(c.Action, 'T');
  EXPECT_EQ(c.Format, 24u);
  EXPECT_EQ(c.Width, 1u);
  EXPECT_EQ(c.Height, 1u);
  EXPECT_EQ(c.Payload, (Bytes{255, 0, 0}));
}

// A bare G with no keys and no payload must leave every field at the default checked below; the
// raw-format tests rely on compression 0 meaning that the payload is not inflated.
TEST(KittyParse, Defaults) {
  KittyCommand c = MustParse("G");
  EXPECT_EQ(c.Action, 'T');
  EXPECT_EQ(c.Transmission, 'd');
  EXPECT_EQ(c.Format, 32u);
  EXPECT_EQ(c.Compression, 0);
  EXPECT_FALSE(c.More);
  EXPECT_TRUE(c.Payload.empty());
}

TEST(KittyParse, Keys) {
  struct Case {
    std::string apc;
    std::function<bool(const KittyCommand&)> check;
  };
  // The cases pin down the key rules. A malformed number leaves the field at 0. Unsigned values
  // above UINT32_MAX clamp to it. Signs are refused for unsigned keys but accepted for z, which
  // clamps to the int32 range. A repeated key keeps its last value. Empty keys, bare keys and
  // unknown keys are skipped. m and C count as set only for 1. The leading G may be absent.
  const std::vector<Case> cases = {
      {"Gs=abc", [](const KittyCommand& c) { return c.Width == 0; }},
      {"Gab=d", [](const KittyCommand& c) { return c.Action == 'd'; }},
      {"Ga=", [](const KittyCommand& c) { return c.Action == 'T'; }},
      {"Gs=4294967295", [](const KittyCommand& c) { return c.Width == UINT32_MAX; }},
      {"Gs=99999999999", [](const KittyCommand& c) { return c.Width == UINT32_MAX; }},
      {"Gs=-1", [](const KittyCommand& c) { return c.Width == 0; }},
      {"Gs=+1", [](const KittyCommand& c) { return c.Width == 0; }},
      {"Gz=-5", [](const KittyCommand& c) { return c.ZIndex == -5; }},
      {"Gz=+5", [](const KittyCommand& c) { return c.ZIndex == 5; }},
      {"Gz=-2147483648", [](const KittyCommand& c) { return c.ZIndex == INT32_MIN; }},
      {"Gz=-99999999999", [](const KittyCommand& c) { return c.ZIndex == INT32_MIN; }},
      {"Gz=99999999999", [](const KittyCommand& c) { return c.ZIndex == INT32_MAX; }},
      {"Gz=x", [](const KittyCommand& c) { return c.ZIndex == 0; }},
      {"Gi=1,i=2", [](const KittyCommand& c) { return c.ImageID == 2; }},
      {"G=5,x,a=t", [](const KittyCommand& c) { return c.Action == 't' && c.SrcX == 0; }},
      {"Gm=1,C=1,q=2", [](const KittyCommand& c) { return c.More && c.DoNotMoveCursor && c.Quiet == 2; }},
      {"Gm=2,C=0", [](const KittyCommand& c) { return !c.More && !c.DoNotMoveCursor; }},
      {"Go=z,t=f,d=I",
       [](const KittyCommand& c) { return c.Compression == 'z' && c.Transmission == 'f' && c.Delete == 'I'; }},
      {"GI=3,p=4,S=5,O=6",
       [](const KittyCommand& c) { return c.ImageNumber == 3 && c.PlacementID == 4 && c.Size == 5 && c.Offset == 6; }},
      {"Gx=1,y=2,w=3,h=4,c=5,r=6,X=7,Y=8",
       [](const KittyCommand& c) {
         return c.SrcX == 1 && c.SrcY == 2 && c.SrcW == 3 && c.SrcH == 4 && c.Cols == 5 && c.Rows == 6 &&
                c.CellOffsetX == 7 && c.CellOffsetY == 8;
       }},
      {"Gk=5,v=2", [](const KittyCommand& c) { return c.Height == 2; }},
      {"a=q,i=9", [](const KittyCommand& c) { return c.Action == 'q' && c.ImageID == 9; }},
      {"Gf=24;/wA", [](const KittyCommand& c) { return c.Payload == Bytes{255, 0}; }},
      {"Gf=24;", [](const KittyCommand& c) { return c.Payload.empty(); }},
  };
  // SCOPED_TRACE tags every failure with its input. ASSERT_TRUE stops the whole test at the first
  // body that fails to parse, because the check would otherwise dereference an empty result.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.apc);
    auto r = ParseKittyGraphics(tc.apc);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_TRUE(tc.check(*r));
  }
}

TEST(KittyParse, BadPayload) {
  // The offset in the message is that of the first illegal base64 character, which here is the
  // very first byte.
  auto r = ParseKittyGraphics("Ga=t;!!!!");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to decode base64 payload: illegal base64 data at input byte 0");
  // Unused trailing bits must be zero.
  EXPECT_FALSE(ParseKittyGraphics("G;/x==").has_value());
}

// Builds a command directly, bypassing the parser. Only format, size and payload are set;
// compression and every other field keep their defaults.
KittyCommand Raw(KittyFormat f, std::uint32_t w, std::uint32_t h, Bytes payload) {
  KittyCommand c;
  c.Format = f;
  c.Width = w;
  c.Height = h;
  c.Payload = std::move(payload);
  return c;
}

TEST(KittyDecode, RawFormats) {
  struct Case {
    std::string name;
    KittyCommand cmd;
    std::string err;
    Bytes want;
  };
  // Format 32 needs width*height*4 bytes and format 24 needs width*height*3, and both need
  // non-zero sizes. Surplus bytes are dropped (17 are given and the first 16 kept), and RGB gains
  // an opaque alpha byte per pixel. The huge cases show that the expected size is computed without
  // 64-bit overflow: 4294967295 * 4294967295 * 4 = 73786976260478468100, which is above 2^64.
  const std::vector<Case> cases = {
      {"rgba short", Raw(32, 2, 2, Bytes(15, 1)), "insufficient RGBA data: got 15, expected 16", {}},
      {"rgba extra",
       Raw(32, 2, 2,
           [] {
             // The bytes count up from 0 to 16, so the kept prefix can be checked value by value.
             Bytes b(17);
             for (int i = 0; i < 17; ++i) b[i] = i;
             return b;
           }()),
       "",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"rgba no size", Raw(32, 0, 2, Bytes(16)), "RGBA format requires width and height", {}},
      {"rgb", Raw(24, 2, 1, {1, 2, 3, 4, 5, 6}), "", {1, 2, 3, 255, 4, 5, 6, 255}},
      {"rgb no size", Raw(24, 1, 0, Bytes(3)), "RGB format requires width and height", {}},
      {"rgb short", Raw(24, 1, 1, Bytes(2)), "insufficient RGB data: got 2, expected 3", {}},
      {"rgba huge",
       Raw(32, UINT32_MAX, UINT32_MAX, Bytes(4)),
       "insufficient RGBA data: got 4, expected 73786976260478468100",
       {}},
      {"rgb huge",
       Raw(24, UINT32_MAX, UINT32_MAX, Bytes(4)),
       "insufficient RGB data: got 4, expected 55340232195358851075",
       {}},
      {"unsupported", Raw(7, 1, 1, Bytes(4)), "unsupported format: 7", {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = DecodeImageData(tc.cmd);
    // A non-empty err marks a failure case; the pixel and size checks run only for successes.
    if (!tc.err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Text(), tc.err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Data, tc.want);
    // For raw formats the decoded image keeps the command's declared size.
    EXPECT_EQ(r->Width, tc.cmd.Width);
    EXPECT_EQ(r->Height, tc.cmd.Height);
  }
}

Bytes Compress(const Bytes& in) {
  // compressBound gives a buffer large enough for any input. compress2 at level 9 then shrinks n
  // to the bytes actually written, and the resize keeps only those.
  uLongf n = compressBound(in.size());
  Bytes out(n);
  EXPECT_EQ(compress2(out.data(), &n, in.data(), in.size(), 9), Z_OK);
  out.resize(n);
  return out;
}

TEST(KittyDecode, Zlib) {
  const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  // Eight bytes make one 2x1 RGBA image, so the inflated output matches the declared size exactly.
  KittyCommand c = Raw(32, 2, 1, Compress(pixels));
  c.Compression = 'z';
  auto r = DecodeImageData(c);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->Data, pixels);

  // Another compression byte leaves the payload as it is.
  KittyCommand plain = Raw(32, 2, 1, pixels);
  // Only 'z' triggers inflation; with 'x' the eight raw bytes pass the size check unchanged.
  plain.Compression = 'x';
  ASSERT_TRUE(DecodeImageData(plain).has_value());

  struct Case {
    std::string name;
    Bytes payload;
    std::string err;
  };
  Bytes truncated = Compress(Bytes(1000, 9));
  // Dropping the last 6 bytes removes the 4-byte Adler-32 trailer and the tail of the deflate
  // stream, so inflation runs out of input instead of failing the checksum.
  truncated.resize(truncated.size() - 6);
  Bytes badSum = Compress(pixels);
  // Flipping one bit of the final byte corrupts only the Adler-32 trailer, so the data still
  // inflates but then fails verification.
  badSum.back() ^= 1;
  // The first two cases fail on the two-byte zlib header: one byte leaves it incomplete and the
  // other is not a valid header. Both report through the reader-creation prefix, while the last
  // two report through the decompression prefix.
  const std::vector<Case> cases = {
      {"one byte", {0x78}, "failed to create zlib reader: unexpected EOF"},
      {"bad header", {0x12, 0x34, 0, 0}, "failed to create zlib reader: zlib: invalid header"},
      {"truncated", truncated, "failed to decompress data: unexpected EOF"},
      {"checksum", badSum, "failed to decompress data: zlib: invalid checksum"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    KittyCommand z = Raw(32, 1, 1, tc.payload);
    z.Compression = 'z';
    auto e = DecodeImageData(z);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().Text(), tc.err);
  }
}

TEST(KittyDecode, InflationIsBounded) {
  // 1 << 20 is 1048576 bytes, exactly a 512x512 RGBA image (512*512*4). It is passed as the second
  // argument of DecodeImageData to cap the inflated output.
  const std::int64_t limit = 1 << 20;
  // Exactly at the limit is fine ...
  KittyCommand fits = Raw(32, 512, 512, Compress(Bytes(limit, 0)));
  fits.Compression = 'z';
  auto ok = DecodeImageData(fits, limit);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->Data.size(), std::size_t(limit));
  // ... one byte more is refused, however small the compressed form.
  KittyCommand bomb = Raw(32, 1, 1, Compress(Bytes(limit + 1, 0)));
  bomb.Compression = 'z';
  // One mebibyte plus one byte of zeros deflates to under 2 KiB. The refusal must therefore come
  // from counting inflated bytes, not from the payload size or from the 1x1 declared size.
  EXPECT_LT(bomb.Payload.size(), 2048u);
  auto r = DecodeImageData(bomb, limit);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to decompress data: zlib: decompressed data exceeds 1048576 bytes");
}

// Writes a PNG into memory with libpng.
struct PNGSpec {
  // The defaults describe a 1x1 8-bit RGBA image. The aggregate initialisers in the tests fill
  // these fields in declaration order.
  int width = 1, height = 1;
  int colorType = PNG_COLOR_TYPE_RGBA;
  int depth = 8;
  bool interlace = false;
  Bytes rows;  // packed samples, rows top first
  std::vector<png_color> palette;
  Bytes trnsAlpha;  // palette alpha entries
};

// This is the libpng write callback. The io pointer set by png_set_write_fn is the output vector,
// and each block libpng emits is appended in order.
void AppendBytes(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

Bytes WritePNG(const PNGSpec& s) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by a longjmp back to this point. The test failure is recorded, the
  // structs are freed and an empty buffer is returned.
  if (setjmp(png_jmpbuf(png))) {
    ADD_FAILURE() << "png write failed";
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, AppendBytes, nullptr);
  png_set_IHDR(png, info, s.width, s.height, s.depth, s.colorType,
               s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // PLTE and tRNS chunks are written only when given, so specs without a palette produce plain
  // files.
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
  if (!s.trnsAlpha.empty()) png_set_tRNS(png, info, s.trnsAlpha.data(), int(s.trnsAlpha.size()), nullptr);
  png_write_info(png, info);
  // rows holds height equal rows back to back, so each row's length is the total divided by
  // height. At depth 16 each sample takes two big-endian bytes.
  const std::size_t rowBytes = s.rows.size() / s.height;
  std::vector<png_bytep> rows;
  // png_write_image takes non-const row pointers, but the rows are only read.
  for (int y = 0; y < s.height; ++y) rows.push_back(const_cast<png_bytep>(s.rows.data() + y * rowBytes));
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(KittyDecode, PNGPixelsArePremultiplied) {
  struct Case {
    std::string name;
    PNGSpec spec;
    Bytes want;
  };
  // Each colour is scaled by alpha/255 and alpha itself is kept: 200*128/255 = 100.4 gives 100,
  // and 77*200/255 = 60.4 gives 60. Types without alpha gain alpha 255. For 16-bit samples the
  // expected bytes match scaling and then keeping the top byte: 0xABCD at alpha 0x8000 gives 85,
  // and rgb16 keeps 0xAB, 0x12 and 0xFF. In gray1, the value 0x80 lights only the first of eight
  // pixels. Palette index 1 has no tRNS entry and so stays opaque.
  const std::vector<Case> cases = {
      {"rgba8",
       {2, 1, PNG_COLOR_TYPE_RGBA, 8, false, {255, 0, 0, 128, 200, 100, 50, 128}},
       {128, 0, 0, 128, 100, 50, 25, 128}},
      {"rgba8 faint",
       {2, 1, PNG_COLOR_TYPE_RGBA, 8, false, {255, 255, 255, 1, 77, 0, 0, 200}},
       {1, 1, 1, 1, 60, 0, 0, 200}},
      {"rgb8", {1, 1, PNG_COLOR_TYPE_RGB, 8, false, {10, 20, 30}}, {10, 20, 30, 255}},
      {"gray8", {1, 1, PNG_COLOR_TYPE_GRAY, 8, false, {77}}, {77, 77, 77, 255}},
      {"gray1", {8, 1, PNG_COLOR_TYPE_GRAY, 1, false, {0x80}}, {255, 255, 255, 255, 0,   0,   0, 255, 0,   0,  0,
                                                                255, 0,   0,   0,   255, 0,   0, 0,   255, 0,  0,
                                                                0,   255, 0,   0,   0,   255, 0, 0,   0,   255}},
      {"gray alpha", {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, {200, 128}}, {100, 100, 100, 128}},
      {"rgba16",
       {1, 1, PNG_COLOR_TYPE_RGBA, 16, false, {0xAB, 0xCD, 0x12, 0x34, 0xFF, 0xFF, 0x80, 0x00}},
       {85, 9, 128, 128}},
      {"rgb16", {1, 1, PNG_COLOR_TYPE_RGB, 16, false, {0xAB, 0xCD, 0x12, 0x34, 0xFF, 0xFF}}, {0xAB, 0x12, 0xFF, 255}},
      {"palette trns",
       {2, 1, PNG_COLOR_TYPE_PALETTE, 8, false, {0, 1}, {{200, 100, 50}, {1, 2, 3}}, {128}},
       {100, 50, 25, 128, 1, 2, 3, 255}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Format 100 marks a PNG payload. The command's 0x0 size is ignored, and the result takes its
    // size from the PNG header.
    KittyCommand c = Raw(100, 0, 0, WritePNG(tc.spec));
    auto r = DecodeImageData(c);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Width, std::uint32_t(tc.spec.width));
    EXPECT_EQ(r->Height, std::uint32_t(tc.spec.height));
    EXPECT_EQ(r->Data, tc.want);
  }
}

TEST(KittyDecode, PNGInterlacedAndCompressed) {
  for (int depth : {8, 16}) {
    SCOPED_TRACE(depth);
    // Interlacing forces the decoder to reassemble the Adam7 passes, and 9x7 is not a multiple of
    // the 8x8 interlace block.
    PNGSpec s{9, 7, PNG_COLOR_TYPE_RGB, depth, true, {}};
    const int bytes = depth / 8;
    Bytes want;
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x) {
        // For this size x*20, y*30 and x+y reach at most 160, 180 and 14, so each fits in a byte.
        const std::uint8_t v[3] = {std::uint8_t(x * 20), std::uint8_t(y * 30), std::uint8_t(x + y)};
        for (std::uint8_t b : v)
          for (int k = 0; k < bytes; ++k) s.rows.push_back(b);
        want.insert(want.end(), {v[0], v[1], v[2], 255});
      }
    // The whole PNG file is zlib-compressed as well, so decoding must inflate the payload first
    // and then decode the PNG from the inflated bytes.
    KittyCommand c = Raw(100, 0, 0, Compress(WritePNG(s)));
    c.Compression = 'z';
    auto r = DecodeImageData(c);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(r->Data, want);
  }
}

void PutU32(Bytes& b, std::uint32_t v) {
  // Writes big-endian, which is how PNG stores chunk lengths, image sizes and CRCs.
  for (int s = 24; s >= 0; s -= 8) b.push_back(std::uint8_t(v >> s));
}

// A PNG signature and a valid IHDR declaring the given size, nothing else.
Bytes HeaderOnlyPNG(std::uint32_t w, std::uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes chunk = {'I', 'H', 'D', 'R'};
  PutU32(chunk, w);
  PutU32(chunk, h);
  // Bit depth 8 and colour type 6 (RGBA), followed by compression, filter and interlace method 0.
  chunk.insert(chunk.end(), {8, 6, 0, 0, 0});
  PutU32(b, 13);
  b.insert(b.end(), chunk.begin(), chunk.end());
  // As PNG requires, the CRC covers the chunk type and data but not the length.
  PutU32(b, std::uint32_t(crc32(0, chunk.data(), uInt(chunk.size()))));
  return b;
}

// The error names the declared size: the refusal came from the header, before
// any pixel was inflated or allocated.
TEST(KittyDecode, PNGDeclaredSizeCheckedFirst) {
  // 100000*100000*4 = 4e10 bytes is far above the default cap of 33554432 (32 MiB) named in the
  // message.
  auto r = DecodeImageData(Raw(100, 0, 0, HeaderOnlyPNG(100000, 100000)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "failed to decode PNG: png: image of 100000x100000 pixels exceeds 33554432 bytes");
  // A small cap refuses a modest image the same way.
  auto small = DecodeImageData(Raw(100, 0, 0, HeaderOnlyPNG(64, 64)), 64 * 64 * 4 - 1);
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().Text(), "failed to decode PNG: png: image of 64x64 pixels exceeds 16383 bytes");
}

TEST(KittyDecode, PNGErrors) {
  auto notPNG = DecodeImageData(Raw(100, 0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_FALSE(notPNG.has_value());
  // Only the prefix is pinned down: rfind starting at position 0 returns 0 only when the text
  // begins with it.
  EXPECT_EQ(notPNG.error().Text().rfind("failed to decode PNG: png: ", 0), 0u) << notPNG.error().Text();

  // A header that fits but no image data behind it.
  auto empty = DecodeImageData(Raw(100, 0, 0, HeaderOnlyPNG(4, 4)));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "failed to decode PNG: png: unexpected EOF");

  PNGSpec s{4, 4, PNG_COLOR_TYPE_RGBA, 8, false, Bytes(64, 7)};
  Bytes cut = WritePNG(s);
  // Cutting 20 bytes removes the 12-byte IEND chunk and the end of the image data. Only the
  // failure is checked, not its text.
  cut.resize(cut.size() - 20);
  EXPECT_FALSE(DecodeImageData(Raw(100, 0, 0, cut)).has_value());
}

TEST(KittyResponse, Format) {
  // An ID of 0 leaves out the i= key. Without the error flag the message is replaced by OK; with
  // it, the message is sent as given.
  EXPECT_EQ(FormatKittyResponse(0, "", false), "\x1b_G;OK\x1b\\");
  EXPECT_EQ(FormatKittyResponse(7, "ignored", false), "\x1b_Gi=7;OK\x1b\\");
  EXPECT_EQ(FormatKittyResponse(3, "ENOENT", true), "\x1b_Gi=3;ENOENT\x1b\\");
  EXPECT_EQ(FormatKittyResponse(0, "ENODATA", true), "\x1b_G;ENODATA\x1b\\");
}

}  // namespace
}  // namespace vormel::headlessterm
