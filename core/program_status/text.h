// Small text helpers shared by the status parser, the title cleaner and the
// activity cleaner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/unicode/utf8.h"

namespace vormel::program_status {

// Whether a decoded rune stands for an invalid byte rather than a real U+FFFD.
inline bool IsInvalid(const unicode::Decoded& d) { return d.rune == unicode::kRuneError && d.size == 1; }

// s without the bytes that do not belong to a valid UTF-8 sequence.
inline std::string DropInvalidUTF8(std::string_view s) { return unicode::ToValidUTF8(s, ""); }

// The longest prefix of s of at most max bytes that does not end inside a
// UTF-8 sequence: the cut moves back over continuation bytes.
std::string_view CutUTF8(std::string_view s, std::size_t max);

// C0 controls, DEL and C1 controls.
inline bool IsControlRune(char32_t r) { return r < 0x20 || (r >= 0x7f && r <= 0x9f); }

// An ASCII letter, a digit, "+", "-", "." or "_": the bytes of app names and
// status id segments.
inline bool IsNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace vormel::program_status
