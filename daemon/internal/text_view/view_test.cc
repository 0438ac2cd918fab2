#include "daemon/internal/text_view/view.h"

#include <gtest/gtest.h>

#include <string>

namespace vormel::text_view {
namespace {

TEST(View, DeltaHandsOutNewTextOnce) {
  View v(80, 24);
  v.Feed("a\r\nb");
  EXPECT_EQ(v.Delta(), "a\nb");
  EXPECT_EQ(v.Delta(), "");
  v.Feed("c");
  EXPECT_EQ(v.Delta(), "c");
}

TEST(View, RewrittenCurrentLineComesWholeOnceFinished) {
  View v(80, 24);
  v.Feed("abc");
  EXPECT_EQ(v.Delta(), "abc");
  v.Feed("\rxyz");
  EXPECT_EQ(v.Delta(), "");
  v.Feed("\r\n");
  EXPECT_EQ(v.Delta(), "\nxyz\n");
}

TEST(View, Tail) {
  struct Case {
    std::string feed;
    int n;
    std::string want;
  };
  Case cases[] = {
      {"a\r\nb\r\nc\r\nd", 2, "c\nd"},
      {"a\r\nb\r\nc\r\n", 2, "b\nc\n"},
      {"a\r\nb\r\nc\r\nd", -1, "a\nb\nc\nd"},
  };
  for (const Case& tc : cases) {
    View v(80, 24);
    v.Feed(tc.feed);
    EXPECT_EQ(v.Tail(tc.n), tc.want) << tc.feed;
    EXPECT_EQ(v.Delta(), "");
  }
}

TEST(View, NothingNewOnTheAlternateScreen) {
  View v(80, 24);
  v.Feed("x\r\n");
  EXPECT_EQ(v.Delta(), "x\n");
  v.Feed("\x1b[?1049hfull screen app\r\nmore");
  EXPECT_EQ(v.Delta(), "");
  v.Resize(60, 20);
  v.Feed("\x1b[?1049l");
  EXPECT_EQ(v.Delta(), "");
}

TEST(View, WideningAfterAWrappedLineHandsNothingOutAgain) {
  View v(10, 5);
  v.Feed("hello world");                  // wraps over two rows
  EXPECT_EQ(v.Delta(), "hello worl\nd");  // rows above the cursor count as finished
  v.Resize(40, 5);
  EXPECT_EQ(v.Delta(), "");
  v.Feed("!\r\n");
  EXPECT_EQ(v.Delta(), "!\n");
}

TEST(View, ScrolledLinesAreHandedOutInOrderAndTrimmed) {
  View v(20, 5);
  std::string want;
  std::string got;
  for (int i = 0; i < 600; i++) {
    v.Feed("line " + std::to_string(i) + "\r\n");
    want += "line " + std::to_string(i) + "\n";
    if (i % 7 == 0) got += v.Delta();
  }
  got += v.Delta();
  EXPECT_EQ(got, want);
}

TEST(View, TallerWindowTakesScrolledLineBack) {
  View v(20, 3);
  for (int i = 0; i < 6; i++) v.Feed("l" + std::to_string(i) + "\r\n");
  v.MarkEmitted();
  v.Resize(20, 6);  // scrolled lines come back onto the screen
  EXPECT_EQ(v.Delta(), "");
  v.Feed("next\r\n");
  EXPECT_EQ(v.Delta(), "next\n");
}

// A narrower, then taller window after lines were logged at the old width:
// the follower still hands out every line once, in order.
TEST(View, ResizesAfterLoggedLinesLoseNothing) {
  for (int cols : {12, 10}) {
    SCOPED_TRACE(cols);
    View v(24, 5);
    std::string all;
    std::string want;
    for (int i = 0; i < 30; i++) {
      std::string line = "line" + std::to_string(i) + "abcdefghij";
      v.Feed(line + "\r\n");
      want += line + "\n";
    }
    all += v.Delta();
    v.Resize(cols, 5);
    all += v.Delta();
    v.Resize(cols, 15);
    all += v.Delta();
    for (int i = 0; i < 15; i++) v.Feed("\r\n");
    all += v.Delta();
    // Trailing blank lines are output too; the text lines come once each.
    while (all.ends_with("\n\n")) all.pop_back();
    EXPECT_EQ(all, want);
  }
}

}  // namespace
}  // namespace vormel::text_view
