/*
 * Each test encodes payloads with WriteFrame into a string and reads them back through
 * StringReader. It then compares Dump's exact text: indented JSON against quoted bytes, a skipped
 * lead with a typed frame, and a truncated stream.
 */
#include "tools/framedump/framedump.h"

#include <gtest/gtest.h>

#include "core/protocol/frame.h"

namespace vormel::framedump {
namespace {

std::string Frames(std::initializer_list<std::string_view> payloads) {
  protocol::StringWriter w;
  for (auto p : payloads) EXPECT_TRUE(protocol::WriteFrame(w, p));
  return w.Data();
}

TEST(FrameDump, PrintsJSONIndentedAndOtherBytesQuoted) {
  std::string wire = Frames({R"({"verb":"session.list","id":1})", std::string_view("\x01\x80hi", 4)});
  protocol::StringReader r(wire);
  std::string out;
  ASSERT_TRUE(Dump(r, {}, out));
  EXPECT_EQ(out,
            "#0 len=30\n{\n  \"verb\": \"session.list\",\n  \"id\": 1\n}\n"
            "#1 len=4\n\"\\x01\\x80hi\"\n");
}

TEST(FrameDump, SkipsLeadAndReadsTypedFrames) {
  // Eight zero bytes match skip=8, and type byte 0x10 prints as type=16.
  std::string wire = std::string(8, '\0') + '\x10' + Frames({"ok"});
  protocol::StringReader r(wire);
  std::string out;
  ASSERT_TRUE(Dump(r, {.skip = 8, .typed = true}, out));
  EXPECT_EQ(out, "#0 type=16 len=2\n\"ok\"\n");
}

TEST(FrameDump, TruncatedStreamKeepsWhatCameBefore) {
  std::string wire = Frames({"a", "bcdef"});
  // Dropping two bytes cuts into the "bcdef" frame. Only frame #0 prints, and the error is
  // ErrUnexpectedEOF.
  wire.resize(wire.size() - 2);
  protocol::StringReader r(wire);
  std::string out;
  auto st = Dump(r, {}, out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), errors::ErrUnexpectedEOF));
  EXPECT_EQ(out, "#0 len=1\n\"a\"\n");
}

}  // namespace
}  // namespace vormel::framedump
