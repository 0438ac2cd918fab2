/*
 * Tests the ext frame writers. Each refused reply or call frame returns an error wrapping
 * ErrInvalidExtFrame and makes no Write call, and each accepted one makes exactly one. The last
 * test checks the hand-built output frames against the JSON encoder byte for byte.
 */
#include "core/protocol/ext_frame.h"

#include <gtest/gtest.h>

#include "core/protocol/frame_testing.h"

namespace vormel::protocol {
namespace {

using frame_testing::Frame;

TEST(ExtFrameTest, WriteExtReply) {
  struct Case {
    const char* name;
    bool ok;
    std::string reason;
    std::string error;
    std::string want;  // payload written, or the error text
    bool refused;
  };
  // One byte over MaxExtReplyText.
  const std::string long_reason(1025, 'r');
  // Both texts at exactly 1024 bytes pass, so the limit is inclusive and the encoded reply stays
  // within MaxExtReplyJSON.
  const Case cases[] = {
      {"ok", true, "", "", R"({"ok":true})", false},
      {"refusal", false, "not installed", "no extensions here",
       R"({"ok":false,"reason":"not installed","error":"no extensions here"})", false},
      {"refusal without error", false, "denied", "", R"({"ok":false,"reason":"denied"})", false},
      {"ok with reason", true, "x", "", "protocol: invalid ext frame: an ok reply carries no reason", true},
      {"ok with error", true, "", "x", "protocol: invalid ext frame: an ok reply carries no reason", true},
      {"refusal without reason", false, "", "why", "protocol: invalid ext frame: a refusal names its reason", true},
      {"long reason", false, long_reason, "", "protocol: invalid ext frame: reply text over 1024 bytes", true},
      {"long error", false, "r", std::string(1025, 'e'), "protocol: invalid ext frame: reply text over 1024 bytes",
       true},
      {"longest texts", false, std::string(1024, 'r'), std::string(1024, 'e'),
       R"({"ok":false,"reason":")" + std::string(1024, 'r') + R"(","error":")" + std::string(1024, 'e') + R"("})",
       false},
      {"bad utf-8", false, "r", "\xff", "protocol: invalid ext frame: reply text is not UTF-8", true},
  };
  for (const auto& c : cases) {
    StringWriter w;
    auto st = WriteExtReply(w, c.ok, c.reason, c.error);
    if (c.refused) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
      EXPECT_TRUE(errors::Is(st.error(), ErrInvalidExtFrame)) << c.name;
      EXPECT_EQ(w.Calls(), 0) << c.name;
    } else {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
      // An accepted reply is framed exactly as Frame frames the expected JSON.
      EXPECT_EQ(w.Data(), Frame(c.want)) << c.name;
      EXPECT_EQ(w.Calls(), 1) << c.name;
    }
  }
}

TEST(ExtFrameTest, WriteExtCall) {
  struct Case {
    const char* name;
    std::string kind;
    std::string data;
    json::Int code;
    std::string want;
    bool refused;
  };
  // Exactly MaxExtCallData bytes, the largest output frame allowed.
  const std::string full(65536, 'a');
  // stdout data goes out as base64 text; empty data and an exit code of 0 are left out.
  const Case cases[] = {
      {"stdout", "stdout", "hi\n", 0, R"({"kind":"stdout","data":"aGkK"})", false},
      {"stderr empty", "stderr", "", 0, R"({"kind":"stderr"})", false},
      {"exit 0", "exit", "", 0, R"({"kind":"exit"})", false},
      {"exit 255", "exit", "", 255, R"({"kind":"exit","code":255})", false},
      {"stdout full", "stdout", full, 0, "", false},
      {"stdout over", "stdout", full + "a", 0,
       "protocol: invalid ext frame: stdout carries at most 65536 bytes and no code", true},
      {"stderr code", "stderr", "x", 1, "protocol: invalid ext frame: stderr carries at most 65536 bytes and no code",
       true},
      {"exit 256", "exit", "", 256, "protocol: invalid ext frame: exit carries a code 0-255 and no data", true},
      {"exit -1", "exit", "", -1, "protocol: invalid ext frame: exit carries a code 0-255 and no data", true},
      {"exit data", "exit", "x", 0, "protocol: invalid ext frame: exit carries a code 0-255 and no data", true},
      {"stdin", "stdin", "x", 0, "protocol: invalid ext frame: unknown call frame kind \"stdin\"", true},
  };
  for (const auto& c : cases) {
    StringWriter w;
    auto st = WriteExtCall(w, c.kind, c.data, c.code);
    if (c.refused) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
      EXPECT_TRUE(errors::Is(st.error(), ErrInvalidExtFrame)) << c.name;
      EXPECT_EQ(w.Calls(), 0) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().Text();
    EXPECT_EQ(w.Calls(), 1) << c.name;
    // The full-size case has no literal to compare, so it is decoded instead.
    if (!c.want.empty()) {
      EXPECT_EQ(w.Data(), Frame(c.want)) << c.name;
    } else {
      // The full-size frame decodes back to the same bytes.
      ExtCallFrame f;
      // substr(4) skips the 4-byte length head.
      ASSERT_TRUE(json::Unmarshal(std::string_view(w.Data()).substr(4), f)) << c.name;
      EXPECT_EQ(std::string(f.data.begin(), f.data.end()), c.data);
    }
  }
}

TEST(ExtFrameTest, OutputFramesAreTheJSONEncodersBytes) {
  std::string data;
  // Lengths 0 to 5 cover every base64 padding case, n mod 3 of 0, 1 and 2. 65535 and 65536 reach
  // the size limit.
  for (std::size_t n : {0, 1, 2, 3, 4, 5, 100, 65535, 65536}) {
    SCOPED_TRACE(n);
    data.resize(n);
    // 131 is odd, so i*131+7 runs through all 256 byte values, giving arbitrary binary rather than
    // text.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 131 + 7);
    for (const char* kind : {"stdout", "stderr"}) {
      StringWriter w;
      ASSERT_TRUE(WriteExtCall(w, kind, data, 0));
      // The JSON encoder's frame is the reference the hand-built output must match.
      auto text = json::Marshal(ExtCallFrame{kind, std::vector<std::uint8_t>(data.begin(), data.end()), 0});
      ASSERT_TRUE(text);
      EXPECT_EQ(w.Data(), Frame(*text));
    }
  }
}

}  // namespace
}  // namespace vormel::protocol
