// The turn queue against its floor, in one run. A stand-in harness host
// serves the host's own wire on a unix socket (one JSON request and reply a
// connection, decoded as the host decodes it): for each of 50 harnesses it
// answers "turn_busy" a fixed number of times, then ends the turn. The queue
// retries each busy harness until its turn is done; the floor makes exactly
// as many exchanges in a plain loop. Both report the process's CPU time, so
// the ratio is what the lanes, prompt tasks, retry waits and receipts add to
// the exchanges; a peer makes them from one thread per harness with the same
// pause after a busy answer. A second pair keeps order across 100 lanes and
// checks it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include "core/gotime/gotime.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/acp_turns/acp_turns.h"
#include "daemon/internal/harness_host/wire.h"

namespace vormel::acp_turns {
namespace {

constexpr int kBusyHarnesses = 50;
constexpr int kBusyReplies = 40;  // per harness, before its turn is done
constexpr int kOrderLanes = 100;
constexpr int kOrderMessages = 20;  // per lane
constexpr auto kLimit = std::chrono::seconds(10);

std::string Ref(int n) { return fmt::format("2026-12-16-bench/h{:03d}", n); }
std::string ID(int n) { return fmt::format("01J{:023d}", n); }

// The stand-in host: busy for the first `busy` prompts of each harness,
// then done; the message ids of the done prompts in arrival order.
class StandInHost {
 public:
  StandInHost(std::string path, int busy) : path_(std::move(path)), busy_(busy) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1024) != 0) std::abort();
    auto t = context::Thread::Start(context::Background(), [this](const context::Context&) { Serve(); });
    if (!t) std::abort();
    thread_.emplace(std::move(*t));
  }
  ~StandInHost() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_->Join();
    ::close(fd_);
  }
  const std::string& path() const { return path_; }
  std::map<std::string, std::vector<std::string>> Done() {
    std::lock_guard lock(mu_);
    return done_;
  }
  void Reset() {
    std::lock_guard lock(mu_);
    busy_left_.clear();
    done_.clear();
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) in.append(buf, std::size_t(n));
      harness_host::Reply r;
      if (auto req = harness_host::DecodeRequest(in)) {
        std::lock_guard lock(mu_);
        auto [it, fresh] = busy_left_.try_emplace(req->name, busy_);
        if (it->second > 0) {
          --it->second;
          r = harness_host::errorReply(harness_host::ErrTurnBusy);
        } else {
          it->second = busy_;
          done_[req->name].push_back(req->message);
          r = {.ok = true, .turn_state = "done", .stop_reason = "end_turn"};
        }
      } else {
        r = harness_host::errorReply(req.error());
      }
      std::string out = *json::Marshal(r);
      (void)!::write(c, out.data(), out.size());
      ::close(c);
    }
  }

  std::string path_;
  int busy_;
  int fd_ = -1;
  std::mutex mu_;
  std::map<std::string, int> busy_left_;
  std::map<std::string, std::vector<std::string>> done_;
  std::optional<context::Thread> thread_;
};

// One prompt exchange with the host, its busy refusal mapped as the tenant
// backend maps it.
errors::Result<spawn::TurnResult> Exchange(const std::string& sock, std::string_view harness, std::string_view id,
                                           std::string_view text) {
  auto r = harness_host::Call(
      sock, kLimit,
      {.op = "prompt", .name = std::string(harness), .message = std::string(id), .text = std::string(text)});
  if (!r) {
    if (errors::Is(r.error(), harness_host::ErrTurnBusy)) return errors::Fail(spawn::ErrNoTurn);
    return errors::Fail(r.error());
  }
  return spawn::TurnResult{.State = r->turn_state, .StopReason = r->stop_reason, .Reason = r->turn_reason};
}

class BenchPrompter final : public Prompter {
 public:
  explicit BenchPrompter(std::string sock) : sock_(std::move(sock)) {}
  errors::Status Cancel(std::string_view) override { return errors::Ok(); }
  std::pair<spawn::TurnResult, bool> Ended(std::string_view) override { return {{}, false}; }
  bool IsACP(std::string_view) override { return true; }
  errors::Result<spawn::TurnResult> Prompt(std::string_view harness, std::string_view id,
                                           std::string_view text) override {
    return Exchange(sock_, harness, id, text);
  }

 private:
  std::string sock_;
};

