// Feed throughput of the screen model with the transcript tee and a sink
// active, in the same run as the emulator under it (with its scrollback and
// without any) and a raw PTY drain
// of the same bytes (the physical limit), at 80x24 and 200x50; the repaint
// of a typical 250x80 screen and of a 200x50 screen whose every cell has its
// own colours; the memory of one model holding a full scrollback at 200
// columns.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <random>
#include <string>
#include <string_view>

#include "core/screen/model.h"
#include "headless-term/bench_support.h"
#include "headless-term/compact_scrollback.h"

namespace {

namespace bs = vormel::headlessterm::bench_support;

void feedModel(benchmark::State& state, const std::string& name, bs::Size size) {
  const std::string& data = bs::corpora(size.cols, size.rows).at(name);
  std::size_t lines = 0, cells = 0;
  auto m = vormel::screen::NewVTWithTranscript(size.cols, size.rows, [&](const vormel::screen::Line& l) {
    lines++;
    cells += l.EmulatorCells().size();
  });
  for (auto _ : state) {
    for (std::size_t off = 0; off < data.size(); off += 4096) m->Feed(std::string_view(data).substr(off, 4096));
    m->Feed(
        "\x1b"
        "c");
  }
  benchmark::DoNotOptimize(cells);
  state.counters["lines"] = double(lines);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}

// The emulator over the compact scrollback, as the model sets it up
// otherwise: what keeping a ninth of the memory costs in speed.
void feedCompactEmulator(benchmark::State& state, const std::string& name, bs::Size size) {
  namespace ht = vormel::headlessterm;
  const std::string& data = bs::corpora(size.cols, size.rows).at(name);
  auto t = ht::Terminal::New({ht::WithSize(size.rows, size.cols),
                              ht::WithScrollback(std::make_shared<ht::CompactScrollback>(2000)), ht::WithReflow(true)});
  for (auto _ : state) {
    for (std::size_t off = 0; off < data.size(); off += 4096) t->Write(std::string_view(data).substr(off, 4096));
    t->WriteString(
        "\x1b"
        "c");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}

// A 250x80 screen full of coloured text, repainted with 100 scrollback rows.
void serializeLarge(benchmark::State& state) {
  constexpr int cols = 250, rows = 80;
  auto m = vormel::screen::NewVT(cols, rows);
  std::mt19937 rng(7);
  std::string s;
  for (int r = 0; r < rows + 100; r++) {
    for (int c = 0; c < cols; c++) {
      if (rng() % 8 == 0) s += fmt::format("\x1b[{};{}m", 30 + rng() % 8, 40 + rng() % 8);
      s.push_back(char('a' + rng() % 26));
    }
    if (r + 1 < rows + 100) s += "\r\n";
  }
  m->Feed(s);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = vormel::screen::Serialize(*m, int(state.range(0)));
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["repaint_bytes"] = double(bytes);
}

// A 200x50 screen where every cell has its own foreground and background.
void serializeEveryCellColoured(benchmark::State& state) {
  constexpr int cols = 200, rows = 50;
  auto m = vormel::screen::NewVT(cols, rows);
  std::mt19937 rng(8);
  std::string s;
  for (int r = 0; r < rows; r++) {
    for (int c = 0; c < cols; c++) {
      s += fmt::format("\x1b[38;2;{};{};{};48;2;{};{};{}m", rng() % 256, rng() % 256, rng() % 256, rng() % 256,
                       rng() % 256, rng() % 256);
      s.push_back(char('a' + rng() % 26));
    }
    if (r + 1 < rows) s += "\r\n";
  }
  m->Feed(s);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = vormel::screen::Serialize(*m, 0);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["repaint_bytes"] = double(bytes);
}

// Heap held by one model whose 2000-line scrollback is full at 200 columns,
// of plain lines (0) or of lines whose every cell has its own look (1), and
// what that is a scrollback cell (the screen and the rest included).
void memoryFullScrollback(benchmark::State& state) {
  std::string line(200, 'x');
  if (state.range(0) == 1) {
    const std::string styled = bs::sgrDense(200);
    line = styled.substr(0, styled.find("\r\n"));
  }
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    std::size_t before = mallinfo2().uordblks;
    state.ResumeTiming();
    auto m = vormel::screen::NewVTWithTranscript(200, 50, [](const vormel::screen::Line&) {});
    for (int i = 0; i < 2100; i++) m->Feed(line + "\r\n");
    state.PauseTiming();
    std::size_t after = mallinfo2().uordblks;
    state.counters["model_MB"] = double(after - before) / (1024.0 * 1024.0);
    state.counters["bytes_per_cell"] = double(after - before) / (2000.0 * 200.0);
    m.reset();
    state.ResumeTiming();
  }
}

}  // namespace

int main(int argc, char** argv) {
  bs::RegisterFeeds({{"model", feedModel},
                     {"emulator", bs::feedEmulator},
                     {"compact", feedCompactEmulator},
                     {"bare", bs::feedBareEmulator},
                     {"pty", bs::drainPTY}});
  benchmark::RegisterBenchmark("serialize_250x80", serializeLarge)->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("serialize_200x50_every_cell_coloured", serializeEveryCellColoured)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("memory_200cols_full_scrollback", memoryFullScrollback)
      ->Arg(0)
      ->Arg(1)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  bs::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Aims: the model at 0.8x the emulator or more (also the bare one, which
  // keeps no scrollback), and at 1.0x the PTY or more.
  bs::PrintRatios(reporter, "model", {"emulator", "bare", "pty"});
  bs::PrintRatios(reporter, "compact", {"emulator", "bare"});
  benchmark::Shutdown();
  return 0;
}
