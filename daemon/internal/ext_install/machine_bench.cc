// The install time of a package for the whole machine against the same
// package for one account, at 4 MiB and 64 MiB: the machine install is the
// account's verification and stage, then root's read of the stage,
// verification, placement and check; the account install is the account's
// verification, placement and check. Root's side runs in a fresh child
// whose peak resident memory is measured from its own start, and is
// reported as a multiple of the package.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "core/extension/package_testing.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/ext_install/installer.h"
#include "daemon/internal/ext_install/support_testing.h"
#include "daemon/internal/ext_registry/ext_registry.h"
#include "daemon/internal/root_secure/root_secure.h"
#include "daemon/internal/testsupport/accounts.h"

namespace ext = vormel::extension;
namespace inst = vormel::ext_install;
namespace ts = vormel::testsupport;

namespace {

// Just under the stage's cap for the larger package.
std::size_t BlobSize(int mib) { return std::size_t(mib) * 1024 * 1024 - 64 * 1024; }

// Builds one package: a small script plus blob parts that together come to blob_size bytes, drawn
// from a generator that starts from the fixed seed 11.
ext::testing::PackageOptions Package(std::size_t blob_size) {
  std::mt19937_64 rng(11);
  ext::testing::PackageOptions o;
  o.name = "hello";
  o.version = "1.0.0";
  o.files = {{"bin/s", "#!/bin/sh\n", 0755}};
  // listed collects each file's path as a quoted JSON string, comma-separated, to fill the
  // manifest's box files list below.
  std::string listed = R"("bin/s")";
  // Incompressible parts of at most 16 MiB, the most one zip entry may hold.
  for (int part = 0; blob_size > 0; part++) {
    // Each part takes what is left, up to 16 MiB. The 64 MiB package's 67043328 bytes become three
    // parts of 16777216 and a last one of 16711680 (blob0 to blob3). The 4 MiB package's 4128768
    // bytes fit in blob0 alone.
    const std::size_t n = std::min<std::size_t>(blob_size, std::size_t(16) << 20);
    std::string blob = inst::testing::RandomBytes(n, rng);
    const std::string name = "share/blob" + std::to_string(part);
    o.files.push_back({name, std::move(blob), 0644});
    listed += ",\"" + name + "\"";
    blob_size -= n;
  }
  // The manifest's box files list names the script and every blob part, while its top-level files
  // array stays empty.
  o.manifest = R"({"api":1,"name":"hello","version":"1.0.0","min_vormel":"0.4.0","target":"darwin","files":[],)"
               R"("min_vormeld":"0.4.0","box":{"files":[)" +
               listed + "]}}";
  return o;
}

// State shared by both benchmarks and built once by Setup. When why is set it holds the reason to
// skip, and the fields after it may never have been filled.
struct Bench {
  ext::testing::PackageMaker maker;
  std::string base;  // root-owned, root-secure: the machine registry lives here
  std::optional<ts::TestAccount> acct;
  std::optional<ts::AccountLease> lease;
  std::string home, tmp;
  std::map<int, ext::Input> packages;  // by MiB
  inst::Installer installer;
  std::string why;
  // Removes the whole base, the account's home under it included, when the static Bench is
  // destroyed at process exit.
  ~Bench() {
    if (!base.empty()) std::filesystem::remove_all(base);
  }
};

Bench& Setup() {
  // A function-local static, so it is built on the first call only. Each early return leaves why
  // set, so every benchmark skips with that text instead of running on a partial setup.
  static std::unique_ptr<Bench> b = [] {
    auto b = std::make_unique<Bench>();
    if (::geteuid() != 0) {
      b->why = "needs root: the machine side runs as root";
      return b;
    }
    if (!b->maker.ok()) {
      b->why = "needs zip, sha256sum and minisign";
      return b;
    }
    // Tries each parent in turn and keeps the first folder where a 0644 probe file made by root
    // passes IsRootSecure. A parent whose mkdtemp fails is skipped, and a folder that fails the
    // probe is removed.
    for (const char* parent : {"/run", "/var/lib", "/var/cache", "/opt"}) {
      std::string tmpl = std::string(parent) + "/vormel-machine-bench-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) continue;
      ::chmod(tmpl.c_str(), 0755);
      const std::string probe = tmpl + "/probe";
      ts::WriteText(probe, "");
      ::chmod(probe.c_str(), 0644);
      const bool ok = vormel::root_secure::IsRootSecure(probe).has_value();
      ::unlink(probe.c_str());
      if (ok) {
        b->base = tmpl;
        break;
      }
      std::filesystem::remove_all(tmpl);
    }
    if (b->base.empty()) {
      b->why = "no root-secure folder for the machine registry";
      return b;
    }
    // Not the account benchmark's: both run in one process, which holds
    // that lease for its whole run.
    auto a = ts::EnsureTestAccount("vmtest-extmach");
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
    // The lease is kept in Bench, so the account stays held until the process ends.
    b->lease = std::move(*l);
    // The account's home, its .vormel folder and its tmp all lie under the base, each made 0700
    // and chowned to the account, so the account stages into a folder it owns.
    b->home = b->base + "/home";
    b->tmp = b->home + "/tmp";
    for (const auto& d : {b->home, b->home + "/.vormel", b->tmp}) {
      ::mkdir(d.c_str(), 0700);
      ::chown(d.c_str(), a->uid, a->gid);
    }
    ::mkdir((b->base + "/LaunchAgents").c_str(), 0755);
    // Both packages are zipped and signed once, up front, so no timed iteration pays for making
    // them.
    for (int mib : {4, 64}) {
      b->packages[mib] = inst::testing::AsBoxEntry(b->maker.Make(Package(BlobSize(mib))));
    }
    // The machine registry, its allow list and its agent folder all live under the base. out and
    // err are null, so nothing is printed during the timed runs and Desktops writes no warning.
    inst::Installer& i = b->installer;
    i.roots.names = vormel::channel::For("production");
    i.roots.machine_root = b->base + "/extensions";
    i.roots.secure = vormel::ext_registry::RequireRootSecureFile;
    i.roots.allow_path = b->base + "/extensions-allow";
    i.machine_agents_dir = b->base + "/LaunchAgents";
    i.version = inst::testing::kVormeldVersion;
    i.reserved = {"extension", "help"};
    // Trust is limited to the set the package maker signs with.
    i.trust_for = inst::testing::TrustOnly(b->maker.TrustSet());
    i.out = nullptr;
    i.err = nullptr;
    return b;
  }();
  return *b;
}

// A request for the test account: its uid, its name and its home under the base. The scope is
// whatever text is passed in, "account" or "machine" in these benchmarks.
inst::InstallRequest Request(const Bench& b, const char* scope) {
  inst::InstallRequest q;
  q.name = "hello";
  q.account = {static_cast<std::int64_t>(b.acct->uid), b.acct->name, b.home};
  q.scope = scope;
  return q;
}

using Clock = std::chrono::steady_clock;

// Nanoseconds on the steady clock, as an integer so the figure can travel back as text from RunAs
// and from the child.
std::int64_t Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

// A "VmRSS:" or "VmHWM:" figure of this process, in bytes.
std::int64_t Status(const std::string& key) {
  // Parses a line such as "VmHWM:   123456 kB". stoll skips the spaces after the key and stops at
  // " kB", so 123456 becomes 126418944 bytes. The result is -1 when no line has the key.
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(key)) return std::stoll(line.substr(key.size())) * 1024;
  }
  return -1;
}

