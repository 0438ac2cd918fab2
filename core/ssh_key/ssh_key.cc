/*
 * Parses SSH public keys and signatures from their wire form, rebuilds each key's canonical
 * encoding while reading it, and checks signatures through libcrypto. A Reader walks the bytes,
 * and ReadPlainKey fills a shared Impl for each key type. ParseBody wraps that Impl for
 * certificates, parsing the CA key and the signature only to validate them. PublicKey holds the
 * Impl through a shared pointer, so copies share the parsed key and its libcrypto handle.
 * ParseAuthorizedKey scans text line by line, splits off an option prefix, and hands the base64
 * blob to ParsePublicKey, which caps its size first.
 */
#include "core/ssh_key/ssh_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "core/base64/base64.h"
#include "core/crypto/crypto.h"

namespace vormel::ssh_key {

const errors::Error ErrFormat = errors::New("ssh: malformed key or signature");
const errors::Error ErrUnknownType = errors::New("ssh: unknown key type");
const errors::Error ErrNoKey = errors::New("ssh: no key found");
const errors::Error ErrVerify = errors::New("ssh: signature did not verify");

namespace {

// OpenSSH's own ceiling for one integer (16384 bits plus a sign byte).
constexpr std::size_t kMaxMpint = 16384 / 8 + 1;

constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";

// Chosen by ReadPlainKey or ParseBody; Verify switches on it, and only kEd25519, kEcdsa and kRsa
// keys can carry a libcrypto key.
enum class Kind { kEd25519, kEcdsa, kRsa, kDsa, kSkEd25519, kSkEcdsa, kCert };

// Ties an ECDSA key type to its curve; field fixes the uncompressed point at 1 + 2 * field bytes
// (65 for nistp256), and md is the hash Verify uses.
struct Curve {
  std::string_view type;   // key type name
  std::string_view ident;  // curve name inside the blob
  const char* group;       // libcrypto group name
  std::size_t field;       // bytes of one coordinate
  const EVP_MD* (*md)();
};

const Curve kCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", "prime256v1", 32, EVP_sha256},
    {"ecdsa-sha2-nistp384", "nistp384", "secp384r1", 48, EVP_sha384},
    {"ecdsa-sha2-nistp521", "nistp521", "secp521r1", 66, EVP_sha512},
};

// Linear search by exact type name; nullptr for any non-ECDSA type, which lets ReadPlainKey fall
// through to RSA and DSA.
const Curve* CurveOfType(std::string_view type) {
  for (const auto& c : kCurves)
    if (c.type == type) return &c;
  return nullptr;
}

// Lets Pkey release an EVP_PKEY while a key is being built; ReadPlainKey moves it into the shared
// Impl when it keeps it.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Every parse failure goes through here, so errors::Is matches it against ErrFormat while the
// message names the fault.
errors::Error Malformed(std::string_view what) { return errors::Wrap(std::string(what), ErrFormat); }

// Reads the SSH wire types (RFC 4251 section 5) from a byte string.
struct Reader {
  // The unread bytes; each successful read drops its bytes from the front.
  std::string_view in;

