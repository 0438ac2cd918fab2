// Set of one key in a store of 10 and of 10,000 keys, against the least a
// durable replace of the same file costs: a plain write, fsync and rename of
// the same text, folder flushed. Prints ours/plain ratios.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "core/extension/state/state.h"
#include "core/testsupport/bench_ratio.h"
#include "core/testsupport/temp_dir.h"

namespace {

using vormel::extension::state::Store;

// Builds one store per key count in a temporary home, filled by one Set per key, and keeps the
// keys file's text so that PlainReplace writes exactly the same bytes.
struct Fixture {
  vormel::testsupport::TempDir dir;
  Store store;
  std::string text;
  explicit Fixture(int keys) {
    std::string home = dir.Join("home");
    ::mkdir(home.c_str(), 0700);
    store = *Store::Open(home, "bench", vormel::channel::For(*vormel::channel::Parse(vormel::channel::kProduction)));
    for (int i = 0; i < keys; i++) (void)store.Set("key_" + std::to_string(i), "value number " + std::to_string(i));
    text = vormel::testsupport::ReadText(store.KeysPath());
  }
};

Fixture& For(int keys) {
  // Each fixture is a function-local static, built once on first use and shared by both
  // benchmarks; any count other than 10 gets the 10,000-key store.
  static Fixture ten(10), many(10000);
  return keys == 10 ? ten : many;
}

void StateSet(benchmark::State& state) {
  Fixture& f = For(int(state.range(0)));
  int i = 0;
  for (auto _ : state) {
    // Only key_0 to key_9 are set, and they already exist, so each Set replaces a value rather
    // than adding a member; the value changes every round.
    if (!f.store.Set("key_" + std::to_string(i++ % 10), "changed " + std::to_string(i))) {
      state.SkipWithError("set failed");
    }
  }
}

void PlainReplace(benchmark::State& state) {
  Fixture& f = For(int(state.range(0)));
  const std::string path = f.store.Dir() + "/plain.json", tmp = path + ".tmp";
  for (auto _ : state) {
    // This is the same sequence ReplaceKeys runs (write, fsync, rename, folder fsync), without the
    // lock, read, parse or random temporary name.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    (void)!::write(fd, f.text.data(), f.text.size());
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), path.c_str());
    int dfd = ::open(f.store.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
  }
}

BENCHMARK(StateSet)->Arg(10)->Arg(10000);
BENCHMARK(PlainReplace)->Arg(10)->Arg(10000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vormel::testsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Each ratio divides the Set time by the plain replace time for the same store size.
  reporter.Ratio("set 10 keys ours/plain", "StateSet/10", "PlainReplace/10");
  reporter.Ratio("set 10000 keys ours/plain", "StateSet/10000", "PlainReplace/10000");
  benchmark::Shutdown();
  return 0;
}
