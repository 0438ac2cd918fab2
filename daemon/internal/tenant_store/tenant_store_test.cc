/*
 * Tests for tenant paths, the box_name record and the folder set-up behind them. The plain tests
 * run as any user inside a TempDir with an AccountView. The RootTree (AccountHome) and MovedRoot
 * fixtures run as root in a real account's home. They plant links, FIFOs and wrongly owned files
 * as that account, then check that nothing outside the tenant tree is created, followed or
 * re-owned. MovedRoot also overrides userRoot so that the account's root lies under scratch_/vol.
 */
#include "daemon/internal/tenant_store/tenant_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/tenant_store/tenant_store_testing.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::tenant_store {
namespace {

using testing::AccountHome;
using testing::AccountView;
using testsupport::TempDir;

// Sixteen hex digits, which Shaped accepts as a fingerprint. In another test, "short" is turned
// down.
const std::string kFP = "0123456789abcdef";

TEST(TenantPath, Cases) {
  struct Case {
    std::string data_dir, name;
    std::initializer_list<std::string_view> parts;
    std::string want, err;
  };
  // Each case sets either want or err. The "-x" case shows that ValidateUsername's message comes
  // back unwrapped.
  const Case cases[] = {
      {"/var/db/vm", "alice", {}, "/var/db/vm/tenants/alice", ""},
      {"/var/db/vm/", "alice", {"box_name"}, "/var/db/vm/tenants/alice/box_name", ""},
      {"/var/db/vm", "alice", {"xfer", "a.json"}, "/var/db/vm/tenants/alice/xfer/a.json", ""},
      {"/var/db/vm", "alice", {"xfer/a.json"}, "/var/db/vm/tenants/alice/xfer/a.json", ""},
      // Nothing may leave the account's own folder.
      {"/var/db/vm", "alice", {".."}, "", "tenant_store: path part \"..\" leaves the tenant folder of \"alice\""},
      {"/var/db/vm",
       "alice",
       {"..", "..", "etc"},
       "",
       "tenant_store: path part \"..\" leaves the tenant folder of \"alice\""},
      {"/var/db/vm",
       "alice",
       {"../bob/authorized_keys"},
       "",
       "tenant_store: path part \"../bob/authorized_keys\" leaves the tenant folder of \"alice\""},
      {"/var/db/vm",
       "alice",
       {"xfer/../../bob"},
       "",
       "tenant_store: path part \"xfer/../../bob\" leaves the tenant folder of \"alice\""},
      {"/var/db/vm", "alice", {""}, "", "tenant_store: path part \"\" leaves the tenant folder of \"alice\""},
      {"/var/db/vm", "alice", {"."}, "", "tenant_store: path part \".\" leaves the tenant folder of \"alice\""},
      {"/var/db/vm",
       "alice",
       {"/etc/passwd"},
       "",
       "tenant_store: path part \"/etc/passwd\" leaves the tenant folder of \"alice\""},
      {"var/db", "alice", {}, "", "tenant_store: data dir \"var/db\" is not absolute"},
      {"/var/db/vm", "-x", {}, "", "tenant_store: invalid username \"-x\": must match [A-Za-z0-9_][A-Za-z0-9_.-]*"},
  };
  for (const auto& c : cases) {
    // One of want and err is always empty, so the trace names the failing case by its expected
    // outcome.
    SCOPED_TRACE(c.want + c.err);
    auto got = TenantPath(c.data_dir, c.name, c.parts);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(BoxName, WriteGoldenAndReadBack) {
  TempDir tmp;
  AccountView view(tmp.path());
  ASSERT_TRUE(WriteBoxName(tmp.path(), "alice", kFP, "studio.lan"));
  std::string dir = tmp.Join("tenants/alice");
  // The golden text fixes the JSON key names and their order, and ReadBoxName must parse that same
  // form.
  EXPECT_EQ(testsupport::ReadText(dir + "/box_name"), R"({"box_fp":"0123456789abcdef","box_name":"studio.lan"})");
  EXPECT_EQ(testsupport::PermBits(dir + "/box_name"), 0600);
  EXPECT_EQ(testsupport::PermBits(dir), 0700);
  EXPECT_EQ(testsupport::PermBits(dir + "/.lock"), 0600);
  // This only requires the 0711 bits on tenants; other bits may also be set there.
  EXPECT_EQ(testsupport::PermBits(tmp.Join("tenants")) & 0711, 0711);
  // Only the lock and the record are listed, so the atomic write leaves no temporary file behind.
  EXPECT_EQ(testsupport::ListDir(dir), (std::vector<std::string>{".lock", "box_name"}));
  auto got = ReadBoxName(tmp.path(), "alice");
  EXPECT_EQ(got.fp, kFP);
  EXPECT_EQ(got.name, "studio.lan");
  // A second write replaces the first whole.
  ASSERT_TRUE(WriteBoxName(tmp.path(), "alice", kFP, "mac"));
  EXPECT_EQ(ReadBoxName(tmp.path(), "alice").name, "mac");
}

TEST(BoxName, BadValuesFailBeforeTouchingTheDisk) {
  TempDir tmp;
  AccountView view(tmp.path());
  for (auto [fp, name] : std::initializer_list<std::pair<std::string, std::string>>{
           {kFP, "my box"}, {"short", "mac"}, {"", ""}, {kFP, std::string(64, 'a')}}) {
    auto st = WriteBoxName(tmp.path(), "alice", fp, name);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrBadBoxName));
    EXPECT_EQ(st.error().Text(), "tenant_store: box name record needs a valid fp and name");
  }
  // tmp stays empty, not even holding "tenants", because the value check runs before TenantPath
  // and before any folder is made.
  EXPECT_TRUE(testsupport::ListDir(tmp.path()).empty());
}

TEST(BoxName, DirectoryAtTheNameIsRefused) {
  TempDir tmp;
  AccountView view(tmp.path());
  std::string dir = tmp.Join("tenants/alice");
  ASSERT_TRUE(WriteBoxName(tmp.path(), "alice", kFP, "mac"));
  ASSERT_EQ(::unlink((dir + "/box_name").c_str()), 0);
  // Swapping the file for a directory makes the second write stop at the fstatat check.
  ASSERT_EQ(::mkdir((dir + "/box_name").c_str(), 0700), 0);
  auto st = WriteBoxName(tmp.path(), "alice", kFP, "mac");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tenant_store: " + dir + "/box_name is not a regular file");
}

TEST(BoxName, ReaderGivesNothingForBadFiles) {
  TempDir tmp;
  AccountView view(tmp.path());
  ASSERT_TRUE(WriteBoxName(tmp.path(), "alice", kFP, "mac"));
  std::string path = tmp.Join("tenants/alice/box_name");
  testsupport::WriteText(path, R"({"box_fp":"0123456789abcdef","box_name":"mac"})" + std::string(4100, ' '));
  EXPECT_EQ(ReadBoxName(tmp.path(), "alice").name, "");  // longer than 4096 bytes
  // The record is well formed but its name fails Shaped. It is dropped whole, so fp comes back
  // empty too.
  testsupport::WriteText(path, R"({"box_fp":"0123456789abcdef","box_name":"bad name"})");
  auto got = ReadBoxName(tmp.path(), "alice");
  EXPECT_EQ(got.fp, "");
  EXPECT_EQ(got.name, "");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  testsupport::WriteText(tmp.Join("elsewhere"), R"({"box_fp":"0123456789abcdef","box_name":"mac"})");
  ASSERT_EQ(::symlink(tmp.Join("elsewhere").c_str(), path.c_str()), 0);
  EXPECT_EQ(ReadBoxName(tmp.path(), "alice").name, "");  // links are not followed
  // An account with no folder, and a relative data dir, both give empty values rather than an
  // error.
  EXPECT_EQ(ReadBoxName(tmp.path(), "nobody-here").name, "");
  EXPECT_EQ(ReadBoxName("relative", "alice").name, "");
}

TEST(EnsureTenantDir, RefusesUntrustedFolders) {
  TempDir tmp;
  AccountView view(tmp.path());
  std::string dir = tmp.Join("tenants/alice");
  ASSERT_EQ(::mkdir(tmp.Join("tenants").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // mkdir's mode is cut down by the umask, so chmod is needed to set 0770 exactly and make the
  // folder group-writable.
  ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
  auto st = ensureTenantDir(dir, "alice");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tenant_store: tenant dir " + dir +
                                   ": tenant_auth: trust file is not private to its tenant: mode 0770 is "
                                   "group/world-writable");
  EXPECT_EQ(testsupport::PermBits(tmp.Join("tenants")), 0711);  // missing bits were added

  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  // A plain file and then a symlink at the folder's name both fail with the same not-a-directory
  // error.
  testsupport::WriteText(dir, "");
  st = ensureTenantDir(dir, "alice");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tenant_store: tenant dir " + dir + " is not a directory");
  ASSERT_EQ(::unlink(dir.c_str()), 0);
  ASSERT_EQ(::symlink(tmp.path().c_str(), dir.c_str()), 0);
  st = ensureTenantDir(dir, "alice");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tenant_store: tenant dir " + dir + " is not a directory");
}

TEST(EnsureTenantDir, AsTheAccountAMovedUserRootMustBeMounted) {
  TempDir tmp;
  AccountView view(tmp.path());
  // userRoot now reports that alice's root moved to vol/alice, which does not exist.
  osys::Override<decltype(userRoot)> moved(userRoot, [&](std::string_view, std::string_view) {
    return errors::Result<paths::RootResult>(paths::RootResult{tmp.Join("vol/alice"), "/etc/user-dirs:1"});
  });
  auto st = ensureTenantDir(tmp.Join("vol/alice/data/tenants/alice"), "alice");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), paths::ErrVolumeNotMounted)) << st.error().Text();
  // The failure leaves tmp empty, so no part of the moved root is made.
  EXPECT_TRUE(testsupport::ListDir(tmp.path()).empty());
  // Outside the moved root nothing is required.
  EXPECT_TRUE(ensureTenantDir(tmp.Join("elsewhere/tenants/alice"), "alice"));
}

