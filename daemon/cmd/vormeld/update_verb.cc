// `vormeld update`; its handler lives in update_verb.
#include "daemon/internal/update_verb/update_verb.h"
#include "daemon/cmd/vormeld/cli.h"
#include "daemon/cmd/vormeld/program_env.h"

namespace vormeld {
namespace {

vormel::errors::Status RunUpdate(const Args& args) { return vormel::update_verb::RunUpdate(ProgramEnv(), args); }

const Verb kUpdate{"update", RunUpdate};
const VerbFlags kUpdateFlags{"update", vormel::update_verb::RegisterUpdateFlags};

}  // namespace
}  // namespace vormeld
