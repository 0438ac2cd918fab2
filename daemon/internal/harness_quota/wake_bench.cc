// One wake pass over 1000 accounts' records against the same root-safe
// reads alone: what the pass adds to the reads (due times, spacing, the
// start map) should stay small. The records belong to this process's user,
// read through the owned-file rule as root reads them.
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_quota/record.h"
#include "daemon/internal/harness_quota/wake.h"

namespace vormel::harness_quota {
namespace {

constexpr int kAccounts = 1000;

struct Records {
  testsupport::TempDir dir;
  std::vector<WakeAccount> accounts;
  Records() {
    ::chmod(dir.path().c_str(), 0755);
    const std::int64_t uid = ::geteuid();
    for (int i = 0; i < kAccounts; ++i) {
      const std::string folder = dir.Join("u" + std::to_string(i));
      ::mkdir(folder.c_str(), 0700);
      const std::string path = folder + "/harness-quota.json";
      Record r{"2026-12-13T12:00:00Z", "2026-12-13T12:20:00Z", {}};
      for (std::string kind : {"claude-code", "grok", "kimi"}) {
        protocol::HarnessQuota row;
        row.kind = kind;
        row.auth = "signed_in";
        row.state = "ok";
        row.measured_at = "2026-12-13T12:00:00Z";
        row.windows.push_back({.kind = "session", .name = "Session", .percent = 12.5});
        r.harnesses.push_back(row);
      }
      (void)WriteRecord(path, r);  // a failed write shows as a due record
      accounts.push_back({"u" + std::to_string(i), path, uid});
    }
  }
};

Records& Shared() {
  static Records r;
  return r;
}

void BM_WakePass(benchmark::State& state) {
  auto& r = Shared();
  Wake w;
  w.Accounts = [&] { return r.accounts; };
  w.Ensure = [](const context::Context&, const std::string&) { return errors::Ok(); };
  const gotime::Time now = *gotime::ParseRFC3339("2026-12-13T12:10:00Z");
  w.Now = [&] { return now; };
  for (auto _ : state) benchmark::DoNotOptimize(w.Pass(context::Background()));
  state.SetItemsProcessed(state.iterations() * kAccounts);
}
BENCHMARK(BM_WakePass)->Unit(benchmark::kMillisecond);

// The physical part: the same root-safe reads and decodes, nothing else.
void BM_RootSafeReadsAlone(benchmark::State& state) {
  auto& r = Shared();
  for (auto _ : state) {
    for (const auto& a : r.accounts) benchmark::DoNotOptimize(ReadOwnedRecord(a.RecordPath, a.UID));
  }
  state.SetItemsProcessed(state.iterations() * kAccounts);
}
BENCHMARK(BM_RootSafeReadsAlone)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vormel::harness_quota

BENCHMARK_MAIN();
