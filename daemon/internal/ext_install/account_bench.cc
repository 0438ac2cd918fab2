// The install time of a package: an account install of a 4 MiB package from
// the loopback HTTPS catalog, from the call until `current` names it (the
// hook is /bin/true), against the same download, Verify, Place and Check
// alone; and an update against a first install. Each timed run happens as
// the account (a throwaway one under root) in a child process; the time is
// taken inside it, so the fork and the reset between runs are not counted.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "core/extension/catalog.h"
#include "core/extension/package_testing.h"
#include "core/json/json.h"
#include "core/testsupport/https_server.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/ext_install/installer.h"
#include "daemon/internal/ext_install/support_testing.h"
#include "daemon/internal/testsupport/accounts.h"

namespace ext = vormel::extension;
namespace inst = vormel::ext_install;
namespace ts = vormel::testsupport;

namespace {

ext::testing::PackageOptions Package(const std::string& version, std::mt19937_64& rng) {
  ext::testing::PackageOptions o;
  o.name = "hello";
  o.version = version;
  const std::string blob = inst::testing::RandomBytes(4 * 1024 * 1024, rng);
  o.files = {{"bin/s", "#!/bin/sh\n", 0755}, {"hooks/install", "#!/bin/true\n", 0755}, {"share/blob", blob, 0644}};
  o.manifest = R"({"api":1,"name":"hello","version":")" + version +
               R"(","min_vormel":"0.4.0","target":"darwin","files":[],)"
               R"("hooks":{"install":{"file":"hooks/install","run":"exec"}},"min_vormeld":"0.4.0",)"
               R"("box":{"files":["bin/s","share/blob"]}})";
  return o;
}

struct Bench {
  ext::testing::PackageMaker maker;
  ts::HttpsServer server;
  ts::TempDir base;  // made 0755: the account's home and the CA copy live here
  std::optional<ts::TestAccount> acct;
  std::optional<ts::AccountLease> lease;
  std::string home;
  ext::Catalog catalog;
  ext::Input older;  // 1.0.0, kept in memory; the catalog serves 1.1.0
  inst::Installer installer;
  std::string why;
};

Bench& Setup() {
  // Owned by a static, so the account's lease and every folder go at exit.
  static std::unique_ptr<Bench> b = [] {
    auto b = std::make_unique<Bench>();
    if (!b->server.ok() || !b->maker.ok()) {
      b->why = "needs golang-go, openssl, zip and minisign";
      return b;
    }
    ::chmod(b->base.path().c_str(), 0755);
    b->home = b->base.Join("home");
    ::mkdir(b->home.c_str(), 0700);
    if (::geteuid() == 0) {
      // Extension code never runs as root: the runs are a throwaway account's.
      auto a = ts::EnsureTestAccount("vmtest-extbench");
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
      ::chown(b->home.c_str(), a->uid, a->gid);
    }
    ::mkdir((b->home + "/.vormel").c_str(), 0700);
    if (b->acct) ::chown((b->home + "/.vormel").c_str(), b->acct->uid, b->acct->gid);
    const std::string ca = b->base.Join("ca.pem");
    ts::WriteText(ca, ts::ReadText(b->server.ca_file()));
    ::chmod(ca.c_str(), 0644);

    std::mt19937_64 rng(7);
    b->older = inst::testing::AsBoxEntry(b->maker.Make(Package("1.0.0", rng)));
    ext::Input in = inst::testing::AsBoxEntry(b->maker.Make(Package("1.1.0", rng)));
    b->server.Put(in.entry.zip, in.zip);
    b->server.Put(in.entry.sums, in.sums);
    b->server.Put(in.entry.sig, in.sig);
    b->server.Put("extensions/production.json", R"({"channel":"production","updated":"today","extensions":[)" +
                                                    *vormel::json::Marshal(in.entry) + "]}");
    b->catalog.base = b->server.base() + "/files";
    b->catalog.ca_file = ca;
    b->catalog.max_blob = 64 * 1024 * 1024;

    inst::Installer& i = b->installer;
    i.roots.names = vormel::channel::For("production");
    i.roots.machine_root = b->base.Join("machine");
    i.catalog = &b->catalog;
    i.version = inst::testing::kVormeldVersion;
    i.reserved = {"extension", "help"};
    i.environment = {"HOME=" + b->home, "PATH=/usr/bin:/bin"};
    i.trust_for = inst::testing::TrustOnly(b->maker.TrustSet());
    i.out = nullptr;
    i.err = nullptr;
    return b;
  }();
  return *b;
}

