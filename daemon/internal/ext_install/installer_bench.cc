// The install-verify time of a package: Prepare of a 4 MiB and a 64 MiB
// package from the loopback HTTPS catalog against the same download plus
// Verify alone, in one run. The package rules, the option words and the
// conflict answers should cost next to nothing beside them.
#include <unistd.h>

#include <cstring>
#include <memory>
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

namespace ext = vormel::extension;
namespace inst = vormel::ext_install;

namespace {

struct Served {
  ext::testing::PackageMaker maker;
  vormel::testsupport::HttpsServer server;
  vormel::testsupport::TempDir home;
  ext::Catalog catalog;
  inst::Installer installer;
  bool ok = false;
};

// One catalog serving a box package of about 4 MiB ("small") and one of
// about 64 MiB ("big"), incompressible.
Served& Catalog() {
  // Owned by a static, so the served packages' folder goes at exit.
  static std::unique_ptr<Served> s = [] {
    auto s = std::make_unique<Served>();
    if (!s->server.ok() || !s->maker.ok()) return s;
    std::mt19937_64 rng(11);
    std::string list;
    for (const auto& [name, parts] : {std::pair<std::string, int>{"small", 1}, {"big", 4}}) {
      ext::testing::PackageOptions o;
      o.name = name;
      o.files = {{"bin/s", "#!/bin/sh\n", 0755}};
      std::string box = R"("bin/s")";
      for (int i = 0; i < parts; i++) {
        const std::string p = "share/blob" + std::to_string(i);
        o.files.push_back(
            {p, inst::testing::RandomBytes(parts == 1 ? 4 * 1024 * 1024 : 16 * 1024 * 1024 - 4096, rng), 0644});
        box += ",\"" + p + "\"";
      }
      o.manifest = R"({"api":1,"name":")" + name +
                   R"(","version":"1.0.0","min_vormel":"0.4.0","target":"darwin","files":[],)"
                   R"("options":[{"name":"v","type":"bool"}],"min_vormeld":"0.4.0","box":{"files":[)" +
                   box + R"(],"commands":[{"path":[")" + name + R"("],"summary":"s","run":["{dir}/bin/s"]}]}})";
      const ext::Input in = inst::testing::AsBoxEntry(s->maker.Make(o));
      s->server.Put(in.entry.zip, in.zip);
      s->server.Put(in.entry.sums, in.sums);
      s->server.Put(in.entry.sig, in.sig);
      list += (list.empty() ? "" : ",") + *vormel::json::Marshal(in.entry);
    }
    s->server.Put("extensions/production.json",
                  R"({"channel":"production","updated":"today","extensions":[)" + list + "]}");
    s->catalog.base = s->server.base() + "/files";
    s->catalog.ca_file = s->server.ca_file();
    s->catalog.max_blob = 128 * 1024 * 1024;
    inst::Installer& i = s->installer;
    i.roots.names = vormel::channel::For("production");
    i.roots.machine_root = s->home.Join("machine");
    i.catalog = &s->catalog;
    i.version = inst::testing::kVormeldVersion;
    i.reserved = {"extension", "help"};
    i.trust_for = inst::testing::TrustOnly(s->maker.TrustSet());
    s->ok = true;
    return s;
  }();
  return *s;
}

const char* NameOf(int64_t i) { return i == 0 ? "small" : "big"; }

void BM_Prepare(benchmark::State& state) {
  Served& s = Catalog();
  if (!s.ok) return state.SkipWithError("needs golang-go, openssl, zip and minisign");
  inst::InstallRequest q;
  q.name = NameOf(state.range(0));
  q.account = {static_cast<std::int64_t>(::geteuid()), "bench", s.home.path()};
  q.scope = "account";
  q.options = {"-v"};
  for (auto _ : state) {
    auto p = s.installer.Prepare(vormel::context::Background(), q);
    if (!p) return state.SkipWithError(p.error().Text().c_str());
    benchmark::DoNotOptimize(p->verified.files.size());
  }
}

void BM_DownloadVerify(benchmark::State& state) {
  Served& s = Catalog();
  if (!s.ok) return state.SkipWithError("needs golang-go, openssl, zip and minisign");
  const ext::Trust trust = s.maker.TrustSet();
  const std::string name = NameOf(state.range(0));
  for (auto _ : state) {
    auto list = s.catalog.FetchList(vormel::context::Background(), "production");
    if (!list) return state.SkipWithError(list.error().Text().c_str());
    auto in = s.catalog.Download(vormel::context::Background(), *list->Find(name));
    if (!in) return state.SkipWithError(in.error().Text().c_str());
    auto v = ext::Verify(trust, *in);
    if (!v) return state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v->files.size());
  }
}

}  // namespace

// The peer first: the first run pays the server's and the TLS warm-up.
BENCHMARK(BM_DownloadVerify)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Prepare)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
