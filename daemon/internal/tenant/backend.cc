/*
 * Implements the tenant backend. It starts, re-establishes and inspects terminal sessions, runs
 * harness operations, and serves uploads and downloads, mostly by forwarding to the session, pty,
 * blob, download and harness helpers. An Aqua spawn goes through a per-user aqua host socket. The
 * host is ensured up first, and the whole attempt is repeated once if the host vanished between
 * probe and dial. If the host gives no valid reply, the session folder is polled so a holder the
 * host started anyway can be adopted. When no aqua host exists, PersistSpawn and Reestablish fall
 * back to a System start, which still attaches to a late Aqua holder. Optional function members
 * replace the default helpers when set.
 */
#include "daemon/internal/tenant/backend.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "core/gofmt/gofmt.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/tenant/blob/blob.h"
#include "daemon/internal/tenant/download/download.h"
#include "daemon/internal/tenant/harness/hosts.h"
#include "daemon/internal/tenant/pty/limit.h"
#include "daemon/internal/tenant/pty/login.h"
#include "daemon/internal/tenant/pty/start.h"
#include "daemon/internal/tenant/session/listing.h"
#include "daemon/internal/tenant/session/ops.h"
#include "daemon/internal/tenant/session/reads.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::tenant {

namespace {

// Pause between holder probes in settleNoReply, so a settle wait of 1 s gives roughly 20 probes
// before the deadline.
constexpr auto kSettlePoll = std::chrono::milliseconds(50);
// Path handed to the aqua host Starter that NewBackend builds.
constexpr const char* kLaunchctl = "/bin/launchctl";

// Joins folder and name with exactly one slash between them. For example, In("d", "sock") and
// In("d/", "sock") both give "d/sock", and an empty folder gives "/sock".
std::string In(std::string_view folder, std::string_view name) {
  std::string p(folder);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// The holder a record names, when it is an Aqua holder of this session.
std::optional<int> AdoptableHolder(const std::string& folder, std::string_view sid) {
  // A missing or unreadable meta.json yields nothing. The Sid must match so a record left by
  // another session is not adopted, and a HolderPID of 0, 1 or below is rejected so no real
  // process id is confused with an unset one.
  auto meta = session_metadata::Load(In(folder, "meta.json"));
  if (!meta || !meta->Aqua || meta->Sid != sid || meta->HolderPID <= 1) return std::nullopt;
  return int(meta->HolderPID);
}

// Takes env by value so the caller's copy is untouched. Term is filled from the backend default
// only when empty: a set Term is kept, and an empty one becomes the given term.
tenant_types::TermEnv WithTerm(tenant_types::TermEnv env, std::string_view term) {
  if (env.Term.empty()) env.Term = std::string(term);
  return env;
}

}  // namespace

// Decides whether a failed Aqua start may fall back to System. The context must still be live, the
// error must wrap ErrNoAquaHost, and it must not wrap ErrHostOtherUID. That last check matters
// because refuse wraps both errors for the other-uid case, and that case must not fall back.
bool noAquaHost(const context::Context& ctx, const errors::Error& err) {
  return !ctx.Done() && errors::Is(err, spawn::ErrNoAquaHost) && !errors::Is(err, aqua_host::ErrHostOtherUID);
}

// ---- Aqua route ----

errors::Result<int> aquaRoute::spawnThroughHost(const context::Context& ctx, std::int64_t uid, const std::string& path,
                                                const aqua_host::SpawnRequest& req, aqua_host::Failure* why) const {
  // The Starter and Client share the same socket path and uid. With label unset, the launchd label
  // is empty.
  aqua_host::Starter starter{
      .Launchctl = launchctl, .UID = uid, .Label = label ? label() : "", .SocketPath = path, .Wait = startWait};
  aqua_host::Client client{.SocketPath = path, .UID = uid, .peerUID = peerUID};
  // One attempt ensures the host is up, then sends the spawn. The ensure hook, when set, replaces
  // Starter::Ensure, and both steps record their failure detail into why.
  auto attempt = [&]() -> errors::Result<int> {
    auto up = ensure ? ensure(ctx, starter, why) : starter.Ensure(ctx, why);
    if (!up) return errors::Fail(up.error());
    return client.Spawn(ctx, req, why);
  };
  auto first = attempt();
  // Only ErrNoHostAnswering earns a second attempt. Success and every other error return at once,
  // and the second attempt's result is returned as is, so there are never more than two.
  if (first || !errors::Is(first.error(), aqua_host::ErrNoHostAnswering)) return first;
  log::Info("aqua: the aqua host went away between the probe and the dial; starting it again",
            {{"sid", req.Sid}, {"uid", uid}, {"err", first.error()}});
  return attempt();
}

// Used after a spawn ended in ErrNoValidReply, since the host may still have started the holder.
// It probes the holder socket until the deadline and returns the pid of a live holder whose record
// marks it Aqua for this Sid. Otherwise it returns nothing.
std::optional<int> aquaRoute::settleNoReply(const context::Context& ctx, std::string_view name, std::string_view home,
                                            const errors::Error& failure, const aqua_host::SpawnRequest& req) const {
  auto folder = session::SessionDir(name, home, req.Sid);
  // Without a resolvable session folder there is nothing to probe, so adoption is skipped.
  if (!folder) return std::nullopt;
  // A zero or negative settleWait falls back to the kSettleWait default.
  const auto wait = settleWait > std::chrono::nanoseconds::zero() ? settleWait : std::chrono::nanoseconds(kSettleWait);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    session::Probe p = session::probeHolder(In(*folder, "sock"));
    if (p.alive) {
      if (auto pid = AdoptableHolder(*folder, req.Sid)) {
        log::Warn("aqua: no reply from the aqua host, but it started the holder; adopting it",
                  {{"sid", req.Sid}, {"pid", *pid}, {"err", failure}});
        return pid;
      }
    }
    // The deadline is checked after the probe, so at least one probe runs even when the wait is
    // tiny.
    if (std::chrono::steady_clock::now() >= deadline) {
      // Cleanup needs a live context, a probe that reports the holder gone, and a new session. A
      // re-establish keeps its folder because it holds the existing session's state.
      if (!ctx.Done() && p.gone && !req.Reestablish) {
        // A new session whose start produced nothing: the System start
        // begins from an empty folder.
        std::error_code ec;
        // Removal errors are caught in ec and ignored, and the unlink result is discarded, so
        // cleanup never turns into a returned error.
        std::filesystem::remove_all(*folder, ec);
        if (auto stats = session::StatsPath(name, home, req.Sid)) (void)::unlink(stats->c_str());
      }
      return std::nullopt;
    }
    // A true result from WaitFor ends the loop with no adoption and no cleanup.
    if (ctx.WaitFor(kSettlePoll)) return std::nullopt;
  }
}

