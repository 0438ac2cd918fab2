// The harness host's command line, its start by the daemon (a stand-in
// program in its place that writes the ready byte, or does not), its socket
// in the project folder with real sockets, and the adoption checks.
#include "daemon/internal/tenant/pty/harness_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/osys/pty.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/pty/holders_testing.h"
#include "daemon/internal/tenant/pty/start.h"

namespace vormel::tenant::pty {
namespace {

namespace fs = std::filesystem;
using testsupport::ErrText;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// Shared by every test here; it must pass ValidateHarnessProject for the listens and starts to get
// past their first check.
constexpr std::string_view kProject = "2026-12-10-demo";

// Each case renders the result as project|data|mode|aqua, or as the error text, so one string
// comparison covers success and failure alike.
TEST(HarnessHostArgs, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;  // "project|data|mode|aqua" or the error
  };
  auto show = [](const errors::Result<harnessHostArgs>& r) {
    if (!r) return r.error().Text();
    return fmt::format("{}|{}|{}|{}", r->project, r->data_dir, r->mode, r->aqua);
  };
  const std::string p(kProject);
  for (const Case& c : std::vector<Case>{
           {"project only", {"--project", p}, p + "|||false"},
           {"all", {"--project", p, "--data-dir", "/d", "--mode", "adopt", "--domain", "aqua"}, p + "|/d|adopt|true"},
           {"next", {"--mode", "next", "--project", p}, p + "||next|false"},
           {"last repeat wins",
            {"--project", "bad", "--mode", "adopt", "--project", p, "--mode", "next"},
            p + "||next|false"},
           {"unknown flag", {"--project", p, "--bogus", "x"}, "tenant/pty: harness-host: unknown argument \"--bogus\""},
           {"unknown flag last", {"--project", p, "--bogus"}, "tenant/pty: harness-host: --bogus needs a value"},
           {"unknown domain",
            {"--project", p, "--domain", "system"},
            "tenant/pty: harness-host: unknown domain \"system\""},
           {"domain checked at once",
            {"--domain", "system", "--bogus", "x"},
            "tenant/pty: harness-host: unknown domain \"system\""},
           {"missing value", {"--project", p, "--mode"}, "tenant/pty: harness-host: --mode needs a value"},
           {"unknown mode", {"--project", p, "--mode", "later"}, "tenant/pty: harness-host: unknown mode \"later\""},
           {"no project", {}, "tenant/pty: harness-host: protocol: "},
       }) {
    SCOPED_TRACE(c.name);
    auto got = show(ParseHarnessHostArgs(c.args));
    // The project error carries the protocol's own text after the prefix, so the empty-list case
    // checks only the beginning.
    if (c.want.starts_with("tenant/pty: harness-host: protocol:")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// ---- sockets in a project folder ----

class HostSockets : public ::testing::Test {
 protected:
  // ProjectDir assumes the harness folder sits in the temporary home, which holds only when no
  // user-dirs file can move it.
  void SetUp() override {
    if (fs::exists(paths::UserDirsPath())) GTEST_SKIP() << "a user-dirs file moves user roots on this host";
  }
  std::string Home() { return home_.path(); }
  std::string ProjectDir() { return Home() + "/.vormel/harness/075789dc6161"; }
  TempDir home_;
};

// Returns the connected descriptor, or the negated errno of connect, so callers compare it with
// -ECONNREFUSED or -EAGAIN. With nonblock set, a full backlog fails at once with EAGAIN instead of
// blocking.
int Dial(const std::string& path, bool nonblock = false) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblock ? SOCK_NONBLOCK : 0), 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int code = errno;
    ::close(fd);
    return -code;
  }
  return fd;
}

// 0 when lstat fails; comparing inodes shows whether a name still points at the same socket file.
ino_t Inode(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST_F(HostSockets, SecondHostFailsAndAStaleFileIsReplaced) {
  auto first = ListenHarnessHostAt("someone", Home(), kProject, "host.sock");
  ASSERT_TRUE(first) << ErrText(first);
  EXPECT_EQ(first->project_dir, ProjectDir());
  std::string sock = ProjectDir() + "/host.sock";
  struct stat st{};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first listener still accepts, so the probe's connect succeeds and the second host gets the
  // "answers" form of the error.
  auto second = ListenHarnessHostAt("someone", Home(), kProject, "host.sock");
  ASSERT_FALSE(second);
  EXPECT_TRUE(errors::Is(second.error(), ErrHostAlreadyServes));
  EXPECT_EQ(second.error().Text(), "tenant/pty: a harness host already serves this project: " + sock + " answers");

  // The first host dies without removing its file: the name is free.
  first->listener->Close();
  // Closing the listener leaves its file behind, and a connect to it is refused, which counts as
  // provably gone.
  first->listener.reset();
  ASSERT_TRUE(fs::exists(sock));
  EXPECT_EQ(Dial(sock), -ECONNREFUSED);
  // The third host binds over the stale file, and a fresh dial now connects.
  auto third = ListenHarnessHostAt("someone", Home(), kProject, "host.sock");
  ASSERT_TRUE(third) << ErrText(third);
  int c = Dial(sock);
  EXPECT_GE(c, 0);
  if (c >= 0) ::close(c);

  // Another socket name of the same project binds beside it.
  auto aqua = ListenHarnessHostAt("someone", Home(), kProject, "host-aqua.sock");
  EXPECT_TRUE(aqua) << ErrText(aqua);
}

TEST_F(HostSockets, AHostWithAFullBacklogKeepsItsName) {
  auto prep = PrepareHarnessProject("someone", Home(), kProject);
  ASSERT_TRUE(prep) << ErrText(prep);
  std::string sock = ProjectDir() + "/host.sock";
  // A host that has stopped accepting: its backlog fills, and a dial waits.
  int ln = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A backlog of 0 with non-blocking dials fills the queue until connect returns EAGAIN; the loop
  // stops there, or after 64 dials.
  ASSERT_EQ(::listen(ln, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    int fd = Dial(sock, true);
    if (fd < 0) {
      EXPECT_EQ(fd, -EAGAIN);
      break;
    }
    queued.push_back(fd);
  }
  // The same inode before and after the attempt shows the refused host neither unlinked nor
  // rebound the name.
  ino_t before = Inode(sock);
  // A dial that neither connects nor is refused leaves the old owner not provably gone, so the
  // name is kept.
  auto got = ListenHarnessHostAt("someone", Home(), kProject, "host.sock");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrHostAlreadyServes)) << ErrText(got);
  EXPECT_EQ(Inode(sock), before);
  for (int fd : queued) ::close(fd);
  ::close(ln);
}

TEST_F(HostSockets, LongSocketPathIsRefusedBeforeAnything) {
  // host.sock fits but host.sock.new does not.
  std::string base = Home();
  std::size_t fixed = std::string("/.vormel/harness/075789dc6161/host.sock").size();
  // Padding the home with 'h' makes the home 103 - fixed bytes, so home plus the fixed part is
  // exactly 103 bytes; the ".new" suffix adds 4, giving the 107 in the error.
  std::string home = base + "/" + std::string(103 - fixed - base.size() - 1, 'h');
  ASSERT_EQ((home + "/.vormel/harness/075789dc6161/host.sock").size(), 103u);
  auto got = ListenHarnessHostAt("someone", home, kProject, "host.sock");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrSocketPathTooLong)) << ErrText(got);
  EXPECT_TRUE(ErrText(got).ends_with("host.sock.new is 107 bytes, over the 103 a socket path can hold on linux"))
      << ErrText(got);
  // Nothing was bound, since the length check comes before the probe and the bind.
  EXPECT_FALSE(fs::exists(home + "/.vormel/harness/075789dc6161/host.sock"));
}

