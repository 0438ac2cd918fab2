// Reads of real session files: rings, records and transcripts written by
// their own writers, including transcripts trimmed while a read runs.
#include "daemon/internal/tenant/session/reads.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/osys/osys.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/holder_state/holder_state.h"
#include "daemon/internal/on_disk_ring/ring.h"
#include "daemon/internal/paths/paths.h"
#include "daemon/internal/session_metadata/session_metadata.h"
#include "daemon/internal/spawn/spawn.h"
#include "daemon/internal/tenant/session/listen_testing.h"
#include "daemon/internal/tenant/session/listing.h"
#include "daemon/internal/tenant/session/session.h"
#include "daemon/internal/transcript/transcript.h"

namespace vormel::tenant::session {
namespace {

namespace fs = std::filesystem;
using testsupport::ErrText;
using testsupport::TempDir;
using testsupport::WriteText;

// Copies a line's bytes into a string so expectations can compare it with literals.
std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Writes each string as one record through the transcript's own writer, so both the lines file and
// its index are real. A failed create, append or close records a fatal failure and leaves this
// helper early.
void WriteTranscript(const std::string& folder, const std::vector<std::string>& lines) {
  auto w = transcript::Writer::Create(folder + "/transcript");
  ASSERT_TRUE(w) << w.error().Text();
  for (const auto& l : lines) ASSERT_TRUE((*w)->AppendRecord(l));
  ASSERT_TRUE((*w)->Close());
}

// The trim limits are overridden only while limits is in scope, which covers the create, the trim
// and the close.
void TrimTranscript(const std::string& folder, std::int64_t above, std::int64_t keep) {
  osys::Override<transcript::TrimLimits> limits(transcript::trimLimits, {above, keep});
  auto w = transcript::Writer::Create(folder + "/transcript");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Trim());
  ASSERT_TRUE((*w)->Close());
}

// Gives lines L0, L1 and onward, so a line's text names its own line number and a page can be
// checked by text alone.
std::vector<std::string> Numbered(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("L" + std::to_string(i));
  return out;
}

// Big-endian: byte 0 takes bits 56–63 and byte 7 bits 0–7, so 5 becomes seven zero bytes and then
// 0x05. Tests use it to build index files by hand.
std::string BE64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[std::size_t(i)] = char(v >> (56 - 8 * i));
  return s;
}

// A failed read records a non-fatal failure and yields an empty page, so later checks fail on
// content instead of crashing.
TranscriptPage Page(const std::string& folder, std::int64_t first, std::int64_t max) {
  auto p = ReadTranscriptPage(folder, first, max);
  EXPECT_TRUE(p) << p.error().Text();
  return p.value_or(TranscriptPage{});
}