TEST(UnderDir, Cases) {
  struct Case {
    const char *base, *path;
    bool want;
  };
  // underDir is true only for a path strictly below base. An equal path, a sibling sharing the
  // prefix, a path with ".." and even "/home/a/..x" are all false. Trailing slashes make no
  // difference.
  const Case cases[] = {{"/home/a", "/home/a/x", true},    {"/home/a", "/home/a", false},
                        {"/home/a", "/home/ab", false},    {"/home/a", "/home/a/../b", false},
                        {"/home/a", "/home/a/..x", false}, {"/", "/x", true},
                        {"/home/a/", "/home/a/x/y/", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.path);
    EXPECT_EQ(underDir(c.base, c.path), c.want);
  }
}

// ---- As root, inside a real account's home ----

using RootTree = AccountHome;

TEST_F(RootTree, MakesEveryMissingFolderForTheAccount) {
  // The write makes data_, tenants_ and dir_. The first two get mode 0711 and dir_ gets 0700, all
  // owned by the account. scratch_ existed before and stays root's.
  ASSERT_TRUE(WriteBoxName(data_, acct_.name, kFP, "mac"));
  for (const std::string& p : {data_, tenants_}) {
    EXPECT_EQ(Stat(p).st_mode & 0777, 0711u) << p;
    EXPECT_EQ(Stat(p).st_uid, acct_.uid) << p;
  }
  EXPECT_EQ(Stat(scratch_).st_uid, 0u);  // existed before: keeps its owner
  EXPECT_EQ(Stat(dir_).st_mode & 0777, 0700u);
  for (const std::string& p : {dir_, dir_ + "/.lock", dir_ + "/box_name"}) {
    EXPECT_EQ(Stat(p).st_uid, acct_.uid) << p;
    EXPECT_EQ(Stat(p).st_gid, acct_.gid) << p;
  }
  EXPECT_EQ(ReadBoxName(data_, acct_.name).name, "mac");
  // An existing root-owned tenant folder keeps its owner.
  std::string other = tenants_ + "/" + acct_.name + "x";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  osys::Override<decltype(osys::LookupUser)> alias(osys::LookupUser, [&](std::string_view) {
    return errors::Result<osys::User>(osys::User{acct_.name, acct_.uid, acct_.gid, acct_.home, "/bin/sh"});
  });
  ASSERT_TRUE(ensureTenantDir(other, acct_.name));
  EXPECT_EQ(Stat(other).st_uid, 0u);
}

