// The root parent's gateway streams at scale and at speed, against Debian's
// Go smux (the real gateway's library): what one idle relayed stream and
// one stream that never sent its header cost this process (threads,
// descriptors, memory) at 1,000 and 10,000 streams; and a download and a
// key's echo through the link and the relay against the same bytes on a
// plain unix socket (what a local client gets), in the same run.
//
// The accounts' children are stand-ins: the idle ones are a process of
// their own that holds the other end of each socket pair (as a real child
// would, out of this process's descriptor figure and limit); the busy ones
// are threads here.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/protocol/frame.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/register_client/register_client.h"
#include "daemon/internal/root_serve/gateway_relay.h"
#include "daemon/internal/stream_mux/go_peer_testing.h"

namespace vormel::root_serve {
namespace {

constexpr std::size_t kDownload = 64u << 20;
constexpr int kPings = 2000;

std::size_t Count(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) n++;
  return n;
}

std::size_t Resident() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return std::size_t(resident) * std::size_t(::sysconf(_SC_PAGESIZE));
}

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string Frame(std::string_view payload) {
  protocol::StringWriter w;
  if (!protocol::WriteFrame(w, payload)) std::abort();
  return w.Data();
}

std::string HelloFrame(const std::string& user) {
  return Frame(R"({"kind":"auth.hello","payload":{"user":")" + user + R"(","pubkeys":[]}})");
}

const std::string kHeader = R"({"name":"vormel","client_ip":"203.0.113.7"})";

// Serves a connected socket as a child would: "download" writes the bytes
// and ends, "echo" echoes, anything else holds it.
void Serve(int fd, const std::string& account) {
  if (account == "download") {
    static const std::string chunk(32768, 'd');
    for (std::size_t sent = 0; sent < kDownload;) {
      ssize_t n = ::send(fd, chunk.data(), std::min(chunk.size(), kDownload - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += std::size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
  } else {
    char buf[256];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || ::send(fd, buf, std::size_t(n), MSG_NOSIGNAL) != n) break;
    }
  }
  char b[256];
  while (::recv(fd, b, sizeof b, 0) > 0) {
  }
  ::close(fd);
}

// A process that takes descriptors over a socket and keeps them open
// until it reads a message without one, then closes them all.
class Keeper {
 public:
  Keeper() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(sv[0]);
      Serve(sv[1]);
      ::_exit(0);
    }
    ::close(sv[1]);
    fd_ = sv[0];
  }
  ~Keeper() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return fd_ >= 0 && pid_ > 0; }
  bool Keep(int fd) {
    const int one[] = {fd};
    return bool(fdpass::SendFiles(fd_, one, "k"));
  }
  void Release() {
    char c = 'r';
    (void)!::send(fd_, &c, 1, MSG_NOSIGNAL);
    (void)!::recv(fd_, &c, 1, 0);  // its answer: all closed
  }

 private:
  // Only system calls and a fixed table: this runs in a forked copy of a
  // process with threads.
  static void Serve(int sock) {
    static int kept[65536];
    std::size_t n = 0;
    for (;;) {
      char data = 0;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
      iovec iov{&data, 1};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t got = ::recvmsg(sock, &msg, 0);
      if (got <= 0) return;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      if (c != nullptr && c->cmsg_type == SCM_RIGHTS && n < std::size(kept)) {
        std::memcpy(&kept[n++], CMSG_DATA(c), sizeof(int));
        continue;
      }
      for (std::size_t i = 0; i < n; i++) ::close(kept[i]);
      n = 0;
      (void)!::send(sock, &data, 1, MSG_NOSIGNAL);
    }
  }
  int fd_ = -1;
  pid_t pid_ = -1;
};

class Children {
 public:
  ~Children() {
    Release();
    for (auto& t : threads_) t.join();
  }
  bool ok() const { return keeper_.ok(); }
  GatewayRelay::HandOff HandOff() {
    return [this](const context::Context&, const std::string& account, const std::string&,
                  const std::string&) -> errors::Result<fdpass::File> {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return errors::Fail(errors::LastErrno());
      std::lock_guard lk(mu_);
      if (account == "idle") {
        const bool kept = keeper_.Keep(sv[1]);
        ::close(sv[1]);
        if (!kept) {
          ::close(sv[0]);
          return errors::Fail(errors::New("the keeper did not take the child's end"));
        }
      } else {
        threads_.emplace_back([fd = sv[1], account] { Serve(fd, account); });
      }
      return fdpass::File(sv[0], "root-end");
    };
  }
  void Release() {
    std::lock_guard lk(mu_);
    if (keeper_.ok()) keeper_.Release();
  }

