/*
 * Tests the tenant proof and the trust file loader against a real ssh-agent and real files. The
 * Proof fixture makes keys a and c as ed25519 and b as RSA. It adds a and b to the agent and
 * leaves c out, so a trust list can name a key the client never offers. AgentOracle stands in for
 * the client: it wraps the agent, records every challenge it is asked to sign, and can alter a
 * challenge or swap in a stored signature. The TrustFile tests write authorized_keys files with
 * chosen modes, owners and kinds, then check which ones LoadAuthorizedKeys accepts and the error
 * text it gives.
 */
#include "daemon/internal/tenant_auth/tenant_auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/key_proof/key_proof.h"
#include "core/osys/osys.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/accounts.h"
#include "daemon/internal/testsupport/ssh_agent.h"

namespace vormel::tenant_auth {
namespace {

using testsupport::TempDir;

// A client whose keys live in a real ssh-agent.
class AgentOracle : public SignOracle {
 public:
  // Holds only a reference, so the agent must outlive the oracle; the fixture's agent_ outlives
  // every oracle made in a test.
  explicit AgentOracle(testsupport::SshAgent& agent) : agent_(agent) {}
  // Returns offer_ when a test has set it, so a test can offer keys the agent lacks or an empty
  // key. Otherwise it parses every blob the agent lists, in the agent's order, and fails on the
  // first that does not parse.
  errors::Result<std::vector<ssh_key::PublicKey>> PublicKeys(const context::Context&) override {
    if (!offer_.empty()) return offer_;
    auto blobs = agent_.Keys();
    if (!blobs) return errors::Fail(blobs.error());
    std::vector<ssh_key::PublicKey> keys;
    for (const auto& b : *blobs) {
      auto k = ssh_key::ParsePublicKey(b);
      if (!k) return errors::Fail(k.error());
      keys.push_back(*k);
    }
    return keys;
  }
  errors::Result<std::string> Sign(const context::Context&, const ssh_key::PublicKey& key,
                                   std::string_view data) override {
    // Every request is recorded before signing, so a test can count sign requests even when the
    // signature is later refused.
    challenges.emplace_back(data);
    // tamper edits the stored copy, so the agent signs the altered bytes while Authenticate
    // verifies against the challenge it built; the two then differ by one bit.
    if (tamper) tamper(const_cast<std::string&>(challenges.back()));
    auto sig = agent_.Sign(key.Wire(), challenges.back(), testsupport::kAgentRsaSha256);
    // Any agent failure is reported as ErrNoSuchKey, which OracleFailures expects for a key that
    // is offered but not held by the agent.
    if (!sig) return errors::Fail(ErrNoSuchKey);
    // replay replaces a good signature only after the agent has signed, so the challenge is still
    // recorded and counted.
    if (!replay.empty()) return replay;
    return sig;
  }

  // Public knobs the tests set directly: offer_ overrides the agent's key list, challenges grows
  // by one per Sign call, and tamper and replay change what Sign hands back.
  std::vector<ssh_key::PublicKey> offer_;
  std::vector<std::string> challenges;
  std::function<void(std::string&)> tamper;
  std::string replay;

 private:
  testsupport::SshAgent& agent_;
};

class Proof : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(agent_.start_error(), "");
    for (const char* name : {"a", "b", "c"}) {
      // name[0] == 'b' picks RSA for b and ed25519 for a and c. keys_ keeps them in the order a,
      // b, c, so keys_[0] and keys_[1] also match the order the agent offers.
      auto k = testsupport::MakeSshKey(dir_.path(), name, name[0] == 'b' ? "rsa" : "ed25519");
      ASSERT_TRUE(k) << k.error().Text();
      auto parsed = ssh_key::ParseAuthorizedKey(k->public_line);
      ASSERT_TRUE(parsed);
      keys_.push_back(parsed->key);
      if (name[0] != 'c') {  // "c" stays outside the agent
        ASSERT_TRUE(agent_.Add(k->private_path));
      }
    }
  }
  // dir_ is declared before agent_, so it is built first and its path exists when agent_ is built
  // from it.
  TempDir dir_;
  testsupport::SshAgent agent_{dir_.path()};
  std::vector<ssh_key::PublicKey> keys_;
  context::Context ctx_ = context::Background();
};

