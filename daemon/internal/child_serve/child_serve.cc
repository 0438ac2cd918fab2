/*
 * Runs vormeld as a per-account child of the root daemon. It checks that its control socket's peer
 * is that daemon, drops privileges, and confirms HOME belongs to the running account. It then
 * builds the tenant backend, manager and front end, reports ready over the control socket, and
 * serves each handed-over connection on its own task until the socket ends. SessionTally counts
 * live connections and quota holds. Once the count stays at zero for the grace period, it shuts
 * the control socket down, which ends the receive loop and lets the child exit. A separate
 * harness-sweep mode parses --since and runs the backend's sweep for the running account under a
 * time bound.
 */
#include "daemon/internal/child_serve/child_serve.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "core/buildinfo/buildinfo.h"
#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "daemon/internal/childproc/host_feed.h"
#include "daemon/internal/ext_host/ext_host.h"
#include "daemon/internal/ext_wiring/ext_wiring.h"
#include "daemon/internal/paths/filepath.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/root_serve/options.h"
#include "daemon/internal/root_serve/run.h"
#include "daemon/internal/serve/streams.h"
#include "daemon/internal/tenant/backend.h"
#include "daemon/internal/tenant/privilege/privilege.h"

namespace vormel::child_serve {

// The idle time with no connection or hold before the child shuts its control socket. The
// harness-sweep mode gives up after sweepModeBound.
std::chrono::nanoseconds childIdleGrace = std::chrono::seconds(20);
std::chrono::nanoseconds sweepModeBound = std::chrono::seconds(60);

const errors::Error ErrUsage = errors::New("usage error");
const errors::Error ErrNoHarnessSweep = errors::New("vormeld: the tenant backend cannot restart harnesses");

namespace {

// The parent hands over the control socket on fd 3 and the host-metrics feed on fd 4.
constexpr int kCtlFd = 3;
constexpr int kFeedFd = 4;
constexpr std::string_view kMode = "child";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

// ---- The tally ----

SessionTally::SessionTally(int ctl, std::chrono::nanoseconds grace) : ctl_(ctl), grace_(grace) {
  // The timer thread runs for the tally's whole life. The destructor sets quit_ and joins it.
  timer_thread_ = std::thread([this] { TimerLoop(); });
}

SessionTally::~SessionTally() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  timer_thread_.join();
}

// The caller must hold mu_. The notify wakes TimerLoop so it waits for the new deadline instead of
// the old one.
void SessionTally::StartTimerLocked() {
  timer_ = std::chrono::steady_clock::now() + grace_;
  cv_.notify_all();
}

void SessionTally::TimerLoop() {
  std::unique_lock lock(mu_);
  while (!quit_) {
    if (!timer_) {
      cv_.wait(lock);
      continue;
    }
    auto at = *timer_;
    // Expiry happens only if the deadline waited for is still the armed one. An Add, Stop or
    // re-arm in the meantime changes or clears timer_, so a stale wait does nothing. The lock is
    // dropped because Expire takes mu_ itself.
    if (cv_.wait_until(lock, at) == std::cv_status::timeout && timer_ && *timer_ == at) {
      lock.unlock();
      Expire();
      lock.lock();
    }
  }
}

void SessionTally::Add() {
  std::lock_guard lock(mu_);
  ++n_;
  // Any new connection or hold cancels a pending idle exit.
  timer_.reset();
}

void SessionTally::Done() {
  std::lock_guard lock(mu_);
  --n_;
  // The grace period restarts only when the last holder leaves, and never after Stop.
  if (n_ == 0 && !stopped_ && !timer_) StartTimerLocked();
}

void SessionTally::Arm() {
  std::lock_guard lock(mu_);
  // Arming at start means a child that never receives a connection still exits after the grace
  // period.
  if (!stopped_ && !timer_) StartTimerLocked();
}

void SessionTally::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  timer_.reset();
}