TEST_F(RootTree, RefusesOutsideTheHomeAndWithoutOne) {
  TempDir tmp;
  std::string outside = tmp.Join("data/tenants/" + acct_.name);
  // outside lies in a TempDir rather than under the account's home, so root refuses to make its
  // tenants folder and nothing appears.
  auto st = ensureTenantDir(outside, acct_.name);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "tenant_store: refusing to create " + tmp.Join("data/tenants") + " as root: it is not under " + acct_.home);
  EXPECT_TRUE(testsupport::ListDir(tmp.path()).empty());
  // With LookupUser returning an empty home, root refuses even the real dir_ inside the home.
  osys::Override<decltype(osys::LookupUser)> homeless(osys::LookupUser, [&](std::string_view) {
    return errors::Result<osys::User>(osys::User{acct_.name, acct_.uid, acct_.gid, "", "/bin/sh"});
  });
  st = ensureTenantDir(dir_, acct_.name);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tenant_store: user \"" + acct_.name +
                                   "\" has no home directory; refusing to create a tree for it as root");
}

TEST_F(RootTree, LinksPlantedOnTheWayAreNotFollowed) {
  std::string root_dir = scratch_ + "/rootdir";
  ASSERT_EQ(::mkdir(root_dir.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string link;  // where the account plants a link to root_dir
    std::string want;
  };
  // Links at the data or tenants folder are caught on the way down with a symlink message. A link
  // at the tenant folder itself shows up as not a directory.
  const Case cases[] = {
      {"the data folder", data_,
       "tenant_store: " + data_ + " is a symlink; refusing to create " + tenants_ + " through it as root"},
      {"the tenants folder", tenants_,
       "tenant_store: " + tenants_ + " is a symlink; refusing to create " + tenants_ + " through it as root"},
      {"the tenant folder", dir_, "tenant_store: tenant dir " + dir_ + " is not a directory"},
  };
  ASSERT_EQ(::chown(scratch_.c_str(), acct_.uid, acct_.gid), 0);  // the account's own tree
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with data_ gone. As the account it then makes the link's parent folders,
    // except for data_, whose parent scratch_ already exists.
    std::filesystem::remove_all(data_);
    if (c.link != data_) {
      ASSERT_EQ(AsAccount([&]() -> int {
                  return std::filesystem::create_directories(std::filesystem::path(c.link).parent_path()) ? 0 : 1;
                }),
                0);
    }
    ASSERT_EQ(AsAccount([&] { return ::symlink(root_dir.c_str(), c.link.c_str()); }), 0);
    auto st = ensureTenantDir(dir_, acct_.name);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    // WriteBoxName and lockTenant must fail through the same link as well. root_dir must stay
    // empty, root-owned and at mode 0700.
    EXPECT_FALSE(WriteBoxName(data_, acct_.name, kFP, "mac"));
    EXPECT_FALSE(lockTenant(dir_, acct_.name));
    EXPECT_TRUE(testsupport::ListDir(root_dir).empty());
    EXPECT_EQ(Stat(root_dir).st_uid, 0u);
    EXPECT_EQ(Stat(root_dir).st_mode & 07777, 0700u);  // not loosened to 0711
  }
}

