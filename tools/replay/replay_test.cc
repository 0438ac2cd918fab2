#include "tools/replay/replay.h"

#include <gtest/gtest.h>

namespace vormel::replay {
namespace {

TEST(Replay, ParsesSizesAndResizes) {
  EXPECT_EQ(ParseSize("80x24"), (std::pair<int, int>{80, 24}));
  EXPECT_FALSE(ParseSize("0x24"));
  EXPECT_FALSE(ParseSize("80"));
  EXPECT_FALSE(ParseSize("80x24x"));
  auto r = ParseResize("120:40x10");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->offset, 120u);
  EXPECT_EQ(r->cols, 40);
  EXPECT_EQ(r->rows, 10);
  EXPECT_FALSE(ParseResize("-1:40x10"));
  EXPECT_FALSE(ParseResize("40x10"));
}

TEST(Replay, ReportsRepaintPlainTextAndTranscript) {
  Options opt;
  opt.cols = 10;
  opt.rows = 2;
  opt.resizes = {{6, 5, 2}};
  std::string report = replay::Run(opt, "one\r\ntwo\r\nthree four\r\n");
  EXPECT_NE(report.find("== repaint (5x2) ==\n\\e[?1049l\\e[2J\\e[H"), std::string::npos) << report;
  EXPECT_NE(report.find("== plain text ==\n four\n"), std::string::npos) << report;
  // The first row of the wrapped line has left the screen; the flush hands
  // it over as a part of its own.
  EXPECT_NE(report.find("== transcript (3 lines) ==\n\\e[0mone\\e[0m\n\\e[0mtwo\\e[0m\n\\e[0mthree\\e[0m\n"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace vormel::replay
