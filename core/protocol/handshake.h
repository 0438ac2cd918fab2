// The handshake that opens every stream: auth.hello from the client, zero or
// more auth.sign-request / auth.sign-response rounds, then auth.result. Each
// is one length frame holding an AuthFrame of at most 8192 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/json/json.h"
#include "core/protocol/stream.h"

namespace vormel::protocol {

// The largest encoded AuthFrame either side sends or accepts.
inline constexpr std::uint32_t MaxAuthFrame = 8192;

inline constexpr std::string_view KindHello = "auth.hello";
inline constexpr std::string_view KindSignRequest = "auth.sign-request";
inline constexpr std::string_view KindSignResponse = "auth.sign-response";
inline constexpr std::string_view KindResult = "auth.result";

// The daemon accepts at most this many offered keys in a hello.
inline constexpr std::size_t MaxHelloKeys = 16;

extern const errors::Error ErrEmptyAuthKind;  // "protocol: auth frame has empty kind"

// The payload of every handshake frame.
struct AuthFrame {
  std::string kind;   // one of the Kind* names
  json::Raw payload;  // the record of that kind, kept as text

  template <class T>
  errors::Status Decode(T& target) const {
    return json::Unmarshal(payload.text, target);
  }

  VORMEL_JSON(AuthFrame, "protocol.AuthFrame", json::F(&S::kind, "kind"),
              json::F(&S::payload, "payload", json::OmitEmpty));
};

// Writes {kind, payload} (payload already encoded, empty for none) unless the
// encoded frame passes MaxAuthFrame; then nothing is written.
errors::Status WriteAuthEncoded(Writer& w, std::string_view kind, json::Raw payload);

inline errors::Status WriteAuth(Writer& w, std::string_view kind) { return WriteAuthEncoded(w, kind, {}); }

template <class T>
errors::Status WriteAuth(Writer& w, std::string_view kind, const T& record) {
  auto text = json::Marshal(record);
  if (!text) return errors::Fail(text.error());
  return WriteAuthEncoded(w, kind, json::Raw{std::move(*text)});
}

// Reads one handshake frame of at most MaxAuthFrame bytes.
errors::Result<AuthFrame> ReadAuth(Reader& r);

// ReadAuth, refusing any kind but `kind`; the payload is not looked at.
errors::Status ReadAuthExpect(Reader& r, std::string_view kind);

// ReadAuth, refusing any kind but `kind` (the frame of ReadAuthExpect
// before its payload is decoded).
errors::Result<AuthFrame> ReadAuthKind(Reader& r, std::string_view kind);

// ReadAuth, refusing any kind but `kind`, then decodes the payload into
// *target (none: the payload is not looked at).
template <class T>
errors::Status ReadAuthExpect(Reader& r, std::string_view kind, T* target) {
  auto f = ReadAuthKind(r, kind);
  if (!f) return errors::Fail(f.error());
  if (target == nullptr) return errors::Ok();
  return f->Decode(*target);
}

// Client to daemon. Apart from user and pubkeys, which the daemon checks and
// proves, every member is the client's own claim: this record only carries
// it (and ValidateClientSource checks the relay texts' form). No access
// decision may rest on client_via, role, origin_*, box_fp, box_name,
// client_relay or client_face without the daemon's own check.
struct AuthHello {
  std::string user;                  // account to reach; checked by the daemon's account-name rule
  std::vector<std::string> pubkeys;  // authorized_keys lines the client can sign with
  json::Int v = 0;                   // protocol version the client speaks
  std::string client_kind;
  std::string client_version;
  std::string client_via;         // claim; the daemon keeps only "ssh" and "local" and sets gateway streams itself
  std::string role;               // claim: the role asked for
  std::string origin_sid;         // claim: session the client runs in on another box
  std::string origin_gateway;     // claim
  std::string origin_gateway_fp;  // claim
  std::string box_fp;             // claim: the box the client believes it reached
  std::string box_name;           // claim
  std::string client_relay;       // claim: identity of a relaying client, at most 64 bytes
  std::string client_face;        // claim: display name of the relayed client, same rule

  // Form checks of client_relay, then client_face. They say nothing about
  // whether the claims are true.
  errors::Status ValidateClientSource() const;

