// libFuzzer entry for what the chain reads from and writes for its rungs: the
// captured osascript error text and the quoted command lines. Oracles: the
// capped buffer keeps exactly the first and last bytes; a negative error
// number lets the chain go on and a positive one stops it; and the
// single-quoted command line, read back the way sh reads it, gives the
// words again.
// Built and run by `make fuzz`; seed corpus: daemon/internal/elevate/testdata/fuzz/osascript.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/internal/elevate/chain.h"

namespace el = vormel::elevate;

namespace {

// sh's reading of words made only of '...' runs, \' and blanks.
std::vector<std::string> ShWords(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == ' ') {
      if (in_word) words.push_back(cur);
      cur.clear();
      in_word = false;
    } else if (c == '\'') {
      std::size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) std::abort();
      cur.append(line.substr(i + 1, end - i - 1));
      i = end;
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
      in_word = true;
    } else {
      std::abort();  // nothing else may stand outside quotes
    }
  }
  if (in_word) words.push_back(cur);
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t kLimit = 64;
  el::CappedBuffer buf(kLimit);
  for (std::size_t at = 0, step = 1; at < text.size(); at += step, step = step % 7 + 1)
    buf.Write(text.substr(at, step));
  std::string want = size <= kLimit
                         ? std::string(text)
                         : std::string(text.substr(0, kLimit)) + "\n…\n" + std::string(text.substr(size - kLimit));
  if (buf.Text() != want) std::abort();

  const vormel::errors::Error exit1 = el::ExitError(1);
  auto st = el::ClassifyOsascriptFailure(exit1, text);
  if (st) std::abort();
  bool same = st.error().SameAs(exit1);
  bool ran = vormel::errors::Is(st.error(), el::ErrElevatedChildRan);
  if (same == ran) std::abort();
  if (auto n = el::OsascriptErrorNumber(text)) {
    if ((*n < 0 && !same) || (*n > 0 && !ran)) std::abort();
  }

  // Words split at NUL, the way they would reach the command line.
  std::vector<std::string> argv;
  std::string cur;
  for (char c : text) {
    if (c == '\0') {
      argv.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  argv.push_back(cur);
  if (ShWords(el::QuotedCommandLine(argv)) != argv) std::abort();
  auto su = el::SuArgs("", argv);
  if (su.size() != 2 || su[0] != "-c" || su[1] != el::QuotedCommandLine(argv)) std::abort();
  return 0;
}
