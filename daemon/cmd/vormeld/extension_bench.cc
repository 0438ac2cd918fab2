// What the extension command line costs a run, as a throwaway account (extension
// code never runs as root):
// - a box command from start to its exec and from start to its exit, with
//   0, 10 and 100 other copies installed, against `vormeld --help` (the
//   command is a small program that prints the monotonic clock as it
//   starts, so the bench sees when the exec happened);
// - `vormeld extension install x --user-only` of a 4 MiB package from the
//   loopback HTTPS catalog, start to exit, against the same installer in
//   process (Prepare and InstallAccount, timed inside a child that runs as
//   the account) plus one `vormeld --help`.
// The floor is a program that does nothing, linked with vormeld's libraries,
// started the same way.
// Every run is a fork as the account and an exec, timed from the fork to
// the exit; resets between runs are not timed.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/context/context.h"
#include "core/extension/package_testing.h"
#include "core/extension/registry.h"
#include "core/extension/verify.h"
#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/testsupport/bench_ratio.h"
#include "core/testsupport/https_server.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/ext_install/support_testing.h"
#include "daemon/internal/ext_registry/ext_registry.h"
#include "daemon/internal/ext_wiring/ext_wiring.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/testsupport/accounts.h"

namespace ext = vormel::extension;
namespace ts = vormel::testsupport;

namespace {

using Clock = std::chrono::steady_clock;

std::string Manifest(const std::string& name, const std::string& files) {
  return R"({"api":1,"name":")" + name +
         R"(","version":"1.0.0","min_vormel":"0.4.0","target":"darwin","files":[],"min_vormeld":"0.0.1","box":{"files":[)" +
         files + R"(],"commands":[{"path":[")" + name + R"(","run"],"summary":"runs","run":["{dir}/bin/s"]}]}})";
}

ext::Input Make(ext::testing::PackageMaker& maker, const std::string& name,
                std::vector<ext::testing::PackageFile> files) {
  ext::testing::PackageOptions o;
  o.name = name;
  std::string listed;
  for (const auto& f : files) listed += (listed.empty() ? "\"" : ",\"") + f.path + "\"";
  o.files = std::move(files);
  o.manifest = Manifest(name, listed);
  ext::Input in = maker.Make(o);
  in.entry.api = 1;
  in.entry.min_vormeld = "0.0.1";
  return in;
}

struct Bench {
  ext::testing::PackageMaker maker;
  std::optional<ts::HttpsServer> server;
  ts::TempDir ca_dir;
  std::optional<ts::TestAccount> acct;
  std::optional<ts::AccountLease> lease;
  std::string program, empty;
  std::vector<std::string> env_words;
  std::vector<char*> env;
  std::vector<ext::Verified> others;  // the copies installed beside the timed one
  std::optional<ext::Verified> timed;
  int installed = -1;  // how many others are placed now; -1: not known
  std::string why;
};

Bench& Setup() {
  // Owned by a static, so the account's lease and every folder go at exit.
  static std::unique_ptr<Bench> b = [] {
    auto b = std::make_unique<Bench>();
    if (::geteuid() != 0 || !ts::CanCreateAccounts() || !ext::testing::HaveTools() || !b->maker.ok()) {
      b->why = "needs root, useradd, zip, sha256sum and minisign";
      return b;
    }
    auto a = ts::EnsureTestAccount("vmtest-extclibench");
    if (!a) {
      b->why = a.error().Text();
      return b;
    }
    auto l = ts::HoldTestAccount(*a);
    if (!l) {
      b->why = l.error().Text();
      return b;
    }
    b->acct = *a;
    b->lease = std::move(*l);
    b->program = ts::ProgramForAccounts(VORMELD_EXT_PATH);
    b->empty = ts::ProgramForAccounts(VORMELD_EMPTY_PATH);
    b->env_words = {"HOME=" + a->home, "PATH=/usr/bin:/bin", "VORMEL_TEST_EXTENSION_KEY=" + b->maker.KeyText()};
    // The in-process installer reads the same settings from this process.
    ::setenv("VORMEL_TEST_EXTENSION_KEY", b->maker.KeyText().c_str(), 1);
    b->server.emplace();
    if (b->server->ok()) {
      ::chmod(b->ca_dir.path().c_str(), 0755);
      const std::string ca = b->ca_dir.Join("ca.pem");
      ts::WriteText(ca, ts::ReadText(b->server->ca_file()));
      ::chmod(ca.c_str(), 0644);
      const std::string base = b->server->base() + "/files";
      b->env_words.push_back("VORMEL_TEST_EXTENSION_CATALOG=" + base);
      b->env_words.push_back("VORMEL_TEST_EXTENSION_CA=" + ca);
      ::setenv("VORMEL_TEST_EXTENSION_CATALOG", base.c_str(), 1);
      ::setenv("VORMEL_TEST_EXTENSION_CA", ca.c_str(), 1);
    }
    for (auto& w : b->env_words) b->env.push_back(w.data());
    b->env.push_back(nullptr);
    return b;
  }();
  return *b;
}

std::string UserDir(const Bench& b) { return b.acct->home + "/" + vormel::paths::CurrentNames().UserDir; }

ext::Registry AccountRegistry(const Bench& b) {
  return vormel::ext_registry::Production().AccountRegistry(b.acct->home, b.acct->uid);
}

void ResetAccount(const Bench& b) {
  std::error_code ec;
  std::filesystem::remove_all(UserDir(b), ec);
}

// Forks as the account, runs the program with args, and gives the time from
// the fork to its exit, or nothing when it failed. With to_exec, the time to
// the first clock reading the program printed instead.
std::optional<double> TimedRun(const Bench& b, const std::vector<std::string>& args,
                               const std::string* program = nullptr, bool to_exec = false) {
  std::vector<std::string> words = {program != nullptr ? *program : b.program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2] = {-1, -1};
  if (to_exec && ::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(to_exec ? out[1] : null, 1) < 0 || ::dup2(null, 2) < 0 ||
        ::setgroups(0, nullptr) != 0 || ::setgid(b.acct->gid) != 0 || ::setuid(b.acct->uid) != 0 || ::chdir("/") != 0)
      ::_exit(120);
    ::execve(argv[0], argv.data(), b.env.data());
    ::_exit(121);
  }
  std::string printed;
  if (to_exec) {
    ::close(out[1]);
    char buf[64];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      printed.append(buf, std::size_t(n));
    }
    ::close(out[0]);
  }
  if (pid < 0) return std::nullopt;
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(ws) || WEXITSTATUS(ws) != 0) return std::nullopt;
  if (!to_exec) return secs;
  // The command's clock is the one steady_clock reads here (CLOCK_MONOTONIC).
  long long at = std::atoll(printed.c_str());
  long long from = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  if (at <= from) return std::nullopt;
  return double(at - from) / 1e9;
}

