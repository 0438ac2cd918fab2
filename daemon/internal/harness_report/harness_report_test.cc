/*
 * Checks the report file's exact JSON, mode and lone directory entry, a save over an existing
 * report, loading it back and removing it twice. It also checks the error texts for bad JSON and
 * for a directory sitting at the report path.
 */
#include "daemon/internal/harness_report/harness_report.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"

namespace vormel::harness_report {
namespace {

using testsupport::TempDir;

TEST(HarnessReport, SaveGoldenLoadRemove) {
  TempDir tmp;
  auto at = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(1700000000123456789)));
  // An empty transcript is left out of the golden JSON because that field is OmitEmpty.
  ASSERT_TRUE(Save(tmp.path(), "claude", "/home/a/web", "7f3c", "", at));
  EXPECT_EQ(testsupport::ReadText(Path(tmp.path())),
            R"({"harness":"claude","start_dir":"/home/a/web","session_id":"7f3c","received_at":1700000000123456789})");
  EXPECT_EQ(testsupport::PermBits(Path(tmp.path())), 0600);
  // Only the report file is in the folder, so the atomic write leaves no other file behind.
  EXPECT_EQ(testsupport::ListDir(tmp.path()), std::vector<std::string>{"harness_session.json"});
  // A second Save replaces the first report as a whole.
  ASSERT_TRUE(Save(tmp.path(), "codex", "/w", "s2", "/w/t.jsonl", at));
  auto got = Load(tmp.path());
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, (Report{"codex", "/w", "s2", "/w/t.jsonl", 1700000000123456789}));
  ASSERT_TRUE(Remove(tmp.path()));
  // The second Remove finds nothing and must still succeed.
  ASSERT_TRUE(Remove(tmp.path()));
  auto none = Load(tmp.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(HarnessReport, Failures) {
  TempDir tmp;
  // Valid JSON of the wrong shape must fail as a parse error, not a read error.
  testsupport::WriteText(Path(tmp.path()), "[1]");
  auto bad = Load(tmp.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("harness_report: parse: json: cannot unmarshal array", 0), 0u)
      << bad.error().Text();
  ::unlink(Path(tmp.path()).c_str());
  // With a directory at the report path, Load fails in the read step and Remove fails in unlink.
  ASSERT_EQ(::mkdir(Path(tmp.path()).c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((Path(tmp.path()) + "/x").c_str(), 0700), 0);
  auto unreadable = Load(tmp.path());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().Text(), "harness_report: read: safe_file: " + Path(tmp.path()) + " is a directory");
  auto rm = Remove(tmp.path());
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().Text().rfind("harness_report: remove: remove " + Path(tmp.path()) + ": ", 0), 0u)
      << rm.error().Text();
}

}  // namespace
}  // namespace vormel::harness_report
