// Catalog scans as a throwaway account over stand-in agents: a warm scan
// (nothing changed, so no probe runs) against one login-shell Env call, and
// a cold scan of 3 built-in and 5 configured agents against the same probes
// run one after another on their own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/acp_discovery/catalog.h"
#include "daemon/internal/acp_discovery/probe.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::acp_discovery {
namespace {

namespace fs = std::filesystem;

struct Setup {
  std::string name, bin;
  std::vector<std::vector<std::string>> argvs;  // every agent, for the probes alone
};
// Set by main before any benchmark runs, and read by BenchEnv and BM_ProbesAlone.
Setup* setup = nullptr;

constexpr std::string_view kAgent =
    "#!/bin/sh\nread l; echo "
    "'{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":1,\"agentInfo\":{\"version\":\"1.0\"}}}'\n"
    "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"sessionId\":\"s\"}}'\ncat >/dev/null\n";

// Wraps the login Env and prepends bin, so the three built-in bare names are found there before
// anything else on the account's PATH.
Env BenchEnv() {
  return [base = LoginAccount(setup->name)](const context::Context& ctx) -> errors::Result<Account> {
    auto a = base(ctx);
    if (!a) return a;
    a->Path = setup->bin + ":" + a->Path;
    return a;
  };
}

void BM_LoginEnv(benchmark::State& state) {
  auto env = LoginAccount(setup->name);
  for (auto _ : state) {
    auto a = env(context::Background());
    if (!a) state.SkipWithError(a.error().Text().c_str());
  }
}

// The first scan probes all 8 agents: 3 built-ins and 5 configured. With nothing changed after
// that, each timed scan reuses every entry and runs no probe.
void BM_WarmScan(benchmark::State& state) {
  Catalog cat(BenchEnv());
  if (auto s = cat.Scan(context::Background(), false); !s || s->size() != 8) {
    state.SkipWithError("the first scan did not list 8 agents");
    return;
  }
  for (auto _ : state) {
    auto s = cat.Scan(context::Background(), false);
    if (!s) state.SkipWithError(s.error().Text().c_str());
  }
}

// refresh=true ignores remembered entries, so every iteration probes all 8 in parallel.
void BM_ColdScan(benchmark::State& state) {
  Catalog cat(BenchEnv());
  for (auto _ : state) {
    auto s = cat.Scan(context::Background(), true);
    if (!s || s->size() != 8) state.SkipWithError("a scan did not list 8 agents");
  }
}

// Runs the same 8 probes one after another, as a baseline for the parallel cold scan.
void BM_ProbesAlone(benchmark::State& state) {
  auto a = BenchEnv()(context::Background());
  if (!a) {
    state.SkipWithError(a.error().Text().c_str());
    return;
  }
  for (auto _ : state) {
    for (const auto& argv : setup->argvs) {
      auto p = Probe(context::Background(), *a, argv, kProbeTimeout);
      if (!p.Usable) state.SkipWithError(p.Err.c_str());
    }
  }
}

BENCHMARK(BM_LoginEnv)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WarmScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ColdScan)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ProbesAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vormel::acp_discovery

// Creating and leasing the account needs root. Without it, the run is skipped and exits 0.
int main(int argc, char** argv) {
  using namespace vormel;
  namespace fs = std::filesystem;
  if (!testsupport::CanCreateAccounts()) {
    std::puts("catalog_bench: needs root to create a test account; skipped");
    return 0;
  }
  auto acct = testsupport::EnsureTestAccount("vmtest-acpd");
  if (!acct) {
    std::fprintf(stderr, "catalog_bench: %s\n", acct.error().Text().c_str());
    return 1;
  }
  auto lease = testsupport::HoldTestAccount(*acct);
  if (!lease) {
    std::fprintf(stderr, "catalog_bench: %s\n", lease.error().Text().c_str());
    return 1;
  }
  testsupport::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  acp_discovery::Setup s{acct->name, tmp.Join("bin"), {}};
  fs::create_directory(s.bin);
  fs::create_directory(tmp.Join("other"));
  auto write = [](const std::string& p) {
    std::ofstream(p) << acp_discovery::kAgent;
    ::chmod(p.c_str(), 0755);
    return p;
  };
  for (const char* n : {"claude-code-acp", "codex-acp", "gemini"}) s.argvs.push_back({write(s.bin + "/" + n)});
  // The gemini built-in is run with "--acp", so its probe argv matches what a scan runs.
  s.argvs.back().push_back("--acp");
  std::string config;
  for (int i = 0; i < 5; i++) {
    std::string p = write(tmp.Join("other/agent" + std::to_string(i)));
    s.argvs.push_back({p});
    // "mine" is not an alias, so these five keep kind "mine" and take the names agent0 to agent4
    // from their basenames.
    config += "mine " + p + "\n";
  }
  acp_discovery::setup = &s;
  std::string home = acct->home;
  // The benchmarks run as the account because ReadOwned checks the file against the account's UID.
  // The config is written there with mode 0600 and removed afterwards.
  int status = testsupport::RunAsAccount(*acct, [&] {
    fs::remove_all(home + "/.config/vormel");
    fs::create_directories(home + "/.config/vormel");
    std::ofstream(home + "/.config/vormel/acp-agents") << config;
    ::chmod((home + "/.config/vormel/acp-agents").c_str(), 0600);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(home + "/.config/vormel");
    return 0;
  });
  return status;
}
