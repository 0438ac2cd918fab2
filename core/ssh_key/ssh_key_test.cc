/*
 * Checks the SSH key parser against real ssh-keygen and ssh-agent output, and against hand-built
 * key and signature blobs. A suite fixture makes one key per kSpecs entry before any test runs,
 * keeps the resulting files in a static map by spec name, and re-parses their public lines on
 * demand. The tests compare parsed types, fingerprints and bit counts with ssh-keygen's listing,
 * and verify agent signatures, including tampered ones. They also cover certificates,
 * authorized_keys line handling and blob validation. Each expected failure must carry a specific
 * error kind.
 */
#include "core/ssh_key/ssh_key.h"

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "core/base64/base64.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/ssh_agent.h"

namespace vormel::ssh_key {
namespace {

using testsupport::TempDir;

// One key to generate: the file name, the ssh-keygen type, the bit size (0 for ed25519) and the
// type word the parsed key must report.
struct KeySpec {
  const char* name;
  const char* type;
  int bits;
  const char* wire_type;
};

const KeySpec kSpecs[] = {
    {"ed25519", "ed25519", 0, "ssh-ed25519"},      {"p256", "ecdsa", 256, "ecdsa-sha2-nistp256"},
    {"p384", "ecdsa", 384, "ecdsa-sha2-nistp384"}, {"p521", "ecdsa", 521, "ecdsa-sha2-nistp521"},
    {"rsa2048", "rsa", 2048, "ssh-rsa"},           {"rsa3072", "rsa", 3072, "ssh-rsa"},
};

// Keys made once by ssh-keygen for the whole suite.
class RealKeys : public ::testing::Test {
 protected:
  // Runs once before the suite; a failed key generation stops setup, so tests that look a spec up
  // in files_ find it missing.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    for (const auto& s : kSpecs) {
      auto k = testsupport::MakeSshKey(dir_->path(), s.name, s.type, s.bits);
      ASSERT_TRUE(k) << s.name << ": " << k.error().Text();
      files_[s.name] = *k;
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    files_.clear();
  }
  // On a parse failure this records a test failure and returns a default PublicKey, so the calling
  // test keeps running with a key that verifies nothing.
  static PublicKey Key(const std::string& name) {
    auto k = ParseAuthorizedKey(files_.at(name).public_line);
    EXPECT_TRUE(k) << k.error().Text();
    return k ? k->key : PublicKey();
  }

  static TempDir* dir_;
  static std::map<std::string, testsupport::KeyFiles> files_;
};
TempDir* RealKeys::dir_ = nullptr;
std::map<std::string, testsupport::KeyFiles> RealKeys::files_;

TEST_F(RealKeys, ParseMatchesSshKeygen) {
  for (const auto& s : kSpecs) {
    SCOPED_TRACE(s.name);
    const auto& f = files_.at(s.name);
    auto got = ParseAuthorizedKey(f.public_line + "\n");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->key.Type(), s.wire_type);
    EXPECT_EQ(got->comment, "test key");
    EXPECT_TRUE(got->rest.empty());
    // The single-line form is ssh-keygen's line without its comment.
    EXPECT_EQ(got->key.AuthorizedForm() + " test key", f.public_line);
    auto listed = testsupport::RunProgram({"ssh-keygen", "-l", "-E", "sha256", "-f", f.private_path + ".pub"});
    ASSERT_TRUE(listed) << listed.error().Text();
    // "<bits> SHA256:... test key (TYPE)"
    auto first = listed->find(' ');
    auto second = listed->find(' ', first + 1);
    EXPECT_EQ(got->key.Fingerprint(), listed->substr(first + 1, second - first - 1));
    if (std::string(s.type) == "rsa") {
      EXPECT_EQ(std::to_string(got->key.RSABits().value_or(0)), listed->substr(0, first));
    } else {
      EXPECT_FALSE(got->key.RSABits());
    }
    // Re-parsing the wire blob must give back the same bytes.
    auto again = ParsePublicKey(got->key.Wire());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Wire(), got->key.Wire());
    EXPECT_FALSE(got->key.IsCertificate());
  }
}

