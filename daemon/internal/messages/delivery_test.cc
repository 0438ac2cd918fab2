/*
 * Tests the desk's terminal flight books, its terminal queue and its ACP turn moves against a fake
 * history and clock. Each test builds a Fixture, sends from kSess, then holds, confirms, releases
 * or queues ids and reads receipts back through Status as the human device. HoldPTY records ids in
 * flight with a pointer flag. ConfirmPTY turns a held id into a delivered receipt via pty,
 * ReleasePTY turns it into a queued receipt via pull with the unconfirmed reason, and UnholdPTY
 * drops it without writing. PTYQueue yields only queued messages that have no receipt naming a
 * path.
 */
#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "daemon/internal/messages/desk.h"
#include "daemon/internal/messages/desk_testing.h"

namespace vormel::messages {
namespace {

using namespace testing_support;
using testsupport::ErrText;

// The one receiver the Queue helper accepts.
const std::string kAgent = "ann@box/s:agent1";

struct Fixture {
  FakeClock clock;
  std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
  std::unique_ptr<Desk> desk;

  Fixture() {
    Config cfg = FakeConfig(history, clock);
    cfg.Limits = Roomy;
    desk = std::make_unique<Desk>(std::move(cfg));
  }
  // The kind is ignored, so every message goes with the desk's default kind; a nonzero ttl makes
  // it lapse after that many seconds of the fake clock.
  std::string Send(const std::string& to, std::string kind = "text", std::int64_t ttl = 0) {
    auto r = desk->Send(From(P(kSess)), P(to), {.to = to, .body = "hello", .ttl_s = ttl});
    EXPECT_TRUE(r.has_value()) << ErrText(r);
    (void)kind;
    return r ? r->id : "";
  }
  // A failed status gives an empty list, so size checks fail instead of indexing out of range.
  std::vector<protocol::MessageReceipt> Receipts(const std::string& id) {
    auto st = desk->Status(P(kDevice, "human"), id);
    return st ? st->receipts : std::vector<protocol::MessageReceipt>{};
  }
  // Takes text and notify kinds addressed to kAgent, leaving out the ids in the skip set.
  std::vector<std::string> Queue(const std::set<std::string>& skip = {}) {
    std::vector<std::string> ids;
    for (const auto& m : desk->PTYQueue([](std::string_view to) { return to == kAgent; },
                                        [](std::string_view kind) { return kind == "text" || kind == "notify"; },
                                        [&](std::string_view id) { return skip.contains(std::string(id)); })) {
      ids.push_back(m.id);
    }
    return ids;
  }
};

TEST(Flight, HoldThenUnholdLeavesNoTrace) {
  Fixture f;
  const std::string id = f.Send(kAgent);
  f.desk->HoldPTY({id}, {});
  EXPECT_TRUE(f.desk->PTYInFlight({"other", id}));
  f.desk->UnholdPTY({id});
  EXPECT_FALSE(f.desk->PTYInFlight({id}));
  // Only the queued receipt from the send is there: unholding writes nothing.
  EXPECT_EQ(f.Receipts(id).size(), 1u);
  EXPECT_EQ(f.Queue(), std::vector<std::string>{id});
  EXPECT_TRUE(f.desk->StillAwaiting(id));
  // The skip callback alone keeps an otherwise eligible id out.
  EXPECT_EQ(f.Queue({id}), std::vector<std::string>{});
}

TEST(Flight, ConfirmAndReleaseReceipts) {
  struct Case {
    std::string name;
    bool pointer;
    bool confirm;
    std::string state, via, reason;
  };
  // The pointer flag changes only the reason of a confirm; a release gives the same reason either
  // way.
  for (const Case& c : std::vector<Case>{
           {"full body confirmed", false, true, "delivered", "pty", ""},
           {"pointer confirmed", true, true, "delivered", "pty", "pty pointer; the body stays on the pull paths"},
           {"released", false, false, "queued", "pull", "pty submit not confirmed; left for the pull paths"},
           {"pointer released", true, false, "queued", "pull", "pty submit not confirmed; left for the pull paths"},
       }) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string id = f.Send(kAgent);
    f.desk->HoldPTY({id}, c.pointer ? std::vector<std::string>{id} : std::vector<std::string>{});
    if (c.confirm) {
      f.desk->ConfirmPTY({id});
    } else {
      f.desk->ReleasePTY({id});
    }
    const auto rc = f.Receipts(id);
    ASSERT_EQ(rc.size(), 2u);
    EXPECT_EQ(rc[1].state, c.state);
    EXPECT_EQ(rc[1].via, c.via);
    EXPECT_EQ(rc[1].reason, c.reason);
    EXPECT_FALSE(rc[1].by);
    EXPECT_FALSE(f.desk->PTYInFlight({id}));
    // The flight is over: a second confirm or release writes nothing.
    f.desk->ConfirmPTY({id});
    f.desk->ReleasePTY({id});
    EXPECT_EQ(f.Receipts(id).size(), 2u);
    // Either way the terminal does not take it again.
    EXPECT_TRUE(f.Queue().empty());
    EXPECT_FALSE(f.desk->StillAwaiting(id));
    // One queued receipt from the send plus the one move.
    ASSERT_EQ(f.history->Of("receipt").size(), 2u);
  }
}

TEST(Flight, AMessageAlreadyReadOrAckedNeverGoesBack) {
  Fixture f;
  const std::string read = f.Send(kAgent);
  const std::string acked = f.Send(kAgent);
  f.desk->HoldPTY({read, acked}, {read});
  ASSERT_OK(f.desk->Ack(P(kAgent), acked));
  // A pull of the pointer confirms that flight and marks the message read
  // via pull: a pointer names no path, the body came by the pull.
  auto rows = f.desk->Inbox(P(kAgent), {});
  ASSERT_EQ(rows.messages.size(), 1u);
  EXPECT_EQ(rows.messages[0].message.id, read);
  auto rc = f.Receipts(read);
  ASSERT_EQ(rc.size(), 3u);
  EXPECT_EQ(rc[1].via, "pty");
  EXPECT_EQ(rc[1].reason, kPointerReason);
  EXPECT_EQ(rc[2].state, "read");
  EXPECT_EQ(rc[2].via, "pull");
  // Holding again and confirming writes no receipt for a message that is already read or acked,
  // yet both flights still end.
  f.desk->HoldPTY({read}, {});
  f.desk->ConfirmPTY({read, acked});
  EXPECT_EQ(f.Receipts(read).size(), 3u);
  EXPECT_EQ(f.Receipts(acked).size(), 2u);
  EXPECT_FALSE(f.desk->PTYInFlight({read, acked}));
}

TEST(Flight, TypedInFullLeavesTheInboxAPointerStays) {
  Fixture f;
  const std::string full = f.Send(kAgent);
  const std::string pointer = f.Send(kAgent);
  f.desk->HoldPTY({full, pointer}, {pointer});
  f.desk->ConfirmPTY({full, pointer});
  auto rows = f.desk->Inbox(P(kAgent), {});
  ASSERT_EQ(rows.messages.size(), 1u);
  EXPECT_EQ(rows.messages[0].message.id, pointer);
  EXPECT_EQ(f.Receipts(pointer).back().via, "pull");
}

TEST(Flight, PushesSkipAFullBodyInFlight) {
  Fixture f;
  const std::string full = f.Send(kAgent);
  const std::string pointer = f.Send(kAgent);
  f.desk->HoldPTY({full, pointer}, {pointer});
  // A push of the held full body is skipped and the pointer is delivered; a zero wait then finds
  // nothing more.
  auto w = DeskPeer::Watch(*f.desk, kAgent, true);
  auto ev = w->Next(std::chrono::seconds(0));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->message->id, pointer);
  EXPECT_FALSE(w->Next(std::chrono::seconds(0)));
}

