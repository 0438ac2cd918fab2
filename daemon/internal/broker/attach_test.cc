// Attach: relaying to a live holder, re-establishing, refusing, replaying a
// closed session, the registry and the connection-log lines.
#include <sys/socket.h>

#include <thread>

#include "core/log/log.h"

#include "core/protocol/pty_frame.h"
#include "daemon/internal/broker/broker_testing.h"
#include "daemon/internal/last_attach/last_attach.h"

namespace vormel::broker {
namespace {

using testsupport::FakeHolders;
using testsupport::FakeHolderScript;

// Tests the broker's Attach path, its attachment registry and its connection-log lines, mostly
// through a BrokerFixture with fake holders and a fake backend. Each test makes a fresh broker and
// session, then sets holder liveness, metadata or an injected backend failure. It then calls
// Attach and checks either the frames on the returned stream or the refusal text, along with how
// many holders were started. The client side of a stream writes an 8-byte big-endian offset and
// then a resize frame, and only after that reads replay frames, whose payload begins with an
// 8-byte offset. Registry tests check the event kinds seen by a subscriber, the on-disk
// last-attach record and the sink's log entries.
std::string BE64(std::int64_t v) {
  std::string s(8, '\0');
  // Byte i takes bits 56-8i and up, so the most significant byte comes first; v=1 gives seven zero
  // bytes then 0x01. The cast to uint64_t makes the shift of a negative value well defined.
  for (int i = 0; i < 8; ++i) s[std::size_t(i)] = char(std::uint64_t(v) >> (56 - 8 * i));
  return s;
}

std::string Resize(std::uint16_t c, std::uint16_t r) {
  // Columns then rows, each as two big-endian bytes: 80x24 becomes 00 50 00 18.
  return std::string{char(c >> 8), char(c), char(r >> 8), char(r)};
}

// Reads frames until the stream ends (at most `limit`).
std::vector<protocol::PTYFrame> ReadAll(Stream& s, int limit = 100) {
  std::vector<protocol::PTYFrame> out;
  for (int i = 0; i < limit; ++i) {
    auto f = protocol::ReadPTYFrame(s);
    // Any failed read ends the loop, whether from end of stream or from an error; the limit keeps
    // a stream that never ends from looping forever.
    if (!f) break;
    out.push_back(std::move(*f));
  }
  return out;
}

// The relay's side of an attach: the lead offset and a resize.
void Lead(Stream& s, std::int64_t offset = 0) {
  // Offset first, then resize. Every test writes both before it reads anything back.
  ASSERT_TRUE(s.Write(BE64(offset)));
  ASSERT_TRUE(protocol::WritePTYFrame(s, protocol::PTYResize, Resize(80, 24)));
}

// One fake holder is already running for the session. Attach should connect to it, not start
// another one.
TEST(Attach, ALiveHolderIsRelayed) {
  BrokerFixture f;
  FakeHolders holders(f.hb);
  std::string sid = f.NewSession();
  holders.SetScript(sid, FakeHolderScript{.baseline = 0, .replay = "hello"});
  auto s = f.b->Attach(context::Background(), sid, {80, 24});
  ASSERT_TRUE(s) << s.error().Text();
  Lead(**s);
  auto replay = protocol::ReadPTYFrame(**s);
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->type, protocol::PTYReplay);
  // The replay payload is the script's 8-byte baseline followed by its replay bytes.
  EXPECT_EQ(replay->payload, BE64(0) + "hello");
  ASSERT_TRUE(protocol::WritePTYFrame(**s, protocol::PTYInput, "ls\r"));
  ASSERT_EQ(holders.Of(sid).size(), 1u);
  EXPECT_TRUE(holders.Of(sid)[0]->WaitInput("ls\r"));
  EXPECT_EQ(f.hb.HolderStarts(), 1);  // only the spawn
}

TEST(Attach, WhereTheStreamComesFrom) {
  struct Case {
    const char* name;
    std::function<void(testsupport::FakeBackend&, const std::string&)> setup;
    std::vector<AttachOption> opts;
    std::string error;  // empty: attached
    int holder_starts;  // after the attach, counting the spawn
  };
  // Builds a setup step that marks the holder dead and writes the status and StoppedAt. A nonzero
  // StoppedAt marks a user stop, which the table expects to be refused.
  auto gone_with = [](std::string status, std::int64_t stopped = 0) {
    return [status, stopped](testsupport::FakeBackend& hb, const std::string& sid) {
      hb.SetHolderAlive(sid, false);
      hb.UpdateMeta(sid, [&](session_metadata::Meta& m) {
        m.Status = status;
        m.StoppedAt = stopped;
      });
    };
  };
  // A holder_starts of 2 means the spawn plus one re-establish; 1 means the attach ended without
  // starting a new holder.
  const Case cases[] = {
      {"exited and gone: a new shell", gone_with("exited"), {}, "", 2},
      {"interrupted and gone: a new shell", gone_with("interrupted"), {}, "", 2},
      {"live but gone: a new shell", gone_with("live"), {}, "", 2},
      {"stopped by a user", gone_with("exited", 5), {}, ErrSessionStopped.Text(), 1},
      {"away attach never re-establishes", gone_with("exited"), {WithoutReestablish()}, ErrAwayNoReestablish.Text(), 1},
      {"unknown status", gone_with("weird"), {}, "broker: session status unrecognised", 1},
      {"alive, but the dial fails otherwise",
       [](testsupport::FakeBackend& hb, const std::string&) {
         // The holder stays alive, so the failure is in connecting to it. It is reported as a
         // re-adopt error, and no re-establish follows.
         hb.SetFailure("ConnectHolder", errors::New("permission denied"));
       },
       {},
       "broker: re-adopt connect: permission denied",
       1},
      {"re-establish fails",
       [&](testsupport::FakeBackend& hb, const std::string& sid) {
         // The holder is made dead first so that the re-establish step is reached; its failure is
         // then wrapped with the broker prefix.
         gone_with("exited")(hb, sid);
         hb.SetFailure("Reestablish", errors::New("no pty"));
       },
       {},
       "broker: re-establish: no pty",
       1},
      {"re-establish refused by the desktop host",
       [&](testsupport::FakeBackend& hb, const std::string& sid) {
         gone_with("exited")(hb, sid);
         // The wrapped sentinel comes back as its own text alone, with neither the "aqua" wrap nor
         // a broker prefix.
         hb.SetFailure("Reestablish", errors::Wrap("aqua", spawn::ErrNoAquaHost));
       },
       {},
       spawn::ErrNoAquaHost.Text(),
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerFixture f;
    FakeHolders holders(f.hb);
    std::string sid = f.NewSession();
    c.setup(f.hb, sid);
    // The client size 100x30 is given here; the check on Cols in the success branch shows that a
    // new shell starts at this size.
    auto s = f.b->Attach(context::Background(), sid, {100, 30}, c.opts);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      // A successful re-establish records the session as live again, whatever its earlier status.
      EXPECT_EQ(f.hb.MetaOf(sid)->Status, "live");
      EXPECT_EQ(f.hb.MetaOf(sid)->Cols, 100);  // started at the client's size
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.error);
    }
    EXPECT_EQ(f.hb.HolderStarts(), c.holder_starts);
  }
}

