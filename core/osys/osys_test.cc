/*
 * Exercises the osys hooks against the real system: Override restoring a hook when its scope ends,
 * account lookups and their error texts, StartProcess with environment, directory, descriptor
 * placement, sessions, controlling terminals, credentials and signal dispositions, then Kill and
 * DialUnix. Most process tests run /bin/sh through RunShell, which gives the child a pipe as
 * stdout, reads it to end-of-file and reaps the child with ExitStatus. The shell scripts inspect
 * the child's own /proc entries (stat, status, fd) and print what they find. Tests that change
 * process-wide signal dispositions or the environment put them back before their expectations.
 * Several tests call waitpid(-1, WNOHANG) and expect -1 to show that no child is left to reap.
 */
#include "core/osys/osys.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/pty_pair.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::osys {
namespace {

using namespace std::chrono_literals;

// Blocks until pid ends and returns the raw wait status for WIFEXITED or WIFSIGNALED. If waitpid
// returns anything but pid, that is recorded as a failure and st stays 0.
int ExitStatus(pid_t pid) {
  int st = 0;
  EXPECT_EQ(::waitpid(pid, &st, 0), pid);
  return st;
}

// Runs /bin/sh -c script with stdout captured; returns its output.
std::string RunShell(const std::string& script, ProcAttr attr = {}) {
  // The pipe is close-on-exec, so only the copy that StartProcess places as descriptor 1 reaches
  // the child.
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  attr.path = "/bin/sh";
  attr.argv = {"sh", "-c", script};
  // The child shares our stdin and stderr; only its stdout goes to the pipe's write end.
  attr.files = {0, p[1], 2};
  // p[1] is closed right after the start, whether or not it worked. Otherwise this process would
  // keep a write end open and ReadFd would never see end-of-file.
  auto pid = StartProcess(attr);
  ::close(p[1]);
  if (!pid) {
    ::close(p[0]);
    ADD_FAILURE() << pid.error().Text();
    return "";
  }
  // Reads to end-of-file before waiting, so a child that writes more than the pipe holds cannot
  // block while we wait for it.
  std::string out = testsupport::ReadFd(p[0]);
  ::close(p[0]);
  int st = ExitStatus(*pid);
  // A script that fails is reported with its text, but its output is still returned.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << script;
  return out;
}

// The two Overrides are destroyed in reverse order, and each puts back its own slot. Afterwards
// the real clock is far past 1000s since the epoch, so the check below tells the stub apart from
// real time.
TEST(Hooks, OverrideRestores) {
  uid_t real = Geteuid();
  {
    Override euid(Geteuid, [] { return uid_t{4242}; });
    Override now(Now, [] { return std::chrono::system_clock::time_point(1000s); });
    EXPECT_EQ(Geteuid(), 4242u);
    EXPECT_EQ(Now().time_since_epoch(), 1000s);
  }
  EXPECT_EQ(Geteuid(), real);
  EXPECT_GT(Now().time_since_epoch(), 1000s);
  EXPECT_EQ(Getpid(), ::getpid());
}

// Relies on the host having a root account with uid and gid 0 and home /root. GroupIds lists the
// primary group first, so its front is 0.
TEST(Accounts, LooksUpRoot) {
  auto byname = LookupUser("root");
  ASSERT_TRUE(byname.has_value()) << byname.error().Text();
  EXPECT_EQ(byname->uid, 0u);
  EXPECT_EQ(byname->gid, 0u);
  EXPECT_EQ(byname->home, "/root");
  EXPECT_FALSE(byname->shell.empty());
  auto byid = LookupUserId(0);
  ASSERT_TRUE(byid.has_value());
  EXPECT_EQ(byid->name, "root");
  auto g = LookupGroup("root");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->gid, 0u);
  auto gid = LookupGroupId(0);
  ASSERT_TRUE(gid.has_value());
  EXPECT_EQ(gid->name, "root");
  auto ids = GroupIds(*byname);
  ASSERT_TRUE(ids.has_value());
  ASSERT_FALSE(ids->empty());
  EXPECT_EQ(ids->front(), 0u);
}

