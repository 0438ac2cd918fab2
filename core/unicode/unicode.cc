/*
 * Answers Unicode property queries from generated tables. Each code point maps to one byte: its
 * low five bits hold the general category and its top three bits the East Asian Width. The
 * category predicates turn that byte into a one-bit mask and test it against unions of categories.
 */
#include "core/unicode/unicode.h"

#include <cstdint>

namespace vormel::unicode {
namespace {

#include "core/unicode/tables.inc"

// Block 0 comes first in kBlocks, so ASCII indexes it directly.
static_assert((1 << kBlockShift) >= 0x80);

// Two-stage lookup: the high bits of r pick a block number from kBlockIndex, and the low
// kBlockShift bits pick the entry inside that block in kBlocks. Beyond kMaxRune, the zero byte
// reads as Cn and N.
inline std::uint8_t Props(char32_t r) {
  if (r < 0x80) return kBlocks[r];
  if (r > kMaxRune) return 0;  // Cn, N
  unsigned block = kBlockIndex[r >> kBlockShift];
  return kBlocks[(block << kBlockShift) | (r & ((1u << kBlockShift) - 1))];
}

// Category membership as bit masks over the enum.
constexpr std::uint32_t Bit(Category c) { return std::uint32_t{1} << static_cast<unsigned>(c); }
constexpr std::uint32_t kLetters =
    Bit(Category::Lu) | Bit(Category::Ll) | Bit(Category::Lt) | Bit(Category::Lm) | Bit(Category::Lo);
constexpr std::uint32_t kMarks = Bit(Category::Mn) | Bit(Category::Mc) | Bit(Category::Me);
constexpr std::uint32_t kNumbers = Bit(Category::Nd) | Bit(Category::Nl) | Bit(Category::No);
constexpr std::uint32_t kPunct = Bit(Category::Pc) | Bit(Category::Pd) | Bit(Category::Ps) | Bit(Category::Pe) |
                                 Bit(Category::Pi) | Bit(Category::Pf) | Bit(Category::Po);
constexpr std::uint32_t kSymbols = Bit(Category::Sm) | Bit(Category::Sc) | Bit(Category::Sk) | Bit(Category::So);
constexpr std::uint32_t kPrint = kLetters | kMarks | kNumbers | kPunct | kSymbols;
constexpr std::uint32_t kGraphic = kPrint | Bit(Category::Zs);

// Category values run from 0 to 29, so the shift stays inside 32 bits.
inline std::uint32_t CategoryBit(char32_t r) { return std::uint32_t{1} << (Props(r) & 0x1f); }

}  // namespace

Category GeneralCategory(char32_t r) { return static_cast<Category>(Props(r) & 0x1f); }

EastAsian EastAsianWidth(char32_t r) { return static_cast<EastAsian>(Props(r) >> 5); }

bool IsWhiteSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= 0x09 && r <= 0x0d);
  // The early return relies on kWhiteSpace holding ascending [first, last] pairs.
  for (const auto& range : kWhiteSpace) {
    if (r < range[0]) return false;
    if (r <= range[1]) return true;
  }
  return false;
}

bool IsSymbol(char32_t r) { return (CategoryBit(r) & kSymbols) != 0; }

bool IsPrint(char32_t r) {
  // U+0020 is the one space Go counts as printable.
  if (r == ' ') return true;
  // So U+00A0 and U+3000, both Zs, are graphic but not printable.
  return (CategoryBit(r) & kPrint) != 0;
}

bool IsGraphic(char32_t r) { return (CategoryBit(r) & kGraphic) != 0; }

}  // namespace vormel::unicode
