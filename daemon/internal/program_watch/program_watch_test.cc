// Program status reports fed through the watcher as output chunks, with
// the records it leaves in the session folder.
#include "daemon/internal/program_watch/program_watch.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "core/notify/notify.h"
#include "core/osys/osys.h"
#include "core/protocol/ids.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant_store/tenant_store.h"
#include "daemon/internal/testsupport/holder_state_updater.h"
#include "daemon/internal/testsupport/pty_shell.h"

namespace vormel::program_watch {
namespace {

using testsupport::TempDir;
using testsupport::WriteText;

// Wraps body as an OSC sequence: ESC ] body ESC \.
std::string OSC(std::string_view body) { return "\x1b]" + std::string(body) + "\x1b\\"; }

// Runs a Watcher over a temp session folder and captures what it does through the Host callbacks.
// Pty writes go to written, saved state labels to labels, and grace starts to graces, all under
// mu. program decides whether a program, rather than the shell, leads the foreground.
struct Fixture {
  TempDir dir;
  std::mutex mu;
  std::string written;
  std::vector<std::string> labels;
  int graces = 0;
  std::atomic<bool> program{true};
  std::unique_ptr<Watcher> w;

  explicit Fixture(std::string sid = "0123456789abcdef0123456789abcdef",
                   std::chrono::nanoseconds delay = std::chrono::hours(1)) {
    session_metadata::Meta m{.Sid = sid, .Shell = "/bin/sh", .Status = "live"};
    // meta.json holds the sid that notification senders end in; NotificationLine expects its first
    // 8 characters there, and a 3-character sid leads to ErrFrom drops.
    EXPECT_TRUE(session_metadata::Save(dir.Join("meta.json"), m));
    w = std::make_unique<Watcher>(host(delay));
  }
  Host host(std::chrono::nanoseconds delay) {
    Host h;
    h.dir = dir.path();
    h.meta_path = dir.Join("meta.json");
    // Always reports the same harness name; only the leading flag varies, read from program, so a
    // test can flip it between chunks.
    h.foreground_program = [this] { return foreground::ProgramAnswer{"claude", program.load()}; };
    h.write_pty = [this](std::string_view b) {
      std::lock_guard lk(mu);
      written += b;
    };
    // Each state update writes holder.json through the test helper and records its label; saves()
    // counts the status saves among them.
    h.update_state = testsupport::HolderStateUpdater(dir.Join("holder.json"), [this](std::string_view label) {
      std::lock_guard lk(mu);
      labels.emplace_back(label);
    });
    h.start_resume_grace = [this] {
      std::lock_guard lk(mu);
      ++graces;
    };
    h.save_delay = delay;
    return h;
  }
  // Only valid after a save has written holder.json.
  holder_state::State state() { return holder_state::Load(dir.Join("holder.json")).value(); }
  std::vector<notify_store::SentLine> sent() { return notify_store::ReadSent(dir.path()).value(); }
  int saves() {
    std::lock_guard lk(mu);
    // Counts only "program status" labels, so other kinds of state updates do not count as saves.
    return int(std::count(labels.begin(), labels.end(), "program status"));
  }
};

TEST(Watcher, StatusQueryAnsweredOncePerChunkAndOnlyForAProgram) {
  Fixture f;
  const std::string q = OSC("7501;?");
  // Three queries in one chunk, with text between them, get exactly one answer.
  f.w->ObserveChunk("a" + q + "b" + q + q);
  EXPECT_EQ(f.written, kStatusQueryAnswer);
  EXPECT_EQ(f.written, "\x1b\x5d\x37\x35\x30\x31\x3b\x3f\x1b\x5c");
  f.w->ObserveChunk(q);
  EXPECT_EQ(f.written, std::string(kStatusQueryAnswer) + std::string(kStatusQueryAnswer));
  // Once the shell leads, queries get no answer, so written stays at two answers.
  f.program = false;
  f.w->ObserveChunk(q + q + q);
  EXPECT_EQ(f.written.size(), 2 * kStatusQueryAnswer.size());
}

// Each case maps a sequence of status reports to the notification codes written, in order. A
// repeated state notifies once, blocked notifies only for the listed kinds, a record with an id
// never notifies, and an explicit notify comes after the transition it rides with.
TEST(Watcher, TransitionNotifications) {
  struct Case {
    std::string name;
    std::vector<std::string> reports;
    std::vector<std::string> codes;  // notified, in order
  };
  std::vector<Case> cases = {
      {"working to done", {"state=working", "state=done"}, {"done"}},
      {"done repeated", {"state=done", "state=done"}, {"done"}},
      {"error", {"state=error"}, {"error"}},
      {"blocked kinds",
       {"state=blocked;kind=question", "state=blocked;kind=auth", "state=blocked;kind=permission"},
       {"blocked.question", "blocked.auth", "blocked.permission"}},
      {"blocked of another kind", {"state=blocked;kind=other"}, {}},
      {"a sub-program never notifies", {"state=done;id=sub"}, {}},
      {"transition first, then the explicit request", {"state=done;notify=review"}, {"done", "review"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture per case, so no earlier state or notification carries over.
    Fixture f;
    for (const auto& r : c.reports) f.w->ObserveChunk(OSC("7501;" + r));
    std::vector<std::string> got;
    for (const auto& l : f.sent()) {
      // An empty Dropped means the line was sent, not refused.
      EXPECT_TRUE(l.Dropped.empty()) << l.Dropped;
      got.push_back(l.Code);
    }
    EXPECT_EQ(got, c.codes);
  }
}

// Checks the fields of one automatic notification: the time passed to ObserveChunk, source "auto",
// a valid id, no ref, and a sender of user@box/first 8 of the sid.
TEST(Watcher, NotificationLine) {
  Fixture f;
  auto now = std::chrono::system_clock::now();
  f.w->ObserveChunk(OSC("7501;state=working") + OSC("7501;state=done"), now);
  auto lines = f.sent();
  ASSERT_EQ(lines.size(), 1u);
  const auto& l = lines[0];
  EXPECT_EQ(l.Code, "done");
  EXPECT_EQ(l.Source, "auto");
  EXPECT_EQ(l.At, notify::FormatAt(now));
  EXPECT_TRUE(protocol::IsValidID(l.ID));
  EXPECT_TRUE(l.Ref.empty());
  // account@box/first 8 of the sid.
  ASSERT_GE(l.From.size(), 9u);
  // With the default sid, the last 9 characters are "/01234567".
  EXPECT_EQ(l.From.substr(l.From.size() - 9), "/01234567");
  auto user = osys::LookupUserId(osys::Geteuid());
  ASSERT_TRUE(user);
  EXPECT_EQ(l.From.substr(0, user->name.size() + 1), user->name + "@");
}

TEST(Watcher, DroppedNotifications) {
  {
    Fixture f;
    // Both code and ref are bad here, yet the drop names the code; the raw values are kept while
    // ID and Code stay empty.
    f.w->ObserveChunk(OSC("7501;notify=nope!;ref=Bad Ref"));
    auto lines = f.sent();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Dropped, "ErrCode");
    EXPECT_EQ(lines[0].Source, "explicit");
    EXPECT_EQ(lines[0].RawCode, "nope!");
    EXPECT_EQ(lines[0].RawRef, "Bad Ref");
    EXPECT_TRUE(lines[0].ID.empty());
    EXPECT_TRUE(lines[0].Code.empty());
  }
  {
    // A 3-character sid cannot give the sender's 8-character tail. Both the transition and the
    // explicit request are dropped as ErrFrom, in the order they were observed.
    Fixture f("abc");
    f.w->ObserveChunk(OSC("7501;state=done") + OSC("7501;notify=gate"));
    auto lines = f.sent();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) {
      EXPECT_EQ(l.Dropped, "ErrFrom");
      EXPECT_TRUE(l.ID.empty());
    }
    EXPECT_EQ(lines[0].Source, "auto");
    EXPECT_EQ(lines[1].Source, "explicit");
  }
  {
    Fixture f;
    // A notify=answered report that has no ref is dropped as ErrRef.
    f.w->ObserveChunk(OSC("7501;notify=answered"));
    ASSERT_EQ(f.sent().size(), 1u);
    EXPECT_EQ(f.sent()[0].Dropped, "ErrRef");
  }
}

TEST(Watcher, DropNames) {
  EXPECT_EQ(DropName(notify::ErrInvalidCode), "ErrCode");
  // The name is found through a wrapped error too; an unrelated error falls back to "ErrInvalid".
  EXPECT_EQ(DropName(errors::Wrap("x", notify::ErrInvalidRef)), "ErrRef");
  EXPECT_EQ(DropName(notify::ErrInvalidFrom), "ErrFrom");
  EXPECT_EQ(DropName(notify::ErrInvalidID), "ErrID");
  EXPECT_EQ(DropName(notify::ErrInvalidAt), "ErrAt");
  EXPECT_EQ(DropName(errors::New("other")), "ErrInvalid");
}

TEST(Watcher, SavesCoalesce) {
  Fixture f;
  for (int i = 0; i < 10; ++i)
    f.w->ObserveChunk(OSC(i % 2 ? "7501;state=working" : "7501;state=blocked;kind=question"));
  // With the hour-long delay, no save happens before Stop.
  EXPECT_EQ(f.saves(), 0);
  f.w->Stop();
  EXPECT_EQ(f.saves(), 1);
  auto st = f.state();
  ASSERT_TRUE(st.ProgramStatus);
  // The main record, keyed "", holds the last report's state.
  EXPECT_EQ(st.ProgramStatus->Records.at("").State, "working");
  ASSERT_TRUE(st.ProgramAttention);
  // One generation per applied report: 10 reports give 10.
  EXPECT_EQ(st.ProgramGeneration, 10u);
  // No report named an app, and the harness matches the fixture's foreground name.
  EXPECT_EQ(st.Harness, "claude");
  // After the stop nothing more is scheduled.
  f.w->ObserveChunk(OSC("7501;state=done"));
  f.w->SaveNow(false);
  EXPECT_EQ(f.saves(), 1);
}

TEST(Watcher, ScheduledSaveHappens) {
  // A 1 ms delay lets the scheduled save fire without Stop.
  Fixture f("0123456789abcdef0123456789abcdef", std::chrono::milliseconds(1));
  // The report's app is stored lower-cased, so the poll waits for the lower-case name.
  f.w->ObserveChunk(OSC("7501;state=working;app=Claude"));
  // Bounded by the test time-out, not asserted as a time.
  while (f.state().Harness != "claude") std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(f.state().ProgramStatus->IsLive());
  EXPECT_EQ(f.saves(), 1);
}

TEST(Watcher, RestartEndsTheRun) {
  Fixture f;
  f.w->ObserveChunk(OSC("7501;state=working") + OSC("7501;state=blocked;kind=auth;id=sub"));
  f.w->Stop();
  auto before = f.state();
  EXPECT_TRUE(before.ProgramStatus->IsLive());

  // A second watcher on the same folder, with the first already stopped, so only one of them
  // writes holder.json.
  Watcher next(f.host(std::chrono::hours(1)));
  next.Restore(std::chrono::system_clock::now());
  EXPECT_FALSE(next.Live());
  next.Stop();
  auto after = f.state();
  // Restore ends the earlier run: the run counter rises by one, the harness is cleared, no record
  // is left working or blocked, and an end time is set.
  EXPECT_EQ(after.ProgramRun, before.ProgramRun + 1);
  EXPECT_TRUE(after.Harness.empty());
  if (after.ProgramStatus) {
    for (const auto& [id, r] : after.ProgramStatus->Records) {
      EXPECT_NE(r.State, "working") << id;
      EXPECT_NE(r.State, "blocked") << id;
    }
  }
  EXPECT_NE(after.ProgramLiveEndedAt, 0);
}

TEST(Watcher, ForegroundEndEndsTheRun) {
  Fixture f;
  auto now = std::chrono::system_clock::now();
  f.w->ObserveChunk(OSC("7501;state=working"), now);
  f.w->NoteForegroundRunning(true, now);
  f.w->NoteForegroundRunning(false, now);
  // The repeated "not running" does not start a second grace.
  f.w->NoteForegroundRunning(false, now);
  EXPECT_EQ(f.graces, 1);
  EXPECT_FALSE(f.w->Live());
  f.w->Stop();
  // The run counter rises to 1 when the foreground program ends, while a program reported working.
  EXPECT_EQ(f.state().ProgramRun, 1u);
}

TEST(Watcher, Titles) {
  Fixture f;
  auto now = std::chrono::system_clock::now();
  // Cut at 64 bytes without splitting a character.
  std::string title = std::string(63, 'a') + "\xC3\xA9" + "tail";
  f.w->ObserveChunk("\x1b]0;" + title + "\x07", now);
  EXPECT_EQ(f.w->CurrentTitle(), std::string(63, 'a'));
  f.w->Stop();
  auto st = f.state();
  EXPECT_EQ(st.Title, std::string(63, 'a'));
  // TitleAt is the observation time in whole Unix seconds.
  EXPECT_EQ(st.TitleAt, std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());

  Fixture g;
  // The same title arrives twice; only one status save results.
  g.w->ObserveChunk("\x1b]2;build\x07");
  g.w->ObserveChunk("\x1b]2;build\x07");
  g.w->Stop();
  EXPECT_EQ(g.saves(), 1);
  // While only the login shell leads, titles are ignored.
  Fixture h;
  h.program = false;
  h.w->ObserveChunk("\x1b]2;vim\x07");
  EXPECT_EQ(h.w->CurrentTitle(), "");
  h.w->Stop();
  EXPECT_EQ(h.saves(), 0);
}

// A prompt mark (OSC 133;A) and a full terminal reset (ESC c) each end the live run. Unlike a
// restart or a foreground end, they leave ProgramRun at 0, and the harness is cleared.
TEST(Watcher, PromptAndResetEndTheRunButKeepTheCounter) {
  Fixture f;
  f.w->ObserveChunk(OSC("7501;state=working;app=codex"));
  f.w->ObserveChunk(OSC("133;A"));
  EXPECT_FALSE(f.w->Live());
  f.w->ObserveChunk(OSC("7501;state=working") +
                    "\x1b"
                    "c");
  EXPECT_FALSE(f.w->Live());
  f.w->Stop();
  EXPECT_EQ(f.state().ProgramRun, 0u);
  EXPECT_TRUE(f.state().Harness.empty());
}

// A notify with no state is sent even while the shell leads, and no status save follows.
TEST(Watcher, StatelessReportWhileTheShellLeads) {
  Fixture f;
  f.program = false;
  f.w->ObserveChunk(OSC("7501;notify=gate"));
  f.w->Stop();
  EXPECT_EQ(f.saves(), 0);
  ASSERT_EQ(f.sent().size(), 1u);
  EXPECT_EQ(f.sent()[0].Code, "gate");
}

// ReportHarness picks the harness in this order: the report's own app, lower-cased; then the app
// of the nearest ancestor on the id's path; then the main record's app; then current; then the
// foreground name; then "program".
TEST(ProgramRuns, ReportHarness) {
  program_status::Table t;
  auto now = gotime::Time::Unix(100);
  t.Apply(*program_status::ParseReport("state=working;app=Codex"), now);
  t.Apply(*program_status::ParseReport("state=working;id=a;app=gemini"), now);
  // Record a/b has no app, so a lookup for a/b/c walks up to a.
  t.Apply(*program_status::ParseReport("state=working;id=a/b"), now);
  struct Case {
    std::string name;
    std::string report, current, fg;
    std::string want;
  };
  std::vector<Case> cases = {
      {"the report's app", "state=done;app=Claude", "", "", "claude"},
      {"the app on the id's path", "state=done;id=a/b/c", "", "", "gemini"},
      {"the main record's app", "state=done;id=x", "", "", "codex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReportHarness(t, c.current, c.fg, *program_status::ParseReport(c.report)), c.want);
  }
  program_status::Table empty;
  EXPECT_EQ(ReportHarness(empty, "grok", "node", *program_status::ParseReport("state=done")), "grok");
  EXPECT_EQ(ReportHarness(empty, "", "node", *program_status::ParseReport("state=done")), "node");
  EXPECT_EQ(ReportHarness(empty, "", "", *program_status::ParseReport("state=done")), "program");
  EXPECT_EQ(EffectiveApp(t, "a/b/c"), "gemini");
  EXPECT_EQ(EffectiveApp(empty, "a"), "");
}

TEST(Notify, BoxNameForTheSender) {
  TempDir etc, data;
  WriteText(etc.Join("register"), R"({"box_fp":"0123abcd","box_name":"mac-mini"})");
  // Points the system etc folder at a temp folder for this process; it is reset to another folder
  // below and unset at the end.
  ASSERT_EQ(::setenv("VORMEL_SYSTEM_ETC", etc.path().c_str(), 1), 0);
  auto user = osys::LookupUserId(osys::Geteuid());
  ASSERT_TRUE(user);
  ASSERT_TRUE(tenant_store::WriteBoxName(data.path(), user->name, "0123abcd", "studio"));

  UseDataDir(data.path());
  // The per-user box name saved under the data folder beats the registered name, and an empty user
  // falls back to the registered one.
  EXPECT_EQ(OwnBoxIdentity(user->name).BoxName, "studio");
  EXPECT_EQ(OwnBoxIdentity("").BoxName, "mac-mini");
  // A relative path and a path with a ".." segment are both refused; DataDir is then empty and
  // only the registered name is used.
  for (std::string bad : {std::string("relative/data"), data.path() + "/../" + data.path().substr(5)}) {
    SCOPED_TRACE(bad);
    UseDataDir(bad);
    EXPECT_EQ(DataDir(), "");
    EXPECT_EQ(OwnBoxIdentity(user->name).BoxName, "mac-mini");
  }
  // Without any box name the host name stands in.
  TempDir none;
  ASSERT_EQ(::setenv("VORMEL_SYSTEM_ETC", none.path().c_str(), 1), 0);
  // With no box name anywhere, the host name is used, cut at its first dot, and the first 8
  // characters of the sid follow.
  osys::Override<decltype(HostName)> h(HostName, [] { return std::string("Box-1.example.org"); });
  Fixture f;
  f.w->ObserveChunk(OSC("7501;state=done"));
  EXPECT_EQ(f.sent().at(0).From, user->name + "@Box-1/01234567");
  // A host name starting with '-' is replaced by "host".
  osys::Override<decltype(HostName)> bad(HostName, [] { return std::string("-weird"); });
  EXPECT_EQ(ShortHostName(), "host");
  ::unsetenv("VORMEL_SYSTEM_ETC");
}

}  // namespace
}  // namespace vormel::program_watch
