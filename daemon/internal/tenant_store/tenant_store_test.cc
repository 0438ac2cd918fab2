#include "daemon/internal/tenant_store/tenant_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "daemon/internal/testsupport/accounts.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::tenant_store {
namespace {

using testsupport::TempDir;

const std::string kFP = "0123456789abcdef";

TEST(TenantPath, Cases) {
  struct Case {
    std::string data_dir, name;
    std::initializer_list<std::string_view> parts;
    std::string want, err;
  };
  const Case cases[] = {
      {"/var/db/vm", "alice", {}, "/var/db/vm/tenants/alice", ""},
      {"/var/db/vm/", "alice", {"box_name"}, "/var/db/vm/tenants/alice/box_name", ""},
      {"/var/db/vm", "alice", {"xfer", "a.json"}, "/var/db/vm/tenants/alice/xfer/a.json", ""},
      {"/var/db/vm", "alice", {"xfer/a.json"}, "/var/db/vm/tenants/alice/xfer/a.json", ""},
      // Nothing may leave the account's own folder.
      {"/var/db/vm", "alice", {".."}, "", "tenant_store: path part \"..\" leaves the tenant folder of \"alice\""},
      {"/var/db/vm", "alice", {"..", "..", "etc"}, "",
       "tenant_store: path part \"..\" leaves the tenant folder of \"alice\""},
      {"/var/db/vm", "alice", {"../bob/authorized_keys"}, "",
       "tenant_store: path part \"../bob/authorized_keys\" leaves the tenant folder of \"alice\""},
      {"/var/db/vm", "alice", {"xfer/../../bob"}, "",
       "tenant_store: path part \"xfer/../../bob\" leaves the tenant folder of \"alice\""},
      {"/var/db/vm", "alice", {""}, "", "tenant_store: path part \"\" leaves the tenant folder of \"alice\""},
      {"/var/db/vm", "alice", {"."}, "", "tenant_store: path part \".\" leaves the tenant folder of \"alice\""},
      {"/var/db/vm", "alice", {"/etc/passwd"}, "",
       "tenant_store: path part \"/etc/passwd\" leaves the tenant folder of \"alice\""},
      {"var/db", "alice", {}, "", "tenant_store: data dir \"var/db\" is not absolute"},
      {"/var/db/vm", "-x", {}, "", "tenant_store: invalid username \"-x\": must match [A-Za-z0-9_][A-Za-z0-9_.-]*"},
  };
  for (const auto& c : cases) {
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
  ASSERT_TRUE(WriteBoxName(tmp.path(), "alice", kFP, "studio.lan"));
  std::string dir = tmp.Join("tenants/alice");
  EXPECT_EQ(testsupport::ReadText(dir + "/box_name"), R"({"box_fp":"0123456789abcdef","box_name":"studio.lan"})");
  EXPECT_EQ(testsupport::PermBits(dir + "/box_name"), 0600);
  EXPECT_EQ(testsupport::PermBits(dir), 0700);
  EXPECT_EQ(testsupport::PermBits(dir + "/.lock"), 0600);
  EXPECT_EQ(testsupport::PermBits(tmp.Join("tenants")) & 0711, 0711);
  EXPECT_EQ(testsupport::ListDir(dir), (std::vector<std::string>{".lock", "box_name"}));
  auto got = ReadBoxName(tmp.path(), "alice");
  EXPECT_EQ(got.fp, kFP);
  EXPECT_EQ(got.name, "studio.lan");
  ASSERT_TRUE(WriteBoxName(tmp.path(), "alice", kFP, "mac"));
  EXPECT_EQ(ReadBoxName(tmp.path(), "alice").name, "mac");
}

TEST(BoxName, BadValuesFailBeforeTouchingTheDisk) {
  TempDir tmp;
  for (auto [fp, name] : std::initializer_list<std::pair<std::string, std::string>>{
           {kFP, "my box"}, {"short", "mac"}, {"", ""}, {kFP, std::string(64, 'a')}}) {
    auto st = WriteBoxName(tmp.path(), "alice", fp, name);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), ErrBadBoxName));
    EXPECT_EQ(st.error().Text(), "tenant_store: box name record needs a valid fp and name");
  }
  EXPECT_TRUE(testsupport::ListDir(tmp.path()).empty());
}

