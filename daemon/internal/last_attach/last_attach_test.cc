/*
 * Checks last_attach on disk: the exact bytes and 0600 mode Write leaves, that no other file
 * remains, that a read returns the written record, and how a missing or mistyped file fails.
 */
#include "daemon/internal/last_attach/last_attach.h"

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"

namespace vormel::last_attach {
namespace {

using testsupport::TempDir;

TEST(LastAttach, WriteGoldenAndReadBack) {
  TempDir tmp;
  ASSERT_TRUE(Write(tmp.path(), "SHA256:abc", "alice@phone", "gateway", "ios", 1700000000));
  EXPECT_EQ(testsupport::ReadText(tmp.Join("last_attach.json")),
            R"({"fp":"SHA256:abc","by":"alice@phone","via":"gateway","kind":"ios","at":1700000000})");
  EXPECT_EQ(testsupport::PermBits(tmp.Join("last_attach.json")), 0600);
  // A single directory entry shows the atomic write left no temporary file behind.
  EXPECT_EQ(testsupport::ListDir(tmp.path()), std::vector<std::string>{"last_attach.json"});
  auto r = Read(tmp.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Record{"SHA256:abc", "alice@phone", "gateway", "ios", 1700000000}));
  // Rewriting replaces the record whole.
  ASSERT_TRUE(Write(tmp.path(), "", "", "local", "cli", 5));
  EXPECT_EQ(testsupport::ReadText(tmp.Join("last_attach.json")),
            R"({"fp":"","by":"","via":"local","kind":"cli","at":5})");
}

TEST(LastAttach, MissingRecordIsTheSentinelAndNotExist) {
  TempDir tmp;
  auto r = Read(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrNoRecord));
  // The sentinel matches both itself and the generic not-exist error.
  EXPECT_TRUE(errors::Is(r.error(), errors::ErrNotExist));
  EXPECT_EQ(r.error().Text(), "last_attach: no record: file does not exist");
}

TEST(LastAttach, DamagedRecord) {
  TempDir tmp;
  // "at" holds a string where an integer is expected, so JSON decoding fails.
  testsupport::WriteText(tmp.Join("last_attach.json"), "{\"at\":\"x\"}");
  auto r = Read(tmp.path());
  ASSERT_FALSE(r);
  // rfind with position 0 returning 0 is a prefix test; the text after the prefix comes from the
  // JSON library.
  EXPECT_EQ(r.error().Text().rfind("last_attach: decode: json: cannot unmarshal string", 0), 0u) << r.error().Text();
}

}  // namespace
}  // namespace vormel::last_attach
