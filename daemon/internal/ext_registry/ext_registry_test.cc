/*
 * Tests the production roots for each channel, the trust set, the PATH search for the client, and
 * how Enabled, OptIn, BoxOverrides and BoxTable combine an account's registry with the machine's.
 * EnabledTest uses the RootsTest fixture, which places signed packages into a root-owned machine
 * registry and into a throwaway account's registry written as that account. The extensions-allow
 * file is written with one "name uid" line per enable. UseNames and RefusalTexts flatten results
 * into strings so whole lists compare in one assertion.
 */
#include "daemon/internal/ext_registry/ext_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel/channel.h"
#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/ext_registry/roots_testing.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::ext_registry {
namespace {

using testing::BoxCommand;
using testing::BoxPackage;

// Each use becomes "scope:name", for example "machine:mail".
std::vector<std::string> UseNames(const std::vector<Use>& uses) {
  std::vector<std::string> out;
  for (const auto& u : uses) out.push_back(u.scope + ":" + u.installed.name);
  return out;
}
// Each refusal becomes "scope:name:text". A whole-scope refusal has an empty name and so shows as
// "account::...".
std::vector<std::string> RefusalTexts(const std::vector<Refusal>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.scope + ":" + r.name + ":" + r.err.Text());
  return out;
}

// SetChannel changes process-wide names, so the loop resets to "production" at the end for later
// tests.
TEST(Production, RootsFollowTheChannel) {
  for (const char* ch : {"production", "beta"}) {
    paths::SetChannel(ch);
    Roots r = Production();
    const bool beta = std::string(ch) == "beta";
    // The beta channel inserts a "beta" folder under the system root and the user folder; it also
    // names the daemon "vormeldb".
    EXPECT_EQ(r.machine_root, beta ? "/usr/local/vormel/beta/extensions" : "/usr/local/vormel/extensions");
    EXPECT_EQ(r.machine_owner, 0u);
    extension::Registry m = r.Machine();
    EXPECT_EQ(m.scope, "machine");
    EXPECT_EQ(m.uid, 0u);
    ASSERT_TRUE(m.secure);
    extension::Registry a = r.RegistryFor("account", Account{501, "ann", "/home/ann"});
    EXPECT_EQ(a.root, beta ? "/home/ann/.vormel/beta/extensions" : "/home/ann/.vormel/extensions");
    EXPECT_EQ(a.scope, "account");
    EXPECT_EQ(a.uid, 501u);
    // Only the machine registry carries the root-secure check.
    EXPECT_FALSE(a.secure);
    EXPECT_EQ(VormeldBin(), beta ? "/usr/local/vormel/beta/bin/vormeldb" : "/usr/local/vormel/bin/vormeld");
  }
  paths::SetChannel("production");
}

// Every scope and account pairing must yield exactly the release keys, compared by key ID in
// order.
TEST(Production, TrustIsTheReleaseKeyForEveryScope) {
  Roots r = Production();
  const auto want = extension::ReleaseTrust().keys();
  for (const char* scope : {"machine", "account"}) {
    for (const Account& a : {Account{501, "ann", "/home/ann"}, Account{502, "bob", "/home/bob"}}) {
      auto t = r.Trust(scope, a);
      ASSERT_TRUE(t);
      ASSERT_EQ(t->keys().size(), want.size());
      for (std::size_t i = 0; i < want.size(); i++) EXPECT_EQ(t->keys()[i].KeyIDBytes(), want[i].KeyIDBytes());
    }
  }
}

