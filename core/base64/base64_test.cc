/*
 * Table tests of the encodings against known texts and Go's exact error offsets, plus a round trip
 * over every input length below 70 through the strict decoders. The decode table reads through
 * AppendDecode into an empty string, so its want column also records the bytes kept before a
 * fault.
 */
#include "core/base64/base64.h"

#include <gtest/gtest.h>

namespace vormel::base64 {
namespace {

TEST(Base64, Encode) {
  struct Case {
    const Encoding* enc;
    std::string in, want;
  } cases[] = {
      {&StdEncoding, "", ""},
      {&StdEncoding, "f", "Zg=="},
      {&StdEncoding, "fo", "Zm8="},
      {&StdEncoding, "foo", "Zm9v"},
      {&StdEncoding, "foobar", "Zm9vYmFy"},
      {&RawStdEncoding, "f", "Zg"},
      {&RawStdEncoding, "fo", "Zm8"},
      {&StdEncoding, "\xfb\xff", "+/8="},
      {&RawURLEncoding, "\xfb\xff", "-_8"},
      {&URLEncoding, "\xfb\xff", "-_8="},
  };
  for (const auto& c : cases) EXPECT_EQ(c.enc->Encode(c.in), c.want) << c.in;
}

// Unused trailing bits worked through: 'Q' is 16 (010000) and 'R' is 17 (010001), so "QR==" gives
// 01000001, which is 'A', and leaves 0001 unused, which only Strict() refuses; likewise "QUJ="
// leaves 01 after "AB", where "QUI=" leaves 00.
TEST(Base64, Decode) {
  // The strict copies are locals because the case table holds pointers to encodings.
  const Encoding std_strict = StdEncoding.Strict();
  const Encoding raw_strict = RawStdEncoding.Strict();
  const Encoding url_strict = RawURLEncoding.Strict();
  struct Case {
    const Encoding* enc;
    std::string in;
    std::string want;  // decoded bytes (also the partial result on error)
    std::string err;   // empty: success
  } cases[] = {
      {&StdEncoding, "", "", ""},
      {&StdEncoding, "QQ==", "A", ""},
      {&StdEncoding, "Zm9vYmFy", "foobar", ""},
      {&StdEncoding, "QUJD\r\nREVG", "ABCDEF", ""},
      {&StdEncoding, "QQ\n=\n=", "A", ""},
      {&StdEncoding, "QQ=", "", "illegal base64 data at input byte 3"},
      {&StdEncoding, "QQ", "", "illegal base64 data at input byte 0"},
      {&StdEncoding, "Q", "", "illegal base64 data at input byte 0"},
      {&StdEncoding, "QUJDQ", "ABC", "illegal base64 data at input byte 4"},
      {&StdEncoding, "=QQ=", "", "illegal base64 data at input byte 0"},
      {&StdEncoding, "Q===", "", "illegal base64 data at input byte 1"},
      {&StdEncoding, "QQ=A", "", "illegal base64 data at input byte 2"},
      {&StdEncoding, "Q!==", "", "illegal base64 data at input byte 1"},
      {&StdEncoding, "QQ==QQ==", "A", "illegal base64 data at input byte 4"},
      {&StdEncoding, "-_8=", "", "illegal base64 data at input byte 0"},
      // Unused trailing bits: accepted by default, refused by Strict().
      {&StdEncoding, "QR==", "A", ""},
      {&std_strict, "QR==", "", "illegal base64 data at input byte 2"},
      {&std_strict, "QUI=", "AB", ""},
      {&std_strict, "QUJ=", "", "illegal base64 data at input byte 3"},
      {&RawStdEncoding, "QQ", "A", ""},
      {&RawStdEncoding, "QR", "A", ""},
      {&raw_strict, "QR", "", "illegal base64 data at input byte 0"},
      {&raw_strict, "QUJ", "", "illegal base64 data at input byte 2"},
      {&RawStdEncoding, "QQ==", "", "illegal base64 data at input byte 2"},
      {&RawStdEncoding, "Q", "", "illegal base64 data at input byte 0"},
      {&url_strict, "-_8", "\xfb\xff", ""},
      {&url_strict, "+/8", "", "illegal base64 data at input byte 0"},
      {&RawURLEncoding, "QUJD\nRA", "ABCD", ""},
  };
  for (const auto& c : cases) {
    std::string out;
    // Decoding into an empty out makes out exactly the decoded prefix, so a failing "QUJDQ" must
    // still leave its first full quantum, "ABC".
    auto st = c.enc->AppendDecode(out, c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.has_value()) << c.in;
      EXPECT_EQ(st.error().Text(), c.err) << c.in;
      // Every failure must also match the shared sentinel, not only carry the right text.
      EXPECT_TRUE(errors::Is(st.error(), ErrCorruptInput));
    }
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(Base64, RoundTripAllLengths) {
  std::string data;
  // Seventy lengths cover each remainder modulo 3 many times, so every padding shape and every
  // count of unused bits is encoded.
  for (int n = 0; n < 70; n++) {
    for (const Encoding* e : {&StdEncoding, &RawStdEncoding, &URLEncoding, &RawURLEncoding}) {
      // Decoding with Strict() checks that Encode leaves the unused trailing bits zero.
      auto back = e->Strict().DecodeToString(e->Encode(data));
      ASSERT_TRUE(back.has_value()) << n;
      EXPECT_EQ(*back, data);
    }
    // The cast keeps the low eight bits of n*37+11, so the bytes vary and include values above
    // 127.
    data.push_back(static_cast<char>(n * 37 + 11));
  }
}

}  // namespace
}  // namespace vormel::base64
