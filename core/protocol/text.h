// Text rules shared by the protocol's record validators.
#pragma once

#include <cstddef>
#include <string_view>

namespace vormel::protocol {

struct DecodedRune {
  char32_t rune;      // U+FFFD for an invalid sequence
  std::size_t width;  // bytes taken, 1 for an invalid sequence
  bool valid;
};

// Decodes the UTF-8 sequence at the front of s (s not empty). Overlong forms,
// surrogates and values above U+10FFFF are invalid.
DecodedRune DecodeRune(std::string_view s);

bool ValidUTF8(std::string_view s);

// Clean text: valid UTF-8 without C0 controls, DEL or C1 controls.
bool IsCleanText(std::string_view s);

}  // namespace vormel::protocol
