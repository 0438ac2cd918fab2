// Test helpers of this package: an account seen through the replaceable
// lookups (for the logic that runs as the account), made-up Ed25519 key
// lines, and a scratch tree inside a real throwaway account's home (for
// what root does there).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/base64/base64.h"
#include "core/osys/osys.h"
#include "core/ssh_key/ssh_key.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/tenant_store/folders.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::tenant_store::testing {

// The process runs "as the account": a non-root effective uid, and any
// account name looks up to the real uid with the given home.
class AccountView {
 public:
  explicit AccountView(std::string home)
      : euid_(osys::Geteuid, [] { return uid_t(4242); }),
        lookup_(osys::LookupUser,
                [home](std::string_view name) -> errors::Result<osys::User> {
                  return osys::User{std::string(name), ::geteuid(), ::getegid(), home, "/bin/sh"};
                }),
        root_(userRoot, [home](std::string_view, std::string_view) -> errors::Result<paths::RootResult> {
          return paths::RootResult{home + "/.vormel", "default"};
        }) {}

 private:
  osys::Override<decltype(osys::Geteuid)> euid_;
  osys::Override<decltype(osys::LookupUser)> lookup_;
  osys::Override<decltype(userRoot)> root_;
};

// A valid Ed25519 key line whose key bytes are made from n.
inline std::string EdLine(int n, const std::string& comment = "") {
  std::string blob;
  ssh_key::AppendString(blob, "ssh-ed25519");
  std::string pub(32, char(n & 0xff));
  pub[1] = char((n >> 8) & 0xff);
  ssh_key::AppendString(blob, pub);
  return "ssh-ed25519 " + base64::StdEncoding.Encode(blob) + (comment.empty() ? "" : " " + comment);
}

inline std::string FPOf(const std::string& line) {
  auto k = ssh_key::ParseAuthorizedKey(line);
  return k ? k->key.Fingerprint() : "";
}

// A fresh folder in a throwaway account's home (made by root, so it is not
// the account's), removed afterwards; the user root is the default one.
class AccountHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root and useradd";
    auto acct = testsupport::EnsureTestAccount("vmtest-tstore");
    ASSERT_TRUE(acct) << acct.error().Text();
    acct_ = *acct;
    auto lease = testsupport::HoldTestAccount(acct_);
    ASSERT_TRUE(lease) << lease.error().Text();
    lease_ = std::move(*lease);
    std::string tmpl = acct_.home + "/scratch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    scratch_ = tmpl;
    ASSERT_EQ(::chmod(scratch_.c_str(), 0711), 0);  // the account passes through to its folders
    data_ = scratch_ + "/data";
    tenants_ = data_ + "/tenants";
    dir_ = tenants_ + "/" + acct_.name;
    secret_ = scratch_ + "/secret";
    testsupport::WriteText(secret_, "root only\n");
  }
  void TearDown() override {
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }
  struct stat Stat(const std::string& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
  }
  void SecretUntouched() {
    auto st = Stat(secret_);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(testsupport::ReadText(secret_), "root only\n");
  }
  int AsAccount(const std::function<int()>& fn) { return testsupport::RunAsAccount(acct_, fn); }

  // What a hostile account leaves at `file` for root to read.
  struct Plant {
    const char* name;
    std::function<int()> plant;
    bool as_root = false;  // hard links: this host protects them, others do not
  };
  std::vector<Plant> Plants(const std::string& file) {
    return {
        {"a link to a root file", [this, file] { return ::symlink(secret_.c_str(), file.c_str()); }},
        {"a hard link to a root file", [this, file] { return ::link(secret_.c_str(), file.c_str()); }, true},
        {"a FIFO", [file] { return ::mkfifo(file.c_str(), 0600); }},
        {"a 4 GB file", [file] { return testsupport::MakeSparseFile(file, off_t(4) << 30); }},
    };
  }
  // Plants p (as the account unless it needs root); 0 on success.
  int Put(const Plant& p) { return p.as_root ? p.plant() : AsAccount(p.plant); }

  testsupport::TestAccount acct_;
  testsupport::AccountLease lease_;  // the account is this test's alone
  std::string scratch_, data_, tenants_, dir_, secret_;
};

}  // namespace vormel::tenant_store::testing
