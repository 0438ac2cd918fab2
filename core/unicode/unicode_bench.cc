/*
 * Benchmarks the two hot paths. One sweeps East Asian Width over every seventh code point below
 * U+20000. The other runs ValidString over 4096 ASCII bytes, which stays in the eight-byte ASCII
 * scan. DoNotOptimize keeps the results from being discarded.
 */
#include <benchmark/benchmark.h>

#include "core/unicode/unicode.h"
#include "core/unicode/utf8.h"

namespace vormel::unicode {
namespace {

void BM_EastAsianWidthSweep(benchmark::State& state) {
  for (auto _ : state) {
    unsigned wide = 0;
    for (char32_t r = 0; r < 0x20000; r += 7) wide += EastAsianWidth(r) == EastAsian::W;
    benchmark::DoNotOptimize(wide);
  }
}
BENCHMARK(BM_EastAsianWidthSweep);

void BM_ValidStringAscii(benchmark::State& state) {
  std::string s(4096, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(ValidString(s));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.size()));
}
BENCHMARK(BM_ValidStringAscii);

}  // namespace
}  // namespace vormel::unicode
