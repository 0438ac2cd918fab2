// libFuzzer entry for the manifest reader. Oracles: the strict reader and
// Parse agree on what is JSON, a manifest Parse accepts encodes to a text
// that parses back to the same record, and a refusal carries a code.
// Built and run by `make fuzz`; seed corpus: core/extension/testdata/fuzz/manifest.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/extension/manifest.h"
#include "core/extension/strict_json.h"

namespace ext = vormel::extension;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto value = ext::ReadStrictJSON(in);
  auto m = ext::Parse(in);
  if (!m) {
    // A member named "" is a field named "" at the top: only the code is
    // never empty.
    if (m.error().code.empty()) std::abort();
    // Only the reader's own faults carry the reader's codes.
    const auto& code = m.error().code;
    bool reader_fault = m.error().field == "manifest" && (code == "not JSON" || code == "duplicate key");
    if (reader_fault == bool(value)) std::abort();
    return 0;
  }
  if (!value) std::abort();
  std::string text = ext::Encode(*m);
  auto back = ext::Parse(text);
  if (!back || !(*back == *m)) {
    std::fprintf(stderr, "re-encoded manifest differs: %s\n", text.c_str());
    std::abort();
  }
  return 0;
}
