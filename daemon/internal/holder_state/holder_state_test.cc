/*
 * Tests the holder record's file round trip and the predicates derived from it. Save writes
 * two-space indented JSON holding every set field, with mode 0600 and no leftover file beside it,
 * and Load reads it back equal. An all-default State saves as "{}", and a missing file loads as an
 * empty State without error. Damaged or mistyped JSON fails with ErrUnparseable and the file is
 * left untouched, while a failed read carries a different error. The last tests check
 * ForegroundIdentity, ReportInForce and ProgramIsLive against the Full fixture and copies of it
 * with one field changed.
 */
#include "daemon/internal/holder_state/holder_state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"

namespace vormel::holder_state {
namespace {

using testsupport::TempDir;

// Every field gets a distinct non-default value, so the golden text catches a field the encoder
// drops or renames. The bound PID and start equal the foreground program's 42 and 777, and
// ReportBoundAt is 10; the ReportInForce test below depends on that.
State Full() {
  State s;
  s.ForegroundCmd = "vim notes.md";
  s.ForegroundProgram = ForegroundProgram{.Argv = {"vim", "notes.md"}, .Dir = "/home/a", .PID = 42, .Start = 777};
  s.ReportBoundAt = 10;
  s.ReportBoundPID = 42;
  s.ReportBoundStart = 777;
  s.Cols = 120;
  s.Rows = 40;
  s.LastResizeOffset = 5000;
  s.TranscriptOffset = 4000;
  s.LastAttachedAt = 11;
  s.LastDetachedAt = 12;
  s.Waiting = true;
  s.WaitingSince = 13;
  program_status::Table table;
  // The record under the empty key, in state "working", is the one ProgramIsLive reads. Its
  // 500000000 nanoseconds appear in the golden text as a ".5" fraction of the second.
  table.Records[""] =
      program_status::Record{.State = "working", .UpdatedAt = gotime::Time::Unix(1700000000, 500000000), .Seq = 1};
  table.Seq = 1;
  s.ProgramStatus = table;
  s.ProgramAttention = program_status::Attention{.Kind = "working", .Since = 14, .Progress = 40};
  s.ProgramGeneration = 3;
  s.ProgramLiveEndedAt = 15;
  s.Harness = "claude";
  s.ProgramRun = 2;
  s.Title = "notes";
  s.TitleAt = 16;
  s.TitleRun = 2;
  return s;
}

TEST(State, FullRecordGoldenAndRoundTrip) {
  TempDir tmp;
  std::string path = tmp.Join("holder.json");
  ASSERT_TRUE(Save(path, Full()));
  // The golden text fixes key order and indentation. fg_argv, fg_dir, fg_pid and fg_start are the
  // ForegroundProgram fields written flat at the top level, so reshaping that struct changes this
  // text.
  EXPECT_EQ(testsupport::ReadText(path), R"({
  "foreground_cmd": "vim notes.md",
  "fg_argv": [
    "vim",
    "notes.md"
  ],
  "fg_dir": "/home/a",
  "fg_pid": 42,
  "fg_start": 777,
  "report_bound_at": 10,
  "report_bound_pid": 42,
  "report_bound_start": 777,
  "cols": 120,
  "rows": 40,
  "last_resize_offset": 5000,
  "transcript_offset": 4000,
  "last_attached_at": 11,
  "last_detached_at": 12,
  "waiting": true,
  "waiting_since": 13,
  "program_status": {
    "records": {
      "": {
        "state": "working",
        "updated_at": "2023-11-14T22:13:20.5Z",
        "seq": 1
      }
    },
    "seq": 1
  },
  "program_attention": {
    "kind": "working",
    "since": 14,
    "progress": 40
  },
  "program_generation": 3,
  "program_live_ended_at": 15,
  "harness": "claude",
  "program_run": 2,
  "title": "notes",
  "title_at": 16,
  "title_run": 2
})");
  EXPECT_EQ(testsupport::PermBits(path), 0600);
  // Only holder.json is left in the directory, so any temporary file Save uses must be gone by the
  // time it returns.
  EXPECT_EQ(testsupport::ListDir(tmp.path()), std::vector<std::string>{"holder.json"});
  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, Full());
}

