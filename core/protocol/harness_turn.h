// ACP harness turns, and the permission request and reply bodies that the
// permission relay carries inside messages.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"

namespace vormel::protocol {

extern const errors::Error ErrInvalidHarnessTurn;     // "protocol: invalid harness turn"
extern const errors::Error ErrInvalidPermissionBody;  // "protocol: invalid permission body"

inline constexpr std::size_t MaxPermissionTitle = 512;

// One message handed to an ACP harness as a prompt, from queueing to its end.
struct HarnessTurn {
  std::string harness;  // harness reference
  std::string message;  // id of the message the turn answers
  std::string state;    // queued, running, done, failed, cancelled
  std::string queued_at;
  std::string started_at;
  std::string ended_at;
  std::string reason;       // why it failed or was cancelled
  std::string stop_reason;  // the agent's own stop reason

  errors::Status Validate() const;
  // The fields of the turn's "harness.turn" notice: message and state, and
  // reason and stop_reason when set.
  std::map<std::string, json::Value> NoticeFields() const;

  VORMEL_JSON(HarnessTurn, "protocol.HarnessTurn", json::F(&S::harness, "harness"), json::F(&S::message, "message"),
              json::F(&S::state, "state"), json::F(&S::queued_at, "queued_at"),
              json::F(&S::started_at, "started_at", json::OmitEmpty),
              json::F(&S::ended_at, "ended_at", json::OmitEmpty), json::F(&S::reason, "reason", json::OmitEmpty),
              json::F(&S::stop_reason, "stop_reason", json::OmitEmpty));
};

struct PermissionOption {
  std::string id;
  std::string name;
  std::string kind;

  VORMEL_JSON(PermissionOption, "protocol.PermissionOption", json::F(&S::id, "id"), json::F(&S::name, "name"),
              json::F(&S::kind, "kind"));
};

// An agent's question whether it may use a tool, sent to a person as the
// body of a message.
struct PermissionRequest {
  std::string type = "permission_request";
  std::string id;       // ULID of the request
  std::string harness;  // harness reference
  std::string turn;     // message id of the asking turn
  std::string tool;
  std::string title;  // 1 to 512 bytes
  std::vector<PermissionOption> options;
  std::string deadline_at;

  errors::Status Validate() const;
  // The message body: validated, then encoded; never over the message-body
  // limit.
  errors::Result<std::string> Body() const;

  VORMEL_JSON(PermissionRequest, "protocol.PermissionRequest", json::F(&S::type, "type"), json::F(&S::id, "id"),
              json::F(&S::harness, "harness"), json::F(&S::turn, "turn"), json::F(&S::tool, "tool", json::OmitEmpty),
              json::F(&S::title, "title"), json::F(&S::options, "options"), json::F(&S::deadline_at, "deadline_at"));
};

// A person's answer: exactly one of an option id and refused.
struct PermissionReply {
  std::string type = "permission_reply";
  std::string id;  // the request's id
  std::string option;
  bool refused = false;

  errors::Status Validate() const;
  errors::Result<std::string> Body() const;

  VORMEL_JSON(PermissionReply, "protocol.PermissionReply", json::F(&S::type, "type"), json::F(&S::id, "id"),
              json::F(&S::option, "option", json::OmitEmpty), json::F(&S::refused, "refused", json::OmitEmpty));
};

// Decodes one reply from a message body (white space may follow it, nothing
// else) and validates it.
errors::Result<PermissionReply> ParsePermissionReply(std::string_view body);

}  // namespace vormel::protocol
