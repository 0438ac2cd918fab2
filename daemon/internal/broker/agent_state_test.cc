// Attention, hook harnesses, automatic names and activity reports over the
// in-memory backend with real session folders.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/protocol/frame.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/broker/broker_testing.h"
#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/messages/desk_testing.h"

namespace vormel::broker {

// Runs the broker's inner passes directly over the sessions the backend lists now. A test can then
// run exactly one pass at a chosen moment instead of waiting for the broker's own schedule.
struct AgentStateTestPeer {
  static void Passes(Broker& b) { b.AgentPasses(); }
  static void AutoNames(Broker& b) {
    auto rows = b.hb_->ListSessions(context::Background(), b.user_);
    ASSERT_TRUE(rows);
    b.AutoNamePass(*rows, b.DirsOf(*rows));
  }
  static void HarnessPass(Broker& b, bool fresh) {
    auto rows = b.hb_->ListSessions(context::Background(), b.user_);
    ASSERT_TRUE(rows);
    b.HarnessPass(*rows, b.DirsOf(*rows), fresh);
  }
};

namespace {

using protocol::Attention;

// stat follows links, and any failure, not only a missing name, counts as absent.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// A new session of the given kind, with its folder under the fixture's root. Holder writes
// holder.json; Hook writes attention.json straight to disk, bypassing the broker.
struct Session {
  BrokerFixture& f;
  std::string sid;
  std::string dir;
  explicit Session(BrokerFixture& fx, std::string_view kind = "tui") : f(fx) {
    sid = f.NewSession(kind);
    dir = f.dir.Join(sid);
  }
  void Holder(const holder_state::State& st) { ASSERT_OK(holder_state::Save(dir + "/holder.json", st)); }
  void Hook(const Attention& a) {
    auto text = json::Marshal(a);
    ASSERT_TRUE(text);
    testsupport::WriteText(dir + "/attention.json", *text);
  }
};

// With live set, the status table holds one "working" record under the empty key. The derivation
// then treats the program as live, which lets it beat a later hook.
holder_state::State WithProgram(std::string kind, std::int64_t since, std::uint64_t gen, bool live) {
  holder_state::State st;
  st.ProgramAttention = program_status::Attention{.Kind = std::move(kind), .Since = since};
  st.ProgramGeneration = gen;
  if (live) {
    program_status::Table t;
    t.Records[""] = program_status::Record{.State = "working"};
    st.ProgramStatus = t;
  }
  return st;
}

// Worked cases: a question since 100 is dropped, and its file removed, once output comes at 101,
// while "done" survives that output. "done" since 100 ends before a live end at 150. Waiting since
// 50 holds at last output 50 but not at 51. A hook since 20 beats a program since 10, and also
// beats waiting since 30. A live program beats any hook, and equal since values keep the program.
// The kinds "none" and "bogus" give no attention but leave the file in place.
TEST(Attention, Derivation) {
  struct Case {
    const char* name;
    holder_state::State holder;
    std::optional<Attention> hook;
    std::int64_t last_output;
    std::optional<std::string> want_kind;  // none: no attention
    bool hook_file_left;
  };
  holder_state::State waiting50;
  waiting50.Waiting = true;
  waiting50.WaitingSince = 50;
  holder_state::State ended150;
  ended150.ProgramLiveEndedAt = 150;
  auto mixed = WithProgram("done", 10, 1, false);
  mixed.Waiting = true;
  mixed.WaitingSince = 30;
  auto tie = WithProgram("error", 20, 1, false);
  const Case cases[] = {
      {"question then output: dropped", {}, Attention{.kind = "question", .since = 100}, 101, std::nullopt, false},
      {"done survives output", {}, Attention{.kind = "done", .since = 100}, 101, "done", true},
      {"question without later output", {}, Attention{.kind = "question", .since = 100}, 100, "question", true},
      {"done older than the live end", ended150, Attention{.kind = "done", .since = 100}, 0, std::nullopt, false},
      {"waiting since the last output", waiting50, std::nullopt, 50, "waiting", false},
      {"waiting before the last output", waiting50, std::nullopt, 51, std::nullopt, false},
      {"hook beats an older program and later waiting", mixed, Attention{.kind = "question", .since = 20}, 0,
       "question", true},
      {"live program beats a later hook", WithProgram("working", 10, 1, true), Attention{.kind = "done", .since = 20},
       0, "working", true},
      {"a tie keeps the program", tie, Attention{.kind = "done", .since = 20}, 0, "error", true},
      {"a hook kind none counts as no file", {}, Attention{.kind = "none", .since = 5}, 0, std::nullopt, true},
      {"an unknown kind counts as no file", {}, Attention{.kind = "bogus", .since = 5}, 0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerFixture f;
    Session s(f);
    s.Holder(c.holder);
    if (c.hook) s.Hook(*c.hook);
    auto got = f.b->DerivedAttention(s.sid, s.dir, c.last_output);
    if (c.want_kind) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->kind, *c.want_kind);
    } else {
      // The streamed kind is evaluated only when the expectation fails, so got then holds a value.
      EXPECT_FALSE(got) << got->kind;
    }
    if (c.hook) EXPECT_EQ(Exists(s.dir + "/attention.json"), c.hook_file_left);
  }
}

// "none" writes a mute naming the current generation, 7, which hides that generation's program
// attention. Once holder.json moves to generation 8, the program's "done" shows again.
TEST(Attention, NoneMutesTheCurrentGeneration) {
  BrokerFixture f;
  Session s(f);
  s.Holder(WithProgram("done", 10, 7, false));
  ASSERT_OK(f.b->SignalTyped(context::Background(), s.sid, "none", "", ""));
  EXPECT_EQ(testsupport::ReadText(s.dir + "/attention_mute.json"), "{\"muted_generation\":7}\n");
  EXPECT_FALSE(f.b->DerivedAttention(s.sid, s.dir, 0));
  s.Holder(WithProgram("done", 12, 8, false));
  auto a = f.b->DerivedAttention(s.sid, s.dir, 0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, "done");
}

// The first List derives no attention from nothing and publishes nothing. A signal then publishes
// once, with since taken from the fixture clock. An unchanged listing publishes nothing, and
// "none" publishes an event of kind "none" without an attention.
TEST(Attention, PublishesChangesOnly) {
  BrokerFixture f;
  Session s(f);
  auto sub = f.b->Events().Subscribe();
  ASSERT_TRUE(f.b->List(context::Background()));
  auto attention = [](const std::vector<protocol::SessionEvent>& evs) {
    std::vector<protocol::SessionEvent> out;
    for (const auto& e : evs) {
      if (e.event == "attention") out.push_back(e);
    }
    return out;
  };
  EXPECT_TRUE(attention(Drain(sub)).empty()) << "the first derivation of none publishes nothing";

  ASSERT_OK(f.b->SignalTyped(context::Background(), s.sid, "working", "busy", ""));
  auto evs = attention(Drain(sub));
  ASSERT_EQ(evs.size(), 1u);
  ASSERT_TRUE(evs[0].attention);
  EXPECT_EQ(evs[0].attention->kind, "working");
  EXPECT_EQ(evs[0].attention->since, f.clock.t->load());
  ASSERT_TRUE(f.b->List(context::Background()));
  EXPECT_TRUE(attention(Drain(sub)).empty()) << "unchanged";

  ASSERT_OK(f.b->SignalTyped(context::Background(), s.sid, "none", "", ""));
  evs = attention(Drain(sub));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].kind, "none");
  EXPECT_FALSE(evs[0].attention);
}

