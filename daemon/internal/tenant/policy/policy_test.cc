/*
 * Checks the policy readers against real files in a temporary configuration directory that
 * SetChannelRoot points at, so the functions that take a path and the ones that look it up through
 * CurrentFiles read the same files. Each test writes content at a chosen mode through Write, calls
 * a loader or verdict function and compares exact error texts, mostly from tables of cases. Files
 * count only when root owns them, so SetUp skips unless the effective uid is 0, and Account leases
 * a real account for the cases that chown something away from root.
 */
#include "daemon/internal/tenant/policy/policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::tenant::policy {
namespace {

// Policy files only count when root owns them, so these tests write real
// root-owned files and need to run as root (as CI does).
class Policy : public ::testing::Test {
 protected:
  // SetChannelRoot must run before any *For call, because those read their path from CurrentFiles.
  // The chmod makes the directory 0755 whatever the umask, so an absent file is judged against a
  // root-owned directory that group and others cannot write.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root-owned files";
    etc_ = tmp_.Join("etc");
    std::filesystem::create_directories(etc_);
    chmod(etc_.c_str(), 0755);
    SetChannelRoot(etc_);
  }
  // Points the files back at the directory used outside tests, not at a temporary one that is
  // about to be removed.
  void TearDown() override { SetChannelRoot("/usr/local/vormel/etc"); }
  // Removing first replaces any earlier file or symlink at the name with a file that root creates,
  // and chmod then sets the exact mode regardless of umask. The default 0644 passes the owner and
  // mode check.
  std::string Write(const std::string& name, const std::string& content, mode_t mode = 0644) {
    std::string path = etc_ + "/" + name;
    std::filesystem::remove(path);
    std::ofstream(path, std::ios::binary) << content;
    chmod(path.c_str(), mode);
    return path;
  }
  // The account, held until the test ends; call once a test.
  testsupport::TestAccount Account() {
    // The lease is moved into lease_ so the account stays held until the fixture is destroyed; a
    // second call would replace it.
    auto acct = testsupport::EnsureTestAccount("vmtest-layout");
    EXPECT_TRUE(acct) << acct.error().Text();
    if (!acct) return testsupport::TestAccount{};
    auto lease = testsupport::HoldTestAccount(*acct);
    EXPECT_TRUE(lease) << lease.error().Text();
    if (lease) lease_ = std::move(*lease);
    return *acct;
  }
  // Members are destroyed in reverse order, so tmp_ and any files chowned to the account go before
  // the lease is released.
  testsupport::AccountLease lease_;
  testsupport::TempDir tmp_;
  // This works only because tmp_ is declared above it and so is initialised first.
  const std::string dir_ = tmp_.path();
  std::string etc_;
};

TEST_F(Policy, AllowlistLines) {
  struct Case {
    std::string content;
    std::vector<int64_t> uids;
    std::string error;  // "Q" stands for the quoted path
  };
  const Case cases[] = {
      {"# operators\n501\n  +502  # trailing note\n501\n", {501, 502, 501}, ""},
      {"0\n", {0}, ""},
      {"# only comments\n\n   \n", {}, "tenant/policy: allowlist Q is empty: refusing all callers (fail closed)"},
      {"501\n-3\n", {}, "tenant/policy: allowlist Q line 2: negative uid -3"},
      {"\n\nalice\n", {}, "tenant/policy: allowlist Q line 3: \"alice\" is not a uid"},
      {"5 01\n", {}, "tenant/policy: allowlist Q line 1: \"5 01\" is not a uid"},
  };
  for (const Case& c : cases) {
    std::string path = Write("spawn-allow", c.content);
    auto r = LoadAllowlist(path);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.content << r.error().Text();
      EXPECT_EQ(*r, c.uids);
    } else {
      ASSERT_FALSE(r) << c.content;
      std::string want = c.error;
      // The single Q becomes the path in double quotes, which is how the loader prints it.
      want.replace(want.find('Q'), 1, "\"" + path + "\"");
      EXPECT_EQ(r.error().Text(), want);
    }
  }
}

