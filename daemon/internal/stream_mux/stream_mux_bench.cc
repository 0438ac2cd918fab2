// Gateway link throughput and stream-open latency: this session serving
// Debian's Go smux (the real gateway's library) against the same bytes on a
// plain unix socket (the physical limit here) and against Go smux talking to
// itself in one process (the peer's own figure, the anchor).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/stream_mux/go_peer_testing.h"
#include "daemon/internal/stream_mux/session.h"

namespace vormel::stream_mux {
namespace {

// 64 MiB per timed iteration (64 << 20 = 67108864 bytes); the throughput benchmarks multiply it by
// the iteration count to report bytes per second.
constexpr std::size_t kBytes = 64u << 20;
// Streams opened per iteration in the open benchmarks, and the multiplier behind their opens/s
// counter.
constexpr int kOpens = 200;

using testing::Dial;

// What one benchmark mode keeps alive for the whole run: the temporary folder holding the socket,
// the Go peer process, and, for "bare" only, the session over its connection. Members are
// destroyed in reverse order, so the session goes before the peer and the folder goes last.
struct Peer {
  testsupport::TempDir dir;
  std::unique_ptr<testing::GoPeer> go;
  std::unique_ptr<Session> session;
  std::string sock;
};

// One peer per mode for the whole run; nullptr when Go is absent.
Peer* GetPeer(const std::string& mode, std::string* why) {
  // Keyed by mode. A failed start stores nothing, so a later benchmark asking for the same mode
  // tries again from the build.
  static std::map<std::string, std::unique_ptr<Peer>> peers;
  if (auto it = peers.find(mode); it != peers.end()) return it->second.get();
  // The path is relative to the working directory, hence the hint added to the reason when no
  // binary comes back.
  const auto& b = testing::BuildGoPeer("daemon/internal/stream_mux/testdata/gateway_peer");
  if (b.binary.empty()) {
    *why = b.why + " (run from the repository root)";
    return nullptr;
  }
  auto p = std::make_unique<Peer>();
  // Dial connects to this path later, both for the "bare" session here and for each "plain"
  // iteration.
  p->sock = p->dir.Join("gw.sock");
  p->go = std::make_unique<testing::GoPeer>(b.binary, p->sock, mode);
  if (!p->go->ready()) {
    *why = "peer did not start";
    return nullptr;
  }
  // Only "bare" gets a session. "plain" dials a fresh raw connection each iteration, and GoToGo
  // borrows the "bare" peer without using its session.
  if (mode == "bare") {
    auto s = Session::Server(Dial(p->sock));
    // The session is kept only when the peer also answers with the line "session 0"; otherwise the
    // mode counts as not started.
    if (!s || p->go->Line() != "session 0") {
      *why = "no session";
      return nullptr;
    }
    p->session = std::move(*s);
  }
  // Stores and returns in one step. The map owns the Peer, so the raw pointer handed out stays
  // valid until the program ends.
  return (peers[mode] = std::move(p)).get();
}

// Sends n bytes through w in slices of one shared 32768-byte buffer, shortening the last slice;
// for example, n = 40000 sends 32768 and then 7232. Any failed write aborts the whole process
// rather than returning.
void WriteAll(auto& w, std::size_t n) {
  static const std::string chunk(32768, 'x');
  for (std::size_t sent = 0; sent < n; sent += chunk.size()) {
    auto st = w(std::string_view(chunk).substr(0, std::min(chunk.size(), n - sent)));
    if (!st) std::abort();
  }
}

// Each iteration the "sink" command gives the peer a byte count, this side accepts the stream that
// the peer opens and writes that many bytes, then waits for "sunk <count>", so the time covers
// delivery and not only local buffering.
void BM_StreamToGoPeer(benchmark::State& state) {
  std::string why;
  Peer* p = GetPeer("bare", &why);
  if (!p) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    p->go->Send({"sink", "0", std::to_string(kBytes)});
    auto s = p->session->Accept();
    if (!s) return state.SkipWithError(s.error().Text().c_str());
    auto write = [&](std::string_view d) { return (*s)->Write(d); };
    WriteAll(write, kBytes);
    if (p->go->Line() != "sunk " + std::to_string(kBytes)) return state.SkipWithError("peer failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
// Real time is used because the work is shared with another process; this thread's CPU time alone
// would leave out the waiting.
BENCHMARK(BM_StreamToGoPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same transfer with no multiplexing, over one raw unix-socket connection per iteration: the
// baseline the stream figure is set against.
void BM_PlainSocketToGoPeer(benchmark::State& state) {
  std::string why;
  Peer* p = GetPeer("plain", &why);
  if (!p) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    p->go->Send({"plain", std::to_string(kBytes)});
    int fd = Dial(p->sock);
    if (fd < 0) return state.SkipWithError("dial");
    auto write = [&](std::string_view d) -> errors::Status {
      while (!d.empty()) {
        // send may take only part of the slice, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of SIGPIPE.
        ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
        if (n <= 0) return errors::Fail(errors::LastErrno());
        d.remove_prefix(static_cast<std::size_t>(n));
      }
      return errors::Ok();
    };
    WriteAll(write, kBytes);
    if (p->go->Line() != "plain " + std::to_string(kBytes)) return state.SkipWithError("peer failed");
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_PlainSocketToGoPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Time as the Go peer measured it, over the same kind of socket.
void GoToGo(benchmark::State& state, const std::string& mode, std::size_t n) {
  std::string why;
  // Only the "bare" peer process is needed here; it runs the Go-to-Go measurement inside itself.
  Peer* p = GetPeer("bare", &why);
  if (!p) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    p->go->Send({"gogo", mode, std::to_string(n)});
    std::string line = p->go->Line();
    // rfind at position 0 is a prefix test. Any other line, an error text included, becomes the
    // skip message.
    if (line.rfind("gogo ", 0) != 0) return state.SkipWithError(line.c_str());
    // The peer's figure divided by 1e9 is taken as nanoseconds to seconds; "gogo 250000000"
    // records 0.25 s. Callers must register with UseManualTime for this to count.
    state.SetIterationTime(std::stod(line.substr(5)) / 1e9);
  }
}

void BM_GoSmuxToItself(benchmark::State& state) {
  GoToGo(state, "bytes", kBytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}
BENCHMARK(BM_GoSmuxToItself)->Unit(benchmark::kMillisecond)->UseManualTime();

// kOpens streams one after another, each a one-byte round trip.
void BM_StreamOpensFromGoPeer(benchmark::State& state) {
  std::string why;
  Peer* p = GetPeer("bare", &why);
  if (!p) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    p->go->Send({"opens", "0", std::to_string(kOpens)});
    // Each accepted stream must deliver its one byte and get it echoed back before the next
    // Accept, so the opens are measured one after another and never overlap.
    for (int i = 0; i < kOpens; i++) {
      auto s = p->session->Accept();
      if (!s) return state.SkipWithError("accept");
      char b[1];
      if (!(*s)->Read(b) || !(*s)->Write(std::string_view(b, 1))) return state.SkipWithError("stream");
    }
    std::string line = p->go->Line();
    if (line.rfind("opened ", 0) != 0) return state.SkipWithError(line.c_str());
    // Skips the seven characters of "opened "; the time is again the peer's own measurement, in
    // nanoseconds.
    state.SetIterationTime(std::stod(line.substr(7)) / 1e9);
  }
  // kIsRate divides the total number of opens by the elapsed time, giving opens per second.
  state.counters["opens/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kOpens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StreamOpensFromGoPeer)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_GoSmuxOpensToItself(benchmark::State& state) {
  GoToGo(state, "opens", kOpens);
  state.counters["opens/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kOpens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GoSmuxOpensToItself)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace vormel::stream_mux
