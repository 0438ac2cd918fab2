#include "daemon/internal/box_names/box_names.h"

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"

namespace vormel::box_names {
namespace {

using testsupport::TempDir;
using testsupport::WriteText;

constexpr std::string_view kFP = "0123abcd";

void Register(const TempDir& d, std::string_view name) {
  WriteText(d.Join("register"), fmt::format(R"({{"state":"up","box_fp":"{}","box_name":"{}"}})", kFP, name));
}

TEST(BoxNames, ReadCases) {
  struct Case {
    std::string name;
    std::string broadcast;   // empty: no register record
    std::string names_file;  // empty: no file
    Names want;
  };
  const std::string fp(kFP);
  std::vector<Case> cases = {
      {"no register record", "", R"({"short_names":{"0123abcd":"studio"}})", {}},
      {"broadcast only", "mac-mini", "", {fp, "mac-mini", "", "mac-mini", {"mac-mini"}}},
      {"short and broadcast",
       "mac-mini",
       R"({"short_names":{"0123abcd":"studio"}})",
       {fp, "studio", "studio", "mac-mini", {"studio", "mac-mini"}}},
      {"short equal to broadcast",
       "studio",
       R"({"short_names":{"0123abcd":"studio"}})",
       {fp, "studio", "studio", "studio", {"studio"}}},
      {"ill-shaped short name dropped",
       "mac-mini",
       R"({"short_names":{"0123abcd":"-bad"}})",
       {fp, "mac-mini", "", "mac-mini", {"mac-mini"}}},
      {"undecodable names file", "mac-mini", "{not json", {fp, "mac-mini", "", "mac-mini", {"mac-mini"}}},
      {"another box's short name",
       "mac-mini",
       R"({"short_names":{"ffffffff":"other"}})",
       {fp, "mac-mini", "", "mac-mini", {"mac-mini"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    if (!c.broadcast.empty()) Register(d, c.broadcast);
    if (!c.names_file.empty()) WriteText(d.Join("box_names"), c.names_file);
    EXPECT_EQ(Read(d.path()), c.want);
  }
}

TEST(BoxNames, UnreadableNamesFileIsAnError) {
  TempDir d;
  WriteText(d.Join("box_names"), "[1,2]");
  auto got = ReadShortNames(d.path());
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrNamesFile));
  TempDir empty;
  auto none = ReadShortNames(empty.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(BoxNames, IdentityIsFingerprintAndDefaultName) {
  Names n{"0123abcd", "studio", "studio", "mac-mini", {"studio", "mac-mini"}};
  EXPECT_EQ(n.Identity(), (box_identity::Identity{"0123abcd", "studio"}));
}

}  // namespace
}  // namespace vormel::box_names