// Turns a failed host spawn into the error callers see, logging by failure class. Cancellation is
// checked first so it is reported as the context's error rather than a host error. Whether the
// result wraps spawn::ErrNoAquaHost decides, through noAquaHost, if a System fallback follows.
errors::Error aquaRoute::refuse(const context::Context& ctx, std::string_view key, std::string_view value,
                                std::string_view what, std::int64_t uid, const errors::Error& failure,
                                const aqua_host::Failure& why) const {
  if (ctx.Done()) return gofmt::Errorf("tenant: %s: %w", what, ctx.Err());
  // The error wraps ErrNoAquaHost and the failure. noAquaHost sees ErrHostOtherUID in it and
  // refuses the fallback.
  if (errors::Is(failure, aqua_host::ErrHostOtherUID)) {
    log::Error("aqua: SECURITY: the aqua host socket is served by another uid; nothing was sent",
               {{key, value}, {"uid", uid}, {"err", failure}});
    return gofmt::Errorf("tenant: %s: %w: %w", what, spawn::ErrNoAquaHost, failure);
  }
  if (errors::Is(failure, aqua_host::ErrNoHostAvailable)) {
    // The launchctl details come from the failure record; when it has none, an empty
    // NotAvailableError gives zero and empty fields in the log.
    aqua_host::NotAvailableError na = why.not_available.value_or(aqua_host::NotAvailableError{});
    log::Warn("aqua: no aqua host for this user", {{key, value},
                                                   {"uid", uid},
                                                   {"launchctl_exit", na.ExitCode},
                                                   {"launchctl_output", na.Output},
                                                   {"reason", na.Reason}});
    return gofmt::Errorf("tenant: %s: %w", what, spawn::ErrNoAquaHost);
  }
  // A refusal keeps the host's own error and does not wrap ErrNoAquaHost, so the caller gets no
  // System fallback.
  if (errors::Is(failure, aqua_host::ErrHostRefused)) {
    log::Warn("aqua: the aqua host refused the request", {{key, value}, {"uid", uid}, {"err", failure}});
    return gofmt::Errorf("tenant: %s: %w", what, failure);
  }
  if (errors::Is(failure, aqua_host::ErrNoHostAnswering)) {
    log::Warn("aqua: the aqua host socket did not accept the request; nothing was sent",
              {{key, value}, {"uid", uid}, {"err", failure}});
    return gofmt::Errorf("tenant: %s: %w", what, spawn::ErrNoAquaHost);
  }
  // Any unclassified failure, including a missing valid reply with no holder to adopt, is treated
  // as no aqua host, so the caller may fall back.
  log::Warn("aqua: no valid reply from the aqua host, and nothing it started was found",
            {{key, value}, {"uid", uid}, {"err", failure}});
  return gofmt::Errorf("tenant: %s: %w", what, spawn::ErrNoAquaHost);
}

