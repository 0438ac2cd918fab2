/*
 * Checks ParseSixel on small inputs by probing chosen pixels through At(), and on inputs big
 * enough that a decoder without the size limits would stall. Each table case states the expected
 * width and height; pixels that are not probed go unchecked.
 */
#include "headless-term/sixel.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vormel::headlessterm {
namespace {

struct Pixel {
  std::uint8_t r, g, b, a;
  bool operator==(const Pixel&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Pixel& p) {
  return os << "(" << int(p.r) << "," << int(p.g) << "," << int(p.b) << "," << int(p.a) << ")";
}

Pixel At(const SixelImage& img, std::uint32_t x, std::uint32_t y) {
  // Offset of pixel (x, y) in the row-major RGBA data: (y*Width + x)*4.
  const std::size_t o = (std::size_t(y) * img.Width + x) * 4;
  return {img.Data[o], img.Data[o + 1], img.Data[o + 2], img.Data[o + 3]};
}

constexpr Pixel kRed{255, 0, 0, 255};
constexpr Pixel kBlack{0, 0, 0, 255};
constexpr Pixel kNone{0, 0, 0, 0};
constexpr Pixel kBlue{0, 0, 255, 255};

TEST(Sixel, Decoding) {
  struct Probe {
    std::uint32_t x, y;
    Pixel want;
  };
  struct Case {
    std::string name;
    std::vector<int> params;
    std::string data;
    std::uint32_t width, height;
    std::vector<Probe> probes;
  };
  // Definitions here use RGB percentages, so "#1;2;100;0;0" makes entry 1 (255, 0, 0); "#9" and
  // the three-value "#1;2;100;0" keep default palette entries.
  const std::vector<Case> cases = {
      {"red column", {}, "#1;2;100;0;0~", 1, 6, {{0, 0, kRed}, {0, 5, kRed}}},
      {"repeat", {}, "#1;2;100;0;0!3~", 3, 6, {{2, 5, kRed}}},
      {"blank sixel", {}, "?", 0, 0, {}},
      {"blank only advances", {}, "#1;2;100;0;0??~", 3, 6, {{0, 0, kBlack}, {2, 0, kRed}}},
      {"next band", {}, "#1;2;100;0;0-~", 1, 12, {{0, 5, kBlack}, {0, 6, kRed}, {0, 11, kRed}}},
      {"carriage return", {}, "#1;2;100;0;0~~$@", 2, 6, {{0, 0, kRed}}},
      {"repeat zero draws once", {}, "!0~", 1, 6, {}},
      {"repeat swallows a non-sixel byte", {}, "!5 ~", 1, 6, {}},
      {"repeat at the end", {}, "~!7", 1, 6, {}},
      {"raster attributes ignored", {}, "\"1;1;100;100#1;2;100;0;0~", 1, 6, {{0, 0, kRed}}},
      {"one bit", {}, "#1;2;100;0;0A", 1, 2, {{0, 0, kBlack}, {0, 1, kRed}}},
      {"transparent", {0, 1}, "#1;2;100;0;0@A", 2, 2, {{0, 0, kRed}, {1, 0, kNone}, {0, 1, kNone}, {1, 1, kRed}}},
      {"background is entry 0", {0, 0}, "#0;2;0;0;100#1;2;100;0;0@A", 2, 2, {{1, 0, kBlue}, {1, 1, kRed}}},
      {"grey from hls", {}, "#1;1;0;50;0~", 1, 6, {{0, 0, {127, 127, 127, 255}}}},
      {"hls", {}, "#1;1;0;50;100~", 1, 6, {{0, 0, {0, 255, 0, 255}}}},
      {"select without definition", {}, "#9~", 1, 6, {{0, 0, kBlue}}},
      {"grey ramp", {}, "#20~#255~", 2, 6, {{0, 0, {4, 4, 4, 255}}, {1, 0, {255, 255, 255, 255}}}},
      {"incomplete definition", {}, "#1;2;100;0~", 1, 6, {{0, 0, {0, 0, 205, 255}}}},
      {"index past the palette", {}, "#1;2;100;0;0~#300;2;0;100;0~", 2, 6, {{1, 0, kRed}}},
      {"colour drawn keeps its value", {}, "#1;2;100;0;0~#1;2;0;0;100~", 2, 6, {{0, 0, kRed}, {1, 0, kBlue}}},
      {"percent saturates", {}, "#1;2;99999999999999999999;0;0~", 1, 6, {{0, 0, kRed}}},
      {"unknown bytes", {}, "\x01 ,.;0123\x7f", 0, 0, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const SixelImage img = ParseSixel(tc.params, tc.data);
    EXPECT_EQ(img.Width, tc.width);
    EXPECT_EQ(img.Height, tc.height);
    // ASSERT ends the case before probing if the size is off, so At() reads only inside Data.
    ASSERT_EQ(img.Data.size(), std::size_t(tc.width) * tc.height * 4);
    for (const Probe& p : tc.probes) EXPECT_EQ(At(img, p.x, p.y), p.want) << p.x << "," << p.y;
  }
}

// Only the second parameter counts, and only its value 1 turns transparency on.
TEST(Sixel, TransparentFlagNeedsSecondParameter) {
  EXPECT_TRUE(ParseSixel({0, 1}, "~").Transparent);
  EXPECT_FALSE(ParseSixel({1}, "~").Transparent);
  EXPECT_FALSE(ParseSixel({}, "~").Transparent);
  EXPECT_FALSE(ParseSixel({1, 2}, "~").Transparent);
}

// A decoder that walked every repetition or band would run for hours on these
// inputs, so the test's time-out catches one that stops clipping.
TEST(Sixel, HostileSizesAreBounded) {
  struct Case {
    std::string name;
    std::string data;
    std::uint32_t width, height;
  };
  // One '~', then a thousand '-' that push the pen past the bottom, then a '~' that draws nothing,
  // so the height stays 6.
  std::string manyBands = "~";
  for (int i = 0; i < 1000; ++i) manyBands += "-";
  manyBands += "~";
  std::string wide;
  for (int i = 0; i < 5000; ++i) wide += "~";
  std::string repeats;
  // After the first repeat, x_ sits at the edge, so each later repeat has no visible columns and
  // draws nothing.
  for (int i = 0; i < 1000; ++i) repeats += "!2147483647~";
  const std::vector<Case> cases = {
      {"huge repeat", "!1000000000~", std::uint32_t(kMaxSixelWidth), 6},
      {"saturated repeat", "!99999999999999999999999~$~", std::uint32_t(kMaxSixelWidth), 6},
      {"repeat past the edge then more", "!1000000000~!1000000000~", std::uint32_t(kMaxSixelWidth), 6},
      {"bands past the bottom", manyBands, 1, 6},
      {"wide", wide, std::uint32_t(kMaxSixelWidth), 6},
      {"a thousand saturated repeats", repeats, std::uint32_t(kMaxSixelWidth), 6},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const SixelImage img = ParseSixel({}, tc.data);
    EXPECT_EQ(img.Width, tc.width);
    EXPECT_EQ(img.Height, tc.height);
  }
  // The largest image the bounds allow.
  std::string full;
  // kMaxSixelHeight/6 + 2 = 343 bands: band 341 starts at y = 2046 and draws only its first two
  // rows, so the height is exactly 2048, and band 342 draws nothing.
  for (std::int64_t band = 0; band < kMaxSixelHeight / 6 + 2; ++band) full += "!9999~-";
  const SixelImage img = ParseSixel({}, full);
  EXPECT_EQ(img.Width, std::uint32_t(kMaxSixelWidth));
  EXPECT_EQ(img.Height, std::uint32_t(kMaxSixelHeight));
}

}  // namespace
}  // namespace vormel::headlessterm