// Each not-found error reads "<kind>: unknown <what> <key>" and also matches its sentinel through
// errors::Is, so callers can test for it without parsing the text.
TEST(Accounts, UnknownNamesAndIds) {
  auto u = LookupUser("no-such-user-vx");
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().Text(), "user: unknown user no-such-user-vx");
  EXPECT_TRUE(errors::Is(u.error(), ErrUnknownUser));
  auto uid = LookupUserId(3999999);
  ASSERT_FALSE(uid.has_value());
  EXPECT_EQ(uid.error().Text(), "user: unknown userid 3999999");
  EXPECT_TRUE(errors::Is(uid.error(), ErrUnknownUserId));
  auto g = LookupGroup("no-such-group-vx");
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().Text(), "group: unknown group no-such-group-vx");
  EXPECT_TRUE(errors::Is(g.error(), ErrUnknownGroup));
  auto gid = LookupGroupId(3999999);
  ASSERT_FALSE(gid.has_value());
  EXPECT_EQ(gid.error().Text(), "group: unknown groupid 3999999");
  EXPECT_TRUE(errors::Is(gid.error(), ErrUnknownGroupId));
}

// A given env replaces the whole environment, so only FOO is set. $# is 0 because argv holds
// nothing after the script.
TEST(StartProcess, EnvironmentDirectoryAndArguments) {
  ProcAttr attr;
  attr.env = std::vector<std::string>{"FOO=bar baz"};
  attr.dir = "/tmp";
  EXPECT_EQ(RunShell("echo \"$FOO\"; pwd; echo $#", attr), "bar baz\n/tmp\n0\n");
  // Without env the child inherits ours.
  ::setenv("VORMEL_OSYS_PROBE", "inherited", 1);
  EXPECT_EQ(RunShell("echo $VORMEL_OSYS_PROBE"), "inherited\n");
  ::unsetenv("VORMEL_OSYS_PROBE");
}

// files {0, b[1], a[1], a[1], 0} sends a[1] to both 2 and 3, and sends descriptor 0 to both 0 and
// 4. Placement must therefore cope with one source used twice and with a source number lower than
// its target.
TEST(StartProcess, PlacesDescriptorsEvenWhenCrossed) {
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  ProcAttr attr;
  attr.path = "/bin/sh";
  // Our read ends are close-on-exec and must not reach the child.
  std::string leak_check;
  // Only read ends numbered 5 or higher are probed, because descriptors 0 to 4 in the child are
  // the placed ones and always exist.
  for (int fd : {a[0], b[0]}) {
    if (fd >= 5) leak_check += "; [ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo leaked " + std::to_string(fd);
  }
  // Each line proves one placement. "out" must arrive on b, "err" and "three" on a, and "four"
  // appears only when fd 4 and fd 0 link to the same file. The script ends with true so its status
  // does not depend on the last check.
  attr.argv = {"sh", "-c",
               "echo out; echo err >&2; echo three >&3; "
               "[ \"$(readlink /proc/$$/fd/4)\" = \"$(readlink /proc/$$/fd/0)\" ] && echo four" +
                   leak_check + "; true"};
  // stdout to b, stderr to a, a's write end also as fd 3, and stdin again
  // as fd 4 (a source below its target).
  attr.files = {0, b[1], a[1], a[1], 0};
  auto pid = StartProcess(attr);
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  ::close(a[1]);
  ::close(b[1]);
  // Both write ends are closed before reading, so each ReadFd ends once the child exits. The
  // outputs are a few bytes, so reading b fully before a cannot stall the child.
  std::string out = testsupport::ReadFd(b[0]);
  std::string err = testsupport::ReadFd(a[0]);
  ExitStatus(*pid);
  // Any "leaked N" line, or a missing "four", makes this comparison fail.
  EXPECT_EQ(out, "out\nfour\n");
  EXPECT_EQ(err, "err\nthree\n");
  ::close(a[0]);
  ::close(b[0]);
}

