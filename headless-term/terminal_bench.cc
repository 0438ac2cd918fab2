// Throughput of the emulator on several classes of program output, side by
// side with libvterm (used here only, as the yardstick). Prints MB/s per
// class and the ratio.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <string_view>

#include "headless-term/bench_support.h"
#include "headless-term/terminal.h"

namespace {

using vormel::headlessterm::MemoryScrollback;
using vormel::headlessterm::Terminal;
using vormel::headlessterm::bench_support::corpora;
using vormel::headlessterm::bench_support::kCols;
using vormel::headlessterm::bench_support::kRows;

void feedOurs(benchmark::State& state, const std::string& name) {
  const std::string& data = corpora().at(name);
  auto t = Terminal::New({vormel::headlessterm::WithSize(kRows, kCols),
                          vormel::headlessterm::WithScrollback(std::make_shared<MemoryScrollback>(2000)),
                          vormel::headlessterm::WithReflow(true)});
  for (auto _ : state) {
    for (std::size_t off = 0; off < data.size(); off += 4096)
      t->Write(std::string_view(data).substr(off, 4096));
    t->WriteString("\x1b" "c");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}

}  // namespace

int main(int argc, char** argv) {
  vormel::headlessterm::bench_support::RegisterAgainstVterm("ours", feedOurs);
  return vormel::headlessterm::bench_support::RunWithRatios(argc, argv, "ours");
}
