// Benchmark support shared by the emulator and screen-model benchmarks: the
// classes of program output they feed at two screen sizes, libvterm (the
// yardstick, used only here) fed the same way, a raw PTY drain of the same
// bytes (the physical limit), and the closing tables of MB/s side by side.
// Header-only so it stays out of the libraries; include it only from
// *_bench.cc files.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern "C" {
#include <vterm.h>
}

#include "core/testsupport/pty_pair.h"
#include "core/unicode/utf8.h"
#include "headless-term/terminal.h"

namespace vormel::headlessterm::bench_support {

inline constexpr int kRows = 24;
inline constexpr int kCols = 80;
inline constexpr std::size_t kCorpusBytes = 2 << 20;

// The sizes every terminal path is measured at: the classic one and a
// common window today.
struct Size {
  int cols, rows;
};
inline constexpr Size kSizes[] = {{80, 24}, {200, 50}};
inline std::string SizeName(Size s) { return fmt::format("{}x{}", s.cols, s.rows); }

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

inline std::string sgrDense(int cols) {
  std::mt19937 rng(3);
  std::string s;
  while (s.size() < kCorpusBytes) {
    for (int c = 0; c < cols; c++) {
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

inline std::string fullScreenRedraws(int rows) {
  std::mt19937 rng(5);
  std::string s;
  while (s.size() < kCorpusBytes) {
    s += "\x1b[H\x1b[7m  PID USER      PR  NI    VIRT    RES  %CPU  %MEM     TIME+ COMMAND\x1b[m\x1b[K";
    for (int r = 2; r <= rows; r++) {
      s += fmt::format("\x1b[{};1H", r);
      if (rng() % 3 == 0) s += "\x1b[1m";
      s += fmt::format("{:5} root      20   0 {:7} {:6} {:5.1f} {:5.1f} {:3}:{:02}.{:02} proc{}\x1b[m\x1b[K",
                       rng() % 99999, rng() % 9999999, rng() % 999999, (rng() % 1000) / 10.0, (rng() % 1000) / 10.0,
                       rng() % 999, rng() % 60, rng() % 100, rng() % 100);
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

// The classes for one screen size (the line-sized and screen-sized ones
// follow it; the others are the same bytes at every size).
inline const std::map<std::string, std::string>& corpora(int cols = kCols, int rows = kRows) {
  static std::map<std::pair<int, int>, std::map<std::string, std::string>> bySize;
  auto& c = bySize[{cols, rows}];
  if (c.empty())
    c = {
        {"1_plain", plainLines()},   {"2_wrapped", wrappedLines()},         {"3_sgr", sgrDense(cols)},
        {"4_cjk_emoji", cjkEmoji()}, {"5_redraw", fullScreenRedraws(rows)}, {"6_random", randomBytes()},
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

inline void feedVterm(benchmark::State& state, const std::string& name, Size size) {
  const std::string& data = corpora(size.cols, size.rows).at(name);
  VTerm* vt = vterm_new(size.rows, size.cols);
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
    vterm_input_write(vt,
                      "\x1b"
                      "c",
                      2);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
  vterm_free(vt);
}

// The bare emulator with a 2000-line scrollback and reflow, as the screen
// model sets it up.
inline void feedEmulator(benchmark::State& state, const std::string& name, Size size) {
  const std::string& data = corpora(size.cols, size.rows).at(name);
  auto t = Terminal::New(
      {WithSize(size.rows, size.cols), WithScrollback(std::make_shared<MemoryScrollback>(2000)), WithReflow(true)});
  for (auto _ : state) {
    for (std::size_t off = 0; off < data.size(); off += 4096) t->Write(std::string_view(data).substr(off, 4096));
    t->WriteString(
        "\x1b"
        "c");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}

// The same emulator keeping no scrollback: what the rows leaving the screen
// cost is the difference.
inline void feedBareEmulator(benchmark::State& state, const std::string& name, Size size) {
  const std::string& data = corpora(size.cols, size.rows).at(name);
  auto t = Terminal::New({WithSize(size.rows, size.cols), WithReflow(true)});
  for (auto _ : state) {
    for (std::size_t off = 0; off < data.size(); off += 4096) t->Write(std::string_view(data).substr(off, 4096));
    t->WriteString(
        "\x1b"
        "c");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}

// The bytes of a class through a raw PTY pair, read without parsing: what a
// session's output costs before anything looks at it. A writer thread plays
// the program; the benchmark reads like the holder, 64 KiB at a time.
inline void drainPTY(benchmark::State& state, const std::string& name, Size size) {
  const std::string& data = corpora(size.cols, size.rows).at(name);
  // Raw: no echo and no output processing, the bytes arrive as written.
  auto pty = vormel::testsupport::PtyPair::Open({.raw = true});
  if (!pty) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  const int master = pty->master(), slave = pty->slave();
  std::vector<char> buf(65536);
  for (auto _ : state) {
    std::thread writer([&] {
      for (std::size_t off = 0; off < data.size();) {
        ssize_t n = write(slave, data.data() + off, std::min<std::size_t>(4096, data.size() - off));
        if (n <= 0) break;
        off += std::size_t(n);
      }
    });
    std::size_t got = 0;
    while (got < data.size()) {
      ssize_t r = read(master, buf.data(), buf.size());
      if (r <= 0) break;
      got += std::size_t(r);
    }
    writer.join();
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(data.size()));
}

// Collects bytes per second by benchmark name for the closing tables: the
// best of the repetitions, since a shared machine only ever slows a run
// down (run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true to spread the load alike).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      std::string name = r.benchmark_name();
      constexpr std::string_view kRealTime = "/real_time";
      if (name.ends_with(kRealTime)) name.resize(name.size() - kRealTime.size());
      double& rate = rates[name];
      rate = std::max(rate, double(it->second));
    }
  }
};

// A feed of one class at one size.
using Feed = void (*)(benchmark::State&, const std::string&, Size);

// Registers "<label>/<class>/<cols>x<rows>" for every feed, class and size,
// the feeds of one class and size next to each other so they meet the same
// machine load. The PTY drain is timed by the clock (its reader mostly
// waits), the others by their CPU time.
inline void RegisterFeeds(const std::vector<std::pair<std::string, Feed>>& feeds,
                          const std::vector<std::string>& only = {}) {
  for (Size size : kSizes)
    for (const auto& [name, data] : corpora(size.cols, size.rows)) {
      if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
      for (const auto& [label, feed] : feeds) {
        auto* b = benchmark::RegisterBenchmark((label + "/" + name + "/" + SizeName(size)).c_str(), feed, name, size)
                      ->Unit(benchmark::kMillisecond);
        if (feed == &drainPTY) b->UseRealTime();
      }
    }
}

// Prints, per size and class, label's MB/s, each other label's MB/s and the
// ratio label / other.
inline void PrintRatios(const RatioReporter& reporter, const std::string& label,
                        const std::vector<std::string>& others) {
  for (Size size : kSizes) {
    fmt::print("\n{:<14} {:>12}", SizeName(size), label + " MB/s");
    for (const std::string& o : others) fmt::print(" {:>12} {:>8}", o, "ratio");
    fmt::print("\n");
    for (const auto& [name, data] : corpora(size.cols, size.rows)) {
      auto ours = reporter.rates.find(label + "/" + name + "/" + SizeName(size));
      if (ours == reporter.rates.end()) continue;
      fmt::print("{:<14} {:>12.1f}", name, ours->second / 1e6);
      for (const std::string& o : others) {
        auto theirs = reporter.rates.find(o + "/" + name + "/" + SizeName(size));
        if (theirs == reporter.rates.end())
          fmt::print(" {:>12} {:>8}", "-", "-");
        else
          fmt::print(" {:>12.1f} {:>7.2f}x", theirs->second / 1e6, ours->second / theirs->second);
      }
      fmt::print("\n");
    }
  }
}

}  // namespace vormel::headlessterm::bench_support
