/*
 * Drives a whole Updater against a temporary home, with its own clock, readers and notice sink. It
 * checks that concurrent updates share one reading and how late or failed readers are stored. It
 * also covers what "unchanged" keeps, which changes are announced, the validation fallback, the
 * record and schedule, and the ACP path with its live-then-ask order.
 */
#include "daemon/internal/harness_quota/updater.h"

#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_quota/record.h"

namespace vormel::harness_quota {
namespace {

using namespace std::chrono_literals;

// Every window is named "Session"; that name appears in validation error texts.
protocol::QuotaWindow W(double percent, std::string kind = "session") {
  protocol::QuotaWindow w;
  w.kind = std::move(kind);
  w.name = "Session";
  w.percent = percent;
  return w;
}

// An account whose home lists "grok" (a program on its PATH) and "kimi" (a
// .kimi-code folder); readers are the test's own.
protocol::HarnessQuota RowOf(const Updater& u, std::string_view kind) {
  // A kind without a stored row yields a default row.
  for (const auto& r : u.Rows())
    if (r.kind == kind) return r;
  return {};
}

class UpdaterTest : public ::testing::Test {
 protected:
  // The listing of this home yields three kinds, claude-code, grok and kimi, as the record test
  // shows.
  UpdaterTest() {
    ::mkdir(dir_.Join("home").c_str(), 0700);
    ::mkdir(dir_.Join("home/.kimi-code").c_str(), 0700);
    ::mkdir(dir_.Join("bin").c_str(), 0700);
    testsupport::WriteText(dir_.Join("bin/grok"), "#!/bin/sh\n");
    ::chmod(dir_.Join("bin/grok").c_str(), 0700);
  }
  // env_calls_ shows when List has run; the clock reads now_ as Unix seconds; each notice is
  // recorded as "kind [worst=N] state".
  Config Base() {
    Config c;
    c.Env = [this](const context::Context&) -> errors::Result<Account> {
      env_calls_++;
      return Account{"someone", 1000, dir_.Join("home"), dir_.Join("bin")};
    };
    c.Path = [this]() -> errors::Result<std::string> { return dir_.Join("harness-quota.json"); };
    c.Now = [this] { return gotime::Time::Unix(now_.load()); };
    c.Publish = [this](const std::string& kind, const protocol::NoticeFields& f) {
      std::lock_guard lock(mu_);
      std::string line = kind;
      if (auto it = f.find("worst_percent"); it != f.end()) line += " worst=" + it->second.text();
      line += " " + f.at("state").text();
      published_.push_back(line);
      return true;
    };
    return c;
  }
  // Returns and clears the notices seen so far.
  std::vector<std::string> Published() {
    std::lock_guard lock(mu_);
    auto out = published_;
    published_.clear();
    return out;
  }
  static Reader Fixed(protocol::HarnessQuota row) {
    return [row](const context::Context&, const Account&, const protocol::HarnessQuota&) { return row; };
  }
  static protocol::HarnessQuota OK(std::vector<protocol::QuotaWindow> windows, std::string reason = "") {
    protocol::HarnessQuota r;
    r.auth = "signed_in";
    r.state = "ok";
    r.reason = std::move(reason);
    r.windows = std::move(windows);
    return r;
  }

