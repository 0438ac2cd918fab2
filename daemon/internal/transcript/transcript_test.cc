/*
 * Tests the transcript writer against golden files and against hand-built lines and index files.
 * The cases cover fresh layouts, index repair in Create, trim limits, recovery from stopped
 * rewrite trims and in-place trims, time checkpoints, discontinuity records and wire cost. Helpers
 * encode big-endian entries, swap the global trimLimits for one scope, plant or compare golden
 * triples, and read records back through the index the way another process would. Any writer made
 * inside a Limits scope trims by those limits until the scope ends.
 */
#include "daemon/internal/transcript/transcript.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"

namespace vormel::transcript {
namespace {

using testsupport::ListDir;
using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// The path is relative, so the tests must run with the package directory as the working directory.
std::string Golden(const std::string& name) { return ReadText("testdata/" + name); }

// EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning void;
// callers follow with ASSERT_TRUE(w) to stop on the nullptr.
std::unique_ptr<Writer> MustCreate(const std::string& path) {
  auto w = Writer::Create(path);
  EXPECT_TRUE(w) << w.error().Text();
  return w ? std::move(*w) : nullptr;
}

// Most significant byte first, as in the index: 21 becomes seven zero bytes and then 0x15.
std::string BE64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = char(v >> (56 - 8 * i));
  return s;
}

// Shrinks the trim limits for one scope.
class Limits {
 public:
  // The other TrimLimits fields keep their defaults (rewrite_below 1 MiB), so the few bytes these
  // small limits drop always take the rewrite path.
  Limits(std::int64_t above, std::int64_t keep) : saved_(trimLimits) { trimLimits = {above, keep}; }
  explicit Limits(TrimLimits l) : saved_(trimLimits) { trimLimits = l; }
  ~Limits() { trimLimits = saved_; }

