// ACP harnesses on the server: start (environment, agent, session), the
// supervisor and connection watcher, the exit record, the stop, and the
// prompt, cancel and quota ops.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/gofmt/gofmt.h"
#include "core/osys/osys.h"
#include "daemon/internal/acp_discovery/account_child.h"
#include "daemon/internal/harness_host/server.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/tenant/session/session.h"

namespace vormel::harness_host {

namespace {

using std::chrono::steady_clock;

// kOpenLimit bounds the whole handshake in spawnACP, which is initialize plus session/new;
// kEnvironLimit bounds the login-account lookup in acpEnviron.
constexpr auto kOpenLimit = std::chrono::seconds(30);
constexpr auto kEnvironLimit = std::chrono::seconds(30);
// Each stage of a stop waits up to this long: the cancel, the pending answers and the reap.
// watchACPConn also gives the agent this long to exit after a non-protocol connection end.
constexpr auto kStopStep = std::chrono::seconds(2);
// This is how long promptACP waits, after a transport error, for the harness's end reason to be
// recorded.
constexpr auto kEndReasonWait = std::chrono::seconds(5);
constexpr auto kQuotaLimit = std::chrono::seconds(10);
// This bounds the polling in abortACP for the rest of the agent's process group to vanish.
constexpr auto kAbortGroupWait = std::chrono::seconds(5);

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(osys::Now().time_since_epoch()).count();
}

// Signal 0 sent to the negative pid probes the whole process group. The result is true only on
// ESRCH, so EPERM and other errors count as the group still existing.
bool GroupGone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

}  // namespace

// The environment is built from nothing but the login account's HOME, USER, LOGNAME and PATH. A
// context_tokens of 0 or less leaves the compact window out, while 200000 adds
// CLAUDE_CODE_AUTO_COMPACT_WINDOW=200000.
errors::Result<std::vector<std::string>> server::acpEnviron(std::int64_t context_tokens) {
  auto [ctx, cancel] = context::WithTimeout(context::Background(), kEnvironLimit);
  auto acct = acp_discovery::LoginAccount(cfg_.User->Username)(ctx);
  if (!acct) return errors::Fail(acct.error());
  std::vector<std::string> env = {"HOME=" + acct->Home, "USER=" + acct->Name, "LOGNAME=" + acct->Name,
                                  "PATH=" + acct->Path};
  if (context_tokens >= 1) env.push_back("CLAUDE_CODE_AUTO_COMPACT_WINDOW=" + std::to_string(context_tokens));
  return env;
}

// The name is reserved before anything is spawned, and a failed spawn releases it. The record is
// marked running before launchACP starts the supervisor, so the supervisor's exit record is
// written after the running state.
Reply server::startACP(const Request& req) {
  auto e = reserve(req.name);
  if (!e) return errorReply(e.error());
  auto a = spawnACP(*e, req);
  if (!a) {
    logf(gofmt::Sprintf("harness host: acp %s did not start: %v", req.name, a.error()));
    release(*e);
    return errorReply(a.error());
  }
  // restored_at is 0 because this is a fresh start, not a restore.
  tenant::pty::HarnessRecord rec = markACPRunning(*a, 0);
  launchACP(*e, *a);
  logf(gofmt::Sprintf("harness host: acp %s running as %s, agent %s pid %d", req.name, rec.id, rec.agent,
                      rec.program_pid));
  return Reply{.ok = true, .harness = rec};
}

// publishLeader runs before the handshake, so the entry already carries the id and leader pid if
// the agent hangs. If the handshake fails, abortACP kills and reaps the agent, and its folder is
// removed so nothing of the failed start stays on disk.
errors::Result<std::shared_ptr<acpHarness>> server::spawnACP(const std::shared_ptr<harness>& e, const Request& req) {
  auto env = acpEnviron(req.context_tokens);
  if (!env) return errors::Fail(env.error());
  tenant::pty::HarnessSpec spec{.Project = cfg_.Project,
                                .Name = req.name,
                                .Argv = req.agent_argv,
                                .Cwd = req.cwd,
                                .Aqua = cfg_.Domain == "aqua",
                                .StartedBy = req.started_by,
                                .Transport = "acp",
                                .Agent = req.agent,
                                .ContextTokens = req.context_tokens};
  auto p = tenant::pty::StartACPHarness(*cfg_.User, cfg_.Home, *env, spec);
  if (!p) return errors::Fail(p.error());
  publishLeader(e, *p);
  auto a = newACPHarness(std::move(*p), req.name, req.mcp_command, cfg_.Logf, cfg_.PermSecond);
  auto [ctx, cancel] = context::WithTimeout(context::Background(), kOpenLimit);
  if (auto st = openACP(a, ctx, false); !st) {
    abortACP(a);
    std::error_code ec;
    std::filesystem::remove_all(a->p.Folder, ec);
    return errors::Fail(st.error());
  }
  return a;
}

