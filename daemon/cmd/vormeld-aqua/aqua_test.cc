// The built host run as a throwaway account: its command line, its socket,
// real requests over it from the account and from root, real started
// processes (a fake daemon that only writes its ready byte), and its log.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/aqua_host/aqua_host.h"
#include "daemon/internal/testsupport/accounts.h"

namespace {

using namespace vormel;
namespace fs = std::filesystem;

// The outcome of one run: the exit code, or -1 when the program could not start or ended on a
// signal, plus everything it wrote to each stream.
struct Ran {
  int status = -1;
  std::string out, err;
};

// Runs a built program as the current user with standard input from /dev/null and each output
// stream captured to a file in a temporary folder. It waits for the exit and then reads both files
// back.
Ran RunPlain(const std::vector<std::string>& args, const char* program = VORMELD_AQUA_PATH) {
  testsupport::TempDir d;
  osys::ProcAttr a;
  a.path = program;
  a.argv = {a.path};
  a.argv.insert(a.argv.end(), args.begin(), args.end());
  int out = ::open((d.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int err = ::open((d.path() + "/err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  a.files = {in, out, err};
  auto pid = osys::StartProcess(a);
  ::close(in), ::close(out), ::close(err);
  Ran r;
  // A failed start returns status -1 with empty output, which no case expects, so the failure
  // still shows.
  if (!pid) return r;
  int ws = 0;
  ::waitpid(*pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.out = testsupport::ReadText(d.path() + "/out");
  r.err = testsupport::ReadText(d.path() + "/err");
  return r;
}

// Only a lone "serve" or a lone help flag is accepted. Help goes to standard output with status 0,
// and every other argument list prints the usage to standard error with status 64.
TEST(AquaProgram, CommandLine) {
  const std::string usage = "usage: vormeld-aqua serve   (started by launchd; not for interactive use)\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
  } cases[] = {
      {{}, 64, false},          {{"--help"}, 0, true},
      {{"-h"}, 0, true},        {{"serve", "x"}, 64, false},
      {{"version"}, 64, false}, {{"--help", "serve"}, 64, false},
  };
  // The beta build names itself by its own program name in the usage line.
  auto beta = RunPlain({}, VORMELD_AQUA_BETA_PATH);
  EXPECT_EQ(beta.status, 64);
  EXPECT_EQ(beta.err, "usage: vormeldb-aqua serve   (started by launchd; not for interactive use)\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    auto r = RunPlain(c.args);
    EXPECT_EQ(r.status, c.status);
    // The usage must appear on exactly one stream, and the other stream must stay empty.
    EXPECT_EQ(c.on_stdout ? r.out : r.err, usage);
    EXPECT_EQ(c.on_stdout ? r.err : r.out, "");
  }
}

// One exchange as the caller is: the request, a half-close, the reply
// (empty when the host closed without one).
std::string Exchange(const std::string& sock, const std::string& request, bool half_close = true) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of sun_path, so the zeroed address stays terminated even for an
  // overlong path.
  std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<connect failed>";
  }
  // A single send may take only part of the request, so the loop repeats until nothing is left or
  // the socket fails.
  std::string_view rest = request;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a host that has already closed into an error return instead of SIGPIPE
    // killing the test.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    rest.remove_prefix(std::size_t(n));
  }
  // The half-close tells the host that the request is complete; without it the host keeps reading
  // until its own timeout.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  // Reads until end of file, so a host that closes without replying yields "".
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, std::size_t(n));
  }
  ::close(fd);
  return reply;
}

