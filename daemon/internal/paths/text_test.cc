/*
 * Tests white-space trimming, field splitting and integer parsing. It also runs LineScanner on
 * temporary files, comparing the plain and the regular-file scanner on contents sized around the
 * 8192-byte read chunk and the 64 KiB line limit.
 */
#include "daemon/internal/paths/text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vormel::paths {
namespace {

TEST(Text, TrimAndFields) {
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  // Checks a two-byte (U+00A0) and a three-byte (U+3000) space.
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");      // U+00A0, U+3000
  EXPECT_EQ(TrimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is no white space
  // The em space U+2003 separates fields like ASCII white space does.
  auto f = Fields("  default\t\tper_minute \xe2\x80\x83 10 ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "default");
  EXPECT_EQ(f[1], "per_minute");
  EXPECT_EQ(f[2], "10");
  EXPECT_TRUE(Fields(" \t ").empty());
}

TEST(Text, Integers) {
  EXPECT_EQ(ParseInt("+501"), 501);
  EXPECT_EQ(ParseInt("-3"), -3);
  EXPECT_EQ(ParseInt("-9223372036854775808"), INT64_MIN);
  // One more than INT64_MAX.
  EXPECT_FALSE(ParseInt("9223372036854775808"));
  EXPECT_FALSE(ParseInt(""));
  EXPECT_FALSE(ParseInt("+"));
  EXPECT_FALSE(ParseInt("1 2"));
  bool above = false;
  // Leading zeros are accepted.
  EXPECT_EQ(ParseWhole("0501", 2147483647, &above), 501);
  EXPECT_FALSE(ParseWhole("100001", 100000, &above));
  EXPECT_TRUE(above);
  // Far beyond int64 the result is still "above", not a parse failure, because accumulation stops
  // at max.
  EXPECT_FALSE(ParseWhole("99999999999999999999999", 100000, &above));
  EXPECT_TRUE(above);
  // A sign is not a digit, so above stays false.
  EXPECT_FALSE(ParseWhole("+1", 100000, &above));
  EXPECT_FALSE(above);
}

// Writes content to a fresh temporary file, rewinds it, scans every line, then removes the file.
std::vector<std::string> ScanAll(const std::string& content, errors::Error* err, bool regular = false) {
  char path[] = "/tmp/vormel-scan-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
  lseek(fd, 0, SEEK_SET);
  LineScanner scan = regular ? LineScanner(fd, path, LineScanner::RegularFile{}) : LineScanner(fd, path);
  std::vector<std::string> lines;
  std::string line;
  while (scan.Next(line)) lines.push_back(line);
  *err = scan.Err();
  close(fd);
  unlink(path);
  return lines;
}

TEST(LineScanner, LinesAndLimit) {
  errors::Error err;
  // "a\r" loses its "\r", the blank line is kept, and the final "last" counts even without a
  // newline.
  auto lines = ScanAll("a\r\n\nb\rc\nlast", &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", "b\rc", "last"}));

  lines = ScanAll(std::string(65535, 'x') + "\nok\n", &err);
  EXPECT_FALSE(err);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 65535u);

  // The line before the overlong one is returned, and nothing after it is read.
  lines = ScanAll("first\n" + std::string(65536, 'x') + "\nnever\n", &err);
  EXPECT_TRUE(errors::Is(err, ErrLineTooLong));
  EXPECT_EQ(lines, (std::vector<std::string>{"first"}));
}

// A scanner told that its file is regular takes a short read as the end:
// a read that fills its chunk exactly, or a line across chunks, must still
// go on to the rest of the file.
TEST(LineScanner, ARegularFileReadsWholeAcrossChunks) {
  struct Case {
    std::string name;
    std::string content;
  };
  std::string row(99, 'r');
  row += '\n';
  std::vector<Case> cases = {
      {"empty", ""},
      {"one short line", "default 64\n"},
      {"no final newline", "501 1\n502 2"},
      {"exactly one chunk", std::string(8191, 'a') + "\n"},
      {"one chunk and a byte", std::string(8192, 'b') + "\n"},
      {"two chunks exactly", std::string(8191, 'c') + "\n" + std::string(8191, 'd') + "\n"},
      {"many rows across chunks",
       [&] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += row;
         return s + "tail";
       }()},
      {"a long line at the limit", std::string(65535, 'x') + "\nok\n"},
  };
  for (const auto& c : cases) {
    errors::Error plain_err, regular_err;
    auto plain = ScanAll(c.content, &plain_err);
    auto regular = ScanAll(c.content, &regular_err, true);
    EXPECT_FALSE(plain_err) << c.name;
    EXPECT_FALSE(regular_err) << c.name;
    // The regular scanner must return exactly what the plain scanner returns.
    EXPECT_EQ(regular, plain) << c.name;
    std::string joined;
    for (const auto& l : regular) joined += l + "\n";
    // Comparing lengths, with a final newline added where the content lacked one, checks that no
    // byte was lost across chunk boundaries.
    std::string want = c.content;
    if (!want.empty() && want.back() != '\n') want += '\n';
    EXPECT_EQ(joined.size(), want.size()) << c.name;
  }
  // A line of the limit still fails, told regular or not.
  errors::Error err;
  // Without a newline the 65536-byte line still reaches the limit in regular mode.
  auto lines = ScanAll("first\n" + std::string(65536, 'x'), &err, true);
  EXPECT_TRUE(errors::Is(err, ErrLineTooLong));
  EXPECT_EQ(lines, (std::vector<std::string>{"first"}));
}

}  // namespace
}  // namespace vormel::paths
