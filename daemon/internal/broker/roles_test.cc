// Writer and viewer roles, takes, the take log, joins and the connection
// listing, with recording fake relays.
#include <thread>

#include "core/log/log.h"
#include "daemon/internal/broker/broker_testing.h"
#include "daemon/internal/take_log/take_log.h"

namespace vormel::broker {
namespace {

// Formats each take-log entry as "how by-fp", with " from fp" added when the entry names a
// previous writer.
std::vector<std::string> LogOf(BrokerFixture& f, const std::string& sid) {
  auto entries = take_log::Read(f.dir.Join(sid));
  EXPECT_TRUE(entries);
  std::vector<std::string> out;
  if (!entries) return out;
  for (const auto& e : *entries) out.push_back(e.how + " " + e.by.fp + (e.from ? " from " + e.from->fp : ""));
  return out;
}

const context::Context kBg = context::Background();

// The same identity as Who(fp), with its role set to viewer.
AttachIdentity Viewer(std::string fp) {
  AttachIdentity w = Who(std::move(fp));
  w.Role = "viewer";
  return w;
}

// Claiming again with the same key and kind cancels the older relay without events or a second log
// entry.
TEST(Roles, ASecondRelayOfTheSameIdentityReplacesTheFirstQuietly) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  FakeRelay first, second;
  ASSERT_TRUE(f.b->ClaimWriterRelay(kBg, sid, 1, first.Make(), Who("SHA256:k", "cli")));
  auto sub = f.b->Events().Subscribe();
  ASSERT_TRUE(f.b->ClaimWriterRelay(kBg, sid, 2, second.Make(), Who("SHA256:k", "stream")));
  // The first relay is cancelled, not demoted.
  EXPECT_EQ(first.Cancels(), 1);
  EXPECT_TRUE(Drain(sub).empty());
  EXPECT_EQ(LogOf(f, sid), std::vector<std::string>{"take SHA256:k"});
  sub.cancel();
}

TEST(Roles, TheSameKeyAsTuiAndAsAppAreTwoIdentities) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  FakeRelay tui, app;
  ASSERT_TRUE(f.b->ClaimWriterRelay(kBg, sid, 1, tui.Make(), Who("SHA256:k", "tui")));
  auto sub = f.b->Events().Subscribe();
  // The tui relay never typed, so the app takes the role at once.
  ASSERT_TRUE(f.b->ClaimWriterRelay(kBg, sid, 2, app.Make(), Who("SHA256:k", "app")));
  // The replaced writer becomes a viewer before the new one is announced as writer.
  EXPECT_EQ(Kinds(Drain(sub)), (std::vector<std::string>{"role:viewer", "role:writer"}));
  EXPECT_EQ(tui.Gates(), std::vector<bool>{false});  // demoted in place
  // Both claims are logged as takes; the second names the first as its source even though the
  // fingerprint is the same.
  EXPECT_EQ(LogOf(f, sid), (std::vector<std::string>{"take SHA256:k", "take SHA256:k from SHA256:k"}));
  auto conns = f.b->Connections(sid);
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].role, "writer");
  EXPECT_EQ(conns[0].kind, "app");
  EXPECT_EQ(conns[1].role, "read-only");
  EXPECT_EQ(conns[1].kind, "tui");
  sub.cancel();
}

// Covers input with no writer, from viewers, from the writer and from others.
TEST(Roles, InputChecks) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  // Nobody writes: the input passes, makes nobody writer and leaves nothing.
  EXPECT_TRUE(f.b->CheckInput(sid, Who("SHA256:a")));
  EXPECT_FALSE(f.b->Writer(sid));
  // CheckInput created a roles entry and dropped it again, so nothing is listed.
  EXPECT_TRUE(f.b->Connections(sid).empty());

  // Each entry point that could give a viewer the writer role refuses it.
  EXPECT_EQ(f.b->CheckInput(sid, Viewer("SHA256:v")).error().Text(), "read-only device");
  EXPECT_EQ(f.b->ClaimWriter(kBg, sid, 0, nullptr, nullptr, Viewer("SHA256:v")).error().Text(), "read-only device");
  EXPECT_EQ(f.b->Take(kBg, sid, Viewer("SHA256:v")).error().Text(), "read-only device");

  ASSERT_TRUE(f.b->ClaimWriter(kBg, sid, 5, nullptr, nullptr, Who("SHA256:w", "tui", "laptop")));
  EXPECT_TRUE(f.b->CheckInput(sid, Who("SHA256:w", "tui")));  // same identity
  // The refusal names the writer by its device, "laptop".
  EXPECT_EQ(f.b->CheckInput(sid, Who("SHA256:o")).error().Text(), "read-only: writer is laptop");

  // A taker with a client id has to wait for a writer that just typed.
  AttachIdentity taker = Who("SHA256:t", "tui", "phone");
  taker.ClientID = "c1";
  auto [ctx, cancel] = context::WithCancel(kBg);
  // The taker's Take blocks until the context is cancelled, which it reports as "timeout".
  std::thread t([&, c = ctx] { EXPECT_EQ(f.b->Take(c, sid, taker).error().Text(), "timeout"); });
  while (!f.b->PendingTake(sid)) std::this_thread::yield();
  // While its take is pending, the taker's own input is refused naming the taker, not the writer.
  EXPECT_EQ(f.b->CheckInput(sid, taker).error().Text(), "take already pending from phone");
  cancel();
  t.join();
}

