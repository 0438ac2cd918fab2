// libFuzzer entry for the property-list readers. Oracles: unescaping never
// grows the text and undoes the escape of any valid text in XML's range;
// the flag read back from a property list the renderer wrote is the value
// it was given (as the escape left it).
// Built and run by `make fuzz`; seed corpus: daemon/internal/service_unit/testdata/fuzz/plist_reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/unicode/utf8.h"
#include "daemon/internal/service_unit/boot_unit.h"
#include "daemon/internal/service_unit/render.h"

namespace su = vormel::service_unit;

namespace {

bool InXMLRange(std::string_view s) {
  while (!s.empty()) {
    auto d = vormel::unicode::DecodeRune(s);
    char32_t r = d.rune;
    if (r == vormel::unicode::kRuneError && d.size == 1) return false;
    bool ok = r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
              (r >= 0x10000 && r <= 0x10FFFF);
    if (!ok) return false;
    s.remove_prefix(std::size_t(d.size));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (su::XmlUnescape(text).size() > text.size()) std::abort();
  std::string round = su::XmlUnescape(su::XmlEscape(text));
  bool in_range = InXMLRange(text);
  if (in_range && round != text) std::abort();

  // Raw text: whatever is found sits inside the text, unescaped.
  std::string found = su::FlagFromPlist(text, "data-dir");
  if (found.size() > text.size()) std::abort();

  if (text.empty()) return 0;
  auto plist = su::RenderBootUnit(
      {.Kind = "launchd", .VormeldPath = "/g", .Socket = std::string(text), .User = "u", .Home = "/h"});
  if (!plist) std::abort();
  if (su::FlagFromPlist(*plist, "socket") != round) std::abort();
  if (su::FlagFromPlist(*plist, "register-socket") != "") std::abort();
  return 0;
}
