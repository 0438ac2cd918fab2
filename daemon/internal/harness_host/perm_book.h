// An ACP harness's permission book: the agent's permission requests held
// until someone answers, the deadline passes or the turn ends, published to
// pollers through a versioned snapshot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/endpoint_ref.h"
#include "core/protocol/harness_turn.h"
#include "daemon/internal/acp_transcript/acp_transcript.h"

namespace vormel::harness_host {

struct PermissionEntry {
  std::string id;
  std::string state;  // open, answered, closed
  std::optional<protocol::PermissionRequest> request;
  std::string outcome;
  std::string option;
  std::string by;
  std::string reason;

  VORMEL_JSON(PermissionEntry, "harness_host.PermissionEntry", json::F(&S::id, "id"), json::F(&S::state, "state"),
              json::F(&S::request, "request", json::OmitEmpty), json::F(&S::outcome, "outcome", json::OmitEmpty),
              json::F(&S::option, "option", json::OmitEmpty), json::F(&S::by, "by", json::OmitEmpty),
              json::F(&S::reason, "reason", json::OmitEmpty));
};

struct PermissionSnapshot {
  std::uint64_t version = 0;
  bool ended = false;
  std::vector<PermissionEntry> entries;

  VORMEL_JSON(PermissionSnapshot, "harness_host.PermissionSnapshot", json::F(&S::version, "version"),
              json::F(&S::ended, "ended", json::OmitEmpty), json::F(&S::entries, "entries", json::OmitEmpty));
};

// What the agent's session/request_permission gets back: "selected" with
// an option, or "cancelled".
struct permOutcome {
  std::string outcome;
  std::string option;
  // {"outcome":{"outcome":…[,"optionId":…]}}
  std::string result() const;
};

class permBook {
 public:
  using Append = std::function<void(acp_transcript::Record)>;
  using Logf = std::function<void(const std::string&)>;

  permBook(std::string ref, std::optional<protocol::EndpointRef> started_by, Append append, Logf logf);

  void turnStarted(std::int64_t turn, const std::string& message);
  void turnEnded();
  void cancelled();
  void stop();

  // The agent's request: blocks, without the lock, until answered or closed.
  permOutcome request(const json::Raw& params);
  // A snapshot once the version differs from after, the book stops, or the
  // poll wait passes; a positive deadline applies to requests opened later.
  PermissionSnapshot wait(std::uint64_t after, std::chrono::nanoseconds deadline);
  errors::Status answer(const std::string& id, const std::string& option, bool refused, const std::string& by,
                        const std::string& reason);

  // Replaceable for tests.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  std::chrono::nanoseconds pollWait = std::chrono::seconds(30);
  // How long one second of a request's deadline lasts in the wait for it;
  // the request's deadline_at keeps whole seconds.
  std::chrono::nanoseconds second = std::chrono::seconds(1);

  // Closed or answered entries kept, and for how long.
  static constexpr std::size_t kKeep = 32;
  static constexpr std::chrono::hours kKeepFor{1};
  static constexpr int kMaxOpen = 3;

 private:
  struct entry {
    PermissionEntry pub;
    protocol::PermissionRequest req;
    std::string toolCall;
    std::int64_t turn = 0;
    bool done = false;  // the agent's answer is ready
    std::chrono::steady_clock::time_point expires;
    std::chrono::system_clock::time_point closedAt;
  };

  std::shared_ptr<entry> admit(protocol::PermissionRequest req, const std::string& tool_call, permOutcome* now_out);
  void openLocked(const std::shared_ptr<entry>& e);
  void closeLocked(entry& e, const std::string& state, const permOutcome& out, const std::string& by,
                   const std::string& reason);
  void closeAllLocked(const std::string& reason);
  void pruneLocked();
  void changedLocked();
  PermissionSnapshot snapshotLocked() const;

  std::string ref_;
  std::optional<protocol::EndpointRef> startedBy_;
  Append append_;
  Logf logf_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::nanoseconds deadline_ = std::chrono::seconds(600);
  std::int64_t turn_ = 0;
  std::string message_;
  std::vector<std::shared_ptr<entry>> entries_;
  std::uint64_t version_ = 1;
  bool stopped_ = false;
};

// The refusal of a request: its first reject_once option, else cancelled.
permOutcome refusalOutcome(const std::vector<protocol::PermissionOption>& options);
// Control characters and invalid bytes as spaces, trimmed, at most 512 bytes.
std::string cleanPermissionText(std::string_view text);
// The cleaned title, else the cleaned tool-call id.
std::string permissionTitle(std::string_view tool_call, std::string_view title, std::string_view kind);

}  // namespace vormel::harness_host
