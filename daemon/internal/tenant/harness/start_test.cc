// Admission, start, end and the restart sweep against scripted hosts in
// this process, with the machine's measures injected and the policy files
// of a scratch configuration folder.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/resume_plan/resume_plan.h"
#include "daemon/internal/resume_record/resume_record.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/harness/fake_host_testing.h"
#include "daemon/internal/tenant/harness/hosts.h"
#include "daemon/internal/tenant/policy/policy.h"

namespace vormel::tenant::harness {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;
using testsupport::TempDir;

// Every helper defaults to this project, and each ref is built as kProject + "/" + name.
constexpr const char* kProject = "2026-12-02-admit";
// The root sweep test sets UID 0 on purpose to see the "not:root" mark.
constexpr std::uint32_t kUID = 4242;  // not root: the sweep restarts nothing for root
constexpr std::uint64_t kGiB = std::uint64_t(1) << 30;

// The result is 32 hex digits, b first, each half zero-padded to 16. For example Hex(99, 2) is
// "0000000000000002" followed by "0000000000000063". Record folders use id.substr(0, 16), so
// records with different b land in different folders.
std::string Hex(std::uint64_t a, std::uint64_t b) { return fmt::format("{:016x}{:016x}", b, a); }

// Measures with room to spare unless a test says otherwise.
struct Measures {
  // The defaults clear every threshold the admission table shows: headroom 4096 − 10 against 64, 8
  // GiB against 1024 MiB, and 100 GiB against 2048 MiB. Each field is a Result, so a case can make
  // that reading fail.
  errors::Result<os_metrics::ProcLimit> limit = os_metrics::ProcLimit{.limit = 4096};
  errors::Result<std::uint64_t> tasks = std::uint64_t(10);
  errors::Result<std::uint64_t> memory = 8 * kGiB;
  errors::Result<std::uint64_t> disk = 100 * kGiB;
  // This counts calls to the accountTasks override. The unlimited-process case expects zero.
  std::atomic<int> task_reads{0};
};

class Admit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipped when a user-dirs file exists, because that file would move the roots the paths below
    // assume.
    if (fs::exists(paths::UserDirsPath())) GTEST_SKIP() << "a user-dirs file moves user roots on this host";
    user_.Username = "vmtest-scratch";
    user_.UID = kUID;
    user_.GID = ::getegid();
    user_.Home = home_.path();
    // The hosts are rebuilt here because Hosts::Of takes the user as it stands, and user_ is only
    // filled in just above.
    hosts_ = Hosts::Of(user_, home_.path());
    // Admission reads harness-limit from the scratch folder, so Limit() controls the ceiling per
    // test.
    policy::SetChannelRoot(etc_.path());
  }
  // The root is pointed at a path that does not exist, so later tests never read this test's
  // removed scratch folder.
  void TearDown() override { policy::SetChannelRoot("/nonexistent-vormel-policy"); }

  // The project folder is prepared on every call. On failure the test is marked failed and "" is
  // returned.
  std::string ProjectDir(const std::string& project = kProject) {
    auto dir = pty::PrepareHarnessProject(user_.Username, home_.path(), project);
    EXPECT_TRUE(dir) << dir.error().Text();
    return dir.value_or("");
  }
  // Host sockets live inside the project folder, where Hosts looks for them.
  std::string Sock(const std::string& name) { return ProjectDir() + "/" + name; }
  // An empty project defaults to kProject and an empty state to "running". The record and a live
  // meta.json go into the folder named by the id's first 16 characters, the same naming Start
  // uses.
  std::string Put(pty::HarnessRecord rec) {
    if (rec.project.empty()) rec.project = kProject;
    if (rec.state.empty()) rec.state = "running";
    std::string dir = ProjectDir(rec.project) + "/" + rec.id.substr(0, 16);
    fs::create_directories(dir);
    EXPECT_OK(pty::saveHarnessRecordFile(dir, rec));
    EXPECT_OK(session_metadata::Save(dir + "/meta.json", {.Sid = rec.id, .Status = "live"}));
    return dir;
  }
  pty::HarnessRecord Load(const std::string& dir) {
    auto r = pty::loadHarnessRecord(dir);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(pty::HarnessRecord{});
  }
  // This writes the policy file that admission reads for the uid and default ceilings.
  void Limit(const std::string& text) { testsupport::WriteText(etc_.Join("harness-limit"), text); }
  // Tests check this path to tell whether admission was ever reached.
  std::string StartLock() { return home_.path() + "/.vormel/harness/start.lock"; }

  // Installs the measures for the scope of the returned value.
  struct Installed {
    osys::Override<decltype(processLimit)> a;
    osys::Override<decltype(accountTasks)> b;
    osys::Override<decltype(availableMemory)> c;
    osys::Override<decltype(availableDisk)> d;
  };
  // The lambdas capture m by reference, so m must outlive the returned object. Each test declares
  // m before installed, so m is destroyed after it.
  std::unique_ptr<Installed> Install(Measures& m) {
    return std::unique_ptr<Installed>(new Installed{
        {processLimit, [&m] { return m.limit; }},
        {accountTasks,
         [&m](int) {
           // Counting here lets a case prove that no task count was read.
           ++m.task_reads;
           return m.tasks;
         }},
        {availableMemory, [&m] { return m.memory; }},
        {availableDisk, [&m](const std::string&) { return m.disk; }},
    });
  }

  TempDir home_;
  TempDir etc_;
  account::ResolvedUser user_;
  // SetUp replaces this once user_ and home_ are known.
  Hosts hosts_ = Hosts::Of({}, "");
};

// A host that lists `running` live entries and one exited one.
FakeHost::Script Lists(int running) {
  // Every request is answered as version "v". A list also returns `running` live entries and one
  // exited entry, which the ceiling must not count. For example Lists(63) lists 64 entries and is
  // admitted under 64.
  return [running](const harness_host::Request& r) {
    harness_host::Reply rep = FakeHost::Version("v")(r);
    if (r.op == "list") {
      for (int i = 0; i < running; ++i)
        rep.harnesses.push_back({.id = Hex(i, 1), .name = fmt::format("h{}", i), .state = "running"});
      rep.harnesses.push_back({.id = Hex(99, 2), .name = "done", .state = "exited"});
    }
    return rep;
  };
}

