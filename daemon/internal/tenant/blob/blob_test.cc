/*
 * Exercises the upload tree's write paths end to end: the name rules for WriteBlob, where blobs
 * land and with which modes and owner, the size bound and the tenant ceiling, refusal of planted
 * links and hostile shared folders, and TenantWriter's sticky failure. Most cases run in the
 * TreeTest fixture and write through AsTenant or AsNeighbour under the matching account. Each
 * result is turned into text, so every expectation reads as "ok" or as a full error chain. The
 * fixture's root_ is the tree root WriteBlob resolves for kTenant. Tests that plant links or
 * folders wipe root_ between cases, so each case starts from an absent tree.
 */
#include "daemon/internal/tenant/blob/blob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/tenant/blob/tree_test.h"

namespace vormel::tenant::blob {
namespace {

using testsupport::ListDir;
using testsupport::PermBits;
using testsupport::ReadText;

// Copies the characters into bytes so the string helpers can feed the span-taking WriteBlob.
std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Writes with a background context and answers the status as text; it runs as whatever account the
// enclosing AsTenant or AsNeighbour call has switched to.
std::string Write(const std::string& name, std::string_view data) {
  auto bytes = Bytes(data);
  return Txt(WriteBlob(context::Background(), kTenant, name, bytes));
}

// Each row pairs a name with the exact message it must produce. The table covers the three
// accepted shapes: a plain name, uploads/<date>/<name>, and .tmp paste destinations with or
// without a folder.
TEST(BlobNames, Rules) {
  struct Case {
    std::string name;
    std::string want;  // "" accepts
  };
  // 255 bytes is the longest name accepted (kNameMax), and 256 is one past it.
  std::string n255(255, 'a');
  std::string n256(256, 'a');
  std::vector<Case> cases = {
      {"a.txt", ""},
      {n255, ""},
      {"uploads/2026-12-10/a.txt", ""},
      {".tmp/2026-12-10/paste-x.png", ""},
      {".tmp/shots/2026-12-10/a.png", ""},
      {"", "tenant/blob: blob filename length must be 1..255, got 0"},
      {n256, "tenant/blob: blob filename length must be 1..255, got 256"},
      {std::string("a\0b", 3), "tenant/blob: blob filename has a NUL byte"},
      {"uploads/a.txt", "tenant/blob: dated upload destination \"uploads/a.txt\" must be uploads/<date>/<name>"},
      {"uploads/2026-1-10/a",
       "tenant/blob: dated upload destination \"uploads/2026-1-10/a\" has a bad date segment \"2026-1-10\""},
      {"uploads/2026-12-10/.a",
       "tenant/blob: dated upload destination \"uploads/2026-12-10/.a\" has a bad name segment \".a\""},
      {"uploads/2026-12-10/a/b",
       "tenant/blob: dated upload destination \"uploads/2026-12-10/a/b\" must be uploads/<date>/<name>"},
      {".tmp/x", "tenant/blob: paste destination \".tmp/x\" must be .tmp/<date>/<name> or .tmp/<folder>/<date>/<file>"},
      {"dir/a", "tenant/blob: blob filename \"dir/a\" has a directory component"},
      {".a", "tenant/blob: blob filename \".a\" is a dotfile / traversal"},
      {"..", "tenant/blob: blob filename \"..\" is a dotfile / traversal"},
      {"a b", "tenant/blob: blob filename \"a b\" has a disallowed character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ValidateBlobFilename(c.name);
    // An accepted status maps to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(st ? "" : st.error().Text(), c.want);
  }
}

// Named alias so these cases share TreeTest's temporary root and its tenant and neighbour
// accounts.
class BlobTest : public TreeTest {};

// A plain name lands under uploads/, while dated and paste names keep their given path below the
// root. In the private tree the file is 0600 and its folder 0700, the tenant owns the file, and no
// temporary file is left behind.
TEST_F(BlobTest, StoresPrivateFilesAtTheirPlacesAndLeavesNoTemporary) {
  struct Case {
    std::string name;
    std::string at;  // below the root
  };
  std::vector<Case> cases = {
      {"a.txt", "uploads/a.txt"},
      {"uploads/2026-12-10/a.txt", "uploads/2026-12-10/a.txt"},
      {".tmp/2026-12-10/paste-a.png", ".tmp/2026-12-10/paste-a.png"},
      {".tmp/shots/2026-12-10/b.png", ".tmp/shots/2026-12-10/b.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AsTenant([&] { return Write(c.name, "hello " + c.name); }), "ok");
    std::string path = root_ + "/" + c.at;
    EXPECT_EQ(ReadText(path), "hello " + c.name);
    EXPECT_EQ(PermBits(path), 0600);
    // Strips the file name to check the containing folder's private DirMode.
    EXPECT_EQ(PermBits(path.substr(0, path.rfind('/'))), 0700);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, tenant_.uid);
    // .blob- is the prefix of the temporary file that is renamed into place, so no entry may carry
    // it once the write is done.
    for (const auto& name : ListDir(path.substr(0, path.rfind('/')))) EXPECT_FALSE(name.starts_with(".blob-")) << name;
  }
  EXPECT_EQ(PermBits(root_), 0700);
}

// Empty data is a valid blob, and exactly kBlobMaxBytes (10485760) is accepted.
TEST_F(BlobTest, SizeBound) {
  EXPECT_EQ(AsTenant([] { return Write("empty", ""); }), "ok");
  EXPECT_EQ(ReadText(root_ + "/uploads/empty"), "");
  std::string full(std::size_t(kBlobMaxBytes), 'x');
  EXPECT_EQ(AsTenant([&] { return Write("full", full); }), "ok");
  struct stat st{};
  ASSERT_EQ(::stat((root_ + "/uploads/full").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kBlobMaxBytes);

  // One byte more is refused before the tree is touched at all.
  std::string other = tmp_.Join("own/other");
  // Points the tenant's tree at another folder through user-dirs. That folder must still be absent
  // after the oversized write, which shows the size check runs before the tree is resolved.
  WriteRootFile("user-dirs", std::string(kTenant) + " " + other + "\n");
  full.push_back('x');
  EXPECT_EQ(AsTenant([&] { return Write("over", full); }), "tenant/blob: blob exceeds 10485760 bytes");
  EXPECT_FALSE(Exists(other));
}

// An existing file is replaced, and a link at the name is replaced by a regular file without
// writing through it. A folder at the name makes the final rename fail.
TEST_F(BlobTest, ReplacesFilesAndLinksButNotFolders) {
  MakeTenantDirs("uploads");
  std::string victim = tmp_.Join("victim");
  testsupport::WriteText(victim, "keep");
  testsupport::WriteText(root_ + "/uploads/old", "old");
  ASSERT_EQ(::symlink(victim.c_str(), (root_ + "/uploads/link").c_str()), 0);
  // The folder is made as the tenant, so it is the account's own and not a root-owned obstacle.
  ASSERT_EQ(
      AsTenant([&] { return std::string(::mkdir((root_ + "/uploads/dir").c_str(), 0700) == 0 ? "ok" : "mkdir"); }),
      "ok");

  EXPECT_EQ(AsTenant([] { return Write("old", "new"); }), "ok");
  EXPECT_EQ(ReadText(root_ + "/uploads/old"), "new");
  EXPECT_EQ(AsTenant([] { return Write("link", "new"); }), "ok");
  // The victim keeps its content: the rename swaps out the link itself, not its target.
  EXPECT_EQ(ReadText(victim), "keep");
  struct stat st{};
  ASSERT_EQ(::lstat((root_ + "/uploads/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // rename(2) of a file onto a folder fails (EISDIR), so the error comes from the rename step, and
  // the temporary file must still be cleaned up.
  std::string got = AsTenant([] { return Write("dir", "new"); });
  EXPECT_TRUE(got.starts_with("tenant/blob: blob write: rename: ")) << got;
  for (const auto& name : ListDir(root_ + "/uploads")) EXPECT_FALSE(name.starts_with(".blob-")) << name;
}

// Each case plants a link at one level of the path. The write must fail at that level's
// O_NOFOLLOW|O_DIRECTORY openat and must leave the outside folder empty.
TEST_F(BlobTest, PlantedLinksStopTheWriteBeforeAnythingIsWritten) {
  struct Case {
    std::string plant;  // below the root: a link to an outside folder
    std::string name;
    std::string segment;
  };
  std::vector<Case> cases = {
      {"uploads", "a.txt", "uploads"},
      {"uploads/2026-12-10", "uploads/2026-12-10/a.txt", "2026-12-10"},
      {".tmp", ".tmp/2026-12-10/paste-a", ".tmp"},
      {".tmp/shots", ".tmp/shots/2026-12-10/a", "shots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plant);
    // Gives each case its own outside folder, numbered by the row's index in the table.
    std::string outside = tmp_.Join("outside-" + std::to_string(&c - cases.data()));
    ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
    // chmod after mkdir because the umask trims mkdir's mode. With 0777 a write through the link
    // would succeed, so an empty folder afterwards shows the write was refused, not blocked by
    // permissions.
    ASSERT_EQ(::chmod(outside.c_str(), 0777), 0);
    // The link's parent must exist as a real folder first; "." stands for a plant directly below
    // the root.
    std::string parent = c.plant.find('/') == std::string::npos ? "" : c.plant.substr(0, c.plant.rfind('/'));
    MakeTenantDirs(parent.empty() ? "." : parent);
    std::string at = root_ + "/" + c.plant;
    // The neighbour cannot reach the private tree, so the tenant's own
    // processes (an agent running as the account) are the ones that plant.
    ASSERT_EQ(AsTenant([&] { return std::string(::symlink(outside.c_str(), at.c_str()) == 0 ? "ok" : "symlink"); }),
              "ok");
    std::string got = AsTenant([&] { return Write(c.name, "data"); });
    // The error names the segment that was a link and the root it was entered from.
    EXPECT_TRUE(
        got.starts_with(fmt::format("tenant/blob: blob write: tenant/blob: descend \"{}\" under {}: openat \"{}\" "
                                    "(O_NOFOLLOW|O_DIRECTORY): ",
                                    c.segment, root_, c.segment)))
        << got;
    EXPECT_TRUE(ListDir(outside).empty());
    std::error_code ec;
    // Cleared so the next case starts from no tree at all.
    std::filesystem::remove_all(root_, ec);
  }
}

// A link at the root itself is refused when the root is opened, before any segment below it.
TEST_F(BlobTest, RootThatIsALinkFailsToOpen) {
  std::string outside = tmp_.Join("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0777), 0);
  ASSERT_EQ(AsTenant([&] { return std::string(::symlink(outside.c_str(), root_.c_str()) == 0 ? "ok" : "symlink"); }),
            "ok");
  std::string got = AsTenant([] { return Write("a", "x"); });
  EXPECT_TRUE(got.starts_with(
      fmt::format("tenant/blob: blob write: tenant/blob: open tree root {} (O_NOFOLLOW|O_DIRECTORY): ", root_)))
      << got;
  EXPECT_TRUE(ListDir(outside).empty());
}

// Both as root (euid 0) and as the neighbour, WriteBlob refuses because the child's effective uid
// is not kTenant's, and no tree is created.
TEST_F(BlobTest, OnlyTheOwnAccount) {
  std::string got = Txt(WriteBlob(context::Background(), kTenant, "a", Bytes("x")));
  EXPECT_EQ(got, fmt::format("tenant/account: \"{}\" is uid {}, not this child's user (euid 0)", kTenant, tenant_.uid));
  got = AsNeighbour([] { return Write("a", "x"); });
  EXPECT_EQ(got, fmt::format("tenant/account: \"{}\" is uid {}, not this child's user (euid {})", kTenant, tenant_.uid,
                             neighbour_.uid));
  EXPECT_FALSE(Exists(root_));
}

// Even under a umask of 077, the shared modes 0755 and 0644 come out whole on the root, on uploads
// and on the file.
TEST_F(BlobTest, SharedSubTreeIsCreatedWithItsModesWhateverTheUmask) {
  UseSharedUploads();
  EXPECT_EQ(AsTenant([] {
              ::umask(077);
              return Write("a.txt", "x");
            }),
            "ok");
  EXPECT_EQ(PermBits(root_), 0755);
  EXPECT_EQ(PermBits(root_ + "/uploads"), 0755);
  EXPECT_EQ(PermBits(root_ + "/uploads/a.txt"), 0644);
}

// The neighbour plants each hostile object at the shared root. The tenant's write must refuse with
// a message naming that object, and the decoy behind the link must stay empty.
TEST_F(BlobTest, HostileSharedSubTreesAreRefusedBeforeAnythingIsWritten) {
  UseSharedUploads();
  std::string decoy = tmp_.Join("decoy");
  struct Case {
    std::string name;
    std::function<std::string()> plant;  // run as the neighbour
    std::string want;
  };
  std::vector<Case> cases = {
      {"owned by the neighbour", [&] { return std::string(::mkdir(root_.c_str(), 0755) == 0 ? "ok" : "mkdir"); },
       fmt::format("tenant/blob: shared sub-tree {} is owned by uid {}, not this tenant (uid {}); refusing to write "
                   "into it",
                   root_, neighbour_.uid, tenant_.uid)},
      {"a link to the neighbour's folder",
       [&] {
         ::mkdir(decoy.c_str(), 0777);
         ::chmod(decoy.c_str(), 0777);
         // 0777 on the decoy means a write through the link would succeed, so only the refusal
         // keeps it empty.
         return std::string(::symlink(decoy.c_str(), root_.c_str()) == 0 ? "ok" : "symlink");
       },
       fmt::format("tenant/blob: shared sub-tree {} is a symlink; refusing to write through it", root_)},
      {"a FIFO", [&] { return std::string(::mkfifo(root_.c_str(), 0666) == 0 ? "ok" : "mkfifo"); },
       fmt::format("tenant/blob: shared sub-tree {} is not a directory", root_)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(AsNeighbour(c.plant), "ok");
    EXPECT_EQ(AsTenant([] { return Write("a.txt", "x"); }), c.want);
    std::error_code ec;
    // Clears whatever was planted; remove_all deletes a link itself, not the decoy behind it.
    std::filesystem::remove_all(root_, ec);
    if (Exists(decoy)) {
      EXPECT_TRUE(ListDir(decoy).empty());
    }
  }

  // The tenant's own sub-tree, opened up to the group, is refused as well.
  ASSERT_EQ(AsTenant([&] {
              ::mkdir(root_.c_str(), 0755);
              // Even a shared root that the tenant owns is refused once it is group-writable
              // (0775), and nothing below it is created.
              return std::string(::chmod(root_.c_str(), 0775) == 0 ? "ok" : "chmod");
            }),
            "ok");
  EXPECT_EQ(AsTenant([] { return Write("a.txt", "x"); }),
            fmt::format("tenant/blob: shared sub-tree {} is mode 0775, writable by group or others; refusing to write "
                        "into it",
                        root_));
  EXPECT_FALSE(Exists(root_ + "/uploads"));
}

// Sparse files: the ceiling counts sizes, so no disk is filled.
void Sparse(const std::string& path, off_t size) {
  ::unlink(path.c_str());
  // Called twice for .tmp/c below; the file is unlinked first so that the second size is set on a
  // fresh file.
  ASSERT_EQ(testsupport::MakeSparseFile(path, size), 0) << path;
}

// 4 GiB + 2 GiB + (2 GiB - 1) = 8589934591, one byte under kTenantCeilingBytes (8589934592). The
// sessions folder, the link to its 5 GiB file and the FIFO are not counted.
TEST_F(BlobTest, CeilingCountsRegularFilesOfTheThreeFolders) {
  MakeTenantDirs("uploads/2026-12-10");
  MakeTenantDirs(".parts");
  MakeTenantDirs(".tmp");
  MakeTenantDirs("sessions");
  Sparse(root_ + "/uploads/2026-12-10/a", 4LL << 30);
  Sparse(root_ + "/.parts/b.part", 2LL << 30);
  Sparse(root_ + "/.tmp/c", (2LL << 30) - 1);
  Sparse(root_ + "/sessions/uncounted", 5LL << 30);
  ASSERT_EQ(::symlink((root_ + "/sessions/uncounted").c_str(), (root_ + "/uploads/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root_ + "/uploads/fifo").c_str(), 0600), 0);

  // One byte below the ceiling lets a write through whatever its size.
  EXPECT_EQ(AsTenant([] { return Write("next", std::string(1000, 'x')); }), "ok");
  // Usage is now 8589934591 + 1000, above the ceiling, so the next write is refused and the
  // message quotes that exact figure.
  std::string got = AsTenant([] { return Write("more", "x"); });
  EXPECT_EQ(got, fmt::format("tenant/blob: tenant upload storage is at its ceiling ({} of {} bytes used)",
                             kTenantCeilingBytes - 1 + 1000, kTenantCeilingBytes));

  ::unlink((root_ + "/uploads/next").c_str());
  // Removing next and growing .tmp/c by one byte puts usage exactly at 8589934592. That is refused
  // as well, because the ceiling refuses at the limit, not only above it.
  Sparse(root_ + "/.tmp/c", 2LL << 30);
  got = AsTenant([] { return Write("more", "x"); });
  EXPECT_EQ(got, fmt::format("tenant/blob: tenant upload storage is at its ceiling ({} of {} bytes used)",
                             kTenantCeilingBytes, kTenantCeilingBytes));
}

// With a limit of 5, "abc" and "de" fill it exactly, and "f" would make 6, so it is refused and
// writes nothing. From then on every Write and Close answers that first error, and the file holds
// abcde.
TEST(TenantWriter, FirstFailureSticksAndCloseAnswersTheFirstResult) {
  testsupport::TempDir tmp;
  auto open_file = [&](const std::string& name) {
    return ::open(tmp.Join(name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  };

  TenantWriter w(context::Background(), open_file("a"), tmp.Join("a"), "append", 5);
  EXPECT_EQ(Txt(w.Write("abc")), "ok");
  EXPECT_EQ(Txt(w.Write("de")), "ok");
  EXPECT_EQ(Txt(w.Write("f")), "tenant/blob: append: data exceeds 5 bytes");
  // Even an empty write answers the stuck failure.
  EXPECT_EQ(Txt(w.Write("")), "tenant/blob: append: data exceeds 5 bytes");
  EXPECT_EQ(Txt(w.Close()), "tenant/blob: append: data exceeds 5 bytes");
  EXPECT_EQ(Txt(w.Close()), "tenant/blob: append: data exceeds 5 bytes");
  EXPECT_EQ(ReadText(tmp.Join("a")), "abcde");

  TenantWriter ok(context::Background(), open_file("b"), tmp.Join("b"), "blob write", 10);
  EXPECT_EQ(Txt(ok.Write("x")), "ok");
  EXPECT_EQ(Txt(ok.Close()), "ok");
  // The repeated Close returns the first Close's result rather than closing the descriptor again.
  EXPECT_EQ(Txt(ok.Close()), "ok");
  EXPECT_EQ(Txt(ok.Write("y")), "tenant/blob: blob write: write after close");
  // The late write is the writer's first failure, and so what it answers.
  EXPECT_EQ(Txt(ok.Close()), "tenant/blob: blob write: write after close");

  // Two writers share one cancellable context. Cancelling it fails c1's first write and c2's
  // close, even though c2's earlier write succeeded.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  TenantWriter c1(ctx, open_file("c"), tmp.Join("c"), "extract member", 10);
  TenantWriter c2(ctx, open_file("d"), tmp.Join("d"), "blob write", 10);
  EXPECT_EQ(Txt(c2.Write("x")), "ok");
  cancel();
  EXPECT_EQ(Txt(c1.Write("x")), "tenant/blob: extract member: context canceled");
  // The cancellation is wrapped with the writer's label, and errors::Is still finds
  // context::Canceled through that wrapping.
  EXPECT_TRUE(errors::Is(c1.Close().error(), context::Canceled));
  EXPECT_EQ(Txt(c2.Close()), "tenant/blob: blob write: context canceled");

  // fd -1 with max 0 is the folder-member writer that ExtractMember makes, so any byte is refused.
  TenantWriter dir(context::Background(), -1, "", "extract member", 0);
  EXPECT_EQ(Txt(dir.Write("x")), "tenant/blob: extract member: a directory member carries no bytes");
}

TEST(TenantWriter, TakesExactlyItsLimit) {
  // The append limit, written into the null device: the count is what is
  // bounded, not the disk.
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  TenantWriter w(context::Background(), fd, "/dev/null", "append", kAppendMaxBytes);
  std::string chunk(1 << 20, 'z');
  // 2048 writes of 1 MiB reach exactly kAppendMaxBytes (2147483648), and the limit itself is
  // accepted; one more byte is then refused.
  for (std::int64_t i = 0; i < kAppendMaxBytes / std::int64_t(chunk.size()); ++i) ASSERT_EQ(Txt(w.Write(chunk)), "ok");
  EXPECT_EQ(w.written(), kAppendMaxBytes);
  EXPECT_EQ(Txt(w.Write("z")), "tenant/blob: append: data exceeds 2147483648 bytes");
}

}  // namespace
}  // namespace vormel::tenant::blob
