// The built guard: its command line, and as root its serve with the built
// daemon beside it as the payload, in a root-owned folder: the identity
// records, real children of throwaway accounts replaced on SIGHUP, the
// refused swap, and the exit when its own file is replaced.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/protocol/handshake.h"
#include "core/protocol/stream.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/cmd/vormeld-guard/guard_testing.h"
#include "daemon/internal/root_serve/records.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormeld_guard {
namespace {

using namespace vormel;
namespace fs = std::filesystem;
using testing::RootTree;
using vormel::testsupport::ReadText;
using vormel::testsupport::TempDir;
using vormel::testsupport::WriteText;

// Waits poll every 10 ms this many times: room for a loaded machine, while
// ctest's time-out catches a hang.
constexpr int kTries = 6000;

struct Ran {
  int status = -1;
  std::string out, err;
};

Ran RunProgram(const std::string& program, const std::vector<std::string>& args) {
  TempDir d;
  osys::ProcAttr a;
  a.path = program;
  a.argv = {program};
  a.argv.insert(a.argv.end(), args.begin(), args.end());
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = ::open((d.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int err = ::open((d.path() + "/err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  a.files = {in, out, err};
  auto pid = osys::StartProcess(a);
  ::close(in), ::close(out), ::close(err);
  Ran r;
  if (!pid) return r;
  int ws = 0;
  ::waitpid(*pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.out = ReadText(d.path() + "/out");
  r.err = ReadText(d.path() + "/err");
  return r;
}

TEST(GuardProgram, CommandLine) {
  auto usage = RunProgram(VORMELD_GUARD_PATH, {});
  EXPECT_EQ(usage.status, 0);
  EXPECT_TRUE(usage.out.starts_with("vormeld-guard — the Vormel root parent the system service runs\n\nUsage:\n"))
      << usage.out;
  EXPECT_TRUE(usage.out.ends_with(
      "\nRun 'vormeld-guard <command> --help' for that command's help. The operator CLI is vormeld.\n"));

  auto nope = RunProgram(VORMELD_GUARD_PATH, {"nope"});
  EXPECT_EQ(nope.status, 64);
  EXPECT_EQ(nope.err, "vormeld-guard: unknown command \"nope\"\n\n" + usage.out + "\n");
  EXPECT_EQ(nope.out, "");

  auto digest = root_serve::FileDigest(VORMELD_GUARD_PATH);
  ASSERT_TRUE(digest);
  for (const char* word : {"version", "--version"}) {
    SCOPED_TRACE(word);
    auto v = RunProgram(VORMELD_GUARD_PATH, {word});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "vormeld-guard production sha256:" + *digest + "\n");
  }
  EXPECT_EQ(RunProgram(VORMELD_GUARD_PATH, {"version", "extra"}).status, 64);
  EXPECT_EQ(RunProgram(VORMELD_GUARD_PATH, {"serve", "extra"}).status, 64);
  EXPECT_EQ(RunProgram(VORMELD_GUARD_PATH, {"serve", "--bogus"}).status, 64);

  auto docs = RunProgram(VORMELD_GUARD_PATH, {"docs"});
  EXPECT_EQ(docs.status, 0);
  EXPECT_TRUE(docs.out.starts_with("# vormeld-guard — CLI reference\n\n")) << docs.out;
  for (const char* h : {"\n## vormeld-guard serve\n", "\n## vormeld-guard docs\n", "\n## vormeld-guard version\n",
                        "[--register-socket <path>]"}) {
    EXPECT_NE(docs.out.find(h), std::string::npos) << h;
  }
}

TEST(GuardProgram, ABetaBuildNamesItselfAndItsPayloadByBeta) {
  auto v = RunProgram(VORMELD_GUARD_BETA_PATH, {"version"});
  EXPECT_EQ(v.out, "vormeldb-guard beta sha256:" + *root_serve::FileDigest(VORMELD_GUARD_BETA_PATH) + "\n");
  auto nope = RunProgram(VORMELD_GUARD_BETA_PATH, {"nope"});
  EXPECT_EQ(nope.status, 64);
  EXPECT_TRUE(nope.err.starts_with("vormeldb-guard: unknown command \"nope\"\n\nvormeld-guard — ")) << nope.err;
  if (::geteuid() != 0) return;
  // Its payload is vormeldb beside it: a missing one is named in the log.
  RootTree tree;
  const std::string guard = tree.Copy(VORMELD_GUARD_BETA_PATH, "vormeldb-guard");
  TempDir etc;
  osys::ProcAttr a;
  a.path = guard;
  a.argv = {guard, "serve", "--socket", etc.path() + "/local.sock", "--instance-id", "beta-test"};
  a.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "VORMEL_SYSTEM_ETC=" + etc.path()};
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int err = ::open((etc.path() + "/log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  a.files = {in, in, err};
  auto pid = osys::StartProcess(a);
  ::close(in), ::close(err);
  ASSERT_TRUE(pid);
  std::string log;
  for (int i = 0; i < kTries && log.find("serve: payload build not recorded") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    log = ReadText(etc.path() + "/log");
  }
  ::kill(*pid, SIGTERM);
  ::waitpid(*pid, nullptr, 0);
  EXPECT_NE(log.find("payload=" + tree.dir() + "/vormeldb "), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(etc.path() + "/guard-self-move"));
}

TEST(GuardProgram, VersionThroughALinkDigestsTheTarget) {
  RootTree tree;
  ASSERT_FALSE(tree.dir().empty());
  const std::string guard = tree.Copy(VORMELD_GUARD_PATH, "vormeld-guard");
  ASSERT_EQ(::symlink(guard.c_str(), (tree.dir() + "/link").c_str()), 0);
  auto v = RunProgram(tree.dir() + "/link", {"version"});
  EXPECT_EQ(v.out, "vormeld-guard production sha256:" + *root_serve::FileDigest(guard) + "\n");
}

// The guard serving as root from a root-owned folder, with the daemon
// beside it and its records in a folder of the test's.
class GuardServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the root parent runs as root";
    ASSERT_FALSE(tree_.dir().empty());
    guard_ = tree_.Copy(VORMELD_GUARD_PATH, "vormeld-guard");
    payload_ = tree_.Copy(VORMELD_PATH, "vormeld");
    ::chmod(etc_.path().c_str(), 0755);
    sock_ = etc_.path() + "/local.sock";
    log_ = etc_.path() + "/guard.log";
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    // The serve's end leaves its children running; they go while the
    // accounts are still held.
    for (const auto& a : accounts_) EndAccountProcesses(a.uid);
  }
  // Makes the throwaway accounts and holds them, in the order given
  // (everywhere the same), for the whole test; what they run from an earlier
  // run is ended first. Fatal failures and skips end the caller.
  void HoldAccounts(const std::vector<std::string>& names) {
    if (!vormel::testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to make throwaway accounts";
    for (const auto& name : names) {
      auto a = vormel::testsupport::EnsureTestAccount(name);
      ASSERT_TRUE(a) << a.error().Text();
      auto lease = vormel::testsupport::HoldTestAccount(*a);
      ASSERT_TRUE(lease) << lease.error().Text();
      leases_.push_back(std::move(*lease));
      accounts_.push_back(*a);
      EndAccountProcesses(a->uid);
    }
  }
  // Kills every process of the held account and waits, a bounded number of
  // times, until none is left but the dead awaiting their reaper.
  static void EndAccountProcesses(uid_t uid) {
    for (int i = 0; i < kTries; ++i) {
      bool any = false;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st{};
        if (::stat(e.path().c_str(), &st) != 0 || st.st_uid != uid) continue;
        std::ifstream in(e.path() / "stat");
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') continue;
        any = true;
        ::kill(pid_t(std::stoi(name)), SIGKILL);
      }
      if (!any) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "processes of uid " << uid << " outlived the kill";
  }
  void Start() {
    osys::ProcAttr a;
    a.path = guard_;
    a.argv = {guard_, "serve", "--socket", sock_, "--instance-id", "guard-test"};
    a.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "VORMEL_SYSTEM_ETC=" + etc_.path()};
    a.dir = "/";
    int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    a.files = {in, in, err};
    auto pid = osys::StartProcess(a);
    ::close(in), ::close(err);
    ASSERT_TRUE(pid) << pid.error().Text();
    pid_ = *pid;
    ASSERT_TRUE(WaitFor([&] { return fs::exists(sock_); })) << Log();
  }
  std::string Log() { return ReadText(log_); }
  bool WaitFor(const std::function<bool()>& ok) {
    for (int i = 0; i < kTries; ++i) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ok();
  }
  bool WaitLog(const std::string& text, std::size_t times = 1) {
    return WaitFor([&] {
      auto log = Log();
      std::size_t n = 0;
      for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
      return n >= times;
    });
  }
  // One SIGHUP, and again only when the guard says it dropped or ignored
  // one, until the log shows text once more than before.
  bool HupUntil(const std::string& text) {
    const std::size_t before = Count(text);
    auto refused = [&] { return Count("; dropped") + Count("; ignored"); };
    std::size_t seen = refused();
    if (::kill(pid_, SIGHUP) != 0) return false;
    for (int i = 0; i < kTries; ++i) {
      if (Count(text) > before) return true;
      if (refused() > seen) {
        seen = refused();
        if (::kill(pid_, SIGHUP) != 0) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::size_t Count(const std::string& text) {
    auto log = Log();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  void Mark(pid_t holder) {
    fs::create_directories(etc_.path() + "/payload-swap");
    WriteText(etc_.path() + "/payload-swap/pid", std::to_string(holder) + "\n");
  }
  // Brings the account's child up: a hello for it (offering no key, so the
  // child refuses it once it has its hand-off).
  void Hello(const std::string& account) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_.c_str(), sizeof addr.sun_path - 1);
    // The socket's name is there from its bind, a moment before it listens:
    // until then a connect is refused.
    int fd = -1;
    ASSERT_TRUE(WaitFor([&] {
      if (fd >= 0) ::close(fd);
      fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    })) << std::strerror(errno)
        << "\n"
        << Log();
    protocol::AuthHello hello;
    hello.user = account;
    hello.v = 1;
    protocol::StringWriter w;
    ASSERT_TRUE(protocol::WriteAuth(w, protocol::KindHello, hello));
    ASSERT_EQ(::send(fd, w.Data().data(), w.Data().size(), MSG_NOSIGNAL), ssize_t(w.Data().size()));
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }

  // Puts bytes in place as the payload the way an installer does: the
  // current file linked as the restore slot, the new one by rename (running
  // children keep the file busy). *previous: the slot's file.
  void Install(const std::string& bytes, ino_t* previous) {
    ::unlink((payload_ + ".bak").c_str());
    ASSERT_EQ(::link(payload_.c_str(), (payload_ + ".bak").c_str()), 0);
    *previous = Inode(payload_);
    WriteText(payload_ + ".new", bytes);
    ::chmod((payload_ + ".new").c_str(), 0755);
    ASSERT_EQ(::rename((payload_ + ".new").c_str(), payload_.c_str()), 0);
  }
  static ino_t Inode(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  RootTree tree_;
  TempDir etc_;
  std::string guard_, payload_, sock_, log_;
  pid_t pid_ = -1;
  std::vector<vormel::testsupport::AccountLease> leases_;
  std::vector<vormel::testsupport::TestAccount> accounts_;
};

TEST_F(GuardServe, WritesItsIdentityAndSwapsWithoutChildren) {
  Start();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(etc_.path() + "/version"); })) << Log();
  const std::string dir = etc_.path();
  EXPECT_EQ(ReadText(dir + "/pid"), std::to_string(pid_));
  EXPECT_EQ(ReadText(dir + "/guard-version"), *root_serve::FileDigest(guard_));
  EXPECT_EQ(ReadText(dir + "/guard-self-move"), "1");
  const std::string version = ReadText(dir + "/version");
  EXPECT_TRUE(version.starts_with("v")) << version;
  for (const char* name : {"pid", "guard-version", "guard-self-move", "version"}) {
    struct stat st{};
    ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
  }

  // A marker whose holder has gone: nothing happens.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  Mark(gone);
  ::unlink((dir + "/version").c_str());
  ASSERT_TRUE(HupUntil("serve: payload swap refused")) << Log();
  EXPECT_FALSE(fs::exists(dir + "/version"));

  // A live holder and no children: the swap is done at once and the
  // version record is written again.
  Mark(::getpid());
  ASSERT_TRUE(HupUntil("serve: every live child now runs the new payload")) << Log();
  EXPECT_EQ(ReadText(dir + "/version"), version);
  EXPECT_EQ(Log().find("guard binary changed"), std::string::npos);
}

TEST_F(GuardServe, AnUntrustedPayloadNeverRuns) {
  const std::string ran = tree_.dir() + "/ran";
  WriteText(payload_, "#!/bin/sh\necho ran > " + ran + "\necho 'vormeld v9 (installed)'\n");
  ASSERT_EQ(::chmod(payload_.c_str(), 0757), 0);
  WriteText(etc_.path() + "/version", "v-stale");
  Start();
  ASSERT_TRUE(WaitLog("serve: payload build not recorded")) << Log();
  // The record is removed just after that line is logged.
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(etc_.path() + "/version"); })) << Log();
  EXPECT_TRUE(fs::exists(etc_.path() + "/guard-self-move"));
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(GuardServe, ExitsWhenItsOwnFileIsReplaced) {
  Start();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(etc_.path() + "/version"); })) << Log();
  // An installer puts a new guard in place by rename.
  const std::string next = tree_.Copy(VORMELD_GUARD_PATH, "vormeld-guard.new");
  {
    std::FILE* f = std::fopen(next.c_str(), "ab");
    std::fputc(0, f);
    std::fclose(f);
  }
  ASSERT_EQ(::rename(next.c_str(), guard_.c_str()), 0);
  ASSERT_TRUE(HupUntil("serve: guard binary changed")) << Log();
  int ws = 0;
  pid_t got = 0;
  for (int i = 0; i < kTries && got == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    got = ::waitpid(pid_, &ws, WNOHANG);
  }
  ASSERT_EQ(got, pid_) << Log();
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << Log();
  EXPECT_NE(Log().find("serve: guard binary changed; exiting for the supervisor to start the installed build"),
            std::string::npos)
      << Log();
}

