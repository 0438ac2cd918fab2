// The relay against the holder alone, other relays, tmux and a bare PTY, in
// the same run and taking turns, so a change in the machine's load hits
// every path alike:
// - keystroke echo round trip: a key typed by the client until its echo
//   comes back, through relay and holder, straight on the holder's socket,
//   through the least relay of two copying threads and through socat (each
//   with the same holder behind), through an attached tmux client, and on a
//   bare PTY (the limit);
// - output throughput: `cat` of a large file until the client has every
//   byte, through the relay, straight on the holder's socket, and drained
//   from a bare PTY (the limit).
// The program on the terminal starts only once the client's attach is
// complete, so every byte arrives live.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/osys/osys.h"
#include "core/protocol/pty_frame.h"
#include "core/testsupport/pty_pair.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/holder/holder.h"
#include "daemon/internal/pty_serve/relay.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/testsupport/term_programs.h"

namespace vormel::pty_serve {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::StartOnPTY;
using testsupport::StartOnSlave;

constexpr std::size_t kFileBytes = 16 << 20;
constexpr int kEchoRounds = 2000;  // the typed line stays below the terminal's line limit
constexpr int kEchoWarmup = 20;
// The pause before each key (the benchmark's third argument, in
// microseconds): with one, as typed, every path's threads are asleep when
// the key arrives; without, as a held key repeats, they may still be running
// from the last one.
constexpr int kCatRounds = 9;

class FdConn final : public Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { ::close(fd_); }
  errors::Result<std::size_t> Read(std::span<char> buf) override { return protocol::FdReader(fd_).Read(buf); }
  errors::Status Write(std::string_view d) override { return protocol::FdWriter(fd_).Write(d); }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }
  int ReadableFd() const override { return fd_; }

 private:
  int fd_;
};

// A holder engine whose program waits until Run is called.
struct Holder {
  testsupport::TempDir dir;
  std::unique_ptr<on_disk_ring::Ring> ring;
  std::unique_ptr<holder::Listener> ln;
  std::unique_ptr<holder::PTY> pty;
  std::thread engine;
  int slave = -1;
  pid_t pid = -1;

  Holder(int cols, int rows) {
    session_metadata::Meta m{.Sid = "0123456789abcdef0123456789abcdef",
                             .Cols = std::uint16_t(cols),
                             .Rows = std::uint16_t(rows),
                             .Status = "live"};
    (void)session_metadata::Save(dir.Join("meta.json"), m);
    ring = std::move(on_disk_ring::Ring::Open(dir.Join("scrollback"), 0).value());
    ln = std::move(holder::Listen(dir.Join("sock")).value());
    auto pair = testsupport::PtyPair::Open({.cols = cols, .rows = rows});
    slave = pair ? pair->TakeSlave() : -1;
    pty = holder::NewFdPTY(pair ? pair->TakeMaster() : -1);
    engine = std::thread(
        [this] { (void)holder::RunWith(context::Background(), *pty, *ring, dir.Join("meta.json"), *ln, {}); });
  }
  void Run(std::vector<std::string> argv) { pid = StartOnSlave(std::exchange(slave, -1), std::move(argv)); }
  int Dial() { return osys::DialUnix(dir.Join("sock"), context::Background()).value_or(-1); }
  ~Holder() {
    if (slave >= 0) ::close(slave);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (engine.joinable()) engine.join();
  }
};

// The client's view of a terminal session: frames in, input out.
struct Client {
  virtual ~Client() = default;
  protocol::Reader* r = nullptr;
  protocol::Writer* w = nullptr;
};

// An attach from the start at the client's size: the lead a holder reads
// first, sent by the client itself when nothing in between speaks for it.
void WriteLead(protocol::Writer& w, int cols, int rows) {
  (void)w.Write(std::string(8, '\0'));
  (void)protocol::WriteResize(w, std::uint16_t(cols), std::uint16_t(rows));
}

