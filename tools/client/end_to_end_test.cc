// The service as a new user meets it: the daemon serving their account in
// one process on a data directory, the small client proving their key,
// creating a session, typing, detaching; the daemon restarted while the
// session keeps writing; the client attaching again from its offset and
// seeing every byte it missed. The same through the root parent, which
// hands the account's connections to that account's own child process.
// Real processes throughout: the vormeld and vormel-try programs, the
// client always as a throwaway account, with an ssh-keygen key.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <vterm.h>

#include "core/osys/osys.h"
#include "core/ssh_key/ssh_key.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_serve/link_testing.h"
#include "daemon/internal/root_serve/register.h"
#include "daemon/internal/tenant/session/session.h"
#include "daemon/internal/tenant_store/tenant_store.h"
#include "daemon/internal/testsupport/accounts.h"
#include "daemon/internal/testsupport/ssh_agent.h"
#include "headless-term/terminal.h"

namespace vormel::client {
namespace {

using testsupport::TempDir;
using testsupport::TestAccount;

// Polls are bounded by tries; the ctest time-out catches a hang.
constexpr int kTries = 3000;
constexpr int kTryMs = 20;

struct Proc {
  pid_t pid = -1;
  int in = -1;   // its standard input
  int out = -1;  // its standard output
  int err = -1;  // its standard error
  std::string out_text, err_text;

  // Reads what is there without waiting.
  void Pump() {
    for (auto [fd, text] : {std::pair{out, &out_text}, std::pair{err, &err_text}}) {
      if (fd < 0) continue;
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text->append(buf, std::size_t(n));
      }
    }
  }
  bool WaitOut(const std::string& needle) {
    for (int i = 0; i < kTries; ++i) {
      Pump();
      if (out_text.find(needle) != std::string::npos) return true;
      ::usleep(kTryMs * 1000);
    }
    return false;
  }
  bool WaitErr(const std::string& needle) {
    for (int i = 0; i < kTries; ++i) {
      Pump();
      if (err_text.find(needle) != std::string::npos) return true;
      ::usleep(kTryMs * 1000);
    }
    return false;
  }
  // The exit status; the output read to its end.
  int Wait() {
    if (in >= 0) ::close(in);
    in = -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    for (int i = 0; i < 50; ++i) Pump();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Type(std::string_view s) { ASSERT_EQ(::write(in, s.data(), s.size()), ssize_t(s.size())); }
  ~Proc() {
    for (int fd : {in, out, err}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// As the account when one is given, else as this process (root).
Proc StartWith(const TestAccount* a, const std::vector<std::string>& argv, std::vector<std::string> env,
               const std::string& dir) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  osys::ProcAttr attr;
  attr.path = argv[0];
  attr.argv = argv;
  attr.env = std::move(env);
  attr.dir = dir;
  attr.files = {in[0], out[1], err[1]};
  if (a != nullptr) attr.cred = osys::Credential{a->uid, a->gid, {}, true};
  auto pid = osys::StartProcess(attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  Proc p;
  p.pid = pid ? *pid : -1;
  p.in = in[1];
  p.out = out[0];
  p.err = err[0];
  ::fcntl(p.out, F_SETFL, O_NONBLOCK);
  ::fcntl(p.err, F_SETFL, O_NONBLOCK);
  return p;
}

Proc Start(const TestAccount& a, const std::vector<std::string>& argv) {
  return StartWith(&a, argv,
                   {"HOME=" + a.home, "USER=" + a.name, "LOGNAME=" + a.name, "PATH=/usr/local/bin:/usr/bin:/bin",
                    "LANG=C.UTF-8", "TERM=xterm-256color", "SHELL=/bin/sh"},
                   a.home);
}

// The modes of the account's processes, by their first argument (holder,
// child, ...).
std::vector<std::string> AccountModes(uid_t uid) {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != 0 || pid <= 0) continue;
    const std::string dir = "/proc/" + std::string(e->d_name);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::string cmd = testsupport::ReadText(dir + "/cmdline");
    auto nul = cmd.find('\0');
    if (nul == std::string::npos) continue;
    std::string first = cmd.substr(nul + 1);
    out.push_back(first.substr(0, first.find('\0')));
  }
  ::closedir(d);
  return out;
}

// The pids of the account's processes in one mode.
std::vector<pid_t> PidsOfMode(uid_t uid, std::string_view mode) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != 0 || pid <= 0) continue;
    const std::string dir = "/proc/" + std::string(e->d_name);
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
    std::string cmd = testsupport::ReadText(dir + "/cmdline");
    auto nul = cmd.find('\0');
    if (nul == std::string::npos) continue;
    std::string first = cmd.substr(nul + 1);
    if (first.substr(0, first.find('\0')) == mode) out.push_back(pid_t(pid));
  }
  ::closedir(d);
  return out;
}

int CountMode(uid_t uid, std::string_view mode) {
  int n = 0;
  for (const auto& m : AccountModes(uid)) n += m == mode ? 1 : 0;
  return n;
}

// Every process of the throwaway account: the test started them all.
void KillAccountProcesses(uid_t uid) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != 0 || pid <= 0) continue;
    struct stat st{};
    if (::stat(("/proc/" + std::string(e->d_name)).c_str(), &st) == 0 && st.st_uid == uid) ::kill(pid_t(pid), SIGKILL);
  }
  ::closedir(d);
}

