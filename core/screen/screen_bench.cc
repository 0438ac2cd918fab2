// Feed throughput of the screen model with the transcript tee and a sink
// active, side by side with libvterm (the yardstick, used here only); the
// repaint of a 250x80 screen; the memory of one model holding a full
// scrollback at 200 columns.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <vterm.h>
}

#include "core/screen/model.h"

namespace {

using vormel::screen::Row;

constexpr int kRows = 24;
constexpr int kCols = 80;
constexpr std::size_t kCorpusBytes = 2 << 20;

void appendUTF8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s.push_back(char(c));
  } else if (c < 0x800) {
    s.push_back(char(0xC0 | (c >> 6)));
    s.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(char(0xE0 | (c >> 12)));
    s.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(char(0x80 | (c & 0x3F)));
  } else {
    s.push_back(char(0xF0 | (c >> 18)));
    s.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(char(0x80 | (c & 0x3F)));
  }
}

std::string plainLines() {
  std::mt19937 rng(1);
  std::string s;
  while (s.size() < kCorpusBytes) {
    int n = 20 + int(rng() % 60);
    for (int i = 0; i < n; i++) s.push_back(char('a' + rng() % 26));
    s += "\r\n";
  }
  return s;
}

std::string wrappedLines() {
  std::mt19937 rng(2);
  std::string s;
  while (s.size() < kCorpusBytes) {
    int n = 300 + int(rng() % 700);
    for (int i = 0; i < n; i++) s.push_back(char(0x21 + rng() % 94));
    s += "\r\n";
  }
  return s;
}

std::string sgrDense() {
  std::mt19937 rng(3);
  std::string s;
  while (s.size() < kCorpusBytes) {
    for (int c = 0; c < kCols; c++) {
      switch (rng() % 4) {
        case 0: s += fmt::format("\x1b[38;5;{}m", rng() % 256); break;
        case 1: s += fmt::format("\x1b[48;2;{};{};{}m", rng() % 256, rng() % 256, rng() % 256); break;
        case 2: s += fmt::format("\x1b[{};{}m", 30 + rng() % 8, 1 + rng() % 9); break;
        default: s += "\x1b[0m"; break;
      }
      s.push_back(char('A' + rng() % 26));
    }
    s += "\r\n";
  }
  return s;
}

std::string cjkEmoji() {
  std::mt19937 rng(4);
  std::string s;
  while (s.size() < kCorpusBytes) {
    int n = 10 + int(rng() % 30);
    for (int i = 0; i < n; i++) {
      if (rng() % 4 == 0)
        appendUTF8(s, 0x1F600 + rng() % 0x40);
      else
        appendUTF8(s, 0x4E00 + rng() % 0x5000);
    }
    s += "\r\n";
  }
  return s;
}

std::string fullScreenRedraws() {
  std::mt19937 rng(5);
  std::string s;
  while (s.size() < kCorpusBytes) {
    s += "\x1b[H\x1b[7m  PID USER      PR  NI    VIRT    RES  %CPU  %MEM     TIME+ COMMAND\x1b[m\x1b[K";
    for (int r = 2; r <= kRows; r++) {
      s += fmt::format("\x1b[{};1H", r);
      if (rng() % 3 == 0) s += "\x1b[1m";
      s += fmt::format("{:5} root      20   0 {:7} {:6} {:5.1f} {:5.1f} {:3}:{:02}.{:02} proc{}\x1b[m\x1b[K", rng() % 99999,
                       rng() % 9999999, rng() % 999999, (rng() % 1000) / 10.0, (rng() % 1000) / 10.0, rng() % 999,
                       rng() % 60, rng() % 100, rng() % 100);
    }
  }
  return s;
}

