// The programs' command lines as an operator meets them.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"

namespace vormel::client {
namespace {

// status stays -1 when the program did not exit normally, for example when a signal killed it.
struct Ran {
  int status = -1;
  std::string out, err;
};

// stdout and stderr go to files in a temporary directory that exists until this returns, after
// both have been read back. argv[0] is the path handed to execv, so it must name the program file
// itself.
Ran RunProgram(const std::vector<std::string>& argv) {
  testsupport::TempDir dir;
  std::string out = dir.Join("out"), err = dir.Join("err");
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    // The child exits 126 when it cannot redirect its output and 127 when execv fails, so either
    // shows up as a status mismatch.
    if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
    ::execv(a[0], a.data());
    ::_exit(127);
  }
  Ran r;
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = testsupport::ReadText(out);
  r.err = testsupport::ReadText(err);
  return r;
}

TEST(Programs, ServeHelpAndUsageErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string in_out, in_err;
  } cases[] = {
      {"help", {"serve", "--help"}, 0, "--data-dir dir", ""},
      {"positional argument", {"serve", "--data-dir", "/tmp/x", "extra"}, 64, "", "unexpected argument: extra"},
      {"unknown flag", {"serve", "--bogus"}, 64, "", "flag provided but not defined: --bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs the daemon binary with its own arguments and nothing else in common.
    std::vector<std::string> argv = {VORMELD_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    // An empty expectation always matches, because find("") returns 0.
    EXPECT_NE(r.out.find(c.in_out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
  }
}

TEST(Programs, ClientUsage) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // It must equal stderr's first line exactly, including the "vormel-try: " prefix.
    std::string what;  // the line that says what was wrong
  } cases[] = {
      {"nothing", {}, "vormel-try: no command given: list, new or attach"},
      {"attach without a session", {"attach"}, "vormel-try: attach needs the session id (see vormel-try list)"},
      {"extra argument", {"list", "extra"}, "vormel-try: unexpected argument \"extra\" after list"},
      {"negative offset",
       {"attach", "sid", "--from-offset", "-1"},
       "vormel-try: --from-offset wants a byte offset of 0 or more, not \"-1\""},
      {"offset not a number",
       {"attach", "sid", "--from-offset", "12k"},
       "vormel-try: --from-offset wants a byte offset of 0 or more, not \"12k\""},
      {"value missing", {"attach", "sid", "--from-offset"}, "vormel-try: --from-offset needs a value"},
      {"unknown option", {"list", "--bogus"}, "vormel-try: unknown option --bogus"},
      {"unknown command", {"lsit"}, "vormel-try: unknown command \"lsit\": list, new or attach"},
      {"offset without attach", {"list", "--from-offset", "5"}, "vormel-try: --from-offset goes with attach"},
      {"bad size", {"attach", "sid", "--size", "80"}, "vormel-try: --size wants COLSxROWS such as 80x24, not \"80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {VORMEL_TRY_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(argv);
    // Every case must end in the usage status and be followed by the usage text.
    EXPECT_EQ(r.status, 64);
    // With no newline in stderr, the whole of it is compared.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.what) << r.err;
    EXPECT_NE(r.err.find("usage: vormel-try"), std::string::npos) << r.err;
  }
  // The help says how an offset replays, and that none starts at the very
  // first byte.
  auto help = RunProgram({VORMEL_TRY_PATH, "--help"});
  EXPECT_EQ(help.status, 0);
  // The phrase includes the newline, so both the wording and its line break are checked.
  EXPECT_NE(help.out.find("no replay starts at the\nsession's very first byte"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace vormel::client
