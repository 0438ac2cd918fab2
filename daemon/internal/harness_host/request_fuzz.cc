// libFuzzer entry for the host's request reader: the input is what a peer
// writes on the host socket. Oracles: a refusal carries a text; an accepted
// request encodes to a text the host accepts again as the same request (the
// same encoding), so what the client sends is what the host acts on.
// Seed corpus: daemon/internal/harness_host/testdata/fuzz/request.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "daemon/internal/harness_host/wire.h"

namespace hh = vormel::harness_host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = hh::DecodeRequest(in);
  if (!r) {
    if (r.error().Text().empty()) std::abort();
    return 0;
  }
  auto text = vormel::json::Marshal(*r);
  if (!text) std::abort();
  auto back = hh::DecodeRequest(*text);
  if (!back) {
    std::fprintf(stderr, "re-encoded request refused: %s: %s\n", text->c_str(), back.error().Text().c_str());
    std::abort();
  }
  auto again = vormel::json::Marshal(*back);
  if (!again || *again != *text) {
    std::fprintf(stderr, "re-encoded request differs: %s\n", text->c_str());
    std::abort();
  }
  return 0;
}
