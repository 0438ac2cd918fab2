// libFuzzer entry for the client's reply reading: the input is what the
// host socket answers. Oracles: a reply that decodes is an error exactly
// when it is not ok; a known code's error matches that code's sentinel and
// codeOf gives the code back; a decoded reply encodes to a text that decodes
// to the same encoding.
// Seed corpus: daemon/internal/harness_host/testdata/fuzz/reply.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "daemon/internal/harness_host/wire.h"

namespace hh = vormel::harness_host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (in.size() > hh::kMaxReply) return 0;  // the client reads no more
  hh::Reply reply;
  if (auto st = vormel::json::Unmarshal(in, reply); !st) {
    if (st.error().Text().empty()) std::abort();
    return 0;
  }
  auto err = reply.Err();
  if (bool(err) != reply.ok) std::abort();
  if (!err) {
    const std::string code = hh::codeOf(err.error());
    // Only a code the client knows maps back to a sentinel.
    if (!code.empty() && code != reply.code) {
      std::fprintf(stderr, "code %s came back as %s\n", reply.code.c_str(), code.c_str());
      std::abort();
    }
    if (!reply.error.empty() && err.error().Text().find(reply.error) == std::string::npos) std::abort();
  }
  auto text = vormel::json::Marshal(reply);
  if (!text) return 0;  // a raw permissions value that is not JSON stays unencodable
  hh::Reply back;
  if (auto st = vormel::json::Unmarshal(*text, back); !st) {
    std::fprintf(stderr, "re-encoded reply refused: %s\n", text->c_str());
    std::abort();
  }
  auto again = vormel::json::Marshal(back);
  if (!again || *again != *text) {
    std::fprintf(stderr, "re-encoded reply differs: %s\n", text->c_str());
    std::abort();
  }
  return 0;
}
