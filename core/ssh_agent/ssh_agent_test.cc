/*
 * Exercises Client against a live agent from the test support code. Keys of each listed type are
 * made, added, and read back by List in the order they were added, and each signature is checked
 * with the ssh_key parser and verifier. A key the agent lacks is refused with ErrAgentRefused, and
 * a missing socket or an unset SSH_AUTH_SOCK fails.
 */
#include "core/ssh_agent/ssh_agent.h"

#include <gtest/gtest.h>

#include "core/ssh_key/ssh_key.h"
#include "core/testsupport/env.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/ssh_agent.h"

namespace vormel::ssh_agent {
namespace {

TEST(SshAgent, ListsAndSignsWithEveryKeyType) {
  testsupport::TempDir dir;
  testsupport::SshAgent agent(dir.path());
  ASSERT_EQ(agent.start_error(), "");
  struct Case {
    std::string name, type;
    int bits;
  } cases[] = {{"ed", "ed25519", 0}, {"ec", "ecdsa", 256}, {"rsa", "rsa", 2048}};
  std::vector<ssh_key::PublicKey> keys;
  for (const auto& c : cases) {
    auto files = testsupport::MakeSshKey(dir.path(), c.name, c.type, c.bits, "comment-" + c.name);
    ASSERT_OK(files);
    ASSERT_OK(agent.Add(files->private_path));
    auto parsed = ssh_key::ParseAuthorizedKey(files->public_line);
    ASSERT_OK(parsed);
    keys.push_back(parsed->key);
  }
  Client client(agent.socket());
  auto ids = client.List();
  ASSERT_OK(ids);
  // The loop below relies on List returning identities in the order they were added to the agent.
  ASSERT_EQ(ids->size(), 3u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ((*ids)[i].blob, keys[i].Wire());
    EXPECT_EQ((*ids)[i].comment, "comment-" + cases[i].name);
    std::string data = "challenge bytes " + cases[i].name;
    // FlagsFor picks the SHA-512 flag for the RSA key, which the format check below confirms.
    auto sig = client.Sign(keys[i].Wire(), data, FlagsFor(keys[i].Type()));
    ASSERT_OK(sig);
    EXPECT_OK(keys[i].Verify(ssh_key::AsBytes(data), ssh_key::AsBytes(*sig)));
    auto parsed = ssh_key::ParseSignature(ssh_key::AsBytes(*sig));
    ASSERT_OK(parsed);
    if (cases[i].type == "rsa") {
      EXPECT_EQ(parsed->format, "rsa-sha2-512");
    }
    // The signature is over these bytes and no others.
    EXPECT_FALSE(keys[i].Verify(ssh_key::AsBytes(data + "x"), ssh_key::AsBytes(*sig)));
  }
}

TEST(SshAgent, RefusesAKeyItDoesNotHold) {
  testsupport::TempDir dir;
  testsupport::SshAgent agent(dir.path());
  ASSERT_EQ(agent.start_error(), "");
  auto files = testsupport::MakeSshKey(dir.path(), "stranger", "ed25519");
  ASSERT_OK(files);
  auto key = ssh_key::ParseAuthorizedKey(files->public_line);
  ASSERT_OK(key);
  Client client(agent.socket());
  auto ids = client.List();
  ASSERT_OK(ids);
  // The agent starts empty: the stranger key was only written to disk, never added.
  EXPECT_TRUE(ids->empty());
  auto sig = client.Sign(key->key.Wire(), "data");
  ASSERT_FALSE(sig);
  EXPECT_TRUE(errors::Is(sig.error(), ErrAgentRefused));
}

TEST(SshAgent, NoAgentIsAnError) {
  testsupport::TempDir dir;
  // A socket path with no listener fails List before any agent is involved.
  EXPECT_FALSE(Client(dir.Join("nobody.sock")).List());
  // Unsetting the variable for this scope alone makes FromEnvironment report ErrNoAgent.
  testsupport::ScopedEnv env("SSH_AUTH_SOCK", nullptr);
  auto c = Client::FromEnvironment();
  ASSERT_FALSE(c);
  EXPECT_TRUE(errors::Is(c.error(), ErrNoAgent));
}

}  // namespace
}  // namespace vormel::ssh_agent
