/*
 * Tests the lexical path helpers, the names derived per channel, the refusal of VORMEL_SYSTEM_ETC
 * when running as root, the file names under Roots, elevation detection through sudo and doas with
 * stubbed lookups, and the real user database. Fixture tests derive from PathsTest, which puts
 * back the hooks, the channel and the environment afterwards, so each test may change them freely.
 */
#include "daemon/internal/paths/paths.h"

#include <gtest/gtest.h>

#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/testenv_test.h"

namespace vormel::paths {
namespace {

TEST(Filepath, CleanJoinDir) {
  struct Case {
    std::string in, clean, dir;
  };
  // "/../x" shows that ".." at the root stays at the root, while "../../a" keeps its leading ".."
  // elements because the path is relative.
  const Case cases[] = {
      {"", ".", "."},
      {"/", "/", "/"},
      {"a/b/../c/", "a/c", "a/b/../c"},
      {"/../x", "/x", "/"},
      {"../../a", "../../a", "../.."},
      {"//a//b/.", "/a/b", "/a/b"},
      {"a", "a", "."},
      {"a/..", ".", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Clean(c.in), c.clean) << c.in;
  }
  // Dir cleans what is left, so "/a" gives "/" and a bare name gives ".".
  EXPECT_EQ(Dir("/a/b"), "/a");
  EXPECT_EQ(Dir("/a"), "/");
  EXPECT_EQ(Dir("a"), ".");
  EXPECT_EQ(Dir("beta/data"), "beta");
  // Join drops empty parts: when all parts are empty the result is "", not ".".
  EXPECT_EQ(Join({"", ""}), "");
  EXPECT_EQ(Join({"", "etc"}), "etc");
  // The joined "/h/../x/y/" is cleaned as a whole into "/x/y".
  EXPECT_EQ(Join({"/h/", "../x", "y/"}), "/x/y");
}

TEST(Filepath, ModeString) {
  EXPECT_EQ(ModeString(S_IFDIR | 0755), "drwxr-xr-x");
  EXPECT_EQ(ModeString(S_IFREG | 0640), "-rw-r-----");
  // A character device shows both "D" and "c" before the permission letters.
  EXPECT_EQ(ModeString(S_IFCHR | 0666), "Dcrw-rw-rw-");
  EXPECT_EQ(ModeString(S_IFIFO | 0600), "prw-------");
  // The sticky bit adds "t" after the type letter "d".
  EXPECT_EQ(ModeString(S_IFDIR | S_ISVTX | 0777), "dtrwxrwxrwx");
}

class Channel : public PathsTest {};

// This depends on the previous fixture's TearDown having reset the channel to production.
TEST_F(Channel, StartsAsProduction) {
  EXPECT_EQ(CurrentChannel(), "production");
  EXPECT_EQ(CurrentNames(), channel::For("production"));
}

TEST_F(Channel, DerivedNamesPerChannel) {
  struct Case {
    std::string word, etc, run, rel, plist_tail;
  };
#ifdef __APPLE__
  // The run directory differs between the two operating systems, so the expected value is chosen
  // at compile time.
  const std::string run = "/var/run/vormeld";
#else
  const std::string run = "/run/vormeld";
#endif
  const Case cases[] = {
      {"production", "/usr/local/vormel/etc", run, ".vormel/sessions", ".vormeld-aqua.plist"},
      {"beta", "/usr/local/vormel/beta/etc", run + "/beta", ".vormel/beta/sessions", ".vormeldb-aqua.plist"},
  };
  for (const Case& c : cases) {
    SetChannel(c.word);
    EXPECT_EQ(CurrentChannel(), c.word);
    EXPECT_EQ(SystemEtc(), c.etc);
    EXPECT_EQ(SystemRunDir(), c.run);
    EXPECT_EQ(SystemLocalSocket(), c.run + "/local.sock");
    EXPECT_EQ(UserRel({"sessions"}), c.rel);
    EXPECT_TRUE(AquaAgentPlist().starts_with("/Library/LaunchAgents/")) << AquaAgentPlist();
    EXPECT_TRUE(AquaAgentPlist().ends_with(c.plist_tail)) << AquaAgentPlist();
    EXPECT_EQ(AquaLaunchdLabel(), CurrentNames().AquaLaunchdLabel);
  }
  // After the loop the channel is still beta, so UserRel with no parts gives beta's root on its
  // own.
  EXPECT_EQ(UserRel(), ".vormel/beta");
}

TEST_F(Channel, UnknownWordLeavesEmptyNames) {
  SetChannel("nightly");
  EXPECT_EQ(CurrentNames(), channel::Names{});
  // An unknown word leaves empty names, so UserRel gives back just the parts.
  EXPECT_EQ(UserRel({"sessions"}), "sessions");
  EXPECT_EQ(SystemEtc(), "etc");
}

TEST_F(Channel, SystemEtcOverride) {
  SetChannel("beta");
  setenv("VORMEL_SYSTEM_ETC", "", 1);
  EXPECT_EQ(SystemEtc(), "/usr/local/vormel/beta/etc");
  setenv("VORMEL_SYSTEM_ETC", "/tmp/etc-here", 1);
  EXPECT_EQ(SystemEtc(), "/tmp/etc-here");
}

// A non-root uid may use the override. Root is refused, and the message quotes the value. A
// trailing-slash spelling of the fixed directory is accepted after cleaning. With the variable
// unset, root gets the fixed directory.
TEST_F(Channel, WritersAsRootIgnoreNoOverride) {
  setenv("VORMEL_SYSTEM_ETC", "/tmp/elsewhere", 1);
  RunAs(1000);
  EXPECT_EQ(SystemEtcForWriting().value(), "/tmp/elsewhere");
  RunAs(0);
  auto refused = SystemEtcForWriting();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "paths: refusing VORMEL_SYSTEM_ETC=\"/tmp/elsewhere\" as root: root writes only /usr/local/vormel/etc");
  setenv("VORMEL_SYSTEM_ETC", "/usr/local/vormel/etc/", 1);
  EXPECT_TRUE(SystemEtcForWriting());
  unsetenv("VORMEL_SYSTEM_ETC");
  EXPECT_EQ(SystemEtcForWriting().value(), "/usr/local/vormel/etc");
}

TEST_F(Channel, RootsPaths) {
  Roots r{"/etc/v", "/d"};
  EXPECT_EQ(r.LocalSocket(), "/d/local.sock");
  EXPECT_EQ(r.NoLocal(), "/etc/v/no-local");
  EXPECT_EQ(r.SharedUploads(), "/etc/v/shared-uploads");
  EXPECT_EQ(r.SpawnAllow(), "/etc/v/spawn-allow");
  EXPECT_EQ(r.SpawnAllowSystemUIDs(), "/etc/v/spawn-allow-system-uids");
}

class Elevation : public PathsTest {
 protected:
  void SetUp() override {
    PathsTest::SetUp();
    // Only uid 501 (alice) and name bob are known to the stubs; every other lookup reports
    // nothing.
    LookupUID = [](int64_t uid) -> std::optional<Invoker> {
      if (uid == 501) return Invoker{501, "alice", "/home/alice", ""};
      return std::nullopt;
    };
    LookupName = [](const std::string& name) -> std::optional<Invoker> {
      if (name == "bob") return Invoker{502, "bob", "/home/bob", ""};
      return std::nullopt;
    };
  }
};

TEST_F(Elevation, SudoAndDoas) {
  struct Case {
    const char* sudo;
    const char* doas;
    std::optional<std::string> name, reason;
  };
  // "x1" is not a number and "777" has no account, so both fall through to doas. An empty SUDO_UID
  // acts as unset, and carol is unknown, so that case reports nothing.
  const Case cases[] = {
      {"501", nullptr, "alice", "sudo from uid 501"}, {"501", "bob", "alice", "sudo from uid 501"},  // sudo wins
      {"0", "bob", "bob", "doas from user bob"},  // uid 0 is no sudo elevation
      {"0", nullptr, std::nullopt, std::nullopt},     {"x1", "bob", "bob", "doas from user bob"},
      {"777", "bob", "bob", "doas from user bob"},  // unknown uid falls through
      {nullptr, "root", std::nullopt, std::nullopt},  {"", "carol", std::nullopt, std::nullopt},
      {nullptr, nullptr, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.sudo)
      setenv("SUDO_UID", c.sudo, 1);
    else
      unsetenv("SUDO_UID");
    if (c.doas)
      setenv("DOAS_USER", c.doas, 1);
    else
      unsetenv("DOAS_USER");
    auto inv = ElevatedBy();
    std::string label = std::string(c.sudo ? c.sudo : "-") + "/" + (c.doas ? c.doas : "-");
    ASSERT_EQ(inv.has_value(), c.name.has_value()) << label;
    if (inv) {
      EXPECT_EQ(inv->Name, *c.name) << label;
      EXPECT_EQ(inv->Reason, *c.reason) << label;
    }
  }
}

// This uses the real user database and expects an account named root at uid 0.
TEST(SystemLookups, UserDatabase) {
  auto root = SystemLookupUID(0);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->Name, "root");
  EXPECT_FALSE(root->Home.empty());
  EXPECT_TRUE(root->Reason.empty());
  auto by_name = SystemLookupName("root");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->UID, 0);
  EXPECT_FALSE(SystemLookupName("vormel-no-such-account"));
  // A negative uid is rejected by the range check before any lookup.
  EXPECT_FALSE(SystemLookupUID(-1));
  EXPECT_FALSE(SystemLookupUID(4000000000LL + 123));
}

}  // namespace
}  // namespace vormel::paths
