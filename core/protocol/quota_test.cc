/*
 * Table tests of the quota checks: each case copies a known-good row, applies one edit and expects
 * either success or the exact refusal text, which must also wrap ErrInvalidHarnessQuota. A second
 * test covers the request's optional kind, the response's 32-row limit and its per-row checks.
 */
#include "core/protocol/quota.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace vormel::protocol {
namespace {

HarnessQuota GoodRow() {
  HarnessQuota q;
  q.kind = "claude-code";
  q.auth = "signed_in";
  q.state = "ok";
  // One window with kind five_hour, name 5h and 42.5 percent; the percent cases edit windows[0],
  // and the window errors quote its name.
  q.windows = {{"five_hour", "5h", 42.5}};
  return q;
}

TEST(HarnessQuota, Validate) {
  // The text every wrapped refusal starts with: the sentinel's message followed by a colon and a
  // space.
  const std::string p = "protocol: invalid harness quota: ";
  struct C {
    std::string name;
    std::function<void(HarnessQuota&)> edit;
    std::string want;
  };
  const C cases[] = {
      {"good", [](HarnessQuota&) {}, ""},
      {"kind", [](HarnessQuota& q) { q.kind = "Claude"; }, p + "kind \"Claude\""},
      {"kind long", [](HarnessQuota& q) { q.kind.assign(33, 'a'); }, p + "kind \"" + std::string(33, 'a') + "\""},
      {"transport", [](HarnessQuota& q) { q.transport = "ssh"; }, p + "transport \"ssh\""},
      {"auth", [](HarnessQuota& q) { q.auth = "ok"; }, p + "auth \"ok\""},
      {"state unknown", [](HarnessQuota& q) { q.state = "unknown"; }, p + "state \"unknown\""},
      {"source", [](HarnessQuota& q) { q.source = "web"; }, p + "source \"web\""},
      {"16 windows", [](HarnessQuota& q) { q.windows.resize(16); }, ""},
      {"17 windows", [](HarnessQuota& q) { q.windows.resize(17); }, p + "claude-code has 17 windows, exceeds 16"},
      {"negative", [](HarnessQuota& q) { q.windows[0].percent = -0.5; },
       p + "claude-code window \"5h\" percent -0.5 is below 0"},
      {"over 100 passes", [](HarnessQuota& q) { q.windows[0].percent = 130; }, ""},
      {"nan", [](HarnessQuota& q) { q.windows[0].percent = std::nan(""); },
       p + "claude-code window \"5h\" percent NaN is not a finite number"},
      {"infinite", [](HarnessQuota& q) { q.windows[0].percent = std::numeric_limits<double>::infinity(); },
       p + "claude-code window \"5h\" percent +Inf is not a finite number"},
  };
  for (const auto& c : cases) {
    HarnessQuota q = GoodRow();
    c.edit(q);
    auto st = q.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Text();
    } else {
      // ASSERT ends the whole test, not just this case, because a passing status has no error to
      // read below.
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Text(), c.want) << c.name;
      EXPECT_TRUE(errors::Is(st.error(), ErrInvalidHarnessQuota));
    }
  }
}

TEST(HarnessQuota, RequestAndResponse) {
  EXPECT_TRUE(HarnessQuotaRequest{}.Validate());
  EXPECT_TRUE((HarnessQuotaRequest{false, "claude-code"}.Validate()));
  auto st = HarnessQuotaRequest{true, "Claude"}.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "protocol: invalid harness quota: kind \"Claude\"");

  HarnessQuotaResponse r;
  r.harnesses.assign(32, GoodRow());
  EXPECT_TRUE(r.Validate());
  // Breaking only the last of 32 rows shows that the response walks every row, not just the first.
  r.harnesses[31].auth = "";
  st = r.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "protocol: invalid harness quota: auth \"\"");
  // 33 rows fail on the count before any row is looked at, so it does not matter that every row is
  // valid.
  r.harnesses.assign(33, GoodRow());
  st = r.Validate();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "protocol: invalid harness quota: 33 harnesses exceeds 32");
}

}  // namespace
}  // namespace vormel::protocol
