/*
 * Table tests for the property lookups, each row a code point with its expected answers. Failures
 * print the code point in hex. The rows sit at edges: ASCII against the direct path, surrogates,
 * private use, noncharacters, unassigned points, and U+110000 beyond kMaxRune.
 */
#include "core/unicode/unicode.h"

#include <gtest/gtest.h>

namespace vormel::unicode {
namespace {

struct CategoryCase {
  char32_t r;
  Category cat;
};

// U+10FFFF reads Cn from the tables, while U+110000 takes the early return in Props and reads Cn
// without touching them.
TEST(GeneralCategory, Table) {
  const CategoryCase cases[] = {
      {0x0000, Category::Cc},
      {'A', Category::Lu},
      {'z', Category::Ll},
      {'5', Category::Nd},
      {' ', Category::Zs},
      {'$', Category::Sc},
      {'+', Category::Sm},
      {'^', Category::Sk},
      {'_', Category::Pc},
      {'(', Category::Ps},
      {')', Category::Pe},
      {'-', Category::Pd},
      {0x007F, Category::Cc},
      {0x0085, Category::Cc},
      {0x00A0, Category::Zs},
      {0x00AB, Category::Pi},
      {0x00BB, Category::Pf},
      {0x00AD, Category::Cf},
      {0x00E9, Category::Ll},
      {0x01C5, Category::Lt},
      {0x02B0, Category::Lm},
      {0x0301, Category::Mn},
      {0x0903, Category::Mc},
      {0x20DD, Category::Me},
      {0x16EE, Category::Nl},
      {0x00B2, Category::No},
      {0x200B, Category::Cf},
      {0x2028, Category::Zl},
      {0x2029, Category::Zp},
      {0x3000, Category::Zs},
      {0x4E00, Category::Lo},
      {0x9FFF, Category::Lo},
      {0xAC00, Category::Lo},
      {0xD800, Category::Cs},
      {0xDFFF, Category::Cs},
      {0xE000, Category::Co},
      {0xFFFD, Category::So},
      {0xFFFE, Category::Cn},
      {0x0378, Category::Cn},
      {0x1F1E6, Category::So},
      {0x1F600, Category::So},
      {0x20000, Category::Lo},
      {0x2A6E0, Category::Cn},
      {0xE0001, Category::Cf},
      {0xE0100, Category::Mn},
      {0xF0000, Category::Co},
      {0x10FFFD, Category::Co},
      {0x10FFFF, Category::Cn},
      {0x110000, Category::Cn},
      // Added in Unicode 16.0: Garay digit zero and a symbol for legacy computing.
      {0x10D40, Category::Nd},
      {0x1CEB0, Category::So},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GeneralCategory(c.r), c.cat) << std::hex << "U+" << uint32_t(c.r);
  }
}

// U+3FFFD and U+3FFFE sit side by side with W and N, and U+40000 reads N. So the wide default for
// unassigned points covers only part of those planes.
TEST(EastAsianWidth, Table) {
  const std::pair<char32_t, EastAsian> cases[] = {
      {'a', EastAsian::Na},
      {0x0000, EastAsian::N},
      {0x00A1, EastAsian::A},
      {0x00E9, EastAsian::A},
      {0x00E8, EastAsian::A},
      {0x00E7, EastAsian::N},
      {0x0301, EastAsian::A},
      {0x1100, EastAsian::W},
      {0x3000, EastAsian::F},
      {0x4E00, EastAsian::W},
      {0xFF01, EastAsian::F},
      {0xFF61, EastAsian::H},
      {0x20A9, EastAsian::H},
      {0x1F600, EastAsian::W},
      {0x1F1E6, EastAsian::N},
      {0xE000, EastAsian::A},
      {0x0378, EastAsian::N},
      // Unassigned code points in the ideograph ranges default to W.
      {0x2A6E0, EastAsian::W},
      {0x3FFFD, EastAsian::W},
      {0x3FFFE, EastAsian::N},
      {0xFA6E, EastAsian::W},
      {0x40000, EastAsian::N},
      {0x110000, EastAsian::N},
  };
  for (const auto& [r, w] : cases) {
    EXPECT_EQ(EastAsianWidth(r), w) << std::hex << "U+" << uint32_t(r);
  }
}

// The four predicates disagree here on purpose. Tab and U+0085 are white space but Cc. U+2028 is
// white space but Zl, so it is neither printable nor graphic. U+00A0, U+1680 and U+3000 are
// graphic but not printable. U+200B is Cf, so no predicate accepts it.
TEST(Properties, Table) {
  struct Case {
    char32_t r;
    bool space, symbol, print, graphic;
  };
  const Case cases[] = {
      {' ', true, false, true, true},       {'\t', true, false, false, false},    {'a', false, false, true, true},
      {'+', false, true, true, true},       {0x0085, true, false, false, false},  {0x00A0, true, false, false, true},
      {0x1680, true, false, false, true},   {0x200B, false, false, false, false}, {0x2028, true, false, false, false},
      {0x3000, true, false, false, true},   {0x0301, false, false, true, true},   {0x1F600, false, true, true, true},
      {0xE000, false, false, false, false}, {0xD800, false, false, false, false}, {0x0378, false, false, false, false},
      {0x7F, false, false, false, false},   {0x1CEB0, false, true, true, true},   {0x10D40, false, false, true, true},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels all four expectations with the code point, so each check needs no
    // message of its own.
    SCOPED_TRACE(testing::Message() << std::hex << "U+" << uint32_t(c.r));
    EXPECT_EQ(IsWhiteSpace(c.r), c.space);
    EXPECT_EQ(IsSymbol(c.r), c.symbol);
    EXPECT_EQ(IsPrint(c.r), c.print);
    EXPECT_EQ(IsGraphic(c.r), c.graphic);
  }
}

}  // namespace
}  // namespace vormel::unicode
