// libFuzzer entry for the consent prompt's answer: the bytes an operator's
// terminal sends after "...? [y/N] ". Oracles: only the first line is
// read, so the next prompt reads its own line; yes only for "y" or "yes"
// in any case with blanks around; an answer that fits the kept length is
// decided by the whole line.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/internal/ext_wiring/ext_wiring.h"

namespace ext_wiring = vormel::ext_wiring;

namespace {

void Fail(const char* what, std::string_view in) {
  std::fprintf(stderr, "%s: %.*s\n", what, int(in.size()), in.data());
  std::abort();
}

std::string Trimmed(std::string_view line) {
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  std::size_t a = 0, z = line.size();
  while (a < z && blank(line[a])) a++;
  while (z > a && blank(line[z - 1])) z--;
  std::string t(line.substr(a, z - a));
  for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string copy(input);
  std::FILE* in = ::fmemopen(copy.data(), copy.size() == 0 ? 1 : copy.size(), "r");
  if (in == nullptr) std::abort();
  if (copy.empty()) std::fgetc(in);  // an empty stream: at its end at once
  std::FILE* err = std::fopen("/dev/null", "w");
  if (err == nullptr) std::abort();
  const bool yes = ext_wiring::ConsentFrom(in, err, "fix: enable notes for alice");
  const long at = std::ftell(in);
  std::fclose(in);
  std::fclose(err);

  const std::size_t nl = input.find('\n');
  const std::string_view line = input.substr(0, nl);
  const long want_at = nl == std::string_view::npos ? long(input.size()) : long(nl + 1);
  if (!copy.empty() && at != want_at) Fail("the answer read past its line", input);
  const std::string t = Trimmed(line);
  const bool affirmative = t == "y" || t == "yes";
  if (line.size() <= 64 && yes != affirmative) Fail("a short answer decided wrongly", input);
  // However long, a yes is only ever an affirmative line.
  if (yes && !affirmative) Fail("yes for a line that says otherwise", input);
  return 0;
}
