// Base64 as Go's encoding/base64 speaks it: the standard alphabet with and
// without padding and the URL-safe alphabet without padding, plus Strict()
// copies that refuse non-zero unused trailing bits.
//
// Decoding follows Go to the byte, including its error offsets: bad padding,
// bytes outside the alphabet and trailing data fail with
// "illegal base64 data at input byte N" (wrapping ErrCorruptInput). Like Go,
// every decoder skips '\r' and '\n' wherever they appear; callers that must
// refuse line breaks check the alphabet themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::base64 {

// Matched by every decoding failure (Go: base64.CorruptInputError).
extern const errors::Error ErrCorruptInput;

class Encoding {
 public:
  constexpr Encoding(const char* alphabet, bool padded, bool strict = false)
      : alphabet_(alphabet), padded_(padded), strict_(strict) {}

  // The same encoding, refusing non-zero unused trailing bits on decode.
  constexpr Encoding Strict() const { return Encoding(alphabet_, padded_, true); }

  size_t EncodedLen(size_t n) const { return padded_ ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6; }
  // Upper bound of the decoded length of n input bytes.
  size_t DecodedLen(size_t n) const { return padded_ ? n / 4 * 3 : n * 6 / 8; }

  std::string Encode(std::span<const uint8_t> src) const;
  std::string Encode(std::string_view src) const;
  void AppendEncode(std::string& out, const uint8_t* src, size_t n) const;

  errors::Result<std::vector<uint8_t>> Decode(std::string_view src) const;
  errors::Result<std::string> DecodeToString(std::string_view src) const;
  // Appends the decoded bytes to out; on failure out holds the bytes decoded
  // before the fault (as Go's Decode returns n).
  errors::Status AppendDecode(std::vector<uint8_t>& out, std::string_view src) const;
  errors::Status AppendDecode(std::string& out, std::string_view src) const;

 private:
  template <class Out>
  errors::Status DecodeInto(Out& out, std::string_view src) const;

  const char* alphabet_;
  bool padded_;
  bool strict_;
};

extern const Encoding StdEncoding;     // A-Z a-z 0-9 + /, padded with '='
extern const Encoding RawStdEncoding;  // standard alphabet, no padding
extern const Encoding URLEncoding;     // A-Z a-z 0-9 - _, padded
extern const Encoding RawURLEncoding;  // URL-safe alphabet, no padding

}  // namespace vormel::base64
