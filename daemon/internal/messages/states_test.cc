/*
 * Tests the message desk's state rules: which state moves count as advances, expiry checked on
 * each status look, how inbox pulls with a limit or the pending flag mark rows read, whose inbox
 * holds which messages, who may acknowledge, and when a receipt names push as its path. The last
 * test shows a full watch queue dropping its watcher. Each test builds its own Fixture, so the
 * fake clock and fake history start fresh every time.
 */
#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "daemon/internal/messages/desk.h"
#include "daemon/internal/messages/desk_testing.h"

namespace vormel::messages {
namespace {

using namespace testing_support;
using testsupport::ErrText;

// Owns one desk built from a fake clock and a fake history. The OwnTurnEndpoint hook reads
// turn_endpoints through the captured this, so a test can add an endpoint to the set mid-test and
// the hook answers from the set as it stands when called.
struct Fixture {
  FakeClock clock;
  std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
  std::set<std::string> turn_endpoints;
  std::unique_ptr<Desk> desk;

  Fixture() {
    Config cfg = FakeConfig(history, clock);
    cfg.Limits = Roomy;
    cfg.OwnTurnEndpoint = [this](std::string_view a) { return turn_endpoints.contains(std::string(a)); };
    desk = std::make_unique<Desk>(std::move(cfg));
  }
  // Returns the new id. On failure it records a non-fatal expectation failure and returns an empty
  // id, so later lookups fail with an error instead of crashing. A ttl of 0 is passed through as
  // given.
  std::string Send(const std::string& from, const std::string& to, std::int64_t ttl = 0) {
    auto r = desk->Send(From(P(from)), P(to), {.to = to, .body = "hello", .ttl_s = ttl});
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    return r ? r->id : "";
  }
  // Looks the message up as the kDevice human party. It returns the state, or the error text when
  // the lookup fails, so a comparison against a state name shows the error in its failure message.
  std::string State(const std::string& id) {
    auto st = desk->Status(P(kDevice, "human"), id);
    return st ? st->state : ErrText(st);
  }
  // Same lookup as State, but it gives an empty list on error, so size assertions also catch a
  // failed lookup.
  std::vector<protocol::MessageReceipt> Receipts(const std::string& id) {
    auto st = desk->Status(P(kDevice, "human"), id);
    return st ? st->receipts : std::vector<protocol::MessageReceipt>{};
  }
};

TEST(States, Advances) {
  struct Case {
    std::string from, to;
    bool want;
  };
  // Same-state pairs expect false. In these rows nothing moves on from acked, expired or refused.
  // Read may still move to refused but not back to delivered, and a draft may expire but not be
  // acked.
  for (const Case& c : std::vector<Case>{{"queued", "read", true},
                                         {"queued", "delivered", true},
                                         {"read", "delivered", false},
                                         {"read", "read", false},
                                         {"delivered", "acked", true},
                                         {"acked", "expired", false},
                                         {"expired", "refused", false},
                                         {"refused", "acked", false},
                                         {"read", "refused", true},
                                         {"draft", "acked", false},
                                         {"draft", "expired", true},
                                         {"queued", "queued", false},
                                         {"queued", "draft", false}}) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    EXPECT_EQ(Advances(c.from, c.to), c.want);
  }
}

TEST(States, ExpiryOnEveryLook) {
  Fixture f;
  f.clock.Set("2026-03-05T10:00:00Z");
  const std::string id = f.Send(kSess, kHarness, 60);
  // With a 60-second ttl the message is still queued at 59 s and reads as expired at exactly 60 s,
  // so the deadline itself already counts as expired.
  f.clock.Set("2026-03-05T10:00:59Z");
  EXPECT_EQ(f.State(id), "queued");
  f.clock.Set("2026-03-05T10:01:00Z");
  EXPECT_EQ(f.State(id), "expired");
  // Once expired, the message is gone from the recipient's inbox and cannot be acknowledged.
  EXPECT_TRUE(f.desk->Inbox(P(kHarness), {}).messages.empty());
  EXPECT_EQ(ErrText(f.desk->Ack(P(kHarness), id)), "message not found");
  // A read message never expires.
  const std::string read = f.Send(kSess, kHarness, 60);
  // This pull marks the second message read. Two hours later, far past its 60-second ttl, it still
  // reports read.
  ASSERT_EQ(f.desk->Inbox(P(kHarness), {}).messages.size(), 1u);
  f.clock.Advance(std::chrono::hours(2));
  EXPECT_EQ(f.State(read), "read");
}

TEST(Inbox, ALimitMarksOnlyTheRowsItReturns) {
  Fixture f;
  std::vector<std::string> ids;
  // Five sends one fake second apart get distinct times, so inbox order follows sending order.
  for (int i = 0; i < 5; ++i) {
    ids.push_back(f.Send(kSess, kHarness));
    f.clock.Advance(std::chrono::seconds(1));
  }
  // With limit 2 the pull returns the newest two, ids[3] and ids[4], oldest first. It stamps
  // state_at with the clock at the pull, after five one-second advances.
  auto rows = f.desk->Inbox(P(kHarness), {.limit = 2});
  ASSERT_EQ(rows.messages.size(), 2u);
  EXPECT_EQ(rows.messages[0].message.id, ids[3]);
  EXPECT_EQ(rows.messages[1].message.id, ids[4]);
  EXPECT_EQ(rows.messages[1].state, "read");
  EXPECT_EQ(rows.messages[1].state_at, "2026-03-05T10:00:05Z");
  // Only the two returned rows changed state; ids[0] to ids[2] are still queued.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(f.State(ids[i]), i < 3 ? "queued" : "read") << i;
  // The rest come with the next pending pull.
  auto rest = f.desk->Inbox(P(kHarness), {.pending = true});
  // A pending pull returns just the three still queued, oldest first. A second pending pull
  // returns none, while a pull without the flag returns all five whatever their state.
  ASSERT_EQ(rest.messages.size(), 3u);
  EXPECT_EQ(rest.messages[0].message.id, ids[0]);
  EXPECT_TRUE(f.desk->Inbox(P(kHarness), {.pending = true}).messages.empty());
  auto all = f.desk->Inbox(P(kHarness), {});
  EXPECT_EQ(all.messages.size(), 5u);
  // Read receipts: by the reader, via pull; a second pull writes none.
  const auto rc = f.Receipts(ids[0]);
  // ids[0] has two receipts. The second, written by the pending pull, names kHarness as reader and
  // pull as the path. The later full pull added none.
  ASSERT_EQ(rc.size(), 2u);
  EXPECT_EQ(rc[1].state, "read");
  EXPECT_EQ(rc[1].via, "pull");
  EXPECT_EQ(rc[1].by, (protocol::EndpointRef{kHarness, ""}));
}

TEST(Inbox, OnlyTheCallersEndpointsAndClaimedLoops) {
  Fixture f;
  // The messages to kOther and kLoop stay out of kHarness's inbox until it claims kLoop.
  const std::string mine = f.Send(kSess, kHarness);
  f.Send(kSess, kOther);
  const std::string loop = f.Send(kSess, kLoop);
  auto rows = f.desk->Inbox(P(kHarness), {});
  ASSERT_EQ(rows.messages.size(), 1u);
  EXPECT_EQ(rows.messages[0].message.id, mine);
  DeskPeer::Claim(*f.desk, kLoop, kHarness);
  // After the claim, the pending pull yields the loop message sent before the claim. mine is left
  // out because the first pull already marked it read.
  rows = f.desk->Inbox(P(kHarness), {.pending = true});
  ASSERT_EQ(rows.messages.size(), 1u);
  EXPECT_EQ(rows.messages[0].message.id, loop);
  // An own-turn harness sees its loop's messages, not its own.
  f.turn_endpoints.insert(kHarness);
  // With kHarness in turn_endpoints, a new message to it is not returned and stays queued, while
  // the new loop message is returned.
  const std::string turn = f.Send(kSess, kHarness);
  const std::string loop2 = f.Send(kSess, kLoop);
  rows = f.desk->Inbox(P(kHarness), {.pending = true});
  ASSERT_EQ(rows.messages.size(), 1u);
  EXPECT_EQ(rows.messages[0].message.id, loop2);
  EXPECT_EQ(f.State(turn), "queued");
}

TEST(Ack, WhoMayAcknowledge) {
  Fixture f;
  // The sender may read the status but not acknowledge. An uninvolved endpoint cannot even see the
  // message, and an unknown id reads as not found.
  const std::string id = f.Send(kSess, kHarness);
  // The sender, an agent, may look but not acknowledge.
  EXPECT_OK(f.desk->Status(P(kSess), id));
  EXPECT_EQ(ErrText(f.desk->Ack(P(kSess), id)), "message not found");
  EXPECT_EQ(ErrText(f.desk->Status(P(kOther), id)), "message not found");
  EXPECT_EQ(ErrText(f.desk->Ack(P(kHarness), "01KCJ3Q7Z8M4N5P6Q7R8S9T0VW")), "message not found");
  ASSERT_OK(f.desk->Ack(P(kHarness), id));
  EXPECT_OK(f.desk->Ack(P(kHarness), id));  // twice is no error
  // The repeated ack added no receipt: there are still two, and the second is acked with an empty
  // via, since no watch is open here.
  const auto rc = f.Receipts(id);
  ASSERT_EQ(rc.size(), 2u);
  EXPECT_EQ(rc[1].state, "acked");
  EXPECT_EQ(rc[1].via, "");

  // Loops: the claimant; after another claims it, the first may not.
  DeskPeer::Claim(*f.desk, kLoop, kOther);
  const std::string l1 = f.Send(kSess, kLoop);
  EXPECT_OK(f.desk->Ack(P(kOther), l1));
  // Once kHarness claims the loop, kOther can no longer acknowledge the newer message l2. Only l2
  // is checked, not the earlier l1.
  DeskPeer::Claim(*f.desk, kLoop, kHarness);
  const std::string l2 = f.Send(kSess, kLoop);
  EXPECT_EQ(ErrText(f.desk->Ack(P(kOther), l2)), "message not found");
  EXPECT_OK(f.desk->Ack(P(kHarness), l2));

  // A local person acknowledges a session's message of the same account
  // and box, not a harness's; a foreign person neither.
  const std::string s = f.Send(kHarness, kOther);
  const std::string h = f.Send(kOther, kHarness);
  Party foreign = P("ann@box/d:x", "human");
  foreign.Foreign = true;
  EXPECT_EQ(ErrText(f.desk->Ack(foreign, s)), "message not found");
  EXPECT_EQ(ErrText(f.desk->Status(foreign, s)), "message not found");
  // A party at another box may look at s but not acknowledge it; a party flagged Foreign may do
  // neither.
  Party elsewhere = P("ann@other/d:laptop", "human");
  EXPECT_EQ(ErrText(f.desk->Ack(elsewhere, s)), "message not found");
  EXPECT_OK(f.desk->Status(elsewhere, s));  // a local person looks at everything
  EXPECT_OK(f.desk->Ack(P(kDevice, "human"), s));
  EXPECT_EQ(ErrText(f.desk->Ack(P(kDevice, "human"), h)), "message not found");
}

TEST(Ack, ViaPushOnlyWhenTheWatchWasTheOnlyPath) {
  Fixture f;
  // kHarness's watch takes the first message as a push event. Only one event is read, so the
  // second message stays unread.
  auto watch = DeskPeer::Watch(*f.desk, kHarness, true);
  const std::string pushed = f.Send(kSess, kHarness);
  const std::string pulled = f.Send(kSess, kHarness);
  auto ev = watch->Next(std::chrono::seconds(0));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->kind, "message");
  EXPECT_EQ(ev->message->id, pushed);
  // A pulled message's acknowledgement names no path (the other one, in
  // flight in full, is confirmed as typed by the pull and left out).
  f.desk->HoldPTY({pushed}, {});
  // With pushed held by HoldPTY, the pull returns only pulled, and acknowledging pulled names no
  // path.
  auto rows = f.desk->Inbox(P(kHarness), {});
  ASSERT_EQ(rows.messages.size(), 1u);
  EXPECT_EQ(rows.messages[0].message.id, pulled);
  ASSERT_OK(f.desk->Ack(P(kHarness), pulled));
  EXPECT_EQ(f.Receipts(pulled).back().via, "");

