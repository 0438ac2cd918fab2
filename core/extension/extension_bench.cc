// The manifest reader, the routing table and the signature check, each
// against its peer or yardstick in one run. The manifest reader against nlohmann-json's parse of the same bytes (a
// 100 KiB manifest with 16 actions and 200 commands, and 32 levels of
// nesting), and a signature check of a 64 MiB file, read from disk, against
// the minisign tool's own -V of it. Prints ours/theirs ratios; below 1.0 is
// faster.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/extension/manifest.h"
#include "core/extension/routing.h"
#include "core/extension/trust.h"
#include "core/testsupport/bench_ratio.h"

namespace ext = vormel::extension;

namespace {

// Built once on first use and kept for the whole process, so the parse benchmarks time only
// parsing and not string building. Items in each list are joined with a comma before every item
// except the first.
const std::string& BigManifest() {
  static const std::string text = [] {
    std::string files = R"("bin/tool")";
    std::string box_files = R"("svc.plist","bin/svc")";
    std::string actions;
    for (int i = 0; i < 16; i++) {
      actions +=
          std::string(i ? "," : "") + R"({"name":"act)" + std::to_string(i) +
          R"(","file":"bin/svc","run":"exec","role":"owner","help":"Runs the action once and reports its result on standard output."})";
    }
    std::string cmds;
    for (int i = 0; i < 200; i++) {
      cmds +=
          std::string(i ? "," : "") + R"({"path":["group)" + std::to_string(i) +
          R"(","run"],"summary":"Command number )" + std::to_string(i) +
          R"( of the bench manifest","help":"Long help text for this command.\nIt spans lines\tand tabs, and is here to make the manifest big.\nMore help text follows, line after line, about flags and arguments.",)"
          R"("args":[{"name":"target","required":true},{"name":"more","repeat":true}],)"
          R"("flags":[{"name":"count","type":"int","default":3,"help":"how many"},{"name":"quiet","type":"bool","default":false},{"name":"label","type":"string","default":"x"}],)"
          R"("run":["{vormel_bin}","{dir}/bin/tool","--count","{state.last_count}"],"permissions":["log","state.get"]})";
    }
    // The 200 commands sit in the top-level "commands" array and the 16 actions under "box", so
    // one parse exercises both the top-level and the nested record readers.
    return R"({"api":1,"name":"bench","version":"1.0.0","min_vormel":"0.4.0","target":"darwin","install_root":"~/.bench",)"
           R"("files":[)" +
           files + R"(],"permissions":["log","state.get","state.set"],"commands":[)" + cmds +
           R"(],"min_vormeld":"0.4.0","box":{"files":[)" + box_files +
           R"(],"launch_agents":["svc.plist"],"service":{"socket":"~/.bench/sock","label":"dev.bench","team":"ABCDE12345"},"actions":[)" +
           actions + R"(]}})";
  }();
  return text;
}

const std::string& DeepManifest() {
  static const std::string text = [] {
    // Thirty-one opening brackets, an empty array, then thirty-one closing ones: 32 arrays nested
    // under member "x", all balanced.
    std::string open(31, '['), close(31, ']');
    return R"({"name":"deep","x":)" + open + "[]" + close + "}";
  }();
  return text;
}

void OursBig(benchmark::State& state) {
  for (auto _ : state) {
    auto m = ext::Parse(BigManifest());
    // A failed parse marks the run as errored, so its ratio is not read as a fast success.
    if (!m) state.SkipWithError(m.error().Text().c_str());
    benchmark::DoNotOptimize(m);
  }
  // Bytes per iteration times iterations lets the report show throughput. Both big benchmarks
  // count the same bytes, so their rates compare directly.
  state.SetBytesProcessed(int64_t(state.iterations() * BigManifest().size()));
}
void NlohmannBig(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(BigManifest());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * BigManifest().size()));
}
// Parse reads the nesting, then refuses the unknown member: the reading is
// what is measured.
void OursDeep(benchmark::State& state) {
  for (auto _ : state) {
    auto m = ext::Parse(DeepManifest());
    benchmark::DoNotOptimize(m);
  }
}
void NlohmannDeep(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(DeepManifest());
    benchmark::DoNotOptimize(j);
  }
}