  // Hands out the next n bytes as a view into the input, not a copy, so results live only as long
  // as the caller's buffer.
  bool Take(std::size_t n, std::string_view& out) {
    if (in.size() < n) return false;
    out = in.substr(0, n);
    in.remove_prefix(n);
    return true;
  }
  bool Byte(std::uint8_t& v) {
    std::string_view b;
    if (!Take(1, b)) return false;
    v = std::uint8_t(b[0]);
    return true;
  }
  // Big-endian: bytes 00 00 01 00 give 256.
  bool Uint32(std::uint32_t& v) {
    std::string_view b;
    if (!Take(4, b)) return false;
    v = 0;
    for (char c : b) v = (v << 8) | std::uint8_t(c);
    return true;
  }
  bool Uint64(std::uint64_t& v) {
    std::string_view b;
    if (!Take(8, b)) return false;
    v = 0;
    for (char c : b) v = (v << 8) | std::uint8_t(c);
    return true;
  }
  // A 4-byte length, then that many bytes; a length past the end fails rather than reading short.
  bool String(std::string_view& out) {
    std::uint32_t n = 0;
    if (!Uint32(n)) return false;
    return Take(n, out);
  }
  // A non-negative mpint, returned as its magnitude without leading zeros.
  bool Mpint(std::string& magnitude) {
    std::string_view raw;
    // The raw encoding may be one byte over the magnitude limit, leaving room for a leading zero.
    if (!String(raw) || raw.size() > kMaxMpint) return false;
    // A set top bit means a negative number, which no key or signature field may hold.
    if (!raw.empty() && (std::uint8_t(raw[0]) & 0x80) != 0) return false;
    std::size_t skip = 0;
    while (skip < raw.size() && raw[skip] == 0) ++skip;
    magnitude.assign(raw.substr(skip));
    // Leading zeros are dropped first, so 00 80 becomes the single byte 80; what is left must be
    // at most 2048 bytes.
    return magnitude.size() < kMaxMpint;
  }
  // Parsers call this last so that trailing bytes count as an error.
  bool Done() const { return in.empty(); }
};

// Writes a non-negative mpint from its magnitude. A magnitude whose top bit is set gets a zero
// byte in front so it does not read as negative: 80 becomes length 2, bytes 00 80. An empty
// magnitude writes length 0, the encoding of zero.
void AppendMpint(std::string& out, std::string_view magnitude) {
  if (!magnitude.empty() && (std::uint8_t(magnitude[0]) & 0x80) != 0) {
    AppendUint32(out, std::uint32_t(magnitude.size() + 1));
    out.push_back('\0');
    out.append(magnitude);
    return;
  }
  AppendString(out, magnitude);
}

// Counts the bits of a magnitude without leading zeros: 01 00 01 (65537) gives 16 + 1 = 17.
int BitLen(std::string_view magnitude) {
  if (magnitude.empty()) return 0;
  int bits = int(magnitude.size() - 1) * 8;
  for (unsigned v = std::uint8_t(magnitude[0]); v != 0; v >>= 1) ++bits;
  return bits;
}

// Builds a public EC key from the uncompressed point, then runs libcrypto's public-key check; the
// result is nullptr when either step fails.
Pkey EcKey(const Curve& curve, std::string_view point) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve.group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx == nullptr) return nullptr;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) raw = nullptr;
  EVP_PKEY_CTX_free(ctx);
  Pkey key(raw);
  if (!key) return nullptr;
  // The point must lie on the curve and in the right subgroup.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
  bool ok = check != nullptr && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!ok) return nullptr;
  return key;
}

// Builds an RSA public key from the modulus and exponent magnitudes; any failing libcrypto step
// yields a null Pkey. The temporaries are freed whether or not the key was built.
Pkey RsaKey(std::string_view n, std::string_view e) {
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), int(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), int(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* raw = nullptr;
  if (bn != nullptr && be != nullptr && bld != nullptr && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1) {
    params = OSSL_PARAM_BLD_to_param(bld);
  }
  if (params != nullptr) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (ctx != nullptr &&
        (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &raw, EVP_PKEY_PUBLIC_KEY, params) != 1)) {
      raw = nullptr;
    }
    EVP_PKEY_CTX_free(ctx);
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return Pkey(raw);
}

// One-shot verify of sig over data. md is nullptr for Ed25519, which libcrypto verifies without a
// separate digest, and rsa selects PKCS #1 v1.5 padding. Any failure, including a null key, gives
// false.
bool DigestVerify(EVP_PKEY* key, const EVP_MD* md, std::string_view sig, Bytes data, bool rsa) {
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key) == 1;
  if (ok && rsa) ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  ok = ok && EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(), data.data(),
                              data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The ECDSA signature blob (mpint r, mpint s) as the DER form libcrypto checks.
