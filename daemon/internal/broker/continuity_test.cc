// Saved roles across a restart, relay clients with their binding and mode
// frames, and panes sharing one device's writer role.
#include <thread>

#include "core/osys/osys.h"
#include "core/testsupport/status.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/broker/broker_testing.h"
#include "daemon/internal/take_log/take_log.h"
#include "daemon/internal/tenant_types/file_io.h"

namespace vormel::broker {
namespace {

using testsupport::ErrText;

// One background context, shared by the calls that never need cancelling.
const context::Context kBg = context::Background();

// Identity of a relay client: kind "app" plus the client id that roles.json records.
AttachIdentity Client(std::string fp, std::string cid, std::string device = "") {
  AttachIdentity w = Who(std::move(fp), "app", std::move(device));
  w.ClientID = std::move(cid);
  return w;
}

// A relay whose callbacks do nothing.
Relay Quiet(bool gate = true) {
  // Quiet(false) leaves Gate empty, for relays the test never expects to be gated.
  Relay r;
  r.Cancel = [] {};
  if (gate) r.Gate = [](bool) {};
  return r;
}

// Lists take-log entries as "how fp", such as "auto SHA256:a"; an unreadable log gives an empty
// list.
std::vector<std::string> HowsOf(BrokerFixture& f, const std::string& sid) {
  auto entries = take_log::Read(f.dir.Join(sid));
  std::vector<std::string> out;
  if (!entries) return out;
  for (const auto& e : *entries) out.push_back(e.how + " " + e.by.fp);
  return out;
}

// The restore timer waits for the test to let it run out.
struct ManualRestoreTimer {
  // Shared, so the copy captured by the hook stays valid for as long as the broker holds the
  // timer.
  std::shared_ptr<Latch> due = std::make_shared<Latch>();
  // Replaces RestoreTimer for the fixture's lifetime. The wait reports the deadline reached only
  // when the test fires due; a cancelled context gives false.
  osys::Override<std::function<bool(const context::Context&, std::chrono::seconds)>> hook{
      RestoreTimer,
      [due = due](const context::Context& ctx, std::chrono::seconds) { return due->Wait(ctx) == Latch::Wake::kFired; }};
};

// A session whose folder survives the broker: `Restart` stands in for the
// account's process being replaced.
struct RestartFixture : BrokerFixture {
  ManualRestoreTimer timer;
  std::string sid = NewSession();
  ~RestartFixture() { b.reset(); }  // its timers go before the hook
  // Holds the bound client id, the writer's client id and the writer's mode.
  std::string RolesPath() { return dir.Join(sid) + "/roles.json"; }
  std::string RolesText() {
    auto t = tenant_types::ReadFile(RolesPath());
    return t ? *t : "<none>";
  }
  void Restart() {
    // Freezing first stops the old broker's teardown from rewriting or removing roles.json, so the
    // new broker reads exactly what was saved.
    b->FreezeRoles();
    // The new broker shares the backend and clock but starts with no relays; only the file carries
    // roles over.
    b = Broker::New(&hb, kUser, {WithClock(clock.fn())});
  }
};

TEST(Restore, TheWriterAndTheBoundClientComeBack) {
  RestartFixture f;
  FakeRelay c1;
  AttachIdentity one = Client("SHA256:one", "c1", "laptop");
  f.b->AttachClient(f.sid, one, 1, c1.Make(), true);
  // The first eligible client is bound and made writer automatically, and both facts are saved.
  EXPECT_EQ(f.RolesText(), R"({"bound_client_id":"c1","writer_client_id":"c1","writer_mode":"auto write"})");
  // The writer taking into its own relay switches the mode to explicit write, and that is saved
  // too.
  ASSERT_OK(f.b->TakeClient(kBg, f.sid, one, 1));
  EXPECT_EQ(f.RolesText(), R"({"bound_client_id":"c1","writer_client_id":"c1","writer_mode":"write"})");

  f.b->FreezeRoles();
  f.b->UnclaimWriter(f.sid, 1);  // the shutdown ends the relays after the freeze
  // The roles are frozen, so the relay ending leaves the file as it was.
  EXPECT_EQ(f.RolesText(), R"({"bound_client_id":"c1","writer_client_id":"c1","writer_mode":"write"})");
  f.Restart();

  // Another eligible client arrives first: not bound, no automatic role.
  FakeRelay c2;
  // Attach id 1 now belongs to another client. The binding and the writer slot stay reserved for
  // c1.
  f.b->AttachClient(f.sid, Client("SHA256:two", "c2"), 1, c2.Make(), true);
  EXPECT_FALSE(f.b->Writer(f.sid));
  EXPECT_FALSE(f.b->ModeFrame(f.sid, 1).bound);
  auto plain = Who("SHA256:cli", "cli");
  // The reserved writer counts as another writer, though none of its relays is attached.
  auto other = f.b->OtherWriter(f.sid, plain);
  EXPECT_TRUE(other.other);
  EXPECT_FALSE(other.attached);

  // A new attachment's take waits for the window.
  auto [ctx, cancel] = context::WithCancel(kBg);
  // Inside the restore window this take cannot be granted.
  std::thread taker([&, c = ctx] { EXPECT_EQ(ErrText(f.b->TakeAttached(c, f.sid, nullptr, plain)), "timeout"); });
  while (!f.b->PendingTake(f.sid)) std::this_thread::yield();
  // The cancel comes only once the take is pending, so the taker sees "timeout".
  cancel();
  taker.join();

  auto sub = f.b->Events().Subscribe();
  FakeRelay back;
  // c1 comes back under a new attach id and regains both roles by client id.
  f.b->AttachClient(f.sid, one, 2, back.Make(), true);
  auto evs = Drain(sub);
  // A single event, carrying the saved "write" mode rather than "auto write".
  ASSERT_EQ(Kinds(evs), std::vector<std::string>{"role:writer"});
  EXPECT_EQ(evs[0].mode, "write");
  // The restored relay's gate opens once.
  EXPECT_EQ(back.Gates(), std::vector<bool>{true});
  auto frame = f.b->ModeFrame(f.sid, 2);
  EXPECT_EQ(frame.mode, "write");
  EXPECT_TRUE(frame.bound);
  // The take log records the return as a restore.
  EXPECT_EQ(HowsOf(f, f.sid).back(), "restore SHA256:one");
  sub.cancel();
}

TEST(Restore, TheWindowEndsAndTheEarliestEligibleClientWrites) {
  RestartFixture f;
  // Attaching under the first broker saves a roles file before the restart.
  f.b->AttachClient(f.sid, Client("SHA256:one", "c1"), 1, Quiet(false), true);
  f.Restart();

  FakeRelay late, early, plain;
  // Clients attach as 3, 4 and 7; client 3 is not eligible.
  f.b->AttachClient(f.sid, Client("SHA256:n", "cn"), 3, plain.Make(), false);
  f.b->AttachClient(f.sid, Client("SHA256:e", "ce"), 4, early.Make(), true);
  f.b->AttachClient(f.sid, Client("SHA256:l", "cl"), 7, late.Make(), true);
  // Inside the window nobody gets the role automatically, because c1 is still expected.
  EXPECT_FALSE(f.b->Writer(f.sid));

  auto woken = f.b->ModeChanges(f.sid);
  // The clock moves 15 past the restart, so the next attach finds the window over.
  f.clock.Advance(15);
  // The window is over: the next client attach settles it.
  f.b->AttachClient(f.sid, Client("SHA256:x", "cx"), 9, Quiet(false), false);
  ASSERT_TRUE(woken->Fired());
  auto w = f.b->Writer(f.sid);
  ASSERT_TRUE(w);
  // The earliest eligible client, attach 4, wins over attach 7.
  EXPECT_EQ(w->fp, "SHA256:e");
  EXPECT_EQ(f.b->ModeFrame(f.sid, 4).mode, "auto write");
  EXPECT_TRUE(f.b->ModeFrame(f.sid, 4).bound);
  // A non-eligible client is never bound.
  EXPECT_FALSE(f.b->ModeFrame(f.sid, 3).bound);
  // The new binding and writer replace the saved c1 record.
  EXPECT_EQ(f.RolesText(), R"({"bound_client_id":"ce","writer_client_id":"ce","writer_mode":"auto write"})");
}

TEST(Restore, TheTimerSettlesTheWindow) {
  RestartFixture f;
  f.b->AttachClient(f.sid, Client("SHA256:one", "c1"), 1, Quiet(false), true);
  f.Restart();
  FakeRelay waiting;
  f.b->AttachClient(f.sid, Client("SHA256:e", "ce"), 4, waiting.Make(), true);
  EXPECT_FALSE(f.b->Writer(f.sid));
  auto woken = f.b->ModeChanges(f.sid);
  f.clock.Advance(15);
  // Firing the latch lets the restore timer return, which settles the window without any attach.
  f.timer.due->Fire();
  // Waits for the mode change that the settlement causes.
  woken->Wait(kBg);
  auto w = f.b->Writer(f.sid);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->fp, "SHA256:e");
}

TEST(Restore, TheBoundClientWaitsForTheSavedWriter) {
  RestartFixture f;
  // Writes a record with different bound and writer clients and no mode.
  ASSERT_OK(atomic_file::Write(f.RolesPath(), R"({"bound_client_id":"cb","writer_client_id":"cw"})", 0600));
  f.Restart();
  FakeRelay bound, writer;
  f.b->AttachClient(f.sid, Client("SHA256:b", "cb"), 1, bound.Make(), true);
  // The bound client is recognised by its client id.
  EXPECT_TRUE(f.b->ModeFrame(f.sid, 1).bound);
  EXPECT_FALSE(f.b->Writer(f.sid));  // no "auto write" while the writer is expected
  f.b->AttachClient(f.sid, Client("SHA256:w", "cw"), 2, writer.Make(), true);
  // The record has no mode, so the saved writer returns in "write".
  EXPECT_EQ(f.b->ModeFrame(f.sid, 2).mode, "write");
  // The writer and the bound client stay separate.
  EXPECT_FALSE(f.b->ModeFrame(f.sid, 2).bound);
  // What was read counts as written: the same roles leave the file alone.
  EXPECT_EQ(f.RolesText(), R"({"bound_client_id":"cb","writer_client_id":"cw"})");
}

TEST(Restore, SavedModes) {
  struct Case {
    std::string name, file, mode;
  };
  // Only "auto write" survives a restore; an empty or unknown mode comes back as "write".
  std::vector<Case> cases = {
      {"empty mode", R"({"writer_client_id":"c1"})", "write"},
      {"unknown mode", R"({"writer_client_id":"c1","writer_mode":"turbo"})", "write"},
      {"auto write", R"({"writer_client_id":"c1","writer_mode":"auto write"})", "auto write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestartFixture f;
    ASSERT_OK(atomic_file::Write(f.RolesPath(), c.file, 0600));
    f.Restart();
    // A non-eligible client still gets the saved writer role back by its client id.
    f.b->AttachClient(f.sid, Client("SHA256:one", "c1"), 1, Quiet(), false);
    EXPECT_EQ(f.b->ModeFrame(f.sid, 1).mode, c.mode);
  }
}

TEST(Restore, WhatTheRecordKeeps) {
  RestartFixture f;
  // A writer without a client id is not kept; the bound client is.
  f.b->AttachClient(f.sid, Client("SHA256:c", "c1"), 1, Quiet(), false);
  // A non-eligible client with no roles leaves nothing to save.
  EXPECT_EQ(f.RolesText(), "<none>");
  // A cli claim without a client id takes the role, but the record does not keep it.
  ASSERT_OK(f.b->ClaimWriter(kBg, f.sid, 2, nullptr, nullptr, Who("SHA256:w", "cli")));
  f.b->AttachClient(f.sid, Client("SHA256:b", "cb"), 3, Quiet(), true);
  // The eligible client is bound but not made writer, because the cli holds the role.
  EXPECT_EQ(f.RolesText(), R"({"bound_client_id":"cb"})");
  f.b->UnclaimWriter(f.sid, 3);  // nothing left to keep: the file goes
  EXPECT_EQ(f.RolesText(), "<none>");

  // After the freeze roles still move in memory and wake watchers.
  f.b->AttachClient(f.sid, Client("SHA256:b", "cb"), 4, Quiet(), true);
  // Binding again before the freeze rewrites the record.
  EXPECT_EQ(f.RolesText(), R"({"bound_client_id":"cb"})");
  f.b->FreezeRoles();
  auto woken = f.b->ModeChanges(f.sid);
  f.b->UnclaimWriter(f.sid, 4);
  // Watchers still wake while the roles are frozen.
  EXPECT_TRUE(woken->Fired());
  // The file keeps the state it had when frozen.
  EXPECT_EQ(f.RolesText(), R"({"bound_client_id":"cb"})");
  f.b->ForgetRoles(f.sid);  // frozen: not even this removes it
  EXPECT_EQ(f.RolesText(), R"({"bound_client_id":"cb"})");
}

TEST(Restore, ForgetRolesRemovesTheRecord) {
  RestartFixture f;
  f.b->AttachClient(f.sid, Client("SHA256:b", "cb"), 1, Quiet(), true);
  ASSERT_NE(f.RolesText(), "<none>");
  // Without a freeze, ForgetRoles deletes the file.
  f.b->ForgetRoles(f.sid);
  EXPECT_EQ(f.RolesText(), "<none>");
}

TEST(Restore, HarnessPseudoSessionsKeepNoRecord) {
  RestartFixture f;
  // Sessions prefixed "harness:" keep roles in memory only.
  std::string sid = "harness:" + f.sid;
  f.b->AttachClient(sid, Client("SHA256:b", "cb"), 1, Quiet(), true);
  EXPECT_TRUE(f.b->Writer(sid));
  // No file is written under the harness name either.
  auto listing = tenant_types::ReadFile(f.dir.Join("harness:" + f.sid) + "/roles.json");
  EXPECT_FALSE(listing);
  EXPECT_EQ(f.RolesText(), "<none>");
}

TEST(Clients, TheFirstEligibleClientIsBoundAndTheNextTakesOver) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  FakeRelay a, b;
  auto sub = f.b->Events().Subscribe();
  f.b->AttachClient(sid, Client("SHA256:a", "ca"), 1, a.Make(), true);
  // The second eligible client arrives while the first holds the role.
  f.b->AttachClient(sid, Client("SHA256:b", "cb"), 2, b.Make(), true);
  auto evs = Drain(sub);
  // Only the first client's promotion produces an event.
  ASSERT_EQ(Kinds(evs), std::vector<std::string>{"role:writer"});
  EXPECT_EQ(evs[0].mode, "auto write");
  EXPECT_EQ(f.b->ModeFrame(sid, 1).mode, "auto write");
  EXPECT_TRUE(f.b->ModeFrame(sid, 1).bound);
  EXPECT_EQ(f.b->ModeFrame(sid, 2).mode, "view");
  EXPECT_FALSE(f.b->ModeFrame(sid, 2).bound);

  // When the writer's relay ends, the binding and the role pass to the other eligible client.
  f.b->UnclaimWriter(sid, 1);
  EXPECT_EQ(f.b->ModeFrame(sid, 2).mode, "auto write");
  EXPECT_TRUE(f.b->ModeFrame(sid, 2).bound);
  // Both promotions are logged as "auto".
  EXPECT_EQ(HowsOf(f, sid), (std::vector<std::string>{"auto SHA256:a", "auto SHA256:b"}));
  sub.cancel();
}

TEST(Clients, NonEligibleClientsStayReadOnly) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  FakeRelay a;
  f.b->AttachClient(sid, Client("SHA256:a", "ca"), 1, a.Make(), false);
  EXPECT_FALSE(f.b->Writer(sid));
  auto frame = f.b->ModeFrame(sid, 1);
  EXPECT_EQ(frame.mode, "view");
  EXPECT_FALSE(frame.bound);
  EXPECT_TRUE(a.Gates().empty());
}

