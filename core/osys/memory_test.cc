/*
 * Tests TrimAfterWork and PreferHugePages. The first swaps TrimMalloc for a counter and drives
 * scopes through sequences of starts and ends, counting the trims. The second maps fresh memory
 * and calls PreferHugePages at offsets from a 2 MiB boundary. It then reads the kernel's
 * per-mapping flags from /proc/self/smaps to see which spans were marked, and checks that bytes
 * written beforehand survive.
 */
#include "core/osys/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"

namespace vormel::osys {
namespace {

// Steps of work: +1 one starts, -1 the oldest still running ends.
TEST(TrimAfterWork, TrimsWhenTheLastWorkEnds) {
  struct Case {
    const char* name;
    std::vector<int> steps;
    bool every_time;  // a zero interval: every end trims
    int trims;
  };
  const Case cases[] = {
      {"one alone", {+1, -1}, false, 1},
      {"overlapping", {+1, +1, -1, -1}, false, 1},
      {"one after another", {+1, -1, +1, -1}, false, 2},
      {"a long one spanning short ones", {+1, +1, -1, +1, -1, -1}, false, 1},
      {"overlapping, past the interval", {+1, +1, -1, -1}, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int trims = 0;
    Override<std::function<void()>> counted(TrimMalloc, [&] { ++trims; });
    // TrimAfterWork holds a mutex and cannot be moved, so optional lets each case construct it in
    // place with its own interval.
    std::optional<TrimAfterWork> t;
    if (c.every_time) {
      // With a zero interval every end trims, so two overlapping pieces of work give two trims
      // instead of one.
      t.emplace(std::chrono::steady_clock::duration::zero());
    } else {
      // An hour is long enough that only the count of work in flight reaching zero triggers a
      // trim.
      t.emplace(std::chrono::hours(1));
    }
    std::vector<std::unique_ptr<TrimAfterWork::Scope>> running;
    for (int step : c.steps) {
      if (step > 0) {
        running.push_back(std::make_unique<TrimAfterWork::Scope>(*t));
      } else {
        // Erasing the front destroys the oldest Scope, whose destructor reports the end.
        running.erase(running.begin());
      }
    }
    // For a long one spanning short ones, in flight goes 1, 2, 1, 2, 1, 0; only the last end
    // reaches zero, so one trim.
    EXPECT_EQ(trims, c.trims);
  }
}

// The spans of [lo, hi) the system has marked for huge pages.
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> HugeSpans(std::uintptr_t lo, std::uintptr_t hi) {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> out;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  std::uintptr_t from = 0, to = 0;
  while (std::getline(smaps, line)) {
    std::uintptr_t a = 0, b = 0;
    char dash = 0;
    std::istringstream head(line);
    // A header line of smaps starts with the mapping's hex range, lo-hi; it is kept for the
    // VmFlags line that follows it.
    if (head >> std::hex >> a >> dash >> b && dash == '-') {
      from = a;
      to = b;
      continue;
    }
    if (line.rfind("VmFlags:", 0) != 0 || from >= hi || to <= lo) continue;
    // Padding with spaces matches hg as a whole flag, and offsets relative to lo let the cases
    // compare against fixed spans.
    if ((" " + line + " ").find(" hg ") != std::string::npos) out.emplace_back(from - lo, to - lo);
  }
  return out;
}

// Only the whole 2 MiB spans inside the range are marked, and what the
// range holds stays.
TEST(PreferHugePages, MarksTheWholeSpansInsideAndKeepsTheContents) {
  constexpr std::uintptr_t kSpan = std::uintptr_t(2) << 20;
  struct Case {
    const char* name;
    std::uintptr_t begin;  // from the first 2 MiB boundary of the mapping
    std::uintptr_t bytes;
    std::vector<std::pair<std::uintptr_t, std::uintptr_t>> marked;
  };
  // Marked spans come from rounding the start up and the end down to 2 MiB: begin 100 with three
  // spans gives first = kSpan and end = 3*kSpan.
  const Case cases[] = {
      {"less than a span", 0, kSpan - 1, {}},
      {"a span unaligned", 4096, kSpan, {}},
      {"one span exactly", kSpan, kSpan, {{kSpan, 2 * kSpan}}},
      {"rounded inward at both ends", 100, 3 * kSpan, {{kSpan, 3 * kSpan}}},
      {"nothing", kSpan, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mapping of its own, so that no other memory shares its flags.
    const std::size_t len = 6 * kSpan;
    // Six spans are mapped so that a 2 MiB-aligned base with four spans after it always fits
    // inside the mapping.
    void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED);
    const auto base = (reinterpret_cast<std::uintptr_t>(m) + kSpan - 1) & ~(kSpan - 1);
    auto* bytes = reinterpret_cast<unsigned char*>(base);
    // Faults the pages in with one known byte every 512; the readback applies the same cast, so
    // values past 255 still compare.
    for (std::uintptr_t i = 0; i < 4 * kSpan; i += 512) bytes[i] = static_cast<unsigned char>(i / 512 + 1);
    PreferHugePages(bytes + c.begin, c.bytes);
    auto marked = HugeSpans(base, base + 4 * kSpan);
    // If nothing was marked where marks were expected, a direct madvise tells whether the system
    // supports huge pages at all; if it refuses, the test is skipped rather than failed.
    if (!c.marked.empty() && marked.empty() && ::madvise(bytes, kSpan, MADV_HUGEPAGE) != 0) {
      ::munmap(m, len);
      GTEST_SKIP() << "no huge pages on this system";
    }
    EXPECT_EQ(marked, c.marked);
    bool kept = true;
    for (std::uintptr_t i = 0; i < 4 * kSpan; i += 512)
      kept = kept && bytes[i] == static_cast<unsigned char>(i / 512 + 1);
    EXPECT_TRUE(kept);
    ::munmap(m, len);
  }
}

}  // namespace
}  // namespace vormel::osys