 private:
  std::mutex mu_;
  Keeper keeper_;  // forked before any thread of the benchmark starts
  std::vector<std::thread> threads_;
};

struct Link {
  testsupport::TempDir dir;
  std::unique_ptr<stream_mux::testing::GoPeer> gateway, plain;
  std::string plain_sock;
  Children children;
  std::unique_ptr<GatewayRelay> relay;
  context::Thread run;

  ~Link() {
    if (run.Joinable()) {
      run.Stop();
      run.Join();
    }
    relay.reset();
  }
};

// One link for the whole run; nullptr (and why) when Go is absent.
Link* GetLink(std::string* why) {
  static std::unique_ptr<Link> link;
  static std::string failed;
  if (link) return link.get();
  if (!failed.empty()) {
    *why = failed;
    return nullptr;
  }
  auto fail = [&](std::string w) -> Link* {
    failed = *why = std::move(w);
    return nullptr;
  };
  if (::geteuid() != 0) return fail("the register socket's peer must be root: run as root");
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 65536 && rl.rlim_max >= 65536) {
    rl.rlim_cur = 65536;
    (void)::setrlimit(RLIMIT_NOFILE, &rl);
  }
  const auto& b = stream_mux::testing::BuildGoPeer("daemon/internal/stream_mux/testdata/gateway_peer");
  if (b.binary.empty()) return fail(b.why + " (run from the repository root)");
  auto l = std::make_unique<Link>();
  const std::string sock = l->dir.Join("register.sock");
  l->gateway = std::make_unique<stream_mux::testing::GoPeer>(b.binary, sock, "register");
  l->plain_sock = l->dir.Join("plain.sock");
  l->plain = std::make_unique<stream_mux::testing::GoPeer>(b.binary, l->plain_sock, "plain");
  if (!l->gateway->ready() || !l->plain->ready()) return fail("peer did not start");
  if (!l->children.ok()) return fail("the keeper process did not start");
  auto r = GatewayRelay::Start(context::Background(), l->children.HandOff());
  if (!r) return fail(r.error().Text());
  l->relay = std::move(*r);
  Link* raw = l.get();
  auto t = context::Thread::Start(context::Background(), [raw, sock](const context::Context& c) {
    register_client::RunOptions o;
    o.Adopt = [raw](std::unique_ptr<register_client::Stream> s) { raw->relay->Adopt(std::move(s)); };
    (void)register_client::Run(
        c, sock, "vormel", [](const context::Context&, register_client::Stream&) { return errors::Ok(); }, o);
  });
  if (!t) return fail(t.error().Text());
  l->run = std::move(*t);
  if (l->gateway->Line().rfind("register ", 0) != 0 || l->gateway->Line() != "session 0") return fail("no session");
  link = std::move(l);
  return link.get();
}