TEST_F(HostSockets, DiallersAcrossASwapAreNeverRefused) {
  auto first = ListenHarnessHostAt("someone", Home(), kProject, "host.sock");
  ASSERT_TRUE(first) << ErrText(first);
  std::string sock = ProjectDir() + "/host.sock";
  std::atomic<bool> done{false};
  // Each acceptor thread takes connections until Accept fails; closing its listener ends the
  // thread, which lets the joins below return.
  auto acceptor = [&](holder::Listener* ln) {
    return std::thread([ln] {
      for (;;) {
        auto c = ln->Accept();
        if (!c) return;
      }
    });
  };
  std::thread a1 = acceptor(first->listener.get());
  std::atomic<int> refused{0}, dials{0};
  std::thread dialler([&] {
    // Keeps dialling until the swap is done and at least 200 dials were made, with a cap of 20000
    // so the thread stops even if the main thread stalls.
    while (!done || dials < 200) {
      int fd = Dial(sock);
      if (fd < 0) {
        refused++;
      } else {
        ::close(fd);
      }
      dials++;
      if (dials > 20000) break;
    }
  });
  while (dials < 100) std::this_thread::yield();
  auto swapped = ListenSwapSocket(ProjectDir(), "host.sock");
  ASSERT_TRUE(swapped) << ErrText(swapped);
  std::thread a2 = acceptor(swapped->get());
  int at_swap = dials;
  while (dials < at_swap + 200) std::this_thread::yield();
  done = true;
  dialler.join();
  EXPECT_EQ(refused, 0);
  EXPECT_FALSE(fs::exists(sock + ".new"));
  // The name leads to the new listener; the old one is open but unreachable.
  first->listener->Close();
  a1.join();
  int c = Dial(sock);
  EXPECT_GE(c, 0);
  if (c >= 0) ::close(c);
  (*swapped)->Close();
  a2.join();

  // A name whose place cannot take the socket: the new listener goes.
  fs::create_directory(ProjectDir() + "/blocked");
  WriteText(ProjectDir() + "/blocked/x", "x");
  auto bad = ListenSwapSocket(ProjectDir(), "blocked");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(ErrText(bad).starts_with("tenant/pty: swap blocked into place: ")) << ErrText(bad);
  EXPECT_FALSE(fs::exists(ProjectDir() + "/blocked.new"));
}