TEST(BoxName, DirectoryAtTheNameIsRefused) {
  TempDir tmp;
  std::string dir = tmp.Join("tenants/alice");
  ASSERT_TRUE(WriteBoxName(tmp.path(), "alice", kFP, "mac"));
  ASSERT_EQ(::unlink((dir + "/box_name").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/box_name").c_str(), 0700), 0);
  auto st = WriteBoxName(tmp.path(), "alice", kFP, "mac");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tenant_store: " + dir + "/box_name is not a regular file");
}

TEST(BoxName, ReaderGivesNothingForBadFiles) {
  TempDir tmp;
  ASSERT_TRUE(WriteBoxName(tmp.path(), "alice", kFP, "mac"));
  std::string path = tmp.Join("tenants/alice/box_name");
  testsupport::WriteText(path, R"({"box_fp":"0123456789abcdef","box_name":"mac"})" + std::string(4100, ' '));
  EXPECT_EQ(ReadBoxName(tmp.path(), "alice").name, "");  // longer than 4096 bytes
  testsupport::WriteText(path, R"({"box_fp":"0123456789abcdef","box_name":"bad name"})");
  auto got = ReadBoxName(tmp.path(), "alice");
  EXPECT_EQ(got.fp, "");
  EXPECT_EQ(got.name, "");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  testsupport::WriteText(tmp.Join("elsewhere"), R"({"box_fp":"0123456789abcdef","box_name":"mac"})");
  ASSERT_EQ(::symlink(tmp.Join("elsewhere").c_str(), path.c_str()), 0);
  EXPECT_EQ(ReadBoxName(tmp.path(), "alice").name, "");  // links are not followed
  EXPECT_EQ(ReadBoxName(tmp.path(), "nobody-here").name, "");
  EXPECT_EQ(ReadBoxName("relative", "alice").name, "");
}

TEST(EnsureTenantDir, RefusesUntrustedFolders) {
  TempDir tmp;
  std::string dir = tmp.Join("tenants/alice");
  ASSERT_EQ(::mkdir(tmp.Join("tenants").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto st = ensureTenantDir(dir, "alice");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tenant_store: tenant dir " + dir + ": mode drwxrwxrwx is writable by group or others");
  EXPECT_EQ(testsupport::PermBits(tmp.Join("tenants")), 0711);  // missing bits were added

  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  testsupport::WriteText(dir, "");
  st = ensureTenantDir(dir, "alice");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tenant_store: tenant dir " + dir + " is not a directory");
}

TEST(EnsureTenantDir, RootGivesTheFolderAndFilesToTheAccount) {
  if (osys::Geteuid() != 0 || !testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root and useradd";
  auto acct = testsupport::EnsureTestAccount("vmtest-boxname");
  ASSERT_TRUE(acct) << acct.error().Text();
  TempDir tmp;
  ASSERT_TRUE(WriteBoxName(tmp.path(), acct->name, kFP, "mac"));
  std::string dir = tmp.Join("tenants/" + acct->name);
  for (const std::string& p : {dir, dir + "/.lock", dir + "/box_name"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, acct->uid) << p;
    EXPECT_EQ(st.st_gid, acct->gid) << p;
  }
  // A folder owned by a third account is not trusted.
  std::string other = tmp.Join("tenants/other");
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::chown(other.c_str(), acct->uid, acct->gid), 0);
  auto st = ensureTenantDir(other, "nonexistent-account");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tenant_store: tenant dir " + other + ": owned by uid " + std::to_string(acct->uid) +
                                   ", want uid 0 or 0");
}

// Root against what an account can leave in its own tenant folder, or a
// link planted where the data directory's "tenants" should be.
class HostileTenant : public ::testing::Test {
 protected:
  void SetUp() override {
    if (osys::Geteuid() != 0 || !testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root and useradd";
    auto acct = testsupport::EnsureTestAccount("vmtest-tenant");
    ASSERT_TRUE(acct) << acct.error().Text();
    acct_ = *acct;
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
    data_ = tmp_.Join("data");
    ASSERT_EQ(::mkdir(data_.c_str(), 0755), 0);
    dir_ = data_ + "/tenants/" + acct_.name;
    secret_ = tmp_.Join("secret");
    testsupport::WriteText(secret_, "root only\n");
  }
  struct stat Stat(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  void SecretUntouched() {
    auto st = Stat(secret_);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testsupport::ReadText(secret_), "root only\n");
  }

  TempDir tmp_;
  testsupport::TestAccount acct_;
  std::string data_, dir_, secret_;
};

TEST_F(HostileTenant, LockChangesTheOwnerOfNothingButItsOwnNewLock) {
  ASSERT_TRUE(ensureTenantDir(dir_, acct_.name));
  ASSERT_EQ(Stat(dir_).st_uid, acct_.uid);
  std::string lock = dir_ + "/.lock";
  enum Plant { kNone, kOwn, kHardLink, kSymlink, kFifo, kOtherOwner };
  struct Case {
    const char* name;
    Plant plant;
    bool ok;
  };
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
    auto as_account = [&](const std::function<int()>& fn) { ASSERT_EQ(testsupport::RunAsAccount(acct_, fn), 0); };
    switch (c.plant) {
      case kNone:
        break;
      case kOwn:
        as_account([&] { return testsupport::WriteText(lock, ""), 0; });
        break;
      case kHardLink:  // planted as root: this host protects hard links, others do not
        ASSERT_EQ(::link(secret_.c_str(), lock.c_str()), 0);
        break;
      case kSymlink:
        as_account([&] { return ::symlink(secret_.c_str(), lock.c_str()); });
        break;
      case kFifo:
        as_account([&] { return ::mkfifo(lock.c_str(), 0600); });
        break;
      case kOtherOwner:
        testsupport::WriteText(lock, "");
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
    SecretUntouched();
  }
}

TEST_F(HostileTenant, LinkedTenantsFolderIsRefusedAndLeftAlone) {
  std::string root_dir = tmp_.Join("rootdir");
  ASSERT_EQ(::mkdir(root_dir.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(root_dir.c_str(), (data_ + "/tenants").c_str()), 0);
  auto st = ensureTenantDir(dir_, acct_.name);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("tenant_store: stat tenants root: ")) << st.error().Text();
  EXPECT_EQ(Stat(root_dir).st_mode & 07777, 0700u);  // not loosened to 0711
  EXPECT_EQ(Stat(root_dir).st_uid, 0u);
  EXPECT_TRUE(testsupport::ListDir(root_dir).empty());
  EXPECT_FALSE(WriteBoxName(data_, acct_.name, kFP, "mac"));
  EXPECT_TRUE(testsupport::ListDir(root_dir).empty());
}

TEST_F(HostileTenant, LinkedTenantFolderIsRefused) {
  ASSERT_EQ(::mkdir((data_ + "/tenants").c_str(), 0711), 0);
  std::string root_dir = tmp_.Join("rootdir");
  ASSERT_EQ(::mkdir(root_dir.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(root_dir.c_str(), dir_.c_str()), 0);
  auto st = ensureTenantDir(dir_, acct_.name);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "tenant_store: tenant dir " + dir_ + " is not a directory");
  EXPECT_EQ(Stat(root_dir).st_uid, 0u);
  auto lock = lockTenant(dir_, acct_.name);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(testsupport::ListDir(root_dir).empty());
}

TEST_F(HostileTenant, ExistingRootFolderKeepsItsOwner) {
  ASSERT_EQ(::mkdir((data_ + "/tenants").c_str(), 0711), 0);
  ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  ASSERT_TRUE(ensureTenantDir(dir_, acct_.name));
  EXPECT_EQ(Stat(dir_).st_uid, 0u);  // only a folder made by the call is handed over
}

TEST_F(HostileTenant, BoxNameReaderNeverBlocksOrLoadsWithoutEnd) {
  ASSERT_TRUE(WriteBoxName(data_, acct_.name, kFP, "mac"));
  ASSERT_EQ(ReadBoxName(data_, acct_.name).name, "mac");
  std::string path = dir_ + "/box_name";
  struct Case {
    const char* name;
    std::function<int()> plant;  // run as the account
  };
  const Case cases[] = {
      {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0600); }},
      {"a link to /dev/zero", [&] { return ::symlink("/dev/zero", path.c_str()); }},
      {"a 300 MB file",
       [&] { return testsupport::MakeSparseFile(path, off_t(300) << 20); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(testsupport::RunAsAccount(acct_, c.plant), 0);
    auto got = ReadBoxName(data_, acct_.name);
    EXPECT_EQ(got.fp, "");
    EXPECT_EQ(got.name, "");
  }
}

}  // namespace
}  // namespace vormel::tenant_store
