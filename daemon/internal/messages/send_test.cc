/*
 * Exercises Desk::Send end to end against a fake clock, a fake history and a policy that gives the
 * same answer to every question. Each test builds a Fixture whose Desk reads the fixture's limits,
 * liveness map and hook flag through callbacks, so a test can change them after construction.
 * Results are checked through the history entries of type message, receipt and refusal, and
 * through the order in which the two delivery hooks ran. A last group wires the account's grant
 * store in as the policy in place of the fixed answer.
 */
#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "daemon/internal/access_policy/access_policy.h"
#include "daemon/internal/access_policy/store.h"
#include "daemon/internal/messages/desk.h"
#include "daemon/internal/messages/desk_testing.h"

namespace vormel::messages {
namespace {

using namespace testing_support;
using protocol::MessageSendRequest;
using testsupport::ErrText;

// Records each question as "from to kind class" and returns answer unchanged, so tests can check
// both what was asked and what Desk does with a given decision.
class FixedPolicy : public Policy {
 public:
  protocol::PolicyCheckResponse Use(const Party& from, const Party& to, std::string_view kind) override {
    asked.push_back(from.Address + " " + to.Address + " " + std::string(kind) + " " + from.Class);
    return answer;
  }
  // Allowed by default, with a grant id that the stored envelope is expected to carry.
  protocol::PolicyCheckResponse answer{.allowed = true, .rule = "grant", .grant = "01KCJ3Q7Z8M4N5P6Q7R8S9T0VZ"};
  std::vector<std::string> asked;
};

struct Fixture {
  FakeClock clock;
  std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
  std::shared_ptr<FixedPolicy> policy = std::make_shared<FixedPolicy>();
  Limits limits;
  std::map<std::string, errors::Error> gone;  // target address -> liveness error
  std::vector<std::string> hooks;
  // Sets what the first hook returns. The second hook always returns false, so it runs only when
  // the first declines.
  bool first_takes = false;
  std::unique_ptr<Desk> desk;

  Fixture() {
    Config cfg = FakeConfig(history, clock);
    cfg.Policy = policy;
    // The lambda reads limits at call time, so changes a test makes after construction still
    // apply.
    cfg.Limits = [this] { return limits; };
    cfg.Liveness = GoneIn(gone);
    cfg.Delivered = {[this](const protocol::Message& m) {
                       hooks.push_back("claim " + m.id);
                       return first_takes;
                     },
                     [this](const protocol::Message& m) {
                       hooks.push_back("turn " + m.id);
                       return false;
                     }};
    desk = std::make_unique<Desk>(std::move(cfg));
  }
  errors::Result<protocol::MessageSendResponse> Send(const std::string& from, const std::string& to,
                                                     MessageSendRequest req = {}) {
    // Fills in to, and a "hello" body, only when the request left them empty.
    if (req.to.empty()) req.to = to;
    if (req.body.empty()) req.body = "hello";
    return desk->Send(From(P(from)), P(to), req);
  }
  std::size_t Refusals() { return history->Of("refusal").size(); }
};

TEST(Send, StoresTheEnvelopeWithItsFirstReceipt) {
  Fixture f;
  // Approved, so the notify kind below is allowed for this sender.
  Sender s = From(P(kDevice, "human"));
  s.BoxFP = "0123456789abcdef";
  s.FP = kFP;
  s.Approved = true;
  s.Client = "ui";
  s.Claimed = protocol::EndpointRef{kOther, ""};
  std::vector<std::string> decided;
  s.Decided = [&](std::string_view from, std::string_view to, std::string_view kind,
                  const protocol::PolicyCheckResponse& d) {
    decided.push_back(std::string(from) + " " + std::string(to) + " " + std::string(kind) + " " + d.rule);
  };
  // The body carries a control character that cleaning must strip, and the notify kind changes
  // what the policy is asked.
  auto sent = f.desk->Send(s, P(kSess), {.to = "s:build", .body = "do \x01it", .kind = "notify"});
  ASSERT_OK(sent);
  EXPECT_EQ(sent->state, "queued");
  // The policy is asked with the kind notify; the audit hook hears "text".
  EXPECT_EQ(f.policy->asked, std::vector<std::string>{kDevice + " " + kSess + " notify human"});
  EXPECT_EQ(decided, std::vector<std::string>{kDevice + " " + kSess + " text grant"});
  const auto msgs = f.history->Of("message");
  ASSERT_EQ(msgs.size(), 1u);
  const protocol::Message& m = *msgs[0].message;
  EXPECT_EQ(m.id, sent->id);
  EXPECT_EQ(m.v, 1);
  EXPECT_EQ(m.kind, "notify");
  EXPECT_EQ(m.from, (protocol::EndpointRef{kDevice, "0123456789abcdef"}));
  // from_fp is expected because the sender has a full fingerprint and its address takes one in
  // Envelope.
  EXPECT_EQ(m.from_fp, kFP);
  EXPECT_EQ(m.class_, "human");
  EXPECT_EQ(m.client, "ui");
  EXPECT_EQ(m.grant, "01KCJ3Q7Z8M4N5P6Q7R8S9T0VZ");
  EXPECT_EQ(m.claimed, (protocol::EndpointRef{kOther, ""}));
  EXPECT_EQ(m.to, (protocol::EndpointRef{kSess, ""}));
  EXPECT_EQ(m.body, "do it");
  EXPECT_EQ(m.at, "2026-03-05T10:00:00Z");
  // No ttl_s was given, so the default applies.
  EXPECT_EQ(m.ttl_s, 86400);
  EXPECT_EQ(msgs[0].at, m.at);
  const auto receipts = f.history->Of("receipt");
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].receipt->state, "queued");
  EXPECT_EQ(receipts[0].receipt->at, m.at);
  // Both hooks ran; the first did not take it.
  EXPECT_EQ(f.hooks, (std::vector<std::string>{"claim " + m.id, "turn " + m.id}));
}

