// Unicode 16.0 character properties: general category, East Asian Width,
// White_Space and Go's printability rule. Lookups are two-stage tables with an
// ASCII fast path; the tables are generated (see gen/).
#pragma once

#include <cstdint>

namespace vormel::unicode {

enum class Category : std::uint8_t {
  Cn,  // unassigned
  Lu,
  Ll,
  Lt,
  Lm,
  Lo,
  Mn,
  Mc,
  Me,
  Nd,
  Nl,
  No,
  Pc,
  Pd,
  Ps,
  Pe,
  Pi,
  Pf,
  Po,
  Sm,
  Sc,
  Sk,
  So,
  Zs,
  Zl,
  Zp,
  Cc,
  Cf,
  Cs,
  Co,
};

enum class EastAsian : std::uint8_t { N, A, H, W, F, Na };

inline constexpr char32_t kMaxRune = 0x10FFFF;
inline constexpr char32_t kReplacementChar = 0xFFFD;

Category GeneralCategory(char32_t r);
EastAsian EastAsianWidth(char32_t r);
bool IsWhiteSpace(char32_t r);  // the White_Space property
bool IsSymbol(char32_t r);      // general category S (Sm, Sc, Sk, So)
bool IsPrint(char32_t r);       // Go's strconv.IsPrint
bool IsGraphic(char32_t r);     // Go's unicode.IsGraphic

}  // namespace vormel::unicode