TEST_F(RealKeys, AgentSignaturesVerifyAndTamperingFails) {
  TempDir sock;
  testsupport::SshAgent agent(sock.path());
  ASSERT_EQ(agent.start_error(), "");
  // Every spec's private key is loaded into the agent, so the agent must then list exactly one key
  // per spec.
  for (const auto& s : kSpecs) ASSERT_TRUE(agent.Add(files_.at(s.name).private_path));
  auto held = agent.Keys();
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_EQ(held->size(), std::size(kSpecs));

  const std::string data = "challenge bytes \x00\x01\x02 of any kind";
  const PublicKey other = Key("ed25519");
  struct Flag {
    std::uint32_t flags;
    const char* rsa_format;
  };
  for (const auto& s : kSpecs) {
    const PublicKey key = Key(s.name);
    const bool rsa = std::string(s.type) == "rsa";
    // RSA keys are signed three times, once with no flag and once for each SHA-2 flag; each run
    // must report the matching format name. Other key types sign once with flags 0, which gives
    // 2×3 + 4 = 10 signatures in all.
    for (Flag f : {Flag{0, "ssh-rsa"}, Flag{testsupport::kAgentRsaSha256, "rsa-sha2-256"},
                   Flag{testsupport::kAgentRsaSha512, "rsa-sha2-512"}}) {
      // The agent flags only pick an RSA signature hash, so non-RSA keys skip both flag cases.
      if (!rsa && f.flags != 0) continue;
      SCOPED_TRACE(std::string(s.name) + " flags " + std::to_string(f.flags));
      auto sig = agent.Sign(key.Wire(), data, f.flags);
      ASSERT_TRUE(sig) << sig.error().Text();
      auto parsed = ParseSignature(AsBytes(*sig));
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->format, rsa ? f.rsa_format : s.wire_type);
      EXPECT_EQ(MarshalSignature(*parsed), *sig);
      EXPECT_TRUE(key.Verify(AsBytes(data), AsBytes(*sig)));

      std::string changed = data;
      // Flipping the lowest bit of the last data byte must give a verify error and not a format
      // error, because the signature still decodes.
      changed.back() ^= 1;
      auto st = key.Verify(AsBytes(changed), AsBytes(*sig));
      ASSERT_FALSE(st);
      EXPECT_TRUE(errors::Is(st.error(), ErrVerify)) << st.error().Text();

      // One bit flipped in the last byte of the signature blob.
      std::string bad = *sig;
      bad.back() ^= 0x01;
      EXPECT_FALSE(key.Verify(AsBytes(data), AsBytes(bad)));
      // Cut short, or with a byte more, it no longer decodes.
      auto cut = key.Verify(AsBytes(data), AsBytes(std::string_view(*sig).substr(0, sig->size() - 1)));
      ASSERT_FALSE(cut);
      EXPECT_TRUE(errors::Is(cut.error(), ErrFormat)) << cut.error().Text();
      EXPECT_FALSE(key.Verify(AsBytes(data), AsBytes(*sig + "x")));
      // The ed25519 spec is `other` itself, so its own signature would pass; the check runs only
      // for the other key types.
      if (key.Type() != other.Type()) {
        EXPECT_FALSE(other.Verify(AsBytes(data), AsBytes(*sig)));
      }
    }
  }
  // An Ed25519 signature of one key does not pass for another key.
  auto k2 = testsupport::MakeSshKey(sock.path(), "second", "ed25519");
  ASSERT_TRUE(k2);
  ASSERT_TRUE(agent.Add(k2->private_path));
  auto second = ParseAuthorizedKey(k2->public_line);
  ASSERT_TRUE(second);
  auto sig = agent.Sign(second->key.Wire(), data);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(second->key.Verify(AsBytes(data), AsBytes(*sig)));
  EXPECT_FALSE(other.Verify(AsBytes(data), AsBytes(*sig)));
}

