/*
 * Checks the advice text byte for byte for each kind of shell. It also checks that no pasteable
 * line is given for folders with quoting or control characters. Other tests cover the small
 * helpers, the parent walk driven by a stub table, and ProcessParent against real processes.
 * kHead, kNow and Twice assemble the pieces of text shared by many expectations. The ForSelf test
 * fixes the shell, the platform word and the environment, so the result does not depend on the
 * machine.
 */
#include "daemon/internal/path_advice/path_advice.h"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/env.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::path_advice {
namespace {

using testsupport::ScopedEnv;

// Expects "vormeld" as the daemon name taken from paths::CurrentNames.
const std::string kHead =
    "vormeld's commands are in /usr/local/vormel/bin. Put it on your PATH if it is not there yet:\n";
const std::string kNow = "\n  Add it to this shell now:\n    export PATH=\"/usr/local/vormel/bin:$PATH\"\n\n";

std::string Twice(const std::string& file) {
  return "  Skip that if the line is already in " + file +
         " — >> appends,\n  so running it a second time writes the entry twice.\n";
}

// The cases cover several paths. zsh uses .zprofile on any platform. bash uses .bash_profile on
// darwin and .profile on linux. dash, sh and an unknown shell, a home holding a quote and an empty
// home all fall back to the generic line. A fish folder with a space is double quoted and, without
// a home, gets no permanent line.
TEST(Advice, PerShell) {
  const std::string generic = "  Make it permanent by adding the line above to your shell's startup file.\n";
  struct Case {
    const char* name;
    const char* folder;
    const char* shell;
    const char* home;
    const char* platform;
    std::string want;
  };
  const Case cases[] = {
      {"zsh", "/usr/local/vormel/bin", "/bin/zsh", "/Users/alice", "darwin",
       kHead + kNow + "  Make it permanent:\n    echo 'export PATH=\"/usr/local/vormel/bin:$PATH\"' >> " +
           "\"/Users/alice/.zprofile\"\n\n" + Twice("/Users/alice/.zprofile")},
      {"fish", "/usr/local/vormel/bin", "/usr/bin/fish", "/Users/alice", "darwin",
       kHead + "\n  Add it to this shell now:\n    set -gx PATH /usr/local/vormel/bin $PATH\n\n" +
           "  Make it permanent:\n    mkdir -p \"/Users/alice/.config/fish\" && echo 'fish_add_path --global " +
           "/usr/local/vormel/bin' >> \"/Users/alice/.config/fish/config.fish\"\n\n" +
           Twice("/Users/alice/.config/fish/config.fish") +
           "\n  fish reads that file when a shell starts, so open a new fish to pick\n"
           "  it up — or, in this one:  source \"/Users/alice/.config/fish/config.fish\"\n"},
      {"bash on darwin", "/usr/local/vormel/bin", "-bash", "/Users/alice", "darwin",
       kHead + kNow + "  Make it permanent:\n    echo 'export PATH=\"/usr/local/vormel/bin:$PATH\"' >> " +
           "\"/Users/alice/.bash_profile\"\n\n" + Twice("/Users/alice/.bash_profile")},
      {"bash on linux", "/usr/local/vormel/bin", "/bin/bash", "/home/alice", "linux",
       kHead + kNow + "  Make it permanent:\n    echo 'export PATH=\"/usr/local/vormel/bin:$PATH\"' >> " +
           "\"/home/alice/.profile\"\n\n" + Twice("/home/alice/.profile")},
      {"dash", "/usr/local/vormel/bin", "/bin/dash", "/home/alice", "linux", kHead + kNow + generic},
      {"sh", "/usr/local/vormel/bin", "sh", "/home/alice", "linux", kHead + kNow + generic},
      {"unknown shell", "/usr/local/vormel/bin", "/opt/nu", "/home/alice", "linux", kHead + kNow + generic},
      {"home with a quote", "/usr/local/vormel/bin", "/bin/zsh", "/home/o'neil", "linux", kHead + kNow + generic},
      {"no home", "/usr/local/vormel/bin", "/bin/zsh", "", "linux", kHead + kNow + generic},
      {"fish folder with a space", "/opt/my tools", "fish", "", "linux",
       "vormeld's commands are in /opt/my tools. Put it on your PATH if it is not there yet:\n"
       "\n  Add it to this shell now:\n    set -gx PATH \"/opt/my tools\" $PATH\n\n" +
           generic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Advice(c.folder, c.shell, c.home, c.platform), c.want);
  }
}

// Each folder holds a character from HasUnsafe or a control byte. None may yield an export or echo
// line, and the raw ESC byte must not reach the output.
TEST(Advice, FolderAShellWouldReadAsCodeIsOnlyNamed) {
  for (const char* f : {"/opt/$(touch x)/bin", "/opt/a`b`", "/opt/x\"y", "/opt/back\\slash", "/opt/it's",
                        "/opt/line\nbreak", "/opt/esc\x1b[2J"}) {
    SCOPED_TRACE(f);
    const std::string a = Advice(f, "/bin/zsh", "/home/alice", "linux");
    EXPECT_EQ(a.find("export"), std::string::npos) << a;
    EXPECT_EQ(a.find("echo"), std::string::npos) << a;
    EXPECT_EQ(a.find('\x1b'), std::string::npos) << a;
    EXPECT_NE(a.find("add it to your PATH by hand"), std::string::npos) << a;
  }
}

TEST(Advice, Helpers) {
  EXPECT_TRUE(DirOnPath("/usr/local/vormel/bin", "/usr/bin:/usr/local/vormel/bin/:/bin"));
  EXPECT_TRUE(DirOnPath("/usr/local//vormel/bin/", "/usr/local/vormel/bin"));
  EXPECT_FALSE(DirOnPath("/usr/local/vormel", "/usr/local/vormel/bin"));
  EXPECT_FALSE(DirOnPath("", ":/bin"));
  EXPECT_FALSE(DirOnPath(".", "::"));  // empty elements are not the working folder here
  EXPECT_EQ(FishWord("/opt/a-b_c.d+e,f:g%h=i"), "/opt/a-b_c.d+e,f:g%h=i");
  EXPECT_EQ(FishWord("/opt/a b"), "\"/opt/a b\"");
  EXPECT_EQ(IndentBlock("one\n\ntwo\n\n"), "  one\n\n  two\n\n");
  // The base name is taken first, then its leading '-' is removed.
  EXPECT_EQ(AdviceProfile("/usr/bin/-zsh").name, "zsh");
  EXPECT_EQ(AdviceProfile("/usr/bin/tcsh").startup, 0);
}

TEST(ParentShell, WalksUpToTheFirstShellWithAStartupFile) {
  // From 100 the walk passes sudo and "-dash", which has no startup kind, and stops at fish. From
  // 50 it reaches 40, whose lookup fails. 30 is its own parent, so only the step limit ends that
  // walk.
  const std::map<pid_t, Parent> table = {
      {100, {90, "sudo", true}}, {90, {80, "-dash", true}}, {80, {70, "/usr/bin/fish", true}}, {70, {1, "zsh", true}},
      {50, {40, "tmux", true}},  {40, {0, "", false}},      {30, {30, "loop", true}},
  };
  auto lookup = [&](pid_t pid) {
    auto it = table.find(pid);
    return it == table.end() ? Parent{} : it->second;
  };
  EXPECT_EQ(ParentShell(100, lookup), "fish");
  EXPECT_EQ(ParentShell(70, lookup), "zsh");
  EXPECT_EQ(ParentShell(50, lookup), "");  // the lookup failed
  EXPECT_EQ(ParentShell(30, lookup), "");  // 8 steps at most
  // Pid 1 never enters the loop.
  EXPECT_EQ(ParentShell(1, lookup), "");
}

TEST(ProcessParent, ReadsThisProcess) {
  const Parent p = ProcessParent(::getpid());
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.ppid, ::getppid());
  EXPECT_FALSE(p.command.empty());
  // A pid this large is expected to have no process, so the lookup fails.
  EXPECT_FALSE(ProcessParent(0x7ffffff0).ok);
}