bool EcdsaDer(std::string_view blob, std::string& der) {
  Reader r{blob};
  std::string rs, ss;
  // Both integers must fill the blob exactly.
  if (!r.Mpint(rs) || !r.Mpint(ss) || !r.Done()) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* br = BN_bin2bn(reinterpret_cast<const unsigned char*>(rs.data()), int(rs.size()), nullptr);
  BIGNUM* bs = BN_bin2bn(reinterpret_cast<const unsigned char*>(ss.data()), int(ss.size()), nullptr);
  // ECDSA_SIG_set0 takes ownership of br and bs only when it succeeds, so they are freed here by
  // hand.
  if (sig == nullptr || br == nullptr || bs == nullptr || ECDSA_SIG_set0(sig, br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    ECDSA_SIG_free(sig);
    return false;
  }
  // The first call only measures the DER length; the second writes into der and must produce the
  // same count.
  int n = i2d_ECDSA_SIG(sig, nullptr);
  bool ok = n > 0;
  if (ok) {
    der.resize(std::size_t(n));
    unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
    ok = i2d_ECDSA_SIG(sig, &p) == n;
  }
  ECDSA_SIG_free(sig);
  return ok;
}

// Formats beginning with sk- are read and written with a flags byte and a counter after the blob.
bool IsSkFormat(std::string_view format) { return format.starts_with("sk-"); }

}  // namespace

// The parsed state behind PublicKey, built once and then shared read-only by copies.
struct PublicKey::Impl {
  Kind kind = Kind::kEd25519;
  std::string type;
  // The canonical encoding, rebuilt field by field rather than copied from the input, so a key
  // sent with padded integers still compares, prints and fingerprints in its shortest form.
  std::string wire;
  // Set for ecdsa and sk-ecdsa keys; Verify takes its hash from here.
  const Curve* curve = nullptr;
  // Modulus length of an ssh-rsa key, which Verify uses to pad short signatures.
  int rsa_bits = 0;
  // Shared so copies of a key share one libcrypto handle. It is null for DSA, the security-key
  // types, certificates, and an RSA key libcrypto would not build.
  std::shared_ptr<EVP_PKEY> pkey;
  // The certified key of a certificate; Verify and Certified both go through it.
  PublicKey certified;
};

// Big-endian, most significant byte first.
void AppendUint32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xff));
}

void AppendString(std::string& out, std::string_view s) {
  AppendUint32(out, std::uint32_t(s.size()));
  out.append(s);
}