inst::InstallRequest Request(const Bench& b) {
  inst::InstallRequest q;
  q.name = "hello";
  q.account = {b.acct ? static_cast<std::int64_t>(b.acct->uid) : static_cast<std::int64_t>(::geteuid()),
               b.acct ? b.acct->name : "bench", b.home};
  q.scope = "account";
  return q;
}

// Runs fn as the account; fn gives the nanoseconds it timed, or an error
// text.
std::string AsAccount(const Bench& b, const std::function<std::string()>& fn) {
  return b.acct ? ts::RunAs(*b.acct, fn) : fn();
}

using Clock = std::chrono::steady_clock;

std::string Nanos(Clock::time_point start) {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
}

void Report(benchmark::State& state, const std::string& got) {
  if (got.empty() || got.find_first_not_of("0123456789") != std::string::npos) {
    state.SkipWithError(got.c_str());
    return;
  }
  state.SetIterationTime(static_cast<double>(std::stoll(got)) / 1e9);
}

void Reset(const Bench& b) {
  std::error_code ec;
  std::filesystem::remove_all(b.home + "/.vormel/extensions", ec);
}

// Install (or update, when older is given) from the catalog as the account.
std::string TimedInstall(const Bench& b, const ext::Input* older) {
  const inst::InstallRequest q = Request(b);
  if (::mkdir((b.home + "/.vormel/extensions").c_str(), 0700) != 0) return "mkdir failed";
  if (older != nullptr) {
    auto p = b.installer.PrepareInput(vormel::context::Background(), q, *older);
    if (!p) return p.error().Text();
    if (auto in = b.installer.InstallAccount(vormel::context::Background(), q, *p); !in) return in.error().Text();
  }
  const auto start = Clock::now();
  auto p = b.installer.Prepare(vormel::context::Background(), q);
  if (!p) return p.error().Text();
  auto in = b.installer.InstallAccount(vormel::context::Background(), q, *p);
  if (!in) return in.error().Text();
  std::string t = Nanos(start);
  if (in->version != "1.1.0") return "installed " + in->version;
  return t;
}

void BM_DownloadVerifyPlaceCheck(benchmark::State& state) {
  Bench& b = Setup();
  if (!b.why.empty()) return state.SkipWithError(b.why.c_str());
  const ext::Trust trust = b.maker.TrustSet();
  for (auto _ : state) {
    Reset(b);
    Report(state, AsAccount(b, [&]() -> std::string {
             const inst::InstallRequest q = Request(b);
             const ext::Registry reg = b.installer.roots.RegistryFor(q.scope, q.account);
             if (::mkdir(reg.root.c_str(), 0700) != 0) return "mkdir failed";
             const auto start = Clock::now();
             auto list = b.catalog.FetchList(vormel::context::Background(), "production");
             if (!list) return list.error().Text();
             auto input = b.catalog.Download(vormel::context::Background(), *list->Find("hello"));
             if (!input) return input.error().Text();
             auto v = ext::Verify(trust, *input);
             if (!v) return v.error().Text();
             auto placed = reg.Place(*v, v->Receipt("account", "", vormel::gotime::Time{1767225600, 0, 0}));
             if (!placed) return placed.error().Text();
             auto checked = placed->Check(trust);
             if (!checked) return checked.error().Text();
             return Nanos(start);
           }));
  }
  Reset(b);
}

void BM_InstallAccount(benchmark::State& state) {
  Bench& b = Setup();
  if (!b.why.empty()) return state.SkipWithError(b.why.c_str());
  for (auto _ : state) {
    Reset(b);
    Report(state, AsAccount(b, [&] { return TimedInstall(b, nullptr); }));
  }
  Reset(b);
}

void BM_UpdateAccount(benchmark::State& state) {
  Bench& b = Setup();
  if (!b.why.empty()) return state.SkipWithError(b.why.c_str());
  for (auto _ : state) {
    Reset(b);
    Report(state, AsAccount(b, [&] { return TimedInstall(b, &b.older); }));
  }
  Reset(b);
}

}  // namespace

// The peer first: the first run pays the server's and the TLS warm-up.
BENCHMARK(BM_DownloadVerifyPlaceCheck)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_InstallAccount)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_UpdateAccount)->Unit(benchmark::kMillisecond)->UseManualTime();