// ---- Admission ----

TEST_F(Admit, AdmissionTable) {
  // Each case sets the measures, the limit file and the listed count, then checks admission's
  // answer.
  const std::string uid = std::to_string(kUID);
  const std::string limit_path = etc_.Join("harness-limit");
  // want_tail is expected after " (0 = no ceiling)", followed by the limit reader's own error.
  struct Case {
    const char* name;
    std::function<void(Measures&)> measures;
    std::string limit_file;  // "" leaves no file
    int running;
    std::string want;  // "" admits; otherwise the refusal text's start
    std::string want_tail = "";
  };
  // The uid line sets both numbers to 1, and the text names the uid line as the source.
  const std::string ceiling1 = "harness limit reached: ceiling 1 running harnesses, threshold 1 (uid " + uid +
                               " line); to change it, as root set '" + uid + " <n>' in " + limit_path +
                               " (0 = no ceiling)";
  const std::vector<Case> cases = {
      {"infinite process limit admits without counting",
       [](Measures& m) {
         // Process headroom is skipped when the limit is unlimited. tasks is set to fail so that
         // any read would surface.
         m.limit = os_metrics::ProcLimit{.unlimited = true};
         m.tasks = errors::Fail(errors::New("must not be read"));
       },
       "", 0, ""},
      {"process headroom short",
       [](Measures& m) {
         // Headroom is 100 − 40 = 60, below the threshold of 64.
         m.limit = os_metrics::ProcLimit{.limit = 100};
         m.tasks = std::uint64_t(40);
       },
       "", 0, "harness limit reached: process headroom 60 (RLIMIT_NPROC 100, 40 in use), threshold 64"},
      {"more processes than the limit",
       [](Measures& m) {
         // 40 tasks against a limit of 10 reports headroom 0, not a negative number.
         m.limit = os_metrics::ProcLimit{.limit = 10};
         m.tasks = std::uint64_t(40);
       },
       "", 0, "harness limit reached: process headroom 0 (RLIMIT_NPROC 10, 40 in use), threshold 64"},
      {"process count unreadable", [](Measures& m) { m.tasks = errors::Fail(errors::New("no proc")); }, "", 0,
       "harness limit: process headroom unmeasured, refusing (fail closed), threshold 64: no proc"},
      {"memory one byte short", [](Measures& m) { m.memory = kGiB - 1; }, "", 0,
       "harness limit reached: available memory 1023 MiB, threshold 1024 MiB"},
      {"memory unreadable", [](Measures& m) { m.memory = errors::Fail(os_metrics::ErrNoReading); }, "", 0,
       "harness limit: available memory unmeasured, refusing (fail closed), threshold 1024 MiB: os_metrics: no "
       "reading"},
      {"exactly 2 GiB of disk admits", [](Measures& m) { m.disk = 2 * kGiB; }, "", 0, ""},
      {"one byte less refuses", [](Measures& m) { m.disk = 2 * kGiB - 1; }, "", 0,
       "harness limit reached: available disk 2047 MiB, threshold 2048 MiB"},
      {"63 live admit the 64th", [](Measures&) {}, "", 63, ""},
      {"64 live refuse the 65th", [](Measures&) {}, "", 64,
       "harness limit reached: ceiling 64 running harnesses, threshold 64 (built-in default); to change it, as "
       "root set '" +
           uid + " <n>' in " + limit_path + " (0 = no ceiling)"},
      {"uid line of 1", [](Measures&) {}, "default 5\n" + uid + " 1\n", 1, ceiling1},
      {"uid line of 0 admits any number", [](Measures&) {}, uid + " 0\n", 500, ""},
      {"default line of 0 admits any number", [](Measures&) {}, "default 0\n", 500, ""},
      {"unparsable file falls back to 64", [](Measures&) {}, uid + " lots\n", 64,
       "harness limit reached: ceiling 64 running harnesses, threshold 64 (built-in default); to change it, as "
       "root set '" +
           uid + " <n>' in " + limit_path,
       "; " + limit_path + " ignored: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limit file is removed first, so an earlier case's file never carries over.
    fs::remove(limit_path);
    if (!c.limit_file.empty()) Limit(c.limit_file);
    Measures m;
    c.measures(m);
    auto installed = Install(m);
    // Each case gets its own host at host.sock, torn down at the end of the iteration.
    FakeHost host(Sock("host.sock"), Lists(c.running));
    ASSERT_TRUE(host.ok());
    auto got = hosts_.CheckHarnessStart();
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      // Every refusal in the table wraps ErrHarnessLimit, so callers can tell it apart from other
      // start failures.
      EXPECT_TRUE(errors::Is(got.error(), ErrHarnessLimit));
      EXPECT_EQ(got.error().Text().substr(0, c.want.size()), c.want) << got.error().Text();
      if (!c.want_tail.empty()) {
        // The file and the reader's own error for it are both named.
        auto answer = policy::HarnessLimitAt(limit_path, kUID);
        ASSERT_TRUE(answer.err);
        EXPECT_NE(answer.err.Text().find("lots"), std::string::npos) << answer.err.Text();
        EXPECT_EQ(got.error().Text(), c.want + " (0 = no ceiling)" + c.want_tail + answer.err.Text());
      } else {
        EXPECT_EQ(got.error().Text(), c.want);
      }
    }
    // These checks are keyed on case names, so renaming a case silently drops them.
    if (std::string(c.name).find("without counting") != std::string::npos) {
      EXPECT_EQ(m.task_reads.load(), 0);
    }
    if (std::string(c.name).find("of 0") != std::string::npos) {
      EXPECT_EQ(host.Count("list"), 0);
    }
    // Every case leaves the lock file behind, refused cases included.
    EXPECT_TRUE(fs::exists(StartLock()));
  }
}