// An unlisted uid gets a plain no with err unset, which is distinct from an undecided answer. The
// CheckAllowlist refusal adds the real uid to ErrCallerNotAuthorized.
TEST_F(Policy, SpawnAllowVerdicts) {
  std::string path = Write("spawn-allow", "+1001\n");
  EXPECT_TRUE(SpawnAllowPermits(path, 1001));
  Verdict unlisted = SpawnAllowVerdict(path, 1002);
  EXPECT_FALSE(unlisted.allowed);
  EXPECT_FALSE(unlisted.err);
  EXPECT_TRUE(CheckAllowlist(LoadAllowlist(path).value(), 1001));
  auto refused = CheckAllowlist(LoadAllowlist(path).value(), 1002);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrCallerNotAuthorized));
  EXPECT_EQ(refused.error().Text(), "tenant/policy: caller not authorized: real uid 1002");

  // A file of comments only turns the verdict undecided. Its text is ErrPolicyUndecided, the path,
  // then the loader's fail-closed text, and uid 1001, listed a moment ago, now gets no.
  Write("spawn-allow", "# nobody yet\n");
  Verdict empty = SpawnAllowVerdict(path, 1001);
  EXPECT_FALSE(empty.allowed);
  EXPECT_TRUE(errors::Is(empty.err, ErrPolicyUndecided));
  EXPECT_EQ(empty.err.Text(), ErrPolicyUndecided.Text() + ": " + path + ": tenant/policy: allowlist \"" + path +
                                  "\" is empty: refusing all callers (fail closed)");
}

// Mode 0664 lets the group write. The error matches both sentinels, and the mode prints in octal
// without its leading zero.
TEST_F(Policy, InsecureAllowlists) {
  std::string path = Write("spawn-allow", "1001\n", 0664);
  Verdict v = SpawnAllowVerdict(path, 1001);
  EXPECT_FALSE(v.allowed);
  EXPECT_TRUE(errors::Is(v.err, ErrPolicyUndecided));
  EXPECT_TRUE(errors::Is(v.err, ErrAllowlistPerms));
  EXPECT_EQ(v.err.Text(), ErrPolicyUndecided.Text() + ": " + path + ": tenant/policy: allowlist \"" + path +
                              "\": " + ErrAllowlistPerms.Text() + ": mode 664 is group/world-writable");

  auto acct = Account();
  // The mode is tightened to 0600 first, so the owner is the only problem left for the message to
  // name.
  chmod(path.c_str(), 0600);
  ASSERT_EQ(chown(path.c_str(), acct.uid, acct.gid), 0);
  auto owned = LoadAllowlist(path);
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error().Text(), "tenant/policy: allowlist \"" + path + "\": " + ErrAllowlistPerms.Text() +
                                      ": owner uid " + std::to_string(acct.uid) + ", want 0");
}

// A link to a valid root-owned file is still refused. spawn-allow reports it as text, while the
// system-uid list reports it as errno ELOOP.
TEST_F(Policy, LinksAreRefused) {
  std::string real = Write("real", "1001\n");
  std::filesystem::create_symlink(real, etc_ + "/spawn-allow");
  Verdict spawn = SpawnAllowVerdict(etc_ + "/spawn-allow", 1001);
  EXPECT_FALSE(spawn.allowed);
  EXPECT_EQ(spawn.err.Text(), ErrPolicyUndecided.Text() + ": " + etc_ + "/spawn-allow: is a symlink");

  std::filesystem::create_symlink(real, etc_ + "/spawn-allow-system-uids");
  Verdict sys = SystemUIDVerdictAt(etc_ + "/spawn-allow-system-uids", 1001);
  EXPECT_FALSE(sys.allowed);
  EXPECT_TRUE(errors::Is(sys.err, ErrPolicyUndecided));
  EXPECT_TRUE(errors::IsErrno(sys.err, ELOOP)) << sys.err.Text();
}

// A root-owned 0755 directory passes the owner and mode check and fails only at reading. It is not
// treated as an absent file, so the answer is no.
TEST_F(Policy, FolderAllowlistFailsAtReading) {
  std::string path = etc_ + "/spawn-allow";
  std::filesystem::create_directory(path);
  chmod(path.c_str(), 0755);
  auto r = LoadAllowlist(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tenant/policy: read allowlist \"" + path + "\": read " + path + ": is a directory");
  EXPECT_FALSE(SpawnAllowPermits(path, 1001));
}

