/*
 * Binds the daemon's extension pieces to their production settings: the trust source, the codesign
 * check, the extension host's configuration and manager options, the consent prompt and a new
 * installer. Weak symbols let a test build supply a key, a catalog base, a CA file and a system
 * root. When those are absent or return empty, production values alone apply. trustProvider and
 * catalogFactory, when set, take precedence over the weak symbols.
 */
#include "daemon/internal/ext_wiring/ext_wiring.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>

#include "core/buildinfo/buildinfo.h"
#include "core/doctor/doctor.h"
#include "core/extension/minisign/minisign.h"
#include "core/osys/osys.h"
#include "daemon/internal/ext_agent/ext_agent.h"
#include "daemon/internal/ext_codesign/ext_codesign.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_policy/extensions_allow.h"
#include "daemon/internal/root_policy/root_policy.h"
#include "daemon/internal/root_serve/options.h"
#include "daemon/internal/tenant/policy/policy.h"

// The process environment, copied whole into the installer by NewInstaller.
extern char** environ;

// A test build links definitions of these (its key and loopback catalog from
// its environment); an installed program has none and trusts the release
// key alone.
extern "C" const char* vormel_test_extension_key() __attribute__((weak));
extern "C" const char* vormel_test_extension_catalog() __attribute__((weak));
extern "C" const char* vormel_test_extension_ca() __attribute__((weak));
extern "C" const char* vormel_test_extension_system_root() __attribute__((weak));

