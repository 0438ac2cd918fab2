// Inside the host: the server object, its harness entries and the ops.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "daemon/internal/fdpass/fdpass.h"
#include "daemon/internal/harness_host/acp.h"
#include "daemon/internal/harness_host/handoff_wire.h"
#include "daemon/internal/harness_host/host.h"
#include "daemon/internal/harness_host/wire.h"
#include "daemon/internal/holder/pty.h"
#include "daemon/internal/tenant/pty/harness.h"

namespace vormel::harness_host {

// A signal closed once; waiters see it closed from then on.
class Signal {
 public:
  Signal() : s_(context::WithCancel(context::Background())) {}
  void Close() const { s_.cancel(); }
  bool Closed() const { return s_.ctx.Done(); }
  void Wait() const { s_.ctx.Wait(); }
  bool WaitFor(std::chrono::nanoseconds d) const { return s_.ctx.WaitFor(d); }
  const context::Context& ctx() const { return s_.ctx; }

 private:
  context::WithCancelResult s_;
};

// One boolean passed between two tasks: a post never waits (it replaces a
// value nobody took yet), a take waits for one.
class boolSlot {
 public:
  void post(bool v) {
    std::lock_guard lk(mu_);
    v_ = v;
    cv_.notify_all();
  }
  bool take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return v_.has_value(); });
    return *std::exchange(v_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> v_;
};

// One harness of the map. Everything but name changes under the server's mu.
struct harness {
  std::string name;
  std::string state = "starting";
  std::shared_ptr<tenant::pty::Harness> h;
  std::shared_ptr<acpHarness> acp;
  std::string id;
  pid_t pid = 0;
  bool reaped = false;
  bool handedOff = false;
  bool canHandOff = false;  // read at launch, before the engine runs
  // Closed to park the engine for a hand-off; a roll-back puts a fresh one in place.
  std::shared_ptr<Signal> stop = std::make_shared<Signal>();
  bool stopClosed = false;
  boolSlot parked;  // from the engine task: true when it stopped for a hand-off
  boolSlot resume;  // to a parked engine task: true runs it again, false lets go
  Signal released;  // closed at a committed hand-off: the program is the new host's
  // Present while an ACP harness is claimed for a hand-off or being restored.
  std::shared_ptr<Signal> restoring;
  Signal settled;
  Signal exited;
};

struct endTarget {
  pid_t pid = 0;
  bool handedOff = false;
  std::shared_ptr<acpHarness> acp;
  std::shared_ptr<Signal> restoring;
};

// One hand-off as the old host runs it.
struct handoffRun {
  fdpass::File conn;
  pid_t newPid = 0;
  bool committed = false;
  bool acpStopped = false;
  std::vector<std::shared_ptr<harness>> parkedACP;
  std::vector<std::shared_ptr<harness>> claimedACP;
};

// Told "received", "committed" and "swapped" as an adoption passes those
// steps (replaceable; nothing by default).
extern std::function<void(std::string_view step)> adoptStep;

class server {
 public:
  server(std::string dir, std::unique_ptr<holder::Listener> ln, Config cfg);
  ~server();

  errors::Status serve(const context::Context& stop);
  Reply dispatch(std::string_view bytes);
  errors::Status saveHostRecord(std::string_view state);
  void notifyChanged();
  const Config& cfg() const { return cfg_; }
  const std::string& dir() const { return dir_; }
  void logf(const std::string& line) const { cfg_.Logf(line); }

  // Terminal harnesses.
  Reply start(const Request& req);
  Reply end(const Request& req);
  std::vector<Entry> list();
  void endAll();
  endTarget endOne(const std::shared_ptr<harness>& e, std::string_view reason);

  // ACP harnesses.
  Reply startACP(const Request& req);
  Reply prompt(const Request& req);
  Reply cancelTurn(const Request& req);
  Reply permissions(const Request& req);
  Reply answerPermission(const Request& req);
  Reply quota(const Request& req);
  void stopACP(const std::shared_ptr<harness>& e, const std::shared_ptr<acpHarness>& a, pid_t pid,
               const std::string& reason, bool handoff);
  errors::Result<std::vector<std::string>> acpEnviron(std::int64_t context_tokens);

  // Hand-off, the old host's side.
  Reply handoff();
  // Adoption, the new host's side: runs before serve, with no listener yet.
  errors::Status adopt(int conn);