// With no file, everyone may have a child, but only while the nearest existing directory above it
// is root-owned and not writable by group or others. Otherwise the answer is an undecided no.
TEST_F(Policy, AbsentSpawnAllowTrustsOnlyASafeDirectory) {
  // Configuration directory missing, nearest existing ancestor root-owned 0700.
  std::string missing = dir_ + "/gone/etc/spawn-allow";
  EXPECT_TRUE(SpawnAllowPermits(missing, 1001));

  auto acct = Account();
  // Once the directory belongs to the account, the undecided text names the directory, then the
  // owner problem.
  ASSERT_EQ(chown(etc_.c_str(), acct.uid, acct.gid), 0);
  Verdict v = SpawnAllowVerdict(etc_ + "/spawn-allow", 1001);
  EXPECT_FALSE(v.allowed);
  EXPECT_TRUE(errors::Is(v.err, ErrPolicyUndecided));
  EXPECT_EQ(v.err.Text(), ErrPolicyUndecided.Text() + ": " + etc_ + "/spawn-allow: directory " + etc_ + ": " +
                              ErrAllowlistPerms.Text() + ": owner uid " + std::to_string(acct.uid) + ", want 0");

  // A root-owned directory at 0777 still fails because others may write; at 0755 it passes again.
  ASSERT_EQ(chown(etc_.c_str(), 0, 0), 0);
  chmod(etc_.c_str(), 0777);
  EXPECT_FALSE(SpawnAllowPermits(etc_ + "/spawn-allow", 1001));
  chmod(etc_.c_str(), 0755);
  EXPECT_TRUE(SpawnAllowPermits(etc_ + "/spawn-allow", 1001));

  // A file where a directory should be.
  Write("plain", "x");
  // The nearest existing entry above spawn-allow is a regular file, and it is refused rather than
  // climbed past.
  auto notdir = ValidateAllowlistDir(etc_ + "/plain/spawn-allow");
  ASSERT_FALSE(notdir);
  EXPECT_EQ(notdir.error().Text(), ErrAllowlistPerms.Text() + ": " + etc_ + "/plain is not a directory");
  // The link itself is the nearest existing entry, and it is refused even though its target would
  // pass.
  std::filesystem::create_directory_symlink(etc_, dir_ + "/etc-link");
  auto linked = ValidateAllowlistDir(dir_ + "/etc-link/spawn-allow");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(), ErrAllowlistPerms.Text() + ": " + dir_ + "/etc-link is a symlink");
}

TEST_F(Policy, TenantUIDs) {
  const std::string sys = etc_ + "/spawn-allow-system-uids";
  // Ordinary accounts pass without any file being read: even an insecure
  // file is not looked at.
  Write("spawn-allow-system-uids", "12\n", 0666);
  EXPECT_TRUE(AuthorizeTenantUID(kSystemUIDFloor, "alice"));
  // A uid below the floor does read the file, and the insecure file makes the refusal undecided.
  // Its text names the account, the uid and the floor.
  auto insecure = AuthorizeTenantUID(kSystemUIDFloor - 1, "svc");
  ASSERT_FALSE(insecure);
  EXPECT_TRUE(errors::Is(insecure.error(), ErrPolicyUndecided));
  EXPECT_TRUE(insecure.error().Text().starts_with("tenant/policy: refusing to run as system account \"svc\" (uid " +
                                                  std::to_string(kSystemUIDFloor - 1) + " < " +
                                                  std::to_string(kSystemUIDFloor) + "): " + ErrPolicyUndecided.Text()))
      << insecure.error().Text();

  // An absent list gives a plain refusal, not an undecided one, and the message names the file to
  // list the uid in.
  std::filesystem::remove(sys);
  auto absent = AuthorizeTenantUID(999, "svc");
  ASSERT_FALSE(absent);
  EXPECT_FALSE(errors::Is(absent.error(), ErrPolicyUndecided));
  EXPECT_EQ(absent.error().Text(), "tenant/policy: refusing to run as system account \"svc\" (uid 999 < " +
                                       std::to_string(kSystemUIDFloor) + "); to allow it, list 999 in the root-owned " +
                                       sys);

  Write("spawn-allow-system-uids", "999\n");
  EXPECT_TRUE(AuthorizeTenantUID(999, "svc"));
  // Uid 0 is not listed, so it is refused even though the file is valid.
  EXPECT_FALSE(AuthorizeTenantUID(0, "root"));
  EXPECT_TRUE(SystemUIDPermittedAt(sys, 999));
  EXPECT_FALSE(SystemUIDPermittedAt(sys, 998));
}

