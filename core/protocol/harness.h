// Hosted harnesses: the HarnessInfo record, the requests of the harness
// verbs, discovered ACP agents, and the session verbs that tie a session to
// the agent session running in it (session.harness) and switch message
// delivery into it (session.deliver).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/endpoint_ref.h"
#include "core/protocol/session_records.h"

namespace vormel::protocol {

extern const errors::Error ErrInvalidHarnessInfo;      // "protocol: invalid harness info"
extern const errors::Error ErrInvalidHarnessRequest;   // "protocol: invalid harness request"
extern const errors::Error ErrInvalidACPAgent;         // "protocol: invalid acp agent"
extern const errors::Error ErrInvalidSessionDelivery;  // "protocol: invalid session delivery"

// The context window an ACP harness may be given, in tokens.
inline constexpr std::int64_t MinContextTokens = 100000;
inline constexpr std::int64_t MaxContextTokens = 1000000;

struct HarnessInfo {
  std::string harness;  // the harness reference
  std::string project;
  std::string name;
  std::string state;  // starting, running, exited, interrupted
  std::vector<std::string> argv;
  std::string cwd;
  std::optional<json::Int> exit_code;
  std::int64_t started_at = 0;  // Unix seconds
  std::int64_t ended_at = 0;
  std::int64_t last_output_at = 0;
  std::optional<Attention> attention;  // what the agent waits for
  json::Int viewers = 0;
  std::optional<SessionWriter> writer;  // the attached writer
  json::Int host_pid = 0;
  bool aqua = false;
  std::optional<EndpointRef> started_by;
  std::string kind;       // canonical harness name
  std::string endpoint;   // its h: address
  std::string transport;  // "pty" (also when empty) or "acp"
  std::string agent;      // the ACP agent, only on "acp"
  std::string turn;       // state of the current ACP turn
  std::int64_t context_tokens = 0;

  errors::Status Validate() const;

  VORMEL_JSON(HarnessInfo, "protocol.HarnessInfo", json::F(&S::harness, "harness"),
              json::F(&S::project, "project", json::OmitEmpty), json::F(&S::name, "name", json::OmitEmpty),
              json::F(&S::state, "state"), json::F(&S::argv, "argv", json::OmitEmpty),
              json::F(&S::cwd, "cwd", json::OmitEmpty), json::F(&S::exit_code, "exit_code", json::OmitEmpty),
              json::F(&S::started_at, "started_at", json::OmitEmpty),
              json::F(&S::ended_at, "ended_at", json::OmitEmpty),
              json::F(&S::last_output_at, "last_output_at", json::OmitEmpty),
              json::F(&S::attention, "attention", json::OmitEmpty), json::F(&S::viewers, "viewers", json::OmitEmpty),
              json::F(&S::writer, "writer", json::OmitEmpty), json::F(&S::host_pid, "host_pid", json::OmitEmpty),
              json::F(&S::aqua, "aqua", json::OmitEmpty), json::F(&S::started_by, "started_by", json::OmitEmpty),
              json::F(&S::kind, "kind", json::OmitEmpty), json::F(&S::endpoint, "endpoint", json::OmitEmpty),
              json::F(&S::transport, "transport", json::OmitEmpty), json::F(&S::agent, "agent", json::OmitEmpty),
              json::F(&S::turn, "turn", json::OmitEmpty),
              json::F(&S::context_tokens, "context_tokens", json::OmitEmpty));
};

// harness.start
struct HarnessStartRequest {
  std::string harness;
  std::string cwd;
  std::vector<std::string> argv;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string term;
  std::string color_term;
  std::string lang;
  bool aqua = false;
  std::string transport;
  std::string agent;  // may stay empty on "acp": the daemon picks one
  std::int64_t context_tokens = 0;

  errors::Status Validate() const;

