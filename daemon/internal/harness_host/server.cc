/*
 * The harness host's server. Serve fills in defaults, validates the config and passes adopt mode
 * to serveAdopter. Otherwise it opens the project socket, writes a "running" host record, calls
 * OnReady and runs serve. serve starts one accept loop, then blocks in wait until an accept error,
 * a stop, all harnesses ending or an idle exit. shutdown then marks the record stopped unless the
 * host was handed off, closes the listener and waits for handlers. Each connection thread accepts,
 * passes accepting on, reads one request, dispatches it and writes one reply line; RunHostAt wraps
 * Serve with privilege and signal handling.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/log/log.h"
#include "core/safe_file/safe_file.h"
#include "daemon/internal/atomic_file/atomic_file.h"
#include "daemon/internal/harness_host/host.h"
#include "daemon/internal/harness_host/server.h"
#include "daemon/internal/peer_cred/peer_cred.h"
#include "daemon/internal/tenant/privilege/privilege.h"
#include "daemon/internal/tenant/pty/harness_args.h"
#include "daemon/internal/tenant/pty/harness_host.h"

namespace vormel::harness_host {

namespace {

using std::chrono::steady_clock;

// A peer that passed the uid check has this long to finish its request (it must half-close) and
// again to take the reply; a client that never half-closes is cut off with no reply.
constexpr auto kConnDeadline = std::chrono::seconds(5);
// How long Upgrade waits for the handoff call to answer before it kills the new host.
constexpr auto kUpgradeLimit = std::chrono::seconds(120);

// Wall-clock seconds since the epoch; used for the stopped_at field of the host record.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(osys::Now().time_since_epoch()).count();
}

// Only unset or non-positive fields are replaced, so a caller's values stay; e.g. EndGrace 0
// becomes 10s and IdleGrace -1ms becomes 60s. Afterwards every callback is set and can be called
// without a check.
void applyDefaults(Config& c) {
  if (c.Domain.empty()) c.Domain = "system";
  if (c.EndGrace <= std::chrono::nanoseconds(0)) c.EndGrace = std::chrono::seconds(10);
  if (c.IdleGrace <= std::chrono::nanoseconds(0)) c.IdleGrace = std::chrono::seconds(60);
  if (c.PermSecond <= std::chrono::nanoseconds(0)) c.PermSecond = std::chrono::seconds(1);
  if (!c.OnReady) c.OnReady = [] {};
  if (!c.Logf) c.Logf = [](const std::string&) {};
  if (c.HandoffProtocol == 0) c.HandoffProtocol = kHandoffProtocol;
  if (!c.peerUID) c.peerUID = [](int fd) { return peer_cred::FromConn(fd); };
  if (!c.afterSocketRelease) c.afterSocketRelease = [] {};
}

// Runs after applyDefaults, so an empty Domain is already "system" here; an empty Mode is accepted
// and means the plain socket and record names.
errors::Status validate(const Config& c) {
  if (!c.User) return errors::Fail(errors::New("harness_host: no account to serve"));
  if (!c.Home.starts_with("/"))
    return errors::Fail(gofmt::Errorf("harness_host: home %q is not an absolute path", c.Home));
  if (c.Mode != "" && c.Mode != "adopt" && c.Mode != "next")
    return errors::Fail(gofmt::Errorf("harness_host: unknown mode %q", c.Mode));
  if (c.Domain != "system" && c.Domain != "aqua")
    return errors::Fail(gofmt::Errorf("harness_host: unknown domain %q", c.Domain));
  return errors::Ok();
}

// SIGTERM and SIGINT reach the stop context through a pipe the handler
// writes (the one async-signal-safe step); programs the host starts get the
// default handlers back at exec.
std::atomic<int> stop_pipe_w{-1};
// Writing one byte is all the handler does. The pipe is non-blocking, so a full pipe makes the
// write fail instead of blocking. Outside RunHostAt the fd is -1 and a signal writes nothing.
void OnStopSignal(int) {
  int fd = stop_pipe_w.load();
  if (fd >= 0) (void)!::write(fd, "x", 1);
}

}  // namespace

// E.g. aqua with mode "next" gives "host-aqua.next.sock"; any other mode, "adopt" and empty
// included, gives "host.sock" or "host-aqua.sock".
std::string sockName(bool aqua, std::string_view mode) {
  std::string base = aqua ? "host-aqua" : "host";
  return base + (mode == "next" ? ".next.sock" : ".sock");
}

// Same naming as sockName with a .json suffix, so each socket has its own record file.
std::string recordFile(bool aqua, std::string_view mode) {
  std::string base = aqua ? "host-aqua" : "host";
  return base + (mode == "next" ? ".next.json" : ".json");
}

std::string handoffSockName(bool aqua) { return aqua ? "handoff-aqua.sock" : "handoff.sock"; }

errors::Status RunHost(const std::vector<std::string>& args, std::string_view version) {
  return RunHostAt(args, version, kHandoffProtocol);
}

// Privileges are dropped and checked before anything else, and the host refuses to run if that
// fails. The data dir is chosen before the own account is resolved.
errors::Status RunHostAt(const std::vector<std::string>& args, std::string_view version, int handoff_protocol) {
  if (auto st = tenant::privilege::DropChildPrivileges(); !st) {
    return errors::Fail(gofmt::Errorf("harness_host: the host must run privilege-dropped (euid %d, ruid %d): %w",
                                      ::geteuid(), ::getuid(), st.error()));
  }
  auto parsed = tenant::pty::ParseHarnessHostArgs(args);
  if (!parsed) return errors::Fail(parsed.error());
  if (!parsed->data_dir.empty()) tenant::pty::UseHarnessDataDir(parsed->data_dir);
  auto own = tenant::pty::ResolveOwnAccount();
  if (!own) return errors::Fail(own.error());

  int p[2];
  // Close-on-exec keeps the pipe out of programs the host starts; non-blocking keeps the signal
  // handler from stalling.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return errors::Fail(errors::SyscallError("pipe2", errno));
  // Stored before the handlers are installed, so a signal arriving right after installation
  // already reaches the pipe.
  stop_pipe_w.store(p[1]);
  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  struct sigaction old_term{}, old_int{};
  ::sigaction(SIGTERM, &sa, &old_term);
  ::sigaction(SIGINT, &sa, &old_int);
  auto [stop, cancel] = context::WithCancel(context::Background());
  errors::Status result;
  {
    // Turns a byte on the pipe into cancel(); wait sees the cancelled context within its 20 ms
    // poll.
    auto watcher = context::Thread::Start(context::Background(), [&, fd = p[0]](const context::Context& ctx) {
      auto r = context::Poll(ctx, fd, POLLIN);
      if (r && *r == context::PollResult::kReady) cancel();
    });
    Config cfg{.Project = parsed->project,
               .User = own->user,
               .Home = own->home,
               .Version = std::string(version),
               .Domain = parsed->aqua ? "aqua" : "system",
               .Mode = parsed->mode,
               .PermSecond = PermSecond(),
               .OnReady = [] { tenant::pty::SignalReady(); },
               .Logf = [](const std::string& line) { log::Info(line); },
               .HandoffProtocol = handoff_protocol};
    result = Serve(stop, std::move(cfg));
  }  // the watcher is stopped and joined
  ::sigaction(SIGTERM, &old_term, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  // Cleared only after the old handlers are back and before the fds close, so a late signal never
  // writes to a closed or reused fd.
  stop_pipe_w.store(-1);
  ::close(p[0]);
  ::close(p[1]);
  return result;
}

// Adopt mode returns before any listener is opened here; serveAdopter takes over from the older
// host.
errors::Status Serve(const context::Context& stop, Config cfg) {
  applyDefaults(cfg);
  if (auto st = validate(cfg); !st) return st;
  const bool aqua = cfg.Domain == "aqua";
  if (cfg.Mode == "adopt") return serveAdopter(stop, std::move(cfg));
  auto ln = tenant::pty::ListenHarnessHostAt(cfg.User->Username, cfg.Home, cfg.Project, sockName(aqua, cfg.Mode));
  if (!ln) return errors::Fail(ln.error());
  // Built only for the log line below.
  const std::string sock = ln->project_dir + "/" + sockName(aqua, cfg.Mode);
  auto srv = std::make_unique<server>(ln->project_dir, std::move(ln->listener), std::move(cfg));
  // On failure srv is destroyed, which closes the listener it owns.
  if (auto st = srv->saveHostRecord("running"); !st) return st;  // the listener goes with the server
  srv->logf(gofmt::Sprintf("harness host: serving project %s for uid %d on %s", srv->cfg().Project,
                           srv->cfg().User->UID, sock));
  srv->cfg().OnReady();
  return srv->serve(stop);
}

// idleSince_ starts at construction, so the idle grace counts from the moment the server exists.
server::server(std::string dir, std::unique_ptr<holder::Listener> ln, Config cfg)
    : cfg_(std::move(cfg)),
      dir_(std::move(dir)),
      started_(osys::Now()),
      ln_(std::move(ln)),
      idleSince_(steady_clock::now()),
      tasks_(std::make_unique<context::Group>()) {
  // Hook that lets a caller reach the server as soon as it exists.
  if (cfg_.onServer) cfg_.onServer(*this);
}

// Idle workers are woken first so their one-second waits end early. The task group goes next, and
// per its comment every task ends before the state is destroyed.
server::~server() {
  {
    std::lock_guard lk(work_mu_);
    workers_stop_ = true;
    work_cv_.notify_all();
  }
  tasks_.reset();  // every task has ended before the state goes
  if (ln_) ln_->Close();
}

// A task that cannot start is only logged; when it comes from passAccepting, no thread takes over
// accepting.
void server::go(std::function<void()> body) {
  if (auto st = tasks_->Go([body = std::move(body)](const context::Context&) { body(); }); !st) {
    logf(gofmt::Sprintf("harness host: start a task: %v", st.error()));
  }
}

// ln_ is read under mu_ because a hand-off's roll-back may replace it.
errors::Status server::serve(const context::Context& stop) {
  holder::Listener* ln = nullptr;
  {
    std::lock_guard lk(mu_);
    ln = ln_.get();
  }
  go([this, ln] { acceptLoop(ln); });
  return shutdown(wait(stop));
}

// The thread that accepts a connection serves it, so a reply costs no hand-off
// to another thread; before it does, another thread takes over accepting: an
// idle one when there is one, else a new one. A held call keeps its thread, so
// the pool grows as calls wait; a thread idle for a while ends, so it shrinks
// again.
void server::acceptLoop(holder::Listener* ln) {
  for (;;) {
    {
      // A failed hand-off may have swapped a new listener in.
      std::lock_guard lk(mu_);
      // Follows a listener that a roll-back swapped in, unless shutdown has begun.
      if (ln_ && ln_.get() != ln && !stopped_) ln = ln_.get();
    }
    auto conn = ln->Accept();
    if (!conn) {
      // An interruption caused by a listener swap restarts the loop on the new listener. Any other
      // interruption, such as the close at shutdown, just ends this thread.
      if (errors::Is(conn.error(), holder::ErrInterrupted)) {
        std::lock_guard lk(mu_);
        if (ln_ && ln_.get() != ln && !stopped_) continue;
      } else {
        std::lock_guard lk(ev_mu_);
        // Only the first accept error is kept; waking wait makes it shut the server down.
        if (!accept_err_) accept_err_ = gofmt::Errorf("harness_host: accept: %w", conn.error());
        ev_cv_.notify_all();
      }
      return;
    }
    {
      std::lock_guard lk(mu_);
      // Checked and counted under one lock, so shutdown's wait for handlers_ == 0 never misses a
      // connection that got past this point.
      if (stopped_) return;  // the connection closes as it goes
      ++handlers_;
    }
    // Accepting is handed on before the call is served, so a slow or held call never stops new
    // connections.
    passAccepting(ln);
    handle(*conn);
    conn->reset();
    {
      std::lock_guard lk(mu_);
      --handlers_;
      handlers_cv_.notify_all();
    }
    std::unique_lock lk(work_mu_);
    ++idle_workers_;
    // The thread stays available for one second. If no accept turn comes, or workers are stopping,
    // it ends; otherwise it takes a turn and accepts again.
    bool got = work_cv_.wait_for(lk, std::chrono::seconds(1), [&] { return accept_turns_ > 0 || workers_stop_; });
    --idle_workers_;
    if (!got || workers_stop_) return;
    --accept_turns_;
  }
}

void server::passAccepting(holder::Listener* ln) {
  {
    std::lock_guard lk(work_mu_);
    // A turn is given only when idle workers outnumber the turns not yet taken. E.g. with 2 idle
    // and 1 turn outstanding, a second turn goes out; with 1 idle and 1 outstanding, a new task
    // starts instead.
    if (idle_workers_ > accept_turns_) {
      ++accept_turns_;
      work_cv_.notify_one();
      return;
    }
  }
  go([this, ln] { acceptLoop(ln); });
}

void server::handle(const std::shared_ptr<holder::Conn>& conn) {
  const uid_t served = cfg_.User->UID;
  // Checked before anything is read. A missing uid logs as -1 with reported=false, and a refused
  // peer is closed with no reply.
  std::optional<uid_t> peer = cfg_.peerUID(conn->fd());
  if (!peer || *peer != served) {
    logf(gofmt::Sprintf("harness host: refused connection: peer uid %d (reported=%v), serving uid %d",
                        peer ? int(*peer) : -1, peer.has_value(), served));
    conn->Close();
    return;
  }
  conn->SetReadDeadline(holder::Clock::now() + kConnDeadline);
  std::string got;
  char buf[8192];
  for (;;) {
    // Reads at most kMaxRequest + 1 bytes, so an oversized request stops here and DecodeRequest
    // receives text that is over the limit.
    std::size_t room = kMaxRequest + 1 - got.size();
    if (room == 0) break;
    auto n = conn->Read(std::span<char>(buf, std::min(room, sizeof buf)));
    if (!n) {
      // EOF, the client's half-close, ends the request; a deadline or other read error closes
      // without a reply.
      if (errors::Is(n.error(), errors::ErrEOF)) break;
      logf(gofmt::Sprintf("harness host: read request: %v", n.error()));
      conn->Close();
      return;
    }
    if (*n == 0) break;
    got.append(buf, *n);
  }
  // A client that half-closed without sending anything gets no reply.
  if (got.empty()) {
    conn->Close();
    return;
  }
  Reply reply = dispatch(got);
  auto text = json::Marshal(reply);
  // If encoding fails, the client still gets a fixed error line.
  if (!text) text = std::string(R"({"ok":false,"error":"harness_host: encode reply"})");
  *text += '\n';
  conn->SetWriteDeadline(holder::Clock::now() + kConnDeadline);
  if (auto st = conn->Write(*text); !st) logf(gofmt::Sprintf("harness host: write reply: %v", st.error()));
  conn->Close();
}

// A request that fails to decode is logged and answered with an error reply. Any decoded op not
// matched below, "version" included, gets the version reply.
Reply server::dispatch(std::string_view bytes) {
  auto req = DecodeRequest(bytes);
  if (!req) {
    logf(gofmt::Sprintf("harness host: refused request: %v", req.error()));
    return errorReply(req.error());
  }
  const std::string& op = req->op;
  if (op == "end") return end(*req);
  if (op == "list") return Reply{.ok = true, .harnesses = list()};
  if (op == "start") return start(*req);
  if (op == "prompt") return prompt(*req);
  if (op == "cancel") return cancelTurn(*req);
  if (op == "quota") return quota(*req);
  if (op == "permissions") return permissions(*req);
  if (op == "answer") return answerPermission(*req);
  if (op == "handoff") return handoff();
  return Reply{.ok = true, .version = cfg_.Version, .handoff_protocol = cfg_.HandoffProtocol};
}

void server::notifyChanged() {
  std::lock_guard lk(ev_mu_);
  changed_ = true;
  ev_cv_.notify_all();
}

void server::closeAllEnded() {
  std::lock_guard lk(ev_mu_);
  all_ended_ = true;
  ev_cv_.notify_all();
}

// The timer starts at now plus IdleGrace. Each pass waits at most 20 ms, then checks in order: an
// accept error, all harnesses ended (which returns without endForShutdown), a change, the stop
// context and the timer. A refused idle claim re-arms the timer.
errors::Status server::wait(const context::Context& stop) {
  auto timer = steady_clock::now() + cfg_.IdleGrace;
  for (;;) {
    bool fired = false;
    std::optional<errors::Error> accept_err;
    {
      std::unique_lock lk(ev_mu_);
      // The stop context has no condition variable of its own: it is
      // looked at every 20 ms.
      ev_cv_.wait_until(lk, std::min(timer, steady_clock::now() + std::chrono::milliseconds(20)),
                        [&] { return changed_ || accept_err_ || all_ended_; });
      if (accept_err_) {
        accept_err = accept_err_;
      } else if (all_ended_) {
        return errors::Ok();
      } else if (changed_) {
        changed_ = false;
        fired = true;
      }
    }
    if (accept_err) {
      endForShutdown();
      return errors::Fail(*accept_err);
    }
    if (stop.Done()) {
      endForShutdown();
      return errors::Ok();
    }
    if (steady_clock::now() >= timer) fired = true;
    if (fired) {
      if (claimIdleExit()) {
        logf(gofmt::Sprintf("harness host: idle for %s, exiting", gotime::DurationString(cfg_.IdleGrace)));
        return errors::Ok();
      }
      timer = steady_clock::now() + idleRemaining();
    }
  }
}

// Sets closing_ under mu_ in the same step as the check, so a start that comes after a yes is
// refused with "closing". The claim succeeds only with an empty map and IdleGrace elapsed since
// idleSince_.
bool server::claimIdleExit() {
  std::lock_guard lk(mu_);
  if (!harnesses_.empty() || steady_clock::now() - idleSince_ < cfg_.IdleGrace) return false;
  closing_ = true;
  return true;
}

// With harnesses present, a full grace is returned. Otherwise the time left, at least 1 ms; e.g.
// idle for 59.9s with a 60s grace gives 100 ms.
std::chrono::nanoseconds server::idleRemaining() {
  std::lock_guard lk(mu_);
  if (!harnesses_.empty()) return cfg_.IdleGrace;
  auto left = idleSince_ + cfg_.IdleGrace - steady_clock::now();
  return std::max<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1));
}

// stopped_ is set first, so accept loops drop new connections. The record is marked stopped only
// if the host was not handed off. Closing the listener interrupts Accept before the hook runs, and
// handlers are awaited before workers are released. result passes through unchanged.
errors::Status server::shutdown(errors::Status result) {
  bool handed_off = false;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    handed_off = handedOff_;
  }
  if (!handed_off) {
    if (auto st = saveHostRecord("stopped"); !st) logf(gofmt::Sprintf("harness host: %v", st.error()));
  }
  {
    std::lock_guard lk(mu_);
    if (ln_) ln_->Close();
  }
  cfg_.afterSocketRelease();
  {
    std::unique_lock lk(mu_);
    handlers_cv_.wait(lk, [&] { return handlers_ == 0; });
  }
  {
    std::lock_guard lk(work_mu_);
    workers_stop_ = true;
    work_cv_.notify_all();
  }
  return result;
}

// Written through atomic_file with mode 0600; stopped_at is set only for the "stopped" state.
errors::Status server::saveHostRecord(std::string_view state) {
  HostRecord rec{.pid = ::getpid(),
                 .version = cfg_.Version,
                 .started_at = std::chrono::duration_cast<std::chrono::seconds>(started_.time_since_epoch()).count(),
                 .handoff_protocol = cfg_.HandoffProtocol,
                 .domain = cfg_.Domain,
                 .state = std::string(state)};
  if (state == "stopped") rec.stopped_at = UnixNow();
  const std::string name = recordFile(cfg_.Domain == "aqua", cfg_.Mode);
  auto text = json::MarshalIndent(rec);
  if (!text) return errors::Fail(gofmt::Errorf("harness_host: marshal %s: %w", "host.json", text.error()));
  if (auto st = atomic_file::Write(dir_ + "/" + name, *text, 0600); !st)
    return errors::Fail(gofmt::Errorf("harness_host: save %s: %w", name, st.error()));
  return errors::Ok();
}

// Read and parse failures both carry the file name in the error.
errors::Result<HostRecord> LoadHostRecordFile(const std::string& folder, const std::string& name) {
  auto data = safe_file::ReadFile(folder + "/" + name);
  if (!data) return errors::Fail(gofmt::Errorf("harness_host: read %s: %w", name, data.error()));
  HostRecord rec;
  if (auto st = json::Unmarshal(*data, rec); !st)
    return errors::Fail(gofmt::Errorf("harness_host: parse %s: %w", name, st.error()));
  return rec;
}

// start must return the new host's pid. If the handoff call to path fails, that pid is sent
// SIGKILL and the error says the old host keeps serving.
errors::Status Upgrade(const std::string& path, const std::function<errors::Result<pid_t>()>& start) {
  auto pid = start();
  if (!pid) return errors::Fail(gofmt::Errorf("harness_host: upgrade: start the new host: %w", pid.error()));
  auto r = Call(path, kUpgradeLimit, Request{.op = "handoff"});
  if (r) return errors::Ok();
  (void)osys::Kill(*pid, SIGKILL);  // the new host took nothing over
  return errors::Fail(gofmt::Errorf("harness_host: upgrade: handoff to pid %d failed; the old host keeps serving: %w",
                                    *pid, r.error()));
}

}  // namespace vormel::harness_host
