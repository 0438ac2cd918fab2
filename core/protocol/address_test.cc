/*
 * Table-driven tests for the address parsers and checks. Each accepted form is parsed, compared
 * field by field, printed, and parsed again to the same value, and whether the canonical parser
 * also accepts it is checked. Each refused form must match its sentinel through errors::Is and its
 * full message. The canonical parser must give that same message, because it passes lenient
 * failures through unchanged. Smaller tests cover refusals that only the canonical parser makes,
 * how String() prints, fingerprint forms, quota refusal, labels and EndpointRef JSON.
 */
#include "core/protocol/address.h"

#include <gtest/gtest.h>

#include "core/protocol/endpoint_ref.h"
#include "core/protocol/ids.h"

namespace vormel::protocol {
namespace {

// This passes IsFullFingerprint. kFP.substr(7) strips the 7-byte "SHA256:" and leaves the bare 43
// bytes.
const std::string kFP = "SHA256:" + std::string("abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123+/Q");  // 43 after the prefix

// want lists User, Box, Tag, Name, FP in that order. canonical says whether ParseCanonicalAddress
// should accept the text too.
struct Good {
  std::string text;
  Address want;
  std::string printed;  // String() of the result
  bool canonical;
};

TEST(ParseAddress, AcceptedFormsRoundTrip) {
  // These cases show the address rules. "mac/build" gains the s: tag when printed. A harness name
  // keeps its slash because the colon comes first. A fingerprint-only device has an empty Name.
  // Only cases with user@box, and for d a whole fingerprint, are canonical.
  const Good cases[] = {
      {"s:build", {"", "", "s", "build", ""}, "s:build", false},
      {"alice@mac/build", {"alice", "mac", "s", "build", ""}, "alice@mac/s:build", true},
      {"mac/build", {"", "mac", "s", "build", ""}, "mac/s:build", false},
      {"alice@mac/s:a.b_c-9", {"alice", "mac", "s", "a.b_c-9", ""}, "alice@mac/s:a.b_c-9", true},
      {"mac/h:2025-01-02-web/claude",
       {"", "mac", "h", "2025-01-02-web/claude", ""},
       "mac/h:2025-01-02-web/claude",
       false},
      {"h:2025-01-02-web/claude", {"", "", "h", "2025-01-02-web/claude", ""}, "h:2025-01-02-web/claude", false},
      {"bob@box-1.lan/l:2025-01-02-web",
       {"bob", "box-1.lan", "l", "2025-01-02-web", ""},
       "bob@box-1.lan/l:2025-01-02-web",
       true},
      {"mac/q:claude", {"", "mac", "q", "claude", ""}, "mac/q:claude", false},
      {"alice@mac/q:codex-5h", {"alice", "mac", "q", "codex-5h", ""}, "alice@mac/q:codex-5h", true},
      {"d:phone", {"", "", "d", "phone", ""}, "d:phone", false},
      {"mac/d:~" + kFP, {"", "mac", "d", "", kFP}, "mac/d:~" + kFP, false},
      {"alice@mac/d:phone~" + kFP, {"alice", "mac", "d", "phone", kFP}, "alice@mac/d:phone~" + kFP, true},
      {"alice@mac/d:~" + kFP, {"alice", "mac", "d", "", kFP}, "alice@mac/d:~" + kFP, true},
      {"alice@mac/d:phone~abcdefgh", {"alice", "mac", "d", "phone", "abcdefgh"}, "alice@mac/d:phone~abcdefgh", false},
      {"d:x~SHA256:abcdefgh", {"", "", "d", "x", "SHA256:abcdefgh"}, "d:x~SHA256:abcdefgh", false},
  };
  for (const auto& c : cases) {
    auto got = ParseAddress(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.text;
    EXPECT_EQ(got->String(), c.printed) << c.text;
    // Parsing the printed form must give back an equal Address. This checks the round trip
    // promised for String().
    auto again = ParseAddress(got->String());
    ASSERT_TRUE(again) << c.printed;
    EXPECT_EQ(*again, *got) << c.printed;
    // A canonical success must give the same fields as the lenient parse, since it only adds
    // checks.
    auto canon = ParseCanonicalAddress(c.text);
    EXPECT_EQ(bool(canon), c.canonical) << c.text << (canon ? "" : ": " + canon.error().Text());
    if (canon) {
      EXPECT_EQ(*canon, c.want);
    }
  }
}

struct Bad {
  std::string text;
  // A pointer, because errors::Is compares against the global sentinel objects.
  const errors::Error* sentinel;
  std::string message;
};

TEST(ParseAddress, Refusals) {
  // Notes on the indices: "mac/s:a\tb" has its tab at index 7, and the first byte of "é" is at
  // index 6. "/s:x" has a head with an empty box. "mac/d:ph:one" splits at its first colon, so
  // byte 2 of the label is ':'.
  const Bad cases[] = {
      {"", &ErrAddressEmptyPart, "protocol: address has an empty part: the address is empty"},
      {std::string(257, 'a'), &ErrAddressTooLong, "protocol: address is too long: 257 bytes exceeds 256"},
      {"mac/s:a\tb", &ErrAddressBadByte, "protocol: address has a control or non-ASCII byte: 0x09 at index 7"},
      {"mac/s:\xc3\xa9", &ErrAddressBadByte, "protocol: address has a control or non-ASCII byte: 0xc3 at index 6"},
      {"build", &ErrAddressNoTag, "protocol: address has no known tag: \"build\" has neither a box nor a tag"},
      {"alice@s:build", &ErrAddressNoTag, "protocol: address has no known tag: \"alice@s\" (want s, h, d, l or q)"},
      {"@mac/s:x", &ErrAddressEmptyPart, "protocol: address has an empty part: user before @"},
      {"alice@/s:x", &ErrAddressEmptyPart, "protocol: address has an empty part: box before /"},
      {"/s:x", &ErrAddressEmptyPart, "protocol: address has an empty part: box before /"},
      {"-al@mac/s:x", &ErrInvalidAddressUser, "protocol: invalid address user: \"-al\""},
      {std::string(33, 'u') + "@mac/s:x", &ErrInvalidAddressUser,
       "protocol: invalid address user: \"" + std::string(33, 'u') + "\""},
      {"a@b@c/s:x", &ErrInvalidAddressBox, "protocol: invalid address box: \"b@c\""},
      {"ma c/s:x", &ErrInvalidAddressBox, "protocol: invalid address box: \"ma c\""},
      {"mac/:x", &ErrAddressEmptyPart, "protocol: address has an empty part: tag"},
      {"mac/x:y", &ErrAddressNoTag, "protocol: address has no known tag: \"x\" (want s, h, d, l or q)"},
      {"mac/s:", &ErrAddressEmptyPart, "protocol: address has an empty part: name after s:"},
      {"mac/", &ErrAddressEmptyPart, "protocol: address has an empty part: name after s:"},
      {"mac/s:a:b", &ErrInvalidAddressName, "protocol: invalid address name: session \"a:b\""},
      {"s:" + std::string(65, 'a'), &ErrInvalidAddressName,
       "protocol: invalid address name: session \"" + std::string(65, 'a') + "\""},
      {"mac/h:2025-01-02-web", &ErrHarnessRefSlashes,
       "protocol: invalid address name: harness: protocol: harness reference needs exactly one /: \"2025-01-02-web\""},
      {"mac/l:2025-01-02-Web", &ErrHarnessProjectUpper,
       "protocol: invalid address name: loop: protocol: harness project id holds upper case: \"2025-01-02-Web\""},
      {"mac/q:Claude", &ErrInvalidAddressName, "protocol: invalid address name: quota kind \"Claude\""},
      {"mac/d:phone~", &ErrAddressEmptyPart, "protocol: address has an empty part: fingerprint after ~"},
      {"mac/d:phone~abcdefg", &ErrShortDeviceFingerprint,
       "protocol: device fingerprint prefix is shorter than 8: \"abcdefg\""},
      {"mac/d:phone~SHA256:abcdefg", &ErrShortDeviceFingerprint,
       "protocol: device fingerprint prefix is shorter than 8: \"SHA256:abcdefg\""},
      {"mac/d:~" + kFP + "x", &ErrInvalidDeviceFingerprint,
       "protocol: invalid device fingerprint: 44 bytes after SHA256: exceeds 43"},
      {"mac/d:p~abc-defgh", &ErrInvalidDeviceFingerprint,
       "protocol: invalid device fingerprint: byte '-' in \"abc-defgh\""},
      {"mac/d:p~a~bcdefghi", &ErrInvalidDeviceFingerprint,
       "protocol: invalid device fingerprint: byte '~' in \"a~bcdefghi\""},
      {"mac/d:ph:one", &ErrInvalidDeviceLabel,
       "protocol: invalid address name: device: protocol: invalid device label: byte 0x3a at index 2"},
      {"mac/d:" + std::string(33, 'p'), &ErrInvalidDeviceLabel,
       "protocol: invalid address name: device: protocol: invalid device label: 33 bytes exceeds 32"},
  };
  for (const auto& c : cases) {
    auto got = ParseAddress(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(errors::Is(got.error(), *c.sentinel)) << c.text << ": " << got.error().Text();
    EXPECT_EQ(got.error().Text(), c.message) << c.text;
    // Each refused text also fails the canonical parser with the same message, because that parser
    // returns the lenient failure as it is.
    auto canon = ParseCanonicalAddress(c.text);
    ASSERT_FALSE(canon);
    EXPECT_EQ(canon.error().Text(), c.message) << "canonical " << c.text;
  }
  // Name failures wrap the address-name sentinel as well as the cause.
  EXPECT_TRUE(errors::Is(ParseAddress("mac/h:x").error(), ErrInvalidAddressName));
  EXPECT_TRUE(errors::Is(ParseAddress("mac/d:a b").error(), ErrInvalidAddressName));
}

TEST(ParseCanonicalAddress, Refusals) {
  // Each of these passes ParseAddress and fails only on the canonical demands.
  const Bad cases[] = {
      {"s:build", &ErrCanonicalNeedsUserBox, "protocol: canonical address needs user@box: \"s:build\""},
      {"mac/s:build", &ErrCanonicalNeedsUserBox, "protocol: canonical address needs user@box: \"mac/s:build\""},
      {"alice@mac/d:phone", &ErrCanonicalDeviceNoFP,
       "protocol: canonical device address has no ~fingerprint: \"alice@mac/d:phone\""},
      {"alice@mac/d:phone~abcdefgh", &ErrInvalidDeviceFingerprint,
       "protocol: invalid device fingerprint: \"abcdefgh\" is not a whole SHA256 fingerprint"},
      {"alice@mac/d:phone~" + kFP.substr(7), &ErrInvalidDeviceFingerprint,
       "protocol: invalid device fingerprint: \"" + kFP.substr(7) + "\" is not a whole SHA256 fingerprint"},
  };
  for (const auto& c : cases) {
    auto got = ParseCanonicalAddress(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(errors::Is(got.error(), *c.sentinel)) << c.text;
    EXPECT_EQ(got.error().Text(), c.message);
  }
}

TEST(Address, StringLeavesOutUserWithoutBox) {
  // A user without a box is dropped, and FP is printed only for tag d.
  EXPECT_EQ((Address{"alice", "", "s", "x", ""}).String(), "s:x");
  EXPECT_EQ((Address{"", "", "s", "x", "ignored"}).String(), "s:x");
}

TEST(IsFullFingerprint, Forms) {
  EXPECT_TRUE(IsFullFingerprint(kFP));
  // The lines below refuse, in turn: no prefix, a lower-case prefix, 44 bytes, and a trailing "=".
  EXPECT_FALSE(IsFullFingerprint(kFP.substr(7)));
  EXPECT_FALSE(IsFullFingerprint("sha256:" + kFP.substr(7)));
  EXPECT_FALSE(IsFullFingerprint(kFP + "A"));
  EXPECT_FALSE(IsFullFingerprint(kFP.substr(0, kFP.size() - 1) + "="));
}

TEST(QuotaRefusal, EndpointRefAndSessionTarget) {
  // box_fp is not looked at by Validate, so any value passes.
  EndpointRef ok{"alice@mac/s:build", "anything"};
  EXPECT_TRUE(ok.Validate());
  EndpointRef quota{"alice@mac/q:claude", ""};
  auto st = quota.Validate();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrQuotaAddress));
  EXPECT_EQ(st.error().Text(), "protocol: a q: address names a quota, not an endpoint: \"alice@mac/q:claude\"");
  EndpointRef lenient{"mac/s:build", ""};
  // Validate is canonical, so a box with no user fails.
  EXPECT_TRUE(errors::Is(lenient.Validate().error(), ErrCanonicalNeedsUserBox));

  // "build" here is a box, so this lenient target is accepted.
  EXPECT_TRUE(ValidateSessionTarget("build/s:x"));
  EXPECT_TRUE(ValidateSessionTarget("s:build"));
  auto q = ValidateSessionTarget("mac/q:claude");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "protocol: a q: address names a quota, not an endpoint: \"mac/q:claude\"");
  EXPECT_TRUE(errors::Is(ValidateSessionTarget("").error(), ErrAddressEmptyPart));
}

TEST(ValidateLabel, Rules) {
  EXPECT_TRUE(ValidateLabel(""));
  EXPECT_TRUE(ValidateLabel(std::string(32, 'a')));
  EXPECT_TRUE(ValidateLabel("Phone_1.2-x"));
  EXPECT_EQ(ValidateLabel(std::string(33, 'a')).error().Text(), "protocol: invalid device label: 33 bytes exceeds 32");
  EXPECT_EQ(ValidateLabel("my phone").error().Text(), "protocol: invalid device label: byte 0x20 at index 2");
}

}  // namespace
}  // namespace vormel::protocol

namespace vormel::protocol {
namespace {

TEST(EndpointRef, JSON) {
  // An empty box_fp is left out of the output.
  EXPECT_EQ(*json::Marshal(EndpointRef{"alice@mac/s:build", ""}), R"({"address":"alice@mac/s:build"})");
  EXPECT_EQ(*json::Marshal(EndpointRef{"alice@mac/s:build", "SHA256:x"}),
            R"({"address":"alice@mac/s:build","box_fp":"SHA256:x"})");
  EndpointRef back;
  // Keys in a different case still fill the fields, as "Address" and "BOX_FP" show.
  ASSERT_TRUE(json::Unmarshal(R"({"Address":"alice@mac/s:x","BOX_FP":"f"})", back));
  EXPECT_EQ(back, (EndpointRef{"alice@mac/s:x", "f"}));
}

}  // namespace
}  // namespace vormel::protocol
