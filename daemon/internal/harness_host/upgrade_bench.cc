// A live upgrade of a real host of a throwaway account with 10 terminal
// harnesses, each printing a numbered line every millisecond, and a
// follower on every harness that redials its socket from the offset it
// reached as soon as its connection ends. In one run: the longest wait
// between two lines any follower saw across the upgrade against the same
// follower's longest wait across a plain reattach to one harness, and the
// upgrade's whole time against the 10 AdoptHarness calls alone. Every wait
// is bounded: a step that does not finish fails its benchmark. Needs root
// (the account).
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/protocol/pty_frame.h"
#include "core/protocol/stream.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_host/host.h"
#include "daemon/internal/harness_host/wire.h"
#include "daemon/internal/holder/pty.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/pty/harness_host.h"
#include "daemon/internal/tenant/pty/harness_record.h"
#include "daemon/internal/tenant/pty/start.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::harness_host {
namespace {

// Filled by the benchmarks below for the ratios main prints: the worst
// gaps (upgrade, reattach) and the mean times (upgrade, 10 adoptions).
struct UpgradeFigures {
  double upgrade_gap = 0, reattach_gap = 0;
  double upgrade_time = 0, adoptions_time = 0;
  double start_time = 0;  // of the upgrade's time, starting the new host
};
UpgradeFigures upgrade_figures;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kProject = "2026-12-04-bench";
constexpr int kHarnesses = 10;
// Longer than any step takes on a loaded machine; a step past it failed.
constexpr auto kStepLimit = 60s;
constexpr const char* kPrinter =
    "#!/bin/sh\nexec perl -e '$|=1; for ($i = 1;; $i++) { print \"line $i\\n\"; select(undef, undef, undef, 0.001) "
    "}'\n";

std::int64_t BE64(std::string_view b) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | std::uint8_t(b[std::size_t(i)]);
  return std::int64_t(v);
}

// Follows one harness socket: every line's arrival, redialling from the
// offset reached whenever the connection ends. The first connection's
// replay is not counted: the count starts at its first whole live line.
class Follower {
 public:
  explicit Follower(std::string sock) : sock_(std::move(sock)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Follower() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    thread_.join();
  }
  // Ends the current connection; the follower dials again at once.
  void Drop() {
    std::lock_guard lk(mu_);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  // The longest wait between two lines the second of which arrived after
  // from and the first before to.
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
    return int(arrivals_.size());
  }
  // Whether a line arrived after t.
  bool LineAfter(Clock::time_point t) {
    std::lock_guard lk(mu_);
    return !arrivals_.empty() && arrivals_.back() > t;
  }
  // Empty while every line came once and in order, else the first fault.
  std::string Fault() {
    std::lock_guard lk(mu_);
    return fault_;
  }

 private:
  void Run() {
    std::int64_t offset = -1;  // none yet: the first connection starts live
    std::string carry;
    for (;;) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      {
        std::lock_guard lk(mu_);
        if (stop_ || fd < 0) {
          if (fd >= 0) ::close(fd);
          return;
        }
        fd_ = fd;
      }
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, sock_.c_str(), sizeof a.sun_path - 1);
      const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      if (connected) Follow(fd, offset, carry);
      {
        std::lock_guard lk(mu_);
        fd_ = -1;
      }
      ::close(fd);
      if (!connected) std::this_thread::sleep_for(200us);
    }
  }

  // One connection: the replay from offset, then live output until it ends.
  void Follow(int fd, std::int64_t& offset, std::string& carry) {
    protocol::FdReader r(fd);
    protocol::FdWriter w(fd);
    std::string lead(protocol::ReplayOffsetBytes, '\0');
    const std::int64_t from = std::max<std::int64_t>(offset, 0);
    for (int i = 0; i < 8; ++i) lead[std::size_t(i)] = char(std::uint64_t(from) >> (56 - 8 * i));
    if (!w.Write(lead) || !protocol::WritePTYFrame(w, protocol::PTYResize, std::string{0, 80, 0, 24})) return;
    std::string replay;
    std::int64_t start = -1;
    bool live = false;
    for (;;) {
      auto f = protocol::ReadPTYFrame(r);
      if (!f || f->type == protocol::PTYClosed) return;
      if (f->type == protocol::PTYReplay && !live) {
        std::string_view p = f->payload;
        if (start < 0) {
          if (p.size() < protocol::ReplayOffsetBytes) return Broken("a first replay frame without its offset");
          start = BE64(p);
          p.remove_prefix(protocol::ReplayOffsetBytes);
        }
        replay.append(p);
      } else if (f->type == protocol::PTYHistorySize && !live && f->payload.size() == 8) {
        // The replay ends here; live output starts at this total.
        const std::int64_t total = BE64(f->payload);
        live = true;
        if (offset < 0) {
          carry = "\n";  // the first whole line is the first counted
        } else if (start < 0 || start > offset || total - start != std::int64_t(replay.size()) || offset > total) {
          return Broken("the replay does not run from the offset asked for");
        } else {
          carry += replay.substr(std::size_t(offset - start));
          Take(carry);
        }
        offset = total;
      } else if (f->type == protocol::PTYLive && live) {
        offset += std::int64_t(f->payload.size());
        carry += f->payload;
        Take(carry);
      }
    }
  }
  void Broken(const std::string& why) {
    std::lock_guard lk(mu_);
    if (fault_.empty()) fault_ = why;
  }
  void Take(std::string& carry) {
    const auto now = Clock::now();
    std::size_t at = 0;
    for (std::size_t nl; (nl = carry.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string_view line(carry.data() + at, nl - at);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.starts_with("line ")) continue;
      const int n = std::atoi(std::string(line.substr(5)).c_str());
      std::lock_guard lk(mu_);
      if (last_ != 0 && n != last_ + 1 && fault_.empty()) {
        fault_ = "line " + std::to_string(n) + " after line " + std::to_string(last_);
      }
      last_ = n;
      arrivals_.push_back(now);
    }
    carry.erase(0, at);
  }

  const std::string sock_;
  std::mutex mu_;
  bool stop_ = false;
  int fd_ = -1;
  int last_ = 0;
  std::string fault_;
  std::vector<Clock::time_point> arrivals_;
  std::thread thread_;
};

