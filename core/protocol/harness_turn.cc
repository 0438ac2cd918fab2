/*
 * Checks harness turns and permission request and reply bodies, and turns the permission bodies
 * into message text and back. Each public Validate runs an inner check whose error has no sentinel
 * and wraps it once under ErrInvalidHarnessTurn or ErrInvalidPermissionBody, so a failure reads as
 * the sentinel, a colon and the detail. Body validates before it encodes, so an invalid value is
 * never encoded, and it refuses an encoding longer than MaxMessageBody. ParsePermissionReply
 * decodes a single JSON value, rejects anything but white space after it, and then applies the
 * same Validate that a reply gets before it is sent.
 */
#include "core/protocol/harness_turn.h"

#include <set>

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/protocol/ids.h"
#include "core/protocol/message.h"
#include "core/protocol/text.h"

namespace vormel::protocol {

const errors::Error ErrInvalidHarnessTurn = errors::New("protocol: invalid harness turn");
const errors::Error ErrInvalidPermissionBody = errors::New("protocol: invalid permission body");

namespace {

// Builds a plain error, because the public Validate methods add the sentinel prefix and the inner
// checks must not add it a second time.
errors::Error Bare(std::string text) { return errors::New(std::move(text)); }

// The inner check of a turn; its errors carry no sentinel.
errors::Error CheckTurn(const HarnessTurn& t) {
  // A bad reference returns ParseHarnessRef's own error unchanged, so its own sentinel text
  // follows the turn prefix, as in the one-slash error for "x/../y".
  if (auto r = ParseHarnessRef(t.harness); !r) return r.error();
  if (!IsValidID(t.message)) return Bare(gofmt::Sprintf("message %q is not a message id", t.message));
  const std::string& s = t.state;
  // The three end states share the rule that ended_at is set; failed and cancelled also need a
  // reason further down.
  const bool ended = s == "done" || s == "failed" || s == "cancelled";
  if (s != "queued" && s != "running" && !ended) return Bare(gofmt::Sprintf("state %q", s));

  // Stamp presence must match the state: queued has neither later stamp, running has started_at
  // but no ended_at, and an ended turn has ended_at; started_at stays optional once ended, so a
  // turn cancelled from the queue is valid.
  if (s == "queued" && (!t.started_at.empty() || !t.ended_at.empty())) return Bare("a queued turn has not started");
  if (s == "running" && (t.started_at.empty() || !t.ended_at.empty())) {
    return Bare("a running turn has started_at and no ended_at");
  }
  if (ended && t.ended_at.empty()) return Bare(gofmt::Sprintf("a %s turn has ended_at", s));

  struct Stamp {
    std::string_view key;
    const std::string& value;
  };
  // Listed in lifecycle order so the loop can require each present stamp to be no earlier than the
  // one before it; equal stamps pass.
  const Stamp stamps[] = {{"queued_at", t.queued_at}, {"started_at", t.started_at}, {"ended_at", t.ended_at}};
  std::optional<gotime::Time> last;
  for (const auto& st : stamps) {
    // queued_at is always checked, so an empty one fails the stamp check; started_at and ended_at
    // are skipped when empty.
    if (st.key != "queued_at" && st.value.empty()) continue;
    if (!IsValidStamp(st.value)) return Bare(gofmt::Sprintf("%s %q", st.key, st.value));
    auto at = gotime::ParseRFC3339(st.value);
    // The comparison is with the last present stamp, not the previous entry: with started_at
    // empty, ended_at is compared with queued_at.
    if (last && *at < *last) return Bare(gofmt::Sprintf("%s %s is before an earlier stamp", st.key, st.value));
    last = *at;
  }

  // done needs no reason; an empty reason on a failed or cancelled turn is rejected.
  if ((s == "failed" || s == "cancelled") && t.reason.empty()) {
    return Bare(gofmt::Sprintf("a %s turn gives its reason", s));
  }
  // Either field may be empty; only the bytes they hold are checked.
  if (!IsCleanText(t.reason) || !IsCleanText(t.stop_reason)) return Bare("reason or stop_reason holds a control byte");
  return {};
}

// Checks run in field order and stop at the first failure, so only one error is reported even when
// several fields are bad.
errors::Error CheckRequest(const PermissionRequest& r) {
  if (r.type != "permission_request") return Bare(gofmt::Sprintf("type %q", r.type));
  if (!IsValidID(r.id)) return Bare(gofmt::Sprintf("id %q", r.id));
  if (!IsValidID(r.turn)) return Bare(gofmt::Sprintf("turn %q is not a message id", r.turn));
  // Title length counts bytes, from 1 to MaxPermissionTitle inclusive: 512 passes and 513 fails.
  if (r.title.empty() || r.title.size() > MaxPermissionTitle) {
    return Bare(gofmt::Sprintf("title of %d bytes outside 1..%d", r.title.size(), MaxPermissionTitle));
  }
  // tool may be empty, since its encoding omits it, but any bytes it holds are checked.
  if (!IsCleanText(r.title) || !IsCleanText(r.tool)) return Bare("title or tool holds a control byte");
  if (!IsValidStamp(r.deadline_at)) return Bare(gofmt::Sprintf("deadline_at %q", r.deadline_at));
  if (auto ref = ParseHarnessRef(r.harness); !ref) return ref.error();

  if (r.options.empty()) return Bare("no options");
  // Views into the options' ids, which outlive the set; used to reject an option id given twice,
  // since a reply picks an option by its id.
  std::set<std::string_view> ids;
  for (std::size_t i = 0; i < r.options.size(); i++) {
    const auto& o = r.options[i];
    if (o.id.empty() || o.name.empty() || o.kind.empty()) {
      return Bare(gofmt::Sprintf("options[%d] needs id, name and kind", i));
    }
    if (!IsCleanText(o.id) || !IsCleanText(o.name) || !IsCleanText(o.kind)) {
      return Bare(gofmt::Sprintf("options[%d] holds a control byte", i));
    }
    // insert reports false when the id is already present, e.g. a second option with id "allow".
    if (!ids.insert(o.id).second) return Bare(gofmt::Sprintf("option id %q listed twice", o.id));
  }
  return {};
}

// Shared by both body types: marshals the value and refuses an encoding longer than
// MaxMessageBody; a body of exactly MaxMessageBody bytes passes.
template <class T>
errors::Result<std::string> EncodeBody(const T& body) {
  auto text = json::Marshal(body);
  if (!text) return errors::Fail(gofmt::Errorf("%w: %w", ErrInvalidPermissionBody, text.error()));
  if (text->size() > MaxMessageBody) {
    return errors::Fail(
        gofmt::Errorf("%w: encoded body of %d bytes over %d", ErrInvalidPermissionBody, text->size(), MaxMessageBody));
  }
  return text;
}

// The four white-space bytes JSON allows between tokens.
bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

errors::Status HarnessTurn::Validate() const {
  if (auto err = CheckTurn(*this)) return errors::Fail(gofmt::Errorf("%w: %w", ErrInvalidHarnessTurn, err));
  return errors::Ok();
}

// reason and stop_reason are left out when empty, so a running turn without either yields just two
// fields.
std::map<std::string, json::Value> HarnessTurn::NoticeFields() const {
  std::map<std::string, json::Value> f;
  f["message"] = json::Value::Str(message);
  f["state"] = json::Value::Str(state);
  if (!reason.empty()) f["reason"] = json::Value::Str(reason);
  if (!stop_reason.empty()) f["stop_reason"] = json::Value::Str(stop_reason);
  return f;
}

errors::Status PermissionRequest::Validate() const {
  if (auto err = CheckRequest(*this)) return errors::Fail(gofmt::Errorf("%w: %w", ErrInvalidPermissionBody, err));
  return errors::Ok();
}

errors::Result<std::string> PermissionRequest::Body() const {
  // Validation errors already carry the sentinel, so they are passed on as they are.
  if (auto st = Validate(); !st) return errors::Fail(st.error());
  return EncodeBody(*this);
}

errors::Status PermissionReply::Validate() const {
  const auto& w = ErrInvalidPermissionBody;
  if (type != "permission_reply") return errors::Fail(gofmt::Errorf("%w: type %q", w, type));
  if (!IsValidID(id)) return errors::Fail(gofmt::Errorf("%w: id %q", w, id));
  // Fails when both or neither are set: option "allow" with refused false gives false == true and
  // passes, while adding refused true gives false == false and fails.
  if (option.empty() == !refused) {
    return errors::Fail(gofmt::Errorf("%w: a reply holds exactly one of option and refused", w));
  }
  // An empty option passes this check, which keeps refused replies valid.
  if (!IsCleanText(option)) return errors::Fail(gofmt::Errorf("%w: option holds a control byte", w));
  return errors::Ok();
}

errors::Result<std::string> PermissionReply::Body() const {
  if (auto st = Validate(); !st) return errors::Fail(st.error());
  return EncodeBody(*this);
}

errors::Result<PermissionReply> ParsePermissionReply(std::string_view body) {
  PermissionReply reply;
  // Clears the default so a body without a type decodes as empty and fails the type check instead
  // of passing as a reply; "{}" fails with type "".
  reply.type.clear();
  // The result is the offset just past the first value; the tests show leading white space
  // accepted and unknown fields such as "extra" ignored.
  auto end = json::DecodeFirst(body, reply);
  if (!end) return errors::Fail(gofmt::Errorf("%w: %w", ErrInvalidPermissionBody, end.error()));
  // Only white space may follow the value, so a second object or a stray word is refused.
  for (char c : body.substr(*end)) {
    if (!IsJSONSpace(c))
      return errors::Fail(gofmt::Errorf("%w: trailing data after the body", ErrInvalidPermissionBody));
  }
  // Runs after decoding, so syntax errors are reported before any field rule.
  if (auto st = reply.Validate(); !st) return errors::Fail(st.error());
  return reply;
}

}  // namespace vormel::protocol
