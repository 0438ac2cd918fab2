// The host socket's wire: one JSON request and one JSON reply per
// connection. The host decodes and checks a request strictly (unknown keys
// refused); the client connects, writes, half-closes and reads the reply,
// which becomes an error carrying the host's sentinel when it has a code.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/endpoint_ref.h"
#include "core/protocol/quota.h"
#include "daemon/internal/tenant/pty/harness_record.h"

namespace vormel::harness_host {

// Coded refusals: a reply names the first of these its error is or wraps.
extern const errors::Error ErrHarnessExists;       // exists
extern const errors::Error ErrNotRunning;          // not_running
extern const errors::Error ErrHostClosing;         // closing
extern const errors::Error ErrTurnBusy;            // turn_busy
extern const errors::Error ErrNoTurn;              // turn_refused
extern const errors::Error ErrNotACP;              // not_acp
extern const errors::Error ErrQuotaSilent;         // quota_silent
extern const errors::Error ErrQuotaRefused;        // quota_refused
extern const errors::Error ErrNoSuchPermission;    // perm_unknown
extern const errors::Error ErrPermissionClosed;    // perm_closed
extern const errors::Error ErrPermissionAnswered;  // perm_answered
extern const errors::Error ErrOptionNotOffered;    // perm_no_option
// Without a code.
extern const errors::Error ErrTurnEnded;       // "harness_host: the turn ended with its harness"
extern const errors::Error ErrHandoffRefused;  // "harness_host: handoff refused"
extern const errors::Error ErrNoReply;         // "harness_host: the host sent no reply" (client side)

// The largest request the host reads, and the largest reply a client reads.
inline constexpr std::size_t kMaxRequest = 65536;
inline constexpr std::size_t kMaxReply = 65536;

struct Request {
  std::string op;
  std::string id;
  bool reuse = false;
  std::string name;
  bool all = false;
  std::vector<std::string> argv;
  std::string cwd;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string term;
  std::string color_term;
  std::string lang;
  std::optional<protocol::EndpointRef> started_by;
  std::optional<protocol::EndpointRef> ended_by;
  std::string transport;
  std::string agent;
  std::vector<std::string> agent_argv;
  std::string mcp_command;
  std::int64_t context_tokens = 0;
  std::string message;
  std::string text;
  std::uint64_t after = 0;
  std::int64_t deadline_s = 0;
  std::string permission;
  std::string option;
  bool refused = false;
  std::string reason;
  std::optional<protocol::EndpointRef> answered_by;

  VORMEL_JSON(Request, "harness_host.Request", json::F(&S::op, "op"), json::F(&S::id, "id", json::OmitEmpty),
              json::F(&S::reuse, "reuse", json::OmitEmpty), json::F(&S::name, "name", json::OmitEmpty),
              json::F(&S::all, "all", json::OmitEmpty), json::F(&S::argv, "argv", json::OmitEmpty),
              json::F(&S::cwd, "cwd", json::OmitEmpty), json::F(&S::cols, "cols", json::OmitEmpty),
              json::F(&S::rows, "rows", json::OmitEmpty), json::F(&S::term, "term", json::OmitEmpty),
              json::F(&S::color_term, "color_term", json::OmitEmpty), json::F(&S::lang, "lang", json::OmitEmpty),
              json::F(&S::started_by, "started_by", json::OmitEmpty),
              json::F(&S::ended_by, "ended_by", json::OmitEmpty), json::F(&S::transport, "transport", json::OmitEmpty),
              json::F(&S::agent, "agent", json::OmitEmpty), json::F(&S::agent_argv, "agent_argv", json::OmitEmpty),
              json::F(&S::mcp_command, "mcp_command", json::OmitEmpty),
              json::F(&S::context_tokens, "context_tokens", json::OmitEmpty),
              json::F(&S::message, "message", json::OmitEmpty), json::F(&S::text, "text", json::OmitEmpty),
              json::F(&S::after, "after", json::OmitEmpty), json::F(&S::deadline_s, "deadline_s", json::OmitEmpty),
              json::F(&S::permission, "permission", json::OmitEmpty), json::F(&S::option, "option", json::OmitEmpty),
              json::F(&S::refused, "refused", json::OmitEmpty), json::F(&S::reason, "reason", json::OmitEmpty),
              json::F(&S::answered_by, "answered_by", json::OmitEmpty));
};

// One row of op list.
struct Entry {
  std::string id;
  std::string name;
  std::string state;
  json::Int program_pid = 0;

  bool operator==(const Entry&) const = default;

  VORMEL_JSON(Entry, "harness_host.Entry", json::F(&S::id, "id", json::OmitEmpty), json::F(&S::name, "name"),
              json::F(&S::state, "state"), json::F(&S::program_pid, "program_pid", json::OmitEmpty));
};

struct Reply {
  bool ok = false;
  std::string error;
  std::string code;
  std::optional<tenant::pty::HarnessRecord> harness;
  std::vector<Entry> harnesses;
  std::string version;
  json::Int handoff_protocol = 0;
  std::string turn_state;
  std::string turn_reason;
  std::string stop_reason;
  std::string turn_ended;
  json::Raw permissions;  // the permission snapshot, as its own code writes it
  std::optional<protocol::HarnessQuota> quota;

  // None when ok; a coded refusal wraps its sentinel ("%w: %s" with the
  // host's text); another one is the host's text alone.
  errors::Status Err() const;

  VORMEL_JSON(Reply, "harness_host.Reply", json::F(&S::ok, "ok"), json::F(&S::error, "error", json::OmitEmpty),
              json::F(&S::code, "code", json::OmitEmpty), json::F(&S::harness, "harness", json::OmitEmpty),
              json::F(&S::harnesses, "harnesses", json::OmitEmpty), json::F(&S::version, "version", json::OmitEmpty),
              json::F(&S::handoff_protocol, "handoff_protocol", json::OmitEmpty),
              json::F(&S::turn_state, "turn_state", json::OmitEmpty),
              json::F(&S::turn_reason, "turn_reason", json::OmitEmpty),
              json::F(&S::stop_reason, "stop_reason", json::OmitEmpty),
              json::F(&S::turn_ended, "turn_ended", json::OmitEmpty),
              json::F(&S::permissions, "permissions", json::OmitEmpty), json::F(&S::quota, "quota", json::OmitEmpty));
};

// The host's decoding and checks of one request.
errors::Result<Request> DecodeRequest(std::string_view data);
errors::Status validateRequest(const Request& r);
errors::Status validateGivenID(const Request& r);
errors::Status validateEndpoints(const Request& r);
errors::Status validateStartTransport(const Request& r);
errors::Status validateACPStart(const Request& r);

// ok false, the error's whole text, and the code of its first sentinel.
Reply errorReply(const errors::Error& err);
// The code errorReply gives err, or empty.
std::string codeOf(const errors::Error& err);

// A bounded exchange: connecting, sending and the reply all within limit.
errors::Result<Reply> Call(std::string_view path, std::chrono::nanoseconds limit, const Request& req);
// A held exchange: connecting and sending within limit, the reply whenever
// it comes.
errors::Result<Reply> CallHeld(std::string_view path, std::chrono::nanoseconds limit, const Request& req);
errors::Result<Reply> call(std::string_view path, std::chrono::nanoseconds limit, bool bounded, const Request& req);

}  // namespace vormel::harness_host