TEST(Clients, ABoundWriterThatReleasesIsNotGivenTheRoleAgain) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  FakeRelay a;
  AttachIdentity who = Client("SHA256:a", "ca");
  f.b->AttachClient(sid, who, 1, a.Make(), true);
  // Releasing keeps the binding but suspends the automatic role for this attachment.
  ASSERT_OK(f.b->Release(sid, who));
  auto frame = f.b->ModeFrame(sid, 1);
  EXPECT_EQ(frame.mode, "view");
  EXPECT_TRUE(frame.bound);
  EXPECT_FALSE(f.b->Writer(sid));
  // Another client's relay ending re-runs the claim: still suspended.
  f.b->AttachClient(sid, Client("SHA256:b", "cb"), 2, Quiet(), false);
  // Another relay ending re-runs the claim, and the suspension still holds.
  f.b->UnclaimWriter(sid, 2);
  EXPECT_FALSE(f.b->Writer(sid));
  // A new attach of the same client starts unsuspended.
  f.b->UnclaimWriter(sid, 1);
  // The suspension belonged to attach 1, which ended above.
  f.b->AttachClient(sid, who, 3, a.Make(), true);
  EXPECT_EQ(f.b->ModeFrame(sid, 3).mode, "auto write");
}

TEST(Clients, APendingTakeHoldsBackTheBoundClient) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  AttachIdentity writer = Who("SHA256:w", "tui");
  // A tui writer claims directly, without a relay.
  ASSERT_OK(f.b->ClaimWriter(kBg, sid, 5, nullptr, nullptr, writer));
  ASSERT_OK(f.b->CheckInput(sid, writer));  // typed just now
  FakeRelay a;
  AttachIdentity bound = Client("SHA256:a", "ca");
  // The client is bound but stays in view, because the role is taken.
  f.b->AttachClient(sid, bound, 1, a.Make(), true);
  EXPECT_TRUE(f.b->ModeFrame(sid, 1).bound);

  AttachIdentity taker = Client("SHA256:t", "ct");
  // The take has to wait, because the writer typed recently.
  std::thread t([&] { EXPECT_OK(f.b->Take(kBg, sid, taker)); });
  while (!f.b->PendingTake(sid)) std::this_thread::yield();
  // The writer leaves: the take is served first, not the bound client.
  f.b->UnclaimWriter(sid, 5);
  t.join();
  auto w = f.b->Writer(sid);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->fp, "SHA256:t");
  // The bound client stays in view after the take wins.
  EXPECT_EQ(f.b->ModeFrame(sid, 1).mode, "view");
}

