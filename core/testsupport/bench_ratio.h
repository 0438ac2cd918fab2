// Benchmarks that compare ours with a peer in one run: a console reporter that
// also keeps each run's time, so main can print ours/theirs ratios after.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace vormel::testsupport {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Aggregates of repetitions keep their own names ("..._median").
      if (!r.error_occurred && (r.run_type == Run::RT_Iteration || r.aggregate_unit == benchmark::kTime)) {
        times[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Prints "ratio <what> = ours/theirs" when both ran.
  void Ratio(const char* what, const std::string& ours, const std::string& theirs) const {
    auto a = times.find(ours), b = times.find(theirs);
    if (a == times.end() || b == times.end()) return;
    std::printf("ratio %-30s = %.3f\n", what, a->second / b->second);
  }
};

}  // namespace vormel::testsupport
