// Frames of the ext stream: the daemon's first reply, then for a call the
// action's output and exit status, each one JSON record in a length frame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/stream.h"

namespace vormel::protocol {

// Every refused ext record wraps this.
extern const errors::Error ErrInvalidExtFrame;  // "protocol: invalid ext frame"

inline constexpr std::size_t MaxExtReplyText = 1024;   // reason and error, each
inline constexpr std::size_t MaxExtReplyJSON = 12352;  // the encoded reply
inline constexpr std::size_t MaxExtCallData = 65536;   // output bytes of one stdout/stderr frame
inline constexpr int MaxExtExitCode = 255;

// The reason a daemon that serves no extensions gives.
inline constexpr std::string_view ExtReasonNotInstalled = "not installed";

struct ExtReply {
  bool ok = false;
  std::string reason;  // short reason code of a refusal
  std::string error;   // message for the user

  VORMEL_JSON(ExtReply, "protocol.ExtReply", json::F(&S::ok, "ok"), json::F(&S::reason, "reason", json::OmitEmpty),
              json::F(&S::error, "error", json::OmitEmpty));
};

struct ExtCallFrame {
  std::string kind;                // "stdout", "stderr" or "exit"
  std::vector<std::uint8_t> data;  // output of the action
  json::Int code = 0;              // exit status

  VORMEL_JSON(ExtCallFrame, "protocol.ExtCallFrame", json::F(&S::kind, "kind"),
              json::F(&S::data, "data", json::OmitEmpty), json::F(&S::code, "code", json::OmitEmpty));
};

// Checks the reply and writes it as one frame; a refused reply writes nothing.
errors::Status WriteExtReply(Writer& w, bool ok, std::string_view reason, std::string_view error_text);

// Checks one call frame against its kind and writes it; a refused frame
// writes nothing.
errors::Status WriteExtCall(Writer& w, std::string_view kind, std::string_view data, json::Int code);

}  // namespace vormel::protocol
