// `vormeld update`: how far the running build is behind its channel, the
// channel's signed install script run in the chosen mode, then the check
// that the service runs the installed build and a hand-over to
// `vormeld status` on the new binary.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/update/release.h"
#include "daemon/internal/cli_help/flags.h"
#include "daemon/internal/offline_verbs/env.h"

namespace vormel::update_verb {

using Args = std::vector<std::string>;

void RegisterUpdateFlags(cli_help::FlagSet& fs);

// The mode handed to the installer: dry, force, auto or apply, in that order
// of precedence.
std::string ModeOf(bool dry, bool force, bool auto_);

// The verb: args are the words after "update".
errors::Status RunUpdate(const offline_verbs::Env& env, const Args& args);

// Waits up to limit for the service to run the installed build and says
// which build runs; a stale service is the error.
errors::Status VerifyAfterUpdate(std::FILE* out, const std::string& etc_dir, std::chrono::nanoseconds limit,
                                 std::chrono::nanoseconds interval);

// Becomes `<self> status` (execve); when that is not possible it says how to
// check by hand and returns Ok.
errors::Status ReexecStatus(std::FILE* out);

// Replaceable for tests (osys::Override).
extern std::function<errors::Result<update::Report>(const context::Context& ctx, std::string_view component,
                                                    std::string_view current)>
    dryRunUpdate;
extern std::function<errors::Status(std::string_view component, const update::Channel& channel, int out_fd)>
    runUpdateInstaller;
extern std::function<errors::Status(std::FILE* out)> reexecAfterUpdate;
extern std::function<errors::Status(std::FILE* out)> afterUpdateVerify;
// This program's path (running_build::SelfPath by default).
extern std::function<errors::Result<std::string>()> selfPath;

}  // namespace vormel::update_verb