TEST_F(RealKeys, CertificatesParseAndNameTheirKey) {
  TempDir tmp;
  auto ca = testsupport::MakeSshKey(tmp.path(), "ca", "ecdsa", 384);
  ASSERT_TRUE(ca);
  for (const char* name : {"ed25519", "rsa2048", "p256"}) {
    SCOPED_TRACE(name);
    std::string pub = tmp.Join(std::string(name) + ".pub");
    testsupport::WriteText(pub, files_.at(name).public_line + "\n");
    // This has the CA sign the plain key for two principals with one option and a one-day
    // validity; ssh-keygen writes the certificate next to the key as "<name>-cert.pub".
    auto signed_ok = testsupport::RunProgram({"ssh-keygen", "-q", "-s", ca->private_path, "-I", "id-1", "-n",
                                              "alice,bob", "-O", "no-pty", "-V", "+1d", pub});
    ASSERT_TRUE(signed_ok) << signed_ok.error().Text();
    std::string cert_line = testsupport::ReadText(tmp.Join(std::string(name) + "-cert.pub"));
    auto got = ParseAuthorizedKey(cert_line);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->key.IsCertificate());
    EXPECT_TRUE(got->key.Type().ends_with("-cert-v01@openssh.com")) << got->key.Type();
    ASSERT_NE(got->key.Certified(), nullptr);
    // The certificate must carry the very key it was made for, compared with the key parsed from
    // the plain public line.
    EXPECT_EQ(*got->key.Certified(), Key(name));
    // The certificate made for rsa2048 also gives no bit count; RSABits is empty for certificate
    // keys.
    EXPECT_FALSE(got->key.RSABits());
    // The single-line form of a certificate is its first two words: the type and the base64 blob,
    // without the comment.
    EXPECT_EQ(got->key.AuthorizedForm(), cert_line.substr(0, cert_line.find(' ', cert_line.find(' ') + 1)));
  }
}

// Concatenates the fields, each written by AppendString, into one blob for the hand-made cases.
std::string Blob(std::initializer_list<std::string> fields) {
  std::string out;
  for (const auto& f : fields) AppendString(out, f);
  return out;
}

// Builds "type base64 [comment]"; with an empty comment it adds no trailing space.
std::string Line(const std::string& type, const std::string& blob, const std::string& comment = "") {
  return type + " " + base64::StdEncoding.Encode(blob) + (comment.empty() ? "" : " " + comment);
}

