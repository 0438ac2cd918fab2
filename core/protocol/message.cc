/*
 * Validates message records and the send, confirm, handover, wait and claim requests. Each
 * Validate stops at the first broken rule. Its error wraps ErrInvalidMessage, except when
 * confirm's role check fails. Shared helpers check bodies and links, so records and send requests
 * apply the same rules to them.
 */
#include "core/protocol/message.h"

#include <fmt/core.h>

#include "core/gofmt/gofmt.h"
#include "core/protocol/address.h"
#include "core/protocol/ids.h"
#include "core/protocol/text.h"
#include "core/unicode/utf8.h"

namespace vormel::protocol {

const errors::Error ErrInvalidMessage = errors::New("protocol: invalid message");
// This sentinel itself wraps ErrInvalidMessage, so an oversized body matches both.
const errors::Error ErrMessageBodyTooLarge =
    errors::WrapSuffix(ErrInvalidMessage, fmt::format("body over {} bytes", MaxMessageBody));
const errors::Error ErrMessageConfirmAs = errors::New("protocol: message.confirm: as must be human or agent");

namespace {

const errors::Error& W = ErrInvalidMessage;

errors::Status Failf(errors::Error err) { return errors::Fail(std::move(err)); }

// Size, then UTF-8, then emptiness for the kinds that must say something.
errors::Status CheckBody(std::string_view body, std::string_view kind) {
  // The byte count is appended after the sentinel's own text, which already states the limit.
  if (body.size() > MaxMessageBody) return Failf(gofmt::Errorf("%w (%d bytes)", ErrMessageBodyTooLarge, body.size()));
  if (!unicode::ValidString(body)) return Failf(gofmt::Errorf("%w: body is not UTF-8", W));
  // An ack may carry an empty body.
  if (body.empty() && (kind == "text" || kind == "notify")) return Failf(gofmt::Errorf("%w: empty %s body", W, kind));
  return errors::Ok();
}

// An empty ref or thread is treated as absent and skips its check.
errors::Status CheckLinks(std::string_view ref, std::string_view thread) {
  if (!ref.empty()) {
    if (auto st = ValidateMessageRef(ref); !st) return Failf(gofmt::Errorf("%w: %w", W, st.error()));
  }
  if (!thread.empty() && !IsValidID(thread)) return Failf(gofmt::Errorf("%w: thread %q", W, thread));
  return errors::Ok();
}

}  // namespace

// Checks run in the order head, stamp, links, body, so a record with several faults reports only
// the earliest. Lifetime refusals come straight from CheckLifetime with W as the sentinel.
errors::Status Message::Validate() const {
  // head
  if (v != 1) return Failf(gofmt::Errorf("%w: version %d", W, v));
  if (!IsValidID(id)) return Failf(gofmt::Errorf("%w: id %q", W, id));
  if (kind != "text" && kind != "notify" && kind != "ack") return Failf(gofmt::Errorf("%w: kind %q", W, kind));
  if (!IsValidStamp(at)) return Failf(gofmt::Errorf("%w: at %q", W, at));
  if (auto st = CheckLifetime(ttl_s, MaxLifetime, W); !st) return st;
  // stamp
  if (auto st = from.Validate(); !st) return Failf(gofmt::Errorf("%w: from: %w", W, st.error()));
  if (auto st = to.Validate(); !st) return Failf(gofmt::Errorf("%w: to: %w", W, st.error()));
  if (class_ != "human" && class_ != "agent") return Failf(gofmt::Errorf("%w: class %q", W, class_));
  if (!client.empty() && client != "ui" && client != "cli" && client != "mcp") {
    return Failf(gofmt::Errorf("%w: client %q", W, client));
  }
  // confirmed_by must parse as a canonical address tagged "d".
  if (confirmed_by) {
    auto a = ParseCanonicalAddress(confirmed_by->address);
    if (!a || a->Tag != "d") {
      return Failf(gofmt::Errorf("%w: confirmed_by %q is not a device", W, confirmed_by->address));
    }
  }
  if (!from_fp.empty() && !IsFullFingerprint(from_fp)) {
    return Failf(gofmt::Errorf("%w: from_fp %q is not a whole SHA256 fingerprint", W, from_fp));
  }
  // The claimed address follows the same session-target rule as a send request's to.
  if (claimed) {
    if (auto st = ValidateSessionTarget(claimed->address); !st) {
      return Failf(gofmt::Errorf("%w: claimed: %w", W, st.error()));
    }
  }
  if (!grant.empty() && !IsValidID(grant)) return Failf(gofmt::Errorf("%w: grant %q", W, grant));
  // links
  if (auto st = CheckLinks(ref, thread); !st) return st;
  // body
  return CheckBody(body, kind);
}

std::string MessageSendRequest::SendKind() const { return kind.empty() ? "text" : kind; }

// Only text and notify can be sent, so an ack is refused here. The lifetime is checked last.
errors::Status MessageSendRequest::Validate() const {
  if (auto st = ValidateSessionTarget(to); !st) return Failf(gofmt::Errorf("%w: to: %w", W, st.error()));
  const std::string k = SendKind();
  if (k != "text" && k != "notify") return Failf(gofmt::Errorf("%w: kind %q", W, k));
  if (auto st = CheckBody(body, k); !st) return st;
  if (auto st = CheckLinks(ref, thread); !st) return st;
  return CheckLifetime(ttl_s, MaxLifetime, W);
}

errors::Status MessageConfirmRequest::Validate() const {
  if (!IsValidID(id)) return Failf(gofmt::Errorf("%w: message.confirm: id %q", W, id));
  // The role error wraps ErrMessageConfirmAs instead of W. A present body follows the text rules
  // and so cannot be empty.
  if (as != "human" && as != "agent") return Failf(gofmt::Errorf("%w, not %q", ErrMessageConfirmAs, as));
  if (body) return CheckBody(*body, "text");
  return errors::Ok();
}

errors::Status MessageHandoverRequest::Validate() const {
  if (!IsValidID(id)) return Failf(gofmt::Errorf("%w: message.handover: id %q", W, id));
  return errors::Ok();
}

errors::Status MessageWaitRequest::Validate() const {
  if (!IsValidID(id)) return Failf(gofmt::Errorf("%w: message.wait: id %q", W, id));
  if (until != "delivered" && until != "read" && until != "acked") {
    return Failf(gofmt::Errorf("%w: message.wait: until %q (want delivered, read or acked)", W, until));
  }
  // A zero timeout_ms is accepted.
  if (timeout_ms < 0) return Failf(gofmt::Errorf("%w: message.wait: negative timeout_ms", W));
  return errors::Ok();
}

errors::Status MessageClaimRequest::Validate() const {
  auto a = ParseAddress(loop);
  if (!a) return Failf(gofmt::Errorf("%w: message.claim: %w", W, a.error()));
  // The loop must parse as an address whose tag is "l".
  if (a->Tag != "l") return Failf(gofmt::Errorf("%w: message.claim: %q is not a loop endpoint", W, loop));
  return errors::Ok();
}

}  // namespace vormel::protocol
