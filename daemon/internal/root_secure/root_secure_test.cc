/*
 * Tests for IsRootSecure and RequireRootSecureExec on fixtures built by root in a fresh folder
 * under the first root-secure system folder. File, Dir and Link create entries with a chosen mode
 * and owner, and Why returns IsRootSecure's error text, or an empty string when the path passes.
 * Expected messages are compared in full, so changing any refusal wording means changing these
 * tests.
 */
#include "daemon/internal/root_secure/root_secure.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "daemon/internal/testsupport/accounts.h"

namespace vormel::root_secure {
namespace {

namespace fs = std::filesystem;

// Fixtures live in a folder of their own under a root-owned system folder
// that nobody else may write (unlike /tmp or a checkout in a home folder),
// so the checks run wherever the tree was cloned.
class RootSecureTest : public ::testing::Test {
 protected:
  // Candidates are tried in order; one is skipped when a folder above it fails the root rule or
  // when mkdtemp fails there. mkdtemp creates the folder with mode 0700, and the chmod sets it to
  // 0755.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own the fixtures";
    for (const char* parent : {"/run", "/var/lib", "/var/cache", "/opt"}) {
      if (!IsRootSecureDir(parent)) continue;
      std::string tmpl = std::string(parent) + "/vormel-root-secure-XXXXXX";
      if (mkdtemp(tmpl.data()) == nullptr) continue;
      base_ = tmpl;
      break;
    }
    ASSERT_FALSE(base_.empty()) << "no root-owned system folder to hold the fixtures";
    ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
    ASSERT_TRUE(IsRootSecureDir(base_)) << base_;
  }
  void TearDown() override {
    if (!base_.empty()) fs::remove_all(base_);
  }
  // Applies the directory rule by hand: every ancestor must be owned by uid 0 with no 022 bits.
  // The parent of "/" is "/", which ends the loop.
  static bool IsRootSecureDir(std::string dir) {
    for (;;) {
      struct stat st{};
      if (stat(dir.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022)) return false;
      if (dir == "/") return true;
      dir = fs::path(dir).parent_path().string();
    }
  }
  // chmod runs after the write so the mode does not depend on the umask. An owner of 0 keeps the
  // file root's, and any other owner becomes both its uid and its gid.
  std::string File(const std::string& rel, mode_t mode, uid_t owner = 0) {
    std::string p = base_ + "/" + rel;
    std::ofstream(p) << "#!/bin/sh\n";
    chmod(p.c_str(), mode);
    if (owner != 0) {
      EXPECT_EQ(chown(p.c_str(), owner, owner), 0);
    }
    return p;
  }
  // chmod after mkdir so that bits the umask strips, such as group write in 0775, are really set.
  std::string Dir(const std::string& rel, mode_t mode) {
    std::string p = base_ + "/" + rel;
    mkdir(p.c_str(), mode);
    chmod(p.c_str(), mode);
    return p;
  }
  // lchown changes the owner of the link itself, not of its target.
  std::string Link(const std::string& rel, const std::string& target, uid_t owner = 0) {
    std::string p = base_ + "/" + rel;
    EXPECT_EQ(symlink(target.c_str(), p.c_str()), 0);
    if (owner != 0) {
      EXPECT_EQ(lchown(p.c_str(), owner, owner), 0);
    }
    return p;
  }
  static std::string Why(std::string_view path) {
    auto st = IsRootSecure(path);
    return st ? "" : st.error().Text();
  }

