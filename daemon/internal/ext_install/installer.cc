/*
 * Defines five of the preparation refusal errors and three Installer helpers, each of which falls
 * back to a default when its function field is unset: the clock, always returned in UTC; the trust
 * set, the release key alone; and the launch-agent folder.
 */
#include "daemon/internal/ext_install/installer.h"

#include <chrono>

namespace vormel::ext_install {

const errors::Error ErrOptionRefused = errors::New("option refused");
const errors::Error ErrConflict = errors::New("a command path another extension already provides needs an answer");
const errors::Error ErrClientPart = errors::New("has a client part");
const errors::Error ErrMachineHooks = errors::New("a machine install runs no hooks");
const errors::Error ErrNeedsMacOS = errors::New("needs macOS");

gotime::Time Installer::Now() const {
  if (now_fn) return now_fn().UTC();
  return gotime::Time::FromSystem(std::chrono::system_clock::now()).UTC();
}

errors::Result<extension::Trust> Installer::TrustFor(std::string_view scope, const ext_registry::Account& a) const {
  if (trust_for) return trust_for(scope, a);
  return extension::ReleaseTrust();
}

std::string Installer::AgentsDir(const InstallRequest& q) const {
  // Only the exact machine scope word picks the machine folder; any other scope, such as
  // "account", uses the account's home.
  if (q.scope == extension::kScopeMachine) return machine_agents_dir;
  return q.account.home + "/Library/LaunchAgents";
}

}  // namespace vormel::ext_install