// real/vormel is executable, bin/vormel links to it, and plain/vormel is not executable. With
// plain first on PATH, the search passes plain and returns the canonical real path.
TEST(VormelBin, FoundOnPathWithLinksResolved) {
  testsupport::TempDir tmp;
  const auto names = channel::For("production");
  ASSERT_EQ(::mkdir(tmp.Join("real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.Join("bin").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.Join("plain").c_str(), 0755), 0);
  testsupport::WriteText(tmp.Join("real/vormel"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(tmp.Join("real/vormel").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("../real/vormel", tmp.Join("bin/vormel").c_str()), 0);
  // Not executable: skipped, as a shell would.
  testsupport::WriteText(tmp.Join("plain/vormel"), "x");
  const std::string real = std::filesystem::canonical(tmp.Join("real/vormel")).string();
  EXPECT_EQ(VormelBinIn(names, tmp.Join("plain") + ":" + tmp.Join("bin")), real);
  EXPECT_EQ(VormelBinIn(names, tmp.Join("plain")), "");
  EXPECT_EQ(VormelBinIn(names, ""), "");
  // A link whose target is gone cannot be resolved.
  ASSERT_EQ(::symlink("../gone/vormel", tmp.Join("plain/vormelb").c_str()), 0);
  // The beta client name is looked up in plain, where its only entry is a dangling link. stat
  // fails on it, so nothing is found.
  EXPECT_EQ(VormelBinIn(channel::For("beta"), tmp.Join("plain")), "");
}

class EnabledTest : public testing::RootsTest {};

// The account owns notes; the machine holds notes, mail and tools; the allow file enables only
// mail for the account's uid. The own notes silently shadows the machine notes, mail is used, and
// tools is refused.
TEST_F(EnabledTest, OwnCopiesFirstThenEnabledMachineCopies) {
  PlaceAccount(Package(BoxPackage("notes", R"("files":["bin/s"])")));
  PlaceMachine(Package(BoxPackage("notes", R"("files":["bin/s"])")));
  PlaceMachine(Package(BoxPackage("mail", R"("files":["bin/s"])")));
  PlaceMachine(Package(BoxPackage("tools", R"("files":["bin/s"])")));
  WriteAllow("mail " + std::to_string(acct_.uid) + "\n");

  auto [uses, refusals] = roots_.Enabled(account_);
  EXPECT_EQ(UseNames(uses), (std::vector<std::string>{"account:notes", "machine:mail"}));
  EXPECT_EQ(uses[0].registry.root, home_ + "/.vormel/extensions");
  EXPECT_EQ(RefusalTexts(refusals),
            (std::vector<std::string>{"machine:tools:installed, not enabled for " + acct_.name}));
  EXPECT_TRUE(errors::Is(refusals[0].err, ErrNotEnabled));

  // Another uid: the line names the first account only.
  const ext_registry::Account other{acct_.uid + 1, "someone-else", base_ + "/nohome"};
  auto [ou, orf] = roots_.Enabled(other);
  EXPECT_TRUE(ou.empty());
  EXPECT_EQ(RefusalTexts(orf), (std::vector<std::string>{"machine:mail:installed, not enabled for someone-else",
                                                         "machine:notes:installed, not enabled for someone-else",
                                                         "machine:tools:installed, not enabled for someone-else"}));

  // uid 0 reads nothing and gets one refusal.
  auto [ru, rr] = roots_.Enabled(ext_registry::Account{0, "root", "/root"});
  EXPECT_TRUE(ru.empty());
  EXPECT_EQ(RefusalTexts(rr),
            (std::vector<std::string>{"account::extension code never runs as root: run it as the account"}));
  EXPECT_TRUE(errors::Is(rr[0].err, extension::ErrNeverAsRoot));
  auto root_opt = roots_.OptIn(ext_registry::Account{0, "root", "/root"}, "mail");
  ASSERT_FALSE(root_opt);
  EXPECT_TRUE(errors::Is(root_opt.error(), extension::ErrNeverAsRoot));

  // Without the allow file nothing of the machine is enabled; a file others
  // may write is refused for each machine copy with the name in front.
  ASSERT_EQ(::unlink(roots_.allow_path.c_str()), 0);
  auto [nu, nr] = roots_.Enabled(account_);
  EXPECT_EQ(UseNames(nu), (std::vector<std::string>{"account:notes"}));
  EXPECT_EQ(nr.size(), 2u);
  WriteAllow("mail " + std::to_string(acct_.uid) + "\n", 0666);
  auto [bu, br] = roots_.Enabled(account_);
  EXPECT_EQ(UseNames(bu), (std::vector<std::string>{"account:notes"}));
  ASSERT_EQ(br.size(), 2u);
  EXPECT_TRUE(br[0].err.Text().starts_with("mail: tenant/policy: extensions-allow refused: ")) << br[0].err.Text();
  EXPECT_FALSE(errors::Is(br[0].err, ErrNotEnabled));
}

// Making the own mail receipt group-writable makes listing the account registry fail with
// ErrUntrustedFile. The whole account scope is refused, so the machine mail is used and the
// machine notes is refused.
TEST_F(EnabledTest, ABrokenOwnCopyRefusesTheAccountScopeAndShadowsNothing) {
  PlaceAccount(Package(BoxPackage("notes", R"("files":["bin/s"])")));
  PlaceAccount(Package(BoxPackage("mail", R"("files":["bin/s"])")));
  PlaceMachine(Package(BoxPackage("notes", R"("files":["bin/s"])")));
  PlaceMachine(Package(BoxPackage("mail", R"("files":["bin/s"])")));
  WriteAllow("mail " + std::to_string(acct_.uid) + "\n");
  const std::string receipt = home_ + "/.vormel/extensions/mail/1.0.0/receipt.json";
  ASSERT_EQ(::chmod(receipt.c_str(), 0664), 0);

  auto [uses, refusals] = roots_.Enabled(account_);
  EXPECT_EQ(UseNames(uses), (std::vector<std::string>{"machine:mail"}));
  ASSERT_EQ(refusals.size(), 2u);
  EXPECT_EQ(refusals[0].name, "");
  EXPECT_EQ(refusals[0].scope, "account");
  EXPECT_TRUE(errors::Is(refusals[0].err, extension::ErrUntrustedFile)) << refusals[0].err.Text();
  EXPECT_EQ(RefusalTexts({refusals[1]}),
            (std::vector<std::string>{"machine:notes:installed, not enabled for " + acct_.name}));

  // OptIn: the own copy's load error stands even though the machine copy is
  // enabled; a name the account lacks falls to the machine.
  auto mail = roots_.OptIn(account_, "mail");
  ASSERT_FALSE(mail);
  EXPECT_TRUE(errors::Is(mail.error(), extension::ErrUntrustedFile)) << mail.error().Text();
  auto notes = roots_.OptIn(account_, "notes");
  ASSERT_TRUE(notes) << notes.error().Text();
  EXPECT_EQ(notes->scope, "account");
  // The receipt mode is restored and the own notes removed. notes now falls to the machine copy,
  // which is not enabled. An unknown name fails with ErrNotInstalled from the machine, and mail
  // resolves to the account's copy again.
  ASSERT_EQ(::chmod(receipt.c_str(), 0600), 0);
  ASSERT_TRUE(roots_.AccountRegistry(home_, acct_.uid).Remove("notes"));
  auto machine_notes = roots_.OptIn(account_, "notes");
  ASSERT_FALSE(machine_notes);
  EXPECT_EQ(machine_notes.error().Text(), "installed, not enabled for " + acct_.name);
  auto none = roots_.OptIn(account_, "nothing");
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), extension::ErrNotInstalled));
  auto m = roots_.OptIn(account_, "mail");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->scope, "account");
}

// The own notes declares "notes add"; the machine mail declares "notes" with an install time one
// second later; plain declares no commands. The machine overrides are written as root and the
// account's as the account. BoxOverrides must list the machine decision before the account's.
TEST_F(EnabledTest, BoxTableFromUsableCopiesWithMachineDecisionsFirst) {
  PlaceAccount(Package(BoxPackage("notes", R"("files":["bin/s"],"commands":[)" + BoxCommand({"notes", "add"}) + "]")),
               1767225600);
  PlaceAccount(Package(BoxPackage("plain", R"("files":["bin/s"])")));
  PlaceMachine(Package(BoxPackage("mail", R"("files":["bin/s"],"commands":[)" + BoxCommand({"notes"}) + "]")),
               1767225601);
  WriteAllow("mail " + std::to_string(acct_.uid) + "\n");

  extension::Overrides mo;
  mo.box.push_back({{"notes"}, "mail", {"notes"}, At(1)});
  ASSERT_TRUE(roots_.Machine().WriteOverrides(mo));
  extension::Overrides ao;
  ao.box.push_back({{"notes"}, "notes", {"mail"}, At(2)});
  const extension::Registry own = roots_.AccountRegistry(home_, acct_.uid);
  ASSERT_EQ(testsupport::RunAs(acct_,
                               [&]() -> std::string {
                                 auto s = own.WriteOverrides(ao);
                                 return s ? "ok" : s.error().Text();
                               }),
            "ok");
  auto o = roots_.BoxOverrides(account_);
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->v, 1);
  EXPECT_FALSE(o->decisions.has_value());
  ASSERT_EQ(o->box.size(), 2u);
  EXPECT_EQ(o->box[0].winner, "mail");
  EXPECT_EQ(o->box[1].winner, "notes");

  auto [uses, refusals] = roots_.Enabled(account_);
  EXPECT_TRUE(refusals.empty());
  // Empty overrides are passed so the declared order reflects only the order of uses: the own
  // notes, then the machine mail.
  auto [table, err] = BoxTable({"extension", "help"}, uses, extension::Overrides{});
  EXPECT_FALSE(err);
  std::vector<std::string> declared;
  for (const auto& d : table.declared) declared.push_back(d.ext);
  // plain has no box commands and is not declared.
  EXPECT_EQ(declared, (std::vector<std::string>{"notes", "mail"}));

  // A version-2 overrides record in the machine registry fails the merge.
  const std::string path = roots_.machine_root + "/overrides.json";
  testsupport::WriteText(path, "{\"v\":2}\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(roots_.BoxOverrides(account_));
}

}  // namespace
}  // namespace vormel::ext_registry
