#include "daemon/internal/elevate/chain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/env.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/cli_help/shell.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_secure/root_secure.h"

namespace vormel::elevate {
namespace {

using testsupport::ErrText;
using testsupport::ReadText;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteText;

// Stand-ins for sudo, su, pkexec and osascript in a folder of their own (the
// only folder programs are found in): each logs its words, then runs the
// command or refuses as the test's mode file for it says. "prog" plays the
// elevated program: its start line, its words, then the status in its file.
class StandIns {
 public:
  // A uid of 1000 gets ChainElevateRun past its root check, the permissive trust check accepts the
  // temporary program, and clearing the three SSH variables leaves the dialog test in control of
  // them.
  StandIns()
      : dirs_(programDirs, {tmp_.Join("bin")}),
        euid_(osys::Geteuid, [] { return uid_t{1000}; }),
        secure_(requireSecureProgram, [](std::string_view) { return errors::Ok(); }),
        progress_(progressWriter, [this] { return Capture(&progress_text_); }),
        ssh1_("SSH_CONNECTION", nullptr),
        ssh2_("SSH_TTY", nullptr),
        ssh3_("SSH_CLIENT", nullptr) {
    ::mkdir(tmp_.Join("bin").c_str(), 0755);
    const std::string log = tmp_.Join("log");
    // sudo reads mode-sudo-n for -n and mode-sudo otherwise. "run" execs the remaining words;
    // anything else prints sudo's refusal and exits 1. A missing mode file reads as empty, so sudo
    // refuses by default.
    Script("bin/sudo", "printf '%s\\n' \"sudo $*\" >> " + log + "\nif [ \"$1\" = -n ]; then shift; m=$(cat " +
                           tmp_.Join("mode-sudo-n") + " 2>/dev/null); else m=$(cat " + tmp_.Join("mode-sudo") +
                           " 2>/dev/null); fi\n[ \"$m\" = run ] && exec \"$@\"\n"
                           "echo 'sudo: a password is required' >&2\nexit 1\n");
    // pkexec logs and then refuses with status 126 every time.
    Script("bin/pkexec", "printf '%s\\n' \"pkexec $*\" >> " + log + "\nexit 126\n");
    // su runs only in its root form, with -c as first word. eval re-parses the single-quoted line,
    // so any quoting fault would change the words prog prints. Other forms, such as su admin -c
    // ..., fail with status 1.
    Script("bin/su", "printf '%s\\n' \"su $*\" >> " + log + "\n[ \"$(cat " + tmp_.Join("mode-su") +
                         " 2>/dev/null)\" = run ] && [ \"$1\" = -c ] && eval \"$2\" && exit\n"
                         "echo 'su: Authentication failure' >&2\nexit 1\n");
    // osascript logs, then sources the test's shell lines, which decide its output and exit
    // status.
    Script("bin/osascript", "printf '%s\\n' \"osascript $*\" >> " + log + "\n. " + tmp_.Join("osascript-does") + "\n");
    // prog prints a start line like the elevated daemon's, so a rung that runs it writes to out
    // and decides the chain. Its exit status comes from prog-status, defaulting to 0.
    Script("prog", "echo 'vormeld: elevated run started (uid 0)'\nprintf '%s\\n' \"args: $*\"\nexit $(cat " +
                       tmp_.Join("prog-status") + " 2>/dev/null || echo 0)\n");
  }
  void Mode(const std::string& rung, const std::string& mode) { WriteText(tmp_.Join("mode-" + rung), mode); }
  void ProgStatus(int status) { WriteText(tmp_.Join("prog-status"), std::to_string(status)); }
  void OsascriptDoes(const std::string& sh) { WriteText(tmp_.Join("osascript-does"), sh); }
  // A stand-in launchctl answering managername with these shell lines.
  void Launchctl(const std::string& sh) { Script("bin/launchctl", sh); }
  std::string Prog() const { return tmp_.Join("prog"); }
  std::string Log() const {
    std::string t = ReadText(tmp_.Join("log"));
    return t == "<unreadable>" ? "" : t;
  }
  const std::string& progress() const { return progress_text_; }
  // A Writer that appends to a string, used for progress, for out and by the RungsForArgv test.
  static Writer Capture(std::string* into) {
    return [into](std::string_view b) {
      into->append(b);
      return errors::Ok();
    };
  }
  const TempDir& tmp() const { return tmp_; }

