// One row per extension copy the reported account may use, one per copy it
// may not with the reason, and the enable repair of a machine copy that was
// never enabled for the account.
#include <cstdlib>

#include <fmt/format.h>

#include "core/extension/registry.h"
#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "daemon/internal/doctor_checks/config.h"
#include "daemon/internal/elevate/chain.h"
#include "daemon/internal/root_policy/extensions_allow.h"
#include "daemon/internal/tenant/policy/policy.h"

namespace vormel::doctor_checks {

using gofmt::Sprintf;

// The account whose extensions are reported. Its home falls back to the run's own home when no
// service home was resolved.
ext_registry::Account Config::ExtensionSubject() const {
  return ext_registry::Account{service_uid, service_user, service_home.empty() ? home : service_home};
}

// Reads the allow file back instead of trusting the write's status. There are three results: the
// read-back fails, the account is now enabled (success), or the file still does not enable it.
std::pair<bool, std::string> Config::ExtensionEnabledAfter(const std::string& path, const std::string& name,
                                                           const ext_registry::Account& a) const {
  auto v = tenant::policy::ExtensionsAllowAt(path, name, a.uid);
  if (v.err) {
    return {false, Sprintf("%s cannot be read back (%v)", path, v.err)};
  }
  if (v.allowed) return {true, "enabled machine copy (written by --fix)"};
  return {false, Sprintf("the write reported success, but %s still does not enable %s", path, a.name)};
}

// Takes one of two routes by effective uid. As a non-root user, it needs every elevation seam and
// consent, then runs this binary's "extension enable <name> --uid <uid>" through elevation. As
// root, it writes the allow line itself under the machine registry's lock. Both routes finish by
// reading the file back.
std::pair<bool, std::string> Config::FixExtensionEnable(const std::string& name, const ext_registry::Account& a) {
  const ext_registry::Roots roots = ext_roots ? ext_roots() : ext_registry::Production();
  const std::string& path = roots.allow_path;
  // Example: "enable foo for svc (uid 501) by adding 'foo 501' to <allow path>", where the name
  // and uid appear twice because the added line is shown verbatim.
  std::string action =
      Sprintf("enable %s for %s (uid %d) by adding '%s %d' to %s", name, a.name, a.uid, name, a.uid, path);
  // --yes answers neither question below: an extension's code then runs
  // for the account, which the operator confirms each time.
  if (osys::Geteuid() != 0) {
    if (!may_elevate || !may_elevate() || !elevate_run || !executable) {
      return {false, "enabling it needs root, and this run cannot ask for it (no terminal, or already root)"};
    }
    auto self = executable();
    if (!self) return {false, self.error().Text()};
    if (!consent || !consent("fix: " + action + ", as root through an elevation prompt")) {
      return {false, "consent declined"};
    }
    // The elevated command's output is gathered here and never shown; only its status and the
    // later read-back decide the row.
    std::string captured;
    elevate::ReportingWriter w([&](std::string_view b) {
      captured.append(b);
      return errors::Ok();
    });
    if (auto st = elevate_run(w.AsWriter(), {*self, "extension", "enable", name, "--uid", std::to_string(a.uid)});
        !st) {
      return {false, Sprintf("the elevated enable failed (%v)", st.error())};
    }
    return ExtensionEnabledAfter(path, name, a);
  }
  // Only a non-empty value refuses; an unset or empty VORMEL_SYSTEM_ETC lets the root write go
  // ahead.
  if (const char* moved = std::getenv("VORMEL_SYSTEM_ETC"); moved != nullptr && *moved != '\0') {
    return {false, "VORMEL_SYSTEM_ETC is set in a root environment; refusing to write a moved config root"};
  }
  if (!consent || !consent("fix: " + action)) return {false, "consent declined"};
  // The registry's writers hold its lock; so does this one, so a removal or
  // an enable running meanwhile cannot lose this line or have it lost.
  auto unlock = roots.Machine().Lock();
  if (!unlock) {
    if (errors::Is(unlock.error(), extension::ErrRegistryLocked)) {
      return {false, "another writer holds the machine registry's lock; re-run doctor --fix when it is done"};
    }
    return {false, unlock.error().Text()};
  }
  auto changed = root_policy::WriteExtensionAllow(path, name, a.uid, true);
  (*unlock)();
  if (!changed) return {false, changed.error().Text()};
  return ExtensionEnabledAfter(path, name, a);
}

// A not-enabled refusal is repaired under --fix (a passing row, or a note with the refusal and why
// the repair failed); otherwise it becomes a note naming the enable command. Other named or
// non-machine refusals each fail a row, except never-as-root ones, which add none. An unnamed
// machine-scope refusal means the machine root itself failed, and it gets one shared row.
void Config::RenderExtensionRefusal(doctor::Rows& rows, const ext_registry::Account& a,
                                    const ext_registry::Refusal& r) {
  if (errors::Is(r.err, ext_registry::ErrNotEnabled)) {
    const std::string label = "extension " + r.name;
    if (fix) {
      auto [done, text] = FixExtensionEnable(r.name, a);
      if (done) {
        rows.Row(true, label, text);
      } else {
        rows.Note(label, r.err.Text() + " — " + text);
      }
      return;
    }
    rows.Note(label, Sprintf("%s (%s extension enable %s --user %s)", r.err.Text(), names.Daemon, r.name, a.name));
    return;
  }
  if (!r.name.empty() || r.scope != extension::kScopeMachine) {
    if (errors::Is(r.err, extension::ErrNeverAsRoot)) return;
    // An unnamed refusal is labelled with its scope in parentheses.
    std::string label = "extension " + (r.name.empty() ? "(" + r.scope + ")" : r.name);
    rows.Row(false, label, "refused: " + r.err.Text());
    return;
  }
  const ext_registry::Roots roots = ext_roots ? ext_roots() : ext_registry::Production();
  rows.Row(false, "extensions",
           Sprintf("%s is not root-secure (%v) — machine box parts are refused; --user-only still works",
                   roots.machine_root, r.err));
}

// Gives no rows at all when the box_parts seam is unset. Each usable copy passes a row with its
// version and whether it is the machine copy or the account's own, and every refusal follows.
void Config::RenderExtensionRows(doctor::Rows& rows) {
  if (!box_parts) return;
  ext_registry::Account a = ExtensionSubject();
  auto [uses, refusals] = box_parts(a);
  for (const auto& u : uses) {
    rows.Row(true, "extension " + u.installed.name,
             u.installed.version + ": " + (u.scope == extension::kScopeMachine ? "enabled machine copy" : "own copy"));
  }
  for (const auto& r : refusals) RenderExtensionRefusal(rows, a, r);
}

}  // namespace vormel::doctor_checks
