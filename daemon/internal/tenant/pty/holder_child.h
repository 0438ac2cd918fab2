// The holder process from its start until the holder engine takes over, and
// after it returns: privilege check, session folder, terminal genesis under
// the record lock, login shell, ready byte, engine, shell exit statistics.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/holder/pty.h"
#include "daemon/internal/on_disk_ring/ring.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/pty/args.h"
#include "daemon/internal/tenant/pty/login.h"

namespace vormel::tenant::pty {

// The readiness descriptor a holder inherits from its starter.
inline constexpr int kReadyFd = 3;

// The whole holder process (arguments after the verb); returns when the
// engine returned and the statistics are written.
errors::Status runHolderChild(const std::vector<std::string>& args);
// The entry the `holder` verb calls; replaceable for tests.
extern std::function<errors::Status(const std::vector<std::string>& args)> RunHolderChild;

// The data folder handed to the engine (holder::UseDataDir); replaceable.
extern std::function<void(const std::string& data_dir)> useHolderDataDir;

// What a genesis hands on.
struct genesis {
  std::unique_ptr<on_disk_ring::Ring> ring;
  std::string meta_path;
  std::string text;  // the builder's text result (a holder's shell folder)
  std::unique_ptr<holder::Listener> listener;
};
struct builtRecord {
  session_metadata::Meta meta;
  std::string text;
};
using recordBuilder = std::function<errors::Result<builtRecord>(on_disk_ring::Ring& ring, std::int64_t now)>;

// Under the folder's record lock: refuse while a holder may serve the
// socket, open the ring, build the record, bind the socket, save meta.json.
errors::Result<genesis> terminalGenesis(const std::string& folder, const errors::Error& live_holder,
                                        const recordBuilder& build);
errors::Result<std::unique_ptr<on_disk_ring::Ring>> openHolderRing(const std::string& folder);
errors::Result<std::unique_ptr<holder::Listener>> listenHolderSock(const std::string& path);
// Writes the one ready byte on descriptor 3 and closes it.
void signalReady();
// Runs fn with a context that SIGTERM or SIGHUP cancels.
errors::Status runCancelledBySignals(const std::function<errors::Status(const context::Context&)>& fn);
errors::Status recordLeaderPID(const std::string& folder, pid_t pid);

}  // namespace vormel::tenant::pty
