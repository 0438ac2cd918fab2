// The relay against the holder alone and against tmux, in the same run:
// - keystroke echo round trip: a key typed by the client until its echo
//   comes back, through relay and holder, straight on the holder's socket,
//   through an attached tmux client, and on a bare PTY (the limit);
// - output throughput: `cat` of a large file until the client has every
//   byte, through the relay and straight on the holder's socket.
// The program on the terminal starts only once the client's attach is
// complete, so every byte arrives live.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/osys/osys.h"
#include "core/protocol/pty_frame.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/holder/holder.h"
#include "daemon/internal/pty_serve/relay.h"
#include "daemon/internal/session_metadata/session_metadata.h"

namespace vormel::pty_serve {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileBytes = 16 << 20;
constexpr int kEchoRounds = 2000;

class FdConn final : public Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { ::close(fd_); }
  errors::Result<std::size_t> Read(std::span<char> buf) override { return protocol::FdReader(fd_).Read(buf); }
  errors::Status Write(std::string_view d) override { return protocol::FdWriter(fd_).Write(d); }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

struct BigFile {
  testsupport::TempDir dir;
  std::string path;
  std::size_t output = 0;  // what the terminal prints: CR LF for every newline
};

const BigFile& Big() {
  static BigFile* f = [] {
    auto* b = new BigFile;  // lives for the whole run
    b->path = b->dir.Join("big.txt");
    std::string text;
    std::size_t lines = 0;
    for (int i = 0; text.size() < kFileBytes; ++i, ++lines) {
      text += "line " + std::to_string(i) + " of the benchmark output, plain text\n";
    }
    testsupport::WriteText(b->path, text);
    b->output = text.size() + lines;
    return b;
  }();
  return *f;
}

int OpenPTY(int* slave, int cols, int rows) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  (void)::grantpt(master);
  (void)::unlockpt(master);
  *slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  winsize ws{};
  ws.ws_col = std::uint16_t(cols);
  ws.ws_row = std::uint16_t(rows);
  ::ioctl(*slave, TIOCSWINSZ, &ws);
  return master;
}

pid_t StartOnSlave(int slave, std::vector<std::string> argv,
                   std::optional<std::vector<std::string>> env = std::nullopt) {
  std::string path = argv[0];
  osys::ProcAttr attr{.path = path,
                      .argv = std::move(argv),
                      .env = std::move(env),
                      .files = {slave, slave, slave},
                      .setsid = true,
                      .setctty = true,
                      .ctty = 0};
  pid_t pid = osys::StartProcess(attr).value_or(-1);
  ::close(slave);
  return pid;
}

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
    pty = holder::NewFdPTY(OpenPTY(&slave, cols, rows));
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

