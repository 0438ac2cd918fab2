// The machine-wide install: the stage written by a throwaway account, the
// root side run as root in the test over a root-owned machine registry, and
// hostile stages made the way the account would make them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/ext_install/machine_testing.h"

namespace vormel::ext_install {
namespace {

using testing::Hello;
using testing::HelloPkg;

class MachineInstallTest : public testing::MachineTest {};

// The owning uid as text, to compare with uid(). lstat gives a link's own owner, not its target's,
// and "?" stands for a path that cannot be stat'ed.
std::string Owner(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return "?";
  return std::to_string(st.st_uid);
}

TEST_F(MachineInstallTest, StageWritesTheFourPartsPrivately) {
  const extension::Input in = Make(Hello({}));
  const std::string stage = StageAsAccount(in);
  ASSERT_FALSE(stage.empty());
  EXPECT_EQ(testsupport::PermBits(stage), 0700);
  EXPECT_EQ(Owner(stage), uid());
  // The expected names are in byte order, capitals first, not in the order Stage writes them.
  EXPECT_EQ(testsupport::ListDir(stage),
            (std::vector<std::string>{"SHA256SUMS.txt", "SHA256SUMS.txt.minisig", "entry.json", "package.zip"}));
  for (const auto& n : testsupport::ListDir(stage)) {
    EXPECT_EQ(testsupport::PermBits(stage + "/" + n), 0600) << n;
    EXPECT_EQ(Owner(stage + "/" + n), uid()) << n;
  }
  // entry.json is not compared as text, since it holds the marshalled entry. It is checked as a
  // parsed entry after ReadStaged.
  EXPECT_EQ(testsupport::ReadText(stage + "/package.zip"), in.zip);
  EXPECT_EQ(testsupport::ReadText(stage + "/SHA256SUMS.txt"), in.sums);
  EXPECT_EQ(testsupport::ReadText(stage + "/SHA256SUMS.txt.minisig"), in.sig);

  // Root reads back exactly what was staged.
  auto back = ReadStaged(stage, acct_.uid);
  // ReadStaged runs as root in the test process, with the account's uid as the owner the stage
  // must have.
  ASSERT_OK(back);
  EXPECT_EQ(back->entry, in.entry);
  EXPECT_EQ(back->zip, in.zip);
  EXPECT_EQ(back->sums, in.sums);
  EXPECT_EQ(back->sig, in.sig);
}

// Each case spoils a fresh stage in one way. InstallStaged must then fail with a message starting
// as given, and the machine registry must not exist at all.
TEST_F(MachineInstallTest, HostileStagesAreRefusedBeforeAnythingChanges) {
  const extension::Input in = Make(Hello({}));
  const std::string refused = "the staged package is refused: ";
  // 67108864 bytes is kStagedMax as ReadStagedFile formats it. The size case below goes one byte
  // over.
  const std::string shape = " must be a regular file owned by uid " + uid() + ", at most 67108864 bytes";
  struct Case {
    std::string what;
    // Run on the stage folder as the account (true) or as root.
    bool as_account;
    // Returns whether the spoiling worked, so a failed setup stops the case instead of letting it
    // pass.
    std::function<bool(const std::string& stage)> spoil;
    std::function<std::string(const std::string& stage)> want;  // the start of the error
    std::optional<std::int64_t> uid;                            // absent: the account's
    std::string path_suffix;                                    // added to the stage path
  };
  auto at = [](const std::string& s, const char* n) { return s + "/" + n; };
  const std::vector<Case> cases = {
      {"a 0755 folder", true, [](const std::string& s) { return ::chmod(s.c_str(), 0755) == 0; },
       [&](const std::string& s) { return refused + s + " must be a 0700 folder owned by uid " + uid(); }},
      {"a 0750 folder", true, [](const std::string& s) { return ::chmod(s.c_str(), 0750) == 0; },
       [&](const std::string& s) { return refused + s + " must be a 0700 folder owned by uid " + uid(); }},
      {"a folder of root's", false, [](const std::string& s) { return ::chown(s.c_str(), 0, 0) == 0; },
       [&](const std::string& s) { return refused + s + " must be a 0700 folder owned by uid " + uid(); }},
      {"uid 0", true, [](const std::string&) { return true; },
       [&](const std::string&) { return refused + "the invoker uid 0 is not an account"; }, 0},
      {"a negative uid", true, [](const std::string&) { return true; },
       [&](const std::string&) { return refused + "the invoker uid -3 is not an account"; }, -3},
      {"a trailing slash", true, [](const std::string&) { return true; },
       [&](const std::string& s) { return refused + "\"" + s + "/\" is not a clean absolute path"; }, std::nullopt,
       "/"},
      {"a dot-dot element", true, [](const std::string&) { return true; },
       [&](const std::string& s) {
         // The path reaches the same folder through its parent, yet IsCleanAbsolute turns it down
         // for the ".." element before realpath is called.
         return refused + "\"" + s + "/../" + s.substr(s.rfind('/') + 1) + "\" is not a clean absolute path";
       },
       std::nullopt, "dotdot"},
      {"a link to a file inside", true,
       [&](const std::string& s) {
         // package.zip becomes a link to a file inside the same stage. Only the prefix is fixed,
         // since the rest of the message comes from the file opener.
         return ::rename(at(s, "package.zip").c_str(), at(s, "real.zip").c_str()) == 0 &&
                ::symlink("real.zip", at(s, "package.zip").c_str()) == 0;
       },
       [&](const std::string&) { return refused + "package.zip: "; }},
      {"a hard link", true,
       [&](const std::string& s) { return ::link(at(s, "entry.json").c_str(), (s + "/../entry-alias").c_str()) == 0; },
       [&](const std::string&) { return refused + "entry.json" + shape; }},
      {"a FIFO", true,
       [&](const std::string& s) {
         // A FIFO in package.zip's place draws the shape message, which ReadStagedFile gives for a
         // file that is not regular.
         return ::unlink(at(s, "package.zip").c_str()) == 0 && ::mkfifo(at(s, "package.zip").c_str(), 0600) == 0;
       },
       [&](const std::string&) { return refused + "package.zip" + shape; }},
      {"a folder in a file's place", true,
       [&](const std::string& s) {
         // A folder where a file belongs draws the same shape message.
         return ::unlink(at(s, "SHA256SUMS.txt").c_str()) == 0 && ::mkdir(at(s, "SHA256SUMS.txt").c_str(), 0700) == 0;
       },
       [&](const std::string&) { return refused + "SHA256SUMS.txt" + shape; }},
      {"a file of root's", false,
       [&](const std::string& s) { return ::chown(at(s, "SHA256SUMS.txt").c_str(), 0, 0) == 0; },
       [&](const std::string&) { return refused + "SHA256SUMS.txt" + shape; }},
      {"a file of 67108865 bytes", true,
       [&](const std::string& s) { return ::truncate(at(s, "package.zip").c_str(), 67108865) == 0; },
       [&](const std::string&) { return refused + "package.zip" + shape; }},
      {"no signature", true,
       [&](const std::string& s) { return ::unlink(at(s, "SHA256SUMS.txt.minisig").c_str()) == 0; },
       [&](const std::string&) { return refused + "SHA256SUMS.txt.minisig: "; }},
      {"an entry that is not JSON", true,
       [&](const std::string& s) {
         // Written as the account. The stage passes every file check and fails only when
         // entry.json is parsed, after all four reads.
         testsupport::WriteText(at(s, "entry.json"), "{not json");
         return true;
       },
       [&](const std::string&) { return refused + "entry.json is not a catalog entry"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stage = StageAsAccount(in);
    ASSERT_FALSE(stage.empty());
    // Account cases go through Run, which hands back text. Root's cases, the chown ones that need
    // root, run directly in the test.
    const bool spoiled = c.as_account ? Run([&] { return c.spoil(stage) ? "ok" : "failed"; }) == "ok" : c.spoil(stage);
    ASSERT_TRUE(spoiled);
    // "dotdot" is a marker, not a suffix: it becomes the stage's parent, then "..", then the
    // stage's own name.
    const std::string path =
        c.path_suffix == "dotdot" ? stage + "/../" + stage.substr(stage.rfind('/') + 1) : stage + c.path_suffix;
    InstallRequest q = Request();
    // Only the uid cases override the account's uid.
    if (c.uid) q.account.uid = *c.uid;
    const std::string got = InstallStaged(inst_, path, q);
    // Only the start is compared, since paths and errno texts may follow it.
    EXPECT_TRUE(got.starts_with(c.want(stage))) << got;
    // Every refusal comes from ReadStaged, which InstallMachine calls before it takes the registry
    // or locks it.
    EXPECT_FALSE(std::filesystem::exists(machine_.root)) << "the machine registry was touched";
    std::filesystem::remove_all(stage);
    ::unlink((tmp_ + "/entry-alias").c_str());
  }
}

// realpath follows the link, so the checks judge the stage itself, the account's own 0700 folder,
// and it is read.
TEST_F(MachineInstallTest, AStageReachedThroughALinkIsJudgedByItsTarget) {
  const std::string stage = StageAsAccount(Make(Hello({})));
  const std::string link = home_ + "/stage-link";
  ASSERT_EQ(Run([&] { return ::symlink(stage.c_str(), link.c_str()) == 0 ? "ok" : "symlink"; }), "ok");
  auto got = ReadStaged(link, acct_.uid);
  ASSERT_OK(got);
  // A link to another account's (here root's) private folder is not.
  const std::string roots = base_ + "/private";
  // Made by root in the test process, so it is 0700 but owned by uid 0.
  ASSERT_EQ(::mkdir(roots.c_str(), 0700), 0);
  ASSERT_EQ(
      Run([&] { return ::unlink(link.c_str()) == 0 && ::symlink(roots.c_str(), link.c_str()) == 0 ? "ok" : "ln"; }),
      "ok");
  // The refusal names the link's target, roots, not the link path that was given.
  auto other = ReadStaged(link, acct_.uid);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(),
            "the staged package is refused: " + roots + " must be a 0700 folder owned by uid " + uid());
}

// staged_dir_opened fires once the folder's descriptor is held and checked. The hook swaps folders
// at that path, and all four files must still come from the first folder.
TEST_F(MachineInstallTest, AFolderSwappedAfterTheCheckIsNotReadFromThePath) {
  const extension::Input v1 = Make(Hello({.version = "1.0.0"}));
  const std::string stage = StageAsAccount(v1);
  const std::string other = StageAsAccount(Make(Hello({.version = "1.1.0"})));
  osys::Override swap(staged_dir_opened, [&](const std::string& resolved) {
    // The account puts another folder at the checked path.
    ASSERT_EQ(Run([&] {
                // The checked folder moves to ".moved" and the 1.1.0 stage takes its name, so a
                // read by path would now find 1.1.0.
                return ::rename(resolved.c_str(), (resolved + ".moved").c_str()) == 0 &&
                               ::rename(other.c_str(), resolved.c_str()) == 0
                           ? "ok"
                           : "rename";
              }),
              "ok");
  });
  auto got = ReadStaged(stage, acct_.uid);
  ASSERT_OK(got);
  // Version 1.0.0 and v1's zip show the reads went through the descriptor, to the folder now at
  // ".moved".
  EXPECT_EQ(got->entry.version, "1.0.0");
  EXPECT_EQ(got->zip, v1.zip);
  // After the swap, stage names the 1.1.0 folder and ".moved" the original; both are removed.
  std::filesystem::remove_all(stage + ".moved");
  std::filesystem::remove_all(stage);
}

// The staged zip is counted in one pass and read in the next; the account
// may change it in between. What root takes is the file as the second pass
// finds it, whole: never cut to the first count nor padded up to it.
TEST_F(MachineInstallTest, AStagedFileChangedBetweenThePassesIsTakenAsItIsNow) {
  const extension::Input in = Make(Hello({}));
  struct Case {
    const char* name;
    std::function<bool(int fd, off_t size)> change;  // as the account, on the open file
  };
  // 200 KiB spans more than three of ReadCounted's 64 KiB buffers.
  const std::string more(200 * 1024, 'm');  // several of the reader's buffers
  // grown writes past the end, shrunk cuts to half, and emptied cuts to nothing. The last keeps
  // the length and changes only the first four bytes, which only the second pass can notice.
  const Case cases[] = {
      {"grown",
       [&](int fd, off_t size) { return ::pwrite(fd, more.data(), more.size(), size) == ssize_t(more.size()); }},
      {"shrunk", [](int fd, off_t size) { return ::ftruncate(fd, size / 2) == 0; }},
      {"emptied", [](int fd, off_t) { return ::ftruncate(fd, 0) == 0; }},
      {"rewritten at its length", [](int fd, off_t) { return ::pwrite(fd, "XXXX", 4, 0) == 4; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stage = StageAsAccount(in);
    ASSERT_FALSE(stage.empty());
    int changed = 0;
    // Held in an optional so it can be reset before InstallStaged reads the stage again. Left in
    // place, the hook would change the zip a second time.
    std::optional<osys::Override<decltype(staged_file_counted)>> hook;
    hook.emplace(staged_file_counted, [&](const char* name) {
      // The hook fires for each of the four files after its counting pass; only the zip is
      // changed.
      if (std::string_view(name) != "package.zip") return;
      changed++;
      EXPECT_EQ(Run([&] {
                  // The account opens the staged zip for writing without truncating it, and each
                  // case changes it in place through that descriptor.
                  const int fd = ::open((stage + "/package.zip").c_str(), O_WRONLY | O_CLOEXEC);
                  struct stat st{};
                  const bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && c.change(fd, st.st_size);
                  if (fd >= 0) ::close(fd);
                  return ok ? "ok" : "change";
                }),
                "ok");
    });
    auto got = ReadStaged(stage, acct_.uid);
    hook.reset();
    // Exactly one change, made between the counting pass and the read.
    EXPECT_EQ(changed, 1);
    ASSERT_OK(got);
    const std::string now = testsupport::ReadText(stage + "/package.zip");
    EXPECT_NE(now, in.zip);
    // The contents are compared as a bool, so a failure prints no zip bytes.
    EXPECT_EQ(got->zip.size(), now.size());
    EXPECT_TRUE(got->zip == now);
    EXPECT_EQ(got->sums, in.sums);
    // Those bytes are what is verified: the changed zip is refused.
    const std::string installed = InstallStaged(stage);
    EXPECT_NE(installed.find("checksum mismatch with the signed SHA256SUMS.txt"), std::string::npos) << installed;
    EXPECT_EQ(MachineVersions(), std::vector<std::string>{});
    std::filesystem::remove_all(stage);
  }
}

// A clean stage installs: root owns the files and the receipt, and the receipt has scope machine
// and no options, as PlaceMachine makes it.
TEST_F(MachineInstallTest, AGoodStageIsPlacedRootOwnedAndCurrent) {
  const std::string stage = StageAsAccount(Make(Hello({})));
  // InstallStaged reports "ok", then the version, then the placed folder.
  EXPECT_EQ(InstallStaged(stage), "ok 1.0.0 " + machine_.root + "/hello/1.0.0");
  EXPECT_EQ(MachineCurrent(), "1.0.0");
  const std::string files = machine_.root + "/hello/1.0.0/files";
  EXPECT_EQ(Owner(files + "/bin/s"), "0");
  EXPECT_EQ(Owner(machine_.root + "/hello/1.0.0/receipt.json"), "0");
  auto got = machine_.Get("hello");
  ASSERT_OK(got);
  EXPECT_EQ(got->receipt.scope, "machine");
  EXPECT_TRUE(got->receipt.options.empty());
  // Root only read the stage.
  EXPECT_EQ(testsupport::ListDir(stage).size(), 4u);
  EXPECT_EQ(Owner(stage + "/package.zip"), uid());
  // The account confirms it.
  EXPECT_EQ(Run([&] {
              // As the account, ConfirmMachine expects 1.0.0 to be current and its placed files to
              // check out against the machine trust.
              auto s = inst_.ConfirmMachine(Request(), "1.0.0");
              return s ? std::string("ok") : s.error().Text();
            }),
            "ok");
  // Nothing was written to out or err along the way.
  EXPECT_EQ(out_.str() + err_.str(), "");
}

// Each case swaps one staged part for 1.1.0's. Root does not rely on the account's earlier
// verification, so its own check must catch the swap.
TEST_F(MachineInstallTest, RootVerifiesTheStagedBytesAgain) {
  const extension::Input v1 = Make(Hello({.version = "1.0.0"}));
  const extension::Input v2 = Make(Hello({.version = "1.1.0"}));
  struct Case {
    std::string what;
    std::function<void(const std::string&)> spoil;
    std::string want;
  };
  // Another package's zip fails the sums check. A signature made for other sums fails on
  // SHA256SUMS.txt.
  const std::vector<Case> cases = {
      {"another package's zip", [&](const std::string& s) { testsupport::WriteText(s + "/package.zip", v2.zip); },
       "zip: checksum mismatch with the signed SHA256SUMS.txt"},
      {"a signature of other sums",
       [&](const std::string& s) { testsupport::WriteText(s + "/SHA256SUMS.txt.minisig", v2.sig); }, "SHA256SUMS.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string stage = StageAsAccount(v1);
    ASSERT_EQ(Run([&] {
                c.spoil(stage);
                return "ok";
              }),
              "ok");
    const std::string got = InstallStaged(stage);
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    EXPECT_FALSE(got.starts_with("ok")) << got;
    EXPECT_TRUE(MachineVersions().empty());
    std::filesystem::remove_all(stage);
  }
  // A package with a hook is a package the machine does not take.
  const std::string hooked = StageAsAccount(Make(Hello({.install_hook = true})));
  const std::string got = InstallStaged(hooked);
  EXPECT_NE(got.find(ErrMachineHooks.Text()), std::string::npos) << got;
  EXPECT_TRUE(MachineVersions().empty());
}

// Enabling runs after Finish, so its failure leaves the placed copy current.
TEST_F(MachineInstallTest, EnablingNeedsAWriterAndTheCopyStaysCurrent) {
  InstallRequest q = Request();
  q.enable = true;
  // inst_ has no allow_write, so the error is exactly the text EnableInvoker returns.
  EXPECT_EQ(InstallStaged(inst_, StageAsAccount(Make(Hello({}))), q), "no extensions-allow writer is wired");
  EXPECT_EQ(MachineCurrent(), "1.0.0");

  std::vector<std::string> wrote;
  // A copy of the installer whose writer records each name and uid it is asked to allow.
  Installer with = inst_;
  with.allow_write = [&](std::string_view name, std::int64_t u) -> errors::Status {
    wrote.push_back(std::string(name) + " " + std::to_string(u));
    return errors::Ok();
  };
  EXPECT_TRUE(InstallStaged(with, StageAsAccount(Make(Hello({.version = "1.1.0"}))), q).starts_with("ok 1.1.0"));
  // The writer was asked once, for hello and the invoker's uid.
  EXPECT_EQ(wrote, std::vector<std::string>{"hello " + uid()});
  // Without --enable the writer is not asked.
  EXPECT_TRUE(InstallStaged(with, StageAsAccount(Make(Hello({.version = "1.2.0"}))), Request()).starts_with("ok"));
  // Without enable, EnableInvoker returns at once, so wrote still holds one entry.
  EXPECT_EQ(wrote.size(), 1u);
  EXPECT_EQ(MachineVersions(), (std::vector<std::string>{"1.1.0", "1.2.0"}));
}

// The secure hook fails a single file of one version, standing in for a copy that is not
// root-secure.
TEST_F(MachineInstallTest, ACopyThatIsNotRootSecureIsRemovedAgain) {
  const errors::Error insecure = errors::New("files/bin/s is writable by its group");
  Installer i = inst_;
  i.roots.secure = [&](const std::string& path) -> errors::Status {
    if (path.ends_with("/1.1.0/files/bin/s")) return errors::Fail(insecure);
    return errors::Ok();
  };
  const extension::Input v1 = Make(Hello({.version = "1.0.0"}));
  ASSERT_TRUE(InstallStaged(i, StageAsAccount(v1), Request()).starts_with("ok"));
  // 1.1.0 fails its check. The current copy is 1.0.0, a different version, so PlaceMachine removes
  // 1.1.0 and 1.0.0 stays current and alone.
  const std::string got = InstallStaged(i, StageAsAccount(Make(Hello({.version = "1.1.0"}))), Request());
  EXPECT_TRUE(got.starts_with("the machine copy is not root-secure: ")) << got;
  EXPECT_NE(got.find(insecure.Text()), std::string::npos) << got;
  // The message ends with the hint to install for the account instead.
  EXPECT_TRUE(got.ends_with("; nothing was installed — install it for this account with --user-only")) << got;
  EXPECT_EQ(MachineVersions(), std::vector<std::string>{"1.0.0"});
  EXPECT_EQ(MachineCurrent(), "1.0.0");

  // The current version placed again is kept when its check fails.
  i.roots.secure = [&](const std::string& path) -> errors::Status {
    if (path.ends_with("/1.0.0/files/bin/s")) return errors::Fail(insecure);
    return errors::Ok();
  };
  // Now 1.0.0 fails and is placed again. Its version equals the current one, so PlaceMachine does
  // not remove it, and the current copy survives.
  const std::string again = InstallStaged(i, StageAsAccount(v1), Request());
  EXPECT_TRUE(again.starts_with("the machine copy is not root-secure: ")) << again;
  EXPECT_EQ(MachineVersions(), std::vector<std::string>{"1.0.0"});
  EXPECT_EQ(MachineCurrent(), "1.0.0");
}

// Each confirmation runs as the account and returns "ok" or the error text.
TEST_F(MachineInstallTest, ConfirmMachineTellsAnotherOrAMissingCopy) {
  auto confirm = [&](std::string_view want) {
    return Run([&] {
      auto s = inst_.ConfirmMachine(Request(), want);
      return s ? std::string("ok") : s.error().Text();
    });
  };
  // Before any install Get fails, and the message wraps that failure.
  EXPECT_TRUE(
      confirm("1.0.0").starts_with("the elevated install reported success, but hello is not installed "
                                   "machine-wide: "));
  ASSERT_TRUE(InstallStaged(StageAsAccount(Make(Hello({.version = "1.1.0"})))).starts_with("ok"));
  // 1.1.0 is current, so asking for 1.2.0 fails; an empty expected version skips the comparison.
  EXPECT_EQ(confirm("1.2.0"), "the elevated install reported success, but hello 1.1.0 is current, not 1.2.0");
  EXPECT_EQ(confirm(""), "ok");
  // A copy changed after root placed it does not check out.
  testsupport::WriteText(machine_.root + "/hello/1.1.0/files/bin/s", "#!/bin/sh\necho changed\n");
  // The file was rewritten by root in the test process after placement, so Check no longer passes.
  EXPECT_NE(confirm("1.1.0"), "ok");
}

// ---- Desktops, with the platform "darwin" and launchd in memory ----

TEST_F(MachineInstallTest, AgentsArePlacedAndLoadedIntoTheOtherDesktops) {
  // The machine agent plist goes into the installer's machine agents folder, named after its
  // label.
  const std::string label = "dev.hello.agent";
  const std::string plist = inst_.machine_agents_dir + "/" + label + ".plist";
  ext_agent::testing::FakeLaunchd fake;
  Installer i = inst_;
  i.platform = "darwin";
  i.launchctl = ext_agent::Launchctl{"", fake.Runner()};
  // Three logins are listed: 501, the invoker and 502. LoadOtherDesktops skips the invoker.
  i.desktops = [&]() -> errors::Result<std::vector<std::int64_t>> {
    return std::vector<std::int64_t>{501, acct_.uid, 502};
  };
  ASSERT_TRUE(InstallStaged(i, StageAsAccount(Make(Hello({.agent_label = label}))), Request()).starts_with("ok"));
  EXPECT_EQ(Owner(plist), "0");
  EXPECT_EQ(testsupport::PermBits(plist), 0644);
  // Each other login gets a print and then a bootstrap, 501 before 502 in listing order; the
  // invoker gets none.
  EXPECT_EQ(fake.CallText(), "print gui/501/" + label + "\nbootstrap gui/501 " + plist + "\nprint gui/502/" + label +
                                 "\nbootstrap gui/502 " + plist + "\n");
  EXPECT_FALSE(fake.Has(acct_.uid, label));

  // The invoker loads its own desktop as the account.
  EXPECT_EQ(Run([&] {
              // LoadOwnDesktop runs as the account with a fresh fake and loads the agent for the
              // invoker's uid only.
              ext_agent::testing::FakeLaunchd own;
              Installer mine = i;
              mine.launchctl = ext_agent::Launchctl{"", own.Runner()};
              auto s = mine.LoadOwnDesktop(Request());
              return (s ? std::string("ok") : s.error().Text()) + "|" + own.CallText();
            }),
            "ok|print gui/" + uid() + "/" + label + "\nbootstrap gui/" + uid() + " " + plist + "\n");

  // A listing failure is a warning; a load failure too.
  ext_agent::testing::FakeLaunchd failing;
  // Bootstrapping this plist fails for every login. Each failure becomes one warning per uid, and
  // the install still reports ok.
  failing.FailBootstrap(plist);
  i.launchctl = ext_agent::Launchctl{"", failing.Runner()};
  std::ostringstream err;
  i.err = &err;
  ASSERT_TRUE(InstallStaged(i, StageAsAccount(Make(Hello({.version = "1.1.0", .agent_label = label}))), Request())
                  .starts_with("ok"));
  EXPECT_NE(err.str().find("! " + label + " for uid 501: "), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("(it loads at that login's next start)\n! " + label + " for uid 502: "), std::string::npos)
      << err.str();
  err.str("");
  // When listing fails, Desktops writes a single warning and no desktop is loaded.
  i.desktops = []() -> errors::Result<std::vector<std::int64_t>> { return errors::Fail(errors::New("ps died")); };
  ASSERT_TRUE(InstallStaged(i, StageAsAccount(Make(Hello({.version = "1.2.0", .agent_label = label}))), Request())
                  .starts_with("ok"));
  EXPECT_EQ(err.str(), "! the desktop logins could not be listed (ps died); each loads the agent at its next login\n");

  // Off "darwin" nothing is listed and the own desktop is left alone.
  Installer linux = inst_;
  // inst_ is off darwin here: Desktops returns empty without calling the desktops function, and
  // LoadOwnDesktop returns at once with success.
  bool listed = false;
  linux.desktops = [&]() -> errors::Result<std::vector<std::int64_t>> {
    listed = true;
    return std::vector<std::int64_t>{501};
  };
  EXPECT_TRUE(linux.Desktops().empty());
  EXPECT_FALSE(listed);
  EXPECT_OK(linux.LoadOwnDesktop(Request()));
}

// On darwin a per-account agent is refused by PreflightAgents, which InstallMachine runs before
// PlaceMachine, so no version appears.
TEST_F(MachineInstallTest, APerAccountAgentIsRefusedBeforeAnythingIsPlaced) {
  Installer i = inst_;
  i.platform = "darwin";
  const std::string got =
      InstallStaged(i, StageAsAccount(Make(Hello({.agent_label = "dev.hello.agent", .per_account = true}))), Request());
  EXPECT_NE(got.find(ext_agent::ErrPerAccount.Text()), std::string::npos) << got;
  EXPECT_TRUE(MachineVersions().empty());
}

}  // namespace
}  // namespace vormel::ext_install