// No FakeHolders is installed here: each of these attaches is refused before a holder could be
// reached.
TEST(Attach, RefusalsBeforeAnyHolder) {
  BrokerFixture f;
  // A well-formed 32-character id that matches no session.
  EXPECT_EQ(f.b->Attach(context::Background(), std::string(32, 'a'), {80, 24}).error().Text(),
            "broker: session not found");
  EXPECT_EQ(f.b->Attach(context::Background(), "q:claude", {80, 24}).error().Text(),
            "protocol: a q: address names a quota, not an endpoint");
  // A listing failure is wrapped as "attach list", not reported as a missing session.
  f.hb.SetFailure("ListSessions", errors::New("io"));
  EXPECT_EQ(f.b->Attach(context::Background(), std::string(32, 'a'), {80, 24}).error().Text(),
            "broker: attach list: io");
}

// A backend whose re-establish loses against a user's stop.
class StoppedMeanwhile : public testsupport::FakeBackend {
 public:
  using FakeBackend::FakeBackend;
  // Sets StoppedAt and then fails, modelling a user's stop that lands while re-establish runs. The
  // broker must report the stop rather than this error.
  errors::Result<int> Reestablish(const spawn::RequestContext&, std::string_view, std::string_view sid,
                                  tenant_types::WinSize, const tenant_types::TermEnv&, bool) override {
    UpdateMeta(sid, [](session_metadata::Meta& m) { m.StoppedAt = 9; });
    return errors::Fail(errors::New("tenant/session: stopping"));
  }
};

