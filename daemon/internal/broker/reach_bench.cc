// Reach decisions and read scopes against their floors, in one run:
//   - ReachSession with 1000 listed sessions against the work it cannot
//     avoid, one session listing plus one grant-store decision (it must
//     list once per decision, never once per lookup);
//   - a read scope's CanRead over 10000 history addresses drawn from 100
//     distinct ones against 100 plain Decide calls (the memo must hold).
// The ratio counters compare each with its floor; the read scope is also
// compared with bare hash lookups of the same 10000 addresses.
#include <benchmark/benchmark.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::broker {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kUser = "alice";
const std::string kFP = "SHA256:" + std::string(43, 'A');

std::string SidOf(int i) {
  std::string s = std::to_string(i);
  return std::string(32 - s.size(), '0') + s;
}

// The in-memory backend with a fixed listing of many sessions.
class ListedBackend final : public testsupport::FakeBackend {
 public:
  ListedBackend(int n, const std::string& root) : FakeBackend(kUser) {
    SetSessionRoot(root);
    for (int i = 0; i < n; ++i) {
      session_metadata::SessionInfo r;
      r.Meta.Sid = SidOf(i);
      r.Meta.Name = "session-" + std::to_string(i);
      r.Meta.NameSource = "user";
      r.Meta.OpenedKind = i % 2 ? "agent" : "tui";
      r.Meta.Status = "live";
      recs_.push_back(std::move(r));
    }
  }
  errors::Result<std::vector<session_metadata::SessionInfo>> ListSessions(const spawn::RequestContext&,
                                                                          std::string_view) override {
    return recs_;
  }
  errors::Result<tenant_types::SessionMeta> SessionMeta(const spawn::RequestContext&, std::string_view,
                                                        std::string_view) override {
    return tenant_types::SessionMeta{.Live = true};
  }

 private:
  std::vector<session_metadata::SessionInfo> recs_;
};

AttachIdentity Device(std::string_view klass) {
  AttachIdentity w;
  w.FP = kFP;
  w.Kind = "cli";
  w.Stamp.From = *protocol::ParseCanonicalAddress("alice@box/d:laptop~" + kFP);
  w.Stamp.Class = std::string(klass);
  return w;
}

void BM_ReachSession(benchmark::State& state) {
  testsupport::TempDir dir;
  ListedBackend hb(1000, dir.path());
  auto b = Broker::New(&hb, kUser);
  const AttachIdentity who = Device("agent");
  const std::string sid = SidOf(777);
  const auto from = b->CallerParty(context::Background(), who);
  access_policy::Party to;
  to.Address = "alice@box/s:" + sid;
  to.Class = "agent";
  Clock::duration reach{}, floor{};
  for (auto _ : state) {
    // Both sides free what they made inside their own time.
    auto t0 = Clock::now();
    {
      auto r = b->ReachSession(context::Background(), who, sid);
      benchmark::DoNotOptimize(r);
    }
    auto t1 = Clock::now();
    {
      auto recs = hb.ListSessions(context::Background(), kUser);
      auto d = b->Reach().Use("text", from, to);
      benchmark::DoNotOptimize(recs);
      benchmark::DoNotOptimize(d);
    }
    auto t2 = Clock::now();
    reach += t1 - t0;
    floor += t2 - t1;
  }
  state.counters["reach_us"] = std::chrono::duration<double, std::micro>(reach).count() / state.iterations();
  state.counters["list_and_use_us"] = std::chrono::duration<double, std::micro>(floor).count() / state.iterations();
  state.counters["ratio"] = double(reach.count()) / double(floor.count());
}
BENCHMARK(BM_ReachSession)->Unit(benchmark::kMicrosecond);

void BM_ReadScope(benchmark::State& state) {
  testsupport::TempDir dir;
  ListedBackend hb(100, dir.path());
  auto b = Broker::New(&hb, kUser);
  const AttachIdentity who = Device("agent");
  std::vector<std::string> distinct;
  for (int i = 0; i < 100; ++i) distinct.push_back("h:2026-12-10-demo/agent-" + std::to_string(i));
  std::vector<std::string> entries;
  for (int i = 0; i < 10000; ++i) entries.push_back(distinct[(i * 37) % 100]);
  const auto caller = b->CallerParty(context::Background(), who);
  std::vector<access_policy::Party> parties;
  for (const auto& a : distinct) parties.push_back(*access_policy::Resolve(a, "alice", "box", nullptr));
  // The physical floor of a memo: one hash lookup per entry.
  std::unordered_map<std::string_view, bool> bare;
  for (const auto& a : distinct) bare.emplace(a, true);
  Clock::duration scoped{}, floor{}, lookups{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto scope = b->ReadScopeOf(context::Background(), who);
    int readable = 0;
    for (const auto& a : entries) readable += scope.CanRead(a);
    auto t1 = Clock::now();
    int plain = 0;
    for (const auto& p : parties) plain += b->Reach().Decide("read", caller, p).allowed;
    auto t2 = Clock::now();
    int found = 0;
    for (const auto& a : entries) found += bare.find(a)->second;
    auto t3 = Clock::now();
    benchmark::DoNotOptimize(readable);
    benchmark::DoNotOptimize(plain);
    benchmark::DoNotOptimize(found);
    scoped += t1 - t0;
    floor += t2 - t1;
    lookups += t3 - t2;
  }
  state.counters["bare_lookups_us"] = std::chrono::duration<double, std::micro>(lookups).count() / state.iterations();
  state.counters["vs_bare"] = double(scoped.count()) / double(lookups.count());
  state.counters["scope_us"] = std::chrono::duration<double, std::micro>(scoped).count() / state.iterations();
  state.counters["decide_us"] = std::chrono::duration<double, std::micro>(floor).count() / state.iterations();
  state.counters["ratio"] = double(scoped.count()) / double(floor.count());
}
BENCHMARK(BM_ReadScope)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vormel::broker
