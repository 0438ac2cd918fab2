/*
 * Tests the per-session statistics file by running LoadOrNew, the Bump methods, Save and Load
 * against a temporary folder. The tests check the exact indented JSON, the file and folder modes,
 * the single warning for a damaged file, and the error texts of Load and Save. Each test makes its
 * own TempDir, so no state is shared between them.
 */
#include "daemon/internal/session_statistics/session_statistics.h"

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::session_statistics {
namespace {

using std::chrono::system_clock;
using testsupport::TempDir;

// A time point a whole number of seconds after the Unix epoch, so the stored CreatedAt and
// UpdatedAt can be checked as those same numbers.
system_clock::time_point At(std::int64_t sec) { return system_clock::time_point(std::chrono::seconds(sec)); }

constexpr const char* kSid = "0123456789abcdef0123456789abcdef";

TEST(Stats, SaveWritesIndentedRecordAndMakesTheFolder) {
  TempDir tmp;
  // The stats folder does not exist yet; Save has to create it.
  std::string path = tmp.Join("stats/") + kSid + ".json";
  // Created at 1000, re-established at 1100, then the shell exits at 1200 with code 3 after 4096
  // output bytes: updated_at becomes 1200, both counts 1, last_exit_code 3 and bytes_total 4096.
  Stats s = LoadOrNew(path, kSid, At(1000));
  s.BumpReestablish(At(1100));
  s.BumpShellExit(At(1200), 3, 4096);
  ASSERT_TRUE(Save(path, s));
  EXPECT_EQ(testsupport::ReadText(path),
            "{\n"
            "  \"sid\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"created_at\": 1000,\n"
            "  \"updated_at\": 1200,\n"
            "  \"reestablish_count\": 1,\n"
            "  \"shell_exits\": 1,\n"
            "  \"last_exit_code\": 3,\n"
            "  \"bytes_total\": 4096\n"
            "}");
  EXPECT_EQ(testsupport::PermBits(path), 0600);
  EXPECT_EQ(testsupport::PermBits(tmp.Join("stats")), 0700);
  // Only the record itself is in the folder, so the save leaves no other file behind.
  EXPECT_EQ(testsupport::ListDir(tmp.Join("stats")), std::vector<std::string>{std::string(kSid) + ".json"});
  auto back = Load(path);
  ASSERT_TRUE(back);
  // Loading the saved file gives back an equal record, so every field round-trips.
  EXPECT_EQ(*back, s);
}

TEST(Stats, LoadOrNewOnMissingFileIsFreshAndQuiet) {
  TempDir tmp;
  log::Capture cap;
  Stats s = LoadOrNew(tmp.Join("none.json"), kSid, At(50));
  // Both timestamps take the given time, the counts stay 0 and LastExitCode keeps its -1 default.
  EXPECT_EQ(s, (Stats{.SID = kSid, .CreatedAt = 50, .UpdatedAt = 50, .LastExitCode = -1}));
  EXPECT_TRUE(cap.Lines().empty());
}

TEST(Stats, LoadOrNewOnDamagedFileWarnsOnce) {
  TempDir tmp;
  std::string path = tmp.Join("s.json");
  // Invalid JSON: LoadOrNew still returns a fresh record, but logs exactly one WARN line naming
  // the sid and the path.
  testsupport::WriteText(path, "{not json");
  log::Capture cap;
  Stats s = LoadOrNew(path, kSid, At(7));
  EXPECT_EQ(s.LastExitCode, -1);
  EXPECT_EQ(s.CreatedAt, 7);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN session_statistics: stats file unreadable; starting fresh sid=" + std::string(kSid)),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find("path=" + path), std::string::npos);
}

// A missing file keeps ErrNotExist in its error chain, which LoadOrNew relies on to stay quiet. A
// top-level array is valid JSON but not an object, so it fails at the parse step instead.
TEST(Stats, LoadErrors) {
  TempDir tmp;
  auto missing = Load(tmp.Join("x.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "session_statistics: read " + tmp.Join("x.json") + ": open " + tmp.Join("x.json") +
                                        ": no such file or directory");
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
  testsupport::WriteText(tmp.Join("bad.json"), "[]");
  auto bad = Load(tmp.Join("bad.json"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(
      bad.error().Text().rfind("session_statistics: parse " + tmp.Join("bad.json") + ": json: cannot unmarshal", 0), 0u)
      << bad.error().Text();
}

// A plain file named stats stands where the folder must go, so making the folder fails and Save
// returns that error.
TEST(Stats, SaveFailsWhenTheFolderIsAFile) {
  TempDir tmp;
  testsupport::WriteText(tmp.Join("stats"), "");
  auto st = Save(tmp.Join("stats/a.json"), Stats{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "session_statistics: mkdir stats: mkdir " + tmp.Join("stats") + ": not a directory");
}

}  // namespace
}  // namespace vormel::session_statistics
