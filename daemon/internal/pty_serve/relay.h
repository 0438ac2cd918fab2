// The PTY relay: joins one client stream of kind pty to a session's holder.
// It opens holder connections through the caller's attach function, writes
// the holder lead, copies typed PTY frames both ways (filtering, answering
// and originating some), keeps the client's resume offset across holder
// connections, holds output back while the client is away (telling it of
// notifications instead) and reattaches at a wake's offset, and reports how
// the stream ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/protocol/pty_frame.h"
#include "daemon/internal/pty_serve/blob.h"
#include "daemon/internal/pty_serve/gate.h"

namespace vormel::pty_serve {

// What a parked attach fails with while the session has no live holder.
extern const errors::Error ErrParked;  // "pty_serve: away attach parked until the first wake"

// A fresh connection speaking the session socket's protocol, nothing
// written yet; offset -1 asks for an input-only connection.
using AttachFunc = std::function<errors::Result<std::shared_ptr<Conn>>(std::string_view sid, std::uint16_t cols,
                                                                       std::uint16_t rows, std::int64_t offset)>;

// A read-only feed of the session's output: each item's offset is the
// session's output offset just after its payload.
class Feed {
 public:
  struct Item {
    std::string payload;
    std::int64_t offset = 0;
  };
  virtual ~Feed() = default;
  // Blocks for the next item; fails once the feed ended or was closed.
  virtual errors::Result<Item> Next() = 0;
  // Ends the feed; a blocked Next returns.
  virtual void Close() = 0;
};
using FeedFunc = std::function<errors::Result<std::unique_ptr<Feed>>(const context::Context& ctx)>;
// A connection that delivers a five-screen answer (reattach information,
// then replay frames) for a wake while the relay follows a feed.
// A machine reading for the host statistics frames; none when there is no
// reading yet.
using HostSampler = std::function<std::optional<protocol::HostStats>()>;
// Waits until the client's mode may have changed (true) or ctx ended.
using ModeChangeWait = std::function<bool(const context::Context& ctx)>;

using FiveScreensFunc = std::function<errors::Result<std::shared_ptr<Conn>>(std::string_view sid, std::int64_t offset,
                                                                            std::uint16_t cols, std::uint16_t rows)>;

struct Config {
  std::chrono::nanoseconds idle_timeout{0};
  bool history_size = false;
  bool shell = false;
  std::function<void()> release;
  SignalPtr demoted;
  std::function<void()> on_input;
  std::function<void()> on_activity;
  std::shared_ptr<Gate> gate;
  FeedFunc feed;
  bool start_on_feed = false;
  bool holder_fallback = false;
  std::function<void()> on_feed_start;
  FiveScreensFunc feed_wake;
  std::function<void(std::string_view wire, std::chrono::nanoseconds took)> on_end;
  std::function<void(std::string_view reason, std::string_view closed_reason)> on_close;
  std::function<bool()> on_take;
  bool role_frames = false;
  std::function<bool()> bounded_holder;
  bool reattach_info = false;
  std::function<std::optional<std::string>(const errors::Error&)> refuse;
  bool has_away = false;
  AttachFunc parked;
  bool start_away = false;
  std::function<void()> on_activity_frame;
  std::function<std::function<void()>(std::function<void(bool last)>)> last_active;
  HostSampler host_stats;
  std::chrono::nanoseconds host_every{0};
  std::function<protocol::ModeFrame()> mode_frame;
  // Takes the current change signal, to be waited on after the frame it
  // precedes was sent.
  std::function<ModeChangeWait()> mode_changes;
};
using Option = std::function<void(Config&)>;

Option WithIdleTimeout(std::chrono::nanoseconds d);
Option WithHistorySize(bool on);
Option WithShell(bool on);
Option WithRelease(std::function<void()> release);
Option WithDemote(SignalPtr demoted);
Option WithOnInput(std::function<void()> f);
Option WithOnActivity(std::function<void()> f);
Option WithInputGate(std::shared_ptr<Gate> gate);
Option WithReadOnlyFeed(FeedFunc feed);
// Start on the feed instead of a holder; fallback lets one quiet holder
// stand in when the first feed cannot be opened.
Option WithStartOnFeed(bool fallback);
Option WithOnFeedStart(std::function<void()> f);
Option WithFeedWake(FiveScreensFunc wake);
Option WithOnEnd(std::function<void(std::string_view wire, std::chrono::nanoseconds took)> f);
Option WithCloseReason(std::function<void(std::string_view reason, std::string_view closed_reason)> f);
Option WithRoleFrames(std::function<bool()> take);
Option WithBoundedReattach(std::function<bool()> holder_supports, bool reattach_info);
Option WithAttachRefusal(std::function<std::optional<std::string>(const errors::Error&)> refuse);
Option WithActivityFrames(std::function<void()> on_activity,
                          std::function<std::function<void()>(std::function<void(bool last)>)> last_active);
Option WithAway(AttachFunc parked, bool away);
// Host statistics frames: one at once, then one every `every`; ignored
// without a sampler or a positive interval.
Option WithHostStats(HostSampler sampler, std::chrono::nanoseconds every);
// Mode frames: the current frame, sent again whenever it changed after a
// change signal.
Option WithModeFrames(std::function<protocol::ModeFrame()> frame, std::function<ModeChangeWait()> changes);

// Runs the relay until the client or the holder ends it. Nothing is written
// to the client when the first holder cannot be opened for a reason that is
// no refusal: that error is returned. A client write failure is returned
// after the usual end; every other end is success.
errors::Status Serve(const context::Context& ctx, AttachFunc attach, std::string sid, std::uint16_t cols,
                     std::uint16_t rows, std::int64_t since, BlobWriter blob, Conn& client,
                     std::vector<Option> options = {});

}  // namespace vormel::pty_serve