// ---- adoption ----

class Adoption : public HostSockets {
 protected:
  // Writes a running record with the given program pid into that harness's folder, as the old
  // host's record would be.
  void MakeRecord(const std::string& id, pid_t program_pid) {
    auto p = harnessPathsFor("someone", Home(), kProject, id);
    ASSERT_TRUE(p);
    ASSERT_OK(makeHarnessFolders(kProject, *p));
    HarnessRecord r{.id = id,
                    .name = "sh",
                    .project = std::string(kProject),
                    .argv = {"/bin/sh"},
                    .state = std::string(kHarnessRunning),
                    .program_pid = program_pid};
    ASSERT_OK(saveHarnessRecord(p->record_dir, r));
  }
  // Binds a real listener at path; on failure it records a test failure and returns null.
  std::unique_ptr<holder::Listener> Bind(const std::string& path) {
    auto ln = holder::Listen(path);
    EXPECT_TRUE(ln) << ErrText(ln);
    return ln ? std::move(*ln) : nullptr;
  }
  // AdoptHarness names the folder by the first 16 characters of the id, so this harness's folder
  // is ProjectDir()/0123456789abcdef.
  const std::string id_ = "0123456789abcdef0123456789abcdef";
  const std::string other_ = "fedcba9876543210fedcba9876543210";
};

