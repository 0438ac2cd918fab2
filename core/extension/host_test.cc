/*
 * Checks the role table case by case, including an empty action role and a wrongly cased role
 * name. Also checks StateDir's joining of home with the production channel's folders, and that
 * VerifyFileOf returns the file of the outermost VerifyError in a wrap chain, or empty when there
 * is none.
 */
#include "core/extension/host.h"

#include <gtest/gtest.h>

#include "core/extension/entry.h"

namespace vormel::extension {
namespace {

TEST(RoleAllows, OwnerRunsOwnerAndViewerActionsViewerOnlyViewerOthersNone) {
  struct Case {
    const char* key;
    const char* action;
    bool want;
  };
  const Case cases[] = {
      {"owner", "owner", true},   {"owner", "", true},   {"owner", "viewer", true},  {"owner", "admin", false},
      {"viewer", "owner", false}, {"viewer", "", false}, {"viewer", "viewer", true}, {"admin", "owner", false},
      {"admin", "viewer", false}, {"", "owner", false},  {"Owner", "owner", false},
  };
  for (const auto& c : cases) {
    // Labels each case with its key and action roles so failures inside the loop can be told
    // apart.
    SCOPED_TRACE(std::string(c.key) + " / " + c.action);
    EXPECT_EQ(RoleAllows(c.key, c.action), c.want);
  }
}

TEST(StateDir, HomeUserFolderStateFolderAndName) {
  const channel::Names prod = channel::For("production");
  EXPECT_EQ(StateDir("/home/ann", prod, "hello"), "/home/ann/.vormel/state/hello");
  // A trailing slash on home is dropped, and the root home "/" keeps its single slash.
  EXPECT_EQ(StateDir("/home/ann/", prod, "hello"), "/home/ann/.vormel/state/hello");
  EXPECT_EQ(StateDir("/", prod, "x"), "/.vormel/state/x");
}

TEST(VerifyFileOf, TheOutermostVerifyErrorsFileThroughWraps) {
  const errors::Error inner = VerifyError{"files/bin/a", "digest", errors::New("mismatch")}.ToError();
  EXPECT_EQ(inner.Text(), "files/bin/a: digest: mismatch");
  EXPECT_EQ(VerifyFileOf(inner), "files/bin/a");
  const errors::Error outer = VerifyError{"receipt.json", "registry", errors::Wrap("check", inner)}.ToError();
  EXPECT_EQ(VerifyFileOf(outer), "receipt.json");
  EXPECT_EQ(VerifyFileOf(errors::Wrap("host", inner)), "files/bin/a");
  EXPECT_EQ(VerifyFileOf(errors::New("plain")), "");
  EXPECT_EQ(VerifyFileOf(errors::Error()), "");
}

}  // namespace
}  // namespace vormel::extension
