// One harness restart sweep: a short-lived `harness-sweep` process of the
// daemon program, run as the account in a session of its own, bounded by
// its context (at the bound its whole process group is killed).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/childproc/child.h"

namespace vormel::childproc {

extern const errors::Error ErrSweepBound;  // "childproc: the harness sweep was ended at its bound"

// The sweep's exact start (program, arguments, environment, credentials).
osys::ProcAttr SweepCommand(const std::string& program, std::string_view instance_id,
                            const std::vector<std::string>& args, const Authorized& a, int stderr_fd, int devnull);

// Starts the sweep as the account and waits for it within ctx.
errors::Status SpawnSweep(const context::Context& ctx, std::string_view account, std::string_view instance_id,
                          std::string_view payload, const std::vector<std::string>& args);

}  // namespace vormel::childproc