// Exactly n other copies placed beside the timed one, as the account.
std::string EnsureInstalled(Bench& b, int n) {
  if (b.installed == n) return "";
  if (!b.timed) {
    std::string stamp_bin = ts::ReadText(VORMELD_EXEC_STAMP_PATH);
    auto in = Make(b.maker, "timed", {{"bin/s", stamp_bin, 0755}});
    auto v = ext::Verify(b.maker.TrustSet(), in);
    if (!v) return v.error().Text();
    b.timed = *v;
  }
  while (int(b.others.size()) < n) {
    const std::string name = "other" + std::to_string(b.others.size());
    auto v = ext::Verify(b.maker.TrustSet(), Make(b.maker, name, {{"bin/s", "#!/bin/sh\n", 0755}}));
    if (!v) return v.error().Text();
    b.others.push_back(*v);
  }
  ResetAccount(b);
  const ext::Registry reg = AccountRegistry(b);
  const std::string user_dir = UserDir(b);
  std::vector<const ext::Verified*> place = {&*b.timed};
  for (int i = 0; i < n; i++) place.push_back(&b.others[std::size_t(i)]);
  std::string got = ts::RunAs(*b.acct, [&]() -> std::string {
    ::mkdir(user_dir.c_str(), 0700);
    std::error_code ec;
    std::filesystem::create_directories(reg.root, ec);
    for (const ext::Verified* v : place) {
      auto placed = v->Receipt("account", "", vormel::gotime::Time{1767225600, 0, 0});
      auto in = reg.Place(*v, placed);
      if (!in) return in.error().Text();
      if (auto s = reg.SetCurrent(in->name, in->version); !s) return s.error().Text();
    }
    return "ok";
  });
  if (got != "ok") return got;
  b.installed = n;
  return "";
}

void BM_EmptyMain(benchmark::State& state) {
  Bench& b = Setup();
  if (!b.why.empty()) return state.SkipWithError(b.why.c_str());
  for (auto _ : state) {
    auto t = TimedRun(b, {}, &b.empty);
    if (!t) return state.SkipWithError("the empty program failed");
    state.SetIterationTime(*t);
  }
}

void BM_Help(benchmark::State& state) {
  Bench& b = Setup();
  if (!b.why.empty()) return state.SkipWithError(b.why.c_str());
  // No copy at all: the entry's own cost.
  ResetAccount(b);
  b.installed = -1;
  for (auto _ : state) {
    auto t = TimedRun(b, {"--help"});
    if (!t) return state.SkipWithError("vormeld --help failed");
    state.SetIterationTime(*t);
  }
}

void BM_BoxCommand(benchmark::State& state) {
  Bench& b = Setup();
  if (!b.why.empty()) return state.SkipWithError(b.why.c_str());
  if (auto why = EnsureInstalled(b, int(state.range(0))); !why.empty()) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    auto t = TimedRun(b, {"timed", "run"});
    if (!t) return state.SkipWithError("the box command failed");
    state.SetIterationTime(*t);
  }
}