// A client straight on the holder's socket.
struct Direct final : Client {
  int fd;
  protocol::FdReader fr;
  protocol::FdWriter fw;
  Direct(Holder& h, int cols, int rows) : fd(h.Dial()), fr(fd), fw(fd) {
    r = &fr;
    w = &fw;
    WriteLead(fw, cols, rows);
  }
  ~Direct() override { ::close(fd); }
};

std::pair<int, int> SocketPair() {
  int fds[2] = {-1, -1};
  (void)::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  return {fds[0], fds[1]};
}

// A client through the relay, on one end of a socket pair.
struct Relayed final : Client {
  std::pair<int, int> ends = SocketPair();
  protocol::FdReader fr{ends.first};
  protocol::FdWriter fw{ends.first};
  FdConn relay_end{ends.second};
  std::thread t;
  Relayed(Holder& h, int cols, int rows) {
    r = &fr;
    w = &fw;
    AttachFunc attach = [&h](std::string_view, std::uint16_t, std::uint16_t,
                             std::int64_t) -> errors::Result<std::shared_ptr<Conn>> {
      int c = h.Dial();
      if (c < 0) return errors::Fail(errors::New("bench: dial failed"));
      return std::shared_ptr<Conn>(std::make_shared<FdConn>(c));
    };
    t = std::thread([this, attach, cols, rows] {
      (void)Serve(context::Background(), attach, "0123456789abcdef0123456789abcdef", std::uint16_t(cols),
                  std::uint16_t(rows), 0, {}, relay_end, {});
    });
  }
  ~Relayed() override {
    ::shutdown(ends.first, SHUT_RDWR);
    if (t.joinable()) t.join();
    ::close(ends.first);
  }
};

// The least a relay can do, as threads of this process: bytes copied both
// ways by two threads blocked in read, no frame looked at.
struct Copied final : Client {
  std::pair<int, int> ends = SocketPair();
  int holder;
  protocol::FdReader fr{ends.first};
  protocol::FdWriter fw{ends.first};
  std::thread up, down;
  Copied(Holder& h, int cols, int rows) : holder(h.Dial()) {
    r = &fr;
    w = &fw;
    up = std::thread([this] { Copy(ends.second, holder); });
    down = std::thread([this] { Copy(holder, ends.second); });
    WriteLead(fw, cols, rows);
  }
  static void Copy(int from, int to) {
    char buf[64 << 10];
    for (;;) {
      ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0 || !protocol::FdWriter(to).Write(std::string_view(buf, std::size_t(n)))) break;
    }
    ::shutdown(to, SHUT_RDWR);
  }
  ~Copied() override {
    for (int fd : {ends.first, ends.second, holder}) ::shutdown(fd, SHUT_RDWR);
    up.join();
    down.join();
    for (int fd : {ends.first, ends.second, holder}) ::close(fd);
  }
};

// A relay process of the best kind at hand: socat between the client's
// socket and the holder's, copying bytes without looking at them.
struct Socat final : Client {
  std::pair<int, int> ends = SocketPair();
  protocol::FdReader fr{ends.first};
  protocol::FdWriter fw{ends.first};
  pid_t pid = -1;
  Socat(Holder& h, int cols, int rows) {
    r = &fr;
    w = &fw;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // dup2 onto itself would keep close-on-exec: go through a spare number.
    posix_spawn_file_actions_adddup2(&fa, ends.second, 100);
    posix_spawn_file_actions_adddup2(&fa, 100, 3);
    const std::string to = "UNIX-CONNECT:" + h.dir.Join("sock");
    std::vector<std::string> argv = {"socat", "FD:3", to};
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    if (::posix_spawn(&pid, "/usr/bin/socat", &fa, nullptr, av.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(ends.second);
    WriteLead(fw, cols, rows);
  }
  ~Socat() override {
    ::shutdown(ends.first, SHUT_RDWR);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(ends.first);
  }
};

// Waits for the attach's replay, so the program's output all comes live.
void AwaitAttach(Client& c) {
  for (;;) {
    auto f = protocol::ReadPTYFrame(*c.r);
    if (!f || f->type == protocol::PTYReplay) return;
  }
}

// Reads what the terminal prints until `want` shows or the output stays
// quiet for quiet_ms.
bool ReadUntil(int fd, char want, int quiet_ms) {
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, quiet_ms) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    if (want != 0 && std::memchr(buf, want, std::size_t(n))) return true;
  }
}

