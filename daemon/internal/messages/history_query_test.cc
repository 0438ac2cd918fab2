// The history query: what each kind of reader sees, the filters, the
// bound of the history limit and the since texts.
#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "daemon/internal/messages/desk.h"
#include "daemon/internal/messages/desk_testing.h"

namespace vormel::messages {
namespace {

using namespace testing_support;
using testsupport::ErrText;

// A harness of another project.
const std::string kStranger = "ann@box/h:2026-03-02-other/y";

// A message entry whose entry time equals its message time; ref is what the project filter reads.
protocol::HistoryEntry Msg(const std::string& id, const std::string& from, const std::string& to, const std::string& at,
                           const std::string& ref = "") {
  protocol::Message m;
  m.v = 1;
  m.id = id;
  m.from = {from, ""};
  m.to = {to, ""};
  m.ref = ref;
  m.body = "b";
  m.at = at;
  return {.type = "message", .at = at, .message = m};
}

// A read receipt for the given id, written by the reader given.
protocol::HistoryEntry Receipt(const std::string& id, const std::string& by, const std::string& at) {
  return {.type = "receipt",
          .at = at,
          .receipt = protocol::MessageReceipt{id, "read", at, protocol::EndpointRef{by, ""}, "", "pull"}};
}

// A refusal of a text to "s:x"; its reason doubles as its label.
protocol::HistoryEntry Refused(const std::string& from, const std::string& why, const std::string& at) {
  return {.type = "refusal", .at = at, .refusal = protocol::Refusal{{from, ""}, "s:x", "text", why}};
}

// A grant from the given agent to kSess for texts.
protocol::HistoryEntry Granted(const std::string& id, const std::string& agent, const std::string& at) {
  protocol::Grant g;
  g.id = id;
  g.agent = agent;
  g.target = kSess;
  g.kinds = {"text"};
  g.until = "project-end";
  g.at = at;
  return {.type = "grant", .at = at, .grant = g};
}

// What an entry is called in the expectations.
std::string Label(const protocol::HistoryEntry& e) {
  // Messages show as their id, receipts as "r" plus the message id, refusals as their reason and
  // grants as their id.
  if (e.message) return e.message->id;
  if (e.receipt) return "r" + e.receipt->id;
  if (e.refusal) return e.refusal->reason;
  if (e.grant) return e.grant->id;
  return "?";
}

// The history is seeded oldest first. OLD lies before the 30 days the limit keeps, and the last
// entry has an unparsable time, so neither is ever shown.
struct Fixture {
  FakeClock clock{"2026-03-05T10:00:00Z"};
  std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
  std::unique_ptr<Desk> desk;
  Fixture() {
    history->entries = {
        Msg("OLD", kHarness, kSess, "2026-01-02T00:00:00Z"),  // before the 30 days the limit keeps
        Msg("m1", kHarness, kSess, "2026-03-01T00:00:00Z", "2026-03-01-demo/src"),
        Receipt("m1", kSess, "2026-03-01T00:01:00Z"),
        Msg("m2", "ann@box/s:other", "ann@box/s:third", "2026-03-02T00:00:00Z"),
        Receipt("m2", "ann@box/s:third", "2026-03-02T00:01:00Z"),
        Msg("m3", kDevice, kLoop, "2026-03-03T00:00:00Z"),
        Refused(kHarness, "f-harness", "2026-03-03T00:01:00Z"),
        Refused(kStranger, "f-other", "2026-03-03T00:02:00Z"),
        Granted("g-demo", kHarness, "2026-03-03T00:03:00Z"),
        Granted("g-other", kStranger, "2026-03-03T00:04:00Z"),
        {.type = "message", .at = "not a time"},
    };
    Config cfg;
    cfg.Now = clock.Fn();
    cfg.History = history;
    cfg.Limits = [] { return Limits{.HistoryDays = 30}; };
    desk = std::make_unique<Desk>(std::move(cfg));
  }
  std::vector<std::string> Query(const Party& reader, HistoryQuery q = {}) {
    auto got = desk->QueryHistory(reader, q);
    EXPECT_TRUE(got) << ErrText(got);
    std::vector<std::string> out;
    if (got) {
      for (const auto& e : got->entries) out.push_back(Label(e));
    }
    return out;
  }
};

// A default P with a project set, which Allowed compares against the agent of each grant.
Party Agent(const std::string& address, const std::string& project) {
  Party p = P(address);
  p.Project = project;
  return p;
}

// The harness agent sees m1 as its sender, rm1 through m1, its own refusal and its project's
// grant. The stranger sees only its refusal and grant until its read scope covers m2's target. A
// foreign person falls back to the agent rules and sees only m3, which its own address sent.
TEST(HistoryQuery, EachReaderSeesItsShare) {
  using V = std::vector<std::string>;
  Fixture f;
  const auto third_readable = [](std::string_view a) { return a == "ann@box/s:third"; };
  struct Case {
    const char* name;
    Party reader;
    HistoryQuery q;
    V want;
  };
  const Case cases[] = {
      {"a person sees everything in the span",
       P(kDevice, "human"),
       {},
       {"m1", "rm1", "m2", "rm2", "m3", "f-harness", "f-other", "g-demo", "g-other"}},
      {"an agent: its messages with their receipts, its refusals, its project's grants",
       Agent(kHarness, "2026-03-01-demo"),
       {},
       {"m1", "rm1", "f-harness", "g-demo"}},
      {"a refused party of another project", Agent(kStranger, "2026-03-02-other"), {}, {"f-other", "g-other"}},
      {"an agent whose read scope covers an address",
       Agent(kStranger, "2026-03-02-other"),
       {.CanRead = third_readable},
       {"m2", "rm2", "f-other", "g-other"}},
      {"a foreign person is no person here",
       [] {
         Party p = P(kDevice, "human");
         p.Foreign = true;
         return p;
       }(),
       {},
       {"m3"}},
      {"endpoint filter", P(kDevice, "human"), {.Endpoint = kSess}, {"m1", "rm1", "g-demo", "g-other"}},
      {"project filter",
       P(kDevice, "human"),
       {.Project = "2026-03-01-demo"},
       {"m1", "rm1", "m3", "f-harness", "g-demo"}},
      {"since", P(kDevice, "human"), {.Since = At("2026-03-03T00:02:00Z")}, {"f-other", "g-demo", "g-other"}},
      {"a since older than the limit is raised to it",
       P(kDevice, "human"),
       {.Endpoint = kSess, .Since = At("2025-06-01T00:00:00Z")},
       {"m1", "rm1", "g-demo", "g-other"}},
      {"limit keeps the newest", P(kDevice, "human"), {.Limit = 2}, {"g-demo", "g-other"}},
  };
  for (const auto& c : cases) EXPECT_EQ(f.Query(c.reader, c.q), c.want) << c.name;

  // A claimed loop counts as the claimant's own endpoint.
  DeskPeer::Claim(*f.desk, kLoop, kHarness);
  EXPECT_EQ(f.Query(Agent(kHarness, "2026-03-01-demo")), (V{"m1", "rm1", "m3", "f-harness", "g-demo"}));
}

// A store failure surfaces with its own text, while a desk with no history answers with an empty
// list.
TEST(HistoryQuery, StoreErrorsAndNoStore) {
  Fixture f;
  f.history->fail_entries = 1;
  auto got = f.desk->QueryHistory(P(kDevice, "human"), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "history unreadable");

  Desk bare(Config{.Now = f.clock.Fn()});
  auto none = bare.QueryHistory(P(kDevice, "human"), {});
  ASSERT_TRUE(none) << ErrText(none);
  EXPECT_TRUE(none->entries.empty());
}

// Durations may be negative and move the time ahead, an offset time is brought to UTC, and "7d" is
// refused because no day unit is accepted.
TEST(HistoryQuery, SinceTakesDurationsAndTimesOnly) {
  const TimePoint now = At("2026-03-05T10:00:00Z");
  struct Case {
    std::string text;
    std::optional<std::string> want;  // none: refused
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"1h30m", "2026-03-05T08:30:00Z"},
      {"-1h", "2026-03-05T11:00:00Z"},
      {"2026-03-01T00:00:00+01:00", "2026-02-28T23:00:00Z"},
      {"7d", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseSince(c.text, now);
    if (c.text.empty()) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, TimePoint{});
    } else if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << ErrText(got);
      EXPECT_EQ(*got, At(*c.want)) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Text(), "message.history: since \"" + c.text + "\" is neither a duration nor RFC3339");
    }
  }
}