  testsupport::TempDir dir_;
  // Unix seconds; tests move the clock by adding to it.
  std::atomic<std::int64_t> now_{1'800'000'000};
  std::atomic<int> env_calls_{0};
  std::mutex mu_;
  std::vector<std::string> published_;
};

TEST_F(UpdaterTest, TwoConcurrentUpdatesOfAKindRunOneRead) {
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  auto cfg = Base();
  cfg.Readers = {{"kimi", [&](const context::Context&, const Account&, const protocol::HarnessQuota&) {
                    runs++;
                    while (!release.load()) std::this_thread::sleep_for(5ms);
                    return OK({W(10)});
                  }}};
  Updater u(cfg);
  std::thread first([&] { EXPECT_OK(u.Update(context::Background(), {"kimi"})); });
  while (runs.load() == 0) std::this_thread::sleep_for(5ms);
  const int before = env_calls_.load();
  std::thread second([&] { EXPECT_OK(u.Update(context::Background(), {"kimi"})); });
  // The second call has listed and is at the read; then the first ends.
  while (env_calls_.load() == before) std::this_thread::sleep_for(5ms);
  // Gives the second call time to reach ReadKind's wait on the first flight before the reader is
  // released.
  std::this_thread::sleep_for(100ms);
  release = true;
  first.join();
  second.join();
  // The second Update waited on the first's flight instead of running the reader again.
  EXPECT_EQ(runs.load(), 1);
  ASSERT_EQ(u.Rows().size(), 1u);
}

TEST_F(UpdaterTest, ReaderPastItsTimeOutKeepsTheStoredAuth) {
  auto cfg = Base();
  // With a 100 ms time-out, mode 1 answers "failed" right after the deadline and mode 2 sleeps 300
  // ms; both are stored as time-outs that keep the earlier signed_in login. Mode 3's in-time
  // failure is stored as given.
  cfg.Timeout = 100ms;
  std::atomic<int> mode{0};
  cfg.Readers = {{"kimi", [&](const context::Context& ctx, const Account&, const protocol::HarnessQuota&) {
                    protocol::HarnessQuota r = OK({W(5)});
                    if (mode.load() == 1) {
                      ctx.Wait();  // answers "failed" just after the deadline passed
                      r.state = "failed";
                      r.auth = "unknown";
                    } else if (mode.load() == 2) {
                      std::this_thread::sleep_for(300ms);  // ignores its context
                    } else if (mode.load() == 3) {
                      r.state = "failed";
                      r.auth = "unknown";
                      r.reason = "in time";
                      r.windows.clear();
                    }
                    return r;
                  }}};
  Updater u(cfg);
  ASSERT_OK(u.Update(context::Background(), {"kimi"}));
  struct Case {
    std::string name;
    int mode;
    std::string want;
  } cases[] = {
      {"failed after the deadline", 1, "signed_in timeout the reader did not answer in time 0"},
      {"no answer at all", 2, "signed_in timeout the reader did not answer in time 0"},
      {"failed in time", 3, "unknown failed in time 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mode = c.mode;
    ASSERT_OK(u.Update(context::Background(), {"kimi"}));
    const auto k = RowOf(u, "kimi");
    EXPECT_EQ(k.auth + " " + k.state + " " + k.reason + " " + std::to_string(k.windows.size()), c.want);
    // Mode 3 is the last case, so there is no need to restore the login.
    if (c.mode == 3) break;
    // Back to a known login before the next case.
    mode = 0;
    ASSERT_OK(u.Update(context::Background(), {"kimi"}));
  }
}

TEST_F(UpdaterTest, UnchangedKeepsWindowsWithANewMeasurement) {
  auto cfg = Base();
  std::atomic<bool> unchanged{false};
  cfg.Readers = {{"grok", [&](const context::Context&, const Account&, const protocol::HarnessQuota& listed) {
                    if (!unchanged.load()) return OK({W(25, "on_demand")});
                    protocol::HarnessQuota r = listed;
                    r.source = "unchanged";
                    return r;
                  }}};
  Updater u(cfg);
  ASSERT_OK(u.Update(context::Background(), {"grok"}));
  const auto first = RowOf(u, "grok");
  ASSERT_EQ(first.state, "ok");
  unchanged = true;
  // One minute later, so the new measured_at must differ from the first.
  now_ += 60;
  ASSERT_OK(u.Update(context::Background(), {"grok"}));
  const auto second = RowOf(u, "grok");
  EXPECT_EQ(second.state, "ok");
  ASSERT_EQ(second.windows.size(), 1u);
  // The windows come from the stored row, because Measure replaces an "unchanged" answer with it.
  EXPECT_EQ(second.windows[0].percent, 25);
  EXPECT_NE(second.measured_at, first.measured_at);
  EXPECT_EQ(second.measured_at, Stamp(gotime::Time::Unix(now_.load())));
}

TEST_F(UpdaterTest, OnlyAuthStateOrPercentChangesAreAnnounced) {
  auto cfg = Base();
  std::mutex m;
  protocol::HarnessQuota next = OK({W(10), W(40, "weekly_all")});
  cfg.Readers = {{"kimi", [&](const context::Context&, const Account&, const protocol::HarnessQuota&) {
                    std::lock_guard lock(m);
                    return next;
                  }}};
  Updater u(cfg);
  ASSERT_OK(u.Update(context::Background(), {"kimi"}));
  // The first reading is new, so it is announced; worst is the larger of 10 and 40.
  EXPECT_EQ(Published(), std::vector<std::string>{"kimi worst=40 ok"});
  struct Case {
    std::string name;
    protocol::HarnessQuota row;
    std::vector<std::string> want;
  } cases[] = {
      {"the same reading", OK({W(10), W(40, "weekly_all")}), {}},
      {"only the reason", OK({W(10), W(40, "weekly_all")}, "other words"), {}},
      {"a percent", OK({W(55), W(40, "weekly_all")}), {"kimi worst=55 ok"}},
      {"a window fewer", OK({W(55)}), {"kimi worst=55 ok"}},
      {"no windows", OK({}), {"kimi ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(m);
      next = c.row;
    }
    ASSERT_OK(u.Update(context::Background(), {"kimi"}));
    EXPECT_EQ(Published(), c.want);
  }
}

TEST_F(UpdaterTest, RowsThatFailTheCheckAreStoredAsFailed) {
  auto cfg = Base();
  // One window over the limit of 16.
  std::vector<protocol::QuotaWindow> many(17, W(1));
  struct Case {
    std::string name;
    protocol::HarnessQuota row;
    std::string want;
  } cases[] = {
      {"17 windows", OK(many), "protocol: invalid harness quota: kimi has 17 windows, exceeds 16"},
      {"a negative percent", OK({W(-1)}),
       "protocol: invalid harness quota: kimi window \"Session\" percent -1 is below 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.Readers = {{"kimi", Fixed(c.row)}};
    // A fresh updater per case; it loads the previous case's record, and the new reading
    // overwrites that row.
    Updater u(cfg);
    ASSERT_OK(u.Update(context::Background(), {"kimi"}));
    const auto k = RowOf(u, "kimi");
    EXPECT_EQ(k.state, "failed");
    EXPECT_EQ(k.auth, "unknown");
    EXPECT_TRUE(k.windows.empty());
    EXPECT_EQ(k.reason, c.want);
  }
}

TEST_F(UpdaterTest, RecordAndSchedule) {
  auto cfg = Base();
  cfg.Readers = {{"kimi", Fixed(OK({W(3)}))}, {"grok", Fixed(OK({W(4)}))}};
  {
    Updater u(cfg);
    EXPECT_TRUE(IsZero(u.UpdatedAt()));
    // Every listed kind is due, because none has a stored row yet.
    u.Tick(context::Background());  // lists, then reads every kind: none is stored yet
    auto rec = ReadRecord(dir_.Join("harness-quota.json"));
    ASSERT_OK(rec);
    EXPECT_EQ(rec->updated_at, Stamp(gotime::Time::Unix(now_.load())));
    // Nothing ran: every kind waits the full 30 minutes.
    EXPECT_EQ(rec->next_at, Stamp(gotime::Time::Unix(now_.load() + 1800)));
    ASSERT_EQ(rec->harnesses.size(), 3u);
    // Rows come out in kind order because rows_ is a map.
    EXPECT_EQ(rec->harnesses[0].kind, "claude-code");
    EXPECT_EQ(rec->harnesses[1].kind, "grok");
    EXPECT_EQ(rec->harnesses[2].kind, "kimi");
    EXPECT_EQ(u.NextAt(), gotime::Time::Unix(now_.load() + 1800));
    struct stat st{};
    ASSERT_EQ(::stat(dir_.Join("harness-quota.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A new updater starts from the record.
  Updater again(cfg);
  EXPECT_EQ(again.Rows().size(), 3u);
  EXPECT_EQ(again.UpdatedAt(), gotime::Time::Unix(now_.load()));
}

TEST_F(UpdaterTest, RunsShortenTheIntervalAndNextAtSkipsUnreadKinds) {
  auto cfg = Base();
  cfg.Readers = {{"kimi", Fixed(OK({W(3)}))}, {"grok", Fixed(OK({W(4)}))}};
  // "/usr/bin/Kimi" maps to kimi; a run 10 s ago is within the hour, so kimi's interval drops to 5
  // min.
  cfg.Runs = [this] { return std::map<std::string, gotime::Time>{{"/usr/bin/Kimi", gotime::Time::Unix(now_ - 10)}}; };
  Updater u(cfg);
  ASSERT_OK(u.Update(context::Background(), {"kimi"}));
  // grok has no row yet: NextAt names kimi's next reading, 5 minutes on.
  EXPECT_EQ(u.NextAt(), gotime::Time::Unix(now_.load() + 300));
}

TEST_F(UpdaterTest, WithoutAPathNothingIsSaved) {
  auto cfg = Base();
  // Without a path the record is neither read nor written, and UpdatedAt stays zero.
  cfg.Path = nullptr;
  cfg.Readers = {{"kimi", Fixed(OK({W(3)}))}};
  Updater u(cfg);
  ASSERT_OK(u.Update(context::Background(), {}));
  EXPECT_TRUE(IsZero(u.UpdatedAt()));
  struct stat st{};
  EXPECT_NE(::stat(dir_.Join("harness-quota.json").c_str(), &st), 0);
  // An empty kind list reads all three listed kinds.
  EXPECT_EQ(u.Rows().size(), 3u);
}

TEST_F(UpdaterTest, ACPKindsAskTheLiveHarnessFirst) {
  auto cfg = Base();
  // Mode 2's hanging host is cut off after 200 ms, and the reading then falls back to Ask.
  cfg.LiveTimeout = 200ms;
  std::atomic<int> asked{0};
  std::atomic<int> live_mode{0};
  // A usable agent that reports quota and has a command line, so the gemini kind is read through
  // ACPReader.
  cfg.Agents = [](const context::Context&) -> errors::Result<std::vector<protocol::ACPAgent>> {
    protocol::ACPAgent a;
    a.name = "gemini";
    a.kind = "gemini";
    a.argv = {"/bin/gemini", "--acp"};
    a.usable = true;
    a.quota = true;
    return std::vector<protocol::ACPAgent>{a};
  };
  cfg.Live = [&](const context::Context& ctx, const std::vector<std::string>& names) {
    LiveAnswer a;
    if (live_mode.load() == 0 && names == std::vector<std::string>{"gemini"}) {
      a.found = true;
      a.row = OK({W(7)});
    } else if (live_mode.load() == 2) {
      ctx.Wait();  // the host never answers
    }
    return a;
  };
  cfg.Ask = [&](const context::Context&, const Account&,
                const std::vector<std::string>& argv) -> errors::Result<protocol::HarnessQuota> {
    asked++;
    if (argv.front() != "/bin/gemini") return errors::Fail(errors::New("wrong agent"));
    return OK({W(9)});
  };
  Updater u(cfg);
  struct Case {
    std::string name;
    int live;
    double want;
    int asks;
  } cases[] = {{"live answer", 0, 7, 0}, {"no live harness", 1, 9, 1}, {"the host hangs", 2, 9, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    live_mode = c.live;
    ASSERT_OK(u.Update(context::Background(), {"gemini"}));
    const auto g = RowOf(u, "gemini");
    EXPECT_EQ(g.source, "acp");
    EXPECT_EQ(g.agent, "gemini");
    ASSERT_EQ(g.windows.size(), 1u);
    EXPECT_EQ(g.windows[0].percent, c.want);
    EXPECT_EQ(asked.load(), c.asks);
  }
}

}  // namespace
}  // namespace vormel::harness_quota
