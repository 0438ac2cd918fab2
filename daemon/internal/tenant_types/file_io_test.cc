#include "daemon/internal/tenant_types/file_io.h"

#include <gtest/gtest.h>

#include "daemon/internal/testsupport/temp_dir.h"

namespace vormel::tenant_types {
namespace {

TEST(ParentDir, Cases) {
  EXPECT_EQ(ParentDir("/a/b/c.json"), "/a/b");
  EXPECT_EQ(ParentDir("/a/b/"), "/a");
  EXPECT_EQ(ParentDir("/a"), "/");
  EXPECT_EQ(ParentDir("a"), ".");
  EXPECT_EQ(ParentDir("a//b"), "a");
}

TEST(MkdirAll, CreatesParentsAndRefusesFiles) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(MkdirAll(tmp.Join("x/y/z"), 0700));
  EXPECT_EQ(testsupport::PermBits(tmp.Join("x")), 0700);
  EXPECT_EQ(testsupport::PermBits(tmp.Join("x/y/z")), 0700);
  ASSERT_TRUE(MkdirAll(tmp.Join("x/y"), 0700));  // existing is fine
  testsupport::WriteText(tmp.Join("f"), "");
  auto st = MkdirAll(tmp.Join("f/g"), 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "mkdir " + tmp.Join("f") + ": not a directory");
}

TEST(ReadFile, ContentAndErrors) {
  testsupport::TempDir tmp;
  std::string big(20000, 'q');
  testsupport::WriteText(tmp.Join("big"), big);
  EXPECT_EQ(*ReadFile(tmp.Join("big")), big);
  auto missing = ReadFile(tmp.Join("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
  auto dir = ReadFile(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "read " + tmp.path() + ": is a directory");
}

}  // namespace
}  // namespace vormel::tenant_types
