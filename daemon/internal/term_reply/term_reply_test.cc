/*
 * Table tests of the reply synthesis. They check which DA forms get kDA1 or kDA2, which OSC colour
 * queries get answered and how, and the bounds of IsSafeColorSpec.
 */
#include "daemon/internal/term_reply/term_reply.h"

#include <gtest/gtest.h>

namespace vormel::term_reply {
namespace {

TEST(Synthesize, DeviceAttributes) {
  const std::string da1(kDA1), da2(kDA2);
  struct Case {
    const char* name;
    std::string chunk;
    std::string want;
  } cases[] = {
      {"DA1", "\x1b[c", da1},
      {"DA1 with 0", "x\x1b[0cy", da1},
      {"DA2", "\x1b[>c", da2},
      {"DA2 with 0", "\x1b[>0c", da2},
      {"DA2 with 1", "\x1b[>1c", ""},
      {"tertiary", "\x1b[=c", ""},
      {"other parameter", "\x1b[1c", ""},
      {"two queries", "\x1b[c..\x1b[c", da1 + da1},
      {"cut at the end", "\x1b[", ""},
      {"other sequences", "\x1b[2J\x1b[H", ""},
  };
  // "DA2 with 1", "tertiary" and "other parameter" all end in 'c', yet only the exact DA parameter
  // forms are answered.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Synthesize(c.chunk), c.want);
  }
}

TEST(SynthesizeColors, Queries) {
  // Cursor is left empty so that the OSC 12 case shows an unset colour is never answered.
  Colors colors{.FG = "#ffffff", .BG = "rgb:00/00/00", .Cursor = ""};
  struct Case {
    const char* name;
    std::string chunk;
    Colors colors;
    std::string want;
  } cases[] = {
      {"background with BEL", "\x1b]11;?\x07", colors, "\x1b]11;rgb:00/00/00\x07"},
      {"background with ST", "\x1b]11;?\x1b\\", colors, "\x1b]11;rgb:00/00/00\x07"},
      {"code written 0011", "\x1b]0011;?\x07", colors, ""},
      {"palette query", "\x1b]4;1;?\x07", colors, ""},
      {"cursor not configured", "\x1b]12;?\x07", colors, ""},
      {"both in one chunk", "\x1b]10;?\x07\x1b]11;?\x07", colors, "\x1b]10;#ffffff\x07\x1b]11;rgb:00/00/00\x07"},
      {"unsafe colour with a space", "\x1b]10;?\x07", Colors{.FG = "red blue"}, ""},
      {"unsafe colour with a semicolon", "\x1b]10;?\x07", Colors{.FG = "a;b"}, ""},
      {"nothing configured", "\x1b]10;?\x07\x1b]11;?\x07", Colors{}, ""},
      {"ESC not followed by backslash", "\x1b]11;?\x1bx", colors, ""},
      {"unterminated", "\x1b]11;?", colors, ""},
      {"set, not query", "\x1b]11;#000\x07", colors, ""},
  };
  // Queries ended by ESC without a backslash, or not terminated at all, get no reply. An ESC
  // backslash query is still answered with BEL. A set with a value rather than "?" is ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SynthesizeColors(c.chunk, c.colors), c.want);
  }
}

TEST(IsSafeColorSpec, Bounds) {
  // 64 bytes is the inclusive upper bound. 65 bytes, the empty string and escape bytes all fail.
  EXPECT_TRUE(IsSafeColorSpec(std::string(64, 'a')));
  EXPECT_FALSE(IsSafeColorSpec(std::string(65, 'a')));
  EXPECT_FALSE(IsSafeColorSpec(""));
  EXPECT_FALSE(IsSafeColorSpec("\x1b]"));
}

}  // namespace
}  // namespace vormel::term_reply
