// libFuzzer entry for the cleaning of message bodies, which every client
// and agent reaches. Oracles: the result is valid UTF-8 without control
// characters other than tab and line feed and without bidirectional
// formatting characters, is made of the input's own bytes in their order,
// and is left as it is by a second cleaning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/internal/messages/desk.h"

namespace {

// The code point at s[i] and its length, or 0 for an invalid sequence.
std::size_t Decode(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool Forbidden(char32_t cp) {
  if (cp == '\t' || cp == '\n') return false;
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = vormel::messages::CleanBody(in);
  for (std::size_t i = 0; i < out.size();) {
    char32_t cp = 0;
    const std::size_t n = Decode(out, i, cp);
    if (n == 0 || Forbidden(cp)) std::abort();
    i += n;
  }
  // A subsequence of the input's bytes.
  std::size_t j = 0;
  for (char c : in) {
    if (j < out.size() && out[j] == c) ++j;
  }
  if (j != out.size()) std::abort();
  if (vormel::messages::CleanBody(out) != out) std::abort();
  // The permission-reply test never throws on any body.
  (void)vormel::messages::IsPermissionReplyBody(in);
  return 0;
}
