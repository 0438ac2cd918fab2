// A cached harness.quota answer over a real control stream (the serve loop,
// the verb table, the broker's quota rows) against the floor: the same
// request and the same reply bytes between two bare ends of a socket pair,
// the far end only reading a control frame and writing one back.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/protocol/handshake.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/serve/bench_testing.h"
#include "daemon/internal/serve/broker_hub.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::serve {
namespace {

const std::string kUser = "alice";
// Both benchmarks send these same request bytes, so the bare round trip frames exactly the request
// the served one does.
constexpr std::string_view kAsk = R"({"kind":"claude-code"})";

// The rows and both times never change, and Update succeeds without touching them, so every
// iteration answers from the same stored rows.
class FixedRows final : public broker::HarnessQuotaSource {
 public:
  gotime::Time NextAt() const override { return gotime::Time::Unix(1800000300); }
  std::vector<protocol::HarnessQuota> Rows() const override { return rows; }
  errors::Status Update(const context::Context&, const std::vector<std::string>&) override { return errors::Ok(); }
  gotime::Time UpdatedAt() const override { return gotime::Time::Unix(1800000000); }

  std::vector<protocol::HarnessQuota> rows;
};

// Builds three rows of distinct kinds, so a request for one kind picks one row out of three.
std::shared_ptr<FixedRows> SomeRows() {
  auto src = std::make_shared<FixedRows>();
  for (const char* kind : {"claude-code", "grok", "kimi"}) {
    protocol::HarnessQuota r;
    r.kind = kind;
    r.auth = "signed_in";
    r.state = "ok";
    r.measured_at = "2027-01-15T08:00:00Z";
    src->rows.push_back(std::move(r));
  }
  return src;
}

struct Fixture {
  testsupport::TempDir data, sessions;
  testsupport::FakeBackend backend{kUser};
  std::unique_ptr<broker::Broker> b;
  std::unique_ptr<BrokerHub> hub;
  std::unique_ptr<bench::Served> owner;

  Fixture() {
    backend.SetSessionRoot(sessions.path());
    messages::Config cfg;
    cfg.History = std::make_shared<messages::testing_support::FakeHistory>();
    b = broker::Broker::New(&backend, kUser,
                            {broker::WithMessageStore(cfg), broker::WithHostFP(protocol::HostFP("instance-1"))});
    b->SetHarnessQuotaSource(SomeRows());
    hub = std::make_unique<BrokerHub>(*b);
    owner = std::make_unique<bench::Served>(
        hub.get(), kUser, data.path(),
        bench::Stamped('P', "alice@box/d:laptop~SHA256:" + std::string(43, 'P'), "human"));
  }
  // The served end is reset explicitly; being the last member declared, it would also be destroyed
  // before the hub, broker and temp folders it uses.
  ~Fixture() { owner.reset(); }
};

void BM_QuotaCached(benchmark::State& state) {
  Fixture f;
  // Each request gets a fresh id, starting at 1.
  std::uint64_t id = 0;
  for (auto _ : state) {
    if (!bench::Exchange(f.owner->client(), "harness.quota", ++id, kAsk)) {
      // A failed exchange stops the run and marks it skipped instead of timing a broken stream.
      state.SkipWithError("the exchange failed");
      break;
    }
  }
}

void BM_BareControlRoundTrip(benchmark::State& state) {
  // The reply is taken once from a real served fixture, which is destroyed before timing starts,
  // so only the echo runs during the loop.
  std::string reply;
  {
    Fixture f;
    // Without a real reply there is nothing to echo, so the run aborts.
    if (!bench::Exchange(f.owner->client(), "harness.quota", 1, kAsk, &reply)) std::abort();
  }
  bench::BareEcho echo(reply);
  std::uint64_t id = 0;
  for (auto _ : state) {
    if (!bench::Exchange(echo.client(), "harness.quota", ++id, kAsk)) {
      state.SkipWithError("the exchange failed");
      break;
    }
  }
}

BENCHMARK(BM_QuotaCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareControlRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vormel::serve
