// The payload swap's own cost: replacing every live child of 1, 10 and 50
// accounts whose starts cost only a socket pair and a serving thread, against
// those starts alone (the floor); and the routing of a new connection to an
// account's child while swaps run back to back, against routing with none.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/log/log.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/childproc/handoff.h"
#include "daemon/internal/childproc/registry.h"
#include "daemon/internal/tenant/policy/policy.h"

namespace vormel::childproc {
namespace {

// A child without a process that takes every hand-off it is given.
struct Fake {
  std::shared_ptr<Child> child;
  int peer = -1;
  std::thread loop;
  explicit Fake(const std::string& account) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    Child::Parts p;
    p.ctl = fdpass::File(sv[0], "ctl");
    p.username = account;
    child = Child::Make(std::move(p));
    peer = sv[1];
    loop = std::thread([fd = peer] {
      while (RecvConn(fd)) {
      }
    });
  }
  ~Fake() {
    ::shutdown(peer, SHUT_RDWR);
    loop.join();
    ::close(peer);
  }
};

// The starts, keeping each account's children until the swap is over.
// A start may wait, as the root waits for a real child's ready byte.
struct Farm {
  std::mutex mu;
  std::vector<std::unique_ptr<Fake>> made;
  std::chrono::microseconds ready{0};
  Registry::SpawnFn Fn() {
    return [this](const context::Context&, std::string_view account) -> errors::Result<std::shared_ptr<Child>> {
      if (ready.count() > 0) std::this_thread::sleep_for(ready);
      auto f = std::make_unique<Fake>(std::string(account));
      auto c = f->child;
      std::lock_guard<std::mutex> l(mu);
      made.push_back(std::move(f));
      return c;
    };
  }
  // Ends the children that routing no longer reaches.
  void Retire(Registry& reg) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::unique_ptr<Fake>> keep;
    for (auto& f : made) {
      if (reg.Current(f->child->Username()) == f->child) keep.push_back(std::move(f));
    }
    made = std::move(keep);
  }
};

struct Quiet {
  log::Sink prev = log::SetSink([](std::string_view) {});
  ~Quiet() { log::SetSink(prev); }
};

struct Setup {
  Quiet quiet;
  testsupport::TempDir policy;
  Farm farm;
  std::unique_ptr<Registry> reg;
  explicit Setup(int accounts, std::chrono::microseconds ready = {}) {
    tenant::policy::SetChannelRoot(policy.path());
    reg = std::make_unique<Registry>();
    reg->spawn = farm.Fn();
    for (int i = 0; i < accounts; ++i) (void)reg->Ensure(context::Background(), "user" + std::to_string(i));
    farm.ready = ready;
  }
  ~Setup() {
    reg.reset();
    tenant::policy::SetChannelRoot("/nonexistent-vormel-policy");
  }
};

void BM_Swap(benchmark::State& state) {
  Setup s(int(state.range(0)));
  for (auto _ : state) {
    if (!s.reg->ReplaceLive(context::Background())) state.SkipWithError("swap failed");
    state.PauseTiming();
    s.farm.Retire(*s.reg);
    state.ResumeTiming();
  }
  state.counters["accounts"] = double(state.range(0));
}
BENCHMARK(BM_Swap)->Arg(1)->Arg(10)->Arg(50)->UseRealTime();

// The floor: the same starts without the registry.
void BM_StartsAlone(benchmark::State& state) {
  Farm farm;
  auto fn = farm.Fn();
  for (auto _ : state) {
    for (int i = 0; i < state.range(0); ++i) (void)fn(context::Background(), "user");
    state.PauseTiming();
    farm.made.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartsAlone)->Arg(1)->Arg(10)->Arg(50)->UseRealTime();

// Routing one connection to an account's child and waiting for its outcome,
// with 50 accounts swapped back to back meanwhile (1) or not (0); each new
// child takes 5 ms to get ready (a real child's start, exec to ready byte,
// takes longer), so the swapper waits as the root does.
void BM_RouteDuringSwap(benchmark::State& state) {
  Setup s(50, std::chrono::milliseconds(5));
  std::atomic<bool> stop{false};
  std::thread swapper;
  if (state.range(0) == 1) {
    swapper = std::thread([&] {
      while (!stop) {
        (void)s.reg->ReplaceLive(context::Background());
        s.farm.Retire(*s.reg);
      }
    });
  }
  for (auto _ : state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
    std::promise<errors::Status> done;
    auto got = done.get_future();
    s.reg->Route(context::Background(), "user7", sv[1], "hello",
                 [&done](errors::Status st) { done.set_value(std::move(st)); });
    if (!got.get()) state.SkipWithError("route failed");
    ::close(sv[0]);
  }
  stop = true;
  if (swapper.joinable()) swapper.join();
  state.SetLabel(state.range(0) == 1 ? "during swaps" : "no swap");
}
BENCHMARK(BM_RouteDuringSwap)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace vormel::childproc
