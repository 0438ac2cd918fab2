// Test support for the machine install and removal: the installer over the
// roots of a root-owned test tree, a throwaway account as the invoker, its
// temporary folder for the stage, and signed test packages of "hello".
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/ext_agent/launchd_testing.h"
#include "daemon/internal/ext_install/installer.h"
#include "daemon/internal/ext_install/installer_testing.h"
#include "daemon/internal/ext_registry/roots_testing.h"

namespace vormel::ext_install::testing {

struct HelloPkg {
  std::string version = "1.0.0";
  std::string agent_label;    // a launch agent with this label, or none
  bool per_account = false;   // the agent's template needs the account's home
  int remove_code = -1;       // a remove hook exiting with this code, or none
  bool install_hook = false;  // an install hook (refused for the machine)
  std::size_t payload = 0;    // the size of an extra payload file, or none
};

inline std::string HelloAgent(const std::string& label, bool per_account) {
  const std::string program = per_account ? "{{home}}/bin/agent" : "/usr/local/libexec/hello-agent";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>Label</key><string>" +
         label + "</string>\n<key>ProgramArguments</key><array><string>" + program +
         "</string></array>\n<key>LimitLoadToSessionType</key><string>Aqua</string>\n</dict>\n</plist>\n";
}

inline extension::testing::PackageOptions Hello(const HelloPkg& p) {
  std::vector<extension::testing::PackageFile> files = {{"bin/s", "#!/bin/sh\necho s\n", 0755}};
  std::string box = R"("files":["bin/s")";
  if (p.payload > 0) {
    std::string body(p.payload, '\0');
    // Incompressible, so the zip is as large as the payload.
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (auto& c : body) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    files.push_back({"data/blob", std::move(body), 0644});
    box += R"(,"data/blob")";
  }
  if (!p.agent_label.empty()) {
    box += R"(,"agent.plist"],"launch_agents":["agent.plist"])";
    files.push_back({"agent.plist", HelloAgent(p.agent_label, p.per_account), 0644});
  } else {
    box += "]";
  }
  std::string hooks;
  if (p.install_hook) {
    hooks += R"("install":{"file":"hooks/install","run":"exec"})";
    files.push_back({"hooks/install", "#!/bin/sh\nexit 0\n", 0755});
  }
  if (p.remove_code >= 0) {
    hooks += std::string(hooks.empty() ? "" : ",") + R"("remove":{"file":"hooks/remove","run":"exec"})";
    files.push_back({"hooks/remove",
                     "#!/bin/sh\necho \"$VORMEL_EXT_HOOK $VORMEL_EXT_OPTIONS\" >> \"$HOME/hook.log\"\nexit " +
                         std::to_string(p.remove_code) + "\n",
                     0755});
  }
  const std::string extra =
      R"("options":[{"name":"color","type":"string"}],)" + (hooks.empty() ? "" : R"("hooks":{)" + hooks + "},");
  extension::testing::PackageOptions o = ext_registry::testing::BoxPackage("hello", box, extra, files);
  o.version = p.version;
  o.manifest = ext_registry::testing::BoxManifest("hello", box, extra, p.version);
  return o;
}

class MachineTest : public InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    inst_.version = kVormeldVersion;
    inst_.reserved = {"extension", "holder", "help"};
    inst_.environment = {"HOME=" + home_, "PATH=/usr/bin:/bin"};
    inst_.vormeld_bin = "/usr/local/vormel/bin/vormeld";
    inst_.machine_agents_dir = base_ + "/LaunchAgents";
    inst_.out = &out_;
    inst_.err = &err_;
    ASSERT_EQ(::mkdir(inst_.machine_agents_dir.c_str(), 0755), 0);
    tmp_ = home_ + "/tmp";
    ASSERT_EQ(Run([&] {
                if (::mkdir((home_ + "/.vormel").c_str(), 0700) != 0) return "mkdir .vormel";
                if (::mkdir(tmp_.c_str(), 0700) != 0) return "mkdir tmp";
                return "ok";
              }),
              "ok");
    machine_ = roots_.Machine();
  }

  InstallRequest Request(std::string scope = "machine") const {
    InstallRequest q;
    q.name = "hello";
    q.account = account_;
    q.scope = std::move(scope);
    return q;
  }

  // The stage written as the account, in its own temporary folder.
  std::string StageAsAccount(const extension::Input& in) {
    const std::string got = Run([&]() -> std::string {
      ::setenv("TMPDIR", tmp_.c_str(), 1);
      auto dir = Stage(in);
      return dir ? *dir : "error: " + dir.error().Text();
    });
    EXPECT_TRUE(got.starts_with(tmp_ + "/vormeld-stage-")) << got;
    return got;
  }

  // The root side on a stage: "ok <version> <folder>" or the error.
  std::string InstallStaged(const Installer& inst, const std::string& stage, InstallRequest q) {
    auto got = inst.InstallMachine(context::Background(), std::move(q), stage);
    if (!got) return got.error().Text();
    return "ok " + got->version + " " + got->dir;
  }
  std::string InstallStaged(const std::string& stage) { return InstallStaged(inst_, stage, Request()); }

  std::vector<std::string> MachineVersions() { return HelloVersions(machine_); }
  std::string MachineCurrent() { return HelloCurrent(machine_); }
  std::string uid() const { return std::to_string(acct_.uid); }

  extension::Registry machine_;
  std::string tmp_;
  std::ostringstream out_, err_;
};

}  // namespace vormel::ext_install::testing
