/*
 * Table tests for ResumeArgv and Decide. The ResumeArgv cases trace which words of an agent's old
 * command line each harness keeps. The Decide cases start from one Fixture session whose holder
 * saw vim with PID 50 and start 777. Each case changes that session through Record, Report or
 * direct field edits, then compares the whole Decision. A fresh Fixture per case keeps one case's
 * edits out of the next.
 */
#include "daemon/internal/resume_plan/resume_plan.h"

#include <set>

#include <gtest/gtest.h>

namespace vormel::resume_plan {
namespace {

using Words = std::vector<std::string>;

// Each case pairs an old command line, a harness and an id with the expected command, or nullopt
// when none should be built.
TEST(ResumePlan, ResumeArgv) {
  struct Case {
    std::string name;
    Words argv;
    std::string harness, id;
    std::optional<Words> want;
  };
  // In the first case optionsStart matches "/opt/bin/claude" at index 1, so scanning starts at 2.
  // "-p" and "x" and "--verbose" are not kept for claude-code, and "--add-dir" takes both "/a" and
  // "/b" because it accepts several values.
  std::vector<Case> cases = {
      {"interpreter and script",
       {"node", "/opt/bin/claude", "--model", "M", "-p", "x", "--add-dir", "/a", "/b", "--verbose"},
       "claude-code",
       "C",
       Words{"claude", "--model", "M", "--add-dir", "/a", "/b", "--resume", "C"}},
      {"script with extension",
       {"node", "/x/claude.js", "--model", "M"},
       "claude-code",
       "C",
       Words{"claude", "--model", "M", "--resume", "C"}},
      {"model with equals",
       {"claude", "--model=opus"},
       "claude-code",
       "C",
       Words{"claude", "--model=opus", "--resume", "C"}},
      {"flag with equals dropped",
       {"claude", "--dangerously-skip-permissions=1"},
       "claude-code",
       "C",
       Words{"claude", "--resume", "C"}},
      {"flag alone kept",
       {"claude", "--dangerously-skip-permissions"},
       "claude-code",
       "C",
       Words{"claude", "--dangerously-skip-permissions", "--resume", "C"}},
      {"model last dropped", {"claude", "--model"}, "claude-code", "C", Words{"claude", "--resume", "C"}},
      {"model before double dash dropped",
       {"claude", "--model", "--", "--model", "x"},
       "claude-code",
       "C",
       Words{"claude", "--resume", "C"}},
      {"add-dir then model",
       {"claude", "--add-dir", "--model", "M"},
       "claude-code",
       "C",
       Words{"claude", "--model", "M", "--resume", "C"}},
      {"add-dir with empty value",
       {"claude", "--add-dir", "", "/b", "-x"},
       "claude-code",
       "C",
       Words{"claude", "--add-dir", "", "/b", "--resume", "C"}},
      {"values not examined again",
       {"claude", "--model", "--add-dir"},
       "claude-code",
       "C",
       Words{"claude", "--model", "--add-dir", "--resume", "C"}},
      {"codex",
       {"/usr/bin/codex", "-m", "o3", "--full-auto", "-c", "k=v", "--add-dir", "/a", "/b"},
       "codex",
       "T",
       Words{"codex", "resume", "-m", "o3", "-c", "k=v", "--add-dir", "/a", "T"}},
      {"grok", {"grok", "-m", "g"}, "grok", "G", Words{"grok", "-m", "g", "--resume", "G"}},
      {"no match: options after first word",
       {"wrapper", "--model", "M"},
       "claude-code",
       "C",
       Words{"claude", "--model", "M", "--resume", "C"}},
      {"empty argv", {}, "grok", "G", Words{"grok", "--resume", "G"}},
      {"unknown harness", {"gemini"}, "gemini", "C", std::nullopt},
      {"empty id", {"claude"}, "claude-code", "", std::nullopt},
      {"id begins with hyphen", {"claude"}, "claude-code", "-x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole optional is compared, so an unexpected nullopt or an unexpected command both fail.
    EXPECT_EQ(ResumeArgv(c.argv, c.harness, c.id), c.want);
  }
}

// A session whose holder saw `vim notes` (pid 50, start 777) in /work.
struct Fixture {
  // Only these directories count as usable; "/gone" and the empty string are absent, so cases use
  // them for a folder that is missing.
  std::set<std::string> dirs = {"/home/u", "/work", "/proj", "/rec"};
  Input in;
  Fixture() {
    in.UID = 1000;
    in.Home = "/home/u";
    in.Cwd = "/work";
    // The program's Dir "/proj" differs from Cwd "/work", so the expected Dir shows whether a
    // restart took the program's directory or the fallback.
    in.Holder.ForegroundProgram =
        holder_state::ForegroundProgram{.Argv = {"vim", "notes"}, .Dir = "/proj", .PID = 50, .Start = 777};
    // A non-empty holder command means the last sample still saw the program; the "shell back"
    // cases clear it.
    in.Holder.ForegroundCmd = "vim";
    // The lambda captures this, so a copy of the fixture would still read the original's dirs;
    // each case uses its fixture in place.
    in.Usable = [this](const std::string& d) { return dirs.contains(d); };
  }
  // PID 50 matches the fixture's program, so start alone decides InForce: 777 is in force and 778
  // is not.
  void Record(std::int64_t start, std::string cwd = "/rec") {
    in.Record = resume_record::Record{.Argv = {"vim", "-S", "s.vim"}, .Cwd = cwd, .PID = 50, .Start = start};
  }
  // The report is received at 99 and bound at 99 to start 777; bound_pid defaults to the program's
  // PID 50, and the case passing 51 expects the report to be ignored.
  void Report(std::string harness, std::string id, std::string dir, json::Int bound_pid = 50) {
    in.HasReport = true;
    in.Report = harness_report::Report{.Harness = harness, .StartDir = dir, .SessionID = id, .ReceivedAt = 99};
    in.Holder.ReportBoundAt = 99;
    in.Holder.ReportBoundPID = bound_pid;
    in.Holder.ReportBoundStart = 777;
  }
};

// The ResumedFG every acting case expects, matching the fixture's program.
const session_metadata::ResumedFG kVim{.PID = 50, .Start = 777};

TEST(ResumePlan, Decide) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> set;
    Decision want;
  };
  std::vector<Case> cases = {
      {"record in force",
       [](Fixture& f) { f.Record(777); },
       {.Kind = KindResume, .Argv = {"vim", "-S", "s.vim"}, .Dir = "/rec", .Resumed = kVim}},
      {"root never", [](Fixture& f) { f.in.UID = 0, f.Record(777); }, {.Dir = "/work"}},
      {"no foreground program", [](Fixture& f) { f.in.Holder.ForegroundProgram.reset(); }, {.Dir = "/work"}},
      {"no foreground program, cwd gone",
       [](Fixture& f) {
         // With no program Decide returns at once, and removing "/work" shows Dir falling back to
         // Home.
         f.in.Holder.ForegroundProgram.reset();
         f.dirs.erase("/work");
       },
       {.Dir = "/home/u"}},
      {"already resumed", [](Fixture& f) { f.Record(777), f.in.ResumedFG = kVim; }, {.Dir = "/work"}},
      {"record of another start",
       [](Fixture& f) { f.Record(778); },
       {.Kind = KindRestart, .Argv = {"vim", "notes"}, .Dir = "/proj", .Resumed = kVim}},
      {"record cwd empty",
       [](Fixture& f) { f.Record(777, ""); },
       {.Kind = KindRestart, .Argv = {"vim", "notes"}, .Dir = "/proj", .Resumed = kVim}},
      {"record cwd gone",
       [](Fixture& f) { f.Record(777, "/gone"); },
       {.Kind = KindRestart, .Argv = {"vim", "notes"}, .Dir = "/proj", .Resumed = kVim}},
      {"codex report",
       [](Fixture& f) {
         // "--yolo" is not a kept codex option, so the expected command drops it and puts "T1"
         // after "-m o3".
         f.in.Holder.ForegroundProgram->Argv = {"codex", "-m", "o3", "--yolo"};
         f.Report("codex", "T1", "/proj");
       },
       {.Kind = KindResume, .Argv = {"codex", "resume", "-m", "o3", "T1"}, .Dir = "/proj", .Resumed = kVim}},
      {"report bound to another pid",
       [](Fixture& f) {
         // The report is bound to PID 51 while the program is 50, so the plain restart is
         // expected.
         f.in.Holder.ForegroundProgram->Argv = {"codex"};
         f.Report("codex", "T1", "/proj", 51);
       },
       {.Kind = KindRestart, .Argv = {"codex"}, .Dir = "/proj", .Resumed = kVim}},
      {"report id with hyphen",
       [](Fixture& f) {
         // ResumeArgv rejects the id, so no conversation is noted and the kind is KindRestart
         // rather than KindRestartFolderMissing.
         f.in.Holder.ForegroundProgram->Argv = {"codex"};
         f.Report("codex", "-x", "/proj");
       },
       {.Kind = KindRestart, .Argv = {"codex"}, .Dir = "/proj", .Resumed = kVim}},
      {"conversation folder gone",
       [](Fixture& f) {
         // "/gone" is not usable, so the resume command is built but not used, and the restart is
         // marked as missing its folder while Dir comes from the program.
         f.in.Holder.ForegroundProgram->Argv = {"claude"};
         f.Report("claude-code", "C", "/gone");
       },
       {.Kind = KindRestartFolderMissing, .Argv = {"claude"}, .Dir = "/proj", .Resumed = kVim}},
      {"unknown harness",
       [](Fixture& f) {
         // gemini has no entry in the table, so ResumeArgv gives nothing and the restart is plain.
         f.in.Holder.ForegroundProgram->Argv = {"gemini"};
         f.Report("gemini", "C", "/proj");
       },
       {.Kind = KindRestart, .Argv = {"gemini"}, .Dir = "/proj", .Resumed = kVim}},
      {"record wins over report",
       [](Fixture& f) {
         // Both sources apply; the record is checked first and its command and directory win.
         f.Record(777);
         f.Report("claude-code", "C", "/proj");
       },
       {.Kind = KindResume, .Argv = {"vim", "-S", "s.vim"}, .Dir = "/rec", .Resumed = kVim}},
      {"fg dir gone",
       [](Fixture& f) { f.dirs.erase("/proj"); },
       {.Kind = KindRestart, .Argv = {"vim", "notes"}, .Dir = "/work", .Resumed = kVim}},
      {"was running",
       [](Fixture& f) { f.in.Holder.ForegroundProgram->Argv.clear(); },
       {.Kind = KindWasRunning, .Dir = "/work", .Text = "vim", .Resumed = kVim}},
      // The last sample saw the shell again (the record is kept over one
      // such sample): the program had ended, and nothing is run or noted,
      // however it could have been resumed.
      {"shell back: was running, meta's text",
       [](Fixture& f) {
         // Meta's "top" never appears in the expected decision: with the holder's command empty
         // Decide returns before any text is chosen.
         f.in.Holder.ForegroundProgram->Argv.clear();
         f.in.Holder.ForegroundCmd.clear();
         f.in.ForegroundCmd = "top";
       },
       {.Dir = "/work"}},
      {"shell back: was running, no text",
       [](Fixture& f) {
         f.in.Holder.ForegroundProgram->Argv.clear();
         f.in.Holder.ForegroundCmd.clear();
       },
       {.Dir = "/work"}},
      {"shell back: last command", [](Fixture& f) { f.in.Holder.ForegroundCmd.clear(); }, {.Dir = "/work"}},
      {"shell back: record in force",
       [](Fixture& f) {
         // Even a record in force gives KindNone once the shell was seen back in the foreground.
         f.Record(777);
         f.in.Holder.ForegroundCmd.clear();
       },
       {.Dir = "/work"}},
      {"shell back: conversation",
       [](Fixture& f) {
         f.in.Holder.ForegroundProgram->Argv = {"codex"};
         // A usable conversation is likewise not resumed after the shell came back.
         f.Report("codex", "T1", "/proj");
         f.in.Holder.ForegroundCmd.clear();
       },
       {.Dir = "/work"}},
  };
  // A fresh Fixture per case keeps one case's edits out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.set(f);
    EXPECT_EQ(Decide(f.in), c.want);
  }
}

}  // namespace
}  // namespace vormel::resume_plan
