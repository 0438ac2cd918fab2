// Where this program fills the extension machinery's configuration records:
// the code-signing check and team of the build, the extension host each
// per-account child serves, the installer of the `extension` verbs and the
// consent prompt.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/extension/catalog.h"
#include "daemon/internal/daemon/manager.h"
#include "daemon/internal/ext_host/ext_host.h"
#include "daemon/internal/ext_install/installer.h"
#include "daemon/internal/ext_registry/ext_registry.h"

namespace vormel::ext_wiring {

// The Apple team the designated requirement of every Mach-O file of an
// extension names: a setting of the build. Empty (the default) is refused by
// the signature check, so such a build runs no Mach-O extension file.
extern const std::string_view kCodeSignTeam;

using TrustFn = std::function<errors::Result<extension::Trust>(std::string_view scope, const ext_registry::Account&)>;
// Replaceable: the trust of every extension check. Absent (the only
// production value): the release key alone.
extern TrustFn trustProvider;
// The provider in effect: trustProvider, else a test build's key, else none
// (the release key alone).
TrustFn EffectiveTrust();
// Replaceable: the catalog the installer reads; absent: the build's.
extern std::function<std::unique_ptr<extension::CatalogSource>()> catalogFactory;

// One Mach-O file through the host's codesign checker.
errors::Status ExtensionCodesign(const context::Context& ctx, const std::string& path, std::string_view team);

// The extension host of a child serving data_dir.
ext_host::Config ExtHostConfig(const std::string& data_dir);

// The one option that makes host the manager's extension host.
std::vector<daemon::ManagerOption> ExtHostOptions(ext_host::Host* host);

// The per-account child's manager options, in order: the advertising
// options for this host's operating system, the harness quota, then the
// extension host (which must outlive the manager).
std::vector<daemon::ManagerOption> ChildManagerOptions(ext_host::Host* host);

// "%s? [y/N] " on standard error, one line from standard input; "y" or
// "yes" in any case, blanks trimmed, is yes; anything else or end of input
// no.
bool Consent(std::string_view question);
bool ConsentFrom(std::FILE* in, std::FILE* err, std::string_view question);

// An installer for one sub-verb: production roots, the build's catalog,
// channel and version, the codesign check, reserved words as given, and the
// extensions-allow hooks on the roots' allow path. The catalog is owned by
// the returned holder.
struct InstallerHolder {
  std::unique_ptr<extension::CatalogSource> catalog;
  ext_install::Installer installer;
};
// A test build moves the machine registry and the config folder into the
// scratch tree its environment names; an installed program keeps the
// channel's. Called once at start, after the channel is set.
void PlaceTestSystemRoot();

std::unique_ptr<InstallerHolder> NewInstaller(const std::vector<std::string>& reserved);

}  // namespace vormel::ext_wiring
