/*
 * Table tests for ParseReport, IsNotifyRef, Report::NotifyErr and CleanTitle. Refusals checks
 * which payloads fail and with which of the two errors, with lengths set at the exact edge of each
 * limit. Fields compares whole Report values through the defaulted operator==, so any field that
 * is set by surprise fails its case. The Unicode-table test skips itself when the symbol table
 * does not classify its first glyph.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/notify/notify.h"
#include "core/program_status/program_status.h"
#include "core/unicode/unicode.h"

namespace vormel::program_status {
namespace {

using namespace std::string_literals;

// base64 of s in the standard alphabet with padding.
std::string B64(std::string_view s) {
  // A local encoder, so text fields can be built from plain bytes. It always pads, and padded text
  // has a length that is a multiple of 4, which is what DecodeText expects for padded input.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each full group of three bytes becomes four characters, high six bits first (shifts 18, 12, 6,
  // 0).
  for (; i + 3 <= s.size(); i += 3) {
    const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    for (int k = 18; k >= 0; k -= 6) out.push_back(kAlphabet[(v >> k) & 63]);
  }
  // Leftover bytes: one gives two characters plus "==", two give three characters plus "=".
  if (s.size() - i == 1) {
    const unsigned v = (unsigned char)s[i] << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (s.size() - i == 2) {
    const unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

TEST(ParseReport, Refusals) {
  struct Case {
    std::string payload;
    // nullptr means the payload must parse.
    const errors::Error* want;
  };
  const errors::Error* ign = &ErrReportIgnored;
  const errors::Error* rej = &ErrReportRejected;
  // "state=done;" is 11 bytes, so the x runs make payloads of exactly 4088 (accepted) and 4089
  // (rejected); a lone run of x has no "=" and adds no pair. Other pairs sit on their limits the
  // same way: 16- and 17-byte keys, 8 and 9 id segments, 2048 and 2049 decoded msg bytes, 193
  // title bytes, 33-byte segments and apps.
  const std::vector<Case> cases = {
      {"", ign},
      {"app=x", ign},
      {"state=", ign},
      {"state=sleeping", ign},
      {"state=Working", ign},
      {"state=bad!;notify=done", ign},  // a bad state does not become notification-only
      {"notify=done;state=bad!", ign},
      {"state=done;" + std::string(4088 - 11, 'x'), nullptr},
      {"state=done;" + std::string(4089 - 11, 'x'), rej},
      {"state=done;abcdefghijklmnopq=1", rej},  // 17-byte key, wherever it stands
      {"abcdefghijklmnopq=1;state=done", rej},
      {"state=done;abcdefghijklmnop=1", nullptr},
      {"state=done;id=" + std::string(129, 'a'), rej},
      {"state=done;id=a/b/c/d/e/f/g/h/i", rej},
      {"state=done;id=a/b/c/d/e/f/g/h", nullptr},
      {"state=done;id=a/" + std::string(33, 'b'), rej},
      {"state=done;id=a//b", ign},
      {"state=done;id=a/", ign},
      {"state=done;id=a,b/" + std::string(33, 'b'), ign},  // first failing segment decides
      {"state=done;app=" + std::string(33, 'a'), rej},
      {"state=done;msg=CQ==", rej},  // a tab
      {"state=done;msg=" + B64("\x7f"), rej},
      {"state=done;msg=" + B64("\xc2\x85"), rej},  // U+0085
      {"state=done;msg=" + B64("\xff"), rej},
      {"state=done;msg=" + B64(std::string(2049, 'a')), rej},
      {"state=done;msg=" + B64(std::string(2048, 'a')), nullptr},
      {"state=done;title=" + B64(std::string(193, 'a')), rej},
      {"state=done;msg=aGk", nullptr},  // unpadded
      {"state=done;msg=aGl=", rej},     // nonzero trailing bits
      {"state=done;msg=aG=", rej},      // "=" without the length for padding
      {"state=done;msg=a", rej},
      {"state=done;msg=aGk=aGk=", rej},  // padding inside
  };
  // Messages cut the payload to 80 bytes, since some payloads run to thousands.
  for (const Case& c : cases) {
    errors::Result<Report> r = ParseReport(c.payload);
    if (c.want == nullptr) {
      // gtest evaluates the streamed message only on failure, so r.error() is called only when
      // there is no value.
      EXPECT_TRUE(r.has_value()) << c.payload.substr(0, 80) << ": " << r.error().Text();
    } else {
      // ASSERT returns on an unexpected success, so r.error() below is never reached with a value.
      ASSERT_FALSE(r.has_value()) << c.payload.substr(0, 80);
      EXPECT_TRUE(errors::Is(r.error(), *c.want)) << c.payload.substr(0, 80) << ": " << r.error().Text();
    }
  }
}

TEST(ParseReport, Fields) {
  struct Case {
    std::string payload;
    Report want;
  };
  // Designated initializers leave the other fields at their defaults. The cases show spaces
  // trimmed around keys and values, odd keys yielding nothing, later states winning unless bad,
  // kind kept only with blocked, progress only for working or blocked, and raw notify values cut
  // to 64 and 160 bytes.
  const std::vector<Case> cases = {
      {"?", {.IsQuery = true}},
      {"?;state=done", {.State = "done"}},
      {"state=working;app=demo;msg=aGk=", {.State = "working", .App = "demo", .Msg = "hi"}},
      {" state = idle ; app=a/b ", {.State = "idle"}},  // app with "/" dropped
      {"state=done;App=x;ap1=y;=z;noeq", {.State = "done"}},
      {"state=done;state=error", {.State = "error"}},
      {"state=done;state=bad!", {.State = "done"}},
      {"state=bad!;state=done", {.State = "done"}},
      {"state=blocked;kind=auth", {.State = "blocked", .Kind = "auth"}},
      {"state=blocked;kind=other", {.State = "blocked"}},
      {"state=working;kind=question", {.State = "working"}},
      {"state=idle;progress=50", {.State = "idle"}},
      {"state=working;progress=101", {.State = "working"}},
      {"state=working;progress=007", {.State = "working", .Progress = 7}},
      {"state=blocked;progress=100", {.State = "blocked", .Progress = 100}},
      {"state=working;progress=0100", {.State = "working"}},
      {"state=working;progress=-1", {.State = "working"}},
      {"state=clear;id=build/step", {.State = "clear", .ID = "build/step"}},
      {"state=done;title=" + B64("caf\xc3\xa9"), {.State = "done", .Title = "caf\xc3\xa9"}},
      {"notify=done", {.HasNotify = true, .Code = "done"}},
      {"notify=done;ref=2026-01-02-proj", {.HasNotify = true, .Code = "done", .Ref = "2026-01-02-proj"}},
      {"state=done;notify=answered;ref=2026-01-02-my-proj/07-step-2",
       {.State = "done", .HasNotify = true, .Code = "answered", .Ref = "2026-01-02-my-proj/07-step-2"}},
      {"notify=nope!;ref=Bad Ref", {.HasNotify = true, .RawCode = "nope!", .RawRef = "Bad Ref"}},
      {"notify=" + std::string(70, 'x'), {.HasNotify = true, .RawCode = std::string(64, 'x')}},
      {"notify=done;ref=" + std::string(170, 'R'),
       {.HasNotify = true, .Code = "done", .RawRef = std::string(160, 'R')}},
      {"notify=done;ref=", {.HasNotify = true, .Code = "done"}},
      {"state=done;ref=junk", {.State = "done"}},  // ref only matters with notify
  };
  for (const Case& c : cases) {
    errors::Result<Report> r = ParseReport(c.payload);
    // ASSERT keeps *r from being read when parsing failed.
    ASSERT_TRUE(r.has_value()) << c.payload << ": " << r.error().Text();
    EXPECT_EQ(*r, c.want) << c.payload;
  }
}

TEST(IsNotifyRef, Pattern) {
  // Slugs of 80 and 64 bytes are accepted; the same slugs with one more byte are refused below.
  const std::string slug80(80, 'a'), slug64(64, 'b');
  for (const std::string& ok :
       {"2026-01-02-x"s, "2026-01-02-" + slug80, "2026-01-02-a-b/01-" + slug64, "0000-00-00-0"s})
    EXPECT_TRUE(IsNotifyRef(ok)) << ok;
  // Covers empty input, an empty slug, a one-digit month or step, upper case, a second step part,
  // a trailing newline and "_" in place of "-".
  for (const std::string& bad : {""s, "2026-01-02-"s, "2026-01-02-" + slug80 + "a", "2026-01-02-x/01-" + slug64 + "b",
                                 "2026-1-02-x"s, "2026-01-02-X"s, "2026-01-02-x/1-y"s, "2026-01-02-x/01-"s,
                                 "2026-01-02-x/01-y/02-z"s, "2026-01-02-x\n"s, "2026-01-02_x"s})
    EXPECT_FALSE(IsNotifyRef(bad)) << bad;
}

// A ref without notify gives no error, and an unknown code outranks a bad ref. The error texts are
// pinned as well.
TEST(Report, NotifyErr) {
  EXPECT_FALSE(ParseReport("state=done;ref=junk")->NotifyErr());
  EXPECT_FALSE(ParseReport("notify=done")->NotifyErr());
  EXPECT_TRUE(ParseReport("notify=nope")->NotifyErr().SameAs(notify::ErrInvalidCode));
  EXPECT_TRUE(ParseReport("notify=nope;ref=junk")->NotifyErr().SameAs(notify::ErrInvalidCode));
  EXPECT_TRUE(ParseReport("state=done;notify=done;ref=junk")->NotifyErr().SameAs(notify::ErrInvalidRef));
  EXPECT_EQ(notify::ErrInvalidCode.Text(), "notify: invalid code");
  EXPECT_EQ(notify::ErrInvalidRef.Text(), "notify: invalid ref");
}

TEST(CleanTitle, Cases) {
  struct Case {
    std::string title;
    int max;
    std::string want;
  };
  // ASCII symbols such as "~", "$", "+", "<=>", "^", "|" and "`" are skipped at the start, but
  // "*", "-", "#" and "." are Unicode punctuation and stay. ESC is dropped while the "[1m" after
  // it is kept. DEL and U+009D go, as do invalid bytes and a cut-off trailing sequence.
  const std::vector<Case> cases = {
      {"vim", 0, ""},
      {"vim", -3, ""},
      {"  build  ", 64, "build"},
      {"~/src", 64, "/src"},
      {"$ make", 64, "make"},
      {"+<=>^|`~x y", 64, "x y"},
      {"*draft", 64, "*draft"},
      {"-x", 64, "-x"},
      {"#1", 64, "#1"},
      {".hidden", 64, ".hidden"},
      {"a ~ b", 64, "a ~ b"},
      {"\x01\x1b[1mab\x7f"
       "c\xc2\x9d",
       64, "[1mabc"},
      {"\xff\xfeok\xe2\x82", 64, "ok"},
      {"abcdef", 3, "abc"},
      {"ab  cd", 4, "ab"},
      {"ab\xc3\xa9", 3, "ab"},  // no half characters
      {"\xe2\x9c\xb3", 1, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanTitle(c.title, c.max), c.want) << testing::PrintToString(c.title);
}

TEST(CleanTitle, LeadingGlyphsNeedUnicodeTables) {
  // These cases depend on the generated category tables, so they are skipped when IsSymbol does
  // not report U+280B as a symbol.
  if (!unicode::IsSymbol(U'\u280B')) GTEST_SKIP() << "Unicode tables not generated yet";
  EXPECT_EQ(CleanTitle("\u280B build", 64), "build");
  // The variation selector U+FE0F (Mn) and zero-width space U+200B (Cf) after the glyph are
  // skipped along with the spaces.
  EXPECT_EQ(CleanTitle("\u2733\uFE0F \u200B Claude Code", 64), "Claude Code");
  EXPECT_EQ(CleanTitle("\u0301\u20DDok", 64), "ok");      // Mn, Me
  // The glyph after "a" stays, since skipping ends at the first kept character.
  EXPECT_EQ(CleanTitle("a \u2733 b", 64), "a \u2733 b");  // after the first kept character
  EXPECT_EQ(CleanTitle("\u3000x\u3000", 64), "x");        // Unicode white space
  // Accented letters are letters, not symbols, and are kept at the start.
  EXPECT_EQ(CleanTitle("\u00E9t\u00E9", 64), "\u00E9t\u00E9");
}

}  // namespace
}  // namespace vormel::program_status