TEST(Reads, PageWindows) {
  TempDir dir;
  WriteTranscript(dir.path(), Numbered(100));
  TrimTranscript(dir.path(), 100, 150);  // keeps the newest lines behind a break
  auto whole = Page(dir.path(), 0, 1000);
  // origin is the first line number still held after the trim; the line there is the break record.
  const std::int64_t origin = whole.first;
  ASSERT_GT(origin, 0);
  EXPECT_TRUE(transcript::IsDiscontinuityLine(Text(whole.lines[0])));
  EXPECT_EQ(Text(whole.lines.back()), "L99");
  // total still counts the trimmed lines, so it stays 100 while the page starts at origin.
  EXPECT_EQ(whole.total, 100);
  struct Case {
    const char* name;
    std::int64_t first, max;
    std::int64_t want_first;
    std::size_t want_lines;
  };
  const Case cases[] = {
      {"max 0", origin + 2, 0, origin + 2, 0},
      {"below the origin", 3, 2, origin, 2},
      {"negative", -5, 1, origin, 1},
      {"past the total", 500, 10, 500, 0},
      {"tail", 98, 10, 98, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Page(dir.path(), c.first, c.max);
    EXPECT_EQ(p.first, c.want_first);
    EXPECT_EQ(p.total, 100);
    ASSERT_EQ(p.lines.size(), c.want_lines);
    if (!p.lines.empty()) {
      EXPECT_EQ(Text(p.lines[0]), Text(whole.lines[std::size_t(p.first - origin)]));
    }
  }
  // A negative max is an error, unlike max 0, which is an empty page.
  auto neg = ReadTranscriptPage(dir.path(), 0, -1);
  ASSERT_FALSE(neg);
  EXPECT_TRUE(errors::Is(neg.error(), ErrHistoryMaxNegative));
  EXPECT_EQ(neg.error().Text(), "tenant/session: history max_lines must not be negative: got -1");
}

TEST(Reads, PageBudgets) {
  TempDir many;
  WriteTranscript(many.path(), Numbered(150000));
  // Asking for a million of 150000 lines still yields exactly kPageLineCap lines.
  EXPECT_EQ(Page(many.path(), 0, 1000000).lines.size(), std::size_t(kPageLineCap));

  // Breaks have their own budget; ordinary lines go on after them.
  TempDir breaks;
  std::vector<std::string> lines(20000, transcript::DiscontinuityRecord(12345));
  lines.push_back("after");
  WriteTranscript(breaks.path(), lines);
  // Every record here is the same break, so each costs the same; the page holds as many as fit
  // kBreakBudget by integer division.
  const std::int64_t cost = transcript::WireCost(std::int64_t(lines[0].size()));
  auto p = Page(breaks.path(), 0, 100000);
  EXPECT_EQ(std::int64_t(p.lines.size()), kBreakBudget / cost);

  // A line over the whole budget comes alone, and ends a page it does not
  // start.
  TempDir huge;
  std::string big(std::size_t(kLineBudget) + 10, 'h');
  WriteTranscript(huge.path(), {"small", big, "tail"});
  // "small" comes alone because the oversized line after it does not fit the rest of the page.
  auto first = Page(huge.path(), 0, 10);
  ASSERT_EQ(first.lines.size(), 1u);
  EXPECT_EQ(Text(first.lines[0]), "small");
  // Starting at the oversized line returns it whole, and "tail" does not join it.
  auto alone = Page(huge.path(), 1, 10);
  ASSERT_EQ(alone.lines.size(), 1u);
  EXPECT_EQ(alone.lines[0].size(), big.size());
}

TEST(Reads, LinesTheIndexPromises) {
  TempDir dir;
  // The last line has no newline; a further entry points past the end.
  WriteText(dir.path() + "/transcript", "one\ntwo");
  // The header sets origin 5. Entries 0 and 4 start "one" and "two", and the entry 99 points past
  // the 7-byte lines file.
  WriteText(dir.path() + "/transcript.idx", BE64(5) + BE64(0) + BE64(4) + BE64(99));
  auto p = Page(dir.path(), 0, 10);
  EXPECT_EQ(p.first, 5);
  EXPECT_EQ(p.total, 7);
  ASSERT_EQ(p.lines.size(), 2u);
  EXPECT_EQ(Text(p.lines[1]), "two");

  TempDir none;
  // A folder with no transcript reads as an empty page, and a search over it ends done with no
  // lines instead of failing.
  auto empty = Page(none.path(), 0, 10);
  EXPECT_EQ(empty.total, 0);
  EXPECT_TRUE(empty.lines.empty());
  protocol::SessionSearchRequest req{.sid = "s", .query = "x"};
  auto s = searchTranscript(context::Background(), none.path(), req);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->done);
  EXPECT_EQ(s->total_lines, 0);

  TempDir bad;
  WriteText(bad.path() + "/transcript", "x\n");
  // An origin with only the top bit set does not fit a signed 64-bit line number, so the header is
  // rejected.
  WriteText(bad.path() + "/transcript.idx", BE64(std::uint64_t(1) << 63) + BE64(0));
  EXPECT_EQ(ErrText(ReadTranscriptPage(bad.path(), 0, 1)),
            "tenant/session: transcript index header origin 9223372036854775808 is not a line number");
}