// One latch fires per second of typing and only for input on the writer's relay.
TEST(Roles, ModeWatchersWakeOncePerSecondOfTyping) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  ASSERT_TRUE(f.b->ClaimWriter(kBg, sid, 3, nullptr, nullptr, Who("SHA256:w")));
  auto first = f.b->ModeChanges(sid);
  // First input at this second fires the latch.
  f.b->NoteRelayInput(sid, 3);
  EXPECT_TRUE(first->Fired());
  // The fired latch was dropped, so this is a fresh one.
  auto second = f.b->ModeChanges(sid);
  f.b->NoteRelayInput(sid, 3);  // same second
  f.b->NoteRelayInput(sid, 9);  // not the writer's relay
  EXPECT_FALSE(second->Fired());
  // A new second on the fake clock makes the next input count again.
  f.clock.Advance(1);
  f.b->NoteRelayInput(sid, 3);
  EXPECT_TRUE(second->Fired());
}

TEST(Roles, ReleaseAndRelayEnd) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  FakeRelay w;
  AttachIdentity writer = Who("SHA256:w", "tui", "laptop");
  // Releasing with no writer at all is refused the same way as releasing someone else's role.
  EXPECT_EQ(f.b->Release(sid, writer).error().Text(), "not the writer");
  ASSERT_TRUE(f.b->ClaimWriterRelay(kBg, sid, 1, w.Make(), writer));
  EXPECT_EQ(f.b->Release(sid, Who("SHA256:x")).error().Text(), "not the writer");
  auto sub = f.b->Events().Subscribe();
  ASSERT_TRUE(f.b->Release(sid, writer));
  auto evs = Drain(sub);
  ASSERT_EQ(Kinds(evs), std::vector<std::string>{"role:free"});
  EXPECT_EQ(evs[0].by_device, "laptop");
  EXPECT_FALSE(f.b->Writer(sid));
  // The release closed the relay's gate once; the relay stays attached.
  EXPECT_EQ(w.Gates(), std::vector<bool>{false});  // stays attached, read-only

  // The relay claims again and then ends: "free".
  ASSERT_TRUE(f.b->ClaimWriterRelay(kBg, sid, 1, w.Make(), writer));
  (void)Drain(sub);
  // With no bound client and no pane to promote, the ended relay frees the role.
  f.b->UnclaimWriter(sid, 1);
  EXPECT_EQ(Kinds(Drain(sub)), std::vector<std::string>{"role:free"});
  EXPECT_TRUE(f.b->Connections(sid).empty());
  // The full take log after a claim, a release, another claim and a relay end.
  EXPECT_EQ(LogOf(f, sid),
            (std::vector<std::string>{"take SHA256:w", "release SHA256:w", "take SHA256:w", "free SHA256:w"}));
  sub.cancel();
}

// Files a take that has to wait: the writer typed just now and the taker
// carries a client id (30 idle seconds).
struct PendingTakeFixture : BrokerFixture {
  // Members initialize in declaration order, so sid and sub use the base fixture's broker.
  std::string sid = NewSession();
  FakeRelay writer_relay;
  AttachIdentity writer = Who("SHA256:w", "tui", "laptop");
  AttachIdentity taker = [] {
    AttachIdentity t = Who("SHA256:t", "app", "phone");
    t.ClientID = "c1";
    return t;
  }();
  EventBus::Subscription sub = b->Events().Subscribe();
  std::optional<errors::Status> result;
  std::mutex mu;
  std::thread waiter;
  context::CancelFunc cancel;

