// Placeholder: ASCII-only quoting until the full formatter lands.
#include "core/gofmt/gofmt.h"

#include <fmt/core.h>

namespace vormel::gofmt {

std::string Quote(std::string_view s) {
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

std::string QuoteRune(char32_t r) {
  if (r >= 0x20 && r < 0x7f && r != '\'' && r != '\\') return std::string("'") + char(r) + "'";
  return fmt::format("'\\x{:02x}'", unsigned(r));
}

}  // namespace vormel::gofmt