// Asks the aqua host to start a harness host for a project. The request carries no Sid, and a
// default-constructed Context is used for both the spawn and refuse. When the host answered with a
// refusal, the error quotes the host's text and, when present, its build, and there is no System
// fallback.
errors::Result<int> aquaRoute::startHarnessHost(const account::ResolvedUser& user, std::string_view home,
                                                std::string_view project, std::string_view mode) const {
  aqua_host::SpawnRequest req{.DataDir = pty::ProcessDataDir(),
                              .Kind = std::string(aqua_host::kKindHarnessHost),
                              .Project = std::string(project),
                              .Mode = std::string(mode)};
  // The request is validated before any socket is resolved, so a bad project or mode fails without
  // touching the host.
  if (auto st = req.Validate(); !st) return errors::Fail(st.error());
  if (!socket) return errors::Fail(errors::New("aqua_host: no host socket path"));
  auto path = socket(user.Username, home);
  if (!path) return errors::Fail(path.error());
  const context::Context forever;
  aqua_host::Failure why;
  auto pid = spawnThroughHost(forever, user.UID, *path, req, &why);
  if (pid) return pid;
  // why.host is present only when the host itself replied. Its Build decides between the two
  // messages.
  if (why.host) {
    log::Warn("aqua: the aqua host refused to start a harness host; no System fallback",
              {{"project", project}, {"uid", user.UID}, {"build", why.host->Build}, {"err", pid.error()}});
    if (!why.host->Build.empty()) {
      return errors::Fail(errors::New(
          gofmt::Sprintf("tenant: aqua harness host for project %s: the aqua host (build %s) did not start the harness "
                         "host: %s",
                         project, why.host->Build, why.host->Text)));
    }
    return errors::Fail(
        errors::New(gofmt::Sprintf("tenant: aqua harness host for project %s: the aqua host is an older build (it "
                                   "reports no build) and refused the harness host start: %s; it is replaced once it "
                                   "idles out",
                                   project, why.host->Text)));
  }
  // When there is no host reply, refuse classifies the failure under the "project" log key.
  return errors::Fail(refuse(forever, "project", project, "aqua harness host for project " + std::string(project),
                             user.UID, pid.error(), why));
}

// ---- Backend ----

Backend::Backend(std::optional<aquaRoute> aqua) : aqua_(std::move(aqua)) {}

// The route takes its label and socket from paths. ensure and settleWait stay unset, so
// Starter::Ensure and the kSettleWait default apply. The version is set after construction because
// every spawn reads version_.
std::unique_ptr<Backend> NewBackend(std::string version) {
  aquaRoute route{.launchctl = kLaunchctl,
                  .label = [] { return paths::AquaLaunchdLabel(); },
                  .socket = [](std::string_view name, std::string_view home) { return paths::AquaSocket(name, home); }};
  auto b = std::make_unique<Backend>(std::move(route));
  b->SetVersion(std::move(version));
  return b;
}

// Spawn requests below take their DataDir from pty::ProcessDataDir, so this must run before any
// spawn.
void Backend::SetDataDir(std::string dir) { pty::SetProcessDataDir(std::move(dir)); }

errors::Result<account::ResolvedUser> Backend::CheckGenesis(std::string_view account, std::string_view sid) const {
  // The genesis hook, when set, replaces pty::CheckGenesis.
  return genesis ? genesis(account, sid) : pty::CheckGenesis(account, sid);
}

errors::Result<int> Backend::AquaGenesis(const context::Context& ctx, std::string_view account, std::string_view sid,
                                         tenant_types::WinSize size, const tenant_types::TermEnv& env,
                                         const tenant_types::TermColors& colors, bool reestablish,
                                         std::string_view shell, std::string_view opened_kind,
                                         std::string_view cwd) const {
  // Steps run in a fixed order: the account check, cwd resolution (an empty cwd leaves Cwd empty),
  // a missing route (ErrAquaUnsupported), the tenant home, then the socket path. The first failure
  // returns before anything reaches the host.
  auto user = CheckGenesis(account, sid);
  if (!user) return errors::Fail(user.error());
  std::string dir;
  if (!cwd.empty()) {
    auto resolved = pty::ResolveSpawnCwd(cwd);
    if (!resolved) return errors::Fail(resolved.error());
    dir = std::move(*resolved);
  }
  if (!aqua_) return errors::Fail(spawn::ErrAquaUnsupported);
  auto home = account::TenantHome(*user);
  if (!home) return errors::Fail(home.error());
  aqua_host::SpawnRequest req{.Sid = std::string(sid),
                              .Reestablish = reestablish,
                              .Cols = size.Cols,
                              .Rows = size.Rows,
                              .Term = env.Term,
                              .ColorTerm = env.ColorTerm,
                              .Lang = env.Lang,
                              .HolderVersion = version_,
                              .FG = colors.FG,
                              .BG = colors.BG,
                              .Cursor = colors.Cursor,
                              .Shell = std::string(shell),
                              .OpenedKind = std::string(opened_kind),
                              .Cwd = dir,
                              .DataDir = pty::ProcessDataDir()};
  if (!aqua_->socket) return errors::Fail(errors::New("aqua_host: no host socket path"));
  auto path = aqua_->socket(user->Username, *home);
  if (!path) return errors::Fail(path.error());
  aqua_host::Failure why;
  auto pid = aqua_->spawnThroughHost(ctx, user->UID, *path, req, &why);
  // Only a missing valid reply on a live context tries adoption. For a new session with no holder,
  // settleNoReply may also clear the folder before refuse reports the failure.
  if (!pid && errors::Is(pid.error(), aqua_host::ErrNoValidReply) && !ctx.Done()) {
    if (auto adopted = aqua_->settleNoReply(ctx, user->Username, *home, pid.error(), req)) return *adopted;
  }
  if (pid) return pid;
  return errors::Fail(
      aqua_->refuse(ctx, "sid", sid, "aqua genesis for session " + std::string(sid), user->UID, pid.error(), why));
}

