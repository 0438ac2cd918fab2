// The hosted-harness view over the in-memory backend: enrichment, waits,
// the event stream, attachments, takes, replays and reach.
#include <thread>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/protocol/harness.h"
#include "core/protocol/pty_frame.h"
#include "core/testsupport/status.h"
#include "daemon/internal/broker/broker_testing.h"

namespace vormel::broker {
namespace {

using testsupport::ErrText;

// Reference of the harness every test starts; tests pass it through HarnessKey to reach the roles,
// writer and events kept for that harness.
const std::string kRef = "2026-12-16-demo/alpha";

// Replaces the base fixture's broker with one whose harness backend is the in-memory hb and whose
// clock is the fixture's, so hosted operations are available and time can be advanced by hand.
struct HostedFixture : BrokerFixture {
  HostedFixture() : BrokerFixture(true, {}) {
    b = Broker::New(&hb, kUser, {WithClock(clock.fn()), WithHarnessBackend(&hb)});
  }
  // Starts a hosted harness; on failure EXPECT_OK records the test failure and an empty
  // HarnessInfo is returned so the test can go on to its own checks.
  protocol::HarnessInfo Start(const std::string& ref = kRef, std::string transport = "") {
    spawn::HarnessStart s;
    s.Ref = ref;
    s.Transport = std::move(transport);
    auto info = b->StartHostedHarness(s);
    EXPECT_OK(info);
    return info ? *info : protocol::HarnessInfo{};
  }
};

// The Gate callback appends every open (true) or close (false) to the shared vector, so a test can
// see which gate changes a join or take caused; the shared_ptr keeps the vector alive as long as
// any copy of the relay.
Relay GateRelay(std::shared_ptr<std::vector<bool>> gates) {
  Relay r;
  r.Gate = [gates](bool open) { gates->push_back(open); };
  return r;
}

// A plain BrokerFixture has no harness backend: each hosted call fails with
// ErrHarnessesUnavailable, while the sid lookup just yields nothing.
TEST(HostedView, WithoutABackendEveryOperationIsUnavailable) {
  BrokerFixture f;
  EXPECT_EQ(ErrText(f.b->HostedHarnesses("")), ErrHarnessesUnavailable.Text());
  EXPECT_EQ(ErrText(f.b->HostedHarnessStatus(kRef)), ErrHarnessesUnavailable.Text());
  EXPECT_EQ(ErrText(f.b->EndHostedHarness(kRef, std::nullopt)), ErrHarnessesUnavailable.Text());
  EXPECT_EQ(ErrText(f.b->WaitHostedHarness(context::Background(), kRef, {}, std::chrono::seconds(1))),
            ErrHarnessesUnavailable.Text());
  EXPECT_EQ(ErrText(f.b->AttachHostedHarness(kRef)), ErrHarnessesUnavailable.Text());
  EXPECT_FALSE(f.b->LiveHostedHarnessOfSid(context::Background(), "h1"));
}

// Three parties: aaa claims the writer first, bbb claims second and becomes a viewer, ccc
// registers as a viewer; the row counts 2 viewers, so the writer is not among them.
TEST(HostedView, RowsCarryViewersWriterAndTheKey) {
  HostedFixture f;
  f.Start();
  auto gates = std::make_shared<std::vector<bool>>();
  // Join returns true only for the party that becomes the writer.
  EXPECT_TRUE(f.b->JoinHostedHarness(kRef, Who("SHA256:aaa"), 1, GateRelay(gates), true));
  EXPECT_FALSE(f.b->JoinHostedHarness(kRef, Who("SHA256:bbb"), 2, GateRelay(gates), true));
  f.b->RegisterViewer(HarnessKey(kRef), Who("SHA256:ccc"), "harness");
  auto rows = f.b->HostedHarnesses("");
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].harness, kRef);
  EXPECT_EQ((*rows)[0].viewers, 2);
  ASSERT_TRUE((*rows)[0].writer);
  EXPECT_EQ((*rows)[0].writer->fp, "SHA256:aaa");
  EXPECT_EQ((*rows)[0].turn, "") << "a terminal harness takes no turns";
  EXPECT_FALSE((*rows)[0].attention);
  // A signal for the live harness shows as its attention.
  auto rec = f.hb.HarnessRecord(kUser, kRef);
  ASSERT_OK(rec);
  ASSERT_OK(f.b->SignalHostedHarness(*rec, "question", "which branch?"));
  rows = f.b->HostedHarnesses("");
  ASSERT_OK(rows);
  ASSERT_EQ(rows->size(), 1u);
  ASSERT_TRUE((*rows)[0].attention);
  EXPECT_EQ((*rows)[0].attention->kind, "question");
}