TEST_F(RootTree, LockChangesTheOwnerOfNothingButItsOwnNewLock) {
  ASSERT_TRUE(ensureTenantDir(dir_, acct_.name));
  ASSERT_EQ(Stat(dir_).st_uid, acct_.uid);
  std::string lock = dir_ + "/.lock";
  enum Plant { kNone, kOwn, kHardLink, kSymlink, kFifo, kOtherOwner };
  struct Case {
    const char* name;
    Plant plant;
    bool ok;
  };
  // Only a missing lock, or a regular file the account already owns, is accepted. Every other
  // plant must fail at open, and secret_ is checked after each case.
  const Case cases[] = {
      {"no lock yet: created and handed over", kNone, true},
      {"the account's own lock", kOwn, true},
      {"a hard link to a root file", kHardLink, false},
      {"a link to a root file", kSymlink, false},
      {"a FIFO", kFifo, false},
      {"a lock of another owner", kOtherOwner, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(lock.c_str());
    switch (c.plant) {
      case kNone: break;
      case kOwn: ASSERT_EQ(AsAccount([&] { return testsupport::WriteText(lock, ""), 0; }), 0); break;
      case kHardLink:  // planted as root: this host protects hard links, others do not
        ASSERT_EQ(::link(secret_.c_str(), lock.c_str()), 0);
        break;
      case kSymlink: ASSERT_EQ(AsAccount([&] { return ::symlink(secret_.c_str(), lock.c_str()); }), 0); break;
      case kFifo: ASSERT_EQ(AsAccount([&] { return ::mkfifo(lock.c_str(), 0600); }), 0); break;
      case kOtherOwner:
        testsupport::WriteText(lock, "");
        // Owner uid+1 and gid+1 stand for some other account.
        ASSERT_EQ(::chown(lock.c_str(), acct_.uid + 1, acct_.gid + 1), 0);
        break;
    }
    auto got = lockTenant(dir_, acct_.name);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(Stat(lock).st_uid, acct_.uid);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Text().starts_with("tenant_store: open " + lock + ": ")) << got.error().Text();
    }
    (void)::unlink(lock.c_str());
    SecretUntouched();
  }
}

