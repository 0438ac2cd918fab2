// libFuzzer entry for an extension's option words (the input split on NUL)
// against a small fixed set of declared options. Oracles: a refusal is an
// option refusal that says why; every accepted value is a declared option
// of its declared kind, and the values written back as "--name=value"
// words parse to the same values.
// Built and run by `make fuzz`; seed corpus: daemon/internal/ext_install/testdata/fuzz/options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/extension/manifest.h"
#include "core/json/json.h"
#include "daemon/internal/ext_install/installer.h"

namespace ei = vormel::ext_install;
namespace json = vormel::json;

namespace {

const vormel::extension::Manifest& Fixed() {
  static const vormel::extension::Manifest m = [] {
    vormel::extension::Manifest m;
    m.name = "demo";
    m.options = {{"verbose", "bool", "say more"},
                 {"region", "string", "where to run"},
                 {"dry-run", "bool", "change nothing"},
                 {"n", "string", "a short one"}};
    return m;
  }();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words;
  if (!text.empty()) {
    while (true) {
      auto nul = text.find('\0');
      words.emplace_back(text.substr(0, nul));
      if (nul == std::string_view::npos) break;
      text.remove_prefix(nul + 1);
    }
  }
  const auto& m = Fixed();
  auto parsed = ei::ParseOptions(words, m);
  if (!parsed) {
    const auto& e = parsed.error();
    if (!vormel::errors::Is(e, ei::ErrOptionRefused) || e.Text().size() <= ei::ErrOptionRefused.Text().size()) {
      std::abort();
    }
    return 0;
  }
  std::vector<std::string> again;
  for (const auto& [name, value] : *parsed) {
    const vormel::extension::Option* decl = nullptr;
    for (const auto& o : m.options)
      if (o.name == name) decl = &o;
    if (decl == nullptr) std::abort();
    const auto want = decl->type == "bool" ? json::Value::Kind::Bool : json::Value::Kind::String;
    if (value.kind() != want) std::abort();
    again.push_back("--" + name + "=" +
                    (want == json::Value::Kind::Bool ? (value.boolean() ? "true" : "false") : value.text()));
  }
  auto back = ei::ParseOptions(again, m);
  if (!back || *back != *parsed) std::abort();
  return 0;
}
