// The new host's side of a hand-off: wait on the hand-off socket for the
// old host, receive its harnesses, and only after its commit take the host
// socket, run the terminal harnesses and restore the ACP ones, then serve.
#include <unistd.h>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "daemon/internal/harness_host/server.h"
#include "daemon/internal/tenant/pty/harness_host.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::harness_host {

namespace {

constexpr auto kOldHostWait = std::chrono::seconds(30);

void abandonAll(std::vector<std::shared_ptr<tenant::pty::Harness>>& pty) {
  for (auto& h : pty) h->Abandon();
  pty.clear();
}

}  // namespace

std::function<void(std::string_view step)> adoptStep = [](std::string_view) {};

errors::Status serveAdopter(const context::Context& stop, Config cfg) {
  const bool aqua = cfg.Domain == "aqua";
  const std::string name = handoffSockName(aqua);
  auto ln = tenant::pty::ListenHarnessHostAt(cfg.User->Username, cfg.Home, cfg.Project, name);
  if (!ln) return errors::Fail(ln.error());
  const std::string path = ln->project_dir + "/" + name;
  cfg.OnReady();

  // acceptOldHost: one connection, then the hand-off socket goes.
  errors::Result<std::shared_ptr<holder::Conn>> got = [&]() -> errors::Result<std::shared_ptr<holder::Conn>> {
    ln->listener->SetDeadline(holder::Clock::now() + kOldHostWait);
    auto c = ln->listener->Accept();
    if (!c) return errors::Fail(gofmt::Errorf("harness_host: adopt: no old host connected: %w", c.error()));
    return *c;
  }();
  ::unlink(path.c_str());
  ln->listener->Close();
  if (!got) return errors::Fail(got.error());
  std::shared_ptr<holder::Conn> conn = *got;
  const uid_t want = cfg.User->UID;
  std::optional<uid_t> peer = cfg.peerUID(conn->fd());
  if (!peer || *peer != want) {
    conn->Close();
    return errors::Fail(gofmt::Errorf("%w: the old host runs as uid %d (reported=%v), not %d", ErrHandoffRefused,
                                      peer ? int(*peer) : -1, peer.has_value(), int(want)));
  }
  if (auto st = writePID(conn->fd(), ::getpid()); !st) {
    conn->Close();
    return errors::Fail(gofmt::Errorf("harness_host: adopt: send pid: %w", st.error()));
  }

  auto srv = std::make_unique<server>(ln->project_dir, nullptr, std::move(cfg));
  errors::Status adopted = srv->adopt(conn->fd());
  conn->Close();
  if (!adopted) {
    srv->logf(gofmt::Sprintf("harness host: adoption failed; the old host keeps every harness: %v", adopted.error()));
    return adopted;
  }
  return srv->serve(stop);
}

errors::Status server::adopt(int conn) {
  std::vector<std::shared_ptr<tenant::pty::Harness>> pty;
  std::vector<handoffState> acp;
  if (auto st = receiveHarnesses(conn, pty, acp); !st) return st;
  return takeOver(conn, pty, acp);
}

errors::Status server::receiveHarnesses(int conn, std::vector<std::shared_ptr<tenant::pty::Harness>>& pty,
                                        std::vector<handoffState>& acp) {
  handoffHello hello;
  if (auto r = recvJSON(conn, 0, hello); !r) {
    return errors::Fail(gofmt::Errorf("harness_host: adopt: hello: %w", r.error()));
  }
  if (auto st = hello.check(cfg_.Project); !st) return st;
  std::set<std::string> seen;
  for (json::Int i = 0; i < hello.count; ++i) {
    auto h = receiveOne(conn, seen);
    if (!h) {
      abandonAll(pty);
      return errors::Fail(h.error());
    }
    pty.push_back(std::move(*h));
  }
  if (auto st = receiveACP(conn, hello.acp_count, seen, acp); !st) {
    abandonAll(pty);
    return st;
  }
  adoptStep("received");
  return errors::Ok();
}

