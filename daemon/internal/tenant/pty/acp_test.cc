// ACP agent processes as a throwaway account starts them: stand-in agents
// (sh and env) on real pipes, the record folder they leave, agent.log.
#include "daemon/internal/tenant/pty/acp.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/pty/holders_testing.h"

namespace vormel::tenant::pty {
namespace {

namespace fs = std::filesystem;
using testsupport::ListDir;

constexpr std::string_view kProject = "2026-12-10-demo";

// Reads until end of file, which comes only once every write end is closed, so on an agent's
// Stdout it waits until the agent stops writing.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  return out;
}

class ACPAgents : public HolderAccountTest {
 protected:
  ACPAgents() : HolderAccountTest("vmtest-harness") {}
  void SetUp() override {
    HolderAccountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Removing the harness tree first gives each test's folder listings and existence checks an
    // empty start.
    RemoveTree(acct_.home + "/.vormel/harness");
    HoldStandInHost(kProject);
  }
  // Runs fn as the test account. A failed RequireOwnUID becomes an err= line, and the returned
  // key=value lines become a map, so each check below is a lookup by key.
  std::map<std::string, std::string> AsAccount(const std::function<std::string(const account::ResolvedUser&)>& fn) {
    return Lines(testsupport::RunAs(acct_, [&]() -> std::string {
      auto user = account::RequireOwnUID(acct_.name);
      if (!user) return "err=" + user.error().Text();
      return fn(*user);
    }));
  }
  // Every spec shares kProject and the name "agent", which is why VORMEL_HARNESS is expected as
  // kProject followed by /agent.
  HarnessSpec Spec(std::vector<std::string> argv) {
    return HarnessSpec{.Project = std::string(kProject), .Name = "agent", .Argv = std::move(argv), .Agent = "stub"};
  }
};

TEST_F(ACPAgents, StartLeavesTheRecordFolderAndGivesExactlyTheEnvironment) {
  auto m = AsAccount([&](const account::ResolvedUser& user) {
    std::string out;
    auto p = StartACPHarness(user, user.Home, {"A=1", "PATH=/usr/bin:/bin"}, Spec({"/usr/bin/env"}));
    if (!p) return "err=" + p.error().Text();
    ::close(p->Stdin);
    // Setting Stdin to -1 after closing it keeps the destructor from closing the same number
    // again.
    p->Stdin = -1;
    // env prints its whole environment and exits, so this returns once the complete list has been
    // read.
    std::string env = ReadToEnd(p->Stdout);
    out += fmt::format("exit={}\n", p->Wait());
    p->JoinLog();
    std::string flat = env;
    std::replace(flat.begin(), flat.end(), '\n', ';');
    out += "env=" + flat + "\n";
    out += "id=" + p->ID + "\n";
    out += "listing=" + Join(ListDir(p->Folder)) + "\n";
    auto rec = loadHarnessRecord(p->Folder);
    out += "state=" + (rec ? rec->state : rec.error().Text()) + "\n";
    out += "transport=" + (rec ? rec->transport : "") + "\n";
    out += fmt::format("disk_pid={}\n", rec ? rec->program_pid : -1);
    // program_pid on disk stays 0 while the returned record holds the real pid, because spawnACP
    // sets it only in memory.
    out += fmt::format("mem_pid_set={}\n", p->Record.program_pid > 0);
    auto meta = session_metadata::Load(p->Folder + "/meta.json");
    out += "meta_status=" + (meta ? meta->Status : "") + "\n";
    // The exit time passed is whole seconds, so meta_after must show exactly that count next to
    // the exited status.
    if (auto st = MarkACPExited(p->Folder, std::chrono::system_clock::time_point(std::chrono::seconds(1765400000)));
        !st) {
      out += "mark=" + st.error().Text() + "\n";
    }
    auto exited = session_metadata::Load(p->Folder + "/meta.json");
    out += "meta_after=" + (exited ? exited->Status : "") + fmt::format(" {}\n", exited ? exited->ExitAt : 0);
    return out;
  });
  ASSERT_FALSE(m.contains("err")) << m["err"];
  ASSERT_FALSE(m.contains("raw")) << m["raw"];
  EXPECT_EQ(m["exit"], "0");
  // The caller's env comes first and unchanged, followed by the two variables spawnACP appends, in
  // that order.
  EXPECT_EQ(m["env"], "A=1;PATH=/usr/bin:/bin;VORMEL_SID=" + m["id"] + ";VORMEL_HARNESS=2026-12-10-demo/agent;");
  // agent.log appears although env writes nothing to standard error, because the copier opens it
  // at once. No sock entry is left for an ACP harness.
  EXPECT_EQ(m["listing"], "agent.log,harness.json,meta.json,meta.lock,scrollback");
  EXPECT_EQ(m["state"], "starting");
  EXPECT_EQ(m["transport"], "acp");
  EXPECT_EQ(m["disk_pid"], "0");
  EXPECT_EQ(m["mem_pid_set"], "true");
  EXPECT_EQ(m["meta_status"], "live");
  EXPECT_FALSE(m.contains("mark")) << m["mark"];
  EXPECT_EQ(m["meta_after"], "exited 1765400000");
}

TEST_F(ACPAgents, RefusesBeforeAnyFolderExists) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
  };
  RemoveTree(acct_.home + "/.vormel/harness");  // the stand-in host's project too
  // Each argv fails the absolute-path check: a bare name, no argv at all, and a relative path.
  for (const Case& c : std::vector<Case>{{"bare name", {"claude-code-acp"}}, {"empty", {}}, {"relative", {"./a"}}}) {
    SCOPED_TRACE(c.name);
    auto m = AsAccount([&](const account::ResolvedUser& user) {
      auto p = StartACPHarness(user, user.Home, {}, Spec(c.argv));
      return p ? std::string("started=1\n") : "refused=" + p.error().Text();
    });
    EXPECT_EQ(m["refused"], "tenant/pty: an ACP agent needs an absolute program path");
    // With the whole harness tree gone beforehand, its absence shows the refusal came before any
    // folder was made.
    EXPECT_FALSE(fs::exists(acct_.home + "/.vormel/harness"));
  }
}

