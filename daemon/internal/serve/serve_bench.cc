// The package's benchmarks share one program; its ratios against each floor.
#include <benchmark/benchmark.h>

#include "core/testsupport/bench_ratio.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vormel::testsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("cached harness.quota / bare round trip (bound: 1.5x)", "BM_QuotaCached", "BM_BareControlRoundTrip");
  benchmark::Shutdown();
  return 0;
}
