// Removal of an account's copy (as the throwaway account, its remove hook
// run for real) and of the machine copy (as root), with launchd in memory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/ext_install/machine_testing.h"

namespace vormel::ext_install {
namespace {

using testing::Hello;
using testing::HelloPkg;

// The label shared by the own and machine agents, so both plists have the same file name in
// different folders.
const std::string kLabel = "dev.hello.agent";

// Each test places a copy in the throwaway account's registry and removes it through RemoveOwn;
// SetUp creates the account's Library/LaunchAgents folder, where OwnPlist lives.
class RemoveTest : public testing::MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // A skipped or failed base setup leaves no account to prepare.
    if (IsSkipped() || HasFatalFailure()) return;
    agents_ = home_ + "/Library/LaunchAgents";
    ASSERT_EQ(Run([&] {
                // The lambda returns the failing step's name instead of "ok", so the assertion
                // shows that mkdir failed.
                return ::mkdir((home_ + "/Library").c_str(), 0700) == 0 && ::mkdir(agents_.c_str(), 0755) == 0
                           ? "ok"
                           : "mkdir";
              }),
              "ok");
    own_ = roots_.AccountRegistry(home_, acct_.uid);
  }

  // Not what the template renders: a put-back writes the bytes found.
  static std::string OwnBytes() { return testing::HelloAgent(kLabel, false); }
  std::string OwnPlist() const { return agents_ + "/" + kLabel + ".plist"; }
  std::string MachinePlist() const { return inst_.machine_agents_dir + "/" + kLabel + ".plist"; }

  // The account's own copy with its agent's property list in place.
  void PlaceOwn(const HelloPkg& p, bool with_plist = true) {
    PlaceAccount(Package(Hello(p)));
    if (!with_plist) return;
    ASSERT_EQ(Run([&] {
                testsupport::WriteText(OwnPlist(), OwnBytes());
                return "ok";
              }),
              "ok");
  }

  // Removes as the account with the platform "darwin" and a fresh launchd
  // prepared by setup: the result, then the launchctl calls, then the
  // warnings.
  std::string RemoveOwn(const std::function<void(ext_agent::testing::FakeLaunchd&)>& setup = {}, bool purge = false) {
    return Run([&] {
      ext_agent::testing::FakeLaunchd fake;
      if (setup) setup(fake);
      std::ostringstream err;
      // A copy of the fixture's installer, so the darwin platform, the fake launchd and the
      // warning stream stay local to this call.
      Installer i = inst_;
      i.platform = "darwin";
      i.err = &err;
      i.launchctl = ext_agent::Launchctl{"", fake.Runner()};
      InstallRequest q = Request("account");
      q.purge = purge;
      auto s = i.Remove(context::Background(), q);
      // Joined as result|calls|warnings, each part empty when there is nothing; tests compare the
      // whole string or split on the bars.
      return (s ? std::string("ok") : s.error().Text()) + "|" + fake.CallText() + "|" + err.str();
    });
  }
  bool OwnInstalled() {
    return Run([&] { return own_.Get("hello") ? "yes" : "no"; }) == "yes";
  }
  std::string HookLog() {
    std::string t = testsupport::ReadText(home_ + "/hook.log");
    ::unlink((home_ + "/hook.log").c_str());
    // Reading also deletes the log, so each check sees only the hooks run since the last one; a
    // log that cannot be read counts as empty.
    return t == "<unreadable>" ? "" : t;
  }

  std::string agents_;
  extension::Registry own_;
};

