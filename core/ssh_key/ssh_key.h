// SSH public keys as OpenSSH writes them: the wire form (RFC 4253 section
// 6.6 and the OpenSSH key and certificate formats), the single-line
// `authorized_keys` form, SHA-256 fingerprints and signature checks.
// Verification runs on libcrypto; its headers stay inside ssh_key.cc.
//
// Known types: ssh-ed25519, ecdsa-sha2-nistp256/384/521, ssh-rsa, ssh-dss,
// the security-key types sk-ssh-ed25519@openssh.com and
// sk-ecdsa-sha2-nistp256@openssh.com, and the OpenSSH certificates of all of
// them. Every type parses (so a policy can name what it refuses); signatures
// are checked for Ed25519, ECDSA and RSA (ssh-rsa, rsa-sha2-256,
// rsa-sha2-512) and for a certificate through the key it certifies. DSA and
// security-key signatures never verify.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::ssh_key {

using Bytes = std::span<const std::uint8_t>;

// Matched by every parse failure of a key blob or a signature.
extern const errors::Error ErrFormat;  // "ssh: malformed key or signature"
// A blob whose type name is not one of the known types.
extern const errors::Error ErrUnknownType;  // "ssh: unknown key type"
// ParseAuthorizedKey found no parsable key line in its input.
extern const errors::Error ErrNoKey;  // "ssh: no key found"
// Verify: the signature does not match (or its type cannot be checked).
extern const errors::Error ErrVerify;  // "ssh: signature did not verify"

// The longest key blob accepted: far above a 16384-bit RSA certificate.
inline constexpr std::size_t kMaxBlob = 64 * 1024;

class PublicKey {
 public:
  PublicKey() = default;

  // False for a default-constructed key.
  bool valid() const { return impl_ != nullptr; }

  // The type name inside the blob ("ssh-ed25519", "ssh-rsa-cert-v01@openssh.com", ...).
  const std::string& Type() const;
  // The wire encoding, canonical (integers in their shortest form).
  const std::string& Wire() const;
  Bytes WireBytes() const;
  bool IsCertificate() const;
  // For a plain ssh-rsa key: the modulus length in bits.
  std::optional<int> RSABits() const;
  // For a certificate: the key it certifies.
  const PublicKey* Certified() const;

  // The single-line public form: type, one blank, base64 of the wire form.
  std::string AuthorizedForm() const;
  // "SHA256:" and the unpadded standard base64 of SHA-256 of the wire form.
  std::string Fingerprint() const;

  // Checks an SSH signature in wire form (format name and blob) over data.
  // Fails with ErrFormat when the signature does not decode, ErrVerify when
  // it does not match this key.
  errors::Status Verify(Bytes data, Bytes signature) const;

  friend bool operator==(const PublicKey& a, const PublicKey& b) { return a.Wire() == b.Wire(); }

  struct Impl;

 private:
  explicit PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend errors::Result<PublicKey> ParsePublicKey(Bytes wire);
  friend errors::Result<PublicKey> ParseBody(std::string_view type, Bytes wire, bool allow_cert);

  std::shared_ptr<const Impl> impl_;
};

// Parses a key blob; trailing bytes after the key's fields are refused.
errors::Result<PublicKey> ParsePublicKey(Bytes wire);
errors::Result<PublicKey> ParsePublicKey(std::string_view wire);

// One parsed `authorized_keys` line.
struct AuthorizedKey {
  PublicKey key;
  std::string comment;               // the rest of the line after the key, trimmed
  std::vector<std::string> options;  // the option prefix, split at commas outside quotes
  std::string_view rest;             // the input after this key's line
};

// The next key line of `authorized_keys` text: blank lines, '#' lines and
// lines that do not parse are passed over; a line is cut at its first
// carriage return. The type word must match the blob's own type. ErrNoKey
// when no line holds a key.
errors::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view in);

// A signature in wire form.
struct Signature {
  std::string format;  // "ssh-ed25519", "rsa-sha2-256", ...
  std::string blob;
  // Security-key signatures only.
  std::uint8_t flags = 0;
  std::uint32_t counter = 0;
};
errors::Result<Signature> ParseSignature(Bytes wire);
std::string MarshalSignature(const Signature& sig);

// RFC 4251 string: a 4-byte big-endian length and the bytes.
void AppendString(std::string& out, std::string_view s);
void AppendUint32(std::string& out, std::uint32_t v);

inline Bytes AsBytes(std::string_view s) { return Bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

}  // namespace vormel::ssh_key
