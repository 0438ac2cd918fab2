// Cryptographic random bytes and SHA-256. The hashing runs on libcrypto; its
// headers stay inside crypto.cc.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::crypto {

using Digest = std::array<std::uint8_t, 32>;

// Fills out from the kernel's random source (getrandom), retrying on
// interruption and short reads until every byte is filled.
errors::Status RandomFill(std::span<std::uint8_t> out);
errors::Result<std::vector<std::uint8_t>> RandomBytes(size_t n);

Digest SHA256(std::span<const std::uint8_t> data);
Digest SHA256(std::string_view data);

// Lower-case hexadecimal text of bytes.
std::string Hex(std::span<const std::uint8_t> data);
inline std::string Hex(const Digest& d) { return Hex(std::span<const std::uint8_t>(d)); }

// Streaming SHA-256: Write any number of times, then Sum. Sum does not end
// the stream; more writes continue from where it stood (as Go's hash.Hash).
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void Write(std::span<const std::uint8_t> data);
  void Write(std::string_view data);
  Digest Sum() const;
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vormel::crypto