 private:
  TrimLimits saved_;
};

// Copies the golden triple `name` to P and its companions.
void PlantGolden(const std::string& name, const std::string& path) {
  WriteText(path, Golden(name + ".transcript"));
  WriteText(IndexPath(path), Golden(name + ".transcript.idx"));
  WriteText(TimesPath(path), Golden(name + ".transcript.times"));
}

void ExpectGolden(const std::string& name, const std::string& path) {
  EXPECT_EQ(ReadText(path), Golden(name + ".transcript"));
  EXPECT_EQ(ReadText(IndexPath(path)), Golden(name + ".transcript.idx"));
  EXPECT_EQ(ReadText(TimesPath(path)), Golden(name + ".transcript.times"));
}

TEST(Transcript, FreshTranscriptMatchesTheLayouts) {
  TempDir tmp;
  std::string path = tmp.Join("transcript");
  auto w = MustCreate(path);
  // A fresh index is only the 8-byte origin 0, with no entries.
  EXPECT_EQ(ReadText(IndexPath(path)), std::string(8, '\0'));
  ASSERT_TRUE(w->AppendRecord("one"));
  ASSERT_TRUE(w->AppendRecord("\x1b[1mtwo\x1b[m"));
  ASSERT_TRUE(w->AppendRecord("three"));
  EXPECT_EQ(w->Lines(), 3);
  EXPECT_EQ(w->Origin(), 0);
  // Each record costs its bytes plus a newline: "one" 3+1, the SGR-wrapped "two" 10+1, "three"
  // 5+1, giving 21.
  EXPECT_EQ(w->Size(), 4 + 11 + 6);
  ASSERT_TRUE(w->Sync());
  // The checkpoint stores the next line number (3), not the last one written.
  ASSERT_TRUE(AppendTimeCheckpoint(path, w->Lines(), 1700000000));
  ExpectGolden("three", path);
  for (const char* f : {"transcript", "transcript.idx", "transcript.times"}) {
    EXPECT_EQ(testsupport::PermBits(tmp.Join(f)), 0600) << f;
  }
  ASSERT_TRUE(w->Close());
  // A later writer continues the numbering.
  w = MustCreate(path);
  EXPECT_EQ(w->Lines(), 3);
  // A reopened writer takes Size from the lines file and Lines from the index entries.
  EXPECT_EQ(w->Size(), 21);
  ASSERT_TRUE(w->AppendRecord("four"));
  ASSERT_TRUE(w->Close());
  // The fourth entry follows the 8-byte origin and three 8-byte entries and points at the old end,
  // offset 21.
  EXPECT_EQ(ReadText(IndexPath(path)).substr(8 + 24), BE64(21));
}

TEST(Transcript, AppendLineRendersTheRow) {
  TempDir tmp;
  std::string path = tmp.Join("transcript");
  auto w = MustCreate(path);
  screen::Row row;
  for (char c : std::string("hi  ")) row.push_back(screen::Cell{.Rune = c});
  ASSERT_TRUE(w->AppendLine(row));
  ASSERT_TRUE(w->Close());
  // The row's trailing blanks are passed as they are; the file must hold exactly EncodeLine's
  // output plus a newline.
  EXPECT_EQ(ReadText(path), screen::EncodeLine(row) + "\n");
}

TEST(Transcript, CreateRepairsTheIndexTail) {
  struct Case {
    const char* name;
    std::string lines;
    std::string index;
    std::int64_t want_lines;
    std::string want_index;
  } cases[] = {
      {"missing index", "a\nb\n", "", 0, BE64(0)},
      {"short index", "a\n", "\0\0\0", 0, BE64(0)},
      {"torn final entry", "a\nb\n", BE64(0) + BE64(0) + BE64(2) + "\0\0\0", 2, BE64(0) + BE64(0) + BE64(2)},
      {"entries past the lines", "a\nb\n", BE64(7) + BE64(0) + BE64(2) + BE64(4) + BE64(9), 2,
       BE64(7) + BE64(0) + BE64(2)},
      {"record without an entry stays unnumbered", "a\nb\nc\n", BE64(0) + BE64(0) + BE64(2), 2,
       BE64(0) + BE64(0) + BE64(2)},
      // Index files a session's own processes could have written: the
      // index is cut at its first entry out of order or past the lines.
      {"an entry at 2^64 - 256 between entries inside the lines", Golden("session-folder/transcript-high-offset"),
       Golden("session-folder/transcript-high-offset.idx"), 1, BE64(0) + BE64(0)},
      {"entries out of order", "a\nb\nc\n", BE64(3) + BE64(0) + BE64(4) + BE64(2), 2, BE64(3) + BE64(0) + BE64(4)},
      {"an entry repeated", "a\nb\nc\n", BE64(0) + BE64(0) + BE64(2) + BE64(2) + BE64(4), 2,
       BE64(0) + BE64(0) + BE64(2)},
      {"an entry past the lines before one inside them", "a\nb\nc\n", BE64(0) + BE64(0) + BE64(9) + BE64(4), 1,
       BE64(0) + BE64(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string path = tmp.Join("transcript");
    WriteText(path, c.lines);
    // An empty index string means no index file at all, so Create has to create it.
    if (!c.index.empty()) WriteText(IndexPath(path), c.index);
    auto w = MustCreate(path);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Lines(), c.want_lines);
    // Size counts every byte of the lines file, including records the repair left without an
    // entry.
    EXPECT_EQ(w->Size(), std::int64_t(c.lines.size()));
    EXPECT_EQ(ReadText(IndexPath(path)), c.want_index);
    // The next record goes after everything in the lines file.
    ASSERT_TRUE(w->AppendRecord("z"));
    ASSERT_TRUE(w->Close());
    // The new entry equals the old lines size, so "z" lands after the unnumbered bytes as well.
    EXPECT_EQ(ReadText(IndexPath(path)), c.want_index + BE64(c.lines.size()));
    // A reader counts the record appended after the repair.
    int fd = ::open(IndexPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The lines size passed is the old size plus "z\n", so every kept entry and the new one are
    // below it.
    auto live = LiveEntries(fd, std::int64_t(ReadText(IndexPath(path)).size()), std::int64_t(c.lines.size()) + 2);
    ::close(fd);
    ASSERT_TRUE(live);
    EXPECT_EQ(*live, c.want_lines + 1);
  }
}

TEST(Transcript, DamagedOriginFailsCreate) {
  TempDir tmp;
  std::string path = tmp.Join("transcript");
  // An origin with the top bit set does not fit a signed line number, so Create fails instead of
  // repairing; the lines file need not exist.
  WriteText(IndexPath(path), BE64(std::uint64_t(1) << 63));
  auto w = Writer::Create(path);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "transcript: index header origin 9223372036854775808 is not a line number");
}

TEST(Transcript, ForcedTrimLeavesOriginAndDiscontinuityRecord) {
  TempDir tmp;
  std::string path = tmp.Join("transcript");
  Limits limits(64, 32);
  auto w = MustCreate(path);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(w->AppendRecord(fmt::format("line-{:02}", i)));
  ASSERT_TRUE(AppendTimeCheckpoint(path, 3, 1700000001));
  ASSERT_TRUE(AppendTimeCheckpoint(path, 10, 1700000002));
  ASSERT_TRUE(w->Flush());
  ExpectGolden("ten", path);
  ASSERT_TRUE(w->Trim());
  // Checkpoints are trimmed by a separate call; only (10, …) survives, since its line is above
  // origin 5.
  ASSERT_TRUE(TrimTimeCheckpoints(path, w->Origin()));
  ExpectGolden("ten_trimmed", path);
  EXPECT_EQ(w->Origin(), 5);
  EXPECT_EQ(w->Lines(), 5);
  // No staging file or trim marker is left behind after a successful trim.
  EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"transcript", "transcript.idx", "transcript.times"}));
  // The writer goes on after the trim, and a new writer agrees with it.
  ASSERT_TRUE(w->AppendRecord("line-10"));
  ASSERT_TRUE(w->Close());
  w = MustCreate(path);
  EXPECT_EQ(w->Origin(), 5);
  EXPECT_EQ(w->Lines(), 6);
  EXPECT_TRUE(ReadText(path).ends_with("line-09\nline-10\n"));
}

