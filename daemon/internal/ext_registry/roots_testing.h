// Test support: this installation's roots over real files. The machine
// registry and the extensions-allow file live in a fresh root-owned tree
// that passes the root-secure check; the account is a throwaway one from the
// lease helper whose registry is written as that account. Packages are
// signed by the package maker's throwaway key.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/channel/channel.h"
#include "core/extension/package_testing.h"
#include "core/extension/registry.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/ext_registry/ext_registry.h"
#include "daemon/internal/root_secure/root_secure.h"
#include "daemon/internal/testsupport/account_fixture.h"

namespace vormel::ext_registry::testing {

// A box-only manifest: api 1, no client part, the given box members
// (e.g. R"("files":["bin/s"],"commands":[...])") and extra top-level members.
inline std::string BoxManifest(const std::string& name, const std::string& box, const std::string& extra = "",
                               const std::string& version = "1.0.0") {
  return R"({"api":1,"name":")" + name + R"(","version":")" + version +
         R"(","min_vormel":"0.4.0","target":"darwin","files":[],)" + extra + R"("min_vormeld":"0.4.0","box":{)" + box +
         "}}";
}

// A box command at a path of one or more words, run from bin/s.
inline std::string BoxCommand(const std::vector<std::string>& path) {
  std::string words;
  for (const auto& w : path) words += (words.empty() ? "\"" : ",\"") + w + "\"";
  return R"({"path":[)" + words + R"(],"summary":"s","run":["{dir}/bin/s"]})";
}

inline extension::testing::PackageOptions BoxPackage(const std::string& name, const std::string& box,
                                                     const std::string& extra = "",
                                                     std::vector<extension::testing::PackageFile> files = {
                                                         {"bin/s", "#!/bin/sh\necho s\n", 0755}}) {
  extension::testing::PackageOptions o;
  o.name = name;
  o.files = std::move(files);
  o.manifest = BoxManifest(name, box, extra);
  return o;
}

class RootsTest : public testsupport::AccountTest {
 protected:
  void SetUp() override {
    if (!extension::testing::HaveTools()) GTEST_SKIP() << "needs zip, sha256sum and minisign (scripts/bootstrap)";
    if (!Account("vmtest-extreg", &acct_)) return;
    ASSERT_TRUE(maker_.ok());
    home_ = OwnedDir("home", acct_, 0700);
    ASSERT_FALSE(home_.empty());
    account_ = ext_registry::Account{static_cast<std::int64_t>(acct_.uid), acct_.name, home_};
    for (const char* parent : {"/run", "/var/lib", "/var/cache", "/opt"}) {
      std::string tmpl = std::string(parent) + "/vormel-ext-roots-XXXXXX";
      if (::mkdtemp(tmpl.data()) == nullptr) continue;
      ::chmod(tmpl.c_str(), 0755);
      const std::string probe = tmpl + "/probe";
      testsupport::WriteText(probe, "");
      ::chmod(probe.c_str(), 0644);
      const bool ok = root_secure::IsRootSecure(probe).has_value();
      ::unlink(probe.c_str());
      if (!ok) {
        std::filesystem::remove_all(tmpl);
        continue;
      }
      base_ = tmpl;
      break;
    }
    ASSERT_FALSE(base_.empty()) << "no root-owned folder for the machine registry";
    ASSERT_EQ(::mkdir((base_ + "/etc").c_str(), 0755), 0);
    roots_.names = channel::For("production");
    roots_.machine_root = base_ + "/extensions";
    roots_.secure = RequireRootSecureFile;
    roots_.allow_path = base_ + "/etc/extensions-allow";
    roots_.machine_owner = 0;
  }
  void TearDown() override {
    if (!base_.empty()) std::filesystem::remove_all(base_);
  }

  // The signed package with its catalog entry; a box manifest's entry
  // carries its api level and daemon minimum, as the catalog's would.
  extension::Input Make(const extension::testing::PackageOptions& o) {
    extension::Input in = maker_.Make(o);
    if (o.manifest.find(R"("api":1)") != std::string::npos) {
      in.entry.api = 1;
      in.entry.min_vormeld = "0.4.0";
    }
    return in;
  }
  extension::Verified Package(const extension::testing::PackageOptions& o) {
    auto v = extension::Verify(maker_.TrustSet(), Make(o));
    EXPECT_TRUE(v) << (v ? "" : v.error().Text());
    return v ? *v : extension::Verified{};
  }

  static gotime::Time At(std::int64_t sec) { return gotime::Time{sec, 0, 0}; }

  // Placed and made current in the machine registry, as root.
  void PlaceMachine(const extension::Verified& v, std::int64_t at = 1767225600) {
    const extension::Registry reg = roots_.Machine();
    auto in = reg.Place(v, v.Receipt("machine", "", At(at)));
    ASSERT_TRUE(in) << in.error().Text();
    ASSERT_TRUE(reg.SetCurrent(in->name, in->version));
  }
  // Placed and made current in the account's registry, as the account.
  void PlaceAccount(const extension::Verified& v, std::int64_t at = 1767225600) {
    const extension::Registry reg = roots_.AccountRegistry(home_, acct_.uid);
    const std::string user_dir = home_ + "/" + roots_.names.UserDir;
    const std::string got = testsupport::RunAs(acct_, [&]() -> std::string {
      ::mkdir(user_dir.c_str(), 0700);
      ::mkdir(reg.root.c_str(), 0700);
      auto in = reg.Place(v, v.Receipt("account", "", At(at)));
      if (!in) return in.error().Text();
      if (auto s = reg.SetCurrent(in->name, in->version); !s) return s.error().Text();
      return "ok";
    });
    ASSERT_EQ(got, "ok");
  }
  void WriteAllow(const std::string& text, mode_t mode = 0644) {
    testsupport::WriteText(roots_.allow_path, text);
    ASSERT_EQ(::chmod(roots_.allow_path.c_str(), mode), 0);
  }

  testsupport::TestAccount acct_;
  ext_registry::Account account_;
  std::string home_;
  std::string base_;
  extension::testing::PackageMaker maker_;
  Roots roots_;
};

}  // namespace vormel::ext_registry::testing
