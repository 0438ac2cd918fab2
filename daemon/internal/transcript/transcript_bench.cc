// Transcript appends against plain write(2) of the same records (each with
// its newline) to a file, in the same run.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/transcript/transcript.h"

namespace vormel::transcript {
namespace {

// An 80-column and a 200-column line of text with a little colour.
std::string Line(int cols) { return "\x1b[32m" + std::string(std::size_t(cols - 10), 'a') + "\x1b[0m"; }

void BM_TranscriptAppend(benchmark::State& state) {
  testsupport::TempDir tmp;
  auto w = Writer::Create(tmp.Join("transcript"));
  if (!w) {
    state.SkipWithError(w.error().Text().c_str());
    return;
  }
  std::string line = Line(int(state.range(0)));
  for (auto _ : state) {
    if (!(*w)->AppendRecord(line)) state.SkipWithError("append failed");
  }
  (void)(*w)->Flush();
  state.SetItemsProcessed(std::int64_t(state.iterations()));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(line.size() + 1));
}
BENCHMARK(BM_TranscriptAppend)->Arg(80)->Arg(200);

// The same bytes with one write(2) per record: what an unbuffered log costs.
void BM_PlainWritePerLine(benchmark::State& state) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("plain");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::string line = Line(int(state.range(0))) + "\n";
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != ssize_t(line.size())) state.SkipWithError("write failed");
  }
  ::close(fd);
  state.SetItemsProcessed(std::int64_t(state.iterations()));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(line.size()));
}
BENCHMARK(BM_PlainWritePerLine)->Arg(80)->Arg(200);

// The same bytes in 4 KiB write(2) calls: the limit for buffered appends.
void BM_PlainWriteBuffered(benchmark::State& state) {
  testsupport::TempDir tmp;
  std::string path = tmp.Join("plain");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::string line = Line(int(state.range(0))) + "\n";
  std::string buf;
  for (auto _ : state) {
    if (buf.size() + line.size() > 4096) {
      if (::write(fd, buf.data(), buf.size()) != ssize_t(buf.size())) state.SkipWithError("write failed");
      buf.clear();
    }
    buf += line;
  }
  ::close(fd);
  state.SetItemsProcessed(std::int64_t(state.iterations()));
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(line.size()));
}
BENCHMARK(BM_PlainWriteBuffered)->Arg(80)->Arg(200);

// One trim of a 64 MiB transcript of 200-column lines down to 32 MiB, in
// place (the record and the kept index entries written, the dropped lines
// punched out) against a rewrite of the kept lines and index; both fsync
// what they wrote. The rewrite is what every trim cost before.
void BM_Trim(benchmark::State& state) {
  const bool in_place = state.range(0) == 1;
  const auto saved = trimLimits;
  trimLimits = {.above = 64 << 20, .keep = 32 << 20, .rewrite_below = in_place ? 0 : std::int64_t{1} << 40};
  const std::string line = Line(200);
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir tmp;
    auto w = Writer::Create(tmp.Join("transcript"));
    if (!w) {
      state.SkipWithError(w.error().Text().c_str());
      break;
    }
    while ((*w)->Size() <= trimLimits.above) (void)(*w)->AppendRecord(line);
    if (!(*w)->Sync()) state.SkipWithError("sync failed");
    state.ResumeTiming();
    if (!(*w)->Trim()) state.SkipWithError("trim failed");
    state.PauseTiming();
    (void)(*w)->Close();
    state.ResumeTiming();
  }
  trimLimits = saved;
  state.SetLabel(in_place ? "in place" : "rewrite");
}
BENCHMARK(BM_Trim)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vormel::transcript
