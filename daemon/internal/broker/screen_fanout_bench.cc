// One session's screen fanned out to many watchers through the broker's
// screen hubs, half of them in "text" and half in "ansi": per snapshot, the
// time from the holder's write until every watcher holds it, against the
// limit measured in the same iteration: one reader decoding the same frame
// straight from a socket. Counters: the holder connections the watchers
// used (one per format) and the latency the hub adds.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/json/json.h"
#include "core/protocol/frame.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::broker {
namespace {

using Clock = std::chrono::steady_clock;

// A repaint-sized payload: every cell with its own colours.
std::string Payload(int cols, int rows) {
  std::string s;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      s += "\x1b[38;5;" + std::to_string((r * cols + c) % 256) + "m";
      s += char('a' + (c % 26));
    }
    s += "\r\n";
  }
  return s;
}

std::string Frame(std::int64_t offset, const std::string& payload, int cols, int rows) {
  tenant_types::ScreenSnapshot snap{.Cols = std::uint16_t(cols), .Rows = std::uint16_t(rows), .Offset = offset};
  snap.Payload.assign(payload.begin(), payload.end());
  protocol::StringWriter w;
  (void)protocol::WriteFrame(w, json::Marshal(snap).value());  // a string writer never fails
  return w.Data();
}

void WriteAll(int fd, std::string_view data) { (void)protocol::FdWriter(fd).Write(data); }

// Counts, per offset, the watchers that received it.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t want = 0;
  int got = 0;
  void Seen(std::int64_t offset) {
    std::lock_guard lock(mu);
    if (offset == want) {
      ++got;
      cv.notify_all();
    }
  }
  void Expect(std::int64_t offset) {
    std::lock_guard lock(mu);
    want = offset;
    got = 0;
  }
  void WaitFor(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return got >= n; });
  }
};

void BM_ScreenFanout(benchmark::State& state) {
  const int watchers = int(state.range(0));
  const int cols = int(state.range(1)), rows = int(state.range(2));
  testsupport::FakeBackend hb("bench");
  std::mutex peers_mu;
  std::vector<int> peers;
  hb.SetOnConnect([&](std::string_view, int fd) {
    std::lock_guard lock(peers_mu);
    peers.push_back(fd);
  });
  hb.SetNewHolderVersion("dev");
  auto b = Broker::New(&hb, "bench");
  auto sid =
      b->Create(context::Background(), {std::uint16_t(cols), std::uint16_t(rows)}, {}, {}, false, "/bin/sh", "tui");
  if (!sid) {
    state.SkipWithError("no session");
    return;
  }

  Arrivals arrivals;
  std::vector<ScreenWatch> watches;
  std::vector<std::thread> readers;
  for (int i = 0; i < watchers; ++i) {
    auto w = b->Screen(context::Background(), *sid, i % 2 == 0 ? "text" : "ansi");
    if (!w) {
      state.SkipWithError(w.error().Text().c_str());
      return;
    }
    watches.push_back(*w);
    readers.emplace_back([q = w->queue, &arrivals] {
      SnapshotPtr snap;
      while (q->Next(snap) == SnapshotQueue::Pop::kSnapshot) arrivals.Seen(snap->Offset);
    });
  }
  std::vector<int> holder;
  {
    std::lock_guard lock(peers_mu);
    holder = peers;
  }
  for (int fd : holder) {  // the lead and the format byte
    char lead[9];
    protocol::FdReader r(fd);
    (void)protocol::ReadFull(r, lead);
  }

  // The limit: one reader decoding the frame straight from a socket.
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  Arrivals direct;
  std::thread direct_reader([fd = pair[0], &direct] {
    protocol::FdReader r(fd);
    for (;;) {
      auto snap = ReadScreenSnapshot(r);
      if (!snap) return;
      direct.Seen(snap->Offset);
    }
  });

  const std::string payload = Payload(cols, rows);
  std::int64_t offset = 0;
  double direct_total = 0, fanout_total = 0;
  for (auto _ : state) {
    ++offset;
    std::string frame = Frame(offset, payload, cols, rows);
    direct.Expect(offset);
    auto t0 = Clock::now();
    WriteAll(pair[1], frame);
    direct.WaitFor(1);
    auto t1 = Clock::now();
    arrivals.Expect(offset);
    auto t2 = Clock::now();
    for (int fd : holder) WriteAll(fd, frame);
    arrivals.WaitFor(watchers);
    auto t3 = Clock::now();
    double d = std::chrono::duration<double>(t1 - t0).count();
    double f = std::chrono::duration<double>(t3 - t2).count();
    direct_total += d;
    fanout_total += f;
    state.SetIterationTime(f);
  }
  double n = double(state.iterations());
  state.counters["holder_conns"] = double(holder.size());
  state.counters["direct_us"] = direct_total / n * 1e6;
  state.counters["fanout_us"] = fanout_total / n * 1e6;
  state.counters["added_us"] = (fanout_total - direct_total) / n * 1e6;
  state.counters["payload_bytes"] = double(payload.size());

  ::close(pair[1]);
  direct_reader.join();
  ::close(pair[0]);
  for (int fd : holder) ::shutdown(fd, SHUT_RDWR);  // the holder ends: every queue closes
  for (auto& t : readers) t.join();
  for (auto& w : watches) w.cancel();
  b.reset();
  hb.SetOnConnect(nullptr);
  for (int fd : holder) ::close(fd);
}

BENCHMARK(BM_ScreenFanout)
    ->Args({1, 80, 24})
    ->Args({100, 80, 24})
    ->Args({1, 200, 50})
    ->Args({100, 200, 50})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vormel::broker
