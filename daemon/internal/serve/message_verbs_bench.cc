// Message delivery through the verbs, in one run against its floors:
//   - latency: from writing `message.send` on session A's control stream to
//     the "message" frame on session B's `message.watch`, p50 and p99 over
//     2000 messages, against a bare control-frame round trip on the same
//     kind of stream (bound: 2x at p50);
//   - throughput: sends per second through the verb from 4 clients against
//     the desk's Send alone in process from 4 threads (bound: at least 0.5x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/message_history/message_history.h"
#include "daemon/internal/messages/desk.h"
#include "daemon/internal/serve/bench_testing.h"
#include "daemon/internal/serve/broker_hub.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::serve {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kUser = "alice";
constexpr int kLatencyMessages = 2000;
constexpr int kClients = 4;
constexpr int kPerClient = 500;

struct Desk {
  testsupport::TempDir data, sessions;
  testsupport::FakeBackend backend{kUser};
  std::unique_ptr<broker::Broker> b;
  std::unique_ptr<BrokerHub> hub;
  std::string a, bsid;

  Desk() {
    backend.SetSessionRoot(sessions.path());
    messages::Config cfg;
    // The account's own history store, on disk as in use.
    cfg.History = messages::StoreHistory(std::make_shared<message_history::Store>(
        [dir = data.Join("messages")]() -> errors::Result<std::string> { return dir; }));
    // The benchmark's volume, not the sender's rate limit, is measured; the
    // throughput run's recipient reads nothing, so its inbox may grow.
    cfg.Limits = [] {
      return messages::Limits{.InboxMessages = 2 * kClients * kPerClient,
                              .InboxBytes = std::int64_t(1) << 30,
                              .PerMinute = 1 << 30,
                              .PerHour = 1 << 30};
    };
    b = broker::Broker::New(&backend, kUser, {broker::WithMessageStore(cfg)});
    hub = std::make_unique<BrokerHub>(*b);
    auto sa = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
    auto sb = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
    if (!sa || !sb) std::abort();
    a = *sa;
    bsid = *sb;
  }
  broker::AttachIdentity In(char fp, const std::string& sid) const {
    return bench::Stamped(fp, "alice@box/s:" + sid, "agent");
  }
  std::string SendTo() const { return R"({"to":"s:)" + bsid + R"(","body":"hello from a"})"; }
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, std::size_t(p * double(v.size())))];
}

void BM_DeliveryLatency(benchmark::State& state) {
  for (auto _ : state) {
    Desk d;
    auto sender = std::make_unique<bench::Served>(d.hub.get(), kUser, d.data.path(), d.In('A', d.a));
    auto watcher =
        std::make_unique<bench::Served>(d.hub.get(), kUser, d.data.path(), d.In('B', d.bsid), MessageWatchLoop);
    // B acknowledges each message once it is timed, as a reading agent
    // does, so the inbox stays as short as in use.
    auto reader = std::make_unique<bench::Served>(d.hub.get(), kUser, d.data.path(), d.In('B', d.bsid));
    if (!bench::Exchange(watcher->client(), "message.watch", 1, "{}")) return state.SkipWithError("no watch");
    std::vector<double> through, bare;
    std::string reply;
    for (int i = 0; i < kLatencyMessages; ++i) {
      const auto t0 = Clock::now();
      if (!protocol::WriteControlEncoded(sender->client(), "message.send", std::uint64_t(i + 1),
                                         json::Raw{d.SendTo()})) {
        return state.SkipWithError("send failed");
      }
      protocol::MessageWatchEvent ev;
      while (true) {
        auto f = protocol::ReadControl(watcher->client());
        if (!f) return state.SkipWithError("the watch ended");
        if (f->verb == "message" && json::Unmarshal(f->payload.text, ev) && ev.message) break;
      }
      through.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      auto r = protocol::ReadControl(sender->client());
      if (!r) return state.SkipWithError("no send reply");
      if (i == 0) reply = r->payload.text;
      if (!bench::Exchange(reader->client(), "message.ack", std::uint64_t(i + 1),
                           R"({"id":")" + ev.message->id + R"("})")) {
        return state.SkipWithError("no ack");
      }
    }
    reader.reset();
    watcher.reset();
    sender.reset();
    bench::BareEcho echo(reply);
    for (int i = 0; i < kLatencyMessages; ++i) {
      const auto t0 = Clock::now();
      if (!bench::Exchange(echo.client(), "message.send", std::uint64_t(i + 1), d.SendTo())) {
        return state.SkipWithError("echo failed");
      }
      bare.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    state.counters["p50_us"] = Percentile(through, 0.5);
    state.counters["p99_us"] = Percentile(through, 0.99);
    state.counters["bare_p50_us"] = Percentile(bare, 0.5);
    state.counters["bare_p99_us"] = Percentile(bare, 0.99);
    state.counters["p50_ratio"] = Percentile(through, 0.5) / Percentile(bare, 0.5);
  }
}
BENCHMARK(BM_DeliveryLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

// kClients senders at once, each kPerClient messages; the sends per second.
double SendsPerSecond(const std::function<bool(int client, int n)>& send) {
  const auto t0 = Clock::now();
  std::vector<std::thread> clients;
  std::atomic<bool> ok = true;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int n = 0; n < kPerClient && ok; ++n) ok = send(c, n) && ok;
    });
  }
  for (auto& t : clients) t.join();
  if (!ok) return 0;
  return double(kClients * kPerClient) / std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_DeliveryThroughput(benchmark::State& state) {
  for (auto _ : state) {
    Desk d;
    std::vector<std::unique_ptr<bench::Served>> streams;
    for (int c = 0; c < kClients; ++c) {
      streams.push_back(std::make_unique<bench::Served>(d.hub.get(), kUser, d.data.path(), d.In('A', d.a)));
    }
    const double verb = SendsPerSecond([&](int c, int n) {
      return bench::Exchange(streams[std::size_t(c)]->client(), "message.send", std::uint64_t(n + 1), d.SendTo());
    });
    streams.clear();
    const auto who = d.In('A', d.a);
    auto to = d.b->MessageTarget(context::Background(), who, "s:" + d.bsid);
    if (!to) return state.SkipWithError(to.error().Text().c_str());
    const double desk = SendsPerSecond([&](int, int) {
      return d.b->Messages()
          .Send(d.b->MessageSender(context::Background(), who), *to, {.to = "s:" + d.bsid, .body = "hello from a"})
          .has_value();
    });
    if (verb == 0 || desk == 0) return state.SkipWithError("a send failed");
    state.counters["verb_per_s"] = verb;
    state.counters["desk_per_s"] = desk;
    state.counters["ratio"] = verb / desk;
  }
}
BENCHMARK(BM_DeliveryThroughput)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vormel::serve