  // The writer claims and types at the same fake time, so it counts as having just typed.
  PendingTakeFixture() {
    EXPECT_TRUE(b->ClaimWriterRelay(kBg, sid, 1, writer_relay.Make(), writer));
    EXPECT_TRUE(b->CheckInput(sid, writer));
  }
  // Starts the pending take and returns the events it published.
  std::vector<protocol::SessionEvent> StartTake() {
    // The cancel is kept so the destructor can end a take still waiting.
    auto [ctx, c] = context::WithCancel(kBg);
    cancel = c;
    waiter = std::thread([this, ctx = ctx] {
      auto st = b->Take(ctx, sid, taker);
      std::lock_guard lock(mu);
      result = st;
    });
    // The request is filed before its events go out: wait for the events,
    // so a caller reads the request id from them and not from an empty list.
    std::vector<protocol::SessionEvent> seen;
    // Polls in 50 ms steps until the take_request event arrives.
    while (seen.empty() || seen.back().event != "take_request") {
      protocol::SessionEvent ev;
      if (sub.queue->Next(ev, std::chrono::milliseconds(50)) == EventQueue::Pop::kEvent) seen.push_back(ev);
    }
    return seen;
  }
  // Joins the waiter; call it only after an action that ends the take, or it blocks.
  errors::Status Outcome() {
    waiter.join();
    return *result;
  }
  ~PendingTakeFixture() {
    // Cancelling first lets a take still waiting return before the join.
    cancel();
    if (waiter.joinable()) waiter.join();
    sub.cancel();
  }
};

TEST(Takes, IdleRuleDependsOnTheTakersClientId) {
  PendingTakeFixture f;
  // Six seconds past the writer's last input.
  f.clock.Advance(6);
  // Without a client id 5 idle seconds are enough.
  ASSERT_TRUE(f.b->Take(kBg, f.sid, Who("SHA256:quick", "tui")));
  EXPECT_EQ(f.b->Writer(f.sid)->fp, "SHA256:quick");
  // The quick writer types now, so the next take has to wait.
  ASSERT_TRUE(f.b->CheckInput(f.sid, Who("SHA256:quick", "tui")));
  (void)Drain(f.sub);

  auto evs = f.StartTake();
  auto pending = f.b->PendingTake(f.sid);
  EXPECT_EQ(pending->fp, "SHA256:t");
  // A taker with a client id waits for 30 idle seconds, counted from now.
  EXPECT_EQ(pending->idle_at, f.clock.t->load() + 30);
  ASSERT_EQ(Kinds(evs), (std::vector<std::string>{"take_pending", "take_request"}));
  EXPECT_EQ(evs[0].req_id, evs[1].req_id);
  EXPECT_EQ(evs[1].fp, "SHA256:t");
  EXPECT_EQ(evs[1].from_fp, "SHA256:quick");
  // At exactly 30 idle seconds the request must still be pending after a real pause.
  f.clock.Advance(30);  // exactly the threshold: not idle yet
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(f.b->PendingTake(f.sid));
  // One more second passes the threshold and the waiting take is granted.
  f.clock.Advance(1);
  EXPECT_TRUE(f.Outcome());
  EXPECT_EQ(f.b->Writer(f.sid)->fp, "SHA256:t");
  auto log = LogOf(f, f.sid);
  // A take granted by idleness is logged as "timeout", naming the writer it replaced.
  EXPECT_EQ(log.back(), "timeout SHA256:t from SHA256:quick");
  evs = Drain(f.sub);
  ASSERT_EQ(Kinds(evs), (std::vector<std::string>{"role:viewer", "role:writer"}));
  // A take grants plain write mode.
  EXPECT_EQ(evs[1].mode, "write");
}

TEST(Takes, OneRequestPerSession) {
  PendingTakeFixture f;
  (void)f.StartTake();
  // Another identity cannot open a second request; the refusal names the pending taker's device.
  EXPECT_EQ(f.b->Take(kBg, f.sid, Who("SHA256:z", "tui")).error().Text(), "take already pending from phone");
  // The same identity waits on the same request; its own end is a timeout
  // and the request stays.
  auto [ctx, cancel] = context::WithTimeout(kBg, std::chrono::milliseconds(50));
  AttachIdentity again = f.taker;
  // The same identity's own wait ends on its own deadline without withdrawing the shared request.
  EXPECT_EQ(f.b->Take(ctx, f.sid, again).error().Text(), "timeout");
  EXPECT_TRUE(f.b->PendingTake(f.sid));
  // Its owner's hang-up withdraws it.
  f.cancel();
  EXPECT_EQ(f.Outcome().error().Text(), "timeout");
  EXPECT_FALSE(f.b->PendingTake(f.sid));
  auto evs = Drain(f.sub);
  EXPECT_EQ(Kinds(evs).back(), "take_cancelled");
}