// A throwaway account with an ssh-keygen key of its own in a scratch work
// folder, and the client run as it.
class AccountTest : public ::testing::Test {
 protected:
  // Skips without root; fatal failures and skips end the caller's SetUp.
  void SetUpAccount(const std::string& name, const char* why) {
    if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << why;
    auto a = testsupport::EnsureTestAccount(name);
    ASSERT_OK(a);
    acct_ = *a;
    auto lease = testsupport::HoldTestAccount(acct_);
    ASSERT_OK(lease);
    lease_ = std::move(*lease);
    KillAccountProcesses(acct_.uid);
    vormeld_ = testsupport::ProgramForAccounts(VORMELD_PATH);
    client_ = testsupport::ProgramForAccounts(VORMEL_TRY_PATH);
    work_ = testsupport::MakeAccountFolder(dir_.path(), acct_, "work");
    ASSERT_NE(work_, "");
    // The user's own key, made by ssh-keygen as the user.
    Proc keygen = Start(
        acct_, {"/usr/bin/ssh-keygen", "-q", "-N", "", "-t", "ed25519", "-C", "laptop", "-f", work_ + "/id_ed25519"});
    ASSERT_EQ(keygen.Wait(), 0) << keygen.err_text;
  }
  void TearDown() override {
    if (acct_.uid != 0) KillAccountProcesses(acct_.uid);
  }
  Proc Client(std::vector<std::string> args) {
    std::vector<std::string> argv = {client_, "--socket", socket_, "--key", work_ + "/id_ed25519"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (client_env_.empty()) return Start(acct_, argv);
    std::vector<std::string> env = {"HOME=" + acct_.home,    "USER=" + acct_.name,
                                    "LOGNAME=" + acct_.name, "PATH=/usr/local/bin:/usr/bin:/bin",
                                    "LANG=C.UTF-8",          "TERM=xterm-256color"};
    env.insert(env.end(), client_env_.begin(), client_env_.end());
    return StartWith(&acct_, argv, env, acct_.home);
  }
  // A new session running /bin/sh; sid is its id. A failure also shows
  // what the server said.
  void NewSession(std::string& sid, const std::string& server_said = "") {
    Proc made = Client({"new", "--shell", "/bin/sh"});
    ASSERT_EQ(made.Wait(), 0) << made.err_text << server_said;
    sid = made.out_text.substr(0, made.out_text.find('\n'));
    ASSERT_EQ(sid.size(), 32u) << made.out_text;
  }
  void ExpectListed(const std::string& sid) {
    Proc listed = Client({"list"});
    ASSERT_EQ(listed.Wait(), 0) << listed.err_text;
    EXPECT_NE(listed.out_text.find(sid), std::string::npos) << listed.out_text;
  }

  TempDir dir_;
  TestAccount acct_;
  testsupport::AccountLease lease_;  // the account is this test's alone
  std::string vormeld_, client_, work_, socket_;
  std::vector<std::string> client_env_;  // more of the client's environment
};

class EndToEnd : public AccountTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpAccount("vmtest-e2e", "needs root to create the account"));
    if (IsSkipped()) return;
    data_ = work_ + "/data";
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(data_.c_str(), acct_.uid, acct_.gid), 0);
    socket_ = data_ + "/local.sock";
  }

  Proc StartDaemon(std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {vormeld_,   "serve", "--data-dir",    data_,
                                     "--socket", socket_, "--instance-id", "e2e-inst"};
    if (env.empty()) return Start(acct_, argv);
    std::vector<std::string> all = {"HOME=" + acct_.home,    "USER=" + acct_.name,
                                    "LOGNAME=" + acct_.name, "PATH=/usr/local/bin:/usr/bin:/bin",
                                    "LANG=C.UTF-8",          "SHELL=/bin/sh"};
    all.insert(all.end(), env.begin(), env.end());
    return StartWith(&acct_, argv, all, acct_.home);
  }
  // The session's folder, in the account's tree.
  std::string SessionDir(const std::string& sid) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(acct_.home, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (it->is_directory() && it->path().filename() == sid) return it->path().string();
    }
    return "";
  }
  bool WaitForSocket(Proc& daemon) {
    for (int i = 0; i < kTries; ++i) {
      daemon.Pump();
      struct stat st{};
      if (::lstat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
      ::usleep(kTryMs * 1000);
    }
    return false;
  }
  // The account's socket, 0600 and its own, once the daemon listens.
  void ExpectServing(Proc& daemon) {
    ASSERT_TRUE(WaitForSocket(daemon)) << daemon.err_text;
    struct stat st{};
    ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, acct_.uid);
  }
  std::string data_;
};

std::optional<long long> OffsetIn(const std::string& err) {
  std::smatch m;
  static const std::regex re("--from-offset ([0-9]+)");
  if (!std::regex_search(err, m, re)) return std::nullopt;
  return std::stoll(m[1]);
}

// Types a line that shows at once and one whose 2000 lines wait for the
// file go, then detaches; offset is where the client says to attach from.
void TypeAndDetach(Proc& attached, const std::string& go, std::optional<long long>& offset) {
  attached.Type("echo typed-$((40+2))\n");
  ASSERT_TRUE(attached.WaitOut("typed-42")) << attached.out_text << attached.err_text;
  attached.Type("while [ ! -e " + go + " ]; do sleep 0.05; done; seq 1 2000 | sed 's/^/missed-/'; echo all-$((6*7))\n");
  attached.Type("\x1d");
  ASSERT_EQ(attached.Wait(), 0) << attached.err_text;
  offset = OffsetIn(attached.err_text);
  ASSERT_TRUE(offset) << attached.err_text;
}

// Every line, in order, exactly once: nothing before the offset again.
void ExpectEveryMissedLine(const std::string& seen) {
  EXPECT_EQ(seen.find("typed-42"), std::string::npos) << "bytes before the offset are not replayed";
  std::size_t at = 0;
  for (int i = 1; i <= 2000; ++i) {
    std::string line = "missed-" + std::to_string(i) + "\r\n";
    auto next = seen.find(line, at);
    ASSERT_NE(next, std::string::npos) << "line " << i
                                       << " is missing from: " << testing::PrintToString(seen.substr(0, 600));
    at = next + line.size();
  }
}

