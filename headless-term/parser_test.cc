/*
 * Checks the parser through Recorder, which turns each handler call into a line of text, with
 * tables of inputs for UTF-8 decoding, control sequences, parameter limits and string caps. The
 * later tests run whole terminals: random and overlong input must keep cursor, scroll region and
 * scrollback within bounds, any split of the input must give the same calls, and coloured output
 * written in large chunks must leave the same cells and scrollback as byte-at-a-time writes
 * through pass-through middleware hooks.
 */
#include "headless-term/parser.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "headless-term/middleware.h"
#include "headless-term/terminal.h"

namespace vormel::headlessterm {
namespace {

// Records what the parser calls, as text.
struct Recorder final : ParserHandler {
  // All Print runs are appended to one string, so how the parser batches text never affects a
  // comparison.
  std::u32string printed;
  std::vector<std::string> events;
  void Print(std::span<const char32_t> run) override { printed.append(run.begin(), run.end()); }
  void Execute(std::uint8_t c) override { events.push_back("exec " + std::to_string(c)); }
  void EscDispatch(std::string_view inter, std::uint8_t final) override {
    events.push_back("esc " + std::string(inter) + char(final));
  }
  // Rebuilds the parameter text as it was written: ':' before sub-parameters, ';' otherwise, and
  // nothing for a missing value, so "\x1b[;5H" records as "csi ;5H". The parser reaches this
  // through the default PrintThenCsiDispatch.
  void CsiDispatch(const Params& p, std::uint8_t prefix, std::string_view inter, std::uint8_t final) override {
    std::string s = "csi ";
    if (prefix) s += char(prefix);
    for (int i = 0; i < p.count; i++) {
      if (i > 0) s += p.IsSub(i) ? ":" : ";";
      if (p.value[i] >= 0) s += std::to_string(p.value[i]);
    }
    s += std::string(inter) + char(final);
    events.push_back(s);
  }
  // Records length, overflow flag and terminator, and the data itself only below 40 bytes, so the
  // cap tests' multi-megabyte strings stay out of the messages.
  void OscDispatch(std::string_view data, std::string_view term, bool overflowed) override {
    events.push_back("osc " + std::to_string(data.size()) + (overflowed ? " over" : "") +
                     (term == "\a" ? " bel" : " st") + (data.size() < 40 ? " " + std::string(data) : ""));
  }
  // Records parameter count, final byte and data length; prefix and intermediates are not
  // recorded.
  void DcsDispatch(const Params& p, std::uint8_t, std::string_view, std::uint8_t final, std::string_view data,
                   bool overflowed) override {
    events.push_back("dcs " + std::to_string(p.count) + char(final) + " " + std::to_string(data.size()) +
                     (overflowed ? " over" : ""));
  }
  void StringDispatch(StringKind kind, std::string_view data, bool overflowed) override {
    events.push_back("str " + std::to_string(int(kind)) + " " + std::to_string(data.size()) +
                     (overflowed ? " over" : ""));
  }
};

// Each chunk is a separate Feed, so cases such as "split across writes" check that the pending
// UTF-8 state survives between calls. In "overlong three", E0 wants A0..BF next, so 80 fails and
// E0, 80 and AF each become U+FFFD.
TEST(Parser, UTF8) {
  struct {
    const char* name;
    std::vector<std::string> chunks;
    std::u32string want;
  } cases[] = {
      {"ascii", {"abc"}, U"abc"},
      {"two three four", {"\xc3\xa9\xe4\xb8\x80\xf0\x9f\x98\x80"}, U"\u00e9\u4e00\U0001F600"},
      {"split across writes", {"\xe4", "\xb8", "\x80z"}, U"\u4e00z"},
      {"stray continuation",
       {"a\x80"
        "b"},
       U"a\uFFFDb"},
      {"invalid lead bytes", {"\xc0\xc1\xf5\xff"}, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong", {"\xc0\xaf"}, U"\uFFFD\uFFFD"},
      {"overlong three", {"\xe0\x80\xaf"}, U"\uFFFD\uFFFD\uFFFD"},
      {"surrogate", {"\xed\xa0\x80"}, U"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", {"\xf4\x90\x80\x80"}, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"truncated then ascii",
       {"\xe4\xb8"
        "A"},
       U"\uFFFD"
       "A"},
      {"truncated then lead", {"\xe4\xc3\xa9"}, U"\uFFFD\u00e9"},
      {"truncated then escape", {"\xe4\xb8\x1b[mX"}, U"\uFFFDX"},
      {"C1 bytes are data",
       {"\xc2\x9b"
        "5A"},
       U"\u009b5A"},
  };
  for (const auto& c : cases) {
    Recorder r;
    Parser p(&r);
    for (const auto& chunk : c.chunks) p.Feed(chunk);
    EXPECT_EQ(r.printed, c.want) << c.name;
  }
}

// Each case lists every non-print event in order. In the CR case the control runs mid-sequence and
// digits continue, so "2" and "3" join into 23. The CAN inside the OSC abandons it with no event,
// and the trailing 'b' only prints.
TEST(Parser, Sequences) {
  struct {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"\x1b[m", {"csi m"}},
      {"\x1b[;5H", {"csi ;5H"}},
      {"\x1b[1;2;3m", {"csi 1;2;3m"}},
      {"\x1b[38:2::1:2:3m", {"csi 38:2::1:2:3m"}},
      {"\x1b[?1049h", {"csi ?1049h"}},
      {"\x1b[>4;2m", {"csi >4;2m"}},
      {"\x1b[5 q", {"csi 5 q"}},
      {"\x1b[99999999999C", {"csi 65535C"}},
      {"\x1b[1?h", {}},  // marker after a parameter: ignored
      {"\x1b[1;2\x0d"
       "3H",
       {"exec 13", "csi 1;23H"}},  // controls run inside a sequence
      {"\x1b(0", {"esc (0"}},
      {"\x1b#8", {"esc #8"}},
      {"\x1b"
       "7",
       {"esc 7"}},
      {"\x1b[1\x18"
       "A",
       {"exec 24"}},  // CAN cancels
      {"\x1b]0;hi\a", {"osc 4 bel 0;hi"}},
      {"\x1b]2;t\x1b\\", {"osc 3 st 2;t"}},
      {"\x1b]2;t\x1b[1m", {"osc 3 st 2;t", "csi 1m"}},  // ESC ends the string and starts anew
      {"\x1b]2;a\x18"
       "b",
       {}},
      {"\x1bP1;2q#0!5~\x1b\\", {"dcs 2q 5"}},
      {"\x1b_Gabc\x1b\\", {"str 2 4"}},
      {"\x1b^pm\x1b\\\x1bXsos\x1b\\", {"str 3 2", "str 4 3"}},
      {"\x1b]2;\xc3\xa9\a", {"osc 4 bel 2;\xc3\xa9"}},
      {"\x1b]2;x\x9c"
       "y\a",
       {"osc 5 bel 2;x\x9cy"}},  // 0x9C is UTF-8 data, not ST
  };
  for (const auto& c : cases) {
    Recorder r;
    Parser p(&r);
    p.Feed(c.in);
    EXPECT_EQ(r.events, c.want) << c.in;
  }
}

// A thousand parameters keep only Params::kMax values, so the record holds kMax - 1 separators.
TEST(Parser, ManyParametersAreBounded) {
  Recorder r;
  Parser p(&r);
  std::string s = "\x1b[";
  for (int i = 0; i < 1000; i++) s += "1;";
  s += "m";
  p.Feed(s);
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(std::count(r.events[0].begin(), r.events[0].end(), ';'), Params::kMax - 1);
}

// Each kind gets its cap plus 128 KiB in 64 KiB chunks. Exactly one event flagged "over", followed
// by "after" printed, shows that the terminator is still found after overflow and the parser
// returns to ground.
TEST(Parser, StringCaps) {
  struct {
    const char* name;
    std::string open;
    std::size_t cap;
    std::string prefix;
  } cases[] = {
      {"osc", "\x1b]2;", kMaxOSC, "osc "},
      {"apc", "\x1b_", kMaxAPC, "str 2 "},
      {"pm", "\x1b^", kMaxPM, "str 3 "},
      {"dcs", "\x1bPq", kMaxDCS, "dcs 0q "},
  };
  for (const auto& c : cases) {
    Recorder r;
    Parser p(&r);
    p.Feed(c.open);
    std::string chunk(1 << 16, 'x');
    for (std::size_t fed = 0; fed < c.cap + (1 << 17); fed += chunk.size()) p.Feed(chunk);
    p.Feed("\x1b\\after");
    ASSERT_EQ(r.events.size(), 1u) << c.name;
    // rfind with position 0 only matches at the start, so this is a prefix check.
    EXPECT_EQ(r.events[0].rfind(c.prefix, 0), 0u) << r.events[0];
    EXPECT_NE(r.events[0].find("over"), std::string::npos) << c.name;
    EXPECT_EQ(r.printed, U"after") << c.name;
  }
}

// At terminal level the overflowed OSC must not replace the title, and the text after its BEL must
// land at the start of row 0.
TEST(Parser, OverlongStringsAreDropped) {
  auto t = Terminal::New({WithSize(2, 10)});
  t->WriteString("\x1b]2;short\a");
  t->WriteString("\x1b]2;" + std::string(kMaxOSC + 10, 'x') + "\aok");
  EXPECT_EQ(t->Title(), "short");
  EXPECT_EQ(t->LineContent(0), "ok");

  struct Apc final : APCProvider {
    std::vector<std::string> got;
    void Receive(std::string_view d) override { got.emplace_back(d); }
  };
  auto apc = std::make_shared<Apc>();
  t->SetAPCProvider(apc);
  // Of the three APC strings, only "hello" is expected at the provider: neither the one starting
  // with G nor the one past kMaxAPC reaches it.
  t->WriteString("\x1b_hello\x1b\\\x1b_Gkitty\x1b\\\x1b_" + std::string(kMaxAPC + 1, 'y') + "\x1b\\");
  EXPECT_EQ(apc->got, std::vector<std::string>{"hello"});
}

// Random bytes, escape fragments and resizes never crash, hang or break the
// terminal's invariants.
TEST(Parser, RandomInput) {
  // A fixed seed makes any failure reproducible.
  std::mt19937 rng(20261215);
  static const char* fragments[] = {
      "\x1b[",
      "\x1b]",
      "\x1bP",
      "\x1b_",
      "\x1b^",
      "\x1bX",
      "\x1b\\",
      "\a",
      "\x1b[?1049h",
      "\x1b[?1049l",
      "\x1b[?6h",
      "\x1b[4h",
      "\x1b[?7l",
      "\x1b[3;20r",
      "\x1b[r",
      ";",
      ":",
      "38;2;",
      "\x1b"
      "c",
      "\x1b#8",
      "\x1b(0",
      "\xe4\xb8\x80",
      "\xf0\x9f\x98",
      "\r\n",
      "\x1b[99999999L",
      "\x1b[65535b",
      "\x1b[2J",
      "\x1b"
      "7",
      "\x1b"
      "8",
      "\x1bM",
      "\x1b[L",
      "\x1b[M",
      "\x1b[P",
      "\x1b[@",
      "\x1b[X",
      "\x1b[T",
      "\x1b[S",
      "\t",
      "\x1b[Z",
  };
  auto sb = std::make_shared<MemoryScrollback>(200);
  auto t = Terminal::New({WithSize(24, 80), WithScrollback(sb), WithReflow(true)});
  std::string chunk;
  for (int iter = 0; iter < 200; iter++) {
    chunk.clear();
    int n = int(rng() % 400);
    for (int i = 0; i < n; i++) {
      // About a quarter fragments, a quarter arbitrary bytes and half printable ASCII, so
      // sequences are often cut off or interleaved with text.
      switch (rng() % 4) {
        case 0: chunk += fragments[rng() % std::size(fragments)]; break;
        case 1: chunk.push_back(char(rng() % 256)); break;
        default: chunk.push_back(char(0x20 + rng() % 95)); break;
      }
    }
    t->Write(chunk);
    // About one iteration in fifty resizes to between 1x1 and 40x120.
    if (rng() % 50 == 0) t->Resize(int(1 + rng() % 40), int(1 + rng() % 120));
    auto [row, col] = t->CursorPos();
    ASSERT_GE(row, 0);
    ASSERT_LT(row, t->Rows());
    ASSERT_GE(col, 0);
    // The column may equal Cols(), one past the last cell; rows may not.
    ASSERT_LE(col, t->Cols());
    auto [top, bottom] = t->ScrollRegion();
    ASSERT_GE(top, 0);
    ASSERT_LT(top, bottom);
    ASSERT_LE(bottom, t->Rows());
    ASSERT_LE(sb->Len(), 200);
  }
  t->WriteString(
      "\x1b\\\x1b"
      "c\x1b[!p\x1b[0m\x1b(Bdone");
  EXPECT_EQ(t->LineContent(0), "done");
}

// Every split of the input gives the same calls: sequences cut at the end
// of a write (right after ESC, after ESC [, after a private marker, inside
// the parameters) continue in the next one.
TEST(Parser, SplitsGiveTheSameCalls) {
  // Prints join the events, merged, so a print before a sequence counts.
  struct Joined final : ParserHandler {
    std::vector<std::string> events;
    void add(std::string s, bool print) {
      if (print && !events.empty() && events.back().starts_with("print ")) {
        events.back() += s;
        return;
      }
      events.push_back((print ? "print " : "") + s);
    }
    Recorder r;
    void Print(std::span<const char32_t> run) override {
      std::string s;
      for (char32_t c : run) AppendUTF8(s, std::int32_t(c));
      add(s, true);
    }
    void Execute(std::uint8_t c) override { add("exec " + std::to_string(c), false); }
    void EscDispatch(std::string_view inter, std::uint8_t final) override {
      add("esc " + std::string(inter) + char(final), false);
    }
    void CsiDispatch(const Params& p, std::uint8_t prefix, std::string_view inter, std::uint8_t final) override {
      // The nested Recorder formats the sequence; clearing it first leaves exactly one event to
      // take.
      r.events.clear();
      r.CsiDispatch(p, prefix, inter, final);
      add(r.events[0] + " sub" + std::to_string(p.subMask), false);
    }
    void OscDispatch(std::string_view data, std::string_view term, bool overflowed) override {
      add("osc " + std::string(data) + (overflowed ? " over" : "") + (term == "\a" ? " bel" : " st"), false);
    }
    void DcsDispatch(const Params& p, std::uint8_t prefix, std::string_view inter, std::uint8_t final,
                     std::string_view data, bool overflowed) override {
      r.events.clear();
      r.DcsDispatch(p, prefix, inter, final, data, overflowed);
      add(r.events[0], false);
    }
    void StringDispatch(StringKind kind, std::string_view data, bool overflowed) override {
      add("str " + std::to_string(int(kind)) + " " + std::string(data) + (overflowed ? " over" : ""), false);
    }
  };
  // Forty parameters with every third followed by ':' exceed kMax, so dropped values and
  // sub-parameter bits past the limit are exercised.
  std::string many = "\x1b[";
  for (int i = 0; i < 40; i++) many += std::to_string(i) + (i % 3 == 0 ? ":" : ";");
  many += "m";
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"coloured text", "a\x1b[38;5;123mb\x1b[48;2;1;2;3mc\x1b[31;1md\x1b[0me\x1b[m"},
      {"private markers", "x\x1b[?1049hy\x1b[>4;2mz\x1b[=5c\x1b[<1u"},
      {"sub-parameters", "a\x1b[38:2::10:20:30mb\x1b[4:3;58:5:9m"},
      {"intermediates and marker after a parameter", "a\x1b[5 qb\x1b[1?hc\x1b[!pd"},
      {"saturating and missing parameters", "\x1b[99999999999;;7C\x1b[;5H"},
      {"more parameters than kept", many + "x"},
      {"controls inside", "a\x1b[1;\r2H\x1b[3\x18m\x1b[4\x1b[5m"},
      {"escapes and strings",
       "\x1b"
       "7a\x1b(0b\x1b]2;t\x1b\\c\x1bP1q#~\x1b\\\x1b_G\x1b\\"},
      {"UTF-8 around sequences", "\xe4\xb8\x80\x1b[1m\xf0\x9f\x98\x80\x1b[m\xe4\xb8"},
  };
  for (const auto& [name, in] : cases) {
    SCOPED_TRACE(name);
    Joined whole;
    Parser(&whole).Feed(in);
    // Every cut point from 1 to size - 1 is tried, which includes right after ESC, after ESC [,
    // after a marker and inside the digits.
    for (std::size_t cut = 1; cut < in.size(); cut++) {
      Joined split;
      Parser p(&split);
      p.Feed(std::string_view(in).substr(0, cut));
      p.Feed(std::string_view(in).substr(cut));
      ASSERT_EQ(split.events, whole.events) << "cut at " << cut;
    }
    Joined bytes;
    Parser p(&bytes);
    // One byte per Feed covers every cut at once.
    for (char c : in) p.Feed(std::string_view(&c, 1));
    EXPECT_EQ(bytes.events, whole.events);
  }
}

