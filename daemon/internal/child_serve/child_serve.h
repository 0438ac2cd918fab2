// The per-account child process: the hidden `child` mode of vormeld that the
// root parent starts as one account and hands that account's connections
// to, and the `harness-sweep` mode that restarts the account's interrupted
// harnesses once the root parent is up. Both refuse to run anywhere but in
// their own account's tree.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "daemon/internal/childproc/handoff.h"
#include "daemon/internal/childproc/host_feed.h"
#include "daemon/internal/daemon/handle.h"
#include "daemon/internal/serve/stream.h"
#include "daemon/internal/spawn/spawn.h"

namespace vormel::child_serve {

// How long a child with nothing to serve stays (process-wide setting).
extern std::chrono::nanoseconds childIdleGrace;  // 20 s
// How long the sweep mode may run.
extern std::chrono::nanoseconds sweepModeBound;  // 60 s

// Matched by a usage error: the mode exits with status 64 and prints its
// help text after the message.
extern const errors::Error ErrUsage;
inline constexpr std::string_view kHarnessSweepHelp = "usage: vormeld harness-sweep --since <unix seconds>\n";
extern const errors::Error ErrNoHarnessSweep;  // "vormeld: the tenant backend cannot restart harnesses"

// What keeps the child alive (connections and holds) and its idle timer.
// Expiry shuts the control socket down, which ends the receive loop.
class SessionTally {
 public:
  SessionTally(int ctl, std::chrono::nanoseconds grace);
  ~SessionTally();
  SessionTally(const SessionTally&) = delete;
  SessionTally& operator=(const SessionTally&) = delete;

  void Add();
  void Done();
  void Arm();
  void Stop();
  void Expire();
  bool IdleExit() const;
  // Add, and a release that runs Done once however often it is called.
  std::function<void()> Hold();
  // Shuts the control socket down (once; also from the signal watch).
  void CloseCtl();
  bool CtlClosed() const;
  std::chrono::nanoseconds Grace() const { return grace_; }

 private:
  void StartTimerLocked();
  void TimerLoop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
  int ctl_;
  std::chrono::nanoseconds grace_;
  std::optional<std::chrono::steady_clock::time_point> timer_;
  bool expired_ = false;
  bool stopped_ = false;
  bool ctl_closed_ = false;
  bool quit_ = false;
  std::thread timer_thread_;
};

// A handed-over connection: the root's replay bytes first, then the
// socket; the caller's facts from the hand-off record.
class ReplayConn final : public serve::Stream, public daemon::PeerKnown, public daemon::Relayed {
 public:
  explicit ReplayConn(childproc::Received r);
  errors::Result<std::size_t> Read(std::span<char> buf) override { return s_.Read(buf); }
  errors::Status Write(std::string_view data) override { return s_.Write(data); }
  void Close() override { s_.Close(); }
  void SetDeadline(std::optional<context::Clock::time_point> t) override { s_.SetDeadline(t); }
  std::optional<std::uint32_t> PeerUID() const override;
  std::optional<std::uint32_t> PeerPID() const override;
  std::string ClientIP() const override { return h_.ClientIP; }

 private:
  childproc::Handoff h_;
  serve::SocketStream s_;
};

using ConnHandler = std::function<errors::Status(const context::Context& ctx, serve::Stream& conn)>;

// The receive loop: one task per handed connection, until the parent
// closes the control socket, the tally's idle timer or a signal shuts it, or
// a hand-off is refused (the only error).
errors::Status ServeChildSessionsWith(const context::Context& ctx, int ctl, SessionTally& tally,
                                      const ConnHandler& handle);

// The descriptor is a socket whose peer is root and this process's parent.
errors::Status RequireParentIsRootDaemon(int fd);
// HOME is the home of the account of the effective uid.
errors::Status RequireHomeMatchesOurAccount(std::string_view mode);

// Takes the host feed on fd (now this call's) and offers its latest
// reading, as the account may see it, to this process's PTY relays for
// their host-stats frames; none when fd is no feed. Clear the offer with
// serve::SetHostSampler(nullptr) before the group stops.
std::shared_ptr<childproc::HostSampleHolder> OfferHostFeed(context::Group& group, int fd);

// The account's tenant backend (one object in every role).
std::unique_ptr<spawn::HolderBackend> NewTenantBackend();

// Replaceable steps of the mode (tests).
extern std::function<errors::Status()> dropPrivileges;
extern std::function<errors::Status(int ctl)> runChildDaemon;

// `vormeld child`: the mode's whole life; descriptor 3 is the control socket.
errors::Status RunChild(const std::vector<std::string>& args);
errors::Status RunChildAuthorized(const std::vector<std::string>& args);
errors::Status RunChildDaemon(int ctl);

// `vormeld harness-sweep --since <unix seconds>`.
errors::Status RunHarnessSweep(const std::vector<std::string>& args);
// Restarts the running account's harnesses interrupted since `since`.
errors::Status SweepOwnHarnesses(const context::Context& ctx, spawn::HolderBackend* backend, std::int64_t since);

}  // namespace vormel::child_serve