TEST_F(Adoption, ChecksRecordTerminalAndListener) {
  MakeRecord(id_, 4242);
  MakeRecord(other_, 7);
  std::string mine = ProjectDir() + "/0123456789abcdef";
  std::string theirs = ProjectDir() + "/fedcba9876543210";
  auto sent = loadHarnessRecord(mine);
  ASSERT_TRUE(sent);

  // Opens a pseudo-terminal and returns its master, closing the other end; TIOCGWINSZ still works
  // on that master.
  auto terminal = [] {
    int m = -1, s = -1;
    EXPECT_OK(osys::OpenPTY(m, s));
    ::close(s);
    return m;
  };
  // Each AdoptHarness call takes over the descriptors it is given, so every call gets a fresh
  // duplicate and the bound listeners stay open.
  auto dup_of = [](holder::Listener& ln) { return ::fcntl(ln.fd(), F_DUPFD_CLOEXEC, 0); };

  // A listener bound to another folder's socket: refused, that file stays.
  auto elsewhere = Bind(theirs + "/sock");
  // The record check passes for sent, so this call fails on the listener's bound path.
  auto bad = AdoptHarness(ProjectDir(), terminal(), dup_of(*elsewhere), *sent);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(errors::Is(bad.error(), ErrHandoffMismatch));
  EXPECT_EQ(bad.error().Text(),
            "tenant/pty: a handed-off harness does not match its record: the listener is bound to " + theirs +
                "/sock, want " + mine + "/sock");
  EXPECT_TRUE(fs::exists(theirs + "/sock"));

  auto right = Bind(mine + "/sock");
  // Not a terminal.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto not_tty = AdoptHarness(ProjectDir(), null, dup_of(*right), *sent);
  ASSERT_FALSE(not_tty);
  EXPECT_TRUE(ErrText(not_tty).starts_with(
      "tenant/pty: a handed-off harness does not match its record: the terminal descriptor is not a terminal: "))
      << ErrText(not_tty);
  // The sent record names another program.
  HarnessRecord wrong = *sent;
  // Only the pid differs, so the failure comes from the record comparison, before any descriptor
  // is examined.
  wrong.program_pid = 4243;
  auto mismatch = AdoptHarness(ProjectDir(), terminal(), dup_of(*right), wrong);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "tenant/pty: a handed-off harness does not match its record: " + mine +
                                         " holds 2026-12-10-demo/sh pid 4242, the handoff named 2026-12-10-demo/sh "
                                         "pid 4243");

  // terminal() and dup_of open their descriptors after this count, so an equal count at the end
  // shows that AdoptHarness and Abandon between them closed all of them, the duplicate included.
  int fds_before = testsupport::OpenFdCount();
  auto ok = AdoptHarness(ProjectDir(), terminal(), dup_of(*right), *sent);
  ASSERT_TRUE(ok) << ErrText(ok);
  EXPECT_EQ(ok->ID, id_);
  // No process of this host's own: the adopted program is known only by the pid in its record.
  EXPECT_EQ(ok->Cmd, -1);
  EXPECT_EQ(ok->Record.program_pid, 4242);
  EXPECT_TRUE(ok->CanHandOff());
  EXPECT_TRUE(ok->ResumeToken().empty());
  // Abandon keeps the socket file for the host that takes over next.
  ok->Abandon();
  EXPECT_TRUE(fs::exists(mine + "/sock"));
  EXPECT_EQ(testsupport::OpenFdCount(), fds_before);
}

// ---- the host's start, as the account ----

class HostStart : public HolderAccountTest {
 protected:
  HostStart() : HolderAccountTest("vmtest-harness") {}

  // A stand-in for the host program: writes its pid and arguments where
  // the test reads them, then the ready byte unless told not to.
  std::string StandIn() {
    // The script writes its pid to $out.pid and its arguments, one per line, to $out.args. It then
    // sends byte 1 on descriptor 3 unless VMTEST_HOST_SILENT is set, and exec sleep keeps the same
    // pid alive.
    std::string script = bin_.path() + "/host-stand-in";
    WriteText(script,
              "#!/bin/sh\n"
              "out=\"$VMTEST_HOST_OUT\"\n"
              "echo $$ > \"$out.pid\"\n"
              "printf '%s\\n' \"$@\" > \"$out.args\"\n"
              "if [ -z \"$VMTEST_HOST_SILENT\" ]; then printf '\\001' >&3; fi\n"
              "exec sleep 30\n");
    ::chmod(script.c_str(), 0755);
    ::chmod(bin_.path().c_str(), 0755);
    // The script and its folder are made readable and executable so the account can run them.
    return testsupport::ProgramForAccounts(script);
  }
  TempDir bin_;
};