errors::Result<int> Backend::SystemHolderOrLateAqua(std::string_view account, std::string_view sid,
                                                    errors::Result<int> started) const {
  // A successful System start passes through unchanged.
  if (started) return started;
  // After a failed System start, a live holder that the aqua host started late is attached to
  // instead. The System error is returned only when no such holder is found.
  if (auto folder = session::OwnSessionDir(account, sid)) {
    if (session::probeHolder(In(*folder, "sock")).alive) {
      if (auto pid = AdoptableHolder(*folder, sid)) {
        log::Warn("aqua: the aqua host started the holder after all; attaching to it",
                  {{"sid", sid}, {"pid", *pid}, {"err", started.error()}});
        return *pid;
      }
    }
  }
  return started;
}

errors::Result<int> Backend::SpawnDowngraded(std::string_view account, std::string_view sid, tenant_types::WinSize size,
                                             std::string_view shell, const tenant_types::TermEnv& env,
                                             const tenant_types::TermColors& colors, std::string_view opened_kind,
                                             std::string_view cwd, const errors::Error& aqua_failure) const {
  // Logs the daemon's own real uid, since the fallback runs as this process.
  log::Warn("aqua: no aqua host; starting the session in System",
            {{"sid", sid}, {"uid", std::int64_t(::getuid())}, {"err", aqua_failure}});
  // The initial 0 is always overwritten by one of the three branches below.
  errors::Result<int> started = 0;
  if (downgradedSpawn) {
    // The hook and pty take version_ before env and colors, in a different order from this
    // method's parameters.
    started = downgradedSpawn(account, sid, size, version_, env, colors, shell, opened_kind, cwd);
  } else if (auto pid =
                 pty::PersistSpawnDowngraded(account, sid, size, version_, env, colors, shell, opened_kind, cwd)) {
    started = int(*pid);
  } else {
    started = errors::Fail(pid.error());
  }
  return SystemHolderOrLateAqua(account, sid, std::move(started));
}

errors::Result<int> Backend::ReestablishDowngraded(std::string_view account, std::string_view sid,
                                                   tenant_types::WinSize size, const errors::Error& aqua_failure,
                                                   const tenant_types::TermEnv& env) const {
  // Same as SpawnDowngraded, but with no colors, shell, opened kind or cwd, and its own
  // downgradedReestablish hook.
  log::Warn("aqua: no aqua host; re-establishing in System",
            {{"sid", sid}, {"uid", std::int64_t(::getuid())}, {"err", aqua_failure}});
  errors::Result<int> started = 0;
  if (downgradedReestablish) {
    started = downgradedReestablish(account, sid, size, version_, env);
  } else if (auto pid = pty::ReestablishDowngraded(account, sid, size, version_, env)) {
    started = int(*pid);
  } else {
    started = errors::Fail(pid.error());
  }
  return SystemHolderOrLateAqua(account, sid, std::move(started));
}

errors::Result<spawn::Conn> Backend::ConnectHolder(const spawn::RequestContext& ctx, std::string_view account,
                                                   std::string_view sid) {
  // The request context is checked before dialing, so an ended request never opens a holder
  // connection.
  if (auto st = spawn::CheckContext(ctx, "connect holder"); !st) return errors::Fail(st.error());
  return pty::ConnectHolder(account, sid);
}

errors::Status Backend::EndShell(const spawn::RequestContext& ctx, std::string_view account, std::string_view sid,
                                 std::uint8_t mode) {
  // Forwarded whole, with the request context, to session::EndShell.
  return session::EndShell(ctx, account, sid, mode);
}

errors::Result<std::vector<session_metadata::SessionInfo>> Backend::ListSessions(const spawn::RequestContext&,
                                                                                 std::string_view account) {
  // The request context is not consulted; the listing depends only on the account.
  return session::ListSessions(account);
}

errors::Status Backend::MarkInterrupted(const spawn::RequestContext&, std::string_view account, std::string_view sid) {
  // The request context is ignored here, as in the other plain session forwarders below.
  return session::MarkInterrupted(account, sid);
}

