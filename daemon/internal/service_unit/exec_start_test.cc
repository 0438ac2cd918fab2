/*
 * Tests the ExecStart reader with tables of values against their words or exact error texts, a
 * reason read through a wrap chain, line selection and numbering over a sample unit, and the
 * white-space classes of IsSpaceAt. The last test renders random words with SysqEscape and through
 * a whole systemd unit, and requires the reader to give exactly those words back.
 */
#include "daemon/internal/service_unit/exec_start.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "daemon/internal/service_unit/render.h"

namespace vormel::service_unit {
namespace {

using Words = std::vector<std::string>;

TEST(SplitExecStart, Words) {
  struct Case {
    const char* name;
    std::string value;
    Words want;
  };
  // Bare words keep `%`, `$`, `\` and `"` as they are, and a leading `-` stays part of the word;
  // only quoted words are unescaped, and a multi-byte blank between words separates them like a
  // space.
  const Case cases[] = {
      {"empty", "", {}},
      {"blanks only", " \t ", {}},
      {"bare words", "/bin/vormeld serve --socket /s", {"/bin/vormeld", "serve", "--socket", "/s"}},
      {"quoted", R"("/a b/vormeld" "serve")", {"/a b/vormeld", "serve"}},
      {"escapes", R"("a\"b\\c" "50%% $$HOME")", {"a\"b\\c", "50% $HOME"}},
      {"empty quoted word", R"("" x)", {"", "x"}},
      {"bare word is literal", R"(a%b$c\d"e)", {"a%b$c\\d\"e"}},
      {"prefix stays in the word", R"(-"/bin/x")", {"-\"/bin/x\""}},
      {"unicode blank between words", "\"a\"\u00a0\"b\"\u3000c", {"a", "b", "c"}},
      {"multi-byte kept", "\"\u00e9t\u00e9\" \U0001F600", {"\u00e9t\u00e9", "\U0001F600"}},
      {"invalid byte is part of a word", "a\xff b", {"a\xff", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SplitExecStart(c.value);
    ASSERT_OK(got);
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SplitExecStart, Errors) {
  struct Case {
    const char* name;
    std::string value;
    const errors::Error* kind;
    std::string text;
  };
  // Each offset is where the problem starts: the opening quote, the backslash, the lone `%` or
  // `$`, or the byte after a closing quote. In the last case, parsing stops before the later
  // unterminated quote is seen.
  const Case cases[] = {
      {"text after closing quote", R"("/bin/x"y)", &ErrTextAfterQuote, "text after closing quote (byte 8)"},
      {"unterminated", R"(a "bc)", &ErrUnterminatedQuote, "unterminated quote (byte 2)"},
      {"escape of a letter", R"("a\nb")", &ErrUnsupportedEscape, "unsupported escape \\n (byte 2)"},
      {"escape of a multi-byte character", "\"\\\u00e9\"", &ErrUnsupportedEscape,
       "unsupported escape \\\u00e9 (byte 1)"},
      {"escape at end", R"("ab\)", &ErrUnsupportedEscape, "unsupported escape at end of line (byte 3)"},
      {"lone percent", R"(ok "50%")", &ErrUnescapedPercent, "unescaped % (byte 6)"},
      {"lone dollar", R"("$HOME")", &ErrUnescapedDollar, "unescaped $ (byte 1)"},
      {"dollar at the end", R"("a$)", &ErrUnescapedDollar, "unescaped $ (byte 2)"},
      {"first error wins", R"("a"b "c)", &ErrTextAfterQuote, "text after closing quote (byte 3)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SplitExecStart(c.value);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), *c.kind));
    EXPECT_EQ(got.error().Text(), c.text);
  }
}

TEST(ExecStartReason, ThroughTheWrapChain) {
  auto bad = SplitExecStart(R"("a\qb")");
  ASSERT_FALSE(bad);
  // The wrap adds an outer node, so ExecStartReason has to search the causes for the node that
  // wraps the kind; an error with no such node gives its own text.
  errors::Error wrapped = errors::Wrap("unit /etc/x line 3", bad.error());
  EXPECT_EQ(ExecStartReason(wrapped), "unsupported escape \\q");
  EXPECT_EQ(ExecStartReason(errors::New("plain")), "plain");
}

