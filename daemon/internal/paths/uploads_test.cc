/*
 * Tests for the shared-uploads marker reader and for upload-tree resolution. Marker cases write a
 * file with the fixture's Write and compare either the returned root or the exact error text, with
 * a placeholder standing for the file path. UploadTree points VORMEL_SYSTEM_ETC at the temp
 * directory and runs as uid 1000 with a stubbed LookupUID. Its steps depend on order: the first
 * lookup runs before the marker exists, and a later step changes the captured account name.
 * DefaultRoot checks both layouts before and after a channel is set.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/internal/paths/paths.h"
#include "daemon/internal/paths/testenv_test.h"

namespace vormel::paths {
namespace {

class SharedUploads : public PathsTest {};

TEST_F(SharedUploads, Marker) {
  struct Case {
    std::string content;
    std::optional<std::string> root;
    std::string error;  // with "P" for the marker path
  };
  // Exactly 4096 bytes ("/" plus 4095), the largest marker accepted; the next case adds a newline,
  // making 4097 bytes, which is refused because size is checked before trimming.
  const std::string long_ok = "/" + std::string(4095, 'a');
  const Case cases[] = {
      {"/srv/shared\n\n", "/srv/shared", ""},
      {"/srv/shared\r\n", "/srv/shared", ""},
      {long_ok, long_ok, ""},
      {long_ok + "\n", std::nullopt, "paths: P is over 4096 bytes; a shared-uploads marker holds one path"},
      {"/srv/shared/", std::nullopt, "paths: P: shared root \"/srv/shared/\" is not clean (want \"/srv/shared\")"},
      {"srv", std::nullopt, "paths: P: shared root \"srv\" is not absolute"},
      {"\n", std::nullopt, "paths: P: shared root is empty"},
      {"/", std::nullopt, "paths: P: shared root cannot be the filesystem root"},
      {std::string("/srv\0x", 6), std::nullopt, "paths: P holds a NUL byte"},
  };
  for (const Case& c : cases) {
    std::string path = Write("shared-uploads", c.content);
    auto r = ReadSharedUploadsMarker(path);
    // Only the first 20 bytes label a failure, so the 4096-byte case does not flood the output.
    std::string label = c.content.substr(0, 20);
    if (c.root) {
      ASSERT_TRUE(r) << label << ": " << r.error().Text();
      ASSERT_TRUE(*r) << label;
      EXPECT_EQ(**r, *c.root) << label;
    } else {
      ASSERT_FALSE(r) << label;
      std::string want = c.error;
      // The first capital P in each expected text is the placeholder, since "paths" is lowercase;
      // it becomes the real marker path.
      want.replace(want.find('P'), 1, path);
      EXPECT_EQ(r.error().Text(), want) << label;
    }
  }
}

TEST_F(SharedUploads, AbsentAndLinked) {
  // A missing marker is success holding no root, meaning shared uploads are off.
  auto absent = ReadSharedUploadsMarker(dir_ + "/none");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(*absent);
  // The link target is a valid marker, so the failure below comes only from reading through a
  // link.
  std::string real = Write("real", "/srv/shared");
  std::filesystem::create_symlink(real, dir_ + "/link");
  auto linked = ReadSharedUploadsMarker(dir_ + "/link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Text(),
            "paths: " + dir_ + "/link is a symlink; refusing to read the shared-uploads marker through it");
}

TEST_F(SharedUploads, UploadTree) {
  setenv("VORMEL_SYSTEM_ETC", (dir_ + "/etc").c_str(), 1);
  // As a non-root process, SharedUploadsRoot reads from SystemEtc(), which follows the
  // VORMEL_SYSTEM_ETC override set just above.
  RunAs(1000);
  std::string acct_name = "alice";
  // acct_name is captured by reference, so renaming it later changes what the stub returns for uid
  // 1000.
  LookupUID = [&](int64_t uid) -> std::optional<Invoker> {
    if (uid == 1000) return Invoker{1000, acct_name, "/home/alice", ""};
    return std::nullopt;
  };
  // No marker exists yet, so the tree falls back to the per-user root under home and gets the
  // private 0700/0600 modes.
  auto off = ResolveUploadTree("/home/alice", 1000);
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_EQ(off->Dir, "/home/alice/.vormel");
  EXPECT_FALSE(off->Shared);
  EXPECT_EQ(off->DirMode(), 0700u);
  EXPECT_EQ(off->FileMode(), 0600u);

  // The trailing newline is trimmed; from here on, uid 1000's tree is /srv/shared/alice and uses
  // 0755/0644.
  Write("etc/shared-uploads", "/srv/shared\n");
  auto on = ResolveUploadTree("/home/alice", 1000);
  ASSERT_TRUE(on) << on.error().Text();
  EXPECT_EQ(on->Dir, "/srv/shared/alice");
  EXPECT_TRUE(on->Shared);
  EXPECT_EQ(on->DirMode(), 0755u);
  EXPECT_EQ(on->FileMode(), 0644u);

  // The home argument does not matter once the marker is on; uid 4242 has no account, so no
  // sub-tree can be named.
  auto nobody = ResolveUploadTree("/h", 4242);
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().Text(),
            "paths: shared uploads are on at /srv/shared, but uid 4242 resolves to no account, so its sub-tree "
            "cannot be named");
  // The stub now reports ".hidden", which CheckSubtreeName refuses as a leading dot.
  acct_name = ".hidden";
  auto dotted = ResolveUploadTree("/h", 1000);
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().Text(),
            "paths: shared uploads are on at /srv/shared, but uid 1000's account name \".hidden\" cannot name a "
            "sub-tree: a leading dot");
}

TEST_F(SharedUploads, DefaultRoot) {
  EXPECT_EQ(DefaultSharedUploadsRoot("darwin"), "/Users/Shared/.vormel");
  EXPECT_EQ(DefaultSharedUploadsRoot("linux"), "/usr/local/vormel/var/shared");
  // The channel lands after ".vormel" on darwin and after the system root elsewhere.
  SetChannel("beta");
  EXPECT_EQ(DefaultSharedUploadsRoot("darwin"), "/Users/Shared/.vormel/beta");
  EXPECT_EQ(DefaultSharedUploadsRoot("linux"), "/usr/local/vormel/beta/var/shared");
}

}  // namespace
}  // namespace vormel::paths
