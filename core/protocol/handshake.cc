/*
 * Checks and encodes the handshake records: form checks on a hello's relay texts, the instance
 * fingerprint, extension name and version rules, and the framing of auth frames. On the daemon
 * side, FitExtensions trims the offered list to what auth.result may carry. On the client side,
 * AdvertisedExtensions gates on the server version with VersionAtLeast and filters with
 * ExtensionInfo::Valid. WriteAuthEncoded refuses oversized frames before writing, and ReadAuthKind
 * and ReadAuthExpect add kind checks on top of ReadAuth's size-limited read.
 */
#include "core/protocol/handshake.h"

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "core/crypto/crypto.h"
#include "core/gofmt/gofmt.h"
#include "core/protocol/frame.h"
#include "core/unicode/unicode.h"
#include "core/unicode/utf8.h"

namespace vormel::protocol {

const errors::Error ErrInvalidClientSource = errors::New("protocol: invalid hello client source");

namespace {

errors::Status CheckSourceText(std::string_view member, std::string_view s) {
  // Checks run length, then UTF-8, then each rune, so an overlong text is reported by size even if
  // it also holds control characters. The limit counts bytes, not runes.
  if (s.size() > MaxClientSourceLen) {
    return errors::Fail(errors::WrapSuffix(
        ErrInvalidClientSource, fmt::format("{} is {} bytes, limit {}", member, s.size(), MaxClientSourceLen)));
  }
  if (!unicode::ValidString(s)) {
    return errors::Fail(errors::WrapSuffix(ErrInvalidClientSource, fmt::format("{} is not valid UTF-8", member)));
  }
  while (!s.empty()) {
    auto d = unicode::DecodeRune(s);
    char32_t r = d.rune;
    // Refused: C0 controls, DEL and the C1 controls (0x7F to 0x9F), the line and paragraph
    // separators, and every rune in Unicode category Cf, such as zero-width characters.
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 ||
        unicode::GeneralCategory(r) == unicode::Category::Cf) {
      return errors::Fail(errors::WrapSuffix(
          ErrInvalidClientSource, fmt::format("{} holds control or format character U+{:04X}", member, unsigned(r))));
    }
    s.remove_prefix(std::size_t(d.size));
  }
  return errors::Ok();
}

bool IsLowerAlnumDash(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// ^(0|[1-9][0-9]*)$ for one part of an extension version.
bool PlainNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // A lone "0" is allowed, but any longer number starting with 0 is refused, so "01" fails.
  return s.size() == 1 || s[0] != '0';
}

bool ValidExtVersion(std::string_view v) {
  auto a = v.find('.');
  if (a == std::string_view::npos) return false;
  auto b = v.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  return PlainNumber(v.substr(0, a)) && PlainNumber(v.substr(a + 1, b - a - 1)) && PlainNumber(v.substr(b + 1));
}

}  // namespace

errors::Status AuthHello::ValidateClientSource() const {
  // The relay is checked first, so when both texts fail, the error names client_relay.
  if (auto st = CheckSourceText("client_relay", client_relay); !st) return st;
  return CheckSourceText("client_face", client_face);
}

std::string HostFP(std::string_view instance_id) {
  if (instance_id.empty()) return "";
  std::string input = "vormeld-instance:";
  input += instance_id;
  // The hex digest is 64 characters; keeping 16 keeps the first 8 bytes of the hash.
  return crypto::Hex(crypto::SHA256(input)).substr(0, 16);
}

bool ValidExtName(std::string_view name) {
  // The name must be at most 64 bytes and start with a lower-case letter. The loop then allows
  // letters, digits and dashes in every position.
  if (name.empty() || name.size() > 64 || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    if (!IsLowerAlnumDash(c)) return false;
  }
  return true;
}

bool ExtensionInfo::Valid() const {
  if (!ValidExtName(name) || !ValidExtVersion(version) || actions.size() > MaxExtensionActions) return false;
  // The views point into actions, which outlives this set. A repeated action name fails insert and
  // makes the whole entry invalid.
  std::set<std::string_view> seen;
  for (const auto& a : actions) {
    if (!ValidExtName(a) || !seen.insert(a).second) return false;
  }
  return true;
}

