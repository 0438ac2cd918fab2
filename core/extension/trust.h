// The keys extension packages may be signed with, and the release key.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"
#include "core/extension/minisign/minisign.h"

namespace vormel::extension {

extern const errors::Error ErrNoTrustedKey;  // "extension: signed by no trusted key"

// An ordered set of keys: the key whose id matches a signature's signer
// decides alone, and of two keys with one id the first does.
class Trust {
 public:
  Trust() = default;
  explicit Trust(std::vector<minisign::PublicKey> keys) : keys_(std::move(keys)) {}

  errors::Result<minisign::Result> Verify(std::span<const std::uint8_t> data, std::string_view signature_file) const;
  errors::Result<minisign::Result> Verify(std::string_view data, std::string_view signature_file) const;
  errors::Result<minisign::Result> VerifyFile(int fd, std::string_view signature_file) const;

  // True exactly for the release key's id, whatever keys this set holds.
  static bool IsRelease(const minisign::KeyID& id);

  const std::vector<minisign::PublicKey>& keys() const { return keys_; }

 private:
  std::vector<minisign::PublicKey> keys_;
};

// The set holding the release key alone; empty when the build names none.
Trust ReleaseTrust();

// Parses the build's release key once and stops the program with
// "extension: the compiled-in release key does not parse: ..." when it does
// not; programs call it at start, before any package can be trusted.
void CheckReleaseKey();

// The release key's text: the build setting. Tests replace it for one scope
// with osys::Override; nothing else changes it.
extern std::string release_public_key;

namespace internal {
extern const char kReleasePublicKey[];
}  // namespace internal

}  // namespace vormel::extension
