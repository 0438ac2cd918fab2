// The real `vormeld harness-host` as a throwaway account: started through
// the daemon's start path (ready byte on descriptor 3), asked through the
// client calls as the account, its harnesses real programs on real PTYs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_host/host.h"
#include "daemon/internal/harness_host/wire.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/pty/harness_host.h"
#include "daemon/internal/tenant/pty/harness_record.h"
#include "daemon/internal/tenant/pty/holders_testing.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::harness_host {
namespace {

namespace fs = std::filesystem;
using tenant::pty::HarnessRecord;

// The project every host in these tests is started for, and the name of its fresh project folder.
constexpr const char* kProject = "2026-12-01-demo";

// Runs each test as a throwaway account, tracking every host pid it starts so TearDown can stop
// them.
class RealHost : public tenant::pty::HolderAccountTest {
 protected:
  RealHost() : HolderAccountTest("vmtest-hhost") {}

  void SetUp() override {
    HolderAccountTest::SetUp();
    // Stops early when the base fixture skipped or failed, since there is no account to work with
    // then.
    if (IsSkipped() || HasFatalFailure()) return;
    project_dir_ = FreshProjectDir(kProject);
    ASSERT_FALSE(project_dir_.empty());
    ::chmod(bin_.path().c_str(), 0755);
  }
  // Sends SIGTERM to every host first and only then waits for each, so the hosts stop at the same
  // time; hosts already gone just make kill fail.
  void TearDown() override {
    for (pid_t h : hosts_) (void)::kill(h, SIGTERM);
    for (pid_t h : hosts_) WaitGone(h);
    HolderAccountTest::TearDown();
  }

