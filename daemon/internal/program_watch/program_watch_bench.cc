// The status watcher at full output: 32 KiB chunks (the pump's read size)
// each carrying one progress report, as an agent that reports with every
// write. Beside it, over the same bytes: the watcher on chunks without
// reports, the bare scanner (what any watcher must do) and a copy of the
// chunk (the least the pump does with every byte). The watcher asks the
// real terminal who leads it for every report, with `sleep` in the
// foreground of a real PTY, and saves holder.json as it would.
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/foreground/foreground.h"
#include "daemon/internal/program_watch/program_watch.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/testsupport/holder_state_updater.h"
#include "daemon/internal/testsupport/pty_shell.h"

namespace vormel::program_watch {
namespace {

constexpr std::size_t kChunk = 32 << 10;

std::string Chunk(int i, bool report) {
  std::string s;
  if (report) {
    s = "\x1b]7501;state=working;app=demo;progress=" + std::to_string(i % 101) + "\x1b\\";
  }
  while (s.size() < kChunk) s += "compiling file " + std::to_string(i) + " of the build tree\r\n";
  s.resize(kChunk);
  return s;
}

struct Session {
  testsupport::TempDir dir;
  testsupport::PtyShell sh{dir.path()};
  Session() {
    session_metadata::Meta m{.Sid = "0123456789abcdef0123456789abcdef", .Shell = "/bin/sh", .Status = "live"};
    (void)session_metadata::Save(dir.Join("meta.json"), m);
    sh.Type("sleep 1000\n");
    (void)sh.WaitFor([&] { return foreground::ForegroundCommand(sh.master()) == "/usr/bin/sleep"; });
  }
  Host host() {
    Host h;
    h.dir = dir.path();
    h.meta_path = dir.Join("meta.json");
    h.foreground_program = [this] { return foreground::ForegroundProgram(sh.master(), dir.Join("meta.json")); };
    h.write_pty = [](std::string_view) {};
    h.update_state = testsupport::HolderStateUpdater(dir.Join("holder.json"));
    return h;
  }
};

void Run(benchmark::State& state, bool reports) {
  Session s;
  Watcher w(s.host());
  std::vector<std::string> chunks;
  for (int i = 0; i < 64; ++i) chunks.push_back(Chunk(i, reports));
  std::size_t i = 0;
  for (auto _ : state) w.ObserveChunk(chunks[i++ % chunks.size()]);
  w.Stop();
  state.SetBytesProcessed(std::int64_t(state.iterations() * kChunk));
  if (reports)
    state.counters["reports/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_WatcherReportPerChunk(benchmark::State& state) { Run(state, true); }
void BM_WatcherPlainChunks(benchmark::State& state) { Run(state, false); }

// The question every report asks: who leads the terminal.
void BM_ForegroundProgram(benchmark::State& state) {
  Session s;
  const std::string meta = s.dir.Join("meta.json");
  for (auto _ : state) benchmark::DoNotOptimize(foreground::ForegroundProgram(s.sh.master(), meta).ok);
}

void BM_MetaLoad(benchmark::State& state) {
  Session s;
  const std::string meta = s.dir.Join("meta.json");
  for (auto _ : state) benchmark::DoNotOptimize(session_metadata::Load(meta).has_value());
}
BENCHMARK(BM_MetaLoad);

void BM_ScannerReportPerChunk(benchmark::State& state) {
  program_status::Scanner sc(program_status::ModeObserve);
  std::vector<std::string> chunks;
  for (int i = 0; i < 64; ++i) chunks.push_back(Chunk(i, true));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sc.Feed(chunks[i++ % chunks.size()]).events.size());
  state.SetBytesProcessed(std::int64_t(state.iterations() * kChunk));
}

void BM_CopyChunk(benchmark::State& state) {
  std::string src = Chunk(0, true), dst(kChunk, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kChunk);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kChunk));
}

BENCHMARK(BM_WatcherReportPerChunk);
BENCHMARK(BM_WatcherPlainChunks);
BENCHMARK(BM_ForegroundProgram);
BENCHMARK(BM_ScannerReportPerChunk);
BENCHMARK(BM_CopyChunk);

}  // namespace
}  // namespace vormel::program_watch
