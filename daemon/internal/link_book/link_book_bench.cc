// The link book against its floors, in one run:
//   - an insert into a full book (20000 entries, so every insert evicts)
//     against an insert into a book below its cap;
//   - List of 20000 entries against a plain copy and sort of the same links;
//   - SaveIfDirty of 20000 entries against an atomic write of the same bytes
//     (one link changed before each save: the same one, or any).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "core/testsupport/bench_ratio.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/link_book/link_book.h"

namespace vormel::link_book {
namespace {

std::string Addr(int i) { return "alice@0123456789abcdef/s:" + std::to_string(i); }

void Fill(Book& b, int n) {
  for (int i = 0; i < n; i++) b.Message(Addr(i), Addr(i + 1), "text");
}

void InsertInto(benchmark::State& state, int max, int prefill) {
  Book book({.Max = max});
  Fill(book, prefill);
  int i = prefill;
  for (auto _ : state) book.Open("created", Addr(i++), "alice@0123456789abcdef/s:x", "");
}

void BM_InsertBelowCap(benchmark::State& state) { InsertInto(state, 1 << 30, 10000); }
void BM_InsertAtCap(benchmark::State& state) { InsertInto(state, DefaultMax, DefaultMax); }

void BM_List(benchmark::State& state) {
  Book book({});
  Fill(book, DefaultMax);
  for (auto _ : state) benchmark::DoNotOptimize(book.List({}));
}

void BM_CopySort(benchmark::State& state) {
  Book book({});
  Fill(book, DefaultMax);
  // The same links in no order, as the book holds them.
  auto links = book.List({});
  std::shuffle(links.begin(), links.end(), std::mt19937(7));
  for (auto _ : state) {
    auto copy = links;
    std::sort(copy.begin(), copy.end(), [](const protocol::Link& a, const protocol::Link& b) {
      return std::tie(a.at, a.kind, a.from.address, a.to.address, a.grant) <
             std::tie(b.at, b.kind, b.from.address, b.to.address, b.grant);
    });
    benchmark::DoNotOptimize(copy);
  }
}

void BM_SaveIfDirty(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("links.json");
  const auto uid = std::int64_t(::geteuid());
  Book book({.Store = std::make_shared<File>([=]() -> errors::Result<Location> { return Location{path, uid}; })});
  Fill(book, DefaultMax);
  for (auto _ : state) {
    book.Message(Addr(0), Addr(1), "text");
    if (!book.SaveIfDirty()) state.SkipWithError("save failed");
  }
}

// The same with the changed link anywhere in the book rather than the one
// changed last time.
void BM_SaveIfDirtySpread(benchmark::State& state) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("links.json");
  const auto uid = std::int64_t(::geteuid());
  Book book({.Store = std::make_shared<File>([=]() -> errors::Result<Location> { return Location{path, uid}; })});
  Fill(book, DefaultMax);
  std::mt19937 rng(7);
  for (auto _ : state) {
    const int i = int(rng() % DefaultMax);
    book.Message(Addr(i), Addr(i + 1), "text");
    if (!book.SaveIfDirty()) state.SkipWithError("save failed");
  }
}

void BM_AtomicWrite(benchmark::State& state) {
  testsupport::TempDir dir;
  Book book({});
  Fill(book, DefaultMax);
  std::vector<Saved> entries;
  for (auto& l : book.List({})) entries.push_back({.link = l});
  const auto bytes = Encode(entries).value();
  for (auto _ : state) {
    if (!atomic_file::Write(dir.Join("links.json"), bytes, 0600)) state.SkipWithError("write failed");
  }
}

BENCHMARK(BM_InsertBelowCap);
BENCHMARK(BM_InsertAtCap);
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopySort)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveIfDirty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveIfDirtySpread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtomicWrite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vormel::link_book

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  vormel::testsupport::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Ratio("insert at cap / below (bound: 3x)", "BM_InsertAtCap", "BM_InsertBelowCap");
  reporter.Ratio("List / copy and sort (bound: 2x)", "BM_List", "BM_CopySort");
  reporter.Ratio("SaveIfDirty / atomic write (bound: 1.5x)", "BM_SaveIfDirty", "BM_AtomicWrite");
  reporter.Ratio("SaveIfDirty, a link anywhere / atomic write", "BM_SaveIfDirtySpread", "BM_AtomicWrite");
  benchmark::Shutdown();
  return 0;
}