  // A small program the account can run.
  std::string Program(const std::string& name, const std::string& body) {
    // A shell script in bin_, made executable; ProgramForAccounts gives the path the account runs
    // it by.
    std::string path = bin_.Join(name);
    testsupport::WriteText(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return testsupport::ProgramForAccounts(path);
  }

  // Starts the host as the account the way the daemon does; its pid.
  pid_t StartHost(const std::string& mode = "") {
    // Runs inside VORMELD_PATH as the account. The outcome comes back as text: "pid:N" on success,
    // otherwise the error text.
    std::string got = RunAsAccount(VORMELD_PATH, [&]() -> std::string {
      auto user = tenant::account::RequireOwnUID(acct_.name);
      if (!user) return user.error().Text();
      auto pid = tenant::pty::StartHarnessHostMode(*user, kProject, mode);
      return pid ? "pid:" + std::to_string(*pid) : pid.error().Text();
    });
    if (!got.starts_with("pid:")) {
      ADD_FAILURE() << got;
      return -1;
    }
    // Skips the 4-character "pid:" prefix.
    pid_t pid = std::stoi(got.substr(4));
    hosts_.push_back(pid);
    return pid;
  }

  // Polls with signal 0 every 20 ms until the pid no longer exists, with no upper bound on the
  // wait.
  static void WaitGone(pid_t pid) {
    while (::kill(pid, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::string Sock(const std::string& name = "host.sock") { return project_dir_ + "/" + name; }

  // One exchange as the account: the reply, or the error text in `error`
  // with ok false and code "client".
  Reply Ask(const Request& req, const std::string& sock = "") {
    std::string path = sock.empty() ? Sock() : sock;
    // Runs the call as the account on its own thread and passes the reply back as JSON. A
    // client-side failure is encoded as a Reply, so callers only ever inspect one type.
    std::string got = testsupport::RunAsOnThread(acct_, [&]() -> std::string {
      auto r = Call(path, std::chrono::seconds(30), req);
      if (!r) {
        Reply failed{.error = r.error().Text(), .code = "client"};
        if (errors::Is(r.error(), ErrNoReply)) failed.code = "no_reply";
        // Each known sentinel the error wraps overwrites the code with codeOf of that sentinel;
        // without a match the code stays "client" or "no_reply".
        for (const auto* s : {&ErrHarnessExists, &ErrNotRunning, &ErrHostClosing}) {
          if (errors::Is(r.error(), *s)) failed.code = codeOf(*s);
        }
        return *json::Marshal(failed);
      }
      return *json::Marshal(*r);
    });
    Reply out;
    // A reply that does not parse fails the test but still returns a default Reply.
    if (auto st = json::Unmarshal(got, out); !st) ADD_FAILURE() << got;
    return out;
  }

  // Zero cols and rows are sent as given. TerminalHarnesses then finds 80 by 24 in meta.json.
  Reply Start(const std::string& name, const std::string& program, std::uint16_t cols = 0, std::uint16_t rows = 0) {
    return Ask(Request{.op = "start", .name = name, .argv = {program}, .cols = cols, .rows = rows});
  }

  // The record folder is named by the first 16 characters of the id; an id of 32 'c' lives in
  // "cccccccccccccccc".
  std::string RecordDir(const std::string& id) { return project_dir_ + "/" + id.substr(0, 16); }
  HarnessRecord Record(const std::string& id) {
    auto r = tenant::pty::loadHarnessRecord(RecordDir(id));
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(HarnessRecord{});
  }
  // Waits until the record's state is not "running" any more.
  HarnessRecord Ended(const std::string& id) {
    // Treats both "starting" and "running" as not yet ended, and polls every 20 ms without a time
    // limit.
    for (;;) {
      HarnessRecord r = Record(id);
      if (r.state != "running" && r.state != "starting") return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  HostRecord HostFile(const std::string& name = "host.json") {
    auto r = LoadHostRecordFile(project_dir_, name);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(HostRecord{});
  }

  testsupport::TempDir bin_;
  std::string project_dir_;
  std::vector<pid_t> hosts_;
};

TEST_F(RealHost, StartsAnswersVersionAndRefusesASecondHost) {
  pid_t pid = StartHost();
  ASSERT_GT(pid, 0);
  // Reads the raw text to check what the parsed record hides: mode 0600, no trailing newline, and
  // two-space indentation.
  std::string text = testsupport::ReadText(project_dir_ + "/host.json");
  EXPECT_EQ(testsupport::PermBits(project_dir_ + "/host.json"), 0600);
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_NE(text.find("\n  \"state\": \"running\""), std::string::npos) << text;
  HostRecord rec = HostFile();
  EXPECT_EQ(rec.pid, pid);
  EXPECT_EQ(rec.state, "running");
  // Matches kHandoffProtocol, the protocol a host of this build announces.
  EXPECT_EQ(rec.handoff_protocol, 2);
  EXPECT_EQ(rec.domain, "system");
  EXPECT_EQ(rec.stopped_at, 0);

  Reply v = Ask(Request{.op = "version"});
  EXPECT_TRUE(v.ok) << v.error;
  EXPECT_EQ(v.version, rec.version);
  EXPECT_FALSE(v.version.empty());
  EXPECT_EQ(v.handoff_protocol, 2);

  // A second host fails at the listen step; the first keeps serving.
  std::string second = RunAsAccount(VORMELD_PATH, [&]() -> std::string {
    auto user = tenant::account::RequireOwnUID(acct_.name);
    if (!user) return user.error().Text();
    auto p = tenant::pty::StartHarnessHostMode(*user, kProject, "");
    return p ? "started" : p.error().Text();
  });
  // The second start must fail, while the first host keeps answering and still owns host.json.
  EXPECT_NE(second, "started");
  EXPECT_TRUE(Ask(Request{.op = "version"}).ok);
  EXPECT_EQ(HostFile().pid, pid);

  // A request that fails its checks is answered with the check's text.
  Reply bad = Ask(Request{.op = "list", .name = "x"});
  // The failed check comes back as ok false with the check's own text.
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error, "harness_host: list takes no arguments");

  // SIGTERM with no harness: stopped, with stopped_at.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // After the host is gone its record says stopped, with a stopped_at stamp set.
  WaitGone(pid);
  HostRecord stopped = HostFile();
  EXPECT_EQ(stopped.state, "stopped");
  EXPECT_GT(stopped.stopped_at, 0);
}

// Starts the aqua host by hand with fork and exec, and counts it as ready once it writes a byte on
// descriptor 3.
TEST_F(RealHost, AquaDomainHasItsOwnNames) {
  std::string got = RunAsAccount(VORMELD_PATH, [&]() -> std::string {
    auto user = tenant::account::RequireOwnUID(acct_.name);
    if (!user) return user.error().Text();
    // Started directly: there is no graphical session here.
    auto cmd = tenant::pty::selfPath();
    if (!cmd) return cmd.error().Text();
    int ready[2];
    if (::pipe(ready) != 0) return "pipe";
    pid_t pid = ::fork();
    // The child gets its own session, the pipe's write end as descriptor 3, and /dev/null for its
    // standard streams. It exits with 127 if exec fails.
    if (pid == 0) {
      ::setsid();
      ::dup2(ready[1], 3);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(cmd->c_str(), cmd->c_str(), "harness-host", "--project", kProject, "--domain", "aqua", nullptr);
      ::_exit(127);
    }
    ::close(ready[1]);
    // The parent closed its write end first, so if the child dies without writing, this read sees
    // end of file instead of waiting forever.
    char b = 0;
    bool ok = ::read(ready[0], &b, 1) == 1;
    ::close(ready[0]);
    return ok ? "pid:" + std::to_string(pid) : "no ready byte";
  });
  ASSERT_TRUE(got.starts_with("pid:")) << got;
  hosts_.push_back(std::stoi(got.substr(4)));
  // The aqua host uses host-aqua.sock and host-aqua.json and creates no default socket.
  EXPECT_TRUE(fs::exists(Sock("host-aqua.sock")));
  EXPECT_EQ(HostFile("host-aqua.json").domain, "aqua");
  EXPECT_FALSE(fs::exists(Sock()));
  EXPECT_TRUE(Ask(Request{.op = "version"}, Sock("host-aqua.sock")).ok);
}

TEST_F(RealHost, TerminalHarnesses) {
  pid_t pid = StartHost();
  ASSERT_GT(pid, 0);
  const std::string sleeper = Program("sleeper", "exec sleep 1000\n");
  // Kills itself with SIGTERM, so the expected exit code is 143: 128 plus SIGTERM's 15.
  const std::string term = Program("term", "sleep 0.2\nkill -TERM $$\nsleep 5\n");
  const std::string three = Program("three", "sleep 0.2\nexit 3\n");
  // Its background child keeps the terminal open after the program exits.
  const std::string holder = Program("holder", "(trap '' HUP; exec sleep 1000) &\nsleep 0.2\nexit 0\n");

  Reply b = Start("b", sleeper);
  ASSERT_TRUE(b.ok) << b.error;
  ASSERT_TRUE(b.harness);
  EXPECT_EQ(b.harness->state, "running");
  EXPECT_EQ(b.harness->name, "b");
  EXPECT_EQ(b.harness->project, kProject);
  EXPECT_EQ(b.harness->host_pid, pid);
  EXPECT_GT(b.harness->program_pid, 0);
  EXPECT_EQ(Record(b.harness->id).state, "running");
  std::string meta = testsupport::ReadText(RecordDir(b.harness->id) + "/meta.json");
  // Zero sizes at start were stored as 80 columns and 24 rows.
  EXPECT_NE(meta.find("\"cols\": 80,"), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"rows\": 24,"), std::string::npos) << meta;

  Reply a = Start("a", sleeper, 100, 30);
  ASSERT_TRUE(a.ok) << a.error;
  // A running harness's name cannot be reused; the refusal carries the code "exists".
  Reply again = Start("a", sleeper);
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.code, "exists");

  Reply l = Ask(Request{.op = "list"});
  ASSERT_TRUE(l.ok) << l.error;
  ASSERT_EQ(l.harnesses.size(), 2u);
  // "a" comes before "b" in the list, although "b" was started first.
  EXPECT_EQ(l.harnesses[0], (Entry{a.harness->id, "a", "running", a.harness->program_pid}));
  EXPECT_EQ(l.harnesses[1], (Entry{b.harness->id, "b", "running", b.harness->program_pid}));

  // Programs that end by themselves.
  struct Case {
    std::string name;
    std::string program;
    int code;
  };
  // For each case the record must reach "exited" with the expected code. The test then waits until
  // the program's whole process group has gone, so a kept-open terminal like holder's leaves
  // nothing behind.
  for (const Case& c : std::vector<Case>{{"term", term, 143}, {"three", three, 3}, {"holder", holder, 0}}) {
    SCOPED_TRACE(c.name);
    Reply r = Start(c.name, c.program);
    ASSERT_TRUE(r.ok) << r.error;
    HarnessRecord rec = Ended(r.harness->id);
    EXPECT_EQ(rec.state, "exited");
    ASSERT_TRUE(rec.exit_code);
    EXPECT_EQ(*rec.exit_code, c.code);
    EXPECT_GT(rec.ended_at, 0);
    // Nothing of its process group is left.
    pid_t group = pid_t(r.harness->program_pid);
    while (::kill(-group, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // An end by name answers once the harness has ended.
  Reply e = Ask(Request{.op = "end", .name = "b"});
  // The reply comes only once the harness has ended, so its record is already final when read.
  EXPECT_TRUE(e.ok) << e.error;
  HarnessRecord rb = Record(b.harness->id);
  EXPECT_EQ(rb.state, "exited");
  ASSERT_TRUE(rb.exit_code);
  // 129 is 128 plus SIGHUP's 1: the end hung up the sleeper.
  EXPECT_EQ(*rb.exit_code, 129);
  Reply gone = Ask(Request{.op = "end", .name = "b"});
  // Ending a name that is no longer running answers with the code "not_running".
  EXPECT_EQ(gone.code, "not_running");
  // The name is free again.
  Reply b2 = Start("b", sleeper);
  EXPECT_TRUE(b2.ok) << b2.error;

  // end all: every harness ended by the client, and the host ends.
  Reply all = Ask(Request{.op = "end", .all = true});
  // Ending all harnesses also ends the host, which then marks its record as stopped.
  EXPECT_TRUE(all.ok) << all.error;
  WaitGone(pid);
  EXPECT_EQ(Record(a.harness->id).state, "exited");
  EXPECT_EQ(HostFile().state, "stopped");
}

// A SIGTERM with harnesses still running marks each of them interrupted, lets an end that is under
// way finish as exited, and leaves foreign records untouched.
TEST_F(RealHost, ShutdownMarksTheLostAndKeepsTheEnded) {
  pid_t pid = StartHost();
  ASSERT_GT(pid, 0);
  const std::string sleeper = Program("sleeper", "exec sleep 1000\n");
  const std::string hup = acct_.home + "/dying.hup";
  const std::string trapped = acct_.home + "/dying.trapped";
  // Removes stale markers so the waits below only see this run's signals.
  fs::remove(hup);
  fs::remove(trapped);
  // Catches SIGHUP, says so, and dies of it a moment later; says first when
  // its trap is set, since a hang-up before that ends it without a word.
  const std::string dying = Program("dying", "trap 'trap - HUP; echo >" + hup +
                                                 "; sleep 1; kill -HUP $$' HUP\n"
                                                 "echo >" +
                                                 trapped +
                                                 "\n"
                                                 "while :; do sleep 1; done\n");
  Reply one = Start("one", sleeper);
  Reply two = Start("two", sleeper);
  Reply three = Start("three", dying);
  ASSERT_TRUE(one.ok && two.ok && three.ok) << one.error << two.error << three.error;
  while (!fs::exists(trapped)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Plants a resume file owned by the account in each record folder. Afterwards it must survive
  // for the interrupted harnesses and be gone for the exited one.
  for (const Reply* r : {&one, &two, &three}) {
    std::string path = RecordDir(r->harness->id) + "/program_resume.json";
    testsupport::WriteText(path, R"({"argv":["x"],"cwd":"/"})");
    ASSERT_EQ(::chown(path.c_str(), acct_.uid, acct_.gid), 0);
  }
  // Record folders the pass must leave alone.
  auto plant = [&](const std::string& folder, HarnessRecord rec) {
    fs::create_directories(project_dir_ + "/" + folder);
    std::string text = *json::MarshalIndent(rec);
    testsupport::WriteText(project_dir_ + "/" + folder + "/harness.json", text);
    return text;
  };
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Three planted records that must stay byte for byte: one names pid 1 as its host, one is marked
  // aqua under this system host's pid, and one sits in an upper-case folder.
  HarnessRecord lost{
      .id = std::string(32, 'c'), .name = "x", .state = "exited", .exit_code = 143, .ended_at = now, .host_pid = 1};
  std::map<std::string, std::string> planted;
  planted["cccccccccccccccc"] = plant("cccccccccccccccc", lost);
  HarnessRecord aqua = lost;
  aqua.id = std::string(32, 'd');
  aqua.host_pid = pid;
  aqua.aqua = true;
  planted["dddddddddddddddd"] = plant("dddddddddddddddd", aqua);
  HarnessRecord upper = lost;
  upper.id = std::string(32, 'e');
  upper.host_pid = pid;
  planted["EEEEEEEEEEEEEEEE"] = plant("EEEEEEEEEEEEEEEE", upper);

  // An end of "three" that is still under way when the stop comes.
  std::thread ender([&] { (void)Ask(Request{.op = "end", .name = "three"}); });
  while (!fs::exists(hup)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The hup marker shows the end of "three" has reached its trap, so the stop comes while that end
  // is under way.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  WaitGone(pid);
  ender.join();

  // The sleepers were still running, so they end up interrupted for host_shutdown, with no exit
  // code and their resume files kept.
  for (const Reply* r : {&one, &two}) {
    HarnessRecord rec = Record(r->harness->id);
    EXPECT_EQ(rec.state, "interrupted") << r->harness->name;
    EXPECT_EQ(rec.interrupt_reason, "host_shutdown");
    EXPECT_FALSE(rec.exit_code);
    EXPECT_TRUE(fs::exists(RecordDir(r->harness->id) + "/program_resume.json"));
  }
  // "three" died of its own re-raised SIGHUP, so it is exited with 129 and its resume file is
  // removed.
  HarnessRecord rec3 = Record(three.harness->id);
  EXPECT_EQ(rec3.state, "exited");
  ASSERT_TRUE(rec3.exit_code);
  EXPECT_EQ(*rec3.exit_code, 129);
  EXPECT_FALSE(fs::exists(RecordDir(three.harness->id) + "/program_resume.json"));
  // Each planted record's text is compared to exactly what was written.
  for (const auto& [folder, text] : planted) {
    EXPECT_EQ(testsupport::ReadText(project_dir_ + "/" + folder + "/harness.json"), text) << folder;
  }
  EXPECT_EQ(HostFile().state, "stopped");
}

}  // namespace
}  // namespace vormel::harness_host