TEST(Transcript, TrimBoundaries) {
  struct Case {
    const char* name;
    std::vector<std::string> records;
    bool trims;
    std::int64_t want_origin;
    std::int64_t want_lines;
  } cases[] = {
      // 8 records of 8 bytes: exactly the limit does not trim.
      {"at the limit", std::vector<std::string>(8, "1234567"), false, 0, 8},
      // One byte more trims, keeping the lines that start within the last 32.
      {"one byte over",
       [] {
         std::vector<std::string> r(8, "1234567");
         r.push_back("");
         return r;
       }(),
       true, 4, 5},
      // A last record longer than what is kept: every line goes.
      {"one huge record", {"a", std::string(70, 'x')}, true, 1, 1},
      // 40 empty records: 40 bytes of lines but 320 of index; the index
      // keeps no more than 32 bytes of entries.
      {"short lines put the index over", std::vector<std::string>(40, ""), true, 35, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string path = tmp.Join("transcript");
    Limits limits(64, 32);
    auto w = MustCreate(path);
    for (const auto& r : c.records) ASSERT_TRUE(w->AppendRecord(r));
    std::int64_t before = w->Size();
    ASSERT_TRUE(w->Trim());
    // A change in Size is how the test tells whether a trim happened.
    EXPECT_EQ(w->Size() != before, c.trims);
    EXPECT_EQ(w->Origin(), c.want_origin);
    EXPECT_EQ(w->Lines(), c.want_lines);
    ASSERT_TRUE(w->Close());
    std::string lines = ReadText(path);
    if (c.trims) {
      // With default rewrite_below these small trims rewrite, so the record is the first line of
      // the file.
      EXPECT_TRUE(IsDiscontinuityLine(lines.substr(0, lines.find('\n'))));
    }
  }
}

TEST(Transcript, TrimCrashRecovery) {
  struct Case {
    const char* name;
    bool lines_renamed;  // P.new already moved over P
    bool marker;         // the commit marker was written
    const char* want;    // golden triple after Create
  } cases[] = {
      {"marker written, nothing renamed", false, true, "ten_trimmed"},
      {"marker written, lines renamed", true, true, "ten_trimmed"},
      {"staged but not committed", false, false, "ten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string path = tmp.Join("transcript");
    PlantGolden("ten", path);
    // The times file is planted already trimmed in every case, so only the lines and index show
    // which state Create chose.
    WriteText(TimesPath(path), Golden("ten_trimmed.transcript.times"));
    WriteText(IndexPath(path) + ".new", Golden("ten_trimmed.transcript.idx"));
    WriteText(c.lines_renamed ? path : path + ".new", Golden("ten_trimmed.transcript"));
    // The marker carries the new origin, 5.
    if (c.marker) WriteText(trimMarkerPath(path), BE64(5));
    auto w = MustCreate(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->Close());
    EXPECT_EQ(ReadText(path), Golden(std::string(c.want) + ".transcript"));
    EXPECT_EQ(ReadText(IndexPath(path)), Golden(std::string(c.want) + ".transcript.idx"));
    // Create removes the .new files and the marker whether it finishes the trim or abandons it.
    EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"transcript", "transcript.idx", "transcript.times"}));
  }
}