// With load false, a new session is created, and whether the agent can load sessions is stored in
// the sidecar. With load true, the session_id already in the sidecar is reused, which fails with
// ErrNoLoadSession when the agent does not advertise loadSession. Either way the agent gets one
// stdio MCP server: the sidecar's mcp_command with the argument "mcp" and VORMEL_SID set to the
// harness id.
errors::Status server::openACP(const std::shared_ptr<acpHarness>& a, const context::Context& ctx, bool load) {
  auto init = a->conn->Initialize(ctx);
  if (!init) return errors::Fail(gofmt::Errorf("harness_host: acp initialize: %w", init.error()));
  std::vector<acp_client::MCPServerStdio> servers{
      {.name = paths::CurrentNames().Client,
       .command = a->sidecar.mcp_command,
       .args = {"mcp"},
       .env = {acp_client::EnvVariable{.name = "VORMEL_SID", .value = a->p.ID}}}};
  if (!load) {
    a->sidecar.load_session = init->capabilities.loadSession;
    auto id = a->conn->NewSession(ctx, a->p.Record.cwd, servers);
    if (!id) return errors::Fail(gofmt::Errorf("harness_host: acp session/new: %w", id.error()));
    a->sidecar.session_id = *id;
    return errors::Ok();
  }
  if (!init->capabilities.loadSession) return errors::Fail(ErrNoLoadSession);
  if (auto st = a->conn->LoadSession(ctx, a->sidecar.session_id, a->p.Record.cwd, servers); !st) {
    return errors::Fail(gofmt::Errorf("harness_host: acp session/load: %w", st.error()));
  }
  return errors::Ok();
}

// A failed record save is only logged. The id and pid are still published under mu_.
void server::publishLeader(const std::shared_ptr<harness>& e, const tenant::pty::ACPProcess& p) {
  if (auto st = tenant::pty::saveHarnessRecord(p.Folder, p.Record); !st) {
    logf(gofmt::Sprintf("harness host: %s: %v", e->name, st.error()));
  }
  std::lock_guard lk(mu_);
  e->id = p.ID;
  e->pid = p.Cmd;
}