void SessionTally::Expire() {
  std::lock_guard lock(mu_);
  timer_.reset();
  // The state is checked again under the lock because an Add may have slipped in after the timer
  // fired.
  if (stopped_ || n_ > 0) return;
  expired_ = true;
  if (!ctl_closed_) {
    ctl_closed_ = true;
    ::shutdown(ctl_, SHUT_RDWR);
  }
}

bool SessionTally::IdleExit() const {
  std::lock_guard lock(mu_);
  return expired_;
}

std::function<void()> SessionTally::Hold() {
  Add();
  auto once = std::make_shared<std::once_flag>();
  // call_once makes the release idempotent, so calling it twice still decrements the count once.
  return [this, once] { std::call_once(*once, [this] { Done(); }); };
}

void SessionTally::CloseCtl() {
  std::lock_guard lock(mu_);
  if (ctl_closed_) return;
  ctl_closed_ = true;
  // Wakes the receive loop; the descriptor itself is closed by its owner.
  ::shutdown(ctl_, SHUT_RDWR);
}

bool SessionTally::CtlClosed() const {
  std::lock_guard lock(mu_);
  return ctl_closed_;
}

// ---- Handed-over connections ----

ReplayConn::ReplayConn(childproc::Received r) : h_(std::move(r.handoff)), s_(std::move(r.conn), h_.Replay) {}

// Empty when the handoff carried no uid. PeerPID follows the same rule.
std::optional<std::uint32_t> ReplayConn::PeerUID() const {
  if (!h_.HasPeerUID) return std::nullopt;
  return h_.PeerUID;
}

std::optional<std::uint32_t> ReplayConn::PeerPID() const {
  if (!h_.HasPeerPID) return std::nullopt;
  return h_.PeerPID;
}

// ---- The receive loop ----

errors::Status ServeChildSessionsWith(const context::Context& ctx, int ctl, SessionTally& tally,
                                      const ConnHandler& handle) {
  // The signal ends the loop at once; live connections see it through ctx.
  auto watcher = context::Thread::Start(ctx, [&ctx, &tally](const context::Context& c) {
    c.Wait();
    // The control socket is closed only when the outer context has ended, not when the watcher is
    // simply stopped at the end.
    if (ctx.Done()) tally.CloseCtl();
  });
  tally.Arm();
  context::Group conns(ctx);
  errors::Error end;
  for (;;) {
    // RecvConn fails on EOF, on a shutdown from the tally, or on a real error. Every case ends the
    // loop.
    auto got = childproc::RecvConn(ctl);
    if (!got) {
      end = got.error();
      break;
    }
    // The count is raised before the task starts, so the grace timer cannot fire in between. If Go
    // fails, the count is lowered here instead.
    tally.Add();
    auto conn = std::make_shared<ReplayConn>(std::move(*got));
    auto st = conns.Go([conn, &tally, &handle](const context::Context& c) {
      // Rate-limited: a peer of any uid can make this repeat once a connection.
      if (auto r = handle(c, *conn); !r) {
        log::Repeated().Warn("vormeld: child session ended with an error", "vormeld: child session ended with an error",
                             {{"err", r.error()}});
      }
      tally.Done();
    });
    if (!st) {
      log::Warn("vormeld: child session ended with an error", {{"err", st.error()}});
      tally.Done();
    }
  }
  errors::Status result;
  // An error is reported only for an end that was not EOF, not cancellation and not the tally's
  // own shutdown.
  if (!errors::Is(end, errors::ErrEOF) && !ctx.Done() && !tally.CtlClosed()) {
    result = errors::Fail(gofmt::Errorf("vormeld: %s: control channel: %w", kMode, end));
  }
  // Stop comes first so the timer cannot fire during the drain. Then the loop waits for every live
  // session to finish.
  tally.Stop();
  tally.CloseCtl();
  conns.Wait();
  if (watcher) {
    watcher->Stop();
    watcher->Join();
  }
  if (tally.IdleExit()) {
    log::Info("vormeld: child holds no session, exiting", {{"uid", osys::Geteuid()}, {"after", tally.Grace()}});
  }
  return result;
}

