/*
 * Tests DecodeInitLine on framed JSON. One table lists refused lines with the exact suffix after
 * "protocol: invalid init-line: ", and another lists accepted lines of every kind. Further tests
 * cover the double wrapping of harness errors, read errors passed through bare, and which members
 * encoding writes. Decode frames each text with the shared test helper, so every case goes through
 * the real frame reader.
 */
#include "core/protocol/init_line.h"

#include <gtest/gtest.h>

#include "core/protocol/frame.h"
#include "core/protocol/frame_testing.h"
#include "core/protocol/ids.h"

namespace vormel::protocol {
namespace {

using frame_testing::Frame;

errors::Status Decode(std::string_view json_text, InitLine* out) {
  StringReader r(Frame(json_text));
  return DecodeInitLine(r, out);
}

TEST(DecodeInitLine, Refusals) {
  // Thirty-three "a" arguments, one over MaxExtArgs, on an otherwise valid call.
  const std::string long_args = [] {
    std::string s = R"({"kind":"ext","ext":"git","op":"call","action":"push","args":[)";
    for (int i = 0; i < 33; ++i) s += (i ? ",\"a\"" : "\"a\"");
    return s + "]}";
  }();
  struct Case {
    std::string line, text;
  } cases[] = {
      {R"({"kind":"control","cols":80})", "control carries no session fields"},
      {R"({"kind":"upload","sid":"s"})", "upload carries no session fields"},
      {R"({"kind":"download","auto_write":true})", "download carries no session fields"},
      {R"({"kind":"control","harness":"2025-01-02-web/claude"})", "control carries no harness fields"},
      {R"({"kind":"nope","view":true})", "nope carries no harness fields"},
      {R"({"kind":"pty","sid":"s","ext":"git"})", "pty carries no ext fields"},
      {R"({"kind":"control","args":[]})", "control carries no ext fields"},
      {R"({"kind":"nope"})", "unknown kind \"nope\""},
      {R"({})", "unknown kind \"\""},
      {R"({"kind":"PTY","sid":"s"})", "unknown kind \"PTY\""},
      // pty
      {R"({"kind":"pty"})", "pty requires sid"},
      {R"({"kind":"pty","sid":"s","from_offset":-1})", "negative from_offset"},
      {R"({"kind":"pty","sid":"s","reattach_screens":3})", "reattach_screens 3 is not 0, 2 or 5"},
      {R"({"kind":"pty","sid":"s","hop_view":"Main"})", "hop_view \"Main\" is not [0-9a-z-]{1,64}"},
      {R"({"kind":"pty","sid":"s","hop_view":")" + std::string(65, 'a') + "\"}",
       "hop_view \"" + std::string(65, 'a') + "\" is not [0-9a-z-]{1,64}"},
      {R"({"kind":"pty","sid":"s","client_id":"abcdefg"})", "client_id \"abcdefg\""},
      {R"({"kind":"pty","sid":"s","client_id":"ABCDEFGH"})", "client_id \"ABCDEFGH\""},
      // harness
      {R"({"kind":"harness","harness":"2025-01-02-web/claude","op":"call"})", "harness carries no ext fields"},
      {R"({"kind":"harness","harness":"2025-01-02-web/claude","pane_role":true})",
       "harness carries no sid, demote_in_place or pane_role"},
      {R"({"kind":"harness","harness":"2025-01-02-web/claude","away":true})",
       "harness carries no reattach_screens, away or hop_view"},
      {R"({"kind":"harness","harness":"2025-01-02-web/claude","client_id":"abcdefgh"})",
       "harness carries no client_id or auto_write"},
      {R"({"kind":"harness","harness":"2025-01-02-web/claude","from_offset":-3})", "negative from_offset"},
      {R"({"kind":"harness","harness":"bad"})", "protocol: harness reference needs exactly one /: \"bad\""},
      {R"({"kind":"harness"})", "protocol: harness reference has an empty part"},
      // ext
      {R"({"kind":"ext","ext":"git","op":"stream","sid":"s"})", "ext carries no session fields"},
      {R"({"kind":"ext","ext":"Git","op":"stream"})", "ext \"Git\" is not an extension name"},
      {R"({"kind":"ext","ext":"git","op":"stream","args":[]})", "an ext stream carries no action or args"},
      {R"({"kind":"ext","ext":"git","op":"stream","action":"push"})", "an ext stream carries no action or args"},
      {R"({"kind":"ext","ext":"git","op":"call"})", "an ext call needs an action name, not \"\""},
      {R"({"kind":"ext","ext":"git","op":"run","action":"push"})", "ext op \"run\" is not stream or call"},
      {R"({"kind":"ext","ext":"git"})", "ext op \"\" is not stream or call"},
      {long_args, "33 ext args, at most 32"},
      {R"({"kind":"ext","ext":"git","op":"call","action":"push","args":["ok","a\u0000b"]})",
       "ext arg 1 is over 4096 bytes, not UTF-8 or holds a NUL"},
      {R"({"kind":"ext","ext":"git","op":"call","action":"push","args":[")" + std::string(4097, 'a') + "\"]}",
       "ext arg 0 is over 4096 bytes, not UTF-8 or holds a NUL"},
      // decoding
      {R"({"kind":5})", "json: cannot unmarshal number into Go struct field InitLine.kind of type string"},
      {R"({"kind":"pty","sid":"s","cols":70000})",
       "json: cannot unmarshal number 70000 into Go struct field InitLine.cols of type uint16"},
      {"[", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    InitLine out;
    // Starting each row with a non-empty kind lets the last check prove that a refusal clears *out
    // rather than leaving it untouched. Decode failures are wrapped too: a number for kind, 70000
    // for a uint16 cols (over 65535), and truncated JSON.
    out.kind = "stale";
    auto st = Decode(c.line, &out);
    ASSERT_FALSE(st) << c.line;
    EXPECT_TRUE(errors::Is(st.error(), ErrInvalidInitLine)) << c.line;
    EXPECT_EQ(st.error().Text(), "protocol: invalid init-line: " + c.text) << c.line;
    EXPECT_EQ(out, InitLine{}) << c.line;
  }
}

// For "bad", both the init-line sentinel and ErrHarnessRefSlashes must match.
TEST(DecodeInitLine, HarnessRefusalWrapsBoth) {
  InitLine out;
  auto st = Decode(R"({"kind":"harness","harness":"bad"})", &out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrInvalidInitLine));
  EXPECT_TRUE(errors::Is(st.error(), ErrHarnessRefSlashes));
}