TEST_F(RootTree, BoxNameReaderNeverBlocksOrLoadsWithoutEnd) {
  ASSERT_TRUE(WriteBoxName(data_, acct_.name, kFP, "mac"));
  ASSERT_EQ(ReadBoxName(data_, acct_.name).name, "mac");
  std::string path = dir_ + "/box_name";
  struct Case {
    const char* name;
    std::function<int()> plant;  // run as the account
  };
  // If any of these plants were opened, followed or read whole, the reader would block, read
  // without end or load 300 MB. ReadBoxName must give empty values for all of them.
  const Case cases[] = {
      {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0600); }},
      {"a link to /dev/zero", [&] { return ::symlink("/dev/zero", path.c_str()); }},
      {"a 300 MB file", [&] { return testsupport::MakeSparseFile(path, off_t(300) << 20); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The real box_name is removed first so the plant can take its name.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(AsAccount(c.plant), 0);
    auto got = ReadBoxName(data_, acct_.name);
    EXPECT_EQ(got.fp, "");
    EXPECT_EQ(got.name, "");
  }
}

// A user root moved by user-dirs to scratch_/vol/<account>.
class MovedRoot : public AccountHome {
 protected:
  void SetUp() override {
    AccountHome::SetUp();
    // A skipped base set-up skips this one too. Otherwise the userRoot override lives in the
    // optional for as long as the fixture does.
    if (IsSkipped()) return;
    vol_ = scratch_ + "/vol";
    root_ = vol_ + "/" + acct_.name;
    over_.emplace(userRoot, [this](std::string_view, std::string_view) {
      return errors::Result<paths::RootResult>(paths::RootResult{root_, "/etc/user-dirs:1"});
    });
  }
  std::string vol_, root_;
  std::optional<osys::Override<decltype(userRoot)>> over_;
};

