/*
 * Tests account resolution in two ways. The real account database is used for a created test
 * account, root, unknown and invalid names, and the host's /etc/shells. FakeDatabase instead
 * replaces lookupAccount, groupIDs, loginShellOf, effectiveUID and existsNotDir with lookups in
 * its own maps, restoring the originals in TearDown. RequestedShell swaps readShells and makes
 * small script files with chosen modes. The fake cases pin the order of Resolve's steps and its
 * exact error texts.
 */
#include "daemon/internal/tenant/account/account.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/tenant/policy/policy.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::tenant::account {
namespace {

namespace fs = std::filesystem;

TEST(ResolveUser, RealTestAccount) {
  // Creating the account needs root. The lease keeps the account held for the rest of the test.
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root";
  auto acct = testsupport::EnsureTestAccount("vmtest-acct");
  ASSERT_TRUE(acct) << acct.error().Text();
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease) << lease.error().Text();
  auto u = ResolveUser("vmtest-acct");
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->Username, "vmtest-acct");
  EXPECT_EQ(u->UID, int64_t(acct->uid));
  EXPECT_EQ(u->GID, int64_t(acct->gid));
  EXPECT_NE(std::find(u->Groups.begin(), u->Groups.end(), acct->gid), u->Groups.end());
  EXPECT_EQ(u->Home, acct->home);
  EXPECT_EQ(u->Shell, "/bin/bash");
  auto home = TenantHome(*u);
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, acct->home);
}

TEST(ResolveUser, RootIsASystemAccount) {
  auto u = ResolveUser("root");
  ASSERT_FALSE(u);
  // Root passes lookup and parsing, then the policy refuses uid 0 as below the system floor.
  // starts_with allows more text after the quoted part.
  EXPECT_TRUE(u.error().Text().starts_with(
      fmt::format("tenant/policy: refusing to run as system account \"root\" (uid 0 < {})", policy::kSystemUIDFloor)))
      << u.error().Text();
}

TEST(ResolveUser, UnknownAndInvalidNames) {
  auto u = ResolveUser("vmtest-nobody-here");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(),
            "tenant/account: lookup user \"vmtest-nobody-here\": user: unknown user vmtest-nobody-here");
  // "-x" fails the name check before any lookup is made.
  u = ResolveUser("-x");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(),
            "tenant/account: tenant_store: invalid username \"-x\": must match [A-Za-z0-9_][A-Za-z0-9_.-]*");
}

// Replaces the account database for one test.
class FakeDatabase : public ::testing::Test {
 protected:
  // effectiveUID is saved but not replaced here; tests that need it assign it themselves, and
  // TearDown restores it.
  void SetUp() override {
    saved_lookup_ = lookupAccount;
    saved_groups_ = groupIDs;
    saved_shell_ = loginShellOf;
    saved_euid_ = effectiveUID;
    saved_exists_ = existsNotDir;
    lookupAccount = [this](const std::string& name) -> errors::Result<AccountRecord> {
      auto it = records_.find(name);
      if (it == records_.end()) return errors::Fail(errors::New("user: unknown user " + name));
      return it->second;
    };
    // A set group_err_ fails every call. Otherwise a user gets its listed groups, or just its
    // primary gid when none are listed.
    groupIDs = [this](const AccountRecord& rec) -> errors::Result<std::vector<std::string>> {
      if (group_err_) return errors::Fail(group_err_);
      return groups_.contains(rec.Username) ? groups_[rec.Username] : std::vector<std::string>{rec.Gid};
    };
    loginShellOf = [this](const AccountRecord&) { return login_; };
    existsNotDir = [this](const std::string& p) { return present_.contains(p); };
  }
  void TearDown() override {
    lookupAccount = saved_lookup_;
    groupIDs = saved_groups_;
    loginShellOf = saved_shell_;
    effectiveUID = saved_euid_;
    existsNotDir = saved_exists_;
  }

  std::map<std::string, AccountRecord> records_ = {
      {"alice", {"alice", "2001", "2001", "/home/alice"}},
      {"baduid", {"baduid", "x12", "2001", "/home/b"}},
      {"badgid", {"badgid", "2002", "g", "/home/b"}},
  };
  std::map<std::string, std::vector<std::string>> groups_;
  // Empty until a test sets it, after which every group lookup fails.
  errors::Error group_err_;
  std::string login_ = "/bin/bash";
  std::set<std::string> present_ = {"/bin/bash", "/bin/zsh", "/bin/sh"};

