// Test fixture: a throwaway account whose upload tree is moved (by a
// user-dirs file in a scratch configuration folder) into a fresh scratch
// folder, and a second account that plays the hostile neighbour. The
// operations run in a child process that has become the account, as they do
// in the account's own child of the daemon.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/testsupport/env.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/account_fixture.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::tenant::blob {

inline constexpr const char* kTenant = "vmtest-upl";
inline constexpr const char* kNeighbour = "vmtest-uplx";

inline std::string Txt(const errors::Status& s) { return s ? "ok" : s.error().Text(); }
template <class T>
std::string Txt(const errors::Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

class TreeTest : public testsupport::AccountTest {
 protected:
  void SetUp() override {
    if (!Account(kTenant, &tenant_) || !Account(kNeighbour, &neighbour_)) return;
    etc_ = tmp_.Join("etc");
    ASSERT_EQ(::mkdir(etc_.c_str(), 0755), 0);
    std::string own = OwnedDir("own", tenant_, 0700);
    ASSERT_FALSE(own.empty());
    root_ = own + "/root";
    WriteRootFile("user-dirs", std::string(kTenant) + " " + root_ + "\n");
    etc_env_.emplace("VORMEL_SYSTEM_ETC", etc_.c_str());
  }

  // A root-owned 0644 file in the configuration folder.
  void WriteRootFile(const std::string& name, const std::string& text) {
    std::string path = etc_ + "/" + name;
    testsupport::WriteText(path, text);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }

  // Turns shared uploads on below a sticky world-writable folder, as the
  // machine-wide shared root is: the tenant's tree becomes <shared>/<name>.
  void UseSharedUploads() {
    shared_ = tmp_.Join("shared");
    ASSERT_EQ(::mkdir(shared_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
    WriteRootFile("shared-uploads", shared_ + "\n");
    root_ = shared_ + "/" + kTenant;
  }

  // Runs fn as the tenant and answers its text.
  std::string AsTenant(const std::function<std::string()>& fn) { return testsupport::RunAs(tenant_, fn); }
  std::string AsNeighbour(const std::function<std::string()>& fn) { return testsupport::RunAs(neighbour_, fn); }

  // Makes root_ + "/" + rel exist as the tenant's folder chain.
  void MakeTenantDirs(const std::string& rel) {
    ASSERT_EQ(AsTenant([&] {
                std::string cur = root_;
                ::mkdir(cur.c_str(), 0700);
                std::size_t i = 0;
                while (i <= rel.size()) {
                  std::size_t j = rel.find('/', i);
                  if (j == std::string::npos) j = rel.size();
                  cur += "/" + rel.substr(i, j - i);
                  ::mkdir(cur.c_str(), 0700);
                  i = j + 1;
                }
                return std::string("ok");
              }),
              "ok");
  }

  // A file or FIFO made by the tenant's own processes.
  void TenantFile(const std::string& path, const std::string& text) {
    ASSERT_EQ(AsTenant([&] {
                testsupport::WriteText(path, text);
                return std::string("ok");
              }),
              "ok");
  }
  void TenantFifo(const std::string& path) {
    ASSERT_EQ(AsTenant([&] { return std::string(::mkfifo(path.c_str(), 0600) == 0 ? "ok" : "mkfifo"); }), "ok");
  }

  bool Exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
  }

  testsupport::TestAccount tenant_;
  testsupport::TestAccount neighbour_;
  std::string etc_;
  std::string root_;
  std::string shared_;
  std::optional<testsupport::ScopedEnv> etc_env_;
};

}  // namespace vormel::tenant::blob
