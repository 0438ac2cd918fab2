// Throughput of the emulator on several classes of program output at two
// screen sizes, side by side with libvterm (used here only, as the
// yardstick). Prints MB/s per class and size and the ratio.
#include <benchmark/benchmark.h>

#include "headless-term/bench_support.h"

namespace bs = vormel::headlessterm::bench_support;

int main(int argc, char** argv) {
  bs::RegisterFeeds({{"ours", bs::feedEmulator}, {"libvterm", bs::feedVterm}});
  benchmark::Initialize(&argc, argv);
  bs::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bs::PrintRatios(reporter, "ours", {"libvterm"});
  benchmark::Shutdown();
  return 0;
}
