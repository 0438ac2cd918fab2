// Real SSH peers for tests of key handling: keys made by ssh-keygen and a
// running ssh-agent that signs through its own protocol (spoken to through
// core/ssh_agent).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors/errors.h"
#include "core/ssh_agent/ssh_agent.h"

namespace vormel::testsupport {

// Runs a program (PATH searched) with extra environment entries; its
// standard output is returned, standard error goes to the test log. Fails
// when it cannot start or exits non-zero.
errors::Result<std::string> RunProgram(const std::vector<std::string>& argv,
                                       const std::vector<std::string>& extra_env = {});

struct KeyFiles {
  std::string private_path;  // the key file ssh-keygen wrote
  std::string public_line;   // the .pub file's line, without its line feed
};

// ssh-keygen -t type [-b bits] with no passphrase, written to dir/name.
errors::Result<KeyFiles> MakeSshKey(const std::string& dir, const std::string& name, const std::string& type,
                                    int bits = 0, const std::string& comment = "test key");

// Agent sign-request flags.
inline constexpr std::uint32_t kAgentRsaSha256 = ssh_agent::kRsaSha256;
inline constexpr std::uint32_t kAgentRsaSha512 = ssh_agent::kRsaSha512;

// An ssh-agent of its own on a socket in dir, stopped on destruction.
class SshAgent {
 public:
  explicit SshAgent(const std::string& dir);
  ~SshAgent();
  SshAgent(const SshAgent&) = delete;
  SshAgent& operator=(const SshAgent&) = delete;

  // Empty when the agent runs; else why it did not start.
  const std::string& start_error() const { return error_; }
  const std::string& socket() const { return socket_; }

  // ssh-add of a private key file.
  errors::Status Add(const std::string& private_path);
  // The wire blobs of the keys the agent holds, in its order.
  errors::Result<std::vector<std::string>> Keys();
  // The agent's signature (wire form) of data with the key of that blob.
  errors::Result<std::string> Sign(const std::string& key_blob, const std::string& data, std::uint32_t flags = 0);

 private:
  std::string socket_;
  std::string error_;
  pid_t pid_ = -1;
};

}  // namespace vormel::testsupport
