/*
 * Tests of the file helpers: ParentDir's path cutting, MkdirAll's creation and refusal, and
 * ReadFile's content and errors. The last test plants hostile objects from a throwaway account in
 * a session folder and checks that ReadFile refuses each one with a matching safe_file error kind.
 */
#include "daemon/internal/tenant_types/file_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "core/safe_file/safe_file.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::tenant_types {
namespace {

TEST(ParentDir, Cases) {
  EXPECT_EQ(ParentDir("/a/b/c.json"), "/a/b");
  // Trailing slashes are trimmed before the last element is cut, so "/a/b/" gives "/a".
  EXPECT_EQ(ParentDir("/a/b/"), "/a");
  EXPECT_EQ(ParentDir("/a"), "/");
  EXPECT_EQ(ParentDir("a"), ".");
  // "a//b" is cut at the last slash, and the leftover "a/" is trimmed to "a".
  EXPECT_EQ(ParentDir("a//b"), "a");
}

TEST(MkdirAll, CreatesParentsAndRefusesFiles) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(MkdirAll(tmp.Join("x/y/z"), 0700));
  EXPECT_EQ(testsupport::PermBits(tmp.Join("x")), 0700);
  EXPECT_EQ(testsupport::PermBits(tmp.Join("x/y/z")), 0700);
  ASSERT_TRUE(MkdirAll(tmp.Join("x/y"), 0700));  // existing is fine
  testsupport::WriteText(tmp.Join("f"), "");
  // The error names "f", not "f/g". The stat of "f/g" fails, the recursion then finds "f" to be a
  // file, and that failure is returned unchanged.
  auto st = MkdirAll(tmp.Join("f/g"), 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mkdir " + tmp.Join("f") + ": not a directory");
}

TEST(ReadFile, ContentAndErrors) {
  testsupport::TempDir tmp;
  std::string big(20000, 'q');
  // A 20000-byte file must come back whole and unchanged.
  testsupport::WriteText(tmp.Join("big"), big);
  EXPECT_EQ(*ReadFile(tmp.Join("big")), big);
  auto missing = ReadFile(tmp.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
  // A directory is refused as not regular, with safe_file's own message rather than an os-style
  // one.
  auto dir = ReadFile(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "safe_file: " + tmp.path() + " is a directory");
  EXPECT_TRUE(errors::Is(dir.error(), safe_file::ErrNotRegular));
}

// Every session record (meta.json, holder.json, last_attach.json,
// created_by.json, statistics, transfer counters, the box identity) is read
// through ReadFile: what an account plants in its session folder is refused
// at once and never followed, waited on or loaded whole.
TEST(ReadFile, RefusesWhatAnAccountPlants) {
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root to create a throwaway account";
  auto acct = testsupport::EnsureTestAccount("vmtest-records");
  ASSERT_TRUE(acct) << acct.error().Text();
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease) << lease.error().Text();
  testsupport::TempDir tmp;
  std::string folder = testsupport::MakeAccountFolder(tmp.path(), *acct, "session");
  ASSERT_FALSE(folder.empty());
  std::string secret = tmp.Join("secret");
  testsupport::WriteText(secret, "{}");
  std::string path = folder + "/meta.json";
  struct Case {
    const char* name;
    std::function<int()> plant;  // as the account; nullptr: as root
    const errors::Error* want;
  };
  const Case cases[] = {
      {"a FIFO", [&] { return ::mkfifo(path.c_str(), 0600); }, &safe_file::ErrNotRegular},
      {"a link to /dev/zero", [&] { return ::symlink("/dev/zero", path.c_str()); }, &safe_file::ErrSymlink},
      {"a link to a root file", [&] { return ::symlink(secret.c_str(), path.c_str()); }, &safe_file::ErrSymlink},
      {"a 300 MB record", [&] { return testsupport::MakeSparseFile(path, off_t(300) << 20); }, &safe_file::ErrTooLarge},
      // Planted as root: this host protects hard links, others do not.
      {"a hard link to a root file", nullptr, &safe_file::ErrLinked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(path.c_str());
    if (c.plant) {
      ASSERT_EQ(testsupport::RunAsAccount(*acct, c.plant), 0);
    } else {
      // The hard link is made as root because this host's link protection would stop the account
      // from linking a file it does not own.
      ASSERT_EQ(::link(secret.c_str(), path.c_str()), 0);
    }
    auto got = ReadFile(path);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), *c.want)) << got.error().Text();
    // Besides the error kind, the message must name the refused file.
    EXPECT_NE(got.error().Text().find(path), std::string::npos) << got.error().Text();
  }
}

}  // namespace
}  // namespace vormel::tenant_types