bool Settle(const std::function<bool()>& done) {
  for (int i = 0; i < 20000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// What n streams cost: relayed to an idle child (hello sent), or never
// having sent their header.
void Footprint(benchmark::State& state, bool relayed) {
  std::string why;
  Link* l = GetLink(&why);
  if (!l) return state.SkipWithError(why.c_str());
  const auto n = std::size_t(state.range(0));
  const std::string hex = relayed ? Hex(Frame(kHeader) + HelloFrame("idle")) : "";
  double threads = 0, fds = 0, bytes = 0;
  for (auto _ : state) {
    const std::size_t t0 = Count("/proc/self/task"), f0 = Count("/proc/self/fd"), m0 = Resident();
    l->gateway->Send({"hold", "0", std::to_string(n), hex});
    if (l->gateway->Line() != "held " + std::to_string(n)) return state.SkipWithError("hold failed");
    bool settled =
        Settle([&] { return relayed ? l->relay->Current().relaying == n : register_client::WaitingForHeader() == n; });
    if (!settled) return state.SkipWithError("streams did not settle");
    const std::size_t t1 = Count("/proc/self/task"), f1 = Count("/proc/self/fd"), m1 = Resident();
    threads = (double(t1) - double(t0)) / double(n);
    fds = (double(f1) - double(f0)) / double(n);
    bytes = (double(m1) - double(m0)) / double(n);
    l->gateway->Send({"release", "0"});
    if (l->gateway->Line().rfind("released ", 0) != 0) return state.SkipWithError("release failed");
    l->children.Release();
    if (!Settle([&] {
          auto c = l->relay->Current();
          return c.relaying + c.waiting == 0 && register_client::WaitingForHeader() == 0;
        })) {
      return state.SkipWithError("streams did not end");
    }
  }
  state.counters["threads/stream"] = threads;
  state.counters["fds/stream"] = fds;
  state.counters["bytes/stream"] = bytes;
}

void BM_IdleRelayedStreams(benchmark::State& state) { Footprint(state, true); }
BENCHMARK(BM_IdleRelayedStreams)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_HeaderlessStreams(benchmark::State& state) { Footprint(state, false); }
BENCHMARK(BM_HeaderlessStreams)->Arg(1000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The peer's own clock from the open (or accept) to the last byte.
double Reported(const std::string& line, const std::string& word) {
  if (line.rfind(word + " ", 0) != 0) return -1;
  return std::stod(line.substr(word.size() + 1)) / 1e9;
}

void BM_DownloadThroughLink(benchmark::State& state) {
  std::string why;
  Link* l = GetLink(&why);
  if (!l) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    l->gateway->Send({"fetch", "0", kHeader, HelloFrame("download"), std::to_string(kDownload)});
    double s = Reported(l->gateway->Line(), "fetched");
    if (s < 0) return state.SkipWithError("fetch failed");
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kDownload));
}
BENCHMARK(BM_DownloadThroughLink)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_DownloadLocalSocket(benchmark::State& state) {
  std::string why;
  Link* l = GetLink(&why);
  if (!l) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    l->plain->Send({"plainfetch", std::to_string(kDownload)});
    int fd = stream_mux::testing::Dial(l->plain_sock);
    if (fd < 0) return state.SkipWithError("dial");
    std::thread child([fd] { Serve(fd, "download"); });
    double s = Reported(l->plain->Line(), "fetched");
    child.join();  // the peer's close ends it
    if (s < 0) return state.SkipWithError("fetch failed");
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * kDownload));
}
BENCHMARK(BM_DownloadLocalSocket)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_EchoThroughLink(benchmark::State& state) {
  std::string why;
  Link* l = GetLink(&why);
  if (!l) return state.SkipWithError(why.c_str());
  double total = 0;
  for (auto _ : state) {
    l->gateway->Send({"pings", "0", kHeader, HelloFrame("echo"), std::to_string(kPings)});
    double s = Reported(l->gateway->Line(), "pinged");
    if (s < 0) return state.SkipWithError("pings failed");
    state.SetIterationTime(s);
    total += s;
  }
  // Each iteration is kPings round trips.
  state.counters["us/echo"] = benchmark::Counter(total * 1e6 / kPings, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EchoThroughLink)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_EchoLocalSocket(benchmark::State& state) {
  std::string why;
  Link* l = GetLink(&why);
  if (!l) return state.SkipWithError(why.c_str());
  double total = 0;
  for (auto _ : state) {
    l->plain->Send({"plainpings", std::to_string(kPings)});
    int fd = stream_mux::testing::Dial(l->plain_sock);
    if (fd < 0) return state.SkipWithError("dial");
    std::thread child([fd] { Serve(fd, "echo"); });
    double s = Reported(l->plain->Line(), "pinged");
    child.join();  // the peer's close ends it
    if (s < 0) return state.SkipWithError("pings failed");
    state.SetIterationTime(s);
    total += s;
  }
  // Each iteration is kPings round trips.
  state.counters["us/echo"] = benchmark::Counter(total * 1e6 / kPings, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EchoLocalSocket)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
}  // namespace vormel::root_serve