// Runs fn in a forked child as root; fn's text comes back through a pipe.
std::string InChild(const std::function<std::string()>& fn) {
  // A failure before the fork comes back as text that Numbers rejects, so the caller skips the
  // benchmark rather than timing it.
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(p[0]);
    // The child leaves with _exit, so the static Bench's destructor never runs there and the base
    // the parent still uses is not removed. The parent sees end of file once the child's write end
    // closes.
    const std::string out = fn();
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  // Reads until end of file, then reaps the child. Its exit status is not looked at: the text
  // alone tells success.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// Empties both registries before each iteration, so every install is a first install. The machine
// root is removed whole, and the account's extensions folder is recreated 0700 and owned by the
// account.
void Reset(const Bench& b) {
  std::error_code ec;
  std::filesystem::remove_all(b.installer.roots.machine_root, ec);
  std::filesystem::remove_all(b.home + "/.vormel/extensions", ec);
  ::mkdir((b.home + "/.vormel/extensions").c_str(), 0700);
  ::chown((b.home + "/.vormel/extensions").c_str(), b.acct->uid, b.acct->gid);
}

// True only for a non-empty run of digits and spaces, which tells a timing reply from an error
// text. "1200 3400" passes; "the staged package is refused: ..." does not.
bool Numbers(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789 ") == std::string::npos; }

void BM_MachineInstall(benchmark::State& state) {
  Bench& b = Setup();
  if (!b.why.empty()) return state.SkipWithError(b.why.c_str());
  const int mib = static_cast<int>(state.range(0));
  const ext::Input& in = b.packages.at(mib);
  // The size the peak is divided by: zip, sums and signature together, without the entry.
  const std::size_t size = in.zip.size() + in.sums.size() + in.sig.size();
  // The largest ratio seen over all iterations is the one reported.
  double peak_ratio = 0;
  for (auto _ : state) {
    Reset(b);
    // The account verifies and stages: "<nanos> <stage>".
    const std::string staged = ts::RunAs(*b.acct, [&]() -> std::string {
      ::setenv("TMPDIR", b.tmp.c_str(), 1);
      // Stage makes its folder under TMPDIR, set just above to the account's own tmp inside the
      // base.
      const auto start = Clock::now();
      auto p = b.installer.PrepareInput(vormel::context::Background(), Request(b, "account"), in);
      if (!p) return p.error().Text();
      auto dir = inst::Stage(p->input);
      if (!dir) return dir.error().Text();
      // Stage keeps its folder on success. It is removed after root has read it.
      return std::to_string(Since(start)) + " " + *dir;
    });
    const auto space = staged.find(' ');
    // Only the part before the first space must be digits, since the stage path after it holds
    // slashes and letters.
    if (space == std::string::npos || !Numbers(staged.substr(0, space))) return state.SkipWithError(staged.c_str());
    const std::string stage = staged.substr(space + 1);
    // Root's side in a fresh child: "<nanos> <peak bytes>".
    const std::string root = InChild([&]() -> std::string {
      // On Linux, writing 5 to clear_refs resets this process's VmHWM to its current VmRSS. The
      // peak then counts only what root's side adds on top of the memory the child inherited.
      std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts here
      const std::int64_t before = Status("VmRSS:");
      const auto start = Clock::now();
      auto got = b.installer.InstallMachine(vormel::context::Background(), Request(b, "machine"), stage);
      if (!got) return got.error().Text();
      const std::int64_t t = Since(start);
      // Peak growth is VmHWM after the install minus VmRSS before it. For the 4 MiB package, a
      // growth of 8 MiB would give a ratio of about 2.
      return std::to_string(t) + " " + std::to_string(Status("VmHWM:") - before);
    });
    // The account's stage is removed here, as root, whether or not the install succeeded.
    std::filesystem::remove_all(stage);
    const auto sp = root.find(' ');
    // The whole reply is tested, since both of its fields are digits.
    if (sp == std::string::npos || !Numbers(root)) return state.SkipWithError(root.c_str());
    // The iteration time is the account's part plus root's part. The fork, Reset and the stage's
    // removal stay outside it, which UseManualTime allows.
    state.SetIterationTime(static_cast<double>(std::stoll(staged.substr(0, space)) + std::stoll(root.substr(0, sp))) /
                           1e9);
    peak_ratio = std::max(peak_ratio, static_cast<double>(std::stoll(root.substr(sp + 1))) / size);
  }
  state.counters["root_peak_x_package"] = peak_ratio;
  Reset(b);
}

// Times the account's own install from preparation to the placed and checked copy, with no stage,
// no fork and no memory figure.
void BM_AccountInstall(benchmark::State& state) {
  Bench& b = Setup();
  if (!b.why.empty()) return state.SkipWithError(b.why.c_str());
  const ext::Input& in = b.packages.at(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Reset(b);
    const std::string got = ts::RunAs(*b.acct, [&]() -> std::string {
      const auto start = Clock::now();
      const inst::InstallRequest q = Request(b, "account");
      auto p = b.installer.PrepareInput(vormel::context::Background(), q, in);
      if (!p) return p.error().Text();
      auto placed = b.installer.InstallAccount(vormel::context::Background(), q, *p);
      if (!placed) return placed.error().Text();
      return std::to_string(Since(start));
    });
    if (!Numbers(got)) return state.SkipWithError(got.c_str());
    state.SetIterationTime(static_cast<double>(std::stoll(got)) / 1e9);
  }
  Reset(b);
}

}  // namespace

// Arg is the package size in MiB and picks the prebuilt package. UseManualTime reports the time
// each iteration set, here in milliseconds.
BENCHMARK(BM_AccountInstall)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_MachineInstall)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond)->UseManualTime();
