/*
 * Frames a key-proof challenge as four fields, each a 4-byte big-endian length followed by its
 * bytes. It reads such a frame back only when the label, the nonce size and the total length all
 * match exactly.
 */
#include "core/key_proof/key_proof.h"

namespace vormel::key_proof {

namespace {

void Put(std::string& out, std::string_view field) {
  const auto n = std::uint32_t(field.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((n >> shift) & 0xff));
  out.append(field);
}

// On success, in is advanced past the field. A prefix shorter than 4 bytes, or a length larger
// than the bytes left, returns false.
bool Take(std::string_view& in, std::string_view& field) {
  if (in.size() < 4) return false;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n = (n << 8) | std::uint8_t(in[i]);
  in.remove_prefix(4);
  if (in.size() < n) return false;
  field = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

}  // namespace

std::string BindChallenge(std::string_view user, std::string_view nonce, std::string_view instance_id) {
  std::string out;
  // The 16 covers the four 4-byte length prefixes.
  out.reserve(16 + kChallengeLabel.size() + user.size() + nonce.size() + instance_id.size());
  Put(out, kChallengeLabel);
  Put(out, user);
  Put(out, nonce);
  Put(out, instance_id);
  return out;
}

std::optional<Challenge> ParseChallenge(std::string_view data) {
  std::string_view label, user, nonce, instance;
  if (!Take(data, label) || label != kChallengeLabel || !Take(data, user) || !Take(data, nonce) ||
      nonce.size() != kNonceSize || !Take(data, instance) || !data.empty()) {
    return std::nullopt;
  }
  return Challenge{std::string(user), std::string(nonce), std::string(instance)};
}

}  // namespace vormel::key_proof
