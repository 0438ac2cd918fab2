/*
 * Tests for the identifier rules: ULID encoding and validity, harness references and project ids,
 * harness name canonicalisation, message refs and lifetime bounds. Error cases are table-driven.
 * Each row names the sentinel the error must wrap, checked with errors::Is through the wrap chain,
 * and the exact text it must carry. Both the wrapping and the wording are therefore pinned down.
 */
#include "core/protocol/ids.h"

#include <set>

#include <gtest/gtest.h>

namespace vormel::protocol {
namespace {

// Twenty-six base-32 characters hold 130 bits, so the first character carries only the top 3 bits
// of the 128-bit value. That is why all-ones time and randomness give "7" followed by twenty-five
// "Z".
TEST(ULID, KnownEncoding) {
  const unsigned char zero[10] = {};
  EXPECT_EQ(ULIDFromParts(0, zero), "00000000000000000000000000");
  const unsigned char ones[10] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(ULIDFromParts(0xFFFFFFFFFFFFull, ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // 1469918176385 ms is 01ARYZ6S41; the random part 0x01 0x00... puts its
  // set bit into the second random digit (00100 = "4").
  const unsigned char r[10] = {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ULIDFromParts(1469918176385ull, r), "01ARYZ6S410400000000000000");
  // Only the low 48 bits of the time count.
  EXPECT_EQ(ULIDFromParts((1ull << 48) | 5, zero), ULIDFromParts(5, zero));
}

// Fifty ids for one fixed millisecond must all be valid and share the 10-character time prefix.
// The set size then shows that the random part made every one of them different.
TEST(ULID, NewIDCarriesTimeAndIsValid) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1469918176385));
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = NewID(t);
    EXPECT_TRUE(IsValidID(id)) << id;
    EXPECT_EQ(id.substr(0, 10), "01ARYZ6S41");
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

// The cases cover a first character past "7" (8 or Z would need more than 128 bits), lower case,
// lengths 25 and 27, the letters I, L, O and U that the alphabet leaves out, and the empty string.
TEST(ULID, IsValidID) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"01ARYZ6S41TSV4RRFFQ69G5FAV", true},   {"7ZZZZZZZZZZZZZZZZZZZZZZZZZ", true},
      {"8ZZZZZZZZZZZZZZZZZZZZZZZZZ", false},  {"ZZZZZZZZZZZZZZZZZZZZZZZZZZ", false},
      {"01aryz6s41tsv4rrffq69g5fav", false},  {"01ARYZ6S41TSV4RRFFQ69G5FA", false},
      {"01ARYZ6S41TSV4RRFFQ69G5FAVV", false}, {"01ARYZ6S41TSV4RRFFQ69G5FAI", false},
      {"01ARYZ6S41TSV4RRFFQ69G5FAL", false},  {"01ARYZ6S41TSV4RRFFQ69G5FAO", false},
      {"01ARYZ6S41TSV4RRFFQ69G5FAU", false},  {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidID(c.id), c.ok) << c.id;
}

// One row for reference and project checks. A null sentinel marks input that must be accepted, and
// its text is then unused.
struct RefCase {
  std::string ref;
  const errors::Error* sentinel;  // nullptr: valid
  std::string text;
};

