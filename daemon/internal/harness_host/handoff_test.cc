// Hand-offs between real `vormeld harness-host` processes of one throwaway
// account: an upgrade that keeps the programs running, and each side's
// refusals and failures with the test playing the other side.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/osys/osys.h"
#include "core/protocol/pty_frame.h"
#include "core/testsupport/pty_pair.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/acp_discovery/agents_testing.h"
#include "daemon/internal/acp_transcript/acp_transcript.h"
#include "daemon/internal/fdpass/fdpass.h"
#include "daemon/internal/harness_host/handoff_wire.h"
#include "daemon/internal/harness_host/host.h"
#include "daemon/internal/harness_host/wire.h"
#include "daemon/internal/holder/peer_testing.h"
#include "daemon/internal/holder/pty.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/pty/harness_host.h"
#include "daemon/internal/tenant/pty/harness_record.h"
#include "daemon/internal/tenant/pty/holders_testing.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::harness_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tenant::pty::HarnessRecord;

// The project every host, harness record and socket in these tests belongs to; the project
// directory and each hello sent to an adopter name it.
constexpr const char* kProject = "2026-12-03-hand";

// Numbered lines, one every few milliseconds, for as long as it runs.
constexpr const char* kCounter = "i=0\nwhile :; do i=$((i+1)); echo \"line $i\"; sleep 0.005; done\n";