// The user's first login with their own single key enrols it; the daemon
// refuses a second instance on the same socket and stops in order.
TEST_F(EndToEnd, OwnKeyIsEnrolledAndTheDaemonStopsInOrder) {
  Proc daemon = StartDaemon();
  ASSERT_NO_FATAL_FAILURE(ExpectServing(daemon));
  struct stat st{};

  Proc listed = Client({"list"});
  (void)listed.Wait();  // what the listing says is the session verbs' business
  EXPECT_EQ(listed.err_text.find("refused the login"), std::string::npos) << listed.err_text;
  auto keys = tenant_store::LoadTrustKeys(data_, acct_.name);
  ASSERT_OK(keys);
  auto want = ssh_key::ParseAuthorizedKey(testsupport::ReadText(work_ + "/id_ed25519.pub"));
  ASSERT_OK(want);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0], want->key);

  Proc second = StartDaemon();
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.err_text.find("serve: another vormeld is listening on \"" + socket_ + "\""), std::string::npos)
      << second.err_text;

  ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.err_text;
  EXPECT_NE(::lstat(socket_.c_str(), &st), 0) << "the socket file goes with the daemon";
}

// A session made, typed into and left; the daemon restarted while the
// session writes 2000 lines; the client, attaching again from its offset,
// gets every one of them in order and nothing it already had.
TEST_F(EndToEnd, EveryMissedByteArrivesAfterADaemonRestart) {
  Proc daemon = StartDaemon();
  ASSERT_NO_FATAL_FAILURE(ExpectServing(daemon));
  struct stat st{};

  std::string sid;
  ASSERT_NO_FATAL_FAILURE(NewSession(sid));
  ASSERT_NO_FATAL_FAILURE(ExpectListed(sid));

  // Type a command whose output waits for a file, and one that shows now.
  const std::string go = work_ + "/go";
  // From the ring's first bytes, so that the client knows its offset (an
  // attach from 0 gets a repaint of the screen, which names none).
  Proc first = Client({"attach", sid, "--from-offset", "1"});
  std::optional<long long> offset;
  ASSERT_NO_FATAL_FAILURE(TypeAndDetach(first, go, offset));

  // The daemon stops in order; the session's holder keeps running.
  ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.err_text;
  EXPECT_NE(::lstat(socket_.c_str(), &st), 0) << "the socket file goes with the daemon";

  // Output made while no daemon runs.
  int fd = ::open(go.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);

  Proc again = StartDaemon();
  ASSERT_TRUE(WaitForSocket(again)) << again.err_text;
  // The holder has written it all by the time "all-42" can be seen; wait
  // for that through a second attach from the offset.
  Proc second = Client({"attach", sid, "--from-offset", std::to_string(*offset)});
  ASSERT_TRUE(second.WaitOut("all-42")) << second.out_text.substr(0, 2000) << second.err_text;
  second.Type("\x1d");
  ASSERT_EQ(second.Wait(), 0) << second.err_text;
  ExpectEveryMissedLine(second.out_text);
  ASSERT_EQ(::kill(again.pid, SIGTERM), 0);
  EXPECT_EQ(again.Wait(), 0) << again.err_text;
}

