/*
 * Tests Trust with key pairs made by the minisign command-line tool in a temporary directory, and
 * skips when that tool is not installed. The cases cover which key of a set decides a
 * verification, a release key that follows the build setting, and a release key that does not
 * parse, which ends the program with exit code 2.
 */
#include "core/extension/trust.h"

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::extension {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// Output is discarded. The result is true only when the command exited normally with status 0, and
// a -1 from system, meaning no command ran, counts as failure.
bool Shell(const std::string& cmd) {
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Keys of the tool's own making; the trust sets are built from them here.
class TrustSet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Shell("command -v minisign")) GTEST_SKIP() << "minisign is not installed";
    for (const char* k : {"a", "b"}) {
      // Makes two key pairs, a and b, each as a .pub and a .sec file.
      ASSERT_TRUE(Shell("minisign -G -W -p " + dir_.Join(std::string(k) + ".pub") + " -s " +
                        dir_.Join(std::string(k) + ".sec")));
    }
    WriteText(dir_.Join("data"), "payload");
  }
  std::string KeyText(const std::string& k) {
    std::string t = ReadText(dir_.Join(k + ".pub"));
    // Drops the first line of the .pub file and keeps the rest, which is what ParsePublicKey is
    // given.
    return t.substr(t.find('\n') + 1);
  }
  minisign::PublicKey Key(const std::string& k) { return *minisign::ParsePublicKey(KeyText(k)); }
  std::string Sign(const std::string& k) {
    EXPECT_TRUE(Shell("minisign -S -s " + dir_.Join(k + ".sec") + " -m " + dir_.Join("data") + " -x " +
                      dir_.Join("sig") + " -t 'vormel t 1.0.0'"));
    return ReadText(dir_.Join("sig"));
  }
  TempDir dir_;
};

TEST_F(TrustSet, TheMatchingKeyDecides) {
  std::string by_b = Sign("b");
  struct Case {
    const char* name;
    Trust trust;
    std::string data;
    std::string want;  // "" verifies
  };
  // Every case checks b's signature. A set without b refuses, a set where a comes first still
  // verifies through b, and when b comes first, changed data gets b's own refusal.
  const Case cases[] = {
      {"empty set", Trust(), "payload", "extension: signed by no trusted key"},
      {"another key only", Trust({Key("a")}), "payload", "minisign: signed by another key"},
      {"signer second in order", Trust({Key("a"), Key("b")}), "payload", ""},
      {"matching key refuses changed data", Trust({Key("b"), Key("a")}), "payload!",
       "minisign: signature verification failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.trust.Verify(c.data, by_b);
    EXPECT_EQ(r ? std::string() : r.error().Text(), c.want);
    if (r) {
      EXPECT_EQ(r->key_id, Key("b").KeyIDBytes());
    }
  }
}

TEST_F(TrustSet, ReleaseKeyIsTheBuildSetting) {
  {
    osys::Override none(release_public_key, "");
    EXPECT_TRUE(ReleaseTrust().keys().empty());
    EXPECT_FALSE(Trust::IsRelease(Key("a").KeyIDBytes()));
  }
  osys::Override release(release_public_key, KeyText("a"));
  ASSERT_EQ(ReleaseTrust().keys().size(), 1u);
  // Sign("a") runs before Verify, so the signature checked is a fresh one by the release key.
  EXPECT_TRUE(ReleaseTrust().Verify("payload", Sign("a")));
  // Whatever set is asked, only the release key's id is a release.
  EXPECT_TRUE(Trust::IsRelease(Key("a").KeyIDBytes()));
  EXPECT_FALSE(Trust::IsRelease(Key("b").KeyIDBytes()));
}

TEST(ReleaseKey, OneThatDoesNotParseStopsTheProgram) {
  osys::Override bad(release_public_key, "not a key");
  // Death test: the process must exit with code 2, and stderr must match the parse failure
  // message.
  EXPECT_EXIT(CheckReleaseKey(), ::testing::ExitedWithCode(2),
              "extension: the compiled-in release key does not parse: minisign: malformed public key");
}

}  // namespace
}  // namespace vormel::extension
