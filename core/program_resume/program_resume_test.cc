/*
 * Tests Check and Scanner by building bodies in the wire form. Base supplies pid and time, Argv
 * joins unpadded base64 words and Signed appends ":mac=" with the MAC, so each case changes one
 * thing and is signed again. Check cases use a fixed clock and token and compare the outcome, PID
 * and Program. Scanner cases feed chunks in order through one Scanner, including sequences split
 * across chunks.
 */
#include "core/program_resume/program_resume.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64/base64.h"

namespace vormel::program_resume {
namespace {

// 43 characters, the length NewToken produces, so ValidToken accepts it.
constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
// Base stamps this same second, so the window and replay guard pass unless a case moves them.
constexpr std::int64_t kNow = 1700000000;

std::string B64(std::string_view s) { return base64::RawStdEncoding.Encode(s); }

// A comma goes in whenever v already holds text, so {"vim", ""} ends in a comma and decodes to an
// empty second word.
std::string Argv(const std::vector<std::string>& words) {
  std::string v;
  for (const auto& w : words) v += (v.empty() ? "" : ",") + B64(w);
  return v;
}

// A body signed with the token.
std::string Signed(std::string_view message, std::string_view token = kToken) {
  return std::string(message) + ":mac=" + MAC(message, token);
}

// rest must begin with ':' when it is not empty.
std::string Base(std::string_view rest = "") { return "pid=42:time=" + std::to_string(kNow) + std::string(rest); }

// The digest is fixed, so any change to the hashed bytes or their hex form fails here.
TEST(ProgramResume, MACMatchesAKnownDigest) {
  // sha256sum of the message, ":" and the token, taken outside this code.
  EXPECT_EQ(MAC("pid=42:time=1700000000:argv=L2Jpbi92aW0,bm90ZXMudHh0", kToken),
            "13dda43f3e3eb3c3d6431f6b00592d5791396cbe70c63f33de8861aacaa798c7");
  // Only the first item is padded, so decodeText decodes it with the padded decoder and the second
  // with the raw one.
  auto v = Check(Signed("pid=42:time=1700000000:argv=L2Jpbi92aW0=,bm90ZXMudHh0"), kToken, kNow, 0);
  EXPECT_EQ(v.Outcome, Accepted);
  EXPECT_EQ(v.Program.Argv, (std::vector<std::string>{"/bin/vim", "notes.txt"}));
}

TEST(ProgramResume, Check) {
  std::string argv64(64, 'x'), argv65;
  // w64 gives 63 commas and w65 gives 64, one on each side of the tooManyArgs limit. The bare
  // first word satisfies isProgram.
  std::vector<std::string> w64(64, "a"), w65(65, "a");
  w64[0] = w65[0] = "prog";
  struct Case {
    std::string name;
    std::string body;
    Outcome want;
    // Invalid-token cases sign with that same token, so the MAC matches and only ValidToken
    // refuses it.
    std::string token = std::string(kToken);
    std::int64_t last = 0;
  };
  // Ignored cases fail in verifyMAC, the time and pid lookups or tooManyArgs. Rejected cases are
  // signed correctly and fail only in parseRules.
  std::vector<Case> cases = {
      {"resume", Signed(Base(":argv=" + Argv({"vim", "a b"}))), Accepted},
      {"resume with cwd", Signed(Base(":argv=" + Argv({"/usr/bin/vim"}) + ":cwd=" + B64("/tmp"))), Accepted},
      {"clear", Signed(Base(":clear=1")), Accepted},
      {"need argv and cwd", Signed(Base(":argv=" + Argv({"vim"}) + ":need=argv,cwd")), Accepted},
      {"unknown key ignored", Signed(Base(":argv=" + Argv({"vim"}) + ":colour=blue.1")), Accepted},
      {"wrong token", Signed(Base(":argv=" + Argv({"vim"})), "bcdefghijklmnopqrstuvwxyz0123456789ABCDEFG"), Ignored},
      {"upper-case mac", Signed(Base(":clear=1")).substr(0, Signed(Base(":clear=1")).size() - 1) + "A", Ignored},
      {"no mac", Base(":clear=1"), Ignored},
      {"short token", Signed(Base(":clear=1"), kToken.substr(0, 21)), Ignored, std::string(kToken.substr(0, 21))},
      {"token with =", Signed(Base(":clear=1"), "abcdefghijklmnopqrstuvwxyz="), Ignored, "abcdefghijklmnopqrstuvwxyz="},
      {"time 61 ahead", Signed("pid=42:time=" + std::to_string(kNow + 61) + ":clear=1"), Ignored},
      {"time 61 behind", Signed("pid=42:time=" + std::to_string(kNow - 61) + ":clear=1"), Ignored},
      {"time 60 ahead", Signed("pid=42:time=" + std::to_string(kNow + 60) + ":clear=1"), Accepted},
      {"time 60 behind", Signed("pid=42:time=" + std::to_string(kNow - 60) + ":clear=1"), Accepted},
      {"older than last", Signed(Base(":clear=1")), Ignored, std::string(kToken), kNow + 1},
      {"same second as last", Signed(Base(":clear=1")), Accepted, std::string(kToken), kNow},
      {"no time", Signed("pid=42:clear=1"), Ignored},
      {"time twice", Signed(Base(":time=" + std::to_string(kNow) + ":clear=1")), Ignored},
      {"pid twice", Signed(Base(":pid=42:clear=1")), Ignored},
      {"pid zero", Signed("pid=0:time=" + std::to_string(kNow) + ":clear=1"), Ignored},
      {"pid leading zero", Signed("pid=042:time=" + std::to_string(kNow) + ":clear=1"), Ignored},
      {"pid overflow", Signed("pid=9223372036854775808:time=" + std::to_string(kNow) + ":clear=1"), Ignored},
      {"argv 65 elements", Signed(Base(":argv=" + Argv(w65))), Ignored},
      {"argv 64 elements", Signed(Base(":argv=" + Argv(w64))), Accepted},
      {"mac pair", Signed(Base(":mac=1:clear=1")), Rejected},
      {"argv twice", Signed(Base(":argv=" + Argv({"vim"}) + ":argv=" + Argv({"vim"}))), Rejected},
      {"cwd twice", Signed(Base(":argv=" + Argv({"vim"}) + ":cwd=" + B64("/a") + ":cwd=" + B64("/a"))), Rejected},
      {"clear twice", Signed(Base(":clear=1:clear=1")), Rejected},
      {"need twice", Signed(Base(":clear=1:need=pid:need=pid")), Rejected},
      {"unknown twice", Signed(Base(":clear=1:x=1:x=1")), Rejected},
      {"argv begins with hyphen", Signed(Base(":argv=" + Argv({"-rf"}))), Rejected},
      {"argv relative path", Signed(Base(":argv=" + Argv({"bin/vim"}))), Rejected},
      {"argv empty value", Signed(Base(":argv=")), Rejected},
      {"argv empty first", Signed(Base(":argv=," + B64("x"))), Rejected},
      {"argv empty later element", Signed(Base(":argv=" + B64("vim") + ",")), Accepted},
      {"argv control character", Signed(Base(":argv=" + Argv({"vim", "a\tb"}))), Rejected},
      {"argv C1 control", Signed(Base(":argv=" + Argv({"vim", "a\xc2\x85"}))), Rejected},
      {"argv bad utf-8", Signed(Base(":argv=" + Argv({"vim", "\xff"}))), Rejected},
      {"argv trailing bits", Signed(Base(":argv=" + B64("vim") + ",YR")), Rejected},
      {"argv padded item", Signed(Base(":argv=" + B64("vim") + ",YQ==")), Accepted},
      {"argv unpadded item with = inside", Signed(Base(":argv=" + B64("vim") + ",YQ")), Accepted},
      {"clear with argv", Signed(Base(":clear=1:argv=" + Argv({"vim"}))), Rejected},
      {"clear with cwd", Signed(Base(":clear=1:cwd=" + B64("/a"))), Rejected},
      {"clear not 1", Signed(Base(":clear=2")), Rejected},
      {"neither argv nor clear", Signed(Base("")), Rejected},
      {"cwd relative", Signed(Base(":argv=" + Argv({"vim"}) + ":cwd=" + B64("tmp"))), Rejected},
      {"cwd empty", Signed(Base(":argv=" + Argv({"vim"}) + ":cwd=")), Rejected},
      {"need empty", Signed(Base(":clear=1:need=")), Rejected},
      {"need unknown", Signed(Base(":clear=1:need=colour")), Rejected},
      {"malformed pair", Signed(Base(":clear=1:nokey")), Rejected},
      {"upper-case key", Signed(Base(":clear=1:X=1")), Rejected},
      {"bad value byte", Signed(Base(":clear=1:x=a b")), Rejected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Check(c.body, c.token, kNow, c.last);
    EXPECT_EQ(v.Outcome, c.want);
    // An Ignored verdict is the default one, so its PID is 0; the other outcomes carry the 42 from
    // Base.
    EXPECT_EQ(v.PID, c.want == Ignored ? 0 : 42);
    if (c.want != Accepted) EXPECT_EQ(v.Program, Program{});
  }
}

TEST(ProgramResume, AcceptedProgram) {
  // Decoding must keep an empty word, quotes and spaces exactly.
  auto v =
      Check(Signed(Base(":argv=" + Argv({"vim", "", "it's \"x\""}) + ":cwd=" + B64("/home/a b"))), kToken, kNow, 0);
  ASSERT_EQ(v.Outcome, Accepted);
  EXPECT_EQ(v.Program,
            (Program{.PID = 42, .Time = kNow, .Argv = {"vim", "", "it's \"x\""}, .Cwd = "/home/a b", .Clear = false}));
  // A clear request sets only pid, time and Clear.
  auto clear = Check(Signed(Base(":clear=1")), kToken, kNow, 0);
  EXPECT_EQ(clear.Program, (Program{.PID = 42, .Time = kNow, .Clear = true}));
}

// Eight fresh tokens must all differ. The fixed strings probe the inclusive length bounds and the
// alphabet, which excludes '+'.
TEST(ProgramResume, Tokens) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto t = NewToken();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 43u);
    EXPECT_TRUE(ValidToken(*t));
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 8u);
  EXPECT_TRUE(ValidToken(std::string(22, 'a')));
  EXPECT_TRUE(ValidToken(std::string(64, '_')));
  EXPECT_FALSE(ValidToken(std::string(21, 'a')));
  EXPECT_FALSE(ValidToken(std::string(65, 'a')));
  EXPECT_FALSE(ValidToken(std::string(30, 'a') + "+"));
}