// ---- Checks ----

errors::Status RequireParentIsRootDaemon(int fd) {
  // The socket's peer must pass RequirePeerIdentity for uid 0 and this process's parent pid.
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    return errors::Fail(gofmt::Errorf("vormeld: refusing to run as %s: fd %d: %w (must be spawned by the root daemon)",
                                      kMode, fd, errors::LastErrno()));
  }
  if (!S_ISSOCK(st.st_mode)) {
    return errors::Fail(gofmt::Errorf(
        "vormeld: refusing to run as %s: fd %d is not a socket (must be spawned by the root daemon)", kMode, fd));
  }
  if (auto r = tenant::privilege::RequirePeerIdentity(fd, 0, ::getppid()); !r) {
    return errors::Fail(gofmt::Errorf("vormeld: refusing to run as %s: fd %d: %w (must be spawned by the root daemon)",
                                      kMode, fd, r.error()));
  }
  return errors::Ok();
}

errors::Status RequireHomeMatchesOurAccount(std::string_view mode) {
  const std::uint32_t euid = osys::Geteuid();
  auto user = osys::LookupUserId(euid);
  if (!user) {
    return errors::Fail(
        gofmt::Errorf("vormeld: %s: cannot resolve the account for euid %d: %w", mode, euid, user.error()));
  }
  if (user->home.empty()) {
    return errors::Fail(
        gofmt::Errorf("vormeld: %s: account %q (uid %d) has no home directory; it has no tenant tree to serve", mode,
                      user->name, euid));
  }
  const std::string home = Env("HOME");
  if (home.empty()) {
    return errors::Fail(
        gofmt::Errorf("vormeld: %s: HOME is unset; every tenant path this child resolves would be wrong", mode));
  }
  // Both paths are cleaned first, so a trailing slash or doubled separator alone does not fail the
  // check.
  if (paths::Clean(home) != paths::Clean(user->home)) {
    return errors::Fail(gofmt::Errorf(
        "vormeld: %s: HOME is %q but euid %d (%s) has home %q — this child inherited the parent's environment, and "
        "every tenant path it resolves would land in the wrong account's tree",
        mode, home, euid, user->name, user->home));
  }
  return errors::Ok();
}

// Returns null when no sampler could be installed on the feed fd. The serve sampler reports
// nothing for a sample that failed.
std::shared_ptr<childproc::HostSampleHolder> OfferHostFeed(context::Group& group, int fd) {
  auto samples = childproc::InstallHostSampler(group, fd);
  if (!samples) return nullptr;
  serve::SetHostSampler([samples]() -> std::optional<protocol::HostStats> {
    auto [stats, ok] = samples->Sample();
    if (!ok) return std::nullopt;
    return stats;
  });
  return samples;
}

std::unique_ptr<spawn::HolderBackend> NewTenantBackend() {
  std::optional<tenant::aquaRoute> aqua;
  // Only a platform with a graphical login session to start holders in has
  // the route there.
  if (paths::OSWord() == "darwin") {
    // Builds the aqua route only on darwin. Other platforms pass an empty optional to the backend.
    aqua = tenant::aquaRoute{
        .launchctl = "/bin/launchctl",
        .label = [] { return paths::AquaLaunchdLabel(); },
        .socket = [](std::string_view name, std::string_view home) { return paths::AquaSocket(name, home); }};
  }
  auto b = std::make_unique<tenant::Backend>(std::move(aqua));
  b->SetVersion(buildinfo::Version());
  return b;
}

// ---- The mode ----

std::function<errors::Status()> dropPrivileges = [] { return tenant::privilege::DropChildPrivileges(); };
// A replaceable entry point, like dropPrivileges, so RunChildAuthorized can be driven without the
// real daemon.
std::function<errors::Status(int)> runChildDaemon = [](int ctl) { return RunChildDaemon(ctl); };

