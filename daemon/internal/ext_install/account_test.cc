// Account installs and updates as a real throwaway account: signed
// packages, real hooks run by the runner, the registry on disk, and launchd
// in memory for the launch agents.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/ext_agent/launchd_testing.h"
#include "daemon/internal/ext_install/installer.h"
#include "daemon/internal/ext_install/installer_testing.h"
#include "daemon/internal/ext_registry/roots_testing.h"

namespace vormel::ext_install {
namespace {

using ext_registry::testing::BoxManifest;
using ext_registry::testing::BoxPackage;
using extension::testing::PackageFile;
using extension::testing::PackageOptions;

// The hook of every test package: it notes its name, folder and options in
// ~/hook.log and exits with the code given.
std::string HookScript(int code) {
  // The log line holds the hook name from VORMEL_EXT_HOOK, the working folder and
  // VORMEL_EXT_OPTIONS. The tests expect lines such as "install <FilesDir(v)> {"color":"blue"}",
  // so the hook runs in the version's files folder and gets the options as JSON. The `>>` appends
  // one line per run. The two echoes are the stdout and stderr text that Install's captured
  // streams are compared against.
  return "#!/bin/sh\necho \"$VORMEL_EXT_HOOK $(pwd) $VORMEL_EXT_OPTIONS\" >> \"$HOME/hook.log\"\necho hook says hi\n"
         "echo hook complains >&2\nexit " +
         std::to_string(code) + "\n";
}

// A launchd property list whose {{home}} and {{uid}} placeholders must be filled in when it is
// placed. TheAgentIsPlacedAndLoaded looks for the account's home and uid in the placed copy, and
// AMachineRenderNeedingAccountValuesIsRefused relies on these per-account values.
std::string AgentTemplate(const std::string& label) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n<key>Label</key><string>" +
         label +
         "</string>\n<key>ProgramArguments</key><array><string>{{home}}/bin/agent</string>"
         "<string>{{uid}}</string></array>\n<key>LimitLoadToSessionType</key><string>Aqua</string>\n</dict>\n"
         "</plist>\n";
}

// The test packages are built with designated initializers, so callers must name fields in this
// declaration order. The defaults give version 1.0.0 with only an install hook that exits 0, and
// no launch agent.
struct Pkg {
  std::string version = "1.0.0";
  // Matched by substring, so "install,update" gives both hooks and "" gives none.
  std::string hooks = "install";  // "install", "install,update", "" for none
  int install_code = 0, update_code = 0;
  std::string agent_label;  // a launch agent with this label, or none
  std::string agent_body;   // the template; empty: AgentTemplate(agent_label)
};

// Builds the file list and the manifest's JSON pieces side by side, so that every hook or agent
// named in the manifest also ships as a file. The single "color" string option is what Request's
// --color=blue sets.
PackageOptions HelloPackage(const Pkg& p) {
  std::vector<PackageFile> files = {{"bin/s", "#!/bin/sh\necho s\n", 0755}};
  std::string hooks;
  if (p.hooks.find("install") != std::string::npos) {
    hooks += R"("install":{"file":"hooks/install","run":"exec"})";
    files.push_back({"hooks/install", HookScript(p.install_code), 0755});
  }
  if (p.hooks.find("update") != std::string::npos) {
    // The comma goes in only when an install hook came first, giving
    // "install":{...},"update":{...}.
    hooks += std::string(hooks.empty() ? "" : ",") + R"("update":{"file":"hooks/update","run":"exec"})";
    files.push_back({"hooks/update", HookScript(p.update_code), 0755});
  }
  // Left open and closed below. Without an agent it ends as "files":["bin/s"]. With one it ends as
  // "files":["bin/s","agent.plist"],"launch_agents":["agent.plist"].
  std::string box = R"("files":["bin/s")";
  if (!p.agent_label.empty()) {
    box += R"(,"agent.plist"],"launch_agents":["agent.plist"])";
    // An explicit agent_body replaces the template.
    // AFailingUpdateHookLeavesTheOldVersionAndItsAgent edits the body after this call instead.
    files.push_back({"agent.plist", p.agent_body.empty() ? AgentTemplate(p.agent_label) : p.agent_body, 0644});
  } else {
    box += "]";
  }
  // Each piece ends in a comma for splicing into the manifest. The "hooks" object is left out
  // entirely when no hook was asked for.
  const std::string extra =
      R"("options":[{"name":"color","type":"string"}],)" + (hooks.empty() ? "" : R"("hooks":{)" + hooks + "},");
  // BoxPackage gets no version, so both the options' version and the manifest are set again from
  // p.version.
  PackageOptions o = BoxPackage("hello", box, extra, files);
  o.version = p.version;
  o.manifest = BoxManifest("hello", box, extra, p.version);
  return o;
}

// Runs installs as the test account against a registry in its home, and inspects the result
// through reg_ and the hook log.
class AccountInstallTest : public testing::InstallerTest {
 protected:
  void SetUp() override {
    InstallerTest::SetUp();
    // The base SetUp may skip the test or fail it. Going on would configure an installer the test
    // will never use.
    if (IsSkipped() || HasFatalFailure()) return;
    inst_.version = testing::kVormeldVersion;
    inst_.reserved = {"extension", "holder", "harness-host", "harness-sweep", "child", "help"};
    inst_.environment = {"HOME=" + home_, "PATH=/usr/bin:/bin"};
    inst_.vormeld_bin = "/usr/local/vormel/bin/vormeld";
    // The same registry the account install writes into. The helpers below read it directly to
    // check what an install left behind.
    reg_ = roots_.AccountRegistry(home_, acct_.uid);
    // ~/.vormel must exist, mode 0700, before any install. mkdir fails if it is already there,
    // which fails SetUp.
    ASSERT_EQ(Run([&] { return ::mkdir((home_ + "/.vormel").c_str(), 0700) == 0 ? "ok" : "mkdir failed"; }), "ok");
  }

