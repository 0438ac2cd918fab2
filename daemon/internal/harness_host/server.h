// Inside the host: the server object, its harness entries and the ops.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "daemon/internal/harness_host/acp.h"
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

 private:
  context::WithCancelResult s_;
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
  Signal stop;  // closed to park the engine for a hand-off
  Signal settled;
  Signal exited;
};

struct endTarget {
  pid_t pid = 0;
  bool handedOff = false;
};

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
  std::optional<int> awaitProgram(const std::shared_ptr<harness>& e, const std::shared_ptr<tenant::pty::Harness>& h,
                                  const Signal& done);
  void recordExit(const std::shared_ptr<harness>& e, const std::shared_ptr<tenant::pty::Harness>& h,
                  std::optional<int> code);
  void dropResumeIfEnded(const std::shared_ptr<harness>& e, const tenant::pty::Harness& h);
  void escalate(const std::shared_ptr<harness>& e, pid_t group, int first_signal);
  bool groupEndedBy(const std::shared_ptr<harness>& e, pid_t group, std::chrono::steady_clock::time_point deadline);
  void killGroupLocked(const std::shared_ptr<harness>& e, pid_t group);
  void go(std::function<void()> body);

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
  std::map<std::string, std::shared_ptr<harness>> harnesses_;
  bool closing_ = false;
  bool shuttingDown_ = false;
  std::set<std::string> clientEnded_;
  bool stopped_ = false;
  bool handedOff_ = false;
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

// For tests: steps of the server's own.
struct serverTesting {
  static bool claimIdleExit(server& s) { return s.claimIdleExit(); }
};

// Exit code of a waited process: 128 + signal, the status, or -1.
int exitCode(int how, int status);

}  // namespace vormel::harness_host