TEST(Clients, TheWriterClientSwitchesToExplicitWrite) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  AttachIdentity who = Client("SHA256:a", "ca");
  f.b->AttachClient(sid, who, 1, Quiet(), true);
  auto woken = f.b->ModeChanges(sid);
  // The writer's own take only changes its mode and never queues a take.
  ASSERT_OK(f.b->TakeClient(kBg, sid, who, 1));
  // ModeChanges fires for the mode switch alone.
  EXPECT_TRUE(woken->Fired());
  EXPECT_FALSE(f.b->PendingTake(sid));
  EXPECT_EQ(f.b->ModeFrame(sid, 1).mode, "write");
  // An attach id the session does not know fails at once.
  EXPECT_EQ(ErrText(f.b->TakeClient(kBg, sid, who, 9)), "session gone");
}

TEST(Clients, AReadOnlyClientTakesIntoItsOwnRelay) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  ASSERT_OK(f.b->ClaimWriter(kBg, sid, 5, nullptr, nullptr, Who("SHA256:w", "tui")));
  FakeRelay mine;
  AttachIdentity who = Client("SHA256:a", "ca");
  // The client attaches read-only.
  f.b->AttachClient(sid, who, 1, mine.Make(), false);
  ASSERT_OK(f.b->TakeClient(kBg, sid, who, 1));  // the writer never typed
  // The grant opens this client's own relay, which is gated once.
  EXPECT_EQ(mine.Gates(), std::vector<bool>{true});
  EXPECT_EQ(f.b->ModeFrame(sid, 1).mode, "write");
}