namespace {

// Reads the fields of a plain key of `type` (everything after the type
// name) and fills impl with the canonical wire form.
errors::Status ReadPlainKey(std::string_view type, Reader& r, PublicKey::Impl& impl) {
  // The wire form starts over with the type name; each branch appends its fields after reading
  // them.
  impl.type = std::string(type);
  impl.wire.clear();
  AppendString(impl.wire, type);
  // Both Ed25519 types carry a 32-byte point. The security-key type also carries an application
  // string and gets no libcrypto key, so its signatures never verify.
  if (type == "ssh-ed25519" || type == "sk-ssh-ed25519@openssh.com") {
    std::string_view pub;
    if (!r.String(pub) || pub.size() != 32) return errors::Fail(Malformed("ssh: bad ed25519 key"));
    AppendString(impl.wire, pub);
    if (type == "ssh-ed25519") {
      impl.kind = Kind::kEd25519;
      EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                  reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
      if (raw == nullptr) return errors::Fail(Malformed("ssh: bad ed25519 key"));
      impl.pkey.reset(raw, EVP_PKEY_free);
      return errors::Ok();
    }
    std::string_view app;
    if (!r.String(app)) return errors::Fail(Malformed("ssh: bad security key"));
    AppendString(impl.wire, app);
    impl.kind = Kind::kSkEd25519;
    return errors::Ok();
  }
  const bool sk_ecdsa = type == "sk-ecdsa-sha2-nistp256@openssh.com";
  // sk-ecdsa uses only nistp256, so it takes kCurves[0]; a null CurveOfType result falls through
  // to RSA.
  if (const Curve* curve = sk_ecdsa ? &kCurves[0] : CurveOfType(type)) {
    std::string_view ident, point;
    if (!r.String(ident) || !r.String(point)) return errors::Fail(Malformed("ssh: bad ecdsa key"));
    // The identifier must repeat the type's curve, so ecdsa-sha2-nistp384 with nistp256 inside is
    // refused.
    if (ident != curve->ident) return errors::Fail(Malformed("ssh: ecdsa curve does not match the key type"));
    // Only the uncompressed form, as OpenSSH writes it.
    if (point.size() != 1 + 2 * curve->field || point[0] != 0x04) {
      return errors::Fail(Malformed("ssh: bad ecdsa point"));
    }
    // Built for sk-ecdsa too so that its point gets checked, though only plain ECDSA keeps the
    // key.
    Pkey key = EcKey(*curve, point);
    if (!key) return errors::Fail(Malformed("ssh: ecdsa point is not on the curve"));
    AppendString(impl.wire, ident);
    AppendString(impl.wire, point);
    impl.curve = curve;
    if (sk_ecdsa) {
      std::string_view app;
      if (!r.String(app)) return errors::Fail(Malformed("ssh: bad security key"));
      AppendString(impl.wire, app);
      impl.kind = Kind::kSkEcdsa;
      return errors::Ok();
    }
    impl.kind = Kind::kEcdsa;
    impl.pkey.reset(key.release(), EVP_PKEY_free);
    return errors::Ok();
  }
  if (type == "ssh-rsa") {
    std::string e, n;
    // SSH writes e before n.
    if (!r.Mpint(e) || !r.Mpint(n)) return errors::Fail(Malformed("ssh: bad rsa key"));
    // Go's and OpenSSH's limits: a small odd public exponent.
    if (BitLen(e) > 24 || BitLen(e) < 2 || (std::uint8_t(e.back()) & 1) == 0) {
      return errors::Fail(Malformed("ssh: incorrect rsa exponent"));
    }
    // A zero modulus reads as an empty magnitude and is refused here.
    if (n.empty()) return errors::Fail(Malformed("ssh: bad rsa modulus"));
    AppendMpint(impl.wire, e);
    AppendMpint(impl.wire, n);
    impl.kind = Kind::kRsa;
    // Taken from the shortest form, so a 2048-bit modulus sent as 257 bytes with a leading zero
    // still gives 2048.
    impl.rsa_bits = BitLen(n);
    // A key libcrypto rejects still parses; only its signatures fail later.
    Pkey key = RsaKey(n, e);
    if (key) impl.pkey.reset(key.release(), EVP_PKEY_free);
    return errors::Ok();
  }
  // DSA keys are p, q, g and y; they are read and re-encoded but never get a libcrypto key.
  if (type == "ssh-dss") {
    std::string v;
    for (int i = 0; i < 4; ++i) {
      if (!r.Mpint(v)) return errors::Fail(Malformed("ssh: bad dsa key"));
      AppendMpint(impl.wire, v);
    }
    impl.kind = Kind::kDsa;
    return errors::Ok();
  }
  // Any other type is wrapped with ErrUnknownType, not ErrFormat.
  return errors::Fail(errors::Wrap(std::string(type), ErrUnknownType));
}

// Checks only the framing of a certificate list: a run of strings, read in pairs when pairs is set
// (name and data for critical options and extensions). The contents are not interpreted.
bool ReadNameList(std::string_view packed, bool pairs) {
  Reader r{packed};
  while (!r.Done()) {
    std::string_view a;
    if (!r.String(a)) return false;
    if (pairs && !r.String(a)) return false;
  }
  return true;
}

}  // namespace

