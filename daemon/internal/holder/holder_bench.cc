// The holder against the limit and against tmux, in the same run:
// - `cat` of a large file with one attached client, until the client has
//   every byte, against draining a bare PTY running the same cat and the
//   same file in a detached tmux pane; with the longest pump stall (the
//   longest time the pump spent between two terminal reads);
// - keystroke echo round trip through the session socket, against the
//   echo of a bare PTY.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/osys/osys.h"
#include "core/protocol/pty_frame.h"
#include "core/testsupport/pty_pair.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/holder/holder.h"
#include "daemon/internal/holder/peer_testing.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/testsupport/term_programs.h"

namespace vormel::holder {
namespace {

constexpr std::size_t kFileBytes = 32 << 20;
constexpr int kEchoRounds = 2000;

const testsupport::LinesFile& Big() { return testsupport::BigLinesFile(kFileBytes); }

// What the terminal prints for the file.
std::size_t CatOutputBytes() { return Big().Printed(); }

using testsupport::StartOnPTY;
using testsupport::StartOnSlave;

// A PTY that measures the longest time between a read that found output
// and the next read's call: the work on a chunk plus any wait for room.
// Reads are made under the engine's output lock, one at a time.
class StallPTY final : public PTY {
 public:
  explicit StallPTY(std::unique_ptr<PTY> inner) : inner_(std::move(inner)) {}
  errors::Status Close() override { return inner_->Close(); }
  errors::Result<std::size_t> ReadNow(std::span<char> buf) override {
    auto now = Clock::now();
    if (last_ != Clock::time_point{}) longest_ = std::max(longest_, now - last_);
    auto n = inner_->ReadNow(buf);
    last_ = n && *n > 0 ? Clock::now() : Clock::time_point{};
    return n;
  }
  errors::Status AwaitOutput() override { return inner_->AwaitOutput(); }
  errors::Status Resize(std::uint16_t c, std::uint16_t r) override { return inner_->Resize(c, r); }
  errors::Result<std::size_t> Write(std::string_view d) override { return inner_->Write(d); }
  errors::Result<std::size_t> TryWrite(std::string_view d) override { return inner_->TryWrite(d); }
  void SetReadDeadline(std::optional<Clock::time_point> t) override { inner_->SetReadDeadline(t); }
  int Fd() const override { return inner_->Fd(); }
  Clock::duration Longest() const { return longest_; }

 private:
  std::unique_ptr<PTY> inner_;
  Clock::time_point last_{};
  Clock::duration longest_{};
};

// A holder session with one attached client on its socket.
struct Holder {
  testsupport::TempDir dir;
  std::unique_ptr<on_disk_ring::Ring> ring;
  std::unique_ptr<Listener> ln;
  StallPTY* pty = nullptr;
  std::unique_ptr<PTY> owned;
  std::thread engine;
  pid_t pid = -1;
  std::unique_ptr<SocketPeer> peer;
  protocol::FdReader* r = nullptr;
  protocol::FdWriter* w = nullptr;

