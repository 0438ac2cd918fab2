#include "core/protocol/text.h"

namespace vormel::protocol {

DecodedRune DecodeRune(std::string_view s) {
  constexpr DecodedRune kBad{0xFFFD, 1, false};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return kBad;
  }
  if (s.size() < need + 1) return kBad;
  for (std::size_t i = 1; i <= need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return kBad;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1, true};
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (!d.valid) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

bool IsCleanText(std::string_view s) {
  while (!s.empty()) {
    auto d = DecodeRune(s);
    if (!d.valid || d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F)) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

}  // namespace vormel::protocol
