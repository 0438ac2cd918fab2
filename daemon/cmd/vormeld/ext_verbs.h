// The parsed arguments of one `extension` sub-verb, and the sub-verbs that
// act on machine copies through one elevation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors/errors.h"
#include "daemon/internal/ext_install/installer.h"
#include "daemon/internal/ext_registry/ext_registry.h"

namespace vormeld {

struct ExtensionArgs {
  std::vector<std::string> names;
  bool user_only = false, enable = false, purge = false, machine = false, plain = false;
  std::vector<std::string> override_paths, keep_paths;
  std::string staged;
  std::string user;
  std::int64_t uid = -1;
  std::vector<std::string> options;
};

// The guard's refusal of the re-run's own flags to an ordinary account.
extern const vormel::errors::Error ErrElevatedOnly;

vormel::errors::Status InstallOne(const std::string& name, const vormel::ext_registry::Account& account,
                                  const ExtensionArgs& a);

// Machine copies: the invoker's side asks and elevates, root's side works.
vormel::errors::Status ElevateMachineInstall(const vormel::ext_install::Installer& in,
                                             const vormel::ext_install::InstallRequest& q,
                                             const vormel::ext_install::Prepared& p);
vormel::errors::Status RunStagedMachineInstall(const ExtensionArgs& a);
vormel::errors::Status RunExtensionRemove(const ExtensionArgs& a);
vormel::errors::Status RunExtensionAllow(const ExtensionArgs& a, bool enable);

}  // namespace vormeld