// The error names the program path even when the directory is at fault. The text is "fork/exec
// <path>: " followed by the system error message, and a missing file also matches ErrNotExist.
TEST(StartProcess, FailuresBeforeExec) {
  ProcAttr attr;
  attr.path = "/nonexistent/prog";
  auto r = StartProcess(attr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "fork/exec /nonexistent/prog: no such file or directory");
  EXPECT_TRUE(errors::Is(r.error(), errors::ErrNotExist));

  attr.path = "/bin/sh";
  attr.dir = "/nonexistent/dir";
  r = StartProcess(attr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "fork/exec /bin/sh: no such file or directory");

  // The name includes our pid to avoid clashing with concurrent runs. Mode 0644 has no execute
  // bit, so exec fails with permission denied.
  std::string plain = "/tmp/osys-not-executable-" + std::to_string(::getpid());
  int pf = ::open(plain.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(pf, 0);
  ::close(pf);
  attr.path = plain;
  attr.dir.clear();
  r = StartProcess(attr);
  ASSERT_FALSE(r.has_value());
  // The waitpid(-1, WNOHANG) check that follows returns -1 only if no child of this process
  // exists, so these failed starts must have been reaped internally.
  EXPECT_EQ(r.error().Text(), "fork/exec " + plain + ": permission denied");
  ::unlink(plain.c_str());
  // Failed starts leave no child behind.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

// SIGPIPE is ignored here, yet the child must find it at its default even without a terminal.
// Contrast this with SIGINT and SIGQUIT in ControllingTerminal, which a child without a terminal
// keeps ignored.
TEST(StartProcess, NewSessionAndDefaultSignals) {
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  ProcAttr attr;
  attr.setsid = true;
  // Field 6 of stat is the session id; SigIgn bit 12 is SIGPIPE.
  std::string out = RunShell(
      "set -- $(cat /proc/$$/stat); [ \"$6\" = \"$$\" ] && echo leader; "
      "m=$(sed -n 's/^SigIgn:\\t*//p' /proc/$$/status); [ $(( 0x$m & 0x1000 )) -eq 0 ] && echo pipe-default",
      attr);
  ::sigaction(SIGPIPE, &old, nullptr);
  // The disposition is restored before the expectation, so later tests run with SIGPIPE as it was.
  EXPECT_EQ(out, "leader\npipe-default\n");
}

// The pty slave serves as the child's 0, 1 and 2, and ctty 0 makes it the controlling terminal.
// Its output arrives as "\r\n" because the terminal translates newlines.
TEST(StartProcess, ControllingTerminal) {
  auto pty = testsupport::PtyPair::Open();
  ASSERT_TRUE(pty) << pty.error().Text();
  int slave = pty->slave();
  ProcAttr attr;
  attr.path = "/bin/sh";
  // /dev/tty opens only for a process with a controlling terminal.
  attr.argv = {"sh", "-c", "exec 9</dev/tty && echo has-ctty"};
  attr.files = {slave, slave, slave};
  attr.setsid = true;
  attr.setctty = true;
  attr.ctty = 0;
  auto pid = StartProcess(attr);
  // The slave is closed right after the start. The child holds its own copies, so reads on the
  // master end once the child exits.
  pty->CloseSlave();
  ASSERT_TRUE(pid.has_value()) << pid.error().Text();
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pty->master(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ExitStatus(*pid);
  EXPECT_EQ(out, "has-ctty\r\n");

  // ^C at a terminal must reach its programs even when the daemon was
  // started with SIGINT and SIGQUIT ignored, as a background job is; a
  // child without a terminal keeps what was ignored. SigIgn bits 1 and 2
  // are SIGINT and SIGQUIT.
  struct sigaction ign{}, old_int{}, old_quit{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &old_int);
  ::sigaction(SIGQUIT, &ign, &old_quit);
  // The script prints 0 when neither signal is ignored, and 6 when both are.
  const std::string ignored = "m=$(sed -n 's/^SigIgn:\\t*//p' /proc/$$/status); echo $(( 0x$m & 0x6 ))";
  auto pty2 = testsupport::PtyPair::Open();
  ASSERT_TRUE(pty2) << pty2.error().Text();
  // tty_attr keeps attr's path, setsid, setctty and ctty 0, and only changes the script and the
  // terminal.
  ProcAttr tty_attr = attr;
  tty_attr.argv = {"sh", "-c", ignored};
  tty_attr.files = {pty2->slave(), pty2->slave(), pty2->slave()};
  auto tty_pid = StartProcess(tty_attr);
  pty2->CloseSlave();
  ASSERT_TRUE(tty_pid.has_value()) << tty_pid.error().Text();
  std::string tty_out;
  while ((n = ::read(pty2->master(), buf, sizeof buf)) > 0) tty_out.append(buf, static_cast<size_t>(n));
  ExitStatus(*tty_pid);
  // This child gets a new session but no terminal, and its output comes through RunShell's pipe,
  // hence "6\n" without a carriage return.
  ProcAttr plain;
  plain.setsid = true;
  std::string plain_out = RunShell(ignored, plain);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGQUIT, &old_quit, nullptr);
  EXPECT_EQ(tty_out, "0\r\n");
  EXPECT_EQ(plain_out, "6\n");

  // attr still has setctty set. Without setsid the start fails with EINVAL's text.
  attr.setsid = false;
  auto refused = StartProcess(attr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "fork/exec /bin/sh: invalid argument");
}

// The uid and gid lines of every thread of this process.
std::string ThreadIds() {
  // Collects the Uid, Gid and Groups lines of every thread, so a start that changed credentials in
  // any thread of the starter shows up as a difference.
  std::string out;
  std::vector<std::string> tasks;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      // Skips the "." and ".." entries.
      if (e->d_name[0] != '.') tasks.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  for (const auto& t : tasks) {
    int fd = ::open(("/proc/self/task/" + t + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    // A thread that has exited since the directory was read is skipped.
    if (fd < 0) continue;
    std::string status = testsupport::ReadFd(fd);
    ::close(fd);
    for (const char* key : {"\nUid:", "\nGid:", "\nGroups:"}) {
      auto at = status.find(key);
      // The keys begin with '\n', so they only match at a line start. With
      // "...\nUid:\t0\t0\t0\t0\nGid:...", at is the index of that '\n'; substr starts just after
      // it, and its length reaches the next '\n' inclusive, appending "Uid:\t0\t0\t0\t0\n".
      if (at != std::string::npos) out += status.substr(at + 1, status.find('\n', at + 1) - at);
    }
  }
  return out;
}

TEST(StartProcess, RunsAsGivenAccount) {
  // Skips unless running as root, since only root may switch to another account.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  // The child takes on the account alone: the starter and its other
  // threads keep theirs, whatever the child shares with them.
  std::atomic<bool> stop{false};
  // The idle thread ensures the starter has a second thread whose ids ThreadIds can check.
  std::thread other([&] {
    while (!stop.load()) std::this_thread::sleep_for(1ms);
  });
  const std::string before = ThreadIds();
  ProcAttr attr;
  attr.cred = Credential{65534, 65534, {65534, 100}};
  EXPECT_EQ(RunShell("id -u; id -g; id -G", attr), "65534\n65534\n65534 100\n");
  // With set_groups false the group list is left alone, so only uid and gid are checked.
  attr.cred = Credential{65534, 65534, {}, false};
  EXPECT_EQ(RunShell("id -u; id -g", attr), "65534\n65534\n");
  EXPECT_EQ(ThreadIds(), before);
  EXPECT_EQ(::geteuid(), 0u);
  stop = true;
  other.join();
}

// The handler updates an atomic counter rather than anything else.
std::atomic<int> usr1_seen{0};
void CountUsr1(int) { usr1_seen.fetch_add(1); }

TEST(StartProcess, StarterKeepsItsSignalHandlers) {
  // The child puts its handlers back to the defaults; the starter's own
  // stay as they were, and a signal to it still runs its handler.
  struct sigaction sa{}, old{};
  sa.sa_handler = CountUsr1;
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  ProcAttr attr;
  // SigCgt bit 9 is SIGUSR1: the child catches nothing.
  std::string out = RunShell("m=$(sed -n 's/^SigCgt:\t*//p' /proc/$$/status); echo $(( 0x$m & 0x200 ))", attr);
  struct sigaction now{};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  // The starter's handler is still installed after the start. raise then runs it in this thread,
  // so the count becomes exactly 1.
  EXPECT_EQ(now.sa_handler, CountUsr1);
  ::raise(SIGUSR1);
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(out, "0\n");
  EXPECT_EQ(usr1_seen.load(), 1);
}

std::string ProcText(pid_t pid, const char* what) {
  int fd = ::open(("/proc/" + std::to_string(pid) + "/" + what).c_str(), O_RDONLY | O_CLOEXEC);
  // Returns an empty string when the entry cannot be opened, for example after the process is
  // gone.
  if (fd < 0) return "";
  std::string text = testsupport::ReadFd(fd);
  ::close(fd);
  return text;
}

// Two writers keep touching every 4096-byte page of a 1 MiB buffer while four starters each make
// 40 starts, 160 in all.
TEST(StartProcess, ReturnsOnceTheProgramIsInPlace) {
  // Several threads start programs at once while others write memory, as
  // the daemon's do. The moment a start returns, /proc shows the new
  // program with its arguments, each child got its own descriptors, and the
  // starter's standard descriptors are its own still.
  struct stat std_before[3];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::fstat(i, &std_before[i]), 0);
  char sh[PATH_MAX];
  // /bin/sh may be a symlink, and /proc/<pid>/exe shows the resolved path, so the comparison uses
  // realpath.
  ASSERT_NE(::realpath("/bin/sh", sh), nullptr);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      std::vector<char> pages(1 << 20);
      while (!stop.load()) {
        for (std::size_t i = 0; i < pages.size(); i += 4096) pages[i]++;
      }
    });
  }
  constexpr int kStarters = 4, kEach = 40;
  // Each starter writes only to its own slot, so the threads share no vector.
  std::vector<std::vector<std::string>> faults(kStarters);
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        const std::string tag = std::to_string(s) + "-" + std::to_string(i);
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
          faults[s].push_back("pipe2");
          return;
        }
        // The child has 0 to 2 closed and the pipe at 3, and close_others drops everything else.
        // "sh" becomes $0 and the tag becomes $1. The endless loop keeps the child alive until it
        // is killed.
        ProcAttr attr{.path = "/bin/sh",
                      .argv = {"sh", "-c", "echo \"$1\" >&3; while :; do sleep 1; done", "sh", tag},
                      .files = {-1, -1, -1, p[1]},
                      .close_others = true,
                      .setsid = true};
        auto pid = StartProcess(attr);
        ::close(p[1]);
        if (!pid) {
          ::close(p[0]);
          faults[s].push_back(tag + ": " + pid.error().Text());
          continue;
        }
        // cmdline and exe are read at once, before any output, so they must already show the new
        // program when StartProcess returns.
        std::string cmdline = ProcText(*pid, "cmdline");
        char exe[PATH_MAX];
        ssize_t n = ::readlink(("/proc/" + std::to_string(*pid) + "/exe").c_str(), exe, sizeof exe - 1);
        std::string exe_path = n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : "";
        std::string ready;
        char buf[64];
        ssize_t r;
        // Reads until a whole line has arrived, or until end-of-file if the child died first.
        while ((r = ::read(p[0], buf, sizeof buf)) > 0) {
          ready.append(buf, static_cast<std::size_t>(r));
          if (ready.ends_with('\n')) break;
        }
        ::close(p[0]);
        ::kill(*pid, SIGKILL);
        ::waitpid(*pid, nullptr, 0);
        std::string want;
        // /proc cmdline ends each argument with a NUL. For argv {"sh","-c",script,"sh","0-3"} the
        // result is "sh", NUL, "-c", NUL, the script, NUL, "sh", NUL, "0-3", NUL.
        for (const auto& word : attr.argv) want += word + '\0';
        if (cmdline != want) faults[s].push_back(tag + ": arguments read as \"" + cmdline + "\"");
        if (exe_path != sh) faults[s].push_back(tag + ": program read as \"" + exe_path + "\"");
        if (ready != tag + "\n") faults[s].push_back(tag + ": its descriptor 3 said \"" + ready + "\"");
      }
    });
  }
  for (auto& t : starters) t.join();
  stop = true;
  for (auto& t : writers) t.join();
  for (const auto& f : faults) EXPECT_EQ(f, std::vector<std::string>{});
  // Device and inode numbers show that descriptors 0 to 2 of this process still refer to the same
  // files as before the starts.
  for (int i = 0; i < 3; ++i) {
    struct stat now{};
    ASSERT_EQ(::fstat(i, &now), 0);
    EXPECT_EQ(now.st_dev, std_before[i].st_dev);
    EXPECT_EQ(now.st_ino, std_before[i].st_ino);
  }
}

