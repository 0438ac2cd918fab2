// vormeld-updater: applies the current release of the daemon without the
// vormeld command line and without questions, by running its channel's
// install script (fetched, signature-checked, then run with sh) in the mode
// its flags choose. It compares no versions: deciding, installing and
// restarting are the script's.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/channel/channel.h"
#include "core/errors/errors.h"

namespace vormeld_updater {

// The installer run (update::RunOn by default) and the names of a channel.
extern std::function<vormel::errors::Status(std::string_view component, const std::string& channel, int out_fd)>
    run_installer;
extern std::function<vormel::channel::Names(const std::string& channel)> names_for;

// The exit status of one invocation: 0 success (also nothing published, help
// and version), 1 failure, 2 a flag error.
int Run(const std::vector<std::string>& args);

}  // namespace vormeld_updater