// Parses the fields after the type name. For a certificate it reads the nonce and the certified
// key, then the fixed certificate fields, and parses the CA key and signature only to reject
// malformed ones; the signature is not checked against the CA. allow_cert is false for the CA key,
// so a certificate cannot be the signer.
errors::Result<PublicKey> ParseBody(std::string_view type, Bytes wire, bool allow_cert) {
  Reader r{std::string_view(reinterpret_cast<const char*>(wire.data()), wire.size())};
  auto impl = std::make_shared<PublicKey::Impl>();
  if (type.ends_with(kCertSuffix)) {
    if (!allow_cert) return errors::Fail(Malformed("ssh: a certificate cannot sign a certificate"));
    std::string base_type(type.substr(0, type.size() - kCertSuffix.size()));
    if (base_type == "sk-ssh-ed25519" || base_type == "sk-ecdsa-sha2-nistp256") base_type += "@openssh.com";
    std::string_view nonce;
    if (!r.String(nonce)) return errors::Fail(Malformed("ssh: bad certificate"));
    auto base = std::make_shared<PublicKey::Impl>();
    if (auto st = ReadPlainKey(base_type, r, *base); !st) return errors::Fail(st.error());
    // tail keeps the raw bytes from the serial onward, which are copied as received into the
    // canonical form below.
    std::string_view tail = r.in;
    std::uint64_t serial = 0, after = 0, before = 0;
    std::uint32_t cert_type = 0;
    std::string_view key_id, principals, critical, extensions, reserved, sig_key, signature;
    if (!r.Uint64(serial) || !r.Uint32(cert_type) || !r.String(key_id) || !r.String(principals) || !r.Uint64(after) ||
        !r.Uint64(before) || !r.String(critical) || !r.String(extensions) || !r.String(reserved) ||
        !r.String(sig_key) || !r.String(signature) || !r.Done() || !ReadNameList(principals, false) ||
        !ReadNameList(critical, true) || !ReadNameList(extensions, true)) {
      return errors::Fail(Malformed("ssh: bad certificate"));
    }
    Reader kr{sig_key};
    std::string_view sig_type;
    if (!kr.String(sig_type)) return errors::Fail(Malformed("ssh: bad certificate signature key"));
    if (auto ca = ParseBody(sig_type, AsBytes(kr.in), false); !ca) return errors::Fail(ca.error());
    if (auto sig = ParseSignature(AsBytes(signature)); !sig) return errors::Fail(sig.error());
    impl->kind = Kind::kCert;
    impl->type = std::string(type);
    AppendString(impl->wire, type);
    AppendString(impl->wire, nonce);
    // The certified key's fields in their canonical form, then the rest.
    Reader skip{base->wire};
    std::string_view ignored;
    (void)skip.String(ignored);  // the base type name, written just above as the cert type
    // Only the certified key's fields are rebuilt; everything from the serial on is the input as
    // read.
    impl->wire.append(skip.in);
    impl->wire.append(tail);
    impl->certified = PublicKey(base);
    return PublicKey(impl);
  }
  if (auto st = ReadPlainKey(type, r, *impl); !st) return errors::Fail(st.error());
  // A plain key must use up the whole blob.
  if (!r.Done()) return errors::Fail(Malformed("ssh: trailing junk in public key"));
  return PublicKey(impl);
}

errors::Result<PublicKey> ParsePublicKey(Bytes wire) {
  // The size cap comes before any reading, so an oversized blob is refused at once.
  if (wire.size() > kMaxBlob) return errors::Fail(Malformed("ssh: public key too long"));
  Reader r{std::string_view(reinterpret_cast<const char*>(wire.data()), wire.size())};
  std::string_view type;
  if (!r.String(type)) return errors::Fail(Malformed("ssh: short read"));
  // Top-level blobs may be certificates.
  return ParseBody(type, AsBytes(r.in), true);
}

errors::Result<PublicKey> ParsePublicKey(std::string_view wire) { return ParsePublicKey(AsBytes(wire)); }

// A static empty string lets a default key return a reference that stays valid.
const std::string& PublicKey::Type() const {
  static const std::string empty;
  return impl_ ? impl_->type : empty;
}

const std::string& PublicKey::Wire() const {
  static const std::string empty;
  return impl_ ? impl_->wire : empty;
}

Bytes PublicKey::WireBytes() const { return AsBytes(Wire()); }

bool PublicKey::IsCertificate() const { return impl_ && impl_->kind == Kind::kCert; }

std::optional<int> PublicKey::RSABits() const {
  if (!impl_ || impl_->kind != Kind::kRsa) return std::nullopt;
  return impl_->rsa_bits;
}

// Points into the shared Impl and stays valid while any copy of this key lives.
const PublicKey* PublicKey::Certified() const { return IsCertificate() ? &impl_->certified : nullptr; }

