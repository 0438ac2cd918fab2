// Test builds of vormeld: the whole installation in the test root named by
// VORMEL_TEST_INSTALL_ROOT (units/, sys/bin/, bin/ with the stand-in service
// manager first in the program folders, the retired helper's path, the
// local socket), in place of the channel's fixed locations.
#include <cstdlib>

#include "daemon/internal/doctor_checks/config.h"
#include "daemon/internal/elevate/command.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/service_unit/boot_unit.h"

namespace vormel::doctor_checks {

void PlaceInstall(Config& c) {
  const char* root_env = std::getenv("VORMEL_TEST_INSTALL_ROOT");
  std::string root = root_env ? root_env : "/nonexistent";
  c.identity_dir = paths::SystemEtc();
  c.allowlist = c.identity_dir + "/spawn-allow";
  c.system_uid_allowlist = c.identity_dir + "/spawn-allow-system-uids";
  c.system_unit_dir = root + "/units";
  c.canonical_bin = root + "/sys/bin/" + c.names.Daemon;
  c.canonical_guard_bin = root + "/sys/bin/" + c.names.DaemonGuard();
  c.spawn_helper = root + "/vormel-spawn";
  c.system_local_socket = root + "/local.sock";
  c.aqua_agent_plist = root + "/agent.plist";
  // The readers of the installed unit and the service manager's commands
  // follow the same root.
  service_unit::SystemdSystemDir = c.system_unit_dir;
  service_unit::LaunchDaemonsDir = c.system_unit_dir;
  elevate::programDirs = {root + "/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"};
}

}  // namespace vormel::doctor_checks
