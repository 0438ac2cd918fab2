/*
 * Decodes sixel data into an RGBA image. Run() walks the bytes once, moving an x/y pen and keeping
 * a 256-entry palette and a current colour, while Set() records each drawn pixel as a packed
 * colour in rows_ that grow on demand. Result() then sizes the image to the furthest drawn pixel
 * and fills undrawn pixels with the background. ParseSixel builds a fresh Parser for each call, so
 * no palette or position carries over.
 */
#include "headless-term/sixel.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace vormel::headlessterm {
namespace {

// A drawn pixel is its colour packed as 0xRRGGBBAA; palette colours are
// always opaque, so 0 marks a pixel that was never drawn.
using Packed = std::uint32_t;

constexpr Packed Pack(int r, int g, int b) {
  return (Packed(r & 0xFF) << 24) | (Packed(g & 0xFF) << 16) | (Packed(b & 0xFF) << 8) | 0xFF;
}

constexpr std::array<Packed, 16> kBasePalette = {
    Pack(0, 0, 0),     Pack(0, 0, 205),     Pack(205, 0, 0),   Pack(205, 0, 205),   Pack(0, 205, 0), Pack(0, 205, 205),
    Pack(205, 205, 0), Pack(205, 205, 205), Pack(0, 0, 0),     Pack(0, 0, 255),     Pack(255, 0, 0), Pack(255, 0, 255),
    Pack(0, 255, 0),   Pack(0, 255, 255),   Pack(255, 255, 0), Pack(255, 255, 255),
};

// Entries 16 to 255 form a grey ramp: entry 20 gives (20-16)*255/239 = 4 after integer division,
// and entry 255 gives 255.
std::array<Packed, 256> DefaultPalette() {
  std::array<Packed, 256> p{};
  for (int i = 0; i < 16; ++i) p[i] = kBasePalette[i];
  for (int i = 16; i < 256; ++i) {
    int v = (i - 16) * 255 / 239;
    p[i] = Pack(v, v, v);
  }
  return p;
}

// Truncates rather than rounds, so 0.5 gives 127; values below 0 or NaN give 0, and values above 1
// give 255.
int ToChannel(double v) {
  double c = std::trunc(v * 255);
  if (!(c >= 0)) return 0;  // also NaN
  return c > 255 ? 255 : int(c);
}

double HueChannel(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 1.0 / 2) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

// Sixel HLS: hue in degrees (0 is blue), lightness and saturation in percent.
Packed HLSToRGB(std::int64_t hue, std::int64_t light, std::int64_t sat) {
  // The values come from ReadNumber and are never negative, so only upper bounds need clamping.
  hue %= 360;
  light = std::min<std::int64_t>(light, 100);
  sat = std::min<std::int64_t>(sat, 100);
  // Zero saturation is a plain grey: lightness 50 gives 50*255/100 = 127.
  if (sat == 0) {
    int g = int(light * 255 / 100);
    return Pack(g, g, g);
  }
  // Hue 0, lightness 50 and saturation 100 give q = 1, p = 0 and h = 1/3, so red reads t = 2/3
  // (p), green t = 1/3 (q) and blue t = 0 (p), which is (0, 255, 0).
  double h = double(hue) / 360 + 1.0 / 3;
  if (h >= 1) h -= 1;
  double l = double(light) / 100, s = double(sat) / 100;
  double q = l < 0.5 ? l * (1 + s) : l + s - l * s;
  double p = 2 * l - q;
  return Pack(ToChannel(HueChannel(p, q, h + 1.0 / 3)), ToChannel(HueChannel(p, q, h)),
              ToChannel(HueChannel(p, q, h - 1.0 / 3)));
}

// Clamps to 100 before integer scaling, so 50 gives 127 and any larger number gives 255.
int Percent(std::int64_t v) { return int(std::min<std::int64_t>(v, 100) * 255 / 100); }

class Parser {
 public:
  explicit Parser(std::string_view data) : data_(data), palette_(DefaultPalette()) {}

  void Run() {
    while (i_ < data_.size()) {
      unsigned char c = data_[i_];
      if (c >= '?' && c <= '~') {
        ++i_;
        Draw(c, 1);
      } else if (c == '!') {
        ++i_;
        std::int64_t n = ReadNumber();
        // The byte after the count is consumed even when it is not a sixel, so "!5 ~" drops the
        // space and draws the '~' once; a count of 0 draws once.
        if (i_ < data_.size()) {
          unsigned char s = data_[i_++];
          if (s >= '?' && s <= '~') Draw(s, std::max<std::int64_t>(n, 1));
        }
      } else if (c == '#') {
        ++i_;
        Colour();
      } else if (c == '"') {
        // Raster attributes are skipped: digits, ';' and any other unhandled byte are passed over
        // up to the next command or sixel.
        ++i_;
        while (i_ < data_.size() && !Handled(data_[i_])) ++i_;
      } else if (c == '$') {
        ++i_;
        x_ = 0;
      } else if (c == '-') {
        ++i_;
        x_ = 0;
        // y_ is capped, so endless '-' stops moving the pen, and Draw then draws nothing.
        y_ = std::min(y_ + 6, kMaxSixelHeight);
      } else {
        ++i_;
      }
    }
  }