TEST(Send, TheFirstHookThatTakesTheMessageEndsTheRun) {
  Fixture f;
  f.first_takes = true;
  // The second hook never runs once the first returns true, and the send still reports queued.
  auto sent = f.Send(kSess, kHarness);
  ASSERT_OK(sent);
  EXPECT_EQ(sent->state, "queued");
  EXPECT_EQ(f.hooks, std::vector<std::string>{"claim " + sent->id});
}

TEST(Send, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> setup;
    std::string from, to;
    MessageSendRequest req;
    std::string want;
    bool recorded;  // a refusal entry
    // Sender class for the case; most cases send as agent.
    std::string from_kind = "agent";
  };
  // A permission reply body, used to show that only some gone targets turn the error into
  // "permission request closed".
  const std::string permission_reply = R"({"type":"permission_reply","id":"X","option":"allow"})";
  const std::vector<Case> cases = {
      {"rate limit",
       [](Fixture& f) {
         // Thirty sends from one sender, split over two targets, fill the per-minute budget. The
         // case's own send then goes to a third target and is still refused, because the rate is
         // counted per sender.
         for (int i = 0; i < 30; ++i) ASSERT_OK(f.Send(kSess, i % 2 ? kHarness : kOther));
       },
       kSess,
       kLoop,
       {},
       "message rate limit",
       true},
      {"rate limit by the hour",
       [](Fixture& f) {
         // Three sends spaced ten minutes apart stay within the minute limit but fill an hour
         // limit of 3: at the fourth, 3 + 1 > 3.
         f.limits.PerHour = 3;
         for (int i = 0; i < 3; ++i) {
           ASSERT_OK(f.Send(kSess, kHarness));
           f.clock.Advance(std::chrono::minutes(10));
         }
       },
       kSess,
       kOther,
       {},
       "message rate limit",
       true},
      {"inbox full by count",
       [](Fixture& f) {
         // Three open messages against a bound of 3: the fourth gives 3 + 1 > 3, even from a
         // different sender.
         f.limits.InboxMessages = 3;
         for (int i = 0; i < 3; ++i) ASSERT_OK(f.Send(kOther, kHarness));
       },
       kSess,
       kHarness,
       {},
       "inbox full",
       true},
      {"inbox full by bytes",
       [](Fixture& f) {
         // Ten open bytes against a bound of 14: a five-byte body makes 15 and is refused.
         f.limits.InboxBytes = 14;
         ASSERT_OK(f.Send(kOther, kHarness, {.body = "0123456789"}));
       },
       kSess,
       kHarness,
       {.body = "01234"},
       "inbox full",
       true},
      {"only control characters",
       nullptr,
       kSess,
       kHarness,
       {.body = "\x01\x02\r\x7f"},
       "protocol: invalid message: empty text body",
       false},
      {"body over the bound",
       nullptr,
       kSess,
       kHarness,
       {.body = std::string(16385, 'a')},
       "protocol: invalid message: body over 16384 bytes (16385 bytes)",
       false},
      {"quota target",
       nullptr,
       kSess,
       "ann@box/q:claude",
       {.to = "q:claude"},
       "protocol: invalid message: to: protocol: a q: address names a quota, not an endpoint: \"q:claude\"",
       false},
      {"ttl past a week",
       nullptr,
       kSess,
       kHarness,
       {.ttl_s = 604801},
       "protocol: invalid message: ttl_s 604801 outside 0..604800",
       false},
      {"notify from an unapproved device",
       nullptr,
       kDevice,
       kSess,
       {.kind = "notify"},
       "only an automation or approved-device sender may send this message kind",
       true,
       "human"},
      {"notify from a session",
       nullptr,
       kOther,
       kSess,
       {.kind = "notify"},
       "only an automation or approved-device sender may send this message kind",
       true},
      {"permission reply to a gone harness",
       [](Fixture& f) { f.gone[kHarness] = ErrNotLive; },
       kSess,
       kHarness,
       {.body = permission_reply},
       "permission request closed",
       true},
      {"plain text to a gone harness",
       [](Fixture& f) { f.gone[kHarness] = ErrNotLive; },
       kSess,
       kHarness,
       {},
       "not live",
       true},
      {"permission reply to a session that is gone",
       [](Fixture& f) { f.gone[kOther] = ErrNoSuchEndpoint; },
       kSess,
       kOther,
       {.body = permission_reply},
       "no such endpoint",
       true},
      {"policy refuses",
       [](Fixture& f) { f.policy->answer = {.allowed = false, .rule = "none", .reason = "agent may not reach"}; },
       kSess,
       kHarness,
       {},
       "agent may not reach",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Fixture per case keeps rate, inbox and refusal counts from carrying over between
    // cases.
    Fixture f;
    if (c.setup) c.setup(f);
    // A fatal failure inside setup only leaves the lambda, so it is looked for here, and it ends
    // the whole test.
    if (::testing::Test::HasFatalFailure()) return;
    const std::size_t before = f.Refusals();
    const std::size_t messages = f.history->Of("message").size();
    MessageSendRequest req = c.req;
    if (req.to.empty()) req.to = c.to;
    if (req.body.empty() && c.name.find("control") == std::string::npos) req.body = "hello";
    auto sent = f.desk->Send(From(P(c.from, c.from_kind)), P(c.to), req);
    EXPECT_EQ(ErrText(sent), c.want);
    EXPECT_EQ(f.history->Of("message").size(), messages);
    // Validation failures record nothing; every other refusal adds exactly one entry, and no case
    // stores a message.
    ASSERT_EQ(f.Refusals(), before + (c.recorded ? 1 : 0));
    if (c.recorded) {
      const auto r = *f.history->Of("refusal").back().refusal;
      // Each refusal names the sender and target addresses and always has kind "text", notify
      // cases included.
      EXPECT_EQ(r.from.address, c.from);
      EXPECT_EQ(r.to, c.to);
      EXPECT_EQ(r.kind, "text");
      EXPECT_EQ(r.reason, c.want);
    }
  }
}