// RFC 3339 and durations reach past what the clock holds; such a start is
// held at the clock's ends, so a query still answers.
TEST(HistoryQuery, TimesBeyondTheClockAreHeldAtItsEnds) {
  const TimePoint now = At("2026-03-05T10:00:00Z");
  struct Case {
    std::string text;
    TimePoint want;
  };
  const Case cases[] = {
      {"2999-01-01T00:00:00Z", TimePoint::max()},
      {"9999-12-31T23:59:59Z", TimePoint::max()},
      {"0001-01-01T00:00:00Z", TimePoint::min()},
      {"-2562047h", TimePoint::max()},
  };
  for (const auto& c : cases) {
    auto got = ParseSince(c.text, now);
    ASSERT_TRUE(got) << c.text << ": " << ErrText(got);
    EXPECT_EQ(*got, c.want) << c.text;
  }

  // "far" passes even with Since at max, since its own time clamps to max and is not below it.
  // Since at min is raised to the history bound, so OLD stays out.
  Fixture f;
  f.history->entries.push_back(Msg("far", kHarness, kSess, "9999-01-01T00:00:00Z"));
  EXPECT_EQ(f.Query(P(kDevice, "human"), {.Since = TimePoint::max()}), std::vector<std::string>{"far"});
  EXPECT_EQ(f.Query(P(kDevice, "human"), {.Endpoint = kSess, .Since = TimePoint::min()}),
            (std::vector<std::string>{"m1", "rm1", "g-demo", "g-other", "far"}));
}

}  // namespace
}  // namespace vormel::messages
