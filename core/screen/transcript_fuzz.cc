// libFuzzer entry for the transcript (see transcript_check.h); seeds in
// testdata/transcript_fuzz.
// Built by hand with a clang whose standard library has std::expected, from
// the repository root, with the library sources of core/screen,
// headless-term, core/unicode, core/base64, core/json and core/errors:
//   clang++ -std=c++2b -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     core/screen/transcript_fuzz.cc <library sources> -lfmt -lcrypto -lpng -lz
#include <cstdio>
#include <cstdlib>

#include "core/screen/transcript_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string diff = vormel::screen::check::transcriptProgram({data, size});
  if (!diff.empty()) {
    std::fprintf(stderr, "transcript %s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
