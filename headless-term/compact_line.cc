// A form is a sequence of runs. A run is a varint (cells << 1 | pairs), a
// byte saying which style fields differ from the run before (the first run
// is compared with an erased blank), those fields, then one character per
// cell, or per wide character when pairs is set: each stands for a wide
// cell and the spacer a print leaves after it. Characters are UTF-8 up to
// 21 bits and 0xF8 with four raw bytes for any other value, so nothing a
// cell can hold is lost.
#include "headless-term/compact_line.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <array>
#include <bit>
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

// A cell as three words, and the bits of them that are not its character:
// two cells look alike when their words agree under the mask. Found from
// the cell itself, so no layout is assumed beyond its 24 bytes.
struct Words {
  std::uint64_t w[3];
};
static_assert(sizeof(Words) == sizeof(Cell));

// Word by word: one copy of the whole cell goes through the stack, and its
// reads stall on the store.
inline std::uint64_t wordOf(const Cell& c, int i) {
  std::uint64_t w;
  std::memcpy(&w, reinterpret_cast<const unsigned char*>(&c) + 8 * i, sizeof w);
  return w;
}

Words wordsOf(const Cell& c) { return Words{{wordOf(c, 0), wordOf(c, 1), wordOf(c, 2)}}; }

// Known at compile time, so the words without character bits compare
// unmasked.
constexpr Words kLookMask = [] {
  Cell a, b;
  a.Char = 0;
  b.Char = -1;
  const Words x = std::bit_cast<Words>(a), y = std::bit_cast<Words>(b);
  Words m{};
  for (int i = 0; i < 3; i++) m.w[i] = ~(x.w[i] ^ y.w[i]);
  return m;
}();

#if defined(__x86_64__)
// The bytes of four cells that are their characters, 0xFF there.
constexpr std::array<unsigned char, 96> kCharBytes = [] {
  std::array<unsigned char, 96> out{};
  const auto mask = std::bit_cast<std::array<unsigned char, 24>>(kLookMask);
  for (std::size_t k = 0; k < 4; k++)
    for (std::size_t b = 0; b < 24; b++) out[24 * k + b] = mask[b] == 0 ? 0xFF : 0;
  return out;
}();

// Four cells at a time: the ASCII cells from j on that look like first go
// to q; returns where the run (or the ASCII) ends, to a multiple of four.
[[gnu::target("avx2")]] std::size_t scanRunAvx2(const Cell* cells, std::size_t j, std::size_t n, const Cell& first,
                                                char*& q) {
  unsigned char pat[96];
  for (std::size_t k = 0; k < 4; k++) std::memcpy(pat + 24 * k, &first, sizeof(Cell));
  const __m256i p0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pat));
  const __m256i p1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pat + 32));
  const __m256i p2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pat + 64));
  const __m256i c0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCharBytes.data()));
  const __m256i c1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCharBytes.data() + 32));
  const __m256i c2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kCharBytes.data() + 64));
  char* out = q;
  for (; j + 4 <= n; j += 4) {
    const auto* x = reinterpret_cast<const unsigned char*>(cells + j);
    const __m256i e0 =
        _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x)), p0), c0);
    const __m256i e1 =
        _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 32)), p1), c1);
    const __m256i e2 =
        _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + 64)), p2), c2);
    if (_mm256_movemask_epi8(_mm256_and_si256(_mm256_and_si256(e0, e1), e2)) != -1) break;
    const std::uint32_t a = std::uint32_t(cells[j].Char), b = std::uint32_t(cells[j + 1].Char),
                        c = std::uint32_t(cells[j + 2].Char), d = std::uint32_t(cells[j + 3].Char);
    if ((a | b | c | d) >= 0x80) break;
    out[0] = char(a);
    out[1] = char(b);
    out[2] = char(c);
    out[3] = char(d);
    out += 4;
  }
  q = out;
  return j;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

enum : std::uint8_t { kFg = 1, kBg = 2, kUl = 4, kFlags = 8, kExtra = 16 };

// A run header with all five style fields, and a character, at their
// longest: a form takes at most kWorstPerCell bytes a cell.
constexpr std::size_t kMaxHead = 10 + 1 + 3 * 5 + 3 + 7;
constexpr std::size_t kWorstPerCell = kMaxHead + 5;

char* putVarint(char* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = char(std::uint8_t(v) | 0x80);
    v >>= 7;
  }
  *p++ = char(v);
  return p;
}

