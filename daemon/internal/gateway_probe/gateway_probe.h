// Finds the gateway's command-line program and asks it where its register
// socket lives ("quendrix gateway register info --json"), checking the
// gateway's version against a floor and its register protocol against the
// one the daemon speaks. As root, every candidate program must be
// root-secure before it is run: a root daemon must not execute a file an
// account could replace.
#pragma once

#include <sys/types.h>

#include <array>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"

namespace vormel::gateway_probe {

extern const errors::Error ErrGatewayUnusable;  // "gateway_probe: quendrix is missing, too old, or below ..."
extern const errors::Error ErrRegisterProtocolMismatch;

inline constexpr const char* kGatewayVersionFloor = "0.2.0";
inline constexpr int kRegisterProtocol = 1;
inline constexpr const char* kPathVariable = "VORMELD_QUENDRIX_PATH";

struct Locations {
  std::string production = "/usr/local/quendrix/bin/quendrix";
  std::string older_link = "/usr/local/bin/quendrix";
  std::string beta = "/usr/local/quendrix/beta/bin/quendrixb";
  std::string fallback_socket = "/usr/local/var/quendrix/gateway/sockets/register.sock";
};
// Replaceable for tests.
extern Locations defaults;

// Where the gateway's install script is fetched from (a setting).
extern std::string release_endpoint;

// The transport whose default locations are searched ("production",
// "auto" or "beta"); the caller sets it from the config file before a probe.
void SetTransport(std::string transport);
std::string Transport();

struct Candidate {
  std::string Name;
  std::string Why;
  bool operator==(const Candidate&) const = default;
};

// Nothing usable was found. As an error (ToError) it wraps
// ErrGatewayUnusable; IsNotFound tells such an error apart.
struct NotFoundError {
  std::vector<Candidate> Tried;
  std::string Text() const;
  errors::Error ToError() const;
};
bool IsNotFound(const errors::Error& err);
// The operator's instructions, eleven lines.
std::vector<std::string> Guidance();
// The non-empty guidance lines joined with single spaces.
std::string GuidanceLine();

struct Resolved {
  std::string socket;
  std::string source;  // "register-info" or "system-fallback"
  bool reachable = false;
};

// Locates the program, runs it (5 s limit for the whole probe) and reads
// its answer.
errors::Result<Resolved> Resolve(const context::Context& ctx);
// The locator alone: the program's path, or the search's failure.
errors::Result<std::string> ResolvedExec();

// Replaceable steps.
extern std::function<std::optional<std::string>(const std::string& name)> getenv;
extern std::function<uid_t()> geteuid;
extern std::function<errors::Status(std::string_view what, std::string_view path)> requireRootSecure;
// Runs path with args and returns its standard output; killed when ctx ends.
extern std::function<errors::Result<std::string>(const context::Context& ctx, const std::string& path,
                                                 const std::vector<std::string>& args)>
    runOutput;

// Version comparison as the floor check does it (exposed for tests).
std::optional<std::array<long, 3>> ParseSemver(std::string_view v);

}  // namespace vormel::gateway_probe
