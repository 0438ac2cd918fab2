/*
 * Tests the access-limit check against a session-limit file written into a temporary policy root.
 * It covers which line applies (own uid, default, built-in), the refusal text, that a zero limit
 * skips counting, that a file with loose permissions falls back to the built-in limit, and that a
 * failed live count refuses. SetUp points the policy channel root at a temp dir and TearDown
 * restores the system one, while Live swaps countLiveSessions for as long as its returned Override
 * lives. The fixture tests skip unless run as root.
 */
#include "daemon/internal/tenant/pty/limit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/policy/policy.h"

namespace vormel::tenant::pty {
namespace {

using testsupport::TempDir;

class Limit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the policy file must be root-owned";
    // The session-limit path is read only after the root is redirected, so file_ names the file
    // inside the temp dir.
    policy::SetChannelRoot(dir_.path());
    file_ = policy::CurrentFiles().session_limit;
  }
  void TearDown() override { policy::SetChannelRoot(paths::CurrentNames().SystemEtc()); }
  // Writes the policy text and then sets its mode; the default 0644 is what the check accepts, and
  // other modes test the fallback.
  void Policy(const std::string& text, mode_t mode = 0644) {
    testsupport::WriteText(file_, text);
    ::chmod(file_.c_str(), mode);
  }
  // Counts `live` sessions and remembers what was left out.
  osys::Override<std::function<errors::Result<int>(std::string_view, std::string_view)>> Live(int live) {
    // The lambda records every call and the exclude argument, so tests can assert whether counting
    // happened at all and what was left out.
    return {countLiveSessions, [this, live](std::string_view, std::string_view ex) -> errors::Result<int> {
              ++counts_;
              excluded_ = std::string(ex);
              return live;
            }};
  }

  TempDir dir_;
  std::string file_;
  int counts_ = 0;
  std::string excluded_;
};

TEST_F(Limit, Cases) {
  struct Case {
    const char* name;
    std::string policy;
    int live;
    int attaches;
    std::string err;  // empty: passes
  };
  const std::string tail =
      "; to change it, as root set '1001 <n>' in " + dir_.Join("session-limit") + " (0 = no limit)";
  // Own line: 2 live plus 1 attach reaches the limit of 3 and refuses, while 2 plus 0 stays below
  // it. Default 1 with 1 live refuses. An empty file uses the built-in 64. A line for uid 1002
  // does not apply to uid 1001, so 5 live passes under the built-in limit.
  const Case cases[] = {
      {"own line, with attaches", "1001 3\n", 2, 1,
       "tenant/pty: live session ceiling reached: 2 live sessions and 1 open harness attaches, limit 3 (uid 1001 "
       "line)" +
           tail},
      {"own line, below", "1001 3\n", 2, 0, ""},
      {"default line", "default 1\n", 1, 0,
       "tenant/pty: live session ceiling reached: 1 live sessions, limit 1 (default line)" + tail},
      {"built-in", "", 64, 0,
       "tenant/pty: live session ceiling reached: 64 live sessions, limit 64 (built-in default)" + tail},
      {"another uid's line", "1002 1\n", 5, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy(c.policy);
    auto live = Live(c.live);
    // Registered again on each pass, replacing the previous case's count.
    SetOpenHarnessStreams("ann", [n = c.attaches] { return n; });
    auto st = refuseAtAccessCount("ann", 1001, "sid-x", ErrLiveSessionCeiling);
    EXPECT_EQ(st ? "" : st.error().Text(), c.err);
    if (!st) {
      EXPECT_TRUE(errors::Is(st.error(), ErrLiveSessionCeiling));
    }
    // The exclude argument reaches the counter whether the check passes or refuses.
    EXPECT_EQ(excluded_, "sid-x");
  }
}

// A count of 1000 would refuse any positive limit, so passing shows 0 means no limit, and counts_
// staying 0 shows the counter is never asked.
TEST_F(Limit, ZeroCountsNothing) {
  auto live = Live(1000);
  for (std::string text : {"1001 0\n", "default 0\n"}) {
    Policy(text);
    EXPECT_TRUE(refuseAtAccessCount("ann", 1001, "", ErrLiveSessionCeiling));
  }
  EXPECT_EQ(counts_, 0);
}

TEST_F(Limit, UntrustedFileFallsBackAndSaysSo) {
  // Mode 0666 makes the file world-writable; the check must fall back to the built-in 64 and say
  // the file was ignored.
  Policy("default 1000\n", 0666);
  auto live = Live(64);
  auto st = refuseAtAccessCount("ann", 1001, "", ErrLiveSessionCeiling);
  ASSERT_FALSE(st);
  const std::string& t = st.error().Text();
  EXPECT_NE(t.find("limit 64 (built-in default)"), std::string::npos) << t;
  EXPECT_NE(t.find("; " + file_ + " ignored: "), std::string::npos) << t;
  EXPECT_TRUE(errors::Is(st.error(), ErrLiveSessionCeiling));
}

TEST_F(Limit, CountFailureRefuses) {
  // The limit of 5 is never reached here: a failed count refuses on its own, with the counter's
  // error wrapped.
  Policy("default 5\n");
  osys::Override<std::function<errors::Result<int>(std::string_view, std::string_view)>> fail(
      countLiveSessions,
      [](std::string_view, std::string_view) -> errors::Result<int> { return errors::Fail(errors::New("boom")); });
  EXPECT_EQ(refuseAtAccessCount("ann", 1001, "", ErrLiveSessionCeiling).error().Text(),
            "tenant/pty: count live sessions: boom");
}

TEST(AccessCount, TextAndCounters) {
  // The attaches part is left out when the count is 0, and a second registration for the same
  // account replaces the first.
  EXPECT_EQ(accessCountText(2, 0), "2 live sessions");
  EXPECT_EQ(accessCountText(2, 1), "2 live sessions and 1 open harness attaches");
  EXPECT_EQ(openHarnessStreams("nobody-registered"), 0);
  SetOpenHarnessStreams("bea", [] { return 4; });
  SetOpenHarnessStreams("bea", [] { return 7; });
  EXPECT_EQ(openHarnessStreams("bea"), 7);
}

}  // namespace
}  // namespace vormel::tenant::pty