// The first admission in a fresh home creates the harness root with mode 0700 and start.lock with
// mode 0600.
TEST_F(Admit, TheFirstAdmissionMakesTheHarnessRoot) {
  Measures m;
  auto installed = Install(m);
  TempDir fresh;
  account::ResolvedUser user = user_;
  user.Home = fresh.path();
  auto got = Hosts::Of(user, fresh.path()).CheckHarnessStart();
  ASSERT_TRUE(got) << got.error().Text();
  const std::string root = fresh.path() + "/.vormel/harness";
  struct stat st{};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root + "/start.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file where the root belongs is refused, and nothing is locked.
  TempDir blocked;
  fs::create_directories(blocked.path() + "/.vormel");
  testsupport::WriteText(blocked.path() + "/.vormel/harness", "not a folder");
  user.Home = blocked.path();
  auto refused = Hosts::Of(user, blocked.path()).CheckHarnessStart();
  ASSERT_FALSE(refused);
  // A file standing where the root belongs fails admission with an error other than the limit
  // error.
  EXPECT_FALSE(errors::Is(refused.error(), ErrHarnessLimit)) << refused.error().Text();
}

// A next host that takes the connection but never answers list makes the count unknown, so
// admission refuses instead of guessing.
TEST_F(Admit, ANextHostThatDoesNotAnswerListRefusesUncounted) {
  Measures m;
  auto installed = Install(m);
  FakeHost host(Sock("host.sock"), Lists(0));
  FakeHost next(Sock("host.next.sock"), nullptr, FakeHost::Mode::kSilent);
  auto got = hosts_.CheckHarnessStart();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrHarnessLimit));
  // The message names the silent host's socket path, followed by the cause.
  const std::string want =
      "harness limit: running harnesses uncounted, refusing (fail closed): tenant/harness: next "
      "host " +
      Sock("host.next.sock") + " did not answer list: ";
  EXPECT_EQ(got.error().Text().substr(0, want.size()), want) << got.error().Text();
}

// With a ceiling of 1, a "running" record with no host behind it is settled to interrupted and not
// counted. A host listing one running harness then fills the slot.
TEST_F(Admit, GoneHostsAreCountedFromSettledRecords) {
  Limit(std::to_string(kUID) + " 1\n");
  Measures m;
  auto installed = Install(m);
  std::string dir = Put({.id = Hex(1, 1), .name = "a", .started_at = 10});
  EXPECT_TRUE(hosts_.CheckHarnessStart());  // the record was settled and counts no more
  EXPECT_EQ(Load(dir).state, "interrupted");
  // A record the host owns counts.
  FakeHost host(Sock("host.sock"), Lists(1));
  auto got = hosts_.CheckHarnessStart();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrHarnessLimit));
}

// A host that starts what it is asked to: the record folder and its
// scrollback are made, and the harness is listed as running afterwards.
class Starter {
 public:
  // The Admit pointer is unused. delay holds each start open, which the race test needs.
  Starter(Admit* t, std::string project_dir, std::chrono::milliseconds delay = {})
      : dir_(std::move(project_dir)), delay_(delay) {
    (void)t;
  }
  FakeHost::Script Script() {
    // The script captures this, so a Starter must outlive the FakeHost serving it. Tests declare
    // the Starter first, so it is destroyed after the host.
    return [this](const harness_host::Request& r) {
      harness_host::Reply rep = FakeHost::Version("v")(r);
      // The delay sleeps under mu_, so a list arriving during a delayed start waits until that
      // start has been recorded.
      std::lock_guard<std::mutex> l(mu_);
      if (r.op == "list") {
        for (const auto& e : started_) rep.harnesses.push_back(e);
      } else if (r.op == "start") {
        std::this_thread::sleep_for(delay_);
        // The request's id is reused when given, as in the sweep's restarts. Otherwise a new id is
        // made from the count of starts so far.
        pty::HarnessRecord rec{.id = r.id.empty() ? Hex(7, started_.size() + 100) : r.id,
                               .name = r.name,
                               .project = kProject,
                               .argv = r.argv,
                               .cwd = r.cwd,
                               .state = "running",
                               .started_at = 1000,
                               .transport = r.transport};
        // The record folder and scrollback are written as a real host would, so Start's returned
        // record can be read from disk.
        std::string rd = dir_ + "/" + rec.id.substr(0, 16);
        fs::create_directories(rd);
        testsupport::WriteText(rd + "/scrollback", "out");
        (void)pty::saveHarnessRecordFile(rd, rec);
        // Later lists include this harness, so admission counts it.
        started_.push_back({.id = rec.id, .name = rec.name, .state = "running"});
        rep.harness = rec;
      }
      return rep;
    };
  }

 private:
  std::string dir_;
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::vector<harness_host::Entry> started_;
};