bool VersionAtLeast(std::string_view version, std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  if (version == "dev") return true;
  // "dev" matches only exactly, case included. Only one leading 'v' is dropped, so "vv0.4.0" fails
  // at parsing.
  if (version.starts_with('v')) version.remove_prefix(1);
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    auto dot = version.find('.');
    // The first two parts need a following dot. The third runs to the next dot or the end, so
    // anything after a third dot is ignored and longer build stamps compare by their first three
    // numbers only.
    if (dot == std::string_view::npos && i < 2) return false;
    std::string_view p = version.substr(0, dot);
    if (p.empty()) return false;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), parts[i]);
    // from_chars into an unsigned type rejects a sign and reports overflow. So "-4" or a 20-digit
    // part makes the version unreadable, which counts as too old.
    if (ec != std::errc() || end != p.data() + p.size()) return false;
    version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
  }
  const std::uint64_t want[3] = {major, minor, patch};
  for (int i = 0; i < 3; ++i) {
    // The first differing part decides: 0.10.0 against 0.4.0 is decided by 10 > 4. All parts equal
    // counts as at least.
    if (parts[i] != want[i]) return parts[i] > want[i];
  }
  return true;
}

std::vector<ExtensionInfo> AdvertisedExtensions(const AuthResult& result) {
  std::vector<ExtensionInfo> out;
  // An older or unreadable server version yields no extensions at all, valid or not.
  if (!VersionAtLeast(result.server_version, 0, 4, 0)) return out;
  for (const auto& e : result.extensions) {
    // The cap counts kept entries, so invalid ones do not use up a slot.
    if (out.size() == MaxAdvertisedExtensions) break;
    if (e.Valid()) out.push_back(e);
  }
  return out;
}

}  // namespace vormel::protocol

namespace vormel::protocol {

const errors::Error ErrEmptyAuthKind = errors::New("protocol: auth frame has empty kind");

errors::Status WriteAuthEncoded(Writer& w, std::string_view kind, json::Raw payload) {
  AuthFrame f{std::string(kind), std::move(payload)};
  auto text = json::Marshal(f);
  if (!text) return errors::Fail(text.error());
  // The limit applies to the whole encoded frame, kind and payload together; when it is passed,
  // nothing reaches the writer.
  if (text->size() > MaxAuthFrame) {
    return errors::Fail(errors::New(fmt::format(
        "protocol: auth payload too large ({} bytes, max {}) \u2014 offer fewer keys", text->size(), MaxAuthFrame)));
  }
  return WriteFrame(w, *text);
}

errors::Result<AuthFrame> ReadAuth(Reader& r) {
  auto payload = ReadFrameMax(r, MaxAuthFrame);
  if (!payload) return errors::Fail(payload.error());
  AuthFrame f;
  if (auto st = json::Unmarshal(*payload, f); !st) return errors::Fail(st.error());
  // A frame whose kind is missing or empty is refused even when it decoded.
  if (f.kind.empty()) return errors::Fail(ErrEmptyAuthKind);
  return f;
}

errors::Result<AuthFrame> ReadAuthKind(Reader& r, std::string_view kind) {
  auto f = ReadAuth(r);
  if (!f) return f;
  if (f->kind != kind) {
    return errors::Fail(errors::New(
        fmt::format("protocol: expected auth frame {}, got {}", gofmt::Quote(kind), gofmt::Quote(f->kind))));
  }
  return f;
}

errors::Status ReadAuthExpect(Reader& r, std::string_view kind) {
  auto f = ReadAuthKind(r, kind);
  if (!f) return errors::Fail(f.error());
  return errors::Ok();
}

std::vector<ExtensionInfo> FitExtensions(const std::vector<ExtensionInfo>& offered) {
  std::vector<ExtensionInfo> accepted;
  for (const auto& e : offered) {
    if (accepted.size() == MaxAdvertisedExtensions) break;
    if (!e.Valid()) continue;
    accepted.push_back(e);
    // The whole array is re-encoded after each addition to measure it. The first entry that pushes
    // it past MaxExtensionsJSON is removed and the loop ends, so later, smaller entries are not
    // tried.
    auto text = json::Marshal(accepted);
    if (!text || text->size() > MaxExtensionsJSON) {
      accepted.pop_back();
      break;
    }
  }
  return accepted;
}

}  // namespace vormel::protocol