// Each way a pending take can end: the answer's own status, the taker's outcome, the events and
// who writes after.
TEST(Takes, Answers) {
  struct Case {
    const char* name;
    std::function<errors::Status(PendingTakeFixture&, std::uint64_t req)> act;
    std::string act_error;      // of the answer itself
    std::string taker_outcome;  // empty: granted
    std::vector<std::string> events;
    std::string writer_after;
  };
  const Case cases[] = {
      {"accept, any request id",
       [](PendingTakeFixture& f, std::uint64_t) { return f.b->AnswerTake(f.sid, "SHA256:t", 0, true, f.writer); },
       "",
       "",
       {"role:viewer", "role:writer"},
       "SHA256:t"},
      {"refuse ends the request",
       [](PendingTakeFixture& f, std::uint64_t req) {
         return f.b->AnswerTake(f.sid, "SHA256:t", req, false, f.writer);
       },
       "",
       "take refused",
       {"take_cancelled"},
       "SHA256:w"},
      {"the taker withdraws",
       [](PendingTakeFixture& f, std::uint64_t) { return f.b->CancelTake(f.sid, f.taker); },
       "",
       "take cancelled",
       {"take_cancelled"},
       "SHA256:w"},
      {"release hands it over",
       [](PendingTakeFixture& f, std::uint64_t) { return f.b->Release(f.sid, f.writer); },
       "",
       "",
       {"role:writer"},
       "SHA256:t"},
      {"the writer's relay ends",
       [](PendingTakeFixture& f, std::uint64_t) {
         f.b->UnclaimWriter(f.sid, 1);
         return errors::Ok();
       },
       "",
       "",
       {"role:writer"},
       "SHA256:t"},
  };
  // Each case runs against a fresh fixture and its own pending take.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingTakeFixture f;
    auto pending_events = f.StartTake();
    // The request id comes from the take_request event that StartTake waited for.
    std::uint64_t req = pending_events.back().req_id;
    // Mismatches first: they change nothing.
    EXPECT_EQ(f.b->AnswerTake(f.sid, "SHA256:t", req + 1, true, f.writer).error().Text(), "no pending take request");
    EXPECT_EQ(f.b->AnswerTake(f.sid, "SHA256:other", 0, true, f.writer).error().Text(), "no pending take request");
    EXPECT_EQ(f.b->AnswerTake(f.sid, "SHA256:t", 0, true, Who("SHA256:x")).error().Text(), "not the writer");
    EXPECT_EQ(f.b->CancelTake(f.sid, Who("SHA256:x")).error().Text(), "no pending take request");
    auto st = c.act(f, req);
    EXPECT_EQ(st ? std::string() : st.error().Text(), c.act_error);
    auto out = f.Outcome();
    EXPECT_EQ(out ? std::string() : out.error().Text(), c.taker_outcome);
    auto evs = Drain(f.sub);
    EXPECT_EQ(Kinds(evs), c.events);
    // A role event that ends a take names the replaced writer in from_fp.
    if (!evs.empty() && evs.front().event == "role") {
      EXPECT_EQ(evs.front().from_fp, "SHA256:w");
    }
    EXPECT_EQ(f.b->Writer(f.sid)->fp, c.writer_after);
    EXPECT_FALSE(f.b->PendingTake(f.sid));
  }
}

// Each way the writer gives up the role is logged under its own how, naming both the taker and the
// previous writer.
TEST(Takes, TheHowOfEveryEnding) {
  struct Case {
    const char* name;
    std::function<void(PendingTakeFixture&)> act;
    std::string last;
  };
  const Case cases[] = {
      {"accept", [](PendingTakeFixture& f) { (void)f.b->AnswerTake(f.sid, "SHA256:t", 0, true, f.writer); },
       "accept SHA256:t from SHA256:w"},
      {"release", [](PendingTakeFixture& f) { (void)f.b->Release(f.sid, f.writer); }, "release SHA256:t from SHA256:w"},
      {"free", [](PendingTakeFixture& f) { f.b->UnclaimWriter(f.sid, 1); }, "free SHA256:t from SHA256:w"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingTakeFixture f;
    (void)f.StartTake();
    c.act(f);
    ASSERT_TRUE(f.Outcome());
    EXPECT_EQ(LogOf(f, f.sid).back(), c.last);
  }
}

// A taker that already holds read-only relays is promoted on the newest one.
TEST(Takes, ATakerWithItsOwnReadOnlyRelayGetsItsNewestOne) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  FakeRelay writer, older, newer;
  ASSERT_TRUE(f.b->ClaimWriterRelay(kBg, sid, 1, writer.Make(), Who("SHA256:w")));
  f.b->AddReadOnly(sid, Who("SHA256:t", "app"), 4, older.Make());
  f.b->AddReadOnly(sid, Who("SHA256:t", "app"), 7, newer.Make());
  ASSERT_TRUE(f.b->Take(kBg, sid, Who("SHA256:t", "app")));
  // Only attach 7's gate opened; attach 4 stayed read-only.
  EXPECT_EQ(newer.Gates(), std::vector<bool>{true});
  EXPECT_TRUE(older.Gates().empty());
  EXPECT_EQ(writer.Gates(), std::vector<bool>{false});
  auto conns = f.b->Connections(sid);
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_EQ(conns[0].role, "writer");
  // The promoted relay has a nonzero attach id, so the writer shows as "pty".
  EXPECT_EQ(conns[0].stream, "pty");
  // Input from attach 7 now counts as the writer's.
  auto mode = f.b->ModeChanges(sid);
  // Input on attach 7 now fires the mode latch, as the writer's.
  f.b->NoteRelayInput(sid, 7);
  EXPECT_TRUE(mode->Fired());
}

