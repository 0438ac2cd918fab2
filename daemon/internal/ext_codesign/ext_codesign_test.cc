/*
 * Tests Argv, Checker::Check, FirstLine and ExecRunner. A runner that only counts its calls shows
 * that bad input and non-darwin hosts are refused before anything runs. The FakeCodesign fixture
 * writes shell scripts and runs them for real through ExecRunner in place of codesign's path. That
 * covers tool output, exit codes, signals, time limits and cancellation. Gone polls /proc to
 * confirm that a process started by a killed run did not survive it.
 */
#include "daemon/internal/ext_codesign/ext_codesign.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/extension/verify.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::ext_codesign {
namespace {

using namespace std::chrono_literals;

// Ten characters of A-Z and 0-9, the one team shape Argv accepts; the bad cases below each differ
// from it by length or case.
constexpr const char* kTeam = "ABCDE12345";

// Each bad team or path must get the same refusal text from Argv and from Check, and the counting
// runner must stay at zero runs, so the refusal comes before any process starts.
TEST(Argv, RefusedBeforeAnythingRuns) {
  struct Case {
    std::string team, path;
  };
  const std::vector<Case> cases = {
      {"ABCDE1234", "/x/bin/tool"},    // nine characters
      {"abcde12345", "/x/bin/tool"},   // lower case
      {kTeam, "bin/tool"},             // relative
      {kTeam, ""},                     // empty
      {"ABCDE12345X", "/x/bin/tool"},  // eleven
  };
  int runs = 0;
  // goos is "darwin" so the platform test passes and only the argument check can refuse; the
  // runner counts its calls and answers success.
  Checker c{"darwin", [&](const context::Context&, const std::vector<std::string>&) {
              runs++;
              return std::pair<std::string, errors::Error>{};
            }};
  for (const auto& k : cases) {
    auto a = Argv(k.team, k.path);
    ASSERT_FALSE(a) << k.team << " " << k.path;
    // The refusal is ErrRefused's text, then the path, then the quoted team; for the empty path it
    // reads "ext_codesign: refused: : the team ...".
    const std::string want = "ext_codesign: refused: " + k.path + ": the team \"" + k.team +
                             "\" or the path is not one codesign may be asked about";
    EXPECT_EQ(a.error().Text(), want);
    auto s = c.Check(context::Background(), k.path, k.team);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), want);
    EXPECT_TRUE(errors::Is(s.error(), ErrRefused));
  }
  EXPECT_EQ(runs, 0);
  auto ok = Argv(kTeam, "/x/bin/tool");
  ASSERT_TRUE(ok);
  // A good pair must give exactly extension::CodesignArgv's list, whose first word is the absolute
  // codesign path.
  EXPECT_EQ(*ok, extension::CodesignArgv(kTeam, "/x/bin/tool"));
  EXPECT_EQ(ok->front(), "/usr/bin/codesign");
}

// With goos "linux", even a good team and path are refused with the macOS text, and the runner is
// never called.
TEST(Check, OffMacOSEveryFileIsRefusedUnrun) {
  int runs = 0;
  Checker c{"linux", [&](const context::Context&, const std::vector<std::string>&) {
              runs++;
              return std::pair<std::string, errors::Error>{};
            }};
  auto s = c.Check(context::Background(), "/x/bin/tool", kTeam);
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().Text(),
      "ext_codesign: refused: /x/bin/tool: a Mach-O runs only on macOS, and its signature cannot be checked here");
  EXPECT_TRUE(errors::Is(s.error(), ErrRefused));
  EXPECT_EQ(runs, 0);
}

// Host takes goos from paths::OSWord and leaves timeout at zero, so Check uses its 30 s default;
// on darwin the test stops because the real tool would run.
TEST(Check, TheHostCheckerFollowsTheHostsSystem) {
  const Checker c = Host();
  EXPECT_EQ(c.goos, paths::OSWord());
  EXPECT_EQ(c.timeout.count(), 0);
  if (paths::OSWord() == "darwin") GTEST_SKIP() << "the refusal below is the one of other systems";
  auto s = c.Check(context::Background(), "/x/bin/tool", kTeam);
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().Text(),
      "ext_codesign: refused: /x/bin/tool: a Mach-O runs only on macOS, and its signature cannot be checked here");
}

TEST(FirstLine, TrimmedFirstLineOrTheError) {
  // The blank first line is trimmed away and "more" is dropped; whitespace-only output and empty
  // output both fall back to the error's text.
  EXPECT_EQ(FirstLine("  \n /x: invalid signature\nmore \n", errors::New("exit status 1")), "/x: invalid signature");
  EXPECT_EQ(FirstLine(" \n\t\n", errors::New("exit status 3")), "exit status 3");
  EXPECT_EQ(FirstLine("", errors::New("exit status 3")), "exit status 3");
}

