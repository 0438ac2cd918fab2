/*
 * Tests the login-shell helpers without starting a shell. They cover environment order and
 * defaults, the TERM, COLORTERM and LANG checks, terminfo lookup in the home folder, which shell
 * applyShellIdentity records, working-directory resolution, holder configuration checks, and the
 * credential fields set for root and non-root callers. Replaceable hooks and the log sink are
 * swapped only for the length of a test and then restored. The permission test needs root so it
 * can create and hold a test account.
 */
#include "daemon/internal/tenant/pty/login.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::tenant::pty {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A fixed account with empty Groups; tests that need groups set them afterwards.
account::ResolvedUser User(const std::string& home) {
  return account::ResolvedUser{.Username = "ann", .UID = 1234, .GID = 99, .Home = home, .Shell = "/bin/zsh"};
}

TEST(LoginEnv, FixedEntriesInOrder) {
  TempDir home;
  auto env = buildEnv(User(home.path()), "xterm-256color", "truecolor", "en_GB.UTF-8", "ab");
  std::vector<std::string> want = {"HOME=" + home.path(),
                                   "USER=ann",
                                   "LOGNAME=ann",
                                   "SHELL=/bin/zsh",
                                   "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin",
                                   "TERM=xterm-256color",
                                   "LANG=en_GB.UTF-8",
                                   "TMPDIR=/tmp",
                                   "COLORTERM=truecolor",
                                   "VORMEL_SID=ab"};
  EXPECT_EQ(env, want);
  // With all inputs empty there are exactly the eight fixed entries: no COLORTERM or VORMEL_SID,
  // TERM falls back to xterm-256color and LANG defaults to C.UTF-8.
  env = buildEnv(User(home.path()), "", "", "", "");
  EXPECT_EQ(env.size(), 8u);
  EXPECT_EQ(env[5], "TERM=xterm-256color");
  EXPECT_EQ(env[6], "LANG=C.UTF-8");
}

TEST(LoginEnv, TerminalValueChecks) {
  struct Case {
    const char* name;
    std::string term, color_term, lang;
    std::string want_term, want_color_term, want_lang;
  };
  // A 65-character type, a space and a slash all make TERM fall back. Uppercase "TrueColor" is
  // dropped to empty, while "24bit" and "truecolor" are kept. "en US" becomes C.UTF-8, and a
  // locale with an @ modifier is kept.
  const Case cases[] = {
      {"long type", std::string(65, 'a'), "24bit", "en_US.UTF-8", "xterm-256color", "24bit", "en_US.UTF-8"},
      {"space and slash", "xterm 1", "TrueColor", "en US", "xterm-256color", "", "C.UTF-8"},
      {"slash", "../x", "truecolor", "sr_RS@latin", "xterm-256color", "truecolor", "sr_RS@latin"},
      {"unknown type", "vormel-no-such-term", "", "", "xterm-256color", "", "C.UTF-8"},
  };
  TempDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveTerm(c.term, home.path()), c.want_term);
    EXPECT_EQ(validateColorTerm(c.color_term), c.want_color_term);
    EXPECT_EQ(validateLang(c.lang), c.want_lang);
  }
}

TEST(LoginEnv, TerminfoInTheHome) {
  TempDir home;
  const std::string t = "fvormeltest";
  EXPECT_FALSE(terminfoExists(t, home.path()));
  // A directory at the entry's path fails IsFileNotDir, so TERM still falls back.
  fs::create_directories(home.Join(".terminfo/f/" + t));  // a folder does not count
  EXPECT_FALSE(terminfoExists(t, home.path()));
  EXPECT_EQ(resolveTerm(t, home.path()), "xterm-256color");
  // 66 is the lowercase hex of 'f', the other subfolder name terminfoExists tries.
  fs::create_directories(home.Join(".terminfo/66"));
  testsupport::WriteText(home.Join(".terminfo/66/" + t), "x");
  EXPECT_TRUE(terminfoExists(t, home.path()));
  EXPECT_EQ(resolveTerm(t, home.path()), t);
  EXPECT_FALSE(terminfoExists("", home.path()));
}