// Reachable refuses foreign and topic targets before the policy is asked, and each refusal is
// recorded.
TEST(Send, ForeignAndTopicTargets) {
  Fixture f;
  Party foreign = P("bob@box/s:x");
  foreign.Foreign = true;
  EXPECT_EQ(ErrText(f.desk->Send(From(P(kSess)), foreign, {.to = "bob@box/s:x", .body = "x"})),
            "messages across accounts and boxes are not supported yet");
  Party topic;
  topic.Address = topic.Local = "site.web";
  topic.Topic = true;
  EXPECT_EQ(ErrText(f.desk->Send(From(P(kSess)), topic, {.to = "s:build", .body = "x"})), "no such endpoint");
  EXPECT_EQ(f.Refusals(), 2u);
}

TEST(Send, ForeignUIDNotifyGetsThePolicysText) {
  Fixture f;
  // A d-tagged sender with ForeignUID: the refusal text comes from the policy package, and the
  // same text is both returned and recorded.
  Sender s = From(P("bob@box/d:x~" + kFP, "agent"));
  s.Party.ForeignUID = true;
  auto sent = f.desk->Send(s, P(kSess), {.to = kSess, .body = "x", .kind = "notify"});
  const std::string want = access_policy::ForeignUIDRefusal("notify", s.Party, P(kSess));
  EXPECT_EQ(ErrText(sent), want);
  ASSERT_EQ(f.Refusals(), 1u);
  EXPECT_EQ(f.history->Of("refusal")[0].refusal->reason, want);
}

TEST(Send, APersonAtASessionIsNotSentAsIs) {
  Fixture f;
  auto sent = f.desk->Send(From(P(kSess, "human")), P(kHarness), {.to = kHarness, .body = "x"});
  ASSERT_TRUE(sent) << ErrText(sent);
  EXPECT_EQ(sent->state, "draft");
  EXPECT_TRUE(f.history->Of("message").empty());
  EXPECT_TRUE(f.policy->asked.empty());  // nothing is decided before a person confirms
}

