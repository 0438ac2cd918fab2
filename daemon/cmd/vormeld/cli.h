// The frame of vormeld's command line: the verb table, the hidden modes, the
// flag-set registry and the help tree every verb describes itself in.
//
// A verb plugs in from its own file with static registrations:
//
//   namespace {
//   errors::Status RunTenant(const vormeld::Args& args);
//   void RegisterAddKeyFlags(cli_help::FlagSet& fs);
//   const vormeld::Verb kTenant{"tenant", RunTenant};
//   const vormeld::VerbFlags kTenantAdd{"tenant add", RegisterAddKeyFlags};
//   }
//
// The verb word must be a top-level node of the help tree (help_tree.cc) and
// a flags path a node below the root; the program stops at start otherwise.
// A verb then parses with NewVerbFlagSet + ParseVerbFlags, so its help and
// `vormeld docs` show exactly the flags it parses.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "daemon/internal/cli_help/flags.h"
#include "daemon/internal/cli_help/help.h"

namespace vormeld {

using Args = std::vector<std::string>;
using VerbFunc = vormel::errors::Status (*)(const Args& args);
using FlagsFunc = void (*)(vormel::cli_help::FlagSet& fs);

// A top-level verb's handler; it gets the words after the verb.
struct Verb {
  Verb(std::string_view word, VerbFunc run);
};
// The function that defines the flags of the verb at `path` below the root
// ("devices approve"); help, docs and the verb's own parse all use it.
struct VerbFlags {
  VerbFlags(std::string_view path, FlagsFunc define);
};
// A first word the daemon re-executes itself with (not in the help tree).
struct HiddenMode {
  HiddenMode(std::string_view word, VerbFunc run);
};
// Where a first word that is no mode and no verb goes before it is an
// unknown command (the box-command dispatcher): nullopt when it does not
// claim the words. `help_block` is appended to the top-level help when it
// gives text.
struct CommandFallback {
  CommandFallback(std::function<std::optional<vormel::errors::Status>(const Args&)> dispatch,
                  std::function<std::string()> help_block);
};

// The host the update verb fetches releases from, as the help names it.
inline constexpr std::string_view kReleaseHost = "github.com";

// The program's help tree (root "vormeld", paths wired) and its nodes.
const vormel::cli_help::Tree& HelpTree();
const vormel::cli_help::Node& HelpNode(const std::vector<std::string_view>& path);
// The verb's flag set, named by its path, with its registered flags; none
// for a node without an entry.
std::optional<vormel::cli_help::FlagSet> NewVerbFlagSet(const vormel::cli_help::Node& node);
// The tree's ParseVerbFlags: true when help was printed and the verb is done.
vormel::errors::Result<bool> ParseVerbFlags(const vormel::cli_help::Node& node, vormel::cli_help::FlagSet& fs,
                                            const Args& args);
template <class... A>
vormel::errors::Error UsageErrorf(const vormel::cli_help::Node& node, std::string_view format, const A&... args) {
  return HelpTree().UsageErrorf(node, format, args...);
}
// The top-level help without the extension block, and printing it with it.
const std::string& TopLevelHelp();
void PrintTopLevelHelp();

// The words from `from` on, joined by blanks (the left-over arguments a
// usage error names).
std::string JoinArgs(const Args& args, std::size_t from = 0);

// True while an --elevated-run re-run is in progress.
bool ElevatedRun();

// An error already reported on standard error by its mode: the entry prints
// nothing more and exits with `status`.
vormel::errors::Error Reported(int status);

// One invocation (the words after the program name).
vormel::errors::Status Run(const Args& args);
// The entry: the channel check, Run, the error line and the exit status.
int Main(int argc, char** argv);

}  // namespace vormeld
