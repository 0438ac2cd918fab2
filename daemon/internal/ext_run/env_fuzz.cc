// libFuzzer entry for the program's environment, with the inherited list
// taken from the input split on NUL (the first byte picks which optional
// contract entries are due). Oracles: no contract variable of the input
// survives, the other inherited entries keep their order, and the tail is
// exactly the contract's names in order.
// Built and run by `make fuzz`; seed corpus: daemon/internal/ext_run/testdata/fuzz/env.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.h"
#include "core/testsupport/fuzz_input.h"
#include "daemon/internal/ext_run/ext_run.h"

namespace er = vormel::ext_run;

namespace {

std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

bool Contract(std::string_view entry) {
  std::string_view n = NameOf(entry);
  return n.starts_with("VORMEL_EXT_") || n.starts_with("VORMEL_API") || n == "VORMEL_BIN" || n == "VORMELD_BIN";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vormel::testsupport::FuzzInput in(data, size);
  const std::uint8_t pick = in.Byte();
  std::string_view rest = in.Rest();
  std::vector<std::string> inherited;
  if (!rest.empty()) {
    while (true) {
      auto nul = rest.find('\0');
      inherited.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }

  er::Spec spec;
  spec.installed.name = "demo";
  spec.installed.dir = "/ext/demo/1.0.0";
  spec.vormeld_bin = "/usr/bin/vormeld";
  if (pick & 1) spec.hook = "install";
  if (pick & 2) spec.args = "{\"x\":1}";
  if (pick & 4) spec.vormel_bin = "/usr/bin/vormel";
  if (pick & 8) spec.options["region"] = vormel::json::Value::Str("eu");
  if (!(pick & 16)) spec.environ = inherited;
  const std::string api = (pick & 32) ? "/run/api.sock" : "";

  std::vector<std::string_view> tail = {"VORMEL_EXT_NAME",    "VORMEL_EXT_DIR",     "VORMEL_EXT_STATE",
                                        "VORMEL_EXT_OPTIONS", "VORMEL_API_VERSION", "VORMELD_BIN"};
  if (!api.empty()) tail.push_back("VORMEL_API");
  if (!spec.hook.empty()) tail.push_back("VORMEL_EXT_HOOK");
  if (spec.args) tail.push_back("VORMEL_EXT_ARGS");
  if (!spec.vormel_bin.empty()) tail.push_back("VORMEL_BIN");

  std::vector<std::string> kept;
  if (spec.environ)
    for (const auto& e : *spec.environ)
      if (!Contract(e)) kept.push_back(e);

  const std::vector<std::string> out = er::Env("/state/demo", api, spec);
  if (out.size() != kept.size() + tail.size()) std::abort();
  for (std::size_t i = 0; i < kept.size(); i++) {
    if (out[i] != kept[i]) std::abort();
    for (std::string_view t : tail)
      if (NameOf(out[i]) == t) std::abort();
  }
  for (std::size_t i = 0; i < tail.size(); i++) {
    const std::string& e = out[kept.size() + i];
    if (e.find('=') == std::string::npos || NameOf(e) != tail[i]) std::abort();
  }
  return 0;
}