TEST_F(Proof, AgentSignedChallengeProvesTheFirstTrustedKey) {
  AgentOracle oracle(agent_);
  // Trust holds b and c: a is offered first but untrusted, and c is trusted but never offered, so
  // b is the only possible answer.
  TrustList trust({keys_[1], keys_[2]});
  EXPECT_EQ(trust.Len(), 2u);
  auto got = Authenticate(ctx_, "alice", "inst-1", trust, oracle);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, keys_[1]);  // the agent offers a first, untrusted, then b
  // Exactly one sign request: a is skipped without signing, and the first trusted offered key ends
  // the search.
  ASSERT_EQ(oracle.challenges.size(), 1u);
  auto c = key_proof::ParseChallenge(oracle.challenges[0]);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->user, "alice");
  EXPECT_EQ(c->instance_id, "inst-1");
  // Each challenge field has a 4-byte length prefix: a fixed 37-byte first field, the 5 bytes of
  // alice, a 32-byte nonce and the 6 bytes of inst-1, 96 bytes in all.
  EXPECT_EQ(oracle.challenges[0].size(), 4u + 37 + 4 + 5 + 4 + 32 + 4 + 6);

  // A second proof gets a fresh nonce.
  ASSERT_TRUE(Authenticate(ctx_, "alice", "inst-1", trust, oracle));
  ASSERT_EQ(oracle.challenges.size(), 2u);
  EXPECT_NE(oracle.challenges[0], oracle.challenges[1]);

  // ProvePossession takes no trust list and proves the first key offered, here a.
  auto knock = ProvePossession(ctx_, "alice", "inst-1", oracle);
  ASSERT_TRUE(knock);
  EXPECT_EQ(*knock, keys_[0]);
}

// Each case runs with a fresh oracle for user alice and instance inst. sign_requests checks how
// far Authenticate got before it refused.
TEST_F(Proof, RefusalsTable) {
  struct Case {
    const char* name;
    std::vector<ssh_key::PublicKey> trusted;
    std::function<void(AgentOracle&)> setup;
    errors::Error want;
    std::size_t sign_requests;
  };
  // The tamper cases flip one bit. c.back() is the last byte of the instance field and c[4 + 37 +
  // 4] is the first byte of the user field, so the agent signs for another instance or user. The
  // replay case signs a challenge bound to a fixed nonce of 32 'n' bytes, not the fresh one. The
  // last case shows there is no fallback to a second trusted key.
  const Case cases[] = {
      {"empty trust list: no sign request", {}, nullptr, ErrKeyNotTrusted, 0},
      {"no offered key is trusted", {keys_[2]}, nullptr, ErrKeyNotTrusted, 0},
      {"signed for another instance",
       {keys_[0]},
       [](AgentOracle& o) { o.tamper = [](std::string& c) { c.back() ^= 1; }; },
       ErrBadSignature,
       1},
      {"signed for another user",
       {keys_[0]},
       [](AgentOracle& o) { o.tamper = [](std::string& c) { c[4 + 37 + 4] ^= 1; }; },
       ErrBadSignature,
       1},
      {"a signature made for an earlier challenge",
       {keys_[0]},
       [&](AgentOracle& o) {
         auto old = agent_.Sign(keys_[0].Wire(), key_proof::BindChallenge("alice", std::string(32, 'n'), "inst"));
         o.replay = old.value_or("");
       },
       ErrBadSignature,
       1},
      {"first trusted key fails, the second is not tried",
       {keys_[0], keys_[1]},
       [](AgentOracle& o) { o.tamper = [](std::string& c) { c.back() ^= 1; }; },
       ErrBadSignature,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentOracle oracle(agent_);
    if (c.setup) c.setup(oracle);
    // An empty TrustList refuses before any key is signed, as the first case's zero count shows.
    auto got = Authenticate(ctx_, "alice", "inst", TrustList(c.trusted), oracle);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), c.want)) << got.error().Text();
    EXPECT_EQ(oracle.challenges.size(), c.sign_requests);
  }
}

