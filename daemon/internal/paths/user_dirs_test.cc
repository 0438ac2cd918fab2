/*
 * Tests for user-dirs parsing, entry choice, file loading and directory resolution. Parser and
 * entry tests call ParseUserDirs with the path "F", so expected texts stay short. The UserRoots
 * fixture is skipped unless the process is root, because it writes root-owned files. It sets
 * VORMEL_SYSTEM_ETC to the temp etc directory and acts as uid 1000 so the override applies. Its
 * tests cover the default root, an unmounted volume, owner and mode rules, links and directories,
 * the root-ignores-override rule, over-long lines and Resolve.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/internal/paths/paths.h"
#include "daemon/internal/paths/testenv_test.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::paths {
namespace {

TEST(ParseUserDirs, GrammarErrors) {
  struct Case {
    std::string text, error;
  };
  // Must match kWantLine exactly.
  const std::string want = "want `<user|*> <absolute path>`";
  // Lines count blanks and comments, hence "F:3" in the second case. "* {user}" fails as not
  // absolute because the trial expansion fills {user} with "u". "{{user}" is one unknown group
  // starting at the first brace.
  const Case cases[] = {
      {"alice", "paths: F:1: empty path for \"alice\"; " + want},
      {"# c\n\nalice /a b", "paths: F:3: 3 fields; " + want},
      {"* {home}/../x", "paths: F:1: path \"{home}/../x\" has a .. segment"},
      {"* x/{home}", "paths: F:1: path \"x/{home}\" is not absolute"},
      {"* {user}", "paths: F:1: path \"{user}\" is not absolute"},
      {"* /{USER}", "paths: F:1: unknown placeholder {USER} (only {user} and {home})"},
      {"* /a/{{user}", "paths: F:1: unknown placeholder {{user} (only {user} and {home})"},
      {"* /a/..", "paths: F:1: path \"/a/..\" has a .. segment"},
      {"* //./", "paths: F:1: path \"//./\" is the filesystem root"},
      {"* /a\n* /b", "paths: F:2: a second `*` line (the first is line 1)"},
      {"alice /a\n  \nalice /b", "paths: F:3: user \"alice\" again (first on line 1)"},
      {".alice /a", "paths: F:1: user \".alice\": a leading dot"},
      {".. /a", "paths: F:1: user \"..\": traversal"},
      {"a/b /a", "paths: F:1: user \"a/b\": a separator or NUL byte"},
  };
  for (const Case& c : cases) {
    auto r = ParseUserDirs("F", c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
  }
}

TEST(UserDirsRoot, ChoosesEntry) {
  auto dirs = ParseUserDirs("F", "# moved roots\n* /Volumes/Data/{user}\nbob {home}/elsewhere\n");
  ASSERT_TRUE(dirs) << dirs.error().Text();
  // alice has no line of her own, so she falls to "*".
  auto a = dirs->Root("alice", "/Users/alice");
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->root, "/Volumes/Data/alice");
  EXPECT_EQ(a->source, "F:2");
  // The trailing slash in home is removed by Clean after expansion.
  auto b = dirs->Root("bob", "/Users/bob/");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->root, "/Users/bob/elsewhere");
  EXPECT_EQ(b->source, "F:3");
  auto relhome = dirs->Root("bob", "Users/bob");
  ASSERT_FALSE(relhome);
  EXPECT_EQ(relhome.error().Text(), "paths: F:3: home \"Users/bob\" is not absolute, so it cannot fill {home}");
  auto dot = dirs->Root(".x", "/h");
  ASSERT_FALSE(dot);
  EXPECT_EQ(dot.error().Text(), "paths: F:2: account name \".x\" cannot fill {user}: a leading dot");
  // Refused because the file names bob and "*" uses {user}.
  auto noname = dirs->Root("", "/h");
  ASSERT_FALSE(noname);
  EXPECT_EQ(noname.error().Text(), "paths: F names accounts, but the account for home \"/h\" has no name");
}

TEST(UserDirsRoot, NamelessAccountWithPlainStar) {
  // With no named users and no {user}, a nameless account is served.
  auto dirs = ParseUserDirs("F", "* /srv/roots/shared");
  ASSERT_TRUE(dirs);
  auto r = dirs->Root("", "/h");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->root, "/srv/roots/shared");
}

class UserRoots : public PathsTest {
 protected:
  void SetUp() override {
    PathsTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root-owned files";
    setenv("VORMEL_SYSTEM_ETC", (dir_ + "/etc").c_str(), 1);
    RunAs(1000);  // an ordinary process honours the override
  }
};

TEST_F(UserRoots, DefaultWithoutFile) {
  // No file is written, so the default root under home is used and no mount check applies.
  auto r = ReadyUserRoot("alice", "/Users/alice");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->root, "/Users/alice/.vormel");
  EXPECT_EQ(r->source, "default");
  // The channel appears after ".vormel" in all three derived paths.
  SetChannel("beta");
  EXPECT_EQ(UserPathFor("alice", "/Users/alice", {"sessions"}).value(), "/Users/alice/.vormel/beta/sessions");
  EXPECT_EQ(UserDataDirFor("alice", "/Users/alice").value(), "/Users/alice/.vormel/beta/data");
  EXPECT_EQ(AquaSocket("alice", "/Users/alice").value(), "/Users/alice/.vormel/beta/aqua.sock");
}

TEST_F(UserRoots, MissingVolumeIsReported) {
  // The volume is not created, so the root's parent is missing.
  std::string volume = dir_ + "/Volumes/Data";
  std::string file = Write("etc/user-dirs", "* " + volume + "/{user}\n");
  // UserRoot alone resolves without checking the mount.
  auto root = UserRoot("alice", "/Users/alice");
  ASSERT_TRUE(root) << root.error().Text();
  EXPECT_EQ(root->root, volume + "/alice");
  EXPECT_EQ(root->source, file + ":1");

  auto ready = ReadyUserRoot("alice", "/Users/alice");
  ASSERT_FALSE(ready);
  EXPECT_TRUE(errors::Is(ready.error(), ErrVolumeNotMounted));
  EXPECT_EQ(ready.error().Text(),
            "paths: user root " + volume + "/alice: volume not mounted: " + volume + " is missing");
  EXPECT_FALSE(UserPathFor("alice", "/Users/alice", {"sessions"}));
  // The data directory skips the mount check.
  EXPECT_EQ(UserDataDirFor("alice", "/Users/alice").value(), volume + "/alice/data");

  // Once the parent exists, the root itself need not exist.
  std::filesystem::create_directories(volume);
  EXPECT_EQ(UserPathFor("alice", "/Users/alice", {"sessions"}).value(), volume + "/alice/sessions");
}

TEST_F(UserRoots, InsecureFileRefusesEveryLookup) {
  // Mode 0664 makes the file group-writable.
  std::string file = Write("etc/user-dirs", "* /srv/{user}\n", 0664);
  auto r = UserRoot("alice", "/Users/alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "paths: " + file + ": mode 0664 is writable by group or others (want 0644, root-owned)");
  // The bad file fails lookups for any account, not only the one that would match.
  EXPECT_FALSE(UserDataDirFor("bob", "/Users/bob"));
}

TEST_F(UserRoots, OwnerRule) {
  auto acct = testsupport::EnsureTestAccount("vmtest-layout");
  ASSERT_TRUE(acct) << acct.error().Text();
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease) << lease.error().Text();
  std::string file = Write("etc/user-dirs", "* /srv/{user}\n");
  ASSERT_EQ(chown(file.c_str(), acct->uid, acct->gid), 0);
  // The file is owned by the test account, and the process acts as uid 1000, so the file is
  // refused.
  auto refused = UserRoot("alice", "/Users/alice");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "paths: " + file + ": owner uid " + std::to_string(acct->uid) +
                                        ", want 0 (a root-owned file only root may write)");
  // A non-root process accepts a file of its own.
  RunAs(acct->uid);
  auto own = UserRoot("alice", "/Users/alice");
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(own->root, "/srv/alice");
}

TEST_F(UserRoots, LinksAndFoldersAreRefused) {
  std::string real = Write("real-user-dirs", "* /srv/{user}\n");
  std::filesystem::create_directories(dir_ + "/etc");
  // The open uses O_NOFOLLOW, so a symlink at the name fails with ELOOP.
  std::filesystem::create_symlink(real, dir_ + "/etc/user-dirs");
  auto linked = UserRoot("alice", "/h");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(errors::IsErrno(linked.error(), ELOOP)) << linked.error().Text();

  std::filesystem::remove(dir_ + "/etc/user-dirs");
  std::filesystem::create_directories(dir_ + "/etc/user-dirs");
  // The fixed mode makes the reported mode string predictable.
  chmod((dir_ + "/etc/user-dirs").c_str(), 0755);
  auto folder = UserRoot("alice", "/h");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "paths: " + dir_ + "/etc/user-dirs: not a regular file (mode drwxr-xr-x)");
}

TEST_F(UserRoots, RootIgnoresOverride) {
  Write("etc/user-dirs", "* /srv/{user}\n");
  // As root, the built-in location is used whatever VORMEL_SYSTEM_ETC says.
  RunAs(0);
  EXPECT_EQ(UserDirsPath(), "/usr/local/vormel/etc/user-dirs");
  RunAs(1000);
  EXPECT_EQ(UserDirsPath(), dir_ + "/etc/user-dirs");
  EXPECT_EQ(UserRoot("alice", "/h").value().root, "/srv/alice");
}

TEST_F(UserRoots, LongLineIsAReadError) {
  // The long comment line overflows the line scanner, and its error text is passed through under
  // "read:".
  std::string file = Write("etc/user-dirs", "# " + std::string(70000, 'x') + "\n");
  auto r = UserRoot("alice", "/h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "paths: " + file + ": read: bufio.Scanner: token too long");
}

TEST_F(UserRoots, ResolveDirectories) {
  setenv("HOME", "/home/someone", 1);
  // The record's home differs from $HOME, so the expectations show which one wins.
  LookupUID = [](int64_t) -> std::optional<Invoker> { return Invoker{1000, "someone", "/home/db", ""}; };
  auto r = Resolve("", "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->ConfigDir, dir_ + "/etc");
  EXPECT_EQ(r->DataDir, "/home/someone/.vormel/data");

  unsetenv("HOME");
  // With HOME unset, the record's home is used.
  EXPECT_EQ(Resolve("", "").value().DataDir, "/home/db/.vormel/data");

  // With no HOME and no record, no home can be found.
  LookupUID = [](int64_t) -> std::optional<Invoker> { return std::nullopt; };
  auto none = Resolve("", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "paths: cannot resolve this account's home directory: $HOME is not defined");

  // Relative arguments are made absolute against the working directory.
  auto given = Resolve("rel/etc", "rel/data");
  ASSERT_TRUE(given);
  std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(given->ConfigDir, cwd + "/rel/etc");
  EXPECT_EQ(given->DataDir, cwd + "/rel/data");
}

TEST_F(UserRoots, ResolveUnderSudoUsesTheInvoker) {
  RunAs(0);
  setenv("SUDO_UID", "1000", 1);
  setenv("HOME", "/root", 1);
  LookupUID = [](int64_t uid) -> std::optional<Invoker> {
    if (uid == 1000) return Invoker{1000, "alice", "/home/alice", ""};
    return std::nullopt;
  };
  // With SUDO_UID set to 1000, the data dir follows alice rather than HOME=/root.
  auto r = Resolve("/etc/v", "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->DataDir, "/home/alice/.vormel/data");
}

}  // namespace
}  // namespace vormel::paths