TEST(Attach, AStopDuringAFailedReestablishIsTheStopRefusal) {
  // A plain Broker over this backend is used instead of the fixture, so the override above is the
  // Reestablish that runs.
  StoppedMeanwhile hb(kUser);
  auto b = Broker::New(&hb, kUser);
  auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "", "tui");
  ASSERT_TRUE(sid);
  hb.SetHolderAlive(*sid, false);
  // A dead holder with status exited sends Attach down the re-establish path.
  hb.UpdateMeta(*sid, [](session_metadata::Meta& m) { m.Status = "exited"; });
  auto s = b->Attach(context::Background(), *sid, {80, 24});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), ErrSessionStopped.Text());
}

// The gate callback gets true when the holder is at least v0.4.14; "dev" also counts. A live
// holder's version comes from metadata, and a re-established one's from the backend.
TEST(Attach, ReattachGateFollowsTheHolderVersion) {
  struct Case {
    const char* name;
    std::string version;
    bool gone;
    bool bounded;
  };
  const Case cases[] = {
      {"live holder, new enough", "v0.4.14", false, true},
      {"live holder, too old", "v0.4.13", false, false},
      {"re-established holder, new enough", "v0.5.0", true, true},
      {"re-established holder, dev", "dev", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerFixture f;
    FakeHolders holders(f.hb);
    std::string sid = f.NewSession();
    if (c.gone) {
      f.hb.SetHolderAlive(sid, false);
      // For a gone holder, the version the gate sees belongs to the holder that re-establish
      // starts.
      f.hb.SetNewHolderVersion(c.version);
    } else {
      f.hb.UpdateMeta(sid, [&](session_metadata::Meta& m) { m.HolderVersion = c.version; });
    }
    std::optional<bool> told;
    auto s = f.b->Attach(context::Background(), sid, {80, 24}, {WithReattachGate([&](bool b) { told = b; })});
    ASSERT_TRUE(s) << s.error().Text();
    // The gate must be called in every case, with false as well as true, not only when it passes.
    ASSERT_TRUE(told);
    EXPECT_EQ(*told, c.bounded);
  }
}

TEST(Attach, AClosedSessionReplaysItsRingAndEnds) {
  struct Case {
    const char* name;
    std::string ring;
    std::vector<std::size_t> payloads;  // sizes of the replay frames
  };
  // Together with the 8-byte offset prefix, the replay totals 0xFF0000 + 0xFF0000 + 10 bytes. The
  // first frame holds the prefix plus 0xFEFFF8 ring bytes, which is exactly 0xFF0000.
  const std::size_t big = 0xFEFFF8 + 0xFF0000 + 10;
  const Case cases[] = {
      {"empty ring", "", {8}},
      {"small ring", "bye\r\n", {8 + 5}},
      {"a ring beyond one frame", std::string(big, 'x'), {0xFF0000, 0xFF0000, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerFixture f;
    std::string sid = f.NewSession();
    // Ending the shell first makes Attach serve the stored ring instead of connecting to a holder.
    ASSERT_TRUE(f.b->EndShell(context::Background(), sid, 1));
    f.hb.SetScrollback(sid, c.ring);
    auto s = f.b->Attach(context::Background(), sid, {80, 24});
    ASSERT_TRUE(s) << s.error().Text();
    Lead(**s);
    // Whatever the client writes is swallowed.
    ASSERT_TRUE(protocol::WritePTYFrame(**s, protocol::PTYInput, std::string(100000, 'k')));
    auto frames = ReadAll(**s);
    // One extra frame for the PTYClosed that ends the stream.
    ASSERT_EQ(frames.size(), c.payloads.size() + 1);
    std::string replayed;
    for (std::size_t i = 0; i < c.payloads.size(); ++i) {
      EXPECT_EQ(frames[i].type, protocol::PTYReplay);
      EXPECT_EQ(frames[i].payload.size(), c.payloads[i]);
      replayed += frames[i].payload;
    }
    // Joined back together, the replay frames split into the zero offset prefix and the whole
    // ring.
    EXPECT_EQ(replayed.substr(0, 8), BE64(0));
    EXPECT_EQ(replayed.substr(8), c.ring);
    EXPECT_EQ(frames.back().type, protocol::PTYClosed);
    EXPECT_EQ(*protocol::DecodeClosed(frames.back().payload), "closed");
    EXPECT_EQ(f.hb.HolderStarts(), 1);  // never re-established
  }
}

TEST(Attach, AClientThatNeverLeadsDoesNotHoldTheBrokerOpen) {
  // The stream is declared outside the block so that it outlives the broker.
  std::unique_ptr<Stream> s;
  {
    BrokerFixture f;
    std::string sid = f.NewSession();
    ASSERT_TRUE(f.b->EndShell(context::Background(), sid, 1));
    auto r = f.b->Attach(context::Background(), sid, {80, 24});
    ASSERT_TRUE(r);
    s = std::move(*r);
  }  // the broker's replay task is stopped and joined here
  char c;
  // The client never wrote its lead. The read must still fail promptly once the broker is gone,
  // instead of blocking.
  EXPECT_FALSE(s->Read(std::span<char>(&c, 1)));
}

TEST(Attach, ConnLogAttachLineNamesThePlan) {
  struct Case {
    const char* name;
    std::int64_t from;
    FakeHolderScript script;
    std::string plan;
    std::int64_t replay_bytes;
  };
  // Plan A is a whole replay from baseline 0, and B a replay from a later baseline. A reattach
  // frame's mode maps to the plan: join to "grid", skip to "skip". replay_bytes leaves out the
  // 8-byte prefix.
  const Case cases[] = {
      {"whole replay", 0, {.baseline = 0, .replay = "abcd"}, "A", 4},
      {"replay from a later offset", 0, {.baseline = 4096, .replay = "xy"}, "B", 2},
      {"reattach frame for a fresh client",
       0,
       {.baseline = 0, .replay = "abc", .reattach_json = R"({"mode":"join","offset":3})"},
       "grid",
       3},
      {"reattach frame for a resuming client",
       700,
       {.baseline = 700, .replay = "z", .reattach_json = R"({"mode":"skip","offset":701})"},
       "skip",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerFixture f;
    FakeHolders holders(f.hb);
    std::string sid = f.NewSession();
    holders.SetScript(sid, c.script);
    auto s = f.b->Attach(context::Background(), sid, {80, 24}, {WithFromOffset(c.from), WithWatchdog(true)});
    ASSERT_TRUE(s);
    Lead(**s, c.from);
    // A reattach frame adds one frame ahead of the other two. The log line is checked only after
    // all of them have been read.
    int frames = c.script.reattach_json.empty() ? 2 : 3;  // reattach, replay, ring total
    for (int i = 0; i < frames; ++i) ASSERT_TRUE(protocol::ReadPTYFrame(**s));
    auto lines = f.sink->Entries();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Event, "attach");
    EXPECT_TRUE(lines[0].OK);
    EXPECT_EQ(lines[0].SID, sid);
    EXPECT_EQ(lines[0].Plan, c.plan);
    EXPECT_EQ(lines[0].ReplayBytes, c.replay_bytes);
    EXPECT_EQ(lines[0].FromOffset, c.from);
    // WithWatchdog(true) is logged as "armed".
    EXPECT_EQ(lines[0].Watchdog, "armed");
    EXPECT_EQ(lines[0].DaemonVer, "v0.4.22.test");
  }
}

// WithoutConnLog removes the attach line. Callers can then write it later with ConnAttachFeed.
TEST(Attach, UnloggedAttachesAndFeedAndDetachLines) {
  BrokerFixture f;
  FakeHolders holders(f.hb);
  std::string sid = f.NewSession();
  auto s = f.b->Attach(context::Background(), sid, {80, 24}, {WithoutConnLog()});
  ASSERT_TRUE(s);
  Lead(**s);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(protocol::ReadPTYFrame(**s));
  EXPECT_TRUE(f.sink->Entries().empty());

  // Passing false here logs plan "sync" with the watchdog "off".
  f.b->ConnAttachFeed(sid, false);
  // "shell exited" becomes shell_exited, and 1500 ms becomes TotalMillis 1500.
  f.b->ConnDetach(sid, "shell exited", std::chrono::milliseconds(1500));
  f.b->ConnDetach(sid, "something odd", std::chrono::milliseconds(1));
  auto lines = f.sink->Entries();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Plan, "sync");
  EXPECT_EQ(lines[0].Watchdog, "off");
  EXPECT_EQ(lines[1].Event, "detach");
  EXPECT_EQ(lines[1].Cause, "shell_exited");
  EXPECT_EQ(lines[1].TotalMillis, 1500);
  EXPECT_EQ(lines[2].Cause, "other");
}

TEST(Attach, DetachCauses) {
  struct Case {
    std::string in, out;
  };
  // Empty stays empty. Known causes have spaces and hyphens turned into underscores, and anything
  // unknown, such as "eof", becomes "other".
  const Case cases[] = {{"", ""},
                        {"idle", "idle"},
                        {"superseded", "superseded"},
                        {"closed", "closed"},
                        {"read-only device", "read_only_device"},
                        {"eof", "other"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(NormaliseDetachCause(c.in), c.out);
  }
}

TEST(Attach, FiveScreensAsksTheHolderInItsMode) {
  BrokerFixture f;
  FakeHolders holders(f.hb);
  std::string sid = f.NewSession();
  // The session was made with holder version "fake", so it is refused until the metadata holds a
  // real version.
  EXPECT_EQ(f.b->OpenFiveScreens(context::Background(), sid, 10, 80, 24).error().Text(),
            "holder too old for session.sync");  // "fake" is no version
  f.hb.UpdateMeta(sid, [](session_metadata::Meta& m) { m.HolderVersion = "v0.5.0"; });
  auto s = f.b->OpenFiveScreens(context::Background(), sid, 10, 120, 40);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(holders.Of(sid).size(), 1u);
  auto* h = holders.Of(sid)[0];
  // The holder sees -4 as its lead, not the requested offset 10; the offset arrives separately, as
  // FiveScreenOffset shows.
  EXPECT_EQ(h->WaitLead(), -4);
  (*s)->Close();
  h->WaitGone();
  EXPECT_EQ(h->FiveScreenOffset(), 10);
  auto frames = h->Frames();
  ASSERT_GE(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, protocol::PTYResize);
  // The first frame the holder receives is a resize at the size passed to OpenFiveScreens.
  EXPECT_EQ(frames[0].payload, Resize(120, 40));
}

// ---- Registry ----

TEST(Registry, RegisterAnnouncesAndRecordsTheLastAttach) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  auto sub = f.b->Events().Subscribe();
  std::vector<std::string> links;
  AttachIdentity who = Who("SHA256:phonekey", "app", "phone");
  who.Via = "quendrix";
  // Each registration returns an id, and a later registration returns a larger one.
  std::uint64_t a = f.b->RegisterAttach(sid, who, [] {});
  std::uint64_t b2 = f.b->RegisterAttach(sid, Who("SHA256:other", "tui", "laptop"), [] {});
  EXPECT_LT(a, b2);
  EXPECT_TRUE(f.b->IsAttached(sid));
  // The record is rewritten on each register, so it names the later device, with the time taken
  // from the fixture's clock.
  auto rec = last_attach::Read(f.dir.Join(sid));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->By, "laptop");
  EXPECT_EQ(rec->At, f.clock.t->load());
  auto row = f.b->Get(context::Background(), sid);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->connected);
  EXPECT_EQ(row->attached_by, "");  // By is empty; the newest attachment is shown
  EXPECT_EQ(row->attached_kind, "tui");

  // Unregistering an unknown id, or one already removed, changes nothing.
  f.b->UnregisterAttach(sid, 999);  // unknown: nothing
  f.b->UnregisterAttach(sid, a);
  f.b->UnregisterAttach(sid, b2);
  f.b->UnregisterAttach(sid, b2);
  EXPECT_FALSE(f.b->IsAttached(sid));
  // Each register publishes "attached", but "detached" appears once, when the last attachment is
  // removed.
  EXPECT_EQ(Kinds(Drain(sub)), (std::vector<std::string>{"attached", "attached", "detached"}));
  sub.cancel();
}

