// Test support for the installer's tests: an installer over the roots of a
// root-owned test tree that trusts the package maker's key, and what a
// registry holds of "hello".
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/extension/registry.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/ext_install/installer.h"
#include "daemon/internal/ext_install/support_testing.h"
#include "daemon/internal/ext_registry/roots_testing.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::ext_install::testing {

// The versions of "hello" in a registry, in its listing's order.
inline std::vector<std::string> HelloVersions(const extension::Registry& reg) {
  std::vector<std::string> out;
  for (const auto& n : testsupport::ListDir(reg.root + "/hello")) {
    if (extension::IsVersionText(n)) out.push_back(n);
  }
  return out;
}

// The version "hello" is current at in a registry, or empty.
inline std::string HelloCurrent(const extension::Registry& reg) {
  std::error_code ec;
  auto t = std::filesystem::read_symlink(reg.root + "/hello/current", ec);
  return ec ? "" : t.string();
}

class InstallerTest : public ext_registry::testing::RootsTest {
 protected:
  void SetUp() override {
    RootsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    inst_.roots = roots_;
    inst_.trust_for = TrustOnly(maker_.TrustSet());
  }

  std::string Run(const std::function<std::string()>& fn) { return testsupport::RunAs(acct_, fn); }

  Installer inst_;
};

}  // namespace vormel::ext_install::testing