TEST(Flight, QueueSelection) {
  Fixture f;
  const std::string a = f.Send(kAgent);
  const std::string short_lived = f.Send(kAgent, "text", 5);
  f.Send(kHarness);
  const std::string released = f.Send(kAgent);
  f.desk->HoldPTY({released}, {});
  f.desk->ReleasePTY({released});
  const std::string read = f.Send(kAgent);
  // The message to kHarness fails the receiver test, and the released one carries a pull receipt,
  // so both are left out.
  EXPECT_EQ(f.Queue(), (std::vector<std::string>{a, short_lived, read}));
  f.desk->Inbox(P(kAgent), {.limit = 1});  // only the newest is read
  f.clock.Advance(std::chrono::seconds(5));
  // After five seconds short_lived has expired during the walk; the pull with limit 1 read the
  // newest, read.
  EXPECT_EQ(f.Queue(), std::vector<std::string>{a});  // expired on the way, read taken by the pull
  // A kind test that takes only notify finds none.
  EXPECT_TRUE(f.desk
                  ->PTYQueue([](std::string_view to) { return to == kAgent; },
                             [](std::string_view kind) { return kind == "notify"; }, nullptr)
                  .empty());
}

// Messages to one session under two addresses (another box's spelling of
// it) come in the order they arrived, not grouped by address; others are
// not the session's.
TEST(Flight, QueueKeepsArrivalOrderAcrossAddresses) {
  Fixture f;
  const std::string elsewhere = "ann@box2/s:agent1";
  const std::string first = f.Send(kAgent);
  const std::string second = f.Send(elsewhere);
  f.Send(kSess);
  const std::string third = f.Send(kAgent);
  const std::string acked = f.Send(elsewhere);
  const std::string fourth = f.Send(elsewhere);
  ASSERT_TRUE(f.desk->Ack(P(elsewhere), acked));
  std::vector<std::string> ids;
  // Two receiver addresses make PTYQueue walk the desk's whole order rather than one address list;
  // the acked message and the one to kSess drop out.
  for (const auto& m : f.desk->PTYQueue([&](std::string_view to) { return to == kAgent || to == elsewhere; },
                                        [](std::string_view) { return true; }, nullptr)) {
    ids.push_back(m.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{first, second, third, fourth}));
}

