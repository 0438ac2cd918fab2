/*
 * Starts, probes and upgrades the per-project harness host processes of one tenant account, and
 * lists the harnesses a host reports. Hosts is a value made by New or Of; WithBuild and WithAqua
 * return changed copies. EnsureIn probes the project's host socket without a lock, takes the
 * folder's start lock only when that host is gone or of another build, probes again under the
 * lock, and then upgrades the host, reuses or starts a next host, or starts a fresh one. A probe
 * dials first and then asks for "version", so a host that is gone is told apart from one that did
 * not answer in time. A failed-upgrade note, keyed by the host record's pid and start time, stops
 * repeated handoffs to the same host lifetime.
 */
#include "daemon/internal/tenant/harness/hosts.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <thread>

#include "core/context/context.h"
#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/osys/osys.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/harness_host/host.h"
#include "daemon/internal/peer_cred/peer_cred.h"
#include "daemon/internal/tenant/pty/harness_host.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::tenant::harness {

const errors::Error ErrLiveHarness = errors::New("tenant/harness: the harness is live; read it through its host");
const errors::Error ErrNoQuota = errors::New("tenant/harness: the host answered no quota");

// Starting and calling go through these replaceable std::function globals rather than direct
// calls.
std::function<errors::Result<pid_t>(const account::ResolvedUser&, std::string_view, std::string_view)> startSystemHost =
    [](const account::ResolvedUser& user, std::string_view project, std::string_view mode) {
      return pty::startHarnessHostMode(user, project, mode);
    };

std::function<errors::Result<harness_host::Reply>(std::string_view, std::chrono::nanoseconds,
                                                  const harness_host::Request&)>
    callHost = [](std::string_view sock, std::chrono::nanoseconds limit, const harness_host::Request& req) {
      return harness_host::Call(sock, limit, req);
    };

std::function<errors::Result<harness_host::Reply>(std::string_view, std::chrono::nanoseconds,
                                                  const harness_host::Request&)>
    callHostHeld = [](std::string_view sock, std::chrono::nanoseconds limit, const harness_host::Request& req) {
      return harness_host::CallHeld(sock, limit, req);
    };

std::function<errors::Result<std::vector<harness_host::Entry>>(const std::string&)> listHostEntries =
    [](const std::string& sock) -> errors::Result<std::vector<harness_host::Entry>> {
  // One "list" exchange under kProbeCall: a transport failure and a reply whose Err reports
  // failure both fail; otherwise the reply's harness list is returned, which may be empty.
  auto r = callHost(sock, kProbeCall, harness_host::Request{.op = "list"});
  if (!r) return errors::Fail(r.error());
  if (auto st = r->Err(); !st) return errors::Fail(st.error());
  return r->harnesses;
};

std::function<errors::Result<pid_t>(pid_t)> parentOf = [](pid_t pid) { return peer_cred::ParentOf(pid); };

