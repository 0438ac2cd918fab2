// The holder's judging of resume reports, with the terminal's foreground
// and the process table stood in for, and a real engine end to end.
#include "daemon/internal/holder/program_resume.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core/base64/base64.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/foreground/proc.h"
#include "daemon/internal/holder/holder.h"
#include "daemon/internal/holder/shell_session_testing.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/testsupport/pty_shell.h"

namespace vormel::holder::internal {
namespace {

using testsupport::TempDir;
using namespace std::chrono_literals;

// A 43-character token; the tests use a wrong token of the same length. They expect an empty
// token, or its first 21 characters, to leave scanning off.
constexpr std::string_view kToken = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
// The first pid given to Start; the fake kernel starts with it leading the terminal.
constexpr int kShell = 100;

// Seconds, to match the time field of a report.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A signed report as the program prints it.
std::string Report(int pid, std::string_view rest, std::int64_t time = Now(), std::string_view token = kToken) {
  // The MAC covers the pid, time and rest fields together, so changing any of them breaks the
  // signature.
  std::string msg = "pid=" + std::to_string(pid) + ":time=" + std::to_string(time) + std::string(rest);
  return "\x1b]7577;" + msg + ":mac=" + program_resume::MAC(msg, token) + "\x07";
}
std::string Resume(int pid, std::string_view prog, std::int64_t time = Now()) {
  return Report(pid, ":argv=" + base64::RawStdEncoding.Encode(prog), time);
}

// Waits up to 3000 × 10 ms, that is 30 s.
bool Poll(const std::function<bool()>& pred) {
  for (int i = 0; i < 3000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The kernel as the judge sees it: which group leads the terminal and which
// processes exist (pid -> start, folder).
struct FakeKernel {
  std::mutex mu;
  int fg = kShell;
  std::map<int, std::pair<std::int64_t, std::string>> procs = {{kShell, {1, "/home/u"}}};
  // on_read runs before mu is taken, so a hook that stalls the judge still lets the test call
  // Lead.
  std::function<void()> on_read;  // runs before every process read
  osys::Override<decltype(foreground::ForegroundGroup)> group{foreground::ForegroundGroup, [this](int) {
                                                                std::lock_guard lk(mu);
                                                                return fg;
                                                              }};
  osys::Override<decltype(foreground::ReadProcess)> read{
      foreground::ReadProcess, [this](int pid) {
        if (on_read) on_read();
        std::lock_guard lk(mu);
        auto it = procs.find(pid);
        // An unknown pid comes back as a default Process, whose PID of 0 makes ownerOf find no
        // owner.
        if (it == procs.end()) return foreground::Process{};
        return foreground::Process{.Argv = {"x"}, .Dir = it->second.second, .PID = pid, .Start = it->second.first};
      }};
  // Adds or replaces a process and makes it the foreground group leader in one step.
  void Lead(int pid, std::int64_t start, std::string dir = "/work") {
    std::lock_guard lk(mu);
    procs[pid] = {start, dir};
    fg = pid;
  }
};

struct Fixture {
  TempDir dir;
  FakeKernel k;
  std::unique_ptr<ProgramResume> r;

  explicit Fixture(bool keep = false, std::string_view token = kToken) { Open(keep, token); }
  void Open(bool keep = false, std::string_view token = kToken) {
    // Fd 7 is never read: it is non-negative only so that boundToTerminal asks the faked
    // ForegroundGroup.
    r = std::make_unique<ProgramResume>(dir.path(), dir.Join("meta.json"), 7);
    r->Start(std::string(token), kShell, keep);
  }
  // Feeds output and waits until everything queued is judged and saved.
  std::string Feed(std::string_view out) {
    // The view is copied because Settle replaces r, which would leave the view dangling.
    std::string seen(r->Take(out));
    Settle();
    return seen;
  }
  // Finishes and starts again on the same folder: judged, saved, reloaded.
  void Settle() {
    // Finish joins the judge and saves; reopening then reloads from the folder, so later
    // assertions also cover what was persisted.
    r->Finish(false);
    Open();
  }
  std::optional<resume_record::Record> Rec() { return resume_record::Load(dir.path()).value(); }
  std::vector<resume_record::Owner> Last() { return resume_record::LoadLast(dir.path()).value(); }
};

TEST(ProgramResume, AcceptedReportBecomesTheRecordAndLeavesTheOutput) {
  Fixture f;
  f.k.Lead(200, 5000, "/work");
  std::int64_t t = Now();
  // The report disappears from the output. The record's cwd comes from the process's folder
  // because the report names none.
  EXPECT_EQ(f.Feed("before" + Resume(200, "vim", t) + "after"), "beforeafter");
  auto rec = f.Rec();
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (resume_record::Record{.Argv = {"vim"}, .Cwd = "/work", .PID = 200, .Start = 5000, .Time = t}));
  EXPECT_EQ(f.Last(), (std::vector<resume_record::Owner>{{.PID = 200, .Start = 5000, .Time = t}}));
  EXPECT_EQ(testsupport::PermBits(f.dir.Join("program_resume.json")), 0600);
}

TEST(ProgramResume, UntrustedReportsLeaveNoTrace) {
  struct Case {
    std::string name;
    std::function<std::string()> out;
  };
  // 300 exists but does not lead the terminal and is not kShell; in the gone-process case, 201
  // leads the terminal but has no process entry.
  std::vector<Case> cases = {
      {"background job", [] { return Resume(300, "vim"); }},
      {"wrong token",
       [] { return Report(200, ":argv=" + base64::RawStdEncoding.Encode("vim"), Now(), std::string(43, 'x')); }},
      {"stale", [] { return Resume(200, "vim", Now() - 120); }},
      {"gone process", [] { return Resume(201, "vim"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.k.Lead(200, 5000);
    {
      std::lock_guard lk(f.k.mu);
      f.k.procs[300] = {1, "/"};
    }
    if (c.name == "gone process") {
      std::lock_guard lk(f.k.mu);
      f.k.fg = 201;
    }
    EXPECT_EQ(f.Feed(c.out()), "");
    EXPECT_FALSE(f.Rec());
    // Nothing was ever pending, so SaveNow returned early and wrote no file at all.
    EXPECT_EQ(testsupport::ListDir(f.dir.path()), std::vector<std::string>{});
  }
}

TEST(ProgramResume, WithoutATokenOutputPassesThrough) {
  for (std::string_view token : {std::string_view(), kToken.substr(0, 21)}) {
    Fixture f(false, token);
    f.k.Lead(200, 5000);
    std::string out = Resume(200, "vim");
    // With no scanner, Take returns the report bytes untouched.
    EXPECT_EQ(f.r->Take(out), out);
    f.r->Finish(false);
    EXPECT_FALSE(f.Rec());
  }
}

TEST(ProgramResume, ReplayGuardHoldsAcrossRestarts) {
  Fixture f;
  f.k.Lead(200, 5000);
  std::int64_t t = Now();
  (void)f.Feed(Resume(200, "a", t) + Resume(200, "b", t));
  EXPECT_EQ(f.Rec()->Argv, std::vector<std::string>{"b"});  // the same second applies
  (void)f.Feed(Resume(200, "c", t - 1));                    // older: ignored, after a restart too
  EXPECT_EQ(f.Rec()->Argv, std::vector<std::string>{"b"});
  // The first program (the login shell) may speak from the background.
  (void)f.Feed(Resume(kShell, "sh-thing", t));
  EXPECT_EQ(f.Rec()->PID, kShell);
}

// Each owner is judged while it leads the terminal. Times t to t+64 make pid 1000 the oldest, and
// the saved guard is sorted by pid, so 1001 comes first and 1064 last.
TEST(ProgramResume, TheSixtyFifthOwnerEvictsTheOldest) {
  Fixture f;
  std::int64_t t = Now() - 50;
  std::string out;
  for (int i = 0; i < 65; ++i) {
    f.k.Lead(1000 + i, 1, "/w");
    out = Resume(1000 + i, "p", t + i);
    (void)f.r->Take(out);
    f.Settle();  // judged while that process leads
  }
  auto last = f.Last();
  ASSERT_EQ(last.size(), 64u);
  EXPECT_EQ(last.front().PID, 1001);
  EXPECT_EQ(last.back().PID, 1064);
}

TEST(ProgramResume, ClearsAndRejections) {
  struct Case {
    std::string name;
    int pid;
    std::int64_t start;
    std::string rest;
    bool kept;
  };
  // A clear matches the record's pid alone. The cases named rejected need both pid and start to
  // match before the record goes.
  std::vector<Case> cases = {
      {"clear from owner", 200, 5000, ":clear=1", false},
      {"clear from same pid, other start", 200, 6000, ":clear=1", false},
      {"clear from another process", 201, 5000, ":clear=1", true},
      {"rejected from owner", 200, 5000, ":clear=2", false},
      {"rejected from same pid, other start", 200, 6000, ":clear=2", true},
      {"rejected from another process", 201, 5000, ":clear=2", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.k.Lead(200, 5000);
    (void)f.Feed(Resume(200, "vim"));
    ASSERT_TRUE(f.Rec());
    f.k.Lead(c.pid, c.start);
    (void)f.Feed(Report(c.pid, c.rest));
    EXPECT_EQ(bool(f.Rec()), c.kept);
  }
}

TEST(ProgramResume, GraceAfterTheProgramEnds) {
  // With a 20 ms grace, the record and its guard entry are both removed after StartGrace.
  osys::Override<std::chrono::nanoseconds> grace(ResumeGrace, 20ms);
  Fixture f;
  f.k.Lead(200, 5000);
  (void)f.r->Take(Resume(200, "vim"));
  ASSERT_TRUE(Poll([&] { return bool(f.Rec()); }));
  f.r->StartGrace();
  ASSERT_TRUE(Poll([&] { return !f.Rec(); }));
  ASSERT_TRUE(Poll([&] { return f.Last().empty(); }));

  // A report within the grace keeps the record.
  osys::Override<std::chrono::nanoseconds> longer(ResumeGrace, 1h);
  (void)f.r->Take(Resume(200, "vim"));
  ASSERT_TRUE(Poll([&] { return bool(f.Rec()); }));
  f.r->StartGrace();
  (void)f.r->Take(Resume(200, "vim2"));
  f.r->Finish(false);
  ASSERT_TRUE(f.Rec());
  EXPECT_EQ(f.Rec()->Argv, std::vector<std::string>{"vim2"});
}

TEST(ProgramResume, RecordAtTheEnd) {
  struct Case {
    std::string name;
    bool keep, ended, kept;
  };
  // The record is removed only when the program ended by itself and keep_at_exit was not set.
  std::vector<Case> cases = {
      {"shell exits by itself", false, true, false},
      {"holder stopped", false, false, true},
      {"harness program exits", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.keep);
    f.k.Lead(200, 5000);
    (void)f.r->Take(Resume(200, "vim"));
    f.r->Finish(c.ended);
    EXPECT_EQ(bool(f.Rec()), c.kept);
  }
}

TEST(ProgramResume, QueueOverflowDropsTheRecord) {
  Fixture f;
  f.k.Lead(200, 5000);
  (void)f.Feed(Resume(200, "first"));
  ASSERT_TRUE(f.Rec());

  std::vector<std::string> warnings;
  std::mutex wmu;
  auto old = log::SetSink([&](std::string_view line) {
    std::lock_guard lk(wmu);
    if (line.find("queue full") != std::string_view::npos) warnings.emplace_back(line);
  });
  // The judge stalls on its first process read until the burst is in.
  std::atomic<bool> release{false};
  // The judge stalls inside its first process read, so the burst overflows the queue.
  f.k.on_read = [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  };
  std::int64_t t = Now();
  for (int i = 0; i < 300; ++i) (void)f.r->Take(Resume(200, "burst" + std::to_string(i), t));
  release = true;
  // Settle's Finish joins the judge, so release must be set before this call.
  f.Settle();
  f.k.on_read = nullptr;
  // The one warning shows the loss is reported once per overflow, not once per dropped report.
  EXPECT_FALSE(f.Rec());
  (void)f.Feed(Resume(200, "later", t));
  ASSERT_TRUE(f.Rec());
  EXPECT_EQ(f.Rec()->Argv, std::vector<std::string>{"later"});
  log::SetSink(old);
  EXPECT_EQ(warnings.size(), 1u);
}

}  // namespace
}  // namespace vormel::holder::internal

namespace vormel::holder {
namespace {

using internal::kToken;
using internal::Poll;

// A report script: prints a report signed with the token it is given,
// then waits for a line so that it still leads the terminal when judged.
constexpr std::string_view kScript = R"sh(t=$(date +%s)
msg="pid=$$:time=$t:argv=$(printf %s "$2" | base64)"
mac=$(printf '%s:%s' "$msg" "$1" | sha256sum | cut -c1-64)
printf 'start\033]7577;%s:mac=%s\007end\n' "$msg" "$mac"
read x
)sh";

// An engine over /bin/sh with the given resume token.
struct Engine : ShellSession {
  // report.sh is written into the session folder before the shell starts, so the shell can run it
  // by its relative name.
  explicit Engine(std::string token)
      : ShellSession(RunWithOptions{.resume_token = std::move(token)},
                     [](const std::string& dir) { testsupport::WriteText(dir + "/report.sh", kScript); }) {}
  void Type(std::string_view s) { ASSERT_TRUE(pty->Write(s)); }
  std::string Ring() { return ring->SnapshotSince(0).data; }
};

TEST(ProgramResumeEngine, SignedReportsBecomeTheRecordAndNeverReachTheRing) {
  Engine e{std::string(kToken)};
  // A report with a wrong MAC is still removed: start and end meet in the ring with nothing
  // between them.
  e.Type("sh report.sh wrongwrongwrongwrongwrongwrongwrongwrong00 bad\n");
  ASSERT_TRUE(Poll([&] { return e.Ring().find("startend") != std::string::npos; }));
  // The newline answers the script's read, so it exits and the shell is free for the next command.
  e.Type("\n");
  e.Type("sh report.sh " + std::string(kToken) + " /usr/bin/vim\n");
  ASSERT_TRUE(Poll([&] { return resume_record::Load(e.dir.path()).value().has_value(); }));
  auto rec = *resume_record::Load(e.dir.path()).value();
  EXPECT_EQ(rec.Argv, std::vector<std::string>{"/usr/bin/vim"});
  // The report names no cwd, so the record takes the shell's folder, which is the session folder.
  EXPECT_EQ(rec.Cwd, e.dir.path());
  EXPECT_EQ(rec.Start, foreground::ReadProcess(int(rec.PID)).Start);
  e.Type("\n");
  ASSERT_TRUE(Poll([&] {
    auto r = e.Ring();
    auto first = r.find("startend");
    return first != std::string::npos && r.find("startend", first + 1) != std::string::npos;
  }));
  EXPECT_EQ(e.Ring().find("7577;"), std::string::npos);
}

TEST(ProgramResumeEngine, WithoutATokenReportsPassThrough) {
  Engine e("");
  e.Type("sh report.sh " + std::string(kToken) + " vim\n");
  // With no token nothing is scanned, so the report reaches the ring verbatim and no record is
  // written.
  ASSERT_TRUE(Poll([&] { return e.Ring().find("\x1b]7577;pid=") != std::string::npos; }));
  e.Type("\n");
  EXPECT_FALSE(resume_record::Load(e.dir.path()).value());
}

}  // namespace
}  // namespace vormel::holder