  VORMEL_JSON(HarnessStartRequest, "protocol.HarnessStartRequest", json::F(&S::harness, "harness"),
              json::F(&S::cwd, "cwd", json::OmitEmpty), json::F(&S::argv, "argv", json::OmitEmpty),
              json::F(&S::cols, "cols", json::OmitEmpty), json::F(&S::rows, "rows", json::OmitEmpty),
              json::F(&S::term, "term", json::OmitEmpty), json::F(&S::color_term, "color_term", json::OmitEmpty),
              json::F(&S::lang, "lang", json::OmitEmpty), json::F(&S::aqua, "aqua", json::OmitEmpty),
              json::F(&S::transport, "transport", json::OmitEmpty), json::F(&S::agent, "agent", json::OmitEmpty),
              json::F(&S::context_tokens, "context_tokens", json::OmitEmpty));
};

struct HarnessStartResponse {
  HarnessInfo harness;

  VORMEL_JSON(HarnessStartResponse, "protocol.HarnessStartResponse", json::F(&S::harness, "harness"));
};

// harness.end: exactly one of harness and project.
struct HarnessEndRequest {
  std::string harness;
  std::string project;

  errors::Status Validate() const;

  VORMEL_JSON(HarnessEndRequest, "protocol.HarnessEndRequest", json::F(&S::harness, "harness", json::OmitEmpty),
              json::F(&S::project, "project", json::OmitEmpty));
};

// harness.stream
struct HarnessStreamRequest {
  std::string harness;
  std::int64_t transcript_from_line = 0;
  std::int64_t transcript_max_lines = 0;
  bool no_transcript = false;

  errors::Status Validate() const;

  VORMEL_JSON(HarnessStreamRequest, "protocol.HarnessStreamRequest", json::F(&S::harness, "harness"),
              json::F(&S::transcript_from_line, "transcript_from_line", json::OmitEmpty),
              json::F(&S::transcript_max_lines, "transcript_max_lines", json::OmitEmpty),
              json::F(&S::no_transcript, "no_transcript", json::OmitEmpty));
};

// harness.ls
struct HarnessListRequest {
  std::string project;

  VORMEL_JSON(HarnessListRequest, "protocol.HarnessListRequest", json::F(&S::project, "project", json::OmitEmpty));
};

struct HarnessListResponse {
  std::optional<std::vector<HarnessInfo>> harnesses;  // an empty list is written []

  VORMEL_JSON(HarnessListResponse, "protocol.HarnessListResponse", json::F(&S::harnesses, "harnesses"));
};

// harness.status
struct HarnessRefRequest {
  std::string harness;

  VORMEL_JSON(HarnessRefRequest, "protocol.HarnessRefRequest", json::F(&S::harness, "harness"));
};

struct HarnessStatusResponse {
  HarnessInfo harness;

  VORMEL_JSON(HarnessStatusResponse, "protocol.HarnessStatusResponse", json::F(&S::harness, "harness"));
};

// harness.wait
struct HarnessWaitRequest {
  std::string harness;
  std::vector<std::string> states;
  std::int64_t timeout_ms = 0;

  VORMEL_JSON(HarnessWaitRequest, "protocol.HarnessWaitRequest", json::F(&S::harness, "harness"),
              json::F(&S::states, "states", json::OmitEmpty), json::F(&S::timeout_ms, "timeout_ms", json::OmitEmpty));
};

// harness.read
struct HarnessReadRequest {
  std::string harness;
  std::optional<std::int64_t> lines;
  bool raw = false;

  VORMEL_JSON(HarnessReadRequest, "protocol.HarnessReadRequest", json::F(&S::harness, "harness"),
              json::F(&S::lines, "lines", json::OmitEmpty), json::F(&S::raw, "raw", json::OmitEmpty));
};

struct HarnessReadResponse {
  std::vector<std::vector<std::uint8_t>> lines;
  std::vector<std::uint8_t> raw;