// The record is written, but the live "working" program still wins the derivation. The derived
// attention does not change, so no attention event goes out.
TEST(Attention, LiveProgramStoresButDoesNotPublish) {
  BrokerFixture f;
  Session s(f);
  s.Holder(WithProgram("working", 10, 1, true));
  auto sub = f.b->Events().Subscribe();
  ASSERT_OK(f.b->SignalTyped(context::Background(), s.sid, "question", "ok?", ""));
  EXPECT_TRUE(Exists(s.dir + "/attention.json"));
  for (const auto& e : Drain(sub)) EXPECT_NE(e.event, "attention");
}

// Each refusal is matched by a fragment of its error text. The long-text case uses 1025
// characters, and the unknown session is a well-formed 32-character id that the backend does not
// list.
TEST(Attention, SignalErrors) {
  BrokerFixture f;
  Session s(f);
  struct Case {
    const char* name;
    std::string sid, kind, text, want;
  };
  const Case cases[] = {
      {"unknown kind", s.sid, "bogus", "", "unknown kind"},
      {"text too long", s.sid, "done", std::string(1025, 'x'), "exceeds"},
      {"unknown session", std::string(32, 'a'), "done", "", "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = f.b->SignalTyped(context::Background(), c.sid, c.kind, c.text, "");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Text().find(c.want), std::string::npos) << st.error().Text();
  }
}

// Only a record the broker itself stored carries its mark, so only that record is removed on
// input. The subscription starts after the signal, so the single event drained is the clear's
// "none".
TEST(Attention, InputClearsOnlyAMarkedSession) {
  BrokerFixture f;
  Session s(f);
  // Written behind the broker's back: no mark, so input touches no file.
  s.Hook(Attention{.kind = "question", .since = 5});
  f.b->ClearAttentionOnInput(s.sid);
  EXPECT_TRUE(Exists(s.dir + "/attention.json"));

  ASSERT_OK(f.b->SignalTyped(context::Background(), s.sid, "question", "ok?", ""));
  auto sub = f.b->Events().Subscribe();
  f.b->ClearAttentionOnInput(s.sid);
  EXPECT_FALSE(Exists(s.dir + "/attention.json"));
  auto evs = Drain(sub);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].event, "attention");
  EXPECT_EQ(evs[0].kind, "none");
  // The writer's input check clears it too.
  ASSERT_OK(f.b->SignalTyped(context::Background(), s.sid, "permission", "", ""));
  ASSERT_OK(f.b->CheckInput(s.sid, Who("SHA256:me")));
  EXPECT_FALSE(Exists(s.dir + "/attention.json"));
}

