// Latency of a column change with reflow on and a full 2000-line scrollback
// (the screen model's size), at 80, 120 and 200 columns. Each iteration is
// one resize, alternating between the width and 10 columns less, so every
// iteration rewraps the whole history.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

#include "headless-term/terminal.h"

namespace {

using vormel::headlessterm::MemoryScrollback;
using vormel::headlessterm::Terminal;
using vormel::headlessterm::WithReflow;
using vormel::headlessterm::WithScrollback;
using vormel::headlessterm::WithSize;

constexpr int kRows = 50;
constexpr int kScrollback = 2000;

void BM_ReflowColumnChange(benchmark::State& state) {
  const int cols = int(state.range(0));
  auto sb = std::make_shared<MemoryScrollback>(kScrollback);
  auto t = Terminal::New({WithSize(kRows, cols), WithScrollback(sb), WithReflow(true)});
  // Lines of mixed length, some wider than the screen, some with colour and
  // wide characters, until the scrollback is full.
  std::mt19937 rng(7);
  std::string out;
  while (sb->Len() < kScrollback) {
    out.clear();
    int n = int(rng() % unsigned(cols * 3 / 2));
    for (int i = 0; i < n; i++) {
      unsigned r = rng() % 40;
      if (r == 0)
        out += "\x1b[1;32m";
      else if (r == 1)
        out += "\x1b[0m";
      else if (r == 2)
        out += "\xe4\xb8\x80";
      else
        out.push_back(char('a' + r % 26));
    }
    out += "\r\n";
    t->WriteString(out);
  }
  bool narrow = true;
  for (auto _ : state) {
    t->Resize(kRows, narrow ? cols - 10 : cols);
    narrow = !narrow;
  }
  state.counters["scrollback"] = double(sb->Len());
}
BENCHMARK(BM_ReflowColumnChange)->Arg(80)->Arg(120)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
