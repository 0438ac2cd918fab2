// Runs one program of an installed extension for one account: a box command
// or an install, update or remove hook. The copy is checked against its
// kept evidence first, its run template expanded, the package files it
// names checked, a private host API served when asked, and the program run
// with an exact environment; afterwards its whole process group is ended.
// Nothing is printed here: the program's streams are the caller's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/channel/channel.h"
#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/extension/registry.h"
#include "core/extension/trust.h"
#include "core/json/json.h"

namespace vormel::ext_run {

// Wrapped by every refusal before the program starts.
extern const errors::Error ErrRefused;  // "ext_run: refused before anything ran"

using Codesign =
    std::function<errors::Status(const context::Context&, const std::string& path, const std::string& team)>;

struct Spec {
  extension::Installed installed;
  extension::Trust trust;
  channel::Names names;
  std::vector<std::string> run;  // the run template
  std::string hook;              // "install", "update", "remove"; empty for a command
  std::string home;
  uid_t uid = 0;  // the only peer the host API serves
  std::map<std::string, json::Value> options;
  std::optional<std::string> args;  // the parsed arguments as JSON; absent for hooks
  std::vector<std::string> permissions;
  bool host_api = false;
  int stdin_fd = 0, stdout_fd = 1, stderr_fd = 2;
  std::chrono::nanoseconds timeout{0};  // zero or less: none
  std::optional<std::vector<std::string>> environ;
  std::string vormeld_bin;
  std::string vormel_bin;
  std::string team;
  Codesign codesign;  // absent: a Mach-O file named by the run refuses it
};

struct Outcome {
  int code = 0;
  errors::Error err;  // set when refused, not started, or ended at the time limit
};

Outcome Run(const context::Context& ctx, const Spec& spec);

// The program's environment: the inherited entries without any contract
// variable, then the contract in its order.
std::vector<std::string> Env(const std::string& state_dir, const std::string& api_path, const Spec& spec);

// Replaceable: whether this process has a controlling terminal.
extern std::function<bool()> HasTerminal;

// The time the group gets between SIGTERM and SIGKILL at the limit.
extern std::chrono::nanoseconds EndGrace;

}  // namespace vormel::ext_run