// The first signal of run 3 writes the hook harness record with the foreground name and the run. A
// later signal of the same run leaves the file as it is, shown by the unchanged inode. A harness
// pass after holder.json moves to run 4 removes the record.
TEST(HookHarness, RecordFollowsTheProgramRun) {
  BrokerFixture f;
  Session s(f);
  holder_state::State st;
  st.ForegroundCmd = "claude";
  st.ProgramRun = 3;
  s.Holder(st);
  ASSERT_OK(f.b->SignalTyped(context::Background(), s.sid, "working", "", ""));
  const std::string hook = s.dir + "/harness_hook.json";
  EXPECT_EQ(testsupport::ReadText(hook), R"({"name":"claude","foreground":"claude","run":3})"
                                         "\n");
  struct stat before{};
  ASSERT_EQ(::stat(hook.c_str(), &before), 0);
  ASSERT_OK(f.b->SignalTyped(context::Background(), s.sid, "done", "", ""));
  struct stat after{};
  ASSERT_EQ(::stat(hook.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "a second signal of the run leaves it";

  auto rows = f.b->List(context::Background());
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at(0).harness, "claude");

  st.ProgramRun = 4;
  s.Holder(st);
  AgentStateTestPeer::HarnessPass(*f.b, true);
  EXPECT_FALSE(Exists(hook));
}

// "bash" gets no record at all. A path or a 33-character name is recorded under the generic
// "program" instead of its own text.
TEST(HookHarness, Names) {
  struct Case {
    const char* name;
    std::string fg;
    std::optional<std::string> want;  // none: no record
  };
  const Case cases[] = {
      {"agent", "claude", "claude"},
      {"login shell", "bash", std::nullopt},
      {"a path is no canonical name", "/opt/x/agent", "program"},
      {"too long", std::string(33, 'a'), "program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerFixture f;
    Session s(f);
    holder_state::State st;
    st.ForegroundCmd = c.fg;
    s.Holder(st);
    ASSERT_OK(f.b->SignalTyped(context::Background(), s.sid, "working", "", ""));
    const std::string hook = s.dir + "/harness_hook.json";
    if (!c.want) {
      EXPECT_FALSE(Exists(hook));
      continue;
    }
    EXPECT_NE(testsupport::ReadText(hook).find("\"name\":\"" + *c.want + "\""), std::string::npos);
  }
}

// Unlike the bare session in PublishesChangesOnly, a harness named in holder.json makes the first
// listing publish exactly one attention event.
TEST(HookHarness, FirstListingWithAHarnessPublishes) {
  BrokerFixture f;
  Session s(f);
  holder_state::State st;
  st.Harness = "claude";
  s.Holder(st);
  auto sub = f.b->Events().Subscribe();
  ASSERT_TRUE(f.b->List(context::Background()));
  int n = 0;
  for (const auto& e : Drain(sub)) n += e.event == "attention";
  EXPECT_EQ(n, 1);
}

// A clear that carries a session id is refused, while a clear with nothing stored succeeds. Of two
// reports the later one is kept, stamped in nanoseconds since the epoch, and a final clear removes
// the file.
TEST(HarnessReport, StoreAndClear) {
  BrokerFixture f;
  Session s(f);
  auto bg = context::Background();
  auto st = f.b->ReportHarness(bg, s.sid, "claude", "sess-1", "/tmp", "", true);
  EXPECT_FALSE(st) << "clear with a session id";
  ASSERT_OK(f.b->ReportHarness(bg, s.sid, "claude", "", "", "", true)) << "clear without a report";
  const auto before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_OK(f.b->ReportHarness(bg, s.sid, "claude", "sess-1", "/tmp", "", false));
  ASSERT_OK(f.b->ReportHarness(bg, s.sid, "claude", "sess-2", "/tmp", "", false));
  auto r = harness_report::Load(s.dir);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->SessionID, "sess-2");
  EXPECT_GE((*r)->ReceivedAt, before) << "nanoseconds";
  ASSERT_OK(f.b->ReportHarness(bg, s.sid, "claude", "", "", "", true));
  EXPECT_FALSE(Exists(harness_report::Path(s.dir)));
}

// The in-memory backend with the tenant backend's automatic rename rule.
class RenamingBackend final : public testsupport::FakeBackend, public spawn::AutoRenamer {
 public:
  using FakeBackend::FakeBackend;
  // Refuses when the session is unknown, already has the name, or has a user-chosen name;
  // otherwise it stores the name as "auto". calls counts every request, including refused ones, so
  // a count that stays the same shows the broker did not ask at all.
  spawn::AutoRename AutoRenameSession(const spawn::RequestContext&, std::string_view, std::string_view sid,
                                      std::string_view name) override {
    calls++;
    auto m = MetaOf(sid);
    if (!m || m->Name == name || m->EffectiveNameSource() == "user") return {};
    UpdateMeta(sid, [&](session_metadata::Meta& meta) {
      meta.Name = std::string(name);
      meta.NameSource = "auto";
    });
    return {true, {}};
  }
  int calls = 0;
};

// The fixture clock runs in seconds. A title of run 2 while the program is in run 1 is never
// offered. Once the runs match it is applied, with one "renamed" event, and the same title is not
// offered again. A new title waits until 5 s have passed since the last rename: after 4 s there is
// no call, after 5 s it applies. A user's rename is then never replaced.
TEST(AutoName, TitleOfTheCurrentRun) {
  testsupport::TempDir dir;
  RenamingBackend hb{kUser};
  hb.SetSessionRoot(dir.path());
  TestClock clock;
  auto b = Broker::New(&hb, kUser, {WithClock(clock.fn())});
  auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "agent");
  ASSERT_TRUE(sid);
  const std::string holder = dir.Join(*sid) + "/holder.json";
  holder_state::State st;
  st.Title = "fixing tests";
  st.TitleRun = 2;
  st.ProgramRun = 1;
  ASSERT_OK(holder_state::Save(holder, st));
  auto sub = b->Events().Subscribe();
  AgentStateTestPeer::AutoNames(*b);
  EXPECT_EQ(hb.calls, 0) << "a title of an earlier run";

  st.ProgramRun = 2;
  ASSERT_OK(holder_state::Save(holder, st));
  AgentStateTestPeer::AutoNames(*b);
  EXPECT_EQ(hb.MetaOf(*sid)->Name, "fixing tests");
  EXPECT_EQ(Kinds(Drain(sub)), std::vector<std::string>{"renamed"});
  AgentStateTestPeer::AutoNames(*b);
  EXPECT_EQ(hb.calls, 1) << "the same title is not applied again";

  st.Title = "second";
  ASSERT_OK(holder_state::Save(holder, st));
  clock.Advance(4);
  AgentStateTestPeer::AutoNames(*b);
  EXPECT_EQ(hb.calls, 1) << "within 5 s";
  clock.Advance(1);
  AgentStateTestPeer::AutoNames(*b);
  EXPECT_EQ(hb.MetaOf(*sid)->Name, "second");

  ASSERT_OK(b->Rename(context::Background(), *sid, "mine"));
  st.Title = "third";
  ASSERT_OK(holder_state::Save(holder, st));
  clock.Advance(10);
  AgentStateTestPeer::AutoNames(*b);
  EXPECT_EQ(hb.MetaOf(*sid)->Name, "mine") << "never over a user's name";
}

