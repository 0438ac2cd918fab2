// What one `vormeld doctor` run costs on a healthy stand-in install (data
// directory, both sockets listening, the configuration directory), as a
// whole process against `vormeld version`; and apart from it, the two
// outside waits a default run adds: the gateway program's probe (a stand-in
// gateway answering the probe's JSON) and one socket dial. `status` is the
// same report without repairs; its fresh host sample (a CPU window of its
// own, taken beside the other checks) is timed apart.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/context/context.h"
#include "core/doctor/doctor.h"
#include "core/testsupport/bench_ratio.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/doctor_checks/report.h"
#include "daemon/internal/gateway_probe/gateway_probe.h"

extern char** environ;

namespace {

// The install lives beside this program: a folder chain root may trust, so
// the gateway stand-in passes the probe's root-secure check.
struct Install {
  std::string dir;
  int register_fd = -1, local_fd = -1;
  std::vector<std::string> env_words;
  std::vector<char*> env;

  static int Listen(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) std::abort();
    return fd;
  }

  Install() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    dir = self.parent_path().string() + "/doctor_bench." + std::to_string(::getpid());
    for (const char* d : {"", "/etc", "/home", "/data", "/bin"}) ::mkdir((dir + d).c_str(), 0755);
    register_fd = Listen(dir + "/register.sock");
    local_fd = Listen(dir + "/local.sock");
    vormel::testsupport::WriteText(dir + "/bin/quendrix",
                                   "#!/bin/sh\nprintf '%s' '{\"socket\":\"" + dir +
                                       "/register.sock\",\"reachable\":true,"
                                       "\"gateway_version\":\"0.3.1\",\"register_protocol\":1}'\n");
    ::chmod((dir + "/bin/quendrix").c_str(), 0755);
    env_words = {"HOME=" + dir + "/home", "VORMEL_SYSTEM_ETC=" + dir + "/etc",
                 // Healthy: the program's folder is on PATH, so no PATH advice.
                 "PATH=" + std::filesystem::path(VORMELD_PATH).parent_path().string() + ":/usr/bin:/bin",
                 "VORMELD_QUENDRIX_PATH=" + dir + "/bin/quendrix"};
    for (auto& w : env_words) env.push_back(w.data());
    env.push_back(nullptr);
    ::setenv("VORMELD_QUENDRIX_PATH", (dir + "/bin/quendrix").c_str(), 1);
  }
  ~Install() {
    ::close(register_fd);
    ::close(local_fd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Install* install = nullptr;

bool RunOnce(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words = {VORMELD_PATH};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, VORMELD_PATH, &fa, nullptr, argv.data(), install->env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
  }
  return WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

void Spawn(benchmark::State& state, std::vector<std::string> args) {
  for (auto _ : state) {
    if (!RunOnce(args)) {
      state.SkipWithError("the program failed");
      return;
    }
  }
}

void BM_Doctor(benchmark::State& state) {
  Spawn(state, {"doctor", "--data-dir", install->dir + "/data", "--register-socket", install->dir + "/register.sock",
                "--socket", install->dir + "/local.sock"});
}
void BM_Status(benchmark::State& state) {
  Spawn(state, {"status", "--data-dir", install->dir + "/data", "--register-socket", install->dir + "/register.sock",
                "--socket", install->dir + "/local.sock"});
}
void BM_Version(benchmark::State& state) { Spawn(state, {"version"}); }

void BM_HostSample(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vormel::doctor_checks::collectHostStats());
}

// The report itself, in this process, with the host sample answered at once:
// what a `status` run spends beyond starting the program and sampling.
void BM_ReportWithoutSample(benchmark::State& state) {
  for (const auto& w : install->env_words) ::putenv(const_cast<char*>(w.c_str()));
  auto kept = vormel::doctor_checks::collectHostStats;
  vormel::doctor_checks::collectHostStats = [] { return vormel::protocol::HostStats{}; };
  std::FILE* null = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    auto d = vormel::doctor_checks::NewDiagnosticConfig(install->dir + "/data", install->dir + "/local.sock",
                                                        install->dir + "/register.sock", false, false);
    if (!d) {
      state.SkipWithError(d.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(vormel::doctor_checks::ExecuteDoctor(d->config, null));
  }
  std::fclose(null);
  vormel::doctor_checks::collectHostStats = kept;
}

void BM_GatewayProbe(benchmark::State& state) {
  for (auto _ : state) {
    auto r = vormel::gateway_probe::Resolve(vormel::context::Background());
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
  }
}

void BM_SocketDial(benchmark::State& state) {
  const std::string path = install->dir + "/register.sock";
  for (auto _ : state) {
    if (!vormel::doctor::ProbeSocket(path, std::chrono::seconds(1)).ok) {
      state.SkipWithError("dial failed");
      return;
    }
    // Keep the listener's backlog empty.
    int c = ::accept4(install->register_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
  }
}

BENCHMARK(BM_Version)->UseRealTime();
BENCHMARK(BM_Doctor)->UseRealTime();
BENCHMARK(BM_Status)->UseRealTime();
BENCHMARK(BM_HostSample)->UseRealTime();
BENCHMARK(BM_ReportWithoutSample)->UseRealTime();
BENCHMARK(BM_GatewayProbe)->UseRealTime();
BENCHMARK(BM_SocketDial)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Install inst;
  install = &inst;
  benchmark::Initialize(&argc, argv);
  vormel::testsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("vormeld doctor / vormeld version", "BM_Doctor/real_time", "BM_Version/real_time");
  reporter.Ratio("host sample / vormeld status", "BM_HostSample/real_time", "BM_Status/real_time");
  reporter.Ratio("2 socket dials / vormeld status", "BM_SocketDial/real_time", "BM_Status/real_time");
  reporter.Ratio("vormeld status / vormeld version", "BM_Status/real_time", "BM_Version/real_time");
  // The host sample runs beside the other checks, so the rest is measured
  // apart: the program's start (as `version`) plus the report without it.
  const auto& t = reporter.times;
  if (t.count("BM_ReportWithoutSample/real_time") && t.count("BM_Version/real_time")) {
    double v = t.at("BM_Version/real_time");
    std::printf("ratio %-30s = %.3f\n", "status rest / version (bound: 2x)",
                (v + t.at("BM_ReportWithoutSample/real_time")) / v);
  }
  benchmark::Shutdown();
  install = nullptr;
  return 0;
}
