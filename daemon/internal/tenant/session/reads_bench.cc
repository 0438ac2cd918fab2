// History pages and searches on a 256 MiB transcript (the most a session
// keeps before a trim), against the physical limit (reading the same bytes
// with one pread, scanning them with memmem) and a shell peer (tac | grep).
// Memory: the peak resident size is reported once per run.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/tenant/session/reads.h"
#include "daemon/internal/transcript/transcript.h"

namespace vormel::tenant::session {
namespace {

constexpr std::int64_t kTranscriptBytes = std::int64_t{256} << 20;
constexpr std::int64_t kPageLines = 1000;

// One transcript for every benchmark of the run: lines of 80 columns with a
// rare word every 100000 lines.
struct Fixture {
  testsupport::TempDir dir;
  std::int64_t lines = 0;
  Fixture() {
    auto w = transcript::Writer::Create(dir.path() + "/transcript");
    if (!w) std::abort();
    std::string line(79, 'x');
    for (std::int64_t size = 0; size < kTranscriptBytes; size += 80, ++lines) {
      std::string n = std::to_string(lines);
      std::memcpy(line.data(), n.data(), n.size());
      if (lines % 100000 == 7) std::memcpy(line.data() + 20, "zebrafish", 9);
      if (!(*w)->AppendRecord(line)) std::abort();
      if (lines % 100000 == 7) std::memcpy(line.data() + 20, "xxxxxxxxx", 9);
    }
    if (!(*w)->Close()) std::abort();
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

long PeakRSSKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_HistoryPage(benchmark::State& state) {
  auto& f = Shared();
  const std::int64_t first = f.lines * state.range(0) / 100;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto p = ReadTranscriptPage(f.dir.path(), first, kPageLines);
    if (!p || std::int64_t(p->lines.size()) != kPageLines) state.SkipWithError("short page");
    bytes += kPageLines * 80;
  }
  state.SetBytesProcessed(bytes);
  state.counters["peak_rss_kib"] = double(PeakRSSKiB());
}
BENCHMARK(BM_HistoryPage)->Arg(0)->Arg(50)->Arg(99);

// The limit of a page: one pread of its bytes.
void BM_PageBytesPread(benchmark::State& state) {
  auto& f = Shared();
  int fd = ::open((f.dir.path() + "/transcript").c_str(), O_RDONLY | O_CLOEXEC);
  std::string buf(std::size_t(kPageLines * 80), '\0');
  const off_t at = off_t(f.lines * state.range(0) / 100 * 80);
  for (auto _ : state) benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), at));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kPageLines * 80);
  ::close(fd);
}
BENCHMARK(BM_PageBytesPread)->Arg(0)->Arg(50)->Arg(99);

// One search call: a rare word scans the whole 8 MiB budget, a common one
// stops at the match limit; arg 1 asks for folding (lower case).
void BM_Search(benchmark::State& state) {
  auto& f = Shared();
  protocol::SessionSearchRequest req{.sid = "s", .query = state.range(0) ? "zebrafish" : "ZEBRAFISH"};
  std::int64_t scanned = 0;
  for (auto _ : state) {
    auto r = searchTranscript(context::Background(), f.dir.path(), req);
    if (!r) state.SkipWithError("search failed");
    scanned += r ? r->scanned_lines * 80 : 0;
  }
  state.SetBytesProcessed(scanned);
  state.counters["peak_rss_kib"] = double(PeakRSSKiB());
}
BENCHMARK(BM_Search)->Arg(0)->Arg(1);

// The limit of one call: reading the newest 8 MiB and scanning it once.
void BM_SearchLimitMemmem(benchmark::State& state) {
  auto& f = Shared();
  int fd = ::open((f.dir.path() + "/transcript").c_str(), O_RDONLY | O_CLOEXEC);
  std::string buf(8 << 20, '\0');
  const off_t at = off_t(f.lines * 80) - off_t(buf.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(::pread(fd, buf.data(), buf.size(), at));
    benchmark::DoNotOptimize(::memmem(buf.data(), buf.size(), "zebrafish", 9));
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(buf.size()));
  ::close(fd);
}
BENCHMARK(BM_SearchLimitMemmem);

// The shell peer: the 50 newest matching lines of the whole file.
void BM_SearchPeerTacGrep(benchmark::State& state) {
  auto& f = Shared();
  std::string cmd = "tac '" + f.dir.path() + "/transcript' | grep -m 50 -F zebrafish > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kTranscriptBytes);
}
BENCHMARK(BM_SearchPeerTacGrep)->Iterations(3);

}  // namespace
}  // namespace vormel::tenant::session
