// A cached harness.quota answer over a real control stream (the serve loop,
// the verb table, the broker's quota rows) against the floor: the same
// request and the same reply bytes between two bare ends of a socket pair,
// the far end only reading a control frame and writing one back.
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "core/context/context.h"
#include "core/json/json.h"
#include "core/protocol/control.h"
#include "core/protocol/frame.h"
#include "core/protocol/handshake.h"
#include "core/testsupport/bench_ratio.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/fdpass/fdpass.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/serve/broker_hub.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/stream.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::serve {
namespace {

const std::string kUser = "alice";
constexpr std::string_view kAsk = R"({"kind":"claude-code"})";

class FixedRows final : public broker::HarnessQuotaSource {
 public:
  gotime::Time NextAt() const override { return gotime::Time::Unix(1800000300); }
  std::vector<protocol::HarnessQuota> Rows() const override { return rows; }
  errors::Status Update(const context::Context&, const std::vector<std::string>&) override { return errors::Ok(); }
  gotime::Time UpdatedAt() const override { return gotime::Time::Unix(1800000000); }

  std::vector<protocol::HarnessQuota> rows;
};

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

broker::AttachIdentity Owner() {
  broker::AttachIdentity w;
  w.FP = "SHA256:" + std::string(43, 'P');
  w.Kind = "cli";
  w.Stamp.Class = "human";
  w.Stamp.From = *protocol::ParseCanonicalAddress("alice@box/d:laptop~" + w.FP);
  return w;
}

struct Pair {
  std::unique_ptr<SocketStream> server, client;
  Pair() {
    auto p = fdpass::SocketpairCloexec();
    if (!p) std::abort();
    server = std::make_unique<SocketStream>(fdpass::File(p->first, "server"));
    client = std::make_unique<SocketStream>(fdpass::File(p->second, "client"));
  }
};

// One request and its reply; false when the exchange failed.
bool Exchange(Stream& s, std::uint64_t id, std::string* reply) {
  if (!protocol::WriteControlEncoded(s, "harness.quota", id, json::Raw{std::string(kAsk)})) return false;
  auto f = protocol::ReadControl(s);
  if (!f || f->id != id) return false;
  if (reply != nullptr) *reply = f->payload.text;
  return true;
}

struct Served {
  testsupport::TempDir data, sessions;
  testsupport::FakeBackend backend{kUser};
  std::shared_ptr<messages::testing_support::FakeHistory> history =
      std::make_shared<messages::testing_support::FakeHistory>();
  std::unique_ptr<broker::Broker> b;
  std::unique_ptr<BrokerHub> hub;
  std::shared_ptr<audit::Recorder> rec;
  Pair pair;
  context::Thread loop;

  Served() {
    backend.SetSessionRoot(sessions.path());
    messages::Config cfg;
    cfg.History = history;
    b = broker::Broker::New(&backend, kUser,
                            {broker::WithMessageStore(cfg), broker::WithHostFP(protocol::HostFP("instance-1"))});
    b->SetHarnessQuotaSource(SomeRows());
    hub = std::make_unique<BrokerHub>(*b);
    const auto who = Owner();
    rec = std::make_shared<audit::Recorder>(data.path(), kUser, who.FP, "");
    auto t = context::Thread::Start(context::Background(), [this, who](const context::Context& ctx) {
      ServeOptions opts;
      opts.identity = who;
      opts.recorder = rec.get();
      opts.recorder_owner = rec;
      (void)serve::Serve(ctx, hub.get(), nullptr, kUser, *pair.server, opts);
      pair.server->Close();
    });
    if (!t) std::abort();
    loop = std::move(*t);
    protocol::StringWriter w;
    if (!protocol::WriteFrame(w, R"({"kind":"control"})") || !pair.client->Write(w.Data())) std::abort();
  }
  ~Served() {
    ::shutdown(pair.client->fd(), SHUT_WR);
    loop.Join();
  }
};

// The reply the served verb gives, so the floor moves the same bytes.
std::string ServedReply() {
  Served s;
  std::string reply;
  if (!Exchange(*s.pair.client, 1, &reply)) std::abort();
  return reply;
}

void BM_QuotaCached(benchmark::State& state) {
  Served s;
  std::uint64_t id = 0;
  for (auto _ : state) {
    if (!Exchange(*s.pair.client, ++id, nullptr)) {
      state.SkipWithError("the exchange failed");
      break;
    }
  }
}

void BM_BareControlRoundTrip(benchmark::State& state) {
  const std::string reply = ServedReply();
  Pair pair;
  auto echo = context::Thread::Start(context::Background(), [&](const context::Context&) {
    while (auto f = protocol::ReadControl(*pair.server)) {
      if (!protocol::WriteControlEncoded(*pair.server, f->verb, f->id, json::Raw{reply})) break;
    }
  });
  if (!echo) return state.SkipWithError("no thread");
  std::uint64_t id = 0;
  for (auto _ : state) {
    if (!Exchange(*pair.client, ++id, nullptr)) {
      state.SkipWithError("the exchange failed");
      break;
    }
  }
  ::shutdown(pair.client->fd(), SHUT_WR);
  echo->Join();
}

BENCHMARK(BM_QuotaCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareControlRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vormel::serve

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vormel::testsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("cached harness.quota / bare round trip (bound: 1.5x)", "BM_QuotaCached", "BM_BareControlRoundTrip");
  benchmark::Shutdown();
  return 0;
}
