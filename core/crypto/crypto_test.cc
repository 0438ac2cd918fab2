/*
 * Checks SHA256 against fixed input and digest pairs, both in one call and through a Hasher fed in
 * uneven pieces. It also checks that Sum leaves the stream open, that Reset starts over and
 * survives a move, that RandomBytes fills small, large and empty requests, and that Hex writes
 * lower-case pairs.
 */
#include "core/crypto/crypto.h"

#include <set>

#include <gtest/gtest.h>

namespace vormel::crypto {
namespace {

TEST(SHA256, KnownVectors) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(SHA256(c.in)), c.hex) << c.in.size();
    // The same digest when fed in uneven pieces.
    Hasher h;
    for (size_t i = 0; i < c.in.size();) {
      // Piece sizes grow with the offset as 1 + i % 97, capped by what is left: for "abc" the
      // pieces are 1 byte at i=0 and then min(2, 2) = 2 bytes at i=1.
      size_t n = std::min<size_t>(c.in.size() - i, 1 + i % 97);
      h.Write(std::string_view(c.in).substr(i, n));
      i += n;
    }
    EXPECT_EQ(Hex(h.Sum()), c.hex) << c.in.size();
  }
}

TEST(Hasher, SumKeepsStreamOpenAndResetStartsOver) {
  Hasher h;
  h.Write("ab");
  EXPECT_EQ(Hex(h.Sum()), Hex(SHA256("ab")));
  h.Write("c");
  EXPECT_EQ(Hex(h.Sum()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  h.Reset();
  EXPECT_EQ(Hex(h.Sum()), Hex(SHA256("")));
  // After Reset the moved-to Hasher must carry the empty state, since writing "abc" to it must
  // give exactly SHA256("abc").
  Hasher moved = std::move(h);
  moved.Write("abc");
  EXPECT_EQ(moved.Sum(), SHA256("abc"));
}

TEST(Random, FillsEveryByte) {
  auto a = RandomBytes(64);
  auto b = RandomBytes(64);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  // A large request is filled in full, not cut short.
  auto big = RandomBytes(1 << 20);
  ASSERT_TRUE(big.has_value());
  // The vector starts zero-filled, so a fill that stopped early would leave the last 4096 bytes
  // all zero: one distinct value rather than more than 200.
  std::set<std::uint8_t> seen(big->end() - 4096, big->end());
  EXPECT_GT(seen.size(), 200u);
  EXPECT_TRUE(RandomBytes(0).has_value());
}

TEST(Hex, LowerCase) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(Hex(bytes), "000fa0ff");
}

}  // namespace
}  // namespace vormel::crypto