// A trim of the same transcript, made aside, whose new files a test
// publishes by hand.
struct StagedTrim {
  TempDir aside;
  // Trims copies of both files, so the live folder keeps its untrimmed files until a test
  // publishes the result.
  explicit StagedTrim(const std::string& folder, std::int64_t above, std::int64_t keep) {
    fs::copy_file(folder + "/transcript", aside.path() + "/transcript");
    fs::copy_file(folder + "/transcript.idx", aside.path() + "/transcript.idx");
    TrimTranscript(aside.path(), above, keep);
  }
  // Stages the trimmed files beside the live ones under .new names; the test publishes them itself
  // by rename.
  void Stage(const std::string& folder) {
    fs::copy_file(aside.path() + "/transcript", folder + "/transcript.new");
    fs::copy_file(aside.path() + "/transcript.idx", folder + "/transcript.idx.new");
  }
};

TEST(Reads, TrimBetweenTheOpensIsReadAgain) {
  TempDir dir;
  WriteTranscript(dir.path(), Numbered(100));
  // Each case writes the same 100 lines into a fresh folder, so the trim made once from dir fits
  // every case's files.
  StagedTrim trim(dir.path(), 100, 150);
  const std::string t = dir.path() + "/transcript";
  struct Case {
    const char* name;
    bool half;  // only the lines file is published at the first open
  };
  for (const Case c : {Case{"both files", false}, Case{"lines file only", true}}) {
    SCOPED_TRACE(c.name);
    TempDir d;
    WriteTranscript(d.path(), Numbered(100));
    trim.Stage(d.path());
    const std::string p = d.path() + "/transcript";
    int calls = 0;
    // Completes the publish: the new index replaces the old one and the .trim marker goes away.
    auto finish = [p] {
      ASSERT_EQ(::rename((p + ".idx.new").c_str(), (p + ".idx").c_str()), 0);
      fs::remove(p + ".trim");
    };
    std::thread writer;
    // Only the first index open acts. It plants the .trim marker and swaps in the trimmed lines
    // file, as if a trim landed between opening the index and the lines.
    osys::Override<std::function<void(std::string_view)>> hook(transcriptIndexOpened, [&](std::string_view) {
      if (++calls > 1) return;
      WriteText(p + ".trim", BE64(1));
      ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
      if (!c.half) return finish();
      // The writer publishes the index a moment later.
      writer = std::thread([finish] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        finish();
      });
    });
    auto page = Page(d.path(), 0, 1000);
    EXPECT_EQ(calls, 2);
    ASSERT_GT(page.first, 0);
    EXPECT_TRUE(transcript::IsDiscontinuityLine(Text(page.lines[0])));
    // The lines after the break run on without a gap from the page's first line.
    EXPECT_EQ(Text(page.lines[1]), "L" + std::to_string(page.first + 1));
    EXPECT_EQ(Text(page.lines.back()), "L99");
    // The thread must be joined before it is destroyed, because destroying a joinable std::thread
    // terminates the program.
    if (writer.joinable()) writer.join();
  }

  // Replaced on every attempt: the second failure reaches the caller.
  int trims = 0;
  // Each index open swaps in a copy of the index, so every attempt sees the index republished.
  osys::Override<std::function<void(std::string_view)>> always(transcriptIndexOpened, [&](std::string_view) {
    ++trims;
    fs::copy_file(t + ".idx", t + ".idx.copy");
    fs::rename(t + ".idx.copy", t + ".idx");
  });
  auto r = ReadTranscriptPage(dir.path(), 0, 10);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrTranscriptRepublished));
  EXPECT_EQ(trims, 2);
  protocol::SessionSearchRequest req{.sid = "s", .query = "L"};
  // The hook is still installed, so the search meets the same republishing on each attempt.
  auto s = searchTranscript(context::Background(), dir.path(), req);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), ErrTranscriptRepublished));
}

