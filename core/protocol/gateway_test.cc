/*
 * Tests the register frame's JSON wire form and stream header reading. Accepted headers must name
 * a stream or a control stream. A failed read leaves the record all zero, and an oversized header
 * is refused after its length alone.
 */
#include "core/protocol/gateway.h"

#include <gtest/gtest.h>

#include "core/protocol/frame.h"
#include "core/protocol/frame_testing.h"

namespace vormel::protocol {
namespace {

using frame_testing::Frame;

TEST(WriteRegister, WireForm) {
  StringWriter w;
  ASSERT_TRUE(WriteRegister(w, "mac", true, true));
  ASSERT_TRUE(WriteRegister(w, "mac", false, false));
  // want_identity is left out when false, but e2e_required stays on the wire even when false.
  EXPECT_EQ(w.Data(), Frame(R"({"name":"mac","e2e_required":true,"want_identity":true})") +
                          Frame(R"({"name":"mac","e2e_required":false})"));
}

TEST(ReadStreamHeader, Cases) {
  struct Case {
    std::string json, err;  // empty err: accepted
  } cases[] = {
      {R"({"name":"mac","opened_at":1765770000,"client_ip":"203.0.113.9"})", ""},
      {R"({"name":"","opened_at":0,"control":"identity","gateway_fp":"SHA256:x","gateway_name":"gw"})", ""},
      {R"({"opened_at":5})", "protocol: stream header: empty name"},
      {R"({"name":"mac","opened_at":"soon"})",
       "json: cannot unmarshal string into Go struct field StreamHeader.opened_at of type int64"},
  };
  for (const auto& c : cases) {
    StringReader r(Frame(c.json));
    StreamHeader h;
    // Seeded so that each failing case shows the record was reset.
    h.name = "stale";
    auto st = ReadStreamHeader(r, &h);
    if (c.err.empty()) {
      ASSERT_TRUE(st) << c.json << ": " << st.error().Text();
      EXPECT_FALSE(h.name.empty() && h.control.empty());
      continue;
    }
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().Text(), c.err);
    EXPECT_EQ(h, StreamHeader{});
  }
  // A header is a small record: a longer one is refused after its length.
  {
    // One byte over MaxStreamHeader.
    StringReader big(Frame(std::string(MaxStreamHeader + 1, ' ')));
    StreamHeader h;
    auto st = ReadStreamHeader(big, &h);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrFrameTooLarge)) << st.error().Text();
    // Only the 4 head bytes are gone; the payload is still unread.
    EXPECT_EQ(big.Rest().size(), MaxStreamHeader + 1);
  }
  StringReader r(Frame(R"({"name":"mac","opened_at":1765770000,"client_ip":"203.0.113.9"})"));
  StreamHeader h;
  ASSERT_TRUE(ReadStreamHeader(r, &h));
  // The optional fields that were absent read back empty.
  EXPECT_EQ(h, (StreamHeader{"mac", 1765770000, "203.0.113.9", "", "", ""}));
}

}  // namespace
}  // namespace vormel::protocol