 private:
  // Mode 0755 lets the command runner start the script by name.
  void Script(const std::string& rel, const std::string& body) {
    WriteText(tmp_.Join(rel), "#!/bin/sh\n" + body);
    ::chmod(tmp_.Join(rel).c_str(), 0755);
  }
  TempDir tmp_;
  std::string progress_text_;
  osys::Override<std::vector<std::string>> dirs_;
  osys::Override<std::function<uid_t()>> euid_;
  osys::Override<decltype(requireSecureProgram)> secure_;
  osys::Override<decltype(progressWriter)> progress_;
  ScopedEnv ssh1_, ssh2_, ssh3_;
};

TEST(ChainElevateRun, FirstRunsSudoWithoutAPrompt) {
  // With only sudo -n enabled the chain stops at the first rung, and both the log and the output
  // show --elevated-run placed before the original words.
  StandIns s;
  s.Mode("sudo-n", "run");
  std::string out;
  ASSERT_OK(ChainElevateRun(StandIns::Capture(&out), {s.Prog(), "restart"}));
  EXPECT_EQ(s.Log(), "sudo -n " + s.Prog() + " --elevated-run restart\n");
  EXPECT_EQ(out, "vormeld: elevated run started (uid 0)\nargs: --elevated-run restart\n");
  EXPECT_EQ(s.progress(),
            "  trying: sudo -n\n    note: a \"password is required\" line here is routine — it just means this host "
            "needs an interactive rung\n  elevated via sudo -n\n");
}

// Output means the command ran: its failure ends the chain, it never runs twice.
TEST(ChainElevateRun, ARungThatPrintedAndFailedEndsTheChain) {
  StandIns s;
  s.Mode("sudo-n", "run");
  s.Mode("sudo", "run");
  // prog prints and then exits 3, so sudo -n's failure carries status 3. Interactive sudo is
  // enabled too, to show that it was never tried.
  s.ProgStatus(3);
  std::string out;
  auto st = ChainElevateRun(StandIns::Capture(&out), {s.Prog(), "restart"});
  EXPECT_EQ(ErrText(st), "exit status 3");
  EXPECT_EQ(ExitCodeOf(st.error()), 3);
  EXPECT_EQ(s.Log(), "sudo -n " + s.Prog() + " --elevated-run restart\n");
  EXPECT_EQ(s.progress().find("trying: sudo\n"), std::string::npos) << s.progress();
}

TEST(ChainElevateRun, ExhaustionTriesEveryRungOnce) {
  StandIns s;
  // No mode files are written, so sudo and su refuse. The failing prompt makes su <admin> refuse
  // without running su at all.
  osys::Override<decltype(promptAdmin)> prompt(promptAdmin, []() -> errors::Result<std::string> {
    return errors::Fail(errors::New("no terminal to ask which admin should authorize this"));
  });
  std::string out;
  // The apostrophe in "it's" tests quoting: sudo's log line shows the words unquoted via $*, su's
  // shows its single-quoted -c line.
  auto st = ChainElevateRun(StandIns::Capture(&out), {s.Prog(), "policy", "allow-uid", "it's"});
  EXPECT_TRUE(errors::Is(st.error(), ErrNoRung));
  EXPECT_EQ(ErrText(st), "no elevation rung authorized it");
  const std::string words = s.Prog() + " --elevated-run policy allow-uid it's";
  EXPECT_EQ(s.Log(), "sudo -n " + words + "\nsudo " + words + "\nsu -c '" + s.Prog() +
                         "' '--elevated-run' 'policy' 'allow-uid' 'it'\\''s'\n");
  // No rung printed anything, so nothing reached out.
  EXPECT_EQ(out, "");
  for (const char* line :
       {"  sudo -n did not authorize it (exit status 1)\n", "  sudo did not authorize it (exit status 1)\n",
        "  su did not authorize it (exit status 1)\n",
        "  su <admin> did not authorize it (no terminal to ask which admin should authorize this)\n"}) {
    EXPECT_NE(s.progress().find(line), std::string::npos) << line << "\n" << s.progress();
  }
}

TEST(ChainElevateRun, SuAsRootRunsTheQuotedCommandLine) {
  StandIns s;
  s.Mode("su", "run");
  std::string out;
  ASSERT_OK(ChainElevateRun(StandIns::Capture(&out), {s.Prog(), "a b", "it's"}));
  EXPECT_EQ(out, "vormeld: elevated run started (uid 0)\nargs: --elevated-run a b it's\n");
  EXPECT_NE(s.progress().find("  elevated via su\n"), std::string::npos);
}

TEST(ChainElevateRun, AdminPromptAnswers) {
  struct Case {
    const char* name;
    std::string input;
    std::string reason;  // why "su <admin>" did not authorize it; empty: it ran su
  };
  // Each answer goes through the real PromptAdminUser over an in-memory stream, with the terminal
  // check forced to true. The "a name" answer is trimmed to "admin".
  for (const Case& c : std::vector<Case>{
           {"closed input", "", "EOF"},
           {"empty answer", "\n", "no admin username given"},
           {"an option", "--session-command=x\n", "admin username --session-command=x is not an account name"},
           {"a name", " admin \n", ""}}) {
    SCOPED_TRACE(c.name);
    StandIns s;
    osys::Override<std::function<bool()>> tty(cli_help::StdinIsTerminal, [] { return true; });
    std::FILE* err = std::fopen("/dev/null", "w");
    std::string input = c.input;
    std::FILE* in = ::fmemopen(input.data(), input.size(), "r");
    // An empty answer reads /dev/null instead, which is at end of file at once and gives the EOF
    // reason.
    if (input.empty()) in = std::fopen("/dev/null", "r");
    osys::Override<decltype(promptAdmin)> prompt(promptAdmin, [&] { return PromptAdminUser(in, err); });
    std::string out;
    auto st = ChainElevateRun(StandIns::Capture(&out), {s.Prog(), "restart"});
    EXPECT_TRUE(errors::Is(st.error(), ErrNoRung));
    if (c.reason.empty()) {
      EXPECT_NE(s.Log().find("su admin -c sudo '" + s.Prog() + "' '--elevated-run' 'restart'\n"), std::string::npos)
          << s.Log();
    } else {
      EXPECT_NE(s.progress().find("  su <admin> did not authorize it (" + c.reason + ")\n"), std::string::npos)
          << s.progress();
    }
    std::fclose(in);
    std::fclose(err);
  }
}

TEST(ChainElevateRun, RefusesAProgramRootCannotTrust) {
  StandIns s;
  s.Mode("sudo-n", "run");
  osys::Override<decltype(requireSecureProgram)> real(requireSecureProgram, [](std::string_view p) {
    return root_secure::RequireRootSecureExec("the program to run as root", p);
  });
  std::string out;
  auto st = ChainElevateRun(StandIns::Capture(&out), {s.Prog(), "restart"});
  EXPECT_NE(ErrText(st).find("refusing to trust the program to run as root (" + s.Prog() + ")"), std::string::npos)
      << ErrText(st);
  const auto& names = paths::CurrentNames();
  EXPECT_TRUE(ErrText(st).ends_with("\nrun the installed " + names.SystemBin() + "/" + names.Daemon + " instead"))
      << ErrText(st);
  EXPECT_EQ(s.Log(), "");
  EXPECT_EQ(s.progress(), "");
}

TEST(ChainElevateRun, NeverFromRoot) {
  StandIns s;
  s.Mode("sudo-n", "run");
  osys::Override<std::function<uid_t()>> root(osys::Geteuid, [] { return uid_t{0}; });
  std::string out;
  EXPECT_EQ(ErrText(ChainElevateRun(StandIns::Capture(&out), {s.Prog(), "restart"})),
            "already running as root; nothing to elevate");
  EXPECT_EQ(s.Log(), "");
}

TEST(ChainElevateRun, GraphicalDialogOnlyInAnAquaSessionWithoutSSH) {
  struct Case {
    const char* name;
    const char* os;
    const char* manager;  // nullptr: the real probe, through the launchctl stand-in when one is given
    const char* ssh_tty;
    std::string names;
    const char* launchctl = nullptr;
  };
  const std::vector<Case> cases = {
      {"aqua", "darwin", "Aqua", nullptr, "sudo -n,osascript,sudo,su <admin>"},
      {"over ssh", "darwin", "Aqua", "/dev/pts/3", "sudo -n,sudo,su <admin>"},
      {"background session", "darwin", "Background", nullptr, "sudo -n,sudo,su <admin>"},
      {"no launchctl", "darwin", nullptr, nullptr, "sudo -n,sudo,su <admin>"},
      {"launchctl says Aqua", "darwin", nullptr, nullptr, "sudo -n,osascript,sudo,su <admin>",
       "[ \"$*\" = managername ] && echo Aqua"},
      {"launchctl fails", "darwin", nullptr, nullptr, "sudo -n,sudo,su <admin>", "echo Aqua; exit 3"},
      {"linux", "linux", nullptr, nullptr, "sudo -n,sudo,su,su <admin>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns s;
    if (c.launchctl) s.Launchctl(c.launchctl);
    ScopedEnv tty("SSH_TTY", c.ssh_tty);
    std::string os = c.os;
    osys::Override<decltype(osName)> o(osName, [os] { return os; });
    std::optional<osys::Override<decltype(sessionManagerName)>> mgr;
    if (c.manager) {
      std::string m = c.manager;
      mgr.emplace(sessionManagerName, [m] { return m; });
    }
    std::string names;
    osys::Override<decltype(runChain)> chain(
        runChain, [&](const Writer&, const Writer&, const std::vector<Rung>& rungs, const Args&) -> ChainResult {
          for (const Rung& r : rungs) names += (names.empty() ? "" : ",") + r.name;
          return {"sudo -n", {}};
        });
    std::string out;
    ASSERT_OK(ChainElevateRun(StandIns::Capture(&out), {s.Prog()}));
    EXPECT_EQ(names, c.names);
  }
}

TEST(RungsForArgv, FixWithoutYesSkipsRungsWithoutATerminal) {
  auto rungs = ElevationRungs("darwin", true);
  struct Case {
    Args argv;
    std::string names, progress;
  };
  const std::string skip =
      "  skipping: osascript — it gives the elevated command no terminal, and this run still has questions to ask "
      "(no --yes)\n";
  // --fix alone drops osascript and writes one skip line; adding --yes keeps it; "--fix=true" is
  // not the word --fix, so nothing is dropped.
  for (const Case& c : std::vector<Case>{{{"/p", "doctor", "--fix"}, "sudo -n,sudo,su <admin>", skip},
                                         {{"/p", "doctor", "--fix", "--yes"}, "sudo -n,osascript,sudo,su <admin>", ""},
                                         {{"/p", "doctor", "--fix=true"}, "sudo -n,osascript,sudo,su <admin>", ""}}) {
    SCOPED_TRACE(c.argv.back());
    std::string progress, names;
    for (const Rung& r : RungsForArgv(StandIns::Capture(&progress), rungs, c.argv))
      names += (names.empty() ? "" : ",") + r.name;
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(progress, c.progress);
  }
}

TEST(Osascript, TheDialogsAnswerDecidesTheChain) {
  struct Case {
    const char* name;
    std::string does;  // the stand-in's shell lines
    bool goes_on;      // the chain went on to sudo
    std::string err;   // the chain's error when it stopped
  };
  // cancelled ends in a negative number, so the chain goes on. command failed sends its start line
  // to /dev/null, so out stays empty, and the positive "(3)" stops the chain. A declined phrase
  // without a number goes on. "boom" has neither number nor phrase and stops. sleep outlasts the
  // limit, so the chain goes on.
  const std::vector<Case> cases = {
      {"cancelled", "echo '0:12: execution error: User canceled. (-128)' >&2; exit 1", true, ""},
      {"command failed",
       "echo 'vormeld: elevated run started (uid 0)' >/dev/null; echo '0:9: execution error: (3)' >&2; exit 1", false,
       "the elevated child ran: 0:9: execution error: (3)"},
      {"declined without a number", "echo 'User canceled' >&2; exit 1", true, ""},
      {"unknown failure", "echo 'boom' >&2; exit 1", false, "the elevated child ran: boom"},
      {"unanswered", "exec sleep 30", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandIns s;
    s.OsascriptDoes(c.does);
    osys::Override<decltype(osName)> o(osName, [] { return std::string("darwin"); });
    osys::Override<decltype(sessionManagerName)> mgr(sessionManagerName, [] { return std::string("Aqua"); });
    // The 300ms limit keeps the unanswered case short, and the progress line prints it as 300ms.
    osys::Override<std::chrono::nanoseconds> limit(osascriptTimeout, std::chrono::milliseconds(300));
    // The failing admin prompt lets su <admin> refuse after interactive sudo, with nothing to ask.
    osys::Override<decltype(promptAdmin)> prompt(
        promptAdmin, []() -> errors::Result<std::string> { return errors::Fail(errors::New("no admin")); });
    std::string out;
    // The argument holds an apostrophe, double quotes and a backslash, to exercise both quoting
    // layers in the osascript log line.
    auto st = ChainElevateRun(StandIns::Capture(&out), {s.Prog(), "it's \"x\\y\""});
    std::string first_log_line = s.Log().substr(0, s.Log().find('\n'));
    EXPECT_EQ(first_log_line, "sudo -n " + s.Prog() + " --elevated-run it's \"x\\y\"");
    // The C++ literal doubles every backslash of the expected AppleScript text once more.
    EXPECT_NE(s.Log().find("osascript -e do shell script \"'" + s.Prog() +
                           "' '--elevated-run' 'it'\\\\''s \\\"x\\\\y\\\"'\" with administrator privileges\n"),
              std::string::npos)
        << s.Log();
    // The chain went on exactly when an interactive sudo line follows osascript in the log.
    EXPECT_EQ(s.Log().find("\nsudo " + s.Prog()) != std::string::npos, c.goes_on) << s.Log();
    if (!c.goes_on) {
      EXPECT_EQ(ErrText(st), c.err);
    }
    if (std::string(c.name) == "unanswered") {
      EXPECT_NE(s.progress().find("  osascript did not authorize it (the authorization dialog went unanswered for "
                                  "300ms (it may have rendered on the Mac's physical console, not this session))"),
                std::string::npos)
          << s.progress();
    }
  }
}

TEST(Osascript, ClassifiesByTheNumberAtTheVeryEnd) {
  const errors::Error exit1 = ExitError(1);
  struct Case {
    const char* name;
    errors::Error err;
    std::string captured;
    std::string want;  // "" success, "=" the error unchanged, else the text
  };
  // 40000 bytes overflow the 16384-byte buffer. Text keeps "start of text" in the head and "(5)"
  // in the tail, so the number is still found and the first line is still reported.
  std::string huge = "start of text\n" + std::string(40000, 'x') + " (5)";
  // Zero is neither negative nor positive, so in both zero cases the phrase list decides. "(x1)"
  // gives no number, so its phrase decides too.
  const std::vector<Case> cases = {
      {"no error", {}, "anything", ""},
      {"did not start", errors::New("exec: \"osascript\": executable file not found"), "", "="},
      {"refused", exit1, "execution error: not allowed (-60007)", "="},
      {"ran", exit1, "execution error: failed (12)\n", "the elevated child ran: execution error: failed (12)"},
      {"zero, declined phrase", exit1, "The user name or password was incorrect. (0)", "="},
      {"zero, no phrase", exit1, "odd (0)", "the elevated child ran: odd (0)"},
      {"not a number", exit1, "password was incorrect (x1)", "="},
      {"long text", exit1, huge, "the elevated child ran: start of text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CappedBuffer buf(16384);
    // The captured text goes through a CappedBuffer of the same size as in OsascriptAdmin.
    buf.Write(c.captured);
    auto st = ClassifyOsascriptFailure(c.err, buf.Text());
    if (c.want.empty()) {
      EXPECT_OK(st);
    } else if (c.want == "=") {
      ASSERT_FALSE(st);
      // SameAs checks that the classifier returned the very error it was given, not a wrapper.
      EXPECT_TRUE(st.error().SameAs(c.err));
    } else {
      EXPECT_EQ(ErrText(st), c.want);
      EXPECT_TRUE(errors::Is(st.error(), ErrElevatedChildRan));
    }
  }
}

// The words a command sets reach its environment in place of this
// process's, and nothing else of it is lost: env(1)'s own rule.
TEST(RunCommand, SetWordsReplaceTheirNamesInTheEnvironment) {
  // KEPT must pass through untouched and SET must be replaced. ADDED checks that a value may hold
  // its own '='.
  ScopedEnv home("VORMEL_TEST_KEPT", "kept");
  ScopedEnv replaced("VORMEL_TEST_SET", "old");
  std::string out;
  Command c;
  c.program = "env";
  c.set_env = {"VORMEL_TEST_SET=new", "VORMEL_TEST_ADDED=a=b"};
  c.out = [&](std::string_view b) {
    out.append(b);
    return errors::Ok();
  };
  auto st = RunCommand(c);
  ASSERT_TRUE(st) << st.error().Text();
  std::vector<std::string> ours;
  std::size_t at = 0;
  // Only this test's variables are kept, one entry per line, and they are sorted because env's
  // output order is not fixed.
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (line.starts_with("VORMEL_TEST_")) ours.push_back(line);
    at = nl == std::string::npos ? out.size() : nl + 1;
  }
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"VORMEL_TEST_ADDED=a=b", "VORMEL_TEST_KEPT=kept", "VORMEL_TEST_SET=new"}));
}

TEST(CappedBuffer, KeepsHeadAndTail) {
  CappedBuffer small(4);
  small.Write("ab");
  EXPECT_EQ(small.Text(), "ab");
  CappedBuffer b(4);
  // Eight bytes at limit 4: the head holds the first four and the tail the last four. Since more
  // than four bytes came, Text joins them with the marker.
  for (const char* w : {"ab", "cdef", "gh"}) b.Write(w);
  EXPECT_EQ(b.Text(), "abcd\n…\nefgh");
}

TEST(Quoting, ApostrophesQuotesAndBackslashes) {
  Args argv = {"/p", "it's", "a\"b\\c"};
  // Inside single quotes the double quote and backslash stay as they are and only the apostrophe
  // becomes '\''. The osascript line then escapes the backslashes and double quotes for
  // AppleScript.
  EXPECT_EQ(SuArgs("", argv), (Args{"-c", R"('/p' 'it'\''s' 'a"b\c')"}));
  EXPECT_EQ(SuArgs("admin", argv), (Args{"admin", "-c", R"(sudo '/p' 'it'\''s' 'a"b\c')"}));
  EXPECT_EQ(OsascriptCommandLine(argv), R"(do shell script "'/p' 'it'\\''s' 'a\"b\\c'" with administrator privileges)");
}

}  // namespace
}  // namespace vormel::elevate
