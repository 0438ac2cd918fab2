// Terminal harnesses in the host: name reservation, start, the supervisor
// and engine tasks, the exit record, and ends with a grace and SIGKILL.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/osys/osys.h"
#include "daemon/internal/harness_host/server.h"
#include "daemon/internal/resume_record/resume_record.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::harness_host {

namespace {

using std::chrono::steady_clock;

// How long supervise waits, per round, for the engine task to finish after the program has ended.
// If the engine is not parked when a round expires, the whole process group is killed.
constexpr auto kTerminalHoldGrace = std::chrono::seconds(2);
// How long escalate waits, after the exit record is written, for the group to empty. When it
// expires, it only logs.
constexpr auto kAfterKillGrace = std::chrono::seconds(5);
// Poll interval for groupEndedBy and for the waitid fallback in awaitProgram when pidfd_open
// fails.
constexpr auto kGroupPoll = std::chrono::milliseconds(20);

// Whole seconds since the epoch, taken from osys::Now; this becomes the record's ended_at.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(osys::Now().time_since_epoch()).count();
}

// Matches the 128+signal codes that exitCode produces, e.g. SIGTERM (15) gives 143 and SIGKILL (9)
// gives 137.
bool IsShutdownCode(int code) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    if (code == 128 + sig) return true;
  }
  return false;
}

// Signal 0 to -group checks for members without sending anything. Only ESRCH counts as gone, so
// EPERM or any other failure leaves the group counted as present.
bool GroupGone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

}  // namespace

// Maps waitid's si_code and si_status to a shell-style code: a normal exit passes its status
// through, a signal death gives 128 plus the signal, and any other si_code gives -1.
int exitCode(int how, int status) {
  switch (how) {
    case CLD_EXITED: return status;
    case CLD_KILLED:
    case CLD_DUMPED: return 128 + status;
    default: return -1;
  }
}

// Claims the name under mu_ before anything starts, so two starts of one name cannot both proceed.
// It refuses once endAll has set closing_.
errors::Result<std::shared_ptr<harness>> server::reserve(const std::string& name) {
  std::lock_guard lk(mu_);
  if (closing_) return errors::Fail(ErrHostClosing);
  if (harnesses_.contains(name)) return errors::Fail(ErrHarnessExists);
  auto e = std::make_shared<harness>();
  e->name = name;
  harnesses_[name] = e;
  return e;
}

// Caller holds mu_. The erase happens only while the map still points at this very entry, so a
// newer harness under the same name survives. idleSince_ is stamped when the map becomes empty.
void server::forgetLocked(const std::shared_ptr<harness>& e) {
  auto it = harnesses_.find(e->name);
  if (it != harnesses_.end() && it->second == e) harnesses_.erase(it);
  if (harnesses_.empty()) idleSince_ = steady_clock::now();
}

// Undoes a reserve whose start failed. Closing settled and exited lets any endOne waiting on this
// entry return.
void server::release(const std::shared_ptr<harness>& e) {
  {
    std::lock_guard lk(mu_);
    forgetLocked(e);
    e->settled.Close();
    e->exited.Close();
  }
  notifyChanged();
}

errors::Result<tenant::pty::Harness> server::startOrResume(const Request& req) {
  tenant::pty::HarnessSpec spec{.ID = req.id,
                                .Project = cfg_.Project,
                                .Name = req.name,
                                .Argv = req.argv,
                                .Cwd = req.cwd,
                                .Cols = req.cols,
                                .Rows = req.rows,
                                .Term = req.term,
                                .ColorTerm = req.color_term,
                                .Lang = req.lang,
                                .Aqua = cfg_.Domain == "aqua",
                                .StartedBy = req.started_by};
  // If either dimension is zero, both are replaced, so 0x50 becomes 80x24.
  if (spec.Cols == 0 || spec.Rows == 0) {
    spec.Cols = 80;
    spec.Rows = 24;
  }
  if (req.reuse) return tenant::pty::ResumeHarness(*cfg_.User, cfg_.Home, spec);
  return tenant::pty::StartHarness(*cfg_.User, cfg_.Home, spec);
}

