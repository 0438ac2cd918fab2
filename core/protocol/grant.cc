/*
 * Checks the text members of grant and policy.check requests and builds the message for a refused
 * reach. ValidateGrantAgent, ValidateGrantTarget and ValidateGrantUntil each check one member.
 * GrantNewRequest::Validate runs them in the order agent, target, kinds, until, why and returns
 * the first failure. PolicyCheckRequest::Validate reuses the target check as one of four accepted
 * forms of its destination. Every failure wraps ErrInvalidGrant, so callers can match it with
 * errors::Is.
 */
#include "core/protocol/grant.h"

#include "core/gofmt/gofmt.h"
#include "core/gotime/gotime.h"
#include "core/protocol/address.h"
#include "core/protocol/ids.h"
#include "core/protocol/notice.h"
#include "core/protocol/text.h"

namespace vormel::protocol {

const errors::Error ErrInvalidGrant = errors::New("protocol: invalid grant");

namespace {

constexpr std::string_view kProjectPrefix = "project:";

// These are the four kinds a grant may carry; policy.check also accepts "see" and "publish" on top
// of them.
bool IsGrantKind(std::string_view k) { return k == "text" || k == "read" || k == "start" || k == "end"; }

}  // namespace

errors::Status ValidateGrantAgent(std::string_view agent) {
  const auto& w = ErrInvalidGrant;
  std::string text(agent);
  const bool wildcard = agent.ends_with("/*");
  if (wildcard) {
    // Parsed as the harness named "all" of the project.
    text.pop_back();
    text += "all";
  }
  auto a = ParseAddress(text);
  if (!a) return errors::Fail(gofmt::Errorf("%w: agent %q: %w", w, agent, a.error()));
  if (wildcard && a->Tag != "h") {
    return errors::Fail(gofmt::Errorf("%w: agent %q: only h:<project>/* takes a wildcard", w, agent));
  }
  // Quota and device addresses parse as addresses but are refused as agents.
  if (a->Tag == "q") return errors::Fail(gofmt::Errorf("%w: agent %q is a quota, not an endpoint", w, agent));
  if (a->Tag == "d") return errors::Fail(gofmt::Errorf("%w: agent %q is a device, and devices are people", w, agent));
  return errors::Ok();
}

errors::Status ValidateGrantTarget(std::string_view target) {
  // A "project:" target skips address parsing, and the rest must pass the harness project id rule.
  // So "project:" alone fails with an empty part.
  if (target.size() >= kProjectPrefix.size() && target.starts_with(kProjectPrefix)) {
    if (auto st = ValidateHarnessProject(target.substr(kProjectPrefix.size())); !st) {
      return errors::Fail(gofmt::Errorf("%w: target %q: %w", ErrInvalidGrant, target, st.error()));
    }
    return errors::Ok();
  }
  if (auto a = ParseAddress(target); !a) {
    return errors::Fail(gofmt::Errorf("%w: target %q: %w", ErrInvalidGrant, target, a.error()));
  }
  return errors::Ok();
}

errors::Status ValidateGrantUntil(std::string_view until) {
  // Accepted in this order: empty, the literal "project-end", a stamp, or a duration that parses
  // and is above zero. "0s" and "-1h" both parse but fail the count check.
  if (until.empty() || until == "project-end" || IsValidStamp(until)) return errors::Ok();
  auto d = gotime::ParseDuration(until);
  if (d && d->count() > 0) return errors::Ok();
  return errors::Fail(gofmt::Errorf("%w: until %q (want project-end, a positive duration or an RFC3339 UTC time)",
                                    ErrInvalidGrant, until));
}

errors::Status GrantNewRequest::Validate() const {
  if (auto st = ValidateGrantAgent(agent); !st) return st;
  if (auto st = ValidateGrantTarget(target); !st) return st;
  for (const auto& k : kinds) {
    if (!IsGrantKind(k)) {
      return errors::Fail(gofmt::Errorf("%w: kind %q (want text, read, start or end)", ErrInvalidGrant, k));
    }
  }
  if (auto st = ValidateGrantUntil(until); !st) return st;
  // Length and clean-text failures share one message. The bound is inclusive, so 512 bytes passes
  // and 513 fails.
  if (why.size() > MaxGrantWhy || !IsCleanText(why)) {
    return errors::Fail(gofmt::Errorf("%w: why must be clean text of at most %d bytes", ErrInvalidGrant, MaxGrantWhy));
  }
  return errors::Ok();
}

errors::Status PolicyCheckRequest::Validate() const {
  const auto& w = ErrInvalidGrant;
  if (auto a = ParseAddress(from); !a) return errors::Fail(gofmt::Errorf("%w: policy.check from: %w", w, a.error()));
  // The destination may be either literal wildcard, a notice topic, or anything
  // ValidateGrantTarget accepts. Only has_value() is read, so the inner errors are dropped in
  // favour of one combined message.
  const bool to_ok =
      to == "site.*" || to == "x.*" || ValidateNoticeTopic(to).has_value() || ValidateGrantTarget(to).has_value();
  if (!to_ok) return errors::Fail(gofmt::Errorf("%w: policy.check to %q is no endpoint, project or topic", w, to));
  if (!IsGrantKind(kind) && kind != "see" && kind != "publish") {
    return errors::Fail(gofmt::Errorf("%w: policy.check kind %q", w, kind));
  }
  return errors::Ok();
}

std::string PolicyRefusalText(std::string_view agent, std::string_view target, std::string_view kinds) {
  std::string shown(target);
  // Only the sentence shows a project target as "project <id>"; the suggested command keeps the
  // raw target text. So "project:p" reads "project p" and then "vormel grant A project:p".
  if (target.starts_with(kProjectPrefix)) shown = "project " + std::string(target.substr(kProjectPrefix.size()));
  return gofmt::Sprintf("agent %s may not reach %s \u2014 needs: vormel grant %s %s --kinds %s", agent, shown, agent,
                        target, kinds);
}

}  // namespace vormel::protocol
