#include "core/osys/memory.h"

#include <memory>
#include <optional>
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
    std::optional<TrimAfterWork> t;
    if (c.every_time) {
      t.emplace(std::chrono::steady_clock::duration::zero());
    } else {
      t.emplace(std::chrono::hours(1));
    }
    std::vector<std::unique_ptr<TrimAfterWork::Scope>> running;
    for (int step : c.steps) {
      if (step > 0) {
        running.push_back(std::make_unique<TrimAfterWork::Scope>(*t));
      } else {
        running.erase(running.begin());
      }
    }
    EXPECT_EQ(trims, c.trims);
  }
}

}  // namespace
}  // namespace vormel::osys