  // Shutdown marks.
  void endForShutdown();
  bool isShuttingDown();
  void noteClientEnd(const std::shared_ptr<harness>& e);
  void noteClientEndAll();
  bool endedByClient(const std::string& id);
  void markShutdownExits(std::int64_t since);
  void markShutdownExit(const std::string& folder, std::int64_t since);
  bool lostToShutdown(std::int64_t since, const tenant::pty::HarnessRecord& rec);

 private:
  friend struct serverTesting;

  void acceptLoop(holder::Listener* ln);
  // Hands accepting on to an idle connection thread, else a new one.
  void passAccepting(holder::Listener* ln);
  void handle(const std::shared_ptr<holder::Conn>& conn);
  errors::Status wait(const context::Context& stop);
  bool claimIdleExit();
  std::chrono::nanoseconds idleRemaining();
  errors::Status shutdown(errors::Status result);
  void closeAllEnded();

  errors::Result<std::shared_ptr<harness>> reserve(const std::string& name);
  void release(const std::shared_ptr<harness>& e);
  void forgetLocked(const std::shared_ptr<harness>& e);
  errors::Result<tenant::pty::Harness> startOrResume(const Request& req);
  void launch(const std::shared_ptr<harness>& e, std::shared_ptr<tenant::pty::Harness> h);
  void supervise(const std::shared_ptr<harness>& e, const std::shared_ptr<tenant::pty::Harness>& h);
  std::optional<int> awaitProgram(const std::shared_ptr<harness>& e, pid_t child, const Signal& done);
  void recordExit(const std::shared_ptr<harness>& e, const std::shared_ptr<tenant::pty::Harness>& h,
                  std::optional<int> code);
  void dropResumeIfEnded(const std::shared_ptr<harness>& e, const tenant::pty::Harness& h);
  void escalate(const std::shared_ptr<harness>& e, pid_t group, int first_signal, const Signal& exited);
  bool groupEndedBy(const std::shared_ptr<harness>& e, pid_t group, std::chrono::steady_clock::time_point deadline);
  void killGroupLocked(const std::shared_ptr<harness>& e, pid_t group);
  void go(std::function<void()> body);
  std::shared_ptr<Signal> runEngine(const std::shared_ptr<harness>& e, const std::shared_ptr<tenant::pty::Harness>& h);
  std::shared_ptr<Signal> stopOf(const std::shared_ptr<harness>& e);
  bool wasHandedOff(const std::shared_ptr<harness>& e);
  bool parkedNow(const std::shared_ptr<harness>& e);
  endTarget endTargetOf(const std::shared_ptr<harness>& e);

  // Hand-off, the old host's side.
  errors::Result<std::vector<std::shared_ptr<harness>>> parkForHandoff(handoffRun& run);
  errors::Status sendHandoff(handoffRun& run, const std::vector<std::shared_ptr<harness>>& pty);
  errors::Status sendHarness(int conn, const std::shared_ptr<harness>& e);
  void rollBack(handoffRun& run, const std::vector<std::shared_ptr<harness>>& pty);
  void reclaimAfterCommit(const std::vector<std::shared_ptr<harness>>& pty);
  void replaceListener(std::unique_ptr<holder::Listener> ln);
  void commitHandoff(handoffRun& run, const std::vector<std::shared_ptr<harness>>& pty);
  void parkACP(const std::vector<std::shared_ptr<harness>>& acp);
  std::vector<std::shared_ptr<harness>> claimACP(const std::vector<std::shared_ptr<harness>>& parked);
  void releaseClaims(const std::vector<std::shared_ptr<harness>>& claimed);
  errors::Status sendACPStates(int conn, const std::vector<std::shared_ptr<harness>>& claimed);
  void stopACPForHandoff(const std::vector<std::shared_ptr<harness>>& parked,
                         const std::vector<std::shared_ptr<harness>>& claimed);
  void restoreACPLocally(const std::vector<std::shared_ptr<harness>>& claimed);

  // Adoption.
  errors::Status receiveHarnesses(int conn, std::vector<std::shared_ptr<tenant::pty::Harness>>& pty,
                                  std::vector<handoffState>& acp);
  errors::Result<std::shared_ptr<tenant::pty::Harness>> receiveOne(int conn, std::set<std::string>& seen);
  errors::Status receiveACP(int conn, json::Int count, std::set<std::string>& seen, std::vector<handoffState>& out);
  errors::Status checkACPState(const std::set<std::string>& seen, const handoffState& st);
  errors::Status takeOver(int conn, std::vector<std::shared_ptr<tenant::pty::Harness>>& pty,
                          const std::vector<handoffState>& acp);
  void launchAdopted(const std::shared_ptr<tenant::pty::Harness>& h);
  std::vector<std::shared_ptr<harness>> reserveRestores(const std::vector<handoffState>& states);
  void restoreAdopted(const std::vector<std::shared_ptr<harness>>& entries, const std::vector<handoffState>& states);