// A command name may hold blanks and parentheses; the parent is still the one
// after the name, not a word inside it.
TEST(ProcessParent, ANameWithParenthesesAndBlanks) {
  testsupport::TempDir dir;
  const std::string prog = dir.path() + "/a) 7 (b";
  // Copies sleep to a name holding ") 7 (", so a parser that split at the first ')' would read 7
  // as the parent.
  std::filesystem::copy_file("/bin/sleep", prog);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(prog.c_str(), prog.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Parent p;
  // The name changes at exec; wait for it within a bounded number of looks.
  for (int i = 0; i < 2000 && p.command != "a) 7 (b"; i++) {
    p = ProcessParent(child);
    if (p.command != "a) 7 (b") ::usleep(1000);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(p.ok);
  EXPECT_EQ(p.command, "a) 7 (b");
  // The forked child's parent is this test process.
  EXPECT_EQ(p.ppid, ::getpid());
}

// The first call does produce advice for a folder missing from PATH. The later calls cover the
// silent cases.
TEST(ForSelf, SilentWhenNotNeeded) {
  osys::Override shell(operator_shell, [] { return std::string("/bin/zsh"); });
  osys::Override os(os_word, [] { return std::string_view("linux"); });
  ScopedEnv path("PATH", "/usr/bin:/bin");
  ScopedEnv home("HOME", "/home/alice");
  ScopedEnv sudo("SUDO_USER", nullptr);
  ScopedEnv doas("DOAS_USER", nullptr);
  EXPECT_EQ(ForSelf("/usr/local/vormel/bin/vormeld"),
            kHead + kNow + "  Make it permanent:\n    echo 'export PATH=\"/usr/local/vormel/bin:$PATH\"' >> " +
                "\"/home/alice/.zprofile\"\n\n" + Twice("/home/alice/.zprofile"));
  // /usr/bin is already on PATH.
  EXPECT_EQ(ForSelf("/usr/bin/vormeld"), "");
  // A bare name has folder ".".
  EXPECT_EQ(ForSelf("vormeld"), "");
  {
    ScopedEnv s("SUDO_USER", "alice");
    EXPECT_EQ(ForSelf("/usr/local/vormel/bin/vormeld"), "");
  }
  {
    // An empty SUDO_USER does not count, but DOAS_USER alone still silences the advice.
    ScopedEnv s("SUDO_USER", "");
    ScopedEnv d("DOAS_USER", "alice");
    EXPECT_EQ(ForSelf("/usr/local/vormel/bin/vormeld"), "");
  }
}

}  // namespace
}  // namespace vormel::path_advice