// ACP transports take their own path. For terminals, a failed start releases the reserved name. A
// failed running mark is only logged and does not stop the launch.
Reply server::start(const Request& req) {
  if (req.transport == "acp") return startACP(req);
  auto e = reserve(req.name);
  if (!e) return errorReply(e.error());
  auto h = startOrResume(req);
  if (!h) {
    logf(gofmt::Sprintf("harness host: %s did not start: %v", req.name, h.error()));
    release(*e);
    return errorReply(h.error());
  }
  auto run = std::make_shared<tenant::pty::Harness>(std::move(*h));
  if (auto st = tenant::pty::MarkHarnessRunning(*run); !st) {
    logf(gofmt::Sprintf("harness host: %s: %v", req.name, st.error()));
  }
  // The record is copied before launch, because the supervisor task may rewrite run->Record once
  // it runs.
  tenant::pty::HarnessRecord rec = run->Record;
  launch(*e, run);
  logf(gofmt::Sprintf("harness host: %s running as %s, program pid %d", req.name, rec.id, rec.program_pid));
  return Reply{.ok = true, .harness = rec};
}

// Fills the entry and closes settled under mu_ before the supervisor starts, so endOne never reads
// a half-filled entry.
void server::launch(const std::shared_ptr<harness>& e, std::shared_ptr<tenant::pty::Harness> h) {
  {
    std::lock_guard lk(mu_);
    e->h = h;
    e->canHandOff = h->CanHandOff();
    e->id = h->ID;
    e->pid = pid_t(h->Record.program_pid);
    e->state = "running";
    e->settled.Close();
  }
  go([this, e, h] { supervise(e, h); });
}

void server::supervise(const std::shared_ptr<harness>& e, const std::shared_ptr<tenant::pty::Harness>& h) {
  // Read before the engine task exists: a hand-off's release rewrites it there.
  const pid_t child = h->Cmd;
  auto done = runEngine(e, h);
  // Yields no code when the program is not this process's child or was handed off. Otherwise the
  // program has ended but is not yet reaped.
  std::optional<int> code = awaitProgram(e, child, *done);
  if (wasHandedOff(e)) return;  // the newer host records the end
  // Each round waits for the engine's done signal. A child left behind still holding the terminal
  // gets its group killed and the PTY closed, which ends the engine's reads.
  while (!done->WaitFor(kTerminalHoldGrace)) {
    if (wasHandedOff(e)) return;
    // A parked engine holds the terminal for the hand-off's decision, not
    // for a left-behind child.
    if (parkedNow(e)) continue;
    logf(gofmt::Sprintf("harness host: %s exited but its process group still holds the terminal; killing the group",
                        e->name));
    {
      std::lock_guard lk(mu_);
      killGroupLocked(e, e->pid);
    }
    if (h->PTY) (void)h->PTY->Close();  // the engine's reads end
    done->Wait();
  }
  if (wasHandedOff(e)) return;
  // The group goes before its leader is reaped, so a reused pid never gets
  // the group's signal.
  if (child > 0) {
    std::lock_guard lk(mu_);
    killGroupLocked(e, e->pid);
    int status = 0;
    // Reaped only after the group kill, and retried on EINTR. Clearing Cmd and setting reaped
    // tells killGroupLocked and groupEndedBy that the pid may now be reused.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    h->Cmd = -1;
    e->reaped = true;
  }
  recordExit(e, h, code);
}

std::shared_ptr<Signal> server::runEngine(const std::shared_ptr<harness>& e,
                                          const std::shared_ptr<tenant::pty::Harness>& h) {
  auto done = std::make_shared<Signal>();
  go([this, e, h, done] {
    for (;;) {
      // Runs until the program ends or the entry's stop context is cancelled. It is re-entered
      // after each resumed park.
      auto st = h->RunEngineUntil(stopOf(e)->ctx());
      if (!st && errors::Is(st.error(), tenant::pty::ErrHandoffNeedsDeadlines)) {
        // This one cannot be parked: it runs until its program ends.
        st = h->RunEngineUntil(std::nullopt);
      }
      // A hand-off park surfaces as ErrEngineHandoff. Any other error is logged and ends the loop.
      const bool parked = !st && errors::Is(st.error(), tenant::pty::ErrEngineHandoff);
      if (!st && !parked) logf(gofmt::Sprintf("harness host: %s engine: %v", e->name, st.error()));
      e->parked.post(parked);
      if (!parked) break;
      // take() yields false when the hand-off went through; the new host then owns everything, so
      // this host abandons the harness.
      if (!e->resume.take()) {
        // Handed off: terminal, listener and socket file are the new host's.
        h->Abandon();
        break;
      }
    }
    // Closed on every way out of the loop; supervise and awaitProgram wait on it.
    done->Close();
  });
  return done;
}

std::shared_ptr<Signal> server::stopOf(const std::shared_ptr<harness>& e) {
  std::lock_guard lk(mu_);
  return e->stop;
}

bool server::wasHandedOff(const std::shared_ptr<harness>& e) {
  std::lock_guard lk(mu_);
  return e->handedOff;
}

