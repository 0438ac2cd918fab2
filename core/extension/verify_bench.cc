// Package verification of a 64 MiB package against the same work done by
// Debian's tools in the same run (minisign -V of the checksum list,
// sha256sum of the zip, unzip -p of each entry into sha256sum), with the
// peak memory Verify adds over its input, copying it and consuming it; and
// the catalog list's decoding and checks against nlohmann-json's parse of
// the same 5,000 entries (about 1.17 MiB). Prints ours/theirs ratios; below 1.0 is faster.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/extension/entry.h"
#include "core/extension/package_testing.h"
#include "core/extension/verify.h"
#include "core/testsupport/proc_status.h"

namespace ext = vormel::extension;

namespace {

struct Package {
  ext::testing::PackageMaker maker;
  ext::Input in;
  std::string dir;  // the zip, SHA256SUMS.txt, its signature and the key, as files
  std::vector<std::string> entries;
};

Package& Big() {
  // Owned by a static, so the package folder (hundreds of MiB) goes at exit.
  static std::unique_ptr<Package> p = [] {
    auto p = std::make_unique<Package>();
    std::mt19937_64 rng(7);
    ext::testing::PackageOptions o;
    o.files.clear();
    // Incompressible bodies: the zip is about as large as its payload.
    for (int i = 0; i < 4; i++) {
      std::string body(15 * 1024 * 1024 + 512 * 1024, '\0');
      for (std::size_t j = 0; j + 8 <= body.size(); j += 8) {
        std::uint64_t v = rng();
        std::memcpy(body.data() + j, &v, 8);
      }
      o.files.push_back({"share/blob" + std::to_string(i), std::move(body), 0644});
    }
    o.files.push_back({"bin/hello", "#!/bin/sh\n", 0755});
    p->in = p->maker.Make(o);
    p->dir = p->maker.dir().Join("bench");
    ext::testing::Shell("mkdir -p " + p->dir);
    vormel::testsupport::WriteText(p->dir + "/hello-1.0.0.zip", p->in.zip);
    vormel::testsupport::WriteText(p->dir + "/SHA256SUMS.txt", p->in.sums);
    vormel::testsupport::WriteText(p->dir + "/SHA256SUMS.txt.minisig", p->in.sig);
    p->entries = {"SHA256SUMS", "extension.json"};
    for (const auto& f : o.files) p->entries.push_back(f.path);
    return p;
  }();
  return *p;
}

// The peak resident memory work adds, in KiB, measured in a child that
// starts with everything the parent holds resident (so the work may move the
// parent's data: the parent keeps its own).
long AddedPeakKiB(const std::function<void()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Freed heap still resident would hide what the work takes: hand it
    // back, then restart the peak from here.
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = vormel::testsupport::StatusKiB("VmRSS:");
    work();
    long added = vormel::testsupport::StatusKiB("VmHWM:") - before;
    (void)!::write(fds[1], &added, sizeof added);
    ::_exit(0);
  }
  ::close(fds[1]);
  long added = 0;
  (void)!::read(fds[0], &added, sizeof added);
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return added;
}

void BM_Verify64MiB(benchmark::State& state) {
  Package& p = Big();
  if (p.in.zip.empty()) {
    state.SkipWithError("needs zip, sha256sum and minisign");
    return;
  }
  const ext::Trust trust = p.maker.TrustSet();
  for (auto _ : state) {
    auto v = ext::Verify(trust, p.in);
    if (!v) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * p.in.zip.size()));
  // Peak memory Verify adds over its input, in units of the package's size:
  // the copying form (the record owns fresh copies of the three files) and
  // the consuming form (the input's bytes move into the evidence), which an
  // install that has no further use for the download takes.
  const double pkg_kib = double(p.in.zip.size()) / 1024;
  const long copying = AddedPeakKiB([&] { auto v = ext::Verify(trust, p.in); });
  const long consuming = AddedPeakKiB([&] { auto v = ext::Verify(trust, std::move(p.in)); });
  state.counters["added_peak_x_pkg"] = double(copying) / pkg_kib;
  state.counters["peak_with_input_x_pkg"] = (double(copying) + pkg_kib) / pkg_kib;
  state.counters["consuming_peak_with_input_x_pkg"] = (double(consuming) + pkg_kib) / pkg_kib;
}

void BM_DebianTools64MiB(benchmark::State& state) {
  Package& p = Big();
  if (p.in.zip.empty()) {
    state.SkipWithError("needs zip, sha256sum and minisign");
    return;
  }
  std::string cmd = "cd " + p.dir + " && minisign -V -q -p " + p.maker.dir().Join("key.pub") +
                    " -m SHA256SUMS.txt && sha256sum hello-1.0.0.zip";
  for (const auto& e : p.entries) cmd += " && unzip -p hello-1.0.0.zip " + e + " | sha256sum";
  cmd = "( " + cmd + " ) >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("the tools failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * p.in.zip.size()));
}

const std::string& BigCatalog() {
  static const std::string text = [] {
    std::string t = R"({"channel":"production","updated":"2026-12-16T00:00:00Z","extensions":[)";
    for (int i = 0; i < 5000; i++) {
      // Short names and keys: a valid entry takes about 245 bytes at
      // least, so 5,000 of them come to about 1.17 MiB.
      const std::string n = "e" + std::to_string(1000 + i);
      t += std::string(i ? "," : "") + R"({"name":")" + n + R"(","component":"vormel.extensions.)" + n +
           R"(","version":"1.0.0","stamp":"s","min_vormel":"0.4.0","zip":")" + n + R"(.zip","sha256":")" +
           std::string(64, 'a') + R"(","sha256sums":"s","minisig":"g","manifest":"m"})";
    }
    return t + "]}";
  }();
  return text;
}

void BM_CatalogList(benchmark::State& state) {
  const std::string& text = BigCatalog();
  for (auto _ : state) {
    ext::List list;
    if (!vormel::json::Unmarshal(text, list)) state.SkipWithError("decode failed");
    for (const auto& e : list.extensions) {
      if (e.Check()) state.SkipWithError("an entry was refused");
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
  state.counters["entries"] = 5000;
  state.counters["bytes"] = double(text.size());
}

void BM_CatalogListNlohmann(benchmark::State& state) {
  const std::string& text = BigCatalog();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_Verify64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DebianTools64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CatalogList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CatalogListNlohmann)->Unit(benchmark::kMillisecond);