TEST(Takes, TakeAttachedRegistersTheNewAttachment) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  auto sub = f.b->Events().Subscribe();
  int cancelled = 0;
  // With nobody writing, the take is granted and the attachment registered in one call.
  auto id = f.b->TakeAttached(kBg, sid, [&] { cancelled++; }, Who("SHA256:t", "tui", "laptop"));
  ASSERT_TRUE(id);
  EXPECT_NE(*id, 0u);
  EXPECT_TRUE(f.b->IsAttached(sid));
  EXPECT_EQ(Kinds(Drain(sub)), (std::vector<std::string>{"role:writer", "attached"}));
  // Already the writer: the attachment is registered all the same.
  auto again = f.b->TakeAttached(kBg, sid, [] {}, Who("SHA256:t", "tui"));
  ASSERT_TRUE(again);
  // Each registration gets a new, larger id.
  EXPECT_GT(*again, *id);
  EXPECT_TRUE(f.b->Detach(sid, Who("SHA256:t", "tui")));
  // Detach ran the first attachment's cancel callback exactly once.
  EXPECT_EQ(cancelled, 1);
  sub.cancel();
}

// ForgetRoles ends a pending take, a waiting join and every relay.
TEST(Roles, ForgetRolesEndsEverything) {
  PendingTakeFixture f;
  FakeRelay ro;
  f.b->AddReadOnly(f.sid, Who("SHA256:r"), 8, ro.Make());
  (void)f.StartTake();
  AttachIdentity v = Viewer("SHA256:v");
  std::optional<errors::Status> joined;
  std::thread join([&] { joined = f.b->EnsureJoined(kBg, f.sid, v); });
  while (f.b->PendingJoins(f.sid) == 0) std::this_thread::yield();
  f.b->ForgetRoles(f.sid);
  join.join();
  EXPECT_EQ(joined->error().Text(), "join refused");
  EXPECT_EQ(f.Outcome().error().Text(), "session gone");
  EXPECT_EQ(f.writer_relay.Cancels(), 1);
  EXPECT_EQ(ro.Cancels(), 1);
  EXPECT_FALSE(f.b->Writer(f.sid));
  EXPECT_EQ(f.b->PendingJoins(f.sid), 0);
}

// ---- Take log ----

TEST(TakeLog, AppendsRunInTicketOrderAcrossThreads) {
  Notices notices;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  Neighbours n = notices.Hook();
  auto publish = n.publish_conn;
  // The hook holds back the first fingerprint's append until the gate opens.
  n.publish_conn = [&](std::string_view sid, const protocol::SessionTakeLogEntry& e) {
    if (e.by.fp == "SHA256:first") {  // hold the first append back
      std::unique_lock lock(gate_mu);
      gate_cv.wait(lock, [&] { return open; });
    }
    publish(sid, e);
  };
  BrokerFixture f(true, {WithNeighbours(n)});
  std::string a = f.NewSession(), b2 = f.NewSession();
  std::thread first([&] { ASSERT_TRUE(f.b->ClaimWriter(kBg, a, 0, nullptr, nullptr, Who("SHA256:first"))); });
  // Wait until the first ticket is drawn (its role is in place) ...
  while (!f.b->Writer(a)) std::this_thread::yield();
  std::thread second([&] { ASSERT_TRUE(f.b->ClaimWriter(kBg, b2, 0, nullptr, nullptr, Who("SHA256:second"))); });
  while (!f.b->Writer(b2)) std::this_thread::yield();
  // Gives the second append time to go out if it wrongly did not wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The second ticket was drawn later, so its append waits behind the held first.
  EXPECT_TRUE(notices.Seen().empty());  // ... the second waits for it
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  first.join();
  second.join();
  // Both appends land in ticket order once the first is released.
  EXPECT_EQ(notices.Seen(), (std::vector<std::string>{"take SHA256:first", "take SHA256:second"}));
}