// One way a typed key comes back.
class EchoPath {
 public:
  virtual ~EchoPath() = default;
  // Types one key and waits for its echo; false once the path failed.
  virtual bool RoundTrip() = 0;
  std::vector<double> us;
};

// Through a holder, by a client of kind C, with cat on the terminal.
template <class C>
class SessionEcho final : public EchoPath {
 public:
  SessionEcho(int cols, int rows) : h_(cols, rows), c_(h_, cols, rows) {
    AwaitAttach(c_);
    h_.Run({"/bin/cat"});
  }
  bool RoundTrip() override {
    if (!protocol::WritePTYFrame(*c_.w, protocol::PTYInput, "x")) return false;
    for (;;) {
      auto f = protocol::ReadPTYFrame(*c_.r);
      if (!f) return false;
      if (f->type == protocol::PTYLive && f->payload.find('x') != std::string::npos) return true;
    }
  }

 private:
  Holder h_;
  C c_;
};

// A tmux client attached to a session running cat: the key is typed into
// the client's terminal until the pane's echo is drawn on it.
class TmuxEcho final : public EchoPath {
 public:
  TmuxEcho(int cols, int rows) : tmux_("tmux -f /dev/null -S " + dir_.Join("tmux.sock")) {
    const std::string size = " -x " + std::to_string(cols) + " -y " + std::to_string(rows);
    if (std::system((tmux_ + " new-session -d" + size + " /bin/cat && " + tmux_ + " set -g status off").c_str()) != 0) {
      return;
    }
    started_ = true;
    master_ =
        StartOnPTY(&pid_, cols, rows, {"/usr/bin/tmux", "-f", "/dev/null", "-S", dir_.Join("tmux.sock"), "attach"},
                   std::vector<std::string>{"TERM=xterm-256color", "PATH=/usr/bin:/bin"});
    (void)ReadUntil(master_, 0, 500);  // the first paint
  }
  ~TmuxEcho() override {
    if (started_) (void)std::system((tmux_ + " kill-server 2>/dev/null").c_str());
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  bool Ok() const { return pid_ > 0; }
  bool RoundTrip() override { return ::write(master_, "x", 1) == 1 && ReadUntil(master_, 'x', 5000); }

 private:
  testsupport::TempDir dir_;
  std::string tmux_;
  bool started_ = false;
  int master_ = -1;
  pid_t pid_ = -1;
};

// The limit: the key into a bare PTY running cat.
class BareEcho final : public EchoPath {
 public:
  BareEcho(int cols, int rows) { master_ = StartOnPTY(&pid_, cols, rows, {"/bin/cat"}); }
  ~BareEcho() override {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(master_);
  }
  bool RoundTrip() override { return ::write(master_, "x", 1) == 1 && ReadUntil(master_, 'x', 5000); }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

double Percentile(std::vector<double> v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() * std::size_t(pct) / 100];
}

// Every path in turn for each key, the first path of a round moving on by
// one each round.
void BM_EchoRoundTrip(benchmark::State& state) {
  const int cols = int(state.range(0)), rows = int(state.range(1));
  const auto gap = std::chrono::microseconds(state.range(2));
  std::vector<std::pair<std::string, std::unique_ptr<EchoPath>>> paths;
  paths.emplace_back("relay", std::make_unique<SessionEcho<Relayed>>(cols, rows));
  paths.emplace_back("holder", std::make_unique<SessionEcho<Direct>>(cols, rows));
  paths.emplace_back("copy", std::make_unique<SessionEcho<Copied>>(cols, rows));
  if (::access("/usr/bin/socat", X_OK) == 0) {
    paths.emplace_back("socat", std::make_unique<SessionEcho<Socat>>(cols, rows));
  }
  if (::access("/usr/bin/tmux", X_OK) == 0) {
    auto t = std::make_unique<TmuxEcho>(cols, rows);
    if (t->Ok()) paths.emplace_back("tmux", std::move(t));
  }
  paths.emplace_back("pty", std::make_unique<BareEcho>(cols, rows));
  for (auto _ : state) {
    for (int i = 0; i < kEchoWarmup + kEchoRounds; ++i) {
      for (std::size_t k = 0; k < paths.size(); ++k) {
        auto& [name, path] = paths[(std::size_t(i) + k) % paths.size()];
        if (gap.count() > 0) std::this_thread::sleep_for(gap);
        auto t0 = Clock::now();
        if (!path->RoundTrip()) return state.SkipWithError((name + ": no echo").c_str());
        if (i >= kEchoWarmup) path->us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
  }
  for (auto& [name, path] : paths) {
    state.counters[name + "_p50_us"] = Percentile(path->us, 50);
    state.counters[name + "_p99_us"] = Percentile(path->us, 99);
  }
}
BENCHMARK(BM_EchoRoundTrip)
    ->Args({80, 24, 500})
    ->Args({200, 50, 500})
    ->Args({80, 24, 0})
    ->Args({200, 50, 0})
    ->Iterations(1)
    ->UseRealTime();

// Seconds until a client of kind C has all of cat's output through a fresh
// holder; negative when it missed some.
template <class C>
double SessionCat(int cols, int rows) {
  const auto& big = testsupport::BigLinesFile(kFileBytes);
  Holder h(cols, rows);
  C c(h, cols, rows);
  AwaitAttach(c);
  auto t0 = Clock::now();
  h.Run({"/bin/cat", big.path});
  std::size_t got = 0;
  while (got < big.Printed()) {
    auto f = protocol::ReadPTYFrame(*c.r);
    if (!f || f->type == protocol::PTYClosed) break;
    if (f->type == protocol::PTYLive) got += f->payload.size();
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return got < big.Printed() ? -1 : s;
}

// The limit: seconds to drain cat's output from a bare PTY.
double BareCat(int cols, int rows) {
  const auto& big = testsupport::BigLinesFile(kFileBytes);
  auto t0 = Clock::now();
  pid_t pid;
  int master = StartOnPTY(&pid, cols, rows, {"/bin/cat", big.path});
  char buf[32768];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    got += std::size_t(n);
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(master);
  ::waitpid(pid, nullptr, 0);
  return got < big.Printed() ? -1 : s;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rounds of relay, holder alone and bare PTY next to each other; the ratio
// is the median of each round's relay rate over its holder rate.
void BM_CatThroughput(benchmark::State& state) {
  const int cols = int(state.range(0)), rows = int(state.range(1));
  const double mb = double(testsupport::BigLinesFile(kFileBytes).Printed()) / 1e6;
  std::vector<double> relay, holder, pty, ratio;
  for (auto _ : state) {
    for (int i = 0; i < kCatRounds; ++i) {
      // The order alternates, so neither side always runs on a warm cache.
      double r = 0, h = 0;
      if (i % 2 == 0) {
        r = SessionCat<Relayed>(cols, rows);
        h = SessionCat<Direct>(cols, rows);
      } else {
        h = SessionCat<Direct>(cols, rows);
        r = SessionCat<Relayed>(cols, rows);
      }
      double p = BareCat(cols, rows);
      if (r <= 0 || h <= 0 || p <= 0) return state.SkipWithError("a client missed output");
      relay.push_back(mb / r);
      holder.push_back(mb / h);
      pty.push_back(mb / p);
      ratio.push_back(h / r);
    }
  }
  state.counters["relay_MBps"] = Median(relay);
  state.counters["holder_MBps"] = Median(holder);
  state.counters["pty_MBps"] = Median(pty);
  state.counters["relay_over_holder"] = Median(ratio);
}
BENCHMARK(BM_CatThroughput)
    ->Args({80, 24})
    ->Args({200, 50})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vormel::pty_serve