// Runs cmd through the shell with all output discarded. It is true only when the shell could be
// started and exited normally with status 0; a child ended by a signal counts as failure.
bool Shell(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

std::string ReadFile(const std::string& path) {
  // Opened at the end so tellg gives the file size, which sizes the buffer before seeking back to
  // the start for one read.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  std::string out(static_cast<size_t>(f.tellg()), '\0');
  f.seekg(0);
  f.read(out.data(), static_cast<std::streamsize>(out.size()));
  return out;
}

// A 64 MiB file signed (prehashed) by a key made for this run.
struct Signed {
  std::string dir, data, sig, pub;
  bool ok = false;
};
// Set only inside SignedFile's initializer, so main can tell whether the 64 MiB file was made.
// Without it, main would have to call SignedFile, which creates the file, just to delete it when
// the verify benchmarks were filtered out.
bool signed_file_made = false;
const Signed& SignedFile() {
  static const Signed s = [] {
    signed_file_made = true;
    Signed r;
    char tmpl[] = "/tmp/vormel-sigbench-XXXXXX";
    // mkdtemp fills in the trailing XXXXXX in place. On failure r is returned with ok false, which
    // both verify benchmarks report as a skip.
    if (mkdtemp(tmpl) == nullptr) return r;
    r.dir = tmpl;
    r.data = r.dir + "/data";
    r.sig = r.data + ".minisig";
    r.pub = r.dir + "/k.pub";
    {
      std::ofstream f(r.data, std::ios::binary);
      // One 1 MiB block is written 64 times. Its first byte is set to the block's index, 0 to 63,
      // so no two blocks are equal.
      std::string block(1 << 20, 'x');
      for (int i = 0; i < 64; i++) {
        block[0] = static_cast<char>(i);
        f << block;
      }
    }
    // Makes a key pair without a password (-W), then signs the data, leaving data.minisig beside
    // it. If either step fails, ok stays false, and the benchmarks report that as the tool not
    // being installed.
    r.ok = Shell("minisign -G -W -p " + r.pub + " -s " + r.dir + "/k.sec") &&
           Shell("minisign -S -s " + r.dir + "/k.sec -m " + r.data + " -t 'vormel bench 1.0.0'");
    return r;
  }();
  return s;
}

// The key is read and the Trust built once, outside the timed loop. Each iteration opens the data
// and rereads the signature file, as every minisign -V run also does.
void OursVerify64MiB(benchmark::State& state) {
  const auto& s = SignedFile();
  if (!s.ok) {
    state.SkipWithError("minisign is not installed");
    return;
  }
  std::string pub = ReadFile(s.pub);
  // A minisign public key file starts with a comment line; the key itself is the text after the
  // first newline.
  auto key = vormel::extension::minisign::ParsePublicKey(pub.substr(pub.find('\n') + 1));
  ext::Trust trust({*key});
  for (auto _ : state) {
    int fd = ::open(s.data.c_str(), O_RDONLY | O_CLOEXEC);
    auto r = trust.VerifyFile(fd, ReadFile(s.sig));
    ::close(fd);
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
}
// Each iteration starts a shell and a minisign process, so process start-up is part of what this
// side measures.
void MinisignVerify64MiB(benchmark::State& state) {
  const auto& s = SignedFile();
  if (!s.ok) {
    state.SkipWithError("minisign is not installed");
    return;
  }
  for (auto _ : state) {
    if (!Shell("minisign -V -p " + s.pub + " -m " + s.data)) state.SkipWithError("minisign -V failed");
  }
}

BENCHMARK(OursBig);
BENCHMARK(NlohmannBig);
BENCHMARK(OursDeep);
BENCHMARK(NlohmannDeep);
// Real time, not CPU time, because the minisign side works in a child process whose CPU time the
// benchmark thread does not see. Both sides use it so the ratio is fair.
BENCHMARK(OursVerify64MiB)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(MinisignVerify64MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// The routing table of 1,000 box commands across 50 extensions (first words
// shared between extensions, so components and decisions come into play)
// against Parse of the 50 manifests they come from.

const std::vector<std::string>& Manifests() {
  static const std::vector<std::string> m = [] {
    std::vector<std::string> out;
    for (int e = 0; e < 50; e++) {
      std::string cmds;
      for (int c = 0; c < 20; c++) {
        // Every tenth first word is shared by all extensions.
        std::string first =
            c % 10 == 0 ? "shared" + std::to_string(c) : "e" + std::to_string(e) + "c" + std::to_string(c);
        // With c from 0 to 19, only c = 0 and c = 10 give the shared words shared0 and shared10.
        // Each extension therefore has 18 first words of its own.
        cmds += std::string(c ? "," : "") + R"({"path":[")" + first + R"(","run"],"summary":"Command )" +
                std::to_string(c) + R"(","args":[{"name":"target","required":true}],)" +
                R"("flags":[{"name":"count","type":"int","default":3}],"run":["{vormeld_bin}","{dir}/bin/svc"]})";
      }
      out.push_back(R"({"api":1,"name":"ext)" + std::to_string(e) +
                    R"(","version":"1.0.0","min_vormel":"0.4.0","target":"darwin","files":[],"min_vormeld":"0.4.0",)" +
                    R"("box":{"files":["bin/svc"],"commands":[)" + cmds + "]}}");
    }
    return out;
  }();
  return m;
}

