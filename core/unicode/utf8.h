// UTF-8 with Go's unicode/utf8 semantics: an invalid sequence (bad byte,
// overlong form, surrogate, beyond U+10FFFF, truncated) decodes as U+FFFD of
// width 1, so the caller always advances by at least one byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vormel::unicode {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr int kUTFMax = 4;

struct Decoded {
  char32_t rune;
  int size;  // bytes consumed; 0 only for empty input
};

// The first rune of s. Empty input gives {U+FFFD, 0}; invalid input {U+FFFD, 1}.
Decoded DecodeRune(std::string_view s);
// The last rune of s, same conventions.
Decoded DecodeLastRune(std::string_view s);

// Bytes needed to encode r, or -1 when r is not a valid rune.
int RuneLen(char32_t r);
// True for code points up to U+10FFFF that are not surrogates.
inline bool ValidRune(char32_t r) { return r <= 0x10FFFF && !(r >= 0xD800 && r <= 0xDFFF); }
// Appends r to out; an invalid rune is written as U+FFFD. Returns bytes written.
int EncodeRune(std::string& out, char32_t r);
// r as a fresh UTF-8 string.
std::string RuneString(char32_t r);

bool ValidString(std::string_view s);
// Number of runes, each invalid byte counting as one.
std::size_t RuneCount(std::string_view s);

// encoding/json's rule: every byte that does not start a valid sequence
// becomes its own U+FFFD ("\xff\xfe" gives two replacement characters).
std::string ReplaceInvalidBytes(std::string_view s);
// strings.ToValidUTF8: each run of consecutive invalid bytes becomes one copy
// of `replacement` ("\xff\xfe" gives one).
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

}  // namespace vormel::unicode