// A trim in place rewrites and punches bytes of the lines file that a read
// holding the old index may take: a page or a search that overlapped one
// is read again and shows the published lines, never zeros or the record
// where old lines were.
TEST(Reads, ATrimInPlaceDuringAReadIsReadAgain) {
  struct Case {
    const char* name;
    bool search;
  } cases[] = {{"a page", false}, {"a search", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteTranscript(dir.path(), Numbered(200));
    int reads = 0;
    // The first read performs an in-place trim through a real writer; later reads pass through
    // untouched.
    osys::Override<std::function<void(std::string_view)>> hook(transcriptReading, [&](std::string_view) {
      if (++reads > 1) return;
      osys::Override<transcript::TrimLimits> limits(transcript::trimLimits,
                                                    {.above = 600, .keep = 300, .rewrite_below = 0});
      auto w = transcript::Writer::Create(dir.path() + "/transcript");
      ASSERT_TRUE(w);
      const std::int64_t size = (*w)->Size();
      ASSERT_TRUE((*w)->Trim());
      // An unchanged size shows the lines file was rewritten in place rather than replaced by a
      // smaller one.
      ASSERT_EQ((*w)->Size(), size) << "the trim was expected in place";
      ASSERT_TRUE((*w)->Close());
    });
    if (c.search) {
      protocol::SessionSearchRequest req{.sid = "s", .query = "L1", .max_matches = 200};
      auto s = searchTranscript(context::Background(), dir.path(), req);
      ASSERT_TRUE(s) << s.error().Text();
      ASSERT_FALSE(s->matches.empty());
      for (const auto& m : s->matches) {
        // A match whose text does not name its own line would show stale bytes or zeros from the
        // trimmed region.
        EXPECT_EQ(Text(m.text), "L" + std::to_string(m.line)) << "line " << m.line;
      }
      EXPECT_GT(s->matches.back().line, 100) << "lines dropped by the trim were shown";
    } else {
      auto page = Page(dir.path(), 0, 1000);
      ASSERT_GT(page.first, 0);
      EXPECT_TRUE(transcript::IsDiscontinuityLine(Text(page.lines[0])));
      for (std::size_t i = 1; i < page.lines.size(); ++i) {
        EXPECT_EQ(Text(page.lines[i]), "L" + std::to_string(page.first + std::int64_t(i)));
      }
      EXPECT_EQ(Text(page.lines.back()), "L199");
    }
    EXPECT_EQ(reads, 2);
  }
}

// The backend's searcher and the broker report a cancelled search with one
// value, the one the interface names, so a caller can tell it from a failure.
TEST(Reads, ACancelledSearchEndsWithTheInterfacesSentinel) {
  TempDir dir;
  WriteTranscript(dir.path(), Numbered(100));
  auto [ctx, cancel] = context::WithCancel(context::Background());
  // The context is cancelled before the call, so the search must end with the sentinel instead of
  // results.
  cancel();
  protocol::SessionSearchRequest req{.sid = "s", .query = "L"};
  auto s = searchTranscript(ctx, dir.path(), req);
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), spawn::ErrSearchCancelled)) << s.error().Text();
  EXPECT_EQ(s.error().Text(), "search cancelled");
}

