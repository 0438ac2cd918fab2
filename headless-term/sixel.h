// Decoder of sixel image data (the body of a DCS sixel string) into RGBA
// pixels. Pure: every call starts from the default palette.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vormel::headlessterm {

struct SixelImage {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::vector<std::uint8_t> Data;  // RGBA, 4 bytes a pixel, rows top first
  bool Transparent = false;        // undrawn pixels are all zeros
};

// The data comes from the program in the session, so the decoded size is
// bounded: pixels right of or below these limits are not drawn (the
// position still advances), and numbers saturate instead of wrapping.
inline constexpr std::int64_t kMaxSixelWidth = 4096;
inline constexpr std::int64_t kMaxSixelHeight = 2048;  // with the width, 32 MiB of pixels
inline constexpr std::int64_t kMaxSixelNumber = 0x7FFFFFFF;

// Decodes sixel data with the numeric parameters of its DCS string. Never
// fails: unknown bytes are skipped; an image without drawn pixels is empty.
SixelImage ParseSixel(const std::vector<int>& params, std::string_view data);

}  // namespace vormel::headlessterm
