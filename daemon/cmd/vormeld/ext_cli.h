// What the `extension` verbs and the box-command dispatcher share: the
// account they act for, the reserved first words, and the installer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "daemon/internal/ext_registry/ext_registry.h"
#include "daemon/internal/ext_wiring/ext_wiring.h"

namespace vormeld {

// Replaceable (tests): whether standard input is a terminal.
extern std::function<bool()> stdinIsTerminal;

vormel::errors::Result<vormel::ext_registry::Account> AccountForUID(std::int64_t uid);
vormel::errors::Result<vormel::ext_registry::Account> AccountForName(std::string_view name);
// The named account (by uid or name, -1 and empty when not given), else the
// invoking one: the account that elevated with sudo or doas when root, the
// real uid's otherwise.
vormel::errors::Result<vormel::ext_registry::Account> ResolveExtensionSubject(std::int64_t uid, std::string_view user);

// The words no box command may begin with: the program's own modes, then
// every top-level verb in help-tree order.
std::vector<std::string> ReservedWords();

// An installer for one sub-verb.
std::unique_ptr<vormel::ext_wiring::InstallerHolder> NewExtensionInstaller();

}  // namespace vormeld

namespace vormeld {
// The trust of every extension check: the provider (tests only) or the
// release key alone.
vormel::errors::Result<vormel::extension::Trust> TrustFor(std::string_view scope,
                                                          const vormel::ext_registry::Account& a);
}  // namespace vormeld