class BenchDesk final : public Desk {
 public:
  void Add(const protocol::Message& m) {
    std::lock_guard lock(mu_);
    msgs_[m.id] = PendingMessage{m, "queued"};
  }
  std::optional<PendingMessage> Pending(std::string_view id) override {
    std::lock_guard lock(mu_);
    auto it = msgs_.find(id);
    if (it == msgs_.end()) return std::nullopt;
    return it->second;
  }
  bool TurnMove(std::string_view id, std::string_view state, std::string_view, std::string_view) override {
    std::lock_guard lock(mu_);
    auto it = msgs_.find(id);
    if (it == msgs_.end()) return false;
    it->second.state = std::string(state);
    if (state == "acked" || state == "refused") ++final_;
    cv_.notify_all();
    return true;
  }
  void AwaitFinal(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return final_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, PendingMessage, std::less<>> msgs_;
  int final_ = 0;
};

protocol::Message MessageTo(int harness, int id) {
  protocol::Message m;
  m.id = ID(id);
  m.from.address = "alice@0123456789abcdef/d:laptop";
  m.to.address = "h:" + Ref(harness);
  m.class_ = "human";
  m.kind = "text";
  m.body = "please look";
  m.at = gotime::UTCStamp(std::chrono::system_clock::now());
  return m;
}

// The queue: one message to each of 50 harnesses that are busy kBusyReplies
// times before they take it, retried every millisecond.
void BM_QueueBusyHarnesses(benchmark::State& state) {
  testsupport::TempDir dir;
  StandInHost host(dir.Join("host.sock"), kBusyReplies);
  for (auto _ : state) {
    state.PauseTiming();
    host.Reset();
    auto desk = std::make_shared<BenchDesk>();
    Manager m({.Desk = desk,
               .Prompter = std::make_shared<BenchPrompter>(host.path()),
               .RetryEvery = std::chrono::milliseconds(1)});
    std::vector<protocol::Message> msgs;
    for (int h = 0; h < kBusyHarnesses; ++h) {
      msgs.push_back(MessageTo(h, h));
      desk->Add(msgs.back());
    }
    state.ResumeTiming();
    for (const auto& msg : msgs) m.Deliver(msg);
    desk->AwaitFinal(kBusyHarnesses);
    if (!m.Wait(kLimit)) std::abort();
  }
  state.counters["exchanges"] = kBusyHarnesses * (kBusyReplies + 1);
}
BENCHMARK(BM_QueueBusyHarnesses)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor: the same exchanges with the same host, in a plain loop.
void BM_BareBusyExchanges(benchmark::State& state) {
  testsupport::TempDir dir;
  StandInHost host(dir.Join("host.sock"), kBusyReplies);
  const std::string text = PromptText(MessageTo(0, 0));
  for (auto _ : state) {
    state.PauseTiming();
    host.Reset();
    state.ResumeTiming();
    for (int h = 0; h < kBusyHarnesses; ++h) {
      for (;;) {
        auto r = Exchange(host.path(), Ref(h), ID(h), text);
        if (r) break;
        if (!errors::Is(r.error(), spawn::ErrNoTurn)) return state.SkipWithError(r.error().Text().c_str());
      }
    }
  }
  state.counters["exchanges"] = kBusyHarnesses * (kBusyReplies + 1);
}
BENCHMARK(BM_BareBusyExchanges)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// The peer: the same exchanges from one thread per harness, each pausing as
// the queue does after a busy answer; what 50 busy harnesses cost without
// the queue's lanes, prompt tasks and receipts.
void BM_BareBusyExchangesPerHarness(benchmark::State& state) {
  testsupport::TempDir dir;
  StandInHost host(dir.Join("host.sock"), kBusyReplies);
  const std::string text = PromptText(MessageTo(0, 0));
  for (auto _ : state) {
    state.PauseTiming();
    host.Reset();
    state.ResumeTiming();
    std::atomic<bool> failed{false};
    {
      context::Group g;
      for (int h = 0; h < kBusyHarnesses; ++h) {
        if (!g.Go([&, h](const context::Context& ctx) {
              for (;;) {
                auto r = Exchange(host.path(), Ref(h), ID(h), text);
                if (r) return;
                if (!errors::Is(r.error(), spawn::ErrNoTurn)) {
                  failed = true;
                  return;
                }
                (void)ctx.WaitFor(std::chrono::milliseconds(1));
              }
            })) {
          failed = true;
        }
      }
      g.Wait();
    }
    if (failed) return state.SkipWithError("an exchange failed");
  }
  state.counters["exchanges"] = kBusyHarnesses * (kBusyReplies + 1);
}
BENCHMARK(BM_BareBusyExchangesPerHarness)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// Order: kOrderMessages messages to each of 100 lanes, delivered
// interleaved; every lane's turns reach the host in delivery order.
void BM_QueueOrderAcrossLanes(benchmark::State& state) {
  testsupport::TempDir dir;
  StandInHost host(dir.Join("host.sock"), 0);
  for (auto _ : state) {
    state.PauseTiming();
    host.Reset();
    auto desk = std::make_shared<BenchDesk>();
    Manager m({.Desk = desk, .Prompter = std::make_shared<BenchPrompter>(host.path())});
    std::vector<protocol::Message> msgs;
    for (int i = 0; i < kOrderMessages; ++i) {
      for (int h = 0; h < kOrderLanes; ++h) {
        msgs.push_back(MessageTo(h, i * kOrderLanes + h));
        desk->Add(msgs.back());
      }
    }
    state.ResumeTiming();
    for (const auto& msg : msgs) m.Deliver(msg);
    desk->AwaitFinal(kOrderLanes * kOrderMessages);
    if (!m.Wait(kLimit)) std::abort();
    state.PauseTiming();
    auto done = host.Done();
    if (done.size() != std::size_t(kOrderLanes)) std::abort();
    for (int h = 0; h < kOrderLanes; ++h) {
      const auto& got = done[Ref(h)];
      if (got.size() != std::size_t(kOrderMessages)) std::abort();
      for (int i = 0; i < kOrderMessages; ++i) {
        if (got[i] != ID(i * kOrderLanes + h)) std::abort();  // out of order
      }
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOrderLanes * kOrderMessages);
}
BENCHMARK(BM_QueueOrderAcrossLanes)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// Its floor: the same exchanges, one lane after another in a plain loop.
void BM_BareOrderExchanges(benchmark::State& state) {
  testsupport::TempDir dir;
  StandInHost host(dir.Join("host.sock"), 0);
  const std::string text = PromptText(MessageTo(0, 0));
  for (auto _ : state) {
    for (int i = 0; i < kOrderMessages; ++i) {
      for (int h = 0; h < kOrderLanes; ++h) {
        if (auto r = Exchange(host.path(), Ref(h), ID(i * kOrderLanes + h), text); !r) {
          return state.SkipWithError(r.error().Text().c_str());
        }
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kOrderLanes * kOrderMessages);
}
BENCHMARK(BM_BareOrderExchanges)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vormel::acp_turns
