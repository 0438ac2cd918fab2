/*
 * Checks that the desk replays a history, keeps the newest notices, retries failed loads, sweeps
 * records past the window, expires messages on the tick, runs its loop, writes grants and
 * refusals, and cleans bodies, and then does the same against real month files. Most tests build a
 * Fixture, whose desk reads a FakeHistory and a FakeClock that starts at 2026-03-05T10:00:00Z. The
 * desk knows nothing from its history until Load succeeds. DeskPeer::Records counts the records in
 * memory, so tests can see what a load or sweep kept.
 */
#include "daemon/internal/messages/desk.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/messages/desk_testing.h"

namespace vormel::messages {
namespace {

using namespace testing_support;
using protocol::HistoryEntry;
using protocol::MessageReceipt;
using testsupport::ErrText;

// A message from kSess to kHarness with the body "hi"; a ttl of 0 is the default.
protocol::Message Msg(std::string id, std::string at, std::int64_t ttl = 0) {
  protocol::Message m;
  m.v = 1, m.id = std::move(id), m.kind = "text", m.from = {kSess, ""}, m.class_ = "agent";
  m.to = {kHarness, ""}, m.body = "hi", m.at = std::move(at), m.ttl_s = ttl;
  return m;
}

HistoryEntry MsgEntry(const protocol::Message& m) { return {.type = "message", .at = m.at, .message = m}; }
// A receipt for id in the given state at the given time; via is the path it came by, and by is
// always left empty.
HistoryEntry Receipt(std::string id, std::string state, std::string at, std::string via = "", std::string reason = "") {
  MessageReceipt r{std::move(id), std::move(state), at, std::nullopt, std::move(reason), std::move(via)};
  return {.type = "receipt", .at = at, .receipt = r};
}

// The desk reads limits through a lambda that holds this, so a test can change f.limits after
// construction and the desk sees it on its next read; the Fixture must stay where it was built.
struct Fixture {
  FakeClock clock;
  std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
  Limits limits;
  std::unique_ptr<Desk> desk;

