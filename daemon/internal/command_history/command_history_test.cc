/*
 * Tests the history store against real files in a temporary directory. They cover how Append
 * normalises and refuses lines, the 100-line cap, the file mode, the cut at a corrupt oversized
 * line, and the JSON budget of Snapshot.
 */
#include "daemon/internal/command_history/command_history.h"

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::command_history {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// Each case starts from a fresh directory and lists the Append calls and the exact file text
// expected afterwards.
TEST(CommandHistory, AppendNormalises) {
  struct Case {
    const char* name;
    std::vector<std::string> appends;
    std::string want_file;
  } cases[] = {
      {"trailing newlines dropped", {"ls -l\n\n"}, "ls -l\n"},
      {"inner newline becomes a space", {"echo a\necho b"}, "echo a echo b\n"},
      {"blank lines store nothing", {"   ", "\n", "", "\t"}, "<unreadable>"},
      {"oldest first", {"one", "two"}, "one\ntwo\n"},
      {"exactly the limit is kept", {std::string(MaxLineBytes, 'a')}, std::string(MaxLineBytes, 'a') + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store s(tmp.Join("command_history"));
    // Blank input must also succeed, because Append returns Ok without writing.
    for (const auto& a : c.appends) ASSERT_TRUE(s.Append(a));
    EXPECT_EQ(ReadText(s.path()), c.want_file);
  }
}

// The failure comes before the lock and the read, so the refused line never reaches the file.
TEST(CommandHistory, LineOverTheLimitIsRefused) {
  TempDir tmp;
  Store s(tmp.Join("command_history"));
  auto st = s.Append(std::string(MaxLineBytes + 1, 'a'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "command_history: line exceeds MaxLineBytes");
}

TEST(CommandHistory, KeepsTheNewestHundred) {
  TempDir tmp;
  Store s(tmp.Join("command_history"));
  // 101 appends, "cmd 0" through "cmd 100", so only "cmd 0" falls outside the cap.
  for (int i = 0; i <= 100; ++i) ASSERT_TRUE(s.Append("cmd " + std::to_string(i)));
  auto lines = s.Snapshot();
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 100u);
  EXPECT_EQ(lines->front(), "cmd 1");
  EXPECT_EQ(lines->back(), "cmd 100");
  EXPECT_EQ(testsupport::PermBits(s.path()), 0600);
}

TEST(CommandHistory, OversizedStoredLineEndsTheReading) {
  TempDir tmp;
  Store s(tmp.Join("command_history"));
  // The 2 MiB middle line exceeds the 1 MiB stored-line limit. "first\r\n" loses its '\r', and
  // "lost" comes after the cut.
  WriteText(s.path(), "first\r\n" + std::string(2 << 20, 'x') + "\nlost\n");
  log::Capture cap;
  auto lines = s.Snapshot();
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, std::vector<std::string>{"first"});
  EXPECT_NE(cap.Text().find("command_history: oversized line dropped as corrupt; history after it is lost"),
            std::string::npos);
  // The rewrite keeps only what was read, so the corrupt line and "lost" leave the file for good.
  ASSERT_TRUE(s.Append("new"));
  EXPECT_EQ(ReadText(s.path()), "first\nnew\n");
}

TEST(CommandHistory, SnapshotKeepsTheNewestThatFitTheBudget) {
  TempDir tmp;
  Store s(tmp.Join("command_history"));
  // 100 lines of 64 KiB of quotes: each costs twice its size as JSON, so
  // only the newest 63 fit 8 MiB.
  std::string text;
  // Each line is a digit and 65535 quotes. Encoded, that is 1 + 131070 + 2 = 131073 bytes, plus 1
  // as separator. 63 of them plus the brackets come to 8257664 bytes, and 64 would reach 8388738,
  // over 8388608.
  for (int i = 0; i < 100; ++i) text += std::to_string(i % 10) + std::string(MaxLineBytes - 1, '"') + "\n";
  WriteText(s.path(), text);
  auto lines = s.Snapshot();
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 63u);
  EXPECT_EQ(lines->back()[0], '9');
  EXPECT_EQ(lines->front()[0], '7');  // line 37
}

}  // namespace
}  // namespace vormel::command_history
