// The operating-system lookup behind caller stamps, replaceable in tests.
#pragma once

#include <sys/types.h>

#include <functional>

#include "core/errors/errors.h"

namespace vormel::broker {

// The process-session id of a process (the leader of its session).
extern std::function<errors::Result<pid_t>(pid_t pid)> SessionOfPID;

}  // namespace vormel::broker
