// A form is a sequence of runs. A run is a varint (cells << 1 | pairs), a
// byte saying which style fields differ from the run before (the first run
// is compared with an erased blank), those fields, then one character per
// cell, or per wide character when pairs is set: each stands for a wide
// cell and the spacer a print leaves after it. Characters are UTF-8 up to
// 21 bits and 0xF8 with four raw bytes for any other value, so nothing a
// cell can hold is lost.
#include "headless-term/compact_line.h"

#include <cstdint>
#include <cstring>

namespace vormel::headlessterm::compact {

namespace {

struct Style {
  std::uint32_t fg = 0, bg = 0, ul = 0;
  CellFlags flags = 0;
  std::uint64_t extra = 0;
  bool operator==(const Style&) const = default;
};

Style styleOf(const Cell& c) { return Style{c.Fg.Bits(), c.Bg.Bits(), c.UnderlineColor.Bits(), c.Flags, c.RawExtra()}; }

Cell cellOf(const Style& s) {
  Cell c;
  c.Fg = Color::FromBits(s.fg);
  c.Bg = Color::FromBits(s.bg);
  c.UnderlineColor = Color::FromBits(s.ul);
  c.Flags = s.flags;
  c.SetRawExtra(s.extra);
  return c;
}

// What a print leaves right of a wide character.
Cell spacerOf(const Cell& wide) {
  Cell s;
  s.Fg = wide.Fg;
  s.Bg = wide.Bg;
  s.Flags = FlagWideSpacer | FlagDirty;
  return s;
}

enum : std::uint8_t { kFg = 1, kBg = 2, kUl = 4, kFlags = 8, kExtra = 16 };

// A run header, five style fields and a character at their longest.
constexpr std::size_t kWorstPerCell = 10 + 1 + 3 * 5 + 3 + 7 + 5;

char* putVarint(char* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = char(std::uint8_t(v) | 0x80);
    v >>= 7;
  }
  *p++ = char(v);
  return p;
}

bool getVarint(const std::uint8_t*& p, const std::uint8_t* end, std::uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    std::uint8_t b = *p++;
    v |= std::uint64_t(b & 0x7F) << shift;
    if (b < 0x80) return true;
  }
  return false;
}

// Kind in the low three bits, so the usual colours take two bytes or less.
std::uint64_t colorCode(std::uint32_t bits) {
  std::uint32_t kind = bits >> 24;
  if (kind < 7) return (std::uint64_t(bits & 0xFFFFFF) << 3) | kind;
  return (std::uint64_t(bits) << 3) | 7;
}

bool colorOf(std::uint64_t code, std::uint32_t& bits) {
  std::uint64_t kind = code & 7, payload = code >> 3;
  if (kind < 7) {
    if (payload > 0xFFFFFF) return false;
    bits = std::uint32_t(kind << 24 | payload);
    return true;
  }
  if (payload > 0xFFFFFFFF) return false;
  bits = std::uint32_t(payload);
  return true;
}

// The dirty mark, set on nearly every cell, moved to the lowest bit.
std::uint64_t flagsCode(CellFlags f) { return std::uint16_t((f << 1) | (f >> 15)); }
CellFlags flagsOf(std::uint64_t code) { return CellFlags((code >> 1) | (code << 15)); }

char* putChar(char* p, std::int32_t ch) {
  const std::uint32_t c = std::uint32_t(ch);
  if (c < 0x80) {
    *p++ = char(c);
  } else if (c < 0x800) {
    *p++ = char(0xC0 | (c >> 6));
    *p++ = char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = char(0xE0 | (c >> 12));
    *p++ = char(0x80 | ((c >> 6) & 0x3F));
    *p++ = char(0x80 | (c & 0x3F));
  } else if (c < 0x200000) {
    *p++ = char(0xF0 | (c >> 18));
    *p++ = char(0x80 | ((c >> 12) & 0x3F));
    *p++ = char(0x80 | ((c >> 6) & 0x3F));
    *p++ = char(0x80 | (c & 0x3F));
  } else {
    *p++ = char(0xF8);
    for (int i = 0; i < 4; i++) *p++ = char(std::uint8_t(c >> (8 * i)));
  }
  return p;
}

