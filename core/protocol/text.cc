#include "core/protocol/text.h"

#include "core/gotime/gotime.h"
#include "core/unicode/utf8.h"

namespace vormel::protocol {

bool IsCleanText(std::string_view s) {
  while (!s.empty()) {
    auto d = unicode::DecodeRune(s);
    if ((d.rune == unicode::kRuneError && d.size == 1) || d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F)) {
      return false;
    }
    s.remove_prefix(std::size_t(d.size));
  }
  return true;
}

bool IsValidStamp(std::string_view s) { return !s.empty() && s.back() == 'Z' && gotime::ParseRFC3339(s).has_value(); }

}  // namespace vormel::protocol
