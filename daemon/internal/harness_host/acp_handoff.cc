// ACP harnesses across a hand-off: an agent's pipes belong to the host that
// started it, so the old host lets turns finish, stops the agents and sends
// their session records; the new host starts each again and reloads its
// conversation with session/load.
#include <unistd.h>

#include <thread>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/osys/osys.h"
#include "daemon/internal/harness_host/server.h"
#include "daemon/internal/tenant/pty/harness_record.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::harness_host {

namespace {

constexpr auto kRestoreLimit = std::chrono::seconds(30);

// Whole seconds since the epoch from osys::Now; the value stored as ended_at and handed to
// markACPRunning.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(osys::Now().time_since_epoch()).count();
}

// Runs body on one thread per harness and joins every thread before returning, so the caller waits
// as long as the slowest body rather than the sum of all. body is captured by reference, which
// holds because no thread outlives this call; each thread holds its own copy of its shared_ptr.
void eachInParallel(const std::vector<std::shared_ptr<harness>>& all,
                    const std::function<void(const std::shared_ptr<harness>&)>& body) {
  std::vector<std::thread> tasks;
  tasks.reserve(all.size());
  for (const auto& e : all) tasks.emplace_back([&body, e] { body(e); });
  for (auto& t : tasks) t.join();
}

// Exactly 32 characters, each a digit or a lowercase a to f; an uppercase letter or any other
// length is refused.
bool isHarnessID(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A harness folder is named by the first 16 characters of its id, the same rule the tests use to
// find it.
std::string folderOf(const std::string& dir, const std::string& id) { return dir + "/" + id.substr(0, 16); }

}  // namespace

// ---- The old host ----

void server::parkACP(const std::vector<std::shared_ptr<harness>>& acp) {
  // The pointer is read under mu_ and the lock dropped before park, so the server lock is never
  // held while a turn finishes. A harness with no agent, or whose turns ended within kHandoffStep,
  // returns without logging.
  eachInParallel(acp, [this](const std::shared_ptr<harness>& e) {
    std::shared_ptr<acpHarness> a;
    {
      std::lock_guard lk(mu_);
      a = e->acp;
    }
    if (!a || a->park(kHandoffStep)) return;
    logf(gofmt::Sprintf("harness host: acp %s: its turn outlived %s; it ends with reason %s", e->name,
                        gotime::DurationString(kHandoffStep), "upgrade"));
  });
}

// Claims only harnesses with no end reason whose agent declared load_session; each claim gets a
// fresh restoring Signal, later closed by releaseClaims, restoreACP or releaseEntry.
std::vector<std::shared_ptr<harness>> server::claimACP(const std::vector<std::shared_ptr<harness>>& parked) {
  std::vector<std::shared_ptr<harness>> claimed;
  // The one place an ACP harness's lock is taken under the server's.
  std::lock_guard lk(mu_);
  for (const auto& e : parked) {
    if (!e->acp) continue;
    bool loadable = false;
    {
      std::lock_guard al(e->acp->mu);
      loadable = e->acp->reason.empty() && e->acp->sidecar.load_session;
    }
    if (!loadable) continue;
    e->restoring = std::make_shared<Signal>();
    claimed.push_back(e);
  }
  return claimed;
}

void server::releaseClaims(const std::vector<std::shared_ptr<harness>>& claimed) {
  std::lock_guard lk(mu_);
  for (const auto& e : claimed) {
    // exchange clears the field before Close, so a second release finds null and closes nothing
    // twice.
    if (e->restoring) std::exchange(e->restoring, nullptr)->Close();
  }
}

// One handoffState per claimed harness, in order; the first send that fails stops the loop, and
// states already sent stay sent. e->acp is not checked for null because claimACP only claims
// entries that have one.
errors::Status server::sendACPStates(int conn, const std::vector<std::shared_ptr<harness>>& claimed) {
  for (const auto& e : claimed) {
    std::shared_ptr<acpHarness> a;
    {
      std::lock_guard lk(mu_);
      a = e->acp;
    }
    handoffState st{.record = a->p.Record, .acp = a->handoffSidecar()};
    if (auto sent = sendJSON(conn, {}, st); !sent) {
      return errors::Fail(gofmt::Errorf("harness_host: handoff: send acp %s: %w", e->name, sent.error()));
    }
  }
  return errors::Ok();
}

void server::stopACPForHandoff(const std::vector<std::shared_ptr<harness>>& parked,
                               const std::vector<std::shared_ptr<harness>>& claimed) {
  eachInParallel(parked, [&](const std::shared_ptr<harness>& e) {
    std::shared_ptr<acpHarness> a;
    pid_t pid = 0;
    {
      std::lock_guard lk(mu_);
      a = e->acp;
      pid = e->pid;
    }
    if (!a) return;
    // A handed harness only needs its transcript flushed (sinkDone) before the new host reopens
    // it; one that cannot be reloaded ends for good, so the wait is for its exit.
    const bool handed = std::find(claimed.begin(), claimed.end(), e) != claimed.end();
    if (handed) {
      stopACP(e, a, pid, "upgrade", true);
      a->sinkDone->Wait();
    } else {
      stopACP(e, a, pid, "upgrade-no-load-session", false);
      e->exited.Wait();
    }
  });
}

