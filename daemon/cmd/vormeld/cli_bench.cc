// What the command line's frame costs a run: `vormeld --help`, `docs` and
// `version` as whole processes, against a program that does nothing linked
// with the same libraries (the floor of starting a process here).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/testsupport/bench_ratio.h"

extern char** environ;

namespace {

// Spawns program once with standard output and error sent to /dev/null, then waits for it. Returns
// true only for a normal exit with status 0.
bool RunOnce(const char* program, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int ws = 0;
  // Repeats the wait while waitpid fails, as it does when a signal interrupts it.
  while (::waitpid(pid, &ws, 0) < 0) {
  }
  return WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

// Starts one process per iteration. A failing run stops the benchmark with an error instead of
// timing a failure.
void Spawn(benchmark::State& state, const char* program, std::vector<std::string> args) {
  for (auto _ : state) {
    if (!RunOnce(program, args)) {
      state.SkipWithError("the program failed");
      return;
    }
  }
}

// Uses real time, because the work happens in a child process that the benchmark's CPU clock would
// not measure.
BENCHMARK_CAPTURE(Spawn, empty_main, VORMELD_EMPTY_PATH, std::vector<std::string>{})->UseRealTime();
BENCHMARK_CAPTURE(Spawn, help, VORMELD_PATH, std::vector<std::string>{"--help"})->UseRealTime();
BENCHMARK_CAPTURE(Spawn, docs, VORMELD_PATH, std::vector<std::string>{"docs"})->UseRealTime();
BENCHMARK_CAPTURE(Spawn, version, VORMELD_PATH, std::vector<std::string>{"version"})->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vormel::testsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Reports each command's real time as a ratio to empty_main's.
  for (const char* what : {"help", "docs", "version"}) {
    reporter.Ratio((std::string("vormeld ") + what + " / empty main").c_str(),
                   std::string("Spawn/") + what + "/real_time", "Spawn/empty_main/real_time");
  }
  benchmark::Shutdown();
  return 0;
}