TEST_F(RemoveTest, AFailingRemoveHookPutsTheAgentsBack) {
  PlaceOwn({.agent_label = kLabel, .remove_code = 2});
  const std::string u = uid();
  // The agent is loaded from OwnPlist, so UnloadOwn unloads it; the hook then exits 2.
  const std::string got = RemoveOwn([&](auto& f) { f.Loaded(acct_.uid, kLabel, OwnPlist()); });
  // The calls trace the whole path: print and bootout from UnloadOwn, then print and bootstrap
  // from PutAgentsBack reloading the restored plist.
  EXPECT_EQ(got, "hook failed: hello remove hook exited 2; the previous version stays current|print gui/" + u + "/" +
                     kLabel + "\nbootout gui/" + u + "/" + kLabel + "\nprint gui/" + u + "/" + kLabel +
                     "\nbootstrap gui/" + u + " " + OwnPlist() + "\n|");
  // The hook ran once, logging its name and the options {}.
  EXPECT_EQ(HookLog(), "remove {}\n");
  // Put-back wrote the bytes captured before removal.
  EXPECT_EQ(testsupport::ReadText(OwnPlist()), OwnBytes());
  EXPECT_TRUE(OwnInstalled());

  // A hook that succeeds: the agent is unloaded, its list deleted, the copy
  // gone; an agent loaded from another path is left alone.
  PlaceOwn({.version = "1.1.0", .agent_label = kLabel, .remove_code = 0});
  // Loaded from another path, so only the print lookup happens and no bootout.
  EXPECT_EQ(RemoveOwn([&](auto& f) { f.Loaded(acct_.uid, kLabel, "/elsewhere/x.plist"); }),
            "ok|print gui/" + u + "/" + kLabel + "\n|");
  EXPECT_EQ(HookLog(), "remove {}\n");
  EXPECT_FALSE(std::filesystem::exists(OwnPlist()));
  EXPECT_FALSE(OwnInstalled());
  // The registry root and its lock stay.
  EXPECT_TRUE(std::filesystem::exists(own_.root + "/.lock"));
}

