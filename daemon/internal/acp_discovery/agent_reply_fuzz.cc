// libFuzzer entry for what an agent prints: one line read as a JSON-RPC
// reply, and the same bytes as a version text. Oracles: a result is JSON
// text; a failure says why, and only an error reply carries a code; a
// cleaned version holds printable runes only, is no longer than the input
// or the version limit, and cleans to itself.
// Built and run by `make fuzz`; seed corpus: daemon/internal/acp_discovery/testdata/fuzz/agent_reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/unicode/unicode.h"
#include "core/unicode/utf8.h"
#include "daemon/internal/acp_discovery/probe.h"

namespace ad = vormel::acp_discovery;
namespace unicode = vormel::unicode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto r = ad::internal::readReply(text, 1);
  if (r) {
    if (*r) {
      vormel::json::Value v;
      if (!vormel::json::Unmarshal(**r, v)) std::abort();
    } else {
      const ad::internal::callError& e = r->error();
      if (e.err.Text().empty()) std::abort();
      if (e.code.has_value() != e.err.Text().starts_with("json-rpc error ")) std::abort();
    }
  }

  const std::string v = ad::cleanVersion(text);
  if (v.size() > text.size() || v.size() > ad::kMaxVersion) std::abort();
  std::string_view s = v;
  while (!s.empty()) {
    auto d = unicode::DecodeRune(s);
    if (d.rune == unicode::kReplacementChar || !unicode::IsPrint(d.rune)) std::abort();
    s.remove_prefix(std::size_t(d.size));
  }
  if (!v.empty() && (v.front() == ' ' || v.back() == ' ')) std::abort();
  if (ad::cleanVersion(v) != v) std::abort();
  return 0;
}