// The rows cover each refusal of ParseHarnessRef. Empty input gets no quoted suffix, while
// "/claude" does. A reference without a slash counts as a slash error, not an empty part. Unlike
// HarnessName's input, harness names here are not lowered, so "Claude" is refused.
TEST(ParseHarnessRef, Rules) {
  const std::string slug81(81, 'a');
  RefCase cases[] = {
      {"2025-01-02-web/claude", nullptr, ""},
      {"2025-01-02-web/claude.v2_x-y", nullptr, ""},
      {"", &ErrHarnessRefEmptyPart, "protocol: harness reference has an empty part"},
      {"2025-01-02-web/cl\taude", &ErrHarnessRefControlByte,
       "protocol: harness reference has a control or non-ASCII byte: 0x09 at index 17"},
      {"2025-01-02-web/a/b", &ErrHarnessRefSlashes,
       "protocol: harness reference needs exactly one /: \"2025-01-02-web/a/b\""},
      {"2025-01-02-web", &ErrHarnessRefSlashes, "protocol: harness reference needs exactly one /: \"2025-01-02-web\""},
      {"/claude", &ErrHarnessRefEmptyPart, "protocol: harness reference has an empty part: \"/claude\""},
      {"2025-01-02-web/", &ErrHarnessRefEmptyPart,
       "protocol: harness reference has an empty part: \"2025-01-02-web/\""},
      {"2025-01-02-web/a..b", &ErrHarnessRefDotDot, "protocol: harness reference holds ..: \"2025-01-02-web/a..b\""},
      {"2025-01-02-Web/claude", &ErrHarnessProjectUpper,
       "protocol: harness project id holds upper case: \"2025-01-02-Web\""},
      {"2025-1-02-web/claude", &ErrInvalidHarnessProject, "protocol: invalid harness project id: \"2025-1-02-web\""},
      {"2025-01-02-web/" + std::string(65, 'a'), &ErrHarnessNameTooLong,
       "protocol: harness name is too long: 65 bytes exceeds 64"},
      {"2025-01-02-web/.claude", &ErrInvalidHarnessName, "protocol: invalid harness name: \".claude\""},
      {"2025-01-02-web/Claude", &ErrInvalidHarnessName, "protocol: invalid harness name: \"Claude\""},
  };
  for (const auto& c : cases) {
    auto got = ParseHarnessRef(c.ref);
    if (!c.sentinel) {
      // The streamed text is built only when the assertion fails, so error() is read only when got
      // holds an error.
      ASSERT_TRUE(got) << c.ref << ": " << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got) << c.ref;
    // The text check pins details that Is cannot, such as index 17 for the tab in
    // "2025-01-02-web/cl\taude". That index is 14 characters of project, the slash at 14, then "c"
    // and "l" at 15 and 16.
    EXPECT_TRUE(errors::Is(got.error(), *c.sentinel)) << c.ref;
    EXPECT_EQ(got.error().Text(), c.text);
  }
  auto ok = ParseHarnessRef("2025-01-02-web/claude");
  EXPECT_EQ(ok->project, "2025-01-02-web");
  EXPECT_EQ(ok->name, "claude");
}

