// The old host's side of a hand-off: park every harness, pass the terminal
// harnesses with their descriptors and the reloadable ACP sessions to the
// newer host, then commit and exit, or roll back and serve on.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/osys/osys.h"
#include "daemon/internal/harness_host/server.h"
#include "daemon/internal/tenant/pty/harness_host.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::harness_host {

namespace {

constexpr auto kPeerGoneWait = std::chrono::seconds(10);

// Reads and discards until the peer has let go of the connection, or 10 s.
void awaitPeerGone(int conn) {
  const auto deadline = fdpass::After(kPeerGoneWait);
  char buf[64];
  for (;;) {
    if (auto st = fdpass::WaitFd(conn, POLLIN, deadline); !st) return;
    ssize_t n = ::recv(conn, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
  }
}

}  // namespace

Reply server::handoff() {
  handoffRun run;
  auto pty = parkForHandoff(run);
  if (!pty) return errorReply(pty.error());
  if (auto st = sendHandoff(run, *pty); !st) {
    logf(gofmt::Sprintf("harness host: handoff failed, serving every harness again: %v", st.error()));
    rollBack(run, *pty);
    return errorReply(st.error());
  }
  commitHandoff(run, *pty);
  return Reply{.ok = true};
}

errors::Result<std::vector<std::shared_ptr<harness>>> server::parkForHandoff(handoffRun& run) {
  std::vector<std::shared_ptr<harness>> all;
  {
    std::lock_guard lk(mu_);
    if (closing_) return errors::Fail(ErrHostClosing);
    for (auto& [name, e] : harnesses_) {
      if (e->h && !e->canHandOff) {
        return errors::Fail(gofmt::Errorf("%w: %s cannot be handed off on this platform", ErrHandoffRefused, e->name));
      }
      all.push_back(e);
    }
    closing_ = true;
    handingOff_ = true;
  }
  // Every engine is told first and then waited for: they park side by
  // side, so no client waits for the engines parked before its own.
  std::vector<std::shared_ptr<harness>> stopping;
  for (const auto& e : all) {
    e->settled.Wait();
    std::lock_guard lk(mu_);
    if (e->acp) run.parkedACP.push_back(e);
    if (e->h) {
      stopping.push_back(e);
      if (!e->stopClosed) {
        e->stopClosed = true;
        e->stop->Close();
      }
    }
  }
  std::vector<std::shared_ptr<harness>> pty;
  for (const auto& e : stopping) {
    // False: its program ended meanwhile; its exit is recorded as usual.
    if (e->parked.take()) pty.push_back(e);
  }
  parkACP(run.parkedACP);
  return pty;
}

errors::Status server::sendHandoff(handoffRun& run, const std::vector<std::shared_ptr<harness>>& pty) {
  const std::string path = dir_ + "/" + handoffSockName(cfg_.Domain == "aqua");
  {
    auto [ctx, cancel] = context::WithTimeout(context::Background(), kHandoffStep);
    auto fd = osys::DialUnix(path, ctx);
    if (!fd) return errors::Fail(gofmt::Errorf("harness_host: handoff: dial the new host: %w", fd.error()));
    run.conn = fdpass::File(*fd, "handoff");
  }
  const int conn = run.conn.fd();
  const uid_t want = cfg_.User->UID;
  std::optional<uid_t> peer = cfg_.peerUID(conn);
  if (!peer || *peer != want) {
    return errors::Fail(gofmt::Errorf("%w: the new host runs as uid %d (reported=%v), not %d", ErrHandoffRefused,
                                      peer ? int(*peer) : -1, peer.has_value(), int(want)));
  }
  auto pid = readPID(conn);
  if (!pid) return errors::Fail(pid.error());
  run.newPid = *pid;
  run.claimedACP = claimACP(run.parkedACP);
  handoffHello hello{.protocol = cfg_.HandoffProtocol,
                     .project = cfg_.Project,
                     .version = cfg_.Version,
                     .count = json::Int(pty.size())};
  if (!run.parkedACP.empty()) {
    hello.protocol = kHandoffACPProtocol;
    hello.acp_count = json::Int(run.claimedACP.size());
  }
  if (auto st = sendJSON(conn, {}, hello); !st) {
    return errors::Fail(gofmt::Errorf("harness_host: handoff: hello: %w", st.error()));
  }
  for (const auto& e : pty) {
    if (auto st = sendHarness(conn, e); !st) return st;
  }
  if (auto st = sendACPStates(conn, run.claimedACP); !st) return st;
  if (auto st = expectStep(conn, kStepArrived, kHandoffStep); !st) return st;
  stopACPForHandoff(run.parkedACP, run.claimedACP);
  run.committed = true;
  run.acpStopped = true;
  if (auto st = writeStep(conn, kStepCommit); !st) {
    return errors::Fail(gofmt::Errorf("harness_host: handoff: commit: %w", st.error()));
  }
  return expectStep(conn, kStepDone, kHandoffStep);
}

errors::Status server::sendHarness(int conn, const std::shared_ptr<harness>& e) {
  std::shared_ptr<tenant::pty::Harness> h;
  {
    std::lock_guard lk(mu_);
    h = e->h;
  }
  // The engine is parked: nothing else touches the harness now.
  auto files = h->HandoffFiles();
  if (!files) return errors::Fail(files.error());
  fdpass::File dup(files->listener, "listener");  // closed whatever the send does
  const int fds[] = {files->master, files->listener};
  handoffState st{.record = h->Record, .token = h->ResumeToken()};
  if (auto sent = sendJSON(conn, fds, st); !sent) {
    return errors::Fail(gofmt::Errorf("harness_host: handoff: send %s: %w", e->name, sent.error()));
  }
  return errors::Ok();
}

void server::rollBack(handoffRun& run, const std::vector<std::shared_ptr<harness>>& pty) {
  if (run.newPid > 1) (void)osys::Kill(run.newPid, SIGKILL);
  if (run.conn.valid()) {
    awaitPeerGone(run.conn.fd());
    run.conn.Close();
  }
  if (run.committed) reclaimAfterCommit(pty);
  {
    std::lock_guard lk(mu_);
    for (auto& [name, e] : harnesses_) {
      if (!e->stopClosed) continue;
      e->stop = std::make_shared<Signal>();
      e->stopClosed = false;
    }
    closing_ = false;
    handingOff_ = false;
  }
  for (const auto& e : pty) e->resume.post(true);
  for (const auto& e : run.parkedACP) {
    std::shared_ptr<acpHarness> a;
    {
      std::lock_guard lk(mu_);
      a = e->acp;
    }
    if (a) a->unpark();
  }
  if (run.acpStopped) {
    restoreACPLocally(run.claimedACP);
  } else {
    releaseClaims(run.claimedACP);
  }
}

void server::reclaimAfterCommit(const std::vector<std::shared_ptr<harness>>& pty) {
  const std::string own = sockName(cfg_.Domain == "aqua", cfg_.Mode);
  if (auto ln = tenant::pty::ListenSwapSocket(dir_, own); !ln) {
    logf(gofmt::Sprintf("harness host: could not take %s back after a failed handoff: %v", own, ln.error()));
  } else {
    replaceListener(std::move(*ln));
  }
  if (auto st = saveHostRecord("running"); !st) logf(gofmt::Sprintf("harness host: %v", st.error()));
  for (const auto& e : pty) {
    std::shared_ptr<tenant::pty::Harness> h;
    {
      std::lock_guard lk(mu_);
      h = e->h;
    }
    // Over what is on disk: the new host may have written its pid there.
    {
      auto lock = tenant::session::LockRecord(h->Folder);
      if (!lock) {
        logf(gofmt::Sprintf("harness host: %s: %v", e->name, lock.error()));
      } else {
        tenant::pty::HarnessRecord rec = h->Record;
        if (auto stored = tenant::pty::loadHarnessRecord(h->Folder); stored && stored->id == h->ID) rec = *stored;
        rec.host_pid = ::getpid();
        rec.state = std::string(tenant::pty::kHarnessRunning);
        if (auto st = tenant::pty::saveHarnessRecord(h->Folder, rec); !st) {
          logf(gofmt::Sprintf("harness host: %s: %v", e->name, st.error()));
        }
        h->Record = rec;
      }
    }
    if (auto st = h->ReopenRing(); !st) logf(gofmt::Sprintf("harness host: %s: reopen ring: %v", e->name, st.error()));
  }
}

void server::replaceListener(std::unique_ptr<holder::Listener> ln) {
  std::unique_ptr<holder::Listener> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(ln_, std::move(ln));
  }
  // The path is the new listener's now; closing the old one leaves it. The
  // object stays until the server goes, as loops may still hold it.
  // The thread accepting on the old one moves over to the new one.
  if (old) {
    old->Close();
    std::lock_guard lk(mu_);
    retired_.push_back(std::move(old));
  }
}

void server::commitHandoff(handoffRun& run, const std::vector<std::shared_ptr<harness>>& pty) {
  {
    std::lock_guard lk(mu_);
    handedOff_ = true;
    for (const auto& e : pty) {
      e->handedOff = true;
      e->released.Close();
    }
    for (const auto& e : run.claimedACP) {
      e->handedOff = true;
      if (e->restoring) std::exchange(e->restoring, nullptr)->Close();
    }
    // The listener leaves its socket file when closed: the path is the new host's.
  }
  for (const auto& e : pty) e->resume.post(false);
  run.conn.Close();
  logf(gofmt::Sprintf("harness host: handed %d harnesses to pid %d; exiting", int(pty.size()), run.newPid));
  closeAllEnded();
}

}  // namespace vormel::harness_host
