// Publishing on the board against its floor, in one run: the latency of one
// Publish with 1, 10 and 100 subscribers (history record, latest pair,
// every subscriber's selection, viewer and queue push), whose share per
// subscriber is compared with a bare push onto a bounded, locked queue of
// the same frames, the least any fan-out to separate readers costs.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>

#include "core/gotime/gotime.h"
#include "core/testsupport/bench_ratio.h"
#include "daemon/internal/notice_board/notice_board.h"

namespace vormel::notice_board {
namespace {

protocol::Notice NoticeOf(std::int64_t i) {
  protocol::Notice n;
  n.v = 1;
  n.id = "01J" + std::to_string(1'000'000'000 + i);
  n.class_ = "agent";
  n.from.address = "alice@0123456789abcdef/s:" + std::to_string(i % 64);
  n.topic = "x.load";
  n.subject = "alice@0123456789abcdef/d:laptop";
  n.fields["load"] = json::Value::NumberText(std::to_string(i % 100));
  n.at = "2027-01-15T08:00:00Z";
  n.ttl_s = 3600;
  return n;
}

void BM_Publish(benchmark::State& state) {
  const int subs = int(state.range(0));
  Board board = Board::New({.Record = [](const protocol::Notice&) { return errors::Ok(); }, .PerSecond = 1 << 30});
  std::vector<Subscription> readers;
  for (int i = 0; i < subs; i++) {
    readers.push_back(board.Subscribe({.Topics = {"x.*"}}, [](const protocol::Notice&) { return true; }, "").first);
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    if (auto r = board.Publish(NoticeOf(i++)); !r || *r) state.SkipWithError("not delivered at once");
    // Readers keep up, as live ones do; their reads are not the publisher's.
    if (i % 128 == 0) {
      state.PauseTiming();
      protocol::NoticeFrame f;
      for (auto& s : readers) {
        while (s.Frames().TryNext(f) == FrameQueue::Pop::kFrame) {
        }
      }
      state.ResumeTiming();
    }
  }
  for (auto& s : readers) {
    if (s.Overflowed()) state.SkipWithError("a reader fell behind");
  }
}

// The floor: one frame pushed onto a bounded queue under its lock, waking
// its reader.
struct BareQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<protocol::NoticeFrame> frames;
  bool Push(protocol::NoticeFrame f) {
    {
      std::lock_guard lock(mu);
      if (frames.size() >= QueueSize) return false;
      frames.push_back(std::move(f));
    }
    cv.notify_one();
    return true;
  }
};

void BM_BarePush(benchmark::State& state) {
  BareQueue q;
  const auto n = NoticeOf(1);
  for (auto _ : state) {
    if (!q.Push(protocol::NoticeFrame{.kind = "live", .notice = n})) {
      state.PauseTiming();
      q.frames.clear();
      state.ResumeTiming();
    }
  }
}

BENCHMARK(BM_Publish)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(BM_BarePush);

}  // namespace
}  // namespace vormel::notice_board

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vormel::testsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto bare = reporter.times.find("BM_BarePush");
  for (int subs : {1, 10, 100}) {
    const auto pub = reporter.times.find("BM_Publish/" + std::to_string(subs));
    if (pub == reporter.times.end() || bare == reporter.times.end()) continue;
    std::printf("ratio per-subscriber share, %3d subscribers / bare push (bound: 20x) = %.3f\n", subs,
                pub->second / subs / bare->second);
  }
  benchmark::Shutdown();
  return 0;
}
