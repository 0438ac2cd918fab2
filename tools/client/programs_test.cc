// The programs' command lines as an operator meets them.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"

namespace vormel::client {
namespace {

struct Ran {
  int status = -1;
  std::string out, err;
};

Ran RunProgram(const std::vector<std::string>& argv) {
  testsupport::TempDir dir;
  std::string out = dir.Join("out"), err = dir.Join("err");
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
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
    std::vector<std::string> argv = {VORMELD_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProgram(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.in_out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
  }
}

TEST(Programs, ClientUsage) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"attach"}, std::vector<std::string>{"list", "extra"},
        std::vector<std::string>{"attach", "sid", "--from-offset", "-1"}}) {
    std::vector<std::string> argv = {VORMEL_TRY_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = RunProgram(argv);
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("usage: vormel-try"), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace vormel::client
