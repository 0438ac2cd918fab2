// Kitty graphics commands: the parsed control record of an APC "G" string,
// the decoder of its payload into RGBA pixels and the reply text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::headlessterm {

using KittyAction = std::uint8_t;
inline constexpr KittyAction KittyActionTransmitDisplay = 'T';
inline constexpr KittyAction KittyActionTransmit = 't';
inline constexpr KittyAction KittyActionDisplay = 'p';
inline constexpr KittyAction KittyActionDelete = 'd';
inline constexpr KittyAction KittyActionQuery = 'q';

using KittyTransmission = std::uint8_t;
inline constexpr KittyTransmission KittyTransmissionDirect = 'd';

using KittyFormat = std::uint32_t;
inline constexpr KittyFormat KittyFormatRGB = 24;
inline constexpr KittyFormat KittyFormatRGBA = 32;
inline constexpr KittyFormat KittyFormatPNG = 100;

using KittyDelete = std::uint8_t;

// A session's holder runs for months: one decoded image is at most 32 MiB
// (4096x2048 RGBA) and a terminal's image store keeps at most 64 MiB.
inline constexpr std::int64_t kMaxImageBytes = std::int64_t(32) << 20;
inline constexpr std::int64_t kDefaultImageMaxMemory = std::int64_t(64) << 20;

struct KittyCommand {
  KittyAction Action = KittyActionTransmitDisplay;
  KittyTransmission Transmission = KittyTransmissionDirect;
  KittyFormat Format = KittyFormatRGBA;
  std::uint8_t Compression = 0;
  std::uint32_t ImageID = 0;
  std::uint32_t ImageNumber = 0;
  std::uint32_t PlacementID = 0;
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint32_t Size = 0;
  std::uint32_t Offset = 0;
  bool More = false;
  std::uint32_t SrcX = 0, SrcY = 0, SrcW = 0, SrcH = 0;
  std::uint32_t Cols = 0, Rows = 0;
  std::uint32_t CellOffsetX = 0, CellOffsetY = 0;
  std::int32_t ZIndex = 0;
  bool DoNotMoveCursor = false;
  KittyDelete Delete = 0;
  std::uint32_t Quiet = 0;
  std::vector<std::uint8_t> Payload;
};

// Parses an APC string ("G" control data, then ";" and a base64 payload).
errors::Result<KittyCommand> ParseKittyGraphics(std::string_view apc);

struct DecodedImage {
  std::vector<std::uint8_t> Data;  // RGBA, 4 bytes a pixel, rows top first
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
};

// Decodes the command's payload by its format and compression. The payload
// comes from the program in the session, so inflated data and a PNG's
// declared pixel size (4 bytes a pixel) are refused past maxBytes before
// they are allocated.
errors::Result<DecodedImage> DecodeImageData(const KittyCommand& cmd, std::int64_t maxBytes = kMaxImageBytes);

// The reply: ESC "_G", "i=<id>" when the id is not 0, ";", the message when
// isError or else "OK", ESC "\".
std::string FormatKittyResponse(std::uint32_t imageID, std::string_view message, bool isError);

}  // namespace vormel::headlessterm
