// Terminal output through a harness of this host against the same program
// in a session holder and against draining a bare PTY, in one run: `cat`
// of a large file with one client attached on the terminal's socket, at
// two sizes. The program waits for a newline before it prints, so each
// client is attached before the first byte and sees every byte live; the
// time runs from that newline until the session's end reaches the client.
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/protocol/pty_frame.h"
#include "core/testsupport/bench_ratio.h"
#include "core/testsupport/pty_pair.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_host/server.h"
#include "daemon/internal/harness_host/wire.h"
#include "daemon/internal/holder/holder.h"
#include "daemon/internal/holder/peer_testing.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/pty/harness_record.h"
#include "daemon/internal/testsupport/term_programs.h"

namespace vormel::harness_host {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFileBytes = 32 << 20;

const testsupport::LinesFile& Big() { return testsupport::BigLinesFile(kFileBytes); }

// The one program of all three: prints the file once a line is typed.
std::vector<std::string> Program() { return {"/bin/sh", "-c", "read _; exec /bin/cat " + Big().path}; }

// Attaches from offset 0 at the terminal's size and waits until the attach
// is complete (its replay, command history and history size sent).
std::unique_ptr<holder::SocketPeer> Attach(const std::string& sock, int cols, int rows) {
  auto peer = std::make_unique<holder::SocketPeer>(sock);
  if (!peer->connected) return nullptr;
  (void)peer->w->Write(std::string(8, '\0'));
  std::string size{char(cols >> 8), char(cols), char(rows >> 8), char(rows)};
  (void)protocol::WritePTYFrame(*peer->w, protocol::PTYResize, size);
  for (int i = 0; i < 3; ++i) {
    if (!protocol::ReadPTYFrame(*peer->r)) return nullptr;
  }
  return peer;
}

// Types the newline and reads live output until the session closes: the
// bytes the client got.
std::size_t Relay(holder::SocketPeer& peer) {
  (void)protocol::WritePTYFrame(*peer.w, protocol::PTYInput, "\n");
  std::size_t got = 0;
  for (;;) {
    auto f = protocol::ReadPTYFrame(*peer.r);
    if (!f || f->type == protocol::PTYClosed) break;
    if (f->type == protocol::PTYLive) got += f->payload.size();
  }
  return got;
}

void Report(benchmark::State& state, std::size_t total, int short_runs) {
  state.SetBytesProcessed(std::int64_t(total));
  state.counters["short_runs"] = short_runs;  // a client that got less than the file
}

void BM_BarePTYDrain(benchmark::State& state) {
  const int cols = int(state.range(0)), rows = int(state.range(1));
  std::size_t total = 0;
  int short_runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    pid_t pid;
    int master = testsupport::StartOnPTY(&pid, cols, rows, Program());
    state.ResumeTiming();
    (void)!::write(master, "\n", 1);
    std::size_t got = 0;
    char buf[32768];
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) got += std::size_t(n);
    state.PauseTiming();
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    if (got < Big().Printed()) ++short_runs;
    total += got;
    state.ResumeTiming();
  }
  Report(state, total, short_runs);
}

// The session holder's engine over a fresh terminal, as a holder process
// runs it.
void BM_SessionHolder(benchmark::State& state) {
  const int cols = int(state.range(0)), rows = int(state.range(1));
  std::size_t total = 0;
  int short_runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir dir;
    session_metadata::Meta m{.Sid = "0123456789abcdef0123456789abcdef",
                             .Cols = std::uint16_t(cols),
                             .Rows = std::uint16_t(rows),
                             .Status = "live"};
    (void)session_metadata::Save(dir.Join("meta.json"), m);
    auto ring = on_disk_ring::Ring::Open(dir.Join("scrollback"), 0);
    auto ln = holder::Listen(dir.Join("sock"));
    auto pair = testsupport::PtyPair::Open({.cols = cols, .rows = rows});
    if (!ring || !ln || !pair) return state.SkipWithError("session setup failed");
    int slave = pair->TakeSlave();
    auto pty = holder::NewFdPTY(pair->TakeMaster());
    std::thread engine(
        [&] { (void)holder::RunWith(context::Background(), *pty, **ring, dir.Join("meta.json"), **ln, {}); });
    auto peer = Attach(dir.Join("sock"), cols, rows);
    pid_t pid = testsupport::StartOnSlave(slave, Program());
    state.ResumeTiming();
    std::size_t got = peer ? Relay(*peer) : 0;
    state.PauseTiming();
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    engine.join();
    if (got < Big().Printed()) ++short_runs;
    total += got;
    state.ResumeTiming();
  }
  Report(state, total, short_runs);
}