  // The options arrive at the hook as {"color":"blue"} and are stored in the receipt as a string
  // value.
  InstallRequest Request() const {
    InstallRequest q;
    q.name = "hello";
    q.account = account_;
    q.scope = "account";
    q.options = {"--color=blue"};
    return q;
  }

  // Prepares and installs as the account with the installer given; "ok" or
  // the error's text, then what the run wrote to its two streams.
  std::string Install(const Installer& inst, const extension::Input& in, std::string* streams = nullptr) {
    // Fresh streams for each call, so a test sees only this install's hook output.
    std::ostringstream out, err;
    // A copy, so out/err and any runner or clock overrides in `inst` stay local to this call and
    // inst_ is left as it was.
    Installer i = inst;
    i.out = &out;
    i.err = &err;
    auto p = i.PrepareInput(context::Background(), Request(), in);
    // The "prepare: " prefix tells a refusal during preparation apart from one during the install.
    if (!p) return "prepare: " + p.error().Text();
    auto got = i.InstallAccount(context::Background(), Request(), *p);
    // Filled before the error check, so a failing hook's output is still reported.
    if (streams != nullptr) *streams = "out:" + out.str() + "err:" + err.str();
    if (!got) return got.error().Text();
    // "ok" only when the installed version matches the input's. Anything else names the version
    // actually installed.
    return got->version == in.entry.version ? "ok" : "installed " + got->version;
  }
  // Uses inst_ unchanged and throws the streams away.
  std::string InstallAsAccount(const extension::Input& in) {
    return Run([&] { return Install(inst_, in); });
  }

  std::vector<std::string> Versions() { return testing::HelloVersions(reg_); }
  std::string Current() { return testing::HelloCurrent(reg_); }
  // Reads and then deletes the log, so each call returns only the hook runs since the last call.
  // Tests call it on its own just to clear the log.
  std::string HookLog() {
    const std::string p = home_ + "/hook.log";
    std::string t = testsupport::ReadText(p);
    ::unlink(p.c_str());
    // A missing log, meaning no hook ran since the last read, comes back as "".
    return t == "<unreadable>" ? "" : t;
  }
  // <registry root>/hello/<version>/files, the folder the hook log shows hooks running in.
  std::string FilesDir(const std::string& v) { return reg_.root + "/hello/" + v + "/files"; }

