// A 30-day history query over a year of month files (1000 messages a day,
// each with its queued and acked receipt) as the message.history verb runs
// it: an agent's read scope (each distinct address resolved and decided
// once) and the desk's query, against the floor of reading and decoding
// the same month files with nothing filtered.
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/protocol/ids.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/message_history/message_history.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::broker {
namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = std::chrono::system_clock::time_point;

const std::string kUser = "alice";
// The 30-day window before this runs from 2026-12-01T12:00:00Z, inside the written year.
const std::string kNow = "2026-12-31T12:00:00Z";

TimePoint At(std::string_view text) { return gotime::ParseRFC3339(text)->ToSystem(); }

// 1000 senders of 97 sessions and a harness of the reader's project talk to
// 1000 sessions; every message has its two receipts.
const std::string& YearDir() {
  static testsupport::TempDir* tmp = new testsupport::TempDir();  // kept for the run
  // The year is written once per process, however often the benchmark function runs.
  static const std::string dir = [] {
    const std::string d = tmp->Join("history");
    // This store serves only the one append below, which sets up the folders the month files are
    // then written into directly.
    message_history::Store store([d]() -> errors::Result<std::string> { return d; });
    (void)store.Append({.type = "grant", .at = "2026-01-01T00:00:00Z", .grant = protocol::Grant{}});  // the folders
    std::string text;
    int month = 1;
    // Appends the buffered lines to <dir>/2026/MM.jsonl, such as 2026/03.jsonl for March, then
    // empties the buffer.
    auto flush = [&] {
      std::ofstream(fmt::format("{}/2026/{:02d}.jsonl", d, month), std::ios::app) << text;
      text.clear();
    };
    const auto start = At("2026-01-01T00:00:00Z");
    for (int day = 0; day < 365; ++day) {
      const auto t = start + std::chrono::days(day);
      const int m = gotime::ToCivil(gotime::Time::FromSystem(t)).month;
      // month starts at 1, so January 1 flushes nothing; the first day of each later month writes
      // out the month before.
      if (m != month) {
        flush();
        month = m;
      }
      const std::string at = message_history::Stamp(t);
      // Every tenth message comes from the harness address and the rest from 97 cycling sessions,
      // each to its own t<i>; with two receipts that is 3000 lines a day, 1,095,000 for the year.
      for (int i = 0; i < 1000; ++i) {
        protocol::Message msg;
        msg.v = 1;
        msg.id = protocol::NewID(t);
        msg.kind = "text";
        msg.from = {
            i % 10 == 0 ? std::string("alice@box/h:2026-12-10-demo/claude") : fmt::format("alice@box/s:w{}", i % 97),
            ""};
        msg.class_ = "agent";
        msg.to = {fmt::format("alice@box/s:t{}", i), ""};
        msg.body = "please look at the failing test in api_test.go and tell me what you find";
        msg.at = at;
        msg.ttl_s = 86400;
        text += *json::Marshal(protocol::HistoryEntry{.type = "message", .at = at, .message = msg}) + "\n";
        for (std::string state : {"queued", "acked"}) {
          protocol::MessageReceipt r{msg.id, state, at, std::nullopt, "", ""};
          text += *json::Marshal(protocol::HistoryEntry{.type = "receipt", .at = at, .receipt = r}) + "\n";
        }
      }
    }
    // December is written here, as no later month change flushes it.
    flush();
    return d;
  }();
  return dir;
}

void BM_HistoryQuery30Days(benchmark::State& state) {
  const std::string& dir = YearDir();
  testsupport::TempDir sessions;
  testsupport::FakeBackend hb(kUser);
  hb.SetSessionRoot(sessions.path());
  messages::Config cfg;
  cfg.History = messages::StoreHistory(
      std::make_shared<message_history::Store>([dir]() -> errors::Result<std::string> { return dir; }));
  cfg.Now = [] { return At(kNow); };
  auto b = Broker::New(&hb, kUser, {WithMessageStore(cfg)});
  messages::Desk& desk = b->Messages();  // the year is loaded here, outside the timing
  AttachIdentity who;
  who.FP = "SHA256:" + std::string(43, 'H');
  who.Kind = "cli";
  // The caller is the harness address that sends every tenth message, so the scope admits part of
  // the year.
  who.Stamp.From = *protocol::ParseCanonicalAddress("alice@box/h:2026-12-10-demo/claude");
  who.Stamp.Class = "agent";
  // A second store on the same folder, read with no scope or filter, measures the floor.
  message_history::Store floor_store([dir]() -> errors::Result<std::string> { return dir; });
  const TimePoint since = At(kNow) - std::chrono::days(30);
  Clock::duration query{}, floor{};
  std::size_t shown = 0, read = 0;
  // Counted here so that calls made before the loop stay out of listings_per_query.
  const int lists_before = hb.Calls("ListSessions");
  for (auto _ : state) {
    auto t0 = Clock::now();
    {
      // The scope is built inside the timed part, so resolving and deciding addresses counts
      // toward query_ms.
      ReadScope scope = b->ReadScopeOf(context::Background(), who);
      auto got = desk.QueryHistory(scope.Caller, {.Since = since, .CanRead = scope.CanRead});
      if (!got) state.SkipWithError("query failed");
      shown = got->entries.size();
    }
    auto t1 = Clock::now();
    {
      auto e = floor_store.Entries(since);
      if (!e) state.SkipWithError("read failed");
      read = e->size();
    }
    auto t2 = Clock::now();
    query += t1 - t0;
    floor += t2 - t1;
  }
  // Sums are divided by the iteration count; ratio divides total query time by total floor time,
  // so 2 means the query took twice the plain read.
  state.counters["query_ms"] = std::chrono::duration<double, std::milli>(query).count() / state.iterations();
  state.counters["parse_only_ms"] = std::chrono::duration<double, std::milli>(floor).count() / state.iterations();
  state.counters["ratio"] = double(query.count()) / double(floor.count());
  state.counters["entries_read"] = double(read);
  state.counters["entries_shown"] = double(shown);
  state.counters["listings_per_query"] = double(hb.Calls("ListSessions") - lists_before) / state.iterations();
}
// Fixed at five iterations, over which the counters above are averaged.
BENCHMARK(BM_HistoryQuery30Days)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace vormel::broker