// putVarint when on, without a branch per byte or field (a run of styled
// cells changes fields at random): 8 bytes are written, the varint's count.
// The buffer needs 8 bytes of room.
inline char* putVarintIf(char* p, std::uint64_t v, bool on) {
  if (v >> 35 != 0) [[unlikely]]
    return on ? putVarint(p, v) : p;
  const int len = (64 - std::countl_zero(v | 1) + 6) / 7;
  std::uint64_t w = 0;
  for (int i = 0; i < 5; i++) w |= (((v >> (7 * i)) & 0x7F) | 0x80) << (8 * i);
  w &= ~(std::uint64_t(0x80) << (8 * (len - 1)));
  std::memcpy(p, &w, sizeof w);
  return p + (on ? len : 0);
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

[[gnu::noinline]] char* putWide(char* p, std::uint32_t c) {
  if (c < 0x800) {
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

inline char* putChar(char* p, std::int32_t ch) {
  const std::uint32_t c = std::uint32_t(ch);
  if (c < 0x80) [[likely]] {
    *p = char(c);
    return p + 1;
  }
  return putWide(p, c);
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

std::size_t Encode(std::span<const Cell> cells, std::string& buf) {
  const std::size_t n = cells.size();
  if (buf.size() < n * kWorstPerCell) buf.resize(n * kWorstPerCell);
  char* const start = buf.data();
  char* p = start;
  Style prev = styleOf(ErasedBlank());
  constexpr Words m = kLookMask;
  for (std::size_t i = 0; i < n;) {
    const Cell& first = cells[i];
    const Style s = styleOf(first);
    // The characters go in while the run is found, behind room for the
    // header, which then moves them up to meet it.
    char* const chars = p + kMaxHead;
    char* q = putChar(chars, first.Char);
    std::size_t j = i + 1;
    bool pairs = false;
    if ((first.Flags & FlagWide) != 0 && i + 1 < n && cells[i + 1] == spacerOf(first)) {
      pairs = true;
      const Cell spacer = spacerOf(first);
      j = i + 2;
      while (j + 1 < n && cells[j].SameLook(first) && cells[j + 1] == spacer) {
        q = putChar(q, cells[j].Char);
        j += 2;
      }
    } else {
      const Words f = wordsOf(first);
      auto same = [&](const Cell& c) {
        return (((wordOf(c, 0) ^ f.w[0]) & m.w[0]) | ((wordOf(c, 1) ^ f.w[1]) & m.w[1]) |
                ((wordOf(c, 2) ^ f.w[2]) & m.w[2])) == 0;
      };
      bool open = true;
      for (const std::size_t stop = std::min(n, i + 5); j < stop; j++) {
        if (!same(cells[j])) {
          open = false;
          break;
        }
        q = putChar(q, cells[j].Char);
      }
#if defined(__x86_64__)
      // A long run, as a plain line is: four cells at a time, the rest one
      // by one below.
      if (open && kHaveAvx2 && n - j >= 8) j = scanRunAvx2(cells.data(), j, n, first, q);
#endif
      for (; open && j < n; j++) {
        if (!same(cells[j])) break;
        q = putChar(q, cells[j].Char);
      }
    }
    const std::size_t len = pairs ? (j - i) / 2 : j - i;
    char head[kMaxHead + 8];
    char* h = putVarint(head, (std::uint64_t(len) << 1) | (pairs ? 1 : 0));
    char* maskAt = h++;
    const bool fg = s.fg != prev.fg, bg = s.bg != prev.bg, ul = s.ul != prev.ul, flags = s.flags != prev.flags,
               extra = s.extra != prev.extra;
    const std::uint8_t mask =
        std::uint8_t((fg ? kFg : 0) | (bg ? kBg : 0) | (ul ? kUl : 0) | (flags ? kFlags : 0) | (extra ? kExtra : 0));
    h = putVarintIf(h, colorCode(s.fg), fg);
    h = putVarintIf(h, colorCode(s.bg), bg);
    h = putVarintIf(h, colorCode(s.ul), ul);
    h = putVarintIf(h, flagsCode(s.flags), flags);
    h = putVarintIf(h, s.extra, extra);
    *maskAt = char(mask);
    const std::size_t headLen = std::size_t(h - head);
    std::memcpy(p, head, headLen);
    std::memmove(p + headLen, chars, std::size_t(q - chars));
    p += headLen + std::size_t(q - chars);
    prev = s;
    i = j;
  }
  return std::size_t(p - start);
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