TEST(Registry, DetachMatchesFingerprintAndKindClass) {
  BrokerFixture f;
  std::string sid = f.NewSession();
  int tui_cancelled = 0, app_cancelled = 0;
  f.b->RegisterAttach(sid, Who("SHA256:k", "tui"), [&] { tui_cancelled++; });
  f.b->RegisterAttach(sid, Who("SHA256:k", "app"), [&] { app_cancelled++; });
  auto sub = f.b->Events().Subscribe();
  // Detach needs both the fingerprint and the kind to match. Only the matching attachment's cancel
  // callback runs, and the app attachment stays.
  EXPECT_TRUE(f.b->Detach(sid, Who("SHA256:k", "tui")));
  EXPECT_EQ(tui_cancelled, 1);
  EXPECT_EQ(app_cancelled, 0);
  EXPECT_TRUE(f.b->IsAttached(sid));
  // "cli" matches neither registered kind, so Detach reports false.
  EXPECT_FALSE(f.b->Detach(sid, Who("SHA256:k", "cli")));
  EXPECT_TRUE(f.b->Detach(sid, Who("SHA256:k", "app")));
  // Subscribed after both registrations, this sees only the detach that removes the last
  // attachment.
  EXPECT_EQ(Kinds(Drain(sub)), std::vector<std::string>{"detached"});
  sub.cancel();
}

