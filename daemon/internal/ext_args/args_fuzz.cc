// libFuzzer entry for an extension command's words: the input is split at
// NUL bytes into words and parsed against a command with every kind of flag
// and argument. Oracles: a parse that succeeds holds every declared flag,
// binds the required argument, and its JSON form is valid JSON; a failure is
// a help request or a usage error.
// Built and run by `make fuzz`; seed corpus: daemon/internal/ext_args/testdata/fuzz/args.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json/json.h"
#include "daemon/internal/ext_args/args.h"

namespace ext_args = vormel::ext_args;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const vormel::extension::Command cmd = [] {
    vormel::extension::Command c;
    c.path = {"mail", "send"};
    c.summary = "s";
    c.args = {{"to", true, false}, {"files", false, true}};
    c.flags = {
        {"v", "bool", std::nullopt, ""}, {"cc", "string", std::string("x"), ""}, {"n", "int", std::int64_t{3}, ""}};
    return c;
  }();
  std::vector<std::string> words;
  std::string cur;
  for (std::size_t i = 0; i < size; i++) {
    if (data[i] == 0) {
      words.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (size) words.push_back(cur);
  auto p = ext_args::ParseArgs(words, cmd);
  if (!p) {
    if (!vormel::errors::Is(p.error(), ext_args::ErrUsage) &&
        !vormel::errors::Is(p.error(), ext_args::ErrHelpRequested)) {
      std::abort();
    }
    return 0;
  }
  if (p->flags.size() != 3 || !p->args.count("to")) std::abort();
  auto text = p->JSON();
  if (!text || !vormel::json::Valid(*text)) std::abort();
  return 0;
}
