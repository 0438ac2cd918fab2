/*
 * Checks quota records before they are stored or served. A row needs a kind of 1 to 32 lowercase
 * letters, digits or hyphens, and transport, auth, state and source from fixed sets. It may hold
 * at most MaxQuotaWindows windows, each with a finite, non-negative percent. A request passes with
 * no kind or a well-formed one, while a response checks its row count and then each row in order,
 * returning the first row's refusal. Every refusal wraps ErrInvalidHarnessQuota, so errors::Is
 * matches it.
 */
#include "core/protocol/quota.h"

#include <cmath>

#include "core/gofmt/gofmt.h"

namespace vormel::protocol {

const errors::Error ErrInvalidHarnessQuota = errors::New("protocol: invalid harness quota");

namespace {

// ^[a-z0-9-]{1,32}$
bool QuotaKindOK(std::string_view s) {
  // Length is checked before the scan, so 33 'a's fail here even though every character is
  // allowed.
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (v == s) return true;
  }
  return false;
}

}  // namespace

errors::Status HarnessQuota::Validate() const {
  const auto& w = ErrInvalidHarnessQuota;
  if (!QuotaKindOK(kind)) return errors::Fail(gofmt::Errorf("%w: kind %q", w, kind));
  // Transport and source list "" among their values and so may be left empty; auth and state have
  // no empty member, so a missing value fails.
  if (!OneOf(transport, {"", "pty", "acp"})) return errors::Fail(gofmt::Errorf("%w: transport %q", w, transport));
  if (!OneOf(auth, {"signed_in", "auth_required", "not_installed", "unknown"})) {
    return errors::Fail(gofmt::Errorf("%w: auth %q", w, auth));
  }
  if (!OneOf(state, {"ok", "not_logged_in", "old_harness", "timeout", "failed", "no_reader"})) {
    return errors::Fail(gofmt::Errorf("%w: state %q", w, state));
  }
  if (!OneOf(source, {"", "acp", "reader"})) return errors::Fail(gofmt::Errorf("%w: source %q", w, source));
  if (windows.size() > MaxQuotaWindows) {
    return errors::Fail(gofmt::Errorf("%w: %s has %d windows, exceeds %d", w, kind, windows.size(), MaxQuotaWindows));
  }
  for (const auto& win : windows) {
    // Readings come from agents and outside readers; a NaN or an infinity
    // could not be written as JSON, and NaN would slip past the sign check.
    if (!std::isfinite(win.percent)) {
      return errors::Fail(
          gofmt::Errorf("%w: %s window %q percent %v is not a finite number", w, kind, win.name, win.percent));
    }
    // Only the lower bound is held; a reading of 130 passes.
    if (win.percent < 0) {
      return errors::Fail(gofmt::Errorf("%w: %s window %q percent %v is below 0", w, kind, win.name, win.percent));
    }
  }
  return errors::Ok();
}

errors::Status HarnessQuotaRequest::Validate() const {
  if (!kind.empty() && !QuotaKindOK(kind)) {
    return errors::Fail(gofmt::Errorf("%w: kind %q", ErrInvalidHarnessQuota, kind));
  }
  return errors::Ok();
}

errors::Status HarnessQuotaResponse::Validate() const {
  if (harnesses.size() > MaxQuotaRows) {
    return errors::Fail(
        gofmt::Errorf("%w: %d harnesses exceeds %d", ErrInvalidHarnessQuota, harnesses.size(), MaxQuotaRows));
  }
  for (const auto& row : harnesses) {
    if (auto st = row.Validate(); !st) return st;
  }
  return errors::Ok();
}

}  // namespace vormel::protocol