// With a ceiling of 1 and a 200 ms start, one thread is admitted and the other is refused by the
// limit, not by name. The host sees only one start, which shows the lock spans the host call.
TEST_F(Admit, TwoStartsRacingForTheLastSlotAdmitOne) {
  Limit(std::to_string(kUID) + " 1\n");
  Measures m;
  auto installed = Install(m);
  Starter starter(this, ProjectDir(), std::chrono::milliseconds(200));
  FakeHost host(Sock("host.sock"), starter.Script());
  std::atomic<int> ok{0}, limited{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&, i] {
      // The names n0 and n1 differ, so any refusal comes from the ceiling.
      auto r = hosts_.Start({.Ref = std::string(kProject) + "/n" + std::to_string(i), .Argv = {"/bin/sh"}});
      if (r) ++ok;
      if (!r && errors::Is(r.error(), ErrHarnessLimit)) ++limited;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(limited.load(), 1);
  EXPECT_EQ(host.Count("start"), 1);
}

// ---- Start and end ----

TEST_F(Admit, StartForms) {
  Measures m;
  auto installed = Install(m);
  Starter starter(this, ProjectDir());
  FakeHost host(Sock("host.sock"), starter.Script());
  const protocol::EndpointRef by{.address = "s:me"};
  // This is the pty form with every terminal field set. Its JSON below carries the canonical cwd
  // and started_by.
  auto pty_rec = hosts_.Start({.Ref = std::string(kProject) + "/shell",
                               .Cwd = home_.path(),
                               .Argv = {"/bin/sh", "-l"},
                               .Size = {.Cols = 100, .Rows = 30},
                               .Env = {.Term = "xterm", .ColorTerm = "truecolor", .Lang = "C.UTF-8"},
                               .StartedBy = by});
  ASSERT_TRUE(pty_rec) << pty_rec.error().Text();
  EXPECT_NE(pty_rec->Info.last_output_at, 0);
  EXPECT_EQ(pty_rec->Info.state, "running");
  // Dir is the project folder plus the first 16 characters of the returned ID.
  EXPECT_EQ(pty_rec->Dir, ProjectDir() + "/" + pty_rec->ID.substr(0, 16));
  // The acp form sets Argv to "/ignored". The JSON check shows it is never sent.
  auto acp_rec = hosts_.Start({.Ref = std::string(kProject) + "/agent",
                               .Argv = {"/ignored"},
                               .Transport = "acp",
                               .Agent = "claude-code",
                               .AgentArgv = {"/usr/bin/agent", "--acp"},
                               .MCPCommand = "/usr/bin/mcp",
                               .ContextTokens = 5000});
  ASSERT_TRUE(acp_rec) << acp_rec.error().Text();
  EXPECT_NE(acp_rec->Info.last_output_at, 0);
  std::vector<std::string> starts;
  // Raw lines keep field order, so each start can be compared as exact text.
  for (const auto& raw : host.SeenRaw()) {
    if (raw.find("\"op\":\"start\"") != std::string::npos) starts.push_back(raw);
  }
  ASSERT_EQ(starts.size(), 2u);
  // The cwd is compared canonically because ResolveSpawnCwd resolves links in the home path.
  EXPECT_EQ(starts[0], "{\"op\":\"start\",\"name\":\"shell\",\"argv\":[\"/bin/sh\",\"-l\"],\"cwd\":\"" +
                           fs::canonical(home_.path()).string() +
                           "\",\"cols\":100,\"rows\":30,\"term\":\"xterm\",\"color_term\":\"truecolor\",\"lang\":\"C."
                           "UTF-8\",\"started_by\":" +
                           *json::Marshal(by) + "}\n");
  // The acp request has no argv, cwd, size or started_by, because none of these were set for it.
  EXPECT_EQ(starts[1],
            "{\"op\":\"start\",\"name\":\"agent\",\"transport\":\"acp\",\"agent\":\"claude-code\",\"agent_argv\":[\"/"
            "usr/bin/agent\",\"--acp\"],\"mcp_command\":\"/usr/bin/mcp\",\"context_tokens\":5000}\n");
  // A second start of a running name is refused before any start request.
  auto again = hosts_.Start({.Ref = std::string(kProject) + "/shell", .Argv = {"/bin/sh"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "harness exists: " + std::string(kProject) + "/shell");
  EXPECT_EQ(host.Count("start"), 2);
}

// Each bad start must fail with ErrInvalidHarnessRequest before the lock file exists and before
// any socket is dialled.
TEST_F(Admit, BadStartsAreRefusedBeforeTheLockAndAnyHost) {
  Measures m;
  auto installed = Install(m);
  std::atomic<int> dials{0};
  // Every dial is counted and failed, so any path that reached a host would show up in dials.
  osys::Override<decltype(osys::DialUnix)> dial(osys::DialUnix,
                                                [&](std::string_view, const context::Context&) -> errors::Result<int> {
                                                  ++dials;
                                                  return errors::Fail(errors::New("no dial"));
                                                });
  const std::string file = home_.Join("a-file");
  testsupport::WriteText(file, "x");
  const std::string ref = std::string(kProject) + "/n";
  const std::string bad = "protocol: invalid harness request: ";
  struct Case {
    const char* name;
    spawn::HarnessStart start;
    std::string want;  // the start of the text
  };
  // Cases cover no argv, an empty argv[0], a missing or non-folder cwd, an acp agent named without
  // a path, a ref with no slash, and a project that climbs out.
  const std::vector<Case> cases = {
      {"no program", {.Ref = ref}, bad + "harness.start needs a program to run"},
      {"empty program", {.Ref = ref, .Argv = {""}}, bad + "harness.start needs a program to run"},
      {"missing cwd", {.Ref = ref, .Cwd = home_.Join("gone"), .Argv = {"/bin/sh"}}, bad + "cwd "},
      {"file cwd", {.Ref = ref, .Cwd = file, .Argv = {"/bin/sh"}}, bad + "cwd "},
      {"bare agent",
       {.Ref = ref, .Transport = "acp", .AgentArgv = {"claude-code-acp"}},
       bad + "tenant/pty: an ACP agent needs an absolute program path"},
      {"bad reference", {.Ref = "no-slash", .Argv = {"/bin/sh"}}, bad},
      {"bad project", {.Ref = "../x/n", .Argv = {"/bin/sh"}}, bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = hosts_.Start(c.start);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), protocol::ErrInvalidHarnessRequest)) << got.error().Text();
    EXPECT_EQ(got.error().Text().substr(0, c.want.size()), c.want) << got.error().Text();
  }
  // A malformed ref fails End, and "../x" fails EndProject's validation. Neither dials a socket.
  auto end = hosts_.End("no-slash", std::nullopt);
  EXPECT_FALSE(end);
  EXPECT_FALSE(hosts_.EndProject("../x"));
  EXPECT_EQ(dials.load(), 0);
  // No lock file means every refusal came before CheckHarnessStart.
  EXPECT_FALSE(fs::exists(StartLock()));
}

// The old host answers start with the closing code. Once it is stopped, the retry reaches a new
// host on the same socket.
TEST_F(Admit, AStartThatMeetsAClosingHostGoesToANewOne) {
  Measures m;
  auto installed = Install(m);
  const std::string sock = Sock("host.sock");
  auto old = std::make_unique<FakeHost>(sock, [](const harness_host::Request& r) {
    harness_host::Reply rep = FakeHost::Version("v")(r);
    // The "closing" code is what startOnHost retries on.
    if (r.op == "start") rep = {.ok = false, .error = "closing", .code = "closing"};
    return rep;
  });
  Starter starter(this, ProjectDir());
  std::unique_ptr<FakeHost> fresh;
  osys::Override<decltype(startSystemHost)> starts(
      startSystemHost, [&](const account::ResolvedUser&, std::string_view, std::string_view) -> errors::Result<pid_t> {
        fresh = std::make_unique<FakeHost>(sock, starter.Script());
        return pid_t(4321);
      });
  std::thread closer([&] {
    while (old->Count("start") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    old->Stop();
  });
  auto got = hosts_.Start({.Ref = std::string(kProject) + "/n", .Argv = {"/bin/sh"}});
  closer.join();
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Count("start"), 1);
}

// host.sock ends shell and agent but answers not_running for "later". End must then move on to
// host.next.sock.
TEST_F(Admit, EndsGoToTheHostThatHoldsTheHarness) {
  const protocol::EndpointRef by{.address = "s:ender"};
  Put({.id = Hex(1, 1), .name = "shell", .started_at = 10});
  Put({.id = Hex(2, 2), .name = "agent", .started_at = 10, .transport = "acp"});
  Put({.id = Hex(3, 3), .name = "later", .started_at = 10});
  // The not_running code makes endOn return false instead of an error.
  auto not_running = [](const harness_host::Request& r) {
    harness_host::Reply rep = FakeHost::Version("v")(r);
    if (r.op == "end" && r.name == "later") rep = {.ok = false, .error = "no", .code = "not_running"};
    return rep;
  };
  FakeHost host(Sock("host.sock"), not_running);
  FakeHost next(Sock("host.next.sock"), FakeHost::Version("v"));
  EXPECT_OK(hosts_.End(std::string(kProject) + "/shell", by));
  EXPECT_OK(hosts_.End(std::string(kProject) + "/agent", by));
  EXPECT_OK(hosts_.End(std::string(kProject) + "/later", by));
  std::vector<std::string> ends;
  for (const auto& raw : host.SeenRaw()) {
    if (raw.find("\"op\":\"end\"") != std::string::npos) ends.push_back(raw);
  }
  ASSERT_EQ(ends.size(), 3u);
  // The pty end carries only the name, while the acp end also carries ended_by.
  EXPECT_EQ(ends[0], "{\"op\":\"end\",\"name\":\"shell\"}\n");
  EXPECT_EQ(ends[1], "{\"op\":\"end\",\"name\":\"agent\",\"ended_by\":" + *json::Marshal(by) + "}\n");
  // The next host received exactly one end, the one for "later".
  EXPECT_EQ(next.Count("end"), 1);  // the next host held "later"
}

// A running record with no host is reported as not live, and its state is settled to interrupted.
TEST_F(Admit, EndOfAStaleRecordAndOfAProjectNeverStarted) {
  std::string dir = Put({.id = Hex(1, 1), .name = "shell", .started_at = 10});
  auto got = hosts_.End(std::string(kProject) + "/shell", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), spawn::ErrHarnessNotLive)) << got.error().Text();
  EXPECT_EQ(Load(dir).state, "interrupted");
  // A project that was never started ends successfully and leaves no folder behind.
  EXPECT_OK(hosts_.EndProject("2026-12-03-never"));
  EXPECT_FALSE(fs::exists(home_.path() + "/.vormel/harness/" + pty::harnessProjectKey("2026-12-03-never")));
  // A project with a host: one end-all request to it.
  FakeHost host(Sock("host.sock"), FakeHost::Version("v"));
  EXPECT_OK(hosts_.EndProject(kProject));
  // The host sees two lines: the probe's version request, then the single end-all request.
  ASSERT_EQ(host.SeenRaw().size(), 2u);  // the probe's version, then the end
  EXPECT_EQ(host.SeenRaw()[1], "{\"op\":\"end\",\"all\":true}\n");
}