 private:
  decltype(lookupAccount) saved_lookup_;
  decltype(groupIDs) saved_groups_;
  decltype(loginShellOf) saved_shell_;
  decltype(effectiveUID) saved_euid_;
  decltype(existsNotDir) saved_exists_;
};

TEST_F(FakeDatabase, StepsFailInOrder) {
  // The error is set for all three names, yet baduid and badgid fail earlier, showing that both id
  // parses run before groups are listed.
  group_err_ = errors::New("no group service");
  struct Case {
    std::string name;
    std::string want;
  };
  std::vector<Case> cases = {
      {"baduid",
       "tenant/account: user \"baduid\" has non-numeric uid \"x12\": strconv.Atoi: parsing \"x12\": invalid syntax"},
      {"badgid",
       "tenant/account: user \"badgid\" has non-numeric gid \"g\": strconv.Atoi: parsing \"g\": invalid syntax"},
      {"alice", "tenant/account: group ids for \"alice\": no group service"},
  };
  for (const auto& c : cases) {
    auto u = ResolveUser(c.name);
    ASSERT_FALSE(u) << c.name;
    EXPECT_EQ(u.error().Text(), c.want);
  }
  // Wrapping keeps the cause, so errors::Is still finds it under the prefix.
  EXPECT_TRUE(errors::Is(ResolveUser("alice").error(), group_err_));
}

TEST_F(FakeDatabase, GroupsAreCappedAndAllChecked) {
  std::vector<std::string> twenty;
  // Group ids 3000 to 3019; the cap keeps 3000 to 3015.
  for (int i = 0; i < 20; i++) twenty.push_back(std::to_string(3000 + i));
  groups_["alice"] = twenty;
  auto u = ResolveUser("alice");
  ASSERT_TRUE(u) << u.error().Text();
  ASSERT_EQ(u->Groups.size(), 16u);
  EXPECT_EQ(u->Groups.front(), 3000u);
  EXPECT_EQ(u->Groups.back(), 3015u);

  // Index 18 lies beyond the cap, yet resolving still fails, because every text is parsed before
  // CapGroups.
  twenty[18] = "staff";
  groups_["alice"] = twenty;
  u = ResolveUser("alice");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(),
            "tenant/account: user \"alice\" has non-numeric gid \"staff\": strconv.ParseUint: parsing \"staff\": "
            "invalid syntax");
}

TEST_F(FakeDatabase, RequireOwnUID) {
  effectiveUID = [] { return int64_t(2001); };
  EXPECT_TRUE(RequireOwnUID("alice"));
  effectiveUID = [] { return int64_t(2002); };
  auto u = RequireOwnUID("alice");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "tenant/account: \"alice\" is uid 2001, not this child's user (euid 2002)");
  // The uid is compared before the later steps run.
  u = RequireOwnUID("badgid");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(),
            "tenant/account: user \"badgid\" has non-numeric gid \"g\": strconv.Atoi: parsing \"g\": invalid syntax");
  effectiveUID = [] { return int64_t(0); };
  u = RequireOwnUID("badgid");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "tenant/account: \"badgid\" is uid 2002, not this child's user (euid 0)");
}

TEST_F(FakeDatabase, ShellRule) {
  struct Case {
    std::string login;
    std::set<std::string> present;
    std::string want;
  };
  // Each case sets the login shell and which paths exist. A relative or missing login falls to
  // /bin/zsh, an empty one falls to whatever exists, and with nothing present "/bin/sh" is still
  // returned.
  std::vector<Case> cases = {
      {"/bin/bash", {"/bin/bash", "/bin/zsh", "/bin/sh"}, "/bin/bash"},
      {"bash", {"/bin/bash", "/bin/zsh", "/bin/sh"}, "/bin/zsh"},  // relative
      {"/bin/bash", {"/bin/zsh", "/bin/sh"}, "/bin/zsh"},          // missing or a directory
      {"", {"/bin/sh"}, "/bin/sh"},
      {"/bin/bash", {}, "/bin/sh"},
  };
  for (const auto& c : cases) {
    login_ = c.login;
    present_ = c.present;
    auto u = ResolveUser("alice");
    ASSERT_TRUE(u) << u.error().Text();
    EXPECT_EQ(u->Shell, c.want) << c.login;
  }
}

