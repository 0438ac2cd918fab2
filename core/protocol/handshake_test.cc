/*
 * Tests for the hello source checks, the instance fingerprint, extension names and versions, and
 * the client-side filter gated on server version. Each table pins exact error texts or results,
 * including which check reports first when several would fail.
 */
#include "core/protocol/handshake.h"

#include <gtest/gtest.h>

#include "core/unicode/unicode.h"

namespace vormel::protocol {
namespace {

TEST(ValidateClientSource, Rules) {
  // The 64-byte texts pass and 65 fail, so the limit is inclusive. Each control case names the
  // offending rune's code point with at least four hex digits, and the U+E0001 case shows that
  // wider code points print in full.
  struct Case {
    std::string relay, face, text;  // empty text: valid
  } cases[] = {
      {"", "", ""},
      {"relay-1", "Ada Lovelace \xc3\xa9\xe4\xb8\x80", ""},
      {std::string(64, 'r'), std::string(64, 'f'), ""},
      {std::string(65, 'r'), "", "protocol: invalid hello client source: client_relay is 65 bytes, limit 64"},
      // Length comes before the control check.
      {"", std::string(64, 'f') + "\n", "protocol: invalid hello client source: client_face is 65 bytes, limit 64"},
      {"ok", "bad\xff", "protocol: invalid hello client source: client_face is not valid UTF-8"},
      {"a\tb", "", "protocol: invalid hello client source: client_relay holds control or format character U+0009"},
      {"", "x\x7f", "protocol: invalid hello client source: client_face holds control or format character U+007F"},
      {"", "x\xc2\x9f", "protocol: invalid hello client source: client_face holds control or format character U+009F"},
      {"", "x\xe2\x80\xa8",
       "protocol: invalid hello client source: client_face holds control or format character U+2028"},
      {"", "zero\xe2\x80\x8bwidth",
       "protocol: invalid hello client source: client_face holds control or format character U+200B"},
      {"", "\xf3\xa0\x80\x81",
       "protocol: invalid hello client source: client_face holds control or format character U+E0001"},
      // The relay is checked first.
      {"\x01", "\x02", "protocol: invalid hello client source: client_relay holds control or format character U+0001"},
  };
  for (const auto& c : cases) {
    AuthHello h;
    h.client_relay = c.relay;
    h.client_face = c.face;
    auto st = h.ValidateClientSource();
    if (c.text.empty()) {
      EXPECT_TRUE(st) << c.face << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.text;
    EXPECT_TRUE(errors::Is(st.error(), ErrInvalidClientSource));
    EXPECT_EQ(st.error().Text(), c.text);
  }
}

// The empty id returns an empty string without hashing. For another id, only the shape is checked
// beyond the golden value: 16 lower-case hex digits.
TEST(HostFP, Golden) {
  // printf 'vormeld-instance:abc' | sha256sum
  EXPECT_EQ(HostFP("abc"), "dcbcea90e28a3cb7");
  EXPECT_EQ(HostFP(""), "");
  auto fp = HostFP("0f8e4c1a-instance");
  ASSERT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// A 64-byte name passes and a 65-byte one fails. A digit or dash first, upper case and underscores
// are all refused.
TEST(ValidExtName, Rules) {
  EXPECT_TRUE(ValidExtName("a"));
  EXPECT_TRUE(ValidExtName("git-tools2"));
  EXPECT_TRUE(ValidExtName("a" + std::string(63, 'b')));
  EXPECT_FALSE(ValidExtName("a" + std::string(64, 'b')));
  EXPECT_FALSE(ValidExtName(""));
  EXPECT_FALSE(ValidExtName("2fa"));
  EXPECT_FALSE(ValidExtName("-x"));
  EXPECT_FALSE(ValidExtName("Git"));
  EXPECT_FALSE(ValidExtName("git_tools"));
}

TEST(ExtensionInfo, Valid) {
  // Versions need exactly three plain numbers, with no leading zero and no 'v'. Action names
  // follow the extension name rule and must not repeat.
  struct Case {
    ExtensionInfo e;
    bool ok;
  } cases[] = {
      {{"git", "1.2.3", false, {}}, true},        {{"git", "0.0.0", true, {"push", "pull"}}, true},
      {{"git", "10.20.30", false, {}}, true},     {{"git", "01.2.3", false, {}}, false},
      {{"git", "1.2", false, {}}, false},         {{"git", "1.2.3.4", false, {}}, false},
      {{"git", "1.2.x", false, {}}, false},       {{"git", "v1.2.3", false, {}}, false},
      {{"Git", "1.2.3", false, {}}, false},       {{"git", "1.2.3", false, {"push", "push"}}, false},
      {{"git", "1.2.3", false, {"Push"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.Valid(), c.ok) << c.e.name << " " << c.e.version;
  // Sixteen distinct actions are the most allowed; a seventeenth makes the entry invalid.
  ExtensionInfo many{"git", "1.0.0", false, {}};
  for (int i = 0; i < 16; ++i) many.actions.push_back("a" + std::to_string(i));
  EXPECT_TRUE(many.Valid());
  many.actions.push_back("a16");
  EXPECT_FALSE(many.Valid());
}

TEST(AdvertisedExtensions, ServerVersionGate) {
  AuthResult r;
  r.ok = true;
  // The upper-case "BAD" entry fails ValidExtName, so every shown case expects only the first and
  // third entries, in order.
  r.extensions = {{"git", "1.0.0", false, {}}, {"BAD", "1.0.0", false, {}}, {"web", "2.0.0", true, {"open"}}};
  const std::vector<ExtensionInfo> valid = {r.extensions[0], r.extensions[2]};
  // The gate accepts leading zeros ("00.004.000"), though extension versions refuse them, and
  // ignores anything after the third number. It refuses two-part, signed, overflowing and
  // case-changed versions, and the empty string.
  struct Case {
    std::string version;
    bool shown;
  } cases[] = {
      {"dev", true},
      {"0.4.0", true},
      {"v0.4.22.2026.12.10.32c5a9c6", true},
      {"v0.4.22.beta.2026.12.10.32c5a9c6", true},
      {"1.0.0", true},
      {"0.10.0", true},
      {"00.004.000", true},
      {"0.3.9", false},
      {"0.4", false},
      {"", false},
      {"vv0.4.0", false},
      {"0.4.x", false},
      {"0.-4.0", false},
      {"Dev", false},
      {"0.4.99999999999999999999", false},
  };
  for (const auto& c : cases) {
    r.server_version = c.version;
    auto got = AdvertisedExtensions(r);
    if (c.shown) {
      EXPECT_EQ(got, valid) << c.version;
    } else {
      EXPECT_TRUE(got.empty()) << c.version;
    }
  }
  r.server_version = "dev";
  r.extensions.clear();
  // Twenty valid entries from a "dev" server are cut to the first sixteen, ending at e15.
  for (int i = 0; i < 20; ++i) r.extensions.push_back({"e" + std::to_string(i), "1.0.0", false, {}});
  auto got = AdvertisedExtensions(r);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.back().name, "e15");
}

}  // namespace
}  // namespace vormel::protocol
