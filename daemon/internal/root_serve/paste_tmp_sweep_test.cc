/*
 * Checks the sweep against a real directory tree. HOME and VORMEL_SYSTEM_ETC point at scratch
 * folders, and .vormel/.tmp holds one dated folder far in the past and one far in the future. The
 * test expects only the past one to be removed. A second test checks that an empty HOME makes the
 * call return quietly.
 */
#include "daemon/internal/root_serve/paste_tmp_sweep.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "core/testsupport/env.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::root_serve {
namespace {

// lstat, so a symlink left behind still counts as existing.
bool Exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(SweepServiceUserPasteTmp, SweepsTheOwnTreeUnderHome) {
  testsupport::TempDir home, etc;
  testsupport::ScopedEnv h("HOME", home.path().c_str());
  testsupport::ScopedEnv e("VORMEL_SYSTEM_ETC", etc.path().c_str());
  const std::string root = home.Join(".vormel");
  // Made outer to inner so each mkdir finds its parent; mode 0700.
  for (const std::string& d : {root, root + "/.tmp", root + "/.tmp/2000-01-01", root + "/.tmp/2999-01-01"}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0) << d;
  }
  SweepServiceUserPasteTmp();
  EXPECT_FALSE(Exists(root + "/.tmp/2000-01-01"));
  EXPECT_TRUE(Exists(root + "/.tmp/2999-01-01"));
}

// There is no assertion: passing means the call returned after logging.
TEST(SweepServiceUserPasteTmp, WithoutHomeItOnlyLogs) {
  testsupport::ScopedEnv h("HOME", "");
  SweepServiceUserPasteTmp();
}

}  // namespace
}  // namespace vormel::root_serve