  SixelImage Result(bool transparent) const {
    SixelImage img;
    img.Transparent = transparent;
    // If no pixel was drawn, even when the pen moved, the image stays 0 by 0 with no data.
    if (!drawn_) return img;
    const std::int64_t w = maxX_ + 1, h = maxY_ + 1;
    img.Width = std::uint32_t(w);
    img.Height = std::uint32_t(h);
    img.Data.resize(std::size_t(w * h * 4));
    // The background is palette entry 0 as it stands after parsing; a transparent image leaves
    // undrawn pixels as four zero bytes.
    const Packed bg = transparent ? 0 : palette_[0];
    for (std::int64_t y = 0; y < h; ++y) {
      const std::vector<Packed>* row = std::size_t(y) < rows_.size() ? &rows_[std::size_t(y)] : nullptr;
      std::uint8_t* out = img.Data.data() + std::size_t(y * w * 4);
      for (std::int64_t x = 0; x < w; ++x, out += 4) {
        Packed p = bg;
        if (row && std::size_t(x) < row->size() && (*row)[std::size_t(x)] != 0) p = (*row)[std::size_t(x)];
        out[0] = std::uint8_t(p >> 24);
        out[1] = std::uint8_t(p >> 16);
        out[2] = std::uint8_t(p >> 8);
        out[3] = std::uint8_t(p);
      }
    }
    return img;
  }

 private:
  static bool Handled(unsigned char c) {
    return c == '!' || c == '#' || c == '$' || c == '-' || (c >= '?' && c <= '~');
  }

  // Decimal digits at the cursor, saturating; none read as 0.
  std::int64_t ReadNumber() {
    std::int64_t n = 0;
    while (i_ < data_.size() && data_[i_] >= '0' && data_[i_] <= '9') {
      // Clamping at each step keeps n*10 within int64, so a twenty-digit count reads as
      // kMaxSixelNumber.
      n = std::min(n * 10 + (data_[i_] - '0'), kMaxSixelNumber);
      ++i_;
    }
    return n;
  }

  void Colour() {
    const std::int64_t pc = ReadNumber();
    std::array<std::int64_t, 4> v{};
    std::size_t got = 0;
    while (got < v.size() && i_ < data_.size() && data_[i_] == ';') {
      ++i_;
      v[got++] = ReadNumber();
    }
    // Indexes of 256 or more change neither the palette nor the current colour.
    if (pc >= 256) return;
    // Only a full four-value definition changes the entry; fewer values just select the entry with
    // its old colour. Mode 1 is HLS, and any other mode is read as RGB percentages.
    if (got == v.size()) {
      palette_[std::size_t(pc)] =
          v[0] == 1 ? HLSToRGB(v[1], v[2], v[3]) : Pack(Percent(v[1]), Percent(v[2]), Percent(v[3]));
    }
    colour_ = int(pc);
  }

  void Draw(unsigned char c, std::int64_t times) {
    // '?' (63) is the empty sixel and '~' (126) sets all six bits; bit 0 is the top pixel, so '@'
    // draws row y_ and 'A' draws row y_ + 1.
    const int bits = c - 63;
    // Repetitions past the right edge draw nothing; only the position moves.
    const std::int64_t visible = std::min(times, std::max<std::int64_t>(0, kMaxSixelWidth - x_));
    if (bits != 0) {
      // The colour is stored already packed, so redefining the entry later leaves drawn pixels as
      // they are.
      const Packed colour = palette_[std::size_t(colour_)];
      for (int b = 0; b < 6; ++b) {
        if ((bits & (1 << b)) == 0) continue;
        const std::int64_t y = y_ + b;
        // Bits go from the top down, so once one is at the height limit, every later one is too.
        if (y >= kMaxSixelHeight) break;
        for (std::int64_t k = 0; k < visible; ++k) Set(x_ + k, y, colour);
      }
    }
    // x_ saturates at the width limit, so after a huge repeat, later repeats on the line have no
    // visible columns and draw nothing.
    x_ = std::min(x_ + times, kMaxSixelWidth);
  }

  void Set(std::int64_t x, std::int64_t y, Packed colour) {
    if (rows_.size() <= std::size_t(y)) rows_.resize(std::size_t(y) + 1);
    std::vector<Packed>& row = rows_[std::size_t(y)];
    if (row.size() <= std::size_t(x)) {
      // Rows grow by doubling, capped at kMaxSixelWidth; Draw never passes an x at or past that
      // limit, so the index stays inside the row.
      std::size_t want = std::max(std::size_t(x) + 1, row.size() * 2);
      row.resize(std::min(want, std::size_t(kMaxSixelWidth)));
    }
    row[std::size_t(x)] = colour;
    drawn_ = true;
    maxX_ = std::max(maxX_, x);
    maxY_ = std::max(maxY_, y);
  }

  std::string_view data_;
  std::size_t i_ = 0;
  std::array<Packed, 256> palette_;
  int colour_ = 0;
  std::int64_t x_ = 0, y_ = 0;
  std::int64_t maxX_ = 0, maxY_ = 0;
  bool drawn_ = false;
  std::vector<std::vector<Packed>> rows_;
};

}  // namespace

SixelImage ParseSixel(const std::vector<int>& params, std::string_view data) {
  const bool transparent = params.size() >= 2 && params[1] == 1;
  Parser p(data);
  p.Run();
  return p.Result(transparent);
}

}  // namespace vormel::headlessterm
