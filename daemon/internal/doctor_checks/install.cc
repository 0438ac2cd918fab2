// Where the installation lives, from the channel's names.
#include "daemon/internal/doctor_checks/config.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/service_unit/boot_unit.h"

namespace vormel::doctor_checks {

// Fills the installation paths from the system etc directory and the channel names. Each one is a
// string copied at this moment, so a later change to identity_dir or names does not move any of
// them.
void PlaceInstall(Config& c) {
  c.identity_dir = paths::SystemEtc();
  c.allowlist = paths::Join({c.identity_dir, "spawn-allow"});
  c.system_uid_allowlist = paths::Join({c.identity_dir, "spawn-allow-system-uids"});
  // Only "darwin" picks the launchd directory; any other goos, an empty one included, gets the
  // systemd directory.
  c.system_unit_dir = c.goos == "darwin" ? service_unit::LaunchDaemonsDir : service_unit::SystemdSystemDir;
  c.canonical_bin = paths::Join({c.names.SystemBin(), c.names.Daemon});
  // An empty daemon name leaves the guard path empty rather than pointing at a bare system bin
  // directory.
  c.canonical_guard_bin =
      c.names.Daemon.empty() ? std::string() : paths::Join({c.names.SystemBin(), c.names.DaemonGuard()});
  c.system_local_socket = paths::SystemLocalSocket();
  c.aqua_agent_plist = paths::AquaAgentPlist();
}

}  // namespace vormel::doctor_checks
