#include "core/crypto/crypto.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vormel::crypto {

errors::Status RandomFill(std::span<std::uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::SyscallError("getrandom", errno));
    }
    done += static_cast<size_t>(n);
  }
  return errors::Ok();
}

errors::Result<std::vector<std::uint8_t>> RandomBytes(size_t n) {
  std::vector<std::uint8_t> out(n);
  if (auto st = RandomFill(out); !st) return errors::Fail(st.error());
  return out;
}

namespace {

// libcrypto only fails here when out of memory; going on would hand back a
// wrong digest, so stop.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}

// The digest's implementation, fetched from the provider once: naming it
// through EVP_sha256() makes every digest look the algorithm up again, and
// project keys hash a short id on every listing and admission.
const EVP_MD* Sha256() {
  static EVP_MD* const md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) Die("EVP_MD_fetch");
    return m;
  }();
  return md;
}

}  // namespace

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() {
    ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) Die("EVP_MD_CTX_new");
    Init();
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
  void Init() {
    if (EVP_DigestInit_ex(ctx, Sha256(), nullptr) != 1) Die("EVP_DigestInit_ex");
  }
};

Hasher::Hasher() : impl_(std::make_unique<Impl>()) {}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::Write(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) Die("EVP_DigestUpdate");
}

void Hasher::Write(std::string_view data) {
  Write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Digest Hasher::Sum() const {
  // Finish a copy so the running state stays open for more writes.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, impl_->ctx) != 1) Die("EVP_MD_CTX_copy_ex");
  Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(copy, d.data(), &len) != 1 || len != d.size()) Die("EVP_DigestFinal_ex");
  EVP_MD_CTX_free(copy);
  return d;
}

void Hasher::Reset() { impl_->Init(); }

Digest SHA256(std::span<const std::uint8_t> data) {
  Digest d{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), d.data(), &len, Sha256(), nullptr) != 1) Die("EVP_Digest");
  return d;
}

Digest SHA256(std::string_view data) {
  return SHA256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string Hex(std::span<const std::uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(data.size() * 2);
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 0xF];
  }
  return out;
}

}  // namespace vormel::crypto
