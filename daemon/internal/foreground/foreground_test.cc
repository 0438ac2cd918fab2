// The sampler on a real terminal: a shell at its prompt, programs it runs
// in the foreground, and the records it leaves in holder.json.
#include "daemon/internal/foreground/foreground.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/holder_state_updater.h"
#include "daemon/internal/testsupport/pty_shell.h"

namespace vormel::foreground {
namespace {

using testsupport::PtyShell;
using testsupport::TempDir;
using testsupport::WriteText;
using Time = std::chrono::system_clock::time_point;

// Stored in meta.json as the session id; no test depends on its value.
constexpr std::string_view kSid = "0123456789abcdef0123456789abcdef";

// A session folder with meta.json naming /bin/sh as the login shell, a
// shell on a terminal, and a sampler host that writes the real holder.json.
struct Fixture {
  TempDir dir;
  PtyShell sh{dir.path()};
  // Guards frames, running and labels: the host callbacks append to them from the sampler thread
  // in KickAfterAttachSamples while the test thread reads them.
  std::mutex mu;
  std::vector<std::pair<std::uint8_t, std::string>> frames;
  std::vector<bool> running;
  std::vector<std::string> labels;
  // Handed to the host as last_output_at, last_input_at and da_deadline; the test sets the first
  // two in Unix nanoseconds and reads the third.
  std::atomic<std::int64_t> last_output{0}, last_input{0}, da{0};
  // Read by status_live and screen_text without a lock; tests change them only between ticks run
  // on the test thread.
  bool live = false;
  std::string screen;