errors::Result<int> Backend::PersistSpawn(const spawn::RequestContext& ctx, std::string_view account,
                                          std::string_view sid, tenant_types::WinSize size,
                                          const tenant_types::TermEnv& env_in, const tenant_types::TermColors& colors,
                                          bool aqua, std::string_view shell, std::string_view opened_kind) {
  // The context is checked first. The cwd comes from the context and is empty when it carries
  // none.
  if (auto st = spawn::CheckContext(ctx, "persist spawn"); !st) return errors::Fail(st.error());
  const tenant_types::TermEnv env = WithTerm(env_in, term_);
  const std::string cwd = spawn::CwdFromContext(ctx).value_or("");
  if (!aqua) {
    // The localSpawn hook, when set, replaces pty::PersistSpawn for non-Aqua starts.
    if (localSpawn) return localSpawn(account, sid, size, version_, env, colors, shell, opened_kind, cwd);
    auto pid = pty::PersistSpawn(account, sid, size, version_, env, colors, shell, opened_kind, cwd);
    if (!pid) return errors::Fail(pid.error());
    return int(*pid);
  }
  // A new session, so reestablish is false. If no holder answers, settleNoReply may clear its
  // folder.
  auto pid = AquaGenesis(ctx, account, sid, size, env, colors, false, shell, opened_kind, cwd);
  // A fallback happens only when noAquaHost allows it. A host refusal, an other-uid socket or a
  // cancelled context returns the Aqua error unchanged.
  if (pid || !noAquaHost(ctx, pid.error())) return pid;
  return SpawnDowngraded(account, sid, size, shell, env, colors, opened_kind, cwd, pid.error());
}

errors::Status Backend::PurgeSession(const spawn::RequestContext&, std::string_view account, std::string_view sid) {
  return session::PurgeSession(account, sid);
}

errors::Result<tenant_types::HistoryPage> Backend::ReadHistory(const spawn::RequestContext&, std::string_view account,
                                                               std::string_view sid, std::int64_t first_line,
                                                               std::optional<std::int64_t> line_limit) {
  return session::ReadHistory(account, sid, first_line, line_limit);
}

errors::Result<spawn::Bytes> Backend::ReadScrollback(const spawn::RequestContext&, std::string_view account,
                                                     std::string_view sid) {
  return session::ReadScrollback(account, sid);
}

errors::Result<int> Backend::Reestablish(const spawn::RequestContext& ctx, std::string_view account,
                                         std::string_view sid, tenant_types::WinSize size,
                                         const tenant_types::TermEnv& env_in, bool aqua) {
  // Unlike PersistSpawn, there is no local hook and no cwd. The Aqua request carries empty colors,
  // shell and opened kind, and reestablish is true so a failed settle never deletes the session
  // folder.
  if (auto st = spawn::CheckContext(ctx, "re-establish"); !st) return errors::Fail(st.error());
  const tenant_types::TermEnv env = WithTerm(env_in, term_);
  if (!aqua) {
    auto pid = pty::Reestablish(account, sid, size, version_, env);
    if (!pid) return errors::Fail(pid.error());
    return int(*pid);
  }
  auto pid = AquaGenesis(ctx, account, sid, size, env, {}, true, "", "", "");
  // Uses the same fallback rule as PersistSpawn, but the fallback is ReestablishDowngraded.
  if (pid || !noAquaHost(ctx, pid.error())) return pid;
  return ReestablishDowngraded(account, sid, size, pid.error(), env);
}

errors::Status Backend::RenameSession(const spawn::RequestContext&, std::string_view account, std::string_view sid,
                                      std::string_view name) {
  // Renames through session::RenameSession; the request context is not used.
  return session::RenameSession(account, sid, name);
}

errors::Result<tenant_types::SessionMeta> Backend::SessionMeta(const spawn::RequestContext&, std::string_view account,
                                                               std::string_view sid) {
  // Reads the session's metadata by account and sid only.
  return session::SessionMeta(account, sid);
}

errors::Result<tenant_types::OutputSnapshot> Backend::SnapshotOutput(const spawn::RequestContext&,
                                                                     std::string_view account, std::string_view sid,
                                                                     std::int64_t offset) {
  // The offset is passed through unchanged to session::SnapshotOutput.
  return session::SnapshotOutput(account, sid, offset);
}

// ---- Harnesses ----

// The account's harness hosts for one operation; with_build for the
// operations that may start or upgrade a host.
errors::Result<harness::Hosts> Backend::HostsFor(std::string_view account, bool with_build) const {
  // A new Hosts is built on every call, so each harness operation resolves the account again and
  // no state carries between calls.
  auto h = harness::Hosts::New(account);
  if (!h) return errors::Fail(h.error());
  harness::Hosts hosts = std::move(*h);
  // Only a platform with a graphical login session has an Aqua domain.
  if (aqua_ && paths::OSWord() == "darwin") {
    // The route is copied into the closure, so the closure does not refer back to this backend's
    // aqua_. Its int pid is narrowed to pid_t.
    hosts = hosts.WithAqua([route = *aqua_](const account::ResolvedUser& user, std::string_view home,
                                            std::string_view project, std::string_view mode) -> errors::Result<pid_t> {
      auto pid = route.startHarnessHost(user, home, project, mode);
      if (!pid) return errors::Fail(pid.error());
      return pid_t(*pid);
    });
  }
  // Attaching version_ lets Hosts compare a host's build when starting or upgrading.
  if (with_build) hosts = hosts.WithBuild(version_);
  return hosts;
}