// Both -1 and 0 count as system uids, and floor minus one is the last system uid on each platform.
TEST(SystemUIDFloor, PlatformAccounts) {
  EXPECT_TRUE(IsSystemUID(-1));
  EXPECT_TRUE(IsSystemUID(0));
  EXPECT_TRUE(IsSystemUID(499));
#ifdef __APPLE__
  EXPECT_FALSE(IsSystemUID(500));
#else
  // Debian's 500-999 are system accounts.
  EXPECT_TRUE(IsSystemUID(500));
  EXPECT_TRUE(IsSystemUID(999));
  EXPECT_FALSE(IsSystemUID(1000));
#endif
}

// The message drops the type bits from the mode and prints the octal unpadded: S_IFREG | 0602
// prints 602 and S_IFREG | 0020 prints 20.
TEST(Perms, ProblemTexts) {
  EXPECT_TRUE(ValidateAllowlistPerms(0, S_IFREG | 0644));
  EXPECT_TRUE(ValidateAllowlistPerms(0, S_IFREG | 0700));
  auto owner = ValidateAllowlistPerms(501, S_IFREG | 0600);
  ASSERT_FALSE(owner);
  EXPECT_TRUE(errors::Is(owner.error(), ErrAllowlistPerms));
  EXPECT_EQ(owner.error().Text(), ErrAllowlistPerms.Text() + ": owner uid 501, want 0");
  EXPECT_EQ(ValidateAllowlistPerms(0, S_IFREG | 0602).error().Text(),
            ErrAllowlistPerms.Text() + ": mode 602 is group/world-writable");
  EXPECT_EQ(ValidateAllowlistPerms(0, S_IFREG | 0020).error().Text(),
            ErrAllowlistPerms.Text() + ": mode 20 is group/world-writable");
}

TEST_F(Policy, LimitFiles) {
  struct Case {
    std::string content;
    int64_t uid;
    int64_t limit;
    std::string source, error;
  };
  const Case cases[] = {
      {"default 10\n1001 0\n", 1001, 0, "uid 1001 line", ""},
      {"default 10\n1001 0\n", 1002, 10, "default line", ""},
      {"1001 5\n", 1002, 64, "built-in default", ""},
      {"# nothing\n", 1001, 64, "built-in default", ""},
      {"0501 7\n", 501, 7, "uid 501 line", ""},
      {"1001 100001\n", 1001, 64, "built-in default", "line 1: limit \"100001\": above 100000"},
      {"\n1001 5\n0501 1\n501 2\n", 501, 64, "built-in default", "line 4: a second line for uid 501"},
      {"default 1\ndefault 2\n", 1, 64, "built-in default", "line 2: a second default line"},
      {"1001\n", 1001, 64, "built-in default", "line 1: want '<uid> <n>' or 'default <n>', got 1 fields"},
      {"1001 5 # note\nx 5\n", 1001, 64, "built-in default", "line 2: uid \"x\": not a whole number"},
      {"2147483648 5\n", 1001, 64, "built-in default", "line 1: uid \"2147483648\": above 2147483647"},
      // The value is checked before the key.
      {"x -5\n", 1001, 64, "built-in default", "line 1: limit \"-5\": not a whole number"},
  };
  for (const Case& c : cases) {
    std::string path = Write("session-limit", c.content);
    LimitAnswer a = SessionLimitAt(path, c.uid);
    EXPECT_EQ(a.limit, c.limit) << c.content;
    EXPECT_EQ(a.source, c.source) << c.content;
    EXPECT_EQ(a.path, path);
    EXPECT_EQ(a.err ? a.err.Text() : "", c.error) << c.content;
  }
}