errors::Status RunChild(const std::vector<std::string>& args) {
  // The parent check runs before RunChildAuthorized, so the privilege drop happens only once the
  // parent is verified.
  if (auto st = RequireParentIsRootDaemon(kCtlFd); !st) return st;
  return RunChildAuthorized(args);
}

errors::Status RunChildAuthorized(const std::vector<std::string>& args) {
  if (!args.empty()) return errors::Fail(gofmt::Errorf("vormeld: %s takes no arguments", kMode));
  if (auto st = dropPrivileges(); !st) {
    return errors::Fail(gofmt::Errorf("vormeld: child privilege drop failed: %w", st.error()));
  }
  return runChildDaemon(kCtlFd);
}

// The order matters. The instance id and HOME are checked before any path is resolved. The control
// fd must be an AF_UNIX socket before the tally arms on it. Readiness is signalled only once
// manager, front end and feed exist. Every return after the feed starts goes through wind_down.
errors::Status RunChildDaemon(int ctl_fd) {
  auto sig = root_serve::SignalContext();
  const std::string instance = Env("VORMEL_CHILD_INSTANCE_ID");
  if (instance.empty()) {
    return errors::Fail(gofmt::Errorf("vormeld: %s: the parent set no %s", kMode, "VORMEL_CHILD_INSTANCE_ID"));
  }
  if (auto st = RequireHomeMatchesOurAccount(kMode); !st) return st;
  auto roots = paths::Resolve("", "");
  if (!roots) return errors::Fail(gofmt::Errorf("vormeld: %s: resolve data root: %w", kMode, roots.error()));
  auto backend = NewTenantBackend();
  auto* tb = dynamic_cast<tenant::Backend*>(backend.get());
  struct stat st{};
  if (::fstat(ctl_fd, &st) != 0) return errors::Fail(gofmt::Errorf("vormeld: %s: fd %d is not open", kMode, ctl_fd));
  struct sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (!S_ISSOCK(st.st_mode) || ::getsockname(ctl_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.ss_family != AF_UNIX) {
    // The message distinguishes a socket of another family from a descriptor that is not a socket
    // at all.
    const std::string kind = S_ISSOCK(st.st_mode) ? "a socket of another family" : "not a socket";
    return errors::Fail(gofmt::Errorf("vormeld: %s: fd %d is %s, want a unix socket", kMode, ctl_fd, kind));
  }
  // Closed when the mode returns, after everything that reads it.
  fdpass::File ctl(ctl_fd, "vormeld-child-ctl");
  SessionTally tally(ctl.fd(), childIdleGrace);
  // Outlives the manager, which only borrows it.
  ext_host::Host ext(ext_wiring::ExtHostConfig(roots->DataDir));
  std::vector<daemon::ManagerOption> opts = ext_wiring::ChildManagerOptions(&ext);
  // Each quota hold counts in the tally like a connection, so the child does not exit while one is
  // held.
  opts.push_back(daemon::WithQuotaHold([&tally] { return tally.Hold(); }));
  auto user = osys::LookupUserId(osys::Geteuid());
  daemon::Manager manager(roots->DataDir, daemon::Backends{backend.get(), tb, tb, tb}, instance, buildinfo::Version(),
                          std::move(opts));
  daemon::Daemon front(&manager, user ? user->name : std::string());
  context::Group feed(sig->ctx());
  auto samples = OfferHostFeed(feed, kFeedFd);
  // The manager shuts down before the sampler is cleared and the feed group is stopped and joined.
  auto wind_down = [&] {
    manager.Shutdown();
    serve::SetHostSampler(nullptr);
    feed.Stop();
    feed.Wait();
  };
  if (auto r = childproc::SignalReady(ctl.fd()); !r) {
    wind_down();
    return errors::Fail(gofmt::Errorf("vormeld: %s: %w", kMode, r.error()));
  }
  log::Info("vormeld: child serving",
            {{"uid", osys::Geteuid()}, {"data-dir", roots->DataDir}, {"host-metrics", samples != nullptr}});
  // The account's own broker at once, so that its quota readings begin.
  if (!user) {
    // A broker that fails to start is only logged. The child keeps serving without quota readings.
    log::Warn("vormeld: child: harness quota not started", {{"err", user.error()}});
  } else if (auto b = manager.Broker(user->name); !b) {
    log::Warn("vormeld: child: harness quota not started", {{"user", user->name}, {"err", b.error()}});
  }
  auto result = ServeChildSessionsWith(
      sig->ctx(), ctl.fd(), tally,
      [&front](const context::Context& c, serve::Stream& conn) { return front.Handle(c, conn); });
  wind_down();
  return result;
}

// ---- The harness sweep mode ----

namespace {

errors::Error SweepUsage() {
  return errors::WrapAll(
      gofmt::Sprintf("%s needs --since <unix seconds>, a positive vormeld start time", "harness-sweep"), {ErrUsage});
}

// --since N, --since=N, -since N, -since=N; nothing else.
errors::Result<std::int64_t> ParseSince(const std::vector<std::string>& args) {
  // The last --since given wins. Examples: "--since 100" gives 100, "-since=7" gives 7,
  // "--since=0" fails the final check, "--since 12x" fails the parse, and "--" is accepted only as
  // the last argument. No arguments leave 0 and fail.
  std::int64_t since = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") {
      if (i + 1 != args.size()) return errors::Fail(SweepUsage());
      break;
    }
    if (!a.starts_with("-")) return errors::Fail(SweepUsage());  // a word after the flags
    a.remove_prefix(a.starts_with("--") ? 2 : 1);
    std::string_view value;
    if (auto eq = a.find('='); eq != std::string_view::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      if (a != "since") return errors::Fail(SweepUsage());
    } else {
      if (a != "since" || i + 1 >= args.size()) return errors::Fail(SweepUsage());
      value = args[++i];
    }
    // The whole value must be digits parsed as a number. from_chars rejects a leading "+", so "+5"
    // fails.
    auto r = std::from_chars(value.data(), value.data() + value.size(), since);
    if (r.ec != std::errc() || r.ptr != value.data() + value.size()) return errors::Fail(SweepUsage());
  }
  if (since <= 0) return errors::Fail(SweepUsage());
  return since;
}

}  // namespace

