#include "daemon/internal/box_identity/box_identity.h"

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"

namespace vormel::box_identity {
namespace {

using testsupport::TempDir;

TEST(Shapes, Rules) {
  EXPECT_TRUE(ValidFP("0123abcd"));
  EXPECT_TRUE(ValidFP(std::string(64, 'f')));
  EXPECT_FALSE(ValidFP("0123abc"));
  EXPECT_FALSE(ValidFP(std::string(65, 'f')));
  EXPECT_FALSE(ValidFP("0123ABCD"));
  EXPECT_TRUE(ValidName("m"));
  EXPECT_TRUE(ValidName("studio-2.lan"));
  EXPECT_TRUE(ValidName(std::string(63, 'a')));
  EXPECT_FALSE(ValidName(std::string(64, 'a')));
  EXPECT_FALSE(ValidName(""));
  EXPECT_FALSE(ValidName("-box"));
  EXPECT_FALSE(ValidName(".box"));
  EXPECT_FALSE(ValidName("my box"));
  EXPECT_FALSE(ValidName("box_1"));
  auto s = Shaped("0123abcd", "bad name");
  EXPECT_EQ(s.fp, "0123abcd");
  EXPECT_EQ(s.name, "");
  EXPECT_FALSE(s.ok);
  EXPECT_TRUE(Shaped("0123abcd", "mac").ok);
}

TEST(Read, BothOrNeither) {
  TempDir tmp;
  EXPECT_EQ(Read(tmp.path()), Identity{});
  testsupport::WriteText(tmp.Join("register"), R"({"box_fp":"0123abcd","box_name":"mac","token":"x","other":1})");
  EXPECT_EQ(Read(tmp.path()), (Identity{"0123abcd", "mac"}));
  testsupport::WriteText(tmp.Join("register"), R"({"box_fp":"0123abcd","box_name":")" + std::string(64, 'a') + "\"}");
  EXPECT_EQ(Read(tmp.path()), Identity{});
  testsupport::WriteText(tmp.Join("register"), R"({"box_fp":"0123abcd"})");
  EXPECT_EQ(Read(tmp.path()), Identity{});
  testsupport::WriteText(tmp.Join("register"), "{");
  EXPECT_EQ(Read(tmp.path()), Identity{});
}

TEST(Identity, NameOrAndNamedBy) {
  Identity own{"0123abcd", "mac"};
  EXPECT_EQ(own.NameOr("x"), "mac");
  EXPECT_EQ(Identity{}.NameOr("x"), "x");
  EXPECT_EQ(own.NamedBy({"0123abcd", "studio"}), (Identity{"0123abcd", "studio"}));
  EXPECT_EQ(own.NamedBy({"ffffffff", "studio"}), own);
  EXPECT_EQ(own.NamedBy({"0123abcd", "bad name"}), own);
  EXPECT_EQ((Identity{"", "mac"}.NamedBy({"", "studio"})), (Identity{"", "mac"}));
}

TEST(Identity, JSON) {
  EXPECT_EQ(*json::Marshal(Identity{"0123abcd", "mac"}), R"({"box_fp":"0123abcd","box_name":"mac"})");
  EXPECT_EQ(*json::Marshal(Identity{}), "{}");
}

}  // namespace
}  // namespace vormel::box_identity