// ---- The record walk ----

TEST_F(Admit, TheRecordWalkReadsOnlyPlainRecordFiles) {
  const std::string good = Put({.id = Hex(1, 1), .name = "good", .started_at = 10});
  const std::string other = home_.Join("elsewhere.json");
  // The copy lives outside the project, to serve as the target of planted links.
  fs::copy_file(good + "/harness.json", other);
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> plant;
  };
  const std::vector<Case> cases = {
      {"a link to a record", [&](const std::string& dir) { fs::create_symlink(other, dir + "/harness.json"); }},
      {"a second name of a record",
       [&](const std::string& dir) { fs::create_hard_link(other, dir + "/harness.json"); }},
      {"a fifo", [&](const std::string& dir) { ::mkfifo((dir + "/harness.json").c_str(), 0600); }},
      {"a folder", [&](const std::string& dir) { fs::create_directories(dir + "/harness.json"); }},
  };
  std::uint64_t n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // The planted record would be valid: its id names its folder.
    const std::string id = Hex(n, n);
    const std::string dir = ProjectDir() + "/" + id.substr(0, 16);
    fs::create_directories(dir);
    pty::HarnessRecord rec = Load(good);
    rec.id = id;
    // The planted record's id matches its folder, so only the file's kind can exclude it.
    testsupport::WriteText(other, *json::Marshal(rec));
    c.plant(dir);
    // Only the record written by Put is found, with its own folder.
    auto recs = readRecords(ProjectDir(), kProject);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].rec.name, "good");
    EXPECT_EQ(recs[0].dir, good);
    // The planted folder is removed, so the next case's walk does not see it.
    fs::remove_all(dir);
  }
}

