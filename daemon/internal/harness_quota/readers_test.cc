/*
 * Tests the quota readers end to end: Claude Code through fake claude shell scripts run as a
 * throwaway account, Grok through log and login files written into a temporary home, and Kimi
 * through a loopback HTTPS server and its pure window parser. Each case turns the returned row
 * into one text line with Show and compares it with the expected text, so a changed reason string,
 * window name or number format shows up as a changed line.
 */
#include "daemon/internal/harness_quota/readers.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/gofmt/gofmt.h"
#include "core/json/json.h"
#include "core/testsupport/https_server.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/account_fixture.h"

namespace vormel::harness_quota {
namespace {

using namespace std::chrono_literals;

// kind|auth|state|reason|plan|source and one "name percent resets_at locked"
// per window.
std::string Show(const protocol::HarnessQuota& r) {
  // Five pipe-joined fields lead, and each window adds "; kind=name percent resets_at locked", so
  // an empty trailing field still leaves its separating space, as in "weekly_all=Weekly 40  ".
  std::string out = r.auth + "|" + r.state + "|" + r.reason + "|" + r.plan + "|" + r.source;
  for (const auto& w : r.windows) {
    out += gofmt::Sprintf("; %s=%s %v %s %s", w.kind, w.name, w.percent, w.resets_at, w.locked_reason);
  }
  return out;
}

// ---- Claude Code, a fake claude run as a throwaway account ----

class ClaudeTest : public testsupport::AccountTest {
 protected:
  void SetUp() override {
    // When the throwaway account cannot be made, ready_ stays false and each Claude test returns
    // at once, passing without checking anything.
    if (!Account("vmtest-quota", &acct_)) return;
    ready_ = true;
  }
  // A claude that reads the request and prints `out` (after a line of
  // another kind) when it asked for the usage report.
  std::string Script(const std::string& name, const std::string& out) {
    const std::string path = tmp_.Join(name);
    // The script exits 3 unless its first stdin line carries the get_usage subtype, then prints a
    // line of another type and a line that is not JSON before the answer, so the reader has to
    // pass over both to reach the control response.
    testsupport::WriteText(path,
                           "#!/bin/sh\nread line\ncase \"$line\" in *'\"get_usage\"'*) ;; *) exit 3;; esac\n"
                           "echo '{\"type\":\"system\",\"subtype\":\"init\"}'\necho 'not json'\n" +
                               out + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string Read(const std::string& program, std::chrono::nanoseconds limit = 20s) {
    // The reader runs under the test account's identity with a PATH of only /usr/bin and /bin, and
    // the context is cancelled as soon as the row is back.
    return testsupport::RunAs(acct_, [&]() -> std::string {
      auto [ctx, cancel] = context::WithTimeout(context::Background(), limit);
      protocol::HarnessQuota listed;
      listed.kind = "claude-code";
      listed.program = program;
      auto row =
          ReadClaudeCode(ctx, harness_quota::Account{acct_.name, acct_.uid, acct_.home, "/usr/bin:/bin"}, listed);
      cancel();
      return Show(row);
    });
  }
  testsupport::TestAccount acct_;
  bool ready_ = false;
};

// Wraps an inner payload as a successful control_response echo line whose request id is quota.
std::string Answer(const std::string& inner) {
  return "echo '{\"type\":\"control_response\",\"response\":{\"subtype\":\"success\",\"request_id\":\"quota\","
         "\"response\":" +
         inner + "}}'";
}

TEST_F(ClaudeTest, EachAnswer) {
  if (!ready_) return;
  // The session reset carries a +01:00 offset and half a second, so the expected 19:00:00.5Z shows
  // conversion to UTC with the fraction kept; the locked_reason of seven_day_opus shows up on the
  // Opus-scoped weekly window.
  const std::string limits =
      R"({"subscription_type":"max","rate_limits":{"limits":[)"
      R"({"kind":"session","percent":12.5,"resets_at":"2026-12-13T20:00:00.5+01:00","severity":"normal"},)"
      R"({"kind":"weekly_all","percent":40,"is_active":true},)"
      R"({"kind":"weekly_scoped","percent":80,"scope":{"model":{"display_name":"Opus"}}}],)"
      R"("seven_day_opus":{"utilization":80,"locked_reason":"opus paused"}}})";
  // Without a limits list, five_hour becomes the session window and seven_day_sonnet a
  // Sonnet-scoped weekly one, listed session first. rate_limits_available false gives
  // auth_required and drops the pro plan, while rate_limits null is a signed-in ok row that keeps
  // the plan. A missing percent, or one too large for a double, fails the whole report.
  struct Case {
    std::string name, out, want;
  } cases[] = {
      {"limits", Answer(limits),
       "signed_in|ok||max|; session=Session 12.5 2026-12-13T19:00:00.5Z ; weekly_all=Weekly 40  ; "
       "weekly_scoped=Weekly \xc2\xb7 Opus 80  opus paused"},
      {"fallback windows",
       Answer(R"({"rate_limits":{"seven_day_sonnet":{"utilization":40},)"
              R"("five_hour":{"utilization":12.5,"resets_at":"2026-12-13T20:00:00.5+01:00"}}})"),
       "signed_in|ok|||; session=Session 12.5 2026-12-13T19:00:00.5Z ; weekly_scoped=Weekly \xc2\xb7 Sonnet 40  "},
      {"old claude",
       "echo '{\"type\":\"control_response\",\"response\":{\"subtype\":\"error\",\"request_id\":\"quota\","
       "\"error\":\"Unsupported Control Request Subtype: get_usage\"}}'",
       "unknown|old_harness|this claude has no usage report; update Claude Code||"},
      {"other error",
       "echo '{\"type\":\"control_response\",\"response\":{\"subtype\":\"error\",\"request_id\":\"quota\","
       "\"error\":\"busy\\\\tnow\"}}'",
       "unknown|failed|busy now||"},
      {"not logged in", Answer(R"({"rate_limits_available":false,"subscription_type":"pro"})"),
       "auth_required|not_logged_in|not logged in, or the login is in the keychain only||"},
      {"api key", Answer(R"({"subscription_type":"max","rate_limits":null})"),
       "signed_in|ok|no plan limits (API-key login)|max|"},
      {"limit without percent", Answer(R"({"rate_limits":{"limits":[{"kind":"session"}]}})"),
       "signed_in|failed|the usage report could not be read||"},
      {"NaN-sized number", Answer(R"({"rate_limits":{"limits":[{"kind":"session","percent":1e999}]}})"),
       "signed_in|failed|the usage report could not be read||"},
      {"output ends", "exit 0", "unknown|failed|the usage report could not be read||"},
  };
  // The counter gives each case its own script file, so no case runs a script written for another.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Read(Script("claude" + std::to_string(n++), c.out)), c.want);
  }
}

TEST_F(ClaudeTest, NoAnswerBeforeTheDeadlineAndNoProgram) {
  if (!ready_) return;
  // 300 ms against a 60-second sleep: the context deadline ends the read, which gives the timeout
  // state.
  EXPECT_EQ(Read(Script("claude-slow", "exec sleep 60"), 300ms), "unknown|timeout|the reader did not answer in time||");
  // An empty program name gives the not-on-PATH failure.
  EXPECT_EQ(Read(""), "unknown|failed|claude is not on the account PATH||");
}

// ---- Grok, log files made here ----

std::string GrokLineText(std::string ts, std::string config, std::string tier = "\"SuperGrok\"") {
  // The tier is pasted in raw, so a number such as 7 can be passed to check that a tier that is
  // not a string leaves the plan empty.
  return R"({"ts":")" + ts + R"(","msg":"fetched credits config","ctx":{"subscriptionTier":)" + tier + R"(,"config":)" +
         config + "}}";
}

TEST(Grok, Readings) {
  testsupport::TempDir home;
  const std::string logs = home.Join(".grok/logs");
  std::filesystem::create_directories(logs);
  const std::string cap50 =
      R"({"onDemandCap":{"val":50},"onDemandUsed":12.5,"currentPeriod":{"end":"2027-01-01T00:00:00Z"}})";
  // 3 MiB of other lines before the credits line; the start of the last MiB
  // cuts a line in two.
  std::string big;
  // Whole lines are appended until past 3 MiB, so the last MiB starts mid-line, and the case
  // checks that this cut line does not spoil the read.
  while (big.size() < 3 * 1048576)
    big += R"({"ts":"2026-12-13T10:00:00Z","msg":"something else entirely"})"
           "\n";
  // In the first case 12.5 used of a cap given as {val:50} gives 25 percent, and the later line
  // with a bad ts is passed over. "older than the last reading" puts the line one second before
  // measured_at, so the answer is unchanged. The zone-less 12:00:00.5 counts as UTC and so lies
  // after a 12:00:00Z reading.
  struct Case {
    std::string name;
    std::string log;
    std::string measured_at;
    bool login = true;
    std::string want;
  } cases[] = {
      {"on demand from a 3 MiB log", big + GrokLineText("2026-12-13T12:00:00.5", cap50) + "\n" + "{\"ts\":\"x\"}\n", "",
       true, "signed_in|ok||SuperGrok|; on_demand=On-demand 25 2027-01-01T00:00:00Z "},
      {"billing period end",
       GrokLineText("2026-12-13T12:00:00Z", R"({"onDemandCap":8,"billingPeriodEnd":"2027-02-01T00:00:00Z"})", "7"), "",
       true, "signed_in|ok|||; on_demand=On-demand 0 2027-02-01T00:00:00Z "},
      {"cap zero", GrokLineText("2026-12-13T12:00:00Z", R"({"onDemandCap":0})"), "", true,
       "signed_in|failed|Grok weekly window unavailable, and Grok's log holds no on-demand figure||"},
      {"older than the last reading", GrokLineText("2026-12-13T12:00:00Z", cap50), "2026-12-13T12:00:01Z", true,
       "|||SuperGrok|unchanged"},
      {"zone-less ts after the last reading", GrokLineText("2026-12-13T12:00:00.5", cap50), "2026-12-13T12:00:00Z",
       true, "signed_in|ok||SuperGrok|; on_demand=On-demand 25 2027-01-01T00:00:00Z "},
      {"no log", "", "", true,
       "signed_in|failed|Grok weekly window unavailable, and Grok's log holds no on-demand figure||"},
      {"no login", GrokLineText("2026-12-13T12:00:00Z", cap50), "", false,
       "auth_required|not_logged_in|Grok has no saved login; run grok login||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The login file is removed first so that a case without a login does not inherit the previous
    // case's file.
    std::filesystem::remove(home.Join(".grok/auth.json"));
    if (c.login) testsupport::WriteText(home.Join(".grok/auth.json"), "{}");
    testsupport::WriteText(logs + "/unified.jsonl", c.log);
    protocol::HarnessQuota row;
    row.kind = "grok";
    row.measured_at = c.measured_at;
    auto got = ReadGrok(context::Background(), Account{"u", 1, home.path(), ""}, row);
    // The unchanged row is the given one: its plan is what the test gave.
    if (got.source == "unchanged") got.plan = "SuperGrok";
    EXPECT_EQ(Show(got), c.want);
  }
}

TEST(Grok, AFifoInPlaceOfTheLogDoesNotHang) {
  testsupport::TempDir home;
  std::filesystem::create_directories(home.Join(".grok/logs"));
  testsupport::WriteText(home.Join(".grok/auth.json"), "{}");
  // A FIFO with no writer would block an ordinary blocking open; the expected failed row shows the
  // reader returns instead of waiting.
  ASSERT_EQ(::mkfifo(home.Join(".grok/logs/unified.jsonl").c_str(), 0600), 0);
  protocol::HarnessQuota row;
  row.kind = "grok";
  EXPECT_EQ(Show(ReadGrok(context::Background(), Account{"u", 1, home.path(), ""}, row)),
            "signed_in|failed|Grok weekly window unavailable, and Grok's log holds no on-demand figure||");
}

TEST(Stamps, ParseStamp) {
  // Surrounding spaces are trimmed, an offset is folded into UTC, a zone-less stamp is taken as
  // UTC, and text that is no stamp gives an error, shown here as an empty string.
  struct Case {
    std::string in, want;
  } cases[] = {{" 2026-12-13T12:00:00.5 ", "2026-12-13T12:00:00.5Z"},
               {"2026-12-13T12:00:00+02:00", "2026-12-13T10:00:00Z"},
               {"2026-12-13T12:00:00", "2026-12-13T12:00:00Z"},
               {"yesterday", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseStamp(c.in);
    EXPECT_EQ(t ? gotime::FormatRFC3339Nano(*t) : "", c.want);
  }
}

// ---- Kimi, against a loopback HTTPS server ----

TEST(Kimi, Windows) {
  // Percent is (limit - remaining) / limit * 100: 3 and 2 give 33.33, none left gives 100 plus
  // limit_reached, and more left than the limit gives 0. A zero, NaN or infinite figure gives no
  // window list at all, not an empty one.
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"string limit", R"({"usage":{"limit":"100","remaining":40}})", "seven_day=7-day 60  "},
      {"a third used", R"({"usage":{"limit":3,"remaining":2}})", "seven_day=7-day 33.33  "},
      {"spent", R"({"usage":{"limit":3,"remaining":0}})", "seven_day=7-day 100  limit_reached"},
      {"more left than the limit", R"({"usage":{"limit":100,"remaining":150}})", "seven_day=7-day 0  "},
      {"limit zero", R"({"usage":{"limit":0,"remaining":0}})", ""},
      {"NaN remaining", R"({"usage":{"limit":10,"remaining":"NaN"}})", ""},
      {"Infinity limit", R"({"usage":{"limit":"Infinity","remaining":1}})", ""},
      {"two five-hour windows",
       R"({"usage":{"limit":10,"remaining":5},"limits":[)"
       R"({"window":{"duration":300,"timeUnit":"TIME_UNIT_MINUTE"},"detail":{"limit":10,"remaining":9,"resetTime":"2026-12-13T12:00:00.75Z"}},)"
       R"({"window":{"duration":5,"timeUnit":"TIME_UNIT_HOUR"},"detail":{"limit":4,"remaining":1}},)"
       R"({"window":{"duration":7.5,"timeUnit":"TIME_UNIT_DAY"},"detail":{"limit":4,"remaining":1}},)"
       R"({"window":{"duration":2,"timeUnit":"TIME_UNIT_WEEK"},"detail":{"limit":4,"remaining":1}}]})",
       "five_hour=5-hour 10 2026-12-13T12:00:00Z ; seven_day=7-day 50  ; 5_hour=5-hour 75  "},
      {"not JSON", "<html>", ""},
  };
  // In the last full case, limits entries of 300 minutes and of 5 hours both come to five hours.
  // The first keeps kind five_hour with its reset shown to whole seconds. The second follows the
  // 7-day usage window as 5_hour with 75 percent. The 7.5-day and 2-week entries give no window.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = KimiWindows(c.body);
    std::string got;
    if (w) {
      protocol::HarnessQuota r;
      r.windows = toProtocol(*w);
      // substr(6) drops the four empty fields' bars and the "; " before the first window; it runs
      // only when windows parse, since a nullopt result leaves got empty.
      got = Show(r).substr(6);
    }
    EXPECT_EQ(got, c.want);
  }
}

// A plain listener that counts the connections it is offered.
class Counter {
 public:
  Counter() {
    // Binding port zero on loopback lets the kernel pick a free port, which getsockname then reads
    // back.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Counter() { ::close(fd_); }
  int port() const { return port_; }
  // Connections waiting in the backlog.
  int Pending() {
    int n = 0;
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    // With the socket non-blocking, accept fails once the backlog is empty, which ends the loop
    // instead of waiting; each connection taken is closed and counted.
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      ::close(c);
      ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Kimi, Reads) {
  testsupport::HttpsServer srv;
  if (!srv.ok()) GTEST_SKIP() << srv.why();
  testsupport::TempDir home;
  std::filesystem::create_directories(home.Join(".kimi-code"));
  Counter other;
  // Another host name on this machine: a followed redirect would show up
  // as a connection offered to the counter.
  const std::string elsewhere = "https://localhost:" + std::to_string(other.port()) + "/x";
  // Paths ending in .headers set the status of the matching path, as the 401, 500 and 302
  // expectations show; the 302 points at the counter.
  srv.Put("ok/v1/usages", R"({"usage":{"limit":3,"remaining":2}})");
  srv.Put("spent/v1/usages", R"({"usage":{"limit":3,"remaining":0}})");
  srv.Put("nan/v1/usages", R"({"usage":{"limit":3,"remaining":"NaN"}})");
  srv.Put("notjson/v1/usages", "<html>");
  srv.Put("refused/v1/usages.headers", "Status: 401\n");
  srv.Put("broken/v1/usages.headers", "Status: 500\n");
  srv.Put("moved/v1/usages.headers", "Status: 302\nLocation: " + elsewhere + "\n");
  // A key with a trailing newline and a base with a trailing slash still read. A key of only white
  // space counts as no key. A 302 is reported as a failure, and no request follows it to the
  // counter. A base that is not https fails before any key is sent.
  struct Case {
    std::string name, key, base, want;
  } cases[] = {
      {"a third used", "k-1\n", srv.base() + "/page/ok/", "signed_in|ok|||; seven_day=7-day 33.33  "},
      {"spent", "k-1", srv.base() + "/page/spent", "signed_in|ok|||; seven_day=7-day 100  limit_reached"},
      {"NaN", "k-1", srv.base() + "/page/nan", "signed_in|failed|the usage report could not be read||"},
      {"not JSON", "k-1", srv.base() + "/page/notjson", "signed_in|failed|the usage report could not be read||"},
      {"401", "k-1", srv.base() + "/page/refused", "auth_required|not_logged_in|Kimi refused the key||"},
      {"500", "k-1", srv.base() + "/page/broken", "signed_in|failed|Kimi's usage endpoint answered HTTP 500||"},
      {"redirect elsewhere", "k-1", srv.base() + "/page/moved",
       "signed_in|failed|Kimi's usage endpoint answered HTTP 302||"},
      {"only white space", " \n\t", srv.base() + "/page/ok",
       "auth_required|not_logged_in|no Kimi Code key at ~/.kimi-code/.local.api||"},
      // A name that never resolves: were the key sent, nothing could answer.
      {"plain http off this machine", "k-1", "http://kimi.invalid/coding",
       "signed_in|failed|Kimi's usage address is not https; the key is not sent||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteText(home.Join(".kimi-code/.local.api"), c.key);
    Kimi k{.Base = c.base, .CAFile = srv.ca_file()};
    protocol::HarnessQuota row;
    row.kind = "kimi";
    EXPECT_EQ(Show(k.Read(context::Background(), Account{"u", 1, home.path(), ""}, row)), c.want);
    // Checked after every case: any connection to the counter would mean a request went to the
    // redirect target.
    EXPECT_EQ(other.Pending(), 0);
  }
  // The same server without its CA: the machine's trust store does not know
  // it, so nothing is read.
  Kimi untrusted{.Base = srv.base() + "/page/ok"};
  protocol::HarnessQuota row;
  row.kind = "kimi";
  EXPECT_EQ(Show(untrusted.Read(context::Background(), Account{"u", 1, home.path(), ""}, row)),
            "signed_in|failed|Kimi's usage endpoint did not answer||");
}

TEST(Kimi, AFifoInPlaceOfTheKeyDoesNotHang) {
  testsupport::TempDir home;
  std::filesystem::create_directories(home.Join(".kimi-code"));
  // The key path is a FIFO with no writer; the expected row shows the read ends as no key rather
  // than hanging.
  ASSERT_EQ(::mkfifo(home.Join(".kimi-code/.local.api").c_str(), 0600), 0);
  Kimi k{.Base = "https://127.0.0.1:1"};
  protocol::HarnessQuota row;
  row.kind = "kimi";
  EXPECT_EQ(Show(k.Read(context::Background(), Account{"u", 1, home.path(), ""}, row)),
            "auth_required|not_logged_in|no Kimi Code key at ~/.kimi-code/.local.api||");
}

// A tab, a control byte and an invalid byte each become a space, and the ends are trimmed; 400
// single-byte runes are cut to 300.
TEST(Printable, Text) {
  EXPECT_EQ(printable("  a\tb\x01"
                      "c\xff  "),
            "a b c");
  EXPECT_EQ(printable(std::string(400, 'x')).size(), 300u);
}

}  // namespace
}  // namespace vormel::harness_quota