  // Waits until the login shell's group leads the terminal, so the first tick sees the shell
  // rather than the shell still starting up.
  explicit Fixture(std::string status = "live") {
    session_metadata::Meta m{.Sid = std::string(kSid), .Shell = "/bin/sh", .Status = status};
    EXPECT_TRUE(session_metadata::Save(dir.Join("meta.json"), m));
    EXPECT_TRUE(sh.WaitFor([&] { return ForegroundGroup(sh.master()) == sh.pid(); }));
  }
  Host host(std::chrono::nanoseconds quiet = 0ns) {
    Host h;
    h.fd = sh.master();
    h.meta_path = dir.Join("meta.json");
    h.dir = dir.path();
    // Writes the real holder.json and records each edit's label, which
    // KickedSampleRetriesAtMost25Times counts.
    h.update_state = testsupport::HolderStateUpdater(dir.Join("holder.json"), [this](std::string_view label) {
      std::lock_guard lk(mu);
      labels.emplace_back(label);
    });
    h.note_running = [this](bool r, Time) {
      std::lock_guard lk(mu);
      running.push_back(r);
    };
    h.status_live = [this] { return live; };
    h.screen_text = [this] { return screen; };
    h.send_frame = [this](std::uint8_t t, std::string p) {
      std::lock_guard lk(mu);
      frames.emplace_back(t, std::move(p));
    };
    h.last_output_at = &last_output;
    h.last_input_at = &last_input;
    h.da_deadline = &da;
    h.quiet_period = quiet;
    return h;
  }
  // value() fails if holder.json cannot be loaded, so call this only after a tick has written it.
  holder_state::State state() { return holder_state::Load(dir.Join("holder.json")).value(); }
  // Returns once the terminal's foreground command is the resolved executable (for "sleep 100",
  // /usr/bin/sleep), so the next tick is sure to see the program.
  void Run(const std::string& cmd, const std::string& exe) {
    sh.Type(cmd + "\n");
    ASSERT_TRUE(sh.WaitFor([&] { return ForegroundCommand(sh.master()) == exe; }));
  }
  // Ctrl-C ends the foreground job; waiting for the shell's group makes the following ticks see
  // the shell again.
  void Interrupt() {
    sh.Type("\x03");
    ASSERT_TRUE(sh.WaitFor([&] { return ForegroundGroup(sh.master()) == sh.pid(); }));
  }
};

// Unix nanoseconds, the unit of the host's atomics and of the device-attribute deadline.
std::int64_t Nanos(Time t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

TEST(Sampler, ProgramComesAndGoes) {
  Fixture f;
  Sampler s(f.host());
  auto now = std::chrono::system_clock::now();

  // On the bare shell the first tick records neither a command nor a program.
  ASSERT_TRUE(s.Tick(now));
  EXPECT_TRUE(f.state().ForegroundCmd.empty());
  EXPECT_FALSE(f.state().ForegroundProgram);

  f.Run("sleep 100", "/usr/bin/sleep");
  ASSERT_TRUE(s.Tick(now));
  auto st = f.state();
  EXPECT_EQ(st.ForegroundCmd, "sleep");
  ASSERT_TRUE(st.ForegroundProgram);
  // Under job control the shell puts the job in its own group, numbered by the job's pid, so the
  // group id is sleep's pid.
  int pid = ForegroundGroup(f.sh.master());
  EXPECT_EQ(st.ForegroundProgram->PID, pid);
  EXPECT_EQ(st.ForegroundProgram->Start, ReadProcess(pid).Start);
  EXPECT_EQ(st.ForegroundProgram->Argv, (std::vector<std::string>{"sleep", "100"}));
  // The recorded folder is a resolved path, so the expected one is resolved too.
  char real[PATH_MAX];
  ASSERT_NE(::realpath(f.dir.path().c_str(), real), nullptr);
  EXPECT_EQ(st.ForegroundProgram->Dir, real);
  EXPECT_TRUE(s.Program().ok);
  EXPECT_EQ(s.Program().name, "sleep");
  // A rewritten meta.json is seen at once by the next question.
  {
    // Program() reads meta.json on every call, so flipping Status to exited and back flips its
    // answer with no tick in between.
    auto m = session_metadata::Load(f.dir.Join("meta.json")).value();
    m.Status = "exited";
    ASSERT_TRUE(session_metadata::Save(f.dir.Join("meta.json"), m));
    EXPECT_FALSE(s.Program().ok);
    m.Status = "live";
    ASSERT_TRUE(session_metadata::Save(f.dir.Join("meta.json"), m));
    EXPECT_TRUE(s.Program().ok);
  }

  // The attached client got the program's identity once, in frame 27.
  {
    std::lock_guard lk(f.mu);
    ASSERT_FALSE(f.frames.empty());
    EXPECT_EQ(f.frames.back().first, kShellFrame);
    EXPECT_EQ(f.frames.back().second, R"({"kind":"program","name":"sleep","path":"/usr/bin/sleep"})");
  }
  EXPECT_EQ(s.CurrentShellFrame(), R"({"kind":"program","name":"sleep","path":"/usr/bin/sleep"})");
  // A tick with the same identity sends no new frame.
  std::size_t sent = f.frames.size();
  ASSERT_TRUE(s.Tick(now));
  EXPECT_EQ(f.frames.size(), sent);  // only on change

  // The program survives one stray shell sample and goes on the second.
  f.Interrupt();
  // First shell sample after the program ended: the command clears at once, but ForegroundProgram
  // is kept until a second shell sample, while Program() asks the terminal directly and already
  // says no.
  ASSERT_TRUE(s.Tick(now));
  EXPECT_TRUE(f.state().ForegroundCmd.empty());
  EXPECT_TRUE(f.state().ForegroundProgram);
  EXPECT_FALSE(s.Program().ok);
  ASSERT_TRUE(s.Tick(now));
  EXPECT_FALSE(f.state().ForegroundProgram);
  std::lock_guard lk(f.mu);
  // note_running follows the terminal on each tick: shell, sleep, sleep, then the shell twice,
  // even while holder.json still keeps the program after the first of those.
  EXPECT_EQ(f.running, (std::vector<bool>{false, true, true, false, false}));
}

// With the session exited, Tick still reports success (nothing to retry) but writes no label, no
// running note and no holder.json, even with a quiet period set.
TEST(Sampler, SessionNotLiveWritesNothing) {
  Fixture f("exited");
  Sampler s(f.host(1ns));
  f.Run("sleep 100", "/usr/bin/sleep");
  EXPECT_TRUE(s.Tick(std::chrono::system_clock::now()));
  EXPECT_FALSE(s.Program().ok);
  std::lock_guard lk(f.mu);
  EXPECT_TRUE(f.labels.empty());
  EXPECT_TRUE(f.running.empty());
  EXPECT_FALSE(std::filesystem::exists(f.dir.Join("holder.json")));
}

TEST(Sampler, NestedShells) {
  Fixture f;
  Sampler s(f.host());
  auto now = std::chrono::system_clock::now();
  char sh_real[PATH_MAX];
  // /bin/sh may be a link, and the terminal reports the resolved executable; ExecutableMatch
  // counts it as the same file.
  ASSERT_NE(::realpath("/bin/sh", sh_real), nullptr);

  // The login shell's own executable again counts as the shell.
  f.Run("/bin/sh", sh_real);
  ASSERT_TRUE(s.Tick(now));
  EXPECT_FALSE(s.Program().ok);
  EXPECT_TRUE(f.state().ForegroundCmd.empty());
  f.sh.Type("exit\n");
  ASSERT_TRUE(f.sh.WaitFor([&] { return ForegroundGroup(f.sh.master()) == f.sh.pid(); }));

  // Another shell is a program whose identity is a shell's.
  f.Run("/bin/bash --norc", "/usr/bin/bash");
  ASSERT_TRUE(s.Tick(now));
  EXPECT_TRUE(s.Program().ok);
  EXPECT_EQ(f.state().ForegroundCmd, "bash");
  auto frame = s.CurrentShellFrame();
  ASSERT_TRUE(frame);
  EXPECT_NE(frame->find(R"("kind":"shell","name":"bash")"), std::string::npos) << *frame;
  // bash never asks for device attributes, so no answer window opens.
  EXPECT_EQ(f.da.load(), 0);

  // A shell whose profile does not rule the queries out opens it.
  osys::Override<decltype(ProbeShell)> fish(ProbeShell, [](std::string_view path, bool) {
    return shell::Identity{"shell", "fish", "4.2.0", std::string(path)};
  });
  f.sh.Type("exit\n");
  ASSERT_TRUE(f.sh.WaitFor([&] { return ForegroundGroup(f.sh.master()) == f.sh.pid(); }));
  f.Run("/bin/bash --norc", "/usr/bin/bash");
  ASSERT_TRUE(s.Tick(now));
  // The deadline becomes exactly now plus 15 s, in Unix nanoseconds.
  EXPECT_EQ(f.da.load(), Nanos(now + kDAWindow));
}

TEST(Foreground, DAWindowIsNeverLowered) {
  std::atomic<std::int64_t> d{0};
  auto now = std::chrono::system_clock::now();
  // Opening at now + 10 s gives now + 25 s; opening again at now would give now + 15 s, which is
  // lower and is ignored.
  OpenDAWindow(d, now + 10s);
  OpenDAWindow(d, now);
  EXPECT_EQ(d.load(), Nanos(now + 10s + kDAWindow));
}

TEST(Sampler, QuietProgramAtAPromptWaits) {
  Fixture f;
  Sampler s(f.host(20s));
  auto t0 = std::chrono::system_clock::now();
  // Output at t0 and a prompt line on the screen: only the quiet time decides the verdict.
  f.last_output = Nanos(t0);
  f.screen = "Edit file.txt\n\n  Do you want to proceed?\n";
  f.Run("sleep 100", "/usr/bin/sleep");

  // 10 s since output is under the 20 s period; at 21 s it is over, and WaitingSince takes that
  // tick's time in whole Unix seconds.
  ASSERT_TRUE(s.Tick(t0 + 10s));
  EXPECT_FALSE(f.state().Waiting);
  ASSERT_TRUE(s.Tick(t0 + 21s));
  EXPECT_TRUE(f.state().Waiting);
  EXPECT_EQ(f.state().WaitingSince,
            std::chrono::duration_cast<std::chrono::seconds>((t0 + 21s).time_since_epoch()).count());

  // A keystroke after that output clears it at the next sample.
  f.last_input = Nanos(t0 + 22s);
  ASSERT_TRUE(s.Tick(t0 + 23s));
  EXPECT_FALSE(f.state().Waiting);
  EXPECT_EQ(f.state().WaitingSince, 0);

  // A program that reports its own live status is never judged by its screen.
  f.last_input = 0;
  f.live = true;
  ASSERT_TRUE(s.Tick(t0 + 60s));
  EXPECT_FALSE(f.state().Waiting);
}

TEST(Sampler, KickedSampleRetriesAtMost25Times) {
  Fixture f;
  Sampler s(f.host(20s));
  // Without meta.json no tick can sample, so KickedSample spends all its attempts, about 250 ms.
  ASSERT_EQ(::unlink(f.dir.Join("meta.json").c_str()), 0);
  s.KickedSample();
  std::lock_guard lk(f.mu);
  // Every failed tick still ran the quiet sample.
  EXPECT_EQ(f.labels, std::vector<std::string>(kKickAttempts, "quiet sample"));
}

TEST(Sampler, KickAfterAttachSamples) {
  Fixture f;
  Sampler s(f.host());
  // Start samples at once; a first running note proves that sample happened before the program
  // starts.
  s.Start();
  ASSERT_TRUE(f.sh.WaitFor([&] {
    std::lock_guard lk(f.mu);
    return !f.running.empty();
  }));
  f.Run("sleep 100", "/usr/bin/sleep");
  // Kick makes the next sample come without the 5 s wait.
  s.Kick();
  ASSERT_TRUE(f.sh.WaitFor([&] { return s.Program().ok && f.state().ForegroundCmd == "sleep"; }));
  s.Stop();
  // A second Stop must return without waiting on a thread that has already been joined.
  s.Stop();
}

TEST(Foreground, ApplySampleBindsTheReport) {
  holder_state::State s;
  harness_report::Report r{.Harness = "claude-code", .ReceivedAt = 100};
  Sample shell;
  Sample prog{"claude", true, Process{{"claude"}, "/w", 50, 7}};
  Sample other{"codex", true, Process{{"codex"}, "/w", 60, 8}};

  // A report received while no program runs is not bound.
  EXPECT_FALSE(ApplyForegroundSample(s, 1, r, shell));
  EXPECT_EQ(s.ReportBoundAt, 0);
  // It is bound at the next sample that sees a program.
  EXPECT_TRUE(ApplyForegroundSample(s, 0, r, prog));
  EXPECT_EQ(s.ReportBoundAt, 100);
  EXPECT_EQ(s.ReportBoundPID, 50);
  EXPECT_EQ(s.ReportBoundStart, 7);
  EXPECT_TRUE(s.ReportInForce(100));
  // Same program and same report again: nothing changes, so false.
  EXPECT_FALSE(ApplyForegroundSample(s, 0, r, prog));
  // Another program: the binding's pid and start go, its time stays, and the
  // same report is not bound again.
  EXPECT_TRUE(ApplyForegroundSample(s, 0, r, other));
  EXPECT_EQ(s.ReportBoundAt, 100);
  EXPECT_EQ(s.ReportBoundPID, 0);
  EXPECT_EQ(s.ReportBoundStart, 0);
  EXPECT_FALSE(s.ReportInForce(100));
  // A newer report binds to it.
  r.ReceivedAt = 200;
  EXPECT_TRUE(ApplyForegroundSample(s, 0, r, other));
  EXPECT_EQ(s.ReportBoundPID, 60);
  // A program with no readable process clears the record at once.
  EXPECT_TRUE(ApplyForegroundSample(s, 0, std::nullopt, Sample{"codex", true, {}}));
  EXPECT_FALSE(s.ForegroundProgram);
}

TEST(Foreground, LooksLikePrompt) {
  struct Case {
    std::string name;
    std::string text;
    bool want;
  };
  std::vector<Case> cases = {
      {"yes/no brackets", "Overwrite? [y/N]", true},
      {"yes/no parentheses", "Continue (yes/no)", true},
      {"esc to cancel", "  Working… ESC to cancel  ", true},
      {"angle prompt", "\xE2\x9D\xAF 1. Yes", true},
      {"press enter", "Press Enter to continue", true},
      {"question prompt", "? Pick one", true},
      {"do you want to", "Do you want to make this edit?", true},
      {"arrow keys", "Select (Use arrow keys)", true},
      {"allow question", "Allow write to /tmp/x?", true},
      {"proceed question", "Ready. Proceed?", true},
      {"plain output", "building...\ndone", false},
      {"prompt above four non-blank lines", "Proceed?\na\n\nb\nc\nd\n\n", false},
      {"prompt within four non-blank lines", "Proceed?\na\n\n\nb\nc\n", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LooksLikePrompt(c.text), c.want);
  }
}

TEST(Foreground, QuietPeriodFromConfig) {
  struct Case {
    std::string name;
    std::string config;  // empty: no file
    std::chrono::nanoseconds want;
  };
  std::vector<Case> cases = {
      {"no file", "", 20s},
      {"set", "attention_quiet_seconds = 7\n", 7s},
      {"zero disables", "# quiet\nattention_quiet_seconds=0\n", 0s},
      {"negative", "attention_quiet_seconds = -1\n", 20s},
      {"not a number", "attention_quiet_seconds = soon\n", 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so a config from one case never leaks into the next.
    TempDir etc;
    if (!c.config.empty()) WriteText(etc.Join("config"), c.config);
    ASSERT_EQ(::setenv("VORMEL_SYSTEM_ETC", etc.path().c_str(), 1), 0);
    EXPECT_EQ(QuietPeriod(), c.want);
  }
  ::unsetenv("VORMEL_SYSTEM_ETC");
  // The override slot wins over config and default alike.
  osys::Override<decltype(QuietOverride)> o(QuietOverride, [] { return std::optional<std::chrono::nanoseconds>(3s); });
  EXPECT_EQ(QuietPeriod(), 3s);
}

TEST(Foreground, ExecutableMatch) {
  char sh_real[PATH_MAX];
  ASSERT_NE(::realpath("/bin/sh", sh_real), nullptr);
  struct Case {
    std::string name, exe, shell;
    Match want;
  };
  std::vector<Case> cases = {
      {"equal", "/bin/sh", "/bin/sh", {true, true}},
      {"same file by another path", sh_real, "/bin/sh", {true, true}},
      {"different files", "/usr/bin/sleep", "/bin/sh", {false, true}},
      {"missing file", "/nonexistent/x", "/bin/sh", {false, false}},
      {"empty shell", "/bin/sh", "", {false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Match m = ExecutableMatch(c.exe, c.shell);
    EXPECT_EQ(m.same, c.want.same);
    EXPECT_EQ(m.comparable, c.want.comparable);
  }
}

}  // namespace
}  // namespace vormel::foreground
