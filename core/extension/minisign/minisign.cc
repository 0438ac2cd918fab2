/*
 * Parses minisign public key lines and four-line signature files, then checks signatures with
 * libcrypto's Ed25519 and, for prehashed "ED" signatures, libsodium's BLAKE2b-512. ParseSignature
 * splits and decodes the file. VerifyWith then checks, in order, the key id, the trusted-comment
 * signature and the data signature. The data check is a callback, so in-memory data and file
 * descriptors share one checking order. A file is read by pread from offset 0 on every attempt.
 * This lets the callback run twice without touching the descriptor's offset.
 */
#include "core/extension/minisign/minisign.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/base64/base64.h"
#include "core/crypto/crypto.h"
#include "core/gofmt/gofmt.h"

namespace vormel::extension::minisign {

// Sentinels. Malformed wraps ErrMalformedSignature with a suffix, and errors::Is still finds the
// sentinel through that wrap.
const errors::Error ErrMalformedPublicKey = errors::New("minisign: malformed public key");
const errors::Error ErrMalformedSignature = errors::New("minisign: malformed signature file");
const errors::Error ErrOtherKey = errors::New("minisign: signed by another key");
const errors::Error ErrTrustedCommentSignature = errors::New("minisign: trusted comment verification failed");
const errors::Error ErrSignature = errors::New("minisign: signature verification failed");

namespace {

// The first line must match exactly, so a signature made with a custom untrusted comment is
// refused as malformed.
constexpr std::string_view kUntrustedLine = "untrusted comment: signature from minisign secret key";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

using Bytes = std::span<const std::uint8_t>;

// A view over the same bytes; nothing is copied, so the string must outlive the span.
Bytes AsBytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Holds the decoded signature line (2 algorithm bytes, 8 key-id bytes, 64 signature bytes), the
// comment text and the trusted-comment signature.
struct Signature {
  std::string algorithm;  // "Ed" or "ED"
  KeyID key_id{};
  std::array<std::uint8_t, 64> sig{};
  std::string comment;
  // Ed25519 signature over the 64 sig bytes followed by the comment, without its "trusted comment:
  // " prefix.
  std::array<std::uint8_t, 64> global{};
};

// Any libcrypto setup failure returns false, so it reads as a signature mismatch rather than as a
// separate error.
bool Ed25519Verify(const std::array<std::uint8_t, 32>& key, Bytes sig, Bytes message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx) return false;
  // A null digest is plain Ed25519: the message itself is signed.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // EVP_DigestVerify returns 1 only on a match; 0 and negative error codes both become false.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

// libsodium's BLAKE2b, the one the signing tool itself uses: about twice
// libcrypto's speed here, and a package's checksum list can be large.
std::array<std::uint8_t, 64> Blake2b512(Bytes data) {
  // Picks the processor's fastest implementation; safe to call again.
  static const int sodium_ready = sodium_init();
  (void)sodium_ready;
  std::array<std::uint8_t, 64> out{};
  // Unkeyed, 64-byte output; a failure leaves zeros, which no signature
  // verifies.
  (void)crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

// The BLAKE2b-512 of a file's content, or the whole content; both read from
// offset 0 with pread.
errors::Result<std::array<std::uint8_t, 64>> Blake2b512File(int fd) {
  static const int sodium_ready = sodium_init();
  (void)sodium_ready;
  // The streaming state is set to 64-byte output, so the digest equals Blake2b512 over the whole
  // content.
  crypto_generichash_state st;
  (void)crypto_generichash_init(&st, nullptr, 0, 64);
  std::vector<std::uint8_t> buf(1 << 20);
  off_t off = 0;
  while (true) {
    // An explicit offset leaves the descriptor's own file position unchanged, and a second pass
    // can start again at 0.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    // An interrupted read is retried at the same offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::SyscallError("pread", errno));
    if (n == 0) break;
    (void)crypto_generichash_update(&st, buf.data(), static_cast<size_t>(n));
    off += n;
  }
  std::array<std::uint8_t, 64> out{};
  (void)crypto_generichash_final(&st, out.data(), out.size());
  return out;
}

// For legacy "Ed" signatures, which sign the message itself, so the whole content must be held in
// memory.
errors::Result<std::vector<std::uint8_t>> ReadAll(int fd) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(1 << 20);
  off_t off = 0;
  while (true) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Fail(errors::SyscallError("pread", errno));
    if (n == 0) return out;
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    off += n;
  }
}

// Only "ED" is hashed first; any other label is verified over the raw data, and callers pass only
// "Ed" or "ED".
bool VerifyMessage(std::string_view algorithm, const std::array<std::uint8_t, 32>& key, Bytes data,
                   const std::array<std::uint8_t, 64>& sig) {
  if (algorithm == "ED") {
    auto digest = Blake2b512(data);
    return Ed25519Verify(key, sig, digest);
  }
  return Ed25519Verify(key, sig, data);
}

errors::Error Malformed(std::string_view what) { return errors::WrapSuffix(ErrMalformedSignature, what); }

// Splitting on '\n' keeps a trailing empty piece. "a\nb\nc\nd\n" gives five pieces, the last one
// empty and dropped below. "...d\n\n" gives six and is refused. A file with no final newline gives
// four and is accepted.
errors::Result<Signature> ParseSignature(std::string_view file) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = file.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(file.substr(start));
      break;
    }
    lines.push_back(file.substr(start, nl - start));
    start = nl + 1;
  }
  if (lines.size() == 5 && lines[4].empty()) lines.pop_back();
  if (lines.size() != 4 || lines[0] != kUntrustedLine || !lines[2].starts_with(kTrustedPrefix)) {
    return errors::Fail(Malformed("not the four lines minisign writes"));
  }
  auto sig_line = DecodeStrict(lines[1]);
  // 74 = 2 algorithm bytes + 8 key-id bytes + 64 signature bytes.
  if (!sig_line || sig_line->size() != 74) return errors::Fail(Malformed("signature line"));
  auto global = DecodeStrict(lines[3]);
  if (!global || global->size() != 64) return errors::Fail(Malformed("trusted comment signature line"));
  Signature s;
  s.comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  // A '\r' here would change the bytes the trusted-comment signature covers compared with the text
  // shown, so it is refused outright.
  if (s.comment.find('\r') != std::string::npos) return errors::Fail(Malformed("trusted comment line"));
  s.algorithm.assign(reinterpret_cast<const char*>(sig_line->data()), 2);
  if (s.algorithm != "Ed" && s.algorithm != "ED") {
    return errors::Fail(Malformed("unknown signature algorithm " + gofmt::Quote(s.algorithm)));
  }
  // Key id at bytes 2–9, signature at bytes 10–73.
  std::copy_n(sig_line->begin() + 2, 8, s.key_id.begin());
  std::copy_n(sig_line->begin() + 10, 64, s.sig.begin());
  std::copy_n(global->begin(), 64, s.global.begin());
  return s;
}

}  // namespace