TEST(Clients, ModeFrames) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  // A session with no roles yet gives view and no writer.
  auto none = f.b->ModeFrame(sid, 1);
  EXPECT_EQ(none.mode, "view");
  EXPECT_FALSE(none.writer);
  EXPECT_EQ(none.writer_input_at, "");

  ASSERT_OK(f.b->ClaimWriter(kBg, sid, 5, nullptr, nullptr, Who("SHA256:w", "tui", "laptop")));
  auto own = f.b->ModeFrame(sid, 5);
  EXPECT_EQ(own.mode, "write");  // a direct claim has no mode of its own
  ASSERT_TRUE(own.writer);
  EXPECT_EQ(own.writer->mode, "");
  EXPECT_EQ(own.writer->device, "laptop");
  // Another attachment sees the writer but no input time, because none has been noted yet.
  auto other = f.b->ModeFrame(sid, 6);
  EXPECT_EQ(other.mode, "view");
  EXPECT_EQ(other.writer_input_at, "");

  f.b->NoteRelayInput(sid, 5);  // the test clock stands at 1'000'000
  EXPECT_EQ(f.b->ModeFrame(sid, 6).writer_input_at, "1970-01-12T13:46:40Z");
}

TEST(Panes, PaneWriterOf) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  FakeRelay a;
  // The role is free, so the joining pane takes it.
  f.b->JoinPaneReadOnly(sid, Who("SHA256:d", "app"), 1, a.Make(true, true));
  // Only the same key and kind match the pane writer; another kind or the viewer role does not.
  EXPECT_TRUE(f.b->PaneWriterOf(sid, Who("SHA256:d", "app")));
  EXPECT_FALSE(f.b->PaneWriterOf(sid, Who("SHA256:d", "tui")));
  AttachIdentity viewer = Who("SHA256:d", "app");
  viewer.Role = "viewer";
  EXPECT_FALSE(f.b->PaneWriterOf(sid, viewer));
}

