// libFuzzer entry for the sink's shortcut for update params: the input is
// what an agent sends as session/update params. Oracle: whenever the
// shortcut takes a valid JSON text as it is, the JSON writer writes exactly
// that text, so a transcript record is the same either way.
// Seed corpus: daemon/internal/harness_host/testdata/fuzz/update_text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "daemon/internal/harness_host/acp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!vormel::json::Valid(in)) return 0;
  struct holder {
    vormel::json::Raw v;
    VORMEL_JSON(holder, "t.holder", vormel::json::F(&S::v, "v"));
  };
  auto text = vormel::json::Marshal(holder{.v = {std::string(in)}});
  if (!text) std::abort();
  const std::string_view written = std::string_view(*text).substr(5, text->size() - 6);
  if (vormel::harness_host::writtenUnchanged(in) && written != in) {
    std::fprintf(stderr, "taken as it is but written as %s\n", text->c_str());
    std::abort();
  }
  return 0;
}