std::string PublicKey::AuthorizedForm() const {
  if (!impl_) return {};
  // The type comes from the blob, so a certificate prints with its cert type name.
  return impl_->type + " " + base64::StdEncoding.Encode(impl_->wire);
}

std::string PublicKey::Fingerprint() const {
  // SHA-256 gives 32 bytes, which unpadded base64 writes as 43 characters, so each fingerprint is
  // 50 characters including its prefix.
  crypto::Digest d = crypto::SHA256(Wire());
  return "SHA256:" + base64::RawStdEncoding.Encode(std::span<const std::uint8_t>(d));
}

errors::Result<Signature> ParseSignature(Bytes wire) {
  Reader r{std::string_view(reinterpret_cast<const char*>(wire.data()), wire.size())};
  std::string_view format, blob;
  if (!r.String(format) || !r.String(blob)) return errors::Fail(Malformed("ssh: bad signature"));
  Signature sig{std::string(format), std::string(blob)};
  // Only sk- formats have the flags byte and counter; any other format must end right after the
  // blob.
  if (IsSkFormat(format) && (!r.Byte(sig.flags) || !r.Uint32(sig.counter))) {
    return errors::Fail(Malformed("ssh: bad security key signature"));
  }
  if (!r.Done()) return errors::Fail(Malformed("ssh: trailing junk in signature"));
  return sig;
}

// The inverse of ParseSignature: parsing and then marshalling returns the input bytes.
std::string MarshalSignature(const Signature& sig) {
  std::string out;
  AppendString(out, sig.format);
  AppendString(out, sig.blob);
  if (IsSkFormat(sig.format)) {
    out.push_back(char(sig.flags));
    AppendUint32(out, sig.counter);
  }
  return out;
}

errors::Status PublicKey::Verify(Bytes data, Bytes signature) const {
  if (!impl_) return errors::Fail(ErrVerify);
  // A certificate's signatures are checked as those of its certified key, not of the CA.
  if (impl_->kind == Kind::kCert) return impl_->certified.Verify(data, signature);
  auto sig = ParseSignature(signature);
  if (!sig) return errors::Fail(sig.error());
  auto refuse = [&](std::string_view why) { return errors::Fail(errors::Wrap(std::string(why), ErrVerify)); };
  switch (impl_->kind) {
    case Kind::kEd25519:
      // The Ed25519 format name equals the key type, and the blob must be exactly 64 bytes.
      if (sig->format != impl_->type) return refuse("ssh: signature type does not match the key");
      if (sig->blob.size() != 64 || !DigestVerify(impl_->pkey.get(), nullptr, sig->blob, data, false)) {
        return errors::Fail(ErrVerify);
      }
      return errors::Ok();
    case Kind::kEcdsa: {
      if (sig->format != impl_->type) return refuse("ssh: signature type does not match the key");
      std::string der;
      if (!EcdsaDer(sig->blob, der)) return errors::Fail(Malformed("ssh: bad ecdsa signature"));
      // The digest follows the curve: SHA-256 for nistp256, SHA-384 for nistp384, SHA-512 for
      // nistp521.
      if (!DigestVerify(impl_->pkey.get(), impl_->curve->md(), der, data, false)) return errors::Fail(ErrVerify);
      return errors::Ok();
    }
    case Kind::kRsa: {
      // The format picks the hash, so an RSA key verifies under any of the three formats, with
      // ssh-rsa meaning SHA-1.
      const EVP_MD* md = nullptr;
      if (sig->format == "rsa-sha2-256") {
        md = EVP_sha256();
      } else if (sig->format == "rsa-sha2-512") {
        md = EVP_sha512();
      } else if (sig->format == "ssh-rsa") {
        md = EVP_sha1();
      } else {
        return refuse("ssh: signature type does not match the key");
      }
      // Some signers drop leading zero bytes; OpenSSH pads them back.
      std::size_t size = (std::size_t(impl_->rsa_bits) + 7) / 8;
      std::string blob = sig->blob;
      if (blob.size() > size) return errors::Fail(ErrVerify);
      blob.insert(0, size - blob.size(), '\0');
      if (!DigestVerify(impl_->pkey.get(), md, blob, data, true)) return errors::Fail(ErrVerify);
      return errors::Ok();
    }
    // DSA and the security-key kinds end here.
    default: return refuse("ssh: signatures of " + impl_->type + " keys are not checked");
  }
}