TEST_F(ACPAgents, StandardErrorIsCutAtOneMiBPerRunAndNeverBlocks) {
  auto m = AsAccount([&](const account::ResolvedUser& user) {
    std::string out;
    // 3 MiB to standard error, then a word on standard output: the word
    // comes only when nothing blocked the agent on the full pipe.
    std::vector<std::string> argv = {"/bin/sh", "-c", "head -c 3145728 /dev/zero | tr '\\0' e >&2; echo through"};
    auto p = StartACPHarness(user, user.Home, {"PATH=/usr/bin:/bin"}, Spec(argv));
    if (!p) return "err=" + p.error().Text();
    out += "stdout=" + ReadToEnd(p->Stdout);
    out += fmt::format("exit={}\n", p->Wait());
    p->JoinLog();
    // After Wait and JoinLog, agent.log holds exactly the first kAgentLogMax bytes of the 3 MiB
    // written.
    out += fmt::format("log1={}\n", fs::file_size(p->Folder + "/agent.log"));
    HarnessRecord sent = p->Record;
    std::string folder = p->Folder;

    // The host that takes the harness over starts the agent again.
    auto again = RestartACPHarness(user, folder, {"PATH=/usr/bin:/bin"}, sent);
    if (!again) return out + "err=" + again.error().Text();
    out += "stdout2=" + ReadToEnd(again->Stdout);
    out += fmt::format("exit2={}\n", again->Wait());
    again->JoinLog();
    // agent.log is opened for appending, so the second run's capped bytes follow the first and the
    // size doubles.
    out += fmt::format("log2={}\n", fs::file_size(folder + "/agent.log"));

    // Changing only the name is enough for the record check to refuse the restart.
    HarnessRecord renamed = sent;
    renamed.name = "other";
    auto mismatch = RestartACPHarness(user, folder, {}, renamed);
    out += "mismatch=" + (mismatch ? std::string("started") : mismatch.error().Text()) + "\n";
    out += "folder=" + folder + "\n";
    return out;
  });
  ASSERT_FALSE(m.contains("err")) << m["err"];
  EXPECT_EQ(m["stdout"], "through");
  EXPECT_EQ(m["exit"], "0");
  EXPECT_EQ(m["log1"], std::to_string(kAgentLogMax));
  EXPECT_EQ(m["stdout2"], "through");
  EXPECT_EQ(m["exit2"], "0");
  EXPECT_EQ(m["log2"], std::to_string(2 * kAgentLogMax));
  EXPECT_EQ(m["mismatch"], "tenant/pty: a handed-off harness does not match its record: " + m["folder"] +
                               " holds 2026-12-10-demo/agent (acp), the handoff named 2026-12-10-demo/other");
}

}  // namespace
}  // namespace vormel::tenant::pty