namespace {

// Joins with exactly one slash: In("/a/", "x") and In("/a", "x") both give "/a/x"; an empty dir
// gives "/x".
std::string In(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// "2s", "10s", "500ms": the duration as Go prints it.
std::string Dur(std::chrono::nanoseconds d) { return gotime::DurationString(d); }

// The record the failed-upgrade note holds.
struct hostLifetime {
  // A pid alone could be reused by a later host; pairing it with started_at makes the note match
  // only the host lifetime it was written for.
  json::Int pid = 0;
  std::int64_t started_at = 0;
  VORMEL_JSON(hostLifetime, "harness.hostLifetime", json::F(&S::pid, "pid"), json::F(&S::started_at, "started_at"));
};

errors::Result<hostLifetime> currentHostLifetime(const std::string& project_dir, Domain d) {
  auto rec = harness_host::LoadHostRecordFile(project_dir, d.hostRecordFile());
  if (!rec) return errors::Fail(rec.error());
  return hostLifetime{rec->pid, rec->started_at};
}

// A failed write is only logged, and upgradeFailedFor then finds no matching note, so the next
// start tries the handoff again.
void rememberFailedUpgrade(const std::string& project_dir, std::string_view project, Domain d) {
  if (auto st = writeFailedUpgrade(project_dir, d); !st) {
    log::Warn("tenant/harness: a failed upgrade was not remembered; the next start retries it",
              {{"project", project}, {"err", st.error()}});
  }
}

}  // namespace

Unlock& Unlock::operator=(Unlock&& o) noexcept {
  // The self-check keeps a self-move from closing its own descriptor; Release comes first so a
  // lock already held here is dropped, not leaked.
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Closing the descriptor drops the flock; setting -1 makes a second Release, or the destructor
// after it, do nothing.
void Unlock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- The value ----

errors::Result<Hosts> Hosts::New(std::string_view account) {
  // The account must resolve to the caller's own UID before its tenant home is looked up.
  auto user = account::RequireOwnUID(account);
  if (!user) return errors::Fail(user.error());
  auto home = account::TenantHome(*user);
  if (!home) return errors::Fail(home.error());
  return Of(std::move(*user), std::move(*home));
}

Hosts Hosts::Of(account::ResolvedUser user, std::string home) {
  Hosts h;
  h.user_ = std::move(user);
  h.home_ = std::move(home);
  return h;
}

Hosts Hosts::WithBuild(std::string version) const {
  // Copies: the Hosts it is called on keeps its old build.
  Hosts h = *this;
  h.build_ = std::move(version);
  return h;
}

Hosts Hosts::WithAqua(AquaStart start) const {
  Hosts h = *this;
  h.startAqua_ = std::move(start);
  return h;
}

std::vector<std::string> sockets(const std::string& project_dir, Domain d) {
  // Order matters: callers read index 0 as the project's host socket and index 1 as the next
  // host's.
  return {In(project_dir, d.hostSock()), In(project_dir, d.nextSock())};
}

// ---- Probes and waits ----

Probe probeHost(const std::string& sock) {
  {
    // A short dial under kProbeDial first, so a missing or dead socket is classed as gone before
    // the longer version call.
    auto [ctx, cancel] = context::WithTimeout(context::Background(), kProbeDial);
    auto fd = osys::DialUnix(sock, ctx);
    cancel();
    if (!fd) {
      if (session::HolderIsGone(fd.error())) return Probe{.gone = true};
      return Probe{.err = gofmt::Errorf("tenant/harness: probe host %s: %w", sock, fd.error())};
    }
    ::close(*fd);
  }
  auto r = callHost(sock, kProbeCall, harness_host::Request{.op = "version"});
  if (!r) {
    if (session::HolderIsGone(r.error())) return Probe{.gone = true};
    // Only errors HolderIsGone recognises mean gone; a silent or slow host stays an error and is
    // never treated as absent.
    return Probe{.err = gofmt::Errorf("tenant/harness: host %s did not answer within %s (timeout, not evidence it is "
                                      "gone): %w",
                                      sock, Dur(kProbeCall), r.error())};
  }
  if (auto st = r->Err(); !st) {
    // An answer that is no version reply is no host of this kind to talk to.
    return Probe{.err = gofmt::Errorf("tenant/harness: probe host %s: %w", sock, st.error())};
  }
  return Probe{.version = r->version, .protocol = std::int64_t(r->handoff_protocol)};
}

// Dial only, with no version exchange: true only when the dial fails with an error HolderIsGone
// accepts; a successful dial or any other failure gives false.
bool hostGone(const std::string& sock) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), kProbeDial);
  auto fd = osys::DialUnix(sock, ctx);
  cancel();
  if (fd) {
    ::close(*fd);
    return false;
  }
  return session::HolderIsGone(fd.error());
}

errors::Status awaitHost(const std::string& sock, std::chrono::nanoseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Probes at least once even with a zero limit; the deadline is checked after each probe, so
    // the last probe may start just before the deadline and end after it.
    if (probeHost(sock).answered()) return errors::Ok();
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(kProbeGap);
  }
  return errors::Fail(gofmt::Errorf("tenant/harness: started host at %s did not answer within %s", sock, Dur(limit)));
}

void awaitGone(const std::string& sock, std::chrono::nanoseconds limit) {
  // Returns at the deadline whether or not the host is gone; with a zero limit no probe is made.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && !probeHost(sock).gone) std::this_thread::sleep_for(kProbeGap);
}

// ---- Locks ----

errors::Result<Unlock> lockFile(const std::string& path) {
  // O_NOFOLLOW refuses a symlink at the lock path; the file is created 0600 on first use and is
  // left in place, since the lock is the flock on this descriptor.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Fail(gofmt::Errorf("tenant/harness: open %s: %w", path, errors::LastErrno()));
  Unlock unlock(fd);
  int rc;
  // Blocks until the lock is held; an interrupting signal only restarts the wait.
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    auto err = errors::LastErrno();
    // The error is taken before Release so closing the descriptor cannot replace errno.
    unlock.Release();
    return errors::Fail(gofmt::Errorf("tenant/harness: lock %s: %w", path, err));
  }
  return unlock;
}

errors::Result<Unlock> lockHostStart(const std::string& project_dir, Domain d) {
  return lockFile(In(project_dir, d.lockFile()));
}

// ---- The failed-upgrade note ----

bool upgradeFailedFor(const std::string& project_dir, Domain d) {
  auto current = currentHostLifetime(project_dir, d);
  // Any missing host record, missing note or unparsable note gives false, so the upgrade is tried.
  if (!current) return false;
  auto text = safe_file::ReadFile(In(project_dir, d.failedUpgradeFile()));
  if (!text) return false;
  hostLifetime note;
  if (auto st = json::Unmarshal(*text, note); !st) return false;
  return note.pid == current->pid && note.started_at == current->started_at;
}

