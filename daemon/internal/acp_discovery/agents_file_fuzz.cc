// libFuzzer entry for the acp-agents file reader. Oracles: a refusal names
// its line and says why; every accepted entry has a kind of the agent-name
// form, an argv whose first word is a clean absolute path, no control byte
// in any word, and comes from the file.
// Built and run by `make fuzz`; seed corpus: daemon/internal/acp_discovery/testdata/fuzz/agents_file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/internal/acp_discovery/catalog.h"
#include "daemon/internal/paths/filepath.h"

namespace ad = vormel::acp_discovery;

namespace {

bool KindForm(std::string_view k) {
  if (k.empty() || k.size() > 32) return false;
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_digit(k[0])) return false;
  for (char c : k)
    if (!lower_digit(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = ad::ParseConfig(text);
  if (!parsed) {
    if (!parsed.error().Text().starts_with("line ")) std::abort();
    return 0;
  }
  for (const ad::Candidate& c : *parsed) {
    if (!KindForm(c.Kind) || c.Source != "config" || c.Argv.empty()) std::abort();
    const std::string& argv0 = c.Argv[0];
    if (!argv0.starts_with("/") || vormel::paths::Clean(argv0) != argv0) std::abort();
    for (const std::string& w : c.Argv) {
      if (w.empty() || text.find(w) == std::string_view::npos) std::abort();
      for (unsigned char b : w)
        if (b < 32 || b == 127) std::abort();
    }
  }
  return 0;
}