  Fixture() {
    Config cfg = FakeConfig(history, clock);
    cfg.Limits = [this] { return limits; };
    desk = std::make_unique<Desk>(std::move(cfg));
  }
};

// The other ids in these tests differ from this one only in their last character.
const std::string kID = "01KCJ3Q7Z8M4N5P6Q7R8S9T0VW";

TEST(Load, ReplaysStatesAndReceipts) {
  Fixture f;
  const auto m = Msg(kID, "2026-03-05T09:00:00Z");
  auto other = Msg(kID, "2026-03-05T09:00:30Z");
  other.body = "second";
  f.history->entries = {
      MsgEntry(m),
      Receipt(kID, "queued", "2026-03-05T09:00:00Z"),
      MsgEntry(other),  // same id: the first wins
      Receipt(kID, "delivered", "2026-03-05T09:00:01Z", "pty"),
      Receipt(kID, "delivered", "2026-03-05T09:00:02Z"),         // same state, no path: dropped
      Receipt(kID, "delivered", "2026-03-05T09:00:03Z", "acp"),  // same state with a path: kept
      Receipt(kID, "queued", "2026-03-05T09:00:04Z", "pull"),    // backwards: dropped
      Receipt(kID, "read", "2026-03-05T09:00:05Z", "pull"),
      Receipt("01KCJ3Q7Z8M4N5P6Q7R8S9T0VX", "acked", "2026-03-05T09:00:06Z"),  // unknown id
  };
  // Replay keeps the first message for an id, drops a repeated state with no path and any step
  // backwards, and ignores receipts for ids it does not know.
  ASSERT_OK(f.desk->Load());
  auto st = f.desk->Status(P("ann@box/d:phone", "human"), kID);
  ASSERT_OK(st);
  EXPECT_EQ(st->state, "read");
  // The four kept are queued at :00, delivered by pty, delivered by acp, and read at :05.
  ASSERT_EQ(st->receipts.size(), 4u);
  EXPECT_EQ(st->receipts[1].via, "pty");
  EXPECT_EQ(st->receipts[2].via, "acp");
  EXPECT_EQ(st->receipts[3].at, "2026-03-05T09:00:05Z");
  // The record loaded first is the one kept, so the body is "hi", not "second".
  auto pending = f.desk->Pending(kID);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->message.body, "hi");
  // The repeated message and the receipt for the unknown id add no record.
  EXPECT_EQ(DeskPeer::Records(*f.desk), 1u);
}

TEST(Load, LatestNoticePerTopicAndSubject) {
  Fixture f;
  auto notice = [](std::string id, std::string topic, std::string at) {
    protocol::Notice n;
    n.v = 1, n.id = std::move(id), n.topic = std::move(topic), n.subject = kSess, n.at = at;
    return HistoryEntry{.type = "notice", .at = at, .notice = n};
  };
  f.history->entries = {
      notice("A", "session.state", "2026-03-05T09:00:02Z"),
      notice("B", "session.state", "2026-03-05T09:00:01Z"),  // older: the kept one stays
      notice("C", "session.conn", "2026-03-05T09:00:01Z"),
      notice("D", "session.conn", "2026-03-05T09:00:01Z"),  // equal: the later wins
  };
  // Before Load the second half of the pair says the set is not loaded yet.
  EXPECT_FALSE(f.desk->LatestNotices().second);
  ASSERT_OK(f.desk->Load());
  auto [notices, loaded] = f.desk->LatestNotices();
  EXPECT_TRUE(loaded);
  std::vector<std::string> ids;
  for (const auto& n : notices) ids.push_back(n.id);
  std::sort(ids.begin(), ids.end());
  // A beats B because it is newer, and D replaces C because equal times let the later entry win.
  EXPECT_EQ(ids, (std::vector<std::string>{"A", "D"}));
  // A notice recorded later is written, not kept in the loaded set.
  protocol::Notice later;
  later.topic = "session.state", later.subject = kSess, later.id = "E";
  ASSERT_OK(f.desk->RecordNotice(later));
  EXPECT_EQ(f.desk->LatestNotices().first.size(), 2u);
  // With Append failing, RecordNotice passes the history's error text back to the caller.
  f.history->fail_append = true;
  EXPECT_EQ(ErrText(f.desk->RecordNotice(later)), "disk full");
}

TEST(Load, FailedLoadsRetryAndKeepWhatCameMeanwhile) {
  Fixture f;
  f.history->entries = {MsgEntry(Msg(kID, "2026-03-05T09:00:00Z")), Receipt(kID, "queued", "2026-03-05T09:00:00Z")};
  // The first two Entries calls fail and the third returns the entries.
  f.history->fail_entries = 2;
  EXPECT_EQ(ErrText(f.desk->Load()), "history unreadable");
  EXPECT_EQ(ErrText(f.desk->Load()), "history unreadable");
  EXPECT_EQ(DeskPeer::Records(*f.desk), 0u);
  // A send while unloaded is kept through the later load.
  auto sent = f.desk->Send(From(P(kSess)), P(kHarness), {.to = kHarness, .body = "meanwhile"});
  ASSERT_OK(sent);
  ASSERT_OK(f.desk->Load());
  // Two records: the kID message from the history and the message sent before the load.
  EXPECT_EQ(DeskPeer::Records(*f.desk), 2u);
  // A later Load returns ok but does not replay the history a second time.
  ASSERT_OK(f.desk->Load());  // once only
  EXPECT_EQ(DeskPeer::Records(*f.desk), 2u);
}

// With no History the load succeeds at once, notices count as loaded, and a sweep leaves the
// record alone.
TEST(Load, WithoutHistoryTheDeskWorksInMemory) {
  FakeClock clock;
  Config cfg;
  cfg.Now = clock.Fn();
  Desk desk(std::move(cfg));
  ASSERT_OK(desk.Load());
  EXPECT_TRUE(desk.LatestNotices().second);
  ASSERT_OK(desk.Send(From(P(kSess)), P(kHarness), {.to = kHarness, .body = "x"}));
  desk.SweepHistory();
  EXPECT_EQ(DeskPeer::Records(desk), 1u);
}

TEST(Sweep, ForgetsRecordsOlderThanTheWindow) {
  Fixture f;
  f.limits.HistoryDays = 30;
  // With a 30-day window counted back from 2026-03-05T10:00:00Z, the cut falls at
  // 2026-02-03T10:00:00Z (February 2026 has 28 days), so old is out and young, at 29 days, stays.
  auto old = Msg(kID, "2026-02-02T09:59:59Z");  // 31 days old
  auto young = Msg("01KCJ3Q7Z8M4N5P6Q7R8S9T0VX", "2026-02-04T10:00:00Z");
  auto odd = Msg("01KCJ3Q7Z8M4N5P6Q7R8S9T0VY", "not a time");
  f.history->entries = {MsgEntry(old), Receipt(kID, "acked", "2026-02-02T10:00:00Z"), MsgEntry(young), MsgEntry(odd)};
  ASSERT_OK(f.desk->Load());
  EXPECT_EQ(DeskPeer::Records(*f.desk), 3u);
  f.desk->SweepHistory();
  // The fake records each day count passed to Sweep.
  EXPECT_EQ(f.history->sweeps, std::vector<int>{30});
  EXPECT_EQ(DeskPeer::Records(*f.desk), 2u);
  EXPECT_FALSE(f.desk->Pending(kID));
  EXPECT_TRUE(f.desk->Pending("01KCJ3Q7Z8M4N5P6Q7R8S9T0VY"));  // an at that does not parse stays
}

// With a ttl of 60 s the message is still queued at 59 s and expires at 60 s, on a tick and not on
// a read.
TEST(Tick, ExpiresOnTheTickAndFiresTheSignal) {
  Fixture f;
  auto sent = f.desk->Send(From(P(kSess)), P(kHarness), {.to = kHarness, .body = "x", .ttl_s = 60});
  ASSERT_OK(sent);
  auto signal = f.desk->Changed();
  f.clock.Advance(std::chrono::seconds(59));
  f.desk->Tick();
  // The signal was taken before the tick, and the tick closes it even though nothing expired.
  EXPECT_TRUE(signal->Closed());  // every tick fires it
  EXPECT_EQ(f.desk->Pending(sent->id)->state, "queued");
  f.clock.Advance(std::chrono::seconds(1));
  f.desk->Tick();
  auto expired = f.history->Of("receipt");
  // Two receipts: queued from the send and expired from the tick, with no by and no path.
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[1].receipt->state, "expired");
  EXPECT_FALSE(expired[1].receipt->by);
  EXPECT_EQ(expired[1].receipt->via, "");
}

