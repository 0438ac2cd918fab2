/*
 * Times Sprintf on an error message that quotes a path, wraps an errno error and prints octal and
 * decimal numbers. It also times Quote over text that mixes ASCII with multibyte and invalid
 * bytes.
 */
#include <benchmark/benchmark.h>

#include "core/gofmt/gofmt.h"

namespace vormel::gofmt {
namespace {

void BM_SprintfErrorText(benchmark::State& state) {
  errors::Error cause = errors::FromErrno(2);
  std::string path = "/home/someone/.local/share/thing/sessions/01J0000000000000000000000";
  for (auto _ : state) benchmark::DoNotOptimize(Sprintf("open %q: %w (mode %04o, %d bytes)", path, cause, 0644, 4096));
}
BENCHMARK(BM_SprintfErrorText);

void BM_QuoteMixed(benchmark::State& state) {
  std::string s = "h\xC3\xA9llo w\xE2\x80\x8Brld \x80 \xF0\x9F\x98\x80 and some plain ascii text";
  for (auto _ : state) benchmark::DoNotOptimize(Quote(s));
}
BENCHMARK(BM_QuoteMixed);

}  // namespace
}  // namespace vormel::gofmt
