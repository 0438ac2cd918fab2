// Round trips of the host socket (version, list) against the same exchange
// with a bare peer that only reads to the end and writes a fixed reply:
// the cost of the host's own work per connection.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_host/server.h"
#include "daemon/internal/holder/pty.h"

namespace vormel::harness_host {
namespace {

using namespace std::chrono_literals;

// Connect, write, half-close, read to the end.
bool Exchange(const std::string& path, std::string_view req) {
  // Return values of socket and the calls below are not checked one by one; connect, send and the
  // reply size decide the result.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A short send counts as a failure, since
  // only one send is made.
  ok = ok && ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == ssize_t(req.size());
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  std::size_t got = 0;
  // Counts the reply bytes until end of file without keeping them.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got += std::size_t(n);
  ::close(fd);
  // True only if connect succeeded, the whole request went out, and at least one reply byte came
  // back.
  return ok && got > 0;
}

// The baseline: a peer that does no work beyond draining the request and writing a fixed reply.
void BM_BareExchange(benchmark::State& state) {
  testsupport::TempDir dir;
  std::string path = dir.Join("bare.sock");
  int ln = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  (void)::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a);
  (void)::listen(ln, 64);
  std::atomic<bool> done{false};
  // Accepts one connection at a time. It reads until the client's half-close and then writes the
  // reply.
  std::thread peer([&] {
    const std::string_view reply = "{\"ok\":true,\"version\":\"v-bench\",\"handoff_protocol\":2}\n";
    char buf[4096];
    for (;;) {
      int c = ::accept(ln, nullptr, nullptr);
      // done is checked only after accept returns, so the thread waits in accept until one more
      // connection arrives.
      if (c < 0 || done) {
        if (c >= 0) ::close(c);
        return;
      }
      while (::read(c, buf, sizeof buf) > 0) {
      }
      (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
  for (auto _ : state) {
    if (!Exchange(path, R"({"op":"version"})")) state.SkipWithError("exchange failed");
  }
  done = true;
  // Wakes the peer's accept after done is set. The peer closes this connection unanswered, and its
  // result is ignored.
  Exchange(path, "x");
  peer.join();
  ::close(ln);
}

// Runs the real server in a temporary folder and times one request per iteration against it.
void HostRoundTrip(benchmark::State& state, std::string_view req) {
  testsupport::TempDir dir;
  std::string path = dir.Join("host.sock");
  auto ln = holder::Listen(path);
  if (!ln) {
    state.SkipWithError("listen");
    return;
  }
  // Short graces and no-op callbacks; the user's UID is the benchmark's own, so connections from
  // this process pass the peer check.
  Config cfg{.User = tenant::account::ResolvedUser{.Username = "bench", .UID = ::getuid()},
             .Home = "/",
             .Version = "v-bench",
             .EndGrace = 1s,
             .IdleGrace = 1h,
             .OnReady = [] {},
             .Logf = [](const std::string&) {},
             .HandoffProtocol = kHandoffProtocol,
             .peerUID = [](int fd) -> std::optional<uid_t> {
               // Reads the peer's credentials with SO_PEERCRED. A failed read yields no uid.
               ucred cr{};
               socklen_t len = sizeof cr;
               if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) != 0) return std::nullopt;
               return cr.uid;
             },
             .afterSocketRelease = [] {}};
  cfg.Domain = "system";
  // The server takes ownership of the listener and the configuration.
  server srv(dir.path(), std::move(*ln), std::move(cfg));
  auto stop = context::WithCancel(context::Background());
  // Serves on its own thread until stop is cancelled; the returned status is dropped.
  std::thread serving([&] { (void)srv.serve(stop.ctx); });
  for (auto _ : state) {
    if (!Exchange(path, req)) state.SkipWithError("exchange failed");
  }
  // Cancels before joining, since serve only returns once it sees the cancellation.
  stop.cancel();
  serving.join();
}

void BM_HostVersion(benchmark::State& state) { HostRoundTrip(state, R"({"op":"version"})"); }
void BM_HostList(benchmark::State& state) { HostRoundTrip(state, R"({"op":"list"})"); }

BENCHMARK(BM_BareExchange);
BENCHMARK(BM_HostVersion);
BENCHMARK(BM_HostList);

}  // namespace
}  // namespace vormel::harness_host
