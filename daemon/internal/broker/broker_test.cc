// The hub itself: the event bus, the holder version gate, caller stamps,
// session creation and the listing that reconciles records with holders.
#include "daemon/internal/broker/broker.h"

#include <sys/wait.h>
#include <unistd.h>

#include "core/log/log.h"
#include "daemon/internal/broker/broker_testing.h"
#include "daemon/internal/broker/stamp.h"
#include "daemon/internal/last_attach/last_attach.h"

namespace vormel::broker {
namespace {

using protocol::SessionEvent;

// ---- Event bus ----

TEST(EventBus, FullSubscriberIsCutOffWithoutDelayingTheProducer) {
  // The slow subscriber is never drained, so its queue fills while the fast one is emptied after
  // each of the 65 emits; the producer must go on emitting without waiting on the slow one.
  EventBus bus;
  auto slow = bus.Subscribe();
  auto fast = bus.Subscribe();
  for (int i = 0; i < 65; ++i) {
    bus.Emit(SessionEvent{.sid = "s", .event = "screen_dirty", .req_id = std::uint64_t(i)});
    (void)Drain(fast);  // this one keeps up
  }
  auto got = Drain(slow);
  // The queue ends at req_id 63, so the emit of req_id 64 is the one that found it full, and the
  // events already queued stay readable.
  ASSERT_EQ(got.size(), kSubscriberQueue);
  EXPECT_EQ(got.back().req_id, 63u);
  SessionEvent ev;
  // Once drained, the cut-off queue reports kClosed rather than waiting, which is how a reader
  // learns it was dropped and did not just fall idle.
  EXPECT_EQ(slow.queue->Next(ev, std::chrono::milliseconds(0)), EventQueue::Pop::kClosed);
  // The fast subscriber still gets events after its neighbour was cut off.
  bus.Emit(SessionEvent{.sid = "s", .event = "renamed"});
  EXPECT_EQ(Kinds(Drain(fast)), std::vector<std::string>{"renamed"});
  // cancel has to tolerate a subscriber the bus already removed, and being called twice on either
  // subscription.
  slow.cancel();  // after the bus dropped it
  slow.cancel();
  fast.cancel();
  fast.cancel();
  // Cancelling closes the subscription's own queue as well as detaching it from the bus.
  EXPECT_EQ(fast.queue->Next(ev, std::chrono::milliseconds(0)), EventQueue::Pop::kClosed);
}

TEST(EventBus, HarnessEventsGoToTheDivertHookOnlyAndTouchSeesTheFullId) {
  EventBus bus;
  std::vector<std::string> touched;
  std::vector<std::string> diverted;
  // The touch hook runs for every emitted event and gets the sid untrimmed, "harness:" prefix
  // included.
  bus.SetTouch([&](std::string_view sid) { touched.emplace_back(sid); });
  bus.SetDivert([&](const SessionEvent& ev) { diverted.push_back(ev.event); });
  auto sub = bus.Subscribe();
  // Events whose sid starts with "harness:" go only to the divert hook, and ordinary subscribers
  // never see them.
  bus.Emit(SessionEvent{.sid = "harness:h1", .event = "attached"});
  bus.Emit(SessionEvent{.sid = "harness:h1", .event = "role", .role = "writer"});
  bus.Emit(SessionEvent{.sid = "abc", .event = "renamed"});
  bus.Emit(SessionEvent{.sid = "abc", .event = "detached"});
  EXPECT_EQ(touched, (std::vector<std::string>{"harness:h1", "harness:h1", "abc"}));
  EXPECT_EQ(diverted, (std::vector<std::string>{"attached", "role"}));
  EXPECT_EQ(Kinds(Drain(sub)), (std::vector<std::string>{"renamed", "detached"}));
}

// ---- Version gate ----

TEST(HolderAtLeast, Table) {
  struct Case {
    const char* name;
    std::string have, want;
    bool pass;
  };
  // The cases pin the rules: "dev" passes any want, a leading "v" is optional, anything after the
  // patch number is ignored, the numbers compare major first (so 0.3.99 is below 0.4.0), and
  // two-part, empty or non-numeric versions fail.
  const Case cases[] = {
      {"dev passes everything", "dev", "v0.5.0", true},
      {"equal passes", "v0.4.14", "v0.4.14", true},
      {"no v prefix", "0.5.0", "v0.4.21", true},
      {"build stamp after the patch", "v0.4.22.2026.12.10.32c5a9c6", "v0.4.22", true},
      {"older patch", "v0.4.13", "v0.4.14", false},
      {"older minor, larger patch", "v0.3.99", "v0.4.0", false},
      {"two numbers", "v0.4", "v0.2.4", false},
      {"empty", "", "v0.2.4", false},
      {"fake text", "fake", "v0.2.4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HolderAtLeast(c.have, c.want), c.pass);
  }
}

// ---- Identities and stamps ----

TEST(AttachIdentity, LastAttachByAndOpenedKind) {
  struct Case {
    const char* name;
    AttachIdentity who;
    std::string by;
  };
  // The fields LastAttachBy uses are filled per case to show its precedence: Device, then By when
  // it is a valid device name, then the fingerprint.
  AttachIdentity dev;
  dev.Device = "phone";
  dev.By = "laptop";
  AttachIdentity label;
  label.By = "laptop";
  label.FP = "SHA256:abcdefghijklmnopq";
  AttachIdentity bad_label;
  bad_label.By = "not a device name!";
  bad_label.FP = "SHA256:abcdefghijklmnopq";
  AttachIdentity short_fp;
  short_fp.FP = "SHA256:abc";
  AttachIdentity tiny_fp;
  tiny_fp.FP = "SHA25";
  const Case cases[] = {
      {"device first", dev, "phone"},
      {"then a valid By", label, "laptop"},
      {"else the fingerprint cut to 12", bad_label, "abcdefghijkl"},
      {"a short fingerprint whole", short_fp, "abc"},
      {"six characters or fewer keep any prefix", tiny_fp, "SHA25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.who.LastAttachBy(), c.by);
  }
  // OpenedKind maps an "mcp" kind to "agent" and keeps "tui" as it is, but a Class already set on
  // the stamp wins over the kind.
  AttachIdentity mcp = Who("fp", "mcp");
  EXPECT_EQ(mcp.OpenedKind(), "agent");
  AttachIdentity tui = Who("fp", "tui");
  EXPECT_EQ(tui.OpenedKind(), "tui");
  tui.Stamp.Class = "agent";
  EXPECT_EQ(tui.OpenedKind(), "agent");
}

TEST(StampCaller, DeviceClasses) {
  BrokerFixture f;
  struct Case {
    const char* name;
    Caller c;
    std::string cls, why;
  };
  // FP, Label and BoxFP are the same in every case, so the device-form From string checked below
  // is identical across the table.
  auto caller = [](std::string kind, bool foreign, bool approved, std::string role = "") {
    Caller c;
    c.Kind = std::move(kind);
    c.ForeignUID = foreign;
    c.Approved = approved;
    c.Role = std::move(role);
    c.FP = "SHA256:key";
    c.Label = "laptop";
    c.BoxFP = "0123abcd";
    return c;
  };
  // Terminal kinds from another account count as human only with an approved key whose role is not
  // viewer. App kinds need an approved device. cli, mcp and agent are always agent, and an own tui
  // is human even unapproved. Why is set only for some of the downgrades.
  const Case cases[] = {
      {"foreign app", caller("app", true, true), "agent", "app kind from another account"},
      {"foreign cli", caller("cli", true, true), "agent", ""},
      {"foreign tui, approved owner key", caller("tui", true, true), "human", ""},
      {"foreign tui, viewer key", caller("tui", true, true, "viewer"), "agent",
       "terminal kind from another account without an approved key"},
      {"foreign empty kind, unapproved", caller("", true, false), "agent",
       "terminal kind from another account without an approved key"},
      {"own unapproved app", caller("app", false, false), "agent", "app kind from an unapproved device"},
      {"own approved app", caller("app", false, true), "human", ""},
      {"own cli", caller("cli", false, true), "agent", ""},
      {"own mcp", caller("mcp", false, true), "agent", ""},
      {"own agent", caller("agent", false, true), "agent", ""},
      {"own tui", caller("tui", false, false), "human", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stamp s = f.b->StampCaller(c.c);
    EXPECT_EQ(s.Class, c.cls);
    EXPECT_EQ(s.Why, c.why);
    EXPECT_EQ(s.ForeignUID, c.c.ForeignUID);
    EXPECT_EQ(s.From.String(), "alice@0123abcd/d:laptop~SHA256:key");
  }
  // A label that is not a valid device name is left out of From, leaving an empty "d:" part before
  // the fingerprint.
  Caller bad = caller("tui", false, true);
  bad.Label = "not a label!";
  EXPECT_EQ(f.b->StampCaller(bad).From.String(), "alice@0123abcd/d:~SHA256:key");
}

TEST(StampCaller, ALocalClientInsideASessionActsAsThatSession) {
  BrokerFixture f;
  std::string sid = f.NewSession("agent");
  // A child in a process session of its own plays the client, since the
  // test runner may sit in session 1, which never names a terminal.
  int hold[2];
  // The pipe keeps the child alive: it blocks reading until the parent's write end is closed and
  // the read sees end of file.
  ASSERT_EQ(::pipe(hold), 0);
  pid_t leader = ::fork();
  ASSERT_GE(leader, 0);
  if (leader == 0) {
    ::close(hold[1]);
    ::setsid();
    char b;
    (void)!::read(hold[0], &b, 1);
    ::_exit(0);
  }
  ::close(hold[0]);
  // The destructor closes the write end to release the child and then reaps it, so the child is
  // not left behind even when an ASSERT returns early.
  struct Reap {
    int fd;
    pid_t pid;
    ~Reap() {
      ::close(fd);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{hold[1], leader};
  while (::getsid(leader) != leader) ::usleep(1000);
  // Recording the child as the session's leader lets the broker match a caller's peer PID to this
  // session.
  f.hb.UpdateMeta(sid, [&](session_metadata::Meta& m) { m.LeaderPID = leader; });
  Caller c;
  c.PeerPID = leader;
  c.HasPeerPID = true;
  c.BoxFP = "0123abcd";
  c.FP = "SHA256:key";
  c.Label = "laptop";
  c.Kind = "tui";
  c.Approved = true;
  Stamp s = f.b->StampCaller(c);
  // A caller matched to a session is stamped as that session ("s:<sid>") instead of as its device.
  EXPECT_EQ(s.From.String(), "alice@0123abcd/s:" + sid);
  // Class follows the session's recorded OpenedKind, not the caller's own tui kind.
  EXPECT_EQ(s.Class, "agent");  // the session was opened by an agent

  // With a tui-opened session the class is human, but a caller whose own kind is agent still stays
  // agent.
  f.hb.UpdateMeta(sid, [&](session_metadata::Meta& m) { m.OpenedKind = "tui"; });
  EXPECT_EQ(f.b->StampCaller(c).Class, "human");
  c.Kind = "agent";
  EXPECT_EQ(f.b->StampCaller(c).Class, "agent");

  c.Relayed = true;  // through the gateway: never matched to a terminal
  EXPECT_EQ(f.b->StampCaller(c).From.String(), "alice@0123abcd/d:laptop~SHA256:key");
}

// ---- Create and list ----

TEST(Broker, CreateMintsASessionIdAndWrapsBackendFailures) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  // Create mints ids that pass tenant validation and differ from call to call.
  EXPECT_TRUE(tenant_types::ValidateSid(sid));
  EXPECT_NE(f.NewSession(), sid);

  struct Case {
    const char* name;
    errors::Error err;
    std::string text;
  };
  // The two spawn errors reach the caller with their own text, even when wrapped on the way. Any
  // other backend failure is prefixed with "broker: persist-spawn: ".
  const Case cases[] = {
      {"no aqua host, unwrapped", errors::Wrap("tenant: spawn", spawn::ErrNoAquaHost), spawn::ErrNoAquaHost.Text()},
      {"no aqua support, unwrapped", errors::Wrap("x", spawn::ErrAquaUnsupported), spawn::ErrAquaUnsupported.Text()},
      {"anything else", errors::New("disk full"), "broker: persist-spawn: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the failure the fake backend returns from PersistSpawn.
    f.hb.SetFailure("PersistSpawn", c.err);
    auto r = f.b->Create(context::Background(), {80, 24}, {}, {}, true, "", "tui");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(Broker, ListRowsCarryTheRecordsFields) {
  BrokerFixture f;
  std::string named = f.NewSession();
  std::string plain = f.NewSession();
  // Only the named session gets metadata, so the other row shows what List reports for an
  // untouched record.
  f.hb.UpdateMeta(named, [](session_metadata::Meta& m) {
    m.Name = "build";
    // A session with a Name but no recorded NameSource is reported with name_source "user".
    m.NameSource = "";  // named before the source was kept
    m.ShellName = "bash";
    // An unrecognised ShellKind comes out empty, while Name is kept and Path comes from the
    // "/bin/sh" the fixture created the session with.
    m.ShellKind = "odd";
    m.ShellVersion = "5.2.0";
    m.Cwd = "/tmp";
    // The metadata's LastAttachedAt surfaces as last_interact_at, while last_attached_by and
    // last_attached_at come from the last_attach record written below.
    m.LastAttachedAt = 77;
  });
  ASSERT_TRUE(last_attach::Write(f.dir.Join(named), "SHA256:k", "phone", "local", "app", 55));
  auto rows = f.b->List(context::Background());
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& row : *rows) {
    SCOPED_TRACE(row.sid);
    EXPECT_EQ(row.state, "live");
    EXPECT_TRUE(row.alive);
    EXPECT_EQ(row.wake, "pull");
    EXPECT_EQ(row.deliver, "on");
    EXPECT_FALSE(row.connected);
    if (row.sid == named) {
      EXPECT_EQ(row.name_source, "user");
      ASSERT_TRUE(row.shell_info);
      EXPECT_EQ(row.shell_info->Kind, "");
      EXPECT_EQ(row.shell_info->Name, "bash");
      EXPECT_EQ(row.shell_info->Path, "/bin/sh");
      EXPECT_EQ(row.cwd, "/tmp");
      EXPECT_EQ(row.last_interact_at, 77);
      EXPECT_EQ(row.last_attached_by, "phone");
      EXPECT_EQ(row.last_attached_at, 55);
    } else {
      EXPECT_EQ(row.sid, plain);
      EXPECT_EQ(row.name_source, "");
      EXPECT_FALSE(row.shell_info);
    }
  }
}

TEST(Broker, LiveRecordWithAGoneHolderTurnsInterruptedOnce) {
  BrokerFixture f;
  std::string gone = f.NewSession();
  std::string slow = f.NewSession();
  // One holder is dead, and the other only fails to answer its probe.
  f.hb.SetHolderAlive(gone, false);
  f.hb.SetProbeUnknown(slow, true);  // a time-out is no proof the holder is gone
  // Two passes show that the second listing still reports interrupted without marking the record
  // again.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto rows = f.b->List(context::Background());
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) EXPECT_EQ(row.state, row.sid == gone ? "interrupted" : "live") << row.sid;
  }
  EXPECT_EQ(f.hb.MetaOf(gone)->Status, "interrupted");
  // MarkInterrupted ran only for the dead holder and only once across both passes.
  EXPECT_EQ(f.hb.Calls("MarkInterrupted"), 1);

  std::string third = f.NewSession();
  f.hb.SetHolderAlive(third, false);
  // When persisting the interrupted status fails, Get still reports the stored live state and only
  // logs the failure.
  f.hb.SetFailure("MarkInterrupted", errors::New("locked"));
  log::Capture logs;
  auto got = f.b->Get(context::Background(), third);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state, "live");
  EXPECT_NE(logs.Text().find("broker: mark interrupted failed"), std::string::npos) << logs.Text();
}

TEST(Broker, ASessionThatDiesBetweenListingsGivesOneDeadEventAndLosesItsRoles) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  // The first listing sets the baseline, so a dead event can only come from a change seen by a
  // later listing.
  ASSERT_TRUE(f.b->List(context::Background()));  // the first listing knows nothing before it
  ASSERT_TRUE(f.b->ClaimWriter(context::Background(), sid, 0, nullptr, nullptr, Who("SHA256:w")));
  auto sub = f.b->Events().Subscribe();
  f.hb.SetHolderAlive(sid, false);
  for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(f.b->List(context::Background()));
  auto evs = Drain(sub);
  int dead = 0;
  // Count the dead events for this sid; two listings after the holder died must yield exactly one.
  for (const auto& e : evs) dead += e.event == "dead" && e.sid == sid;
  EXPECT_EQ(dead, 1);
  // The death also clears the writer role claimed before it.
  EXPECT_FALSE(f.b->Writer(sid));
  sub.cancel();
}

TEST(Broker, ErrorsOfTheSimpleOperations) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  // An id that no session has.
  const std::string unknown(32, 'e');
  EXPECT_EQ(f.b->Get(context::Background(), unknown).error().Text(), "broker: session not found");
  EXPECT_EQ(f.b->Stats(context::Background(), unknown).error().Text(), "broker: session not found");
  EXPECT_TRUE(errors::Is(f.b->SessionMeta(context::Background(), unknown).error(), ErrSessionNotFound));
  // Listing failures are wrapped with a prefix naming the operation that listed, here List itself
  // and Stats.
  f.hb.SetFailure("ListSessions", errors::New("io"));
  EXPECT_EQ(f.b->List(context::Background()).error().Text(), "broker: list sessions: io");
  EXPECT_EQ(f.b->Stats(context::Background(), sid).error().Text(), "broker: stats list: io");
  // An empty error clears the injected failure.
  f.hb.SetFailure("ListSessions", {});

  // A purge that fails still drops the roles.
  ASSERT_TRUE(f.b->ClaimWriter(context::Background(), sid, 0, nullptr, nullptr, Who("SHA256:w")));
  // Purge fails while the holder is still alive, yet the writer role is dropped anyway.
  EXPECT_FALSE(f.b->Purge(context::Background(), sid));  // the holder answers
  EXPECT_FALSE(f.b->Writer(sid));
}

}  // namespace
}  // namespace vormel::broker
