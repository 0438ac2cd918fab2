/*
 * Pins the exact byte layout of a bound challenge. Checks that altered, truncated, extended,
 * SSH-shaped and empty data never parses as one.
 */
#include "core/key_proof/key_proof.h"

#include <gtest/gtest.h>

namespace vormel::key_proof {
namespace {

TEST(Challenge, LayoutAndRoundTrip) {
  const std::string nonce(32, '\x5c');
  std::string c = BindChallenge("ab", nonce, "x");
  // Each field adds 4 length bytes, so the total is 41 + 6 + 36 + 5 = 88 bytes.
  ASSERT_EQ(c.size(), 4u + 37 + 4 + 2 + 4 + 32 + 4 + 1);
  EXPECT_EQ(c.substr(0, 4), std::string("\x00\x00\x00\x25", 4));
  EXPECT_EQ(c.substr(4, 37), kChallengeLabel);
  EXPECT_EQ(c.substr(41, 6), std::string("\x00\x00\x00\x02"
                                         "ab",
                                         6));
  EXPECT_EQ(c.substr(47, 4), std::string("\x00\x00\x00\x20", 4));
  EXPECT_EQ(c.substr(51, 32), nonce);
  EXPECT_EQ(c.substr(83), std::string("\x00\x00\x00\x01x", 5));
  auto back = ParseChallenge(c);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user, "ab");
  EXPECT_EQ(back->nonce, nonce);
  EXPECT_EQ(back->instance_id, "x");
}

TEST(Challenge, OtherDataIsNotAChallenge) {
  const std::string nonce(32, '\x01');
  std::string good = BindChallenge("alice", nonce, "inst");
  std::string other_label = good;
  // Byte 10 lies inside the label, so flipping one bit there must fail the label check.
  other_label[10] ^= 1;
  // What SSH user authentication signs starts with a 32-byte session id.
  std::string userauth = std::string("\x00\x00\x00\x20", 4) + std::string(32, '\x09') + "\x32";
  // The userauth data starts with a 32-byte field rather than the 37-byte label, and the nonce
  // here is 31 bytes, so none of these may parse.
  for (const std::string& data : {other_label, good + "x", good.substr(0, good.size() - 1),
                                  BindChallenge("alice", nonce.substr(1), "inst"), userauth, std::string()}) {
    EXPECT_FALSE(ParseChallenge(data));
  }
}

}  // namespace
}  // namespace vormel::key_proof