errors::Status Backend::HarnessSweep(const context::Context& ctx, std::string_view account, std::int64_t since) {
  // Sweep's outcome is not checked; once Hosts is built the sweep always reports success.
  auto h = HostsFor(account, true);
  if (!h) return errors::Fail(h.error());
  h->Sweep(ctx, since);
  return errors::Ok();
}

// Admission depends only on pty's per-account access limit.
errors::Status Backend::HarnessAdmitStream(std::string_view account) { return pty::RefuseAboveAccessLimit(account); }

errors::Result<spawn::Conn> Backend::HarnessConnect(std::string_view account, const spawn::HarnessRecord& record) {
  // The resolved user is only a gate: the account must be the caller's own uid before the record's
  // directory is dialed.
  auto user = account::RequireOwnUID(account);
  if (!user) return errors::Fail(user.error());
  return pty::DialHarnessRecord(record.Dir);
}

errors::Status Backend::HarnessEnd(std::string_view account, std::string_view ref,
                                   const std::optional<protocol::EndpointRef>& ended_by) {
  // End, like the other lookups below, uses Hosts without the build attached.
  auto h = HostsFor(account);
  if (!h) return errors::Fail(h.error());
  return h->End(ref, ended_by);
}

errors::Status Backend::HarnessEndProject(std::string_view account, std::string_view project) {
  auto h = HostsFor(account);
  if (!h) return errors::Fail(h.error());
  // Ends every harness of the project through Hosts::EndProject.
  return h->EndProject(project);
}

errors::Result<tenant_types::HistoryPage> Backend::HarnessHistory(std::string_view account, std::string_view ref,
                                                                  std::int64_t first_line,
                                                                  std::optional<std::int64_t> line_limit) {
  auto h = HostsFor(account);
  if (!h) return errors::Fail(h.error());
  // first_line and line_limit pass through unchanged to Hosts::History.
  return h->History(ref, first_line, line_limit);
}

errors::Result<tenant_types::OutputSnapshot> Backend::HarnessRead(std::string_view account, std::string_view ref) {
  auto h = HostsFor(account);
  if (!h) return errors::Fail(h.error());
  // Reads the harness output snapshot through Hosts::Read.
  return h->Read(ref);
}

errors::Result<spawn::HarnessRecord> Backend::HarnessRecord(std::string_view account, std::string_view ref) {
  auto h = HostsFor(account);
  if (!h) return errors::Fail(h.error());
  // Looks up the harness record for the reference through Hosts::Record.
  return h->Record(ref);
}

std::optional<spawn::HarnessRecord> Backend::HarnessRecordOfID(std::string_view account, std::string_view id) {
  auto h = HostsFor(account);
  // A failure to build Hosts collapses to nothing, the same answer as an unknown id.
  if (!h) return std::nullopt;
  return h->RecordOfID(id);
}

errors::Result<std::vector<spawn::HarnessRecord>> Backend::HarnessRecords(std::string_view account,
                                                                          std::string_view project) {
  auto h = HostsFor(account);
  if (!h) return errors::Fail(h.error());
  // Lists the records for the project through Hosts::Records.
  return h->Records(project);
}

errors::Result<spawn::HarnessRecord> Backend::HarnessStart(std::string_view account, const spawn::HarnessStart& start) {
  // Start carries the build so a stale host can be replaced before starting.
  auto h = HostsFor(account, true);
  if (!h) return errors::Fail(h.error());
  return h->Start(start);
}

void Backend::HarnessStreamsCountedBy(std::function<int()> count) {
  // The counter is kept per account: the serving child's own.
  if (auto me = osys::LookupUserId(std::uint32_t(osys::Geteuid())))
    pty::SetOpenHarnessStreams(me->name, std::move(count));
}

errors::Status Backend::HarnessCancel(std::string_view account, std::string_view ref) {
  auto h = HostsFor(account);
  if (!h) return errors::Fail(h.error());
  // Cancels the harness's current work through Hosts::Cancel.
  return h->Cancel(ref);
}

errors::Result<spawn::TurnResult> Backend::HarnessPrompt(std::string_view account, std::string_view ref,
                                                         std::string_view message_id, std::string_view prompt) {
  auto h = HostsFor(account);
  if (!h) return errors::Fail(h.error());
  // Sends the prompt through Hosts::Prompt, keyed by message_id.
  return h->Prompt(ref, message_id, prompt);
}

errors::Result<spawn::TurnResult> Backend::HarnessBeginTurn(std::string_view account, std::string_view ref,
                                                            std::string_view message_id, std::string_view prompt,
                                                            const std::function<bool()>& start) {
  // One account lookup and one settled read serve the turn's start and its
  // first prompt.
  auto h = HostsFor(account);
  if (!h) return errors::Fail(h.error());
  // The start callback passes through unchanged to Hosts::BeginTurn.
  return h->BeginTurn(ref, message_id, prompt, start);
}