TEST_F(HostStart, StartsTheHostWithItsArgumentsAndKillsASilentOne) {
  std::string program = StandIn();
  std::string out_base = acct_.home + "/host-out";
  struct Case {
    std::string name;
    std::string data_dir;
    std::string mode;
    bool silent;
    std::string want_args;  // or the error's beginning
  };
  // want_args is argv as the script printed it, the verb first; --data-dir and --mode appear only
  // when set, and in that order.
  for (const Case& c : std::vector<Case>{
           {"plain", "", "", false, "harness-host\n--project\n2026-12-10-demo\n"},
           {"data dir and mode", "/srv/data", "adopt", false,
            "harness-host\n--project\n2026-12-10-demo\n--data-dir\n/srv/data\n--mode\nadopt\n"},
           {"no ready byte", "", "", true, "tenant/pty: holder child not ready: "},
       }) {
    SCOPED_TRACE(c.name);
    // Files from the previous case are removed so a case cannot pass on stale output.
    fs::remove(out_base + ".pid");
    fs::remove(out_base + ".args");
    // Everything inside runs as the account, and the pid or the error comes back as text.
    std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
      // selfPath points at the script, so the start runs it in place of this program.
      selfPath = [program] { return errors::Result<std::string>(program); };
      // StartHarnessHostMode passes this on as --data-dir; an empty value leaves the flag out.
      SetProcessDataDir(c.data_dir);
      ::setenv("VMTEST_HOST_OUT", out_base.c_str(), 1);
      if (c.silent) ::setenv("VMTEST_HOST_SILENT", "1", 1);
      // The ready wait is cut to 300 ms so the silent case fails quickly.
      osys::Override wait(harnessHostReadyWait, std::chrono::nanoseconds(std::chrono::milliseconds(300)));
      auto user = account::RequireOwnUID(acct_.name);
      if (!user) return user.error().Text();
      auto pid = StartHarnessHostMode(*user, kProject, c.mode);
      return pid ? fmt::format("pid:{}", *pid) : pid.error().Text();
    });
    if (got.starts_with("pid:")) started_.push_back(std::stoi(got.substr(4)));
    if (c.silent) {
      EXPECT_TRUE(got.starts_with(c.want_args)) << got;
      // The pid file proves the script ran before the wait ran out; signal 0 then checks that the
      // process is gone.
      std::string pid = ReadText(out_base + ".pid");
      ASSERT_FALSE(pid.empty());
      // Killed and reaped by the starter: no such process any more.
      EXPECT_NE(::kill(std::stoi(pid), 0), 0);
    } else {
      ASSERT_TRUE(got.starts_with("pid:")) << got;
      EXPECT_EQ(ReadText(out_base + ".args"), c.want_args);
      // The pid returned is the one the script wrote with $$, since exec keeps the shell's pid.
      EXPECT_EQ(ReadText(out_base + ".pid"), got.substr(4) + "\n");
    }
  }
  std::string bad = testsupport::RunAs(acct_, [&]() -> std::string {
    auto user = account::RequireOwnUID(acct_.name);
    if (!user) return user.error().Text();
    // An invalid project fails before anything is started, with the protocol's error unwrapped.
    auto pid = StartHarnessHostMode(*user, "not-a-project", "");
    return pid ? "started" : pid.error().Text();
  });
  EXPECT_TRUE(bad.starts_with("protocol: ")) << bad;
}

TEST_F(HostStart, ResolveOwnAccount) {
  // Run as the account, the real and effective uid are both the account's, so the name and home
  // must be its own.
  std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
    auto own = ResolveOwnAccount();
    if (!own) return own.error().Text();
    return own->user.Username + "|" + own->home;
  });
  EXPECT_EQ(got, acct_.name + "|" + acct_.home);
}

}  // namespace
}  // namespace vormel::tenant::pty
