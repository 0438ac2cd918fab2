// The hosted-harness event fan-out against its floor, in one run: events to
// 1000 subscribers of which 100 never read (they are dropped once full),
// against a plain loop of the same non-blocking pushes into 1000 bounded
// queues. Both drain their 900 readers the same way inside the timed part
// (one locked pop per event), so the ratio is that of the fan-out.
#include <condition_variable>
#include <deque>
#include <mutex>

#include <benchmark/benchmark.h>

#include "daemon/internal/broker/hosted.h"

namespace vormel::broker {
namespace {

constexpr int kSubscribers = 1000;
constexpr int kSilent = 100;
constexpr int kBatch = 32;  // below a queue's 64 slots

void BM_HostedEmit(benchmark::State& state) {
  HostedHarnessHub hub;
  std::vector<HostedHarnessSubscription> subs;
  for (int i = 0; i < kSubscribers; ++i) subs.push_back(hub.Subscribe());
  HostedHarnessEvent ev;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      hub.Emit("2026-12-16-demo/alpha", "attached", "viewer", "laptop", "tui", "SHA256:abc");
    }
    for (int i = kSilent; i < kSubscribers; ++i) {
      for (int n = 0; n < kBatch; ++n) benchmark::DoNotOptimize(subs[i].queue->Next(ev, std::chrono::nanoseconds(0)));
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  for (auto& s : subs) s.cancel();
}
BENCHMARK(BM_HostedEmit)->Unit(benchmark::kMicrosecond);

// The floor: a mutex, a bounded deque and a notify per push, the event
// copied into each of 1000 queues.
struct PlainQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<HostedHarnessEvent> q;
  void Pop(HostedHarnessEvent& out) {
    std::lock_guard lock(mu);
    out = std::move(q.front());
    q.pop_front();
  }
  bool TryPush(const HostedHarnessEvent& ev) {
    std::lock_guard lock(mu);
    if (q.size() >= kHostedEventQueue) return false;
    q.push_back(ev);
    cv.notify_one();
    return true;
  }
};

void BM_PlainPushes(benchmark::State& state) {
  std::vector<std::unique_ptr<PlainQueue>> qs;
  for (int i = 0; i < kSubscribers; ++i) qs.push_back(std::make_unique<PlainQueue>());
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      HostedHarnessEvent ev{"2026-12-16-demo/alpha", "attached", "viewer", "laptop", "tui", "SHA256:abc"};
      for (auto& q : qs) benchmark::DoNotOptimize(q->TryPush(ev));
    }
    HostedHarnessEvent out;
    for (int i = kSilent; i < kSubscribers; ++i) {
      for (int n = 0; n < kBatch; ++n) qs[i]->Pop(out);
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PlainPushes)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vormel::broker
