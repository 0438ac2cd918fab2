// The root service coming back after its harness hosts went down: the root
// parent's start-up sweep runs the real `vormeld harness-sweep` as the
// account, and the interrupted harness runs again in place before any
// client has asked for it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/testsupport/env.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_host/host.h"
#include "daemon/internal/root_serve/sweep.h"
#include "daemon/internal/tenant/harness/hosts.h"
#include "daemon/internal/tenant/pty/harness_host.h"
#include "daemon/internal/tenant/pty/holders_testing.h"

namespace vormel::child_serve {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProject = "2026-12-05-rootsweep";

bool Alive(pid_t pid) { return pid > 1 && ::kill(pid, 0) == 0; }

void StopHost(pid_t pid) {
  if (!Alive(pid)) return;
  (void)::kill(pid, SIGTERM);  // the host ends its harnesses as it goes
  for (int i = 0; i < 500 && Alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (Alive(pid)) (void)::kill(pid, SIGKILL);
}

class RootStartSweep : public tenant::pty::HolderAccountTest {
 protected:
  RootStartSweep() : HolderAccountTest("vmtest-rootsweep") {}
  void SetUp() override {
    HolderAccountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    project_dir_ = FreshProjectDir(kProject);
    ASSERT_FALSE(project_dir_.empty());
  }
  void TearDown() override {
    if (!project_dir_.empty()) {
      for (const char* name : {"host.json", "host.next.json"}) {
        auto rec = harness_host::LoadHostRecordFile(project_dir_, name);
        if (rec && rec->state == "running") StopHost(pid_t(rec->pid));
      }
    }
    HolderAccountTest::TearDown();
  }
  std::string project_dir_;
};

TEST_F(RootStartSweep, AnInterruptedHarnessComesBackWithoutAClient) {
  // The sweep the root parent starts reads this test's policy folder, with
  // no harness-limit file: the built-in ceiling counts the live hosts.
  testsupport::ScopedEnv etc("VORMEL_SYSTEM_ETC", etc_.path().c_str());
  testsupport::TempDir bin;
  ::chmod(bin.path().c_str(), 0755);
  std::string prog = bin.Join("sleeper");
  testsupport::WriteText(prog, "#!/bin/sh\nexec sleep 600\n");
  ::chmod(prog.c_str(), 0755);
  prog = testsupport::ProgramForAccounts(prog);

  // A client started the harness; then the host went down with the service.
  std::string out = RunAsAccount(VORMELD_PATH, [&]() -> std::string {
    auto h = tenant::harness::Hosts::New(acct_.name);
    if (!h) return "new: " + h.error().Text();
    auto started = h->Start({.Ref = std::string(kProject) + "/sleepy", .Argv = {prog}});
    if (!started) return "start: " + started.error().Text();
    auto host = harness_host::LoadHostRecordFile(project_dir_, "host.json");
    if (!host) return "host record: " + host.error().Text();
    (void)::kill(pid_t(host->pid), SIGTERM);
    while (::kill(pid_t(host->pid), 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return "id=" + started->ID + "\ndir=" + started->Dir + "\nstarted_at=" + std::to_string(started->Info.started_at) +
           "\nold_host=" + std::to_string(host->pid) + "\n";
  });
  auto m = tenant::pty::Lines(out);
  ASSERT_FALSE(m["dir"].empty()) << out;
  auto stopped = tenant::pty::loadHarnessRecord(m["dir"]);
  ASSERT_TRUE(stopped) << stopped.error().Text();
  // A root daemon of another test sweeps every account with a harness
  // folder and may restart the run before this test's sweep does; what
  // follows holds either way.
  const bool swept_first = stopped->restart.has_value();
  if (swept_first) {
    GTEST_LOG_(INFO) << "another daemon's restart sweep got there first";
  } else {
    ASSERT_EQ(stopped->state, "interrupted");
    ASSERT_EQ(stopped->interrupt_reason, "host_shutdown");
  }

  // The root parent starts: one sweep per account with a harness folder,
  // with the payload and the start time it runs with.
  const std::int64_t since =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  osys::Override only(root_serve::candidateAccounts,
                      [&] { return std::vector<os_metrics::Account>{{int(acct_.uid), acct_.name, acct_.home}}; });
  log::Capture logs;
  root_serve::SweepTenants(context::Background(), testsupport::ProgramForAccounts(VORMELD_PATH), "inst-rootsweep",
                           since);
  EXPECT_EQ(logs.Text().find("serve: harness restart sweep"), std::string::npos) << logs.Text();

  auto after = tenant::pty::loadHarnessRecord(m["dir"]);
  ASSERT_TRUE(after) << after.error().Text();
  // This sweep starts a host only to restart the run. A run left unrestarted
  // beside a host it did not start means another test's daemon swept the
  // account at the same moment (its host made the run look stale here).
  if (after->restart && after->restart->state == "not") {
    auto host_now = harness_host::LoadHostRecordFile(project_dir_, "host.json");
    if (host_now && std::to_string(host_now->pid) != m["old_host"]) {
      GTEST_SKIP() << "another daemon's sweep raced this one: not restarted (" << after->restart->not_reason
                   << "), host " << std::to_string(host_now->pid) << " started meanwhile";
    }
  }
  EXPECT_EQ(after->id, m["id"]);
  EXPECT_EQ(after->state, "running");
  ASSERT_TRUE(after->restart);
  EXPECT_EQ(after->restart->state, "started");
  EXPECT_EQ(std::to_string(after->restart->of), m["started_at"]);
  if (!swept_first) {
    EXPECT_GE(after->restart->at, since);
  }
  EXPECT_GT(after->started_at, std::stoll(m["started_at"]));
  // A new host runs it, and its program is a live process of the account.
  EXPECT_NE(std::to_string(after->host_pid), m["old_host"]);
  EXPECT_TRUE(Alive(pid_t(after->host_pid)));
  EXPECT_TRUE(Alive(pid_t(after->program_pid)));
  struct stat st{};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(after->program_pid)).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, acct_.uid);
}

}  // namespace
}  // namespace vormel::child_serve
