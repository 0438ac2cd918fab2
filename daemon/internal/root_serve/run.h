// The whole life of a serving daemon process: prepare the process, settle
// which links it serves, build the child registry (root) or the in-process
// front door (any other account), start the side tasks and serve until a
// signal or a fatal link error. Nothing is removed at the end and no child
// is signalled: children see their control sockets end and wind down, and
// holders keep their sessions.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/childproc/registry.h"
#include "daemon/internal/cli_help/flags.h"
#include "daemon/internal/daemon/manager.h"
#include "daemon/internal/root_serve/hangup.h"
#include "daemon/internal/root_serve/link.h"
#include "daemon/internal/root_serve/plan.h"

namespace vormel::root_serve {

// "serve: this binary hosts no tenants in-process and serves only as root;
// run `vormeld serve --data-dir <dir>` for an unprivileged serve"
extern const errors::Error ErrRootOnlyHost;
// A usage error of the serve flags (exit status 64).
extern const errors::Error ErrUsage;  // "serve: usage"

struct RunFlags {
  std::string data_dir;
  std::string socket;
  std::string register_socket;
  std::string instance_id;
  bool no_local = false;
  bool help = false;
};

// --data-dir, --socket, --register-socket, --instance-id (each "--f v" or
// "--f=v") and --no-local; -h/--help asks for the help text. Anything else,
// a positional argument included, is ErrUsage.
errors::Result<RunFlags> ParseServeFlags(const std::vector<std::string>& args);
std::string ServeHelp();
// The same flags on a command-line flag set, for the program's help tree
// and reference: exactly the ones ParseServeFlags takes.
void RegisterFlags(cli_help::FlagSet& fs);

// A context that SIGINT or SIGTERM ends, for as long as the scope lives.
class StopScope {
 public:
  virtual ~StopScope() = default;
  virtual const context::Context& ctx() const = 0;
};
std::unique_ptr<StopScope> SignalContext();

struct FrontDoorSpec {
  std::string data_dir;
  std::string instance_id;
  std::string version;
  bool root_parent = false;
  // What the handshake advertises and where the connection log goes, for
  // the connection manager the factory builds.
  std::vector<daemon::ManagerOption> options;
};
using FrontDoorFactory = std::function<errors::Result<std::unique_ptr<FrontDoor>>(const FrontDoorSpec&)>;

// The option points of the program that runs the serve.
struct ServeHost {
  std::string version;
  std::function<unsigned()> geteuid;                           // required
  std::function<std::unique_ptr<StopScope>()> signal_context;  // required
  // The in-process front door; without it only root can serve.
  FrontDoorFactory in_process;
  // The root parent's connection manager, used only to shut down; none: nothing to shut down.
  FrontDoorFactory root_door;
  std::function<void(const std::string& identity_dir)> persist_identity;  // required
  std::vector<childproc::Option> child_options;
  Hangup hangup;
  // The in-process harness restart sweep, given the start time.
  std::function<void(const context::Context&, std::int64_t since)> harness_sweep;
  // The root parent's sweep over the accounts' children.
  std::function<void(const context::Context&, std::int64_t since, childproc::Registry&)> child_sweep;
  // The root parent's quota wake loop.
  std::function<void(const context::Context&, childproc::Registry&)> quota_wake;
  // The service account's paste temporaries, swept once at start.
  std::function<void()> sweep_paste_tmp;
  // Where the running records go; empty: the system configuration directory.
  std::string identity_dir;
  // Finds the gateway's register socket; empty: the gateway's command line.
  RegisterResolver resolve_register;
  // Pre-authentication bounds of the root parent's local link.
  hello::GateOptions gate;
  // Told the local socket's path once it listens (tests, diagnostics).
  std::function<void(const std::string& path)> on_listening;
  // The platform whose graphical login session aqua_first refers to; empty:
  // this host's.
  std::string goos;
  // The extension host of an unprivileged serve, given its data directory
  // (a root parent's children serve their own); none: no extension host.
  std::function<std::vector<daemon::ManagerOption>(const std::string& data_dir)> ext_host_options;
};

// The start-up sweeps of the real program: the service account's paste
// temporaries and, in the root parent, one harness restart sweep per
// account that has harnesses, started with the registry's payload and
// instance id.
void UseSystemSweeps(ServeHost& host);

// Nil after an orderly stop, else the first fatal error.
errors::Status Run(RunFlags flags, const ServeHost& host);

// persistRunningIdentity: pid and version, failures only logged.
void PersistRunningIdentity(const std::string& dir, const std::string& version);

}  // namespace vormel::root_serve