  // In a fresh fixture, with a watch open and no pull, the acknowledgement names push.
  Fixture g;
  auto w = DeskPeer::Watch(*g.desk, kHarness, true);
  const std::string only = g.Send(kSess, kHarness);
  ASSERT_OK(g.desk->Ack(P(kHarness), only));
  EXPECT_EQ(g.Receipts(only).back().via, "push");
  // The sender's watch hears the receipts.
  auto sender = DeskPeer::Watch(*g.desk, kSess, true);
  // The sender's watch, opened after only was sent, gets next's acknowledgement as a receipt
  // event.
  const std::string next = g.Send(kSess, kHarness);
  ASSERT_OK(g.desk->Ack(P(kHarness), next));
  auto rc = sender->Next(std::chrono::seconds(0));
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->kind, "receipt");
  EXPECT_EQ(rc->receipt->state, "acked");
}

TEST(Watch, AFullQueueDropsTheWatcher) {
  Fixture f;
  auto w = DeskPeer::Watch(*f.desk, kHarness, true);
  // 65 sends against the watch queue: the watcher yields 64 events and then is gone, so the send
  // after the loop never reaches it.
  for (int i = 0; i < 65; ++i) f.Send(kSess, kHarness);
  int got = 0;
  while (w->Next(std::chrono::seconds(0))) ++got;
  EXPECT_EQ(got, 64);
  // Dropped for good: later messages are not offered.
  f.Send(kSess, kHarness);
  EXPECT_FALSE(w->Next(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace vormel::messages