// Stop before Start, a repeated Stop, and then Start: nothing runs, so no sweep is asked for.
TEST(Loop, StopBeforeStartStartsNothing) {
  Fixture f;
  f.desk->Stop();
  f.desk->Stop();
  f.desk->Start();
  f.desk->Stop();
  EXPECT_EQ(f.history->Sweeps(), 0u);
}

TEST(Loop, SweepsAtStartAndTicks) {
  // Shortens TickEvery to 1 ms for the scope of this test.
  osys::Override tick(TickEvery, std::chrono::milliseconds(1));
  Fixture f;
  auto sent = f.desk->Send(From(P(kSess)), P(kHarness), {.to = kHarness, .body = "x", .ttl_s = 60});
  ASSERT_OK(sent);
  // 61 s on, so the first tick after Start finds the message past its 60 s ttl.
  f.clock.Advance(std::chrono::seconds(61));
  f.desk->Start();
  f.desk->Start();
  // The tick expires the message without anyone looking at it.
  for (int i = 0; i < 10000 && f.history->Of("receipt").size() < 2; ++i) {
    f.desk->Changed()->WaitFor(std::chrono::milliseconds(10));
  }
  f.desk->Stop();
  // Two Start calls sweep once.
  EXPECT_EQ(f.history->Sweeps(), 1u);
  ASSERT_EQ(f.history->Of("receipt").size(), 2u);
  EXPECT_EQ(f.history->Of("receipt")[1].receipt->state, "expired");
}

TEST(Records, GrantsAndRefusalsAreWrittenQuietly) {
  Fixture f;
  std::vector<std::string> observed;
  Config cfg;
  cfg.History = f.history;
  cfg.Now = f.clock.Fn();
  cfg.Observe = [&](const HistoryEntry& e) { observed.push_back(e.type); };
  Desk desk(std::move(cfg));
  protocol::Grant g;
  g.id = kID;
  desk.RecordGrant(g);
  desk.RecordRefusal(kHarness, kSess, "read", "no");
  // Two entries: the grant and then the refusal, each stamped with the clock's time.
  ASSERT_EQ(f.history->entries.size(), 2u);
  EXPECT_EQ(f.history->entries[0].at, "2026-03-05T10:00:00Z");
  EXPECT_EQ(f.history->entries[1].refusal->from.address, kHarness);
  // A refusal's from carries the address only; box_fp stays empty.
  EXPECT_EQ(f.history->entries[1].refusal->from.box_fp, "");
  EXPECT_EQ(f.history->entries[1].refusal->kind, "read");
  EXPECT_EQ(observed, (std::vector<std::string>{"grant", "refusal"}));
  // A failed write is not observed and changes nothing else.
  f.history->fail_append = true;
  // Append fails here; the call reports nothing to the caller and Observe is not called.
  desk.RecordGrant(g);
  EXPECT_EQ(observed.size(), 2u);
}