// The numbers of "line N" in a terminal's bytes, in order.
std::vector<int> LineNumbers(const std::string& bytes) {
  static const std::regex re("line ([0-9]+)\r\n");
  std::vector<int> out;
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), re); it != std::sregex_iterator(); ++it) {
    // The capture is digits only, so stoi cannot fail here. A huge number could still overflow and
    // throw.
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

// Dials a terminal harness's socket from offset 0 and reads until the
// output holds line `upto`: every byte the program wrote, in order.
std::string ReplayUpTo(const std::string& sock, int upto) {
  // The peer is opened by the caller's identity. Callers reach this through ExpectStillServing or
  // directly from test bodies, which run outside the account thread.
  holder::SocketPeer peer(sock);
  if (!peer.connected) return "<not connected>";
  (void)peer.w->Write(std::string(protocol::ReplayOffsetBytes, '\0'));
  (void)protocol::WritePTYFrame(*peer.w, protocol::PTYResize, std::string{0, 80, 0, 24});
  // Collects replay and live payloads together, so the result reads as one stream from the
  // program's first byte.
  std::string got;
  const std::string want = "line " + std::to_string(upto) + "\r\n";
  // There is no deadline: the program must reach line `upto` or the harness must close. A counter
  // that stopped without closing would hang the test.
  while (got.find(want) == std::string::npos) {
    auto f = protocol::ReadPTYFrame(*peer.r);
    // The marker is appended after what arrived so far. The caller's Contiguous check then fails
    // with the partial lines in view rather than an empty list.
    if (!f || f->type == protocol::PTYClosed) return got + "<ended>";
    // Any other frame type is skipped and adds nothing to the collected bytes.
    if (f->type == protocol::PTYReplay || f->type == protocol::PTYLive) got += f->payload;
  }
  return got;
}

// Whether the lines run 1, 2, 3 ... with none missing or repeated.
::testing::AssertionResult Contiguous(const std::vector<int>& n) {
  for (std::size_t i = 0; i < n.size(); ++i) {
    if (n[i] != int(i) + 1) {
      return ::testing::AssertionFailure() << "line " << i + 1 << " is " << n[i] << " (" << n.size() << " lines)";
    }
  }
  return ::testing::AssertionSuccess();
}

// Each test runs against real host processes of one account. Those processes are not this test's
// children, so their ends are watched by polling rather than waiting.
class Handoff : public tenant::pty::HolderAccountTest {
 protected:
  Handoff() : HolderAccountTest("vmtest-hoff") {}

  // Skipped or already failed setup returns before any directories are made, so FreshProjectDir
  // runs only for a usable account.
  void SetUp() override {
    HolderAccountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    project_dir_ = FreshProjectDir(kProject);
    ASSERT_FALSE(project_dir_.empty());
    ::chmod(bin_.path().c_str(), 0755);
    // The logs directory is opened to everyone so that agents started as the account can write
    // their logs into it.
    logs_ = bin_.Join("logs");
    fs::create_directory(logs_);
    ::chmod(logs_.c_str(), 0777);
  }
  // Hosts are stopped and waited for before the programs are killed. A host still running could
  // otherwise record or react to its programs' deaths during teardown.
  void TearDown() override {
    for (pid_t h : hosts_) (void)::kill(h, SIGTERM);
    for (pid_t h : hosts_) WaitGone(h);
    // A negative pid signals the whole process group, taking each program's children with it, such
    // as the counter's sleep.
    for (pid_t p : programs_) (void)::kill(-p, SIGKILL);
    HolderAccountTest::TearDown();
  }

  // Writes a shell script into the test's bin directory and makes it runnable by the account. The
  // returned string, not `path`, is what harness starts are given.
  std::string Program(const std::string& name, const std::string& body) {
    std::string path = bin_.Join(name);
    testsupport::WriteText(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return testsupport::ProgramForAccounts(path);
  }

  pid_t StartHost() {
    // The pid crosses out of the account's context as text. "pid:N" means success, and any other
    // string is an error to report.
    std::string got = RunAsAccount(VORMELD_PATH, [&]() -> std::string {
      auto user = tenant::account::RequireOwnUID(acct_.name);
      if (!user) return user.error().Text();
      auto pid = tenant::pty::StartHarnessHostMode(*user, kProject, "");
      return pid ? "pid:" + std::to_string(*pid) : pid.error().Text();
    });
    if (!got.starts_with("pid:")) {
      ADD_FAILURE() << got;
      // Callers check for a positive pid, so -1 stops them after the failure has been recorded.
      return -1;
    }
    pid_t pid = std::stoi(got.substr(4));
    hosts_.push_back(pid);
    return pid;
  }

  // A host in adopt mode whose standard error goes to log; its pid once ready.
  pid_t StartAdopter(const std::string& log) {
    std::string got = RunAsAccount(VORMELD_PATH, [&]() -> std::string {
      auto cmd = tenant::pty::selfPath();
      if (!cmd) return cmd.error().Text();
      // The child gets the pipe's write end as descriptor 3 before exec. The parent blocks until
      // one byte comes back, taking that byte as the host's sign that it is ready.
      int ready[2];
      if (::pipe(ready) != 0) return "pipe";
      pid_t pid = ::fork();
      // In the child: setsid puts the host in a session of its own, so TearDown's signals to a
      // program's group never reach it.
      if (pid == 0) {
        ::setsid();
        ::dup2(ready[1], 3);
        // Standard error goes to the log that each case later searches for the adopter's refusal
        // message.
        int null = ::open("/dev/null", O_RDWR);
        int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(err, 2);
        ::execl(cmd->c_str(), cmd->c_str(), "harness-host", "--project", kProject, "--mode", "adopt", nullptr);
        ::_exit(127);
      }
      ::close(ready[1]);
      char b = 0;
      // If exec fails (exit 127) or the host exits early, the last write end closes. The read then
      // returns 0 and the start counts as failed.
      bool ok = ::read(ready[0], &b, 1) == 1;
      ::close(ready[0]);
      return ok ? "pid:" + std::to_string(pid) : "no ready byte";
    });
    if (!got.starts_with("pid:")) {
      ADD_FAILURE() << got;
      return -1;
    }
    pid_t pid = std::stoi(got.substr(4));
    hosts_.push_back(pid);
    return pid;
  }

  // Polls every 20 ms until signal 0 fails, with no limit. A host that never exits hangs the test
  // here.
  static void WaitGone(pid_t pid) {
    while (::kill(pid, 0) == 0) std::this_thread::sleep_for(20ms);
  }

  std::string Sock(const std::string& name = "host.sock") { return project_dir_ + "/" + name; }

  Reply Ask(const Request& req, const std::string& sock = "") {
    std::string path = sock.empty() ? Sock() : sock;
    // The call runs on a thread acting as the account, with a 150 s limit that covers a whole
    // hand-off. The reply comes back marshalled because only a string leaves that thread.
    std::string got = testsupport::RunAsOnThread(acct_, [&]() -> std::string {
      auto r = Call(path, 150s, req);
      if (!r) {
        Reply failed{.error = r.error().Text(), .code = "client"};
        // A transport-level failure is coded "client" unless it wraps one of these three sentinel
        // errors. In that case it gets the sentinel's own code, as a server reply would.
        for (const auto* s : {&ErrHarnessExists, &ErrNotRunning, &ErrHostClosing}) {
          if (errors::Is(r.error(), *s)) failed.code = codeOf(*s);
        }
        return *json::Marshal(failed);
      }
      return *json::Marshal(*r);
    });
    Reply out;
    // A reply that does not parse fails the test, and the raw text is shown in the failure.
    if (auto st = json::Unmarshal(got, out); !st) ADD_FAILURE() << got;
    return out;
  }

  Reply Start(const std::string& name, const std::string& program) {
    Reply r = Ask(Request{.op = "start", .name = name, .argv = {program}});
    // Only successful starts are remembered, so TearDown kills just the process groups that exist.
    if (r.ok && r.harness) programs_.push_back(pid_t(r.harness->program_pid));
    return r;
  }

  // A record's folder is named by the first 16 characters of its id, so ids must be at least that
  // long.
  std::string RecordDir(const std::string& id) { return project_dir_ + "/" + id.substr(0, 16); }
  HarnessRecord Record(const std::string& id) {
    // A missing or unreadable record fails the current test but returns an empty record. The test
    // goes on to report its remaining checks.
    auto r = tenant::pty::loadHarnessRecord(RecordDir(id));
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(HarnessRecord{});
  }
  HostRecord HostFile() {
    auto r = LoadHostRecordFile(project_dir_, "host.json");
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(HostRecord{});
  }

  // Waits until the harness has printed line n (read from its ring file).
  void AwaitLine(const std::string& id, int n) {
    const std::string want = "line " + std::to_string(n) + "\r\n";
    // Reads the ring file on disk rather than dialling a socket, so waiting here takes no client
    // slot. There is no timeout.
    while (testsupport::ReadText(RecordDir(id) + "/scrollback").find(want) == std::string::npos) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // The old host still serves: it answers, starts and ends, and the
  // harness keeps writing to a socket a client can replay from.
  void ExpectStillServing(const Reply& counter) {
    EXPECT_TRUE(Ask(Request{.op = "version"}).ok);
    // Starting and ending a second harness shows that the closing and hand-off flags were cleared,
    // not just that the host answers.
    Reply c = Start("again", Program("idle", "exec sleep 1000\n"));
    EXPECT_TRUE(c.ok) << c.error;
    EXPECT_TRUE(Ask(Request{.op = "end", .name = "again"}).ok);
    HarnessRecord rec = Record(counter.harness->id);
    EXPECT_EQ(rec.state, "running");
    EXPECT_EQ(::kill(pid_t(rec.program_pid), 0), 0);
    // Lines already in the ring plus 20 more must replay without a gap. The program therefore has
    // to keep writing through the host after the failed hand-off.
    int lines = int(LineNumbers(testsupport::ReadText(RecordDir(counter.harness->id) + "/scrollback")).size());
    EXPECT_TRUE(Contiguous(LineNumbers(ReplayUpTo(RecordDir(counter.harness->id) + "/sock", lines + 20))));
  }

  // Plays the new host on handoff.sock (as the account, or as root), with
  // script on the accepted connection; what script returns.
  std::future<std::string> FakeNewHost(bool as_root, std::function<std::string(int)> script) {
    const std::string path = Sock("handoff.sock");
    // A socket file left by the previous case is removed. The existence wait below then sees only
    // this case's listener.
    fs::remove(path);
    auto body = [path, as_root, script]() -> std::string {
      auto ln = holder::Listen(path);
      if (!ln) return "listen: " + ln.error().Text();
      // A listener made by root is opened to everyone so the account's host may dial it. The uid
      // check is then left to the old host's peer credential test.
      if (as_root) ::chmod(path.c_str(), 0666);
      (*ln)->SetDeadline(holder::Clock::now() + 60s);
      // The 60 s deadline keeps a case whose host never dials from blocking the future forever.
      auto c = (*ln)->Accept();
      ::unlink(path.c_str());
      if (!c) return "accept: " + c.error().Text();
      return script((*c)->fd());
    };
    auto fut = std::async(std::launch::async,
                          [this, body, as_root] { return as_root ? body() : testsupport::RunAsOnThread(acct_, body); });
    while (!fs::exists(path)) std::this_thread::sleep_for(5ms);
    return fut;
  }

  // Plays the old host towards an adopter: dials handoff.sock as the
  // account, reads the pid, then runs script.
  std::string FakeOldHost(const std::function<std::string(int)>& script) {
    const std::string path = Sock("handoff.sock");
    return testsupport::RunAsOnThread(acct_, [&]() -> std::string {
      // The 20 s limit covers the adopter being slow to create its socket after it wrote its ready
      // byte.
      auto [ctx, cancel] = context::WithTimeout(context::Background(), 20s);
      auto fd = osys::DialUnix(path, ctx);
      if (!fd) return "dial: " + fd.error().Text();
      fdpass::File conn(*fd, "old");
      // The adopter speaks first with its pid, mirroring the old host's readPID in sendHandoff.
      // The script starts only after that exchange.
      auto pid = readPID(conn.fd());
      if (!pid) return "pid: " + pid.error().Text();
      return script(conn.fd());
    });
  }

  // A terminal harness record folder of the account's own making, as an
  // old host would hand it: its record, a terminal and a listener on sock.
  struct Planted {
    HarnessRecord rec;
    std::string sock;
    std::unique_ptr<testsupport::PtyPair> pty;
    std::unique_ptr<holder::Listener> ln;
  };
  // Runs as the account.
  Planted Plant(const std::string& name) {
    // Built inside the account's thread, so getpid names a process of this test. No separate
    // program is started for the record.
    Planted p;
    // The id is 32 'a's, so its folder is 16 of them. Every call to Plant writes the same folder.
    p.rec = HarnessRecord{.id = std::string(32, 'a'),
                          .name = name,
                          .project = kProject,
                          .argv = {"/bin/sh"},
                          .cwd = "/",
                          .state = "running",
                          .host_pid = ::getpid(),
                          .program_pid = ::getpid()};
    const std::string folder = RecordDir(p.rec.id);
    fs::create_directories(folder);
    (void)tenant::pty::saveHarnessRecord(folder, p.rec);
    p.sock = folder + "/sock";
    // An old socket file from an earlier case would make Listen fail, so it is removed first.
    fs::remove(p.sock);
    if (auto pair = testsupport::PtyPair::Open({}); pair)
      p.pty = std::make_unique<testsupport::PtyPair>(std::move(*pair));
    // A failed terminal or listener leaves its member null. SendPlanted reports that instead of
    // sending a half harness.
    if (auto ln = holder::Listen(p.sock); ln) p.ln = std::move(*ln);
    return p;
  }
  static errors::Status SendPlanted(int conn, const Planted& p) {
    if (!p.pty || !p.ln) return errors::Fail(errors::New("nothing planted"));
    // The terminal's master and then the listener: the two descriptors the new host requires with
    // each terminal harness's state.
    const int fds[] = {p.pty->master(), p.ln->fd()};
    // No resume token is set, unlike the states sendHarness sends.
    return sendJSON(conn, fds, handoffState{.record = p.rec});
  }
  // Reads until the peer has gone.
  static void AwaitEOF(int conn) {
    char b[64];
    // Returns on end of file or on any read error, whichever comes first.
    while (::read(conn, b, sizeof b) > 0) {
    }
  }

  testsupport::TempDir bin_;
  std::string project_dir_;
  std::string logs_;
  std::vector<pid_t> hosts_;
  std::vector<pid_t> programs_;
};

TEST_F(Handoff, UpgradeKeepsTerminalHarnessesRunning) {
  pid_t old_host = StartHost();
  ASSERT_GT(old_host, 0);
  // One harness that keeps writing, to test output continuity across the hand-off, and one that is
  // silent, to test an end recorded by the new host.
  Reply a = Start("a", Program("counter", kCounter));
  Reply b = Start("b", Program("idle", "exec sleep 1000\n"));
  ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
  AwaitLine(a.harness->id, 20);

  std::string got = RunAsAccount(VORMELD_PATH, [&]() -> std::string {
    auto user = tenant::account::RequireOwnUID(acct_.name);
    if (!user) return user.error().Text();
    pid_t started = 0;
    // The starter is given to Upgrade so that it launches the adopter. Its pid is caught here
    // because Upgrade itself returns only a status.
    auto st = Upgrade(Sock(), [&]() -> errors::Result<pid_t> {
      auto p = tenant::pty::StartHarnessHostMode(*user, kProject, "adopt");
      if (p) started = *p;
      return p;
    });
    return st ? "pid:" + std::to_string(started) : st.error().Text();
  });
  ASSERT_TRUE(got.starts_with("pid:")) << got;
  pid_t new_host = std::stoi(got.substr(4));
  hosts_.push_back(new_host);
  // The old host exits only after the commit, so waiting for it makes the checks below see the
  // finished hand-off.
  WaitGone(old_host);

  EXPECT_EQ(HostFile().pid, new_host);
  EXPECT_EQ(HostFile().state, "running");
  // The new host removes the hand-off socket once it has accepted, while host.sock now belongs to
  // it.
  EXPECT_FALSE(fs::exists(Sock("handoff.sock")));
  EXPECT_TRUE(fs::exists(Sock()));
  for (const Reply* r : {&a, &b}) {
    HarnessRecord rec = Record(r->harness->id);
    EXPECT_EQ(rec.host_pid, new_host) << r->harness->name;
    EXPECT_EQ(rec.program_pid, r->harness->program_pid);
    EXPECT_EQ(rec.state, "running");
    // The program's pid is unchanged and still alive, so the terminal was passed over without
    // restarting it.
    EXPECT_EQ(::kill(pid_t(rec.program_pid), 0), 0) << "the program runs on";
    EXPECT_TRUE(fs::exists(RecordDir(r->harness->id) + "/sock"));
  }
  Reply l = Ask(Request{.op = "list"});
  ASSERT_TRUE(l.ok) << l.error;
  ASSERT_EQ(l.harnesses.size(), 2u);
  // The list is compared by its first entry only, which holds harness a's id, name, state and pid.
  EXPECT_EQ(l.harnesses[0], (Entry{a.harness->id, "a", "running", a.harness->program_pid}));

  // A client dialling after the upgrade replays every line, those of the
  // old host's time, those written across the hand-off and the new ones.
  int at_upgrade = int(LineNumbers(testsupport::ReadText(RecordDir(a.harness->id) + "/scrollback")).size());
  // At least 100 lines written after the upgrade point must replay. A gap or repeat at the
  // hand-off would show up as a break in the numbering.
  std::vector<int> lines = LineNumbers(ReplayUpTo(RecordDir(a.harness->id) + "/sock", at_upgrade + 100));
  EXPECT_GE(int(lines.size()), at_upgrade + 100);
  EXPECT_TRUE(Contiguous(lines));

  // Its end is the new host's to record; the program is not its child.
  EXPECT_TRUE(Ask(Request{.op = "end", .name = "b"}).ok);
  HarnessRecord ended = Record(b.harness->id);
  EXPECT_EQ(ended.state, "exited");
  EXPECT_FALSE(ended.exit_code);
  // The new host did not start this program, so it cannot collect its exit status. It records none
  // and gives this reason instead.
  EXPECT_EQ(ended.exit_code_unknown_reason, "handed off");
}

// Twelve terminal harnesses at once: every record names the new host by
// the time Upgrade returns (the old host exits on the new host's "done"),
// and every harness serves every line across the hand-off.
TEST_F(Handoff, AnUpgradeOfManyHarnessesSavesEveryRecordBeforeItsEnd) {
  constexpr int kMany = 12;
  pid_t old_host = StartHost();
  ASSERT_GT(old_host, 0);
  const std::string counter = Program("counter", kCounter);
  std::vector<Reply> started;
  for (int i = 0; i < kMany; ++i) {
    started.push_back(Start("h" + std::to_string(i), counter));
    ASSERT_TRUE(started.back().ok) << started.back().error;
  }
  for (const Reply& r : started) AwaitLine(r.harness->id, 5);

  std::string got = RunAsAccount(VORMELD_PATH, [&]() -> std::string {
    auto user = tenant::account::RequireOwnUID(acct_.name);
    if (!user) return user.error().Text();
    pid_t pid = 0;
    auto st = Upgrade(Sock(), [&]() -> errors::Result<pid_t> {
      auto p = tenant::pty::StartHarnessHostMode(*user, kProject, "adopt");
      if (p) pid = *p;
      return p;
    });
    if (!st) return st.error().Text();
    // Read at once, before anything else runs: the records as they stand
    // when the old host has been told "done".
    std::string out = "pid:" + std::to_string(pid);
    // Every record is loaded before the lambda returns. A load error's text holds spaces, so it
    // breaks the token parsing below and shows up as a mismatch.
    for (const Reply& r : started) {
      auto rec = tenant::pty::loadHarnessRecord(RecordDir(r.harness->id));
      out += rec ? " " + std::to_string(rec->host_pid) + "/" + rec->state : " " + rec.error().Text();
    }
    return out;
  });
  ASSERT_TRUE(got.starts_with("pid:")) << got;
  // The text reads "pid:N p/state p/state ...", one token per harness in start order, and is
  // parsed back in that same order.
  std::istringstream in(got.substr(4));
  pid_t new_host = 0;
  in >> new_host;
  hosts_.push_back(new_host);
  for (const Reply& r : started) {
    std::string rec;
    in >> rec;
    // Each token is compared with "pid/state" of the new host. For example, with new host 4321
    // every record must read "4321/running".
    EXPECT_EQ(rec, std::to_string(new_host) + "/running") << r.harness->name;
  }
  WaitGone(old_host);
  EXPECT_EQ(HostFile().pid, new_host);
  for (const Reply& r : started) {
    SCOPED_TRACE(r.harness->name);
    EXPECT_EQ(::kill(pid_t(r.harness->program_pid), 0), 0) << "the program runs on";
    int at_upgrade = int(LineNumbers(testsupport::ReadText(RecordDir(r.harness->id) + "/scrollback")).size());
    EXPECT_TRUE(Contiguous(LineNumbers(ReplayUpTo(RecordDir(r.harness->id) + "/sock", at_upgrade + 20))));
  }
}

// ACP harnesses travel as sessions: the agent starts again in the new host
// and reloads its conversation; one that cannot is ended.
TEST_F(Handoff, UpgradeRestoresACPHarnessesBySessionReload) {
  // The first agent copy stays reloadable. The second is edited below, while its agent already
  // runs, so only a restarted copy loses session loading.
  const std::string sdk = acp_discovery::testing::CopySDKAgent(bin_.path());
  if (sdk.empty()) GTEST_SKIP() << "the ACP SDK is not installed (scripts/bootstrap)";
  testsupport::TempDir other;
  ::chmod(other.path().c_str(), 0755);
  // Placed in a separate directory, so editing its text cannot touch the first copy.
  const std::string unloadable = acp_discovery::testing::CopySDKAgent(other.path());
  ASSERT_FALSE(unloadable.empty());
  pid_t old_host = StartHost();
  ASSERT_GT(old_host, 0);
  // Both agents log what they receive to a file of the harness name in the open logs directory.
  // Later checks read those logs.
  auto startACP = [&](const std::string& name, const std::string& agent) {
    return Ask(Request{.op = "start",
                       .name = name,
                       .transport = "acp",
                       .agent = "sdk",
                       .agent_argv = {agent, "--log=" + logs_ + "/" + name + ".jsonl"},
                       .mcp_command = "/bin/true"});
  };
  Reply a = Start("a", Program("counter", kCounter));
  Reply c = startACP("c", sdk);
  Reply n = startACP("n", unloadable);
  ASSERT_TRUE(a.ok && c.ok && n.ok) << a.error << c.error << n.error;
  Reply t1 = Ask(Request{.op = "prompt", .name = "c", .message = "01J00000000000000000000001", .text = "hello"});
  EXPECT_EQ(t1.turn_state, "done") << t1.error;
  // The update took its loadSession away: the new host cannot reload it.
  std::string text = testsupport::ReadText(unloadable);
  // The edit fails the test if the declaration is not found verbatim, since replace would
  // otherwise be given a not-found position.
  const std::string declared = R"(loadSession: !flag("--no-load-session"))";
  ASSERT_NE(text.find(declared), std::string::npos);
  text.replace(text.find(declared), declared.size(), "loadSession: false");
  testsupport::WriteText(unloadable, text);
  // A turn that outlives the 20 s the hand-off gives it is cancelled.
  auto held = std::async(std::launch::async, [&] {
    // Sent on another thread because this prompt is still running when the upgrade starts. Its
    // reply arrives only once the hand-off cuts it off.
    return Ask(Request{.op = "prompt", .name = "c", .message = "01J00000000000000000000002", .text = "hold"});
  });
  // The agent's log proves the "hold" turn reached the agent before the upgrade begins.
  while (testsupport::ReadText(logs_ + "/c.jsonl").find(R"("text":"hold")") == std::string::npos) {
    std::this_thread::sleep_for(20ms);
  }

  std::string got = RunAsAccount(VORMELD_PATH, [&]() -> std::string {
    auto user = tenant::account::RequireOwnUID(acct_.name);
    if (!user) return user.error().Text();
    pid_t started = 0;
    auto st = Upgrade(Sock(), [&]() -> errors::Result<pid_t> {
      auto p = tenant::pty::StartHarnessHostMode(*user, kProject, "adopt");
      if (p) started = *p;
      return p;
    });
    return st ? "pid:" + std::to_string(started) : st.error().Text();
  });
  ASSERT_TRUE(got.starts_with("pid:")) << got;
  pid_t new_host = std::stoi(got.substr(4));
  hosts_.push_back(new_host);
  Reply cut = held.get();
  // The cut turn reports "upgrade" as its reason, and the agent's log shows it was sent a cancel.
  EXPECT_EQ(cut.turn_reason, "upgrade") << *json::Marshal(cut);
  EXPECT_NE(testsupport::ReadText(logs_ + "/c.jsonl").find(R"("got":"session/cancel")"), std::string::npos);
  WaitGone(old_host);

  // "c" comes back as a new agent on the same session.
  HarnessRecord rc;
  // Polls until the new host either reports c restored or records it as exited. The exited case is
  // then caught by the state check below.
  for (;;) {
    rc = Record(c.harness->id);
    if (rc.restored_at > 0 || rc.state == "exited") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(rc.state, "running");
  EXPECT_EQ(rc.host_pid, new_host);
  // A changed program pid shows the agent was restarted rather than passed over like a terminal.
  EXPECT_NE(rc.program_pid, c.harness->program_pid);
  EXPECT_GT(rc.restored_at, 0);
  std::string load;
  // Stops at the first session/load line the agent logged. If there is none, `load` keeps the last
  // line read and the check fails showing it.
  for (std::istringstream agent_log(testsupport::ReadText(logs_ + "/c.jsonl")); std::getline(agent_log, load);) {
    if (load.find(R"("got":"session/load")") != std::string::npos) break;
  }
  EXPECT_NE(load.find(R"("sessionId":"s-1")"), std::string::npos) << load;
  Reply t2 = Ask(Request{.op = "prompt", .name = "c", .message = "01J00000000000000000000003", .text = "again"});
  EXPECT_EQ(t2.turn_state, "done") << t2.error;
  std::vector<acp_transcript::Record> recs;
  std::istringstream transcript(testsupport::ReadText(RecordDir(c.harness->id) + "/transcript"));
  for (std::string l; std::getline(transcript, l);) {
    acp_transcript::Record r;
    if (json::Unmarshal(l, r)) recs.push_back(r);
  }
  std::vector<std::string> kinds;
  std::vector<json::Int> turns;
  std::int64_t replayed = -1;
  // The transcript on disk holds both the turns before the upgrade and the restored marker written
  // by the new host.
  for (const auto& r : recs) {
    if (r.kind == "restored") replayed = r.replayed;
    if (r.kind == "turn-start") turns.push_back(r.turn);
  }
  EXPECT_EQ(replayed, 2);
  // Turn numbering continues across the reload: the cut turn kept number 2 and the first turn
  // after it is 3.
  EXPECT_EQ(turns, (std::vector<json::Int>{1, 2, 3}));

  // "n" could not be reloaded.
  HarnessRecord rn;
  for (;;) {
    rn = Record(n.harness->id);
    if (rn.state == "exited") break;
    std::this_thread::sleep_for(20ms);
  }
  // The unloadable agent is ended with a reason that names the missing load, and like a terminal
  // end it has no exit code.
  EXPECT_EQ(rn.end_reason, "upgrade-no-load-session");
  EXPECT_EQ(rn.exit_code_unknown_reason, "handed off");
  EXPECT_FALSE(rn.exit_code);
  Reply l = Ask(Request{.op = "list"});
  // Only the two surviving harnesses are listed, so an ended ACP harness leaves the list.
  ASSERT_EQ(l.harnesses.size(), 2u);
  EXPECT_EQ(l.harnesses[0].name, "a");
  EXPECT_EQ(l.harnesses[1].name, "c");
  EXPECT_EQ(Record(a.harness->id).host_pid, new_host);
}

// The old host refuses a new host that is not of its account, or that
// names a pid it must never signal, or answers out of step; each time it
// goes on serving every harness.
TEST_F(Handoff, TheOldHostRefusesAndServesOn) {
  pid_t old_host = StartHost();
  ASSERT_GT(old_host, 0);
  Reply a = Start("a", Program("counter", kCounter));
  ASSERT_TRUE(a.ok) << a.error;
  AwaitLine(a.harness->id, 5);
  // Every refusal message starts with this prefix and is compared in full.
  const std::string refused = "harness_host: handoff refused: ";
  struct Case {
    std::string name;
    bool as_root;
    std::function<std::string(int)> script;
    std::string want;
  };
  // Builds a script that answers the dial with just a pid and then returns. The old host is left
  // to refuse that pid.
  auto sendPID = [](pid_t pid) {
    return [pid](int conn) -> std::string {
      (void)writePID(conn, pid);
      return "sent";
    };
  };
  // Each case runs against the same old host in turn, so a case that broke its serving would fail
  // every later case too.
  const std::vector<Case> cases = {
      {"pid 0", false, sendPID(0), refused + "the new host named pid 0"},
      {"pid 1", false, sendPID(1), refused + "the new host named pid 1"},
      {"a peer of another uid", true, [](int) { return std::string("sent"); },
       refused + "the new host runs as uid 0 (reported=true), not " + std::to_string(acct_.uid)},
      {"step B for A", false,
       [](int conn) -> std::string {
         // A pid the old host kills once the hand-off failed.
         pid_t victim = ::fork();
         // The victim is a child of this script's process, so waitpid below can tell how it died.
         if (victim == 0) {
           for (;;) ::pause();
         }
         (void)writePID(conn, victim);
         handoffHello hello;
         if (auto r = recvJSON(conn, 0, hello); !r) return "hello: " + r.error().Text();
         // Reads hello.count states, each with its two descriptors, then answers with a wrong step
         // in place of 'A'.
         for (json::Int i = 0; i < hello.count; ++i) {
           handoffState st;
           if (auto r = recvJSON(conn, 2, st); !r) return "state: " + r.error().Text();
         }
         (void)writeStep(conn, 'B');
         // Blocks until the old host's rollback has signalled the victim. The result is "sent"
         // only if it died by SIGKILL.
         int status = 0;
         ::waitpid(victim, &status, 0);
         return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "sent" : "the new host was not killed";
       },
       refused + "got step 'B', want 'A'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake listener must exist before the handoff request, which this call guarantees by
    // waiting on the socket file.
    auto fake = FakeNewHost(c.as_root, c.script);
    Reply r = Ask(Request{.op = "handoff"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.want);
    // Every script returns "sent" on its expected path, so any other text shows where the fake
    // stopped.
    EXPECT_EQ(fake.get(), "sent");
    ExpectStillServing(a);
    // After a refusal neither the host file nor the harness record names anyone but the old host.
    EXPECT_EQ(HostFile().pid, old_host);
    EXPECT_EQ(Record(a.harness->id).host_pid, old_host);
  }
}

// A new host that dies after the commit: the old host takes its socket
// and its records back and serves on.
TEST_F(Handoff, ANewHostKilledAfterTheCommitGivesEverythingBack) {
  pid_t old_host = StartHost();
  ASSERT_GT(old_host, 0);
  Reply a = Start("a", Program("counter", kCounter));
  Reply b = Start("b", Program("idle", "exec sleep 1000\n"));
  ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
  AwaitLine(a.harness->id, 5);
  const std::string dir = project_dir_;
  // Plays a new host that goes as far as the commit, takes host.sock and rewrites the records with
  // the victim's pid, then drops the connection.
  auto fake = FakeNewHost(false, [dir](int conn) -> std::string {
    pid_t victim = ::fork();
    if (victim == 0) {
      for (;;) ::pause();
    }
    (void)writePID(conn, victim);
    handoffHello hello;
    if (auto r = recvJSON(conn, 0, hello); !r) return "hello: " + r.error().Text();
    std::vector<HarnessRecord> got;
    for (json::Int i = 0; i < hello.count; ++i) {
      handoffState st;
      auto files = recvJSON(conn, 2, st);
      if (!files) return "state: " + files.error().Text();
      got.push_back(st.record);
    }
    (void)writeStep(conn, kStepArrived);
    // The old host has now stopped its ACP sessions and counts the run as committed. A failure
    // from here on takes the reclaiming rollback path.
    if (auto st = expectStep(conn, kStepCommit, kHandoffStep); !st) return "commit: " + st.error().Text();
    // Half a take-over: the host socket and the records are this host's.
    auto ln = tenant::pty::ListenSwapSocket(dir, "host.sock");
    if (!ln) return "swap: " + ln.error().Text();
    for (HarnessRecord rec : got) {
      // The records are rewritten on disk. The old host's reclaim starts from the stored record
      // when the ids match, then puts its own pid back.
      rec.host_pid = victim;
      (void)tenant::pty::saveHarnessRecord(dir + "/" + rec.id.substr(0, 16), rec);
    }
    ::close(conn);  // and dies
    int status = 0;
    ::waitpid(victim, &status, 0);
    return std::to_string(got.size()) + " taken, " + (WIFSIGNALED(status) ? "killed" : "not killed");
  });
  Reply r = Ask(Request{.op = "handoff"});
  EXPECT_FALSE(r.ok);
  // Only the prefix is fixed; what follows depends on how the closed connection was seen.
  EXPECT_TRUE(r.error.starts_with("harness_host: handoff: waiting for 'D': ")) << r.error;
  EXPECT_EQ(fake.get(), "2 taken, killed");
  EXPECT_EQ(HostFile().pid, old_host);
  EXPECT_EQ(HostFile().state, "running");
  // Both records name the old host again after the reclaim, overwriting the victim's pid.
  for (const Reply* h : {&a, &b}) EXPECT_EQ(Record(h->harness->id).host_pid, old_host) << h->harness->name;
  ExpectStillServing(a);
  EXPECT_TRUE(fs::exists(Sock()));
}

// The new host refuses what an old host must not send, and gives back
// everything it received: the old host's listeners keep their files.
TEST_F(Handoff, TheNewHostRefusesAndAbandons) {
  const std::string refused = "harness_host: handoff refused: ";
  // Builds a script that sends only a hello and then waits until the adopter closes the
  // connection.
  auto hello = [](handoffHello h) {
    return [h](int conn) -> std::string {
      (void)sendJSON(conn, {}, h);
      AwaitEOF(conn);
      return "ended";
    };
  };
  struct Case {
    std::string name;
    std::function<std::string(int)> script;
    std::string want;
    // Most adopters end without the fake seeing anything more, so "ended" is the default result.
    std::string fake = "ended";
  };
  const std::string here = kProject;
  std::vector<Case> cases = {
      {"protocol 2 carrying an acp harness", hello({.protocol = 2, .project = here, .acp_count = 1}),
       refused + "protocol 2 carries no acp harness"},
      {"protocol 4", hello({.protocol = 4, .project = here}),
       refused + "protocol 4, this build speaks map[2:true 3:true]"},
      {"1025 harnesses", hello({.protocol = 2, .project = here, .count = 1025}),
       refused + "1025 harnesses, at most 1024"},
      {"a negative count", hello({.protocol = 2, .project = here, .count = -1}),
       refused + "-1 harnesses, at most 1024"},
      {"a terminal harness with one descriptor",
       [here](int conn) -> std::string {
         (void)sendJSON(conn, {}, handoffHello{.protocol = 2, .project = here, .count = 1});
         // A pipe gives one descriptor where two are required, so the adopter's descriptor check
         // rejects the message.
         int p[2];
         if (::pipe(p) != 0) return "pipe";
         const int one[] = {p[0]};
         (void)sendJSON(conn, one, handoffState{});
         AwaitEOF(conn);
         return "ended";
       },
       "harness_host: adopt: harness: " + refused +
           "fdpass: wrong descriptor count: the message carried 1, want exactly 2"},
  };
  // With a harness that passes its checks, so that something is abandoned.
  auto planted = [this, here](int repeats, std::function<void(int)> then) {
    // Each planted case sends the same planted harness `repeats` times after a hello that counts
    // them, then runs `then`.
    return [this, here, repeats, then](int conn) -> std::string {
      Planted p = Plant("x");
      (void)sendJSON(conn, {}, handoffHello{.protocol = 2, .project = here, .count = repeats});
      for (int i = 0; i < repeats; ++i) {
        if (auto st = SendPlanted(conn, p); !st) return "send: " + st.error().Text();
      }
      then(conn);
      AwaitEOF(conn);
      // The adopter has gone: the socket file and this listener stay.
      if (!fs::exists(p.sock)) return "sock removed";
      // The listener in the planted harness is still open in this process, so a successful connect
      // proves the file and listener are intact.
      holder::SocketPeer peer(p.sock);
      return peer.connected ? "ended" : "sock dead";
    };
  };
  // The same planted folder is sent twice, so the second copy repeats the first and is refused.
  cases.push_back({"two harnesses of one name", planted(2, [](int) {}),
                   refused + "harness " + here + "/x does not belong here or repeats"});
  // Reads the adopter's arrival step, then answers with 'B' where the adopter expects the commit
  // step 'C'.
  cases.push_back({"step B for C",
                   planted(1,
                           [](int conn) {
                             (void)expectStep(conn, kStepArrived, kHandoffStep);
                             (void)writeStep(conn, 'B');
                           }),
                   refused + "got step 'B', want 'C'"});
  // Shutting down writing makes the adopter's wait for 'C' end with an error. Only the message's
  // prefix is given, since the rest varies.
  cases.push_back({"an old host that never commits",
                   planted(1,
                           [](int conn) {
                             (void)expectStep(conn, kStepArrived, kHandoffStep);
                             ::shutdown(conn, SHUT_WR);
                           }),
                   "harness_host: handoff: waiting for 'C': "});
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own adopter and log, numbered in order, so one case's messages cannot
    // satisfy another's check.
    const std::string log = logs_ + "/adopter" + std::to_string(n++) + ".log";
    pid_t adopter = StartAdopter(log);
    ASSERT_GT(adopter, 0);
    EXPECT_EQ(FakeOldHost(c.script), c.fake);
    WaitGone(adopter);
    std::string text = testsupport::ReadText(log);
    // The adopter prints its failure to standard error prefixed with "vormeld: ", and each case's
    // expected text must appear in it.
    EXPECT_NE(text.find("vormeld: " + c.want), std::string::npos) << text;
    // Whatever the failure, the adopter removes its hand-off socket before exiting.
    EXPECT_FALSE(fs::exists(Sock("handoff.sock")));
    // The adopter leaves no host behind. A host there now is another's: a
    // root daemon of another test may start this account's child, whose
    // sweep starts a host for the project's interrupted records.
    if (auto other = LoadHostRecordFile(project_dir_, "host.json")) {
      EXPECT_NE(pid_t(other->pid), adopter);
      GTEST_LOG_(INFO) << "a host of another starter serves the project: pid " << pid_t(other->pid);
    } else {
      EXPECT_FALSE(fs::exists(Sock()));
      EXPECT_FALSE(fs::exists(project_dir_ + "/host.json"));
    }
  }
}

}  // namespace
}  // namespace vormel::harness_host