TEST(Send, RateRecoversOnceTheOldestSendIsAMinuteOld) {
  Fixture f;
  for (int i = 0; i < 30; ++i) {
    ASSERT_OK(f.Send(kSess, kHarness));
    // Only the first send is 5 s older than the other 29, so the minute window loses exactly one
    // send when that first send turns 60 s old.
    if (i == 0) f.clock.Advance(std::chrono::seconds(5));
  }
  EXPECT_EQ(ErrText(f.Send(kSess, kHarness)), "message rate limit");
  f.clock.Advance(std::chrono::seconds(54));  // the oldest is 59 s old
  EXPECT_EQ(ErrText(f.Send(kSess, kHarness)), "message rate limit");
  // At 60 s the first send leaves the strict minute window, leaving 29 sends and room for one
  // more.
  f.clock.Advance(std::chrono::seconds(1));
  EXPECT_OK(f.Send(kSess, kHarness));
  // Refusals did not count as sends: one more is still refused.
  EXPECT_EQ(ErrText(f.Send(kSess, kHarness)), "message rate limit");
  EXPECT_OK(f.Send(kOther, kHarness));  // other senders have their own rate
}

TEST(Send, InboxLimitsCountOpenMessagesOnly) {
  Fixture f;
  f.limits.InboxMessages = 1000;
  f.limits.PerMinute = f.limits.PerHour = 100000;
  // A thousand one-byte bodies fill the count bound exactly.
  for (int i = 0; i < 1000; ++i) ASSERT_OK(f.Send(kSess, kHarness, {.body = "m"}));
  EXPECT_EQ(ErrText(f.Send(kSess, kHarness)), "inbox full");
  // The pull marks every row read, and read messages no longer count as open, so the next send
  // fits.
  auto rows = f.desk->Inbox(P(kHarness), {});
  EXPECT_EQ(rows.messages.size(), 1000u);
  EXPECT_OK(f.Send(kSess, kHarness));

  // Bytes: 4 short of the bound takes 4 bytes, not 5.
  Fixture g;
  g.limits.InboxBytes = 20;
  // 16 open bytes: 16 + 5 = 21 exceeds 20, while 16 + 4 = 20 does not.
  ASSERT_OK(g.Send(kSess, kOther, {.body = "0123456789abcdef"}));
  EXPECT_EQ(ErrText(g.Send(kSess, kOther, {.body = "12345"})), "inbox full");
  EXPECT_OK(g.Send(kSess, kOther, {.body = "1234"}));
}

TEST(Send, AnExpiredMessageStopsCountingAtOnce) {
  Fixture f;
  f.limits.InboxMessages = 1;
  ASSERT_OK(f.Send(kSess, kHarness, {.ttl_s = 30}));
  EXPECT_EQ(ErrText(f.Send(kOther, kHarness)), "inbox full");
  // At exactly the ttl, the first message expires during the inbox count, which frees its slot.
  f.clock.Advance(std::chrono::seconds(30));
  EXPECT_OK(f.Send(kOther, kHarness));
  auto receipts = f.history->Of("receipt");
  // The second receipt is the expiry of the first message. It is written during admission, before
  // the new message's queued receipt.
  EXPECT_EQ(receipts[1].receipt->state, "expired");
}

TEST(Send, Lifetimes) {
  Fixture f;
  // 0 falls back to the default, and 604800, the largest value validation accepts, is kept as is.
  ASSERT_OK(f.Send(kSess, kHarness, {.ttl_s = 0}));
  ASSERT_OK(f.Send(kSess, kHarness, {.ttl_s = 604800}));
  ASSERT_OK(f.Send(kSess, kHarness, {.ttl_s = 1}));
  const auto msgs = f.history->Of("message");
  EXPECT_EQ(msgs[0].message->ttl_s, 86400);
  EXPECT_EQ(msgs[1].message->ttl_s, 604800);
  EXPECT_EQ(msgs[2].message->ttl_s, 1);
}

TEST(Send, AHistoryThatCannotBeWrittenStoresNothing) {
  Fixture f;
  f.history->fail_append = true;
  // The fake history's append failure comes back wrapped in "message not sent". Nothing is
  // inserted and no hook runs.
  EXPECT_EQ(ErrText(f.Send(kSess, kHarness)), "message not sent: disk full");
  EXPECT_EQ(DeskPeer::Records(*f.desk), 0u);
  EXPECT_TRUE(f.hooks.empty());
  f.history->fail_append = false;
  // The failed send was not counted against the rate.
  f.limits.PerMinute = 1;
  EXPECT_OK(f.Send(kSess, kHarness));
}