// A slug of 80 characters passes and 81 fails. The control-byte and empty-part sentinels are
// shared with reference parsing, so their texts still say "harness reference". The offset is that
// of the first bad byte. With 11 characters of date and dash, the tab after "we" sits at 13, and
// the first byte of a two-byte UTF-8 sequence after "w" sits at 12.
TEST(ValidateHarnessProject, Rules) {
  RefCase cases[] = {
      {"2025-01-02-a", nullptr, ""},
      {"2025-01-02-" + std::string(80, 'z'), nullptr, ""},
      {"2025-01-02-" + std::string(81, 'z'), &ErrInvalidHarnessProject,
       "protocol: invalid harness project id: \"2025-01-02-" + std::string(81, 'z') + "\""},
      {"2025-01-02-A", &ErrHarnessProjectUpper, "protocol: harness project id holds upper case: \"2025-01-02-A\""},
      {"2025-01-02--web", &ErrInvalidHarnessProject, "protocol: invalid harness project id: \"2025-01-02--web\""},
      {"2025-01-02", &ErrInvalidHarnessProject, "protocol: invalid harness project id: \"2025-01-02\""},
      {"2025-01-02-we\tb", &ErrHarnessRefControlByte,
       "protocol: harness reference has a control or non-ASCII byte: 0x09 at index 13"},
      {"2025-01-02-w\xc3\xa9", &ErrHarnessRefControlByte,
       "protocol: harness reference has a control or non-ASCII byte: 0xc3 at index 12"},
      {"", &ErrHarnessRefEmptyPart, "protocol: harness reference has an empty part"},
  };
  for (const auto& c : cases) {
    auto st = ValidateHarnessProject(c.ref);
    if (!c.sentinel) {
      EXPECT_TRUE(st) << c.ref << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.ref;
    EXPECT_TRUE(errors::Is(st.error(), *c.sentinel)) << c.ref;
    EXPECT_EQ(st.error().Text(), c.text);
  }
}

// A-Z is lowered and up to 32 characters are accepted, so 32 'A' gives 32 'a' while 33 characters
// are refused. The name is refused when it is empty, starts with '-' or '.', or holds a space or
// slash. A false flag always comes with an empty string.
TEST(HarnessName, Canonicalises) {
  struct Case {
    std::string in, out;
    bool ok;
  } cases[] = {
      {"Claude", "claude", true},
      {"claude-code.acp_2", "claude-code.acp_2", true},
      {std::string(32, 'A'), std::string(32, 'a'), true},
      {std::string(33, 'a'), "", false},
      {"", "", false},
      {"-claude", "", false},
      {".x", "", false},
      {"cl aude", "", false},
      {"cl/aude", "", false},
  };
  for (const auto& c : cases) {
    auto [name, ok] = HarnessName(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    EXPECT_EQ(name, c.out) << c.in;
  }
}

// A feature of one digit, an empty feature or a trailing dash is refused with bare text. Project
// failures wrap the project sentinel behind the "ref" prefix. A ULID is no ref: upper case fails
// the case check, and lower case fails the date shape.
TEST(ValidateMessageRef, Rules) {
  struct Case {
    std::string ref, text;  // empty text: valid
    const errors::Error* wraps;
  } cases[] = {
      {"2025-01-02-web", "", nullptr},
      {"2025-01-02-web/07", "", nullptr},
      {"2025-01-02-web/07-login-page", "", nullptr},
      {"2025-01-02-web/7", "ref \"2025-01-02-web/7\": feature \"7\" is not <NN>[-<slug>]", nullptr},
      {"2025-01-02-web/", "ref \"2025-01-02-web/\": feature \"\" is not <NN>[-<slug>]", nullptr},
      {"2025-01-02-web/07-", "ref \"2025-01-02-web/07-\": feature \"07-\" is not <NN>[-<slug>]", nullptr},
      {"2025-01-02-Web/07",
       "ref \"2025-01-02-Web/07\": protocol: harness project id holds upper case: \"2025-01-02-Web\"",
       &ErrHarnessProjectUpper},
      {"01ARYZ6S41TSV4RRFFQ69G5FAV",
       "ref \"01ARYZ6S41TSV4RRFFQ69G5FAV\": protocol: harness project id holds upper case: "
       "\"01ARYZ6S41TSV4RRFFQ69G5FAV\"",
       &ErrHarnessProjectUpper},
      {"01aryz6s41tsv4rrffq69g5fav",
       "ref \"01aryz6s41tsv4rrffq69g5fav\": protocol: invalid harness project id: \"01aryz6s41tsv4rrffq69g5fav\"",
       &ErrInvalidHarnessProject},
  };
  for (const auto& c : cases) {
    auto st = ValidateMessageRef(c.ref);
    if (c.text.empty()) {
      EXPECT_TRUE(st) << c.ref << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.ref;
    EXPECT_EQ(st.error().Text(), c.text);
    if (c.wraps) {
      EXPECT_TRUE(errors::Is(st.error(), *c.wraps));
    }
  }
}

// Both ends of 0..MaxLifetime are accepted and one past each end is refused. The refusal wraps
// whatever sentinel the caller passes.
TEST(CheckLifetime, Bounds) {
  auto sentinel = errors::New("protocol: invalid notice");
  EXPECT_TRUE(CheckLifetime(0, MaxLifetime, sentinel));
  EXPECT_TRUE(CheckLifetime(604800, MaxLifetime, sentinel));
  for (std::int64_t bad : {std::int64_t(604801), std::int64_t(-1)}) {
    auto st = CheckLifetime(bad, MaxLifetime, sentinel);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), sentinel));
    EXPECT_EQ(st.error().Text(), "protocol: invalid notice: ttl_s " + std::to_string(bad) + " outside 0..604800");
  }
}

}  // namespace
}  // namespace vormel::protocol