  Holder(int cols, int rows, std::vector<std::string> argv) {
    session_metadata::Meta m{.Sid = "0123456789abcdef0123456789abcdef",
                             .Cols = std::uint16_t(cols),
                             .Rows = std::uint16_t(rows),
                             .Status = "live"};
    (void)session_metadata::Save(dir.Join("meta.json"), m);
    ring = std::move(on_disk_ring::Ring::Open(dir.Join("scrollback"), 0).value());
    ln = std::move(Listen(dir.Join("sock")).value());
    auto pair = testsupport::PtyPair::Open({.cols = cols, .rows = rows});
    int slave = pair ? pair->TakeSlave() : -1;
    auto sp = std::make_unique<StallPTY>(NewFdPTY(pair ? pair->TakeMaster() : -1));
    pty = sp.get();
    owned = std::move(sp);
    engine =
        std::thread([this] { (void)RunWith(context::Background(), *owned, *ring, dir.Join("meta.json"), *ln, {}); });
    // The attach is complete (its replay, command history and history
    // size read) before the program starts, so the client sees every byte
    // live.
    peer = std::make_unique<SocketPeer>(dir.Join("sock"));
    r = peer->r.get();
    w = peer->w.get();
    (void)w->Write(std::string(8, '\0'));
    std::string size{char(cols >> 8), char(cols), char(rows >> 8), char(rows)};
    (void)protocol::WritePTYFrame(*w, protocol::PTYResize, size);
    for (int i = 0; i < 3; ++i) (void)protocol::ReadPTYFrame(*r);
    pid = StartOnSlave(slave, std::move(argv));
  }
  ~Holder() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (engine.joinable()) engine.join();
  }
};

void BM_BarePTYDrain(benchmark::State& state) {
  std::size_t total = 0;
  for (auto _ : state) {
    pid_t pid;
    int master = StartOnPTY(&pid, int(state.range(0)), int(state.range(1)), {"/bin/cat", Big().path});
    char buf[32768];
    for (;;) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      total += std::size_t(n);
    }
    ::close(master);
    ::waitpid(pid, nullptr, 0);
  }
  state.SetBytesProcessed(std::int64_t(total));
}
BENCHMARK(BM_BarePTYDrain)
    ->Args({80, 24})
    ->Args({200, 50})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_HolderCatOneClient(benchmark::State& state) {
  const std::size_t want = CatOutputBytes();
  std::size_t total = 0;
  double stall_ms = 0;
  int short_runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto h = std::make_unique<Holder>(int(state.range(0)), int(state.range(1)),
                                      std::vector<std::string>{"/bin/cat", Big().path});
    state.ResumeTiming();
    std::size_t got = 0;
    while (got < want) {
      auto f = protocol::ReadPTYFrame(*h->r);
      if (!f || f->type == protocol::PTYClosed) break;
      if (f->type == protocol::PTYLive) got += f->payload.size();
    }
    state.PauseTiming();
    if (got < want) ++short_runs;  // the client was shed (or the session ended early)
    total += got;
    for (;;) {
      auto f = protocol::ReadPTYFrame(*h->r);
      if (!f || f->type == protocol::PTYClosed) break;
    }
    h->engine.join();
    stall_ms = std::max(stall_ms, std::chrono::duration<double, std::milli>(h->pty->Longest()).count());
    h.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(total));
  state.counters["shed_runs"] = short_runs;
  state.counters["longest_stall_ms"] = stall_ms;
}
BENCHMARK(BM_HolderCatOneClient)
    ->Args({80, 24})
    ->Args({200, 50})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_TmuxDetachedCat(benchmark::State& state) {
  if (::access("/usr/bin/tmux", X_OK) != 0) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  testsupport::TempDir dir;
  std::string tmux = "tmux -S " + dir.Join("tmux.sock");
  // A session that keeps the server up between runs.
  if (std::system((tmux + " new-session -d -s keep 'sleep 600'").c_str()) != 0) {
    state.SkipWithError("tmux did not start");
    return;
  }
  for (auto _ : state) {
    std::string cmd = tmux + " new-session -d -x " + std::to_string(state.range(0)) + " -y " +
                      std::to_string(state.range(1)) + " 'cat " + Big().path + "; " + tmux + " wait-for -S done' && " +
                      tmux + " wait-for done";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tmux run failed");
  }
  (void)std::system((tmux + " kill-server 2>/dev/null").c_str());
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(CatOutputBytes()));
}
BENCHMARK(BM_TmuxDetachedCat)
    ->Args({80, 24})
    ->Args({200, 50})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// One key typed through the session socket until its echo comes back live.
void BM_HolderEchoRoundTrip(benchmark::State& state) {
  Holder h(int(state.range(0)), int(state.range(1)), {"/bin/cat"});
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < kEchoRounds; ++i) {
      auto t0 = Clock::now();
      (void)protocol::WritePTYFrame(*h.w, protocol::PTYInput, "x");
      for (;;) {
        auto f = protocol::ReadPTYFrame(*h.r);
        if (!f) return state.SkipWithError("session ended");
        if (f->type == protocol::PTYLive && f->payload.find('x') != std::string::npos) break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  ReportPercentiles(state, us);
}
BENCHMARK(BM_HolderEchoRoundTrip)
    ->Args({80, 24})
    ->Args({200, 50})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The limit: the same key written into a bare PTY and its echo read back.
void BM_BarePTYEchoRoundTrip(benchmark::State& state) {
  pid_t pid;
  int master = StartOnPTY(&pid, int(state.range(0)), int(state.range(1)), {"/bin/cat"});
  std::vector<double> us;
  char buf[4096];
  for (auto _ : state) {
    for (int i = 0; i < kEchoRounds; ++i) {
      auto t0 = Clock::now();
      (void)!::write(master, "x", 1);
      for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) return state.SkipWithError("terminal ended");
        if (std::memchr(buf, 'x', std::size_t(n))) break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  ReportPercentiles(state, us);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
}
BENCHMARK(BM_BarePTYEchoRoundTrip)
    ->Args({80, 24})
    ->Args({200, 50})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vormel::holder
