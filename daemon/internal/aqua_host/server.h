// The host's own side: the per-account server in the graphical login
// session that takes one spawn request per connection from peers of its own
// uid, starts the holder or harness host it asks for in a session of its
// own, waits for the ready byte and answers with the pid. It ends with its
// context or after a quiet period.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/aqua_host/aqua_host.h"

namespace vormel::aqua_host {

inline constexpr std::size_t kMaxRequest = 8192;
inline constexpr std::chrono::seconds kDefaultIdleGrace{20};
inline constexpr std::chrono::seconds kDefaultReadyTimeout{10};
inline constexpr std::chrono::seconds kRequestLimit{5};
inline constexpr std::chrono::seconds kReplyLimit{5};

struct Config {
  std::string Home;                              // absolute
  std::string Root;                              // the configured user root; empty: the default one
  std::string SocketPath;                        // under Root when set, else under Home
  std::string HolderBin;                         // the daemon program, absolute
  std::string Version;                           // in every reply
  std::int64_t UID = 0;                          // above 0
  std::chrono::nanoseconds IdleGrace{0};         // zero or less: 20 s
  std::chrono::nanoseconds ReadyTimeout{0};      // zero or less: 10 s
  std::function<void(const std::string&)> Logf;  // one line each; unset: silent
  // The peer's uid and whether it was reported; unset: the kernel's answer.
  std::function<std::optional<uid_t>(int fd)> peerUID;
  // The start of what a request asks for; unset: tenant::pty::StartHolderExec.
  std::function<errors::Result<pid_t>(std::string_view program, const std::vector<std::string>& args,
                                      std::chrono::nanoseconds ready)>
      start;
};

// Fills out from one request: exactly one JSON object with only the
// record's keys, then nothing but white space, at most kMaxRequest bytes,
// and a request that passes Validate. On any error out is left zero.
errors::Status DecodeSpawnRequest(std::string_view data, SpawnRequest& out);

// Validates the configuration, prepares the socket's folders, binds the
// socket (mode 0600) and serves until the context ends, the host has been
// idle for IdleGrace, or accepting fails.
errors::Status Serve(const context::Context& ctx, Config cfg);

}  // namespace vormel::aqua_host
