#include "core/channel/channel.h"

#include <fmt/core.h>

namespace vormel::channel {

namespace {
// Double-quoted with Go escapes for the ASCII range; enough for channel words.
std::string QuoteASCII(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += char(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}
}  // namespace

errors::Result<Channel> Parse(std::string_view word) {
  if (word == kProduction || word == kBeta) return Channel(word);
  return errors::Fail(errors::New(fmt::format("channel: unknown channel {}, want {} or {}", QuoteASCII(word),
                                              QuoteASCII(kProduction), QuoteASCII(kBeta))));
}

}  // namespace vormel::channel