  extension::Registry reg_;
};

// Each install or update runs the matching hook, and afterwards at most the previous and the new
// version are kept.
TEST_F(AccountInstallTest, InstallThenUpdatesRunTheirHookAndKeepTwoVersions) {
  const extension::Input v100 = Make(HelloPackage({.version = "1.0.0", .hooks = "install,update"}));
  const extension::Input v110 = Make(HelloPackage({.version = "1.1.0", .hooks = "install,update"}));
  const extension::Input v120 = Make(HelloPackage({.version = "1.2.0", .hooks = "install,update"}));

  std::string streams;
  // The install result and both streams are joined with "|", so one comparison shows the hook's
  // stdout reaching out and its stderr reaching err.
  ASSERT_EQ(Run([&] { return Install(inst_, v100, &streams) + "|" + streams; }),
            "ok|out:hook says hi\nerr:hook complains\n");
  EXPECT_EQ(Versions(), std::vector<std::string>{"1.0.0"});
  EXPECT_EQ(Current(), "1.0.0");
  // No version was installed before, so this run is an install and uses the install hook.
  EXPECT_EQ(HookLog(), "install " + FilesDir("1.0.0") + " {\"color\":\"blue\"}\n");
  auto got = reg_.Get("hello");
  ASSERT_OK(got);
  EXPECT_EQ(got->receipt.scope, "account");
  EXPECT_EQ(got->receipt.options, (std::map<std::string, json::Value>{{"color", json::Value::Str("blue")}}));
  // The receipt time is stored with a zero zone offset.
  EXPECT_EQ(got->receipt.installed_at.offset, 0);

  ASSERT_EQ(InstallAsAccount(v110), "ok");
  // 1.0.0 is present, so 1.1.0 counts as an update and runs the update hook in 1.1.0's files
  // folder.
  EXPECT_EQ(HookLog(), "update " + FilesDir("1.1.0") + " {\"color\":\"blue\"}\n");
  EXPECT_EQ(Versions(), (std::vector<std::string>{"1.0.0", "1.1.0"}));

  // A version left over from before goes with the update that no longer
  // keeps it.
  const extension::Verified old = Package(HelloPackage({.version = "0.9.0", .hooks = ""}));
  // Placed straight into the registry as the account, with a fixed receipt time. No installer
  // runs, so no hook runs.
  ASSERT_EQ(Run([&]() -> std::string {
              auto p = reg_.Place(old, old.Receipt("account", "", gotime::Time{1767225600, 0, 0}));
              return p ? "ok" : p.error().Text();
            }),
            "ok");
  // Three versions are on disk now, and 1.1.0 is still current.
  EXPECT_EQ(Versions(), (std::vector<std::string>{"0.9.0", "1.0.0", "1.1.0"}));
  ASSERT_EQ(InstallAsAccount(v120), "ok");
  EXPECT_EQ(HookLog(), "update " + FilesDir("1.2.0") + " {\"color\":\"blue\"}\n");
  // Updating to 1.2.0 keeps only the previous current (1.1.0) and the new version. Both 0.9.0 and
  // 1.0.0 are pruned.
  EXPECT_EQ(Versions(), (std::vector<std::string>{"1.1.0", "1.2.0"}));
  EXPECT_EQ(Current(), "1.2.0");
}

// Both packages have only an install hook, so the update to 1.1.0 falls back to it and logs
// "install".
TEST_F(AccountInstallTest, AnUpdateWithoutAnUpdateHookRunsTheInstallHook) {
  ASSERT_EQ(InstallAsAccount(Make(HelloPackage({.version = "1.0.0"}))), "ok");
  EXPECT_EQ(HookLog(), "install " + FilesDir("1.0.0") + " {\"color\":\"blue\"}\n");
  ASSERT_EQ(InstallAsAccount(Make(HelloPackage({.version = "1.1.0"}))), "ok");
  EXPECT_EQ(HookLog(), "install " + FilesDir("1.1.0") + " {\"color\":\"blue\"}\n");
}

TEST_F(AccountInstallTest, AFailingHookLeavesThePreviousVersionCurrent) {
  // A first install: nothing of the version stays, the extension's folder does.
  EXPECT_EQ(InstallAsAccount(Make(HelloPackage({.version = "1.0.0", .install_code = 3}))),
            "hook failed: hello install hook exited 3; the previous version stays current");
  // A failed first install leaves no version and no current. Only the empty hello folder stays.
  EXPECT_TRUE(Versions().empty());
  EXPECT_EQ(Current(), "");
  EXPECT_EQ(testsupport::ListDir(reg_.root + "/hello"), std::vector<std::string>{});

  // An update whose hook fails.
  ASSERT_EQ(InstallAsAccount(Make(HelloPackage({.version = "1.0.0", .hooks = "install,update"}))), "ok");
  // 1.0.0 is current, so the update hook runs. Its exit code 9 is reported, and nothing of 1.1.0
  // is kept.
  EXPECT_EQ(InstallAsAccount(Make(HelloPackage({.version = "1.1.0", .hooks = "install,update", .update_code = 9}))),
            "hook failed: hello update hook exited 9; the previous version stays current");
  EXPECT_EQ(Versions(), std::vector<std::string>{"1.0.0"});
  EXPECT_EQ(Current(), "1.0.0");

  // Clears the log of the 1.0.0 install and the failed update hook.
  HookLog();
  // A hook that cannot start at all is a run error, and names the hook.
  Installer broken = inst_;
  // The runner is replaced to check the spec the installer builds: the hook name, the command
  // relative to the {dir} placeholder, a 120-second limit and host API access. 2.0.0 ships no
  // update hook, so the update over 1.0.0 asks for "install".
  broken.runner = [](const context::Context&, const ext_run::Spec& s) {
    EXPECT_EQ(s.hook, "install");
    EXPECT_EQ(s.run, std::vector<std::string>{"{dir}/hooks/install"});
    EXPECT_EQ(s.timeout, std::chrono::seconds(120));
    EXPECT_TRUE(s.host_api);
    return ext_run::Outcome{1, errors::New("ext_run: start x: gone")};
  };
  const extension::Input v2 = Make(HelloPackage({.version = "2.0.0"}));
  // An outcome that carries an error is reported as the hook plus that error. No exit code is
  // given, and the previous-version note is left out.
  EXPECT_EQ(Run([&] { return Install(broken, v2); }), "hook failed: hello install hook: ext_run: start x: gone");
  EXPECT_EQ(Versions(), std::vector<std::string>{"1.0.0"});
  EXPECT_EQ(Current(), "1.0.0");
}

// Reinstalling the version that is already current counts as an update.
TEST_F(AccountInstallTest, ReinstallingTheCurrentVersionWhoseHookFailsKeepsIt) {
  const extension::Input in = Make(HelloPackage({.version = "1.0.0", .hooks = "install,update"}));
  ASSERT_EQ(InstallAsAccount(in), "ok");
  auto before = reg_.Get("hello");
  ASSERT_OK(before);
  Installer failing = inst_;
  // Exits 4 without starting a real hook. The assertion shows that the update hook is chosen even
  // though the version is the same.
  failing.runner = [](const context::Context&, const ext_run::Spec& s) {
    EXPECT_EQ(s.hook, "update");
    return ext_run::Outcome{4, {}};
  };
  // A clock well after the first install. Comparing installed_at below shows the receipt was not
  // rewritten by the failed run.
  failing.now_fn = [] { return gotime::Time{1900000000, 0, 0}; };
  EXPECT_EQ(Run([&] { return Install(failing, in); }),
            "hook failed: hello update hook exited 4; the previous version stays current");
  EXPECT_EQ(Versions(), std::vector<std::string>{"1.0.0"});
  EXPECT_EQ(Current(), "1.0.0");
  auto after = reg_.Get("hello");
  ASSERT_OK(after);
  // The receipt keeps the time of the first install.
  EXPECT_EQ(after->receipt.installed_at, before->receipt.installed_at);
}

// A hook that never ends is stopped at the time limit and counts as a failed hook.
TEST_F(AccountInstallTest, HookTimeLimitEndsAHangingHook) {
  PackageOptions o = HelloPackage({.version = "1.0.0"});
  for (auto& f : o.files) {
    if (f.path == "hooks/install") f.body = "#!/bin/sh\nexec sleep 60\n";
  }
  const extension::Input in = Make(o);
  // Shortens the hook time limit to 200 ms for this test only, so the sleeping hook is stopped
  // quickly.
  osys::Override limit(hook_timeout, std::chrono::nanoseconds(std::chrono::milliseconds(200)));
  const std::string got = InstallAsAccount(in);
  // Only the prefix is checked, since the message goes on with the time limit.
  EXPECT_TRUE(got.starts_with("hook failed: hello install hook: ext_run: hello hook install did not finish within "))
      << got;
  // A hook stopped this way leaves no version behind, the same as a failing hook.
  EXPECT_TRUE(Versions().empty());
}

// An install while another holder has the registry lock is refused at once instead of waiting.
TEST_F(AccountInstallTest, ABusyRegistryIsRefusedAtOnce) {
  const extension::Input in = Make(HelloPackage({.version = "1.0.0"}));
  // The lock is taken as the account inside the same run. Lock returns a callable that releases
  // it, which is called after the install attempt.
  const std::string got = Run([&]() -> std::string {
    auto held = reg_.Lock();
    if (!held) return held.error().Text();
    std::string r = Install(inst_, in);
    (*held)();
    return r;
  });
  EXPECT_EQ(got, "extension: the registry is locked by another writer: " + reg_.root + "/.lock");
  // No hook ran, so the refusal happened before the install reached its hooks.
  EXPECT_EQ(HookLog(), "");
}

// Each answer becomes one override decision, and each decision gets its own clock reading.
TEST_F(AccountInstallTest, RecordAnswersOneDecisionPerAnswerEachWithItsOwnTime) {
  const std::string got = Run([&]() -> std::string {
    Installer i = inst_;
    std::int64_t t = 1767225600;
    // Each call returns the next second with offset 3600. The expected output shows whether a call
    // consumed a reading and that the stored offset is 0.
    i.now_fn = [&] { return gotime::Time{t++, 0, 3600}; };  // a clock in another zone
    if (auto s = i.RecordAnswers(reg_, {}); !s) return s.error().Text();
    struct stat st{};
    // Recording no answers must write no overrides file.
    if (::lstat((reg_.root + "/overrides.json").c_str(), &st) == 0) return "written without answers";
    // The registry root must exist before answers can be written.
    if (auto s = EnsureFolder(reg_.root); !s) return s.error().Text();
    // Each answer names a box path such as {"mail","send"} with two parties and the winner. The
    // output prints path[1], the winner and the time.
    std::vector<Answer> answers = {{{{"mail", "send"}, "mailer", "hello"}, "hello"},
                                   {{{"mail", "read"}, "mailer", "hello"}, "mailer"}};
    if (auto s = i.RecordAnswers(reg_, answers); !s) return s.error().Text();
    auto o = reg_.Overrides();
    if (!o) return o.error().Text();
    std::string out;
    for (const auto& d : o->box)
      out += d.path[1] + ":" + d.winner + ":" + std::to_string(d.at.sec) + "+" + std::to_string(d.at.offset) + ";";
    return out;
  });
  // The empty call above took no clock reading, since the first decision got 1767225600. The
  // second decision got the next second. Both are stored with offset 0 although the clock gave
  // 3600.
  EXPECT_EQ(got, "send:hello:1767225600+0;read:mailer:1767225601+0;");
}

// Pruning keeps 1.0.0 and removes only real folders whose names are plain versions not in the keep
// list.
TEST_F(AccountInstallTest, PruneLeavesLinksTemporariesAndOtherNames) {
  const extension::Input in = Make(HelloPackage({.version = "1.0.0"}));
  ASSERT_EQ(InstallAsAccount(in), "ok");
  const std::string got = Run([&]() -> std::string {
    const std::string d = reg_.root + "/hello/";
    // Of these, only "0.1.0" is pruned. "01.2.3" has a leading zero, ".place-1.1.0-00" is a
    // placing temporary, and "notes" is not a version.
    for (const char* n : {"0.1.0", "01.2.3", ".place-1.1.0-00", "notes"}) {
      if (::mkdir((d + n).c_str(), 0700) != 0) return std::string("mkdir ") + n;
    }
    // A symlink named like a version, pointing at 1.0.0. It must survive the prune.
    if (::symlink("1.0.0", (d + "2.0.0").c_str()) != 0) return "symlink";
    if (auto s = inst_.PruneVersions(reg_, "hello", {"1.0.0"}); !s) return s.error().Text();
    return "ok";
  });
  EXPECT_EQ(got, "ok");
  auto names = testsupport::ListDir(reg_.root + "/hello");
  EXPECT_NE(std::find(names.begin(), names.end(), ".place-1.1.0-00"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "01.2.3"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "notes"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "2.0.0"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "1.0.0"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "0.1.0"), names.end());
}

// ---- Launch agents, with the platform "darwin" and launchd in memory ----

class AgentInstallTest : public AccountInstallTest {
 protected:
  void SetUp() override {
    AccountInstallTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    inst_.platform = "darwin";
    ASSERT_EQ(Run([&] { return ::mkdir((home_ + "/Library").c_str(), 0700) == 0 ? "ok" : "mkdir failed"; }), "ok");
    agents_ = home_ + "/Library/LaunchAgents";
  }
  // Agents are placed as <label>.plist in the account's LaunchAgents folder.
  std::string Plist(const std::string& label) { return agents_ + "/" + label + ".plist"; }
  // Installs as the account with a fresh launchd; the result, the launchctl
  // calls and the error stream.
  std::string InstallWithLaunchd(const extension::Input& in,
                                 const std::function<void(ext_agent::testing::FakeLaunchd&)>& setup = {}) {
    // Each call gets a new FakeLaunchd, so the calls reported belong to this install only. The
    // optional setup sets its state before the install, for example an agent already loaded.
    return Run([&] {
      ext_agent::testing::FakeLaunchd fake;
      if (setup) setup(fake);
      Installer i = inst_;
      i.launchctl = ext_agent::Launchctl{"", fake.Runner()};
      std::string streams;
      std::string r = Install(i, in, &streams);
      // Returns "<result>|<launchctl calls>|<error stream>", keeping only what follows "err:". A
      // quiet install that makes no calls gives "ok||".
      return r + "|" + fake.CallText() + "|" + streams.substr(streams.find("err:") + 4);
    });
  }
  // Used in the gui/<uid> domain of the launchctl calls.
  std::string uid() const { return std::to_string(acct_.uid); }