// A "tui" session's title is never offered for renaming: the backend sees no call.
TEST(AutoName, PlainShellKeepsItsName) {
  testsupport::TempDir dir;
  RenamingBackend hb{kUser};
  hb.SetSessionRoot(dir.path());
  auto b = Broker::New(&hb, kUser, {});
  auto sid = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "tui");
  ASSERT_TRUE(sid);
  holder_state::State st;
  st.Title = "vim";
  ASSERT_OK(holder_state::Save(dir.Join(*sid) + "/holder.json", st));
  AgentStateTestPeer::AutoNames(*b);
  EXPECT_EQ(hb.calls, 0);
}

// The origin is both the reporter and the child's creator, as an accepted report needs. Each row
// is a plain "working" record titled "t".
protocol::ActivityReportRequest Report(const std::string& origin, const std::string& child, int rows = 1) {
  protocol::ActivityReportRequest r;
  r.origin_sid = origin;
  r.child_created_by = origin;
  r.child.sid = child;
  for (int i = 0; i < rows; ++i) r.records.push_back(protocol::ActivityRecord{.state = "working", .title = "t"});
  return r;
}

// Twelve hex digits of n followed by twenty zeros make a 32-character id; for example, Hex(1) is
// "000000000001" then "0" twenty times. The buffer holds those 32 characters plus the terminating
// NUL.
std::string Hex(int n) {
  char buf[33];
  std::snprintf(buf, sizeof buf, "%012x%020d", n, 0);
  return buf;
}

