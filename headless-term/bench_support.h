// Benchmark support shared by the emulator and screen-model benchmarks: the
// classes of program output they feed, libvterm (the yardstick, used only
// here) fed the same way, and the closing table of MB/s side by side.
// Header-only so it stays out of the libraries; include it only from
// *_bench.cc files.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <vterm.h>
}

#include "core/unicode/utf8.h"

namespace vormel::headlessterm::bench_support {

inline constexpr int kRows = 24;
inline constexpr int kCols = 80;
inline constexpr std::size_t kCorpusBytes = 2 << 20;

inline std::string plainLines() {
  std::mt19937 rng(1);
  std::string s;
  while (s.size() < kCorpusBytes) {
    int n = 20 + int(rng() % 60);
    for (int i = 0; i < n; i++) s.push_back(char('a' + rng() % 26));
    s += "\r\n";
  }
  return s;
}

inline std::string wrappedLines() {
  std::mt19937 rng(2);
  std::string s;
  while (s.size() < kCorpusBytes) {
    int n = 300 + int(rng() % 700);
    for (int i = 0; i < n; i++) s.push_back(char(0x21 + rng() % 94));
    s += "\r\n";
  }
  return s;
}

inline std::string sgrDense() {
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

inline std::string cjkEmoji() {
  std::mt19937 rng(4);
  std::string s;
  while (s.size() < kCorpusBytes) {
    int n = 10 + int(rng() % 30);
    for (int i = 0; i < n; i++) {
      if (rng() % 4 == 0)
        unicode::EncodeRune(s, 0x1F600 + rng() % 0x40);
      else
        unicode::EncodeRune(s, 0x4E00 + rng() % 0x5000);
    }
    s += "\r\n";
  }
  return s;
}

inline std::string fullScreenRedraws() {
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

inline std::string randomBytes() {
  std::mt19937 rng(6);
  std::string s(kCorpusBytes, '\0');
  for (char& c : s) c = char(rng());
  return s;
}

inline const std::map<std::string, std::string>& corpora() {
  static const std::map<std::string, std::string> c = {
      {"1_plain", plainLines()},  {"2_wrapped", wrappedLines()}, {"3_sgr", sgrDense()},
      {"4_cjk_emoji", cjkEmoji()}, {"5_redraw", fullScreenRedraws()}, {"6_random", randomBytes()},
  };
  return c;
}

// libvterm with its screen layer and a 2000-line scrollback kept by copying
// pushed lines, like ours.
struct VtermScrollback {
  std::vector<std::vector<VTermScreenCell>> lines = std::vector<std::vector<VTermScreenCell>>(2000);
  std::size_t next = 0;
};

inline int vtermPushLine(int cols, const VTermScreenCell* cells, void* user) {
  auto* sb = static_cast<VtermScrollback*>(user);
  auto& line = sb->lines[sb->next++ % sb->lines.size()];
  line.assign(cells, cells + cols);
  return 1;
}

inline void feedVterm(benchmark::State& state, const std::string& name) {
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

// Registers "<label>/<class>" with feed and "libvterm/<class>" for every
// class, in pairs.
template <typename Feed>
void RegisterAgainstVterm(const std::string& label, Feed feed) {
  for (const auto& [name, data] : corpora()) {
    benchmark::RegisterBenchmark((label + "/" + name).c_str(), feed, name)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("libvterm/" + name).c_str(), feedVterm, name)->Unit(benchmark::kMillisecond);
  }
}

// Runs the registered benchmarks, then prints the ratio table for label.
inline int RunWithRatios(int argc, char** argv, const std::string& label) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\n{:<14} {:>12} {:>12} {:>8}\n", "class", label + " MB/s", "libvterm", "ratio");
  for (const auto& [name, data] : corpora()) {
    auto ours = reporter.rates.find(label + "/" + name);
    auto theirs = reporter.rates.find("libvterm/" + name);
    if (ours == reporter.rates.end() || theirs == reporter.rates.end()) continue;
    fmt::print("{:<14} {:>12.1f} {:>12.1f} {:>7.2f}x\n", name, ours->second / 1e6, theirs->second / 1e6,
               ours->second / theirs->second);
  }
  benchmark::Shutdown();
  return 0;
}

}  // namespace vormel::headlessterm::bench_support
