/*
 * Table-driven tests for the quota record and its schedule: the written form and its round trip,
 * how DueAt caps or zeroes the next time, how RecordDueAt falls back to now for every file it
 * cannot read, the per-kind Interval rules at their boundaries, and how program names map to
 * kinds. Each table runs its cases under SCOPED_TRACE so a failure names the case.
 */
#include "daemon/internal/harness_quota/record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"

namespace vormel::harness_quota {
namespace {

// Dereferences the parse result unchecked, so every literal passed here must be valid RFC 3339.
gotime::Time T(std::string_view s) { return *gotime::ParseRFC3339(s); }

// Defaults to a signed-in, "ok" row, so a case spells out auth and state only when the schedule
// depends on them.
protocol::HarnessQuota Row(std::string kind, std::string auth = "signed_in", std::string state = "ok") {
  protocol::HarnessQuota r;
  r.kind = std::move(kind);
  r.auth = std::move(auth);
  r.state = std::move(state);
  return r;
}

TEST(Record, WrittenForm) {
  testsupport::TempDir dir;
  const std::string path = dir.Join("harness-quota.json");
  // Aggregate order is updated_at, next_at, harnesses; next_at is non-empty here, so OmitEmpty
  // keeps it in the output.
  Record r{"2026-12-13T12:00:00Z", "2026-12-13T12:05:00Z", {Row("claude-code"), Row("grok")}};
  ASSERT_OK(WriteRecord(path, r));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, so the file-type bits in st_mode do not matter.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The exact bytes: fields in the order VORMEL_JSON declares them, two-space indentation and one
  // trailing newline.
  EXPECT_EQ(testsupport::ReadText(path),
            "{\n  \"updated_at\": \"2026-12-13T12:00:00Z\",\n  \"next_at\": \"2026-12-13T12:05:00Z\",\n"
            "  \"harnesses\": [\n    {\n      \"kind\": \"claude-code\",\n      \"auth\": \"signed_in\",\n"
            "      \"state\": \"ok\"\n    },\n    {\n      \"kind\": \"grok\",\n      \"auth\": \"signed_in\",\n"
            "      \"state\": \"ok\"\n    }\n  ]\n}\n");
  auto back = ReadRecord(path);
  ASSERT_OK(back);
  EXPECT_EQ(back->harnesses.size(), 2u);
  // The zero time is stamped as year 1, the value readers take as due at once.
  EXPECT_EQ(Stamp(ZeroTime()), "0001-01-01T00:00:00Z");
}

// Worked example: updated 12:00 with next 13:00 gives 12:30, the 30-minute cap. A missing or
// malformed next falls back to the cap. A zero next is earlier than the cap, so it stays zero. An
// unreadable updated_at gives zero whatever next says.
TEST(Record, DueAt) {
  struct Case {
    std::string name, updated, next, want;
  } cases[] = {
      {"next before the cap", "2026-12-13T12:00:00Z", "2026-12-13T12:05:00Z", "2026-12-13T12:05:00Z"},
      {"next past the cap", "2026-12-13T12:00:00Z", "2026-12-13T13:00:00Z", "2026-12-13T12:30:00Z"},
      {"next at the cap", "2026-12-13T12:00:00Z", "2026-12-13T12:30:00Z", "2026-12-13T12:30:00Z"},
      {"no next", "2026-12-13T12:00:00Z", "", "2026-12-13T12:30:00Z"},
      {"malformed next", "2026-12-13T12:00:00Z", "soon", "2026-12-13T12:30:00Z"},
      {"zero next", "2026-12-13T12:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"no updated", "", "2026-12-13T12:05:00Z", "0001-01-01T00:00:00Z"},
      {"malformed updated", "noon", "2026-12-13T12:05:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Stamp(DueAt(Record{c.updated, c.next, {}})), c.want);
  }
}

TEST(Record, RecordDueAtOfFilesThatCannotBeRead) {
  testsupport::TempDir dir;
  const gotime::Time now = T("2026-12-13T12:00:00Z");
  const std::string good = "{\"updated_at\":\"2026-12-13T11:00:00Z\",\"next_at\":\"2026-12-13T11:10:00Z\"}";
  testsupport::WriteText(dir.Join("good"), good);
  ASSERT_EQ(::mkdir(dir.Join("dir").c_str(), 0700), 0);
  // The link points at a readable record, yet it must still fail, because the final link is not
  // followed.
  ASSERT_EQ(::symlink(dir.Join("good").c_str(), dir.Join("link").c_str()), 0);
  // A FIFO is refused rather than blocking the open.
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  // Padding with white space after the object keeps it valid JSON.
  std::string at_cap = good;
  // at-cap is exactly kMaxRecord bytes and is accepted; over-cap adds one byte (1048577) and must
  // hit ErrRecordTooLarge.
  at_cap.resize(kMaxRecord, ' ');
  testsupport::WriteText(dir.Join("at-cap"), at_cap);
  testsupport::WriteText(dir.Join("over-cap"), at_cap + " ");
  testsupport::WriteText(dir.Join("garbage"), "{");
  struct Case {
    std::string name, file, want;
  } cases[] = {
      {"readable", "good", "2026-12-13T11:10:00Z"},
      {"1048576 bytes", "at-cap", "2026-12-13T11:10:00Z"},
      {"1048577 bytes", "over-cap", "2026-12-13T12:00:00Z"},
      {"missing", "none", "2026-12-13T12:00:00Z"},
      {"directory", "dir", "2026-12-13T12:00:00Z"},
      {"link", "link", "2026-12-13T12:00:00Z"},
      {"fifo", "fifo", "2026-12-13T12:00:00Z"},
      {"not JSON", "garbage", "2026-12-13T12:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each unreadable case yields now (12:00); only the two readable files yield their next_at of
    // 11:10.
    EXPECT_EQ(Stamp(RecordDueAt(dir.Join(c.file), now)), c.want);
  }
  auto over = ReadRecord(dir.Join("over-cap"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "harness_quota: record over 1 MiB");
  auto fifo = ReadRecord(dir.Join("fifo"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Text(), "harness_quota: record is not a regular file");
  auto missing = ReadRecord(dir.Join("none"));
  ASSERT_FALSE(missing);
  // A missing file keeps its ErrNotExist identity, which lets a caller skip the warning for a
  // record that was never written.
  EXPECT_TRUE(errors::Is(missing.error(), errors::ErrNotExist));
}

// Worked boundaries with now 12:00: a run at 11:00:00 is within the hour (5 min), but 10:59:59 is
// not (30 min). For a kind needing a login, a run at the very instant of the 11:50 measurement
// does not count as "since"; 11:55 does.
TEST(Record, Interval) {
  const gotime::Time now = T("2026-12-13T12:00:00Z");
  using std::chrono::minutes;
  struct Case {
    std::string name;
    std::string measured, last_run;  // empty last run: never
    protocol::HarnessQuota row;
    gotime::Duration want;
  } cases[] = {
      {"never ran", "2026-12-13T11:59:00Z", "", Row("grok"), minutes(30)},
      {"ran over an hour ago", "2026-12-13T11:59:00Z", "2026-12-13T10:59:59Z", Row("grok"), minutes(30)},
      {"ran exactly an hour ago", "2026-12-13T11:59:00Z", "2026-12-13T11:00:00Z", Row("grok"), minutes(5)},
      {"ran recently", "2026-12-13T11:59:00Z", "2026-12-13T11:50:00Z", Row("grok"), minutes(5)},
      {"login needed, ran at the measurement", "2026-12-13T11:50:00Z", "2026-12-13T11:50:00Z",
       Row("grok", "auth_required", "not_logged_in"), minutes(30)},
      {"login needed, ran since", "2026-12-13T11:50:00Z", "2026-12-13T11:55:00Z",
       Row("grok", "auth_required", "not_logged_in"), minutes(5)},
      {"not installed, ran before", "2026-12-13T11:50:00Z", "2026-12-13T11:40:00Z",
       Row("grok", "not_installed", "failed"), minutes(30)},
      {"no reader, ran since", "2026-12-13T11:50:00Z", "2026-12-13T11:55:00Z", Row("grok", "unknown", "no_reader"),
       minutes(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty last run becomes the zero time, which is far more than an hour before now.
    const gotime::Time last = c.last_run.empty() ? ZeroTime() : T(c.last_run);
    EXPECT_EQ(Interval(T(c.measured), last, now, c.row), c.want);
  }
}

// The match ignores the folder part and letter case, and "claude" maps to "claude-code"; an
// unknown program gives no kind.
TEST(Record, KindOfProgram) {
  struct Case {
    std::string name, program;
    std::optional<std::string> want;
  } cases[] = {
      {"claude in a folder", "/usr/local/bin/Claude", "claude-code"},
      {"claude bare", "claude", "claude-code"},
      {"kimi", "/opt/KIMI", "kimi"},
      {"grok", "grok", "grok"},
      {"unknown", "/bin/bash", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KindOfProgram(c.program), c.want);
  }
}

}  // namespace
}  // namespace vormel::harness_quota
