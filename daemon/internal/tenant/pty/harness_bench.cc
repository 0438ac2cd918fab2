// A terminal harness from the call to its "running" record, against a plain
// session start through the tenant backend (the holder process with the
// login shell on its terminal, ready byte received), in one run, as a
// throwaway account. Needs root to make the account; skipped without it.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/tenant/pty/harness.h"
#include "daemon/internal/tenant/pty/start.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::tenant::pty {
namespace {

namespace fs = std::filesystem;

account::ResolvedUser* bench_user = nullptr;

void RemoveQuietly(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);  // the next iteration starts from a fresh folder either way
}

void BM_StartHarnessToRunning(benchmark::State& state) {
  const account::ResolvedUser& user = *bench_user;
  HarnessSpec spec{.Project = "2026-12-10-bench",
                   .Name = "echo",
                   .Argv = {"/bin/echo", "one line"},
                   .Cols = 80,
                   .Rows = 24,
                   .Term = "xterm-256color",
                   .Lang = "en_US.UTF-8"};
  for (auto _ : state) {
    auto h = StartHarness(user, user.Home, spec);
    if (!h) {
      state.SkipWithError(h.error().Text().c_str());
      break;
    }
    if (auto st = MarkHarnessRunning(*h); !st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    state.PauseTiming();
    (void)osys::Kill(-h->Cmd, SIGKILL);  // it may have ended already
    h->WaitProgram();
    std::string folder = h->Folder;
    *h = Harness{};
    RemoveQuietly(folder);
    state.ResumeTiming();
  }
}

void BM_PersistSpawnSession(benchmark::State& state) {
  const account::ResolvedUser& user = *bench_user;
  int n = 0;
  for (auto _ : state) {
    std::string sid = fmt::format("{:08x}{:024x}", ::getpid(), ++n);
    auto pid =
        PersistSpawn(user.Username, sid, {80, 24}, "v-bench", {"xterm-256color", "", "en_US.UTF-8"}, {}, "", "cli", "");
    if (!pid) {
      state.SkipWithError(pid.error().Text().c_str());
      break;
    }
    state.PauseTiming();
    (void)osys::Kill(*pid, SIGKILL);  // the holder; its shell gets the hang-up
    for (int i = 0; i < 200 && ::kill(*pid, 0) == 0; ++i) ::usleep(5000);
    RemoveQuietly(user.Home + "/.vormel/sessions/" + sid);
    RemoveQuietly(user.Home + "/.vormel/stats/" + sid + ".json");
    state.ResumeTiming();
  }
}

BENCHMARK(BM_StartHarnessToRunning)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PersistSpawnSession)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vormel::tenant::pty

int main(int argc, char** argv) {
  using namespace vormel;
  if (!testsupport::CanCreateAccounts()) {
    std::puts("harness_bench: needs root to create a test account; skipped");
    return 0;
  }
  auto acct = testsupport::EnsureTestAccount("vmtest-harness");
  if (!acct) {
    std::fprintf(stderr, "harness_bench: %s\n", acct.error().Text().c_str());
    return 1;
  }
  auto lease = testsupport::HoldTestAccount(*acct);
  if (!lease) {
    std::fprintf(stderr, "harness_bench: %s\n", lease.error().Text().c_str());
    return 1;
  }
  testsupport::TempDir etc;  // the policy files: none, so the defaults hold
  ::chmod(etc.path().c_str(), 0755);
  std::string vormeld = testsupport::ProgramForAccounts(VORMELD_PATH);
  int status = testsupport::RunAsAccount(*acct, [&] {
    tenant::policy::SetChannelRoot(etc.path());
    tenant::pty::selfPath = [vormeld] { return errors::Result<std::string>(vormeld); };
    auto user = tenant::account::RequireOwnUID(acct->name);
    if (!user) {
      std::fprintf(stderr, "harness_bench: %s\n", user.error().Text().c_str());
      return 1;
    }
    tenant::pty::bench_user = &*user;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  });
  return status;
}