TEST_F(GuardServe, ReplacesLiveChildrenInOrderOfTheirNames) {
  ASSERT_NO_FATAL_FAILURE(HoldAccounts({"vmtest-guard", "vmtest-swap"}));
  if (IsSkipped()) return;
  const auto& a = accounts_[0];
  const auto& b = accounts_[1];
  const std::string real = tree_.dir() + "/vormeld.real";
  ASSERT_EQ(::link(payload_.c_str(), real.c_str()), 0);
  Start();
  // The later name first, so order of start is not order of names.
  Hello(b.name);
  ASSERT_TRUE(WaitLog("childproc: child ready")) << Log();
  Hello(a.name);
  ASSERT_TRUE(WaitLog("childproc: child ready", 2)) << Log();
  Mark(::getpid());
  ASSERT_TRUE(HupUntil("serve: every live child now runs the new payload")) << Log();
  auto log = Log();
  auto first = log.find("childproc: child replaced; the previous one is faded user=" + a.name);
  auto second = log.find("childproc: child replaced; the previous one is faded user=" + b.name);
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_LT(first, second);

  // A payload that answers for its build but cannot start children: the
  // first replace fails and the swap is undone.
  const std::string bad = "#!/bin/sh\n[ \"$1\" = version ] && exec " + real + " version\nexit 3\n";
  ino_t previous = 0;
  ASSERT_NO_FATAL_FAILURE(Install(bad, &previous));
  ASSERT_TRUE(HupUntil("serve: previous payload restored; the rejected bytes are kept")) << Log();
  EXPECT_EQ(Inode(payload_), previous) << "the previous payload is back";
  EXPECT_EQ(ReadText(payload_ + ".bad"), bad);
  EXPECT_FALSE(fs::exists(payload_ + ".bak"));
  EXPECT_NE(Log().find("serve: the new payload failed its doctor; users not yet moved"), std::string::npos) << Log();
}