void BM_BoxCommandToExec(benchmark::State& state) {
  Bench& b = Setup();
  if (!b.why.empty()) return state.SkipWithError(b.why.c_str());
  if (auto why = EnsureInstalled(b, int(state.range(0))); !why.empty()) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    auto t = TimedRun(b, {"timed", "run"}, nullptr, true);
    if (!t) return state.SkipWithError("the box command failed or printed no clock");
    state.SetIterationTime(*t);
  }
}

// The 4 MiB package "x" on the catalog, once.
std::string Publish(Bench& b) {
  static std::string why = [&]() -> std::string {
    if (!b.server || !b.server->ok()) return "needs golang-go and openssl";
    std::mt19937_64 rng(7);
    const std::string blob = vormel::ext_install::testing::RandomBytes(4 * 1024 * 1024, rng);
    ext::Input in = Make(b.maker, "x", {{"bin/s", "#!/bin/sh\n", 0755}, {"share/blob", blob, 0644}});
    if (in.zip.empty()) return "the package was not made";
    b.server->Put(in.entry.zip, in.zip);
    b.server->Put(in.entry.sums, in.sums);
    b.server->Put(in.entry.sig, in.sig);
    auto entry = vormel::json::Marshal(in.entry);
    if (!entry) return entry.error().Text();
    b.server->Put("extensions/production.json",
                  R"({"channel":"production","updated":"today","extensions":[)" + *entry + "]}");
    return "";
  }();
  return why;
}

void BM_InstallCLI(benchmark::State& state) {
  Bench& b = Setup();
  if (!b.why.empty()) return state.SkipWithError(b.why.c_str());
  if (auto why = Publish(b); !why.empty()) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    ResetAccount(b);
    b.installed = -1;
    auto t = TimedRun(b, {"extension", "install", "x", "--user-only"});
    if (!t) return state.SkipWithError("vormeld extension install failed");
    state.SetIterationTime(*t);
  }
  ResetAccount(b);
}

// The installer the program builds, in a child running as the account; the
// time is taken inside it.
void BM_InstallInProcess(benchmark::State& state) {
  Bench& b = Setup();
  if (!b.why.empty()) return state.SkipWithError(b.why.c_str());
  if (auto why = Publish(b); !why.empty()) return state.SkipWithError(why.c_str());
  const ts::TestAccount acct = *b.acct;
  for (auto _ : state) {
    ResetAccount(b);
    b.installed = -1;
    std::string got = ts::RunAs(acct, [&]() -> std::string {
      const auto start = Clock::now();
      auto holder = vormel::ext_wiring::NewInstaller({"extension", "help"});
      vormel::ext_install::InstallRequest q;
      q.name = "x";
      q.account = {std::int64_t(acct.uid), acct.name, acct.home};
      q.scope = "account";
      auto p = holder->installer.Prepare(vormel::context::Background(), q);
      if (!p) return p.error().Text();
      auto in = holder->installer.InstallAccount(vormel::context::Background(), q, *p);
      if (!in) return in.error().Text();
      return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
    });
    if (got.empty() || got.find_first_not_of("0123456789") != std::string::npos)
      return state.SkipWithError(got.c_str());
    state.SetIterationTime(double(std::stoll(got)) / 1e9);
  }
  ResetAccount(b);
}

}  // namespace

// The baseline first; the catalog's peer before the program, so the first
// install pays the server's and TLS's warm-up.
BENCHMARK(BM_EmptyMain)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Help)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_BoxCommand)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_BoxCommandToExec)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_InstallInProcess)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_InstallCLI)->Unit(benchmark::kMillisecond)->UseManualTime();

int main(int argc, char** argv) {
  vormel::paths::SetChannel("production");
  benchmark::Initialize(&argc, argv);
  vormel::testsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("help / empty main", "BM_Help/manual_time", "BM_EmptyMain/manual_time");
  for (const char* n : {"0", "10", "100"}) {
    reporter.Ratio((std::string("box command, ") + n + " others / help").c_str(),
                   std::string("BM_BoxCommand/") + n + "/manual_time", "BM_Help/manual_time");
    reporter.Ratio((std::string("box command, ") + n + " others / empty").c_str(),
                   std::string("BM_BoxCommand/") + n + "/manual_time", "BM_EmptyMain/manual_time");
    reporter.Ratio((std::string("to exec, ") + n + " others / help").c_str(),
                   std::string("BM_BoxCommandToExec/") + n + "/manual_time", "BM_Help/manual_time");
  }
  const auto& t = reporter.times;
  auto cli = t.find("BM_InstallCLI/manual_time"), inproc = t.find("BM_InstallInProcess/manual_time"),
       help = t.find("BM_Help/manual_time");
  if (cli != t.end() && inproc != t.end() && help != t.end())
    std::printf("ratio %-30s = %.3f\n", "install / (in process + help)", cli->second / (inproc->second + help->second));
  benchmark::Shutdown();
  return 0;
}
