// The holder engine: keeps one terminal session alive. It owns the PTY
// master handed to it, feeds every output chunk in one order into the
// output ring, the screen model and the mode tracker and forwards it to the
// one attached client, serves the session socket (an 8-byte lead picks an
// attach or a side mode), answers terminal queries while no terminal can,
// marks the session exited when the shell ends, and tears down in bounded
// time. It never starts the shell and never creates the ring, the listener
// or the PTY.
#pragma once

#include <optional>
#include <string>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/holder/pty.h"
#include "daemon/internal/on_disk_ring/ring.h"

namespace vormel::holder {

// "holder: stopped for a handoff; the terminal and listener are still open"
extern const errors::Error ErrHandoff;
// "holder: a handoff needs a terminal and a listener that take deadlines"
extern const errors::Error ErrHandoffNeedsDeadlines;
// "holder: the terminal has no raw descriptor"
extern const errors::Error ErrNoRawDescriptor;

struct RunWithOptions {
  // Done: stop serving and keep the terminal and listener open for the
  // caller (a newer harness host takes them over). None in a holder process.
  std::optional<context::Context> handoff;
  std::string resume_token;
  int first_pid = 0;
  bool keep_at_exit = false;
};

// Runs the engine until the shell's output ends, ctx ends or a hand-off.
// None when it ended normally; ErrHandoff after a hand-off. With a
// hand-off signal, a terminal or listener without a descriptor (the
// deadlines that park the engine wake polls on them, and a new host takes
// them over) gives ErrHandoffNeedsDeadlines at once, before anything runs.
errors::Status RunWith(const context::Context& ctx, PTY& pty, on_disk_ring::Ring& ring, const std::string& meta_path,
                       Listener& ln, const RunWithOptions& opts);

// The terminal's master descriptor (the foreground sampler and a hand-off
// need it); ErrNoRawDescriptor when the terminal has none.
errors::Result<int> RawDescriptor(const PTY& pty);

// The data directory in which notifications look up the account's own box
// name, for the rest of the process; an absolute, clean path, else none.
void UseDataDir(const std::string& dir);

// Session-socket leads of the side modes; any other value is an attach
// with that replay offset.
inline constexpr std::int64_t kLeadInputOnly = -1;
inline constexpr std::int64_t kLeadScreen = -2;
inline constexpr std::int64_t kLeadSync = -3;
inline constexpr std::int64_t kLeadFiveScreens = -4;
inline constexpr std::int64_t kLeadGuardedInput = -5;

// The outbound queue of an attached client; a client further behind is shed.
inline constexpr std::size_t kClientQueue = 256;
// How long a device-attribute query is answered after start.
inline constexpr std::chrono::seconds kDAWindow{15};

}  // namespace vormel::holder