bool getChar(const std::uint8_t*& p, const std::uint8_t* end, std::int32_t& ch) {
  if (p >= end) return false;
  const std::uint8_t b = *p;
  std::size_t more;
  std::uint32_t c;
  if (b < 0x80) {
    ch = b;
    p++;
    return true;
  }
  if (b == 0xF8) {
    if (end - p < 5) return false;
    c = 0;
    for (int i = 0; i < 4; i++) c |= std::uint32_t(p[1 + i]) << (8 * i);
    p += 5;
    ch = std::int32_t(c);
    return true;
  }
  if ((b & 0xE0) == 0xC0) {
    more = 1;
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    more = 2;
    c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    more = 3;
    c = b & 0x07;
  } else {
    return false;
  }
  if (std::size_t(end - p) <= more) return false;
  for (std::size_t i = 1; i <= more; i++) {
    if ((p[i] & 0xC0) != 0x80) return false;
    c = (c << 6) | (p[i] & 0x3F);
  }
  p += more + 1;
  ch = std::int32_t(c);
  return true;
}

}  // namespace

void Encode(std::span<const Cell> cells, std::string& out) {
  const std::size_t n = cells.size();
  out.resize(n * kWorstPerCell);
  char* const start = out.data();
  char* p = start;
  Style prev = styleOf(ErasedBlank());
  for (std::size_t i = 0; i < n;) {
    const Cell& first = cells[i];
    const Style s = styleOf(first);
    std::size_t j = i + 1;
    bool pairs = false;
    if ((first.Flags & FlagWide) != 0 && i + 1 < n && cells[i + 1] == spacerOf(first)) {
      pairs = true;
      const Cell spacer = spacerOf(first);
      j = i + 2;
      while (j + 1 < n && styleOf(cells[j]) == s && cells[j + 1] == spacer) j += 2;
    } else {
      while (j < n && styleOf(cells[j]) == s) j++;
    }
    const std::size_t len = pairs ? (j - i) / 2 : j - i;
    p = putVarint(p, (std::uint64_t(len) << 1) | (pairs ? 1 : 0));
    char* maskAt = p++;
    std::uint8_t mask = 0;
    if (s.fg != prev.fg) {
      mask |= kFg;
      p = putVarint(p, colorCode(s.fg));
    }
    if (s.bg != prev.bg) {
      mask |= kBg;
      p = putVarint(p, colorCode(s.bg));
    }
    if (s.ul != prev.ul) {
      mask |= kUl;
      p = putVarint(p, colorCode(s.ul));
    }
    if (s.flags != prev.flags) {
      mask |= kFlags;
      p = putVarint(p, flagsCode(s.flags));
    }
    if (s.extra != prev.extra) {
      mask |= kExtra;
      p = putVarint(p, s.extra);
    }
    *maskAt = char(mask);
    const std::size_t step = pairs ? 2 : 1;
    for (std::size_t k = i; k < j; k += step) p = putChar(p, cells[k].Char);
    prev = s;
    i = j;
  }
  out.resize(std::size_t(p - start));
}

std::size_t Decode(std::string_view form, Cell* out, std::size_t room) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(form.data());
  const std::uint8_t* const end = p + form.size();
  Style s = styleOf(ErasedBlank());
  std::size_t w = 0;
  while (p < end) {
    std::uint64_t head = 0;
    if (!getVarint(p, end, head) || p >= end) return SIZE_MAX;
    const std::uint8_t mask = *p++;
    std::uint64_t v = 0;
    if ((mask & kFg) != 0 && !(getVarint(p, end, v) && colorOf(v, s.fg))) return SIZE_MAX;
    if ((mask & kBg) != 0 && !(getVarint(p, end, v) && colorOf(v, s.bg))) return SIZE_MAX;
    if ((mask & kUl) != 0 && !(getVarint(p, end, v) && colorOf(v, s.ul))) return SIZE_MAX;
    if ((mask & kFlags) != 0) {
      if (!getVarint(p, end, v) || v > 0xFFFF) return SIZE_MAX;
      s.flags = flagsOf(v);
    }
    if ((mask & kExtra) != 0) {
      if (!getVarint(p, end, v) || v >> 48 != 0) return SIZE_MAX;
      s.extra = v;
    }
    const bool pairs = (head & 1) != 0;
    const std::uint64_t len = head >> 1;
    if (len > room - w || (pairs && 2 * len > room - w)) return SIZE_MAX;
    Cell cell = cellOf(s);
    const Cell spacer = spacerOf(cell);
    for (std::uint64_t k = 0; k < len; k++) {
      if (!getChar(p, end, cell.Char)) return SIZE_MAX;
      out[w++] = cell;
      if (pairs) out[w++] = spacer;
    }
  }
  return w;
}

}  // namespace vormel::headlessterm::compact