// With no file the built-in applies without error, and the reported path is the one SetUp gave
// CurrentFiles.
TEST_F(Policy, LimitFileTrust) {
  LimitAnswer absent = HarnessLimitFor(1001);
  EXPECT_EQ(absent.limit, 64);
  EXPECT_EQ(absent.path, etc_ + "/harness-limit");
  EXPECT_FALSE(absent.err);

  Write("harness-limit", "default 3\n", 0660);
  LimitAnswer loose = HarnessLimitFor(1001);
  EXPECT_EQ(loose.limit, 64);
  EXPECT_EQ(loose.err.Text(), "not a root-owned file only root may write: mode 660 is group/world-writable");
  // After chmod 0644 the very next call returns 3, because each call reads the file afresh.
  chmod((etc_ + "/harness-limit").c_str(), 0644);
  EXPECT_EQ(HarnessLimitFor(1001).limit, 3);

  // A directory's mode is shown in ls style here, not in octal.
  std::filesystem::create_directory(etc_ + "/session-limit");
  chmod((etc_ + "/session-limit").c_str(), 0755);
  LimitAnswer folder = SessionLimitFor(1001);
  EXPECT_EQ(folder.limit, 64);
  EXPECT_EQ(folder.err.Text(), "not a regular file (mode drwxr-xr-x)");

  // A symlink to a valid limit file still falls back to 64, with ELOOP in the error.
  std::filesystem::create_symlink(etc_ + "/harness-limit", etc_ + "/linked-limit");
  LimitAnswer linked = SessionLimitAt(etc_ + "/linked-limit", 1001);
  EXPECT_EQ(linked.limit, 64);
  EXPECT_TRUE(errors::IsErrno(linked.err, ELOOP)) << linked.err.Text();
}

// The built-ins are 30 per minute, 600 per hour, 1000 inbox messages, 4194304 inbox bytes and 365
// history days. Lines merge per setting: in the last case per_minute and inbox_messages come from
// default lines and per_hour from the uid line, and the source becomes the uid line. Uid -1 takes
// default lines only. A bad value on any line fails every uid, but duplicate 1002 lines fail only
// 1002; 1001, with no line of its own, gets the built-ins without error.
TEST_F(Policy, MessageLimits) {
  struct Want {
    int64_t uid;
    int64_t per_minute, per_hour, inbox_messages;
    std::string source, error;
  };
  struct Case {
    std::string content;
    std::vector<Want> wants;
  };
  const Case cases[] = {
      {"default per_minute 10\n1001 per_minute 20\n",
       {{1001, 20, 600, 1000, "uid 1001 line", ""},
        {1002, 10, 600, 1000, "default line", ""},
        {-1, 10, 600, 1000, "default line", ""}}},
      {"1002 per_hour 0\n", {{1001, 30, 600, 1000, "built-in default", "line 1: per_hour \"0\": below 1"}}},
      {"1002 per_hour 10\n1002 per_hour 10\n",
       {{1002, 30, 600, 1000, "built-in default", "line 2: a second 1002 per_hour line"},
        {1001, 30, 600, 1000, "built-in default", ""}}},
      {"default history_days 366\n",
       {{1001, 30, 600, 1000, "built-in default", "line 1: history_days \"366\": above 365"}}},
      // Compared as text, so the leading zero makes the line apply to nobody.
      {"0501 per_minute 5\n", {{501, 30, 600, 1000, "built-in default", ""}}},
      {"default inbox_messages 5 extra\n",
       {{1, 30, 600, 1000, "built-in default", "line 1: want '<uid|default> <setting> <n>', got 4 fields"}}},
      {"default per_day 5\n", {{1, 30, 600, 1000, "built-in default", "line 1: unknown setting \"per_day\""}}},
      {"-1 per_minute 5\n", {{-1, 30, 600, 1000, "built-in default", "line 1: uid \"-1\": not a whole number"}}},
      {"default per_minute 5\n1001 per_hour 7\ndefault inbox_messages 9\n", {{1001, 5, 7, 9, "uid 1001 line", ""}}},
  };
  for (const Case& c : cases) {
    std::string path = Write("message-limit", c.content);
    for (const Want& w : c.wants) {
      // MessageLimitsFor reads its path from CurrentFiles, which is the same file Write just
      // produced.
      MessageLimits m = MessageLimitsFor(w.uid);
      std::string label = c.content + " uid " + std::to_string(w.uid);
      EXPECT_EQ(m.PerMinute, w.per_minute) << label;
      EXPECT_EQ(m.PerHour, w.per_hour) << label;
      EXPECT_EQ(m.InboxMessages, w.inbox_messages) << label;
      EXPECT_EQ(m.InboxBytes, 4194304) << label;
      EXPECT_EQ(m.HistoryDays, 365) << label;
      EXPECT_EQ(m.Source, w.source) << label;
      EXPECT_EQ(m.Path, path) << label;
      EXPECT_EQ(m.Err ? m.Err.Text() : "", w.error) << label;
    }
  }
  MessageLimits b = BuiltInMessageLimits();
  EXPECT_EQ(b.Source, "built-in default");
  EXPECT_FALSE(b.Err);
}

