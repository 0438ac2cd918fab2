// Changes to a session's record and its removal: ending a session (the
// holder killed, the end recorded), marking a vanished holder's session
// interrupted, purging an ended session, and naming a session by the user or
// automatically.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/tenant/account/account.h"
#include "daemon/internal/tenant/session/listing.h"

namespace vormel::tenant::session {

// "session not found"
extern const errors::Error ErrSessionNotFound;
// A re-establish won the race with an end: its holder was left running.
extern const errors::Error ErrReestablishedWhileClosing;

inline constexpr std::uint8_t kEndClose = 1;  // "closed", a final user stop
inline constexpr std::uint8_t kEndExit = 2;   // "exited", may be started again

inline constexpr std::chrono::seconds kEndLimit{3};
inline constexpr int kEndTries = 4;
inline constexpr std::chrono::milliseconds kEndTryGap{250};
inline constexpr std::chrono::milliseconds kPeerPIDDial{1500};
inline constexpr std::chrono::milliseconds kRingFlushMax{500};

// Replaceable operating-system steps of ending: the dial of a unix socket
// under a context (a connected descriptor), the signal, and the peer pid of
// a connected unix socket.
extern std::function<errors::Result<int>(std::string_view path, const context::Context& ctx)> holderDial;
extern std::function<errors::Status(int pid, int sig)> signalProcess;
extern std::function<errors::Result<int>(int fd)> peerPID;

errors::Status RenameSession(std::string_view account, std::string_view sid, std::string_view name);
// Whether the name changed, reported even when saving it failed.
struct Renamed {
  bool changed = false;
  errors::Error err;
};
Renamed AutoRenameSession(std::string_view account, std::string_view sid, std::string_view name);
errors::Status EndShell(const context::Context& ctx, std::string_view account, std::string_view sid, std::uint8_t mode);
errors::Status MarkInterrupted(std::string_view account, std::string_view sid);
// The gone-holder rule on a folder whose record lock the caller holds.
Marked InterruptGoneHolder(std::string_view folder);
errors::Status PurgeSession(std::string_view account, std::string_view sid);

// The same on a resolved account (the entry check already made).
errors::Status renameSession(const account::ResolvedUser& user, std::string_view sid, std::string_view name);
Renamed autoRenameSession(const account::ResolvedUser& user, std::string_view sid, std::string_view name);
errors::Status endShell(const context::Context& ctx, const account::ResolvedUser& user, std::string_view sid,
                        std::uint8_t mode);
errors::Status markInterrupted(const account::ResolvedUser& user, std::string_view sid);
errors::Status purgeSession(const account::ResolvedUser& user, std::string_view sid);

// The steps of ending, on a folder's socket.
std::chrono::nanoseconds flushProbeBudget(const context::Context& ctx);
void flushHolderRing(const context::Context& ctx, std::string_view socket_path);
errors::Status endHolder(const context::Context& ctx, std::string_view socket_path, int pid);
errors::Result<int> holderPIDOnSocket(const context::Context& ctx, std::string_view socket_path);

}  // namespace vormel::tenant::session
