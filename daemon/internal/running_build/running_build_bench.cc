// The guard hashing of the running-build wait (one SHA-256 of the installed
// guard per poll) against sha256sum of the same file, and against only
// reading it (the limit: the bytes have to come through).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "core/testsupport/bench_ratio.h"
#include "daemon/internal/root_serve/records.h"

// posix_spawnp takes this so sha256sum runs with the benchmark's own environment, including the
// PATH it is searched on.
extern char** environ;

namespace {

// 32 << 20 is 32 MiB; each benchmark reports this many bytes per iteration, so the three
// throughputs compare directly.
constexpr std::size_t kGuardSize = std::size_t(32) << 20;  // a large guard binary

struct Fixture {
  std::string dir, file;
  Fixture() {
    char tmpl[] = "/tmp/running-build-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    file = dir + "/vormeld-guard";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    std::string block(1 << 20, '\0');
    // Each byte depends on its index, so the file is not all zeros. The 1 MiB block is written 32
    // times to reach kGuardSize.
    for (std::size_t i = 0; i < block.size(); i++) block[i] = char((i * 2654435761u) >> 13);
    for (std::size_t n = 0; n < kGuardSize; n += block.size()) {
      // A short write aborts, because a smaller file would make the reported bytes per second
      // wrong.
      if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) std::abort();
    }
    ::close(fd);
  }
  ~Fixture() {
    ::unlink(file.c_str());
    ::rmdir(dir.c_str());
  }
};

// Function-local static: the file is made at the first benchmark that needs it, shared by all
// three, and removed at exit.
Fixture& F() {
  static Fixture f;
  return f;
}

void GuardDigest(benchmark::State& state) {
  for (auto _ : state) {
    auto d = vormel::root_serve::FileDigest(F().file);
    if (!d) state.SkipWithError(d.error().Text().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kGuardSize));
}

// One process per iteration, so the time includes starting sha256sum as well as hashing.
void Sha256sum(benchmark::State& state) {
  std::string path = F().file;
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The digest line goes to /dev/null so it does not mix with the benchmark report.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char prog[] = "sha256sum";
    char* argv[] = {prog, path.data(), nullptr};
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "sha256sum", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    int ws = 0;
    // A spawn failure, a wait failure, death by a signal or a non-zero exit all skip the run. The
    // loop breaks because a skipped benchmark must not keep iterating.
    if (rc != 0 || ::waitpid(pid, &ws, 0) != pid || !WIFEXITED(ws) || WEXITSTATUS(ws) != 0) {
      state.SkipWithError("sha256sum failed");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kGuardSize));
}

// The floor for any digest: every byte read through a 64 KiB buffer, with ClobberMemory keeping
// the reads from being optimised away.
void ReadOnly(benchmark::State& state) {
  static char buf[65536];
  for (auto _ : state) {
    int fd = ::open(F().file.c_str(), O_RDONLY);
    while (::read(fd, buf, sizeof buf) > 0) benchmark::ClobberMemory();
    ::close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kGuardSize));
}

// Real time, because the sha256sum work happens in a child whose CPU time this process does not
// count.
BENCHMARK(GuardDigest)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Sha256sum)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ReadOnly)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vormel::testsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // UseRealTime adds the "/real_time" suffix to the run names, so the names here must include it.
  reporter.Ratio("guard digest / sha256sum", "GuardDigest/real_time", "Sha256sum/real_time");
  reporter.Ratio("guard digest / read only", "GuardDigest/real_time", "ReadOnly/real_time");
  benchmark::Shutdown();
  return 0;
}
