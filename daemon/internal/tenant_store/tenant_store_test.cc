#include "daemon/internal/tenant_store/tenant_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "daemon/internal/testsupport/accounts.h"
#include "daemon/internal/testsupport/temp_dir.h"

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
      {"/var/db/vm", "alice", {".."}, "/var/db/vm/tenants", ""},
      {"/var/db/vm", "alice", {"..", "..", "etc"}, "",
       "tenant_store: tenant path \"/var/db/vm/etc\" escaped \"/var/db/vm/tenants\""},
      {"/var/db/vm", "alice", {"../bob"}, "/var/db/vm/tenants/bob", ""},
      {"var/db", "alice", {}, "", "tenant_store: data dir \"var/db\" is not absolute"},
      {"/var/db/vm", "-x", {}, "", "tenant_store: invalid username \"-x\": must match [A-Za-z0-9_][A-Za-z0-9_.-]*"},
  };
  for (const auto& c : cases) {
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

}  // namespace
}  // namespace vormel::tenant_store
