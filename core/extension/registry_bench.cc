// The check of an installed copy (Check: the kept signature, zip and inner
// files, then every placed file) for copies of 100 KiB in many small files,
// 4 MiB and 64 MiB, against the same work by Debian's tools in the same run
// (sha256sum of the placed files and the kept zip, unzip -p of each kept
// entry into sha256sum), and against the hashing alone (SHA-256 of the kept
// zip, the unpacked entries and the placed files), which bounds any check.
// Also the peak memory a Check adds, in units of the package's size,
// counted exactly from the page tables (and the kernel's rougher VmHWM
// beside it).
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/crypto/crypto.h"
#include "core/extension/package_testing.h"
#include "core/extension/registry.h"
#include "core/testsupport/proc_status.h"

namespace ext = vormel::extension;

namespace {

struct Copy {
  ext::testing::PackageMaker maker;
  ext::Registry reg;
  ext::Installed in;
  ext::Verified v;
  std::vector<std::string> bodies;  // the payload unpacked, for the hashing yardstick
  std::string tools;                // the tools' command line
  std::string error;
};

std::string Random(std::mt19937_64& rng, std::size_t n) {
  std::string body(n, '\0');
  for (std::size_t j = 0; j + 8 <= n; j += 8) {
    std::uint64_t x = rng();
    std::memcpy(body.data() + j, &x, 8);
  }
  return body;
}

// files of size bytes each, incompressible, so the zip is as large as the
// payload.
std::unique_ptr<Copy> Make(int files, std::size_t size) {
  auto c = std::make_unique<Copy>();
  std::mt19937_64 rng(files * 7919 + size);
  ext::testing::PackageOptions o;
  o.files.clear();
  for (int i = 0; i < files; i++) o.files.push_back({"share/f" + std::to_string(i), Random(rng, size), 0644});
  o.files.push_back({"bin/hello", "#!/bin/sh\n", 0755});
  auto v = ext::Verify(c->maker.TrustSet(), c->maker.Make(o));
  if (!v) {
    c->error = v.error().Text();
    return c;
  }
  c->v = *v;
  for (const auto& f : v->files) {
    auto body = v->Body(f);
    if (!body) {
      c->error = body.error().Text();
      return c;
    }
    c->bodies.push_back(std::move(*body));
  }
  c->reg.root = c->maker.dir().Join("extensions");
  c->reg.scope = "account";
  c->reg.uid = ::geteuid();
  auto in = c->reg.Place(*v, v->Receipt("account", "", vormel::gotime::Time{1767225600, 0, 0}));
  if (!in || !c->reg.SetCurrent("hello", "1.0.0")) {
    c->error = in ? "set current failed" : in.error().Text();
    return c;
  }
  c->in = *in;
  const std::string zip = "evidence/hello-1.0.0.zip";
  std::string cmd = "cd " + in->dir + " && sha256sum " + zip;
  for (const auto& f : v->files) cmd += " files/" + f.path;
  cmd += " && for e in SHA256SUMS extension.json";
  for (const auto& f : v->files) cmd += " " + f.path;
  cmd += "; do unzip -p " + zip + " \"$e\" | sha256sum; done";
  c->tools = "( " + cmd + " ) >/dev/null 2>&1";
  return c;
}

// The resident set in KiB, counted page by page (smaps_rollup walks the
// page tables): exact where VmRSS and VmHWM are not.
long ExactRssKiB() {
  std::ifstream f("/proc/self/smaps_rollup");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Rss:")) return std::atol(line.c_str() + 4);
  }
  return 0;
}

Copy& Of(int which) {
  // Owned by statics, so each copy's folder goes at exit.
  static std::unique_ptr<Copy> copies[3];
  if (!copies[which]) {
    copies[which] = which == 0 ? Make(100, 1024) : which == 1 ? Make(4, 1 << 20) : Make(4, 16 * 1024 * 1024 - 4096);
  }
  return *copies[which];
}

void BM_Check(benchmark::State& state) {
  Copy& c = Of(int(state.range(0)));
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  const ext::Trust trust = c.maker.TrustSet();
  for (auto _ : state) {
    auto v = c.in.Check(trust);
    if (!v) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
  const double pkg = double(c.v.evidence.zip.size());
  state.SetBytesProcessed(std::int64_t(double(state.iterations()) * pkg));
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // A first check maps the code it runs; freed heap is handed back; the
    // peak then starts from here. From then on the heap hands nothing back
    // and maps nothing apart, so every page the check touches stays
    // resident: the resident set's rise is its peak, or a little more.
    (void)c.in.Check(trust);
    ::malloc_trim(0);
    ::mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    ::mallopt(M_MMAP_MAX, 0);
    std::ofstream("/proc/self/clear_refs") << "5";
    long added[2] = {-ExactRssKiB(), -vormel::testsupport::StatusKiB("VmRSS:")};
    {
      auto v = c.in.Check(trust);
    }
    added[0] += ExactRssKiB();
    added[1] += vormel::testsupport::StatusKiB("VmHWM:");
    (void)!::write(fds[1], added, sizeof added);
    ::_exit(0);
  }
  ::close(fds[1]);
  long added[2] = {0, 0};
  (void)!::read(fds[0], added, sizeof added);
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  state.counters["peak_x_pkg"] = double(added[0]) * 1024 / pkg;
  // The kernel's own high-water mark, for comparison: it is kept in per-CPU
  // counters read approximately, off by up to some hundred KiB.
  state.counters["hwm_x_pkg"] = double(added[1]) * 1024 / pkg;
}

void BM_DebianTools(benchmark::State& state) {
  Copy& c = Of(int(state.range(0)));
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  for (auto _ : state) {
    if (std::system(c.tools.c_str()) != 0) state.SkipWithError("the tools failed");
  }
  state.SetBytesProcessed(std::int64_t(double(state.iterations()) * double(c.v.evidence.zip.size())));
}

// The hashing any check must do, from memory: the limit.
void BM_HashingAlone(benchmark::State& state) {
  Copy& c = Of(int(state.range(0)));
  if (!c.error.empty()) {
    state.SkipWithError(c.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto d = vormel::crypto::SHA256(c.v.evidence.zip);
    benchmark::DoNotOptimize(d);
    for (const auto& body : c.bodies) {
      for (int twice = 0; twice < 2; twice++) {  // the unpacked entry and the placed file
        auto e = vormel::crypto::SHA256(body);
        benchmark::DoNotOptimize(e);
      }
    }
  }
  state.SetBytesProcessed(std::int64_t(double(state.iterations()) * double(c.v.evidence.zip.size())));
}

}  // namespace

// 0: 100 KiB in 100 small files; 1: 4 MiB; 2: 64 MiB.
BENCHMARK(BM_Check)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DebianTools)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HashingAlone)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