namespace {

constexpr std::string_view kSpace = " \t\n\v\f\r";

// Strips the kSpace characters from both ends; an all-blank string becomes empty.
std::string_view Trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// "type base64 comment": the key, when the type word matches the blob.
errors::Result<AuthorizedKey> KeyAndComment(std::string_view line) {
  // The type word ends at the first blank or tab; a line with neither holds no key.
  std::size_t i = line.find_first_of(" \t");
  if (i == std::string_view::npos) return errors::Fail(ErrNoKey);
  std::string_view type = line.substr(0, i);
  std::string_view in = Trim(line.substr(i));
  std::size_t j = in.find_first_of(" \t");
  if (j == std::string_view::npos) j = in.size();
  std::string_view text = in.substr(0, j);
  // Text longer than the base64 of the largest allowed blob is refused before decoding.
  if (text.size() > base64::StdEncoding.EncodedLen(kMaxBlob)) return errors::Fail(Malformed("ssh: key text too long"));
  auto blob = base64::StdEncoding.Decode(text);
  if (!blob) return errors::Fail(blob.error());
  auto key = ParsePublicKey(Bytes(*blob));
  if (!key) return errors::Fail(key.error());
  // The word must match the blob's own type, so a relabelled key is refused.
  if (key->Type() != type) return errors::Fail(Malformed("ssh: key type word does not match the key"));
  // The comment is whatever follows the base64, trimmed; options and rest are left for the caller
  // to fill.
  return AuthorizedKey{*key, std::string(Trim(in.substr(j))), {}, {}};
}

}  // namespace

// Scans line by line and returns the first key found, with rest pointing at the text after its
// line, so calling again on rest gets the next key.
errors::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view in) {
  while (!in.empty()) {
    std::string_view rest;
    std::size_t nl = in.find('\n');
    std::string_view line = in;
    if (nl != std::string_view::npos) {
      rest = in.substr(nl + 1);
      line = in.substr(0, nl);
    } else {
      // On the last line, rest is an empty view at the end of the input.
      rest = in.substr(in.size());
    }
    if (std::size_t cr = line.find('\r'); cr != std::string_view::npos) line = line.substr(0, cr);
    line = Trim(line);
    if (line.empty() || line[0] == '#') {
      in = rest;
      continue;
    }
    // A key at the start of the line wins; only otherwise is a leading word taken as options.
    if (auto got = KeyAndComment(line)) {
      got->rest = rest;
      return got;
    }
    // No key at the start: maybe an option prefix, split at commas and
    // ended by a blank, both only outside double quotes.
    std::vector<std::string> options;
    bool in_quote = false;
    std::size_t start = 0, i = 0;
    for (; i < line.size(); ++i) {
      char b = line[i];
      // For command="a b",no-pty ssh-ed25519 ... the options are command="a b" and no-pty, because
      // the blank inside the quotes does not end the prefix.
      bool is_end = !in_quote && (b == ' ' || b == '\t');
      if ((b == ',' && !in_quote) || is_end) {
        if (i > start) options.emplace_back(line.substr(start, i - start));
        start = i + 1;
      }
      if (is_end) break;
      // A quote preceded by a backslash does not toggle the quoted state.
      if (b == '"' && (i == 0 || line[i - 1] != '\\')) in_quote = !in_quote;
    }
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // A line that is all prefix has no key and is passed over.
    if (i < line.size()) {
      if (auto got = KeyAndComment(line.substr(i))) {
        got->options = std::move(options);
        got->rest = rest;
        return got;
      }
    }
    in = rest;
  }
  // Reached when the input runs out without a key line, including on empty input.
  return errors::Fail(ErrNoKey);
}

}  // namespace vormel::ssh_key
