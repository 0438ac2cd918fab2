/*
 * Writes and reads control frames, one JSON ControlFrame per length frame, and refuses a decoded
 * frame whose verb is empty. Also holds the small checks on session.history and session.follow
 * requests.
 */
#include "core/protocol/control.h"

#include <fmt/format.h>

#include "core/protocol/frame.h"

namespace vormel::protocol {

const errors::Error ErrEmptyVerb = errors::New("protocol: control frame has empty verb");

errors::Status WriteControlEncoded(Writer& w, std::string_view verb, std::uint64_t id, json::Raw payload) {
  ControlFrame f{std::string(verb), id, std::move(payload)};
  auto text = json::Marshal(f);
  if (!text) return errors::Fail(text.error());
  return WriteFrame(w, *text);
}

errors::Result<ControlFrame> ReadControl(Reader& r) {
  // The frame is taken off the stream before any decoding, so a decode failure or an empty verb
  // still leaves the reader at the next frame.
  auto payload = ReadFrameMax(r, MaxFrame);
  if (!payload) return errors::Fail(payload.error());
  ControlFrame f;
  if (auto st = json::Unmarshal(*payload, f); !st) return errors::Fail(st.error());
  if (f.verb.empty()) return errors::Fail(ErrEmptyVerb);
  return f;
}

namespace {
struct FromLineOnly {
  // Raw keeps the member's text, so any present value, 0 and null included, makes it non-empty.
  json::Raw from_line;
  VORMEL_JSON(FromLineOnly, "protocol.sessionHistoryProbe", json::F(&S::from_line, "from_line"));
};
}  // namespace

bool SessionHistoryRequestIsPaged(std::string_view payload) {
  FromLineOnly probe;
  return json::Unmarshal(payload, probe).has_value() && !probe.from_line.empty();
}

errors::Status SessionFollowRequest::Validate() const {
  // tail is checked first, so a request bad in both reports tail.
  if (tail < -1)
    return errors::Fail(errors::New(fmt::format("proto: session.follow: tail must be >= -1, got {}", tail)));
  if (from_offset < 0) {
    return errors::Fail(
        errors::New(fmt::format("proto: session.follow: from_offset must be >= 0, got {}", from_offset)));
  }
  return errors::Ok();
}

}  // namespace vormel::protocol