// Restores the claimed harnesses on this host, one after another on the calling thread. A harness
// whose end state does not say it was handed off has its claim released instead.
void server::restoreACPLocally(const std::vector<std::shared_ptr<harness>>& claimed) {
  for (const auto& e : claimed) {
    std::shared_ptr<acpHarness> a;
    {
      std::lock_guard lk(mu_);
      a = e->acp;
    }
    // No agent gives an empty reason and handoff false, which releases the claim.
    auto [reason, handoff] = a ? a->endState() : std::pair<std::string, bool>{};
    if (!a || !handoff) {
      releaseClaims({e});
      continue;
    }
    {
      // A restore is a start again: requests wait for it.
      std::lock_guard lk(mu_);
      e->state = "starting";
    }
    restoreACP(e, a->p.Folder, a->p.Record, a->handoffSidecar());
  }
}

// ---- The new host ----

errors::Status server::receiveACP(int conn, json::Int count, std::set<std::string>& seen,
                                  std::vector<handoffState>& out) {
  // Reads exactly count states. seen carries the names of states already accepted, so a name that
  // repeats is refused; the first failure returns and out keeps only what was accepted before it.
  for (json::Int i = 0; i < count; ++i) {
    handoffState st;
    if (auto r = recvJSON(conn, 0, st); !r) {
      return errors::Fail(gofmt::Errorf("harness_host: adopt: acp harness: %w", r.error()));
    }
    if (auto ok = checkACPState(seen, st); !ok) return ok;
    seen.insert(st.record.name);
    out.push_back(std::move(st));
  }
  return errors::Ok();
}

errors::Status server::checkACPState(const std::set<std::string>& seen, const handoffState& st) {
  const auto& rec = st.record;
  if (rec.project != cfg_.Project || seen.contains(rec.name)) {
    return errors::Fail(gofmt::Errorf("%w: acp harness %s/%s does not belong here or repeats", ErrHandoffRefused,
                                      rec.project, rec.name));
  }
  // The session must be loadable and mcp_command an absolute path.
  if (!st.acp || st.acp->session_id.empty() || !st.acp->load_session || !st.acp->mcp_command.starts_with("/")) {
    return errors::Fail(gofmt::Errorf("%w: acp harness %s carries no loadable session", ErrHandoffRefused, rec.name));
  }
  if (!isHarnessID(rec.id)) {
    return errors::Fail(gofmt::Errorf("%w: acp harness %s has id %q", ErrHandoffRefused, rec.name, rec.id));
  }
  if (!recordIsLive(rec.id)) {
    return errors::Fail(gofmt::Errorf("%w: acp harness %s is no longer live on disk", ErrHandoffRefused, rec.name));
  }
  return errors::Ok();
}

bool server::recordIsLive(const std::string& id) {
  if (!isHarnessID(id)) return false;
  // The stored id must equal id, since the folder is named by only its first 16 characters; only a
  // starting or running record counts as live.
  auto rec = tenant::pty::loadHarnessRecord(folderOf(dir_, id));
  return rec && rec->id == id &&
         (rec->state == tenant::pty::kHarnessStarting || rec->state == tenant::pty::kHarnessRunning);
}

std::vector<std::shared_ptr<harness>> server::reserveRestores(const std::vector<handoffState>& states) {
  std::vector<std::shared_ptr<harness>> out;
  std::lock_guard lk(mu_);
  for (const auto& st : states) {
    auto e = std::make_shared<harness>();
    e->name = st.record.name;
    e->id = st.record.id;
    // Any entry already under this name is replaced. Entries come back in the order of states,
    // which restoreAdopted pairs by index.
    harnesses_[e->name] = e;
    out.push_back(e);
  }
  return out;
}

void server::restoreAdopted(const std::vector<std::shared_ptr<harness>>& entries,
                            const std::vector<handoffState>& states) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Each restore runs in its own task; the lambda copies the entry and state so they outlive the
    // caller's vectors. st.acp is dereferenced because checkACPState refused every state without
    // one.
    go([this, e = entries[i], st = states[i]] { restoreACP(e, folderOf(dir_, st.record.id), st.record, *st.acp); });
  }
}

// ---- Both ----