// The character check runs first so that whitespace, newlines, URL-safe letters and empty input
// all fail with the same "not base64" text. Padding and stray-bit rules are left to the strict
// decoder.
errors::Result<std::vector<std::uint8_t>> DecodeStrict(std::string_view text) {
  bool letters = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
  if (!letters) return errors::Fail(errors::New("minisign: not base64"));
  return base64::StdEncoding.Strict().Decode(text);
}

std::string KeyIDHex(const KeyID& id) { return crypto::Hex(std::span<const std::uint8_t>(id)); }

// Only ASCII whitespace at the two ends is trimmed; anything inside, such as a preceding comment
// line, fails the base64 character check.
errors::Result<PublicKey> ParsePublicKey(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  auto raw = DecodeStrict(text);
  // 42 = "Ed" + 8 key-id bytes + 32 key bytes. A key labelled "ED" is refused, even though
  // signatures may carry either label.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return errors::Fail(ErrMalformedPublicKey);
  PublicKey k;
  std::copy_n(raw->begin() + 2, 8, k.key_id_.begin());
  std::copy_n(raw->begin() + 10, 32, k.key_.begin());
  return k;
}

// Forwards as bytes, so both overloads give the same result and error text.
errors::Result<Result> PublicKey::Verify(std::string_view data, std::string_view signature_file) const {
  return Verify(AsBytes(data), signature_file);
}

namespace {

// The order of the checks, whatever holds the data: the signer, the trusted
// comment, then the data under the file's algorithm and, on failure, under
// the other one to tell a relabelled signature from a bad one.
template <class CheckData>
errors::Result<Result> VerifyWith(const KeyID& key_id, const std::array<std::uint8_t, 32>& key,
                                  std::string_view signature_file, CheckData check) {
  auto sig = ParseSignature(signature_file);
  if (!sig) return errors::Fail(sig.error());
  // The id is compared before any cryptography, so another key's signature gets ErrOtherKey
  // instead of a verification failure.
  if (sig->key_id != key_id) return errors::Fail(ErrOtherKey);
  std::vector<std::uint8_t> global_message(sig->sig.begin(), sig->sig.end());
  global_message.insert(global_message.end(), sig->comment.begin(), sig->comment.end());
  // Checked before the data, so an edited comment is reported as such even when the data was also
  // changed.
  if (!Ed25519Verify(key, sig->global, global_message)) return errors::Fail(ErrTrustedCommentSignature);
  // An error from the callback, such as a failed pread, is returned as is and never counts as a
  // mismatch.
  auto ok = check(sig->algorithm, sig->sig);
  if (!ok) return errors::Fail(ok.error());
  if (*ok) return Result{sig->comment, sig->key_id};
  // A retry under the other label. An "ED" signature relabelled "Ed" fails over the raw data but
  // passes over the BLAKE2b digest, so it is reported as malformed. A plain mismatch costs a
  // second pass over the data.
  std::string_view other = sig->algorithm == "ED" ? "Ed" : "ED";
  auto other_ok = check(other, sig->sig);
  if (!other_ok) return errors::Fail(other_ok.error());
  if (*other_ok) {
    return errors::Fail(Malformed("algorithm " + gofmt::Quote(sig->algorithm) + " does not match the signature"));
  }
  return errors::Fail(ErrSignature);
}

}  // namespace

// The lambda captures data by reference and may run twice, once per label.
errors::Result<Result> PublicKey::Verify(std::span<const std::uint8_t> data, std::string_view signature_file) const {
  return VerifyWith(key_id_, key_, signature_file,
                    [&](std::string_view algorithm, const std::array<std::uint8_t, 64>& sig) -> errors::Result<bool> {
                      return VerifyMessage(algorithm, key_, data, sig);
                    });
}

// Each attempt rereads from offset 0. "ED" streams through a 1 MiB buffer, while "Ed" loads the
// whole file into memory.
errors::Result<Result> PublicKey::VerifyFile(int fd, std::string_view signature_file) const {
  return VerifyWith(key_id_, key_, signature_file,
                    [&](std::string_view algorithm, const std::array<std::uint8_t, 64>& sig) -> errors::Result<bool> {
                      if (algorithm == "ED") {
                        auto digest = Blake2b512File(fd);
                        if (!digest) return errors::Fail(digest.error());
                        return Ed25519Verify(key_, sig, *digest);
                      }
                      auto data = ReadAll(fd);
                      if (!data) return errors::Fail(data.error());
                      return Ed25519Verify(key_, sig, *data);
                    });
}

}  // namespace vormel::extension::minisign
