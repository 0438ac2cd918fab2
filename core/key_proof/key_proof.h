// The challenge a client signs to prove it holds a device key: four
// length-prefixed fields (label, account, nonce, instance id). The label
// names this scheme and its version; a client checks it before signing so
// that nothing else (SSH user authentication data, a file signature in
// another namespace) can be passed off as a challenge. Its length, 37, is
// none of the SSH session-id lengths (20, 32, 48, 64), so the first field
// can never be read as one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vormel::key_proof {

inline constexpr std::string_view kChallengeLabel = "vormeld-stream-key-proof-v1-challenge";
static_assert(kChallengeLabel.size() == 37);

inline constexpr std::size_t kNonceSize = 32;

std::string BindChallenge(std::string_view user, std::string_view nonce, std::string_view instance_id);

struct Challenge {
  std::string user;
  std::string nonce;
  std::string instance_id;
};
// The fields of a challenge of this scheme; nothing when data is anything
// else (another label, a nonce of the wrong size, trailing bytes).
std::optional<Challenge> ParseChallenge(std::string_view data);

}  // namespace vormel::key_proof
