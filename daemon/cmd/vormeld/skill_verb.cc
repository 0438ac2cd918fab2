// `vormeld skill show`: the agent guide compiled into the program, read for
// the build channel's daemon name.
#include "daemon/cmd/vormeld/cli.h"
#include "daemon/cmd/vormeld/skill_guide.h"
#include "daemon/internal/paths/paths.h"

namespace vormeld {
namespace {

using namespace vormel;

errors::Status RunSkill(const Args& args) {
  const auto& node = HelpNode({"skill"});
  // A bare `skill` is treated as a help request and succeeds rather than failing as a usage error.
  if (args.empty() || cli_help::Requested(args)) {
    HelpTree().PrintVerbHelp(node, nullptr);
    return errors::Ok();
  }
  if (args[0] != "show") return errors::Fail(UsageErrorf(node, "skill: unknown subcommand %q", args[0]));
  const auto& show = HelpNode({"skill", "show"});
  // Help is checked on the words after "show" first, so `skill show --help` prints help instead of
  // tripping the extra-argument check below.
  if (cli_help::Requested(Args(args.begin() + 1, args.end()))) {
    HelpTree().PrintVerbHelp(show, nullptr);
    return errors::Ok();
  }
  if (args.size() > 1) {
    return errors::Fail(UsageErrorf(show, "skill show: unexpected argument(s): %s", JoinArgs(args, 1)));
  }
  const std::string& daemon = paths::CurrentNames().Daemon;
  const std::string& root = HelpTree().Root().name;
  // The guide is printed as-is when the channel's daemon name equals the help root's name.
  // Otherwise every occurrence of the root name is replaced.
  cli_help::WriteStdout(daemon == root ? std::string(kSkillGuide)
                                       : cli_help::ReplaceProgramName(kSkillGuide, root, daemon));
  return errors::Ok();
}

const Verb kSkill{"skill", RunSkill};

}  // namespace
}  // namespace vormeld
