// The verbs that act as root on the installed service: `restart` and
// `policy`. Their handlers live in service_restart and root_policy.
#include "daemon/cmd/vormeld/cli.h"
#include "daemon/cmd/vormeld/program_env.h"
#include "daemon/internal/root_policy/root_policy.h"
#include "daemon/internal/service_restart/restart.h"

namespace vormeld {
namespace {

using vormel::errors::Status;

Status RunRestart(const Args& args) { return vormel::service_restart::RunRestart(ProgramEnv(), args, ElevatedRun()); }
Status RunPolicy(const Args& args) { return vormel::root_policy::RunPolicy(ProgramEnv(), args); }

const Verb kRestart{"restart", RunRestart};
const Verb kPolicy{"policy", RunPolicy};
const VerbFlags kPolicyAllowUIDFlags{"policy allow-uid", vormel::root_policy::RegisterPolicyAllowUIDFlags};

}  // namespace
}  // namespace vormeld