TEST(Panes, ASiblingPaneTakesAtOnceAndQuietly) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  FakeRelay a, b;
  AttachIdentity dev = Who("SHA256:d", "app");
  f.b->JoinPaneReadOnly(sid, dev, 1, a.Make(true, true));
  // The input time noted for pane 1 is kept after the handover.
  f.b->NoteRelayInput(sid, 1);
  f.b->JoinPaneReadOnly(sid, dev, 2, b.Make(true, true));
  EXPECT_EQ(b.Gates(), std::vector<bool>{});  // joined read-only

  auto sub = f.b->Events().Subscribe();
  auto woken = f.b->ModeChanges(sid);
  // Pane 2 of the same device takes the role at once: no event, no wake and no take-log entry.
  EXPECT_TRUE(f.b->TakePane(sid, dev, 2));
  EXPECT_TRUE(Drain(sub).empty());
  EXPECT_FALSE(woken->Fired());
  EXPECT_EQ(a.Gates(), (std::vector<bool>{true, false}));  // demoted in place
  EXPECT_EQ(a.Cancels(), 0);
  EXPECT_EQ(b.Gates(), std::vector<bool>{true});
  EXPECT_EQ(f.b->ModeFrame(sid, 9).writer_input_at, "1970-01-12T13:46:40Z");  // A's input time kept
  EXPECT_TRUE(f.b->TakePane(sid, dev, 2));                                    // already the writer
  EXPECT_EQ(HowsOf(f, sid), std::vector<std::string>{});
  sub.cancel();
}