// Duplicates stay and commented lines are skipped, so git-sync remains off for 1002. One bad line
// refuses the whole file, and the verdict carries the loader's text unchanged. Each of these is
// refused: uid 0, a capital letter in the name, a '+' before the uid (which spawn-allow accepts)
// and a uid above 2147483647. Unlike spawn-allow, the path in these texts is not quoted.
TEST_F(Policy, ExtensionsAllow) {
  struct Case {
    std::string content;
    std::string error;  // "P" stands for the path
  };
  const std::string refused = ErrExtensionsAllowRefused.Text();
  const Case cases[] = {
      {"notes 1001\nnotes 1001\n# off: git-sync 1002\n", ""},
      {"notes 0\n", refused + ": P line 1: uid 0 is never enabled for an extension"},
      {"\nNotes 1001\n", refused + ": P line 2: \"Notes\" is not an extension name"},
      {"notes +1001\n", refused + ": P line 1: \"+1001\" is not a uid"},
      {"notes 2147483648\n", refused + ": P line 1: \"2147483648\" is not a uid"},
      {"notes\n", refused + ": P line 1: want '<extension> <uid>', got 1 fields"},
  };
  for (const Case& c : cases) {
    std::string path = Write("extensions-allow", c.content);
    auto r = LoadExtensionsAllow(path);
    // The verdict is asked for on every case, so broken files are shown to answer no with the same
    // text.
    Verdict v = ExtensionsAllowAt(path, "notes", 1001);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->size(), 2u);
      EXPECT_TRUE(v.allowed);
      EXPECT_FALSE(ExtensionsAllowAt(path, "git-sync", 1002).allowed);
    } else {
      ASSERT_FALSE(r) << c.content;
      std::string want = c.error;
      want.replace(want.find('P'), 1, path);
      EXPECT_EQ(r.error().Text(), want);
      EXPECT_TRUE(errors::Is(r.error(), ErrExtensionsAllowRefused));
      EXPECT_FALSE(v.allowed);
      EXPECT_EQ(v.err.Text(), want);
    }
  }
}

// An absent file answers no without error, and a file of comments only loads as zero entries,
// where spawn-allow fails closed.
TEST_F(Policy, ExtensionsAllowFile) {
  std::string path = etc_ + "/extensions-allow";
  Verdict absent = ExtensionsAllowAt(path, "notes", 1001);
  EXPECT_FALSE(absent.allowed);
  EXPECT_FALSE(absent.err);
  Write("extensions-allow", "# none\n");
  auto empty = LoadExtensionsAllow(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  Write("extensions-allow", "notes 1001\n", 0646);
  EXPECT_EQ(ExtensionsAllowAt(path, "notes", 1001).err.Text(), ErrExtensionsAllowRefused.Text() + ": " + path + ": " +
                                                                   ErrAllowlistPerms.Text() +
                                                                   ": mode 646 is group/world-writable");
  // uid 0 and below are answered without reading the (broken) file.
  Verdict root = ExtensionsAllowAt(path, "notes", 0);
  EXPECT_FALSE(root.allowed);
  EXPECT_FALSE(root.err);

  // A directory at the path is refused as not a regular file.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(LoadExtensionsAllow(path).error().Text(),
            ErrExtensionsAllowRefused.Text() + ": " + path + " is not a regular file");
}

}  // namespace
}  // namespace vormel::tenant::policy
