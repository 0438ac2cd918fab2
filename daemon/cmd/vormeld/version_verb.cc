// `vormeld version` (also `--version`). Its first line is a contract: the
// root parent's payload probe and the update verb take the second field as
// the build's stamp when the first is the channel's daemon name and the third
// begins with "(installed".
#include <cstdlib>

#include "core/buildinfo/buildinfo.h"
#include "daemon/cmd/vormeld/cli.h"
#include "daemon/internal/doctor_checks/config.h"
#include "daemon/internal/host_verbs/host_verbs.h"
#include "daemon/internal/offline_verbs/account.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_serve/records.h"

namespace vormeld {
namespace {

using namespace vormel;

// The running build counts only while the service manager has the unit
// loaded: a record left by a stopped daemon names nothing that runs.
void PrintVersion() {
  auto c = doctor_checks::SystemConfig();
  if (auto dir = offline_verbs::ResolveDataDir(""); dir) c.data_dir = dir->dir;
  if (const char* home = std::getenv("HOME")) c.home = home;
  c.ResolveServiceUser();
  auto running = root_serve::ReadRunningVersion(paths::SystemEtc());
  const bool loaded = running && c.BootUnitLoaded().first;
  const auto& names = paths::CurrentNames();
  cli_help::WriteStdout(
      host_verbs::VersionText(names.Daemon, buildinfo::Version(), names.ChannelWord() == "beta", running, loaded));
}

errors::Status RunVersion(const Args& args) {
  const auto& node = HelpNode({"version"});
  if (cli_help::Requested(args)) {
    HelpTree().PrintVerbHelp(node, nullptr);
    return errors::Ok();
  }
  if (!args.empty()) {
    return errors::Fail(UsageErrorf(node, "version: unexpected argument(s): %s", JoinArgs(args)));
  }
  PrintVersion();
  return errors::Ok();
}

const Verb kVersion{"version", RunVersion};

}  // namespace
}  // namespace vormeld