TEST(Send, WithoutAPolicyEverySendIsAllowed) {
  FakeClock clock;
  // Only a clock is set: no policy, no liveness check and no hooks.
  Config cfg;
  cfg.Now = clock.Fn();
  Desk desk(std::move(cfg));
  auto sent = desk.Send(From(P(kSess)), P(kLoop), {.to = kLoop, .body = "x"});
  ASSERT_OK(sent);
  // The sender may look at its own message through Status.
  auto st = desk.Status(P(kSess), sent->id);
  ASSERT_OK(st);
  EXPECT_EQ(st->state, "queued");
}

TEST(PermissionReply, Bodies) {
  // The cases expect a JSON object whose type key, matched regardless of case, holds the string
  // permission_reply. Arrays, bare strings, null and other values do not count.
  EXPECT_TRUE(IsPermissionReplyBody(R"({"type":"permission_reply"})"));
  EXPECT_TRUE(IsPermissionReplyBody(R"({"TYPE":"permission_reply","x":[1]})"));
  EXPECT_FALSE(IsPermissionReplyBody(R"({"type":"permission_request"})"));
  EXPECT_FALSE(IsPermissionReplyBody(R"({"type":5})"));
  EXPECT_FALSE(IsPermissionReplyBody(R"(["permission_reply"])"));
  EXPECT_FALSE(IsPermissionReplyBody("permission_reply"));
  EXPECT_FALSE(IsPermissionReplyBody("null"));
}

TEST(MaySendNotify, Senders) {
  struct Case {
    std::string address;
    bool approved, foreign, want;
  };
  // Only an approved kDevice and kLoop pass. Approval does not help kSess or kHarness, a foreign
  // kDevice fails, and an unparsable address fails.
  for (const Case& c : std::vector<Case>{{kDevice, true, false, true},
                                         {kDevice, false, false, false},
                                         {kLoop, false, false, true},
                                         {kSess, true, false, false},
                                         {kHarness, true, false, false},
                                         {kDevice, true, true, false},
                                         {"not an address", true, false, false}}) {
    SCOPED_TRACE(c.address);
    Sender s = From(P(c.address));
    s.Approved = c.approved;
    s.Party.Foreign = c.foreign;
    EXPECT_EQ(MaySendNotify(s), c.want);
  }
}

}  // namespace
}  // namespace vormel::messages

namespace vormel::messages {
namespace {

using namespace testing_support;

// The account's grant store decides: an agent outside the target's project
// needs a grant; a person's grant lets it through and is marked used.
TEST(Send, TheGrantStoreDecides) {
  FakeClock clock;
  // The store reads time from the same fake clock as the desk, so used_at matches the stamp of the
  // send.
  auto store = std::make_shared<access_policy::Store>(nullptr, nullptr, [&] { return clock.Now(); });
  auto history = std::make_shared<FakeHistory>();
  Config cfg;
  cfg.History = history;
  cfg.Policy = StorePolicy(store);
  cfg.Now = clock.Fn();
  Desk desk(std::move(cfg));
  const Party agent = P("ann@box/h:2026-03-01-other/coder");
  const Party target = P("ann@box/h:2026-03-01-demo/coder");
  auto refused = desk.Send(From(agent), target, {.to = target.Address, .body = "x"});
  ASSERT_FALSE(refused);
  // Without a grant, the store refuses this agent toward the target; only the start of the reason
  // is checked.
  EXPECT_EQ(refused.error().Text().rfind("agent h:2026-03-01-other/coder may not reach h:2026-03-01-demo/coder", 0), 0u)
      << refused.error().Text();
  ASSERT_EQ(history->Of("refusal").size(), 1u);

  // A human party issues the grant for exactly this agent and target.
  auto grant = store->Issue(P("ann@box/d:laptop~SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s", "human"),
                            {.agent = agent.Address, .target = target.Address});
  ASSERT_TRUE(grant.has_value()) << grant.error().Text();
  auto sent = desk.Send(From(agent), target, {.to = target.Address, .body = "x"});
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  // The stored message carries the id of the grant that allowed it.
  EXPECT_EQ(history->Of("message").at(0).message->grant, grant->id);
  auto listed = store->List(P("ann@box/d:laptop~SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s", "human"));
  ASSERT_EQ(listed.size(), 1u);
  // The grant is marked used at the send's time.
  EXPECT_EQ(listed[0].used_at, "2026-03-05T10:00:00Z");
}

}  // namespace
}  // namespace vormel::messages
