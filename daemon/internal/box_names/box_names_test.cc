/*
 * Tests the box_names functions against a temporary configuration folder. Read builds the names
 * from the "register" record and the short-name table, and ReadShortNames rejects a table it
 * cannot use. SetShortName's refusals are checked, along with the table and log lines it writes,
 * and FollowFP moving a name between fingerprints, and the box_admins list. The Changes fixture
 * writes a register record before each test, so SetShortName and FollowFP see kFP as this box.
 */
#include "daemon/internal/box_names/box_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"

namespace vormel::box_names {
namespace {

using testsupport::TempDir;
using testsupport::WriteText;

// The "0123abcd" keys in the ReadCases names files equal this fingerprint, so their short name
// belongs to the registered box.
constexpr std::string_view kRegFP = "0123abcd";

void RegisterAs(const TempDir& d, std::string_view name) {
  // Read takes box_name from this record as the broadcast name and box_fp as the fingerprint.
  WriteText(d.Join("register"), fmt::format(R"({{"state":"up","box_fp":"{}","box_name":"{}"}})", kRegFP, name));
}

TEST(BoxNames, ReadCases) {
  struct Case {
    std::string name;
    std::string broadcast;   // empty: no register record
    std::string names_file;  // empty: no file
    Names want;
  };
  const std::string fp(kRegFP);
  // With no register record, Read gives empty Names even when the table holds a name. DefaultName
  // is the short name when one is set, else the broadcast name. Aliases list the short name before
  // the broadcast name and hold a name only once, as "short equal to broadcast" shows with
  // {"studio"}.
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
    // A fresh folder per case keeps files from an earlier case out of the next one.
    TempDir d;
    if (!c.broadcast.empty()) RegisterAs(d, c.broadcast);
    if (!c.names_file.empty()) WriteText(d.Join("box_names"), c.names_file);
    EXPECT_EQ(Read(d.path()), c.want);
  }
}

TEST(BoxNames, UnreadableNamesFileIsAnError) {
  TempDir d;
  // "[1,2]" decodes as JSON but is not a short-name table, so ReadShortNames fails instead of
  // giving an empty map.
  WriteText(d.Join("box_names"), "[1,2]");
  auto got = ReadShortNames(d.path());
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrNamesFile));
  TempDir empty;
  // A folder without box_names is an empty table, not an error.
  auto none = ReadShortNames(empty.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(BoxNames, IdentityIsFingerprintAndDefaultName) {
  // Identity pairs FP with DefaultName; ShortName, BroadcastName and Aliases play no part in it.
  Names n{"0123abcd", "studio", "studio", "mac-mini", {"studio", "mac-mini"}};
  EXPECT_EQ(n.Identity(), (box_identity::Identity{"0123abcd", "studio"}));
}

// kFP equals the box_fp that SetUp writes, and kOther is a fingerprint of some other box.
const std::string kFP = "0123456789abcdef";
const std::string kOther = "fedcba9876543210";

class Changes : public ::testing::Test {
 protected:
  void SetUp() override {
    // This record has no state field, and Read still takes its fp and name, as
    // ReadComposesTheNames shows.
    testsupport::WriteText(etc_.Join("register"), R"({"box_fp":"0123456789abcdef","box_name":"mac-mini"})");
  }
  // For a file that is absent these helpers give "<unreadable>", which RefusedNames and
  // UnopenableLogChangesNothing compare against.
  std::string Log() { return testsupport::ReadText(etc_.Join("box_names.log")); }
  std::string Table() { return testsupport::ReadText(etc_.Join("box_names")); }
  TempDir etc_;
};

TEST_F(Changes, ReadComposesTheNames) {
  EXPECT_EQ(Read(etc_.path()), (Names{kFP, "mac-mini", "", "mac-mini", {"mac-mini"}}));
  auto set = SetShortName(etc_.path(), "alice", "SHA256:dev", kFP, "studio");
  ASSERT_TRUE(set) << set.error().Text();
  const Names want{kFP, "studio", "studio", "mac-mini", {"studio", "mac-mini"}};
  EXPECT_EQ(*set, want);
  EXPECT_EQ(Read(etc_.path()), want);
  EXPECT_EQ(
      json::Marshal(want).value_or(""),
      R"({"box_fp":"0123456789abcdef","default_name":"studio","short_name":"studio","broadcast_name":"mac-mini","aliases":["studio","mac-mini"]})");
  EXPECT_EQ(Table(), R"({"short_names":{"0123456789abcdef":"studio"}})"
                     "\n");
  // Both the table and the log are left readable by all, with mode 0644.
  EXPECT_EQ(testsupport::PermBits(etc_.Join("box_names")), 0644);
  EXPECT_EQ(testsupport::PermBits(etc_.Join("box_names.log")), 0644);
  EXPECT_NE(
      Log().find(
          R"("by":{"user":"alice","device_fp":"SHA256:dev"},"box_fp":"0123456789abcdef","from":"","to":"studio"})"),
      std::string::npos)
      << Log();
  // A short name equal to the broadcast name is accepted, and the aliases then hold it once.
  ASSERT_TRUE(SetShortName(etc_.path(), "alice", "", kFP, "mac-mini"));
  EXPECT_EQ(Read(etc_.path()).Aliases, (std::vector<std::string>{"mac-mini"}));  // once

  ::unlink(etc_.Join("register").c_str());
  // Without a register record there is no fp, so Read is empty and SetShortName refuses with
  // ErrNoBoxFP.
  EXPECT_EQ(Read(etc_.path()), Names{});
  auto none = SetShortName(etc_.path(), "alice", "", kFP, "x1");
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrNoBoxFP));
}