// Only the tenant backend can sweep. The sweep runs for the account of the effective uid.
errors::Status SweepOwnHarnesses(const context::Context& ctx, spawn::HolderBackend* backend, std::int64_t since) {
  auto* sweeper = dynamic_cast<tenant::Backend*>(backend);
  if (sweeper == nullptr) return errors::Fail(ErrNoHarnessSweep);
  auto user = osys::LookupUserId(osys::Geteuid());
  if (!user) {
    return errors::Fail(gofmt::Errorf("vormeld: %s: resolve the running account: %w", "harness-sweep", user.error()));
  }
  return sweeper->HarnessSweep(ctx, user->name, since);
}

errors::Status RunHarnessSweep(const std::vector<std::string>& args) {
  auto since = ParseSince(args);
  if (!since) return errors::Fail(since.error());
  if (auto st = RequireHomeMatchesOurAccount("harness-sweep"); !st) return st;
  auto backend = NewTenantBackend();
  auto sig = root_serve::SignalContext();
  // The time bound and the signal context together limit the sweep. Cancel is called once it
  // returns.
  auto [ctx, cancel] = context::WithTimeout(sig->ctx(), sweepModeBound);
  auto st = SweepOwnHarnesses(ctx, backend.get(), *since);
  cancel();
  return st;
}

}  // namespace vormel::child_serve
