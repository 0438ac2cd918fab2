// Decoding the release listing: ten pages of 4 MiB, each a JSON array of
// releases in the listing API's full form (authors, assets, long notes),
// decoded into this package's records, against nlohmann-json's parse of the
// same bytes into its document (the best peer here) and a plain scan of
// the bytes (the memory-bandwidth limit), all in one run.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "core/testsupport/bench_ratio.h"
#include "core/update/release.h"

namespace {

using vormel::update::Release;

std::string User(int i) {
  return R"({"login":"builder)" + std::to_string(i) + R"(","id":)" + std::to_string(1000 + i) +
         R"(,"node_id":"MDQ6VXNlcjE=","avatar_url":"https://avatars.example.invalid/u/1?v=4","gravatar_id":"",)"
         R"("url":"https://api.example.invalid/users/builder","html_url":"https://example.invalid/builder",)"
         R"("type":"User","site_admin":false})";
}

std::string Asset(int r, int a) {
  return R"({"url":"https://api.example.invalid/repos/o/n/releases/assets/)" + std::to_string(r * 100 + a) +
         R"(","id":)" + std::to_string(r * 100 + a) + R"(,"name":"vormeld-darwin-arm64-)" + std::to_string(a) +
         R"(.tar.gz","label":null,"uploader":)" + User(a) +
         R"(,"content_type":"application/gzip","state":"uploaded","size":18234567,"download_count":42,)"
         R"("created_at":"2026-12-10T10:00:00Z","updated_at":"2026-12-10T10:05:00Z",)"
         R"("browser_download_url":"https://example.invalid/o/n/releases/download/x.tar.gz"})";
}

// One page of releases, just under the page limit.
std::string Page(int page) {
  std::string out = "[";
  for (int r = 0;; r++) {
    std::string notes;
    for (int l = 0; l < 60; l++) {
      notes += "- fix " + std::to_string(l) + ": the attach path keeps its offset across restarts \\u2014 see #" +
               std::to_string(r * 60 + l) + "\\n";
    }
    std::string item = R"({"url":"https://api.example.invalid/repos/o/n/releases/)" + std::to_string(r) + R"(","id":)" +
                       std::to_string(r) + R"(,"author":)" + User(r) + R"(,"tag_name":"vormeld/v0.4.)" +
                       std::to_string(page * 1000 + r) + (r % 3 == 0 ? ".beta" : "") +
                       R"(.2026.12.10.0a1b2c3d","target_commitish":"main",)" +
                       R"("name":"vormeld 0.4","draft":false,"prerelease":false,)" +
                       R"("created_at":"2026-12-10T09:00:00Z","published_at":"2026-12-10T10:00:00Z","assets":[)";
    for (int a = 0; a < 12; a++) item += (a ? "," : "") + Asset(r, a);
    item += R"(],"body":")" + notes + R"("})";
    if (out.size() + item.size() + 2 > vormel::update::kMaxListingPageBytes) break;
    out += (r ? "," : "") + item;
  }
  return out + "]";
}

const std::vector<std::string>& Pages() {
  static const std::vector<std::string> pages = [] {
    std::vector<std::string> p;
    for (int i = 0; i < vormel::update::kMaxListingPages; i++) p.push_back(Page(i));
    return p;
  }();
  return pages;
}

std::int64_t Bytes() {
  std::int64_t n = 0;
  for (const auto& p : Pages()) n += std::int64_t(p.size());
  return n;
}

void OursDecode(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Release> out;
    for (const auto& p : Pages()) {
      if (!vormel::update::internal::DecodeReleasePage(p, "vormeld", "production", out)) state.SkipWithError("decode");
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * Bytes());
}

void NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& p : Pages()) {
      auto j = nlohmann::json::parse(p);
      benchmark::DoNotOptimize(j);
    }
  }
  state.SetBytesProcessed(state.iterations() * Bytes());
}

void ByteScan(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t quotes = 0;
    for (const auto& p : Pages()) quotes += std::size_t(std::count(p.begin(), p.end(), '"'));
    benchmark::DoNotOptimize(quotes);
  }
  state.SetBytesProcessed(state.iterations() * Bytes());
}

BENCHMARK(OursDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(NlohmannParse)->Unit(benchmark::kMillisecond);
BENCHMARK(ByteScan)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<Release> check;
  for (const auto& p : Pages()) {
    if (!vormel::update::internal::DecodeReleasePage(p, "vormeld", "production", check)) return 1;
  }
  std::printf("listing: %d pages, %lld bytes, %zu production releases\n", int(Pages().size()),
              static_cast<long long>(Bytes()), check.size());
  vormel::testsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("listing decode ours/nlohmann", "OursDecode", "NlohmannParse");
  reporter.Ratio("listing decode ours/byte scan", "OursDecode", "ByteScan");
  benchmark::Shutdown();
  return 0;
}