TEST(Transcript, ClosedWriterRefuses) {
  TempDir tmp;
  auto w = MustCreate(tmp.Join("transcript"));
  ASSERT_TRUE(w->Close());
  // A second Close succeeds and does nothing.
  EXPECT_TRUE(w->Close());
  for (auto st : {w->AppendRecord("x"), w->Flush(), w->Sync(), w->Trim()}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "transcript: writer is closed");
  }
}

TEST(Transcript, TimeCheckpoints) {
  TempDir tmp;
  std::string path = tmp.Join("transcript");
  ASSERT_TRUE(AppendTimeCheckpoint(path, 10, 111));
  ASSERT_TRUE(AppendTimeCheckpoint(path, 20, 222));
  struct Case {
    std::int64_t line, want;
  } cases[] = {{0, 111}, {9, 111}, {10, 222}, {19, 222}, {20, 0}, {500, 0}};
  int fd = ::open(TimesPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // 32 bytes is the size of two 16-byte checkpoints.
    auto t = TimeAt(fd, 32, c.line);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(*t, c.want);
  }
  EXPECT_EQ(*TimeAt(fd, 0, 0), 0);
  ::close(fd);
  // A torn tail is dropped by a trim; (10, T1) goes at origin 10.
  std::string data = ReadText(TimesPath(path));
  // Four bytes that do not form a whole checkpoint.
  WriteText(TimesPath(path), data + "torn");
  ASSERT_TRUE(TrimTimeCheckpoints(path, 10));
  // At origin 10 the (10, 111) checkpoint is dropped (10 is not above 10), the torn bytes go, and
  // only the second checkpoint stays.
  EXPECT_EQ(ReadText(TimesPath(path)), data.substr(16));
  // A missing times file is not an error.
  ASSERT_TRUE(TrimTimeCheckpoints(tmp.Join("none"), 10));
}