bool server::parkedNow(const std::shared_ptr<harness>& e) {
  std::lock_guard lk(mu_);
  return e->stopClosed;
}

// With a child, this waits until it exits or until released fires, which cancels the wait and
// yields no code.
std::optional<int> server::awaitProgram(const std::shared_ptr<harness>& e, pid_t child, const Signal& done) {
  if (child <= 0) {
    // Not this process's child: its end is the engine's.
    done.Wait();
    std::lock_guard lk(mu_);
    e->reaped = true;
    return std::nullopt;
  }
  // Until the program ends or a committed hand-off gives it to the new host,
  // which this host must not wait for: it exits with the program running.
  if (int pfd = int(::syscall(SYS_pidfd_open, child, 0)); pfd >= 0) {
    auto r = context::Poll(e->released.ctx(), pfd, POLLIN);
    ::close(pfd);
    if (r && *r == context::PollResult::kCancelled) return std::nullopt;
  } else {
    siginfo_t probe{};
    for (;;) {
      probe.si_pid = 0;
      const int r = ::waitid(P_PID, id_t(child), &probe, WEXITED | WNOWAIT | WNOHANG);
      // Stops on an exit seen or on any error other than EINTR; the final waitid then reports that
      // error as -1.
      if ((r == 0 && probe.si_pid != 0) || (r != 0 && errno != EINTR)) break;
      if (e->released.WaitFor(kGroupPoll)) return std::nullopt;
    }
  }
  // Waited for without reaping: the pid stays the group's until the reap.
  siginfo_t info{};
  // WNOWAIT leaves the program a zombie, so its pid cannot be handed out before supervise kills
  // the group.
  while (::waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return -1;
  }
  return exitCode(info.si_code, info.si_status);
}

// Caller holds mu_. A leader that is reaped with an empty group is skipped, since its pid could
// belong to another process by now.
void server::killGroupLocked(const std::shared_ptr<harness>& e, pid_t group) {
  // A reaped leader whose group is empty has given its id back.
  if (group <= 0 || (e->reaped && GroupGone(group))) return;
  (void)::kill(-group, SIGKILL);
}

void server::recordExit(const std::shared_ptr<harness>& e, const std::shared_ptr<tenant::pty::Harness>& h,
                        std::optional<int> code) {
  if (h->Ring) h->Ring.reset();
  const std::int64_t ended = UnixNow();
  bool interrupted = false;
  if (code) {
    logf(gofmt::Sprintf("harness host: %s exited with %d", e->name, *code));
    // Interrupted only during host shutdown, for a shutdown-signal code, and when no client asked
    // for this end.
    interrupted = isShuttingDown() && IsShutdownCode(*code) && !endedByClient(h->ID);
  } else {
    logf(gofmt::Sprintf("harness host: %s exited; its code is unknown (%s)", e->name, "handed off"));
  }
  auto apply = [&](tenant::pty::HarnessRecord& rec) {
    rec.state = std::string(tenant::pty::kHarnessExited);
    rec.ended_at = ended;
    if (code) {
      rec.exit_code = *code;
      rec.exit_code_unknown_reason.clear();
    } else {
      rec.exit_code.reset();
      rec.exit_code_unknown_reason = "handed off";
    }
    // Interruption overrides the exit: the state becomes interrupted and no code or unknown-reason
    // is kept.
    if (interrupted) {
      rec.state = std::string(tenant::pty::kHarnessInterrupted);
      rec.interrupt_reason = "host_shutdown";
      rec.exit_code.reset();
      rec.exit_code_unknown_reason.clear();
    }
  };
  // Under the record lock, over what is on disk now: a reconciliation or a
  // restart mark written meanwhile is kept.
  {
    auto lock = tenant::session::LockRecord(h->Folder);
    if (!lock) {
      logf(gofmt::Sprintf("harness host: %s: %v", e->name, lock.error()));
    } else {
      tenant::pty::HarnessRecord rec = h->Record;
      // The stored record wins only when it has the same id; otherwise the in-memory one is the
      // base.
      if (auto stored = tenant::pty::loadHarnessRecord(h->Folder); stored && stored->id == h->ID) rec = *stored;
      apply(rec);
      if (auto st = tenant::pty::saveHarnessRecord(h->Folder, rec); !st) {
        logf(gofmt::Sprintf("harness host: %s: %v", e->name, st.error()));
      }
      // The in-memory record takes the change even when saving it failed.
      h->Record = rec;
    }
  }
  dropResumeIfEnded(e, *h);
  {
    // The entry is forgotten and exited is closed only after the record is written, so endOne's
    // waiters see the final record.
    std::lock_guard lk(mu_);
    forgetLocked(e);
    e->exited.Close();
  }
  notifyChanged();
}

