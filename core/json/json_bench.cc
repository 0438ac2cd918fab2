// Compares this codec with nlohmann-json on a control frame and a ~4 KiB
// record, decoding into and encoding from the same structs, and prints the
// time ratios (ours / nlohmann; below 1.0 means this codec is faster).
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/json/json.h"

namespace vj = vormel::json;

namespace {

struct Frame {
  std::string verb;
  uint64_t id = 0;
  vj::Raw payload;
  VORMEL_JSON(Frame, "bench.Frame", vj::F(&S::verb, "verb"), vj::F(&S::id, "id", vj::OmitEmpty),
              vj::F(&S::payload, "payload", vj::OmitEmpty));
};

struct NFrame {
  std::string verb;
  uint64_t id = 0;
  nlohmann::json payload;
};

struct Row {
  std::string sid;
  std::string name;
  int64_t created_at = 0;
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool alive = false;
  double load = 0;
  std::vector<std::string> argv;
  VORMEL_JSON(Row, "bench.Row", vj::F(&S::sid, "sid"), vj::F(&S::name, "name", vj::OmitEmpty),
              vj::F(&S::created_at, "created_at"), vj::F(&S::cols, "cols", vj::OmitEmpty),
              vj::F(&S::rows, "rows", vj::OmitEmpty), vj::F(&S::alive, "alive"), vj::F(&S::load, "load", vj::OmitEmpty),
              vj::F(&S::argv, "argv", vj::OmitEmpty));
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Row, sid, name, created_at, cols, rows, alive, load, argv)

struct Listing {
  std::string box;
  std::string version;
  int64_t generated_at = 0;
  std::map<std::string, int64_t> totals;
  std::vector<Row> sessions;
  VORMEL_JSON(Listing, "bench.Listing", vj::F(&S::box, "box"), vj::F(&S::version, "version"),
              vj::F(&S::generated_at, "generated_at"), vj::F(&S::totals, "totals"), vj::F(&S::sessions, "sessions"));
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Listing, box, version, generated_at, totals, sessions)

const std::string kFrame =
    R"({"verb":"session.new","id":7,"payload":{"name":"build","cols":120,"rows":40,"shell":"/bin/zsh",)"
    R"("cwd":"/home/alice/src/project","env":{"TERM":"xterm-256color","LANG":"en_US.UTF-8"},"aqua":false}})";

Listing MakeListing() {
  Listing l;
  l.box = "alice-laptop";
  l.version = "0.4.22";
  l.generated_at = 1765771200;
  l.totals = {{"live", 12}, {"exited", 3}, {"closed", 5}};
  for (int i = 0; i < 22; i++) {
    Row r;
    r.sid = "0123456789abcdef0123456789ab" + std::to_string(1000 + i);
    r.name = "session number " + std::to_string(i);
    r.created_at = 1765771200 - i * 3600;
    r.cols = 120;
    r.rows = 40;
    r.alive = i % 3 != 0;
    r.load = 0.125 * i;
    r.argv = {"/usr/bin/vim", "-p", "src/file" + std::to_string(i) + ".cc"};
    l.sessions.push_back(r);
  }
  return l;
}

const std::string& ListingText() {
  static const std::string text = *vj::Marshal(MakeListing());
  return text;
}

void OursFrameDecode(benchmark::State& state) {
  for (auto _ : state) {
    Frame f;
    if (!vj::Unmarshal(kFrame, f)) state.SkipWithError("decode");
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kFrame.size()));
}

void NlohmannFrameDecode(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(kFrame);
    NFrame f;
    f.verb = j.at("verb").get<std::string>();
    f.id = j.value("id", uint64_t(0));
    if (auto it = j.find("payload"); it != j.end()) f.payload = std::move(*it);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kFrame.size()));
}

void OursFrameEncode(benchmark::State& state) {
  Frame f;
  if (!vj::Unmarshal(kFrame, f)) {
    state.SkipWithError("the frame does not decode");
    return;
  }
  for (auto _ : state) {
    auto out = vj::Marshal(f);
    benchmark::DoNotOptimize(out);
  }
}

void NlohmannFrameEncode(benchmark::State& state) {
  auto j = nlohmann::json::parse(kFrame);
  NFrame f{j["verb"], j["id"], j["payload"]};
  for (auto _ : state) {
    nlohmann::json o;
    o["verb"] = f.verb;
    if (f.id != 0) o["id"] = f.id;
    if (!f.payload.is_null()) o["payload"] = f.payload;
    std::string out = o.dump();
    benchmark::DoNotOptimize(out);
  }
}

void OursRecordDecode(benchmark::State& state) {
  const std::string& text = ListingText();
  for (auto _ : state) {
    Listing l;
    if (!vj::Unmarshal(text, l)) state.SkipWithError("decode");
    benchmark::DoNotOptimize(l);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void NlohmannRecordDecode(benchmark::State& state) {
  const std::string& text = ListingText();
  for (auto _ : state) {
    Listing l = nlohmann::json::parse(text).get<Listing>();
    benchmark::DoNotOptimize(l);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void OursRecordEncode(benchmark::State& state) {
  Listing l = MakeListing();
  for (auto _ : state) {
    auto out = vj::Marshal(l);
    benchmark::DoNotOptimize(out);
  }
}

void NlohmannRecordEncode(benchmark::State& state) {
  Listing l = MakeListing();
  for (auto _ : state) {
    std::string out = nlohmann::json(l).dump();
    benchmark::DoNotOptimize(out);
  }
}

BENCHMARK(OursFrameDecode);
BENCHMARK(NlohmannFrameDecode);
BENCHMARK(OursFrameEncode);
BENCHMARK(NlohmannFrameEncode);
BENCHMARK(OursRecordDecode);
BENCHMARK(NlohmannRecordDecode);
BENCHMARK(OursRecordEncode);
BENCHMARK(NlohmannRecordEncode);

// Console output as usual, plus the times kept for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) times[r.benchmark_name()] = r.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("record size: %zu bytes\n", ListingText().size());
  for (const char* what : {"FrameDecode", "FrameEncode", "RecordDecode", "RecordEncode"}) {
    auto ours = reporter.times.find(std::string("Ours") + what);
    auto theirs = reporter.times.find(std::string("Nlohmann") + what);
    if (ours == reporter.times.end() || theirs == reporter.times.end()) continue;
    std::printf("ratio %-13s ours/nlohmann = %.3f\n", what, ours->second / theirs->second);
  }
  benchmark::Shutdown();
  return 0;
}