TEST(ExecStartLines, SelectionAndNumbers) {
  const std::string unit =
      "[Service]\n"
      "\n"
      "  ExecStart=\"/bin/a\" \"serve\"\n"
      "# ExecStart=\"/bin/commented\"\n"
      "Environment=X=ExecStart=y\n"
      "execstart=lower\n"
      "ExecStart=\n"
      "ExecStart=\"bad\n"
      "\tExecStart=/bin/b --socket /s\r\n";
  auto lines = ExecStartLines(unit);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].number, 3);
  EXPECT_EQ(lines[1].number, 7);
  EXPECT_EQ(lines[1].value, "");
  EXPECT_EQ(lines[3].number, 9);
  // The carriage return is gone, trimmed with the line.
  EXPECT_EQ(lines[3].value, "/bin/b --socket /s");

  auto argvs = ExecStartArgvs(unit);
  ASSERT_EQ(argvs.size(), 3u);
  EXPECT_EQ(argvs[0], (Words{"/bin/a", "serve"}));
  // An empty value splits to no words and still counts as a parsed line.
  EXPECT_EQ(argvs[1], Words{});
  EXPECT_EQ(argvs[2], (Words{"/bin/b", "--socket", "/s"}));
  auto problems = ExecStartProblems(unit);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].line, 8);
  EXPECT_EQ(ExecStartReason(problems[0].err), "unterminated quote");
}

TEST(ExecStartLines, FirstBadSecondGood) {
  // A failing first line must not stop the next one from being read.
  const std::string unit = "ExecStart=\"/bin/x\"y\nExecStart=\"/bin/y\" \"serve\"\n";
  auto argvs = ExecStartArgvs(unit);
  ASSERT_EQ(argvs.size(), 1u);
  EXPECT_EQ(argvs[0], (Words{"/bin/y", "serve"}));
  auto problems = ExecStartProblems(unit);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].line, 1);
  EXPECT_TRUE(errors::Is(problems[0].err, ErrTextAfterQuote));
}

TEST(IsSpaceAt, Classes) {
  EXPECT_TRUE(IsSpaceAt(" ", 0));
  EXPECT_TRUE(IsSpaceAt("\v", 0));
  EXPECT_TRUE(IsSpaceAt("x\u0085", 1));
  EXPECT_TRUE(IsSpaceAt("\u00a0", 0));
  EXPECT_TRUE(IsSpaceAt("\u2028", 0));
  EXPECT_FALSE(IsSpaceAt("\u00a0", 1));  // inside the character
  EXPECT_FALSE(IsSpaceAt("\x85", 0));    // the byte alone is not U+0085
  EXPECT_FALSE(IsSpaceAt("\u200b", 0));  // zero width space is not white space
  // An offset past the end gives false, not an error.
  EXPECT_FALSE(IsSpaceAt("a", 5));
}

// Words the renderer may be given, split back by the reader: every
// quoting rule in play, multi-byte text and Unicode blanks inside words.
TEST(SplitExecStart, InvertsTheRendererOnRandomWords) {
  // The pieces hold every byte the quoting treats specially, plus Unicode blanks, but no line feed
  // or carriage return; either would cut the rendered ExecStart line in two, since ExecStartLines
  // splits at each line feed.
  const std::vector<std::string> pieces = {"a",      "Z",          "/",      " ",  "\t",     "\"",     "\\",
                                           "%",      "$",          "%%",     "$$", "\u00e9", "\u00a0", "\u3000",
                                           "\u2028", "\U0001F600", "\u0085", "-",  "="};
  // A fixed seed keeps every run on the same inputs, so a failure repeats.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 2000; ++round) {
    Words words;
    // One to five words of zero to seven pieces each, so empty words are tried too.
    int n = 1 + int(rng() % 5);
    for (int w = 0; w < n; ++w) {
      std::string word;
      int len = int(rng() % 8);
      for (int k = 0; k < len; ++k) word += pieces[rng() % pieces.size()];
      words.push_back(word);
    }
    std::string value;
    for (const std::string& w : words) value += (value.empty() ? "" : " ") + SysqEscape(w);
    auto got = SplitExecStart(value);
    ASSERT_OK(got) << value;
    ASSERT_EQ(*got, words) << value;

    // The same words through a whole rendered unit.
    BootUnitConfig cfg{.Kind = "systemd", .VormeldPath = words[0], .Home = "/root", .RootScheme = true};
    // The first three words become the program and the two serve flag values. An empty word leaves
    // its flag out, so the expected list is built with ServeArgs rather than taken from words.
    if (words.size() > 1) cfg.RegisterSocket = words[1];
    if (words.size() > 2) cfg.Socket = words[2];
    auto unit = RenderBootUnit(cfg);
    ASSERT_OK(unit);
    auto argvs = ExecStartArgvs(*unit);
    ASSERT_EQ(argvs.size(), 1u);
    Words want{cfg.VormeldPath};
    for (const std::string& a : ServeArgs(cfg)) want.push_back(a);
    ASSERT_EQ(argvs[0], want) << *unit;
  }
}

}  // namespace
}  // namespace vormel::service_unit