TEST(Registry, HarnessSessionsKeepNoLastAttachAndReportDetachesToTheHarnessView) {
  std::vector<protocol::SessionEvent> harness_events;
  std::mutex mu;
  Neighbours n;
  // The lock keeps the vector consistent if the broker calls the hook from another thread.
  n.hosted_harness = [&](const protocol::SessionEvent& ev) {
    std::lock_guard lock(mu);
    harness_events.push_back(ev);
  };
  BrokerFixture f(true, {WithNeighbours(n)});
  // A harness id, not a session id: it writes nothing to the session directory and sends its
  // events to the hosted_harness hook.
  auto id = f.b->RegisterAttach("harness:h7", Who("SHA256:k", "tui", "laptop"), [] {});
  f.b->UnregisterAttach("harness:h7", id);
  EXPECT_TRUE(testsupport::ListDir(f.dir.path()).empty());
  std::lock_guard lock(mu);
  ASSERT_EQ(harness_events.size(), 2u);
  EXPECT_EQ(harness_events[0].event, "attached");
  EXPECT_EQ(harness_events[1].event, "detached");
  // The detached event carries the device from the identity passed to RegisterAttach.
  EXPECT_EQ(harness_events[1].by_device, "laptop");
}

TEST(Registry, WithoutSessionDirsTheLastAttachRecordIsOffAndSaidOnce) {
  testsupport::FakeHolderBackend hb(kUser);
  // Built without the fixture and over a backend with no session directories, so no last-attach
  // record can be written.
  auto b = Broker::New(&hb, kUser);
  auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "", "tui");
  ASSERT_TRUE(sid);
  log::Capture logs;
  b->RegisterAttach(*sid, Who("SHA256:k"), [] {});
  b->RegisterAttach(*sid, Who("SHA256:k"), [] {});
  int said = 0;
  // Both registrations hit the disabled record, but the message must be logged only once.
  for (const auto& l : logs.Lines()) said += l.find("last-attach record disabled") != std::string::npos;
  EXPECT_EQ(said, 1);
}

}  // namespace
}  // namespace vormel::broker