TEST_F(Proof, OracleFailures) {
  AgentOracle oracle(agent_);
  oracle.offer_ = {keys_[2]};  // offered but not in the agent
  auto got = ProvePossession(ctx_, "alice", "i", oracle);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrNoSuchKey));
  // The sign failure gets the "tenant_auth: oracle sign: " prefix, while errors::Is still finds
  // ErrNoSuchKey underneath.
  EXPECT_TRUE(got.error().Text().starts_with("tenant_auth: oracle sign: ")) << got.error().Text();

  // A default-constructed PublicKey is an absent entry: ProvePossession stops on it with
  // ErrNoPublicKey even though keys_[0] follows.
  oracle.offer_ = {ssh_key::PublicKey(), keys_[0]};
  got = ProvePossession(ctx_, "alice", "i", oracle);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrNoPublicKey));
  // Authenticate passes over the absent entry.
  EXPECT_TRUE(Authenticate(ctx_, "alice", "i", TrustList({keys_[0]}), oracle));

  // An agent started on an empty folder holds no keys. The client offers nothing, and Authenticate
  // fails with ErrNoPublicKey rather than ErrKeyNotTrusted.
  TempDir empty_dir;
  testsupport::SshAgent empty(empty_dir.path());
  AgentOracle none(empty);
  got = Authenticate(ctx_, "alice", "i", TrustList({keys_[0]}), none);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrNoPublicKey));

  // Replaces RandomFill until broken leaves scope, so the nonce cannot be minted; the error text
  // is the mint nonce prefix followed by the injected message.
  osys::Override<decltype(RandomFill)> broken(
      RandomFill, [](std::span<std::uint8_t>) -> errors::Status { return errors::Fail(errors::New("no entropy")); });
  oracle.offer_ = {keys_[0]};
  got = ProvePossession(ctx_, "alice", "i", oracle);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "tenant_auth: mint nonce: no entropy");
}

const char* kEd = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBPK1fb3lW3Tj8VVzoUKc5v1Y2T0aF2R0oCw0VJ8Yl6x";

// The accepted owners are root and the test's own uid, so files the test writes pass the owner
// check.
TEST(TrustFile, ReadsKeysInFileOrder) {
  TempDir tmp;
  std::string dir = tmp.Join("alice");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::vector<uid_t> owners = {0, ::geteuid()};
  struct Case {
    const char* name;
    std::string text;
    std::size_t keys;
  };
  // CRLF endings are stripped, a line that does not parse is skipped, an options prefix such as
  // no-pty is accepted, and a last line without a newline still counts.
  const Case cases[] = {
      {"comments and blank lines only", "# a\n\n  \n#b", 0},
      {"crlf endings", std::string(kEd) + " one\r\n" + kEd + " two\r\n", 2},
      {"bad lines and options", std::string("junk\nno-pty ") + kEd + "\n" + kEd, 2},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::WriteText(dir + "/authorized_keys", c.text);
    auto got = LoadAuthorizedKeys(dir + "/authorized_keys", owners);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->size(), c.keys);
  }
  std::vector<std::string> comments;
  // The comment is the text after the key, with the trailing CR and trailing spaces dropped; inner
  // spaces stay, so two  words keeps both spaces.
  ASSERT_TRUE(ForEachAuthorizedKey(std::string(kEd) + " one\r\n#x\n" + kEd + "  two  words ",
                                   [&](const ssh_key::PublicKey&, std::string_view comment) {
                                     comments.emplace_back(comment);
                                     return errors::Ok();
                                   }));
  EXPECT_EQ(comments, (std::vector<std::string>{"one", "two  words"}));
  // A callback error ends the walk and comes back unchanged, with no prefix added.
  auto stop = ForEachAuthorizedKey(std::string(kEd) + "\n" + kEd, [](const ssh_key::PublicKey&, std::string_view) {
    return errors::Status(errors::Fail(errors::New("enough")));
  });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().Text(), "enough");
}

