// Control frames: the request, reply and event records of the control verbs,
// one JSON ControlFrame per length frame on a control stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/stream.h"

namespace vormel::protocol {

extern const errors::Error ErrEmptyVerb;  // "protocol: control frame has empty verb"

// A reply repeats its request's verb and id; pushed events carry id 0.
struct ControlFrame {
  std::string verb;  // dotted lower-case verb, never empty on the wire
  std::uint64_t id = 0;
  json::Raw payload;  // the verb's record, kept as text

  // Decodes the payload into the caller's record; an absent payload fails
  // as end of input.
  template <class T>
  errors::Status Decode(T& target) const {
    return json::Unmarshal(payload.text, target);
  }

  VORMEL_JSON(ControlFrame, "protocol.ControlFrame", json::F(&S::verb, "verb"), json::F(&S::id, "id", json::OmitEmpty),
              json::F(&S::payload, "payload", json::OmitEmpty));
};

// The reply of a verb that answers no data: {"ok":true}.
struct OKResponse {
  bool ok = true;
  VORMEL_JSON(OKResponse, "protocol.OKResponse", json::F(&S::ok, "ok"));
};

// The reply payload of a failed request, under the request's verb and id.
struct ErrorResponse {
  std::string error;
  VORMEL_JSON(ErrorResponse, "protocol.ErrorResponse", json::F(&S::error, "error"));
};

// Writes {verb, id, payload} as one frame; the payload is already encoded
// (empty: none).
errors::Status WriteControlEncoded(Writer& w, std::string_view verb, std::uint64_t id, json::Raw payload);

// A control frame without a payload.
inline errors::Status WriteControl(Writer& w, std::string_view verb, std::uint64_t id) {
  return WriteControlEncoded(w, verb, id, {});
}

// A control frame carrying record; an encoding failure is returned as is
// and nothing is written.
template <class T>
errors::Status WriteControl(Writer& w, std::string_view verb, std::uint64_t id, const T& record) {
  auto text = json::Marshal(record);
  if (!text) return errors::Fail(text.error());
  return WriteControlEncoded(w, verb, id, json::Raw{std::move(*text)});
}

// Reads one control frame (at most MaxFrame). A frame with an empty verb is
// refused after it was consumed, so the caller may read on.
errors::Result<ControlFrame> ReadControl(Reader& r);

// Request of session.history.
struct SessionHistoryRequest {
  std::string sid;
  std::int64_t from_line = 0;
  std::optional<std::int64_t> max_lines;  // absent: no page size given (distinct from 0)

  VORMEL_JSON(SessionHistoryRequest, "protocol.SessionHistoryRequest", json::F(&S::sid, "sid"),
              json::F(&S::from_line, "from_line"), json::F(&S::max_lines, "max_lines", json::OmitEmpty));
};

// True when a session.history payload is an object that carries from_line
// at all (0 included), which the integer field cannot tell.
bool SessionHistoryRequestIsPaged(std::string_view payload);

// Request of session.follow.
struct SessionFollowRequest {
  std::string sid;
  std::int64_t tail = 0;  // -1 and above
  bool follow = false;
  std::int64_t from_offset = 0;  // not negative

  // tail, then from_offset; sid and follow are not checked here.
  errors::Status Validate() const;

  VORMEL_JSON(SessionFollowRequest, "protocol.SessionFollowRequest", json::F(&S::sid, "sid"), json::F(&S::tail, "tail"),
              json::F(&S::follow, "follow"), json::F(&S::from_offset, "from_offset", json::OmitEmpty));
};

}  // namespace vormel::protocol