TEST(Turns, MovesAndOpenMessages) {
  Fixture f;
  const std::string turn = f.Send(kHarness);
  const std::string failed = f.Send(kHarness);
  const std::string permission = f.Send(kHarness);
  const std::string lapsed = f.Send(kHarness, "text", 10);
  const std::string read = f.Send(kHarness);
  f.desk->Inbox(P(kHarness), {.limit = 1});  // read

  // An id the desk does not hold moves nothing.
  EXPECT_FALSE(f.desk->TurnMove("01KCJ3Q7Z8M4N5P6Q7R8S9T0VW", "delivered", kHarness, ""));
  EXPECT_TRUE(f.desk->TurnMove(turn, "delivered", kHarness, ""));
  EXPECT_FALSE(f.desk->TurnMove(turn, "delivered", kHarness, ""));  // no repeat through the state move
  EXPECT_TRUE(f.desk->TurnMove(failed, "refused", kHarness, "agent crashed"));
  EXPECT_TRUE(f.desk->TurnMove(permission, "expired", "", "the request closed"));
  // An expired message cannot then be acked.
  EXPECT_FALSE(f.desk->TurnMove(permission, "acked", kDevice, ""));

  auto rc = f.Receipts(turn);
  EXPECT_EQ(rc.back().state, "delivered");
  // Only a move to delivered names acp as its path; the refusal below has an empty via.
  EXPECT_EQ(rc.back().via, "acp");
  EXPECT_EQ(rc.back().by, (protocol::EndpointRef{kHarness, ""}));
  rc = f.Receipts(failed);
  EXPECT_EQ(rc.back().reason, "agent crashed");
  EXPECT_EQ(rc.back().via, "");
  EXPECT_EQ(f.Receipts(permission).back().reason, "the request closed");
  EXPECT_FALSE(f.Receipts(permission).back().by);

  // Ten seconds expire lapsed. OpenMessages keeps queued, delivered and read messages: turn
  // (delivered) and read; failed was refused and permission expired.
  f.clock.Advance(std::chrono::seconds(10));
  std::vector<std::string> open;
  for (const auto& m : f.desk->OpenMessages()) open.push_back(m.id);
  EXPECT_EQ(open, (std::vector<std::string>{turn, read}));
  EXPECT_EQ(f.desk->Pending(lapsed)->state, "expired");
  EXPECT_FALSE(f.desk->Pending("01KCJ3Q7Z8M4N5P6Q7R8S9T0VW"));
  // A turn that was delivered can still be acked.
  EXPECT_TRUE(f.desk->TurnMove(turn, "acked", kHarness, ""));
  EXPECT_EQ(f.desk->Pending(turn)->state, "acked");
}

}  // namespace
}  // namespace vormel::messages