// Every refusal gives the same text, whatever the cause. The final accepted report shows the
// refusals came from each case's one change, not from the fixture.
TEST(Activity, Refusals) {
  BrokerFixture f;
  Session s(f);
  AttachIdentity who = Who("SHA256:agent", "agent");
  who.OriginSID = s.sid;
  AttachIdentity other = who;
  other.OriginSID = std::string(32, 'b');
  struct Case {
    const char* name;
    protocol::ActivityReportRequest req;
    AttachIdentity who;
  };
  auto bad_creator = Report(s.sid, Hex(1));
  bad_creator.child_created_by = Hex(2);
  auto self_row = Report(s.sid, Hex(1));
  self_row.records[0].session.sid = s.sid;
  const Case cases[] = {
      {"empty child", Report(s.sid, ""), who},
      {"child not hexadecimal", Report(s.sid, "0123456789aZ" + std::string(20, '0')), who},
      {"another origin's connection", Report(s.sid, Hex(1)), other},
      {"created by someone else", bad_creator, who},
      {"the origin itself as child", Report(s.sid, s.sid), who},
      {"a row naming the origin", self_row, who},
      {"origin not a session id", Report("xyz", Hex(1)), who},
      {"origin not listed", Report(std::string(32, 'c'), Hex(1)),
       [&] {
         auto w = who;
         w.OriginSID = std::string(32, 'c');
         return w;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = f.b->ActivityReport(context::Background(), c.who, c.req);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "broker: activity report refused");
  }
  ASSERT_OK(f.b->ActivityReport(context::Background(), who, Report(s.sid, Hex(1))));
}

// 32 children are accepted and the 33rd is refused, while an existing child may still report, here
// with 2 rows. That makes 31 + 2 = 33 child rows after the origin's own row, which has an empty
// path. Child rows follow in order, keyed by the child id's first 12 characters.
TEST(Activity, ListingEventsLimitAndExpiry) {
  osys::Override expiry(ActivityExpiry, std::chrono::nanoseconds(std::chrono::milliseconds(300)));
  osys::Override spacing(ActivityPushSpacing, std::chrono::nanoseconds(std::chrono::milliseconds(50)));
  BrokerFixture f;
  Session s(f);
  AttachIdentity who = Who("SHA256:agent", "agent");
  who.OriginSID = s.sid;
  auto sub = f.b->Events().Subscribe();
  for (int i = 0; i < 32; ++i) ASSERT_OK(f.b->ActivityReport(context::Background(), who, Report(s.sid, Hex(i))));
  EXPECT_FALSE(f.b->ActivityReport(context::Background(), who, Report(s.sid, Hex(99)))) << "the 33rd child";
  ASSERT_OK(f.b->ActivityReport(context::Background(), who, Report(s.sid, Hex(3), 2))) << "an existing child";

  auto rows = f.b->List(context::Background());
  ASSERT_TRUE(rows);
  const auto& table = rows->at(0).activity;
  ASSERT_EQ(table.size(), 1u + 33u);
  EXPECT_EQ(table[0].path, "");
  EXPECT_EQ(table[0].session.sid, s.sid);
  EXPECT_EQ(table[1].path, Hex(0).substr(0, 12));

  // Pushed, then withdrawn by expiry: the last push carries no table.
  std::vector<protocol::SessionEvent> pushes;
  for (;;) {
    protocol::SessionEvent ev;
    // The 30 s bound turns a missing push into a failure instead of a hang.
    ASSERT_EQ(sub.queue->Next(ev, std::chrono::seconds(30)), EventQueue::Pop::kEvent);
    if (ev.event != "activity") continue;
    pushes.push_back(ev);
    if (ev.activity.empty()) break;
  }
  ASSERT_GE(pushes.size(), 2u);
  EXPECT_FALSE(pushes.front().activity.empty());
  rows = f.b->List(context::Background());
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->at(0).activity.empty());
}

