// Spawns per second through the host (a connection, the strict request,
// the detached start, the ready byte, the reply) against the bare start of
// the same program: fork, exec, read its ready byte, reap, in a loop; and
// the same loop started the cheapest way the C library knows (posix_spawn,
// the child in the parent's memory until it execs), the limit of any start.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <benchmark/benchmark.h>

#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/aqua_host/server.h"

extern char** environ;

namespace {

using namespace vormel;

void BM_BareStart(benchmark::State& state) {
  char* argv[] = {const_cast<char*>(READY_PROGRAM), nullptr};
  for (auto _ : state) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(p[1], 3);
      ::execve(READY_PROGRAM, argv, environ);
      ::_exit(127);
    }
    ::close(p[1]);
    char b = 0;
    if (pid < 0 || ::read(p[0], &b, 1) != 1) state.SkipWithError("no ready byte");
    ::close(p[0]);
    ::waitpid(pid, nullptr, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareStart)->UseRealTime();

void BM_BareSpawn(benchmark::State& state) {
  char* argv[] = {const_cast<char*>(READY_PROGRAM), nullptr};
  for (auto _ : state) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 3);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, READY_PROGRAM, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    char b = 0;
    if (rc != 0 || ::read(p[0], &b, 1) != 1) state.SkipWithError("no ready byte");
    ::close(p[0]);
    if (rc == 0) ::waitpid(pid, nullptr, 0);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareSpawn)->UseRealTime();

void BM_HostSpawn(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("the socket folder is handed to another uid: run as root");
    return;
  }
  testsupport::TempDir home;
  const std::int64_t uid = 4242;
  (void)::chown(home.path().c_str(), uid_t(uid), gid_t(uid));
  aqua_host::Config cfg{home.path(), "", home.path() + "/aqua.sock", READY_PROGRAM, "v0", uid};
  cfg.peerUID = [](int) { return std::optional<uid_t>(4242); };
  cfg.IdleGrace = std::chrono::minutes(5);
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread host([&, c = ctx] { (void)aqua_host::Serve(c, cfg); });
  for (int i = 0; i < 500; ++i) {
    struct stat st{};
    if (::lstat(cfg.SocketPath.c_str(), &st) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string req = R"({"kind":"harness_host","project":"2026-01-02-webapp"})";
  for (auto _ : state) {
    auto fd = osys::DialUnix(cfg.SocketPath, context::Background());
    if (!fd) {
      state.SkipWithError("dial");
      break;
    }
    (void)::write(*fd, req.data(), req.size());
    ::shutdown(*fd, SHUT_WR);
    char buf[256];
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 8 || std::string_view(buf, 8) != R"({"ok":tr)") state.SkipWithError("no ok reply");
    ::close(*fd);
  }
  state.SetItemsProcessed(state.iterations());
  cancel();
  host.join();
}
BENCHMARK(BM_HostSpawn)->UseRealTime();

}  // namespace
