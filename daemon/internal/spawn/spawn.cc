/*
 * Defines the spawn error sentinels and the small helpers of the backend contract. These helpers
 * attach and read a request's working directory, check that directory's shape, turn a finished
 * context into an error, and own a socket descriptor. The process lookups give nothing when the
 * backend lacks the capability. Each sentinel is one global value that callers match through the
 * wrap chain.
 */
#include "daemon/internal/spawn/spawn.h"

#include <unistd.h>

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/history_search/search.h"
#include "daemon/internal/paths/filepath.h"

namespace vormel::spawn {

const errors::Error ErrNoHolder = errors::New("spawn: no holder is listening on the session socket");
const errors::Error ErrNoAquaHost = errors::New(
    "no aqua host: this user is not logged into the desktop, or has not logged in again since vormeld was installed");
const errors::Error ErrAquaUnsupported = errors::New("aqua sessions are not supported by this daemon");
const errors::Error ErrHarnessNotFound = errors::New("harness not found");
const errors::Error ErrHarnessNotLive = errors::New("harness not live");
const errors::Error ErrHarnessNotACP = errors::New("harness not acp");
const errors::Error ErrSessionStopped =
    errors::New("session stopped: a user stop is final; it is never re-established or restarted");
const errors::Error ErrNoTurn = errors::New("spawn: the harness takes no turn now");
const errors::Error ErrNoSuchPermission = errors::New("spawn: no such permission request");
const errors::Error ErrOptionNotOffered = errors::New("spawn: option not offered");
const errors::Error ErrPermissionAnswered = errors::New("spawn: permission request already answered");
const errors::Error ErrPermissionClosed = errors::New("spawn: permission request closed");
// The searcher's own value, so that a cancellation compares equal whichever
// side reports it.
const errors::Error& ErrSearchCancelled = history_search::ErrCancelled;

// Copies the parent and sets only the directory; a directory already attached to the parent is
// replaced in the copy.
RequestContext ContextWithCwd(const RequestContext& parent, std::string dir) {
  RequestContext out = parent;
  out.cwd_ = std::move(dir);
  return out;
}

// Empty optional when ContextWithCwd never attached a directory.
std::optional<std::string> CwdFromContext(const RequestContext& ctx) { return ctx.cwd_; }

errors::Status ValidateCwdShape(std::string_view cwd) {
  if (cwd.empty()) return errors::Ok();
  // An empty text passed above as "none asked for"; anything else must start with a slash.
  if (cwd[0] != '/') return errors::Fail(gofmt::Errorf("cwd %q: not an absolute path", cwd));
  std::string clean = paths::Clean(cwd);
  // Any path that paths::Clean would rewrite is refused, and the message quotes the cleaned form.
  if (clean != cwd) return errors::Fail(gofmt::Errorf("cwd %q: not a clean path (want %q)", cwd, clean));
  return errors::Ok();
}

// A running context has no error, so this is Ok. A done one is wrapped as "spawn: <op>: " plus the
// context's error.
errors::Status CheckContext(const context::Context& ctx, std::string_view op) {
  if (errors::Error err = ctx.Err()) return errors::Fail(errors::Wrap(fmt::format("spawn: {}", op), err));
  return errors::Ok();
}

// The self-move check keeps a descriptor from being closed by its own move. The old descriptor is
// closed before the other's is taken, and the source is left at -1, so its destructor closes
// nothing.
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// Only a non-negative descriptor is closed, and the field is reset to -1, so a second Close or the
// destructor after Close does nothing.
void Conn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<tenant_types::Terminal> LookupTerminal(HolderBackend* backend, std::string_view account, int pid) {
  // A backend without TerminalBackend yields nothing rather than an error.
  if (auto* t = As<TerminalBackend>(backend)) return t->TerminalOf(account, pid);
  return std::nullopt;
}

std::optional<tenant_types::Terminal> LookupACPHarness(HolderBackend* backend, std::string_view account, int pid) {
  // The same fallback for a backend without ACPAncestryBackend.
  if (auto* a = As<ACPAncestryBackend>(backend)) return a->ACPHarnessOf(account, pid);
  return std::nullopt;
}

}  // namespace vormel::spawn