// A host of this process's account serving from a scratch home: the
// harness runs through the account's login shell as a host starts it.
struct Host {
  testsupport::TempDir dir;
  std::string sock;
  std::unique_ptr<server> srv;
  context::WithCancelResult stop = context::WithCancel(context::Background());
  std::thread serving;
  tenant::account::ResolvedUser user;

  bool Start() {
    const passwd* pw = ::getpwuid(::getuid());
    if (!pw) return false;
    user = tenant::account::ResolvedUser{
        .Username = pw->pw_name, .UID = ::getuid(), .GID = ::getgid(), .Home = dir.path(), .Shell = "/bin/sh"};
    sock = dir.Join("host.sock");
    auto ln = holder::Listen(sock);
    if (!ln) return false;
    Config cfg{.Project = "2026-12-01-bench",
               .User = user,
               .Home = dir.path(),
               .Version = "v-bench",
               .Domain = "system",
               .EndGrace = 1s,
               .IdleGrace = 1h,
               .OnReady = [] {},
               .Logf = [](const std::string&) {},
               .HandoffProtocol = kHandoffProtocol,
               .peerUID = [](int) -> std::optional<uid_t> { return ::getuid(); },
               .afterSocketRelease = [] {}};
    srv = std::make_unique<server>(dir.path(), std::move(*ln), std::move(cfg));
    serving = std::thread([this] { (void)srv->serve(stop.ctx); });
    return true;
  }
  ~Host() {
    stop.cancel();
    if (serving.joinable()) serving.join();
  }
  // The socket of a started harness.
  std::string HarnessSock(const std::string& id) const {
    auto project = tenant::pty::harnessProjectDir(user.Username, dir.path(), "2026-12-01-bench");
    return project ? *project + "/" + id.substr(0, 16) + "/sock" : std::string();
  }
};

void BM_HostHarness(benchmark::State& state) {
  const int cols = int(state.range(0)), rows = int(state.range(1));
  Host host;
  if (!host.Start()) return state.SkipWithError("host did not start");
  std::size_t total = 0;
  int short_runs = 0, run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto r = Call(host.sock, 10s,
                  Request{.op = "start",
                          .name = "cat-" + std::to_string(run++),
                          .argv = Program(),
                          .cols = std::uint16_t(cols),
                          .rows = std::uint16_t(rows)});
    if (!r || !r->ok || !r->harness) return state.SkipWithError("harness did not start");
    auto peer = Attach(host.HarnessSock(r->harness->id), cols, rows);
    state.ResumeTiming();
    std::size_t got = peer ? Relay(*peer) : 0;
    state.PauseTiming();
    if (got < Big().Printed()) ++short_runs;
    total += got;
    state.ResumeTiming();
  }
  Report(state, total, short_runs);
}

// Repeated, the medians compared: one run of a few seconds swings with the
// machine's load.
#define RELAY_SIZES(b)                                                                               \
  BENCHMARK(b)->Args({80, 24})->Args({200, 50})->Iterations(3)->Repetitions(3)->UseRealTime()->Unit( \
      benchmark::kMillisecond)
RELAY_SIZES(BM_BarePTYDrain);
RELAY_SIZES(BM_SessionHolder);
RELAY_SIZES(BM_HostHarness);

}  // namespace

// upgrade_bench.cc: the gap and time ratios of the upgrade.
void PrintUpgradeRatios();

}  // namespace vormel::harness_host

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vormel::testsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("host version / bare exchange", "BM_HostVersion", "BM_BareExchange");
  reporter.Ratio("host list / bare exchange", "BM_HostList", "BM_BareExchange");
  for (std::string size : {"80/24", "200/50"}) {
    auto median = [&](const char* bench) {
      return std::string(bench) + "/" + size + "/iterations:3/repeats:3/real_time_median";
    };
    // Times: above 1 the first is slower. The holder's time over the
    // harness's is the harness's share of the holder's throughput.
    reporter.Ratio(("harness / holder time " + size).c_str(), median("BM_HostHarness"), median("BM_SessionHolder"));
    reporter.Ratio(("holder / bare PTY time " + size).c_str(), median("BM_SessionHolder"), median("BM_BarePTYDrain"));
    reporter.Ratio(("harness / bare PTY time " + size).c_str(), median("BM_HostHarness"), median("BM_BarePTYDrain"));
  }
  vormel::harness_host::PrintUpgradeRatios();
  benchmark::Shutdown();
  return 0;
}