// Fake codesign runs: scripts standing in for the tool, run for real
// through ExecRunner in place of its first word.
class FakeCodesign : public ::testing::Test {
 protected:
  // Writes a /bin/sh script into the temp folder, makes it executable (0755) and returns its path.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string p = tmp_.Join(name);
    testsupport::WriteText(p, "#!/bin/sh\n" + body);
    EXPECT_EQ(::chmod(p.c_str(), 0755), 0);
    return p;
  }
  // The runner copies argv and replaces only argv[0], so the script gets codesign's real
  // arguments; a limit of 0 means Check's default.
  Checker For(const std::string& script, std::chrono::nanoseconds limit = 0ns) {
    return Checker{"darwin",
                   [script](const context::Context& ctx, const std::vector<std::string>& argv) {
                     std::vector<std::string> a = argv;
                     a[0] = script;
                     return ExecRunner(ctx, a);
                   },
                   limit};
  }
  testsupport::TempDir tmp_;
};

// "ok" writes each argument to args and prints noise on stdout, which must not spoil success.
// "stderr" shows that only stderr's first line is kept. "silent" has empty stderr, so the text
// falls back to "exit status 3". "signal" kills its own shell and reports "signal: terminated".
TEST_F(FakeCodesign, AnswersOfTheTool) {
  const std::string args = tmp_.Join("args");
  struct Case {
    std::string name, body, want;  // want "" is success
  };
  const std::vector<Case> cases = {
      {"ok", "for a in \"$@\"; do echo \"$a\"; done > " + args + "\necho noise\nexit 0\n", ""},
      {"stderr", "echo '/x/bin/tool: a sealed resource is missing or invalid' >&2\necho 'second' >&2\nexit 1\n",
       "ext_codesign: refused: /x/bin/tool: codesign: /x/bin/tool: a sealed resource is missing or invalid"},
      {"silent", "echo 'only stdout'\nexit 3\n", "ext_codesign: refused: /x/bin/tool: codesign: exit status 3"},
      {"signal", "kill -TERM $$\n", "ext_codesign: refused: /x/bin/tool: codesign: signal: terminated"},
  };
  for (const auto& c : cases) {
    auto s = For(Script(c.name, c.body)).Check(context::Background(), "/x/bin/tool", kTeam);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Text(), c.want) << c.name;
      EXPECT_TRUE(errors::Is(s.error(), ErrRefused));
    }
  }
  // The tool was asked exactly the argument list, words past the program.
  std::vector<std::string> got;
  // Only the "ok" case wrote args, one argument per line; it must equal CodesignArgv without its
  // program word.
  std::ifstream in(args);
  for (std::string line; std::getline(in, line);) got.push_back(line);
  auto want = extension::CodesignArgv(kTeam, "/x/bin/tool");
  EXPECT_EQ(got, std::vector<std::string>(want.begin() + 1, want.end()));
}

// Polls up to 500 times, 10 ms apart (about 5 s). The process counts as gone when its stat file
// can't be read, or when the state letter after the last ')' is 'Z'. rfind is used because the
// command name in parentheses may itself contain ')'.
bool Gone(pid_t pid) {
  // Bounded: the killed process is reaped by whoever adopted it.
  for (int i = 0; i < 500; i++) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(stat, s)) return true;
    const auto close = s.rfind(')');
    if (close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z') return true;
    ::usleep(10000);
  }
  return false;
}

// The script backgrounds a sleep, records its pid and waits. The 300 ms limit must fail the check
// with the limit named, and because the whole process group is killed, the sleep must be gone too.
TEST_F(FakeCodesign, ARunPastTheLimitIsKilledWithWhatItStarted) {
  const std::string pidfile = tmp_.Join("pid");
  const std::string script = Script("slow", "sleep 300 &\necho $! > " + pidfile + "\nwait\n");
  auto s = For(script, 300ms).Check(context::Background(), "/x/bin/tool", kTeam);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "ext_codesign: refused: /x/bin/tool: codesign did not answer within 300ms");
  EXPECT_TRUE(errors::Is(s.error(), ErrRefused));
  std::ifstream in(pidfile);
  pid_t child = 0;
  ASSERT_TRUE(in >> child);
  EXPECT_TRUE(Gone(child)) << "the sleep the run started survived";

  // A run that closes its standard error and keeps going is bounded too.
  const std::string quiet = Script("quiet", "exec 2>&-\nsleep 300\n");
  // Closing stderr does not end the run; the limit still does.
  auto q = For(quiet, 300ms).Check(context::Background(), "/x/bin/tool", kTeam);
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().Text(), "ext_codesign: refused: /x/bin/tool: codesign did not answer within 300ms");

  // The caller's context ending stops it the same way; the default limit
  // is named.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // Cancelled before Check starts. The default limit is in force, so the text names 30s even
  // though cancellation stopped the run.
  cancel();
  auto c = For(script).Check(ctx, "/x/bin/tool", kTeam);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "ext_codesign: refused: /x/bin/tool: codesign did not answer within 30s");
}

TEST(ExecRunner, AProgramThatCannotStart) {
  // The program cannot start, so the error names fork/exec and the errno text.
  auto [out, err] = ExecRunner(context::Background(), {"/nonexistent/codesign", "--verify"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "fork/exec /nonexistent/codesign: no such file or directory");
}

}  // namespace
}  // namespace vormel::ext_codesign