TEST(Transcript, DiscontinuityRecordsAndWireCost) {
  EXPECT_TRUE(IsDiscontinuityLine(DiscontinuityRecord(12)));
  EXPECT_TRUE(IsDiscontinuityLine(DiscontinuityRecordUnknown()));
  EXPECT_EQ(DiscontinuityRecord(12), std::string(kDiscontinuityMarker) + " 12 bytes of output were never recorded");
  // A line holding all but the last byte of the marker does not count; the whole marker is needed.
  EXPECT_FALSE(IsDiscontinuityLine(std::string(kDiscontinuityMarker).substr(0, 32)));
  EXPECT_FALSE(IsDiscontinuityLine("vormel-transcript-discontinuity: but no NUL byte"));
  struct Case {
    std::int64_t n, want;
  } cases[] = {{0, 32}, {20, 32}, {21, 32}, {22, 35}, {30, 43}, {300, 403}};
  for (const auto& c : cases) EXPECT_EQ(WireCost(c.n), c.want) << c.n;
}

// The numbered records as a reader finds them through the index.
std::map<std::int64_t, std::string> ReadRecords(const std::string& path) {
  const std::string lines = ReadText(path);
  const std::string index = ReadText(IndexPath(path));
  std::map<std::int64_t, std::string> out;
  if (index.size() < 8) return out;
  auto be = [&](std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(index[at + i]);
    return v;
  };
  const std::int64_t origin = std::int64_t(be(0));
  std::int64_t n = 0;
  for (std::size_t at = 8; at + 8 <= index.size(); at += 8, ++n) {
    const std::uint64_t off = be(at);
    // As a reader does, stop at the first entry at or past the lines size, since its bytes may not
    // be there yet.
    if (off >= lines.size()) break;
    // Without a newline after off, find returns npos and substr takes the rest of the file.
    out[origin + n] = lines.substr(off, lines.find('\n', off) - off);
  }
  return out;
}

// The length varies with line % 29, so records differ in size and trims fall at different offsets.
std::string Rec(std::int64_t line) { return fmt::format("rec-{:06}-{}", line, std::string(line % 29, 'r')); }

// A trim that drops much leaves the kept lines where they are: the lines
// file keeps its size with the dropped bytes punched to zeros, the record
// sits just before the first kept line, and every line keeps its number;
// once the hole passes its bound a trim rewrites the file from the start.
TEST(Transcript, TrimInPlaceKeepsTheLinesWhereTheyAre) {
  TempDir tmp;
  const std::string path = tmp.Join("transcript");
  // With rewrite_below 0 every trim starts in place, until the hole would pass 6000 bytes and a
  // rewrite resets it; both paths must run.
  Limits limits(TrimLimits{.above = 1024, .keep = 512, .rewrite_below = 0, .sparse_limit = 6000});
  std::map<std::int64_t, std::string> want;
  auto w = MustCreate(path);
  std::int64_t next = 0;
  int in_place = 0, rewrites = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int k = 0; k < 12; ++k, ++next) {
      ASSERT_TRUE(w->AppendRecord(Rec(next)));
      want[next] = Rec(next);
    }
    const std::int64_t size_before = w->Size();
    const std::int64_t origin_before = w->Origin();
    ASSERT_TRUE(w->Trim());
    // Flush so ReadRecords sees the appended bytes on disk.
    ASSERT_TRUE(w->Flush());
    if (w->Origin() != origin_before) {
      // Lines below the origin are gone; the origin is the record.
      for (auto it = want.begin(); it != want.end() && it->first <= w->Origin();) it = want.erase(it);
      auto got = ReadRecords(path);
      ASSERT_FALSE(got.empty());
      EXPECT_EQ(got.begin()->first, w->Origin());
      EXPECT_TRUE(IsDiscontinuityLine(got.begin()->second)) << got.begin()->second;
      got.erase(got.begin());
      EXPECT_EQ(got, want);
      const std::string lines = ReadText(path);
      const std::string index = ReadText(IndexPath(path));
      std::uint64_t first = 0;
      for (int i = 8; i < 16; ++i) first = (first << 8) | static_cast<unsigned char>(index[std::size_t(i)]);
      // An in-place trim keeps Size; the test expects the first entry past offset 0 and only zero
      // bytes before it.
      if (w->Size() == size_before) {
        ++in_place;
        EXPECT_GT(first, 0u);
        EXPECT_EQ(lines.substr(0, first).find_first_not_of('\0'), std::string::npos) << "dropped bytes left";
      } else {
        ++rewrites;
        EXPECT_EQ(first, 0u);
        EXPECT_LT(w->Size(), size_before);
      }
    }
    // Every seventh round a new writer must continue, including after an in-place trim that left
    // entry 0 away from offset 0.
    if (round % 7 == 6) {
      // A later writer goes on from where this one stands.
      ASSERT_TRUE(w->Close());
      w = MustCreate(path);
      ASSERT_TRUE(w);
    }
  }
  EXPECT_GT(in_place, 0);
  EXPECT_GT(rewrites, 0);
  ASSERT_TRUE(w->Close());
}