// The emulator's shortcuts for coloured output (text and attributes under
// one lock, text written straight into the row) leave the screen and the
// scrollback exactly as the general path does: with pass-through hooks
// every character and attribute goes one by one through the hooks.
TEST(Parser, ColouredOutputMatchesTheGeneralPath) {
  std::mt19937 rng(7);
  auto program = [&](int cols) {
    std::string s;
    for (int line = 0; line < 60; line++) {
      // Lines of up to twice the width, so many wrap and some scroll into the scrollback.
      int n = int(rng() % std::uint32_t(2 * cols));
      for (int c = 0; c < n; c++) {
        switch (rng() % 8) {
          case 0: s += fmt::format("\x1b[38;5;{}m", rng() % 256); break;
          case 1: s += fmt::format("\x1b[48;2;{};{};{}m", rng() % 256, rng() % 256, rng() % 256); break;
          case 2: s += fmt::format("\x1b[{};{}m", 30 + rng() % 8, 1 + rng() % 9); break;
          case 3: s += "\x1b[0m"; break;
          case 4: s += fmt::format("\x1b[{}:{}m", 4, rng() % 6); break;
          case 5: s += "\xe4\xb8\x80"; break;
          // OSC 8 hyperlinks, opened with a URI or closed with an empty one, attach a link to the
          // cells written next.
          case 6: s += rng() % 2 ? "\x1b]8;;http://x/\x1b\\" : "\x1b]8;;\x1b\\"; break;
          default: break;
        }
        s.push_back(char('A' + rng() % 26));
      }
      // Switching autowrap (?7) and insert mode (4) across lines sends both terminals through
      // those modes.
      s += rng() % 5 == 0 ? "\x1b[?7l" : rng() % 5 == 0 ? "\x1b[?7h" : "";
      s += rng() % 9 == 0 ? "\x1b[4h" : rng() % 9 == 0 ? "\x1b[4l" : "";
      s += "\r\n";
    }
    return s;
  };
  Middleware hooks;
  hooks.Input = [](std::int32_t cp, const std::function<void(std::int32_t)>& next) { next(cp); };
  hooks.SetTerminalCharAttribute = [](Attribute a, const std::function<void(Attribute)>& next) { next(a); };
  for (auto [rows, cols] : {std::pair{24, 80}, std::pair{50, 200}, std::pair{3, 7}}) {
    SCOPED_TRACE(fmt::format("{}x{}", cols, rows));
    const std::string in = program(cols);
    auto fastSb = std::make_shared<MemoryScrollback>(500);
    auto slowSb = std::make_shared<MemoryScrollback>(500);
    auto fast = Terminal::New({WithSize(rows, cols), WithScrollback(fastSb), WithReflow(true)});
    auto slow = Terminal::New({WithSize(rows, cols), WithScrollback(slowSb), WithReflow(true), WithMiddleware(hooks)});
    // The fast terminal gets 4096-byte chunks so long runs take the batched paths, while the slow
    // one gets single bytes through the hooks.
    for (std::size_t off = 0; off < in.size(); off += 4096) fast->Write(std::string_view(in).substr(off, 4096));
    for (char c : in) slow->Write(std::string_view(&c, 1));
    ASSERT_EQ(fast->CursorPos(), slow->CursorPos());
    // Attachment ids belong to their terminal: links compare by address.
    auto same = [](const Cell& a, const Cell& b) {
      auto uri = [](const Cell& c) { return c.GetHyperlink() ? c.GetHyperlink()->URI : std::string(); };
      return a.Char == b.Char && a.Fg == b.Fg && a.Bg == b.Bg && a.UnderlineColor == b.UnderlineColor &&
             a.Flags == b.Flags && a.IsWrapPad() == b.IsWrapPad() && uri(a) == uri(b);
    };
    for (int r = 0; r < rows; r++)
      for (int c = 0; c < cols; c++) ASSERT_TRUE(same(*fast->Cell(r, c), *slow->Cell(r, c))) << r << "," << c;
    ASSERT_EQ(fastSb->Len(), slowSb->Len());
    for (int i = 0; i < fastSb->Len(); i++) {
      auto a = fastSb->Line(i), b = slowSb->Line(i);
      ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end(), same)) << "scrollback line " << i;
      // Wrap flags are compared as well, since reflow depends on them.
      ASSERT_EQ(fastSb->LineWrapped(i), slowSb->LineWrapped(i)) << i;
    }
  }
}

}  // namespace
}  // namespace vormel::headlessterm