// An account's own serve keeps no running records where it may not: a
// system folder that does not exist is passed over in silence, one that is
// root's is said once.
TEST_F(EndToEnd, AnAccountsOwnServeSaysOnceThatItKeepsNoRecords) {
  // Root's, as an installed system folder is: without and with its etc.
  const std::string roots = dir_.Join("system"), made = dir_.Join("made");
  ASSERT_EQ(::mkdir(roots.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(made.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((made + "/etc").c_str(), 0755), 0);
  struct Case {
    std::string name, etc;
    int lines;  // of the one warning
  } cases[] = {{"no system folder", dir_.Join("absent/etc"), 0},
               {"root's system folder", roots + "/etc", 1},
               {"root's system folder with its etc", made + "/etc", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proc daemon = StartDaemon({"VORMEL_SYSTEM_ETC=" + c.etc});
    ASSERT_NO_FATAL_FAILURE(ExpectServing(daemon));
    // Serving reads the system folder too (configuration, user-dirs, box
    // names): nothing more is said for that.
    std::string sid;
    ASSERT_NO_FATAL_FAILURE(NewSession(sid));
    ASSERT_NO_FATAL_FAILURE(ExpectListed(sid));
    Proc a = Client({"attach", sid});
    a.Type("echo served-$((3+4))\n");
    ASSERT_TRUE(a.WaitOut("served-7")) << a.out_text << a.err_text;
    a.Type("\x1d");
    ASSERT_EQ(a.Wait(), 0) << a.err_text;
    ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
    EXPECT_EQ(daemon.Wait(), 0) << daemon.err_text;
    int lines = 0, warnings = 0;
    for (std::size_t at = 0; (at = daemon.err_text.find(" WARN ", at)) != std::string::npos; ++at) ++warnings;
    for (std::size_t at = 0; (at = daemon.err_text.find("running records", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, c.lines) << daemon.err_text;
    EXPECT_EQ(warnings, c.lines) << daemon.err_text;
  }
}

// A file the account can see, made by the test to let a waiting command go.
void Touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

// Every attach says what it got, a replay from the asked offset or a
// repaint and why, and where to attach from next time, also after an
// attach from 0. A small ring (64 KiB) makes "older than the ring" cheap.
TEST_F(EndToEnd, EachAttachSaysWhatItGotAndWhereToAttachFromNext) {
  const std::vector<std::string> ring = {"VORMEL_SCROLLBACK_BYTES=65536"};
  client_env_ = ring;
  Proc daemon = StartDaemon(ring);
  ASSERT_NO_FATAL_FAILURE(ExpectServing(daemon));
  std::string sid;
  ASSERT_NO_FATAL_FAILURE(NewSession(sid));

  // Each step: the attach (its offset is the one the previous step was
  // told), what to type, what to see, what the client must say, then what
  // the session writes while nobody is attached (it waits for `go`).
  struct Step {
    std::string name;
    std::vector<std::string> extra;  // more attach arguments
    std::string see;                 // output that shows the attach is up
    std::string said;                // in the client's report
    std::string not_seen;            // output that must not be replayed
    std::string then;                // the command left waiting for the next step
  } steps[] = {
      {"from 0: a repaint, and an offset all the same",
       {},
       "$",
       "[repaint of the screen (an attach from offset 0",
       "",
       "echo first-$((40+2))"},
      {"from the offset a repaint gave: the exact bytes since",
       {},
       "first-42",
       "[replay from offset ",
       "",
       "echo second-$((40+3))"},
      {"resized since: a repaint that says so",
       {"--size", "100x30"},
       "second-43",
       "[repaint of the screen, not a replay: the session was resized since offset ",
       "",
       "seq 1 20000 | sed 's/^/line-/'"},
      {"older than the ring: a repaint that says so",
       {"--size", "100x30"},
       "line-20000",
       "is older than the ring's oldest byte: ",
       "line-1\r\n",
       ""},
  };
  std::optional<long long> offset;
  int n = 0;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    std::vector<std::string> args = {"attach", sid};
    if (offset) args.insert(args.end(), {"--from-offset", std::to_string(*offset)});
    args.insert(args.end(), st.extra.begin(), st.extra.end());
    Proc a = Client(args);
    if (st.see == "$") {
      a.Type("echo up-$((1+1))\n");
      ASSERT_TRUE(a.WaitOut("up-2")) << a.out_text << a.err_text;
    } else {
      ASSERT_TRUE(a.WaitOut(st.see)) << a.out_text.substr(0, 3000) << a.err_text;
    }
    if (!st.not_seen.empty()) {
      EXPECT_EQ(a.out_text.find(st.not_seen), std::string::npos);
    }
    const std::string go = work_ + "/go" + std::to_string(n++);
    if (!st.then.empty()) a.Type("while [ ! -e " + go + " ]; do sleep 0.05; done; " + st.then + "\n");
    a.Type("\x1d");
    ASSERT_EQ(a.Wait(), 0) << a.err_text;
    EXPECT_NE(a.err_text.find(st.said), std::string::npos) << a.err_text;
    offset = OffsetIn(a.err_text);
    ASSERT_TRUE(offset) << "every attach tells the offset to attach from: " << a.err_text;
    if (!st.then.empty()) {
      ASSERT_NO_FATAL_FAILURE(Touch(go));
    }
  }
  ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.err_text;
}

// The line the client prints on leaving is a command that attaches again
// the same way: this program, the socket and key it was given, the
// session and the offset, words a shell reads back as they were.
TEST_F(EndToEnd, TheReattachLineAttachesAgainAsItWasGiven) {
  Proc daemon = StartDaemon();
  ASSERT_NO_FATAL_FAILURE(ExpectServing(daemon));
  std::string sid;
  ASSERT_NO_FATAL_FAILURE(NewSession(sid));
  // A key file whose name the shell would split and unquote.
  const std::string key = work_ + "/it's my key";
  Proc copy = Start(acct_, {"/bin/cp", work_ + "/id_ed25519", key});
  ASSERT_EQ(copy.Wait(), 0) << copy.err_text;
  Proc a = Start(acct_, {client_, "--socket", socket_, "--key", key, "attach", sid});
  a.Type("echo first-$((2+2))\n");
  ASSERT_TRUE(a.WaitOut("first-4")) << a.out_text << a.err_text;
  a.Type("\x1d");
  ASSERT_EQ(a.Wait(), 0) << a.err_text;
  const std::string lead = "reattach with: ";
  const auto at = a.err_text.find(lead);
  ASSERT_NE(at, std::string::npos) << a.err_text;
  const std::string line = a.err_text.substr(at + lead.size(), a.err_text.find('\n', at) - at - lead.size());
  auto offset = OffsetIn(line);
  ASSERT_TRUE(offset) << line;

  // Neither VORMEL_SOCKET nor an agent: the line alone must say it all.
  Proc b = Start(acct_, {"/bin/sh", "-c", line});
  b.Type("echo again-$((2+3))\n");
  ASSERT_TRUE(b.WaitOut("again-5")) << b.out_text << b.err_text << line;
  b.Type("\x1d");
  ASSERT_EQ(b.Wait(), 0) << b.err_text;
  EXPECT_NE(b.err_text.find("[replay from offset " + std::to_string(*offset) + "]"), std::string::npos) << b.err_text;
  EXPECT_EQ(b.out_text.find("first-4"), std::string::npos) << "bytes before the offset are not replayed";
  ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.err_text;
}

// An attach that gets nothing is no success: the client says so and exits
// non-zero. A daemon that stops detaches its clients with a closing frame,
// and says that it stops.
TEST_F(EndToEnd, AttachFailuresAndTheDaemonsStopAreReported) {
  Proc daemon = StartDaemon();
  ASSERT_NO_FATAL_FAILURE(ExpectServing(daemon));
  struct Case {
    std::string name, sid;
  } cases[] = {{"no such session", std::string(32, 'a')}, {"not a session id", "nothex"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proc a = Client({"attach", c.sid});
    // Its input stays open: the client ends on what the daemon did alone.
    EXPECT_TRUE(a.WaitErr("]\r\n")) << a.err_text;
    EXPECT_NE(a.Wait(), 0) << a.err_text;
    EXPECT_NE(a.err_text.find("[the session ended before any output]"), std::string::npos) << a.err_text;
    EXPECT_NE(a.err_text.find("no session " + c.sid), std::string::npos) << a.err_text;
  }

  std::string sid;
  ASSERT_NO_FATAL_FAILURE(NewSession(sid));
  Proc attached = Client({"attach", sid});
  attached.Type("echo here-$((2+2))\n");
  ASSERT_TRUE(attached.WaitOut("here-4")) << attached.err_text;
  ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.err_text;
  EXPECT_NE(daemon.err_text.find("serve: stopping"), std::string::npos) << daemon.err_text;
  // Its input stays open: the client ends on the closing frame alone.
  EXPECT_TRUE(attached.WaitErr("[closed by the daemon: detached]")) << attached.err_text;
  EXPECT_EQ(attached.Wait(), 1) << attached.err_text;
  EXPECT_NE(attached.err_text.find("--from-offset "), std::string::npos) << attached.err_text;
}

// The rows libvterm, as the client's terminal, shows for what the client
// wrote to it: the right half of a wide character dropped, trailing blanks
// dropped.
std::vector<std::string> ShownBy(int cols, int rows, const std::string& bytes) {
  std::unique_ptr<VTerm, void (*)(VTerm*)> vt(vterm_new(rows, cols), vterm_free);
  vterm_set_utf8(vt.get(), 1);
  VTermScreen* screen = vterm_obtain_screen(vt.get());
  vterm_screen_enable_altscreen(screen, 1);
  vterm_screen_reset(screen, 1);
  vterm_input_write(vt.get(), bytes.data(), bytes.size());
  std::vector<std::string> out;
  for (int r = 0; r < rows; r++) {
    std::string line;
    bool right_half = false;
    for (int c = 0; c < cols; c++) {
      VTermScreenCell cell;
      vterm_screen_get_cell(screen, VTermPos{r, c}, &cell);
      if (std::exchange(right_half, cell.width == 2)) continue;
      const std::uint32_t ch = cell.chars[0];
      if (ch == 0) {
        line.push_back(' ');
      } else if (ch < 0x80) {
        line.push_back(char(ch));
      } else {
        line += ch == 0x4E2D ? "\xe4\xb8\xad" : "?";
      }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// Which cells of the first row are concealed once a terminal took the
// bytes ('*' concealed, '.' not): libvterm keeps no concealed attribute, so
// the emulator of headless-term reads them.
std::string ConcealedIn(int cols, int rows, const std::string& bytes) {
  auto t = headlessterm::Terminal::New({headlessterm::WithSize(rows, cols)});
  t->WriteString(bytes);
  std::string out;
  for (int c = 0; c < cols; c++) out.push_back(t->Cell(0, c)->HasFlag(headlessterm::FlagHidden) ? '*' : '.');
  return out;
}

// A client attaching from offset 0 between a program's output and its next
// bytes shows, once they came, what a terminal that saw it all shows: a row
// filled to its last column is still waiting to wrap (the next character
// starts the next row instead of overwriting the last cell), also when a
// wide character fills it, and concealed text stays concealed. The client
// is the real one and libvterm its terminal.
TEST_F(EndToEnd, ARepaintLeavesTheClientsTerminalAsTheProgramLeftIt) {
  Proc daemon = StartDaemon();
  ASSERT_NO_FATAL_FAILURE(ExpectServing(daemon));
  struct Case {
    std::string name;
    std::string printf_arg;  // dash's printf: octal escapes
    std::string printed;     // what it prints
    std::vector<std::string> rows;
    std::string concealed = "..........";  // of the first row
  } cases[] = {
      {"the last column filled", "abcdefghij", "abcdefghij", {"abcdefghij", "XY", ""}},
      {"a wide character in the last two columns",
       "abcdefgh\\344\\270\\255",
       "abcdefgh\xe4\xb8\xad",
       {"abcdefgh\xe4\xb8\xad", "XY", ""}},
      {"concealed text", "\\033[8mpass\\033[0m", "\x1b[8mpass\x1b[0m", {"passXY", "", ""}, "****......"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proc made = Client({"new", "--shell", "/bin/sh", "--size", "10x3"});
    ASSERT_EQ(made.Wait(), 0) << made.err_text;
    const std::string sid = made.out_text.substr(0, made.out_text.find('\n'));
    const std::string go = work_ + "/go-repaint" + std::to_string(n), end = work_ + "/end-repaint" + std::to_string(n);
    ++n;
    Proc a = Client({"attach", sid, "--size", "10x3"});
    a.Type("stty -echo; echo quiet-$((1+1))\n");
    ASSERT_TRUE(a.WaitOut("quiet-2")) << a.out_text << a.err_text;
    a.Type("printf '\\033[H\\033[2J" + c.printf_arg + "'; while [ ! -e " + go +
           " ]; do sleep 0.05; done; printf XY; while [ ! -e " + end + " ]; do sleep 0.05; done\n");
    // The program's bytes up to its wait are out before the detach.
    ASSERT_TRUE(a.WaitOut("\x1b[H\x1b[2J" + c.printed)) << testing::PrintToString(a.out_text) << a.err_text;
    a.Type("\x1d");
    ASSERT_EQ(a.Wait(), 0) << a.err_text;

    Proc b = Client({"attach", sid, "--size", "10x3"});
    ASSERT_TRUE(b.WaitErr("[repaint of the screen")) << b.err_text;
    ASSERT_NO_FATAL_FAILURE(Touch(go));
    ASSERT_TRUE(b.WaitOut("XY")) << testing::PrintToString(b.out_text) << b.err_text;
    EXPECT_EQ(ShownBy(10, 3, b.out_text), c.rows) << testing::PrintToString(b.out_text);
    EXPECT_EQ(ConcealedIn(10, 3, b.out_text), c.concealed) << testing::PrintToString(b.out_text);
    ASSERT_NO_FATAL_FAILURE(Touch(end));
    b.Type("\x1d");
    ASSERT_EQ(b.Wait(), 0) << b.err_text;
  }
  ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.err_text;
}

// A command that has finished is not run again when the holder is lost
// right after: kill -9 of the holder once the prompt is back, and the
// re-established session runs nothing of what was there before. Once the
// holder has seen the shell back in the foreground; and, with a shell whose
// prompt carries a prompt mark, the moment the client shows that prompt.
TEST_F(EndToEnd, AFinishedCommandIsNotRunAgainAfterTheHolderIsKilled) {
  struct stat st{};
  if (::stat("/bin/bash", &st) != 0) GTEST_SKIP() << "needs bash, a shell the resume knows";
  Proc daemon = StartDaemon();
  ASSERT_NO_FATAL_FAILURE(ExpectServing(daemon));
  const std::string marked_prompt = "\x1b]133;A\x07marked$ ";
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "prompt mark" : "foreground sample");
    Proc made = Client({"new", "--shell", "/bin/bash"});
    ASSERT_EQ(made.Wait(), 0) << made.err_text;
    const std::string sid = made.out_text.substr(0, made.out_text.find('\n'));
    const std::string dir = SessionDir(sid);
    ASSERT_NE(dir, "");
    const std::string tag = marked ? "marked" : "sampled";
    const std::string ran = work_ + "/ran-" + tag + ".txt", end = work_ + "/end-" + tag;

    Proc a = Client({"attach", sid});
    if (marked) {
      a.Type("PS1=\"$(printf '\\033]133;A\\007')marked\\$ \"\n");
      ASSERT_TRUE(a.WaitOut(marked_prompt)) << a.out_text << a.err_text;
    }
    a.Type("sh -c 'echo ran >> " + ran + "; while [ ! -e " + end + " ]; do sleep 0.05; done'\n");
    // The holder records the program while it runs (a sample every 5 s).
    bool recorded = false;
    for (int i = 0; i < kTries && !recorded; ++i) {
      std::string rec = testsupport::ReadText(dir + "/holder.json");
      recorded = rec.find("\"fg_pid\"") != std::string::npos && rec.find(ran) != std::string::npos;
      if (!recorded) ::usleep(kTryMs * 1000);
    }
    ASSERT_TRUE(recorded) << testsupport::ReadText(dir + "/holder.json");
    a.Pump();
    const std::size_t before = a.out_text.size();
    ASSERT_NO_FATAL_FAILURE(Touch(end));
    if (marked) {
      // Killed the moment the prompt is shown, well within the sampler's
      // 100 ms look at the terminal.
      bool shown = false;
      for (int i = 0; i < kTries * 20 && !shown; ++i) {
        a.Pump();
        shown = a.out_text.find(marked_prompt, before) != std::string::npos;
        if (!shown) ::usleep(1000);
      }
      ASSERT_TRUE(shown) << a.out_text << a.err_text;
    } else {
      a.Type("echo back-$((3+3))\n");
      ASSERT_TRUE(a.WaitOut("back-6")) << a.out_text << a.err_text;
      // The holder has seen the shell back in the foreground.
      bool ended = false;
      for (int i = 0; i < kTries && !ended; ++i) {
        ended = testsupport::ReadText(dir + "/holder.json").find("\"foreground_cmd\"") == std::string::npos;
        if (!ended) ::usleep(kTryMs * 1000);
      }
      ASSERT_TRUE(ended) << testsupport::ReadText(dir + "/holder.json");
    }
    auto holders = PidsOfMode(acct_.uid, "holder");
    ASSERT_EQ(holders.size(), 1u);
    ASSERT_EQ(::kill(holders[0], SIGKILL), 0);
    EXPECT_TRUE(a.WaitErr("[closed by the daemon: ")) << a.err_text;
    EXPECT_NE(a.Wait(), 0) << "losing the holder is no detach: " << a.err_text;

    Proc b = Client({"attach", sid});
    b.Type("echo probe-$((5+5))\n");
    ASSERT_TRUE(b.WaitOut("probe-10")) << b.out_text << b.err_text;
    b.Type("\x1d");
    ASSERT_EQ(b.Wait(), 0) << b.err_text;
    EXPECT_EQ(testsupport::ReadText(ran), "ran\n") << "the finished command ran again";
    // Its holder goes, so the next case finds only its own.
    for (pid_t h : PidsOfMode(acct_.uid, "holder")) ::kill(h, SIGKILL);
    for (int i = 0; i < kTries && !PidsOfMode(acct_.uid, "holder").empty(); ++i) ::usleep(kTryMs * 1000);
  }
  ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.err_text;
}

// An attach that loses the re-establish race fails and says it got
// nothing, without taking the session for a missing one: the holder is
// lost, and while the attach's new holder waits for the
// session's record lock (held here, as another daemon's start would hold
// it) a holder of that other start answers on the session socket, so the
// new holder refuses to replace it.
TEST_F(EndToEnd, AnAttachThatLosesTheReestablishRaceFails) {
  Proc daemon = StartDaemon();
  ASSERT_NO_FATAL_FAILURE(ExpectServing(daemon));
  std::string sid;
  ASSERT_NO_FATAL_FAILURE(NewSession(sid));
  const std::string dir = SessionDir(sid);
  ASSERT_NE(dir, "");
  const std::string sock = dir + "/sock";
  auto holders = PidsOfMode(acct_.uid, "holder");
  ASSERT_EQ(holders.size(), 1u);
  ASSERT_EQ(::kill(holders[0], SIGKILL), 0);
  bool gone = false;
  for (int i = 0; i < kTries && !gone; ++i) {
    gone = PidsOfMode(acct_.uid, "holder").empty();
    if (!gone) ::usleep(kTryMs * 1000);
  }
  ASSERT_TRUE(gone);

  auto lock = tenant::session::LockRecord(dir);
  ASSERT_OK(lock);
  Proc a = Client({"attach", sid});
  // The attach found no holder and started one, which now waits for the lock.
  bool started = false;
  for (int i = 0; i < kTries && !started; ++i) {
    started = !PidsOfMode(acct_.uid, "holder").empty();
    if (!started) ::usleep(kTryMs * 1000);
  }
  ASSERT_TRUE(started) << a.err_text;
  ::unlink(sock.c_str());
  int winner = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(winner, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::chmod(sock.c_str(), 0777), 0);  // the account's probe reaches it
  ASSERT_EQ(::listen(winner, 8), 0);
  lock->Release();

  EXPECT_TRUE(a.WaitErr("]\r\n")) << a.err_text;
  EXPECT_NE(a.Wait(), 0) << a.err_text;
  EXPECT_NE(a.err_text.find("[the session ended before any output]"), std::string::npos) << a.err_text;
  EXPECT_EQ(a.err_text.find("no session"), std::string::npos) << a.err_text;
  // The new holder gave way to the one that answers.
  bool gave_way = false;
  for (int i = 0; i < kTries && !gave_way; ++i) {
    gave_way = PidsOfMode(acct_.uid, "holder").empty();
    if (!gave_way) ::usleep(kTryMs * 1000);
  }
  EXPECT_TRUE(gave_way);
  ::close(winner);
  ::unlink(sock.c_str());
  ASSERT_EQ(::kill(daemon.pid, SIGTERM), 0);
  EXPECT_EQ(daemon.Wait(), 0) << daemon.err_text;
  EXPECT_NE(daemon.err_text.find("broker: re-establish lost to a holder that started meanwhile"), std::string::npos)
      << daemon.err_text;
}

// The root parent on a scratch socket and configuration directory, the
// client as the account, whose connections reach the account's own child.
class RootEndToEnd : public AccountTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SetUpAccount("vmtest-e2e-root", "the root parent needs root"));
    if (IsSkipped()) return;
    // A new user: nothing of earlier runs in the account's own tree, which
    // the account itself clears.
    auto data = paths::UserDataDirFor(acct_.name, acct_.home);
    ASSERT_OK(data);
    account_data_ = *data;
    Proc clear = Start(acct_, {"/bin/rm", "-rf", account_data_});
    ASSERT_EQ(clear.Wait(), 0) << clear.err_text;
    for (const auto& [sub, mode] : {std::pair{"run", 0755}, std::pair{"etc", 0755}, std::pair{"home", 0700}}) {
      ASSERT_EQ(::mkdir(dir_.Join(sub).c_str(), mode_t(mode)), 0);
    }
    socket_ = dir_.Join("run/local.sock");
  }

  // On the scratch socket, or with no --socket on the system one.
  Proc StartParent(bool system_socket = false) {
    std::vector<std::string> argv = {vormeld_, "serve", "--instance-id", "e2e-root-inst"};
    if (!system_socket) argv.insert(argv.end(), {"--socket", socket_});
    return StartWith(nullptr, argv,
                     {"HOME=" + dir_.Join("home"), "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8",
                      "VORMEL_SYSTEM_ETC=" + dir_.Join("etc")},
                     "/");
  }
  // Listening on a root-owned 0600 socket (an operator-named path), which
  // the test then opens to the account as an operator would.
  void ExpectListening(Proc& parent) {
    bool up = false;
    for (int i = 0; i < kTries && !up; ++i) {
      parent.Pump();
      int fd = root_serve::testing::Dial(socket_);
      if (fd >= 0) {
        ::close(fd);
        up = true;
      } else {
        ::usleep(kTryMs * 1000);
      }
    }
    ASSERT_TRUE(up) << parent.err_text;
    struct stat st{};
    ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
  }
  // The running records of this parent, each 0644. A parent records itself
  // once its socket is bound, just before it serves the first connection, so
  // a socket that takes connections may still have its records on the way.
  void ExpectRecords(pid_t parent) {
    const std::string etc = dir_.Join("etc");
    auto recorded = [&] {
      auto rec = root_serve::ReadRegisterState(etc);
      return testsupport::ReadText(etc + "/pid") == std::to_string(parent) &&
             !testsupport::ReadText(etc + "/version").empty() && rec && rec->has_value();
    };
    for (int i = 0; i < kTries && !recorded(); ++i) ::usleep(kTryMs * 1000);
    EXPECT_EQ(testsupport::ReadText(etc + "/pid"), std::to_string(parent));
    EXPECT_NE(testsupport::ReadText(etc + "/version"), "");
    auto rec = root_serve::ReadRegisterState(etc);
    ASSERT_OK(rec);
    ASSERT_TRUE(rec->has_value());
    // --socket without --register-socket: no gateway link.
    EXPECT_EQ((*rec)->state, "not-in-play");
    for (const char* name : {"pid", "version", "register"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(testsupport::PermBits(etc + "/" + name), 0644);
    }
  }
  bool WaitNoChild() {
    for (int i = 0; i < kTries; ++i) {
      if (CountMode(acct_.uid, "child") == 0) return true;
      ::usleep(kTryMs * 1000);
    }
    return false;
  }

  std::string account_data_;
};

// The whole path as root: the hello routes the client to the account's
// child, which proves and enrols the key in the account's own tree and
// serves the session verbs; SIGTERM stops the parent in order while the
// child winds down and the holder keeps the session; a socket file left
// behind is taken over by the next parent, and the client, attaching again
// from its offset, gets every byte the session wrote in between.
TEST_F(RootEndToEnd, ChildServesTheAccountAcrossAParentRestart) {
  Proc parent = StartParent();
  ASSERT_NO_FATAL_FAILURE(ExpectListening(parent));
  ASSERT_NO_FATAL_FAILURE(ExpectRecords(parent.pid));

  std::string sid;
  ASSERT_NO_FATAL_FAILURE(NewSession(sid, parent.err_text));
  // The key went into the account's tree: the account's child served it.
  auto keys = tenant_store::LoadTrustKeys(account_data_, acct_.name);
  ASSERT_OK(keys);
  auto want = ssh_key::ParseAuthorizedKey(testsupport::ReadText(work_ + "/id_ed25519.pub"));
  ASSERT_OK(want);
  ASSERT_EQ(keys->size(), 1u);
  EXPECT_EQ((*keys)[0], want->key);
  EXPECT_EQ(CountMode(acct_.uid, "child"), 1);
  parent.Pump();
  EXPECT_NE(parent.err_text.find("vormeld[child " + acct_.name + "]: "), std::string::npos) << parent.err_text;

  ASSERT_NO_FATAL_FAILURE(ExpectListed(sid));

  const std::string go = work_ + "/go";
  Proc first = Client({"attach", sid, "--from-offset", "1"});
  std::optional<long long> offset;
  ASSERT_NO_FATAL_FAILURE(TypeAndDetach(first, go, offset));

  Proc second = StartParent();
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.err_text.find("serve: another vormeld is listening on \"" + socket_ + "\""), std::string::npos)
      << second.err_text;
  ASSERT_NO_FATAL_FAILURE(ExpectRecords(parent.pid)) << "the refused parent leaves the records alone";

  // A client that has not said hello yet is closed by the stop.
  int waiting = root_serve::testing::Dial(socket_);
  ASSERT_GE(waiting, 0);
  ASSERT_EQ(::kill(parent.pid, SIGTERM), 0);
  EXPECT_EQ(parent.Wait(), 0) << parent.err_text;
  // Accepted, it sees the end of the stream; still in the backlog when the
  // listener closed, a reset.
  char b;
  ssize_t n = ::read(waiting, &b, 1);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
  ::close(waiting);
  struct stat st{};
  EXPECT_NE(::lstat(socket_.c_str(), &st), 0) << "the socket file goes with the parent";
  EXPECT_EQ(::lstat(dir_.Join("etc/pid").c_str(), &st), 0) << "records are kept";
  EXPECT_TRUE(WaitNoChild()) << "the child winds down once its control socket ends";
  EXPECT_GE(CountMode(acct_.uid, "holder"), 1) << "the holder keeps the session";

  // A crashed parent's socket file: bound, never unlinked, nobody listening.
  int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);

  // Output made while no parent runs.
  int fd = ::open(go.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);

  Proc again = StartParent();
  ASSERT_NO_FATAL_FAILURE(ExpectListening(again));
  ASSERT_NO_FATAL_FAILURE(ExpectRecords(again.pid));
  Proc back = Client({"attach", sid, "--from-offset", std::to_string(*offset)});
  ASSERT_TRUE(back.WaitOut("all-42")) << back.out_text.substr(0, 2000) << back.err_text << again.err_text;
  back.Type("\x1d");
  ASSERT_EQ(back.Wait(), 0) << back.err_text;
  ExpectEveryMissedLine(back.out_text);
  ASSERT_EQ(::kill(again.pid, SIGTERM), 0);
  EXPECT_EQ(again.Wait(), 0) << again.err_text;
}

// Without --socket the root parent serves on the system socket: 0666 in a
// 0755 directory it makes, reached by the client's default path, and gone
// with the parent. The gateway link is in play too, so its record is not
// "not-in-play".
TEST_F(RootEndToEnd, SystemSocketIsOpenToEveryAccount) {
  const std::string sys = paths::SystemLocalSocket();
  const std::string sys_dir = sys.substr(0, sys.rfind('/'));
  struct stat st{};
  if (::lstat(sys.c_str(), &st) == 0) GTEST_SKIP() << sys << " is taken on this machine";
  const bool made_dir = ::lstat(sys_dir.c_str(), &st) != 0;
  Proc parent = StartParent(/*system_socket=*/true);
  bool up = false;
  for (int i = 0; i < kTries && !up; ++i) {
    parent.Pump();
    up = ::lstat(sys.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
    if (!up) ::usleep(kTryMs * 1000);
  }
  ASSERT_TRUE(up) << parent.err_text;
  EXPECT_EQ(testsupport::PermBits(sys), 0666);
  EXPECT_EQ(testsupport::PermBits(sys_dir), 0755);
  // The register record follows the socket: the link starts once serving
  // has begun, so it is waited for.
  auto rec = root_serve::ReadRegisterState(dir_.Join("etc"));
  for (int i = 0; i < kTries && rec && !rec->has_value(); ++i) {
    parent.Pump();
    ::usleep(kTryMs * 1000);
    rec = root_serve::ReadRegisterState(dir_.Join("etc"));
  }
  ASSERT_OK(rec);
  ASSERT_TRUE(rec->has_value()) << parent.err_text;
  EXPECT_NE((*rec)->state, "not-in-play");

  Proc listed = Start(acct_, {client_, "--key", work_ + "/id_ed25519", "list"});
  EXPECT_EQ(listed.Wait(), 0) << listed.err_text << parent.err_text;

  ASSERT_EQ(::kill(parent.pid, SIGTERM), 0);
  EXPECT_EQ(parent.Wait(), 0) << parent.err_text;
  EXPECT_NE(::lstat(sys.c_str(), &st), 0) << "the socket file goes with the parent";
  if (made_dir) ::rmdir(sys_dir.c_str());
}

}  // namespace
}  // namespace vormel::client
