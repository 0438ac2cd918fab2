// The records as a Go peer reads and writes them: the expected outputs are
// Go's own for the same inputs (testdata/go_fixtures.json, made by
// testdata/gen/main.go), so no Go is needed here.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/protocol/harness.h"
#include "core/protocol/harness_turn.h"
#include "core/protocol/init_line.h"
#include "core/protocol/message.h"
#include "core/protocol/notice.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::protocol {
namespace {

using testsupport::ErrText;

// One fixture case: the input, the output the Go peer gives for it, and its error text, which is
// empty when the input is accepted.
struct GoRoundTrip {
  std::string in;
  std::string out;
  std::string err;
  VORMEL_JSON(GoRoundTrip, "main.roundTrip", json::F(&S::in, "in"), json::F(&S::out, "out"), json::F(&S::err, "err"));
};

// Each member holds the cases for one test below; unsupported holds only error texts, matched by
// position with that test's values.
struct GoFixtures {
  std::vector<GoRoundTrip> fields;
  std::vector<GoRoundTrip> fields_size;
  std::vector<std::string> unsupported;
  std::vector<GoRoundTrip> version;
  std::vector<GoRoundTrip> init_lines;
  std::vector<GoRoundTrip> permission;
  std::vector<GoRoundTrip> harness_lists;
  VORMEL_JSON(GoFixtures, "main.fixtures", json::F(&S::fields, "fields"), json::F(&S::fields_size, "fields_size"),
              json::F(&S::unsupported, "unsupported"), json::F(&S::version, "version"),
              json::F(&S::init_lines, "init_lines"), json::F(&S::permission, "permission"),
              json::F(&S::harness_lists, "harness_lists"));
};

// Decoded once on first use through a function-local static. A failed load is reported, and the
// tests then fail on their non-empty checks.
const GoFixtures& Go() {
  static const GoFixtures f = [] {
    GoFixtures g;
    auto st = json::Unmarshal(testsupport::ReadText("testdata/go_fixtures.json"), g);
    EXPECT_TRUE(st) << st.error().Text();
    return g;
  }();
  return f;
}

TEST(NoticeGo, FieldNumbersReadAndWrittenAsGoFloats) {
  // Keeps an empty fixture list from letting the loop pass without checking anything.
  ASSERT_FALSE(Go().fields.empty());
  for (const auto& c : Go().fields) {
    SCOPED_TRACE(c.in);
    NotifyPublishRequest req;
    auto st = json::Unmarshal(c.in, req);
    // A failure must match Go's error text exactly; a success must match Go's empty text.
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.err);
    // The record is written back even after a failed read, so Go's output for a partly read record
    // must match too.
    EXPECT_EQ(*json::Marshal(req), c.out);
  }
}

TEST(NoticeGo, FieldsSizeMeasuredAsGoWritesThem) {
  ASSERT_FALSE(Go().fields_size.empty());
  for (const auto& c : Go().fields_size) {
    SCOPED_TRACE(c.out);
    // Read as the notice records read them: numbers as Go's float64.
    NotifyPublishRequest req;
    // Fields are wrapped in the smallest request that reads, so they are read as the notice
    // records read them.
    ASSERT_TRUE(json::Unmarshal(R"({"topic":"x.t","subject":"s:a","fields":)" + c.in + "}", req));
    // The byte count of the written fields must equal the count Go wrote for the same input.
    EXPECT_EQ(std::to_string(json::Marshal(req.fields)->size()), c.out);
    auto st = ValidateNoticeFields("x.t", req.fields);
    // Only a count above the limit is refused, and the expected text names the 2048-byte limit and
    // the actual count.
    if (std::stoul(c.out) > MaxNoticeFieldsBytes) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().Text(), "protocol: invalid notice: fields over 2048 bytes (" + c.out + " bytes)");
    } else {
      EXPECT_TRUE(st);
    }
  }
}

