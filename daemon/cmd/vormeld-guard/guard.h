// What the guard adds to the root parent's serving: the identity records it
// leaves at start (its pid, its own digest, the self-move mark and the
// payload's build), and the SIGHUP handler that swaps the payload under the
// live children and ends the serve when the guard's own file has changed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/root_serve/hangup.h"
#include "daemon/internal/root_serve/run.h"

namespace vormeld_guard {

using namespace vormel;

// The absolute path of the running program with every link resolved: the
// start path, taken against the working directory the process started in.
errors::Result<std::string> ResolvedSelf();

// One per guard process. The serving run may start its SIGHUP watch before
// the identity hook has run (and the hook's payload probe takes a while),
// so started is kept under a lock; stop is set by the serving context's
// scope before either exists.
struct SelfMove {
  std::string self;
  std::optional<context::CancelFunc> stop;

  // The guard file's sha256 at start; empty: not measured.
  void SetStarted(std::string digest);
  std::string Started();

  // A serving context that SIGINT, SIGTERM or stop ends.
  std::unique_ptr<root_serve::StopScope> SignalContext();
  // Ends the serve when the guard's file no longer has the digest it had at
  // start, so the service manager starts the installed build.
  void ExitIfReplaced();

 private:
  std::mutex mu_;
  std::string started_;
};

// The records of a serve start; returns the guard's digest (empty when it
// could not be taken), also handed to move, when given, before the payload
// is probed. Failures are logged and the start goes on.
std::string PersistGuardIdentity(const std::string& dir, const std::string& self, const std::string& payload,
                                 SelfMove* move = nullptr);
// Writes `version` from the payload, or removes it when the payload's build
// cannot be learned: a stale version never survives.
void PersistPayloadVersion(const std::string& dir, const std::string& payload);
// The payload's build, asked only once it passed the root-secure check.
errors::Result<std::string> ProbedPayloadVersion(const std::string& payload);

// What the swap sees of the child registry.
class LiveReplacer {
 public:
  virtual ~LiveReplacer() = default;
  virtual errors::Status ReplaceLive(const context::Context& ctx) = 0;
};

// Anything named payload-swap in the configuration directory, or a failure
// to tell, counts as a swap in progress.
bool IsSwapMarked(const std::string& dir);
// No error when payload-swap/pid names a live process.
errors::Status RequireLiveSwapHolder(const std::string& dir);
// Puts <payload>.bak back and keeps the rejected bytes as <payload>.bad;
// false when the previous payload is not back in place.
[[nodiscard]] bool RestorePayload(const std::string& payload);
// The swap: the new payload must pass the root-secure check and answer its
// version before any child is replaced; a payload that fails either, or a
// new child that fails, is rolled back to <payload>.bak.
errors::Status SwapPayload(const context::Context& ctx, const std::string& dir, LiveReplacer& reg,
                           const std::string& payload);

// The guard's SIGHUP handler: a swap when marked, then the self-move check.
root_serve::Hangup HangupHandler(SelfMove* self, std::string payload);

}  // namespace vormeld_guard
