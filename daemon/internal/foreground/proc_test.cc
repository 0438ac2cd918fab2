// Reading real processes through /proc and a real terminal.
#include "daemon/internal/foreground/proc.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/pty_shell.h"

namespace vormel::foreground {
namespace {

using testsupport::PtyShell;
using testsupport::TempDir;

TEST(Proc, ArgvFromCmdline) {
  struct Case {
    std::string name;
    std::string data;
    std::optional<std::vector<std::string>> want;
  };
  std::string full(kMaxArgvBytes - 1, 'a');
  std::vector<Case> cases = {
      {"one", std::string("sleep\0", 6), std::vector<std::string>{"sleep"}},
      {"several with an empty one", std::string("a\0\0b\0", 5), std::vector<std::string>{"a", "", "b"}},
      {"empty: no arguments", "", std::nullopt},
      {"last string unterminated", std::string("a\0b", 3), std::nullopt},
      {"exactly at the cap", full + '\0', std::vector<std::string>{full}},
      {"one byte over the cap", full + "a" + '\0', std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ArgvFromCmdline(c.data), c.want);
  }
}

TEST(Proc, StartFromStat) {
  struct Case {
    std::string name;
    std::string stat;
    int pid;
    std::optional<std::int64_t> want;
  };
  // Fields after ")": state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime cutime cstime priority nice threads
  // itrealvalue starttime ...
  const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 20 0 1 0 250 1000 0\n";
  std::vector<Case> cases = {
      {"plain", "42 (sleep)" + tail, 42, 1'000'000'000 + 2'500'000},
      {"name with spaces and parentheses", "42 (a) (b c)" + tail, 42, 1'000'000'000 + 2'500'000},
      {"another pid", "43 (sleep)" + tail, 42, std::nullopt},
      {"cut short", "42 (sleep) S 1 2 3", 42, std::nullopt},
      {"no name", "42 sleep" + tail, 42, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StartFromStat(c.stat, c.pid, 1'000'000'000, 100), c.want);
  }
}

// A shell that waits; the words after the script are its own arguments.
pid_t Start(const std::string& dir, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"sh", "-c", "sleep 100; :"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  osys::ProcAttr attr{.path = "/bin/sh", .argv = std::move(argv), .dir = dir, .files = {-1, -1, -1}};
  auto pid = osys::StartProcess(attr);
  EXPECT_TRUE(pid) << pid.error().Text();
  return pid ? *pid : -1;
}

void Reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(Proc, ReadsARealProcess) {
  TempDir d;
  pid_t pid = Start(d.path(), {"name", "two words"});
  ASSERT_GT(pid, 0);
  Process a = ReadProcess(pid);
  Process b = ReadProcess(pid);
  std::string exe = CommandPathForPID(pid);
  Reap(pid);
  EXPECT_EQ(a.PID, pid);
  EXPECT_EQ(a.Argv, (std::vector<std::string>{"sh", "-c", "sleep 100; :", "name", "two words"}));
  char real[PATH_MAX];
  ASSERT_NE(::realpath(d.path().c_str(), real), nullptr);
  EXPECT_EQ(a.Dir, real);
  EXPECT_GT(a.Start, 0);
  // The same process reads the same start every time.
  EXPECT_EQ(a, b);
  char sh[PATH_MAX];
  ASSERT_NE(::realpath("/bin/sh", sh), nullptr);
  EXPECT_EQ(exe, sh);
  // A process that is gone reads as the zero record.
  EXPECT_EQ(ReadProcess(pid), Process{});
  EXPECT_EQ(ReadProcess(0), Process{});
}

TEST(Proc, OverlongArgumentListIsAbsentNotCut) {
  TempDir d;
  pid_t pid = Start(d.path(), {"name", std::string(kMaxArgvBytes, 'x')});
  ASSERT_GT(pid, 0);
  Process p = ReadProcess(pid);
  Reap(pid);
  EXPECT_EQ(p.PID, pid);
  EXPECT_GT(p.Start, 0);
  EXPECT_TRUE(p.Argv.empty());
  // Without an argument list the folder is not read either.
  EXPECT_TRUE(p.Dir.empty());
}

TEST(Proc, ForegroundOfARealTerminal) {
  TempDir d;
  PtyShell sh(d.path());
  ASSERT_GT(sh.pid(), 0);
  ASSERT_TRUE(sh.WaitFor([&] { return ForegroundGroup(sh.master()) == sh.pid(); }));
  char real[PATH_MAX];
  ASSERT_NE(::realpath("/bin/sh", real), nullptr);
  EXPECT_EQ(ForegroundCommand(sh.master()), real);

  sh.Type("sleep 100\n");
  // The shell's child shows its new program a moment before the kernel has
  // laid out that program's arguments: wait for both.
  ASSERT_TRUE(sh.WaitFor([&] {
    return ForegroundCommand(sh.master()) == "/usr/bin/sleep" &&
           !ReadProcess(ForegroundGroup(sh.master())).Argv.empty();
  }));
  int g = ForegroundGroup(sh.master());
  EXPECT_NE(g, sh.pid());
  EXPECT_EQ(ReadProcess(g).Argv, (std::vector<std::string>{"sleep", "100"}));

  // Back at the prompt once the program ends.
  sh.Type("\x03");
  ASSERT_TRUE(sh.WaitFor([&] { return ForegroundGroup(sh.master()) == sh.pid(); }));
  EXPECT_EQ(ForegroundGroup(-1), 0);
}

}  // namespace
}  // namespace vormel::foreground
