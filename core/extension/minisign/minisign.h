// The signature format of the minisign tool, in the strict subset packages
// are published in: a bare base64 public key line, and the four-line
// signature file the tool writes, with its legacy ("Ed") and prehashed
// ("ED") algorithms.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::extension::minisign {

extern const errors::Error ErrMalformedPublicKey;       // "minisign: malformed public key"
extern const errors::Error ErrMalformedSignature;       // "minisign: malformed signature file"
extern const errors::Error ErrOtherKey;                 // "minisign: signed by another key"
extern const errors::Error ErrTrustedCommentSignature;  // "minisign: trusted comment verification failed"
extern const errors::Error ErrSignature;                // "minisign: signature verification failed"

using KeyID = std::array<std::uint8_t, 8>;

// What a good signature tells: its trusted comment and who made it.
struct Result {
  std::string comment;
  KeyID key_id{};
};

class PublicKey {
 public:
  // The key id in the order the key and signature bytes store it (the tool's
  // own ".pub" comment prints it reversed).
  const KeyID& KeyIDBytes() const { return key_id_; }

  // Checks a signature file over data: the file's shape, the signer, the
  // trusted comment's signature, then the data's. A changed trusted comment
  // is reported as such whatever happened to the data.
  errors::Result<Result> Verify(std::span<const std::uint8_t> data, std::string_view signature_file) const;
  errors::Result<Result> Verify(std::string_view data, std::string_view signature_file) const;
  // The same check over a file's whole content, read from its start with
  // pread (the descriptor's offset is left alone). A prehashed signature is
  // checked in a stream, so a large file never sits in memory whole.
  errors::Result<Result> VerifyFile(int fd, std::string_view signature_file) const;

 private:
  friend errors::Result<PublicKey> ParsePublicKey(std::string_view text);
  KeyID key_id_{};
  std::array<std::uint8_t, 32> key_{};
};

// A key given as its one base64 line; white space around it is ignored, a
// comment line is not.
errors::Result<PublicKey> ParsePublicKey(std::string_view text);

// Strict standard base64: only the 64 letters and "=", padding required,
// no stray bits; "minisign: not base64" for an empty text or another byte.
errors::Result<std::vector<std::uint8_t>> DecodeStrict(std::string_view text);

// Lower-case hex of a key id, in stored order.
std::string KeyIDHex(const KeyID& id);

}  // namespace vormel::extension::minisign
