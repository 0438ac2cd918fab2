// A live upgrade of a real host of a throwaway account with 10 terminal
// harnesses, each printing a numbered line every millisecond, with a
// follower on every harness that redials its socket from where it left off
// as soon as its connection ends. In one run: the longest wait between two
// lines across the upgrade against the same follower's wait across a plain
// reattach to one harness, and the upgrade's whole time against the 10
// AdoptHarness calls a new host makes. Needs root (the account).
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/protocol/pty_frame.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_host/host.h"
#include "daemon/internal/harness_host/wire.h"
#include "daemon/internal/holder/peer_testing.h"
#include "daemon/internal/holder/pty.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/pty/harness_host.h"
#include "daemon/internal/tenant/pty/harness_record.h"
#include "daemon/internal/tenant/pty/start.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::harness_host {
namespace {

// The worst gaps of the last runs, for the ratio main prints.
double upgrade_gap_ms = 0, reattach_gap_ms = 0;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kProject = "2026-12-04-bench";
constexpr int kHarnesses = 10;
constexpr const char* kPrinter =
    "#!/bin/sh\nexec perl -e '$|=1; for ($i = 1;; $i++) { print \"line $i\\n\"; select(undef, undef, undef, 0.001) "
    "}'\n";

// Follows one harness socket: every line's arrival, redialling from the
// offset reached whenever the connection ends.
class Follower {
 public:
  explicit Follower(std::string sock) : sock_(std::move(sock)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Follower() {
    stop_ = true;
    Drop();
    thread_.join();
  }
  // Ends the current connection; the follower dials again at once.
  void Drop() {
    std::lock_guard lk(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  // The longest wait between two lines that arrived within [from, to].
  std::chrono::nanoseconds LongestGap(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lk(mu_);
    std::chrono::nanoseconds worst{0};
    for (std::size_t i = 1; i < arrivals_.size(); ++i) {
      if (arrivals_[i] < from || arrivals_[i - 1] > to) continue;
      worst = std::max(worst, std::chrono::nanoseconds(arrivals_[i] - arrivals_[i - 1]));
    }
    return worst;
  }
  int Lines() {
    std::lock_guard lk(mu_);
    return last_;
  }
  bool Contiguous() {
    std::lock_guard lk(mu_);
    return contiguous_;
  }

 private:
  void Run() {
    std::uint64_t offset = 0;
    std::string carry;
    while (!stop_) {
      holder::SocketPeer peer(sock_);
      if (!peer.connected) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      {
        std::lock_guard lk(mu_);
        fd_ = peer.fd;
      }
      std::string lead(protocol::ReplayOffsetBytes, '\0');
      for (int i = 0; i < 8; ++i) lead[std::size_t(i)] = char(offset >> (56 - 8 * i));
      (void)peer.w->Write(lead);
      (void)protocol::WritePTYFrame(*peer.w, protocol::PTYResize, std::string{0, 80, 0, 24});
      for (;;) {
        auto f = protocol::ReadPTYFrame(*peer.r);
        if (!f || f->type == protocol::PTYClosed) break;
        if (f->type != protocol::PTYReplay && f->type != protocol::PTYLive) continue;
        offset += f->payload.size();
        carry += f->payload;
        Take(carry);
      }
      std::lock_guard lk(mu_);
      fd_ = -1;
    }
  }
  void Take(std::string& carry) {
    const auto now = Clock::now();
    std::size_t at = 0;
    for (std::size_t nl; (nl = carry.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string_view line(carry.data() + at, nl - at);
      if (!line.starts_with("line ")) continue;
      int n = std::atoi(std::string(line.substr(5)).c_str());
      std::lock_guard lk(mu_);
      if (n != last_ + 1) contiguous_ = false;
      last_ = n;
      arrivals_.push_back(now);
    }
    carry.erase(0, at);
  }

  std::string sock_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int fd_ = -1;
  int last_ = 0;
  bool contiguous_ = true;
  std::vector<Clock::time_point> arrivals_;
  std::thread thread_;
};

struct Account {
  testsupport::TestAccount acct;
  testsupport::AccountLease lease;
  testsupport::TempDir bin;
  std::string project_dir;
  std::string vormeld;
};

std::string RunAsHost(Account& a, const std::function<std::string(const tenant::account::ResolvedUser&)>& fn) {
  const std::string copy = a.vormeld;
  return testsupport::RunAs(a.acct, [&]() -> std::string {
    tenant::pty::selfPath = [copy] { return errors::Result<std::string>(copy); };
    auto user = tenant::account::RequireOwnUID(a.acct.name);
    if (!user) return user.error().Text();
    return fn(*user);
  });
}

pid_t StartHost(Account& a) {
  std::string got = RunAsHost(a, [](const tenant::account::ResolvedUser& u) -> std::string {
    auto pid = tenant::pty::StartHarnessHostMode(u, kProject, "");
    return pid ? std::to_string(*pid) : "";
  });
  return got.empty() ? -1 : std::stoi(got);
}

Reply Ask(Account& a, const Request& req) {
  const std::string sock = a.project_dir + "/host.sock";
  std::string got = testsupport::RunAs(a.acct, [&]() -> std::string {
    auto r = Call(sock, 30s, req);
    return r ? *json::Marshal(*r) : *json::Marshal(Reply{.error = r.error().Text()});
  });
  Reply out;
  (void)json::Unmarshal(got, out);
  return out;
}

void WaitGone(pid_t pid) {
  while (::kill(pid, 0) == 0) std::this_thread::sleep_for(5ms);
}

std::unique_ptr<Account> Prepare(benchmark::State& state) {
  if (!testsupport::CanCreateAccounts()) {
    state.SkipWithError("needs root to create a test account");
    return nullptr;
  }
  auto a = std::make_unique<Account>();
  auto acct = testsupport::EnsureTestAccount("vmtest-hbench");
  if (!acct) {
    state.SkipWithError(acct.error().Text().c_str());
    return nullptr;
  }
  a->acct = *acct;
  auto lease = testsupport::HoldTestAccount(a->acct);
  if (!lease) {
    state.SkipWithError(lease.error().Text().c_str());
    return nullptr;
  }
  a->lease = std::move(*lease);
  auto p = tenant::pty::harnessPathsFor(a->acct.name, a->acct.home, kProject, "");
  if (!p) {
    state.SkipWithError(p.error().Text().c_str());
    return nullptr;
  }
  a->project_dir = p->project_dir;
  fs::remove_all(a->project_dir);
  ::chmod(a->bin.path().c_str(), 0755);
  a->vormeld = testsupport::ProgramForAccounts(VORMELD_PATH);
  return a;
}

// The upgrade: 10 followers, the longest gap of any across Upgrade, and
// Upgrade's whole time.
void BM_UpgradeGap(benchmark::State& state) {
  auto a = Prepare(state);
  if (!a) return;
  const std::string printer = a->bin.Join("printer");
  testsupport::WriteText(printer, kPrinter);
  ::chmod(printer.c_str(), 0755);
  const std::string program = testsupport::ProgramForAccounts(printer);
  double worst_ms = 0, upgrade_ms = 0;
  bool contiguous = true;
  for (auto _ : state) {
    state.PauseTiming();
    pid_t old_host = StartHost(*a);
    std::vector<std::unique_ptr<Follower>> followers;
    std::vector<pid_t> programs;
    for (int i = 0; i < kHarnesses; ++i) {
      Reply r = Ask(*a, Request{.op = "start", .name = "p" + std::to_string(i), .argv = {program}});
      if (!r.ok || !r.harness) return state.SkipWithError(("start: " + r.error).c_str());
      programs.push_back(pid_t(r.harness->program_pid));
      followers.push_back(std::make_unique<Follower>(a->project_dir + "/" + r.harness->id.substr(0, 16) + "/sock"));
    }
    for (auto& f : followers) {
      while (f->Lines() < 200) std::this_thread::sleep_for(1ms);
    }
    state.ResumeTiming();
    const auto from = Clock::now();
    std::string took = RunAsHost(*a, [&](const tenant::account::ResolvedUser& u) -> std::string {
      const auto t0 = Clock::now();
      auto st = Upgrade(a->project_dir + "/host.sock",
                        [&] { return tenant::pty::StartHarnessHostMode(u, kProject, "adopt"); });
      if (!st) return "";
      return std::to_string(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    });
    const auto to = Clock::now();
    state.PauseTiming();
    if (took.empty()) return state.SkipWithError("upgrade failed");
    upgrade_ms += std::stod(took);
    std::this_thread::sleep_for(300ms);
    for (auto& f : followers) {
      worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(f->LongestGap(from, to + 200ms)).count());
      contiguous = contiguous && f->Contiguous();
    }
    WaitGone(old_host);
    HostRecord rec;
    if (auto r = LoadHostRecordFile(a->project_dir, "host.json"); r) rec = *r;
    (void)Ask(*a, Request{.op = "end", .all = true});
    if (rec.pid > 1) WaitGone(pid_t(rec.pid));
    followers.clear();
    for (pid_t p : programs) (void)::kill(-p, SIGKILL);
    state.ResumeTiming();
  }
  state.counters["longest_gap_ms"] = worst_ms;
  upgrade_gap_ms = worst_ms;
  state.counters["upgrade_ms"] = upgrade_ms / double(state.iterations());
  state.counters["every_line"] = contiguous ? 1 : 0;
}

// The same follower across a plain reattach to one harness.
void BM_ReattachGap(benchmark::State& state) {
  auto a = Prepare(state);
  if (!a) return;
  const std::string printer = a->bin.Join("printer");
  testsupport::WriteText(printer, kPrinter);
  ::chmod(printer.c_str(), 0755);
  const std::string program = testsupport::ProgramForAccounts(printer);
  pid_t host = StartHost(*a);
  Reply r = Ask(*a, Request{.op = "start", .name = "p", .argv = {program}});
  if (!r.ok || !r.harness) return state.SkipWithError(("start: " + r.error).c_str());
  Follower f(a->project_dir + "/" + r.harness->id.substr(0, 16) + "/sock");
  while (f.Lines() < 200) std::this_thread::sleep_for(1ms);
  double worst_ms = 0;
  for (auto _ : state) {
    const auto from = Clock::now();
    f.Drop();
    const int at = f.Lines();
    while (f.Lines() < at + 20) std::this_thread::sleep_for(100us);
    const auto to = Clock::now();
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(f.LongestGap(from, to)).count());
  }
  state.counters["longest_gap_ms"] = worst_ms;
  reattach_gap_ms = worst_ms;
  state.counters["every_line"] = f.Contiguous() ? 1 : 0;
  (void)Ask(*a, Request{.op = "end", .all = true});
  WaitGone(host);
}

// The 10 adoptions alone: record folders, terminals and listeners as an
// old host hands them over, taken with AdoptHarness.
void BM_TenAdoptions(benchmark::State& state) {
  testsupport::TempDir dir;
  struct Planted {
    tenant::pty::HarnessRecord rec;
    int master = -1, slave = -1;
    std::unique_ptr<holder::Listener> ln;
  };
  std::vector<Planted> planted(kHarnesses);
  for (int i = 0; i < kHarnesses; ++i) {
    auto& p = planted[std::size_t(i)];
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    p.rec = tenant::pty::HarnessRecord{
        .id = id, .name = "p" + std::to_string(i), .project = kProject, .state = "running", .program_pid = 4242};
    const std::string folder = dir.Join(p.rec.id.substr(0, 16));
    fs::create_directories(folder);
    (void)tenant::pty::saveHarnessRecord(folder, p.rec);
    if (::openpty(&p.master, &p.slave, nullptr, nullptr, nullptr) != 0) return state.SkipWithError("openpty");
    auto ln = holder::Listen(folder + "/sock");
    if (!ln) return state.SkipWithError(ln.error().Text().c_str());
    p.ln = std::move(*ln);
  }
  for (auto _ : state) {
    std::vector<tenant::pty::Harness> got;
    for (auto& p : planted) {
      auto h = tenant::pty::AdoptHarness(dir.path(), ::dup(p.master), ::dup(p.ln->fd()), p.rec);
      if (!h) return state.SkipWithError(h.error().Text().c_str());
      got.push_back(std::move(*h));
    }
    state.PauseTiming();
    for (auto& h : got) h.Abandon();
    state.ResumeTiming();
  }
  for (auto& p : planted) {
    ::close(p.master);
    ::close(p.slave);
  }
}

BENCHMARK(BM_UpgradeGap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReattachGap)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
BENCHMARK(BM_TenAdoptions)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

void PrintUpgradeRatios() {
  if (upgrade_gap_ms > 0 && reattach_gap_ms > 0) {
    std::printf("ratio %-30s = %.3f\n", "upgrade gap / reattach gap", upgrade_gap_ms / reattach_gap_ms);
  }
}

}  // namespace vormel::harness_host