// A trim in place stopped at any point after its commit marker is finished
// by the next Create; one stopped before it leaves the old files.
TEST(Transcript, TrimInPlaceCrashRecovery) {
  // rewrite_below 0 forces the 40-record trim in place, checked at 685.
  Limits limits(TrimLimits{.above = 600, .keep = 300, .rewrite_below = 0});
  TempDir build;
  const std::string src = build.Join("transcript");
  {
    auto w = MustCreate(src);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(w->AppendRecord(Rec(i)));
    ASSERT_TRUE(w->Close());
  }
  const std::string old_lines = ReadText(src), old_index = ReadText(IndexPath(src));
  const auto old_records = ReadRecords(src);
  {
    auto w = MustCreate(src);
    const std::int64_t size = w->Size();
    ASSERT_TRUE(w->Trim());
    ASSERT_EQ(w->Size(), size) << "the trim was expected in place";
    ASSERT_TRUE(w->Close());
  }
  const std::string new_index = ReadText(IndexPath(src));
  const auto new_records = ReadRecords(src);
  ASSERT_NE(new_records, old_records);
  std::uint64_t at = 0;
  // The new index's first entry is where the trim wrote the discontinuity record.
  for (int i = 8; i < 16; ++i) at = (at << 8) | static_cast<unsigned char>(new_index[std::size_t(i)]);
  const std::string record = new_records.begin()->second + "\n";
  // The marker is rebuilt as the new origin, the record's offset and the record with its newline.
  const std::string marker = new_index.substr(0, 8) + BE64(at) + record;
  struct Case {
    const char* name;
    bool marker, record_written, index_renamed;
    bool finished;
  } cases[] = {
      {"index staged, no marker", false, false, false, false},
      {"marker written", true, false, false, true},
      {"marker and record written", true, true, false, true},
      {"index published, marker left", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string path = tmp.Join("transcript");
    std::string lines = old_lines;
    // The record overwrites bytes of the old lines at its offset; the file keeps its length, as an
    // in-place trim does.
    if (c.record_written) lines.replace(std::size_t(at), record.size(), record);
    WriteText(path, lines);
    WriteText(c.index_renamed ? IndexPath(path) : IndexPath(path) + ".new", new_index);
    // Until the rename, the old index stays published beside the staged .new one.
    if (!c.index_renamed) WriteText(IndexPath(path), old_index);
    if (c.marker) WriteText(trimMarkerPath(path), marker);
    auto w = MustCreate(path);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->AppendRecord("after"));
    ASSERT_TRUE(w->Close());
    auto got = ReadRecords(path);
    auto want = c.finished ? new_records : old_records;
    // Whichever state recovery picked, "after" must take the number after its last record.
    want[want.rbegin()->first + 1] = "after";
    EXPECT_EQ(got, want);
    // No times file exists here, since no checkpoint was written; the marker and staging files
    // must be gone.
    EXPECT_EQ(ListDir(tmp.path()), (std::vector<std::string>{"transcript", "transcript.idx"}));
  }
}

}  // namespace
}  // namespace vormel::transcript