std::pair<spawn::TurnResult, bool> Backend::HarnessTurnEnded(std::string_view account, std::string_view ref) {
  auto h = HostsFor(account);
  // A failure to build Hosts yields an empty result paired with false.
  if (!h) return {{}, false};
  return h->TurnEnded(ref);
}

errors::Status Backend::HarnessAnswer(std::string_view account, std::string_view ref,
                                      const spawn::PermissionAnswer& answer) {
  auto h = HostsFor(account);
  if (!h) return errors::Fail(h.error());
  return h->Answer(ref, answer);
}

errors::Result<spawn::PermissionSnapshot> Backend::HarnessPermissions(std::string_view account, std::string_view ref,
                                                                      std::uint64_t version,
                                                                      std::chrono::nanoseconds wait) {
  auto h = HostsFor(account);
  if (!h) return errors::Fail(h.error());
  // The version and wait pass through unchanged; Hosts::Permissions decides how they bound the
  // read.
  return h->Permissions(ref, version, wait);
}

// Takes a record directory directly and needs no account.
bool Backend::HarnessRecordLive(std::string_view record_dir) { return harness::RecordLive(record_dir); }

errors::Result<tenant_types::HistoryPage> Backend::HarnessTranscript(std::string_view account, std::string_view ref,
                                                                     std::int64_t first_line, std::int64_t line_count) {
  auto h = HostsFor(account);
  if (!h) return errors::Fail(h.error());
  // Reads a transcript page through Hosts::Transcript.
  return h->Transcript(ref, first_line, line_count);
}

errors::Result<std::string> Backend::HarnessTranscriptDir(std::string_view account, std::string_view ref) {
  auto h = HostsFor(account);
  if (!h) return errors::Fail(h.error());
  // The transcript directory is the dir of the reference's ACP record, and a lookup failure is
  // returned as is.
  auto f = h->acpRecord(ref);
  if (!f) return errors::Fail(f.error());
  return f->dir;
}

errors::Result<tenant_types::HistoryPage> Backend::HarnessTranscriptPage(std::string_view transcript_dir,
                                                                         std::int64_t first_line,
                                                                         std::int64_t line_count) {
  // Reads straight from a directory path with no account check here, so callers pass a directory
  // obtained from HarnessTranscriptDir.
  return harness::TranscriptPage(transcript_dir, first_line, line_count);
}

errors::Result<std::optional<protocol::HarnessQuota>> Backend::HarnessQuota(std::string_view account,
                                                                            const std::vector<std::string>& agents) {
  auto h = HostsFor(account);
  if (!h) return errors::Fail(h.error());
  // Forwards the agent list to Hosts::Quota; an empty optional in the result comes from there.
  return h->Quota(agents);
}

errors::Result<std::string> Backend::HarnessHost(std::string_view account, std::string_view project) {
  auto h = HostsFor(account, true);
  if (!h) return errors::Fail(h.error());
  // Built with the build attached because Ensure may start or upgrade the project's host.
  return h->Ensure(project);
}

errors::Result<tenant_types::OutputSnapshot> Backend::HarnessOutput(std::string_view account, std::string_view ref,
                                                                    std::int64_t since) {
  auto h = HostsFor(account);
  if (!h) return errors::Fail(h.error());
  // since passes through unchanged to Hosts::Output.
  return h->Output(ref, since);
}

std::optional<std::string> Backend::HarnessRefOf(std::string_view account, std::string_view id) {
  auto h = HostsFor(account);
  if (!h) return std::nullopt;
  // A Hosts failure returns nothing, just as an unknown id does.
  return h->RefOfID(id);
}

errors::Result<std::vector<protocol::HarnessInfo>> Backend::HarnessList(std::string_view account,
                                                                        std::string_view project) {
  auto h = HostsFor(account);
  if (!h) return errors::Fail(h.error());
  // Lists the project's harnesses through Hosts::List.
  return h->List(project);
}

// ---- Process lookups ----

std::optional<tenant_types::Terminal> Backend::TerminalOf(std::string_view account, int pid) {
  // Session leaders are checked first and get tag "s", with Agent set only when opened as "agent".
  // Hosts is built only when the pid leads no session.
  if (auto leader = session::LeaderOf(account, pid)) {
    return tenant_types::Terminal{.Tag = "s", .Name = leader->sid, .Agent = leader->opened_kind == "agent"};
  }
  auto h = HostsFor(account);
  if (!h) return std::nullopt;
  // A harness leader always gets tag "h" with Agent true.
  if (auto ref = h->LeaderOf(pid)) return tenant_types::Terminal{.Tag = "h", .Name = *ref, .Agent = true};
  return std::nullopt;
}

std::optional<tenant_types::Terminal> Backend::ACPHarnessOf(std::string_view account, int pid) {
  auto h = HostsFor(account);
  if (!h) return std::nullopt;
  // Matches a pid through its ACP ancestry rather than as a leader, and reports it like a harness
  // leader.
  if (auto ref = h->ACPAncestorOf(pid)) return tenant_types::Terminal{.Tag = "h", .Name = *ref, .Agent = true};
  return std::nullopt;
}