// The cut is at 128 bytes. 127 bytes plus a 2-byte character would make 129, so the whole
// character is dropped, leaving 127. Bidi overrides, isolates, ESC and DEL are removed.
TEST(Activity, SafeTextCutsOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::string e = "\xc3\xa9";  // two bytes
  const Case cases[] = {
      {"cut at 128", std::string(200, 'a'), std::string(128, 'a')},
      {"straddling character", std::string(127, 'a') + e, std::string(127, 'a')},
      {"bidi override dropped",
       "a\xe2\x80\xae"
       "b",
       "ab"},
      {"isolate dropped",
       "a\xe2\x81\xa6"
       "b",
       "ab"},
      {"controls dropped",
       "a\x1b\x7f"
       "b",
       "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeText(c.in), c.want);
  }
}

// A session whose agent's report is bound to its foreground program, a
// prompt style for it, and a holder side that answers guarded input.
struct DeliveryFixture {
  // fds collects each connection the broker opens to the holder side for a guarded write, in
  // order. Serve(n) answers the n-th one.
  testsupport::TempDir dir;
  testsupport::TempDir prompts;
  testsupport::FakeBackend hb{kUser};
  std::unique_ptr<Broker> b;
  std::string sid, sdir;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> fds;

  // Makes claude a paste target. It writes a bracketed/enter prompt style for it, stores a harness
  // report, and binds that report in holder.json by its ReceivedAt and by the foreground program's
  // PID 4242 and start 99.
  DeliveryFixture() {
    hb.SetSessionRoot(dir.path());
    hb.SetNewHolderVersion("dev");
    hb.SetOnConnect([this](std::string_view, int fd) {
      std::lock_guard lock(mu);
      fds.push_back(fd);
      cv.notify_all();
    });
    messages::Config cfg;
    cfg.History = std::make_shared<messages::testing_support::FakeHistory>();
    b = Broker::New(&hb, kUser,
                    {WithMessageStore(cfg), WithPTYPromptDir([p = prompts.path()] { return std::optional(p); }),
                     WithPTYTimings(std::chrono::milliseconds(20), std::chrono::milliseconds(400), {})});
    auto s = b->Create(context::Background(), {80, 24}, {}, {}, false, "/bin/sh", "agent");
    EXPECT_TRUE(s);
    sid = s.value_or("");
    sdir = dir.Join(sid);
    testsupport::WriteText(prompts.Join("claude.json"), R"({"paste":"bracketed","submit":"enter"})");
    EXPECT_OK(harness_report::Save(sdir, "claude", "/tmp", "conv-1", "", std::chrono::system_clock::now()));
    auto r = harness_report::Load(sdir);
    holder_state::State st;
    st.ForegroundProgram = holder_state::ForegroundProgram{.PID = 4242, .Start = 99};
    st.ReportBoundAt = r && *r ? (*r)->ReceivedAt : 0;
    st.ReportBoundPID = 4242;
    st.ReportBoundStart = 99;
    EXPECT_OK(holder_state::Save(sdir + "/holder.json", st));
  }
  // PTY work is stopped before the connect hook is cleared and the collected descriptors closed,
  // so no task runs on a closed descriptor.
  ~DeliveryFixture() {
    b->StopPTY();
    hb.SetOnConnect(nullptr);
    for (int fd : fds) ::close(fd);
  }
  // The n-th guarded write's bytes, answered written after `first` ran.
  std::string Serve(std::size_t n, const std::function<void()>& first = nullptr) {
    // Waits until at least n + 1 connections exist. The descriptor is then read outside the lock,
    // so the broker's next connect is not held.
    int fd = -1;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return fds.size() > n; });
      fd = fds[n];
    }
    protocol::FdReader r(fd);
    // Eight leading bytes precede the frame. A failed read of them or of the frame, capped at 1
    // MiB, gives an empty string.
    std::string lead(8, '\0');
    if (!protocol::ReadFull(r, lead)) return "";
    auto frame = protocol::ReadFrameMax(r, 1 << 20);
    if (!frame) return "";
    tenant_types::GuardedInput in;
    EXPECT_OK(json::Unmarshal(*frame, in));
    // first runs before the answer goes back, so the broker still sees the write as unanswered
    // while it runs.
    if (first) first();
    protocol::FdWriter w(fd);
    EXPECT_OK(protocol::WriteFrame(w, R"({"written":true})"));
    return std::string(in.Data.begin(), in.Data.end());
  }
  // Sends as a human with a full canonical address, and returns the message id, or empty if the
  // send failed.
  std::string Send(std::string body) {
    AttachIdentity person = Who("SHA256:" + std::string(43, 'A'));
    person.Stamp.From = *protocol::ParseCanonicalAddress("alice@box/d:laptop~SHA256:" + std::string(43, 'A'));
    person.Stamp.Class = "human";
    auto sender = b->MessageSender(context::Background(), person);
    auto to = b->MessageTarget(context::Background(), person, "s:" + sid);
    EXPECT_TRUE(to);
    auto sent = b->Messages().Send(sender, *to, {.to = "s:" + sid, .body = std::move(body)});
    EXPECT_TRUE(sent) << testsupport::ErrText(sent);
    return sent ? sent->id : "";
  }
  std::string StateOf(const std::string& id) {
    auto p = b->Messages().Pending(id);
    return p ? p->state : "";
  }
};

