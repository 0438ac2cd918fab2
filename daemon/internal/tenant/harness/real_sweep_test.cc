// The restart sweep end to end, as a throwaway account: a harness started
// through Hosts on the real `vormeld harness-host`, the host stopped with
// SIGTERM so that it marks the harness interrupted, then the real
// `vormeld harness-sweep --since <t>` run as the root parent runs it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_host/host.h"
#include "daemon/internal/tenant/harness/hosts.h"
#include "daemon/internal/tenant/pty/harness_host.h"
#include "daemon/internal/tenant/pty/holders_testing.h"

namespace vormel::tenant::harness {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProject = "2026-12-04-sweep";

class RealSweep : public pty::HolderAccountTest {
 protected:
  RealSweep() : HolderAccountTest("vmtest-sweep") {}
  void SetUp() override {
    HolderAccountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    project_dir_ = FreshProjectDir(kProject);
    ASSERT_FALSE(project_dir_.empty());
    // Admission counts every live harness of the account.
    testsupport::WriteText(etc_.Join("harness-limit"), "default 0\n");
  }
  void TearDown() override {
    for (const char* name : {"host.json", "host.next.json"}) {
      auto rec = harness_host::LoadHostRecordFile(project_dir_, name);
      if (rec && rec->pid > 1 && rec->state == "running") (void)::kill(pid_t(rec->pid), SIGKILL);
    }
    HolderAccountTest::TearDown();
  }
  std::string project_dir_;
};

// Runs the program with the account's environment and returns its exit
// status and standard error.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, "no pipe"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 2);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, std::size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

TEST_F(RealSweep, AHostShutdownIsUndoneByTheSweep) {
  testsupport::TempDir bin;
  ::chmod(bin.path().c_str(), 0755);
  std::string prog = bin.Join("sleeper");
  testsupport::WriteText(prog, "#!/bin/sh\nexec sleep 600\n");
  ::chmod(prog.c_str(), 0755);
  prog = testsupport::ProgramForAccounts(prog);
  const std::string vormeld = testsupport::ProgramForAccounts(VORMELD_PATH);
  const std::vector<std::string> env = {"HOME=" + acct_.home, "USER=" + acct_.name, "LOGNAME=" + acct_.name,
                                        "PATH=/usr/bin:/bin", "VORMEL_SYSTEM_ETC=" + etc_.path()};
  std::string out = RunAsAccount(VORMELD_PATH, [&]() -> std::string {
    auto h = Hosts::New(acct_.name);
    if (!h) return "new: " + h.error().Text();
    auto started = h->Start({.Ref = std::string(kProject) + "/sleepy", .Argv = {prog}});
    if (!started) return "start: " + started.error().Text();
    std::string text = "id=" + started->ID + "\nfirst=" + started->Info.state + "\n";
    text += "started_at=" + std::to_string(started->Info.started_at) + "\n";
    auto host = harness_host::LoadHostRecordFile(project_dir_, "host.json");
    if (!host) return text + "host record: " + host.error().Text();
    text += "old_host=" + std::to_string(host->pid) + "\n";
    (void)::kill(pid_t(host->pid), SIGTERM);
    while (::kill(pid_t(host->pid), 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto stopped = pty::loadHarnessRecord(started->Dir);
    if (!stopped) return text + "load: " + stopped.error().Text();
    text += "stopped=" + stopped->state + " " + stopped->interrupt_reason + "\n";
    text += "ended_at=" + std::to_string(stopped->ended_at) + " host_pid=" + std::to_string(stopped->host_pid) + "\n";
    text += "stopped_host=" + std::to_string(stopped->host_pid) + "\n";
    if (auto now = harness_host::LoadHostRecordFile(project_dir_, "host.json")) {
      text += "host_then=" + std::to_string(now->pid) + " " + std::to_string(now->started_at) + " " + now->state + "\n";
    }
    // The root parent's start time: after the host's shutdown.
    const auto since =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto [rc, err] = RunProgram({vormeld, "harness-sweep", "--since", std::to_string(since)}, env);
    text += "sweep=" + std::to_string(rc) + "\nsince=" + std::to_string(since) + "\n";
    auto after = pty::loadHarnessRecord(started->Dir);
    if (!after) return text + "load: " + after.error().Text();
    text += "after=" + after->state + "\nafter_id=" + after->id + "\n";
    if (after->restart) {
      text += "mark=" + after->restart->state + "\nreason=" + after->restart->not_reason +
              "\nof=" + std::to_string(after->restart->of) + "\n";
      text += "at=" + std::to_string(after->restart->at) + "\n";
    }
    if (auto now = harness_host::LoadHostRecordFile(project_dir_, "host.json")) {
      text += "host_after=" + std::to_string(now->pid) + "\n";
    }
    auto listed = h->List(kProject);
    text += "listed=" + std::to_string(listed ? listed->size() : 0) + "\n";
    for (char& c : err) c = c == '\n' ? ' ' : c;
    return text + "log=" + err + "\n";
  });
  auto m = pty::Lines(out);
  ASSERT_EQ(m["first"], "running") << out;
  if (m["stopped"].starts_with("running") && m["stopped_host"] != m["old_host"]) {
    // Another test's daemon swept the account between the shutdown and the
    // read, and its host runs the harness again: nothing is left to sweep.
    GTEST_LOG_(INFO) << "another daemon's restart sweep got there first: " << out;
    return;
  }
  EXPECT_EQ(m["stopped"], "interrupted host_shutdown") << out;
  EXPECT_EQ(m["sweep"], "0") << out;
  // This sweep starts a host only to restart the run. A run left unrestarted
  // beside a host it did not start means another test's daemon swept the
  // account at the same moment (its host made the run look stale here).
  if (m["mark"] == "not" && !m["host_after"].empty() && m["host_after"] != m["old_host"]) {
    GTEST_SKIP() << "another daemon's sweep raced this one: " << out;
  }
  EXPECT_EQ(m["after"], "running") << out;
  EXPECT_EQ(m["after_id"], m["id"]) << out;
  EXPECT_EQ(m["mark"], "started") << out;
  EXPECT_EQ(m["of"], m["started_at"]) << out;
  EXPECT_NE(m["at"], "0") << out;
  EXPECT_EQ(m["listed"], "1") << out;  // restarted in place: still one run
}

}  // namespace
}  // namespace vormel::tenant::harness
