/*
 * Tests the parser and verifier against keys and signatures made by the installed minisign
 * command, run through the shell in a scratch folder. The fixture is skipped when the tool is
 * missing. SetUp makes keys "a" and "b" and writes the data file before any test signs. The tests
 * cover success under both algorithms, from memory and from a descriptor, the stored byte order of
 * key ids and a table of refusals with exact error texts. Tests without the fixture cover public
 * key text and strict base64 and need no tool.
 */
#include "core/extension/minisign/minisign.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/base64/base64.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::extension::minisign {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// std::system returns 0 only when the shell finds the command.
bool HaveMinisign() { return std::system("command -v minisign >/dev/null 2>&1") == 0; }

bool Shell(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  // -1 means the shell could not be started. A child killed by a signal fails WIFEXITED, so only a
  // normal exit with status 0 counts as success.
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Key pairs and signatures made by the minisign tool itself, in a scratch
// folder; no signing key is kept anywhere else.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveMinisign()) GTEST_SKIP() << "minisign is not installed";
    ASSERT_TRUE(MakeKey("a"));
    ASSERT_TRUE(MakeKey("b"));
    WriteText(dir_.Join("data"), "SHA256SUMS of a package\n");
  }
  bool MakeKey(const std::string& name) {
    // -W makes the secret key without a password, so later signing runs without a prompt.
    return Shell("minisign -G -W -p " + dir_.Join(name + ".pub") + " -s " + dir_.Join(name + ".sec"));
  }
  // Signs data with key; legacy signs the data itself ("Ed").
  std::string Sign(const std::string& key, const std::string& comment, bool legacy = false,
                   const std::string& extra = "") {
    // Every call writes the same "sig" path, so each result is read here before the next Sign
    // replaces it.
    std::string out = dir_.Join("sig");
    // extra goes in before -s, for example "-c 'mine'" to set a custom untrusted comment.
    bool ok = Shell("minisign -S " + std::string(legacy ? "-l " : "") + extra + " -s " + dir_.Join(key + ".sec") +
                    " -m " + dir_.Join("data") + " -x " + out + " -t '" + comment + "'");
    EXPECT_TRUE(ok);
    return ReadText(out);
  }
  PublicKey Key(const std::string& name) {
    std::string text = ReadText(dir_.Join(name + ".pub"));
    // The tool's file has its comment line first; the key is the second line.
    auto key = ParsePublicKey(text.substr(text.find('\n') + 1));
    EXPECT_TRUE(key) << key.error().Text();
    return *key;
  }
  std::string Data() { return ReadText(dir_.Join("data")); }

  TempDir dir_;
};

TEST_F(Minisign, BothAlgorithmsVerifyAndTellCommentAndSigner) {
  PublicKey a = Key("a");
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    auto r = a.Verify(Data(), Sign("a", "vormel ext-foo 1.2.3", legacy));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->comment, "vormel ext-foo 1.2.3");
    EXPECT_EQ(r->key_id, a.KeyIDBytes());
  }
  // The same from a file, streamed.
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "file Ed" : "file ED");
    std::string sig = Sign("a", "c", legacy);
    int fd = ::open(dir_.Join("data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto r = a.VerifyFile(fd, sig);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    WriteText(dir_.Join("other"), "other");
    int other = ::open(dir_.Join("other").c_str(), O_RDONLY | O_CLOEXEC);
    // The other content fails under both labels, so the result is the plain signature error, not
    // the relabelling one.
    EXPECT_EQ(a.VerifyFile(other, sig).error().Text(), "minisign: signature verification failed");
    ::close(fd);
    ::close(other);
  }
  // The stored order is the tool's printed id reversed.
  std::string pub = ReadText(dir_.Join("a.pub"));
  std::string printed = pub.substr(0, pub.find('\n'));
  // The printed id is the last word of the .pub comment line.
  printed = printed.substr(printed.rfind(' ') + 1);
  KeyID id = a.KeyIDBytes();
  std::reverse(id.begin(), id.end());
  std::string hex = KeyIDHex(id);
  // The printed form drops leading zeros and is upper case. For example, stored bytes reversed to
  // "0a1b…" compare as "A1B…".
  hex.erase(0, hex.find_first_not_of('0'));
  std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
  EXPECT_EQ(hex, printed);
}

