/*
 * Checks the account filters against temporary homes, the passwd read cap and the listing of a
 * Users folder. candidateAccounts and osys::LookupUser are overridden for the length of a scope,
 * so no real accounts are read.
 */
#include "daemon/internal/root_serve/sweep.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/paths/paths.h"

namespace vormel::root_serve {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

TEST(SweepAccounts, HarnessFolderAndQuotaRecord) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> make;  // root: the account's user root
    bool harness;
    bool quota;
  };
  // A harness that is a symlink to a folder, or a plain file, is not a harness folder, but in both
  // cases the user root exists, so a quota record is still offered.
  const Case cases[] = {
      {"nothing at all", [](const std::string&) {}, false, false},
      {"a user root without records", [](const std::string& r) { fs::create_directories(r); }, false, true},
      {"a harness folder", [](const std::string& r) { fs::create_directories(r + "/harness"); }, true, true},
      {"harness is a link to a folder",
       [&](const std::string& r) {
         fs::create_directories(r);
         fs::create_directories(tmp.Join("elsewhere"));
         fs::create_directory_symlink(tmp.Join("elsewhere"), r + "/harness");
       },
       false, true},
      {"harness is a file",
       [](const std::string& r) {
         fs::create_directories(r);
         testsupport::WriteText(r + "/harness", "x");
       },
       false, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "acct" + std::to_string(i);
    const std::string home = tmp.Join("home" + std::to_string(i++));
    fs::create_directories(home);
    auto harness = paths::UserPathFor(name, home, {"harness"});
    ASSERT_TRUE(harness) << harness.error().Text();
    // The user root is derived from the harness path by dropping its last component, so the cases
    // build exactly what HasHarnessFolder and QuotaRecordOf look at.
    const std::string root = harness->substr(0, harness->rfind('/'));
    c.make(root);
    EXPECT_EQ(HasHarnessFolder(1000, name, home), c.harness);
    auto rec = QuotaRecordOf(1000, name, home);
    EXPECT_EQ(rec.has_value(), c.quota);
    if (rec) EXPECT_EQ(*rec, root + "/harness-quota.json");
    // The second account shares the home but has an empty name, which both filters must drop, so
    // each list holds at most the case's one account.
    osys::Override only(candidateAccounts,
                        [&] { return std::vector<os_metrics::Account>{{1000, name, home}, {1001, "", home}}; });
    EXPECT_EQ(ListHarnessTenants().size(), c.harness ? 1u : 0u);
    EXPECT_EQ(QuotaAccounts().size(), c.quota ? 1u : 0u);
  }
  // A relative home is refused before any path is built.
  EXPECT_FALSE(HasHarnessFolder(1000, "x", "relative/home"));
  EXPECT_FALSE(HasHarnessFolder(1000, "", tmp.path()));
}

TEST(SweepAccounts, PasswdIsReadUpToItsCap) {
  TempDir tmp;
  std::string text = "alice:x:1000:1000::/home/alice:/bin/sh\n";
  // The '#' filler line ends 9 bytes short of the cap, so bob's line straddles it and only its
  // first 9 bytes are read. Only alice may come back as an account.
  text += std::string(kPasswdReadCap - text.size() - 10, '#') + "\n";
  text += "bob:x:1001:1001::/home/bob:/bin/sh\n";  // beyond the cap
  testsupport::WriteText(tmp.Join("passwd"), text);
  auto got = PasswdAccountsIn(tmp.Join("passwd"));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Name, "alice");
  EXPECT_EQ((*got)[0].Home, "/home/alice");
  auto missing = PasswdAccountsIn(tmp.Join("none"));
  ASSERT_FALSE(missing);
  // A missing file surfaces as ErrNotExist, through the errno fallback in PasswdAccountsIn.
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
}

TEST(SweepAccounts, UsersFolderEntries) {
  TempDir users;
  // "Shared" and ".hidden" are skipped by name, carl is a plain file, and ghost is unknown to the
  // overridden lookup, which leaves ann and bob.
  for (const char* d : {"Shared", ".hidden", "ann", "ghost", "bob"}) fs::create_directories(users.Join(d));
  testsupport::WriteText(users.Join("carl"), "a plain file");
  osys::Override lookup(osys::LookupUser, [](std::string_view name) -> errors::Result<osys::User> {
    if (name == "ghost") return errors::Fail(osys::ErrUnknownUser);
    return osys::User{std::string(name), 1, 1, "/Users/" + std::string(name), "/bin/zsh"};
  });
  auto got = DarwinAccounts(users.path());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "ann");  // name order
  EXPECT_EQ(got[1].Name, "bob");
  EXPECT_EQ(got[1].Home, "/Users/bob");
  // A missing folder yields an empty list, not an error.
  EXPECT_TRUE(DarwinAccounts(users.Join("missing")).empty());
}

}  // namespace
}  // namespace vormel::root_serve
