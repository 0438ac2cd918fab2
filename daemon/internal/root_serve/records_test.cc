/*
 * Tests for the running-record files under a configuration directory. Writes must be whole, leave
 * no temporary file and get fixed modes. Readers must refuse malformed content, FileDigest must
 * hash a file, the transport setting must be parsed from the config file, and the no-local marker
 * must count any entry at its path. Each test works in its own TempDir, so no test shares state
 * with another.
 */
#include "daemon/internal/root_serve/records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::root_serve {
namespace {

using testsupport::PermBits;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

TEST(RunningRecords, WrittenWholeWithModesAndNoNewline) {
  TempDir dir;
  const std::string etc = dir.Join("a/b/etc");
  // The restrictive umask is set only around the writes. This shows the files get 0644 and the
  // created directories get 0755 whatever the umask is. It is restored before any assertion can
  // return early.
  mode_t old = ::umask(077);
  auto w = WriteRunningPid(etc, 4242);
  auto v = WriteRunningRecord(etc, "version", "v0.4.22.2026.12.10.32c5a9c6");
  ::umask(old);
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(ReadText(etc + "/pid"), "4242");
  EXPECT_EQ(ReadText(etc + "/version"), "v0.4.22.2026.12.10.32c5a9c6");
  EXPECT_EQ(PermBits(etc + "/pid"), 0644);
  EXPECT_EQ(PermBits(etc + "/version"), 0644);
  EXPECT_EQ(PermBits(etc), 0755);
  EXPECT_EQ(PermBits(dir.Join("a")), 0755);
  EXPECT_EQ(testsupport::ListDir(etc), (std::vector<std::string>{"pid", "version"}));
  // A temporary file left by a crash is overwritten.
  WriteText(etc + "/pid.tmp", "junk junk junk");
  // A stale pid.tmp is left behind as a crash would leave it. The next write must replace it and
  // leave no temporary file, so the listing is still just pid and version.
  ASSERT_TRUE(WriteRunningPid(etc, 7).has_value());
  EXPECT_EQ(ReadText(etc + "/pid"), "7");
  EXPECT_EQ(testsupport::ListDir(etc), (std::vector<std::string>{"pid", "version"}));
}

TEST(RunningRecords, ReadersRefuseMalformedRecords) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    bool ok;
  };
  // Only exactly 64 lower-case hex characters pass; one short, or upper case, fails. As with pid
  // and version, a trailing newline or surrounding whitespace is accepted.
  const std::string digest(64, 'a');
  const Case cases[] = {
      {"pid with newline", "pid", "4242\n", true},
      {"pid zero", "pid", "0", false},
      {"pid negative", "pid", "-7", false},
      {"pid trailing letter", "pid", "42a", false},
      {"pid empty", "pid", "", false},
      {"version", "version", " v1 \n", true},
      {"version blank", "version", " \n\t", false},
      {"digest", "guard-version", digest + "\n", true},
      {"digest upper case", "guard-version", std::string(64, 'A'), false},
      {"digest 63", "guard-version", std::string(63, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteText(dir.Join(c.file), c.content);
    bool ok = false;
    // Only the reader matching the case's file is called; for the other files ok stays false.
    if (std::string(c.file) == "pid") ok = ReadRunningPid(dir.path()).has_value();
    if (std::string(c.file) == "version") ok = ReadRunningVersion(dir.path()).has_value();
    if (std::string(c.file) == "guard-version") ok = ReadRunningGuardDigest(dir.path()).has_value();
    EXPECT_EQ(ok, c.ok);
  }
  TempDir empty;
  EXPECT_FALSE(ReadRunningPid(empty.path()));
  // The lambda runs while the argument is evaluated, so the version file exists before the read,
  // and the value comes back trimmed to v1.
  EXPECT_EQ(*ReadRunningVersion([&] {
    WriteText(empty.Join("version"), " v1 \n");
    return empty.path();
  }()),
            "v1");
}

TEST(RunningRecords, FileDigestIsSHA256Hex) {
  TempDir dir;
  WriteText(dir.Join("f"), "abc");
  // The expected text is the standard SHA-256 of abc in lower-case hex. A missing file gives no
  // value instead of a digest.
  EXPECT_EQ(*FileDigest(dir.Join("f")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(FileDigest(dir.Join("missing")));
}

TEST(Transport, Setting) {
  struct Case {
    const char* name;
    std::string config;  // "-": no file
    std::string value, raw;
    bool set, recognised;
  };
  // Value falls back to production unless the raw value matches exactly, case included. Set tells
  // only whether a transport line exists. Path names the config file even when that file is
  // missing.
  const Case cases[] = {
      {"beta", "# c\ntransport = beta\n", "beta", "beta", true, true},
      {"wrong case", "transport=Beta\n", "production", "Beta", true, false},
      {"absent", "other=1\n", "production", "", false, false},
      {"no file", "-", "production", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.config != "-") WriteText(dir.Join("config"), c.config);
    auto t = ReadTransport(dir.path());
    EXPECT_EQ(t.Value, c.value);
    EXPECT_EQ(t.Raw, c.raw);
    EXPECT_EQ(t.Set, c.set);
    EXPECT_EQ(t.Recognised, c.recognised);
    EXPECT_EQ(t.Path, dir.Join("config"));
  }
}

TEST(NoLocalMarker, AnythingThereCounts) {
  TempDir dir;
  const std::string m = dir.Join("no-local");
  EXPECT_FALSE(NoLocalMarkerPresent(m));
  // A dangling symlink counts as present, so the check does not need the link's target to exist.
  ASSERT_EQ(::symlink("/nonexistent/target", m.c_str()), 0);
  EXPECT_TRUE(NoLocalMarkerPresent(m));  // a dangling link too
  ::unlink(m.c_str());
  ::mkdir(m.c_str(), 0700);
  EXPECT_TRUE(*ReadNoLocalMarker(m));
  // Unreadable: a path through a regular file.
  WriteText(dir.Join("file"), "x");
  log::Capture logs;
  // A path through a regular file fails with an error other than absence. The marker then counts
  // as absent, and a log line says the local link is being served.
  EXPECT_FALSE(NoLocalMarkerPresent(dir.Join("file/no-local")));
  EXPECT_NE(logs.Text().find("serve: cannot read the local-link setting; serving the local link"), std::string::npos);
}

}  // namespace
}  // namespace vormel::root_serve
