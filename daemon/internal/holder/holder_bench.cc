// Throughput of a holder with one attached client while `cat` prints a
// large file, against the limit (draining a bare PTY running the same cat)
// and against the same file in a detached tmux pane, in the same run.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/osys/osys.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/holder/holder.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::holder {
namespace {

constexpr std::size_t kFileBytes = 32 << 20;

const std::string& BigFile() {
  static testsupport::TempDir dir;
  static std::string path = [] {
    std::string p = dir.Join("big.txt");
    std::string text;
    for (int i = 0; text.size() < kFileBytes; ++i) text += "line " + std::to_string(i) + " of the benchmark output, plain text\n";
    testsupport::WriteText(p, text);
    return p;
  }();
  return path;
}

// Starts cat of the big file on a fresh PTY; returns the master.
int StartCat(pid_t* pid, int cols, int rows) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ::grantpt(master);
  ::unlockpt(master);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  winsize ws{};
  ws.ws_col = std::uint16_t(cols);
  ws.ws_row = std::uint16_t(rows);
  ::ioctl(slave, TIOCSWINSZ, &ws);
  osys::ProcAttr attr{.path = "/bin/cat", .argv = {"cat", BigFile()}, .files = {slave, slave, slave},
                      .setsid = true, .setctty = true, .ctty = 0};
  *pid = osys::StartProcess(attr).value_or(-1);
  ::close(slave);
  return master;
}

void BM_BarePTYDrain(benchmark::State& state) {
  std::size_t total = 0;
  for (auto _ : state) {
    pid_t pid;
    int master = StartCat(&pid, int(state.range(0)), int(state.range(1)));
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
BENCHMARK(BM_BarePTYDrain)->Args({80, 24})->Args({200, 50})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HolderCatOneClient(benchmark::State& state) {
  std::size_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testsupport::TempDir dir;
    session_metadata::Meta m{.Sid = "0123456789abcdef0123456789abcdef", .Cols = std::uint16_t(state.range(0)),
                             .Rows = std::uint16_t(state.range(1)), .Status = "live"};
    (void)session_metadata::Save(dir.Join("meta.json"), m);
    auto ring = std::move(on_disk_ring::Ring::Open(dir.Join("scrollback"), 0).value());
    auto ln = std::move(Listen(dir.Join("sock")).value());
    // Attach before the program starts so the client sees every byte live.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, dir.Join("sock").c_str());
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::string lead(8, '\0');
    protocol::FdWriter w(fd);
    (void)w.Write(lead);
    std::string size{char(state.range(0) >> 8), char(state.range(0)), char(state.range(1) >> 8), char(state.range(1))};
    (void)protocol::WritePTYFrame(w, protocol::PTYResize, size);
    pid_t pid;
    int master = StartCat(&pid, int(state.range(0)), int(state.range(1)));
    auto pty = NewFdPTY(master);
    state.ResumeTiming();
    std::thread engine([&] { (void)RunWith(context::Background(), *pty, *ring, dir.Join("meta.json"), *ln, {}); });
    protocol::FdReader r(fd);
    for (;;) {
      auto f = protocol::ReadPTYFrame(r);
      if (!f || f->type == protocol::PTYClosed) break;
      if (f->type == protocol::PTYLive) total += f->payload.size();
    }
    engine.join();
    state.PauseTiming();
    ::close(fd);
    ::waitpid(pid, nullptr, 0);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(std::int64_t(total));
}
BENCHMARK(BM_HolderCatOneClient)->Args({80, 24})->Args({200, 50})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TmuxDetachedCat(benchmark::State& state) {
  if (::access("/usr/bin/tmux", X_OK) != 0) {
    state.SkipWithError("tmux is not installed");
    return;
  }
  testsupport::TempDir dir;
  std::string sock = dir.Join("tmux.sock");
  for (auto _ : state) {
    std::string cmd = "tmux -S " + sock + " new-session -d -x " + std::to_string(state.range(0)) + " -y " +
                      std::to_string(state.range(1)) + " 'cat " + BigFile() + "; tmux -S " + sock +
                      " wait-for -S done' && tmux -S " + sock + " wait-for done";
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("tmux run failed");
  }
  (void)std::system(("tmux -S " + sock + " kill-server 2>/dev/null").c_str());
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileBytes));
}
BENCHMARK(BM_TmuxDetachedCat)->Args({80, 24})->Args({200, 50})->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vormel::holder
