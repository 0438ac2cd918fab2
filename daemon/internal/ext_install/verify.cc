// Offline re-verification of installed copies: the kept evidence of each
// copy, then the codesign test of its Mach-O files.
#include "daemon/internal/ext_install/installer.h"

namespace vormel::ext_install {

// Lists both registries for the account; a registry that cannot be listed becomes a result with
// empty name and version, so Verify reports it alongside the copies.
std::pair<std::vector<Copy>, std::vector<VerifyResult>> Installer::Copies(const ext_registry::Account& a) const {
  std::vector<Copy> copies;
  std::vector<VerifyResult> failed;
  for (std::string_view scope : {extension::kScopeAccount, extension::kScopeMachine}) {
    auto list = roots.RegistryFor(scope, a).List();
    if (!list) {
      failed.push_back({"", "", std::string(scope), list.error()});
      continue;
    }
    for (auto& in : *list) copies.push_back({std::string(scope), std::move(in)});
  }
  return {std::move(copies), std::move(failed)};
}

// Checks the kept evidence against the scope's trust, then has code_sign test each Mach-O file
// under the copy's files folder with team; the first failure is returned.
errors::Status Installer::VerifyCopy(const context::Context& ctx, const ext_registry::Account& a, const Copy& c) const {
  auto trust = TrustFor(c.scope, a);
  if (!trust) return errors::Fail(trust.error());
  auto v = c.installed.Check(*trust);
  if (!v) return errors::Fail(v.error());
  for (const auto& f : v->files) {
    if (!f.macho) continue;
    // A Mach-O with no checker wired fails instead of passing unchecked.
    if (!code_sign) return errors::Fail(errors::New(f.path + " is a Mach-O and no signature check is wired"));
    if (auto s = code_sign(ctx, c.installed.FilesDir() + "/" + f.path, team); !s) return s;
  }
  return errors::Ok();
}

std::vector<VerifyResult> Installer::Verify(const context::Context& ctx, const ext_registry::Account& a,
                                            const std::vector<std::string>& names) const {
  auto [copies, out] = Copies(a);
  for (const auto& c : copies) {
    // An empty names list verifies every copy; otherwise only copies whose name appears, in either
    // scope.
    bool wanted = names.empty();
    for (const auto& n : names) wanted = wanted || n == c.installed.name;
    if (!wanted) continue;
    auto s = VerifyCopy(ctx, a, c);
    out.push_back({c.installed.name, c.installed.version, c.scope, s ? errors::Error() : s.error()});
  }
  return out;
}

}  // namespace vormel::ext_install