// Harness sessions draw tickets but write no log and create no folder.
TEST(TakeLog, HarnessSessionsAdvanceTheOrderWithoutWriting) {
  Notices notices;
  BrokerFixture f(true, {WithNeighbours(notices.Hook())});
  std::string sid = f.NewSession();
  ASSERT_TRUE(f.b->ClaimWriter(kBg, "harness:h1", 0, nullptr, nullptr, Who("SHA256:h")));
  ASSERT_TRUE(f.b->ClaimWriter(kBg, sid, 0, nullptr, nullptr, Who("SHA256:s")));
  EXPECT_EQ(notices.Seen(), std::vector<std::string>{"take SHA256:s"});
  // Only the real session's folder exists.
  EXPECT_EQ(testsupport::ListDir(f.dir.path()), std::vector<std::string>{sid});
}

TEST(TakeLog, ReadingTrimsAndCleans) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  // The BEL in the device name and the unknown via test that logged text is cleaned.
  AttachIdentity w = Who("SHA256:w", "tui", "lap\x07top");
  w.Via = "carrier-pigeon";
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f.b->ClaimWriter(kBg, sid, 0, nullptr, nullptr, w));
    ASSERT_TRUE(f.b->Release(sid, w));
  }
  struct Case {
    int max;
    std::size_t n;
  };
  // Three claims and releases make six entries; 0 and -1 return all of them, 3 returns the newest
  // three, 10 returns the six there are.
  for (const Case c : {Case{0, 6}, Case{-1, 6}, Case{3, 3}, Case{10, 6}}) {
    SCOPED_TRACE(c.max);
    auto entries = f.b->TakeLog(kBg, sid, c.max);
    ASSERT_TRUE(entries) << entries.error().Text();
    ASSERT_EQ(entries->size(), c.n);
    EXPECT_EQ(entries->back().how, "release");
  }
  // Entries on disk are re-cleaned when read.
  testsupport::WriteText(f.dir.Join(sid) + "/take_log.json",
                         R"([{"at":1,"how":"take","by":{"device":"a\u0007b","via":"bogus","client_ip":"1.2.3.4\n"}}])");
  auto entries = f.b->TakeLog(kBg, sid, 0);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().by.device, "ab");
  // An unknown via is dropped to empty.
  EXPECT_EQ(entries->front().by.via, "");
  EXPECT_EQ(entries->front().by.client_ip, "1.2.3.4");
  // A corrupt log reads as empty and the next change starts a new one.
  testsupport::WriteText(f.dir.Join(sid) + "/take_log.json", "{not json");
  // A corrupt log reads as empty instead of failing.
  EXPECT_TRUE(f.b->TakeLog(kBg, sid, 0)->empty());
  ASSERT_TRUE(f.b->ClaimWriter(kBg, sid, 0, nullptr, nullptr, w));
  EXPECT_EQ(f.b->TakeLog(kBg, sid, 0)->size(), 1u);
  // An unknown session id is an error, not an empty log.
  EXPECT_EQ(f.b->TakeLog(kBg, std::string(32, 'f'), 0).error().Text(), "broker: session not found");
}

// Without a session folder the take log cannot be written, but the claim still succeeds and warns
// once.
TEST(TakeLog, ANoSessionDirLeavesTheRoleChangeInForce) {
  BrokerFixture f(false);  // the backend resolves no folder
  std::string sid = f.NewSession();
  log::Capture logs;
  ASSERT_TRUE(f.b->ClaimWriter(kBg, sid, 0, nullptr, nullptr, Who("SHA256:w")));
  EXPECT_EQ(f.b->Writer(sid)->fp, "SHA256:w");
  int warned = 0;
  for (const auto& l : logs.Lines()) warned += l.find("broker: take log: no session dir") != std::string::npos;
  EXPECT_EQ(warned, 1);
}

TEST(TakeLog, OriginName) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  f.hb.UpdateMeta(sid, [](session_metadata::Meta& m) { m.Name = "build\u200e box"; });
  // The left-to-right mark is removed from the session name.
  EXPECT_EQ(f.b->OriginName(kBg, sid), "build box");
  // A path-like id and an unknown session both give an empty name.
  EXPECT_EQ(f.b->OriginName(kBg, "../etc/passwd"), "");
  EXPECT_EQ(f.b->OriginName(kBg, std::string(32, 'f')), "");
}

// ---- Joins ----

