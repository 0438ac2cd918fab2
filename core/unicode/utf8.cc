/*
 * Decodes, encodes, validates and repairs UTF-8. DecodeRune is the one place where byte sequences
 * are judged. The other scanners call it and read a width of 1 on a non-ASCII byte as an invalid
 * byte. AsciiPrefix lets them skip a leading ASCII run eight bytes at a time.
 */
#include "core/unicode/utf8.h"

#include <cstdint>
#include <cstring>

namespace vormel::unicode {
namespace {

// Index of the first byte >= 0x80, scanning eight bytes at a time.
std::size_t AsciiPrefix(std::string_view s) {
  std::size_t i = 0;
  const char* p = s.data();
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    // memcpy reads the eight bytes with no alignment or aliasing concern; the mask picks each
    // byte's high bit.
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

}  // namespace

Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  // The accepted range of the second byte narrows for E0, ED, F0 and F4 so
  // that overlongs, surrogates and values above U+10FFFF are refused.
  unsigned char lo = 0x80, hi = 0xBF;
  int n;
  char32_t r;
  // C0 and C1 are left out because they could only start overlong two-byte forms, just as F5 and
  // above could only exceed U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // A truncated sequence consumes only its lead byte, so the next call starts at the byte after
  // it.
  if (s.size() < static_cast<std::size_t>(n)) return {kRuneError, 1};
  if (p[1] < lo || p[1] > hi) return {kRuneError, 1};
  // E.g. C3 A9: 0xC3 & 0x1F is 3, and (3 << 6) | (0xA9 & 0x3F) gives 0xE9.
  r = (r << 6) | (p[1] & 0x3F);
  for (int i = 2; i < n; ++i) {
    if (p[i] < 0x80 || p[i] > 0xBF) return {kRuneError, 1};
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, n};
}

Decoded DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  std::size_t end = s.size();
  std::size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1};
  // Step back over at most three continuation bytes to a possible start byte.
  std::size_t lim = end >= kUTFMax ? end - kUTFMax : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  // For "a" C3 A9, start steps back from 2 to 1 and decodes two bytes. A decode that does not end
  // exactly at the end of s means the last byte ends no rune, so that byte alone is returned as
  // invalid.
  Decoded d = DecodeRune(s.substr(start));
  if (start + d.size != end) return {kRuneError, 1};
  return d;
}

int RuneLen(char32_t r) {
  if (r < 0x80) return 1;
  if (r < 0x800) return 2;
  // Surrogates are checked before the three-byte case because they lie below 0x10000.
  if (r >= 0xD800 && r <= 0xDFFF) return -1;
  if (r < 0x10000) return 3;
  if (r <= 0x10FFFF) return 4;
  return -1;
}

int EncodeRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return 1;
  }
  // U+FFFD then takes the three-byte path below.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    return 2;
  }
  if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    return 3;
  }
  out.push_back(static_cast<char>(0xF0 | (r >> 18)));
  out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  return 4;
}

std::string RuneString(char32_t r) {
  std::string out;
  EncodeRune(out, r);
  return out;
}

bool ValidString(std::string_view s) {
  std::size_t i = AsciiPrefix(s);
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    // Every valid non-ASCII sequence is at least two bytes, so width 1 here means an invalid byte.
    if (d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::size_t RuneCount(std::string_view s) {
  std::size_t i = AsciiPrefix(s);
  std::size_t n = i;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      i += DecodeRune(s.substr(i)).size;
    }
    ++n;
  }
  return n;
}

std::string ReplaceInvalidBytes(std::string_view s) {
  std::size_t i = AsciiPrefix(s);
  // Input that is already valid is copied as it is, with no rebuilding.
  if (i == s.size() || ValidString(s.substr(i))) return std::string(s);
  std::string out(s.substr(0, i));
  out.reserve(s.size() + 8);
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    if (d.size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::size_t i = AsciiPrefix(s);
  if (i == s.size() || ValidString(s.substr(i))) return std::string(s);
  std::string out(s.substr(0, i));
  out.reserve(s.size() + replacement.size());
  bool in_invalid = false;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out.push_back(s[i++]);
      in_invalid = false;
      continue;
    }
    Decoded d = DecodeRune(s.substr(i));
    if (d.size == 1) {
      // in_invalid collapses a run, so E4 B8 gives one replacement; any valid rune, ASCII
      // included, ends the run.
      if (!in_invalid) out.append(replacement);
      in_invalid = true;
    } else {
      out.append(s.substr(i, d.size));
      in_invalid = false;
    }
    i += d.size;
  }
  return out;
}

}  // namespace vormel::unicode
