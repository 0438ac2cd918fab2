/*
 * Checks the shape of the version stamp and that ".beta" appears in it exactly when the channel
 * word is "beta".
 */
#include "core/buildinfo/buildinfo.h"

#include <regex>

#include <gtest/gtest.h>

namespace vormel::buildinfo {
namespace {

TEST(BuildInfo, VersionStampShape) {
  const std::regex shape(R"(v\d+\.\d+\.\d+(\.beta)?\.\d{4}\.\d{2}\.\d{2}\.[0-9a-f]{8})");
  EXPECT_TRUE(std::regex_match(Version(), shape)) << Version();
  EXPECT_EQ(Version().find(".beta") != std::string::npos, ChannelWord() == "beta");
}

}  // namespace
}  // namespace vormel::buildinfo
