/*
 * Tests the folder-upload path of the tenant blob store: the name checks for staging bases, member
 * paths and final names, then how members are extracted into a staging folder under uploads and
 * how that folder is placed or removed. ExtractMember opens a writer for one member of a staging
 * base, Write feeds its bytes and Close finishes it. RenameDir then moves the staging folder onto
 * its final name, and RemoveDir discards it. The fixture tests run each step through AsTenant and
 * check the results on disk below root_: file modes, byte limits, the tenant ceiling and refusal
 * to follow planted links. UploadFolder chains these steps behind archive::Unpack.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/archive/archive.h"
#include "daemon/internal/tenant/blob/blob.h"
#include "daemon/internal/tenant/blob/tree_test.h"

namespace vormel::tenant::blob {
namespace {

using testsupport::ListDir;
using testsupport::PermBits;
using testsupport::ReadText;

// Extracts one member and returns its outcome as text. That is the open error, a write error (the
// writer is closed first and its result dropped), or Txt of Close, which the tests compare with
// "ok". Empty data skips Write, so folder members and empty files go straight to Close.
std::string Member(const std::string& base, const std::string& rel, bool is_dir, std::string_view data = "") {
  auto w = ExtractMember(context::Background(), kTenant, base, rel, is_dir);
  if (!w) return w.error().Text();
  if (!data.empty()) {
    if (auto st = (*w)->Write(data); !st) {
      (void)(*w)->Close();
      return st.error().Text();
    }
  }
  return Txt((*w)->Close());
}

TEST(ArchiveNames, StagingNames) {
  struct Case {
    std::string base;
    std::string want;
  };
  // Each base is paired with the exact error ValidateArchiveBase must give, and "" means accepted.
  // The length case is "." + 250 'a' + ".part" = 1 + 250 + 5 = 256 bytes, one past the 255 limit.
  std::vector<Case> cases = {
      {".photos.part", ""},
      {".photos.0123456789abcdef0123456789abcdef.part", ""},
      {".2026-12-10/photos.part", ""},
      {"photos.part", "tenant/blob: archive base \"photos.part\" is not .<name>.part"},
      {"..part", "tenant/blob: archive base \"..part\" is not .<name>.part"},
      {".a b.part", "tenant/blob: archive base \".a b.part\" is not .<name>.part"},
      {"2026-12-10/photos.part",
       "tenant/blob: dated archive base \"2026-12-10/photos.part\" has a bad date segment \"2026-12-10\""},
      {".2026-12-10/.photos.part",
       "tenant/blob: dated archive base \".2026-12-10/.photos.part\" has a bad stem segment \".photos.part\""},
      {".a/b/c.part", "tenant/blob: archive base \".a/b/c.part\" must be .<name>.part or .<date>/<name>.part"},
      {"..", "tenant/blob: archive base \"..\" is a traversal"},
      {"", "tenant/blob: archive base length must be 1..255, got 0"},
      {"." + std::string(250, 'a') + ".part", "tenant/blob: archive base length must be 1..255, got 256"},
      {std::string(".a\0.part", 8), "tenant/blob: archive base has a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto st = ValidateArchiveBase(c.base);
    // A passing status maps to "", so accepted and refused cases compare against one string.
    EXPECT_EQ(st ? "" : st.error().Text(), c.want);
  }
}

TEST(ArchiveNames, MemberPaths) {
  struct Case {
    std::string rel;
    std::string want;
  };
  // Member paths must be relative, clean (no empty, "." or trailing segments) and free of ".." and
  // NUL. Each segment may hold at most 255 bytes: 255 'a' passes, and 256 fails with the segment
  // named in full.
  std::vector<Case> cases = {
      {"a/b/c.txt", ""},
      {"a/.hidden", ""},
      {std::string(255, 'a'), ""},
      {"/a", "tenant/blob: archive rel \"/a\" is absolute"},
      {"a//b", "tenant/blob: archive rel \"a//b\" is not clean"},
      {"./a", "tenant/blob: archive rel \"./a\" is not clean"},
      {"a/", "tenant/blob: archive rel \"a/\" is not clean"},
      {"a/../b", "tenant/blob: archive rel \"a/../b\" is not clean"},
      {"..", "tenant/blob: archive rel \"..\" has a traversal segment"},
      {"../a", "tenant/blob: archive rel \"../a\" has a traversal segment"},
      {std::string(256, 'a'),
       fmt::format("tenant/blob: archive rel segment \"{}\" exceeds 255 bytes", std::string(256, 'a'))},
      {"a b", "tenant/blob: archive rel \"a b\" has a disallowed segment \"a b\""},
      {"", "tenant/blob: archive rel is empty"},
      {std::string("a\0", 2), "tenant/blob: archive rel has a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto st = ValidateArchiveRel(c.rel);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want);
  }
}

TEST(ArchiveNames, FinalNames) {
  struct Case {
    std::string name;
    std::string want;
  };
  // Final names are <name> or <date>/<name>, with no leading dot in either name and at most two
  // segments; a bad first segment is reported as the date.
  std::vector<Case> cases = {
      {"photos", ""},
      {"2026-12-10/photos", ""},
      {".photos", "tenant/blob: archive final name \".photos\" is a dotfile / traversal"},
      {"a b", "tenant/blob: archive final name \"a b\" has a disallowed character"},
      {"x/y/z", "tenant/blob: archive final name \"x/y/z\" must be <name> or <date>/<name>"},
      {"x/photos", "tenant/blob: dated archive final name \"x/photos\" has a bad date segment \"x\""},
      {"2026-12-10/.p", "tenant/blob: dated archive final name \"2026-12-10/.p\" has a bad name segment \".p\""},
      {"", "tenant/blob: archive final name length must be 1..255, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = ValidateArchiveFinalName(c.name);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want);
  }
}

class ExtractTest : public TreeTest {
 protected:
  // Staging folders sit directly under root_/uploads, so ".p.part" maps to root_/uploads/.p.part
  // and a dated base keeps its extra segment.
  std::string Staged(const std::string& base) { return root_ + "/uploads/" + base; }
};

TEST_F(ExtractTest, MembersAreStagedAndTheFolderAppearsWholeUnderItsName) {
  const std::string base = ".photos.0123456789abcdef0123456789abcdef.part";
  EXPECT_EQ(AsTenant([&] { return Member(base, "a", true); }), "ok");
  EXPECT_EQ(AsTenant([&] { return Member(base, "a/b/c.txt", false, "deep"); }), "ok");
  EXPECT_EQ(AsTenant([&] { return Member(base, "a/.hidden", false, "h"); }), "ok");
  EXPECT_EQ(AsTenant([&] { return Member(base, "e/f", true); }), "ok");
  EXPECT_EQ(ReadText(Staged(base) + "/a/b/c.txt"), "deep");
  // Extracted files get mode 0600 and folders 0700, and nothing shows under the final name until
  // RenameDir runs.
  EXPECT_EQ(PermBits(Staged(base) + "/a/b/c.txt"), 0600);
  EXPECT_EQ(PermBits(Staged(base) + "/e/f"), 0700);
  EXPECT_FALSE(Exists(root_ + "/uploads/photos"));

  EXPECT_EQ(AsTenant([&] { return Txt(RenameDir(kTenant, base, "photos")); }), "ok");
  // After the rename the staging base is gone, and the hidden member moved along with the rest.
  EXPECT_FALSE(Exists(Staged(base)));
  EXPECT_EQ(ReadText(root_ + "/uploads/photos/a/b/c.txt"), "deep");
  EXPECT_EQ(ReadText(root_ + "/uploads/photos/a/.hidden"), "h");

  // A repeated file member empties and rewrites it; one through a file fails.
  const std::string again = ".again.part";
  EXPECT_EQ(AsTenant([&] { return Member(again, "x", false, "first"); }), "ok");
  EXPECT_EQ(AsTenant([&] { return Member(again, "x", false, "2"); }), "ok");
  EXPECT_EQ(ReadText(Staged(again) + "/x"), "2");
  // x is now a regular file, so descending through it as a folder fails at the
  // O_NOFOLLOW|O_DIRECTORY openat.
  std::string got = AsTenant([&] { return Member(again, "x/y", false, "z"); });
  EXPECT_TRUE(
      got.starts_with("tenant/blob: extract: descend \"x\": openat \"x\" (O_NOFOLLOW|O_DIRECTORY): not a directory"))
      << got;
}

TEST_F(ExtractTest, FolderMembersCarryNoBytes) {
  std::string got = AsTenant([] {
    auto w = ExtractMember(context::Background(), kTenant, ".d.part", "one/two", true);
    if (!w) return w.error().Text();
    std::string out = Txt((*w)->Write("x"));
    return out + " | " + Txt((*w)->Close());
  });
  EXPECT_EQ(got,
            "tenant/blob: extract member: a directory member carries no bytes | tenant/blob: extract member: a "
            "directory member carries no bytes");
  EXPECT_EQ(AsTenant([] { return Member(".d.part", "three/four", true); }), "ok");
  EXPECT_EQ(PermBits(Staged(".d.part") + "/three/four"), 0700);
  EXPECT_EQ(PermBits(Staged(".d.part") + "/one/two"), 0700);
}

TEST_F(ExtractTest, MemberTakesExactlyItsLimit) {
  std::string got = AsTenant([] {
    auto w = ExtractMember(context::Background(), kTenant, ".big.part", "f", false);
    if (!w) return w.error().Text();
    // 100 chunks of 1 << 20 bytes make 100 × 1048576 = 104857600 bytes, exactly the member limit.
    // The next single byte is refused.
    std::string chunk(1 << 20, 'm');
    for (int i = 0; i < 100; ++i) {
      if (auto st = (*w)->Write(chunk); !st) return st.error().Text();
    }
    std::string over = Txt((*w)->Write("m"));
    (void)(*w)->Close();
    return over;
  });
  EXPECT_EQ(got, "tenant/blob: extract member: data exceeds 104857600 bytes");
  struct stat st{};
  ASSERT_EQ(::stat((Staged(".big.part") + "/f").c_str(), &st), 0);
  // The file holds exactly kMemberMaxBytes, so the refused byte was not written.
  EXPECT_EQ(st.st_size, kMemberMaxBytes);
}

TEST_F(ExtractTest, OnlyTheFirstMemberIsMeasured) {
  MakeTenantDirs(".tmp");
  ASSERT_EQ(AsTenant([&] {
              // A sparse file of kTenantCeilingBytes - 1 bytes under .tmp leaves the tenant one
              // byte below its ceiling.
              return std::string(
                  testsupport::MakeSparseFile(root_ + "/.tmp/full", kTenantCeilingBytes - 1) == 0 ? "ok" : "sparse");
            }),
            "ok");
  // The ceiling is measured only when a new staging base starts. .s.part starts below it, and its
  // 2 bytes push usage over.
  EXPECT_EQ(AsTenant([] { return Member(".s.part", "a", false, "12"); }), "ok");
  // Now over the ceiling: the upload under way goes on, a new one is refused.
  EXPECT_EQ(AsTenant([] { return Member(".s.part", "b", false, "34"); }), "ok");
  // Usage is ceiling - 1 + 2 + 2 = ceiling + 3. The refused upload leaves no staging folder
  // behind.
  EXPECT_EQ(AsTenant([] { return Member(".t.part", "a", false, "x"); }),
            fmt::format("tenant/blob: tenant upload storage is at its ceiling ({} of {} bytes used)",
                        kTenantCeilingBytes + 3, kTenantCeilingBytes));
  EXPECT_FALSE(Exists(Staged(".t.part")));
}

TEST_F(ExtractTest, RenameAndRemoveRefusals) {
  ASSERT_EQ(AsTenant([] { return Member(".p.part", "a", false, "x"); }), "ok");
  MakeTenantDirs("uploads/taken");
  // An existing final name is refused, and so is a dangling link at that name. The staging data
  // stays in place after each refusal.
  EXPECT_EQ(AsTenant([] { return Txt(RenameDir(kTenant, ".p.part", "taken")); }),
            "tenant/blob: rename-dir: final \"taken\" already exists");
  ASSERT_EQ(::symlink("/nowhere", (root_ + "/uploads/dangling").c_str()), 0);
  EXPECT_EQ(AsTenant([] { return Txt(RenameDir(kTenant, ".p.part", "dangling")); }),
            "tenant/blob: rename-dir: final \"dangling\" already exists");
  EXPECT_EQ(ReadText(Staged(".p.part") + "/a"), "x");
  EXPECT_TRUE(AsTenant([] {
                return Txt(RenameDir(kTenant, ".gone.part", "x"));
              }).starts_with("tenant/blob: rename-dir: staging missing: "));
  TenantFile(Staged(".file.part"), "not a folder");
  EXPECT_EQ(AsTenant([] { return Txt(RenameDir(kTenant, ".file.part", "x")); }),
            "tenant/blob: rename-dir: staging \".file.part\" is not a directory");

  // RemoveDir treats a missing staging base as done, but it refuses a regular file in its place.
  EXPECT_EQ(AsTenant([] { return Txt(RemoveDir(kTenant, ".gone.part")); }), "ok");
  EXPECT_EQ(AsTenant([] { return Txt(RemoveDir(kTenant, ".file.part")); }),
            "tenant/blob: remove-dir: staging \".file.part\" is not a directory");

  // Links inside a discarded staging folder are removed, not followed.
  std::string outside = tmp_.Join("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  testsupport::WriteText(outside + "/keep", "keep");
  // The link points at a folder outside the tenant tree that holds keep. RemoveDir must drop the
  // link itself, so keep survives.
  ASSERT_EQ(::symlink(outside.c_str(), (Staged(".p.part") + "/link").c_str()), 0);
  EXPECT_EQ(AsTenant([] { return Txt(RemoveDir(kTenant, ".p.part")); }), "ok");
  EXPECT_FALSE(Exists(Staged(".p.part")));
  EXPECT_EQ(ReadText(outside + "/keep"), "keep");
}

// Two uploads share one dated staging folder. Placing the first leaves it for the second; placing
// the second also removes the dated staging folder, now empty.
TEST_F(ExtractTest, DatedStagingFolderGoesWhenItsLastUploadIsPlaced) {
  ASSERT_EQ(AsTenant([] { return Member(".2026-12-10/a.part", "f", false, "1"); }), "ok");
  ASSERT_EQ(AsTenant([] { return Member(".2026-12-10/b.part", "f", false, "2"); }), "ok");
  EXPECT_EQ(AsTenant([] { return Txt(RenameDir(kTenant, ".2026-12-10/a.part", "2026-12-10/a")); }), "ok");
  EXPECT_EQ(ReadText(root_ + "/uploads/2026-12-10/a/f"), "1");
  EXPECT_TRUE(Exists(root_ + "/uploads/.2026-12-10/b.part"));
  EXPECT_EQ(AsTenant([] { return Txt(RenameDir(kTenant, ".2026-12-10/b.part", "2026-12-10/b")); }), "ok");
  EXPECT_FALSE(Exists(root_ + "/uploads/.2026-12-10"));
  EXPECT_EQ(ReadText(root_ + "/uploads/2026-12-10/b/f"), "2");
}

TEST_F(ExtractTest, PlantedLinksStopTheMemberWithTheDescentError) {
  struct Case {
    std::string plant;  // below uploads
    std::string base;
    std::string segment;
  };
  // A link to an outside folder is planted at each level of the staging path in turn: uploads
  // itself, the dated staging folder and the staging base. Each time extraction must stop with the
  // descent error naming that segment.
  std::vector<Case> cases = {
      {"", ".p.part", "uploads"},
      {".2026-12-10", ".2026-12-10/p.part", ".2026-12-10"},
      {".p.part", ".p.part", ".p.part"},
  };
  std::string outside = tmp_.Join("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
  // chmod after mkdir makes the target writable by all whatever the umask, so only the refusal to
  // follow the link keeps it empty.
  ASSERT_EQ(::chmod(outside.c_str(), 0777), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.segment);
    MakeTenantDirs(".");
    // With an empty plant, uploads itself becomes the link, so uploads is not made as a folder in
    // that case.
    if (!c.plant.empty()) MakeTenantDirs("uploads");
    std::string at = c.plant.empty() ? root_ + "/uploads" : root_ + "/uploads/" + c.plant;
    ASSERT_EQ(::symlink(outside.c_str(), at.c_str()), 0);
    std::string got = AsTenant([&] { return Member(c.base, "m", false, "x"); });
    EXPECT_TRUE(
        got.starts_with(fmt::format("tenant/blob: extract: tenant/blob: descend \"{}\" under {}: ", c.segment, root_)))
        << got;
    EXPECT_TRUE(ListDir(outside).empty());
    std::error_code ec;
    // remove_all removes the planted link without following it, so outside stays empty for the
    // next case.
    std::filesystem::remove_all(root_, ec);
  }
}

// The upload service's road: unpack the archive stream with its bounds,
// strip the archive's top folder, hand each member over, then place the
// folder or discard it.
errors::Status UploadFolder(protocol::Reader& body, const std::string& base, const std::string& final_name,
                            const archive::Limits& limits = {}) {
  auto st = archive::Unpack(
      body,
      [&](std::string_view name, std::uint32_t, bool is_dir, protocol::Reader* content) -> errors::Status {
        // Archive names carry the top folder as their first segment, and the rest is the member
        // path: "photos/sub/a.txt" becomes "sub/a.txt".
        auto slash = name.find('/');
        if (slash == std::string_view::npos) return errors::Ok();  // the top folder itself
        auto w = ExtractMember(context::Background(), kTenant, base, name.substr(slash + 1), is_dir);
        if (!w) return errors::Fail(w.error());
        // With no content reader the member is closed without any Write.
        if (content != nullptr) {
          std::vector<char> buf(65536);
          for (;;) {
            // Reads 64 KiB at a time until ErrEOF. Any other read error closes the member and
            // aborts the whole unpack.
            auto n = content->Read(buf);
            if (!n) {
              if (errors::Is(n.error(), errors::ErrEOF)) break;
              (void)(*w)->Close();
              return errors::Fail(n.error());
            }
            if (auto ws = (*w)->Write(std::string_view(buf.data(), *n)); !ws) {
              (void)(*w)->Close();
              return ws;
            }
          }
        }
        return (*w)->Close();
      },
      limits);
  // Any failure, including a limits bound, removes the whole staging folder, so nothing partial is
  // ever placed.
  if (!st) {
    (void)RemoveDir(kTenant, base);
    return st;
  }
  return RenameDir(kTenant, base, final_name);
}

TEST_F(ExtractTest, AnArchiveOfAFolderIsUnpackedIntoPlace) {
  std::string src = tmp_.Join("photos");
  std::filesystem::create_directories(src + "/sub/deeper");
  testsupport::WriteText(src + "/a.txt", "alpha");
  testsupport::WriteText(src + "/sub/deeper/b.bin", std::string(300000, 'b'));
  testsupport::WriteText(src + "/.dot", "dot");
  // The source also holds a symlink and a FIFO; the checks below show that neither reaches the
  // placed folder.
  ASSERT_EQ(::symlink("/etc/passwd", (src + "/sub/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0600), 0);
  protocol::StringWriter packed;
  ASSERT_TRUE(archive::Pack(packed, src));

  std::string got = AsTenant([&] {
    protocol::StringReader body(packed.Data());
    return Txt(UploadFolder(body, ".photos.abc.part", "2026-12-10/photos"));
  });
  EXPECT_EQ(got, "ok");
  std::string placed = root_ + "/uploads/2026-12-10/photos";
  EXPECT_EQ(ReadText(placed + "/a.txt"), "alpha");
  EXPECT_EQ(ReadText(placed + "/sub/deeper/b.bin"), std::string(300000, 'b'));
  EXPECT_EQ(ReadText(placed + "/.dot"), "dot");
  EXPECT_FALSE(Exists(placed + "/sub/link"));
  EXPECT_FALSE(Exists(placed + "/fifo"));
  // The dated final folder gets exactly one entry, and the staging base does not remain beside it.
  EXPECT_TRUE(ListDir(root_ + "/uploads/2026-12-10").size() == 1);

  // A stream that expands past the upload's byte bound is discarded whole.
  got = AsTenant([&] {
    protocol::StringReader body(packed.Data());
    archive::Limits tight;
    // A bound of 100000 expanded bytes is below the 300000-byte b.bin alone, so Unpack stops with
    // ErrExpandLimit.
    tight.expanded_bytes = 100000;
    auto st = UploadFolder(body, ".again.part", "again", tight);
    return st ? std::string("ok")
              : std::string(errors::Is(st.error(), archive::ErrExpandLimit) ? "bound" : st.error().Text());
  });
  EXPECT_EQ(got, "bound");
  EXPECT_FALSE(Exists(root_ + "/uploads/.again.part"));
  EXPECT_FALSE(Exists(root_ + "/uploads/again"));
}

}  // namespace
}  // namespace vormel::tenant::blob