TEST_F(Changes, RefusedNames) {
  // kOther already holds "studio", so setting "Studio" on kFP collides without regard to case.
  testsupport::WriteText(etc_.Join("box_names"), R"({"short_names":{"fedcba9876543210":"studio"}})");
  struct Case {
    std::string fp, name, want;
  };
  // "Local" is reserved in any case. "cafe" is all hex and could be taken for a fingerprint
  // prefix, while "cafe-1" further down passes. "-x" and "my box" fail the shape pattern, and
  // kOther is refused because it is not this box's fp.
  const Case cases[] = {
      {kFP, "Local",
       "box_names: short name collides with another box name or an fp: \"Local\" is reserved for this machine"},
      {kFP, "LOCAL",
       "box_names: short name collides with another box name or an fp: \"LOCAL\" is reserved for this machine"},
      {kFP, "cafe",
       "box_names: short name collides with another box name or an fp: \"cafe\" reads as an fp or fp prefix"},
      {kFP, "Studio",
       "box_names: short name collides with another box name or an fp: \"Studio\" already names box fedcba9876543210"},
      {kFP, "-x", "box_names: short name must match ^[A-Za-z0-9][A-Za-z0-9.-]{0,62}$: \"-x\""},
      {kFP, "my box", "box_names: short name must match ^[A-Za-z0-9][A-Za-z0-9.-]{0,62}$: \"my box\""},
      {kOther, "x1", "box_names: fp is not this box: fp fedcba9876543210 is not this box (0123456789abcdef)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SetShortName(etc_.path(), "alice", "", c.fp, c.name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.want);
  }
  // None of the refused requests wrote a log entry or created the log.
  EXPECT_EQ(Log(), "<unreadable>");  // nothing was logged, nothing changed
  ASSERT_TRUE(SetShortName(etc_.path(), "alice", "", kFP, "cafe-1"));
  // Clearing when nothing is set is accepted and logged.
  ASSERT_TRUE(SetShortName(etc_.path(), "alice", "", kFP, ""));
  ASSERT_TRUE(SetShortName(etc_.path(), "alice", "", kFP, ""));
  // The first clear logs from "cafe-1", so an entry from "" to "" can only come from the second
  // clear.
  EXPECT_NE(Log().find(R"("from":"","to":""})"), std::string::npos) << Log();
}

TEST_F(Changes, DamagedTableIsNeverOverwritten) {
  // Read treats a damaged table as no short name. SetShortName and FollowFP refuse with
  // ErrNamesFile, and the file stays byte for byte the same.
  testsupport::WriteText(etc_.Join("box_names"), "{not json");
  EXPECT_EQ(Read(etc_.path()).ShortName, "");
  auto got = SetShortName(etc_.path(), "alice", "", kFP, "studio");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrNamesFile));
  auto follow = FollowFP(etc_.path(), "daemon", "", kOther, kFP);
  ASSERT_FALSE(follow);
  EXPECT_TRUE(errors::Is(follow.error(), ErrNamesFile));
  EXPECT_EQ(Table(), "{not json");

  // Ill-shaped entries are dropped when read and gone after a change.
  testsupport::WriteText(etc_.Join("box_names"), R"({"short_names":{"0123456789abcdef":"-bad","zz":"ok"}})");
  EXPECT_EQ(Read(etc_.path()).ShortName, "");
  // "-bad" fails the shape pattern and "zz" is not a valid fp, so both drop out, and only kFP's
  // new name is written back.
  ASSERT_TRUE(SetShortName(etc_.path(), "alice", "", kFP, "good"));
  EXPECT_EQ(Table(), R"({"short_names":{"0123456789abcdef":"good"}})"
                     "\n");
}

