// replay: prints the repaint, the plain text and the transcript lines of a
// recorded output file fed into a screen model.
//   replay [--size COLSxROWS] [--resize OFFSET:COLSxROWS]... [--scrollback N] [--raw] FILE
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/replay/replay.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: replay [--size COLSxROWS] [--resize OFFSET:COLSxROWS]... [--scrollback N] [--raw] FILE\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  vormel::replay::Options opt;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--size" && i + 1 < argc) {
      auto s = vormel::replay::ParseSize(argv[++i]);
      if (!s) return usage();
      opt.cols = s->first;
      opt.rows = s->second;
    } else if (a == "--resize" && i + 1 < argc) {
      auto r = vormel::replay::ParseResize(argv[++i]);
      if (!r) return usage();
      opt.resizes.push_back(*r);
    } else if (a == "--scrollback" && i + 1 < argc) {
      char* end = nullptr;
      long n = std::strtol(argv[++i], &end, 10);
      // The whole argument must be a non-negative decimal, so "5x" or "-1" prints usage.
      if (*end != 0 || n < 0) return usage();
      opt.scrollback = int(n);
    } else if (a == "--raw") {
      opt.raw = true;
    } else if (!a.empty() && a[0] != '-' && file.empty()) {
      file = a;
    } else {
      return usage();
    }
  }
  if (file.empty()) return usage();
  // Binary mode hands the recorded bytes to the model unchanged.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot open %s\n", file.c_str());
    return 1;
  }
  std::stringstream ss;
  // The whole file is read into memory, because Run slices it by byte offset.
  ss << in.rdbuf();
  // Run never fails, so any readable file gives exit status 0.
  std::string report = vormel::replay::Run(opt, ss.str());
  std::fwrite(report.data(), 1, report.size(), stdout);
  return 0;
}
