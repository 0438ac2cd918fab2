// libFuzzer entry for the scroll log, the transcript whose lines the model
// may take back (see transcript_check.h); seeds in testdata/scroll_log_fuzz.
// Built by hand like transcript_fuzz.cc.
#include <cstdio>
#include <cstdlib>

#include "core/screen/transcript_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string diff = vormel::screen::check::transcriptProgram({data, size}, true);
  if (!diff.empty()) {
    std::fprintf(stderr, "scroll log %s\n", diff.c_str());
    std::abort();
  }
  return 0;
}