// A handover needs the same key and the same kind class.
TEST(Panes, OnlyPanesOfTheSameDeviceHandOver) {
  struct Case {
    std::string name;
    AttachIdentity writer, taker;
    bool taken;
  };
  std::vector<Case> cases = {
      {"another key", Who("SHA256:d", "app"), Who("SHA256:e", "app"), false},
      {"tui and app", Who("SHA256:d", "tui"), Who("SHA256:d", "app"), false},
      {"empty kind and cli share a class", Who("SHA256:d", ""), Who("SHA256:d", "cli"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerFixture f;
    std::string sid = f.NewSession();
    FakeRelay a, b;
    f.b->JoinPaneReadOnly(sid, c.writer, 1, a.Make(true, true));
    f.b->JoinPaneReadOnly(sid, c.taker, 2, b.Make(true, true));
    EXPECT_EQ(f.b->TakePane(sid, c.taker, 2), c.taken);
    // The writer is the taker only when the take succeeded.
    EXPECT_EQ(f.b->Writer(sid)->fp, c.taken ? c.taker.FP : c.writer.FP);
  }
}

TEST(Panes, AFreeRoleGoesToTheNewestPaneWithOneEvent) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  AttachIdentity dev = Who("SHA256:d", "app");
  ASSERT_OK(f.b->ClaimWriter(kBg, sid, 9, nullptr, nullptr, Who("SHA256:x", "tui")));
  FakeRelay p1, p2, p3;
  f.b->JoinPaneReadOnly(sid, dev, 1, p1.Make(true, true));
  f.b->JoinPaneReadOnly(sid, dev, 2, p2.Make(true, true));
  f.b->UnclaimWriter(sid, 9);  // another device's writer: no pane of its own
  EXPECT_FALSE(f.b->Writer(sid));
  auto sub = f.b->Events().Subscribe();
  // The next join finds the role free and gives it to the newest pane, p3.
  f.b->JoinPaneReadOnly(sid, dev, 3, p3.Make(true, true));
  EXPECT_EQ(Kinds(Drain(sub)), std::vector<std::string>{"role:writer"});
  EXPECT_EQ(p3.Gates(), std::vector<bool>{true});
  // The earlier panes are never gated.
  EXPECT_TRUE(p1.Gates().empty());
  sub.cancel();
}

TEST(Panes, APendingTakeBlocksPromotion) {
  RestartFixture f;
  f.b->AttachClient(f.sid, Client("SHA256:one", "c1"), 1, Quiet(false), true);
  // After the restart the writer role is reserved for c1.
  f.Restart();
  // The writer role is reserved: a new attachment's take waits, unwritten.
  auto [ctx, cancel] = context::WithCancel(kBg);
  std::thread t([&, c = ctx] { (void)f.b->TakeAttached(c, f.sid, nullptr, Who("SHA256:t", "cli")); });
  while (!f.b->PendingTake(f.sid)) std::this_thread::yield();
  FakeRelay p;
  f.b->JoinPaneReadOnly(f.sid, Who("SHA256:d", "app"), 1, p.Make(true, true));
  // A joining pane is not promoted while a take is pending.
  EXPECT_TRUE(p.Gates().empty());
  EXPECT_FALSE(f.b->Writer(f.sid));
  cancel();
  t.join();
}

TEST(Panes, ANonPaneWriterOfTheDeviceLosesItsStream) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  AttachIdentity dev = Who("SHA256:d", "app");
  FakeRelay classic, pane;
  // A relay of the same device that is not a pane holds the role.
  ASSERT_OK(f.b->ClaimWriterRelay(kBg, sid, 1, classic.Make(false), dev));
  f.b->JoinPaneReadOnly(sid, dev, 2, pane.Make(true, true));
  EXPECT_TRUE(f.b->TakePane(sid, dev, 2));
  // When a pane takes the role, that non-pane relay's stream is cancelled once, instead of only
  // having its gate closed.
  EXPECT_EQ(classic.Cancels(), 1);
  EXPECT_EQ(pane.Gates(), std::vector<bool>{true});
}

}  // namespace
}  // namespace vormel::broker