TEST_F(RemoveTest, RefusalsChangeNothing) {
  const std::string u = uid();
  // Each case spoils one thing after placing a fresh copy, then expects a refusal whose text
  // starts with want_start and ends with want_end, no launchctl call, no hook run and the copy
  // still on disk.
  struct Case {
    std::string what;
    std::function<void()> spoil;
    std::string want_start, want_end;
  };
  const std::vector<Case> cases = {
      {"tampered evidence",
       [&] {
         ASSERT_EQ(Run([&] {
                     const std::string p = own_.root + "/hello/1.0.0/files/bin/s";
                     ::chmod(p.c_str(), 0700);
                     // The mode is opened for the rewrite and restored after, so only the content
                     // differs from the kept evidence.
                     testsupport::WriteText(p, "#!/bin/sh\necho changed\n");
                     ::chmod(p.c_str(), 0755);
                     return "ok";
                   }),
                   "ok");
       },
       "hello 1.0.0: its kept evidence does not check out (",
       "), so nothing was removed: `vormeld extension verify hello` shows it, and the uninstaller removes every "
       "machine copy"},
      {"a folder at the agent's path",
       [&] {
         ASSERT_EQ(Run([&] {
                     ::unlink(OwnPlist().c_str());
                     // lstat sees a directory, so ReadPlacedPlist refuses before any change.
                     return ::mkdir(OwnPlist().c_str(), 0700) == 0 ? "ok" : "mkdir";
                   }),
                   "ok");
       },
       "hello 1.0.0: " + OwnPlist() + " is not a regular file, so nothing was removed", ""},
      {"a link at the agent's path",
       [&] {
         ASSERT_EQ(Run([&] {
                     ::unlink(OwnPlist().c_str());
                     // lstat sees the link itself, not the file it points to, so it is refused the
                     // same way.
                     return ::symlink("/etc/passwd", OwnPlist().c_str()) == 0 ? "ok" : "symlink";
                   }),
                   "ok");
       },
       "hello 1.0.0: " + OwnPlist() + " is not a regular file, so nothing was removed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PlaceOwn({.agent_label = kLabel, .remove_code = 0});
    c.spoil();
    const std::string got = RemoveOwn([&](auto& f) { f.Loaded(acct_.uid, kLabel, OwnPlist()); });
    const std::string text = got.substr(0, got.find('|'));
    EXPECT_TRUE(text.starts_with(c.want_start)) << got;
    EXPECT_TRUE(text.ends_with(c.want_end)) << got;
    EXPECT_EQ(got.substr(got.find('|')), "||");  // no launchctl call, no warning
    EXPECT_EQ(HookLog(), "");
    EXPECT_TRUE(std::filesystem::exists(own_.root + "/hello/1.0.0"));
    // Cleanup so the next case places onto an empty registry and agent folder.
    std::filesystem::remove_all(own_.root + "/hello");
    std::filesystem::remove_all(OwnPlist());
  }

  // A copy with a client part is refused before any check.
  extension::testing::PackageOptions client = Hello({});
  const auto at = client.manifest.find(R"("files":[])");
  ASSERT_NE(at, std::string::npos);
  // Replaces the 10 characters of "files":[] with a list naming bin/c, which makes the copy one
  // with a client part.
  client.manifest.replace(at, 10, R"("files":["bin/c"])");
  client.files.push_back({"bin/c", "#!/bin/sh\necho c\n", 0755});
  PlaceAccount(Package(client));
  // Refused with ErrClientPart before CheckBeforeRemove, so there are no launchctl calls and no
  // warnings.
  EXPECT_EQ(RemoveOwn(), "hello has a client part: remove it with vormel extension uninstall hello||");
  EXPECT_TRUE(OwnInstalled());
  std::filesystem::remove_all(own_.root + "/hello");

  // A registry another writer holds.
  PlaceOwn({});
  EXPECT_EQ(Run([&] {
              // Holding the lock makes Remove fail at r.Lock() before reading the copy; the held
              // lock is released before the result is checked.
              auto held = own_.Lock();
              if (!held) return "lock: " + held.error().Text();
              Installer i = inst_;
              auto s = i.Remove(context::Background(), Request("account"));
              (*held)();
              return s ? std::string("ok") : s.error().Text();
            }),
            "extension: the registry is locked by another writer: " + own_.root + "/.lock");
  EXPECT_TRUE(OwnInstalled());
}

TEST_F(RemoveTest, AnAgentDeletedByHandIsOnlyUnloaded) {
  // No plist is written, as if the agent's file had been deleted by hand.
  PlaceOwn({.agent_label = kLabel}, false);
  const std::string u = uid();
  // ReadPlacedPlist found nothing, so the agent is unloaded by bootout but no deletion is
  // attempted, and the removal still succeeds.
  EXPECT_EQ(RemoveOwn([&](auto& f) { f.Loaded(acct_.uid, kLabel, OwnPlist()); }),
            "ok|print gui/" + u + "/" + kLabel + "\nbootout gui/" + u + "/" + kLabel + "\n|");
  EXPECT_FALSE(OwnInstalled());
}

TEST_F(RemoveTest, PurgeLeavesOnlyRetired) {
  const std::string state = home_ + "/.vormel/state/hello";
  // Without a state folder purging succeeds.
  PlaceOwn({});
  // No state folder: PurgeState sees ENOENT and succeeds.
  EXPECT_EQ(RemoveOwn({}, true), "ok||");
  // Both runs start from the same state folder, so only the purge flag differs.
  for (bool purge : {false, true}) {
    SCOPED_TRACE(purge);
    std::filesystem::remove_all(state);
    PlaceOwn({});
    ASSERT_EQ(Run([&] {
                std::filesystem::create_directories(state + "/retired");
                std::filesystem::create_directories(state + "/data/deep");
                testsupport::WriteText(state + "/.vormel-keys.json", "{}\n");
                testsupport::WriteText(state + "/retired/old", "x");
                // A link to /etc: purging must remove the link only, and the /etc/passwd check
                // below confirms its target survives.
                return ::symlink("/etc", (state + "/link").c_str()) == 0 ? "ok" : "symlink";
              }),
              "ok");
    EXPECT_EQ(RemoveOwn({}, purge), "ok||");
    // With purge every entry but retired goes; without it all four stay.
    const std::vector<std::string> left =
        purge ? std::vector<std::string>{"retired"}
              : std::vector<std::string>{".vormel-keys.json", "data", "link", "retired"};
    EXPECT_EQ(testsupport::ListDir(state), left);
    // Retired's contents are never touched.
    EXPECT_EQ(testsupport::ListDir(state + "/retired"), std::vector<std::string>{"old"});
    EXPECT_TRUE(std::filesystem::exists("/etc/passwd"));
  }
}

TEST_F(RemoveTest, RemovingTheOwnCopyLoadsTheEnabledMachineCopy) {
  PlaceMachine(Package(Hello({.agent_label = kLabel})));
  // The machine copy's plist is in place, and the allow file enables hello for this account's uid.
  testsupport::WriteText(MachinePlist(), testing::HelloAgent(kLabel, false));
  ASSERT_EQ(::chmod(MachinePlist().c_str(), 0644), 0);
  WriteAllow("hello " + uid() + "\n");
  const std::string u = uid();
  PlaceOwn({.agent_label = kLabel});
  // The first print is UnloadOwn finding the own agent not loaded; then ReloadMachineAgents looks
  // up the label and bootstraps the machine plist.
  EXPECT_EQ(RemoveOwn(), "ok|print gui/" + u + "/" + kLabel + "\nprint gui/" + u + "/" + kLabel + "\nbootstrap gui/" +
                             u + " " + MachinePlist() + "\n|");
  // A failing load is a warning only.
  PlaceOwn({.agent_label = kLabel});
  // A failing bootstrap still ends in ok, with the warning in the third part.
  const std::string got = RemoveOwn([&](auto& f) { f.FailBootstrap(MachinePlist()); });
  EXPECT_TRUE(got.starts_with("ok|")) << got;
  EXPECT_NE(got.find("|! hello: the machine copy's agent loads at your next login ("), std::string::npos) << got;
  // Not enabled for the account: nothing is loaded.
  WriteAllow("hello 4242\n");
  PlaceOwn({.agent_label = kLabel});
  EXPECT_EQ(RemoveOwn(), "ok|print gui/" + u + "/" + kLabel + "\n|");
}

// ---- The machine copy, as root ----

class MachineRemoveTest : public RemoveTest {
 protected:
  // Places the machine copy with a remove hook that exits 0 and a plist holding recognizable
  // bytes.
  void PlaceMachineCopy() {
    PlaceMachine(Package(Hello({.agent_label = kLabel, .remove_code = 0})));
    testsupport::WriteText(MachinePlist(), "machine bytes");
    ASSERT_EQ(::chmod(MachinePlist().c_str(), 0644), 0);
  }
  std::string RemoveMachine(Installer i, ext_agent::testing::FakeLaunchd& fake) {
    i.platform = "darwin";
    i.launchctl = ext_agent::Launchctl{"", fake.Runner()};
    // Two desktop sessions, 501 and 502, so every machine agent is looked up in both.
    i.desktops = []() -> errors::Result<std::vector<std::int64_t>> { return std::vector<std::int64_t>{501, 502}; };
    auto s = i.Remove(context::Background(), Request("machine"));
    return (s ? std::string("ok") : s.error().Text()) + "|" + fake.CallText();
  }
};

TEST_F(MachineRemoveTest, TheMachineCopyLeavesEveryDesktopAndItsAllowLines) {
  PlaceMachineCopy();
  std::vector<std::string> dropped;
  Installer i = inst_;
  i.allow_check = [] { return errors::Ok(); };
  i.allow_drop = [&](std::string_view name) -> errors::Status {
    dropped.push_back(std::string(name));
    return errors::Ok();
  };
  ext_agent::testing::FakeLaunchd fake;
  // Uid 501 loaded this copy's plist and is unloaded; 502 loaded the label from an account path
  // and only gets the lookup.
  fake.Loaded(501, kLabel, MachinePlist());
  fake.Loaded(502, kLabel, "/Users/b/Library/LaunchAgents/" + kLabel + ".plist");
  EXPECT_EQ(RemoveMachine(i, fake),
            "ok|print gui/501/" + kLabel + "\nbootout gui/501/" + kLabel + "\nprint gui/502/" + kLabel + "\n");
  EXPECT_EQ(dropped, std::vector<std::string>{"hello"});
  EXPECT_FALSE(std::filesystem::exists(MachinePlist()));
  EXPECT_FALSE(machine_.Get("hello"));
  EXPECT_EQ(HookLog(), "");  // no hook for the machine copy
}

TEST_F(MachineRemoveTest, AnAllowFileThatCannotBeRewrittenRemovesNothing) {
  PlaceMachineCopy();
  Installer i = inst_;
  bool dropped = false;
  // The checker refuses, so CheckBeforeRemove stops before any unload, deletion or allow drop.
  i.allow_check = [] { return errors::Fail(errors::New("extensions-allow is a link")); };
  i.allow_drop = [&](std::string_view) {
    dropped = true;
    return errors::Ok();
  };
  ext_agent::testing::FakeLaunchd fake;
  fake.Loaded(501, kLabel, MachinePlist());
  EXPECT_EQ(RemoveMachine(i, fake),
            "hello 1.0.0: its extensions-allow lines cannot be dropped (extensions-allow is a link), so nothing was "
            "removed|");
  EXPECT_FALSE(dropped);
  EXPECT_TRUE(machine_.Get("hello"));
  EXPECT_EQ(testsupport::ReadText(MachinePlist()), "machine bytes");

  // Without a writer the copy goes, and the run says the lines stay.
  Installer none = inst_;
  ext_agent::testing::FakeLaunchd quiet;
  // Nothing is loaded in the quiet fake, so each desktop gets only the lookup before the missing
  // writer is reported.
  EXPECT_EQ(RemoveMachine(none, quiet),
            "no extensions-allow writer is wired|print gui/501/" + kLabel + "\nprint gui/502/" + kLabel + "\n");
  EXPECT_FALSE(machine_.Get("hello"));
}

}  // namespace
}  // namespace vormel::ext_install
