// libFuzzer entry for ParseSemver. Oracles: a non-empty result is three
// dot-separated decimal fields (an optional "+", then digits), and reading
// the result again gives it unchanged. Built and run by `make fuzz`.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/update/semver.h"

namespace {

bool DecimalFields(std::string_view s) {
  int fields = 0;
  while (true) {
    const size_t dot = s.find('.');
    std::string_view f = s.substr(0, dot);
    if (f.starts_with('+')) f.remove_prefix(1);
    if (f.empty()) return false;
    for (char c : f) {
      if (c < '0' || c > '9') return false;
    }
    fields++;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return fields == 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string got = vormel::update::ParseSemver(in);
  if (got.empty()) return 0;
  if (got.size() > in.size() || !DecimalFields(got)) {
    std::fprintf(stderr, "not MAJOR.MINOR.PATCH: %s\n", got.c_str());
    std::abort();
  }
  if (vormel::update::ParseSemver(got) != got) {
    std::fprintf(stderr, "not stable: %s\n", got.c_str());
    std::abort();
  }
  return 0;
}