errors::Status writeFailedUpgrade(const std::string& project_dir, Domain d) {
  auto current = currentHostLifetime(project_dir, d);
  if (!current) return errors::Fail(current.error());
  auto text = json::Marshal(*current);
  if (!text) return errors::Fail(text.error());
  return atomic_file::Write(In(project_dir, d.failedUpgradeFile()), *text, 0600);
}

// ---- Starting and upgrading ----

errors::Result<pid_t> Hosts::StartHost(Domain d, std::string_view project, std::string_view mode) const {
  // The aqua domain needs a starter set by WithAqua; without one it fails with ErrAquaUnsupported.
  if (d.aqua) {
    if (!startAqua_) return errors::Fail(spawn::ErrAquaUnsupported);
    return startAqua_(user_, home_, project, mode);
  }
  return startSystemHost(user_, project, mode);
}

errors::Result<std::string> Hosts::Ensure(std::string_view project) const { return EnsureIn(project, kSystem); }

errors::Result<std::string> Hosts::EnsureIn(std::string_view project, Domain d) const {
  // Checked before PrepareHarnessProject so an unsupported domain creates no project folder.
  if (d.aqua && !startAqua_) return errors::Fail(spawn::ErrAquaUnsupported);
  auto dir = pty::PrepareHarnessProject(user_.Username, home_, project);
  if (!dir) return errors::Fail(dir.error());
  const auto socks = sockets(*dir, d);
  const std::string& host = socks[0];
  // Lock-free fast path: a live host whose version does not differ is returned at once, and a
  // probe error fails; a gone host or one of another build falls through to the lock.
  if (Probe p = probeHost(host); !p.gone) {
    if (p.err) return errors::Fail(p.err);
    if (!differs(p.version)) return host;
  }
  auto lock = lockHostStart(*dir, d);
  if (!lock) return errors::Fail(lock.error());
  // Probed again under the lock, since a starter that held it meanwhile may have started or
  // upgraded the host.
  Probe p = probeHost(host);
  if (p.err) return errors::Fail(p.err);
  if (!p.gone) return upgradeLocked(*dir, project, d, p);
  Probe next = probeHost(socks[1]);
  // With the project's host gone, an answering next host is used as it is, with no version check.
  if (next.answered()) return socks[1];
  // A next host that does not answer in time may still own live records:
  // only a gone one lets the domain be settled.
  if (next.gone) reconcile(*dir, project, d);
  // The empty mode starts a plain host at the project's host socket.
  return startHostAt(d, project, "", host);
}

// The lock keeps every other starter of this folder out, but not one that
// holds the lock of the folder as it was before someone removed it: its
// host and this one then race for the socket, and the loser ends before it
// is ready. A host of this build that answers once the start failed serves
// as well as the one started.
errors::Result<std::string> Hosts::startHostAt(Domain d, std::string_view project, std::string_view mode,
                                               const std::string& sock) const {
  auto pid = StartHost(d, project, mode);
  if (!pid) {
    // Under a start failure, a host at sock that answers with this build still serves; any other
    // outcome returns the start error.
    if (Probe p = probeHost(sock); p.answered() && !differs(p.version)) return sock;
    return errors::Fail(pid.error());
  }
  if (auto st = awaitHost(sock, kStartWait); !st) return errors::Fail(st.error());
  return sock;
}

errors::Result<std::string> Hosts::upgradeLocked(const std::string& project_dir, std::string_view project, Domain d,
                                                 const Probe& p) const {
  const std::string host = In(project_dir, d.hostSock());
  // Under the lock the host may already be of this build, because another starter upgraded it
  // while this one waited.
  if (!differs(p.version)) return host;
  // A handoff is tried only when the host speaks kHandoffProtocol and no note matches its current
  // lifetime; after a failure the note sends later starts of that same host straight to a next
  // host.
  if (p.protocol == harness_host::kHandoffProtocol && !upgradeFailedFor(project_dir, d)) {
    auto st = harness_host::Upgrade(host, [&]() { return StartHost(d, project, "adopt"); });
    if (st) return host;
    log::Warn("tenant/harness: host upgrade failed; the old host keeps serving and new harnesses go to a next host",
              {{"project", project}, {"aqua", d.aqua}, {"from", p.version}, {"to", build_}, {"err", st.error()}});
    rememberFailedUpgrade(project_dir, project, d);
  }
  return nextHost(project_dir, project, d, p.protocol);
}

errors::Result<std::string> Hosts::nextHost(const std::string& project_dir, std::string_view project, Domain d,
                                            std::int64_t host_protocol) const {
  const std::string next = In(project_dir, d.nextSock());
  // A next host of this build is reused; otherwise one is started in "next" mode at the next
  // socket while the old host keeps serving.
  if (Probe p = probeHost(next); p.answered() && !differs(p.version)) return next;
  log::Info("tenant/harness: the project's host is not upgraded; new harnesses go to a next host",
            {{"project", project},
             {"aqua", d.aqua},
             {"host_protocol", host_protocol},
             {"protocol", harness_host::kHandoffProtocol}});
  return startHostAt(d, project, "next", next);
}

}  // namespace vormel::tenant::harness
