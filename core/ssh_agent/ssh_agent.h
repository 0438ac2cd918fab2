// The client side of the ssh-agent protocol (draft-miller-ssh-agent): list
// the keys an agent holds and have it sign with one. Each call is one short
// conversation on a fresh connection, so a client can hold a Client for as
// long as it likes without tying up the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/errors/errors.h"

namespace vormel::ssh_agent {

// Sign-request flags that pick the RSA signature hash.
inline constexpr std::uint32_t kRsaSha256 = 2;
inline constexpr std::uint32_t kRsaSha512 = 4;

// The agent answered with a failure message or something unreadable.
extern const errors::Error ErrAgentRefused;  // "ssh_agent: agent refused the request"
// SSH_AUTH_SOCK is not set.
extern const errors::Error ErrNoAgent;  // "ssh_agent: SSH_AUTH_SOCK is not set"

struct Identity {
  std::string blob;  // the key's wire form
  std::string comment;
};

class Client {
 public:
  explicit Client(std::string socket) : socket_(std::move(socket)) {}
  // The agent named by SSH_AUTH_SOCK.
  static errors::Result<Client> FromEnvironment();

  const std::string& socket() const { return socket_; }

  errors::Result<std::vector<Identity>> List() const;
  // The signature in SSH wire form (format name and blob).
  errors::Result<std::string> Sign(const std::string& key_blob, const std::string& data, std::uint32_t flags = 0) const;

 private:
  errors::Result<std::string> Call(const std::string& request) const;

  std::string socket_;
};

// The flags a client should ask with for a key of this type: RSA keys sign
// with SHA-512, everything else as it is.
// Connects to the agent's socket and returns the connected descriptor, which
// the caller closes (replaceable so a fuzz entry can hand in one end of a
// socket pair).
extern std::function<errors::Result<int>(const std::string& socket)> dialAgent;

std::uint32_t FlagsFor(const std::string& key_type);

}  // namespace vormel::ssh_agent