// abortACP reaps the agent itself through p.Wait, because no supervisor was launched for it. The
// group is killed while the leader is still unreaped, so -group cannot name a reused id. Other
// group members are then polled every 20ms for up to kAbortGroupWait.
void server::abortACP(const std::shared_ptr<acpHarness>& a) {
  const pid_t group = a->p.Cmd;
  if (group > 0) (void)::kill(-group, SIGKILL);  // not reaped yet: the id is still the group's
  a->conn->CloseInput();
  (void)a->p.Wait();
  a->conn->Fail(acp_client::ErrAgentClosed);
  a->perms->stop();
  a->sink->close();
  auto deadline = steady_clock::now() + kAbortGroupWait;
  while (group > 0 && !GroupGone(group) && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The sidecar is saved before the record. Save failures are logged, not returned, so the start
// goes on with the in-memory record it returns.
tenant::pty::HarnessRecord server::markACPRunning(const std::shared_ptr<acpHarness>& a, std::int64_t restored_at) {
  auto& rec = a->p.Record;
  rec.state = std::string(tenant::pty::kHarnessRunning);
  rec.host_pid = ::getpid();
  rec.restored_at = restored_at;
  if (auto st = saveACPSidecar(a->p.Folder, a->sidecar); !st) {
    logf(gofmt::Sprintf("harness host: %s: %v", a->name, st.error()));
  }
  if (auto st = tenant::pty::saveHarnessRecord(a->p.Folder, rec); !st) {
    logf(gofmt::Sprintf("harness host: %s: %v", a->name, st.error()));
  }
  return rec;
}

// The entry is filled under mu_ before either goroutine starts. Closing settled releases callers
// blocked in acpTarget, which then see e->acp set.
void server::launchACP(const std::shared_ptr<harness>& e, const std::shared_ptr<acpHarness>& a) {
  {
    std::lock_guard lk(mu_);
    e->acp = a;
    e->id = a->p.ID;
    e->pid = a->p.Cmd;
    e->reaped = false;
    e->state = "running";
    e->settled.Close();
  }
  go([this, e, a] { superviseACP(e, a); });
  go([this, e, a] { watchACPConn(e, a); });
}

// This acts only when the connection ends while the agent is still unreaped. Malformed JSON-RPC or
// an over-long line ends the agent at once. Any other end first gives the agent kStopStep to exit
// by itself.
void server::watchACPConn(const std::shared_ptr<harness>& e, const std::shared_ptr<acpHarness>& a) {
  a->conn->Done().Wait();
  if (a->reaped->Closed()) return;
  errors::Error err = a->conn->Err();
  const bool protocol = errors::Is(err, acp_client::ErrNotJSONRPC) || errors::Is(err, acp_client::ErrLineOverBound);
  if (!protocol && a->reaped->WaitFor(kStopStep)) return;
  // The reap may have happened between the wait and here. Killing then would target a pid the
  // supervisor has already reset.
  if (a->reaped->Closed()) return;
  logf(gofmt::Sprintf("harness host: %s: %v; ending the agent", e->name, err));
  (void)a->setReason("agent-protocol-error");
  std::lock_guard lk(mu_);
  killGroupLocked(e, e->pid);
}

// waitid with WNOWAIT sees the exit without reaping it. That keeps the leader's pid from being
// reused while killGroupLocked signals the rest of its group. Only then does waitpid reap it, and
// Cmd is set to -1 under mu_.
void server::superviseACP(const std::shared_ptr<harness>& e, const std::shared_ptr<acpHarness>& a) {
  const pid_t pid = a->p.Cmd;
  // Waited for without reaping: the pid stays the group's until the reap.
  siginfo_t info{};
  int how = 0, status = 0;
  // If waitid fails with anything but EINTR, info stays zeroed and exitCode receives 0 and 0.
  while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  how = info.si_code;
  status = info.si_status;
  const int code = exitCode(how, status);
  {
    std::lock_guard lk(mu_);
    killGroupLocked(e, pid);  // nothing the agent started outlives it
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    a->p.Cmd = -1;
  }
  a->conn->CloseInput();
  (void)a->setReason(exitReason(how, status));
  // endState is read after setReason, so a harness with no earlier reason ends with its exit
  // reason.
  auto [reason, handoff] = a->endState();
  // Failing the connection with TurnEndedError makes any Prompt still waiting return an error that
  // names why the harness ended.
  a->conn->Fail(TurnEndedError(reason));
  {
    std::lock_guard lk(mu_);
    e->reaped = true;
  }
  a->reaped->Close();
  a->perms->stop();
  {
    // The sink is not closed until marks is zero. doneMarks is called in promptACP after a turn's
    // end mark, so a turn still writing its end mark gets it into the sink.
    std::unique_lock mk(a->marks_mu);
    a->marks_cv.wait(mk, [&] { return a->marks == 0; });
  }
  a->sink->close();
  a->sinkDone->Close();
  // A hand-off writes no exit record and keeps the entry. Its stop waits on reaped instead of
  // exited.
  if (handoff) {
    logf(gofmt::Sprintf("harness host: acp %s stopped for the handoff", e->name));
    return;
  }
  recordACPExit(e, a, code, reason);
}

// MarkACPExited runs first. The record update is then done under the record lock. The stored
// record is used as the base only when its id is this harness's, so fields others wrote since the
// start survive. Otherwise the in-memory record is used.
void server::recordACPExit(const std::shared_ptr<harness>& e, const std::shared_ptr<acpHarness>& a, int code,
                           const std::string& reason) {
  const std::string& folder = a->p.Folder;
  if (auto st = tenant::pty::MarkACPExited(folder, osys::Now()); !st) {
    logf(gofmt::Sprintf("harness host: %s: meta: %v", e->name, st.error()));
  }
  // Under the record lock, over what is on disk now.
  {
    auto lock = tenant::session::LockRecord(folder);
    if (!lock) {
      logf(gofmt::Sprintf("harness host: %s: %v", e->name, lock.error()));
    } else {
      tenant::pty::HarnessRecord rec = a->p.Record;
      if (auto stored = tenant::pty::loadHarnessRecord(folder); stored && stored->id == a->p.ID) rec = *stored;
      rec.state = std::string(tenant::pty::kHarnessExited);
      rec.ended_at = UnixNow();
      rec.exit_code = code;
      rec.end_reason = reason;
      if (auto st = tenant::pty::saveHarnessRecord(folder, rec); !st) {
        logf(gofmt::Sprintf("harness host: %s: %v", e->name, st.error()));
      }
      a->p.Record = rec;
    }
  }
  logf(gofmt::Sprintf("harness host: acp %s ended: %s", e->name, reason));
  {
    std::lock_guard lk(mu_);
    // The entry is forgotten before exited closes, so a stop waiting on exited sees the name
    // already free.
    forgetLocked(e);
    e->exited.Close();
  }
  notifyChanged();
}

// Cancel runs on its own goroutine, so a stuck connection holds the caller for at most d. Pending
// permission requests are answered as cancelled whether or not the cancel was sent.
void server::cancelWithin(const std::shared_ptr<acpHarness>& a, std::chrono::nanoseconds d) {
  auto sent = std::make_shared<Signal>();
  go([c = a->conn, id = a->sidecar.session_id, sent] {
    (void)c->Cancel(id);  // a failed cancel is the connection's end, seen elsewhere
    sent->Close();
  });
  (void)sent->WaitFor(d);
  a->perms->cancelled();  // answers any request the agent holds open
}

// Only the first stop's reason and handoff flag are kept. The worst case before SIGTERM is about
// three kStopStep waits, 2s each for the cancel, the answers and the reap, so about 6s. If the
// agent exits during the reap wait, no signal is sent.
void server::stopACP(const std::shared_ptr<harness>& e, const std::shared_ptr<acpHarness>& a, pid_t pid,
                     const std::string& reason, bool handoff) {
  int running = 0;
  {
    std::lock_guard lk(a->mu);
    if (a->reason.empty()) {
      a->reason = reason;
      a->handoff = handoff;
    }
    running = a->turns;
  }
  if (running > 0) cancelWithin(a, kStopStep);
  a->perms->cancelled();
  (void)a->conn->AwaitAnswers(kStopStep);
  a->conn->CloseInput();  // an ACP agent ends when its input ends
  if (a->reaped->WaitFor(kStopStep)) return;
  // A hand-off's stop leaves the entry in place: its end is the reap.
  escalate(e, pid, SIGTERM, handoff ? *a->reaped : e->exited);
}

// settled.Wait keeps callers from seeing an entry still being started. An entry running a non-ACP
// harness (h set) gives ErrNotACP. A missing entry gives ErrNotRunning.
errors::Result<std::shared_ptr<acpHarness>> server::acpTarget(const std::string& name) {
  std::shared_ptr<harness> e;
  {
    std::lock_guard lk(mu_);
    if (auto it = harnesses_.find(name); it != harnesses_.end()) e = it->second;
  }
  if (!e) return errors::Fail(ErrNotRunning);
  e->settled.Wait();
  std::lock_guard lk(mu_);
  if (!e->acp) return errors::Fail(e->h ? ErrNotACP : ErrNotRunning);
  return e->acp;
}

// Only a claim with run set starts the turn. A claim without it only waits on the slot and returns
// the same reply.
Reply server::prompt(const Request& req) {
  auto c = turns_.claim(req.name, req.message);
  if (!c) return errorReply(c.error());
  if (c->run) go([this, slot = c->slot, req] { runPrompt(slot, req); });
  c->slot->done->Wait();
  return c->slot->reply;
}

void server::runPrompt(const std::shared_ptr<turnSlot>& slot, const Request& req) {
  std::vector<acp_client::ContentBlock> blocks{{.type = "text", .text = req.text}};
  auto [stop, err] = promptACP(req.name, req.message, blocks);
  turns_.finish(req.name, slot, turnReply(stop, err));
}

// beginTurn returning 0 gives ErrNoTurn without sending anything. A non-RPC error means the
// connection itself failed, so the harness's end reason is awaited. A "cancelled" stop counts as
// the harness ending only if an end reason is already set. When there is an end reason, it
// replaces err as TurnEndedError and goes to the TurnEnded callback, or to the log if there is no
// callback.
std::pair<std::string, errors::Error> server::promptACP(const std::string& name, const std::string& message,
                                                        const std::vector<acp_client::ContentBlock>& blocks) {
  auto a = acpTarget(name);
  if (!a) return {"", a.error()};
  const std::int64_t turn = (*a)->beginTurn();
  if (turn == 0) return {"", ErrNoTurn};
  const std::string ref = cfg_.Project + "/" + name;
  std::string text;
  // The prompt text in the mark is the blocks' text joined with no separator.
  for (const auto& b : blocks) text += b.text;
  turnMark(*a, turn, TurnMark{.Harness = ref, .Kind = "turn-start", .Message = message, .Prompt = text});
  (*a)->perms->turnStarted(turn, message);
  auto got = (*a)->conn->Prompt(context::Background(), (*a)->sidecar.session_id, blocks);
  (*a)->perms->turnEnded();
  (*a)->endTurn();
  std::string stop = got ? *got : std::string();
  errors::Error err = got ? errors::Error() : got.error();
  // Why the turn ended with its harness, if it did.
  std::optional<std::string> ended;
  if (err && !acp_client::AsRPCError(err)) {
    ended = (*a)->awaitEndReason(kEndReasonWait);
  } else if (!err && stop == "cancelled") {
    auto [r, h] = (*a)->endState();
    if (!r.empty()) ended = r;
  }
  if (ended) {
    if (cfg_.TurnEnded) {
      cfg_.TurnEnded(ref, *ended);
    } else {
      logf(gofmt::Sprintf("harness host: %s: a turn ended: %s", ref, *ended));
    }
    err = TurnEndedError(*ended);
  }
  turnMark(*a, turn, endMark(ref, message, stop, err));
  (*a)->doneMarks();
  return {stop, err};
}

// The mark goes to the harness's sink first, then to the optional TurnMark callback.
void server::turnMark(const std::shared_ptr<acpHarness>& a, std::int64_t turn, const TurnMark& m) {
  a->sink->mark(turn, m);
  if (cfg_.TurnMark) cfg_.TurnMark(m);
}

// With no turn running, this succeeds without sending a cancel.
Reply server::cancelTurn(const Request& req) {
  auto a = acpTarget(req.name);
  if (!a) return errorReply(a.error());
  int running = 0;
  {
    std::lock_guard lk((*a)->mu);
    running = (*a)->turns;
  }
  if (running > 0) cancelWithin(*a, kStopStep);
  return Reply{.ok = true};
}

Reply server::permissions(const Request& req) {
  auto a = acpTarget(req.name);
  if (!a) return errorReply(a.error());
  // deadline_s is converted to whole seconds. The snapshot perms->wait returns is sent back as
  // JSON text.
  auto snap = (*a)->perms->wait(req.after, std::chrono::seconds(req.deadline_s));
  auto text = json::Marshal(snap);
  if (!text) return errorReply(text.error());
  return Reply{.ok = true, .permissions = {std::move(*text)}};
}

Reply server::answerPermission(const Request& req) {
  auto a = acpTarget(req.name);
  if (!a) return errorReply(a.error());
  // A request with no answered_by records an empty answerer.
  const std::string by = req.answered_by ? req.answered_by->address : std::string();
  if (auto st = (*a)->perms->answer(req.permission, req.option, req.refused, by, req.reason); !st) {
    return errorReply(st.error());
  }
  return Reply{.ok = true};
}

// A JSON-RPC error reply means the agent answered and refused, which gives ErrQuotaRefused. Any
// other failure, such as the 10s timeout or a closed connection, gives ErrQuotaSilent.
Reply server::quota(const Request& req) {
  auto a = acpTarget(req.name);
  if (!a) return errorReply(a.error());
  auto [ctx, cancel] = context::WithTimeout(context::Background(), kQuotaLimit);
  protocol::HarnessQuota q;
  auto st = (*a)->conn->Call(ctx, "_vormel/quota", json::Raw{"{}"}, &q);
  if (st) return Reply{.ok = true, .quota = q};
  if (acp_client::AsRPCError(st.error())) {
    return errorReply(gofmt::Errorf("%w: %v", ErrQuotaRefused, st.error()));
  }
  return errorReply(gofmt::Errorf("%w: %v", ErrQuotaSilent, st.error()));
}

}  // namespace vormel::harness_host
