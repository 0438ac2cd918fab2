// The harness host process: one account's harnesses of one project and
// domain, served on a unix socket in the project folder (one request, one
// reply per connection), with its host record beside it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/errors.h"
#include "core/json/json.h"
#include "daemon/internal/tenant/account/account.h"

namespace vormel::harness_host {

class server;

// A transcript mark of a turn: "turn-start" with its prompt, or "turn-end"
// with the turn's state, stop reason and reason.
struct TurnMark {
  std::string Harness;  // project "/" name
  std::string Kind;
  std::string Message;
  std::string Prompt;
  std::string State;
  std::string StopReason;
  std::string Reason;
};

// What the process entry hands to Serve. Durations of zero or less and
// unset functions take their defaults.
struct Config {
  std::string Project;
  std::optional<tenant::account::ResolvedUser> User;  // its UID is the only peer accepted
  std::string Home;
  std::string Version;
  std::string Domain;                     // "system" (default) or "aqua"
  std::string Mode;                       // "", "adopt" or "next"
  std::chrono::nanoseconds EndGrace{0};   // 10 s
  std::chrono::nanoseconds IdleGrace{0};  // 60 s
  // How long one second of the permission books' waits lasts (a request's
  // deadline, a poll's wait); 1 s. Stamps keep their whole seconds.
  std::chrono::nanoseconds PermSecond{0};
  std::function<void()> OnReady;
  // The host's log sink, given each formatted line.
  std::function<void(const std::string&)> Logf;
  int HandoffProtocol = 0;  // 2
  // Told of every turn mark written (default: nothing), and of every turn
  // that ended with its harness (default: a log line).
  std::function<void(const harness_host::TurnMark&)> TurnMark;
  std::function<void(const std::string& harness, const std::string& reason)> TurnEnded;
  // The peer uid of an accepted connection, empty when it cannot be read.
  std::function<std::optional<uid_t>(int fd)> peerUID;
  std::function<void()> afterSocketRelease;
  std::function<void(server&)> onServer;
};

// The host record beside the socket (host.json and its domain and mode
// variants). Keys in this order.
struct HostRecord {
  json::Int pid = 0;
  std::string version;
  std::int64_t started_at = 0;
  json::Int handoff_protocol = 0;
  std::string domain;
  std::string state;  // "running" or "stopped"
  std::int64_t stopped_at = 0;

  bool operator==(const HostRecord&) const = default;

  VORMEL_JSON(HostRecord, "harness_host.HostRecord", json::F(&S::pid, "pid"), json::F(&S::version, "version"),
              json::F(&S::started_at, "started_at"), json::F(&S::handoff_protocol, "handoff_protocol"),
              json::F(&S::domain, "domain"), json::F(&S::state, "state"),
              json::F(&S::stopped_at, "stopped_at", json::OmitEmpty));
};

// PermSecond of the `harness-host` mode: one second. A test build of the
// program links its own definition in place of this one.
std::chrono::nanoseconds PermSecond();

// The hand-off protocol a host of this build announces.
inline constexpr int kHandoffProtocol = 2;

// The `harness-host` mode: RunHostAt with this build's hand-off protocol.
errors::Status RunHost(const std::vector<std::string>& args, std::string_view version);
errors::Status RunHostAt(const std::vector<std::string>& args, std::string_view version, int handoff_protocol);
// Serves until the host ends: idle, stopped, all ended, or a failed accept.
errors::Status Serve(const context::Context& stop, Config cfg);
errors::Result<HostRecord> LoadHostRecordFile(const std::string& folder, const std::string& name);
// Starts a newer host and asks the running one on path to hand over.
errors::Status Upgrade(const std::string& path, const std::function<errors::Result<pid_t>()>& start);

// The socket and record names of a domain and mode.
std::string sockName(bool aqua, std::string_view mode);
std::string recordFile(bool aqua, std::string_view mode);
// Where an adopting host waits for the old one.
std::string handoffSockName(bool aqua);

}  // namespace vormel::harness_host
