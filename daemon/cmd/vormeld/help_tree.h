// The program's help tree as fixed data.
#pragma once

#include "daemon/cmd/vormeld/cli.h"

namespace vormeld {

// The whole tree, paths wired from the root "vormeld".
vormel::cli_help::Node BuildHelpTree();

}  // namespace vormeld
