// framedump: reads protocol frames from standard input and prints them.
//   framedump [--pty] [--skip N] < capture
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/protocol/stream.h"
#include "tools/framedump/framedump.h"

int main(int argc, char** argv) {
  vormel::framedump::Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--pty") {
      opt.typed = true;
    } else if (a == "--skip" && i + 1 < argc) {
      // The value is parsed as decimal with no end check.
      opt.skip = std::strtoull(argv[++i], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: framedump [--pty] [--skip N] < capture\n");
      // 64 is the conventional usage-error exit status.
      return 64;
    }
  }
  vormel::protocol::FdReader in(STDIN_FILENO);
  std::string out;
  auto st = vormel::framedump::Dump(in, opt, out);
  // Output is written before the status is checked, so frames decoded before a failure still reach
  // stdout.
  std::fwrite(out.data(), 1, out.size(), stdout);
  if (!st) {
    std::fprintf(stderr, "framedump: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}
