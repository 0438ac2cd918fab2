// Admission with a ceiling over 1, 10 and 50 projects, each with a live
// local host that lists one running harness, against one host list
// exchange. The machine's measures are fixed so that only the counting is
// timed; the per-project figure is the counter "per_project_us".
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/tenant/harness/fake_host_testing.h"
#include "daemon/internal/tenant/harness/hosts.h"
#include "daemon/internal/tenant/policy/policy.h"

namespace vormel::tenant::harness {
namespace {

constexpr const char* kAccount = "vmbench-admit";

std::string Project(int i) { return fmt::format("2026-02-01-p{:03d}", i); }

struct Projects {
  testsupport::TempDir home;
  testsupport::TempDir etc;
  Hosts hosts = Hosts::Of({}, "");
  std::vector<std::unique_ptr<testing::FakeHost>> live;
  std::string first_sock;
  std::vector<std::string> socks;
  explicit Projects(int n) {
    account::ResolvedUser user{.Username = kAccount, .Home = home.path()};
    hosts = Hosts::Of(user, home.path());
    for (int p = 0; p < n; ++p) {
      auto dir = pty::PrepareHarnessProject(kAccount, home.path(), Project(p));
      if (!dir) std::abort();
      std::string id = fmt::format("{:016x}{:016x}", p + 1, 0xad);
      std::string rd = *dir + "/" + id.substr(0, 16);
      std::filesystem::create_directories(rd);
      pty::HarnessRecord rec{.id = id, .name = "h", .project = Project(p), .argv = {"/bin/sh"}, .state = "running"};
      if (!pty::saveHarnessRecordFile(rd, rec)) std::abort();
      std::string sock = *dir + "/host.sock";
      if (p == 0) first_sock = sock;
      socks.push_back(sock);
      live.push_back(std::make_unique<testing::FakeHost>(sock, [id](const harness_host::Request& r) {
        harness_host::Reply rep = testing::FakeHost::Version("v")(r);
        if (r.op == "list") rep.harnesses = {{.id = id, .name = "h", .state = "running"}};
        return rep;
      }));
      if (!live.back()->ok()) std::abort();
      live.back()->KeepNoRequests();
    }
    testsupport::WriteText(etc.Join("harness-limit"), "default 100000\n");
  }
};

Projects& Shared(int n) {
  static std::map<int, std::unique_ptr<Projects>> all;
  auto& p = all[n];
  if (!p) p = std::make_unique<Projects>(n);
  return *p;
}

void BM_Admission(benchmark::State& state) {
  const int n = int(state.range(0));
  Projects& p = Shared(n);
  policy::SetChannelRoot(p.etc.path());
  osys::Override<decltype(processLimit)> a(
      processLimit, [] { return errors::Result<os_metrics::ProcLimit>(os_metrics::ProcLimit{.unlimited = true}); });
  osys::Override<decltype(availableMemory)> b(availableMemory,
                                              [] { return errors::Result<std::uint64_t>(std::uint64_t(8) << 30); });
  osys::Override<decltype(availableDisk)> c(
      availableDisk, [](const std::string&) { return errors::Result<std::uint64_t>(std::uint64_t(100) << 30); });
  for (auto _ : state) {
    auto lock = p.hosts.CheckHarnessStart();
    if (!lock) state.SkipWithError(lock.error().Text().c_str());
  }
  state.counters["per_project_us"] = benchmark::Counter(double(state.iterations()) * n * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Admission)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: one list request and its reply.
void BM_ListExchange(benchmark::State& state) {
  Projects& p = Shared(1);
  for (auto _ : state) {
    auto r = listHostEntries(p.first_sock);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
BENCHMARK(BM_ListExchange)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vormel::tenant::harness

namespace vormel::tenant::harness {
namespace {

// The same exchange once with each of the projects' hosts in turn, as
// admission meets them: per host, the counter "per_project_us".
void BM_ListExchangeEach(benchmark::State& state) {
  const int n = int(state.range(0));
  Projects& p = Shared(n);
  for (auto _ : state) {
    for (const auto& sock : p.socks) {
      auto r = listHostEntries(sock);
      if (!r) state.SkipWithError(r.error().Text().c_str());
    }
  }
  state.counters["per_project_us"] = benchmark::Counter(double(state.iterations()) * n * 1e-6,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListExchangeEach)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Both sides in one loop, so that the load of a shared machine falls on
// both alike: each iteration admits once over the n projects, then lists
// each of the n hosts once. "ratio" is the admission's cost per project
// over one list exchange.
void BM_AdmissionOverListing(benchmark::State& state) {
  const int n = int(state.range(0));
  Projects& p = Shared(n);
  policy::SetChannelRoot(p.etc.path());
  osys::Override<decltype(processLimit)> a(
      processLimit, [] { return errors::Result<os_metrics::ProcLimit>(os_metrics::ProcLimit{.unlimited = true}); });
  osys::Override<decltype(availableMemory)> b(availableMemory,
                                              [] { return errors::Result<std::uint64_t>(std::uint64_t(8) << 30); });
  osys::Override<decltype(availableDisk)> c(
      availableDisk, [](const std::string&) { return errors::Result<std::uint64_t>(std::uint64_t(100) << 30); });
  using Clock = std::chrono::steady_clock;
  Clock::duration admitting{}, listing{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto lock = p.hosts.CheckHarnessStart();
    auto t1 = Clock::now();
    if (!lock) {
      state.SkipWithError(lock.error().Text().c_str());
      break;
    }
    lock->Release();
    auto t2 = Clock::now();
    for (const auto& sock : p.socks) {
      auto r = listHostEntries(sock);
      if (!r) state.SkipWithError(r.error().Text().c_str());
    }
    auto t3 = Clock::now();
    admitting += t1 - t0;
    listing += t3 - t2;
  }
  const double per = 1.0 / (double(state.iterations()) * n);
  state.counters["admit_per_project_us"] = std::chrono::duration<double, std::micro>(admitting).count() * per;
  state.counters["list_us"] = std::chrono::duration<double, std::micro>(listing).count() * per;
  state.counters["ratio"] = listing.count() > 0 ? double(admitting.count()) / double(listing.count()) : 0;
}
BENCHMARK(BM_AdmissionOverListing)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vormel::tenant::harness
