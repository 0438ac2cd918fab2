// ACP harnesses inside the host: the transcript sink, one harness's agent
// with its connection and supervision state, the turn book, and the turn
// helpers the daemon side shares.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "daemon/internal/acp_client/acp_client.h"
#include "daemon/internal/acp_transcript/acp_transcript.h"
#include "daemon/internal/harness_host/host.h"
#include "daemon/internal/harness_host/perm_book.h"
#include "daemon/internal/harness_host/wire.h"
#include "daemon/internal/tenant/pty/acp.h"
#include "daemon/internal/transcript/transcript.h"

namespace vormel::harness_host {

class Signal;

// One ACP harness's transcript: records flushed as they come, synced and
// trimmed in a background task while later records wait in a bounded
// queue; what does not fit is counted into one discontinuity marker.
class acpTranscript {
 public:
  using Logf = std::function<void(const std::string&)>;
  // Never fails: a sink whose file cannot be opened drops every record.
  static std::shared_ptr<acpTranscript> open(const std::string& folder, Logf logf);
  ~acpTranscript();

  // params as the connection decoded them (valid JSON).
  void update(const json::Raw& params);
  void mark(std::int64_t turn, const TurnMark& m);
  void beginLoad();
  void endLoad(bool ok);
  void append(acp_transcript::Record r);
  void close();

  // Replaceable for tests.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::size_t queueBound = std::size_t(64) << 20;
  std::function<void()> beforeSync = [] {};

 private:
  acpTranscript() = default;
  void appendEncoded(std::string text);
  void writeLocked(std::string_view bytes);
  void startMaintenanceLocked();
  void maintain(transcript::Writer* w);
  void drainLocked();

  Logf logf_;
  std::mutex mu_;
  std::unique_ptr<transcript::Writer> w_;
  bool busy_ = false;
  bool closed_ = false;
  std::vector<std::string> pending_;
  std::size_t pendingBytes_ = 0;
  std::int64_t lostBytes_ = 0;
  bool loading_ = false;
  std::int64_t replayed_ = 0;
  bool failed_ = false;
  std::condition_variable maint_cv_;
  std::thread maint_;
};

// Whether the JSON writer would write this valid JSON text unchanged (no
// space outside strings, nothing it escapes inside them).
bool writtenUnchanged(std::string_view t);

// acp.json: what a harness's agent session is, written at every running mark.
struct acpSidecar {
  std::string session_id;
  bool load_session = false;
  std::string mcp_command;
  json::Int turns = 0;
  VORMEL_JSON(acpSidecar, "harness_host.acpSidecar", json::F(&S::session_id, "session_id"),
              json::F(&S::load_session, "load_session"), json::F(&S::mcp_command, "mcp_command"),
              json::F(&S::turns, "turns", json::OmitEmpty));
};
errors::Status saveACPSidecar(const std::string& folder, const acpSidecar& s);

// The agent's requests and notifications: updates to the transcript; the
// client offers no file-system or terminal methods.
class acpHandler : public acp_client::Handler {
 public:
  // Without a book every permission request is answered cancelled.
  explicit acpHandler(std::shared_ptr<acpTranscript> sink, std::shared_ptr<permBook> perms = nullptr)
      : sink_(std::move(sink)), perms_(std::move(perms)) {}
  void Notification(std::string_view method, const json::Raw& params) override;
  acp_client::Answer Request(const context::Context& ctx, std::string_view method, const json::Raw& params) override;

 private:
  std::shared_ptr<acpTranscript> sink_;
  std::shared_ptr<permBook> perms_;
};

// An agent that cannot reload its session across a hand-off: "upgrade-no-load-session".
extern const errors::Error ErrNoLoadSession;

// One ACP harness: the started agent, its connection and its end state.
struct acpHarness {
  tenant::pty::ACPProcess p;
  std::string name;
  std::shared_ptr<acp_client::Conn> conn;
  std::shared_ptr<acpTranscript> sink;
  std::shared_ptr<permBook> perms;
  acpSidecar sidecar;
  std::shared_ptr<Signal> reaped;
  std::shared_ptr<Signal> sinkDone;

  // Turns whose transcript marks are still being written.
  std::mutex marks_mu;
  std::condition_variable marks_cv;
  int marks = 0;

  std::mutex mu;
  std::int64_t turnSeq = 0;
  int turns = 0;
  bool parked = false;
  std::shared_ptr<Signal> idle;  // closed when turns drops to 0
  std::string reason;
  bool handoff = false;

  bool setReason(const std::string& r, bool for_handoff = false);
  std::pair<std::string, bool> endState();
  // The turn number, or 0 when no turn may begin.
  std::int64_t beginTurn();
  void endTurn();
  // No new turn from here on; whether the running ones ended within limit.
  bool park(std::chrono::nanoseconds limit);
  void unpark();
  void doneMarks();
  // The sidecar values with turns = the last turn number given out.
  acpSidecar handoffSidecar();
  // The harness's end reason once the agent was collected within d.
  std::optional<std::string> awaitEndReason(std::chrono::nanoseconds d);
};

// perm_second: how long one second of its permission book's waits lasts.
std::shared_ptr<acpHarness> newACPHarness(tenant::pty::ACPProcess p, const std::string& name,
                                          const std::string& mcp_command, const acpTranscript::Logf& logf,
                                          std::chrono::nanoseconds perm_second = std::chrono::seconds(1));

// "agent-killed SIGTERM", "agent-exited 3", "agent-exited -1".
std::string exitReason(int how, int status);

// "harness_host: the turn ended: " + reason, wrapping ErrTurnEnded.
errors::Error TurnEndedError(const std::string& reason);
// The reason of a TurnEndedError that err is or wraps.
std::optional<std::string> turnEndedReason(const errors::Error& err);

// The turn state and reason of a turn that ended with its harness.
std::pair<std::string, std::string> TurnEnding(const std::string& reason);
// Control characters and invalid bytes as spaces, at most 512 bytes, trimmed.
std::string cleanReason(std::string_view text);
// The reply of a finished turn.
Reply turnReply(const std::string& stop_reason, const errors::Error& err);
TurnMark endMark(const std::string& ref, const std::string& message, const std::string& stop_reason,
                 const errors::Error& err);

// One harness name's running turn and last ok turn.
struct turnSlot {
  std::string message;
  std::shared_ptr<Signal> done;
  Reply reply;
};

class turnBook {
 public:
  struct claimed {
    std::shared_ptr<turnSlot> slot;
    bool run = false;
  };
  errors::Result<claimed> claim(const std::string& name, const std::string& message);
  void finish(const std::string& name, const std::shared_ptr<turnSlot>& slot, Reply reply);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<turnSlot>> running_;
  std::map<std::string, std::shared_ptr<turnSlot>> last_;
};

}  // namespace vormel::harness_host