// A client straight on the holder's socket.
struct Direct final : Client {
  int fd;
  protocol::FdReader fr;
  protocol::FdWriter fw;
  Direct(Holder& h, int cols, int rows) : fd(h.Dial()), fr(fd), fw(fd) {
    r = &fr;
    w = &fw;
    (void)fw.Write(std::string(8, '\0'));
    (void)protocol::WriteResize(fw, std::uint16_t(cols), std::uint16_t(rows));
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

// Waits for the attach's replay, so the program's output all comes live.
void AwaitAttach(Client& c) {
  for (;;) {
    auto f = protocol::ReadPTYFrame(*c.r);
    if (!f || f->type == protocol::PTYReplay) return;
  }
}

template <class C>
std::unique_ptr<Client> NewClient(Holder& h, int cols, int rows) {
  auto c = std::make_unique<C>(h, cols, rows);
  AwaitAttach(*c);
  return c;
}

void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

template <class C>
void EchoRoundTrip(benchmark::State& state) {
  const int cols = int(state.range(0)), rows = int(state.range(1));
  Holder h(cols, rows);
  auto c = NewClient<C>(h, cols, rows);
  h.Run({"/bin/cat"});
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < kEchoRounds; ++i) {
      auto t0 = Clock::now();
      (void)protocol::WritePTYFrame(*c->w, protocol::PTYInput, "x");
      for (;;) {
        auto f = protocol::ReadPTYFrame(*c->r);
        if (!f) return state.SkipWithError("session ended");
        if (f->type == protocol::PTYLive && f->payload.find('x') != std::string::npos) break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  ReportPercentiles(state, us);
}

void BM_RelayEchoRoundTrip(benchmark::State& state) { EchoRoundTrip<Relayed>(state); }
void BM_HolderAloneEchoRoundTrip(benchmark::State& state) { EchoRoundTrip<Direct>(state); }
BENCHMARK(BM_RelayEchoRoundTrip)->Args({80, 24})->Args({200, 50})->Iterations(1)->UseRealTime();
BENCHMARK(BM_HolderAloneEchoRoundTrip)->Args({80, 24})->Args({200, 50})->Iterations(1)->UseRealTime();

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

// The same key typed into a tmux client's terminal until the pane's echo
// is drawn on it.
void BM_TmuxEchoRoundTrip(benchmark::State& state) {
  if (::access("/usr/bin/tmux", X_OK) != 0) return state.SkipWithError("tmux is not installed");
  const int cols = int(state.range(0)), rows = int(state.range(1));
  testsupport::TempDir dir;
  const std::string sock = dir.Join("tmux.sock");
  const std::string tmux = "tmux -f /dev/null -S " + sock;
  const std::string size = " -x " + std::to_string(cols) + " -y " + std::to_string(rows);
  if (std::system((tmux + " new-session -d" + size + " /bin/cat && " + tmux + " set -g status off").c_str()) != 0) {
    return state.SkipWithError("tmux did not start");
  }
  int slave;
  int master = OpenPTY(&slave, cols, rows);
  pid_t pid = StartOnSlave(slave, {"/usr/bin/tmux", "-f", "/dev/null", "-S", sock, "attach"},
                           std::vector<std::string>{"TERM=xterm-256color", "PATH=/usr/bin:/bin"});
  (void)ReadUntil(master, 0, 500);  // the first paint
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < kEchoRounds; ++i) {
      auto t0 = Clock::now();
      (void)!::write(master, "x", 1);
      if (!ReadUntil(master, 'x', 5000)) {
        state.SkipWithError("tmux drew no echo");
        break;
      }
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  ReportPercentiles(state, us);
  (void)std::system((tmux + " kill-server 2>/dev/null").c_str());
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
}
BENCHMARK(BM_TmuxEchoRoundTrip)->Args({80, 24})->Args({200, 50})->Iterations(1)->UseRealTime();

// The limit: the same key into a bare PTY running cat.
void BM_BarePTYEchoRoundTrip(benchmark::State& state) {
  int slave;
  int master = OpenPTY(&slave, int(state.range(0)), int(state.range(1)));
  pid_t pid = StartOnSlave(slave, {"/bin/cat"});
  std::vector<double> us;
  for (auto _ : state) {
    for (int i = 0; i < kEchoRounds; ++i) {
      auto t0 = Clock::now();
      (void)!::write(master, "x", 1);
      if (!ReadUntil(master, 'x', 5000)) return state.SkipWithError("terminal ended");
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  ReportPercentiles(state, us);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
}
BENCHMARK(BM_BarePTYEchoRoundTrip)->Args({80, 24})->Args({200, 50})->Iterations(1)->UseRealTime();

template <class C>
void CatThroughput(benchmark::State& state) {
  const int cols = int(state.range(0)), rows = int(state.range(1));
  const std::size_t want = Big().output;
  std::size_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto h = std::make_unique<Holder>(cols, rows);
    auto c = NewClient<C>(*h, cols, rows);
    state.ResumeTiming();
    h->Run({"/bin/cat", Big().path});
    std::size_t got = 0;
    while (got < want) {
      auto f = protocol::ReadPTYFrame(*c->r);
      if (!f || f->type == protocol::PTYClosed) break;
      if (f->type == protocol::PTYLive) got += f->payload.size();
    }
    state.PauseTiming();
    if (got < want) state.SkipWithError("the client missed output");
    total += got;
    c.reset();
    h.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(total));
}

void BM_RelayCat(benchmark::State& state) { CatThroughput<Relayed>(state); }
void BM_HolderAloneCat(benchmark::State& state) { CatThroughput<Direct>(state); }
BENCHMARK(BM_RelayCat)->Args({80, 24})->Args({200, 50})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HolderAloneCat)
    ->Args({80, 24})
    ->Args({200, 50})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vormel::pty_serve
