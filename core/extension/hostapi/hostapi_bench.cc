// Requests through the host API (a state.get per connection, as a program
// asks) against a bare unix-socket loop that reads a line and writes a fixed
// reply on the same kind of connection; and what 100 open connections cost.
// Prints ours/bare ratios: requests per second are their inverse.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/extension/hostapi/hostapi.h"
#include "core/osys/osys.h"
#include "core/testsupport/bench_ratio.h"
#include "core/testsupport/proc_status.h"
#include "core/testsupport/temp_dir.h"

namespace {

namespace hostapi = vormel::extension::hostapi;
namespace state = vormel::extension::state;

const std::string kRequest = "{\"id\":1,\"method\":\"state.get\",\"params\":{\"key\":\"count\"}}\n";

int Dial(const std::string& path) {
  auto fd = vormel::osys::DialUnix(path, vormel::context::Background());
  return fd ? *fd : -1;
}

bool RoundTrip(const std::string& path) {
  int fd = Dial(path);
  if (fd < 0) return false;
  (void)!::write(fd, kRequest.data(), kRequest.size());
  char buf[512];
  bool got = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got = true;
  }
  ::close(fd);
  return got;
}

struct Api {
  vormel::testsupport::TempDir dir;
  std::unique_ptr<hostapi::Server> server;
  Api() {
    std::string home = dir.Join("home");
    ::mkdir(home.c_str(), 0700);
    auto store = *state::Store::Open(home, "bench", vormel::channel::For(*vormel::channel::Parse("production")));
    (void)store.Set("count", "5");
    server = std::move(*hostapi::Server::Listen(
        dir.path(), ::geteuid(), hostapi::BaseMethods(store, nullptr, [] { return vormel::gotime::Time{}; }),
        {"state.get"}));
  }
};

// The least a request and reply on a fresh unix connection cost: accept,
// read to the newline, one write, close, all on the accepting thread (no
// hand-off; it would let one slow client stall every other).
struct Bare {
  vormel::testsupport::TempDir dir;
  std::string path = dir.Join("bare.sock");
  int lfd = -1;
  std::thread t;
  Bare() {
    lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(lfd, 128);
    t = std::thread([this] {
      static const char reply[] = "{\"id\":1,\"ok\":true,\"result\":{\"found\":true,\"value\":\"5\"}}\n";
      for (;;) {
        int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        char buf[4096];
        std::string line;
        for (;;) {
          ssize_t n = ::read(fd, buf, sizeof(buf));
          if (n <= 0) break;
          line.append(buf, size_t(n));
          if (line.find('\n') != std::string::npos) break;
        }
        (void)!::write(fd, reply, sizeof(reply) - 1);
        ::close(fd);
      }
    });
  }
  ~Bare() {
    // A blocked accept is not woken by closing its socket on every kernel;
    // the process is ending, so the thread is let go.
    ::shutdown(lfd, SHUT_RDWR);
    ::close(lfd);
    t.detach();
  }
};

Api& TheApi() {
  static Api a;
  return a;
}
Bare& TheBare() {
  static Bare b;
  return b;
}

void HostAPIRequest(benchmark::State& state) {
  const std::string path = TheApi().server->Path();
  for (auto _ : state) {
    if (!RoundTrip(path)) state.SkipWithError("no reply");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BareRequest(benchmark::State& state) {
  const std::string path = TheBare().path;
  for (auto _ : state) {
    if (!RoundTrip(path)) state.SkipWithError("no reply");
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

// 100 connections that have sent nothing yet, held open while measured.
void HundredOpenConnections(benchmark::State& state) {
  const std::string path = TheApi().server->Path();
  long added = 0;
  for (auto _ : state) {
    long before = vormel::testsupport::StatusKiB("VmRSS:");
    std::vector<int> fds;
    for (int i = 0; i < 100; i++) fds.push_back(Dial(path));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    added = vormel::testsupport::StatusKiB("VmRSS:") - before;
    for (int fd : fds) ::close(fd);
  }
  state.counters["rss_added_kib"] = double(added);
}

BENCHMARK(HostAPIRequest)->UseRealTime();
BENCHMARK(BareRequest)->UseRealTime();
BENCHMARK(HundredOpenConnections)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vormel::testsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("request time ours/bare", "HostAPIRequest/real_time", "BareRequest/real_time");
  // Before the statics its connection threads use are gone.
  (void)TheApi().server->Close();
  benchmark::Shutdown();
  return 0;
}
