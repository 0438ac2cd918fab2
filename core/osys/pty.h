// Opening a pseudo-terminal pair.
#pragma once

#include "core/errors/errors.h"

namespace vormel::osys {

// A terminal pair, both ends close-on-exec: the master, and the terminal
// side opened without becoming anyone's controlling terminal here. On a
// failure nothing stays open.
errors::Status OpenPTY(int& master, int& slave);

}  // namespace vormel::osys