TEST(ShellIdentity, RequestedShellOnlyWhenAccepted) {
  std::vector<std::string> logged;
  // Log lines are captured so the refusal warning can be checked; the previous sink is restored at
  // the end.
  auto sink = log::SetSink([&](std::string_view line) { logged.emplace_back(line); });
  // A fixed identity lets the test check that the metadata fields are copied from identifyShell's
  // result.
  osys::Override<std::function<shell::Identity(std::string_view, bool)>> id(
      identifyShell,
      [](std::string_view path, bool) { return shell::Identity{"shell", "fake", "1.2.3", std::string(path)}; });
  {
    osys::Override<std::function<errors::Status(std::string_view)>> v(
        validateRequestedShell, [](std::string_view) { return errors::Fail(errors::New("not listed")); });
    auto user = User("/h");
    // ShellChosen starts filled in to show that a refused request clears it.
    session_metadata::Meta m{.ShellChosen = "/bin/fish"};
    applyShellIdentity(user, m, "/bin/fish", "sid1");
    EXPECT_EQ(m.ShellChosen, "");
    EXPECT_EQ(m.Shell, "/bin/zsh");
    EXPECT_EQ(user.Shell, "/bin/zsh");
    EXPECT_EQ(m.ShellName, "fake");
    EXPECT_EQ(m.ShellVersion, "1.2.3");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("WARN tenant/pty: requested shell refused, using the login shell"), std::string::npos);
    EXPECT_NE(logged[0].find("requested=/bin/fish"), std::string::npos) << logged[0];
  }
  {
    osys::Override<std::function<errors::Status(std::string_view)>> v(validateRequestedShell,
                                                                      [](std::string_view) { return errors::Ok(); });
    auto user = User("/h");
    session_metadata::Meta m;
    applyShellIdentity(user, m, "/bin/bash", "sid1");
    EXPECT_EQ(m.ShellChosen, "/bin/bash");
    EXPECT_EQ(m.Shell, "/bin/bash");
    EXPECT_EQ(user.Shell, "/bin/bash");
  }
  log::SetSink(sink);
}

TEST(SpawnCwd, Resolve) {
  TempDir d;
  fs::create_directories(d.Join("real"));
  // A directory link must resolve to its target. The temp dir is also passed through realpath,
  // since the expected path must itself have its links resolved.
  fs::create_directory_symlink(d.Join("real"), d.Join("link"));
  testsupport::WriteText(d.Join("file"), "x");
  char buf[PATH_MAX];
  std::string real = std::string(::realpath(d.path().c_str(), buf)) + "/real";
  EXPECT_EQ(*ResolveSpawnCwd(d.Join("link")), real);
  EXPECT_EQ(ResolveSpawnCwd(d.Join("file")).error().Text(), "cwd \"" + d.Join("file") + "\": not a directory");
  EXPECT_EQ(ResolveSpawnCwd(d.Join("none")).error().Text(),
            "cwd \"" + d.Join("none") + "\": no such file or directory");
  EXPECT_EQ(ResolveSpawnCwd("rel").error().Text(), "cwd \"rel\": not an absolute path");

  // A 32-character hex sid passes ValidateSid, so the aqua conflict check is reached.
  holderCfg both{.sid = "0123456789abcdef0123456789abcdef", .aqua = true, .aqua_downgrade = true};
  EXPECT_EQ(validateHolderCfg(both).error().Text(),
            "tenant/pty: holder --aqua and --aqua-downgrade exclude each other; refusing to downgrade session "
            "0123456789abcdef0123456789abcdef");
  // The default mode is resolved like spawn mode: the link in cwd is replaced by its real path.
  holderCfg spawn{.sid = "0123456789abcdef0123456789abcdef", .cwd = d.Join("link")};
  ASSERT_TRUE(validateHolderCfg(spawn));
  EXPECT_EQ(spawn.cwd, real);
  holderCfg re{.sid = "0123456789abcdef0123456789abcdef", .mode = "reestablish", .cwd = d.Join("none")};
  EXPECT_TRUE(validateHolderCfg(re));  // a re-establish resolves nothing
}

TEST(SpawnCwd, WithoutSearchPermission) {
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to create a test account";
  auto acct = testsupport::EnsureTestAccount("vmtest-pty");
  ASSERT_TRUE(acct) << acct.error().Text();
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease) << lease.error().Text();
  TempDir d;
  ::chmod(d.path().c_str(), 0755);
  std::string shut = d.Join("shut");
  fs::create_directories(shut);
  ::chown(shut.c_str(), acct->uid, acct->gid);
  ::chmod(shut.c_str(), 0600);
  std::string got = testsupport::RunAs(*acct, [&] {
    auto r = ResolveSpawnCwd(shut);
    return r ? *r : r.error().Text();
  });
  EXPECT_EQ(got, "cwd \"" + shut + "\": cannot be entered: permission denied");
}

TEST(Credentials, GroupsOnlyForRoot) {
  auto user = User("/h");
  user.Groups = {5, 6};
  // Root gets the account's groups set; for a non-root caller set_groups is false, so the
  // process's group list is left alone.
  auto root = credentialFor(0, user);
  EXPECT_EQ(root.uid, 1234u);
  EXPECT_EQ(root.gid, 99u);
  EXPECT_TRUE(root.set_groups);
  EXPECT_EQ(root.groups, (std::vector<std::uint32_t>{5, 6}));
  auto plain = credentialFor(1234, user);
  EXPECT_FALSE(plain.set_groups);
}

}  // namespace
}  // namespace vormel::tenant::pty