TEST(State, EmptyRecordIsAnEmptyObject) {
  TempDir tmp;
  ASSERT_TRUE(Save(tmp.Join("holder.json"), State{}));
  // Default-valued fields are not written at all, so an empty State is the bare object.
  EXPECT_EQ(testsupport::ReadText(tmp.Join("holder.json")), "{}");
  auto back = Load(tmp.Join("holder.json"));
  ASSERT_TRUE(back);
  // Absence survives the round trip: ForegroundProgram stays unset instead of coming back as a
  // zero-valued program.
  EXPECT_FALSE(back->ForegroundProgram.has_value());
}

TEST(State, MissingFileIsEmptyWithoutError) {
  TempDir tmp;
  auto got = Load(tmp.Join("holder.json"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, State{});
}

TEST(State, DamagedRecordIsUnparseableAndLeftInPlace) {
  TempDir tmp;
  std::string path = tmp.Join("holder.json");
  // The object is truncated. The error text layers the parse step and path over the sentinel's
  // text and the JSON decoder's own message.
  testsupport::WriteText(path, "{\"fg_pid\": 4");
  auto got = Load(path);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrUnparseable));
  EXPECT_EQ(got.error().Text(),
            "holder_state: parse " + path + ": holder_state: unparseable record: unexpected end of JSON input");
  // Load neither deletes nor rewrites the damaged file.
  EXPECT_EQ(testsupport::ReadText(path), "{\"fg_pid\": 4");

  testsupport::WriteText(path, R"({"cols": -1})");  // a type error is damage too
  got = Load(path);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrUnparseable));
}

TEST(State, UnreadableFileIsNotUnparseable) {
  TempDir tmp;
  std::string path = tmp.Join("holder.json");
  // A directory at the path makes the read itself fail. That error comes from the read step and
  // does not match ErrUnparseable.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto got = Load(path);
  ASSERT_FALSE(got);
  EXPECT_FALSE(errors::Is(got.error(), ErrUnparseable));
  EXPECT_EQ(got.error().Text(), "holder_state: read " + path + ": safe_file: " + path + " is a directory");
}

TEST(State, ForegroundIdentityAndReportInForce) {
  State s = Full();
  // The identity is the foreground program's PID and start, here 42 and 777.
  EXPECT_EQ(s.ForegroundIdentity(), (std::pair<json::Int, std::int64_t>{42, 777}));
  // In force only when the time given equals ReportBoundAt (10) and the bound PID and start match
  // the identity. A time of 11 misses, and a start of 778 breaks the match.
  EXPECT_TRUE(s.ReportInForce(10));
  EXPECT_FALSE(s.ReportInForce(11));
  State other_start = s;
  other_start.ForegroundProgram->Start = 778;
  EXPECT_FALSE(other_start.ReportInForce(10));

  State zero;
  zero.ForegroundProgram = ForegroundProgram{.PID = 5, .Start = 6};
  EXPECT_FALSE(zero.ReportInForce(0));  // bind time 0 never counts, even with all-zero bound fields
  State no_pid;
  // An empty ForegroundProgram has PID 0, which never counts, even at the bound time 1.
  no_pid.ForegroundProgram = ForegroundProgram{};
  no_pid.ReportBoundAt = 1;
  EXPECT_FALSE(no_pid.ReportInForce(1));
  // With no foreground program at all, the identity is the pair {0, 0}.
  EXPECT_EQ(State{}.ForegroundIdentity(), (std::pair<json::Int, std::int64_t>{0, 0}));
  EXPECT_FALSE(State{}.ReportInForce(10));
}

TEST(State, ProgramIsLive) {
  State s = Full();
  // Full is live. Removing the attention record, or marking the empty-keyed status record "done",
  // each makes it not live.
  EXPECT_TRUE(s.ProgramIsLive());
  State no_attention = s;
  no_attention.ProgramAttention.reset();
  EXPECT_FALSE(no_attention.ProgramIsLive());
  State done = s;
  done.ProgramStatus->Records[""].State = "done";
  EXPECT_FALSE(done.ProgramIsLive());
}

}  // namespace
}  // namespace vormel::holder_state