TEST_F(Changes, FollowMovesTheName) {
  testsupport::WriteText(etc_.Join("box_names"), R"({"short_names":{"fedcba9876543210":"studio"}})");
  // The name moves from kOther to kFP, and the log entry records kOther as from_fp.
  ASSERT_TRUE(FollowFP(etc_.path(), "daemon", "", kOther, kFP));
  EXPECT_EQ(Table(), R"({"short_names":{"0123456789abcdef":"studio"}})"
                     "\n");
  EXPECT_NE(
      Log().find(
          R"("by":{"user":"daemon","device_fp":""},"box_fp":"0123456789abcdef","from_fp":"fedcba9876543210","from":"studio","to":"studio"})"),
      std::string::npos)
      << Log();
  const std::string log = Log();
  // With kOther holding no name, and with old and new fp the same, FollowFP succeeds but changes
  // and logs nothing, so the log is unchanged.
  ASSERT_TRUE(FollowFP(etc_.path(), "daemon", "", kOther, kFP));  // old has no name now
  ASSERT_TRUE(FollowFP(etc_.path(), "daemon", "", kFP, kFP));
  EXPECT_EQ(Log(), log);
}

TEST_F(Changes, UnopenableLogChangesNothing) {
  // With a FIFO in place of the log, SetShortName fails with an audit error that names the log
  // path, and no table is written.
  ASSERT_EQ(::mkfifo(etc_.Join("box_names.log").c_str(), 0644), 0);
  auto got = SetShortName(etc_.path(), "alice", "", kFP, "studio");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Text().starts_with("box_names: audit " + etc_.Join("box_names.log") + ": "))
      << got.error().Text();
  EXPECT_EQ(Table(), "<unreadable>");
}

TEST_F(Changes, Admins) {
  EXPECT_FALSE(IsAdmin(etc_.path(), "alice"));
  // One account per line with surrounding spaces trimmed. A line starting with '#' names nobody,
  // the match is case-sensitive, and an empty user never matches.
  testsupport::WriteText(etc_.Join("box_admins"), "bob\n   alice  \n#carol\n");
  EXPECT_TRUE(IsAdmin(etc_.path(), "alice"));
  EXPECT_TRUE(IsAdmin(etc_.path(), "bob"));
  EXPECT_FALSE(IsAdmin(etc_.path(), "Alice"));
  EXPECT_FALSE(IsAdmin(etc_.path(), "carol"));
  EXPECT_FALSE(IsAdmin(etc_.path(), ""));
  EXPECT_TRUE(RequireAdmin(etc_.path(), "bob"));
  auto st = RequireAdmin(etc_.path(), "dave");
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrNotAdmin));
  // The refusal names the account and the full path of the admins file.
  EXPECT_EQ(st.error().Text(),
            "box_names: not a box admin: account \"dave\" is not listed in " + etc_.Join("box_admins"));
}

}  // namespace
}  // namespace vormel::box_names