// Parses every generated manifest once and keeps its box commands, each extension with a distinct
// time: Unix 1000, 1001 and so on in manifest order. A parse failure aborts, since the table
// benchmark has no valid input without it.
const std::vector<ext::Declared>& DeclaredList() {
  static const std::vector<ext::Declared> d = [] {
    std::vector<ext::Declared> out;
    int i = 0;
    for (const auto& text : Manifests()) {
      auto m = ext::Parse(text);
      if (!m) std::abort();
      out.push_back(ext::Declared(m->name, vormel::gotime::Time::Unix(1000 + i++), m->box->commands));
    }
    return out;
  }();
  return d;
}

void Table(benchmark::State& state) {
  const std::vector<std::string> reserved = {"extension", "holder", "help", "serve"};
  // One decision on the shared first word shared10, naming ext7 and ext0. It is built outside the
  // loop, so only BuildTable is timed.
  std::vector<ext::Decision> decisions = {{{"shared10"}, "ext7", {"ext0"}, vormel::gotime::Time::Unix(5)}};
  for (auto _ : state) {
    auto t = ext::BuildTable(reserved, DeclaredList(), decisions);
    // Fifty extensions with 18 own first words each give 900 routes, and the two shared words add
    // one each: 902 is the count the check expects.
    if (t.first.routes.size() != 50 * 18 + 2) state.SkipWithError("unexpected routes");
    benchmark::DoNotOptimize(t);
  }
}
// The yardstick for Table: parsing the same 50 manifest texts that DeclaredList was built from.
void ParseManifests(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& text : Manifests()) {
      auto m = ext::Parse(text);
      benchmark::DoNotOptimize(m);
    }
  }
}
BENCHMARK(Table);
BENCHMARK(ParseManifests);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Exits with 1 when arguments are left over that the benchmark library did not recognize.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vormel::testsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("manifest size: %zu bytes\n", BigManifest().size());
  reporter.Ratio("parse 100KiB ours/nlohmann", "OursBig", "NlohmannBig");
  reporter.Ratio("depth 32 ours/nlohmann", "OursDeep", "NlohmannDeep");
  reporter.Ratio("table/parse of 50 manifests", "Table", "ParseManifests");
  // Benchmarks registered with UseRealTime are reported under their name plus a /real_time suffix,
  // so the ratio looks them up by those names.
  reporter.Ratio("verify 64MiB ours/minisign", "OursVerify64MiB/real_time", "MinisignVerify64MiB/real_time");
  // Removes the temporary folder only if a verify benchmark made it. Calling SignedFile otherwise
  // would create the 64 MiB file first.
  if (signed_file_made && !SignedFile().dir.empty()) Shell("rm -rf " + SignedFile().dir);
  benchmark::Shutdown();
  return 0;
}
