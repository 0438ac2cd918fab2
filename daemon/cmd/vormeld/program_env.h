// The help tree's services as the verb packages take them (flag parsing
// with help requests, usage errors with a verb's help, a verb's help), for
// the verbs whose handlers live in a package.
#pragma once

#include "daemon/internal/offline_verbs/env.h"

namespace vormeld {

const vormel::offline_verbs::Env& ProgramEnv();

}  // namespace vormeld