// What the ceiling counts: the hosts of valid project folders and the plain
// records of folders whose hosts do not answer; nothing an account plants
// in their place.
TEST_F(Admit, TheCeilingCountsOnlyWhatAProjectFolderHolds) {
  // A ceiling of 1 makes any count of 1 or more a refusal, and the message reports the number
  // counted.
  Limit(std::to_string(kUID) + " 1\n");
  Measures m;
  auto installed = Install(m);
  using Hosted = std::vector<std::unique_ptr<FakeHost>>;
  // An ASSERT inside this lambda returns only from the lambda, not from the test.
  auto host = [&](Hosted& h, const std::string& name, FakeHost::Script script,
                  FakeHost::Mode mode = FakeHost::Mode::kScript) {
    h.push_back(std::make_unique<FakeHost>(Sock(name), std::move(script), mode));
    ASSERT_TRUE(h.back()->ok());
  };
  auto silent = [&](Hosted& h, const std::string& name) { host(h, name, nullptr, FakeHost::Mode::kSilent); };
  const std::string elsewhere = home_.Join("elsewhere");
  struct Case {
    const char* name;
    std::function<void(Hosted&)> plant;
    int want;
  };
  const std::vector<Case> cases = {
      {"a live host's harnesses", [&](Hosted& h) { host(h, "host.sock", Lists(2)); }, 2},
      {"a next host adds its own",
       [&](Hosted& h) {
         host(h, "host.sock", Lists(1));
         host(h, "host.next.sock", Lists(1));
       },
       2},
      {"the live aqua record of a host that does not answer",
       [&](Hosted& h) {
         host(h, "host.sock", Lists(1));
         silent(h, "host-aqua.sock");
         Put({.id = Hex(1, 1), .name = "a", .started_at = 10, .aqua = true});
       },
       2},
      {"a record folder that is a link",
       [&](Hosted& h) {
         silent(h, "host.sock");
         Put({.id = Hex(2, 2), .name = "real", .started_at = 10});
         const std::string dir = Put({.id = Hex(3, 3), .name = "planted", .started_at = 10});
         fs::rename(dir, elsewhere);
         fs::create_directory_symlink(elsewhere, dir);
       },
       1},
      {"a project folder that is a link",
       [&](Hosted& h) {
         host(h, "host.sock", Lists(1));
         const std::string dir = ProjectDir();
         fs::rename(dir, elsewhere);
         fs::create_directory_symlink(elsewhere, dir);
       },
       0},
      {"a project file that is a link",
       [&](Hosted& h) {
         host(h, "host.sock", Lists(1));
         const std::string file = ProjectDir() + "/project";
         testsupport::WriteText(elsewhere, kProject);
         fs::remove(file);
         fs::create_symlink(elsewhere, file);
       },
       0},
      {"a project file that is a fifo",
       [&](Hosted& h) {
         host(h, "host.sock", Lists(1));
         const std::string file = ProjectDir() + "/project";
         fs::remove(file);
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       },
       0},
      {"a project file naming another project",
       [&](Hosted& h) {
         host(h, "host.sock", Lists(1));
         testsupport::WriteText(ProjectDir() + "/project", "2026-12-02-other");
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hosted hosts;
    c.plant(hosts);
    auto got = hosts_.CheckHarnessStart();
    if (c.want == 0) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(errors::Is(got.error(), ErrHarnessLimit));
      const std::string want = fmt::format("harness limit reached: ceiling {} running harnesses,", c.want);
      EXPECT_EQ(got.error().Text().substr(0, want.size()), want) << got.error().Text();
    }
    // The lock is released so the next case can take it.
    if (got) got->Release();
    hosts.clear();
    // The harness root and the link target are wiped between cases, so planted links do not
    // persist.
    fs::remove_all(home_.path() + "/.vormel/harness");
    fs::remove_all(elsewhere);
  }
}

// ---- The sweep ----

class Sweep : public Admit {
 protected:
  // A host that restarts what it is asked to and marks it started, unless
  // it is told to fail; lost replies mark the record and then fail.
  enum class Outcome { kStart, kFail, kLose };
  // Every start request is recorded. kFail answers before touching the record. Otherwise the
  // record is loaded by the request's id and saved as running with restart "started", and kLose
  // then reports a failure anyway.
  FakeHost::Script Restarts(Outcome* outcome) {
    return [this, outcome](const harness_host::Request& r) {
      harness_host::Reply rep = FakeHost::Version("v")(r);
      if (r.op != "start") return rep;
      {
        std::lock_guard<std::mutex> l(mu_);
        requests_.push_back(r);
      }
      if (*outcome == Outcome::kFail) return harness_host::Reply{.ok = false, .error = "no room"};
      std::string rd = ProjectDir() + "/" + r.id.substr(0, 16);
      auto rec = pty::loadHarnessRecord(rd);
      if (!rec) return harness_host::Reply{.ok = false, .error = "no record"};
      rec->state = "running";
      if (rec->restart) rec->restart->state = "started";
      (void)pty::saveHarnessRecordFile(rd, *rec);
      if (*outcome == Outcome::kLose) return harness_host::Reply{.ok = false, .error = "reply lost"};
      rep.harness = *rec;
      return rep;
    };
  }
  // This returns "unmarked", the restart state, or state:reason, such as "not:limit".
  std::string Restart(const std::string& dir) {
    auto rec = Load(dir);
    if (!rec.restart) return "unmarked";
    return rec.restart->state + (rec.restart->not_reason.empty() ? "" : ":" + rec.restart->not_reason);
  }
  // The sweep compares an interrupted record's host_pid and ended_at with these host records. For
  // example, pid 200 started at 4500, so a record on it that ended at 4000 is stale.
  void HostRecordFile(const std::string& name, int pid, std::int64_t started_at) {
    harness_host::HostRecord rec{.pid = pid, .version = "v", .started_at = started_at, .handoff_protocol = 2};
    testsupport::WriteText(ProjectDir() + "/" + name, *json::Marshal(rec));
  }
  std::vector<harness_host::Request> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  std::mutex mu_;
  std::vector<harness_host::Request> requests_;
};

// Each interrupted record is marked, and the marks say which ones are restarted and why the others
// are not.
TEST_F(Sweep, MarksAndRestartsEachInterruptedName) {
  Measures m;
  auto installed = Install(m);
  const std::int64_t since = 5000;
  HostRecordFile("host.json", 100, 3000);
  HostRecordFile("host.next.json", 200, 4500);
  const std::string gone_cwd = home_.Join("removed");
  fs::create_directories(gone_cwd);
  const std::string work = fs::canonical(home_.path()).string();
  // Defaults are ended_at 4800 and host_pid 100, which is on host.json, started at 3000 and later
  // than that.
  auto interrupted = [](pty::HarnessRecord r) {
    r.state = "interrupted";
    r.interrupt_reason = "host_shutdown";
    if (r.ended_at == 0) r.ended_at = 4800;
    if (r.host_pid == 0) r.host_pid = 100;
    if (r.argv.empty()) r.argv = {"/bin/sh"};
    return r;
  };
  std::map<std::string, std::string> dirs;
  // Two records share name "a". The newer one, started_at 20, is restarted and the older one is
  // superseded.
  dirs["newest"] = Put(interrupted({.id = Hex(1, 1), .name = "a", .cwd = work, .started_at = 20}));
  dirs["older"] = Put(interrupted({.id = Hex(2, 2), .name = "a", .started_at = 10}));
  // Name "b" still has a running record, so its interrupted record is superseded.
  dirs["beside running"] = Put(interrupted({.id = Hex(3, 3), .name = "b", .started_at = 10}));
  Put({.id = Hex(4, 4), .name = "b", .state = "running", .started_at = 20});
  dirs["acp"] = Put(interrupted({.id = Hex(5, 5), .name = "c", .started_at = 10, .transport = "acp"}));
  // Ended at 2000, before host.json's start at 3000, so it is stale.
  dirs["stale"] = Put(interrupted({.id = Hex(6, 6), .name = "d", .started_at = 10, .ended_at = 2000}));
  // The folder is removed after Put, so the cwd is missing at sweep time.
  dirs["missing cwd"] = Put(interrupted({.id = Hex(7, 7), .name = "e", .cwd = gone_cwd, .started_at = 10}));
  fs::remove(gone_cwd);
  // Ran on the next host and ended before it started: stale against it.
  dirs["stale on next"] =
      Put(interrupted({.id = Hex(8, 8), .name = "f", .started_at = 10, .ended_at = 4000, .host_pid = 200}));
  // Ended after host.json's start and on that host: restarted.
  dirs["recent"] = Put(interrupted({.id = Hex(9, 9), .name = "g", .started_at = 10, .ended_at = 4000}));
  // An exited record is never marked.
  dirs["exited"] = Put({.id = Hex(10, 10), .name = "h", .state = "exited", .started_at = 10, .ended_at = 4000});
  // A restart that started and was interrupted again.
  auto again = interrupted({.id = Hex(11, 11), .name = "i", .started_at = 30});
  // A restart that started and was interrupted again is restarted again.
  again.restart = pty::HarnessRestart{.at = 1, .of = 20, .state = "started"};
  dirs["interrupted again"] = Put(again);
  auto done = interrupted({.id = Hex(12, 12), .name = "j", .started_at = 30});
  // An existing "not" mark is kept, and no request is sent for it.
  done.restart = pty::HarnessRestart{.at = 1, .of = 30, .state = "not", .not_reason = "limit"};
  dirs["marked"] = Put(done);

  Outcome outcome = Outcome::kStart;
  FakeHost host(Sock("host.sock"), Restarts(&outcome));
  log::Capture logs;
  hosts_.Sweep(context::Background(), since);
  const std::map<std::string, std::string> want = {
      {"newest", "started"},
      {"older", "not:superseded"},
      {"beside running", "not:superseded"},
      {"acp", "not:acp"},
      {"stale", "not:stale"},
      {"missing cwd", "not:missing_cwd"},
      {"stale on next", "not:stale"},
      {"recent", "started"},
      {"exited", "unmarked"},
      {"interrupted again", "started"},
      {"marked", "not:limit"},
  };
  for (const auto& [name, state] : want) EXPECT_EQ(Restart(dirs[name]), state) << name;
  auto newest = Load(dirs["newest"]);
  EXPECT_EQ(newest.restart->of, 20);
  EXPECT_NE(newest.restart->at, 0);
  auto requests = Requests();
  // Three requests are expected: newest, recent and interrupted again.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].id, Hex(1, 1));
  // reuse is set together with the old id, so the host restarts the harness in its existing
  // record.
  EXPECT_TRUE(requests[0].reuse);
  EXPECT_EQ(requests[0].cwd, work);
  EXPECT_EQ(requests[0].argv, std::vector<std::string>{"/bin/sh"});
  // A record without a folder starts in the host's default one.
  EXPECT_EQ(requests[1].id, Hex(9, 9));
  EXPECT_EQ(requests[1].cwd, "");
  int restarted = 0;
  for (const auto& l : logs.Lines())
    restarted += l.find("interrupted harness restarted as itself") != std::string::npos;
  // One log line per restart, three in all.
  EXPECT_EQ(restarted, 3);
}

// Each case checks which argv and cwd a restart uses: a resume record bound to the foreground pid
// and start, a report bound at the same instant, or else the record's own argv and cwd.
TEST_F(Sweep, ProgramTiers) {
  Measures m;
  auto installed = Install(m);
  const std::string work = fs::canonical(home_.path()).string();
  const std::string other = home_.Join("other");
  fs::create_directories(other);
  const holder_state::ForegroundProgram fg{.Argv = {"grok"}, .PID = 321, .Start = 654};
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::function<void(const std::string& dir)> prepare;
    std::vector<std::string> want_argv;
    std::string want_cwd;
  };
  // The report is saved at this instant, and the bound case sets ReportBoundAt to the same value.
  const std::int64_t received = 1'700'000'000'000'000'000;
  auto want_report = resume_plan::ResumeArgv({"grok"}, "grok", "sess-1");
  ASSERT_TRUE(want_report);
  const std::vector<Case> cases = {
      {"resume record in force",
       {"/bin/sh"},
       [&](const std::string& dir) {
         EXPECT_OK(holder_state::Save(dir + "/holder.json", {.ForegroundProgram = fg}));
         EXPECT_OK(resume_record::Save(dir, {"/usr/bin/agent", "--continue"}, other, 321, 654, 1));
       },
       {"/usr/bin/agent", "--continue"},
       fs::canonical(other).string()},
      {"resume record of another program",
       {"/bin/sh"},
       [&](const std::string& dir) {
         EXPECT_OK(holder_state::Save(dir + "/holder.json", {.ForegroundProgram = fg}));
         // Start 999 does not match the foreground start of 654, so the record's own argv and cwd
         // are used.
         EXPECT_OK(resume_record::Save(dir, {"/usr/bin/agent"}, other, 321, 999, 1));
       },
       {"/bin/sh"},
       work},
      {"bound report",
       {"grok"},
       [&](const std::string& dir) {
         EXPECT_OK(holder_state::Save(
             dir + "/holder.json",
             {.ForegroundProgram = fg, .ReportBoundAt = received, .ReportBoundPID = 321, .ReportBoundStart = 654}));
         EXPECT_OK(harness_report::Save(dir, "grok", other, "sess-1", "",
                                        std::chrono::system_clock::time_point(std::chrono::nanoseconds(received))));
       },
       *want_report,
       fs::canonical(other).string()},
      {"unbound report",
       {"grok"},
       [&](const std::string& dir) {
         // ReportBoundAt 5 differs from the report's time, so the report is not used.
         EXPECT_OK(holder_state::Save(dir + "/holder.json", {.ForegroundProgram = fg, .ReportBoundAt = 5}));
         EXPECT_OK(harness_report::Save(dir, "grok", other, "sess-1", "",
                                        std::chrono::system_clock::time_point(std::chrono::nanoseconds(received))));
       },
       {"grok"},
       work},
  };
  Outcome outcome = Outcome::kStart;
  FakeHost host(Sock("host.sock"), Restarts(&outcome));
  std::uint64_t n = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(mu_);
      requests_.clear();
    }
    ++n;
    std::string dir = Put({.id = Hex(n, n),
                           .name = c.name,
                           .argv = c.argv,
                           .cwd = work,
                           .state = "interrupted",
                           .started_at = 10,
                           .ended_at = 4000});
    c.prepare(dir);
    // Records from earlier cases are already marked "started", so each sweep requests only the new
    // one.
    hosts_.Sweep(context::Background(), 5000);
    auto requests = Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].argv, c.want_argv);
    EXPECT_EQ(requests[0].cwd, c.want_cwd);
    EXPECT_EQ(Restart(dir), "started");
    auto left = resume_record::Load(dir);
    // The resume record is gone after every case, including the one whose record was not used.
    EXPECT_TRUE(left && !*left) << "the resume record is consumed";
  }
}

