/*
 * Parses and checks endpoint address text. ParseAddress first checks length and bytes. It then
 * splits off an optional [user@]box/ head, then a tag and name, with the tag defaulting to s when
 * there is no colon. CheckName then checks the name by tag, and for devices it moves the
 * ~fingerprint into FP. ParseCanonicalAddress adds its own demands on top of the lenient result,
 * and ValidateSessionTarget and EndpointRef::Validate also refuse q: addresses. Each error is a
 * sentinel with a detail suffix, or wraps both the name sentinel and the cause, so errors::Is
 * matches either.
 */
#include "core/protocol/address.h"

#include "core/protocol/endpoint_ref.h"

#include <fmt/format.h>

#include "core/gofmt/gofmt.h"
#include "core/protocol/ids.h"

namespace vormel::protocol {

// Callers compare against these with errors::Is. The text of a failure is the sentinel text
// followed by ": " and a detail.
const errors::Error ErrAddressEmptyPart = errors::New("protocol: address has an empty part");
const errors::Error ErrAddressTooLong = errors::New("protocol: address is too long");
const errors::Error ErrAddressBadByte = errors::New("protocol: address has a control or non-ASCII byte");
const errors::Error ErrAddressNoTag = errors::New("protocol: address has no known tag");
const errors::Error ErrInvalidAddressUser = errors::New("protocol: invalid address user");
const errors::Error ErrInvalidAddressBox = errors::New("protocol: invalid address box");
const errors::Error ErrInvalidAddressName = errors::New("protocol: invalid address name");
const errors::Error ErrInvalidDeviceFingerprint = errors::New("protocol: invalid device fingerprint");
const errors::Error ErrShortDeviceFingerprint = errors::New("protocol: device fingerprint prefix is shorter than 8");
const errors::Error ErrInvalidDeviceLabel = errors::New("protocol: invalid device label");
const errors::Error ErrCanonicalNeedsUserBox = errors::New("protocol: canonical address needs user@box");
const errors::Error ErrCanonicalDeviceNoFP = errors::New("protocol: canonical device address has no ~fingerprint");
const errors::Error ErrQuotaAddress = errors::New("protocol: a q: address names a quota, not an endpoint");

namespace {

constexpr std::string_view kSHA256 = "SHA256:";
// The length of the part after "SHA256:" in a whole fingerprint. It is also the ceiling for a
// fingerprint prefix.
constexpr std::size_t kFullFPLen = 43;

bool IsAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// There is no "=" here, so a padded fingerprint is refused.
bool IsBase64(char c) { return IsAlnum(c) || c == '+' || c == '/'; }

// 1 to limit bytes, a letter or digit first, then letters, digits, . _ -
bool IsWord(std::string_view s, std::size_t limit) {
  // Only the first byte must be a letter or digit, so "-al" fails while "a-l" passes. The limit
  // counts bytes.
  if (s.empty() || s.size() > limit || !IsAlnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// ^[a-z0-9-]{1,32}$
bool IsQuotaKind(std::string_view s) {
  // Unlike IsWord, this accepts lower case only and allows a leading "-", so "Claude" fails and
  // "codex-5h" passes.
  if (s.empty() || s.size() > 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  }
  return true;
}

errors::Error Suffixed(const errors::Error& sentinel, std::string suffix) {
  return errors::WrapSuffix(sentinel, suffix);
}

errors::Status CheckFingerprint(std::string_view fp) {
  std::string_view rest = fp;
  // The prefix is optional and stripped once. The byte and length checks below see only the rest.
  if (rest.starts_with(kSHA256)) rest.remove_prefix(kSHA256.size());
  // Bytes are checked before length, so "abc-defgh" is reported for its '-' rather than for its
  // size.
  for (char c : rest) {
    if (!IsBase64(c)) {
      return errors::Fail(
          Suffixed(ErrInvalidDeviceFingerprint,
                   fmt::format("byte {} in {}", gofmt::QuoteRune(static_cast<unsigned char>(c)), gofmt::Quote(fp))));
    }
  }
  // "SHA256:abcdefg" leaves 7 bytes after the prefix, so it is short. The message quotes the whole
  // text, prefix included.
  if (rest.size() < 8) return errors::Fail(Suffixed(ErrShortDeviceFingerprint, gofmt::Quote(fp)));
  if (rest.size() > kFullFPLen) {
    return errors::Fail(Suffixed(ErrInvalidDeviceFingerprint,
                                 fmt::format("{} bytes after SHA256: exceeds {}", rest.size(), kFullFPLen)));
  }
  return errors::Ok();
}

// ParseAddress has already limited Tag to the five single letters, so Tag[0] exists and "d"
// reaches the device code after the switch. For devices, this also rewrites a.Name and sets a.FP.
errors::Status CheckName(Address& a) {
  const std::string& name = a.Name;
  switch (a.Tag[0]) {
    case 's':
      if (!IsWord(name, 64)) return errors::Fail(Suffixed(ErrInvalidAddressName, "session " + gofmt::Quote(name)));
      return errors::Ok();
    case 'h':
      // The error wraps both ErrInvalidAddressName and the harness cause, so errors::Is matches
      // either one.
      if (auto r = ParseHarnessRef(name); !r) {
        return errors::Fail(
            errors::WrapAll(fmt::format("{}: harness: {}", ErrInvalidAddressName.Text(), r.error().Text()),
                            {ErrInvalidAddressName, r.error()}));
      }
      return errors::Ok();
    case 'l':
      if (auto st = ValidateHarnessProject(name); !st) {
        return errors::Fail(
            errors::WrapAll(fmt::format("{}: loop: {}", ErrInvalidAddressName.Text(), st.error().Text()),
                            {ErrInvalidAddressName, st.error()}));
      }
      return errors::Ok();
    case 'q':
      if (!IsQuotaKind(name)) return errors::Fail(Suffixed(ErrInvalidAddressName, "quota kind " + gofmt::Quote(name)));
      return errors::Ok();
    default: break;
  }
  // Device: label, then optionally "~" and a fingerprint (prefix).
  std::string label = name;
  // The first '~' splits the name. Any later '~' stays in the fingerprint and fails the base64
  // check, as with "a~bcdefghi".
  if (auto tilde = name.find('~'); tilde != std::string::npos) {
    // A trailing "~" counts as an empty part, not as a short fingerprint.
    if (tilde + 1 == name.size()) return errors::Fail(Suffixed(ErrAddressEmptyPart, "fingerprint after ~"));
    std::string fp = name.substr(tilde + 1);
    if (auto st = CheckFingerprint(fp); !st) return st;
    label = name.substr(0, tilde);
    a.FP = std::move(fp);
  }
  // An empty label is allowed, so "d:~SHA256:..." names a device by its fingerprint alone.
  if (!label.empty()) {
    if (auto st = ValidateLabel(label); !st) {
      return errors::Fail(
          errors::WrapAll(fmt::format("{}: device: {}", ErrInvalidAddressName.Text(), st.error().Text()),
                          {ErrInvalidAddressName, st.error()}));
    }
  }
  // Name keeps only the label, and String() adds "~" and FP back, which is what makes the round
  // trip work.
  a.Name = std::move(label);
  return errors::Ok();
}

errors::Status RefuseQuota(const Address& a) {
  if (a.Tag == "q") return errors::Fail(Suffixed(ErrQuotaAddress, gofmt::Quote(a.String())));
  return errors::Ok();
}

}  // namespace

// The tag is always written, so "mac/build" prints as "mac/s:build". FP is written only for tag d.
std::string Address::String() const {
  std::string out;
  if (!Box.empty()) {
    if (!User.empty()) out += User + "@";
    out += Box + "/";
  }
  out += Tag + ":" + Name;
  if (Tag == "d" && !FP.empty()) out += "~" + FP;
  return out;
}

errors::Result<Address> ParseAddress(std::string_view text) {
  // Checks run in this order: empty, longer than 256, then bytes outside 0x20–0x7E. A space passes
  // here and is refused later by IsWord or ValidateLabel.
  if (text.empty()) return errors::Fail(Suffixed(ErrAddressEmptyPart, "the address is empty"));
  if (text.size() > MaxAddressLen) {
    return errors::Fail(Suffixed(ErrAddressTooLong, fmt::format("{} bytes exceeds {}", text.size(), MaxAddressLen)));
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b > 0x7E)
      return errors::Fail(Suffixed(ErrAddressBadByte, fmt::format("0x{:02x} at index {}", b, i)));
  }
  Address a;
  std::string_view rest = text;
  auto colon = text.find(':'), slash = text.find('/');
  // There is a head unless a colon comes before any slash. "h:2025-01-02-web/claude" has no head,
  // so its slash stays in the harness name. "alice@s:build" has no slash, so "alice@s" becomes the
  // tag and is refused.
  bool head = !(colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash));
  if (head) {
    // With neither a colon nor a slash, as in "build", nothing marks a box or a tag.
    if (slash == std::string_view::npos) {
      return errors::Fail(Suffixed(ErrAddressNoTag, gofmt::Quote(text) + " has neither a box nor a tag"));
    }
    std::string_view h = text.substr(0, slash), box = h;
    // The first '@' splits user from box. A second '@' stays in the box and fails IsWord, as in
    // "a@b@c".
    if (auto at = h.find('@'); at != std::string_view::npos) {
      std::string_view user = h.substr(0, at);
      if (user.empty()) return errors::Fail(Suffixed(ErrAddressEmptyPart, "user before @"));
      if (!IsWord(user, 32)) return errors::Fail(Suffixed(ErrInvalidAddressUser, gofmt::Quote(user)));
      a.User = user;
      box = h.substr(at + 1);
    }
    if (box.empty()) return errors::Fail(Suffixed(ErrAddressEmptyPart, "box before /"));
    if (!IsWord(box, 64)) return errors::Fail(Suffixed(ErrInvalidAddressBox, gofmt::Quote(box)));
    a.Box = box;
    rest = text.substr(slash + 1);
  }
  // Only the first colon splits tag from name. "mac/d:ph:one" gives the name "ph:one", which then
  // fails as a label. Without a colon the tag is s, so "mac/" fails as an empty name after "s:".
  if (auto c = rest.find(':'); c == std::string_view::npos) {
    a.Tag = "s";
    a.Name = rest;
  } else {
    a.Tag = rest.substr(0, c);
    a.Name = rest.substr(c + 1);
  }
  if (a.Tag.empty()) return errors::Fail(Suffixed(ErrAddressEmptyPart, "tag"));
  if (a.Tag != "s" && a.Tag != "h" && a.Tag != "d" && a.Tag != "l" && a.Tag != "q") {
    return errors::Fail(Suffixed(ErrAddressNoTag, gofmt::Quote(a.Tag) + " (want s, h, d, l or q)"));
  }
  if (a.Name.empty()) return errors::Fail(Suffixed(ErrAddressEmptyPart, "name after " + a.Tag + ":"));
  // CheckName may change a.Name and a.FP, so it has to run on the Address that is returned.
  if (auto st = CheckName(a); !st) return errors::Fail(st.error());
  return a;
}

// Failures of the lenient parse are returned unchanged. After that it requires user and box, and
// for devices a whole fingerprint, so "phone~abcdefgh" passes ParseAddress but fails here.
errors::Result<Address> ParseCanonicalAddress(std::string_view text) {
  auto a = ParseAddress(text);
  if (!a) return a;
  if (a->User.empty() || a->Box.empty()) return errors::Fail(Suffixed(ErrCanonicalNeedsUserBox, gofmt::Quote(text)));
  if (a->Tag == "d") {
    if (a->FP.empty()) return errors::Fail(Suffixed(ErrCanonicalDeviceNoFP, gofmt::Quote(text)));
    if (!IsFullFingerprint(a->FP)) {
      return errors::Fail(
          Suffixed(ErrInvalidDeviceFingerprint, gofmt::Quote(a->FP) + " is not a whole SHA256 fingerprint"));
    }
  }
  return a;
}

bool IsFullFingerprint(std::string_view fp) {
  // The prefix check is case-sensitive, so "sha256:" fails. Exactly 43 base64 bytes must follow.
  if (!fp.starts_with(kSHA256) || fp.size() != kSHA256.size() + kFullFPLen) return false;
  for (char c : fp.substr(kSHA256.size())) {
    if (!IsBase64(c)) return false;
  }
  return true;
}

errors::Status ValidateLabel(std::string_view label) {
  // Length is checked before bytes, so 33 'a' bytes report the length. An empty label passes.
  if (label.size() > 32) {
    return errors::Fail(Suffixed(ErrInvalidDeviceLabel, fmt::format("{} bytes exceeds {}", label.size(), 32)));
  }
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    if (!IsAlnum(c) && c != '.' && c != '_' && c != '-') {
      return errors::Fail(
          Suffixed(ErrInvalidDeviceLabel, fmt::format("byte 0x{:02x} at index {}", static_cast<unsigned char>(c), i)));
    }
  }
  return errors::Ok();
}

// Lenient, so "s:build" with no box is accepted. Only a q: tag is refused on top of ParseAddress.
errors::Status ValidateSessionTarget(std::string_view text) {
  auto a = ParseAddress(text);
  if (!a) return errors::Fail(a.error());
  return RefuseQuota(*a);
}

// Only the address is checked: the canonical parse, then the quota refusal.
errors::Status EndpointRef::Validate() const {
  auto a = ParseCanonicalAddress(address);
  if (!a) return errors::Fail(a.error());
  return RefuseQuota(*a);
}

}  // namespace vormel::protocol