TEST(Joins, ViewerKeysWaitForApproval) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  auto sub = f.b->Events().Subscribe();
  // Keys that are not viewers pass without a request.
  EXPECT_TRUE(f.b->EnsureJoined(kBg, sid, Who("SHA256:owner")));  // not a viewer: never asked
  EXPECT_TRUE(f.b->RequestJoin(sid, Who("SHA256:owner")));
  AttachIdentity v = Viewer("SHA256:v");
  v.Device = "tablet";

  // RequestJoin files once and says "join pending" every time.
  EXPECT_EQ(f.b->RequestJoin(sid, v).error().Text(), "join pending");
  EXPECT_EQ(f.b->RequestJoin(sid, v).error().Text(), "join pending");
  auto evs = Drain(sub);
  ASSERT_EQ(Kinds(evs), std::vector<std::string>{"join_request"});
  EXPECT_EQ(evs[0].from_device, "tablet");
  std::uint64_t req = evs[0].req_id;

  // Two streams wait on the one request; one hangs up first.
  auto [ctx1, cancel1] = context::WithCancel(kBg);
  std::optional<errors::Status> r1, r2;
  std::thread s1([&, c = ctx1] { r1 = f.b->EnsureJoined(c, sid, v); });
  std::thread s2([&] { r2 = f.b->EnsureJoined(kBg, sid, v); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancel1();
  s1.join();
  // A waiter that hangs up gets its context's error while the request stays for the other waiter.
  EXPECT_EQ(r1->error().Text(), "context canceled");
  EXPECT_EQ(f.b->PendingJoins(sid), 1);
  // The hang-up does not announce the request again.
  EXPECT_TRUE(Drain(sub).empty());  // not announced again

  // A viewer cannot approve joins, even its own.
  EXPECT_EQ(f.b->ApproveJoin(sid, "SHA256:v", req, v).error().Text(), "read-only device");
  // A wrong request id matches nothing.
  EXPECT_EQ(f.b->RefuseJoin(sid, "SHA256:v", req + 1, Who("SHA256:owner")).error().Text(), "no pending join request");
  ASSERT_TRUE(f.b->ApproveJoin(sid, "SHA256:v", req, Who("SHA256:owner")));
  s2.join();
  EXPECT_TRUE(*r2);
  EXPECT_EQ(f.b->PendingJoins(sid), 0);
  // Approved once: later reads pass at once.
  EXPECT_TRUE(f.b->RequestJoin(sid, v));
  EXPECT_TRUE(f.b->EnsureJoined(kBg, sid, v));
  EXPECT_NE(testsupport::ReadText(f.dir.Join(sid) + "/joins.json").find("SHA256:v"), std::string::npos);
  // The joins file is written with mode 0600.
  EXPECT_EQ(testsupport::PermBits(f.dir.Join(sid) + "/joins.json"), 0600);
  sub.cancel();
}

// Refusing ends the waiter's join; approving a key that never asked still records it.
TEST(Joins, RefusalsAndApprovalsWithoutRequests) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  AttachIdentity owner = Who("SHA256:owner");
  AttachIdentity v = Viewer("SHA256:v");
  std::optional<errors::Status> r;
  std::thread s([&] { r = f.b->EnsureJoined(kBg, sid, v); });
  while (f.b->PendingJoins(sid) == 0) std::this_thread::yield();
  ASSERT_TRUE(f.b->RefuseJoin(sid, "SHA256:v", 0, owner));  // id 0 matches whatever request
  s.join();
  EXPECT_EQ(r->error().Text(), "join refused");
  // The refusal used up the request, so a second refusal finds none.
  EXPECT_EQ(f.b->RefuseJoin(sid, "SHA256:v", 0, owner).error().Text(), "no pending join request");
  // Approving a key with no request still records it.
  ASSERT_TRUE(f.b->ApproveJoin(sid, "SHA256:v2", 0, owner));
  EXPECT_TRUE(f.b->RequestJoin(sid, Viewer("SHA256:v2")));
}

// With an agent as writer, viewers are let in at once, and only a first join is announced.
TEST(Joins, AnUnattendedWriterLetsViewersInAtOnce) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  ASSERT_TRUE(f.b->ClaimWriter(kBg, sid, 4, nullptr, nullptr, Who("SHA256:a", "agent")));
  auto sub = f.b->Events().Subscribe();
  EXPECT_TRUE(f.b->EnsureJoined(kBg, sid, Viewer("SHA256:v")));
  EXPECT_EQ(Kinds(Drain(sub)), std::vector<std::string>{"join_request"});
  EXPECT_TRUE(f.b->RequestJoin(sid, Viewer("SHA256:v")));
  EXPECT_TRUE(Drain(sub).empty());                          // recorded: no request the second time
  EXPECT_TRUE(f.b->RequestJoin(sid, Viewer("SHA256:v3")));  // a first one-shot read is let in too
  sub.cancel();
}

