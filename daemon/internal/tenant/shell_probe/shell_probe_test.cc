#include "daemon/internal/tenant/shell_probe/shell_probe.h"
#include "core/testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vormel::tenant::shell_probe {
namespace {

namespace fs = std::filesystem;

std::string runText(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The version the installed program prints, read the way a user would.
std::string installedVersion(const std::string& cmd, const std::string& banner) {
  std::string first = runText(cmd + " --version 2>&1");
  first = first.substr(0, first.find('\n'));
  if (!first.starts_with(banner)) return "";
  std::string rest = first.substr(banner.size());
  size_t end = rest.find_first_not_of("0123456789.");
  return rest.substr(0, end);
}

// An executable script in the test's scratch folder.
class TempDir : public testsupport::TempDir {
 public:
  std::string Script(const std::string& name, const std::string& body) const {
    std::string p = Join(name);
    std::ofstream(p) << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
};

// Alive and not a zombie.
bool running(pid_t pid) {
  std::string stat = testsupport::ReadText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(ShellProbeTest, RealShells) {
  std::string bash = installedVersion("/bin/bash", "GNU bash, version ");
  ASSERT_FALSE(bash.empty());
  EXPECT_EQ(Identify("/bin/bash", false), (shell::Identity{"shell", "bash", bash, "/bin/bash"}));

  // Debian's /bin/sh is dash, which has no --version: known by its name only.
  EXPECT_EQ(Identify("/bin/sh", true), (shell::Identity{"shell", "sh", "", "/bin/sh"}));
  EXPECT_EQ(Identify("/usr/bin/dash", true), (shell::Identity{"shell", "dash", "", "/usr/bin/dash"}));

  if (fs::exists("/usr/bin/zsh")) {
    auto [v, ok] = shell::ParseVersion(installedVersion("/usr/bin/zsh", "zsh "));
    ASSERT_TRUE(ok);
    EXPECT_EQ(Identify("/usr/bin/zsh", false), (shell::Identity{"shell", "zsh", v.String(), "/usr/bin/zsh"}));
  }
  if (fs::exists("/usr/bin/fish")) {
    auto [v, ok] = shell::ParseVersion(installedVersion("/usr/bin/fish", "fish, version "));
    ASSERT_TRUE(ok);
    auto id = Identify("/usr/bin/fish", false);
    EXPECT_EQ(id, (shell::Identity{"shell", "fish", v.String(), "/usr/bin/fish"}));
    EXPECT_FALSE(shell::Lookup(id).POSIX);
  }
  // A listed multiplexer stays a program.
  if (fs::exists("/usr/bin/tmux")) {
    EXPECT_EQ(Identify("/usr/bin/tmux", true).Kind, "program");
  }
}

TEST(ShellProbeTest, EnvironmentDirectoryAndInput) {
  TempDir dir;
  std::string outFile = dir.path() + "/out";
  std::string p = dir.Script("envrec", "#!/bin/sh\n{ cat; pwd; env | sort; echo \"$@\"; } > " + outFile + "\n");
  setenv("SHELL_PROBE_SECRET", "1", 1);
  EXPECT_EQ(Identify(p, false), (shell::Identity{"program", "envrec", "", p}));
  unsetenv("SHELL_PROBE_SECRET");
  std::string rec = testsupport::ReadText(outFile);
  // No input, working directory /, only LC_ALL=C (sh adds PWD and the like).
  EXPECT_TRUE(rec.starts_with("/\n")) << rec;
  EXPECT_NE(rec.find("LC_ALL=C\n"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("SHELL_PROBE_SECRET"), std::string::npos) << rec;
  EXPECT_NE(rec.find("--version\n"), std::string::npos) << rec;
}

TEST(ShellProbeTest, OutputIsCutAndStreamsMerge) {
  TempDir dir;
  std::string p = dir.Script("chatty",
                             "#!/bin/sh\n"
                             "echo 'zsh 5.9 (x86_64)' >&2\n"
                             "head -c 100000 /dev/zero\n");
  EXPECT_EQ(Identify(p, false), (shell::Identity{"shell", "zsh", "5.9.0", p}));
}

TEST(ShellProbeTest, HungVersionKilledWithGroup) {
  TempDir dir;
  std::string pidFile = dir.path() + "/pids";
  std::string p = dir.Script("-hang",
                             "#!/bin/sh\n"
                             "sleep 60 &\n"
                             "echo $$ $! > " +
                                 pidFile +
                                 "\n"
                                 "sleep 60\n");
  auto id = Identify(p, false);
  EXPECT_EQ(id, (shell::Identity{"program", "hang", "", p}));
  pid_t script = 0, child = 0;
  std::istringstream(testsupport::ReadText(pidFile)) >> script >> child;
  ASSERT_GT(script, 0);
  ASSERT_GT(child, 0);
  EXPECT_FALSE(running(script));
  // The background sleep shared the process group and died with it; give the
  // kernel a moment to finish the kill (the test's time-out bounds the wait).
  while (running(child)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(running(child));
}

TEST(ShellProbeTest, DescendantHoldingOutputIsNotWaitedFor) {
  TempDir dir;
  std::string pidFile = dir.path() + "/pid";
  // The script exits at once, leaving a child with its output open.
  std::string p = dir.Script("leaver",
                             "#!/bin/sh\n"
                             "echo 'fish, version 4.1.2'\n"
                             "sleep 600 &\n"
                             "echo $! > " +
                                 pidFile + "\n");
  EXPECT_EQ(Identify(p, false), (shell::Identity{"shell", "fish", "4.1.2", p}));
  pid_t child = 0;
  std::istringstream(testsupport::ReadText(pidFile)) >> child;
  ASSERT_GT(child, 0);
  // Had the probe waited for the output to close, or until its run limit
  // killed the group, the child would be gone by now.
  EXPECT_TRUE(running(child));
  ::kill(child, SIGKILL);
}

TEST(ShellProbeTest, UnrunnableIdentifiedByName) {
  TempDir dir;
  std::string p = dir.path() + "/bash";
  std::ofstream(p) << "not a program";
  ::chmod(p.c_str(), 0644);
  EXPECT_EQ(Identify(p, false), (shell::Identity{"shell", "bash", "", p}));
  EXPECT_EQ(Identify(dir.path() + "/missing", false),
            (shell::Identity{"program", "missing", "", dir.path() + "/missing"}));
  EXPECT_EQ(Identify(dir.path() + "/", true), shell::Identity{});
  EXPECT_EQ(Identify("", true), shell::Identity{});
}

TEST(ShellProbeTest, CacheFollowsFileVersion) {
  TempDir dir;
  std::string count = dir.path() + "/count";
  std::string body = "#!/bin/sh\necho run >> " + count + "\necho 'GNU bash, version 5.0.1'\n";
  std::string p = dir.Script("counted", body);
  EXPECT_EQ(Identify(p, false).Version, "5.0.1");
  EXPECT_EQ(Identify(p, false).Version, "5.0.1");
  EXPECT_EQ(testsupport::ReadText(count), "run\n");
  // A new size makes a new key: probed again.
  dir.Script("counted", body + "echo\n");
  EXPECT_EQ(Identify(p, false).Version, "5.0.1");
  EXPECT_EQ(testsupport::ReadText(count), "run\nrun\n");
}

}  // namespace
}  // namespace vormel::tenant::shell_probe
