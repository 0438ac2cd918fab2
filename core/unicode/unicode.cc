// Placeholder until the generated tables land: ASCII-only answers.
#include "core/unicode/unicode.h"

namespace vormel::unicode {

Category GeneralCategory(char32_t r) {
  if (r < 0x20 || r == 0x7f || (r >= 0x80 && r < 0xa0)) return Category::Cc;
  if (r >= 'A' && r <= 'Z') return Category::Lu;
  if (r >= 'a' && r <= 'z') return Category::Ll;
  if (r >= '0' && r <= '9') return Category::Nd;
  if (r == ' ') return Category::Zs;
  if (r < 0x80) return Category::Po;
  return Category::Lo;
}
EastAsian EastAsianWidth(char32_t r) {
  if (r >= 0x4e00 && r <= 0x9fff) return EastAsian::W;
  return r < 0x80 ? EastAsian::Na : EastAsian::N;
}
bool IsWhiteSpace(char32_t r) { return r == ' ' || (r >= 0x09 && r <= 0x0d); }
bool IsSymbol(char32_t r) { return r == '$' || r == '+' || r == '<' || r == '=' || r == '>' || r == '^' || r == '`' || r == '|' || r == '~'; }
bool IsPrint(char32_t r) { return r >= 0x20 && r != 0x7f && r <= kMaxRune && !(r >= 0x80 && r < 0xa0); }
bool IsGraphic(char32_t r) { return IsPrint(r); }

}  // namespace vormel::unicode