// A missing session root, a backend with no session dir and an unreadable joins file each give
// their own error.
TEST(Joins, FolderErrors) {
  BrokerFixture f(false);
  std::string sid = f.NewSession();
  EXPECT_EQ(f.b->RequestJoin(sid, Viewer("SHA256:v")).error().Text(),
            "broker: joins dir: fake backend: no session root");
  testsupport::FakeHolderBackend plain(kUser);
  auto b = Broker::New(&plain, kUser);
  EXPECT_EQ(b->EnsureJoined(kBg, sid, Viewer("SHA256:v")).error().Text(), "broker: joins unavailable: no session dir");
  BrokerFixture g;
  std::string s2 = g.NewSession();
  testsupport::WriteText(g.dir.Join(s2) + "/joins.json", "[1,2");
  // A truncated joins file is a parse error, not an empty list.
  EXPECT_TRUE(g.b->RequestJoin(s2, Viewer("SHA256:v")).error().Text().starts_with("broker: joins parse: "));
}

// ---- Connection listing and writer sources ----

TEST(Connections, ListingOrderAndWatchStreams) {
  Neighbours n;
  n.watch_connections = [] {
    return std::vector<protocol::SessionConnection>{{.device = "w", .kind = "watch", .role = "viewer"}};
  };
  BrokerFixture f(true, {WithNeighbours(n)});
  std::string sid = f.NewSession();
  // Watch streams are listed even when nobody is attached.
  EXPECT_EQ(f.b->Connections(sid).size(), 1u);  // nobody attached: the watch streams still show
  ASSERT_TRUE(f.b->ClaimWriter(kBg, sid, 0, nullptr, nullptr, Who("SHA256:w")));
  f.b->AddReadOnly(sid, Who("SHA256:r9"), 9, {});
  f.b->AddReadOnly(sid, Who("SHA256:r3"), 3, {});
  // Stepping the clock back makes this read-only relay the oldest, though it was added last.
  f.clock.Advance(-5);
  f.b->AddReadOnly(sid, Who("SHA256:early"), 20, {});
  f.clock.Advance(5);
  auto v = f.b->RegisterViewer(sid, Who("SHA256:v"), "follow");
  auto conns = f.b->Connections(sid);
  std::vector<std::string> got;
  for (const auto& c : conns) got.push_back(c.role + " " + c.stream + " " + c.fp);
  EXPECT_EQ(got,
            (std::vector<std::string>{"writer input SHA256:w", "read-only pty SHA256:early", "read-only pty SHA256:r3",
                                      "read-only pty SHA256:r9", "viewer follow SHA256:v", "viewer  "}));
  EXPECT_FALSE(conns[0].bound);
  EXPECT_EQ(f.b->ViewerCount(sid), 1);
  f.b->UnregisterViewer(sid, v);
  EXPECT_EQ(f.b->ViewerCount(sid), 0);
}

// CleanSource keeps allowed values and printable text and drops the rest.
TEST(Connections, CleanSource) {
  struct Case {
    const char* name;
    protocol::SessionWriter in;
    protocol::SessionWriter want;
  };
  const std::string sid(32, 'a');
  const Case cases[] = {
      {"allowed vias stay", {.via = "quendrix"}, {.via = "quendrix"}},
      {"other vias go", {.via = "gateway"}, {}},
      {"control bytes and direction marks go",
       {.device = "a\x01"
                  "b\u202ec",
        .kind = "t\x7fui"},
       {.device = "abc", .kind = "tui"}},
      {"client ip keeps printable bytes", {.client_ip = "10.0.0.1\r\n"}, {.client_ip = "10.0.0.1"}},
      {"a client ip of 256 characters is dropped", {.client_ip = std::string(256, '1')}, {}},
      {"an empty relay is left out", {.relay = protocol::SessionRelay{}}, {}},
      {"a relay with a face stays",
       {.relay = protocol::SessionRelay{"", "Ann"}},
       {.relay = protocol::SessionRelay{"", "Ann"}}},
      {"an origin with nothing valid is left out", {.origin = protocol::SessionOrigin{"ABC", "-bad", "xyz", ""}}, {}},
      {"valid origin parts stay",
       {.origin = protocol::SessionOrigin{sid, "gw.example", "0123abcd", "n"}},
       {.origin = protocol::SessionOrigin{sid, "gw.example", "0123abcd", "n"}}},
      {"mode is never carried", {.mode = "write"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CleanSource(c.in), c.want);
  }
  // SafeText cuts long text to 128 bytes.
  EXPECT_EQ(SafeText(std::string(200, 'x')).size(), 128u);
  // A two-byte character that would cross the 128-byte limit is dropped whole.
  EXPECT_EQ(SafeText(std::string(127, 'x') + "\u00e9"), std::string(127, 'x'));  // no half character
}

}  // namespace
}  // namespace vormel::broker