  std::string agents_;
};

// A first install checks with print whether the label is loaded, then bootstraps the placed
// property list. Nothing is written to the error stream.
TEST_F(AgentInstallTest, TheAgentIsPlacedAndLoaded) {
  const std::string label = "dev.hello.agent";
  const extension::Input v1 = Make(HelloPackage({.version = "1.0.0", .hooks = "", .agent_label = label}));
  EXPECT_EQ(InstallWithLaunchd(v1),
            "ok|print gui/" + uid() + "/" + label + "\nbootstrap gui/" + uid() + " " + Plist(label) + "\n|");
  // The placed file is 0644, and the folder made for it is 0755.
  EXPECT_EQ(testsupport::PermBits(Plist(label)), 0644);
  EXPECT_EQ(testsupport::PermBits(agents_), 0755);
  const std::string placed = testsupport::ReadText(Plist(label));
  // The {{home}} and {{uid}} placeholders are replaced by the account's home and uid.
  EXPECT_NE(placed.find("<string>" + home_ + "/bin/agent</string><string>" + uid() + "</string>"), std::string::npos)
      << placed;

  // An update replaces the extension's own property list; a loaded, not
  // running agent is unloaded and loaded again.
  const extension::Input v2 = Make(HelloPackage({.version = "1.1.0", .hooks = "", .agent_label = label}));
  // With the agent marked loaded but not running, the calls run print, print, bootout and then
  // bootstrap of the new property list.
  EXPECT_EQ(InstallWithLaunchd(
                v2, [&](ext_agent::testing::FakeLaunchd& f) { f.Loaded(acct_.uid, label, Plist(label), false); }),
            "ok|print gui/" + uid() + "/" + label + "\nprint gui/" + uid() + "/" + label + "\nbootout gui/" + uid() +
                "/" + label + "\nbootstrap gui/" + uid() + " " + Plist(label) + "\n|");
  EXPECT_EQ(Current(), "1.1.0");
}

// A bootstrap failure only adds a "! <label>: ..." warning to the error stream. The install still
// succeeds, and the new version becomes current.
TEST_F(AgentInstallTest, ALoadFailureIsAWarningOnly) {
  const std::string label = "dev.hello.agent";
  const extension::Input in = Make(HelloPackage({.version = "1.0.0", .hooks = "", .agent_label = label}));
  const std::string got =
      InstallWithLaunchd(in, [&](ext_agent::testing::FakeLaunchd& f) { f.FailBootstrap(Plist(label)); });
  EXPECT_EQ(got.substr(got.rfind('|') + 1), "! " + label + ": launchctl bootstrap gui/" + uid() + " " + Plist(label) +
                                                ": exit status 5: Bootstrap failed: 5: Input/output error (it loads "
                                                "at the next login)\n");
  EXPECT_TRUE(got.starts_with("ok|"));
  EXPECT_EQ(Current(), "1.0.0");
}

// Each refusal must happen before any launchctl call, hook run or version placement.
TEST_F(AgentInstallTest, RefusedAgentsStopTheInstallBeforeAnythingIsWritten) {
  const std::string label = "dev.hello.agent";
  // Everything from the first "|" must be "||", meaning no launchctl calls and an empty error
  // stream. No version and no hook run may appear either.
  auto refused = [&](const std::string& got, const std::string& want) {
    EXPECT_EQ(got.substr(0, got.find('|')), want);
    EXPECT_EQ(got.substr(got.find('|')), "||");  // no launchctl call, nothing on the error stream
    EXPECT_TRUE(Versions().empty());
    EXPECT_EQ(HookLog(), "");
  };
  // A foreign file at the destination.
  ASSERT_EQ(Run([&] {
              // A property list that no installed version of this extension placed is foreign to
              // the installer.
              if (::mkdir(agents_.c_str(), 0755) != 0) return "mkdir";
              testsupport::WriteText(Plist(label), "someone else's");
              return "ok";
            }),
            "ok");
  refused(InstallWithLaunchd(Make(HelloPackage({.version = "1.0.0", .agent_label = label}))),
          "ext_agent: the launch agent belongs to something else: " + Plist(label) + " is not this extension's");
  // The foreign file is left exactly as it was.
  EXPECT_EQ(testsupport::ReadText(Plist(label)), "someone else's");

  // vormeld's own labels, of both channels.
  for (const auto& reserved : ext_agent::ReservedLabels()) {
    // Every label in ext_agent::ReservedLabels is refused.
    SCOPED_TRACE(reserved);
    refused(InstallWithLaunchd(Make(HelloPackage({.version = "1.0.0", .agent_label = reserved}))),
            "ext_agent: the launch agent belongs to something else: " + reserved + " is vormeld's own label");
  }

  // A group-writable agents folder.
  ASSERT_EQ(::chmod(agents_.c_str(), 0775), 0);
  // After the chmod to 0775 the folder is group-writable, and it is refused even for a new label
  // with no file in place.
  refused(InstallWithLaunchd(Make(HelloPackage({.version = "1.0.0", .agent_label = "dev.hello.other"}))),
          "ext_agent: the launch agent belongs to something else: " + agents_ + " is group- or other-writable");
}

// When the update hook fails, the agent file of the previous version stays as it was.
TEST_F(AgentInstallTest, AFailingUpdateHookLeavesTheOldVersionAndItsAgent) {
  const std::string label = "dev.hello.agent";
  ASSERT_TRUE(
      InstallWithLaunchd(Make(HelloPackage({.version = "1.0.0", .hooks = "install,update", .agent_label = label})))
          .starts_with("ok|"));
  HookLog();
  const std::string before = testsupport::ReadText(Plist(label));
  PackageOptions next =
      HelloPackage({.version = "1.1.0", .hooks = "install,update", .update_code = 2, .agent_label = label});
  for (auto& f : next.files) {
    if (f.path == "agent.plist") {
      f.body = AgentTemplate(label);
      // Adds one element to 1.1.0's property list, so placing it would change the file and the
      // comparison below would catch it.
      f.body.replace(f.body.find("</array>"), 8, "<string>never placed</string></array>");
    }
  }
  const std::string got = InstallWithLaunchd(Make(next));
  EXPECT_EQ(got.substr(0, got.find('|')),
            "hook failed: hello update hook exited 2; the previous version stays current");
  EXPECT_EQ(Current(), "1.0.0");
  EXPECT_EQ(Versions(), std::vector<std::string>{"1.0.0"});
  // Byte-for-byte the same as after the 1.0.0 install.
  EXPECT_EQ(testsupport::ReadText(Plist(label)), before);
}

// A previous copy whose files no longer pass their check cannot claim its agent file.
TEST_F(AgentInstallTest, APreviousCopyThatFailsItsCheckOwnsNoAgents) {
  const std::string label = "dev.hello.agent";
  ASSERT_TRUE(InstallWithLaunchd(Make(HelloPackage({.version = "1.0.0", .hooks = "", .agent_label = label})))
                  .starts_with("ok|"));
  // The installed copy's files were changed behind its back.
  testsupport::WriteText(FilesDir("1.0.0") + "/bin/s", "#!/bin/sh\necho changed\n");
  // The file is given back to the account, so its content is the only thing that differs.
  ASSERT_EQ(::chown((FilesDir("1.0.0") + "/bin/s").c_str(), acct_.uid, acct_.gid), 0);
  const std::string got =
      InstallWithLaunchd(Make(HelloPackage({.version = "1.1.0", .hooks = "", .agent_label = label})));
  // The property list placed by 1.0.0 now counts as foreign, so the update is refused and 1.0.0
  // stays current.
  EXPECT_EQ(got.substr(0, got.find('|')),
            "ext_agent: the launch agent belongs to something else: " + Plist(label) + " is not this extension's");
  EXPECT_EQ(Current(), "1.0.0");
}

// A failure while writing the agent file undoes the whole install.
TEST_F(AgentInstallTest, AnAgentPlacingFailureRollsTheInstallBack) {
  const std::string label = "dev.hello.agent";
  // The folder passes the preflight and then refuses the write: the hook
  // makes it unwritable.
  PackageOptions o = HelloPackage({.version = "1.0.0", .agent_label = label});
  for (auto& f : o.files) {
    // The hook runs after the agent preflight has passed. It makes the agents folder read-only, so
    // writing the agent file then fails.
    if (f.path == "hooks/install") f.body = "#!/bin/sh\nchmod 0555 \"$HOME/Library/LaunchAgents\"\n";
  }
  const std::string got = InstallWithLaunchd(Make(o));
  // The failure comes from opening the temporary ".<label>.plist-..." file in the agents folder.
  EXPECT_TRUE(got.starts_with("ext_agent: open " + agents_ + "/.dev.hello.agent.plist-")) << got;
  std::error_code ec;
  // This was a first install, so rolling it back removes the whole hello folder.
  EXPECT_FALSE(std::filesystem::exists(reg_.root + "/hello", ec));
  // Makes the agents folder writable again for the rest of the test.
  ASSERT_EQ(::chmod(agents_.c_str(), 0755), 0);
}

// An update whose new version declares no agents leaves the existing property lists alone.
TEST_F(AgentInstallTest, AVersionWithoutAgentsLeavesThePreviousPropertyLists) {
  const std::string label = "dev.hello.agent";
  ASSERT_TRUE(InstallWithLaunchd(Make(HelloPackage({.version = "1.0.0", .hooks = "", .agent_label = label})))
                  .starts_with("ok|"));
  const std::string before = testsupport::ReadText(Plist(label));
  // "ok||" means no launchctl calls and nothing on the error stream.
  EXPECT_EQ(InstallWithLaunchd(Make(HelloPackage({.version = "1.1.0", .hooks = ""}))), "ok||");
  EXPECT_EQ(testsupport::ReadText(Plist(label)), before);
}

// Agents whose template uses per-account values like {{home}} and {{uid}} are refused for a
// machine-wide install.
TEST_F(AgentInstallTest, AMachineRenderNeedingAccountValuesIsRefused) {
  const extension::Verified v = Package(HelloPackage({.version = "1.0.0", .hooks = "", .agent_label = "dev.h.a"}));
  InstallRequest q = Request();
  q.scope = "machine";
  // The preflight is called directly with the machine scope, without preparing or installing
  // anything.
  auto s = inst_.PreflightAgents(q, v, nullptr);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ext_agent::ErrPerAccount)) << s.error().Text();
  EXPECT_TRUE(s.error().Text().starts_with("agent.plist: per-account agent: install with --user-only ("))
      << s.error().Text();
}