TEST_F(MovedRoot, FoldersAreMadeByTheWalkFromTheTop) {
  const std::string dir = root_ + "/data/tenants/" + acct_.name;
  auto st = ensureTenantDir(dir, acct_.name);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), paths::ErrVolumeNotMounted)) << st.error().Text();
  // With vol_ missing, the error wraps ErrVolumeNotMounted, and scratch_ still holds only secret.
  EXPECT_EQ(st.error().Text(), "tenant_store: the user root's parent " + vol_ +
                                   " must exist: volume not mounted: " + vol_ + " is missing");
  EXPECT_EQ(testsupport::ListDir(scratch_), (std::vector<std::string>{"secret"}));

  ASSERT_EQ(::mkdir(vol_.c_str(), 0755), 0);
  // mkdir alone could lose group write to the umask. chmod sets 0775 so that the volume parent is
  // group-writable and gets refused.
  ASSERT_EQ(::chmod(vol_.c_str(), 0775), 0);
  st = ensureTenantDir(dir, acct_.name);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "tenant_store: the user root's parent " + vol_ + " is mode 0775, writable by group or others");
  ASSERT_EQ(::chmod(vol_.c_str(), 0755), 0);

  ASSERT_EQ(::mkdir(root_.c_str(), 0700), 0);  // root's, not the account's
  st = ensureTenantDir(dir, acct_.name);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tenant_store: the existing user root " + root_ +
                                   " is owned by uid 0, not the tenant's uid " + std::to_string(acct_.uid));
  ASSERT_EQ(::rmdir(root_.c_str()), 0);

  // Under umask 0077 the walk still leaves tenants with the 0711 bits and every folder owned by
  // the account.
  mode_t old = ::umask(0077);
  st = ensureTenantDir(dir, acct_.name);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Stat(root_).st_mode & 0777, 0700u);
  for (const std::string& p : {root_, root_ + "/data", root_ + "/data/tenants", dir}) {
    EXPECT_EQ(Stat(p).st_uid, acct_.uid) << p;
  }
  EXPECT_EQ(Stat(root_ + "/data/tenants").st_mode & 0711, 0711u);

  // A link on the way from "/" is refused, even a harmless one.
  std::string alias = scratch_ + "/alias";
  // alias points at the real vol_, so its target is fine, yet the walk refuses any link.
  ASSERT_EQ(::symlink(vol_.c_str(), alias.c_str()), 0);
  osys::Override<decltype(userRoot)> linked(userRoot, [&](std::string_view, std::string_view) {
    return errors::Result<paths::RootResult>(paths::RootResult{alias + "/" + acct_.name, "/etc/user-dirs:1"});
  });
  st = ensureTenantDir(alias + "/" + acct_.name + "/data/tenants/" + acct_.name, acct_.name);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tenant_store: " + alias +
                                   " is a symlink or not a directory; refusing to create the user root under " + alias +
                                   " as root");
}

TEST_F(RootTree, SharedSubTree) {
  const std::string shared = scratch_ + "/shared";
  // EnsureSharedSubTree never makes the shared root itself.
  auto st = EnsureSharedSubTree(shared, acct_.name);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tenant_store: shared root " + shared +
                                   " does not exist; `vormeld shared-uploads on` creates it, this does not");
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  // A shared root owned by the account is refused as well. Only the start of the message is fixed.
  ASSERT_EQ(::chown(shared.c_str(), acct_.uid, acct_.gid), 0);
  st = EnsureSharedSubTree(shared, acct_.name);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("tenant_store: shared root " + shared + ": ")) << st.error().Text();
  ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);

  const std::string sub = shared + "/" + acct_.name;
  // Under umask 0077 the new sub-tree still gets mode 0755 and the account as owner.
  mode_t old = ::umask(0077);
  st = EnsureSharedSubTree(shared, acct_.name);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Stat(sub).st_mode & 07777, 0755u);
  EXPECT_EQ(Stat(sub).st_uid, acct_.uid);
  ASSERT_EQ(::chmod(sub.c_str(), 0700), 0);
  ASSERT_TRUE(EnsureSharedSubTree(shared, acct_.name));
  EXPECT_EQ(Stat(sub).st_mode & 07777, 0700u);  // an existing sub-tree is left as it is

  ASSERT_EQ(::rmdir(sub.c_str()), 0);
  // A link at the sub-tree's name is refused rather than followed.
  ASSERT_EQ(::symlink(scratch_.c_str(), sub.c_str()), 0);
  st = EnsureSharedSubTree(shared, acct_.name);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "tenant_store: " + sub + " is a symlink; refusing to use it as " + acct_.name + "'s shared sub-tree");
}

}  // namespace
}  // namespace vormel::tenant_store

namespace vormel::tenant_store {
namespace {

// Root writing for its own account is that account's own process: its
// tree may lie anywhere.
TEST(EnsureTenantDir, RootServingItsOwnAccount) {
  // The TempDir lies outside any home, yet both the write and the read succeed when the account is
  // root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir tmp;
  ASSERT_TRUE(WriteBoxName(tmp.path(), "root", kFP, "mac"));
  EXPECT_EQ(ReadBoxName(tmp.path(), "root").name, "mac");
}

}  // namespace
}  // namespace vormel::tenant_store
