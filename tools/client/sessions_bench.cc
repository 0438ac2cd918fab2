// `list` and `new --attach` through the running service and its real client,
// against tmux's `list-sessions` and `new-session` in the same run, taking
// turns round by round so a change in the machine's load hits both alike.
// Both run as one throwaway account, every command a process of its own.
// - list: the client's `list` until it exits, against `tmux list-sessions`;
// - new --attach: the client started on a terminal until the new shell's
//   prompt shows on it, against an attached `tmux new-session`; each shell
//   then exits, so the session ends (ours stays listed as ended).
// The levels are sessions ever made: 50 live, then those 50 and 450 ended
// (the service keeps ended sessions' folders; the live-session limit is 64),
// against a tmux server with 50, then 500 live sessions. Ratios are the
// service's median over tmux's median; `flat` is a level's service median
// over that of the first level.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/osys/osys.h"
#include "core/testsupport/pty_pair.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLive = 50;
constexpr int kRounds = 15;
constexpr int kWaitMs = 20000;  // a bound on one command; a stuck one fails the run

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class Service {
 public:
  static Service& Get() {
    static Service s;
    return s;
  }
  const std::string& failure() const { return failure_; }

  // A command as the account with its output thrown away; its exit status.
  int Run(std::vector<std::string> argv) {
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto pid = Start(argv, {null, null, null}, false);
    ::close(null);
    if (!pid) return -1;
    return Reap(*pid);
  }

  // The time from the start of argv on a fresh terminal until the shell's
  // prompt shows on it; the shell is then told to exit and the command
  // reaped. Negative on a failure.
  double UntilPrompt(std::vector<std::string> argv) {
    auto pair = testsupport::PtyPair::Open({.cols = 80, .rows = 24});
    if (!pair) return -1;
    const int slave = pair->slave();
    const auto t0 = Clock::now();
    auto pid = Start(argv, {slave, slave, slave}, true);
    pair->CloseSlave();
    if (!pid) return -1;
    const int m = pair->master();
    std::string seen;
    double took = -1;
    bool exit_sent = false;
    char buf[4096];
    for (;;) {
      pollfd p{m, POLLIN, 0};
      if (::poll(&p, 1, kWaitMs) <= 0) break;
      ssize_t n = ::read(m, buf, sizeof buf);
      if (n <= 0) break;  // EIO: every copy of the slave is closed
      if (exit_sent) continue;
      seen.append(buf, std::size_t(n));
      // The shell's prompt: "$" (the screen around it is drawn with moves).
      if (seen.find('$') != std::string::npos) {
        took = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        exit_sent = ::write(m, "exit\r", 5) == 5;
      }
    }
    (void)Reap(*pid);  // the service's client says the session ended, and exits 1
    return took;
  }

  std::vector<std::string> Client(std::vector<std::string> args) {
    std::vector<std::string> argv = {client_, "--socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::vector<std::string> Tmux(std::vector<std::string> args) {
    std::vector<std::string> argv = {tmux_, "-S", tmux_socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // Ends sessions through `new --attach` and exit until the service has
  // made `made` sessions (its live ones and the ended), and tops tmux's up
  // to the same number of live ones.
  bool Grow(int made) {
    while (live_ + ended_ < made) {
      if (UntilPrompt(Client({"new", "--attach", "--shell", "/bin/sh"})) < 0) return false;
      ++ended_;
    }
    while (tmux_sessions_ < made) {
      if (Run(Tmux({"new-session", "-d", "/bin/sh"})) != 0) return false;
      ++tmux_sessions_;
    }
    return true;
  }
  // Counts a session ended by a measured round.
  void Made() { ++ended_; }

  // A line of the daemon's /proc status, in KiB (VmRSS:, VmHWM:).
  long DaemonKiB(const std::string& key) const {
    std::string text;
    char buf[4096];
    int fd = ::open(("/proc/" + std::to_string(daemon_) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    ::close(fd);
    auto at = text.find(key);
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size(), nullptr, 10);
  }

  // A session made attached that prints `lines` numbered lines and ends,
  // drained by its client to the end; false on a failure.
  bool Busy(int lines) {
    auto pair = testsupport::PtyPair::Open({.cols = 80, .rows = 24});
    if (!pair) return false;
    const int slave = pair->slave();
    auto pid = Start(Client({"new", "--attach", "--shell", "/bin/sh"}), {slave, slave, slave}, true);
    pair->CloseSlave();
    if (!pid) return false;
    const int m = pair->master();
    bool typed = false;
    char buf[65536];
    for (;;) {
      pollfd p{m, POLLIN, 0};
      if (::poll(&p, 1, kWaitMs) <= 0) break;
      ssize_t n = ::read(m, buf, sizeof buf);
      if (n <= 0) break;
      if (!typed && std::memchr(buf, '$', std::size_t(n)) != nullptr) {
        const std::string line = "seq 1 " + std::to_string(lines) + "; exit\r";
        typed = ::write(m, line.data(), line.size()) == ssize_t(line.size());
      }
    }
    (void)Reap(*pid);
    ++ended_;
    return typed;
  }

  long start_rss_kib = -1;  // the daemon's, once it listens

  std::map<std::string, double> first_level;  // each table's service median at the first level

 private:
  Service() {
    if (!testsupport::CanCreateAccounts()) {
      failure_ = "needs root to create the throwaway account";
      return;
    }
    auto a = testsupport::EnsureTestAccount("vmtest-sessbench");
    if (!a) {
      failure_ = a.error().Text();
      return;
    }
    acct_ = *a;
    auto lease = testsupport::HoldTestAccount(acct_);
    if (!lease) {
      failure_ = lease.error().Text();
      return;
    }
    lease_ = std::move(*lease);
    KillAccount();
    // The account's tree from earlier runs: every level starts from nothing.
    (void)std::system(("rm -rf '" + acct_.home + "'/.vormel* '" + acct_.home + "'/Library").c_str());
    work_ = testsupport::MakeAccountFolder(dir_.path(), acct_, "work");
    // Another build's programs, to compare with, when the environment names them.
    const char* vormeld = std::getenv("VORMEL_BENCH_VORMELD");
    const char* client = std::getenv("VORMEL_BENCH_CLIENT");
    vormeld_ = testsupport::ProgramForAccounts(vormeld != nullptr ? vormeld : VORMELD_PATH);
    client_ = testsupport::ProgramForAccounts(client != nullptr ? client : VORMEL_TRY_PATH);
    tmux_ = "/usr/bin/tmux";
    key_ = work_ + "/id_ed25519";
    socket_ = work_ + "/local.sock";
    tmux_socket_ = work_ + "/tmux.sock";
    if (work_.empty() ||
        Run({"/usr/bin/ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", "bench", "-f", key_}) != 0) {
      failure_ = "no key for the account";
      return;
    }
    // The account's agent, as a user has one: the client signs through it.
    agent_socket_ = work_ + "/agent.sock";
    int null0 = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto agent = Start({"/usr/bin/ssh-agent", "-D", "-a", agent_socket_}, {null0, null0, null0}, false);
    ::close(null0);
    for (int i = 0; agent && i < kWaitMs / 10; ++i) {
      struct stat st{};
      if (::lstat(agent_socket_.c_str(), &st) == 0) break;
      ::usleep(10000);
    }
    if (!agent || Run({"/usr/bin/ssh-add", "-q", key_}) != 0) {
      failure_ = "no agent for the account";
      return;
    }
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto d = Start({vormeld_, "serve", "--data-dir", work_, "--socket", socket_, "--instance-id", "bench-inst"},
                   {null, null, null}, false);
    ::close(null);
    if (!d) {
      failure_ = d.error().Text();
      return;
    }
    daemon_ = *d;
    for (int i = 0; i < kWaitMs / 10; ++i) {
      struct stat st{};
      if (::lstat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) break;
      ::usleep(10000);
    }
    start_rss_kib = DaemonKiB("VmRSS:");
    // A server with no configuration; its first session is one of the level's.
    if (Run(Tmux({"-f", "/dev/null", "new-session", "-d", "/bin/sh"})) != 0) {
      failure_ = "tmux did not start";
      return;
    }
    tmux_sessions_ = 1;
    for (int i = 0; i < kLive; ++i) {
      if (Run(Client({"new", "--shell", "/bin/sh"})) != 0) {
        failure_ = "the service did not make a session";
        return;
      }
      ++live_;
    }
  }
  ~Service() {
    if (acct_.uid != 0) {
      (void)Run(Tmux({"kill-server"}));
      KillAccount();
    }
  }

  errors::Result<pid_t> Start(const std::vector<std::string>& argv, std::vector<int> files, bool on_terminal) {
    osys::ProcAttr attr;
    attr.path = argv[0];
    attr.argv = argv;
    attr.env = std::vector<std::string>{
        "HOME=" + acct_.home, "USER=" + acct_.name,  "LOGNAME=" + acct_.name, "PATH=/usr/local/bin:/usr/bin:/bin",
        "LANG=C.UTF-8",       "TERM=xterm-256color", "SHELL=/bin/sh",         "SSH_AUTH_SOCK=" + agent_socket_};
    attr.dir = acct_.home;
    attr.files = std::move(files);
    attr.cred = osys::Credential{acct_.uid, acct_.gid, {}, true};
    attr.setsid = on_terminal;
    attr.setctty = on_terminal;
    return osys::StartProcess(attr);
  }
  static int Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Every process of the throwaway account, by its pid: this run started
  // them all.
  void KillAccount() const {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (*end != 0 || pid <= 0) continue;
      struct stat st{};
      if (::stat(("/proc/" + std::string(e->d_name)).c_str(), &st) == 0 && st.st_uid == acct_.uid) {
        ::kill(pid_t(pid), SIGKILL);
      }
    }
    ::closedir(d);
  }

  std::string failure_;
  testsupport::TempDir dir_;
  testsupport::TestAccount acct_;
  testsupport::AccountLease lease_;
  std::string work_, vormeld_, client_, tmux_, key_, socket_, tmux_socket_, agent_socket_;
  pid_t daemon_ = -1;
  int live_ = 0;   // sessions of the service that stay live
  int ended_ = 0;  // ended ones
  int tmux_sessions_ = 0;
};

void Report(benchmark::State& state, const std::string& table, const std::vector<double>& ours,
            const std::vector<double>& tmux) {
  auto& s = Service::Get();
  const double mo = Median(ours), mt = Median(tmux);
  state.counters["vormel_us"] = mo;
  state.counters["tmux_us"] = mt;
  state.counters["ratio"] = mt > 0 ? mo / mt : 0;
  auto [it, first] = s.first_level.emplace(table, mo);
  state.counters["flat"] = it->second > 0 ? mo / it->second : 0;
}

// Arg: sessions ever made.
void BM_List(benchmark::State& state) {
  auto& s = Service::Get();
  if (!s.failure().empty()) return state.SkipWithError(s.failure().c_str());
  const int made = int(state.range(0));
  if (!s.Grow(made)) return state.SkipWithError("could not make the sessions");
  std::vector<double> ours, tmux;
  for (auto _ : state) {
    for (bool ours_turn : {true, false}) {
      const auto t0 = Clock::now();
      int rc = ours_turn ? s.Run(s.Client({"list"})) : s.Run(s.Tmux({"list-sessions"}));
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (rc != 0) return state.SkipWithError(ours_turn ? "list failed" : "tmux list-sessions failed");
      (ours_turn ? ours : tmux).push_back(us);
    }
  }
  Report(state, "list", ours, tmux);
}

void BM_NewAttach(benchmark::State& state) {
  auto& s = Service::Get();
  if (!s.failure().empty()) return state.SkipWithError(s.failure().c_str());
  const int made = int(state.range(0));
  if (!s.Grow(made)) return state.SkipWithError("could not make the sessions");
  std::vector<double> ours, tmux;
  for (auto _ : state) {
    double o = s.UntilPrompt(s.Client({"new", "--attach", "--shell", "/bin/sh"}));
    s.Made();
    double t = s.UntilPrompt(s.Tmux({"new-session", "/bin/sh"}));
    if (o < 0 || t < 0) return state.SkipWithError(o < 0 ? "new --attach failed" : "tmux new-session failed");
    ours.push_back(o);
    tmux.push_back(t);
  }
  Report(state, "new", ours, tmux);
}

// The daemon's resident size once it listens, at its peak while
// `clients` clients at once each take a new session's output of 200000
// lines, and when they are gone.
void BM_DaemonMemory(benchmark::State& state) {
  auto& s = Service::Get();
  if (!s.failure().empty()) return state.SkipWithError(s.failure().c_str());
  const int clients = int(state.range(0));
  bool ok = true;
  for (auto _ : state) {
    std::vector<std::thread> ts;
    std::vector<char> done(std::size_t(clients), 0);
    for (int i = 0; i < clients; ++i) ts.emplace_back([&s, &done, i] { done[std::size_t(i)] = s.Busy(200000); });
    for (auto& t : ts) t.join();
    for (char d : done) ok = ok && d != 0;
  }
  if (!ok) return state.SkipWithError("a busy session failed");
  ::usleep(500 * 1000);  // the last relays wind down
  const long after = s.DaemonKiB("VmRSS:");
  state.counters["start_kib"] = double(s.start_rss_kib);
  state.counters["peak_kib"] = double(s.DaemonKiB("VmHWM:"));
  state.counters["after_kib"] = double(after);
  state.counters["after_over_start"] = s.start_rss_kib > 0 ? double(after) / double(s.start_rss_kib) : 0;
}

BENCHMARK(BM_List)->Arg(50)->Iterations(kRounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewAttach)->Arg(50)->Iterations(kRounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_List)->Arg(500)->Iterations(kRounds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewAttach)->Arg(500)->Iterations(kRounds)->Unit(benchmark::kMicrosecond);
// Last: its sessions add to the ended ones.
BENCHMARK(BM_DaemonMemory)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vormel::client
