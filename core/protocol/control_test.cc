/*
 * Tests control frames end to end. WriteControl leaves out an id of 0 and an absent payload, and a
 * refused record writes nothing. ReadControl consumes every frame even when it refuses it, and
 * ControlFrame::Decode fails on a missing payload. The session.history probe and the
 * session.follow checks are covered too.
 */
#include "core/protocol/control.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/protocol/frame.h"
#include "core/protocol/frame_testing.h"

namespace vormel::protocol {
namespace {

using frame_testing::Frame;

TEST(WriteControl, MembersLeftOutWhenUnset) {
  StringWriter w;
  ASSERT_TRUE(WriteControl(w, "x", 0));
  // Id 0 and the empty payload are both left out, leaving only the verb.
  EXPECT_EQ(w.Data(), Frame(R"({"verb":"x"})"));
  EXPECT_EQ(w.Calls(), 1);
}

TEST(WriteControl, WithIdAndRecord) {
  StringWriter w;
  ASSERT_TRUE(WriteControl(w, "session.kill", 7, OKResponse{}));
  ASSERT_TRUE(WriteControl(w, "session.kill", 8, ErrorResponse{"no <such> session"}));
  EXPECT_EQ(w.Data(), Frame(R"({"verb":"session.kill","id":7,"payload":{"ok":true}})") +
                          Frame(R"({"verb":"session.kill","id":8,"payload":{"error":"no \u003csuch\u003e session"}})"));
  EXPECT_EQ(w.Calls(), 2);
}

TEST(WriteControl, OversizePayloadWritesNothing) {
  StringWriter w;
  // The text alone is MaxFrame bytes, so with the frame's envelope the JSON is over the limit. The
  // write is refused with ErrFrameTooLarge before any call to the writer.
  ErrorResponse big{std::string(MaxFrame, 'x')};
  auto st = WriteControl(w, "x", 1, big);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrFrameTooLarge));
  EXPECT_EQ(w.Calls(), 0);
}

TEST(ReadControl, OverSocketRoundTrip) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  FdWriter w(fds[0]);
  FdReader r(fds[1]);
  SessionFollowRequest req{"abc", -1, true, 42};
  ASSERT_TRUE(WriteControl(w, "session.follow", 3, req));
  ASSERT_TRUE(WriteControl(w, "session.event", 0));
  auto f = ReadControl(r);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->verb, "session.follow");
  EXPECT_EQ(f->id, 3u);
  // The payload is the record's encoded text exactly as written, member order included.
  EXPECT_EQ(f->payload.text, R"({"sid":"abc","tail":-1,"follow":true,"from_offset":42})");
  SessionFollowRequest got;
  ASSERT_TRUE(f->Decode(got));
  EXPECT_EQ(got.sid, "abc");
  EXPECT_EQ(got.tail, -1);
  EXPECT_TRUE(got.follow);
  EXPECT_EQ(got.from_offset, 42);
  auto ev = ReadControl(r);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->verb, "session.event");
  EXPECT_EQ(ev->id, 0u);
  EXPECT_TRUE(ev->payload.empty());
  ::close(fds[0]);
  // Closing the writing end makes the next read end with ErrEOF.
  auto end = ReadControl(r);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().SameAs(errors::ErrEOF));
  ::close(fds[1]);
}

TEST(ReadControl, EmptyVerbIsConsumed) {
  // The first two frames, one with no verb and one with an empty verb, are refused but consumed.
  // The third shows that member names match regardless of letter case.
  StringReader r(Frame(R"({"id":5})") + Frame(R"({"verb":"","id":6})") + Frame(R"({"VERB":"ping","Id":9})"));
  for (int i = 0; i < 2; ++i) {
    auto f = ReadControl(r);
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().SameAs(ErrEmptyVerb));
    EXPECT_EQ(f.error().Text(), "protocol: control frame has empty verb");
  }
  auto f = ReadControl(r);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->verb, "ping");
  EXPECT_EQ(f->id, 9u);
}

TEST(ReadControl, DecodeErrorsPassThrough) {
  // -1 does not fit the uint64 id, and "not json" fails in the parser. Both errors pass through as
  // the decoder gives them.
  StringReader r(Frame(R"({"verb":"x","id":-1})") + Frame("not json"));
  auto bad_id = ReadControl(r);
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().Text(),
            "json: cannot unmarshal number -1 into Go struct field ControlFrame.id of type uint64");
  auto bad = ReadControl(r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid character 'o' in literal null (expecting 'u')");
}

TEST(ControlFrame, DecodeAbsentPayload) {
  ControlFrame f{"x", 0, {}};
  OKResponse ok;
  // An empty Raw is decoded as empty text, which the parser ends with end of input.
  auto st = f.Decode(ok);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unexpected end of JSON input");
}

TEST(SessionHistoryRequest, PagedProbe) {
  // Any present from_line counts, even 0, null or in another letter case. No from_line, a
  // non-object, bad JSON or empty text does not.
  struct Case {
    std::string payload;
    bool paged;
  } cases[] = {
      {R"({"sid":"a","from_line":0})", true},
      {R"({"sid":"a","from_line":120})", true},
      {R"({"sid":"a","FROM_LINE":3})", true},
      {R"({"sid":"a","from_line":null})", true},
      {R"({"sid":"a"})", false},
      {R"({"sid":"a","max_lines":10})", false},
      {"[1,2]", false},
      {"\"from_line\"", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionHistoryRequestIsPaged(c.payload), c.paged) << c.payload;
}

TEST(SessionHistoryRequest, PageSizeAbsentDiffersFromZero) {
  SessionHistoryRequest r{"a", 0, std::nullopt};
  // nullopt is left out of the JSON while 0 is written, and each reads back the same way.
  EXPECT_EQ(*json::Marshal(r), R"({"sid":"a","from_line":0})");
  r.max_lines = 0;
  EXPECT_EQ(*json::Marshal(r), R"({"sid":"a","from_line":0,"max_lines":0})");
  SessionHistoryRequest back;
  ASSERT_TRUE(json::Unmarshal(R"({"sid":"a","from_line":5})", back));
  EXPECT_FALSE(back.max_lines.has_value());
  ASSERT_TRUE(json::Unmarshal(R"({"sid":"a","from_line":5,"max_lines":0})", back));
  ASSERT_TRUE(back.max_lines.has_value());
  EXPECT_EQ(*back.max_lines, 0);
}

TEST(SessionFollowRequest, Validate) {
  struct Case {
    std::int64_t tail, from_offset;
    std::string text;  // empty: valid
  } cases[] = {
      {-1, 0, ""},
      {0, 0, ""},
      {100, 5, ""},
      {-2, 0, "proto: session.follow: tail must be >= -1, got -2"},
      {-2, -5, "proto: session.follow: tail must be >= -1, got -2"},
      {-1, -5, "proto: session.follow: from_offset must be >= 0, got -5"},
  };
  for (const auto& c : cases) {
    // Only tail and from_offset vary. When both are bad, the tail error is the one reported.
    SessionFollowRequest r{"", c.tail, false, c.from_offset};
    auto st = r.Validate();
    if (c.text.empty()) {
      EXPECT_TRUE(st) << c.tail << " " << c.from_offset;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), c.text);
    }
  }
}

}  // namespace
}  // namespace vormel::protocol
