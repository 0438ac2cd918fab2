/*
 * Tests pin the exact text of saved meta.json: key order, omitted empty fields, 0600 mode, and no
 * stray temp file. They check that a full record round-trips through Load and that Load's error
 * texts are exact. They cover the derived shell identity and name source, and that SessionInfo's
 * JSON leaves out the folder. They also cover the creator and project files: one-time creation,
 * value checks before writing, and the reader's empty, missing, unterminated, oversize and invalid
 * cases.
 */
#include "daemon/internal/session_metadata/session_metadata.h"

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"

namespace vormel::session_metadata {
namespace {

using testsupport::TempDir;

constexpr const char* kSid = "0123456789abcdef0123456789abcdef";

// Every other field is zero or empty and marked OmitEmpty, so only sid, created_at and status
// remain. No newline follows the closing brace.
TEST(Meta, MinimalRecordKeepsTheAlwaysKeys) {
  TempDir tmp;
  Meta m{.Sid = kSid, .CreatedAt = 1700000000, .Status = "live"};
  ASSERT_TRUE(Save(tmp.Join("meta.json"), m));
  EXPECT_EQ(testsupport::ReadText(tmp.Join("meta.json")),
            "{\n  \"sid\": \"0123456789abcdef0123456789abcdef\",\n  \"created_at\": 1700000000,\n"
            "  \"status\": \"live\"\n}");
}

// Sets every field so each key appears. The expected text follows the VORMEL_JSON declaration
// order, not alphabetical order, and nests resumed_fg one indent deeper.
TEST(Meta, FullRecordRoundTripsInKeyOrder) {
  TempDir tmp;
  std::string path = tmp.Join("meta.json");
  Meta m{.Sid = kSid,
         .Name = "build",
         .NameSource = "auto",
         .CreatedAt = 1,
         .LastAttachedAt = 2,
         .Cols = 80,
         .Rows = 24,
         .Shell = "/bin/zsh",
         .ShellChosen = "zsh",
         .ShellKind = "shell",
         .ShellName = "zsh",
         .ShellVersion = "5.9.0",
         .Cwd = "/home/a",
         .Status = "exited",
         .ExitCode = 2,
         .ExitAt = 3,
         .StoppedAt = 4,
         .BytesTotal = 5,
         .HolderPID = 6,
         .LeaderPID = 7,
         .HolderVersion = "1.0",
         .InterruptedAt = 8,
         .ForegroundCmd = "vim",
         .Term = "xterm-256color",
         .ColorTerm = "truecolor",
         .Lang = "C.UTF-8",
         .FG = "#fff",
         .BG = "#000",
         .Cursor = "#0f0",
         .Aqua = true,
         .AquaDowngraded = true,
         .OpenedKind = "agent",
         .ResumedFG = ResumedFG{.PID = 9, .Start = 10}};
  ASSERT_TRUE(Save(path, m));
  EXPECT_EQ(testsupport::ReadText(path), R"({
  "sid": "0123456789abcdef0123456789abcdef",
  "name": "build",
  "name_source": "auto",
  "created_at": 1,
  "last_attached_at": 2,
  "cols": 80,
  "rows": 24,
  "shell": "/bin/zsh",
  "shell_chosen": "zsh",
  "shell_kind": "shell",
  "shell_name": "zsh",
  "shell_version": "5.9.0",
  "cwd": "/home/a",
  "status": "exited",
  "exit_code": 2,
  "exit_at": 3,
  "stopped_at": 4,
  "bytes_total": 5,
  "holder_pid": 6,
  "leader_pid": 7,
  "holder_version": "1.0",
  "interrupted_at": 8,
  "foreground_cmd": "vim",
  "term": "xterm-256color",
  "color_term": "truecolor",
  "lang": "C.UTF-8",
  "fg": "#fff",
  "bg": "#000",
  "cursor": "#0f0",
  "aqua": true,
  "aqua_downgraded": true,
  "opened_kind": "agent",
  "resumed_fg": {
    "pid": 9,
    "start": 10
  }
})");
  EXPECT_EQ(testsupport::PermBits(path), 0600);
  // A single entry shows the atomic write left no temporary file behind.
  EXPECT_EQ(testsupport::ListDir(tmp.path()), std::vector<std::string>{"meta.json"});
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().Text();
  // Meta's defaulted operator== compares every field, including the optional ResumedFG, so any
  // field lost in the round trip fails here.
  EXPECT_EQ(*back, m);
}

TEST(Meta, LoadErrors) {
  TempDir tmp;
  // The missing-file error keeps the read prefix and then the underlying open error with its path.
  auto missing = Load(tmp.Join("meta.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "session_metadata: read " + tmp.Join("meta.json") + ": open " +
                                        tmp.Join("meta.json") + ": no such file or directory");
  // Truncated JSON surfaces as a parse error carrying the path.
  testsupport::WriteText(tmp.Join("meta.json"), "{\"sid\":");
  auto bad = Load(tmp.Join("meta.json"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "session_metadata: parse " + tmp.Join("meta.json") + ": unexpected end of JSON input");
  // "SID" in another case still fills Sid, and the unknown future_key is ignored rather than
  // rejected.
  testsupport::WriteText(tmp.Join("meta.json"), R"({"SID":"x","future_key":1,"status":"live"})");
  auto lenient = Load(tmp.Join("meta.json"));
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->Sid, "x");
}

TEST(Meta, EffectiveNameSource) {
  EXPECT_EQ((Meta{.Name = "a"}).EffectiveNameSource(), "user");
  EXPECT_EQ((Meta{.Name = "a", .NameSource = "auto"}).EffectiveNameSource(), "auto");
  EXPECT_EQ((Meta{.NameSource = "auto"}).EffectiveNameSource(), "");
}

TEST(Meta, ShellIdentity) {
  // No ShellName, so the identity is empty despite Shell and ShellKind.
  EXPECT_TRUE((Meta{.Shell = "/bin/sh", .ShellKind = "shell"}).ShellIdentity().Empty());
  auto id =
      (Meta{.Shell = "/bin/zsh", .ShellKind = "login", .ShellName = "zsh", .ShellVersion = "5.9.0"}).ShellIdentity();
  EXPECT_EQ(id.Kind, "");
  EXPECT_EQ(id.Name, "zsh");
  EXPECT_EQ(id.Version, "5.9.0");
  EXPECT_EQ(id.Path, "/bin/zsh");
  EXPECT_EQ((Meta{.ShellKind = "program", .ShellName = "vim"}).ShellIdentity().Kind, "program");
}

// Dir is never written. HolderGone and Stats are dropped while false or unset, but created_at
// stays as 0 because it has no OmitEmpty.
TEST(SessionInfo, JSONLeavesOutTheFolder) {
  SessionInfo info{.Meta = Meta{.Sid = "s", .Status = "live"},
                   .Alive = true,
                   .DiskBytes = 3,
                   .OutputBytes = 4,
                   .LastOutputAt = 5,
                   .Dir = "/secret/path"};
  EXPECT_EQ(
      *json::Marshal(info),
      R"({"meta":{"sid":"s","created_at":0,"status":"live"},"alive":true,"disk_bytes":3,"output_bytes":4,"last_output_at":5})");
  info.HolderGone = true;
  // A Stats built with only SID still prints every key of its own; the expected text shows
  // last_exit_code as -1.
  info.Stats = session_statistics::Stats{.SID = "s"};
  EXPECT_EQ(
      *json::Marshal(info),
      R"({"meta":{"sid":"s","created_at":0,"status":"live"},"alive":true,"holder_gone":true,"disk_bytes":3,"output_bytes":4,"last_output_at":5,"stats":{"sid":"s","created_at":0,"updated_at":0,"reestablish_count":0,"shell_exits":0,"last_exit_code":-1,"bytes_total":0}})");
}

TEST(LineFiles, WriteOnceAndReadBack) {
  TempDir tmp;
  // The file holds the value plus one newline at mode 0600, and ReadCreator strips that newline
  // again.
  ASSERT_TRUE(WriteCreator(tmp.path(), "alice@mac/s:build"));
  EXPECT_EQ(testsupport::ReadText(tmp.Join("creator")), "alice@mac/s:build\n");
  EXPECT_EQ(testsupport::PermBits(tmp.Join("creator")), 0600);
  EXPECT_EQ(*ReadCreator(tmp.path()), "alice@mac/s:build");

  ASSERT_TRUE(WriteProject(tmp.path(), "2025-01-02-web"));
  // The second create hits the existing file and fails, and the first project value is still read
  // back.
  auto again = WriteProject(tmp.path(), "2025-01-03-api");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "session_metadata: create project: open " + tmp.Join("project") + ": file exists");
  EXPECT_EQ(*ReadProject(tmp.path()), "2025-01-02-web");
}

TEST(LineFiles, WritersCheckTheirValues) {
  TempDir tmp;
  // Both values fail validation, so neither file is created and the folder stays empty.
  auto creator = WriteCreator(tmp.path(), "s:build");
  ASSERT_FALSE(creator);
  EXPECT_EQ(creator.error().Text().rfind("session_metadata: creator: protocol: ", 0), 0u) << creator.error().Text();
  auto project = WriteProject(tmp.path(), "web");
  ASSERT_FALSE(project);
  EXPECT_EQ(project.error().Text().rfind("session_metadata: project: protocol: ", 0), 0u) << project.error().Text();
  EXPECT_TRUE(testsupport::ListDir(tmp.path()).empty());
}

TEST(LineFiles, ReaderCases) {
  TempDir tmp;
  // An empty folder path and a folder without the file both give an empty string, not an error.
  EXPECT_EQ(*ReadCreator(""), "");
  EXPECT_EQ(*ReadCreator(tmp.path()), "");
  struct Case {
    std::string content;
    bool malformed;
  } cases[] = {
      {"alice@mac/s:build", true},  // no final newline
      {"alice@mac/s:build\n", false},
      {"s:build\n", true},                                    // not canonical
      {"alice@mac/s:" + std::string(250, 'a') + "\n", true},  // over 256 bytes
      {"alice@mac/s:build\n\n", true},
  };
  // Each case overwrites the same creator file. For example, the oversize case is 12 + 250 + 1 =
  // 263 bytes, over the 256 limit, so it is reported as malformed.
  for (const auto& c : cases) {
    testsupport::WriteText(tmp.Join("creator"), c.content);
    auto got = ReadCreator(tmp.path());
    if (c.malformed) {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().Text(), "session_metadata: creator file " + tmp.Join("creator") + " is malformed");
    } else {
      ASSERT_TRUE(got) << got.error().Text();
    }
  }
}

}  // namespace
}  // namespace vormel::session_metadata