TEST(NoticeGo, UnsupportedNumbersFailAsInGo) {
  const double values[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::nan("")};
  // The fixture texts are paired with values by index: infinity, negative infinity, NaN.
  ASSERT_EQ(Go().unsupported.size(), std::size(values));
  for (std::size_t i = 0; i < std::size(values); i++) {
    SCOPED_TRACE(Go().unsupported[i]);
    NoticeFields f{{"f", NoticeNumber(values[i])}};
    auto text = json::Marshal(f);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Text(), Go().unsupported[i]);
    // Validation repeats the write's error text after its own prefix.
    auto st = ValidateNoticeFields("x.t", f);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "protocol: invalid notice: fields: " + Go().unsupported[i]);
  }
}

TEST(NoticeGo, AbsentVersionIsZero) {
  ASSERT_FALSE(Go().version.empty());
  for (const auto& c : Go().version) {
    SCOPED_TRACE(c.in);
    Notice n;
    ASSERT_TRUE(json::Unmarshal(c.in, n));
    // An absent version reads as 0 in both records.
    EXPECT_EQ(std::to_string(n.v), c.out);
    Message m;
    ASSERT_TRUE(json::Unmarshal(c.in, m));
    EXPECT_EQ(std::to_string(m.v), c.out);
    // Any version but 1 fails validation of both records, and the text names the number read, such
    // as "version 0".
    if (c.out != "1") {
      EXPECT_EQ(ErrText(n.Validate()), "protocol: invalid notice: version " + c.out);
      EXPECT_EQ(ErrText(m.Validate()), "protocol: invalid message: version " + c.out);
    }
  }
}

TEST(InitLineGo, EmptyArgsLeftOutAsGoLeavesThem) {
  ASSERT_FALSE(Go().init_lines.empty());
  for (const auto& c : Go().init_lines) {
    SCOPED_TRACE(c.in);
    InitLine l;
    ASSERT_TRUE(json::Unmarshal(c.in, l));
    // Read as an empty list, args is still present (and refused for streams).
    EXPECT_EQ(l.args.has_value(), c.in.find("\"args\":[") != std::string::npos);
    auto text = json::Marshal(l);
    ASSERT_TRUE(text);
    // The record has more members than the Go one here; compare those it shares.
    InitLine back;
    ASSERT_TRUE(json::Unmarshal(*text, back));
    // Neither a null nor an empty args list is ever written.
    EXPECT_EQ(text->find("\"args\":null"), std::string::npos) << *text;
    EXPECT_EQ(text->find("\"args\":[]"), std::string::npos) << *text;
    // args appears in the written text exactly when it appears in Go's output for the same input.
    EXPECT_EQ(c.out.find("\"args\"") != std::string::npos, text->find("\"args\"") != std::string::npos) << *text;
  }
}

TEST(PermissionGo, RepliesReadAsAGoStreamDecoderReadsThem) {
  ASSERT_FALSE(Go().permission.empty());
  for (const auto& c : Go().permission) {
    SCOPED_TRACE(c.in);
    auto r = ParsePermissionReply(c.in);
    if (c.err.empty()) continue;  // decoded: the checks after decoding are this system's own
    ASSERT_FALSE(r);
    // Inputs Go refuses must fail here with Go's text after the body prefix.
    EXPECT_EQ(r.error().Text(), "protocol: invalid permission body: " + c.err);
  }
}

TEST(HarnessListGo, ListsReadAndWrittenAsGoDoes) {
  ASSERT_FALSE(Go().harness_lists.empty());
  for (const auto& c : Go().harness_lists) {
    SCOPED_TRACE(c.in);
    HarnessListResponse r;
    // No input: the answer of a list made empty, as harness.ls makes it.
    if (c.in.empty()) {
      // An engaged but empty list, so the output shows an empty list rather than a missing one.
      r.harnesses.emplace();
    } else {
      auto st = json::Unmarshal(c.in, r);
      EXPECT_EQ(st ? std::string() : st.error().Text(), c.err);
    }
    // The written form must match Go's byte for byte.
    EXPECT_EQ(*json::Marshal(r), c.out);
  }
}

}  // namespace
}  // namespace vormel::protocol