// Each case records the mark, the log line, and whether the resume record was consumed.
TEST_F(Sweep, FailuresAndRefusals) {
  Measures m;
  auto installed = Install(m);
  struct Case {
    const char* name;
    Outcome outcome;
    std::string limit_file;
    bool aqua;
    std::string want;
    std::string want_log;
    bool resume_consumed;  // the mark went through "pending"
  };
  const std::vector<Case> cases = {
      {"exchange fails", Outcome::kFail, "", false, "not:start_failed", "restart of an interrupted harness failed",
       true},
      {"reply lost after the host took it", Outcome::kLose, "", false, "started",
       "the restart's reply was lost but the host took the record", true},
      {"admission refuses", Outcome::kStart, std::to_string(kUID) + " 1\n", false, "not:limit", "", false},
      {"no aqua host", Outcome::kStart, "", true, "unmarked", "no aqua host can start now", false},
  };
  const std::string work = fs::canonical(home_.path()).string();
  const holder_state::ForegroundProgram fg{.Argv = {"agent"}, .PID = 321, .Start = 654};
  std::uint64_t n = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(etc_.Join("harness-limit"));
    if (!c.limit_file.empty()) Limit(c.limit_file);
    Outcome outcome = c.outcome;
    // list answers one running harness, so the limit case counts 1. Every other op goes to
    // Restarts.
    FakeHost host(Sock("host.sock"), [&](const harness_host::Request& r) {
      if (r.op == "list") return Lists(1)(r);
      return Restarts(&outcome)(r);
    });
    ++n;
    std::string dir = Put({.id = Hex(n, n),
                           .name = c.name,
                           .argv = {"/bin/sh"},
                           .state = "interrupted",
                           .started_at = 10,
                           .ended_at = 4000,
                           .aqua = c.aqua});
    // A resume record in force: consumed once a restart is asked for, even
    // when that restart then fails; kept when none was asked for.
    EXPECT_OK(holder_state::Save(dir + "/holder.json", {.ForegroundProgram = fg}));
    EXPECT_OK(resume_record::Save(dir, {"/usr/bin/agent", "--continue"}, work, 321, 654, 1));
    log::Capture logs;
    hosts_.Sweep(context::Background(), 5000);
    EXPECT_EQ(Restart(dir), c.want);
    if (!c.want_log.empty()) {
      bool seen = false;
      for (const auto& l : logs.Lines()) seen = seen || l.find(c.want_log) != std::string::npos;
      EXPECT_TRUE(seen) << c.want_log;
    }
    // Each case's run is settled; none is picked up by the next case.
    if (c.want != "unmarked") {
      // A marked record is skipped by later sweeps. The unmarked aqua record is removed below.
      EXPECT_NE(Load(dir).restart, std::nullopt);
    }
    auto resume = resume_record::Load(dir);
    ASSERT_TRUE(resume);
    // The resume record is consumed exactly when a start request was sent.
    EXPECT_EQ(!resume->has_value(), c.resume_consumed);
    if (c.resume_consumed) {
      auto requests = Requests();
      ASSERT_FALSE(requests.empty());
      // The failed start still carried the resume argv.
      EXPECT_EQ(requests.back().argv, (std::vector<std::string>{"/usr/bin/agent", "--continue"}));
    }
    fs::remove_all(dir);
  }
}

TEST_F(Sweep, NothingIsRestartedForRoot) {
  Measures m;
  auto installed = Install(m);
  user_.UID = 0;
  // The Hosts object is rebuilt after UID is set to 0, because Of takes the user at construction.
  Hosts root = Hosts::Of(user_, home_.path());
  std::string dir = Put({.id = Hex(1, 1), .name = "a", .argv = {"/bin/sh"}, .state = "interrupted", .ended_at = 9});
  FakeHost host(Sock("host.sock"), FakeHost::Version("v"));
  root.Sweep(context::Background(), 5000);
  // Root's records are marked not:root, and no start is sent.
  EXPECT_EQ(Restart(dir), "not:root");
  EXPECT_EQ(host.Count("start"), 0);
}

}  // namespace
}  // namespace vormel::tenant::harness