// An all-end marks the host closing and waits for every harness. A single end of a name not in the
// map replies ErrNotRunning.
Reply server::end(const Request& req) {
  if (req.all) {
    noteClientEndAll();
    endAll();
    closeAllEnded();
    return Reply{.ok = true};
  }
  std::shared_ptr<harness> e;
  {
    std::lock_guard lk(mu_);
    if (auto it = harnesses_.find(req.name); it != harnesses_.end()) e = it->second;
  }
  if (!e) return errorReply(ErrNotRunning);
  noteClientEnd(e);
  std::string reason = req.ended_by ? "ended-by " + req.ended_by->address : "ended-by unknown";
  endTarget t = endOne(e, reason);  // only an ACP harness keeps the reason
  // An ACP harness already given to the new host is reported as a closing-host error rather than
  // success.
  if (t.acp && t.handedOff)
    return errorReply(gofmt::Errorf("%w: %s was handed to the new host", ErrHostClosing, e->name));
  return Reply{.ok = true};
}

// Setting closing_ makes reserve refuse new names. Ends run in parallel, one thread each, so each
// grace period overlaps the others.
void server::endAll() {
  std::vector<std::shared_ptr<harness>> all;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    for (auto& [name, e] : harnesses_) all.push_back(e);
  }
  std::vector<std::thread> ends;
  for (auto& e : all) ends.emplace_back([this, e] { (void)endOne(e, "host-ended"); });
  for (auto& t : ends) t.join();
}

endTarget server::endTargetOf(const std::shared_ptr<harness>& e) {
  std::lock_guard lk(mu_);
  return endTarget{e->pid, e->handedOff, e->acp, e->restoring};
}

// Waits for launch or release first. While a restore is pending, it re-reads the target after each
// one finishes.
endTarget server::endOne(const std::shared_ptr<harness>& e, std::string_view reason) {
  e->settled.Wait();
  endTarget t = endTargetOf(e);
  // A claim or a restore decides first where the harness lives.
  while (t.restoring) {
    t.restoring->Wait();
    t = endTargetOf(e);
  }
  if ((t.acp && t.handedOff) || e->exited.Closed()) return t;
  if (t.acp) {
    stopACP(e, t.acp, t.pid, std::string(reason), false);
    e->exited.Wait();
    return t;
  }
  // A pid of 0 leaves no group to signal, so this only waits for the exit to be recorded.
  if (t.pid == 0) {
    e->exited.Wait();
    return t;
  }
  escalate(e, t.pid, SIGHUP, e->exited);
  return t;
}

// Sends first_signal to the group, kills it with SIGKILL after cfg_.EndGrace if it is still there,
// then waits for the exit record. A group still present after kAfterKillGrace is only logged.
void server::escalate(const std::shared_ptr<harness>& e, pid_t group, int first_signal, const Signal& exited) {
  auto deadline = steady_clock::now() + cfg_.EndGrace;
  {
    std::lock_guard lk(mu_);
    // Skipped once reaped, because the pid may already belong to another process.
    if (!e->reaped) (void)::kill(-group, first_signal);
  }
  if (!groupEndedBy(e, group, deadline)) {
    logf(gofmt::Sprintf("harness host: %s outlived the %s grace; killing its process group", e->name,
                        gotime::DurationString(cfg_.EndGrace)));
    std::lock_guard lk(mu_);
    killGroupLocked(e, group);
  }
  exited.Wait();
  if (!groupEndedBy(e, group, steady_clock::now() + kAfterKillGrace)) {
    logf(gofmt::Sprintf("harness host: %s: process group %d still has members %s after SIGKILL", e->name, group,
                        gotime::DurationString(kAfterKillGrace)));
  }
}

// True only when the leader is reaped and the group is empty. The check runs under mu_, every
// kGroupPoll, until the deadline.
bool server::groupEndedBy(const std::shared_ptr<harness>& e, pid_t group, steady_clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (e->reaped && GroupGone(group)) return true;
    }
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kGroupPoll);
  }
}

// Snapshot under mu_, sorted by name outside the lock.
std::vector<Entry> server::list() {
  std::vector<Entry> rows;
  {
    std::lock_guard lk(mu_);
    for (auto& [name, e] : harnesses_) rows.push_back(Entry{e->id, e->name, e->state, e->pid});
  }
  std::sort(rows.begin(), rows.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return rows;
}

}  // namespace vormel::harness_host
