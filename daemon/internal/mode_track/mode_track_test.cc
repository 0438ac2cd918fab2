/*
 * Checks the tracker against a table of chunk sequences, each fed to a fresh Tracker. Every case
 * compares depth, recorded params, mouse state and both preambles, and checks that healing on the
 * alternate screen emits nothing. A second test shows that pushes beyond 64 are counted but not
 * recorded.
 */
#include "daemon/internal/mode_track/mode_track.h"

#include <gtest/gtest.h>

namespace vormel::mode_track {
namespace {

TEST(Tracker, Cases) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    // depth is KittyDepth after all chunks. For example, "push 1 and 3, pop one" ends at depth 1
    // with params {"1"}, and a pop of 5 against depth 2 ends at 0.
    int depth;
    std::vector<std::string> params;
    bool mouse;
    std::string heal;  // outside the alternate screen
    std::string restore;
  } cases[] = {
      {"push 1 and 3, pop one", {"\x1b[>1u\x1b[>3u\x1b[<u"}, 1, {"1"}, false, "\x1b[<9999u", "\x1b[>1u"},
      {"pop past the depth empties", {"\x1b[>1u\x1b[>3u\x1b[<5u"}, 0, {}, false, "", ""},
      {"set replaces the top", {"\x1b[>1u\x1b[=7u"}, 1, {"7"}, false, "\x1b[<9999u", "\x1b[>7u"},
      {"set with a mode part is no kitty sequence", {"\x1b[>1u\x1b[=7;2u"}, 1, {"1"}, false, "\x1b[<9999u", "\x1b[>1u"},
      {"mouse mode split across chunks",
       {"ab\x1b[?100", "0h"},
       0,
       {},
       true,
       "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l",
       "\x1b[?1000h"},
      {"two modes in one",
       {"\x1b[?1000;1006h"},
       0,
       {},
       true,
       "\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l",
       "\x1b[?1000h\x1b[?1006h"},
      {"1006 alone is no mouse", {"\x1b[?1006h"}, 0, {}, false, "", "\x1b[?1006h"},
      {"alternate screen ignored", {"\x1b[?1049h"}, 0, {}, false, "", ""},
      {"paste, cursor keys, then reset", {"\x1b[?2004h\x1b[?1h", "\x1b[?1l"}, 0, {}, false, "", "\x1b[?2004h"},
      {"ESC at the very end carried over", {"x\x1b", "[>2u"}, 1, {"2"}, false, "\x1b[<9999u", "\x1b[>2u"},
      {"overlong tail dropped", {"\x1b[?" + std::string(100, '1'), "000h"}, 0, {}, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t;
    for (const auto& ch : c.chunks) t.Feed(ch);
    EXPECT_EQ(t.KittyDepth(), c.depth);
    EXPECT_EQ(t.KittyParams(), c.params);
    EXPECT_EQ(t.MouseOn(), c.mouse);
    EXPECT_EQ(t.HealPreamble(false), c.heal);
    // On the alternate screen healing must emit nothing, whatever the case recorded.
    EXPECT_EQ(t.HealPreamble(true), "");
    EXPECT_EQ(t.RestorePreamble(), c.restore);
  }
}

TEST(Tracker, PushRecordIsBounded) {
  Tracker t;
  std::string s;
  // 65 pushes of flag 1: the depth counts all 65, but only 64 params are kept, and only those 64
  // are restored.
  for (int i = 0; i < 65; ++i) s += "\x1b[>1u";
  t.Feed(s);
  EXPECT_EQ(t.KittyDepth(), 65);
  EXPECT_EQ(t.KittyParams().size(), 64u);
  std::string want;
  for (int i = 0; i < 64; ++i) want += "\x1b[>1u";
  EXPECT_EQ(t.RestorePreamble(), want);
}

}  // namespace
}  // namespace vormel::mode_track
