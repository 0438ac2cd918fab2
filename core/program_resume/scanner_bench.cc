// The resume scanner on a session's output, as the holder's pump runs it on
// every chunk, beside the least any filter of the stream can do: copying
// the chunk into a fresh buffer (memcpy). Plus the cost of checking one
// report (one SHA-256), which the pump pays for each complete sequence.
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "core/program_resume/program_resume.h"

namespace vormel::program_resume {
namespace {

constexpr std::size_t kStreamBytes = 4 << 20;
constexpr std::size_t kChunk = 32 << 10;  // the holder's pump read
constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";

// Listing-like text with a colour change on every line; with reports, one
// resume report every 16 lines.
std::string Output(bool reports) {
  std::string s;
  for (int i = 0; s.size() < kStreamBytes; ++i) {
    s += "-rw-r--r--  1 user  staff  ";
    s += std::to_string(1000 + i % 90000);
    s += " Dec 15 03:37 \x1b[01;34msrc/module_";
    s += std::to_string(i);
    s += ".cc\x1b[0m\r\n";
    if (reports && i % 16 == 0) {
      std::string msg = "pid=4242:time=1700000000:argv=L3Vzci9iaW4vdmlt,bm90ZXMudHh0";
      s += "\x1b]7577;" + msg + ":mac=" + MAC(msg, kToken) + "\x07";
    }
  }
  return s;
}

const std::string& Stream(int which) {
  static const std::string plain = Output(false);
  static const std::string dense = Output(true);
  return which == 0 ? plain : dense;
}

template <class Fn>
void ForEachChunk(const std::string& s, Fn fn) {
  for (std::size_t off = 0; off < s.size(); off += kChunk)
    fn(std::string_view(s).substr(off, std::min(kChunk, s.size() - off)));
}

void Label(benchmark::State& state, const std::string& s) {
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s.size()));
  state.SetLabel(state.range(0) == 0 ? "plain" : "report-dense");
}

void BM_ResumeScanner(benchmark::State& state) {
  const std::string& s = Stream(int(state.range(0)));
  Scanner scanner;
  std::size_t bodies = 0;
  for (auto _ : state) {
    ForEachChunk(s, [&](std::string_view chunk) {
      auto r = scanner.Feed(chunk);
      bodies += r.bodies.size();
      benchmark::DoNotOptimize(r.out.data());
    });
  }
  state.counters["bodies/pass"] = double(bodies) / double(state.iterations());
  Label(state, s);
}

void BM_CopyChunk(benchmark::State& state) {
  const std::string& s = Stream(int(state.range(0)));
  for (auto _ : state) {
    ForEachChunk(s, [&](std::string_view chunk) {
      std::string out(chunk);
      benchmark::DoNotOptimize(out.data());
    });
  }
  Label(state, s);
}

void BM_CheckReport(benchmark::State& state) {
  std::string msg = "pid=4242:time=1700000000:argv=L3Vzci9iaW4vdmlt,bm90ZXMudHh0";
  std::string body = msg + ":mac=" + MAC(msg, kToken);
  for (auto _ : state) benchmark::DoNotOptimize(Check(body, kToken, 1700000000, 0));
}

BENCHMARK(BM_ResumeScanner)->Arg(0)->Arg(1);
BENCHMARK(BM_CopyChunk)->Arg(0)->Arg(1);
BENCHMARK(BM_CheckReport);

}  // namespace
}  // namespace vormel::program_resume
