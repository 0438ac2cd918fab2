// The harness runs the quota updater schedules by: the hosted-harness view
// (or, without a harness backend, the holder backend's listing) and the live
// sessions whose holder names a harness.
#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "daemon/internal/broker/broker_testing.h"
#include "daemon/internal/holder_state/holder_state.h"

namespace vormel::broker {
namespace {

// Hosted harness records as the test sets them, and a holder listing that
// names a different harness, so a run shows which of the two was read.
class ListingBackend final : public testsupport::FakeBackend, public spawn::HarnessLister {
 public:
  using FakeBackend::FakeBackend;
  errors::Result<std::vector<spawn::HarnessRecord>> HarnessRecords(std::string_view, std::string_view) override {
    if (!records_err.empty()) return errors::Fail(errors::New(records_err));
    return records;
  }
  errors::Result<std::vector<protocol::HarnessInfo>> HarnessList(std::string_view, std::string_view) override {
    return listed;
  }
  std::vector<spawn::HarnessRecord> records;
  std::string records_err;
  std::vector<protocol::HarnessInfo> listed;
};

protocol::HarnessInfo Info(std::string ref, std::string kind, std::string state, std::int64_t ended_at = 0) {
  protocol::HarnessInfo h;
  h.harness = std::move(ref);
  h.kind = std::move(kind);
  h.state = std::move(state);
  h.ended_at = ended_at;
  return h;
}

spawn::HarnessRecord Record(protocol::HarnessInfo info) {
  spawn::HarnessRecord r;
  r.Info = std::move(info);
  r.ID = std::string(32, 'a');
  return r;
}

using Runs = std::map<std::string, std::int64_t>;

Runs UnixOf(const std::map<std::string, gotime::Time>& runs) {
  Runs out;
  for (const auto& [name, at] : runs) out[name] = at.sec;
  return out;
}

TEST(HarnessRuns, TheHostedViewWhenAHarnessBackendIsBound) {
  constexpr std::int64_t kNow = 1'800'000'000;
  struct Case {
    std::string name;
    std::vector<protocol::HarnessInfo> hosted;
    std::string hosted_err;
    bool bound;  // WithHarnessBackend
    Runs want;
  };
  const Case cases[] = {
      {"live now, ended at its end, the latest per kind",
       {Info("p/a", "claude", "running"), Info("p/b", "codex", "exited", 1000),
        Info("p/c", "codex", "interrupted", 900), Info("p/d", "gemini", "starting"),
        Info("p/e", "claude", "exited", 5)},
       "",
       true,
       {{"claude", kNow}, {"codex", 1000}, {"gemini", kNow}}},
      // An end at Unix time 0 is no run; a record without a kind names none.
      {"never ran, no kind", {Info("p/a", "kimi", "exited", 0), Info("p/b", "", "running")}, "", true, {}},
      // The holder listing is the view's stand-in only without a backend.
      {"a failing view is not replaced by the listing", {}, "host gone", true, {}},
      {"no harness backend: the holder listing", {Info("p/a", "claude", "running")}, "", false, {{"grok", kNow}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListingBackend hb{kUser};
    for (const auto& h : c.hosted) hb.records.push_back(Record(h));
    hb.records_err = c.hosted_err;
    hb.listed = {Info("p/z", "grok", "running")};
    std::vector<Option> opts = {WithClock([] { return kNow; })};
    if (c.bound) opts.push_back(WithHarnessBackend(&hb));
    auto b = Broker::New(&hb, kUser, std::move(opts));
    EXPECT_EQ(UnixOf(b->HarnessRuns()), c.want);
  }
}

TEST(HarnessRuns, LiveSessionsWhoseHolderNamesAHarness) {
  testsupport::TempDir dir;
  ListingBackend hb{kUser};
  hb.SetSessionRoot(dir.path());
  hb.records = {Record(Info("p/a", "codex", "exited", 1000))};
  auto b = Broker::New(&hb, kUser, {WithClock([] { return std::int64_t(2'000'000); }), WithHarnessBackend(&hb)});
  auto named = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "agent");
  auto plain = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
  ASSERT_TRUE(named && plain);
  holder_state::State st;
  st.Harness = "claude";
  ASSERT_OK(holder_state::Save(dir.Join(*named) + "/holder.json", st));
  ASSERT_OK(holder_state::Save(dir.Join(*plain) + "/holder.json", holder_state::State{}));
  EXPECT_EQ(UnixOf(b->HarnessRuns()), (Runs{{"codex", 1000}})) << "no session list gathered yet";
  b->TailNotifications();
  EXPECT_EQ(UnixOf(b->HarnessRuns()), (Runs{{"claude", 2'000'000}, {"codex", 1000}}));
}

}  // namespace
}  // namespace vormel::broker