// An installed copy whose receipt no longer loads is treated as if it were not there.
TEST_F(AccountInstallTest, ACopyThatDoesNotLoadCountsAsAbsent) {
  ASSERT_EQ(InstallAsAccount(Make(HelloPackage({.version = "1.0.0", .hooks = "install,update"}))), "ok");
  HookLog();
  // Prepared first: preparation itself refuses a registry with a broken copy.
  const extension::Input next = Make(HelloPackage({.version = "1.1.0", .hooks = "install,update"}));
  ASSERT_EQ(Run([&]() -> std::string {
              // Preparation comes before the receipt is broken, because preparing refuses a
              // registry that holds a broken copy.
              auto p = inst_.PrepareInput(context::Background(), Request(), next);
              if (!p) return p.error().Text();
              testsupport::WriteText(reg_.root + "/hello/1.0.0/receipt.json", "{not json");
              // Makes sure the broken receipt really stops the copy from loading before installing
              // over it.
              if (reg_.Get("hello")) return "still loads";
              auto got = inst_.InstallAccount(context::Background(), Request(), *p);
              return got ? "ok" : got.error().Text();
            }),
            "ok");
  // A first install: its install hook, and nothing kept but the new version.
  EXPECT_EQ(HookLog(), "install " + FilesDir("1.1.0") + " {\"color\":\"blue\"}\n");
  // 1.0.0 no longer counts, so it is not kept as the previous version.
  EXPECT_EQ(Versions(), std::vector<std::string>{"1.1.0"});
  EXPECT_EQ(Current(), "1.1.0");
}