// Feeds the chunks one after another.
Scanner::Result FeedAll(Scanner& s, const std::vector<std::string>& chunks) {
  Scanner::Result all;
  for (const auto& c : chunks) {
    auto r = s.Feed(c);
    all.out += r.out;
    for (auto& b : r.bodies) all.bodies.push_back(std::move(b));
  }
  return all;
}

TEST(ProgramResume, Scanner) {
  // 2040 equals kMaxBody. It fits with BEL, but with ST it needs 7 + 2040 + 2 = 2049 bytes, more
  // than 2048. 2041 bytes overflows into discard.
  const std::string body2040(2040, 'b'), body2041(2041, 'b');
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string out;
    std::vector<std::string> bodies;
  };
  std::vector<Case> cases = {
      {"plain", {"hello\r\n"}, "hello\r\n", {}},
      {"bel",
       {"a\x1b]7577;xyz\x07"
        "b"},
       "ab",
       {"xyz"}},
      {"st", {"a\x1b]7577;xyz\x1b\\b"}, "ab", {"xyz"}},
      {"split everywhere", {"a\x1b", "]75", "77", ";x", "y\x1b", "\\b"}, "ab", {"xy"}},
      {"other osc", {"\x1b]7578;x\x07"}, "\x1b]7578;x\x07", {}},
      {"question mark", {"\x1b]7577;?\x07z"}, "z", {}},
      {"2040 with bel", {"\x1b]7577;" + body2040 + "\x07"}, "", {body2040}},
      {"2040 with st", {"\x1b]7577;" + body2040 + "\x1b\\z"}, "z", {}},
      {"2039 with st", {"\x1b]7577;" + body2040.substr(1) + "\x1b\\"}, "", {body2040.substr(1)}},
      {"too long", {"\x1b]7577;" + body2041 + "more\x07z"}, "z", {}},
      {"too long st", {"\x1b]7577;" + body2041 + "\x1b\\z"}, "z", {}},
      {"colour interrupts", {"\x1b]7577;abc\x1b[31mred"}, "\x1b[31mred", {}},
      {"restart after escape bracket", {"\x1b]7577;abc\x1b]7577;d\x07"}, "", {"d"}},
      {"double escape", {"\x1b]7577;abc\x1b\x1b[m"}, "\x1b\x1b[m", {}},
      {"prefix then escape", {"\x1b]75\x1b]7577;q\x07"}, "\x1b]75", {"q"}},
      {"prefix broken", {"\x1b]75x"}, "\x1b]75x", {}},
      {"discard then bracket", {"\x1b]7577;" + body2041 + "\x1b]7577;k\x07"}, "", {"k"}},
      {"two reports", {"\x1b]7577;a\x07-\x1b]7577;b\x07"}, "-", {"a", "b"}},
      {"csi passes", {"\x1b[1;2H"}, "\x1b[1;2H", {}},
      {"empty", {""}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Scanner per case, because state carries over between Feed calls.
    Scanner s;
    auto r = FeedAll(s, c.chunks);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.bodies, c.bodies);
  }
}

