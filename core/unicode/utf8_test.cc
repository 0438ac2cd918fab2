/*
 * Table tests for the UTF-8 functions, mostly pairing a byte string with the expected rune and
 * width. They fix the rule that invalid input decodes as U+FFFD of width 1. They also show how the
 * two repair functions differ on runs of bad bytes.
 */
#include "core/unicode/utf8.h"

#include <gtest/gtest.h>

namespace vormel::unicode {
namespace {

TEST(DecodeRune, Table) {
  struct Case {
    std::string_view in;
    char32_t rune;
    int size;
  };
  // "\xE4\xB8x" fails because 'x' lies outside the continuation range 0x80 to 0xBF, not because
  // the input ended.
  const Case cases[] = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xC3\xA9x", 0xE9, 2},
      {"\xE4\xB8\x80", 0x4E00, 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", 0xFFFD, 3},          // a real U+FFFD is width 3
      {"\x80", kRuneError, 1},              // lone continuation
      {"\xC0\x80", kRuneError, 1},          // overlong NUL
      {"\xC1\xBF", kRuneError, 1},          // overlong
      {"\xE0\x80\xAF", kRuneError, 1},      // overlong 3-byte
      {"\xF0\x80\x80\xAF", kRuneError, 1},  // overlong 4-byte
      {"\xED\xA0\x80", kRuneError, 1},      // surrogate D800
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xF4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", kRuneError, 1},
      {"\xE4\xB8", kRuneError, 1},  // truncated
      {"\xE4\xB8x", kRuneError, 1},
      {"\xFF", kRuneError, 1},
  };
  for (const auto& c : cases) {
    Decoded d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(d.size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(DecodeLastRune, Table) {
  EXPECT_EQ(DecodeLastRune("a\xC3\xA9").rune, 0xE9u);
  EXPECT_EQ(DecodeLastRune("a\xC3\xA9").size, 2);
  EXPECT_EQ(DecodeLastRune("\xF0\x9F\x98\x80").size, 4);
  // A lone continuation byte has nothing to step back over and decodes as one invalid byte. A lone
  // lead byte 0xC3 fails as truncated.
  EXPECT_EQ(DecodeLastRune("\xA9").size, 1);
  EXPECT_EQ(DecodeLastRune("\xA9").rune, kRuneError);
  EXPECT_EQ(DecodeLastRune("\xC3").rune, kRuneError);
  EXPECT_EQ(DecodeLastRune("").size, 0);
}

TEST(EncodeRune, RoundTripsAndReplacesInvalid) {
  // These runes sit at each width boundary and on both sides of the surrogate block, so RuneLen,
  // EncodeRune and DecodeRune must agree at every change of width.
  for (char32_t r :
       {U'\0', U'a', U'\x7f', U'\x80', U'\x7ff', U'\x800', U'\xd7ff', U'\xe000', U'\xfffd', U'\x10000', U'\x10ffff'}) {
    std::string s;
    int n = EncodeRune(s, r);
    EXPECT_EQ(n, RuneLen(r));
    EXPECT_EQ(static_cast<int>(s.size()), n);
    Decoded d = DecodeRune(s);
    EXPECT_EQ(d.rune, r);
    EXPECT_EQ(d.size, n);
  }
  // Invalid runes are written as the three bytes of U+FFFD, while RuneLen reports -1 for them.
  EXPECT_EQ(RuneString(0xD800), "\xEF\xBF\xBD");
  EXPECT_EQ(RuneString(0x110000), "\xEF\xBF\xBD");
  EXPECT_EQ(RuneLen(0xD800), -1);
  EXPECT_EQ(RuneLen(0x110000), -1);
}

TEST(ValidString, AndRuneCount) {
  EXPECT_TRUE(ValidString(""));
  EXPECT_TRUE(ValidString("plain ascii that is longer than eight bytes"));
  EXPECT_TRUE(ValidString("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(ValidString("abcdefghijklmnop\x80"));
  EXPECT_FALSE(ValidString("\xED\xA0\x80"));
  EXPECT_EQ(RuneCount("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(RuneCount("abcdefghij\xE4\xB8\x80"), 11u);
  // Each decode of a cut-off sequence consumes one byte, so its two bytes count as two runes.
  EXPECT_EQ(RuneCount("\xE4\xB8"), 2u);  // each invalid byte counts
  EXPECT_EQ(RuneCount(""), 0u);
}

TEST(Replace, EachByteVersusRuns) {
  struct Case {
    std::string_view in, each, runs;
  };
  // In the surrogate row, all three bytes fail one at a time. That gives three U+FFFD under
  // ReplaceInvalidBytes but a single "?" for the one run under ToValidUTF8.
  const Case cases[] = {
      {"ok", "ok", "ok"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"a\xFF\xFE"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b",
       "a?b"},
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD", "?"},
      {"\x80x\x80", "\xEF\xBF\xBDx\xEF\xBF\xBD", "?x?"},
      {"\xED\xA0\x80\xC3\xA9", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9", "?\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplaceInvalidBytes(c.in), c.each) << testing::PrintToString(c.in);
    EXPECT_EQ(ToValidUTF8(c.in, "?"), c.runs) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace vormel::unicode