// Signal 0 only checks existence, and an unreaped zombie still passes, so false here also means
// the child was reaped.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The host as a throwaway account, on the account's default user root.
class AquaHost : public ::testing::Test {
 protected:
  // Skips unless throwaway accounts can be made, and holds a lease on the account for the whole
  // test. Leftovers of an earlier run are removed before anything starts.
  void SetUp() override {
    if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to make a throwaway account";
    auto acct = testsupport::EnsureTestAccount("vmtest-aqua");
    ASSERT_TRUE(acct) << acct.error().Text();
    acct_ = *acct;
    auto lease = testsupport::HoldTestAccount(acct_);
    ASSERT_TRUE(lease);
    lease_ = std::move(*lease);
    vormel_ = acct_.home + "/.vormel";
    sock_ = vormel_ + "/aqua.sock";
    log_ = vormel_ + "/logs/aqua/host.log";
    Cleanup();
    etc_ = std::make_unique<testsupport::TempDir>();
    ::chmod(etc_->path().c_str(), 0755);
    daemon_log_ = etc_->path() + "/daemon.log";
    int fd = ::open(daemon_log_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    ::fchown(fd, acct_.uid, acct_.gid);
    ::close(fd);
  }
  void TearDown() override {
    // The host is stopped before Cleanup, so it cannot write the log or socket again after they
    // are removed.
    Stop();
    Cleanup();
  }
  // What the host made in the account's home goes again; folders only
  // when empty, as something else of the account may be there.
  void Cleanup() {
    // With the error_code overload, files that are already missing are not an error.
    std::error_code ec;
    fs::remove(log_, ec);
    fs::remove(log_ + ".1", ec);
    fs::remove(sock_, ec);
    ::rmdir((vormel_ + "/logs/aqua").c_str());
    ::rmdir((vormel_ + "/logs").c_str());
    ::rmdir(vormel_.c_str());
  }

  // Starts the test-seams build as the account, with a short ready wait and the given idle grace,
  // and with standard error kept in host.err. It then waits up to 500 × 10 ms = 5 s for one more
  // "serving" line than before, because the log may already hold lines from earlier starts.
  void Start(int idle_ms = 60000, const std::string& program = VORMELD_AQUA_SEAMS_PATH) {
    osys::ProcAttr a;
    a.path = testsupport::ProgramForAccounts(program);
    a.argv = {a.path, "serve"};
    a.env = std::vector<std::string>{
        "HOME=" + acct_.home,
        "PATH=/usr/bin:/bin",
        "VORMEL_SYSTEM_ETC=" + etc_->path(),
        "VORMEL_TEST_AQUA_HOLDER_BIN=" + testsupport::ProgramForAccounts(FAKE_DAEMON_PATH),
        "VORMEL_TEST_AQUA_IDLE_MS=" + std::to_string(idle_ms),
        "VORMEL_TEST_AQUA_READY_MS=500",
        "FAKE_DAEMON_LOG=" + daemon_log_,
    };
    a.dir = "/";
    int in = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    err_file_ = etc_->path() + "/host.err";
    int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    a.files = {in, in, err};
    a.cred = osys::Credential{acct_.uid, acct_.gid, {}, true};
    auto pid = osys::StartProcess(a);
    ::close(in), ::close(err);
    ASSERT_TRUE(pid) << pid.error().Text();
    pid_ = *pid;
    const int before = Served();
    for (int i = 0; i < 500 && Served() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Requires both a new serving line and a socket at the path, and prints the host's standard
    // error on failure.
    ASSERT_TRUE(Served() > before && Serving()) << testsupport::ReadText(err_file_);
  }
  // How often the log says a host began serving.
  int Served() {
    // Counts every "serving uid" line, so a log holding two starts gives 2.
    auto log = testsupport::ReadText(log_);
    int n = 0;
    for (auto at = log.find("aqua host: serving uid"); at != std::string::npos;
         at = log.find("aqua host: serving uid", at + 1)) {
      ++n;
    }
    return n;
  }
  bool Serving() {
    struct stat st{};
    // lstat does not follow a link, so only a real socket at the path counts as serving.
    return ::lstat(sock_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }
  // The host's exit status, after SIGTERM when it still runs.
  int Stop(bool term = true) {
    // With no host started this returns -1 and waits for nothing.
    if (pid_ <= 0) return -1;
    if (term) ::kill(pid_, SIGTERM);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
    // A signal death maps to 128 + signal, so a host ended by SIGTERM (15) gives 143, while a
    // clean exit gives its own code.
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  std::string AsAccount(const std::string& request, bool half_close = true) {
    // RunAs makes the connection from the account's uid, which the host requires of its peer.
    return testsupport::RunAs(acct_, [&] { return Exchange(sock_, request, half_close); });
  }
  std::vector<std::string> DaemonLines() {
    // Each start of the fake daemon adds one line, "pid arg arg …", so the line count is the
    // number of children started.
    std::istringstream in(testsupport::ReadText(daemon_log_));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  testsupport::TestAccount acct_;
  testsupport::AccountLease lease_;
  std::unique_ptr<testsupport::TempDir> etc_;
  std::string vormel_, sock_, log_, daemon_log_, err_file_;
  // -1 means no host is running, and both Stop and TearDown leave it at that.
  pid_t pid_ = -1;
};

// Every reply must end in a newline and decode as a SpawnReply. Failures are recorded as
// expectations, and the partly filled reply is still returned.
aqua_host::SpawnReply Decode(const std::string& text) {
  aqua_host::SpawnReply r;
  EXPECT_TRUE(!text.empty() && text.back() == '\n') << text;
  EXPECT_TRUE(json::Unmarshal(text, r)) << text;
  return r;
}

TEST_F(AquaHost, StartsWhatTheAccountAsksFor) {
  Start();
  struct stat st{};
  ASSERT_EQ(::lstat(sock_.c_str(), &st), 0);
  // The socket must be 0600 and owned by the account, so only that uid can connect.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, acct_.uid);

  auto reply = AsAccount(R"({"kind":"harness_host","project":"2026-01-02-webapp"})");
  auto r = Decode(reply);
  ASSERT_TRUE(r.OK) << reply;
  EXPECT_GT(r.Pid, 1);
  EXPECT_TRUE(r.Build.starts_with("v")) << reply;
  EXPECT_TRUE(reply.starts_with(R"({"ok":true,"pid":)")) << reply;
  auto lines = DaemonLines();
  ASSERT_EQ(lines.size(), 1u);
  // The fake daemon's line shows the argument list a harness-host request produces, ending in
  // "--domain aqua".
  EXPECT_EQ(lines[0], std::to_string(r.Pid) + " harness-host --project 2026-01-02-webapp --domain aqua");

  reply = AsAccount(R"({"kind":"harness_host","project":"2026-01-02-webapp","mode":"next","data_dir":"/srv/d"})");
  ASSERT_TRUE(Decode(reply).OK) << reply;
  lines = DaemonLines();
  ASSERT_EQ(lines.size(), 2u);
  // The optional fields come as --data-dir, then --mode, both before --domain.
  EXPECT_TRUE(
      lines[1].ends_with(" harness-host --project 2026-01-02-webapp --data-dir /srv/d --mode next --domain aqua"))
      << lines[1];

  // A holder request with a 32-character sid and a terminal size, encoded as the caller would
  // encode it. The expected line is then built from HolderArgv.
  aqua_host::SpawnRequest holder;
  holder.Sid = std::string(32, 'b');
  holder.Cols = 80;
  holder.Rows = 24;
  reply = AsAccount(*aqua_host::EncodeSpawnRequest(holder));
  r = Decode(reply);
  ASSERT_TRUE(r.OK) << reply;
  lines = DaemonLines();
  ASSERT_EQ(lines.size(), 3u);
  std::string want = std::to_string(r.Pid);
  for (const auto& w : holder.HolderArgv()) want += " " + w;
  EXPECT_EQ(lines[2], want);
}

TEST_F(AquaHost, RefusesBadInputAndStartsNothing) {
  Start();
  std::string big = R"({"kind":"harness_host","project":"2026-01-02-webapp"})";
  // Padding with spaces to 8193 bytes makes the request one byte over the 8192 limit while the
  // JSON stays valid.
  big.resize(8193, ' ');
  struct Case {
    std::string name, request, error;
  } cases[] = {
      {"oversized", big, "aqua_host: request is 8193 bytes, limit 8192"},
      {"unknown key", R"({"kind":"harness_host","project":"2026-01-02-webapp","shell_cmd":"x"})",
       R"(aqua_host: bad request: json: unknown field "shell_cmd")"},
      {"two objects", R"({"kind":"harness_host","project":"2026-01-02-webapp"} {})",
       "aqua_host: bad request: trailing data after the request"},
      {"extra field for a harness host", R"({"kind":"harness_host","project":"2026-01-02-webapp","sid":"x"})",
       "aqua_host: a harness host request carries only project, mode and data_dir"},
      {"unknown kind", R"({"kind":"shell"})", R"(aqua_host: unknown request kind "shell")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = AsAccount(c.request);
    auto r = Decode(reply);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Pid, 0);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_FALSE(r.Build.empty());
    EXPECT_TRUE(reply.starts_with(R"({"error":)")) << reply;
  }
  // None of the refused requests may have started a child.
  EXPECT_TRUE(DaemonLines().empty());

  // Root is another uid: closed without a reply, and nothing started.
  EXPECT_EQ(Exchange(sock_, R"({"kind":"harness_host","project":"2026-01-02-webapp"})"), "");
  // So is an empty request.
  EXPECT_EQ(AsAccount(""), "");
  EXPECT_TRUE(DaemonLines().empty());
  // The host kept serving through all of it.
  EXPECT_TRUE(Decode(AsAccount(R"({"kind":"harness_host","project":"2026-01-02-webapp"})")).OK);
  // The refusal of root's connection is logged with the peer uid and the serving uid.
  auto log = testsupport::ReadText(log_);
  EXPECT_NE(
      log.find("aqua host: refused connection: peer uid 0 (reported=true), serving uid " + std::to_string(acct_.uid)),
      std::string::npos)
      << log;
}

TEST_F(AquaHost, AChildThatNeverGetsReadyIsKilledAndReaped) {
  Start();
  // The data_dir "/silent" puts "silent" into an argument, so the fake daemon never writes its
  // ready byte and the host's 500 ms ready wait runs out.
  auto reply =
      AsAccount(R"({"kind":"harness_host","project":"2026-01-02-webapp","mode":"adopt","data_dir":"/silent"})");
  auto r = Decode(reply);
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Error.starts_with("tenant/pty: holder child not ready: ")) << reply;
  auto lines = DaemonLines();
  ASSERT_EQ(lines.size(), 1u);
  // The first field of the daemon line is the child's pid.
  pid_t silent = std::stoi(lines[0]);
  EXPECT_FALSE(Alive(silent)) << "the child that never got ready still runs";
}

// With a 300 ms idle grace, the host is expected to exit by itself.
TEST_F(AquaHost, AnIdleHostExitsAndSaysSoLast) {
  Start(300);
  // A connection in progress holds the host open past its grace.
  EXPECT_EQ(AsAccount(R"({"kind":"harness_host","project":"2026-01-02-webapp"})", /*half_close=*/false), "");
  // No SIGTERM is sent, so status 0 means the host ended on its own after going idle.
  EXPECT_EQ(Stop(/*term=*/false), 0);
  auto log = testsupport::ReadText(log_);
  EXPECT_TRUE(log.ends_with(" aqua host: idle for 300ms, exiting\n")) << log;
  EXPECT_NE(log.find("aqua host: read request: i/o timeout"), std::string::npos) << log;
  EXPECT_NE(log.find("vormeld-aqua v"), std::string::npos) << log;
  EXPECT_FALSE(Serving());
  // The host made the log folders, and both must be 0700.
  for (const auto& d : {vormel_ + "/logs", vormel_ + "/logs/aqua"}) {
    struct stat st{};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
  }
  struct stat st{};
  ASSERT_EQ(::stat(log_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(AquaHost, ABetaBuildServesFromItsOwnFolder) {
  // The beta build serves under "beta/", so the socket and log paths are reassigned before Start.
  sock_ = vormel_ + "/beta/aqua.sock";
  log_ = vormel_ + "/beta/logs/aqua/host.log";
  Start(60000, VORMELD_AQUA_BETA_PATH);
  EXPECT_TRUE(Decode(AsAccount(R"({"kind":"harness_host","project":"2026-01-02-webapp"})")).OK);
  EXPECT_NE(testsupport::ReadText(log_).find("vormeldb-aqua v"), std::string::npos);
  // Cleanup would remove these files but only the production folders, so the beta folders are
  // removed here, innermost first.
  Stop();
  std::error_code ec;
  fs::remove(log_, ec);
  ::rmdir((vormel_ + "/beta/logs/aqua").c_str());
  ::rmdir((vormel_ + "/beta/logs").c_str());
  ::rmdir((vormel_ + "/beta").c_str());
}

TEST_F(AquaHost, ALogPastOneMebibyteIsTurnedAtStart) {
  // The user root may be there already: a root daemon another test starts
  // writes records into every account's user root.
  for (const auto& d : {vormel_, vormel_ + "/logs", vormel_ + "/logs/aqua"}) {
    // Prepares the folders as the host would make them, owned by the account and 0700, so the
    // planted log can be put in place.
    ASSERT_TRUE(::mkdir(d.c_str(), 0700) == 0 || errno == EEXIST) << d;
    ASSERT_EQ(::chown(d.c_str(), acct_.uid, acct_.gid), 0);
    ASSERT_EQ(::chmod(d.c_str(), 0700), 0);
  }
  auto plant = [&](std::size_t size) {
    testsupport::WriteText(log_, std::string(size, 'x'));
    ASSERT_EQ(::chown(log_.c_str(), acct_.uid, acct_.gid), 0);
  };
  // Exactly 1 << 20 = 1048576 bytes is not above the limit, so the host keeps the file and appends
  // to it.
  plant(1 << 20);
  Start();
  Stop();
  EXPECT_FALSE(fs::exists(log_ + ".1")) << "a log of exactly 1 MiB is kept";
  EXPECT_GT(fs::file_size(log_), std::uintmax_t(1) << 20);
  // 1048577 bytes is one above the limit, so it is turned into ".1" unchanged, and the new log
  // holds only this start's few lines.
  plant((1 << 20) + 1);
  Start();
  Stop();
  ASSERT_TRUE(fs::exists(log_ + ".1"));
  EXPECT_EQ(fs::file_size(log_ + ".1"), (std::uintmax_t(1) << 20) + 1);
  EXPECT_LT(fs::file_size(log_), std::uintmax_t(4096));
}

TEST_F(AquaHost, ASecondHostRefusesAndAStaleSocketIsReplaced) {
  Start();
  pid_t first = pid_;
  // Clearing pid_ keeps Start and Stop from touching the first host, which this test kills itself.
  pid_ = -1;
  osys::ProcAttr a;
  a.path = testsupport::ProgramForAccounts(VORMELD_AQUA_SEAMS_PATH);
  a.argv = {a.path, "serve"};
  // The second host gets only HOME and the etc folder; it is expected to find the socket in use
  // and leave without serving.
  a.env = std::vector<std::string>{"HOME=" + acct_.home, "VORMEL_SYSTEM_ETC=" + etc_->path()};
  a.dir = "/";
  int in = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  a.files = {in, in, in};
  a.cred = osys::Credential{acct_.uid, acct_.gid, {}, true};
  auto second = osys::StartProcess(a);
  ::close(in);
  ASSERT_TRUE(second);
  int ws = 0;
  ::waitpid(*second, &ws, 0);
  // The second host exits with status 1 and logs which socket is already served.
  EXPECT_EQ(WEXITSTATUS(ws), 1);
  EXPECT_NE(testsupport::ReadText(log_).find("a host is already serving " + sock_), std::string::npos);
  // A host that died without closing leaves its socket; the next one takes
  // the path over.
  ::kill(first, SIGKILL);
  ::waitpid(first, nullptr, 0);
  // After SIGKILL the dead host's socket file is still there.
  ASSERT_TRUE(Serving());
  // Start succeeds only when a new serving line appears, so the stale path was taken over.
  Start();
  EXPECT_TRUE(Decode(AsAccount(R"({"kind":"harness_host","project":"2026-01-02-webapp"})")).OK);
}

}  // namespace
