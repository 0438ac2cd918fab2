/*
 * Derives a connection's display name, recorded kind and kind class from its AttachIdentity, and
 * builds the cleaned writer and take records that clients see. Source copies an identity into a
 * SessionWriter and passes it through CleanSource. CleanSource runs each free-text field through
 * SafeText, keeps via only for its four known values and keeps client_ip only as printable ASCII.
 * It keeps origin fields only when they have the hex or gateway-name shape. TakeSource builds on
 * Source, so a take record carries the same cleaned fields plus its two times.
 */
#include "daemon/internal/broker/identity.h"

#include "core/protocol/device_records.h"
#include "core/unicode/utf8.h"

namespace vormel::broker {

namespace {

// Only lowercase hex digits count; the length bounds are inclusive.
bool IsHex(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A letter or digit followed by at most 62 letters, digits, dots or dashes.
bool IsGatewayName(std::string_view s) {
  // At most 63 characters in all: one leading letter or digit plus up to 62 more.
  if (s.empty() || s.size() > 63 || !IsAlnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!IsAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

// Drops C0 controls, DEL and the C1 range, plus the Unicode direction marks, embeddings, overrides
// and isolates.
bool Dropped(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

// Prefers Device, then By when it validates as a device name, then the fingerprint without
// "SHA256:" cut to 12 characters: "SHA256:aaa" gives "aaa".
std::string AttachIdentity::LastAttachBy() const {
  if (!Device.empty()) return Device;
  if (!By.empty() && protocol::ValidateDevice(By)) return By;
  std::string_view fp = FP;
  if (fp.size() > 6 && fp.starts_with("SHA256:")) fp.remove_prefix(7);
  return std::string(fp.substr(0, 12));
}

// An identity stamped as agent, or a client of kind "mcp", records its sessions as "agent"; any
// other kind is kept as is.
std::string AttachIdentity::OpenedKind() const {
  if (Stamp.Class == kClassAgent || Kind == "mcp") return std::string(kClassAgent);
  return Kind;
}

// Every kind but these three maps to "", so "cli" and the empty kind fall in the same class.
std::string_view KindClass(std::string_view kind) {
  if (kind == "app" || kind == "tui" || kind == "agent") return kind;
  return "";
}

bool SameIdentity(const AttachIdentity& a, const AttachIdentity& b) {
  return a.FP == b.FP && KindClass(a.Kind) == KindClass(b.Kind);
}

// An undecodable byte (a one-byte rune error) is skipped, as are dropped runes; the loop stops
// before the first character that would pass 128 bytes, so a character is never split.
std::string SafeText(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    auto d = unicode::DecodeRune(s);
    std::string_view bytes = s.substr(0, std::size_t(d.size));
    s.remove_prefix(std::size_t(d.size));
    if (d.rune == unicode::kRuneError && d.size == 1) continue;  // not UTF-8
    if (Dropped(d.rune)) continue;
    if (out.size() + bytes.size() > 128) break;
    out.append(bytes);
  }
  return out;
}

protocol::SessionWriter Source(const AttachIdentity& who) {
  protocol::SessionWriter w;
  w.device = who.LastAttachBy();
  w.fp = who.FP;
  w.kind = who.Kind;
  w.via = who.Via;
  w.label = who.Label;
  w.version = who.Version;
  w.client_ip = who.ClientIP;
  w.relay = protocol::SessionRelay{who.RelayID, who.RelayFace};
  w.origin = protocol::SessionOrigin{who.OriginSID, who.OriginGateway, who.OriginGatewayFP, who.OriginName};
  return CleanSource(w);
}

// Builds a new record field by field, so anything not copied here is left empty.
protocol::SessionWriter CleanSource(const protocol::SessionWriter& in) {
  protocol::SessionWriter w;
  // Any other via value is dropped to empty.
  if (in.via.empty() || in.via == "ssh" || in.via == "local" || in.via == "quendrix") w.via = in.via;
  w.device = SafeText(in.device);
  w.fp = SafeText(in.fp);
  w.kind = SafeText(in.kind);
  w.label = SafeText(in.label);
  w.version = SafeText(in.version);
  for (char c : in.client_ip) {
    if (c >= 0x20 && c <= 0x7E) w.client_ip.push_back(c);
  }
  // A client_ip longer than 255 printable bytes is cleared rather than cut.
  if (w.client_ip.size() > 255) w.client_ip.clear();
  if (in.relay) {
    protocol::SessionRelay r{SafeText(in.relay->id), SafeText(in.relay->face)};
    // The relay is kept only if a field is still non-empty after cleaning.
    if (!r.id.empty() || !r.face.empty()) w.relay = r;
  }
  if (in.origin) {
    protocol::SessionOrigin o;
    // sid must be exactly 32 lowercase hex digits and gateway_fp 8 to 64; a field failing its
    // check is left empty rather than failing the record.
    if (IsHex(in.origin->sid, 32, 32)) o.sid = in.origin->sid;
    if (IsGatewayName(in.origin->gateway)) o.gateway = in.origin->gateway;
    if (IsHex(in.origin->gateway_fp, 8, 64)) o.gateway_fp = in.origin->gateway_fp;
    o.name = SafeText(in.origin->name);
    if (!o.sid.empty() || !o.gateway.empty() || !o.gateway_fp.empty() || !o.name.empty()) w.origin = o;
  }
  return w;
}

// Goes through Source so a take shows the same cleaned fields as a writer record; since and
// idle_at are passed through unchanged.
protocol::SessionTake TakeSource(const AttachIdentity& who, std::int64_t since, std::int64_t idle_at) {
  protocol::SessionWriter w = Source(who);
  protocol::SessionTake t;
  t.device = w.device;
  t.fp = w.fp;
  t.kind = w.kind;
  t.via = w.via;
  t.since = since;
  t.idle_at = idle_at;
  t.label = w.label;
  t.version = w.version;
  t.client_ip = w.client_ip;
  t.relay = w.relay;
  t.origin = w.origin;
  return t;
}

}  // namespace vormel::broker