// CleanBody drops control bytes, CR, bidi marks and isolates, invalid or overlong UTF-8 and NUL,
// turns CR LF into LF, and keeps tab, LF and other valid characters.
TEST(CleanBody, Cases) {
  struct Case {
    std::string name, in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"controls, CR LF and bidi", "a\rb\r\nc\u200Fd\te",
            "ab\nc"
            "d\te"},
           {"the Part's example",
            std::string("a\r\nb\rc\u200F"
                        "d\te"),
            "a\nbcd\te"},
           {"only controls", std::string("\x01\x02\r\x7f\u0085", 7), ""},
           {"invalid byte between letters",
            "a\xff"
            "b",
            "ab"},
           {"surrogate and overlong", "x\xed\xa0\x80y\xc0\xafz", "xyz"},
           {"truncated sequence", "ok\xe2\x82", "ok"},
           {"bidi isolates and marks", "\u061C1\u202A2\u202E3\u20664\u20695\u200E", "12345"},
           {"kept as they are", "tab\there\n\u00fc \u2028 \U0001F600", "tab\there\n\u00fc \u2028 \U0001F600"},
           {"NUL", std::string("a\0b", 3), "ab"},
       }) {
    // Names the case in any failure report.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CleanBody(c.in), c.want);
  }
}

}  // namespace
}  // namespace vormel::messages

namespace vormel::messages {
namespace {

using namespace testing_support;

// Over real month files: a line that does not parse is skipped and the rest
// of its month loads; the sweep drops the months past the window.
TEST(StoreBacked, BadLinesSkippedAndOldMonthsSwept) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("history");
  auto store = std::make_shared<message_history::Store>([dir]() -> errors::Result<std::string> { return dir; });
  FakeClock clock("2026-01-10T10:00:00Z");
  Limits limits;
  // Each desk built here reads the same store, so a new desk loads what an earlier one wrote.
  auto make = [&] {
    Config cfg;
    cfg.History = StoreHistory(store);
    cfg.Now = clock.Fn();
    cfg.Limits = [&] { return limits; };
    return std::make_unique<Desk>(std::move(cfg));
  };
  auto desk = make();
  ASSERT_OK(desk->Load());
  // Sent at 2026-01-10, so it goes into January's file.
  auto old = desk->Send(From(P(kSess)), P(kHarness), {.to = kHarness, .body = "january"});
  ASSERT_OK(old);
  clock.Set("2026-03-05T10:00:00Z");
  auto first = desk->Send(From(P(kSess)), P(kHarness), {.to = kHarness, .body = "one"});
  ASSERT_OK(first);
  {
    // Between the two March sends, a line whose message is an array and a line that is not JSON;
    // the second send's line comes after them.
    std::ofstream out(dir + "/2026/03.jsonl", std::ios::app);
    out << "{\"type\":\"message\",\"message\":[]}\n" << "garbage\n";
  }
  auto second = desk->Send(From(P(kSess)), P(kHarness), {.to = kHarness, .body = "two"});
  ASSERT_OK(second);

  // A new desk loads March despite the bad lines, and both March messages are found.
  auto fresh = make();
  ASSERT_OK(fresh->Load());
  EXPECT_OK(fresh->Status(P(kHarness), first->id));
  EXPECT_OK(fresh->Status(P(kHarness), second->id));
  // With a window of 30 days January is out: its file goes, and its record.
  EXPECT_OK(fresh->Status(P(kHarness), old->id));
  // At 2026-03-05 a 30-day window leaves all of January out, so the sweep removes its file and its
  // record.
  limits.HistoryDays = 30;
  fresh->SweepHistory();
  EXPECT_EQ(testsupport::ErrText(fresh->Status(P(kHarness), old->id)), "message not found");
  EXPECT_EQ(testsupport::ListDir(dir + "/2026"), std::vector<std::string>{"03.jsonl"});
  EXPECT_OK(fresh->Status(P(kHarness), first->id));
}

}  // namespace
}  // namespace vormel::messages
