/*
 * Validates the protocol records and requests for hosted harnesses, ACP agent listings and session
 * harness reports. Each Validate method checks its fields in a fixed order and returns the first
 * failure as a status. Most methods put the failure text under one of the four exported sentinels
 * as "sentinel: detail". Session.harness failures are instead bare strings that start with "proto:
 * session.harness:". Helpers in the unnamed namespace return bare errors for rules that several
 * records share, such as the transport and agent pairing and the context window range, and their
 * callers add the sentinel and any verb prefix.
 */
#include "core/protocol/harness.h"

#include <set>

#include "core/gofmt/gofmt.h"
#include "core/protocol/address.h"
#include "core/protocol/harness_turn.h"
#include "core/protocol/ids.h"
#include "core/protocol/text.h"
#include "core/unicode/utf8.h"

namespace vormel::protocol {

const errors::Error ErrInvalidHarnessInfo = errors::New("protocol: invalid harness info");
const errors::Error ErrInvalidHarnessRequest = errors::New("protocol: invalid harness request");
const errors::Error ErrInvalidACPAgent = errors::New("protocol: invalid acp agent");
const errors::Error ErrInvalidSessionDelivery = errors::New("protocol: invalid session delivery");

namespace {

// Quoted in error texts only; the check itself is done by HarnessName through IsCanonicalLower,
// not by matching this pattern here.
constexpr std::string_view kCanonicalPattern = "^[a-z0-9][a-z0-9._-]{0,31}$";
// Inclusive byte limits: a session_id of 128 bytes passes and one of 129 fails, and a report path
// of 4096 bytes passes and one of 4097 fails.
constexpr std::size_t kMaxSessionID = 128;
constexpr std::size_t kMaxReportPath = 4096;

// Makes an error with no sentinel. Callers either wrap it through Wrapped or a verb-prefixed
// Errorf, or, for session.harness, return it as it is.
errors::Error Bare(std::string text) { return errors::New(std::move(text)); }

// A canonical harness name already in lower case.
bool IsCanonicalLower(std::string_view s) {
  // Accepts s only when HarnessName accepts it and its lowered form equals s unchanged, so a name
  // holding any upper-case letter fails even if its lowered form would pass.
  auto [lowered, ok] = HarnessName(s);
  return ok && lowered == s;
}

// Spelling is exact, so "canceled" with one l is rejected.
bool IsTurnState(std::string_view s) {
  return s == "queued" || s == "running" || s == "done" || s == "failed" || s == "cancelled";
}

// Transport and agent of a harness; bare errors.
errors::Error CheckTransportAgent(std::string_view transport, std::string_view agent) {
  // An empty transport counts as pty: it is allowed here, and through the else branch it forbids
  // an agent just as pty does, which is why the message names pty.
  if (transport != "" && transport != "pty" && transport != "acp")
    return Bare(gofmt::Sprintf("transport %q", transport));
  if (transport == "acp") {
    // An empty agent on acp passes this shared check; HarnessInfo::Validate then demands one,
    // while HarnessStartRequest::Validate lets it stay empty.
    if (!agent.empty() && !IsCanonicalLower(agent)) {
      return Bare(gofmt::Sprintf("agent %q does not match %s", agent, kCanonicalPattern));
    }
  } else if (!agent.empty()) {
    return Bare(gofmt::Sprintf("agent %q on a %s harness", agent, "pty"));
  }
  return {};
}

errors::Error CheckContextWindow(std::string_view transport, std::int64_t tokens) {
  // Zero means unset and is accepted on any transport; a nonzero value needs acp and the inclusive
  // range, e.g. 99999 fails, 100000 and 1000000 pass, and 1000001 fails.
  if (tokens == 0) return {};
  if (transport != "acp") return Bare(gofmt::Sprintf("context_tokens on a non-%s harness", "acp"));
  if (tokens < MinContextTokens || tokens > MaxContextTokens) {
    return Bare(gofmt::Sprintf("context_tokens %d outside %d..%d", tokens, MinContextTokens, MaxContextTokens));
  }
  return {};
}

// Produces the text "<sentinel>: <inner>" for callers that add no verb prefix between the two.
errors::Status Wrapped(const errors::Error& sentinel, const errors::Error& inner) {
  return errors::Fail(gofmt::Errorf("%w: %w", sentinel, inner));
}

// The checks run in order and the first failure is returned; the empty argv test must come before
// any use of argv[0].
errors::Error CheckAgent(const ACPAgent& a) {
  // names
  if (!IsCanonicalLower(a.name))
    return Bare(gofmt::Sprintf("%s %q does not match %s", "name", a.name, kCanonicalPattern));
  if (!IsCanonicalLower(a.kind))
    return Bare(gofmt::Sprintf("%s %q does not match %s", "kind", a.kind, kCanonicalPattern));
  if (!IsCleanText(a.version)) return Bare(gofmt::Sprintf("version %q holds a control byte", a.version));
  // command
  if (a.argv.empty()) return Bare("empty argv");
  if (!a.argv[0].starts_with("/")) return Bare(gofmt::Sprintf("argv[0] %q is not absolute", a.argv[0]));
  // path must equal the first argument byte for byte; any difference fails, even when both are
  // absolute.
  if (a.path != a.argv[0]) return Bare(gofmt::Sprintf("path %q is not argv[0] %q", a.path, a.argv[0]));
  if (a.protocol_version < 0) return Bare(gofmt::Sprintf("protocol_version %d", a.protocol_version));
  // source
  if (a.source != "scan" && a.source != "config" && a.source != "session") {
    return Bare(gofmt::Sprintf("source %q", a.source));
  }
  // session must be set exactly when source is "session"; the two checks cover both directions,
  // and then its text must hold no control byte.
  if (a.source == "session" && a.session.empty()) return Bare("a session source names its session");
  if (a.source != "session" && !a.session.empty()) {
    return Bare(gofmt::Sprintf("session %q on a %s source", a.session, a.source));
  }
  if (!IsCleanText(a.session)) return Bare(gofmt::Sprintf("session %q holds a control byte", a.session));
  if (!IsValidStamp(a.seen_at)) return Bare(gofmt::Sprintf("seen_at %q", a.seen_at));
  // usability
  if (a.usable && !a.reason.empty()) return Bare(gofmt::Sprintf("usable agent with reason %q", a.reason));
  // usable and reason are tied: a usable agent has an empty reason, and an unusable one has one of
  // three listed reasons, so an unusable agent with no reason fails.
  if (!a.usable && a.reason != "probe-failed" && a.reason != "auth-required" && a.reason != "no-mcp-servers") {
    return Bare(gofmt::Sprintf("unusable agent reason %q", a.reason));
  }
  return {};
}

// The shape of a reported path: bounded, absolute, UTF-8, no control bytes.
errors::Status CheckReportPath(std::string_view key, std::string_view path) {
  // The checks run in the order size, absolute, UTF-8, then control bytes, so an overlong path is
  // reported by its length first; key names the field in each message.
  if (path.size() > kMaxReportPath) {
    return errors::Fail(
        Bare(gofmt::Sprintf("proto: session.harness: %s exceeds %d bytes (%d)", key, kMaxReportPath, path.size())));
  }
  if (!path.starts_with("/")) {
    return errors::Fail(Bare(gofmt::Sprintf("proto: session.harness: %s %q is not absolute", key, path)));
  }
  if (!unicode::ValidString(path)) {
    return errors::Fail(Bare(gofmt::Sprintf("proto: session.harness: %s is not valid UTF-8", key)));
  }
  // Bytes of 0x80 and above pass this loop because the UTF-8 check already ran; only bytes below
  // 0x20 and DEL fail, e.g. "/a\x7f" fails at index 2.
  for (std::size_t i = 0; i < path.size(); i++) {
    const auto b = static_cast<unsigned char>(path[i]);
    if (b < 0x20 || b == 0x7F) {
      return errors::Fail(
          Bare(gofmt::Sprintf("proto: session.harness: %s holds control byte 0x%02x at index %d", key, b, i)));
    }
  }
  return errors::Ok();
}

}  // namespace

errors::Status HarnessInfo::Validate() const {
  const auto& w = ErrInvalidHarnessInfo;
  // The harness reference is parsed first, and its parse error becomes the inner text under the
  // sentinel.
  if (auto r = ParseHarnessRef(harness); !r) return Wrapped(w, r.error());
  if (state != "starting" && state != "running" && state != "exited" && state != "interrupted") {
    return errors::Fail(gofmt::Errorf("%w: state %q", w, state));
  }
  if (!kind.empty() && !IsCanonicalLower(kind)) {
    return errors::Fail(gofmt::Errorf("%w: kind %q does not match %s", w, kind, kCanonicalPattern));
  }
  // When set, the endpoint must parse as an address with tag h whose name is this harness
  // reference, so a session address or another harness's address fails.
  if (!endpoint.empty()) {
    auto a = ParseAddress(endpoint);
    if (!a || a->Tag != "h" || a->Name != harness) {
      return errors::Fail(gofmt::Errorf("%w: endpoint %q is not this harness", w, endpoint));
    }
  }
  if (started_by) {
    if (auto st = started_by->Validate(); !st) return errors::Fail(gofmt::Errorf("%w: started_by: %w", w, st.error()));
  }
  // The transport and agent pairing is checked before the acp agent requirement, so an upper-case
  // agent reports the pattern rather than its absence.
  if (auto err = CheckTransportAgent(transport, agent)) return Wrapped(w, err);
  if (transport == "acp" && agent.empty()) {
    return errors::Fail(gofmt::Errorf("%w: an %s harness names its agent", w, "acp"));
  }
  // turn is checked against the state list only when it is set, whatever the transport.
  if (!turn.empty() && !IsTurnState(turn)) return errors::Fail(gofmt::Errorf("%w: turn %q", w, turn));
  if (auto err = CheckContextWindow(transport, context_tokens)) return Wrapped(w, err);
  return errors::Ok();
}

// Every failure here gets the harness.start prefix inside the sentinel.
errors::Status HarnessStartRequest::Validate() const {
  const auto& w = ErrInvalidHarnessRequest;
  if (auto r = ParseHarnessRef(harness); !r) {
    return errors::Fail(gofmt::Errorf("%w: harness.start: %w", w, r.error()));
  }
  if (auto err = CheckTransportAgent(transport, agent)) {
    return errors::Fail(gofmt::Errorf("%w: harness.start: %w", w, err));
  }
  // Any of the four terminal fields set on acp fails; lang is not among them.
  if (transport == "acp" && (cols != 0 || rows != 0 || !term.empty() || !color_term.empty())) {
    return errors::Fail(
        gofmt::Errorf("%w: harness.start: an %s harness has no terminal (cols, rows, term, color_term)", w, "acp"));
  }
  if (auto err = CheckContextWindow(transport, context_tokens)) {
    return errors::Fail(gofmt::Errorf("%w: harness.start: %w", w, err));
  }
  return errors::Ok();
}

errors::Status HarnessEndRequest::Validate() const {
  const auto& w = ErrInvalidHarnessRequest;
  // True when both are empty or both are set, which enforces exactly one of the two.
  if (harness.empty() == project.empty()) {
    return errors::Fail(gofmt::Errorf("%w: harness.end needs exactly one of harness and project", w));
  }
  if (!harness.empty()) {
    if (auto r = ParseHarnessRef(harness); !r) return Wrapped(w, r.error());
  }
  if (!project.empty()) {
    if (auto st = ValidateHarnessProject(project); !st) return Wrapped(w, st.error());
  }
  return errors::Ok();
}

errors::Status HarnessStreamRequest::Validate() const {
  const auto& w = ErrInvalidHarnessRequest;
  if (auto r = ParseHarnessRef(harness); !r) {
    return errors::Fail(gofmt::Errorf("%w: harness.stream: %w", w, r.error()));
  }
  // Zero, the default for both, passes; only negative values fail.
  if (transcript_from_line < 0 || transcript_max_lines < 0) {
    return errors::Fail(gofmt::Errorf("%w: harness.stream: negative transcript line or cap", w));
  }
  return errors::Ok();
}

errors::Status ACPAgent::Validate() const {
  if (auto err = CheckAgent(*this)) return Wrapped(ErrInvalidACPAgent, err);
  return errors::Ok();
}

errors::Status HarnessAgentsResponse::Validate() const {
  const auto& w = ErrInvalidACPAgent;
  // The order is stamp, each agent, duplicate names, then pick. An agent failure is prefixed with
  // its index, with the sentinel nested inside, e.g. "agents[1]: protocol: invalid acp agent:
  // empty argv".
  if (!IsValidStamp(scanned_at)) return errors::Fail(gofmt::Errorf("%w: scanned_at %q", w, scanned_at));
  for (std::size_t i = 0; i < agents.size(); i++) {
    if (auto st = agents[i].Validate(); !st) return errors::Fail(gofmt::Errorf("agents[%d]: %w", i, st.error()));
  }
  // The views point into the agents' names, which stay unchanged for the life of this set.
  std::set<std::string_view> names;
  for (const auto& a : agents) {
    if (!names.insert(a.name).second) return errors::Fail(gofmt::Errorf("%w: agent %q listed twice", w, a.name));
  }
  if (!pick.empty()) {
    bool found = false;
    // pick must name an agent that is both listed and usable; a listed unusable agent fails the
    // same way as an unknown name.
    for (const auto& a : agents) found = found || (a.name == pick && a.usable);
    if (!found) return errors::Fail(gofmt::Errorf("%w: pick %q is not a usable agent in the list", w, pick));
  }
  return errors::Ok();
}

errors::Status SessionHarnessRequest::Validate() const {
  if (sid.empty()) return errors::Fail(Bare("proto: session.harness: sid is required"));
  if (!IsCanonicalLower(harness)) {
    return errors::Fail(Bare(gofmt::Sprintf("proto: session.harness: harness %q is not a canonical name matching %s",
                                            harness, kCanonicalPattern)));
  }
  // A clear request carries only sid and harness, and it returns before the report checks, which
  // would otherwise demand session_id and start_dir.
  if (clear) {
    if (!session_id.empty() || !start_dir.empty() || !transcript.empty()) {
      return errors::Fail(Bare("proto: session.harness: clear takes no session_id, start_dir or transcript"));
    }
    return errors::Ok();
  }
  if (session_id.empty() || start_dir.empty()) {
    return errors::Fail(Bare("proto: session.harness: a report needs session_id and start_dir, or clear"));
  }
  if (session_id.size() > kMaxSessionID) {
    return errors::Fail(Bare(
        gofmt::Sprintf("proto: session.harness: session_id exceeds %d bytes (%d)", kMaxSessionID, session_id.size())));
  }
  // A leading dash is refused on its own. The loop then allows only bytes 0x21..0x7E, printable
  // ASCII without space, so "a b" fails at index 1 with 0x20.
  if (session_id.starts_with("-")) return errors::Fail(Bare("proto: session.harness: session_id starts with -"));
  for (std::size_t i = 0; i < session_id.size(); i++) {
    const auto b = static_cast<unsigned char>(session_id[i]);
    if (b < 0x21 || b > 0x7E) {
      return errors::Fail(Bare(
          gofmt::Sprintf("proto: session.harness: session_id byte 0x%02x at index %d is not printable ASCII", b, i)));
    }
  }
  // start_dir is checked on every report; transcript is optional and checked only when given.
  if (auto st = CheckReportPath("start_dir", start_dir); !st) return st;
  if (!transcript.empty()) {
    if (auto st = CheckReportPath("transcript", transcript); !st) return st;
  }
  return errors::Ok();
}

// Either value may be empty; a nonempty value must match one of the listed lower-case words
// exactly.
errors::Status ValidateSessionDelivery(std::string_view wake, std::string_view deliver) {
  const auto& w = ErrInvalidSessionDelivery;
  if (wake != "" && wake != "acp" && wake != "pty" && wake != "pull" && wake != "push") {
    return errors::Fail(gofmt::Errorf("%w: wake %q", w, wake));
  }
  if (deliver != "" && deliver != "on" && deliver != "off") {
    return errors::Fail(gofmt::Errorf("%w: deliver %q", w, deliver));
  }
  return errors::Ok();
}

errors::Status SessionDeliverRequest::Validate() const {
  const auto& w = ErrInvalidSessionDelivery;
  if (sid.empty()) return errors::Fail(gofmt::Errorf("%w: empty sid", w));
  if (deliver.empty()) return errors::Fail(gofmt::Errorf("%w: empty deliver", w));
  // deliver was just required to be nonempty, and wake is passed empty, so only deliver is checked
  // against on and off.
  return ValidateSessionDelivery("", deliver);
}

}  // namespace vormel::protocol
