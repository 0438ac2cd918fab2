// libFuzzer entry for the command line's flag parser: the input is a list
// of words split on NUL, parsed by a flag set shaped like a verb's (booleans,
// a string, a number). Oracles: a refusal is help or a usage fault with a
// text; on success the words left are the tail of the words given, and the
// words taken are flags, their values, and at most one "--" ending them.
// Seed corpus: daemon/internal/cli_help/testdata/fuzz/flags.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/internal/cli_help/flags.h"

namespace ch = vormel::cli_help;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!in.empty() && args.size() < 64) {
    const std::size_t nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    in.remove_prefix(nul == std::string_view::npos ? in.size() : nul + 1);
  }
  ch::FlagSet fs("vormeld x");
  fs.Bool("all", false, "every one");
  fs.Bool("json", false, "as JSON");
  fs.String("data-dir", "", "the data directory");
  fs.Int64("n", 0, "how many");
  auto st = fs.Parse(args);
  if (!st) {
    const bool help = vormel::errors::Is(st.error(), ch::ErrHelp);
    if (!help && !vormel::errors::Is(st.error(), ch::ErrFlagUsage)) Fail("a refusal of neither kind");
    if (st.error().Text().empty()) Fail("a refusal without text");
    return 0;
  }
  const auto& rest = fs.Args();
  if (rest.size() > args.size()) Fail("more words left than given");
  const std::size_t taken = args.size() - rest.size();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != args[taken + i]) Fail("the words left are not the tail");
  }
  for (std::size_t i = 0; i < taken; ++i) {
    const std::string& w = args[i];
    if (w == "--") {
      if (i + 1 != taken) Fail("words taken after --");
      continue;
    }
    if (w.size() < 2 || w[0] != '-') Fail("a word taken that is not a flag");
    std::string_view name(w);
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    const std::size_t eq = name.find('=');
    const ch::FlagSet::Flag* f = fs.Lookup(name.substr(0, eq));
    if (f == nullptr) Fail("an unknown flag accepted");
    if (!f->set) Fail("a flag given is not marked set");
    if (eq == std::string_view::npos && f->kind != ch::FlagSet::Kind::Bool) ++i;  // its value
  }
  if (taken > 0 && rest.size() > 0 && args[taken - 1] != "--" && rest[0].size() > 1 && rest[0][0] == '-')
    Fail("a flag left unparsed");
  return 0;
}
