// What a serving process serves (the gateway register link, the local link
// or both) and which instance id the daemon has; both settled before
// anything is built, and both can end the start with an operator-facing
// error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/errors.h"

namespace vormel::root_serve {

extern const errors::Error ErrNoInstanceID;  // "vormeld: no instance-id found"
inline constexpr std::size_t kMaxInstanceID = 256;

struct Plan {
  bool Register = false;
  bool Local = false;
  std::string LocalPath;  // --socket; empty for the default path
};

// The start-time resolution of the register socket; err is kept for the
// register supervisor, which retries it.
struct RegisterStart {
  std::string socket;
  std::string source;
  errors::Error err;
};

struct ServeFlags {
  std::string socket;           // --socket
  std::string register_socket;  // --register-socket
  bool no_local = false;        // --no-local
};

// Finds the gateway's register socket: (path, source) or an error whose
// text already says what to do about it.
using RegisterResolver =
    std::function<errors::Result<std::pair<std::string, std::string>>(const context::Context& ctx)>;

// The system socket for root, local.sock in the data dir for anyone else.
std::string ResolveLocalSocketPath(std::string_view data_dir, unsigned euid);

errors::Result<std::pair<Plan, RegisterStart>> ResolveServeTransport(const context::Context& ctx,
                                                                     const ServeFlags& flags, std::string_view data_dir,
                                                                     unsigned euid, const std::string& config_dir,
                                                                     const RegisterResolver& resolve);

// 1 to 256 bytes of printable ASCII (space included).
errors::Status ValidateInstanceID(std::string_view value);
// The flag when given, else the trimmed instance-id file; never generated.
errors::Result<std::string> ResolveInstanceID(const std::string& config_dir, std::string_view flag);

}  // namespace vormel::root_serve