// The last row shows that keys are matched regardless of case. Otherwise "Kind" would leave kind
// empty and be refused as an unknown kind. The unknown key is ignored.
TEST(DecodeInitLine, Accepted) {
  struct Case {
    std::string line;
  } cases[] = {
      {R"({"kind":"control"})"},
      {R"({"kind":"upload"})"},
      {R"({"kind":"download"})"},
      {R"({"kind":"pty","sid":"s","reattach_screens":0})"},
      {R"({"kind":"pty","sid":"s","reattach_screens":2})"},
      {R"({"kind":"pty","sid":"s","reattach_screens":5,"cols":80,"rows":24,"from_offset":9,"demote_in_place":true,)"
       R"("pane_role":true,"client_id":"abcd-1234","auto_write":true,"away":true,"hop_view":"main-2"})"},
      {R"({"kind":"pty","sid":"s","client_id":")" + std::string(64, 'a') + "\"}"},
      {R"({"kind":"harness","harness":"2025-01-02-web/claude","view":true,"cols":80,"rows":24,"from_offset":1})"},
      {R"({"kind":"ext","ext":"git","op":"call","action":"push","args":[]})"},
      {R"({"kind":"ext","ext":"git","op":"call","action":"push","args":["--force","x"]})"},
      {R"({"kind":"ext","ext":"git","op":"stream"})"},
      {R"({"Kind":"control","unknown":1})"},
  };
  for (const auto& c : cases) {
    InitLine out;
    auto st = Decode(c.line, &out);
    EXPECT_TRUE(st) << c.line << ": " << st.error().Text();
  }
  // An empty args list on input stays present but empty after decoding. This is what lets an ext
  // stream carrying "args":[] be refused.
  InitLine out;
  ASSERT_TRUE(Decode(R"({"kind":"ext","ext":"git","op":"call","action":"push","args":[]})", &out));
  ASSERT_TRUE(out.args.has_value());
  EXPECT_TRUE(out.args->empty());
}

// An empty reader ends before any frame. The EOF comes back as it is, not wrapped in
// ErrInvalidInitLine.
TEST(DecodeInitLine, ReadErrorsAsTheyAre) {
  StringReader empty("");
  InitLine out;
  auto st = DecodeInitLine(empty, &out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(errors::ErrEOF));
}

// OmitEmpty leaves out zero-valued members, so only the five set fields of the pty line are
// written.
TEST(InitLine, EncodesOnlySetMembers) {
  InitLine l;
  l.kind = "pty";
  l.sid = "abc";
  l.cols = 80;
  l.rows = 24;
  l.reattach_screens = 2;
  EXPECT_EQ(*json::Marshal(l), R"({"kind":"pty","sid":"abc","cols":80,"rows":24,"reattach_screens":2})");
  InitLine c;
  c.kind = "control";
  EXPECT_EQ(*json::Marshal(c), R"({"kind":"control"})");
}

}  // namespace
}  // namespace vormel::protocol