namespace vormel::ext_wiring {

TrustFn trustProvider;
std::function<std::unique_ptr<extension::CatalogSource>()> catalogFactory;

TrustFn EffectiveTrust() {
  if (trustProvider) return trustProvider;
  // An unlinked weak function has a null address, so the address is tested before the call. An
  // empty key counts as none and yields a null TrustFn.
  const char* key = vormel_test_extension_key ? vormel_test_extension_key() : nullptr;
  if (key == nullptr || *key == '\0') return nullptr;
  // The key text is parsed on every call, so a bad key fails each trust lookup rather than this
  // setup; both arguments are ignored.
  return [text = std::string(key)](std::string_view, const ext_registry::Account&) -> errors::Result<extension::Trust> {
    auto pk = extension::minisign::ParsePublicKey(text);
    if (!pk) return errors::Fail(pk.error());
    return extension::Trust(std::vector<extension::minisign::PublicKey>{*pk});
  };
}

errors::Status ExtensionCodesign(const context::Context& ctx, const std::string& path, std::string_view team) {
  return ext_codesign::Host().Check(ctx, path, team);
}

ext_host::Config ExtHostConfig(const std::string& data_dir) {
  ext_host::Config c;
  c.roots = ext_registry::Production();
  c.trust = EffectiveTrust();
  c.key_standing = ext_host::KeyStandingIn(data_dir);
  c.code_sign = [](const context::Context& ctx, const std::string& path, std::string_view team) {
    return ExtensionCodesign(ctx, path, team);
  };
  // Only the darwin OS word turns on launchd.
  c.launchd = paths::OSWord() == "darwin";
  c.vormeld_bin = ext_registry::VormeldBin();
  // Looked up on each use: the client may be installed after the child starts.
  c.vormel_bin = []() -> std::optional<std::string> {
    std::string bin = ext_registry::VormelBin();
    // An empty path means the client is not installed yet.
    if (bin.empty()) return std::nullopt;
    return bin;
  };
  c.team = std::string(kCodeSignTeam);
  return c;
}

std::vector<daemon::ManagerOption> ExtHostOptions(ext_host::Host* host) { return {daemon::WithExtHost(host)}; }

// Advertising options for this OS come first, then the harness quota, then the extension host
// option.
std::vector<daemon::ManagerOption> ChildManagerOptions(ext_host::Host* host) {
  std::vector<daemon::ManagerOption> opts = root_serve::AdvertisingOptions(paths::OSWord());
  opts.push_back(daemon::WithHarnessQuota());
  for (auto& opt : ExtHostOptions(host)) opts.push_back(std::move(opt));
  return opts;
}

// Writes the question to err and reads one answer from in. The fuzz target holds it to consuming
// only the first line and to saying yes only for "y" or "yes".
bool ConsentFrom(std::FILE* in, std::FILE* err, std::string_view question) {
  return doctor::PromptConsent(question, in, err);
}

bool Consent(std::string_view question) { return ConsentFrom(stdin, stderr, question); }

void PlaceTestSystemRoot() {
  const char* root = vormel_test_extension_system_root ? vormel_test_extension_system_root() : nullptr;
  // An absent or empty root leaves every root at its production value.
  if (root == nullptr || *root == '\0') return;
  const std::string etc = std::string(root) + "/etc", ext = std::string(root) + "/extensions";
  tenant::policy::SetChannelRoot(etc);
  // Points the policy config root and the machine extension root at folders under the test root,
  // through global overrides.
  root_policy::configRoot = [etc] { return etc; };
  ext_registry::machineRoot = [ext] { return ext; };
}

std::unique_ptr<InstallerHolder> NewInstaller(const std::vector<std::string>& reserved) {
  auto h = std::make_unique<InstallerHolder>();
  // catalogFactory wins; otherwise a Catalog takes its base and CA file from the weak functions
  // when they exist and return non-null.
  if (catalogFactory) {
    h->catalog = catalogFactory();
  } else {
    auto c = std::make_unique<extension::Catalog>();
    if (vormel_test_extension_catalog && vormel_test_extension_catalog()) c->base = vormel_test_extension_catalog();
    if (vormel_test_extension_ca && vormel_test_extension_ca()) c->ca_file = vormel_test_extension_ca();
    h->catalog = std::move(c);
  }
  ext_install::Installer& in = h->installer;
  in.roots = ext_registry::Production();
  in.trust_for = EffectiveTrust();
  // The installer holds a raw pointer to the holder's catalog, so the holder must outlive any use
  // of the installer.
  in.catalog = h->catalog.get();
  in.channel = std::string(buildinfo::ChannelWord());
  in.code_sign = [](const context::Context& ctx, const std::string& path, std::string_view team) {
    return ExtensionCodesign(ctx, path, team);
  };
  in.desktops = [] { return ext_agent::DesktopUIDs(ext_agent::ListProcesses); };
  in.version = buildinfo::Version();
  in.reserved = reserved;
  // The allow-list path is copied into each callback, so the callbacks don't read the installer's
  // roots later.
  const std::string allow = in.roots.allow_path;
  // Enables the name for the uid; whether the file changed is dropped and only a failure is
  // reported.
  in.allow_write = [allow](std::string_view name, std::int64_t uid) -> errors::Status {
    auto changed = root_policy::WriteExtensionAllow(allow, name, uid, true);
    if (!changed) return errors::Fail(changed.error());
    return errors::Ok();
  };
  in.allow_drop = [allow](std::string_view name) { return root_policy::DropExtensionAllow(allow, name); };
  // Reads the list the way a writer would and discards the entries, reporting only whether that
  // read succeeded.
  in.allow_check = [allow]() -> errors::Status {
    auto entries = root_policy::ReadAllowForWrite(allow);
    if (!entries) return errors::Fail(entries.error());
    return errors::Ok();
  };
  in.platform = std::string(paths::OSWord());
  in.vormeld_bin = ext_registry::VormeldBin();
  in.vormel_bin = ext_registry::VormelBin();
  // Copies each entry of the daemon's own environment, in order, up to the null terminator.
  for (char** e = environ; e != nullptr && *e != nullptr; e++) in.environment.emplace_back(*e);
  in.team = std::string(kCodeSignTeam);
  return h;
}

}  // namespace vormel::ext_wiring