  std::string base_;
};

TEST_F(RootSecureTest, SystemProgramIsSecure) { EXPECT_EQ(Why("/usr/bin/env"), ""); }

// Each failure has exactly one message. A missing path fails inside Resolve's lstat, and its errno
// survives as ENOENT.
TEST_F(RootSecureTest, FilesAndFolders) {
  std::string good = File("good", 0755);
  std::string loose = File("loose", 0775);
  std::string owned = File("owned", 0755, 501);
  std::string wide = Dir("wide", 0775);
  std::string in_wide = File("wide/prog", 0755);
  std::string dir = Dir("dir", 0755);
  EXPECT_EQ(Why(good), "");
  EXPECT_EQ(Why(loose), loose + " is group- or world-writable (mode 775)");
  EXPECT_EQ(Why(owned), owned + " is owned by uid 501, not root");
  EXPECT_EQ(Why(in_wide), "insecure directory " + wide + " in path to " + in_wide +
                              ": must be root-owned and not writable by non-root");
  EXPECT_EQ(Why(dir), dir + " is not a regular file");
  EXPECT_EQ(Why(base_ + "/missing"), "lstat " + base_ + "/missing: no such file or directory");
  EXPECT_TRUE(errors::IsErrno(IsRootSecure(base_ + "/missing").error(), ENOENT));
}

// The root-owned 0755 file passes the file checks. The refusal comes from /tmp, which is writable
// by others.
TEST_F(RootSecureTest, FileUnderTmpFailsAtTmp) {
  char tmpl[] = "/tmp/root-secure-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string f = std::string(tmpl) + "/prog";
  std::ofstream(f) << "x";
  chmod(f.c_str(), 0755);
  EXPECT_EQ(Why(f), "insecure directory /tmp in path to " + f + ": must be root-owned and not writable by non-root");
  fs::remove_all(tmpl);
}

// Covers a root-owned link, a link owned by an account, a root link whose relative target is an
// account's link, and an account's link used as a folder inside the path.
TEST_F(RootSecureTest, LinksMustBeRootOwned) {
  std::string good = File("good", 0755);
  std::string root_link = Link("root-link", good);
  EXPECT_EQ(Why(root_link), "");

  std::string acct_link = Link("acct-link", good, 501);
  EXPECT_EQ(Why(acct_link), acct_link + " in path to " + acct_link + " is a symlink owned by uid 501, not root");

  // A root-owned link whose target runs through an account's link.
  std::string chain = Link("chain", "acct-link");
  EXPECT_EQ(Why(chain), acct_link + " in path to " + chain + " is a symlink owned by uid 501, not root");

  // A folder reached through an account's link.
  Dir("real", 0755);
  File("real/prog", 0755);
  std::string dir_link = Link("dirlink", base_ + "/real", 501);
  EXPECT_EQ(Why(dir_link + "/prog"),
            dir_link + " in path to " + dir_link + "/prog is a symlink owned by uid 501, not root");
}

// "lnk/.." is where the kernel goes after following lnk, not lnk's folder:
// a root-owned link into an account's home must not approve the account's
// file beside the link's target.
TEST_F(RootSecureTest, DotDotAfterALinkIsResolvedFirst) {
  // A real unprivileged account is needed, so that files it creates are owned by its uid.
  auto acct = testsupport::EnsureTestAccount("vmtest-rootsec");
  ASSERT_TRUE(acct) << acct.error().Text();
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease) << lease.error().Text();
  Dir("bin", 0755);
  File("bin/payload", 0755);  // what lexical cleaning would wrongly check
  std::string sub = acct->home + "/sub";
  std::string theirs = acct->home + "/payload";
  ASSERT_EQ(testsupport::RunAsAccount(*acct,
                                      [&] {
                                        if (mkdir(sub.c_str(), 0755) != 0) return 1;
                                        std::ofstream(theirs) << "#!/bin/sh\n";
                                        return chmod(theirs.c_str(), 0755);
                                      }),
            0);
  // Root owns bin/lnk, which points into the account's home. So only what lies beyond the link
  // decides the outcome.
  Link("bin/lnk", sub);
  struct Case {
    const char* name;
    std::string path, want;
  };
  // Through the link, ".." lands in the home folder, and the account's payload fails the owner
  // check. Through a real folder, ".." returns to bin and the root-owned payload passes.
  const Case cases[] = {
      {"dot-dot after a link", base_ + "/bin/lnk/../payload",
       theirs + " is owned by uid " + std::to_string(acct->uid) + ", not root"},
      {"dot-dot after a real folder", base_ + "/bin/../bin/payload", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Why(c.path), c.want);
  }
  // A root-owned file planted there is still refused: its folder is the account's.
  ASSERT_EQ(unlink(theirs.c_str()), 0);
  std::ofstream(theirs) << "#!/bin/sh\n";
  ASSERT_EQ(chmod(theirs.c_str(), 0755), 0);
  EXPECT_EQ(Why(base_ + "/bin/lnk/../payload"), "insecure directory " + acct->home + " in path to " + theirs +
                                                    ": must be root-owned and not writable by non-root");
  fs::remove_all(sub);
  unlink(theirs.c_str());
}

// Starting at l40, the file is reached at nesting depth 40, which is the limit. Starting at l41,
// it is reached at depth 41 and refused.
TEST_F(RootSecureTest, LinkChainDepth) {
  std::string good = File("good", 0755);
  // l41 -> l40 -> ... -> l1 -> good: starting at lN is a chain of N links.
  std::string prev = good;
  for (int i = 1; i <= 41; i++) prev = Link(fmt::format("l{}", i), prev);
  EXPECT_EQ(Why(base_ + "/l40"), "");
  EXPECT_EQ(Why(base_ + "/l41"), base_ + "/l41: too many levels of symbolic links");
}

// The hook adds owner_err for base_ only, and the hook is restored before the assertions. The
// error must come back as the same error, matched with errors::Is.
TEST_F(RootSecureTest, InspectionStepsDecide) {
  std::string good = File("good", 0755);
  auto prev = inspectDir;
  const errors::Error no_owner = errors::New(base_ + ": cannot read owner uid");
  inspectDir = [&](const std::string& p) {
    DirInfo d = prev(p);
    if (p == base_) d.owner_err = no_owner;
    return d;
  };
  auto st = IsRootSecure(good);
  inspectDir = prev;
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), no_owner));
}

// The advice names DirOfGiven(loose), which is base_.
TEST_F(RootSecureTest, RequireRootSecureExecExplains) {
  EXPECT_TRUE(RequireRootSecureExec("the daemon payload", "/usr/bin/env"));
  std::string loose = File("loose", 0775);
  auto st = RequireRootSecureExec("the daemon payload", loose);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "refusing to trust the daemon payload (" + loose +
                ") for a root-run service: it is not root-owned all the way to / (" + loose +
                " is group- or world-writable (mode 775)).\n"
                "A path an unprivileged user can rewrite, named by a service that runs as root, is a permanent "
                "root grant to that user.\n"
                "Check the ownership and modes of " +
                base_ +
                " and every directory above it (a package manager such as Homebrew can leave /usr/local group- "
                "or user-owned on Intel macOS).");
}

}  // namespace
}  // namespace vormel::root_secure