TEST(ProgramResume, ScannerHoldsBackAPartialIntroducer) {
  Scanner s;
  // ESC ] 7 5 could still begin a report, so only "abc" comes out.
  auto r = s.Feed("abc\x1b]75");
  EXPECT_EQ(r.out, "abc");
  // '0' breaks the match, so the held bytes go out together with it.
  r = s.Feed("0");
  EXPECT_EQ(r.out, "\x1b]750");
  r = s.Feed("\x1b");
  EXPECT_EQ(r.out, "");
  // '[' is not ']', so the held ESC goes out with "[m".
  r = s.Feed("[m");
  EXPECT_EQ(r.out, "\x1b[m");
}

TEST(ProgramResume, ScannerByteByByteMatchesWhole) {
  std::string stream = "x\x1b]7577;" + Signed(Base(":clear=1")) + "\x07y\x1b]7577;q\x1b\\z\x1b]0;t\x07";
  Scanner whole, bytes;
  auto w = whole.Feed(stream);
  std::vector<std::string> chunks;
  // One-byte chunks make every state change cross a call boundary.
  for (char c : stream) chunks.emplace_back(1, c);
  auto b = FeedAll(bytes, chunks);
  // Both reports vanish from the output, while the OSC 0 sequence passes through.
  EXPECT_EQ(w.out, "xyz\x1b]0;t\x07");
  EXPECT_EQ(b.out, w.out);
  EXPECT_EQ(b.bodies, w.bodies);
  ASSERT_EQ(w.bodies.size(), 2u);
  EXPECT_EQ(Check(w.bodies[0], kToken, kNow, 0).Outcome, Accepted);
}

}  // namespace
}  // namespace vormel::program_resume