// Each case fails only after earlier steps in the child have worked, and the error text names the
// step that failed.
TEST(StartProcess, FailuresLateInTheChildLeaveNothingBehind) {
  // Failures after the child has changed its session and moved descriptors
  // come back as the error of that step, and no child is left behind.
  auto pty = testsupport::PtyPair::Open();
  ASSERT_TRUE(pty) << pty.error().Text();
  int plain[2];
  ASSERT_EQ(::pipe2(plain, O_CLOEXEC), 0);
  int closed[2];
  ASSERT_EQ(::pipe2(closed, O_CLOEXEC), 0);
  ::close(closed[0]);
  ::close(closed[1]);
  struct Case {
    std::string name;
    ProcAttr attr;
    std::string want;
    bool root_only;
  };
  std::vector<Case> cases = {
      {"a descriptor to place that is not open",
       ProcAttr{.path = "/bin/sh", .files = {0, 1, 2, closed[0]}, .setsid = true},
       "fork/exec /bin/sh: bad file descriptor", false},
      {"a controlling terminal that is not a terminal",
       ProcAttr{.path = "/bin/sh", .files = {plain[0], plain[1], 2}, .setsid = true, .setctty = true, .ctty = 1},
       "fork/exec /bin/sh: inappropriate ioctl for device", false},
      {"a terminal placed, then a program that is a folder",
       ProcAttr{.path = "/tmp",
                .files = {pty->slave(), pty->slave(), pty->slave()},
                .setsid = true,
                .setctty = true,
                .ctty = 0},
       "fork/exec /tmp: permission denied", false},
      {"a folder the account may not enter",
       ProcAttr{.path = "/bin/sh", .dir = "/root", .cred = Credential{65534, 65534, {}}},
       "fork/exec /bin/sh: permission denied", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case needs root to switch to account 65534, which then may not enter /root.
    if (c.root_only && ::geteuid() != 0) continue;
    auto r = StartProcess(c.attr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
    // After each failure there is no child to reap: waitpid returns -1 and sets errno to ECHILD.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  ::close(plain[0]);
  ::close(plain[1]);
}

TEST(Kill, SignalsAndReportsErrno) {
  ProcAttr attr;
  attr.path = "/bin/sleep";
  attr.argv = {"sleep", "10"};
  auto pid = StartProcess(attr);
  ASSERT_TRUE(pid.has_value());
  // Kill returns a Status, which tests true on success.
  ASSERT_TRUE(Kill(*pid, SIGTERM));
  int st = ExitStatus(*pid);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  // Once the child is reaped its pid no longer exists, so signal 0 fails with ESRCH's plain text
  // and no prefix.
  auto gone = Kill(*pid, 0);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().Text(), "no such process");
}

class DialTest : public ::testing::Test {
 protected:
  // With listen false the socket is bound but not listening, so connect to it is refused.
  int Listen(const std::string& path, bool listen = true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    if (listen) {
      EXPECT_EQ(::listen(fd, 4), 0);
    }
    return fd;
  }
  testsupport::TempDir tmp_;
  // dir_ is initialized from tmp_, which works because tmp_ is declared first and so is
  // constructed first.
  const std::string dir_ = tmp_.path();
};

TEST_F(DialTest, ConnectsAndReportsGoTexts) {
  std::string path = dir_ + "/sock";
  int l = Listen(path);
  auto c = DialUnix(path, context::Background());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  int a = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_EQ(::write(*c, "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(::read(a, buf, 2), 2);
  // The descriptor from DialUnix must be blocking and close-on-exec.
  EXPECT_EQ(::fcntl(*c, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(*c, F_GETFD) & FD_CLOEXEC, 0);
  ::close(a);
  ::close(*c);
  ::close(l);

  auto missing = DialUnix(dir_ + "/none", context::Background());
  ASSERT_FALSE(missing.has_value());
  // A missing socket path reports the connect step and also matches ErrNotExist.
  EXPECT_EQ(missing.error().Text(), "dial unix " + dir_ + "/none: connect: no such file or directory");
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));

  std::string dead = dir_ + "/dead";
  int d = Listen(dead, false);
  auto refused = DialUnix(dead, context::Background());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "dial unix " + dead + ": connect: connection refused");
  EXPECT_TRUE(errors::IsErrno(refused.error(), ECONNREFUSED));
  ::close(d);

  // The listener at path was closed above, so a connect would report "connection refused". Getting
  // the cancellation text instead shows the context is checked before connecting.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  auto cancelled = DialUnix(path, ctx);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Text(), "dial unix " + path + ": operation was canceled");
  EXPECT_TRUE(errors::Is(cancelled.error(), context::Canceled));

  // A negative timeout gives a deadline already past, reported as "i/o timeout" and matching
  // DeadlineExceeded.
  auto [late, cancel2] = context::WithTimeout(context::Background(), -1s);
  auto timed = DialUnix(path, late);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().Text(), "dial unix " + path + ": i/o timeout");
  EXPECT_TRUE(errors::Is(timed.error(), context::DeadlineExceeded));
}

}  // namespace
}  // namespace vormel::osys