errors::Result<std::shared_ptr<tenant::pty::Harness>> server::receiveOne(int conn, std::set<std::string>& seen) {
  handoffState st;
  auto files = recvJSON(conn, 2, st);
  if (!files) return errors::Fail(gofmt::Errorf("harness_host: adopt: harness: %w", files.error()));
  const tenant::pty::HarnessRecord& rec = st.record;
  if (rec.project != cfg_.Project || seen.contains(rec.name)) {
    fdpass::CloseFiles(*files);
    return errors::Fail(
        gofmt::Errorf("%w: harness %s/%s does not belong here or repeats", ErrHandoffRefused, rec.project, rec.name));
  }
  const int master = (*files)[0].Release();
  const int listener = (*files)[1].Release();
  auto h = tenant::pty::AdoptHarness(dir_, master, listener, rec);  // takes both descriptors
  if (!h) return errors::Fail(h.error());
  h->UseResumeToken(st.token);
  seen.insert(rec.name);
  return std::make_shared<tenant::pty::Harness>(std::move(*h));
}

errors::Status server::takeOver(int conn, std::vector<std::shared_ptr<tenant::pty::Harness>>& pty,
                                const std::vector<handoffState>& acp) {
  errors::Status st = writeStep(conn, kStepArrived);
  if (st) st = expectStep(conn, kStepCommit, kHandoffStep);
  if (!st) {
    abandonAll(pty);
    return st;
  }
  adoptStep("committed");
  const bool aqua = cfg_.Domain == "aqua";
  auto ln = tenant::pty::ListenSwapSocket(dir_, sockName(aqua, ""));
  if (!ln) {
    abandonAll(pty);
    return errors::Fail(ln.error());
  }
  {
    std::lock_guard lk(mu_);
    ln_ = std::move(*ln);
  }
  {
    // Each harness's record is saved and its engine started by its own
    // worker, beside the host record: a harness serves as soon as its own
    // record names this host, not after every save before it (each save
    // syncs twice). All are saved before "done": the old host exits on it,
    // and by then every record names the host that serves it.
    context::Group savers;
    for (const auto& h : pty) {
      if (auto st = savers.Go([this, h](const context::Context&) { launchAdopted(h); }); !st) launchAdopted(h);
    }
    if (auto saved = saveHostRecord("running"); !saved) logf(gofmt::Sprintf("harness host: %v", saved.error()));
    savers.Wait();
  }
  auto restores = reserveRestores(acp);
  adoptStep("swapped");
  if (auto done = writeStep(conn, kStepDone); !done) {
    logf(gofmt::Sprintf("harness host: adopt: the old host did not take the done step: %v", done.error()));
  }
  restoreAdopted(restores, acp);
  logf(gofmt::Sprintf("harness host: adopted %d harnesses of project %s", int(pty.size()), cfg_.Project));
  return errors::Ok();
}

void server::launchAdopted(const std::shared_ptr<tenant::pty::Harness>& h) {
  // Under the record lock, over what is on disk: a reconciliation written
  // meanwhile is kept.
  {
    auto lock = tenant::session::LockRecord(h->Folder);
    if (!lock) {
      logf(gofmt::Sprintf("harness host: %s: %v", h->Record.name, lock.error()));
    } else {
      tenant::pty::HarnessRecord rec = h->Record;
      if (auto stored = tenant::pty::loadHarnessRecord(h->Folder); stored && stored->id == h->ID) rec = *stored;
      rec.host_pid = ::getpid();
      rec.state = std::string(tenant::pty::kHarnessRunning);
      if (auto saved = tenant::pty::saveHarnessRecord(h->Folder, rec); !saved) {
        logf(gofmt::Sprintf("harness host: %s: %v", rec.name, saved.error()));
      }
      h->Record = rec;
    }
  }
  auto e = std::make_shared<harness>();
  e->name = h->Record.name;
  {
    std::lock_guard lk(mu_);
    harnesses_[e->name] = e;
  }
  launch(e, h);
}

}  // namespace vormel::harness_host