// Gone, or a zombie nobody has reaped yet, within the step limit.
bool WaitGone(pid_t pid) {
  const auto until = Clock::now() + kStepLimit;
  while (::kill(pid, 0) == 0) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_s, comm, state;
    if (stat >> pid_s >> comm >> state && state == "Z") return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Until pred holds, within the step limit.
template <class Pred>
bool Await(Pred pred) {
  const auto until = Clock::now() + kStepLimit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The throwaway account with its project folder emptied, the program
// copied where it can run it, and the printer.
struct Rig {
  testsupport::TestAccount acct;
  testsupport::AccountLease lease;
  testsupport::TempDir bin;
  std::string project_dir, vormeld, printer;
  std::vector<pid_t> hosts, programs;

  ~Rig() {
    for (pid_t h : hosts) (void)::kill(h, SIGTERM);
    for (pid_t h : hosts) (void)WaitGone(h);
    for (pid_t p : programs) (void)::kill(-p, SIGKILL);
  }

  std::string RunAsHost(const std::function<std::string(const tenant::account::ResolvedUser&)>& fn) {
    const std::string copy = vormeld;
    return testsupport::RunAs(acct, [&]() -> std::string {
      tenant::pty::selfPath = [copy] { return errors::Result<std::string>(copy); };
      auto user = tenant::account::RequireOwnUID(acct.name);
      if (!user) return user.error().Text();
      return fn(*user);
    });
  }
  pid_t StartHost() {
    std::string got = RunAsHost([](const tenant::account::ResolvedUser& u) -> std::string {
      auto pid = tenant::pty::StartHarnessHostMode(u, kProject, "");
      return pid ? "pid:" + std::to_string(*pid) : pid.error().Text();
    });
    if (!got.starts_with("pid:")) return -1;
    pid_t pid = std::stoi(got.substr(4));
    hosts.push_back(pid);
    return pid;
  }
  Reply Ask(const Request& req) {
    const std::string sock = project_dir + "/host.sock";
    std::string got = testsupport::RunAs(acct, [&]() -> std::string {
      auto r = Call(sock, 30s, req);
      return r ? *json::Marshal(*r) : *json::Marshal(Reply{.error = r.error().Text()});
    });
    Reply out;
    if (!json::Unmarshal(got, out)) out.error = got;
    return out;
  }
  // A printing harness; its socket path, or "" with the failure in why.
  std::string StartPrinter(const std::string& name, std::string& why) {
    Reply r = Ask(Request{.op = "start", .name = name, .argv = {printer}});
    if (!r.ok || !r.harness) {
      why = "start " + name + ": " + r.error;
      return "";
    }
    programs.push_back(pid_t(r.harness->program_pid));
    return project_dir + "/" + r.harness->id.substr(0, 16) + "/sock";
  }
  // Ends every harness of the host on host.json and waits for it to exit.
  bool EndAll() {
    HostRecord rec;
    if (auto r = LoadHostRecordFile(project_dir, "host.json"); r) rec = *r;
    (void)Ask(Request{.op = "end", .all = true});
    return rec.pid <= 1 || WaitGone(pid_t(rec.pid));
  }
};

std::unique_ptr<Rig> Prepare(benchmark::State& state) {
  if (!testsupport::CanCreateAccounts()) {
    state.SkipWithError("needs root to create a test account");
    return nullptr;
  }
  auto rig = std::make_unique<Rig>();
  auto acct = testsupport::EnsureTestAccount("vmtest-hbench");
  if (!acct) {
    state.SkipWithError(acct.error().Text().c_str());
    return nullptr;
  }
  rig->acct = *acct;
  auto lease = testsupport::HoldTestAccount(rig->acct);
  if (!lease) {
    state.SkipWithError(lease.error().Text().c_str());
    return nullptr;
  }
  rig->lease = std::move(*lease);
  auto p = tenant::pty::harnessPathsFor(rig->acct.name, rig->acct.home, kProject, "");
  if (!p) {
    state.SkipWithError(p.error().Text().c_str());
    return nullptr;
  }
  rig->project_dir = p->project_dir;
  fs::remove_all(rig->project_dir);
  ::chmod(rig->bin.path().c_str(), 0755);
  rig->vormeld = testsupport::ProgramForAccounts(VORMELD_PATH);
  const std::string printer = rig->bin.Join("printer");
  testsupport::WriteText(printer, kPrinter);
  ::chmod(printer.c_str(), 0755);
  rig->printer = testsupport::ProgramForAccounts(printer);
  return rig;
}

// Waits until every follower has lines arriving after t.
bool AllStreamingAfter(std::vector<std::unique_ptr<Follower>>& fs, Clock::time_point t) {
  for (auto& f : fs) {
    if (!Await([&] { return f->LineAfter(t) || !f->Fault().empty(); })) return false;
  }
  return true;
}

// The upgrade of a host with 10 printing harnesses, a follower on each:
// the longest gap of any follower across it, and its whole time.
void BM_UpgradeGap(benchmark::State& state) {
  auto rig = Prepare(state);
  if (!rig) return;
  double worst = 0, total_time = 0, start_time = 0;
  std::string fault;
  for (auto _ : state) {
    const pid_t old_host = rig->StartHost();
    if (old_host < 0) return state.SkipWithError("the host did not start");
    std::vector<std::unique_ptr<Follower>> followers;
    for (int i = 0; i < kHarnesses; ++i) {
      std::string why;
      std::string sock = rig->StartPrinter("p" + std::to_string(i), why);
      if (sock.empty()) return state.SkipWithError(why.c_str());
      followers.push_back(std::make_unique<Follower>(sock));
    }
    for (auto& f : followers) {
      if (!Await([&] { return f->Lines() >= 200; })) return state.SkipWithError("a follower got no lines");
    }
    const auto from = Clock::now();
    std::string took = rig->RunAsHost([&](const tenant::account::ResolvedUser& u) -> std::string {
      const auto t0 = Clock::now();
      Clock::time_point started;
      auto st = Upgrade(rig->project_dir + "/host.sock", [&] {
        auto pid = tenant::pty::StartHarnessHostMode(u, kProject, "adopt");
        started = Clock::now();
        return pid;
      });
      if (!st) return "failed: " + st.error().Text();
      return std::to_string(Seconds(Clock::now() - t0)) + " " + std::to_string(Seconds(started - t0));
    });
    const auto to = Clock::now();
    if (took.starts_with("failed: ")) return state.SkipWithError(("upgrade " + took).c_str());
    if (auto rec = LoadHostRecordFile(rig->project_dir, "host.json"); rec && rec->pid > 1) {
      rig->hosts.push_back(pid_t(rec->pid));
    }
    double secs = 0, start_secs = 0;
    if (std::sscanf(took.c_str(), "%lf %lf", &secs, &start_secs) != 2) return state.SkipWithError(took.c_str());
    state.SetIterationTime(secs);
    total_time += secs;
    start_time += start_secs;
    // Every follower back on the stream, well past the upgrade's end.
    if (!AllStreamingAfter(followers, to + 100ms)) return state.SkipWithError("a follower never came back");
    const auto upto = Clock::now();
    for (auto& f : followers) {
      worst = std::max(worst, Seconds(f->LongestGap(from, upto)));
      if (fault.empty()) fault = f->Fault();
    }
    followers.clear();
    if (!WaitGone(old_host)) return state.SkipWithError("the old host did not exit");
    if (!rig->EndAll()) return state.SkipWithError("the new host did not exit");
    for (pid_t p : rig->programs) (void)::kill(-p, SIGKILL);
    rig->programs.clear();
  }
  if (!fault.empty()) return state.SkipWithError(("a follower missed lines: " + fault).c_str());
  upgrade_figures.upgrade_gap = worst;
  upgrade_figures.upgrade_time = total_time / double(state.iterations());
  upgrade_figures.start_time = start_time / double(state.iterations());
  state.counters["every_line"] = 1;
}

// The same follower across plain reattaches to one harness of a host.
void BM_ReattachGap(benchmark::State& state) {
  auto rig = Prepare(state);
  if (!rig) return;
  if (rig->StartHost() < 0) return state.SkipWithError("the host did not start");
  std::string why;
  std::string sock = rig->StartPrinter("p", why);
  if (sock.empty()) return state.SkipWithError(why.c_str());
  double worst = 0;
  {
    Follower f(sock);
    if (!Await([&] { return f.Lines() >= 200; })) return state.SkipWithError("the follower got no lines");
    for (auto _ : state) {
      const auto from = Clock::now();
      f.Drop();
      if (!Await([&] { return f.LineAfter(from + 100ms) || !f.Fault().empty(); }))
        return state.SkipWithError("the follower never came back");
      const auto upto = Clock::now();
      state.SetIterationTime(Seconds(upto - from));
      worst = std::max(worst, Seconds(f.LongestGap(from, upto)));
    }
    if (!f.Fault().empty()) return state.SkipWithError(("the follower missed lines: " + f.Fault()).c_str());
  }
  upgrade_figures.reattach_gap = worst;
  state.counters["every_line"] = 1;
  if (!rig->EndAll()) state.SkipWithError("the host did not exit");
}

// The 10 adoptions alone: record folders, terminals and listeners as an
// old host hands them over, each taken with AdoptHarness and let go again.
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
    // The folder is named by the id's first 16 digits: each its own.
    char id[33];
    std::snprintf(id, sizeof id, "%016x%016x", i + 1, i + 1);
    p.rec = tenant::pty::HarnessRecord{
        .id = id, .name = "p" + std::to_string(i), .project = kProject, .state = "running", .program_pid = 4242};
    const std::string folder = dir.Join(p.rec.id.substr(0, 16));
    fs::create_directories(folder);
    if (!tenant::pty::saveHarnessRecord(folder, p.rec)) return state.SkipWithError("record");
    if (::openpty(&p.master, &p.slave, nullptr, nullptr, nullptr) != 0) return state.SkipWithError("openpty");
    auto ln = holder::Listen(folder + "/sock");
    if (!ln) return state.SkipWithError(ln.error().Text().c_str());
    p.ln = std::move(*ln);
  }
  double total_time = 0;
  for (auto _ : state) {
    std::vector<tenant::pty::Harness> got;
    got.reserve(planted.size());
    const auto t0 = Clock::now();
    for (auto& p : planted) {
      auto h = tenant::pty::AdoptHarness(dir.path(), ::dup(p.master), ::dup(p.ln->fd()), p.rec);
      if (!h) return state.SkipWithError(h.error().Text().c_str());
      got.push_back(std::move(*h));
    }
    const double secs = Seconds(Clock::now() - t0);
    state.SetIterationTime(secs);
    total_time += secs;
    for (auto& h : got) h.Abandon();
  }
  for (auto& p : planted) {
    ::close(p.master);
    ::close(p.slave);
  }
  upgrade_figures.adoptions_time = total_time / double(state.iterations());
}

BENCHMARK(BM_UpgradeGap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_ReattachGap)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();
BENCHMARK(BM_TenAdoptions)->Unit(benchmark::kMillisecond)->Iterations(50)->UseManualTime();

}  // namespace

void PrintUpgradeRatios() {
  const UpgradeFigures& f = upgrade_figures;
  if (f.upgrade_gap > 0 && f.reattach_gap > 0) {
    std::printf("ratio %-30s = %.3f (%.1f ms / %.1f ms)\n", "upgrade gap / reattach gap",
                f.upgrade_gap / f.reattach_gap, f.upgrade_gap * 1e3, f.reattach_gap * 1e3);
  }
  if (f.upgrade_time > 0 && f.adoptions_time > 0) {
    std::printf("ratio %-30s = %.3f\n", "upgrade / 10 adoptions time", f.upgrade_time / f.adoptions_time);
  }
  if (f.upgrade_time > 0 && f.start_time > 0) {
    std::printf("ratio %-30s = %.3f\n", "new host's start / upgrade", f.start_time / f.upgrade_time);
  }
}

}  // namespace vormel::harness_host