std::string randomBytes() {
  std::mt19937 rng(6);
  std::string s(kCorpusBytes, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

const std::map<std::string, std::string>& corpora() {
  static const std::map<std::string, std::string> c = {
      {"1_plain", plainLines()},  {"2_wrapped", wrappedLines()}, {"3_sgr", sgrDense()},
      {"4_cjk_emoji", cjkEmoji()}, {"5_redraw", fullScreenRedraws()}, {"6_random", randomBytes()},
  };
  return c;
}

void feedModel(benchmark::State& state, const std::string& name) {
  const std::string& data = corpora().at(name);
  std::size_t lines = 0, cells = 0;
  auto m = vormel::screen::NewVTWithTranscript(kCols, kRows, [&](Row r) {
    lines++;
    cells += r.size();
  });
  for (auto _ : state) {
    for (std::size_t off = 0; off < data.size(); off += 4096) m->Feed(std::string_view(data).substr(off, 4096));
    m->Feed("\x1b" "c");
  }
  benchmark::DoNotOptimize(cells);
  state.counters["lines"] = double(lines);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}

// libvterm with its screen layer and a 2000-line scrollback kept by copying
// pushed lines, like ours.
struct VtermScrollback {
  std::vector<std::vector<VTermScreenCell>> lines = std::vector<std::vector<VTermScreenCell>>(2000);
  std::size_t next = 0;
};

int vtermPushLine(int cols, const VTermScreenCell* cells, void* user) {
  auto* sb = static_cast<VtermScrollback*>(user);
  auto& line = sb->lines[sb->next++ % sb->lines.size()];
  line.assign(cells, cells + cols);
  return 1;
}

void feedVterm(benchmark::State& state, const std::string& name) {
  const std::string& data = corpora().at(name);
  VTerm* vt = vterm_new(kRows, kCols);
  vterm_set_utf8(vt, 1);
  VTermScreen* screen = vterm_obtain_screen(vt);
  VtermScrollback sb;
  static VTermScreenCallbacks callbacks;
  std::memset(&callbacks, 0, sizeof callbacks);
  callbacks.sb_pushline = vtermPushLine;
  vterm_screen_set_callbacks(screen, &callbacks, &sb);
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  for (auto _ : state) {
    for (std::size_t off = 0; off < data.size(); off += 4096) {
      auto part = std::string_view(data).substr(off, 4096);
      vterm_input_write(vt, part.data(), part.size());
      char drain[4096];
      while (vterm_output_read(vt, drain, sizeof drain) > 0) {
      }
    }
    vterm_input_write(vt, "\x1b" "c", 2);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
  vterm_free(vt);
}

// Collects bytes per second by benchmark name for the closing table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second;
    }
  }
};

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

// Heap held by one model whose 2000-line scrollback is full at 200 columns.
void memoryFullScrollback(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    malloc_trim(0);
    std::size_t before = mallinfo2().uordblks;
    state.ResumeTiming();
    auto m = vormel::screen::NewVTWithTranscript(200, 50, [](Row) {});
    std::string line(200, 'x');
    for (int i = 0; i < 2100; i++) m->Feed(line + "\r\n");
    state.PauseTiming();
    std::size_t after = mallinfo2().uordblks;
    state.counters["model_MB"] = double(after - before) / (1024.0 * 1024.0);
    m.reset();
    state.ResumeTiming();
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (const auto& [name, data] : corpora()) {
    benchmark::RegisterBenchmark(("model/" + name).c_str(), feedModel, name)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("libvterm/" + name).c_str(), feedVterm, name)->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("serialize_250x80", serializeLarge)->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("memory_200cols_full_scrollback", memoryFullScrollback)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\n{:<14} {:>12} {:>12} {:>8}\n", "class", "model MB/s", "libvterm", "ratio");
  for (const auto& [name, data] : corpora()) {
    auto ours = reporter.rates.find("model/" + name);
    auto theirs = reporter.rates.find("libvterm/" + name);
    if (ours == reporter.rates.end() || theirs == reporter.rates.end()) continue;
    fmt::print("{:<14} {:>12.1f} {:>12.1f} {:>7.2f}x\n", name, ours->second / 1e6, theirs->second / 1e6,
               ours->second / theirs->second);
  }
  benchmark::Shutdown();
  return 0;
}