// The harness is ended first, so any wait whose states match returns the "exited" info at once
// instead of blocking.
TEST(HostedView, WaitArguments) {
  HostedFixture f;
  f.Start();
  ASSERT_OK(f.b->EndHostedHarness(kRef, std::nullopt));
  struct Case {
    std::string name;
    std::chrono::nanoseconds timeout;
    std::vector<std::string> states;
    // Expected error text; the valid cases expect success with state "exited".
    std::string err;  // empty: the exited info
  };
  const std::string bad = protocol::ErrInvalidHarnessRequest.Text();
  // Timeouts run from 0 to 1h inclusive; a zero timeout checks once and fails with "timeout" on no
  // match; unknown state names are invalid; with both wrong, the timeout is reported.
  const std::vector<Case> cases = {
      {"one hour", std::chrono::hours(1), {}, ""},
      {"zero with a match", std::chrono::nanoseconds(0), {"exited"}, ""},
      {"zero without a match", std::chrono::nanoseconds(0), {"running"}, "timeout"},
      {"one nanosecond over",
       std::chrono::hours(1) + std::chrono::nanoseconds(1),
       {},
       bad + ": harness.wait timeout 1h0m0.000000001s is outside 0..1h0m0s"},
      {"negative", std::chrono::seconds(-1), {}, bad + ": harness.wait timeout -1s is outside 0..1h0m0s"},
      {"done", std::chrono::seconds(1), {"done"}, bad + ": harness.wait state \"done\""},
      {"both wrong: the timeout wins",
       std::chrono::hours(2),
       {"done"},
       bad + ": harness.wait timeout 2h0m0s is outside 0..1h0m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = f.b->WaitHostedHarness(context::Background(), kRef, c.states, c.timeout);
    if (c.err.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(got->state, "exited");
    } else {
      EXPECT_EQ(ErrText(got), c.err);
      // Only argument errors wrap ErrInvalidHarnessRequest; the plain "timeout" failure is checked
      // by its text alone.
      if (c.err.starts_with(bad)) {
        EXPECT_TRUE(errors::Is(got.error(), protocol::ErrInvalidHarnessRequest));
      }
    }
  }
  // A ref with no harness behind it must fail with some error.
  EXPECT_NE(ErrText(f.b->WaitHostedHarness(context::Background(), "2026-12-16-demo/none", {}, std::chrono::seconds(1))),
            "");
}

TEST(HostedView, EndWakesAWaitForExited) {
  HostedFixture f;
  f.Start();
  // A tick the test never reaches: only the end's own wake can end the wait.
  osys::Override tick(HostedHarnessWatchEvery, std::chrono::nanoseconds(std::chrono::hours(1)));
  // Filled by the waiter thread and read only after join, so the two threads never touch it at
  // once.
  std::optional<errors::Result<protocol::HarnessInfo>> got;
  std::thread waiter(
      [&] { got.emplace(f.b->WaitHostedHarness(context::Background(), kRef, {"exited"}, std::chrono::hours(1))); });
  // Give the waiter time to block on the broadcast; if the end came first,
  // the wait reads "exited" at once and passes all the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The end must broadcast to blocked waiters itself; with the one-hour tick nothing else could
  // wake the wait within the test.
  ASSERT_OK(f.b->EndHostedHarness(kRef, std::nullopt));
  waiter.join();
  ASSERT_TRUE(got);
  ASSERT_OK(*got);
  EXPECT_EQ((*got)->state, "exited");
}

// The backend ends the harness directly, so the broker learns of it only through its watcher,
// polled every 5 ms here; with no states given, the wait returns once the watcher sees the exit.
TEST(HostedView, TheWatcherWakesWaitsOnStateChanges) {
  HostedFixture f;
  f.Start();
  osys::Override tick(HostedHarnessWatchEvery, std::chrono::nanoseconds(std::chrono::milliseconds(5)));
  std::optional<errors::Result<protocol::HarnessInfo>> got;
  std::thread waiter(
      [&] { got.emplace(f.b->WaitHostedHarness(context::Background(), kRef, {}, std::chrono::hours(1))); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  f.hb.EndHarnessWith(kRef, "ended");  // behind the broker's back
  waiter.join();
  ASSERT_OK(*got);
  EXPECT_EQ((*got)->state, "exited");
}

TEST(HostedView, AWaitEndsWithItsContext) {
  HostedFixture f;
  f.Start();
  // The cancel function is copied into the stopper thread; cancelling 20 ms later must end the
  // one-hour wait with context::Canceled.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  std::thread stop([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto got = f.b->WaitHostedHarness(ctx, kRef, {"exited"}, std::chrono::hours(1));
  stop.join();
  EXPECT_EQ(ErrText(got), context::Canceled.Text());
}

// The harness record's ID maps to the live harness; an unknown 32-character id, an ordinary
// session's id and the ID of an ended harness all map to nothing.
TEST(HostedView, LiveHarnessBehindASessionId) {
  HostedFixture f;
  auto h = f.Start();
  auto rec = f.hb.HarnessRecord(kUser, kRef);
  ASSERT_OK(rec);
  auto live = f.b->LiveHostedHarnessOfSid(context::Background(), rec->ID);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->Info.harness, kRef);
  EXPECT_FALSE(f.b->LiveHostedHarnessOfSid(context::Background(), std::string(32, 'f')));
  auto sess = f.NewSession();
  EXPECT_FALSE(f.b->LiveHostedHarnessOfSid(context::Background(), sess)) << "an existing session";
  ASSERT_OK(f.b->EndHostedHarness(kRef, std::nullopt));
  EXPECT_FALSE(f.b->LiveHostedHarnessOfSid(context::Background(), rec->ID));
}

// Each subscriber holds at most kHostedEventQueue events: fast is drained after each note, slow
// never is, so the note one past the limit overflows slow, which is closed yet still yields the
// events it had queued before reporting kClosed.
TEST(HostedView, AFullSubscriberIsDroppedTheOthersGoOn) {
  HostedFixture f;
  auto slow = f.b->SubscribeHostedHarnessEvents();
  auto fast = f.b->SubscribeHostedHarnessEvents();
  for (std::size_t i = 0; i < kHostedEventQueue + 1; ++i) {
    f.b->NoteHostedHarnessStream(kRef, Who("SHA256:aaa"));
    HostedHarnessEvent ev;
    ASSERT_EQ(fast.queue->Next(ev), HostedEventQueue::Pop::kEvent);
    EXPECT_EQ(ev,
              (HostedHarnessEvent{kRef, "attached", "viewer", Who("SHA256:aaa").LastAttachBy(), "tui", "SHA256:aaa"}));
  }
  HostedHarnessEvent ev;
  for (std::size_t i = 0; i < kHostedEventQueue; ++i) ASSERT_EQ(slow.queue->Next(ev), HostedEventQueue::Pop::kEvent);
  EXPECT_EQ(slow.queue->Next(ev), HostedEventQueue::Pop::kClosed);
  // Cancelling twice, and after the drop, must not fail.
  slow.cancel();  // after the drop: harmless
  slow.cancel();
  fast.cancel();
  // After cancel, the fast subscriber's queue reports closed.
  EXPECT_EQ(fast.queue->Next(ev), HostedEventQueue::Pop::kClosed);
}

// Of the two events on a harness key, only the "role" one becomes a hosted event; neither reaches
// the plain session subscriber, which times out.
TEST(HostedView, OnlyRoleEventsOfAHarnessKeyAreForwarded) {
  HostedFixture f;
  auto sub = f.b->SubscribeHostedHarnessEvents();
  auto session = f.b->Events().Subscribe();
  f.b->Events().Emit(protocol::SessionEvent{.sid = HarnessKey(kRef), .event = "attached"});
  f.b->Events().Emit(protocol::SessionEvent{
      .sid = HarnessKey(kRef), .event = "role", .role = "writer", .by_device = "dev", .by_kind = "tui", .by_fp = "fp"});
  HostedHarnessEvent ev;
  ASSERT_EQ(sub.queue->Next(ev), HostedEventQueue::Pop::kEvent);
  EXPECT_EQ(ev, (HostedHarnessEvent{kRef, "role", "writer", "dev", "tui", "fp"}));
  EXPECT_EQ(sub.queue->Next(ev, std::chrono::milliseconds(1)), HostedEventQueue::Pop::kTimeout);
  protocol::SessionEvent sev;
  EXPECT_EQ(session.queue->Next(sev, std::chrono::milliseconds(1)), EventQueue::Pop::kTimeout);
}

// ---- Attach, take and reach ----

TEST(HostedAttach, Takes) {
  // One writer and one taker per case; quiet is how long ago the writer last typed when the take
  // is tried.
  struct Case {
    std::string name;
    AttachIdentity writer, taker;
    std::int64_t quiet;  // seconds since the writer typed; -1: never typed
    bool taken;
  };
  AttachIdentity with_client = Who("SHA256:bbb");
  with_client.ClientID = "c1";
  AttachIdentity viewer = Who("SHA256:bbb");
  viewer.Role = "viewer";
  // Across the table, another key takes after 6 s of quiet but not 3 s, a taker with a client id
  // needs 31 s and not 6 s, the same key and kind class takes at once, and a viewer-role device
  // never takes.
  const std::vector<Case> cases = {
      {"writer typed 3 s ago", Who("SHA256:aaa"), Who("SHA256:bbb"), 3, false},
      {"writer quiet for 6 s", Who("SHA256:aaa"), Who("SHA256:bbb"), 6, true},
      {"client id, 6 s", Who("SHA256:aaa"), with_client, 6, false},
      {"client id, 31 s", Who("SHA256:aaa"), with_client, 31, true},
      {"same key and kind class", Who("SHA256:aaa"), Who("SHA256:aaa"), 0, true},
      {"same key, other kind class", Who("SHA256:aaa", "app"), Who("SHA256:aaa", "tui"), 0, false},
      {"writer never typed", Who("SHA256:aaa"), Who("SHA256:bbb"), -1, true},
      {"viewer-role device", Who("SHA256:aaa"), viewer, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostedFixture f;
    f.Start();
    auto wgates = std::make_shared<std::vector<bool>>();
    auto tgates = std::make_shared<std::vector<bool>>();
    ASSERT_TRUE(f.b->JoinHostedHarness(kRef, c.writer, 1, GateRelay(wgates), true));
    ASSERT_FALSE(f.b->JoinHostedHarness(kRef, c.taker, 2, GateRelay(tgates), true));
    // NoteRelayInput stamps the writer's (stream 1) typing at the current clock; advancing the
    // clock by quiet seconds then makes that much idle time.
    if (c.quiet >= 0) {
      f.b->NoteRelayInput(HarnessKey(kRef), 1);
      f.clock.Advance(c.quiet);
    }
    // Subscribed after the joins, so the only event queued is the one the take emits.
    auto sub = f.b->SubscribeHostedHarnessEvents();
    EXPECT_EQ(f.b->TakeHostedHarness(kRef, c.taker, 2), c.taken);
    auto w = f.b->Writer(HarnessKey(kRef));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->fp, c.taken ? c.taker.FP : c.writer.FP);
    if (c.taken) {
      // The joins left both gates untouched; the take adds exactly one close for the old writer
      // and one open for the taker.
      EXPECT_EQ(*wgates, std::vector<bool>{false}) << "the old writer's gate closes";
      EXPECT_EQ(*tgates, std::vector<bool>{true});
      HostedHarnessEvent ev;
      ASSERT_EQ(sub.queue->Next(ev, std::chrono::seconds(5)), HostedEventQueue::Pop::kEvent);
      EXPECT_EQ(ev.Event, "role");
      EXPECT_EQ(ev.Role, "writer");
      EXPECT_EQ(ev.ByFP, c.taker.FP);
      EXPECT_TRUE(f.b->TakeHostedHarness(kRef, c.taker, 2)) << "already the writer";
      EXPECT_EQ(f.b->HostedHarnessStatus(kRef)->viewers, 1) << "the old writer stays attached as a viewer";
    } else {
      EXPECT_TRUE(wgates->empty());
    }
  }
}

// A viewer-role device and a join with the last argument false both stay viewers; bbb is the first
// to claim and writes, ccc comes too late; a take by a viewer, or on an unknown harness, fails.
TEST(HostedAttach, JoinsAndViewerRole) {
  HostedFixture f;
  f.Start();
  auto gates = std::make_shared<std::vector<bool>>();
  AttachIdentity viewer = Who("SHA256:vvv");
  viewer.Role = "viewer";
  EXPECT_FALSE(f.b->JoinHostedHarness(kRef, viewer, 1, GateRelay(gates), true));
  EXPECT_FALSE(f.b->JoinHostedHarness(kRef, Who("SHA256:aaa"), 2, GateRelay(gates), false));
  EXPECT_TRUE(f.b->JoinHostedHarness(kRef, Who("SHA256:bbb"), 3, GateRelay(gates), true));
  EXPECT_FALSE(f.b->JoinHostedHarness(kRef, Who("SHA256:ccc"), 4, GateRelay(gates), true));
  EXPECT_FALSE(f.b->TakeHostedHarness(kRef, viewer, 1));
  EXPECT_FALSE(f.b->TakeHostedHarness("2026-12-16-demo/none", Who("SHA256:aaa"), 2)) << "no role record";
}

// The backend allows two sessions: the third admission fails with the backend's own message until
// unregistering one stream emits "detached" for its key and frees a slot.
TEST(HostedAttach, AdmissionCountsAgainstTheSessionLimit) {
  HostedFixture f;
  f.Start();
  f.hb.SetSessionLimit(2);
  // Each admission returns the handle that UnregisterAttach later takes.
  auto a = f.b->AdmitHostedHarnessStream(kRef, Who("SHA256:aaa"), [] {});
  auto b = f.b->AdmitHostedHarnessStream(kRef, Who("SHA256:bbb"), [] {});
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(f.b->OpenHostedHarnessStreams(), 2);
  EXPECT_EQ(ErrText(f.b->AdmitHostedHarnessStream(kRef, Who("SHA256:ccc"), [] {})),
            "fake backend: session limit 2 reached");
  auto sub = f.b->SubscribeHostedHarnessEvents();
  f.b->UnregisterAttach(HarnessKey(kRef), *a);
  HostedHarnessEvent ev;
  ASSERT_EQ(sub.queue->Next(ev, std::chrono::seconds(5)), HostedEventQueue::Pop::kEvent);
  EXPECT_EQ(ev.Event, "detached");
  EXPECT_EQ(ev.ByFP, "SHA256:aaa");
  EXPECT_OK(f.b->AdmitHostedHarnessStream(kRef, Who("SHA256:ccc"), [] {}));
}

// Reads a closed replay: its first frame's start offset, the bytes, and the
// closing reason.
struct Replay {
  // -1 until a replay frame is seen, so a replay without data leaves it there.
  std::int64_t start = -1;
  std::string data;
  std::string closed;
};
// Reads frames until a read fails or a PTYClosed frame arrives; only the first PTYReplay payload
// opens with the 8-byte offset, so later replay frames are appended whole.
Replay ReadReplay(Stream& s) {
  Replay r;
  for (;;) {
    auto f = protocol::ReadPTYFrame(s);
    if (!f) break;
    if (f->type == protocol::PTYReplay) {
      std::string_view p(f->payload);
      if (r.start < 0) {
        std::int64_t off = 0;
        // Big-endian fold: bytes 00 00 00 00 00 00 00 69 give 0x69 = 105.
        for (int i = 0; i < 8; ++i) off = (off << 8) | static_cast<std::uint8_t>(p[i]);
        r.start = off;
        p.remove_prefix(8);
      }
      r.data += p;
    } else if (f->type == protocol::PTYClosed) {
      auto reason = protocol::DecodeClosed(f->payload);
      // A closing payload that fails to decode leaves the reason empty.
      r.closed = reason ? *reason : "";
      break;
    }
  }
  return r;
}

// Output "0123456789" at baseline 100 covers offsets 100..109: 105 replays "56789" from 105, 3
// starts at the baseline with all ten bytes, and 500 yields no data, so its start is not checked.
TEST(HostedAttach, AnExitedHarnessReplaysFromTheOffset) {
  struct Case {
    std::string name;
    std::int64_t offset;
    std::int64_t start;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"inside", 105, 105, "56789"},
      {"before the baseline", 3, 100, "0123456789"},
      {"past the end", 500, 110, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostedFixture f;
    f.Start();
    f.hb.SetHarnessOutput(kRef, "0123456789", 100);
    ASSERT_OK(f.b->EndHostedHarness(kRef, std::nullopt));
    auto s = f.b->AttachHostedHarness(kRef, {WithFromOffset(c.offset)});
    ASSERT_OK(s);
    // The attach stream expects an 8-byte lead from the relay before it replays; its contents are
    // ignored.
    ASSERT_OK((*s)->Write(std::string(8, '\0')));  // the relay's lead, discarded
    Replay r = ReadReplay(**s);
    if (!c.data.empty()) EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.data, c.data);
    EXPECT_EQ(r.closed, "closed");
    (*s)->Close();
    // An exited harness has no live screen, so a sync cannot be opened.
    EXPECT_EQ(ErrText(f.b->OpenHostedHarnessSync(kRef)), ErrNoLiveScreen.Text());
  }
}

// Attaching to a running harness succeeds, but the sync handshake fails because the in-memory
// engine hangs up.
TEST(HostedAttach, ALiveHarnessConnectsToItsEngine) {
  HostedFixture f;
  f.Start();
  auto s = f.b->AttachHostedHarness(kRef);
  ASSERT_OK(s);
  (*s)->Close();
  // The fake's engine hangs up at once: the lead cannot be written.
  auto sync = f.b->OpenHostedHarnessSync(kRef);
  EXPECT_TRUE(ErrText(sync).starts_with("broker: harness sync handshake: ")) << ErrText(sync);
}

TEST(HostedAttach, ReachingOnesOwnHarnessAddressIsSelf) {
  HostedFixture f;
  f.Start();
  access_policy::Party caller;
  // The caller is made from the harness's own resolved address and classed as an agent, so it
  // reaches itself; once marked foreign it no longer matches the "self" rule.
  auto to = access_policy::Resolve(HostedHarnessAddress(kRef), kUser, "", nullptr);
  ASSERT_OK(to);
  caller = *to;
  caller.Class = "agent";
  auto r = f.b->ReachHostedHarnessAs(context::Background(), caller, HostedHarnessAddress(kRef), "text");
  EXPECT_TRUE(r.Decision.allowed);
  EXPECT_EQ(r.Decision.rule, "self");
  caller.Foreign = true;
  r = f.b->ReachHostedHarnessAs(context::Background(), caller, HostedHarnessAddress(kRef), "text");
  EXPECT_NE(r.Decision.rule, "self");
  // An address with nothing after "h:" is denied under rule "none" and carries a reason.
  r = f.b->ReachHostedHarnessAs(context::Background(), caller, "h:", "text");
  EXPECT_FALSE(r.Decision.allowed);
  EXPECT_EQ(r.Decision.rule, "none");
  EXPECT_FALSE(r.Decision.reason.empty());
}

// Signals are checked before use: an unknown kind and a 1025-byte text are both rejected.
TEST(HostedAttach, SignalsAreCheckedFirst) {
  HostedFixture f;
  f.Start();
  auto rec = f.hb.HarnessRecord(kUser, kRef);
  ASSERT_OK(rec);
  EXPECT_NE(ErrText(f.b->SignalHostedHarness(*rec, "sleepy", "")), "");
  EXPECT_NE(ErrText(f.b->SignalHostedHarness(*rec, "question", std::string(1025, 'x'))), "");
}

}  // namespace
}  // namespace vormel::broker
