/*
 * Tests the part-file half of blob uploads, each operation running as the tenant through AsTenant
 * inside the fixture's scratch tree. A part lives under root_/.parts, grows by appends whose
 * offset must equal its current size, and FinalizeBlob then moves it onto its destination. The
 * tests also cover part-name rules, size and removal of things that are not parts, the bounded
 * JSON record kept beside each part, and refusal of links and FIFOs at every step.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "daemon/internal/tenant/blob/blob.h"
#include "daemon/internal/tenant/blob/tree_test.h"

namespace vormel::tenant::blob {
namespace {

using testsupport::PermBits;
using testsupport::ReadText;

// Copies the text into the byte vector that WritePartRecord takes.
std::vector<std::uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// One append stream: open at offset, write data, close.
std::string Append(const std::string& dest, const std::string& part, std::int64_t offset, std::string_view data) {
  // Answers "ok" or the first error's text, so each test compares one string.
  auto w = AppendBlob(context::Background(), kTenant, dest, part, offset);
  if (!w) return w.error().Text();
  // On a failed write the writer is still closed, but the write error is what is reported.
  if (auto st = (*w)->Write(data); !st) {
    (void)(*w)->Close();
    return st.error().Text();
  }
  // The result is Close's status, so an error raised only at close still fails the append.
  return Txt((*w)->Close());
}

// Length counts the whole name with its suffix: 250 + 5 = 255 is accepted, and 251 + 5 = 256 is
// refused with "got 256". An empty stem, a dot or dash in the stem, a slash, a NUL or another
// suffix are all refused.
TEST(PartNames, Rules) {
  struct Case {
    std::string part;
    std::string want;
  };
  std::string long_ok = std::string(250, 'a') + ".part";
  std::string too_long = std::string(251, 'a') + ".part";
  std::vector<Case> cases = {
      {"abc123.part", ""},
      {long_ok, ""},
      {too_long, "tenant/blob: part name length must be 1..255, got 256"},
      {"", "tenant/blob: part name length must be 1..255, got 0"},
      {std::string("a\0.part", 7), "tenant/blob: part name has a NUL byte"},
      {"x/y.part", "tenant/blob: part name \"x/y.part\" has a directory component"},
      {"a-b.part", "tenant/blob: part name \"a-b.part\" is not <stem>.part"},
      {"a.b.part", "tenant/blob: part name \"a.b.part\" is not <stem>.part"},
      {".part", "tenant/blob: part name \".part\" is not <stem>.part"},
      {"abc.json", "tenant/blob: part name \"abc.json\" is not <stem>.part"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    auto st = ValidatePartName(c.part);
    // An empty want means success, so one comparison checks both outcomes.
    EXPECT_EQ(st ? "" : st.error().Text(), c.want);
  }
}

class PartsTest : public TreeTest {
 protected:
  std::string Part(const std::string& name) { return root_ + "/.parts/" + name; }
};

// The first append writes 6 bytes, PartSize then reports 6, and the resumed append must start
// exactly there. After finalizing, the bytes sit under uploads/ and the part is gone.
TEST_F(PartsTest, AResumedUploadContinuesAtThePartSizeAndIsMovedIntoPlace) {
  EXPECT_EQ(AsTenant([] { return Append("a.txt", "up1.part", 0, "hello "); }), "ok");
  // The part is created 0600 and its folder 0700.
  EXPECT_EQ(PermBits(Part("up1.part")), 0600);
  EXPECT_EQ(PermBits(root_ + "/.parts"), 0700);
  EXPECT_EQ(AsTenant([] {
              auto n = PartSize(kTenant, "up1.part");
              return n ? std::to_string(*n) : n.error().Text();
            }),
            "6");
  EXPECT_EQ(AsTenant([] { return Append("a.txt", "up1.part", 6, "world"); }), "ok");
  EXPECT_EQ(AsTenant([] { return Txt(FinalizeBlob(kTenant, "a.txt", "up1.part")); }), "ok");
  EXPECT_EQ(ReadText(root_ + "/uploads/a.txt"), "hello world");
  EXPECT_FALSE(Exists(Part("up1.part")));
}

// Each case first rewrites the part to the 4 bytes "abcd", which works because offset 0 truncates.
// Only offset 4, the size, appends; offsets 2 and 5 are refused and leave "abcd" untouched.
TEST_F(PartsTest, OffsetsMustMatchThePart) {
  struct Case {
    std::string name;
    std::int64_t offset;
    std::string want;
    std::string left;  // the part's content afterwards; "-" for none
  };
  std::vector<Case> cases = {
      {"offset 0 empties a part of any size", 0, "ok", "new"},
      {"past the end", 5, "tenant/blob: append offset 5 is not the .part size 4", "abcd"},
      {"inside the part", 2, "tenant/blob: append offset 2 is not the .part size 4", "abcd"},
      {"at the size", 4, "ok", "abcdnew"},
      {"negative", -1, "tenant/blob: append offset must be >= 0, got -1", "abcd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(AsTenant([] { return Append("a.txt", "p.part", 0, "abcd"); }), "ok");
    EXPECT_EQ(AsTenant([&] { return Append("a.txt", "p.part", c.offset, "new"); }), c.want);
    EXPECT_EQ(ReadText(Part("p.part")), c.left);
  }

  // A nonzero offset on a missing part fails with an error that matches ErrNotExist.
  std::string got = AsTenant([] {
    auto w = AppendBlob(context::Background(), kTenant, "a.txt", "missing.part", 3);
    if (w) return std::string("opened");
    return std::string(errors::Is(w.error(), errors::ErrNotExist) ? "not-exist: " : "other: ") + w.error().Text();
  });
  EXPECT_TRUE(got.starts_with("not-exist: tenant/blob: append: open part: ")) << got;
}

// The user-dirs line is garbage, yet the answer is the offset error, so the offset is checked
// before any configuration is read.
TEST_F(PartsTest, NegativeOffsetIsRefusedBeforeTheTreeIsResolved) {
  WriteRootFile("user-dirs", "this is no user-dirs line\n");
  EXPECT_EQ(AsTenant([] { return Append("a.txt", "p.part", -3, ""); }),
            "tenant/blob: append offset must be >= 0, got -3");
}

// A bad destination is refused before anything is created, so even root_ stays absent.
TEST_F(PartsTest, TheDestinationIsCheckedBeforeAnyByteIsStored) {
  EXPECT_EQ(AsTenant([] { return Append("../a", "p.part", 0, "x"); }),
            "tenant/blob: blob filename \"../a\" has a directory component");
  EXPECT_FALSE(Exists(root_));
}

// A missing part is refused, and an existing destination is replaced. A link inside the
// destination's folder chain makes finalizing fail while the part keeps its bytes.
TEST_F(PartsTest, FinalizeRefusals) {
  EXPECT_TRUE(AsTenant([] {
                return Txt(FinalizeBlob(kTenant, "a.txt", "none.part"));
              }).starts_with("tenant/blob: finalize: part missing: "));

  ASSERT_EQ(AsTenant([] { return Append("a.txt", "p.part", 0, "new"); }), "ok");
  testsupport::WriteText(root_ + "/uploads/a.txt", "old");
  EXPECT_EQ(AsTenant([] { return Txt(FinalizeBlob(kTenant, "a.txt", "p.part")); }), "ok");
  EXPECT_EQ(ReadText(root_ + "/uploads/a.txt"), "new");

  // A link in the destination's folder chain: the part stays where it is.
  ASSERT_EQ(AsTenant([] { return Append("uploads/2026-12-10/b", "q.part", 0, "data"); }), "ok");
  std::string outside = tmp_.Join("outside");
  // chmod after mkdir sets 0777 whatever the umask, so the outside folder is writable and only the
  // link refusal keeps the bytes out.
  ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/uploads/2026-12-10").c_str()), 0);
  std::string got = AsTenant([] { return Txt(FinalizeBlob(kTenant, "uploads/2026-12-10/b", "q.part")); });
  EXPECT_TRUE(
      got.starts_with(fmt::format("tenant/blob: finalize: tenant/blob: descend \"2026-12-10\" under {}: ", root_)))
      << got;
  EXPECT_EQ(ReadText(Part("q.part")), "data");
  // Nothing reached the linked-to folder.
  EXPECT_TRUE(testsupport::ListDir(outside).empty());
}

// A missing part has size 0, and removing it succeeds. A folder or a link named like a part is
// refused by both PartSize and RemovePart.
TEST_F(PartsTest, RemoveAndSizeOfThingsThatAreNoPart) {
  MakeTenantDirs(".parts/dir.part");
  ASSERT_EQ(::symlink("/etc/passwd", Part("link.part").c_str()), 0);
  struct Case {
    std::string part;
    std::string remove;
    std::string size;
  };
  std::vector<Case> cases = {
      {"missing.part", "ok", "0"},
      {"dir.part", "tenant/blob: remove part: \"dir.part\" is not a regular file",
       "tenant/blob: part size: \"dir.part\" is not a regular file"},
      {"link.part", "tenant/blob: remove part: \"link.part\" is not a regular file",
       "tenant/blob: part size: \"link.part\" is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    EXPECT_EQ(AsTenant([&] {
                auto n = PartSize(kTenant, c.part);
                return n ? std::to_string(*n) : n.error().Text();
              }),
              c.size);
    EXPECT_EQ(AsTenant([&] { return Txt(RemovePart(kTenant, c.part)); }), c.remove);
  }
  // The refused remove left the link in place.
  EXPECT_TRUE(Exists(Part("link.part")));
}

// The record for "r.part" is stored as r.json in .parts. Reading a missing record yields 0 bytes
// and creates .parts as 0700. Exactly kPartRecordMaxBytes (4096 by the expected text) is accepted,
// and one byte more is refused.
TEST_F(PartsTest, RecordsAreBoundedAndOnlyRegularFilesAreRead) {
  std::string read_missing = AsTenant([] {
    auto r = ReadPartRecord(kTenant, "r.part");
    return r ? "bytes:" + std::to_string(r->size()) : r.error().Text();
  });
  EXPECT_EQ(read_missing, "bytes:0");
  EXPECT_EQ(PermBits(root_ + "/.parts"), 0700);

  std::string full(kPartRecordMaxBytes, '{');
  EXPECT_EQ(AsTenant([&] { return Txt(WritePartRecord(kTenant, "r.part", Bytes(full))); }), "ok");
  EXPECT_EQ(PermBits(root_ + "/.parts/r.json"), 0600);
  EXPECT_EQ(AsTenant([] {
              auto r = ReadPartRecord(kTenant, "r.part");
              return r ? "bytes:" + std::to_string(r->size()) : r.error().Text();
            }),
            "bytes:4096");
  std::string over = full + "}";
  EXPECT_EQ(AsTenant([&] { return Txt(WritePartRecord(kTenant, "r.part", Bytes(over))); }),
            "tenant/blob: part record: 4097 bytes exceeds 4096");
  // The refused 4097-byte write left the earlier record intact.
  EXPECT_EQ(ReadText(root_ + "/.parts/r.json"), full);

  // An oversized record made directly on disk is refused on read as well.
  TenantFile(root_ + "/.parts/big.json", over);
  EXPECT_EQ(AsTenant([] { return Txt(ReadPartRecord(kTenant, "big.part")); }),
            "tenant/blob: part record: \"big.json\" exceeds 4096 bytes");

  // A FIFO neither stalls the reader nor the writer.
  TenantFifo(root_ + "/.parts/fifo.json");
  EXPECT_EQ(AsTenant([] { return Txt(ReadPartRecord(kTenant, "fifo.part")); }),
            "tenant/blob: part record: \"fifo.json\" is not a regular file");
  std::string wrote = AsTenant([] { return Txt(WritePartRecord(kTenant, "fifo.part", Bytes("{}"))); });
  EXPECT_TRUE(wrote.starts_with("tenant/blob: part record: ")) << wrote;

  // A link as record is refused when it is opened for reading or writing, and when it is removed.
  ASSERT_EQ(::symlink("/etc/passwd", (root_ + "/.parts/link.json").c_str()), 0);
  EXPECT_TRUE(AsTenant([] {
                return Txt(ReadPartRecord(kTenant, "link.part"));
              }).starts_with("tenant/blob: part record: open: "));
  EXPECT_TRUE(AsTenant([] {
                return Txt(WritePartRecord(kTenant, "link.part", Bytes("{}")));
              }).starts_with("tenant/blob: part record: open: "));
  EXPECT_EQ(AsTenant([] { return Txt(RemovePartRecord(kTenant, "link.part")); }),
            "tenant/blob: remove part record: \"link.json\" is not a regular file");

  EXPECT_EQ(AsTenant([] { return Txt(RemovePartRecord(kTenant, "r.part")); }), "ok");
  EXPECT_FALSE(Exists(root_ + "/.parts/r.json"));
  // Removing an absent record is accepted, so removal can repeat.
  EXPECT_EQ(AsTenant([] { return Txt(RemovePartRecord(kTenant, "r.part")); }), "ok");
}

// With .parts a link to a world-writable folder, every part operation fails in the
// O_NOFOLLOW|O_DIRECTORY descend, and nothing is written outside.
TEST_F(PartsTest, APartsFolderThatIsALinkIsRefusedEverywhere) {
  MakeTenantDirs(".");
  std::string outside = tmp_.Join("outside");
  ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(outside.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root_ + "/.parts").c_str()), 0);
  // Matched anywhere in the text, since each operation puts its own prefix in front.
  std::string want = fmt::format("descend \".parts\" under {}: openat \".parts\" (O_NOFOLLOW|O_DIRECTORY): ", root_);
  std::vector<std::pair<std::string, std::function<std::string()>>> ops = {
      {"append", [] { return Append("a", "p.part", 0, "x"); }},
      {"size", [] { return Txt(PartSize(kTenant, "p.part")); }},
      {"read record", [] { return Txt(ReadPartRecord(kTenant, "p.part")); }},
      {"write record", [] { return Txt(WritePartRecord(kTenant, "p.part", Bytes("{}"))); }},
      {"remove record", [] { return Txt(RemovePartRecord(kTenant, "p.part")); }},
  };
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    std::string got = AsTenant(op);
    EXPECT_NE(got.find(want), std::string::npos) << got;
  }
  EXPECT_TRUE(testsupport::ListDir(outside).empty());
}

}  // namespace
}  // namespace vormel::tenant::blob
