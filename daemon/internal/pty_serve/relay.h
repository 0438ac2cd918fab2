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
#include "daemon/internal/pty_serve/blob.h"
#include "daemon/internal/pty_serve/gate.h"

namespace vormel::pty_serve {

// What a parked attach fails with while the session has no live holder.
extern const errors::Error ErrParked;  // "pty_serve: away attach parked until the first wake"

// A fresh connection speaking the session socket's protocol, nothing
// written yet; offset -1 asks for an input-only connection.
using AttachFunc = std::function<errors::Result<std::shared_ptr<Conn>>(std::string_view sid, std::uint16_t cols,
                                                                       std::uint16_t rows, std::int64_t offset)>;

struct Config {
  std::chrono::nanoseconds idle_timeout{0};
  bool history_size = false;
  bool shell = false;
  std::function<void()> release;
  SignalPtr demoted;
  std::function<void()> on_input;
  std::function<void()> on_activity;
  std::shared_ptr<Gate> gate;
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
Option WithOnEnd(std::function<void(std::string_view wire, std::chrono::nanoseconds took)> f);
Option WithCloseReason(std::function<void(std::string_view reason, std::string_view closed_reason)> f);
Option WithRoleFrames(std::function<bool()> take);
Option WithBoundedReattach(std::function<bool()> holder_supports, bool reattach_info);
Option WithAttachRefusal(std::function<std::optional<std::string>(const errors::Error&)> refuse);
Option WithActivityFrames(std::function<void()> on_activity,
                          std::function<std::function<void()>(std::function<void(bool last)>)> last_active);
Option WithAway(AttachFunc parked, bool away);

// Runs the relay until the client or the holder ends it. Nothing is written
// to the client when the first holder cannot be opened for a reason that is
// no refusal: that error is returned. A client write failure is returned
// after the usual end; every other end is success.
errors::Status Serve(const context::Context& ctx, AttachFunc attach, std::string sid, std::uint16_t cols,
                     std::uint16_t rows, std::int64_t since, BlobWriter blob, Conn& client,
                     std::vector<Option> options = {});

}  // namespace vormel::pty_serve