  VORMEL_JSON(HarnessReadResponse, "protocol.HarnessReadResponse", json::F(&S::lines, "lines", json::OmitEmpty),
              json::F(&S::raw, "raw", json::OmitEmpty));
};

// One discovered ACP agent.
struct ACPAgent {
  std::string name;  // canonical harness name
  std::string kind;  // canonical harness name
  std::string path;  // equals argv[0]
  std::vector<std::string> argv;
  std::string version;
  json::Int protocol_version = 0;
  std::string source;   // "scan", "config" or "session"
  std::string session;  // only for source "session"
  bool supports_mcp_servers = false;
  bool supports_load_session = false;
  bool usable = false;
  std::string reason;  // probe-failed, auth-required, no-mcp-servers
  std::string seen_at;
  bool quota = false;

  errors::Status Validate() const;

  VORMEL_JSON(ACPAgent, "protocol.ACPAgent", json::F(&S::name, "name"), json::F(&S::kind, "kind"),
              json::F(&S::path, "path"), json::F(&S::argv, "argv"), json::F(&S::version, "version", json::OmitEmpty),
              json::F(&S::protocol_version, "protocol_version", json::OmitEmpty), json::F(&S::source, "source"),
              json::F(&S::session, "session", json::OmitEmpty),
              json::F(&S::supports_mcp_servers, "supports_mcp_servers"),
              json::F(&S::supports_load_session, "supports_load_session"), json::F(&S::usable, "usable"),
              json::F(&S::reason, "reason", json::OmitEmpty), json::F(&S::seen_at, "seen_at"),
              json::F(&S::quota, "quota", json::OmitEmpty));
};

// harness.agents
struct HarnessAgentsRequest {
  bool refresh = false;

  errors::Status Validate() const { return errors::Ok(); }

  VORMEL_JSON(HarnessAgentsRequest, "protocol.HarnessAgentsRequest", json::F(&S::refresh, "refresh", json::OmitEmpty));
};

struct HarnessAgentsResponse {
  std::vector<ACPAgent> agents;
  std::string scanned_at;
  std::string pick;  // the agent the daemon would pick

  errors::Status Validate() const;

  VORMEL_JSON(HarnessAgentsResponse, "protocol.HarnessAgentsResponse", json::F(&S::agents, "agents"),
              json::F(&S::scanned_at, "scanned_at"), json::F(&S::pick, "pick", json::OmitEmpty));
};

// session.harness: a session reports the agent session running in it.
//
// start_dir and transcript come from the client and are checked for shape
// only (absolute, bounded, printable): nothing here says the account may
// read them. Whoever opens or reads these paths later must do so as the
// account, never with root's rights.
struct SessionHarnessRequest {
  std::string sid;
  std::string harness;     // canonical harness name
  std::string session_id;  // the agent's own session id
  std::string start_dir;
  std::string transcript;
  bool clear = false;  // forget the report

  errors::Status Validate() const;

  VORMEL_JSON(SessionHarnessRequest, "protocol.SessionHarnessRequest", json::F(&S::sid, "sid"),
              json::F(&S::harness, "harness"), json::F(&S::session_id, "session_id", json::OmitEmpty),
              json::F(&S::start_dir, "start_dir", json::OmitEmpty),
              json::F(&S::transcript, "transcript", json::OmitEmpty), json::F(&S::clear, "clear", json::OmitEmpty));
};

// session.deliver: whether queued messages are typed into the session.
struct SessionDeliverRequest {
  std::string sid;
  std::string deliver;  // "on" or "off"

  errors::Status Validate() const;

  VORMEL_JSON(SessionDeliverRequest, "protocol.SessionDeliverRequest", json::F(&S::sid, "sid"),
              json::F(&S::deliver, "deliver"));
};

struct SessionDeliverResponse {
  std::string sid;
  std::string deliver;
  std::string wake;  // pull, pty, acp or push

  VORMEL_JSON(SessionDeliverResponse, "protocol.SessionDeliverResponse", json::F(&S::sid, "sid"),
              json::F(&S::deliver, "deliver"), json::F(&S::wake, "wake", json::OmitEmpty));
};

// The (wake, deliver) pair as stored for a session; both may be empty.
errors::Status ValidateSessionDelivery(std::string_view wake, std::string_view deliver);

}  // namespace vormel::protocol