// Installing an account's extension refuses both root itself and an account request naming uid 0.
TEST_F(AccountInstallTest, NeverAsRoot) {
  const extension::Input in = Make(HelloPackage({.version = "1.0.0"}));
  auto p = inst_.PrepareInput(context::Background(), Request(), in);
  ASSERT_OK(p);
  // The error text is the same whether the caller or the requested account is root.
  auto got = inst_.InstallAccount(context::Background(), Request(), *p);  // this test runs as root
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "extension code never runs as root: run it as the account");
  InstallRequest root = Request();
  // A request naming uid 0, made through Run, is refused the same way.
  root.account = {0, "root", home_};
  EXPECT_EQ(Run([&] {
              auto r = inst_.InstallAccount(context::Background(), root, *p);
              return r ? std::string("installed") : r.error().Text();
            }),
            "extension code never runs as root: run it as the account");
  EXPECT_EQ(HookLog(), "");
  // Both refusals come before anything is written under ~/.vormel and before any hook runs.
  EXPECT_TRUE(testsupport::ListDir(home_ + "/.vormel").empty());
}

// Installing a package with no launch agents must not create ~/Library.
TEST_F(AccountInstallTest, WithoutAgentsNoAgentsFolderIsMade) {
  ASSERT_EQ(InstallAsAccount(Make(HelloPackage({.version = "1.0.0", .hooks = ""}))), "ok");
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists(home_ + "/Library", ec));
}

}  // namespace
}  // namespace vormel::ext_install