TEST(Reads, RingSnapshotsAndSizes) {
  TempDir dir;
  {
    auto ring = on_disk_ring::Ring::Open(dir.path() + "/scrollback", 4096);
    ASSERT_TRUE(ring);
    // 3 × 2000 = 6000 bytes go into a 4096-byte ring, so it wraps and only the newest 4096 bytes
    // remain.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE((*ring)->Write(std::string(2000, char('a' + i))));
    ASSERT_TRUE((*ring)->Close());
  }
  auto wrapped = ReadRingSince(dir.path(), 0);
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(wrapped->Total, 6000);
  // The baseline is the stream offset of the oldest kept byte: 6000 - 4096 = 1904.
  EXPECT_EQ(wrapped->Baseline, 6000 - 4096);
  EXPECT_EQ(wrapped->Data.size(), 4096u);
  // With no meta.json or holder.json in the folder, the size reads as 80 × 24.
  EXPECT_EQ(wrapped->Cols, 80);
  EXPECT_EQ(wrapped->Rows, 24);
  // Asking past the end gives no data, and the baseline moves to the total, 6000.
  auto past = ReadRingSince(dir.path(), 9000);
  ASSERT_TRUE(past);
  EXPECT_TRUE(past->Data.empty());
  EXPECT_EQ(past->Baseline, 6000);
  auto tail = ReadRingTail(dir.path());
  ASSERT_TRUE(tail);
  EXPECT_EQ(Text(*tail), Text(wrapped->Data));

  ASSERT_OK(session_metadata::Save(dir.path() + "/meta.json",
                                   {.Sid = "s", .Cols = 100, .Rows = 30, .Status = "live", .HolderVersion = "v1"}));
  holder_state::State st;
  st.Cols = 120;
  ASSERT_OK(holder_state::Save(dir.path() + "/holder.json", st));
  auto sized = ReadRingSince(dir.path(), 0);
  // holder.json's Cols, 120, wins over meta's 100. Rows is not set in that holder state, and 30
  // from meta.json is expected.
  EXPECT_EQ(sized->Cols, 120);
  EXPECT_EQ(sized->Rows, 30);

  TempDir none;
  // A folder with no ring fails the tail read, with the ring's error wrapped under this prefix.
  EXPECT_TRUE(ErrText(ReadRingTail(none.path())).starts_with("tenant/session: read open ring: on_disk_ring: "));
}

TEST(Reads, LeaderOf) {
  if (fs::exists(paths::UserDirsPath())) GTEST_SKIP() << "a user-dirs file moves user roots on this host";
  TempDir home;
  // Uses the real effective uid and a temporary home, so SessionsRoot lands inside the temporary
  // folder.
  account::ResolvedUser user{.Username = "nobody-here", .UID = ::geteuid(), .Home = home.path(), .Shell = "/bin/sh"};
  std::string root = *SessionsRoot(user);
  // Writes the folder's meta.json. When serve is set, it listens on the folder's sock so a holder
  // probe connects, and returns the listener's descriptor; otherwise it returns -1.
  auto make = [&](std::string sid, session_metadata::Meta m, bool serve) {
    std::string d = root + "/" + sid;
    fs::create_directories(d);
    EXPECT_OK(session_metadata::Save(d + "/meta.json", m));
    if (!serve) return -1;
    return ListenAt(d + "/sock");
  };
  // A child of this process plays the shell; this process its holder.
  pid_t shell = ::fork();
  // The child only pauses, so its pid stays valid until the test kills it.
  if (shell == 0) {
    ::pause();
    ::_exit(0);
  }
  // Formats small numbers as 32 hex digits, so each sid passes ValidateSid.
  std::string a = fmt::format("{:032x}", 0xa1), b = fmt::format("{:032x}", 0xa2), c = fmt::format("{:032x}", 0xa3);
  int fa = make(a, {.Sid = b, .Status = "live", .LeaderPID = shell}, true);  // names another sid
  int fb = make(b, {.Sid = b, .Status = "live", .HolderPID = ::getpid(), .OpenedKind = "cli"}, true);
  make(c, {.Sid = c, .Status = "live", .LeaderPID = 4242}, false);  // no holder answers
  // Only folder b carries this process as its holder pid and the opened kind "cli"; the lookup for
  // the shell's pid is expected to report b with that kind.
  auto found = leaderOf(user, shell);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->sid, b);
  EXPECT_EQ(found->opened_kind, "cli");
  // 4242 appears only in folder c, which has no listening socket, and no folder names pid 1 or pid
  // 0.
  EXPECT_FALSE(leaderOf(user, 4242));
  EXPECT_FALSE(leaderOf(user, 1));
  EXPECT_FALSE(leaderOf(user, 0));
  ::kill(shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  ::close(fa);
  ::close(fb);
}

}  // namespace
}  // namespace vormel::tenant::session