TEST(TenantHome, NeedsAnAbsoluteHome) {
  for (std::string home : {"", "relative/home"}) {
    ResolvedUser u;
    u.UID = 2001;
    u.Home = home;
    auto h = TenantHome(u);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), "tenant/account: uid 2001 has no absolute home");
  }
}

TEST(CapGroups, KeepsTheFirstSixteen) {
  std::vector<uint32_t> g(20);
  for (uint32_t i = 0; i < 20; i++) g[i] = i;
  auto c = CapGroups(g);
  ASSERT_EQ(c.size(), 16u);
  EXPECT_EQ(c.back(), 15u);
  EXPECT_EQ(CapGroups({1, 2}).size(), 2u);
}

class RequestedShell : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = readShells; }
  void TearDown() override { readShells = saved_; }
  // Writes a two-word script and sets its mode, so only the mode differs between files.
  std::string File(const std::string& name, mode_t mode) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\n";
    chmod(p.c_str(), mode);
    return p;
  }
  testsupport::TempDir tmp_;
  std::string dir_ = tmp_.path();
  decltype(readShells) saved_;
};

TEST_F(RequestedShell, Checks) {
  std::string noexec = File("noexec", 0644);
  std::string tmux = File("tmux", 0755);
  std::string bash = File("bash", 0755);
  std::string odd = File("odd", 0755);
  // The fake list holds a comment line, noexec, an indented tmux with a trailing comment,
  // /bin/bash and a relative entry.
  std::string list = fmt::format("# comment\n{}\n  {}  # trailing\n/bin/bash\nnot/absolute\n", noexec, tmux);
  readShells = [&]() -> errors::Result<std::string> { return list; };
  struct Case {
    std::string path;
    const errors::Error* want;  // nullptr = accepted
  };
  // noexec is listed but fails as not executable, showing the file check comes before the list.
  // The temporary bash is accepted, although only /bin/bash is listed by that name.
  std::vector<Case> cases = {
      {"", &ErrShellNotAbsolute},
      {"bin/bash", &ErrShellNotAbsolute},
      {"/bin//bash", &ErrShellNotAbsolute},
      {"/bin/bash/", &ErrShellNotAbsolute},
      {"/bin/./bash", &ErrShellNotAbsolute},
      {"/bin", &ErrShellNotExecutable},
      {dir_ + "/missing", &ErrShellNotExecutable},
      {noexec, &ErrShellNotExecutable},
      {tmux, &ErrShellNotListed},  // listed, but a multiplexer
      {odd, &ErrShellNotListed},
      {bash, nullptr},  // same base name as a listed shell
      {"/bin/bash", nullptr},
  };
  for (const auto& c : cases) {
    auto st = ValidateRequestedShell(c.path);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.path << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st) << c.path;
    EXPECT_TRUE(errors::Is(st.error(), *c.want)) << st.error().Text();
    // The text is the sentinel's text, then ": ", then the quoted path.
    EXPECT_EQ(st.error().Text(), c.want->Text() + ": \"" + c.path + "\"");
  }

  // A list that cannot be read refuses even a shell that passed the file checks.
  readShells = []() -> errors::Result<std::string> {
    return errors::Fail(errors::PathError("open", "/etc/shells", EACCES));
  };
  auto st = ValidateRequestedShell(bash);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tenant/account: requested shell is not listed in /etc/shells: \"" + bash +
                                   "\" (/etc/shells is unreadable: open /etc/shells: permission denied)");
}

// Depends on the host: /bin/bash must be listed there, and tmux is checked only when installed.
TEST(RequestedShellOnThisHost, RealShellsFile) {
  EXPECT_TRUE(ValidateRequestedShell("/bin/bash"));
  if (access("/usr/bin/tmux", X_OK) == 0) {
    EXPECT_TRUE(errors::Is(ValidateRequestedShell("/usr/bin/tmux").error(), ErrShellNotListed));
  }
}

}  // namespace
}  // namespace vormel::tenant::account
