// The verbs that work without the daemon (`tenant`, `auth`, `devices`,
// `service`): their handlers live in offline_verbs; here they are bound to
// this program's help tree and verb table.
#include <string>
#include <string_view>
#include <vector>

#include "daemon/cmd/vormeld/cli.h"
#include "daemon/cmd/vormeld/program_env.h"
#include "daemon/internal/offline_verbs/verbs.h"

namespace vormeld {

namespace ov = vormel::offline_verbs;
namespace cli_help = vormel::cli_help;
using vormel::errors::Error;

namespace {

// Splits a help path on single spaces and looks the words up with HelpNode. For example, "devices
// list" gives {"devices", "list"}. The loop runs while at <= path.size(), so the last word is
// pushed even with no blank after it. An empty path gives one empty word, and a trailing or
// doubled blank also gives an empty word.
const cli_help::Node& NodeAt(std::string_view path) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t blank = path.find(' ', at);
    if (blank == std::string_view::npos) blank = path.size();
    words.push_back(path.substr(at, blank - at));
    at = blank + 1;
  }
  return HelpNode(words);
}

}  // namespace

// Built once, on the first call, as a function-local static. Each callback resolves its node from
// the path again on every call, and the paths are spaced words as in NodeAt.
const ov::Env& ProgramEnv() {
  static const ov::Env env = [] {
    ov::Env e;
    e.parse_flags = [](std::string_view path, cli_help::FlagSet& fs, const std::vector<std::string>& args) {
      return ParseVerbFlags(NodeAt(path), fs, args);
    };
    // The message goes in as the argument to "%s", so any '%' in it is printed as text and not
    // read as a format. A flag set, when given, selects the flag-aware usage error.
    e.usage = [](std::string_view path, const cli_help::FlagSet* fs, std::string message) -> Error {
      const cli_help::Node& node = NodeAt(path);
      if (fs) return HelpTree().UsageErrorFlags(node, *fs, "%s", message);
      return HelpTree().UsageErrorf(node, "%s", message);
    };
    e.print_help = [](std::string_view path) { HelpTree().PrintVerbHelp(NodeAt(path), nullptr); };
    e.args_synopsis = [](std::string_view path) { return NodeAt(path).args; };
    return e;
  }();
  return env;
}

namespace {

using vormel::errors::Status;

// Thin bindings: every handler gets the same shared ProgramEnv along with the verb's words.
Status RunTenant(const Args& args) { return ov::RunTenant(ProgramEnv(), args); }
Status RunAuth(const Args& args) { return ov::RunAuth(ProgramEnv(), args); }
Status RunDevices(const Args& args) { return ov::RunDevices(ProgramEnv(), args); }
Status RunService(const Args& args) { return ov::RunService(ProgramEnv(), args); }

const Verb kTenant{"tenant", RunTenant};
const Verb kAuth{"auth", RunAuth};
const Verb kDevices{"devices", RunDevices};
const Verb kService{"service", RunService};

// Keyed by the same space-separated help paths that NodeAt splits. `devices list`, `revoke` and
// `role` all register through AddTenantFlags.
const VerbFlags kAuthFlags{"auth", ov::RegisterAuthFlags};
const VerbFlags kTenantAddFlags{"tenant add", ov::RegisterAddKeyFlags};
const VerbFlags kDevicesListFlags{"devices list", ov::AddTenantFlags};
const VerbFlags kDevicesRevokeFlags{"devices revoke", ov::AddTenantFlags};
const VerbFlags kDevicesRoleFlags{"devices role", ov::AddTenantFlags};
const VerbFlags kDevicesApproveFlags{"devices approve", ov::RegisterApproveFlags};
const VerbFlags kServicePrintFlags{"service print", ov::RegisterBootUnitFlags};
const VerbFlags kServicePrintAquaFlags{"service print-aqua", ov::RegisterAquaAgentFlags};

}  // namespace
}  // namespace vormeld