// A payload whose build cannot be learned is never kept: with no live child
// the probe is its only run, and with one it is tried before the child is
// replaced, so nobody moves to it.
TEST_F(GuardServe, APayloadThatFailsItsProbeIsRolledBackWithOrWithoutChildren) {
  ASSERT_NO_FATAL_FAILURE(HoldAccounts({"vmtest-guard"}));
  if (IsSkipped()) return;
  const std::string real = tree_.dir() + "/vormeld.real";
  ASSERT_EQ(::link(payload_.c_str(), real.c_str()), 0);
  Start();
  ASSERT_TRUE(WaitFor([&] { return fs::exists(etc_.path() + "/version"); })) << Log();
  const std::string version = ReadText(etc_.path() + "/version");
  Mark(::getpid());
  struct Case {
    std::string name, bytes;
    bool child;  // a live child of the account when the swap comes
  } cases[] = {
      {"garbage for its version, no child", "#!/bin/sh\necho 'vormeld: no build here'\n", false},
      {"fails to start, no child", "#!/bin/sh\nexit 3\n", false},
      // As a child it would serve: only its version answer is wrong.
      {"garbage for its version, a live child",
       "#!/bin/sh\nif [ \"$1\" = version ]; then echo 'vormeld: no build here'; exit 0; fi\nexec " + real + " \"$@\"\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.child) {
      const std::size_t ready = Count("childproc: child ready");
      Hello(accounts_[0].name);
      ASSERT_TRUE(WaitLog("childproc: child ready", ready + 1)) << Log();
    }
    ino_t previous = 0;
    ASSERT_NO_FATAL_FAILURE(Install(c.bytes, &previous));
    const std::size_t swapped = Count("serve: every live child now runs the new payload");
    const std::size_t replaced = Count("childproc: child replaced");
    ASSERT_TRUE(HupUntil("serve: previous payload restored; the rejected bytes are kept")) << Log();
    EXPECT_EQ(Inode(payload_), previous) << "the previous payload is back";
    EXPECT_EQ(ReadText(payload_ + ".bad"), c.bytes);
    EXPECT_FALSE(fs::exists(payload_ + ".bak"));
    EXPECT_EQ(ReadText(etc_.path() + "/version"), version) << "the restored payload's build stands";
    EXPECT_EQ(Count("serve: every live child now runs the new payload"), swapped) << Log();
    EXPECT_EQ(Count("childproc: child replaced"), replaced) << Log();
  }
  EXPECT_NE(Log().find("serve: the new payload failed its doctor before any child was moved"), std::string::npos)
      << Log();
}

}  // namespace
}  // namespace vormeld_guard