  // ACP across a hand-off, both sides.
  void restoreACP(const std::shared_ptr<harness>& e, const std::string& folder, const tenant::pty::HarnessRecord& rec,
                  const acpSidecar& sidecar);
  errors::Result<std::shared_ptr<acpHarness>> reopenACP(const std::shared_ptr<harness>& e, const std::string& folder,
                                                        const tenant::pty::HarnessRecord& rec,
                                                        const acpSidecar& sidecar);
  void recordRestoreFailure(const std::shared_ptr<harness>& e, const std::string& folder, const errors::Error& err,
                            const tenant::pty::HarnessRecord& rec);
  void releaseEntry(const std::shared_ptr<harness>& e);
  bool recordIsLive(const std::string& id);

  errors::Result<std::shared_ptr<acpHarness>> spawnACP(const std::shared_ptr<harness>& e, const Request& req);
  errors::Status openACP(const std::shared_ptr<acpHarness>& a, const context::Context& ctx, bool load);
  void publishLeader(const std::shared_ptr<harness>& e, const tenant::pty::ACPProcess& p);
  void abortACP(const std::shared_ptr<acpHarness>& a);
  tenant::pty::HarnessRecord markACPRunning(const std::shared_ptr<acpHarness>& a, std::int64_t restored_at);
  void launchACP(const std::shared_ptr<harness>& e, const std::shared_ptr<acpHarness>& a);
  void watchACPConn(const std::shared_ptr<harness>& e, const std::shared_ptr<acpHarness>& a);
  void superviseACP(const std::shared_ptr<harness>& e, const std::shared_ptr<acpHarness>& a);
  void recordACPExit(const std::shared_ptr<harness>& e, const std::shared_ptr<acpHarness>& a, int code,
                     const std::string& reason);
  void cancelWithin(const std::shared_ptr<acpHarness>& a, std::chrono::nanoseconds d);
  errors::Result<std::shared_ptr<acpHarness>> acpTarget(const std::string& name);
  void runPrompt(const std::shared_ptr<turnSlot>& slot, const Request& req);
  std::pair<std::string, errors::Error> promptACP(const std::string& name, const std::string& message,
                                                  const std::vector<acp_client::ContentBlock>& blocks);
  void turnMark(const std::shared_ptr<acpHarness>& a, std::int64_t turn, const TurnMark& m);

  Config cfg_;
  std::string dir_;
  std::chrono::system_clock::time_point started_;

  // Wakes the wait loop: a changed map, an accept error, all ended.
  std::mutex ev_mu_;
  std::condition_variable ev_cv_;
  bool changed_ = false;
  std::optional<errors::Error> accept_err_;
  bool all_ended_ = false;

  std::mutex mu_;
  std::condition_variable handlers_cv_;
  int handlers_ = 0;
  std::unique_ptr<holder::Listener> ln_;
  std::vector<std::unique_ptr<holder::Listener>> retired_;  // replaced by a hand-off's roll-back
  std::map<std::string, std::shared_ptr<harness>> harnesses_;
  bool closing_ = false;
  bool shuttingDown_ = false;
  std::set<std::string> clientEnded_;
  bool stopped_ = false;
  bool handedOff_ = false;
  bool handingOff_ = false;
  bool endedOnce_ = false;
  std::chrono::steady_clock::time_point idleSince_;
  turnBook turns_;

  // Connection threads waiting for their turn to accept.
  std::mutex work_mu_;
  std::condition_variable work_cv_;
  int accept_turns_ = 0;  // turns given and not yet taken
  int idle_workers_ = 0;
  bool workers_stop_ = false;

  // Last: destroyed first, so every task has ended before the state goes.
  std::unique_ptr<context::Group> tasks_;
};

// The adopt mode: take every harness over from the older host, then serve.
errors::Status serveAdopter(const context::Context& stop, Config cfg);

// For tests: steps of the server's own.
struct serverTesting {
  static bool claimIdleExit(server& s) { return s.claimIdleExit(); }
};

// Exit code of a waited process: 128 + signal, the status, or -1.
int exitCode(int how, int status);

}  // namespace vormel::harness_host