TEST(TrustFile, ModesAndFolders) {
  TempDir tmp;
  std::string dir = tmp.Join("alice");
  std::string file = dir + "/authorized_keys";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  testsupport::WriteText(file, std::string(kEd) + "\n");
  const std::vector<uid_t> owners = {0, ::geteuid()};
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // Mode 0644 loads: only group or world write is refused, as the 0664 case below shows.
  EXPECT_TRUE(LoadAuthorizedKeys(file, owners));
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  auto got = LoadAuthorizedKeys(file, owners);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrTrustFile));
  // The error wraps ErrTrustFile twice, once with the file path and once with the reason and the
  // mode in octal.
  EXPECT_EQ(got.error().Text(), "tenant_auth: " + file +
                                    ": tenant_auth: trust file is not private to its tenant: mode 0664 is "
                                    "group/world-writable");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // A tenant folder writable by its group fails too, reported under the tenant dir prefix.
  ASSERT_EQ(::chmod(dir.c_str(), 0770), 0);
  got = LoadAuthorizedKeys(file, owners);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("tenant_auth: tenant dir " + dir + ": ")) << got.error().Text();
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  // A tenant folder that is a link is refused even when its target is fine.
  std::string link = tmp.Join("linked");
  // The link points at the good folder, yet the load fails on the link itself and names the link
  // path, not the target.
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  got = LoadAuthorizedKeys(link + "/authorized_keys", owners);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "tenant_auth: trust file is not private to its tenant: " + link + " is not a directory");

  // Once the file is removed, the load yields ErrNotExist under the open authorized_keys prefix.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  got = LoadAuthorizedKeys(file, owners);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), errors::ErrNotExist)) << got.error().Text();
  EXPECT_TRUE(got.error().Text().starts_with("tenant_auth: open authorized_keys: ")) << got.error().Text();
}

// What an account can plant as its own trust file, read by root.
TEST(TrustFile, HostileAccountPlants) {
  // Needs root, to read as root and to make a test account and run as it; otherwise the test is
  // skipped.
  if (::geteuid() != 0 || !testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root and useradd";
  auto acct = testsupport::EnsureTestAccount("vmtest-trust");
  ASSERT_TRUE(acct) << acct.error().Text();
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_TRUE(lease) << lease.error().Text();
  TempDir tmp;
  // 0711 lets the account pass through the scratch folder to its own folder without being able to
  // list it.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
  std::string dir = testsupport::MakeAccountFolder(tmp.path(), *acct, "alice");
  ASSERT_FALSE(dir.empty());
  std::string file = dir + "/authorized_keys";
  std::string secret = tmp.Join("root-keys");
  testsupport::WriteText(secret, std::string(kEd) + " root\n");
  const std::vector<uid_t> owners = {0, acct->uid};
  struct Case {
    const char* name;
    std::function<int()> plant;  // as the account
    bool as_root = false;
    bool ok = false;
  };
  // Each plant puts something at the trust file's name. Only the account's own 0600 file loads. A
  // symlink, a FIFO, a 2 GB sparse file, a hard link to root's key file and a folder are each
  // refused at open. The hard link is planted by root, via as_root.
  const Case cases[] = {
      {"the account's own file",
       [&] { return testsupport::WriteText(file, std::string(kEd) + "\n"), ::chmod(file.c_str(), 0600); }, false, true},
      {"a link to a root file", [&] { return ::symlink(secret.c_str(), file.c_str()); }},
      {"a FIFO", [&] { return ::mkfifo(file.c_str(), 0600); }},
      {"a 2 GB sparse file", [&] { return testsupport::MakeSparseFile(file, off_t(2) << 30); }},
      {"a hard link to a root file", [&] { return ::link(secret.c_str(), file.c_str()); }, true},
      {"a folder", [&] { return ::mkdir(file.c_str(), 0700); }},
  };
  // Before each case the previous entry is removed, whether it is a file or an empty folder;
  // failures are ignored.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(file.c_str());
    (void)::rmdir(file.c_str());
    // plant returns 0 on success. RunAsAccount runs it under the account's identity unless as_root
    // is set.
    ASSERT_EQ(c.as_root ? c.plant() : testsupport::RunAsAccount(*acct, c.plant), 0);
    auto got = LoadAuthorizedKeys(file, owners);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->size(), 1u);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with("tenant_auth: open authorized_keys: ")) << got.error().Text();
  }
  // A file of another account is refused by owner.
  (void)::rmdir(file.c_str());
  // The last case left a folder, which is removed above. A plain file is written here and given to
  // uid+1, which is neither root nor the account.
  testsupport::WriteText(file, std::string(kEd) + "\n");
  ASSERT_EQ(::chown(file.c_str(), acct->uid + 1, acct->gid), 0);
  auto got = LoadAuthorizedKeys(file, owners);
  ASSERT_FALSE(got);
  // The refusal lists the accepted owners in brackets, root first, then the account's uid.
  EXPECT_EQ(got.error().Text(),
            "tenant_auth: " + file + ": tenant_auth: trust file is not private to its tenant: owner uid " +
                std::to_string(acct->uid + 1) + " is not root or the tenant [0 " + std::to_string(acct->uid) + "]");
}

}  // namespace
}  // namespace vormel::tenant_auth