void server::restoreACP(const std::shared_ptr<harness>& e, const std::string& folder,
                        const tenant::pty::HarnessRecord& rec, const acpSidecar& sidecar) {
  // Checked again here because the record may have ended between the receive and this restore.
  if (!recordIsLive(rec.id)) {
    logf(gofmt::Sprintf("harness host: acp %s ended before its restore; not restarted", e->name));
    releaseEntry(e);
    return;
  }
  auto a = reopenACP(e, folder, rec, sidecar);
  if (!a) {
    logf(gofmt::Sprintf("harness host: acp %s was not restored: %v", e->name, a.error()));
    recordRestoreFailure(e, folder, a.error(), rec);
    return;
  }
  (void)markACPRunning(*a, UnixNow());
  {
    std::lock_guard lk(mu_);
    // Requests waiting on restoring are let go only once the agent is reopened and its record
    // marked running.
    if (e->restoring) std::exchange(e->restoring, nullptr)->Close();
  }
  launchACP(e, *a);
  logf(gofmt::Sprintf("harness host: acp %s restored as pid %d (session %s)", e->name, (*a)->p.Cmd,
                      (*a)->sidecar.session_id));
}

errors::Result<std::shared_ptr<acpHarness>> server::reopenACP(const std::shared_ptr<harness>& e,
                                                              const std::string& folder,
                                                              const tenant::pty::HarnessRecord& rec,
                                                              const acpSidecar& sidecar) {
  // The restarted agent gets the environment built from the record's context tokens, then a fresh
  // acpHarness whose sidecar and turn sequence come from the old host, so turn numbers continue
  // from sidecar.turns instead of restarting at 1.
  auto env = acpEnviron(rec.context_tokens);
  if (!env) return errors::Fail(env.error());
  auto p = tenant::pty::RestartACPHarness(*cfg_.User, folder, *env, rec);
  if (!p) return errors::Fail(p.error());
  publishLeader(e, *p);
  auto a = newACPHarness(std::move(*p), e->name, sidecar.mcp_command, cfg_.Logf, cfg_.PermSecond);
  {
    std::lock_guard lk(a->mu);
    a->sidecar = sidecar;
    a->turnSeq = sidecar.turns;
  }
  auto [ctx, cancel] = context::WithTimeout(context::Background(), kRestoreLimit);
  // beginLoad and endLoad bracket openACP with load set, so updates the agent replays during
  // session/load are set apart in the transcript; endLoad gets whether the load succeeded.
  a->sink->beginLoad();
  errors::Status st = openACP(a, ctx, true);
  a->sink->endLoad(bool(st));
  if (!st) {
    // A failed open tears the restarted agent down before the error goes back to restoreACP.
    abortACP(a);
    return errors::Fail(st.error());
  }
  return a;
}

void server::recordRestoreFailure(const std::shared_ptr<harness>& e, const std::string& folder,
                                  const errors::Error& err, const tenant::pty::HarnessRecord& rec) {
  // ErrNoLoadSession gives the same reason the old host uses for harnesses it could not hand off;
  // any other error becomes "restore-failed: " plus its text.
  const std::string reason =
      errors::Is(err, ErrNoLoadSession) ? "upgrade-no-load-session" : "restore-failed: " + err.Text();
  if (auto st = tenant::pty::MarkACPExited(folder, osys::Now()); !st) {
    logf(gofmt::Sprintf("harness host: %s: meta: %v", e->name, st.error()));
  }
  {
    // Under the record lock, over what is on disk now.
    auto lock = tenant::session::LockRecord(folder);
    if (!lock) {
      logf(gofmt::Sprintf("harness host: %s: %v", e->name, lock.error()));
    } else {
      tenant::pty::HarnessRecord out = rec;
      // The record on disk is preferred when it still carries this id, so fields written since the
      // hand-off are kept; otherwise the handed-off record is the base.
      if (auto stored = tenant::pty::loadHarnessRecord(folder); stored && stored->id == rec.id) out = *stored;
      out.state = std::string(tenant::pty::kHarnessExited);
      out.ended_at = UnixNow();
      out.end_reason = reason;
      out.exit_code.reset();
      out.exit_code_unknown_reason = "handed off";
      if (auto st = tenant::pty::saveHarnessRecord(folder, out); !st) {
        logf(gofmt::Sprintf("harness host: %s: %v", e->name, st.error()));
      }
    }
  }
  // The entry is released whether or not the record was saved.
  releaseEntry(e);
}

// Marks the entry reaped and forgets it under mu_, then closes restoring, settled and exited so
// every waiter wakes; notifyChanged is called after the lock is dropped.
void server::releaseEntry(const std::shared_ptr<harness>& e) {
  {
    std::lock_guard lk(mu_);
    e->reaped = true;
    forgetLocked(e);
    if (e->restoring) std::exchange(e->restoring, nullptr)->Close();
    e->settled.Close();
    e->exited.Close();
  }
  notifyChanged();
}

}  // namespace vormel::harness_host
