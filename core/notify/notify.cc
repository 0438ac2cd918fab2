/*
 * Checks a Notification field by field and formats its timestamp. Validate runs its checks in a
 * fixed order (ID, code, the rule that answered needs a ref, From, Ref, At) and returns the first
 * failing sentinel unwrapped, so callers compare errors directly. The From, Ref and At checks are
 * hand-written matchers for the patterns noted above each, built from character-class helpers and
 * the all() loop. At also goes through the RFC 3339 parser, so impossible calendar dates fail, and
 * FormatAt produces stamps that pass this check.
 */
#include "core/notify/notify.h"

#include <array>

#include "core/gotime/gotime.h"
#include "core/protocol/ids.h"

namespace vormel::notify {

const errors::Error ErrInvalidID = errors::New("notify: invalid id");
const errors::Error ErrInvalidCode = errors::New("notify: invalid code");
const errors::Error ErrInvalidFrom = errors::New("notify: invalid from");
const errors::Error ErrInvalidRef = errors::New("notify: invalid ref");
const errors::Error ErrInvalidAt = errors::New("notify: invalid at");

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
// Lowercase hex only, so a session id written in capitals is rejected.
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
bool isSlugChar(char c) { return isDigit(c) || isLower(c) || c == '-'; }

template <class Pred>
bool all(std::string_view s, Pred p) {
  for (char c : s) {
    if (!p(c)) return false;
  }
  return true;
}

// ^[a-z_][a-z0-9_-]{0,31}@[A-Za-z0-9][A-Za-z0-9.-]{0,62}/[0-9a-f]{8}$
bool fromPattern(std::string_view s) {
  // The first '@' splits user from the rest; any later '@' lands in the host and fails its
  // character check.
  std::size_t at = s.find('@');
  if (at == std::string_view::npos) return false;
  std::string_view user = s.substr(0, at), rest = s.substr(at + 1);
  if (user.empty() || user.size() > 32) return false;
  if (!isLower(user[0]) && user[0] != '_') return false;
  if (!all(user.substr(1), [](char c) { return isLower(c) || isDigit(c) || c == '_' || c == '-'; })) return false;
  // The last nine characters must be '/' and eight hex digits: for u@box/0123abcd, rest is
  // box/0123abcd (12 characters) and rest[3] is the slash, while a ninth hex digit moves the slash
  // out of that position.
  if (rest.size() < 9 || rest[rest.size() - 9] != '/') return false;
  std::string_view host = rest.substr(0, rest.size() - 9), sid = rest.substr(rest.size() - 8);
  if (host.empty() || host.size() > 63) return false;
  auto hostChar = [](char c) { return isUpper(c) || isLower(c) || isDigit(c) || c == '.' || c == '-'; };
  // The host may contain '.' and '-' but may not start with either.
  if (!(isUpper(host[0]) || isLower(host[0]) || isDigit(host[0]))) return false;
  return all(host, hostChar) && all(sid, isHex);
}

// ^[0-9]{4}-[0-9]{2}-[0-9]{2}-[a-z0-9-]{1,80}(/[0-9]{2}-[a-z0-9-]{1,64})?$
bool refPattern(std::string_view s) {
  std::size_t slash = s.find('/');
  std::string_view project = s.substr(0, slash);
  // Eleven characters of date prefix plus at least one slug character; with no '/', project is the
  // whole string.
  if (project.size() < 12) return false;
  for (std::size_t i = 0; i < 11; i++) {
    bool dash = i == 4 || i == 7 || i == 10;
    if (dash ? project[i] != '-' : !isDigit(project[i])) return false;
  }
  std::string_view slug = project.substr(11);
  if (slug.size() > 80 || !all(slug, isSlugChar)) return false;
  if (slash == std::string_view::npos) return true;
  std::string_view feature = s.substr(slash + 1);
  // Two digits, a dash and at least one slug character, so a feature needs at least four
  // characters.
  if (feature.size() < 4 || !isDigit(feature[0]) || !isDigit(feature[1]) || feature[2] != '-') return false;
  std::string_view fslug = feature.substr(3);
  return fslug.size() <= 64 && all(fslug, isSlugChar);
}

// ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$ and a real date.
bool atValid(std::string_view s) {
  // Each 'd' needs a digit and every other character must match exactly, so a fraction or an
  // offset fails on length alone.
  static constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); i++) {
    if (shape[i] == 'd' ? !isDigit(s[i]) : s[i] != shape[i]) return false;
  }
  // The shape check alone accepts month 13 or the 30th of February; the parser rejects them.
  return gotime::ParseRFC3339(s).has_value();
}

}  // namespace

bool IsValidCode(std::string_view code) {
  static constexpr std::array<std::string_view, 8> codes = {
      kCodeDone,   kCodeError, kCodeBlockedQuestion, kCodeBlockedPermission, kCodeBlockedAuth,
      kCodeReview, kCodeGate,  kCodeAnswered};
  for (auto c : codes) {
    if (c == code) return true;
  }
  return false;
}

bool IsValidRef(std::string_view ref) { return refPattern(ref); }

errors::Status Notification::Validate() const {
  if (!protocol::IsValidID(ID)) return errors::Fail(ErrInvalidID);
  if (!IsValidCode(Code)) return errors::Fail(ErrInvalidCode);
  // Checked before From, so an answered notification with no ref reports the ref error even when
  // From is also bad.
  if (Code == kCodeAnswered && Ref.empty()) return errors::Fail(ErrInvalidRef);
  if (!fromPattern(From)) return errors::Fail(ErrInvalidFrom);
  // Any other code may leave Ref empty.
  if (!Ref.empty() && !refPattern(Ref)) return errors::Fail(ErrInvalidRef);
  if (!atValid(At)) return errors::Fail(ErrInvalidAt);
  return errors::Ok();
}

std::string FormatAt(std::chrono::system_clock::time_point t) { return gotime::UTCStamp(t); }

}  // namespace vormel::notify