  VORMEL_JSON(AuthHello, "protocol.AuthHello", json::F(&S::user, "user"), json::F(&S::pubkeys, "pubkeys"),
              json::F(&S::v, "v", json::OmitEmpty), json::F(&S::client_kind, "client_kind", json::OmitEmpty),
              json::F(&S::client_version, "client_version", json::OmitEmpty),
              json::F(&S::client_via, "client_via", json::OmitEmpty), json::F(&S::role, "role", json::OmitEmpty),
              json::F(&S::origin_sid, "origin_sid", json::OmitEmpty),
              json::F(&S::origin_gateway, "origin_gateway", json::OmitEmpty),
              json::F(&S::origin_gateway_fp, "origin_gateway_fp", json::OmitEmpty),
              json::F(&S::box_fp, "box_fp", json::OmitEmpty), json::F(&S::box_name, "box_name", json::OmitEmpty),
              json::F(&S::client_relay, "client_relay", json::OmitEmpty),
              json::F(&S::client_face, "client_face", json::OmitEmpty));
};

extern const errors::Error ErrInvalidClientSource;  // "protocol: invalid hello client source"
inline constexpr std::size_t MaxClientSourceLen = 64;

// Daemon to client: prove this key by signing data.
struct AuthSignRequest {
  std::string pubkey;              // key type, space, base64 key; no options or comment
  std::vector<std::uint8_t> data;  // the challenge

  VORMEL_JSON(AuthSignRequest, "protocol.AuthSignRequest", json::F(&S::pubkey, "pubkey"), json::F(&S::data, "data"));
};

// Client to daemon: either sig or err.
struct AuthSignResponse {
  std::vector<std::uint8_t> sig;  // SSH signature wire encoding
  std::string err;                // the client's reason for not signing

  VORMEL_JSON(AuthSignResponse, "protocol.AuthSignResponse", json::F(&S::sig, "sig", json::OmitEmpty),
              json::F(&S::err, "err", json::OmitEmpty));
};

// One extension offered to the account in auth.result.
struct ExtensionInfo {
  std::string name;
  std::string version;  // major.minor.patch without leading zeros
  bool service = false;
  std::vector<std::string> actions;

  bool Valid() const;
  bool operator==(const ExtensionInfo&) const = default;

  VORMEL_JSON(ExtensionInfo, "protocol.ExtensionInfo", json::F(&S::name, "name"), json::F(&S::version, "version"),
              json::F(&S::service, "service", json::OmitEmpty), json::F(&S::actions, "actions", json::OmitEmpty));
};

inline constexpr std::size_t MaxAdvertisedExtensions = 16;
inline constexpr std::size_t MaxExtensionActions = 16;
inline constexpr std::size_t MaxExtensionsJSON = 4096;

// Daemon to client; members after v are filled only on success.
struct AuthResult {
  bool ok = false;
  std::string error;
  json::Int v = 0;
  std::string server_version;  // a build stamp or "dev"
  std::string upload_root;
  bool aqua_first = false;
  std::string box_fp;
  std::string box_name;
  std::string host_fp;  // HostFP of the daemon's instance id
  std::vector<ExtensionInfo> extensions;
  // Filled by the protocol server on success.
  std::string box_default_name;
  std::vector<std::string> box_aliases;

  VORMEL_JSON(AuthResult, "protocol.AuthResult", json::F(&S::ok, "ok"), json::F(&S::error, "error", json::OmitEmpty),
              json::F(&S::v, "v", json::OmitEmpty), json::F(&S::server_version, "server_version", json::OmitEmpty),
              json::F(&S::upload_root, "upload_root", json::OmitEmpty),
              json::F(&S::aqua_first, "aqua_first", json::OmitEmpty), json::F(&S::box_fp, "box_fp", json::OmitEmpty),
              json::F(&S::box_name, "box_name", json::OmitEmpty), json::F(&S::host_fp, "host_fp", json::OmitEmpty),
              json::F(&S::extensions, "extensions", json::OmitEmpty),
              json::F(&S::box_default_name, "box_default_name", json::OmitEmpty),
              json::F(&S::box_aliases, "box_aliases", json::OmitEmpty));
};

// The instance fingerprint shown in auth.result: the first 16 hex digits of
// SHA-256("vormeld-instance:" + id); empty for an empty id.
std::string HostFP(std::string_view instance_id);

// At most 64 bytes of ^[a-z][a-z0-9-]*$
bool ValidExtName(std::string_view name);

// The daemon's side: the valid entries, in order, while there are at most 16
// and their JSON array stays within 4096 bytes; stops at the first entry that
// would pass the size.
std::vector<ExtensionInfo> FitExtensions(const std::vector<ExtensionInfo>& offered);

// The client's side: the valid entries (at most 16) of a result from a
// server of version 0.4.0 or newer; nothing from older or unreadable ones.
std::vector<ExtensionInfo> AdvertisedExtensions(const AuthResult& result);

// True when a server version text ("dev", or a stamp such as
// "v0.4.22.2026.12.10.32c5a9c6") is at least major.minor.patch.
bool VersionAtLeast(std::string_view version, std::uint64_t major, std::uint64_t minor, std::uint64_t patch);

}  // namespace vormel::protocol
