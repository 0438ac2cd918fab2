// The desk's hot paths in one run: a send with 1k, 10k and 100k stored
// records (the inbox measure walks the target's open messages only, so the
// cost should not grow with the window), eight senders at once, the 10 s
// tick over 100k records, and the load of a year of history (1000 messages
// a day) against the parse-only pass over the same files.
#include <atomic>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/protocol/ids.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/messages/desk.h"
#include "daemon/internal/messages/desk_testing.h"

namespace vormel::messages {
namespace {

using namespace testing_support;

// A history held in memory, for seeding a desk.
class SeedHistory : public History {
 public:
  explicit SeedHistory(std::vector<protocol::HistoryEntry> e) : entries_(std::move(e)) {}
  errors::Status Append(const protocol::HistoryEntry&) override { return errors::Ok(); }
  errors::Result<std::vector<protocol::HistoryEntry>> Entries(TimePoint) override { return entries_; }
  message_history::SweepResult Sweep(TimePoint, int, const message_history::Archive&) override { return {}; }

 private:
  std::vector<protocol::HistoryEntry> entries_;
};

protocol::Message Stored(std::int64_t i, std::string_view at, std::string to) {
  protocol::Message m;
  m.v = 1;
  m.id = protocol::NewID(At(at));
  m.kind = "text";
  m.from = {fmt::format("ann@box/s:w{}", i % 97), ""};
  m.class_ = "agent";
  m.to = {std::move(to), ""};
  m.body = "please look at the failing test in api_test.go and tell me what you find";
  m.at = std::string(at);
  m.ttl_s = 86400;
  return m;
}

// A desk holding n messages to endpoints the benchmark does not send to.
std::unique_ptr<Desk> Seeded(std::int64_t n, FakeClock& clock, bool acked) {
  std::vector<protocol::HistoryEntry> entries;
  for (std::int64_t i = 0; i < n; ++i) {
    auto m = Stored(i, "2026-03-05T09:00:00Z", fmt::format("ann@box/s:old{}", i % 5000));
    entries.push_back({.type = "message", .at = m.at, .message = m});
    if (acked) {
      protocol::MessageReceipt r{m.id, "acked", m.at, std::nullopt, "", ""};
      entries.push_back({.type = "receipt", .at = m.at, .receipt = r});
    }
  }
  Config cfg;
  cfg.History = std::make_shared<SeedHistory>(std::move(entries));
  cfg.Now = clock.Fn();
  auto desk = std::make_unique<Desk>(std::move(cfg));
  if (!desk->Load()) return nullptr;
  return desk;
}

std::vector<Party> Parties(std::string_view prefix, int n) {
  std::vector<Party> out;
  for (int i = 0; i < n; ++i) out.push_back(P(fmt::format("ann@box/s:{}{}", prefix, i)));
  return out;
}

// 1000 senders to 1000 targets, 100 ms apart on the desk's clock, each
// message living 60 s: every sender stays inside its rate and every
// target's inbox holds at most a message or two.
void BM_SendWithStored(benchmark::State& state) {
  FakeClock clock("2026-03-05T10:00:00Z");
  auto desk = Seeded(state.range(0), clock, true);
  const auto senders = Parties("w", 1000), targets = Parties("t", 1000);
  std::vector<Sender> from;
  for (const auto& p : senders) from.push_back(From(p));
  std::size_t i = 0;
  for (auto _ : state) {
    const Party& to = targets[i % targets.size()];
    auto r = desk->Send(from[(i * 7) % from.size()], to, {.to = to.Address, .body = "ping", .ttl_s = 60});
    if (!r) state.SkipWithError(r.error().Text().c_str());
    ++i;
    if (i % 10 == 0) clock.Advance(std::chrono::seconds(1));
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
}
BENCHMARK(BM_SendWithStored)->Arg(1000)->Arg(10000)->Arg(100000);

FakeClock g_clock("2026-03-05T10:00:00Z");
std::unique_ptr<Desk> g_desk;
std::atomic<std::uint64_t> g_sent{0};

void BM_EightSenders(benchmark::State& state) {
  if (state.thread_index() == 0) g_desk = Seeded(1000, g_clock, true);
  const auto targets = Parties("t", 1000);
  std::vector<Sender> from;
  for (const auto& p : Parties(fmt::format("w{}-", state.thread_index()), 100)) from.push_back(From(p));
  std::size_t i = 0;
  for (auto _ : state) {
    const Party& to = targets[(i * 8 + std::size_t(state.thread_index())) % targets.size()];
    auto r = g_desk->Send(from[i % from.size()], to, {.to = to.Address, .body = "ping", .ttl_s = 60});
    if (!r) state.SkipWithError(r.error().Text().c_str());
    if (g_sent.fetch_add(1) % 10 == 9) g_clock.Advance(std::chrono::seconds(1));
    ++i;
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()));
  if (state.thread_index() == 0) g_desk.reset();
}
BENCHMARK(BM_EightSenders)->Threads(8)->UseRealTime();

void BM_Tick(benchmark::State& state) {
  FakeClock clock("2026-03-05T10:00:00Z");
  auto desk = Seeded(state.range(0), clock, false);
  for (auto _ : state) desk->Tick();
  state.SetItemsProcessed(std::int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Tick)->Arg(100000)->Unit(benchmark::kMillisecond);

// A year of month files: every day 1000 messages, each with its queued and
// its acked receipt.
const std::string& YearDir() {
  static testsupport::TempDir* tmp = new testsupport::TempDir();  // kept for the run
  static const std::string dir = [] {
    const std::string d = tmp->Join("history");
    message_history::Store store([d]() -> errors::Result<std::string> { return d; });
    // One append makes the folders; the rest is written a month at a time.
    (void)store.Append({.type = "grant", .at = "2026-01-01T00:00:00Z", .grant = protocol::Grant{}});
    std::string month_text;
    int month = 1;
    auto flush = [&] {
      std::ofstream(fmt::format("{}/2026/{:02d}.jsonl", d, month), std::ios::app) << month_text;
      month_text.clear();
    };
    const auto start = At("2026-01-01T00:00:00Z");
    for (int day = 0; day < 365; ++day) {
      const auto t = start + std::chrono::days(day);
      const int m = gotime::ToCivil(gotime::Time::FromSystem(t)).month;
      if (m != month) {
        flush();
        month = m;
      }
      const std::string at = message_history::Stamp(t);
      for (int i = 0; i < 1000; ++i) {
        auto msg = Stored(i, at, fmt::format("ann@box/s:t{}", i % 1000));
        month_text += *json::Marshal(protocol::HistoryEntry{.type = "message", .at = at, .message = msg}) + "\n";
        for (std::string state : {"queued", "acked"}) {
          protocol::MessageReceipt r{msg.id, state, at, std::nullopt, "", ""};
          month_text += *json::Marshal(protocol::HistoryEntry{.type = "receipt", .at = at, .receipt = r}) + "\n";
        }
      }
    }
    flush();
    return d;
  }();
  return dir;
}

void BM_LoadYear(benchmark::State& state) {
  const std::string& dir = YearDir();
  FakeClock clock("2026-12-31T12:00:00Z");
  for (auto _ : state) {
    Config cfg;
    cfg.History =
        StoreHistory(std::make_shared<message_history::Store>([dir]() -> errors::Result<std::string> { return dir; }));
    cfg.Now = clock.Fn();
    Desk desk(std::move(cfg));
    if (!desk.Load()) state.SkipWithError("load failed");
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * 365000);
}
BENCHMARK(BM_LoadYear)->Unit(benchmark::kMillisecond)->Iterations(3);

// The floor: the same files read and decoded, nothing replayed.
void BM_ParseOnlyYear(benchmark::State& state) {
  const std::string& dir = YearDir();
  message_history::Store store([dir]() -> errors::Result<std::string> { return dir; });
  for (auto _ : state) {
    auto e = store.Entries(At("2025-12-31T12:00:00Z"));
    if (!e) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(e->size());
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * 365000);
}
BENCHMARK(BM_ParseOnlyYear)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vormel::messages