TEST_F(Minisign, Refusals) {
  PublicKey a = Key("a");
  std::string good = Sign("a", "vormel x 1.0.0");
  // Returns line n, counting from 0, without its '\n'.
  auto line = [&](const std::string& file, int n) {
    size_t start = 0;
    for (int i = 0; i < n; i++) start = file.find('\n', start) + 1;
    return file.substr(start, file.find('\n', start) - start);
  };
  auto replace_line = [&](const std::string& file, int n, const std::string& with) {
    std::string out;
    // Always rebuilds exactly four lines, each ending in '\n', so only the replaced line differs
    // from a well-formed file.
    for (int i = 0; i < 4; i++) out += (i == n ? with : line(file, i)) + "\n";
    return out;
  };
  // The prehashed signature relabelled as legacy.
  std::string relabelled = [&] {
    auto raw = base64::StdEncoding.Decode(line(good, 1));
    (*raw)[1] = 'd';
    return replace_line(good, 1, base64::StdEncoding.Encode(*raw));
  }();
  std::string crlf;
  for (int i = 0; i < 4; i++) crlf += line(good, i) + "\r\n";
  struct Case {
    const char* name;
    std::string data;
    std::string sig;
    std::string want;
  };
  // "comment and data edited" shows that the comment check runs before the data check. "two final
  // line feeds" yields six pieces. "short global line" decodes to 3 bytes instead of 64.
  const Case cases[] = {
      {"comment edited", Data(), replace_line(good, 2, "trusted comment: vormel x 9.9.9"),
       "minisign: trusted comment verification failed"},
      {"comment and data edited", Data() + "x", replace_line(good, 2, "trusted comment: vormel x 9.9.9"),
       "minisign: trusted comment verification failed"},
      {"data edited", Data() + "x", good, "minisign: signature verification failed"},
      {"algorithm relabelled", Data(), relabelled,
       "minisign: malformed signature file: algorithm \"Ed\" does not match the signature"},
      {"crlf", Data(), crlf, "minisign: malformed signature file: not the four lines minisign writes"},
      {"custom untrusted comment", Data(), Sign("a", "vormel x 1.0.0", false, "-c 'mine'"),
       "minisign: malformed signature file: not the four lines minisign writes"},
      {"two final line feeds", Data(), good + "\n",
       "minisign: malformed signature file: not the four lines minisign writes"},
      {"space in signature line", Data(), replace_line(good, 1, line(good, 1).insert(10, " ")),
       "minisign: malformed signature file: signature line"},
      {"short global line", Data(), replace_line(good, 3, "AAAA"),
       "minisign: malformed signature file: trusted comment signature line"},
      {"CR in trusted comment", Data(), replace_line(good, 2, "trusted comment: a\rb"),
       "minisign: malformed signature file: trusted comment line"},
      {"unknown algorithm", Data(),
       [&] {
         auto raw = base64::StdEncoding.Decode(line(good, 1));
         (*raw)[0] = 'X';
         return replace_line(good, 1, base64::StdEncoding.Encode(*raw));
       }(),
       "minisign: malformed signature file: unknown signature algorithm \"XD\""},
      {"another key", Data(), Sign("b", "vormel x 1.0.0"), "minisign: signed by another key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case must fail, and each must fail with its exact message, including any suffix.
    auto r = a.Verify(c.data, c.sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // The sentinels stay reachable through the wraps.
  EXPECT_TRUE(errors::Is(a.Verify(Data(), crlf).error(), ErrMalformedSignature));
  EXPECT_TRUE(errors::Is(a.Verify(Data(), Sign("b", "c")).error(), ErrOtherKey));
}

TEST(PublicKeyText, OnlyTheBareLine) {
  std::string key = "RWRrztsxT/PnBcI5N7hvXyXENgSCy42299TT2MJrgRnZ4vUNn7lYZCvI";
  auto raw = base64::StdEncoding.Decode(key);
  (*raw)[1] = 'D';
  std::string prehash_key = base64::StdEncoding.Encode(*raw);
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"bare", key, true},
      {"spaces and newline around", "  " + key + " \n", true},
      {"comment line first", "untrusted comment: minisign public key 5E7F34F31DBCE6B\n" + key, false},
      {"algorithm ED", prehash_key, false},
      {"url-safe letters", "RWRrztsxT_PnBcI5N7hvXyXENgSCy42299TT2MJrgRnZ4vUNn7lYZCvI", false},
      {"too short", key.substr(0, 52), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = ParsePublicKey(c.text);
    EXPECT_EQ(bool(k), c.ok);
    if (!k) {
      // Every refusal, including a base64 failure, is reported as ErrMalformedPublicKey.
      EXPECT_TRUE(errors::Is(k.error(), ErrMalformedPublicKey));
    }
  }
  auto k = ParsePublicKey(key);
  ASSERT_TRUE(k);
  // Hex follows stored order, not the reversed order the tool prints.
  EXPECT_EQ(KeyIDHex(k->KeyIDBytes()), "6bcedb314ff3e705");
}

TEST(DecodeStrict, RefusesWhatALaxDecoderTakes) {
  EXPECT_EQ(DecodeStrict("").error().Text(), "minisign: not base64");
  EXPECT_EQ(DecodeStrict("QUJD\nRA==").error().Text(), "minisign: not base64");
  // Unpadded input passes the character check but is refused by the strict decoder.
  EXPECT_FALSE(DecodeStrict("QUJDRA"));    // padding required
  EXPECT_FALSE(DecodeStrict("QUJDRB=="));  // stray bits after the last byte
  auto ok = DecodeStrict("QUJDRA==");
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "ABCD");
}

}  // namespace
}  // namespace vormel::extension::minisign