TEST_F(RealKeys, AuthorizedKeysLines) {
  const std::string ed = files_.at("ed25519").public_line;
  const std::string ed_form = Key("ed25519").AuthorizedForm();
  const std::string rsa_form = Key("rsa2048").AuthorizedForm();
  // The base64 word of the RSA key, used to pair it with a wrong type word and, with its first
  // character dropped, to damage the encoding.
  const std::string rsa_b64 = rsa_form.substr(rsa_form.find(' ') + 1);
  struct Case {
    const char* name;
    std::string in;
    std::string want_form;  // empty: no key
    std::string comment;
    std::vector<std::string> options;
    std::string rest;
  };
  const Case cases[] = {
      {"plain", ed, ed_form, "test key", {}, ""},
      {"no comment", ed_form, ed_form, "", {}, ""},
      {"comment with blanks kept inside", ed_form + " \t a  b \t", ed_form, "a  b", {}, ""},
      {"crlf", ed_form + " c\r\nnext", ed_form, "c", {}, "next"},
      {"text after a carriage return is cut", ed_form + " c\rhidden", ed_form, "c", {}, ""},
      {"comments and blank lines first", "# x\n\n   \n\t# y\n" + ed_form + "\n", ed_form, "", {}, ""},
      {"options", "no-pty,from=\"10.0.0.1\" " + ed_form + " c", ed_form, "c", {"no-pty", "from=\"10.0.0.1\""}, ""},
      {"quoted option with blanks and commas",
       "command=\"echo a, b\",no-pty " + ed_form,
       ed_form,
       "",
       {"command=\"echo a, b\"", "no-pty"},
       ""},
      {"a bad line is passed over", "garbage line here\n" + rsa_form + "\nrest", rsa_form, "", {}, "rest"},
      {"type word must match the blob", "ssh-ed25519 " + rsa_b64, "", "", {}, ""},
      {"unmatched quote", "command=\"x " + ed_form, "", "", {}, ""},
      {"base64 damaged", "ssh-rsa " + rsa_b64.substr(1), "", "", {}, ""},
      {"only a type", "ssh-ed25519", "", "", {}, ""},
      {"empty", "", "", "", {}, ""},
      {"only comments", "# a\n#b\n", "", "", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseAuthorizedKey(c.in);
    // An empty expected form means the parser must find no key; unreadable lines are passed over,
    // so every such case ends in ErrNoKey rather than a format error.
    if (c.want_form.empty()) {
      ASSERT_FALSE(got) << got->key.AuthorizedForm();
      EXPECT_TRUE(errors::Is(got.error(), ErrNoKey));
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->key.AuthorizedForm(), c.want_form);
    EXPECT_EQ(got->comment, c.comment);
    EXPECT_EQ(got->options, c.options);
    EXPECT_EQ(got->rest, c.rest);
  }
}

const std::string kE65537("\x01\x00\x01", 3);

// Each blob is either refused with ErrFormat, or ErrUnknownType for an unknown type word, or
// accepted with the given type; an accepted blob must come back byte for byte from Wire.
TEST(Blobs, HandMadeKeys) {
  const std::string pk(32, '\x07');
  // A real P-256 public point (the generator).
  const std::string g256 =
      "\x04\x6b\x17\xd1\xf2\xe1\x2c\x42\x47\xf8\xbc\xe6\xe5\x63\xa4\x40\xf2\x77\x03\x7d\x81\x2d\xeb\x33\xa0\xf4\xa1\x39"
      "\x45\xd8\x98\xc2\x96\x4f\xe3\x42\xe2\xfe\x1a\x7f\x9b\x8e\xe7\xeb\x4a\x7c\x0f\x9e\x16\x2b\xce\x33\x57\x6b\x31\x5e"
      "\xce\xcb\xb6\x40\x68\x37\xbf\x51\xf5";
  std::string off_curve = g256;
  off_curve.back() ^= 1;
  auto rsa = [](const std::string& e, const std::string& n) {
    std::string out;
    AppendString(out, "ssh-rsa");
    AppendString(out, e);
    AppendString(out, n);
    return out;
  };
  const std::string n(256, '\x5a');  // a 2047-bit odd-free modulus shape is enough to parse
  struct Case {
    const char* name;
    std::string blob;
    std::string type;  // empty: refused
    bool unknown = false;
  };
  const Case cases[] = {
      {"ed25519", Blob({"ssh-ed25519", pk}), "ssh-ed25519"},
      {"ed25519 short", Blob({"ssh-ed25519", pk.substr(1)}), ""},
      {"ed25519 trailing junk", Blob({"ssh-ed25519", pk}) + "x", ""},
      {"security-key ed25519", Blob({"sk-ssh-ed25519@openssh.com", pk, "ssh:"}), "sk-ssh-ed25519@openssh.com"},
      {"security-key ecdsa", Blob({"sk-ecdsa-sha2-nistp256@openssh.com", "nistp256", g256, "ssh:"}),
       "sk-ecdsa-sha2-nistp256@openssh.com"},
      {"p256 generator", Blob({"ecdsa-sha2-nistp256", "nistp256", g256}), "ecdsa-sha2-nistp256"},
      {"point off the curve", Blob({"ecdsa-sha2-nistp256", "nistp256", off_curve}), ""},
      {"compressed point", Blob({"ecdsa-sha2-nistp256", "nistp256", "\x02" + g256.substr(1, 32)}), ""},
      {"curve name of another type", Blob({"ecdsa-sha2-nistp384", "nistp256", g256}), ""},
      {"rsa", rsa(kE65537, n), "ssh-rsa"},
      {"rsa even exponent", rsa(std::string("\x01\x00\x00", 3), n), ""},
      {"rsa exponent 1", rsa("\x01", n), ""},
      {"rsa negative modulus", rsa(kE65537, "\x80" + n), ""},
      {"rsa empty modulus", rsa(kE65537, ""), ""},
      {"rsa modulus past 16384 bits", rsa(kE65537, std::string(2049, '\x5a')), ""},
      {"dss", Blob({"ssh-dss", "\x01", "\x02", "\x03", "\x04"}), "ssh-dss"},
      {"unknown type", Blob({"ssh-foo", pk}), "", true},
      {"length past the end", std::string("\x00\x00\x00\x20ssh-ed25519", 15), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePublicKey(c.blob);
    if (c.type.empty()) {
      ASSERT_FALSE(got) << got->Type();
      EXPECT_TRUE(errors::Is(got.error(), c.unknown ? ErrUnknownType : ErrFormat)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Type(), c.type);
    EXPECT_EQ(got->Wire(), c.blob);
    // Every accepted blob must also parse from an authorized_keys line and give an equal key.
    auto line = ParseAuthorizedKey(Line(c.type, c.blob, "x"));
    ASSERT_TRUE(line) << line.error().Text();
    EXPECT_EQ(line->key, *got);
  }
}

TEST(Blobs, IntegersAreStoredInTheirShortestForm) {
  // The modulus has two leading zero bytes. After they are dropped, its top byte 0x61 has its
  // highest set bit at bit 6, so it holds 255×8 + 7 = 2047 bits.
  const std::string n = std::string("\x00\x00", 2) + std::string(255, '\x61') + "\x01";
  std::string padded;
  AppendString(padded, "ssh-rsa");
  AppendString(padded, std::string("\x00\x01\x00\x01", 4));
  AppendString(padded, n);
  std::string canonical;
  AppendString(canonical, "ssh-rsa");
  AppendString(canonical, kE65537);
  AppendString(canonical, n.substr(2));
  // The padded exponent and modulus are both stored without their leading zeros, so Wire equals
  // the canonical blob and both give one fingerprint.
  auto got = ParsePublicKey(padded);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Wire(), canonical);
  EXPECT_EQ(got->RSABits(), 2047);
  auto direct = ParsePublicKey(canonical);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->Fingerprint(), got->Fingerprint());
}

TEST(Blobs, SignaturesOfUncheckedTypesNeverVerify) {
  // Security-key types parse, but any signature for them must fail verification with ErrVerify.
  auto sk = ParsePublicKey(Blob({"sk-ssh-ed25519@openssh.com", std::string(32, '\x01'), "ssh:"}));
  ASSERT_TRUE(sk);
  Signature sig{"sk-ssh-ed25519@openssh.com", std::string(64, '\x02'), 1, 7};
  std::string wire = MarshalSignature(sig);
  auto parsed = ParseSignature(AsBytes(wire));
  ASSERT_TRUE(parsed);
  // The counter survives marshalling and parsing even though verification fails.
  EXPECT_EQ(parsed->counter, 7u);
  auto st = sk->Verify(AsBytes("x"), AsBytes(wire));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrVerify));
  // An Ed25519 key refuses a signature that names another algorithm.
  auto ed = ParsePublicKey(Blob({"ssh-ed25519", std::string(32, '\x01')}));
  ASSERT_TRUE(ed);
  EXPECT_FALSE(ed->Verify(AsBytes("x"), AsBytes(Blob({"rsa-sha2-256", std::string(64, '\x02')}))));
  // A default-constructed PublicKey verifies nothing.
  EXPECT_FALSE(PublicKey().Verify(AsBytes("x"), AsBytes(wire)));
}

}  // namespace
}  // namespace vormel::ssh_key
