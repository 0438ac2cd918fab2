// The streams that watch or attach to one session: the PTY relay streams
// (writer, read-only viewer, pane follower and client-bound relays) and the
// control-stream loops of session.follow, session.sync and session.screen.
// All of them drive the account's broker directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/control.h"
#include "core/protocol/init_line.h"
#include "core/protocol/pty_frame.h"
#include "core/protocol/session_records.h"
#include "daemon/internal/audit/audit.h"
#include "daemon/internal/broker/broker.h"
#include "daemon/internal/pty_serve/relay.h"
#include "daemon/internal/serve/stream.h"

namespace vormel::serve {

extern const errors::Error ErrBecomesFollow;  // "serve: stream becomes follow"
extern const errors::Error ErrBecomesScreen;  // "serve: stream becomes screen"
extern const errors::Error ErrBecomesSync;    // "serve: stream becomes sync"

// The loop of a stream verb's hand-over sentinel, run to the stream's end;
// none when the error is no sentinel of these loops.
std::optional<errors::Status> ServeStreamVerb(const errors::Error& handover, const context::Context& ctx,
                                              broker::Broker* b, Stream& stream, const broker::AttachIdentity& who,
                                              const protocol::ControlFrame& f);

// ---- session.follow ----
errors::Status FollowLoop(const context::Context& ctx, broker::Broker& b, Stream& stream,
                          const broker::AttachIdentity& who, const protocol::ControlFrame& f);
// How often a following stream polls the session's output (read when a
// stream starts following); 250 ms unless set.
void SetFollowPollInterval(std::chrono::nanoseconds d);
std::chrono::nanoseconds FollowPollInterval();
inline constexpr std::size_t kFollowTextPiece = 1 << 20;
// Pieces of at most `limit` bytes, never cutting a UTF-8 character.
std::vector<std::string_view> SplitText(std::string_view text, std::size_t limit = kFollowTextPiece);

// ---- session.sync and session.screen ----
errors::Status SyncLoop(const context::Context& ctx, broker::Broker& b, Stream& stream,
                        const broker::AttachIdentity& who, const protocol::ControlFrame& f);
errors::Status ScreenLoop(const context::Context& ctx, broker::Broker& b, Stream& stream,
                          const broker::AttachIdentity& who, const protocol::ControlFrame& f);
// One chunk of a holder's sync stream (a frame of at most 16 MiB).
errors::Result<protocol::SessionSyncChunk> ReadSyncChunk(protocol::Reader& r);

// ---- Client version gates ----
// "dev" is new enough for everything; otherwise major.minor.patch after an
// optional "v" (anything after the third number ignored); an unreadable
// version is never new enough.
bool ClientAtLeast(std::string_view version, std::string_view minimum);
// 90 s for clients at v0.1.66 or newer, none (zero) for older ones.
std::chrono::nanoseconds AttachIdleFor(std::string_view version);
// The process's host sampler; none clears it.
void SetHostSampler(pty_serve::HostSampler sampler);
// The sampler when one is set and the client is at v0.1.112 or newer.
pty_serve::HostSampler HostSampleFor(std::string_view version);
inline constexpr auto kHostStatsEvery = std::chrono::seconds(20);

// ---- PTY streams ----
// Serves a pty stream: a client-bound, writer, read-only or pane-follower
// relay, as the init line and the caller's role say.
errors::Status ServePTY(const context::Context& ctx, broker::Broker& b, Stream& stream, pty_serve::BlobWriter blob,
                        audit::Recorder& rec, const broker::AttachIdentity& who, const protocol::InitLine& init);

// A five-screen answer for a wake, or when the holder cannot give one, the
// screen seed of its sync stream dressed as one.
using SyncOpener = std::function<errors::Result<std::unique_ptr<broker::Stream>>()>;
using FiveOpener = std::function<errors::Result<std::unique_ptr<broker::Stream>>()>;
errors::Result<std::shared_ptr<pty_serve::Conn>> FiveOrScreen(const FiveOpener& five, const SyncOpener& sync);

}  // namespace vormel::serve