// ---- Uploads and downloads ----

errors::Status Backend::WriteBlob(const spawn::RequestContext& ctx, std::string_view account, std::string_view name,
                                  const spawn::Bytes& data) {
  // The upload helpers below forward to blob. Only WriteBlob, Append and ExtractMember pass the
  // request context on.
  return blob::WriteBlob(ctx, account, name, data);
}

errors::Result<std::unique_ptr<spawn::WriteCloser>> Backend::Append(const spawn::RequestContext& ctx,
                                                                    std::string_view account, std::string_view name,
                                                                    std::string_view part, std::int64_t offset) {
  // Appends at the given offset in the named part through blob::AppendBlob.
  return blob::AppendBlob(ctx, account, name, part, offset);
}

errors::Status Backend::Finalize(const spawn::RequestContext&, std::string_view account, std::string_view name,
                                 std::string_view part) {
  // The request context is dropped; finalizing needs only account, name and part.
  return blob::FinalizeBlob(account, name, part);
}

errors::Status Backend::RemovePart(const spawn::RequestContext&, std::string_view account, std::string_view part) {
  // Removes an upload part by account and part name.
  return blob::RemovePart(account, part);
}

errors::Result<std::unique_ptr<spawn::WriteCloser>> Backend::ExtractMember(const spawn::RequestContext& ctx,
                                                                           std::string_view account,
                                                                           std::string_view archive_base,
                                                                           std::string_view member, bool directory) {
  // The directory flag passes through unchanged to blob::ExtractMember.
  return blob::ExtractMember(ctx, account, archive_base, member, directory);
}

errors::Status Backend::RemoveDir(const spawn::RequestContext&, std::string_view account,
                                  std::string_view archive_base) {
  // Removes the archive's extraction directory through blob::RemoveDir.
  return blob::RemoveDir(account, archive_base);
}

errors::Status Backend::RenameDir(const spawn::RequestContext&, std::string_view account, std::string_view archive_base,
                                  std::string_view final_name) {
  // Gives the extracted directory its final name through blob::RenameDir.
  return blob::RenameDir(account, archive_base, final_name);
}

errors::Result<std::int64_t> Backend::PartSize(const spawn::RequestContext&, std::string_view account,
                                               std::string_view part) {
  // Returns the part's size as reported by blob::PartSize.
  return blob::PartSize(account, part);
}

errors::Result<spawn::Bytes> Backend::ReadPartRecord(const spawn::RequestContext&, std::string_view account,
                                                     std::string_view part) {
  // Reads the part's stored record as raw bytes.
  return blob::ReadPartRecord(account, part);
}

errors::Status Backend::WritePartRecord(const spawn::RequestContext&, std::string_view account, std::string_view part,
                                        const spawn::Bytes& data) {
  // Writes the part's record through blob::WritePartRecord.
  return blob::WritePartRecord(account, part, data);
}

errors::Status Backend::RemovePartRecord(const spawn::RequestContext&, std::string_view account,
                                         std::string_view part) {
  // Removes only the part's record, not the part itself.
  return blob::RemovePartRecord(account, part);
}

errors::Result<std::unique_ptr<spawn::ReadCloser>> Backend::ReadBlob(const spawn::RequestContext& ctx,
                                                                     std::string_view account,
                                                                     const tenant_types::ReadRequest& req) {
  // Downloads are served by download::ReadBlob with the request context.
  return download::ReadBlob(ctx, account, req);
}

spawn::StatAnswer Backend::Stat(const spawn::RequestContext& ctx, std::string_view account, std::string_view path) {
  // There are three outcomes. A lookup error gives an empty answer with that error. A stat answer
  // with Err text keeps the answer and adds an error quoting the text. Otherwise the answer comes
  // with no error.
  auto st = download::Stat(ctx, account, path);
  if (!st) return {{}, st.error()};
  if (!st->Err.empty()) return {*st, gofmt::Errorf("spawn: stat rejected: %s", st->Err)};
  return {*st, {}};
}

// ---- The broker's extras ----

errors::Result<std::string> Backend::SessionDir(std::string_view account, std::string_view sid) {
  // Resolves only the caller's own session folder, through session::OwnSessionDir.
  return session::OwnSessionDir(account, sid);
}

errors::Result<protocol::SessionSearchResponse> Backend::SearchHistory(const spawn::RequestContext& ctx,
                                                                       std::string_view account, std::string_view sid,
                                                                       const protocol::SessionSearchRequest& req) {
  // The request context passes through to session::SearchHistory.
  return session::SearchHistory(ctx, account, sid, req);
}

spawn::AutoRename Backend::AutoRenameSession(const spawn::RequestContext&, std::string_view account,
                                             std::string_view sid, std::string_view name) {
  // The helper's changed flag and error are copied into the returned AutoRename unchanged.
  auto r = session::AutoRenameSession(account, sid, name);
  return {r.changed, r.err};
}

}  // namespace vormel::tenant