// The body's ESC and trailing carriage return are not pasted. The text goes inside bracketed-paste
// marks after a "[vormel message <id> from …]" line, followed by one "\r" submit. The loop waits
// for the paste's own clear of attention.json, so the "working" signal comes after that clear.
TEST(PTYDelivery, PasteThenTurnConfirms) {
  DeliveryFixture f;
  ASSERT_OK(f.b->SignalTyped(context::Background(), f.sid, "idle", "", ""));
  const std::string id = f.Send("/help\x1b[31m me\r");
  const std::string got = f.Serve(0);
  EXPECT_TRUE(got.starts_with("\x1b[200~[vormel message " + id + " from ")) << got;
  EXPECT_TRUE(got.ends_with("]\n /help[31m me\x1b[201~\r")) << got;
  // The agent's turn follows the paste's own clearing of its attention.
  for (int i = 0; i < 500 && Exists(f.sdir + "/attention.json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_OK(f.b->SignalTyped(context::Background(), f.sid, "working", "", ""));
  for (int i = 0; i < 500 && f.StateOf(id) != "delivered"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.StateOf(id), "delivered");
}

// A quick hook: the agent reports its turn before the holder's answer to
// the paste is back. The clear after the paste leaves that newer signal,
// which confirms the message; no second submit goes.
TEST(PTYDelivery, ATurnReportedBeforeTheWriteIsAnsweredConfirms) {
  // Signalling "working" inside Serve's callback reports the turn before the paste is answered.
  // The message must still be delivered, the newer record must stay, and only one connection may
  // open.
  DeliveryFixture f;
  ASSERT_OK(f.b->SignalTyped(context::Background(), f.sid, "idle", "", ""));
  auto events = f.b->Events().Subscribe();
  const std::string id = f.Send("hello");
  EXPECT_TRUE(f.Serve(0, [&] {
                 ASSERT_OK(f.b->SignalTyped(context::Background(), f.sid, "working", "", ""));
               }).ends_with("hello\x1b[201~\r"));
  for (int i = 0; i < 500 && f.StateOf(id) != "delivered"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.StateOf(id), "delivered");
  EXPECT_TRUE(Exists(f.sdir + "/attention.json"));
  {
    std::lock_guard lock(f.mu);
    EXPECT_EQ(f.fds.size(), 1u) << "no second submit";
  }
  // Watchers saw the turn last, not a clear after it.
  std::string last;
  for (const auto& ev : Drain(events)) {
    if (ev.event == "attention") last = ev.kind;
  }
  EXPECT_EQ(last, "working");
  events.cancel();
}

// After "done" and no turn, the paste is followed by exactly one more submit byte on a second
// connection. The message then goes back to queued, stays queued 600 ms later, and is no longer in
// flight.
TEST(PTYDelivery, NoTurnResubmitsOnceThenReleases) {
  DeliveryFixture f;
  ASSERT_OK(f.b->SignalTyped(context::Background(), f.sid, "done", "", ""));
  const std::string id = f.Send("hello");
  EXPECT_TRUE(f.Serve(0).ends_with("hello\x1b[201~\r"));
  EXPECT_EQ(f.Serve(1), "\r") << "the submit byte once more";
  for (int i = 0; i < 500 && f.StateOf(id) != "queued"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(f.StateOf(id), "queued");
  EXPECT_FALSE(f.b->Messages().PTYInFlight({id}));
}

TEST(PTYDelivery, NoTargetNoPaste) {
  struct Case {
    const char* name;
    std::function<void(DeliveryFixture&)> spoil;
  };
  // Each spoil removes one condition of a paste target: delivery switched off, a prompt file that
  // is not JSON, a submit style other than enter, or a new report whose ReceivedAt no longer
  // matches the binding in holder.json.
  const Case cases[] = {
      {"switched off", [](DeliveryFixture& f) { ASSERT_TRUE(f.b->SetDeliver(context::Background(), f.sid, false)); }},
      {"prompt not JSON", [](DeliveryFixture& f) { testsupport::WriteText(f.prompts.Join("claude.json"), "{"); }},
      {"prompt of another style",
       [](DeliveryFixture& f) {
         testsupport::WriteText(f.prompts.Join("claude.json"), R"({"paste":"bracketed","submit":"tab"})");
       }},
      {"report not bound",
       [](DeliveryFixture& f) {
         ASSERT_OK(harness_report::Save(f.sdir, "claude", "/tmp", "conv-2", "", std::chrono::system_clock::now()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryFixture f;
    auto on = f.b->SetDeliver(context::Background(), f.sid, true);
    ASSERT_TRUE(on);
    EXPECT_EQ(on->wake, "pty");
    c.spoil(f);
    // Every case but "switched off" asks for delivery again, so the answer comes from a fresh look
    // at the spoiled files.
    auto off = f.b->SetDeliver(context::Background(), f.sid, std::string(c.name) != "switched off");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->wake, "pull");
    ASSERT_OK(f.b->SignalTyped(context::Background(), f.sid, "idle", "", ""));
    const std::string id = f.Send("hello");
    f.b->StopPTY();  // every task has ended: none pasted
    std::lock_guard lock(f.mu);
    EXPECT_TRUE(f.fds.empty());
    EXPECT_EQ(f.StateOf(id), "queued");
  }
}

// What a look at the target read is reused only while the files stay the
// same: a prompt style, harness report or FIFO put in place after a look
// that found a target is seen by the next look.
TEST(PTYDelivery, ARecordChangedAfterALookIsReadAgain) {
  // Two looks that find a target let the second one come from what was kept. Each change must then
  // turn the next look to "pull". A codex report is bound in holder.json, yet no prompt style
  // exists for that agent.
  osys::Override settle(HolderMemoSettle, std::chrono::nanoseconds(0));  // kept at once
  struct Case {
    const char* name;
    std::function<void(DeliveryFixture&)> change;
  };
  const Case cases[] = {
      {"prompt of another style",
       [](DeliveryFixture& f) {
         testsupport::WriteText(f.prompts.Join("claude.json"), R"({"paste":"bracketed","submit":"tab"})");
       }},
      {"prompt replaced by a FIFO",
       [](DeliveryFixture& f) {
         ASSERT_EQ(::unlink(f.prompts.Join("claude.json").c_str()), 0);
         ASSERT_EQ(::mkfifo(f.prompts.Join("claude.json").c_str(), 0600), 0);
       }},
      {"report of an agent without a style",
       [](DeliveryFixture& f) {
         ASSERT_OK(harness_report::Save(f.sdir, "codex", "/tmp", "conv-2", "", std::chrono::system_clock::now()));
         auto r = harness_report::Load(f.sdir);
         ASSERT_TRUE(r && *r);
         auto st = holder_state::Load(f.sdir + "/holder.json");
         ASSERT_TRUE(st);
         st->ReportBoundAt = (*r)->ReceivedAt;  // bound, so only the name keeps it from being a target
         ASSERT_OK(holder_state::Save(f.sdir + "/holder.json", *st));
       }},
      {"report removed", [](DeliveryFixture& f) { ASSERT_OK(harness_report::Remove(f.sdir)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryFixture f;
    for (int look = 0; look < 2; ++look) {
      auto on = f.b->SetDeliver(context::Background(), f.sid, true);
      ASSERT_TRUE(on);
      EXPECT_EQ(on->wake, "pty");
    }
    c.change(f);
    auto after = f.b->SetDeliver(context::Background(), f.sid, true);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->wake, "pull");
  }
}

}  // namespace
}  // namespace vormel::broker
