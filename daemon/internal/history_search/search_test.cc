// Searches over real transcript files written by the transcript writer.
#include "daemon/internal/history_search/search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/testsupport/temp_dir.h"
#include "daemon/internal/transcript/transcript.h"

namespace vormel::history_search {
namespace {

using testsupport::ReadText;
using testsupport::TempDir;
using testsupport::WriteText;

// Copies a byte payload into a std::string so the expectations can compare match text and context
// lines as plain strings.
std::string Text(const protocol::Bytes& b) { return std::string(b.begin(), b.end()); }
std::vector<std::string> Texts(const std::vector<protocol::Bytes>& v) {
  std::vector<std::string> out;
  for (const auto& b : v) out.push_back(Text(b));
  return out;
}

// One transcript on disk and the descriptors of a search over it.
class Transcript {
 public:
  // Each given line becomes one record through the transcript writer, which is closed before any
  // Open, so the lines file, its index and its time file are on disk when a search reads them.
  explicit Transcript(const std::vector<std::string>& lines) : path_(dir_.path() + "/transcript") {
    auto w = transcript::Writer::Create(path_);
    EXPECT_TRUE(w) << w.error().Text();
    for (const auto& l : lines) EXPECT_TRUE((*w)->AppendRecord(l));
    EXPECT_TRUE((*w)->Close());
  }
  ~Transcript() { CloseAll(); }

  std::string path() const { return path_; }

  // Trims keeping about the newest `keep` bytes (origin moves).
  void Trim(std::int64_t above, std::int64_t keep) {
    // The writer reads the global trimLimits, so the test swaps in small limits only for this trim
    // and puts the old ones back for every later test.
    auto saved = transcript::trimLimits;
    transcript::trimLimits = {above, keep};
    auto w = transcript::Writer::Create(path_);
    EXPECT_TRUE(w);
    EXPECT_TRUE((*w)->Trim());
    EXPECT_TRUE((*w)->Close());
    transcript::trimLimits = saved;
  }

  Source Open(Limits limits = DefaultLimits) {
    // Closing first lets a test call Open again, as after Trim, and get descriptors and sizes for
    // the files as they now are.
    CloseAll();
    lines_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    index_ = ::open(transcript::IndexPath(path_).c_str(), O_RDONLY | O_CLOEXEC);
    times_ = ::open(transcript::TimesPath(path_).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat ls{}, is{}, ts{};
    ::fstat(lines_, &ls);
    ::fstat(index_, &is);
    Source s;
    s.LineReader = lines_;
    s.IndexReader = index_;
    // FirstLine is the big-endian value in the index's first eight bytes; an index shorter than
    // that leaves the buffer zeroed and FirstLine 0. For example, seven zero bytes then 0x05 give
    // 5.
    char b[8] = {};
    if (is.st_size >= 8) {
      EXPECT_EQ(::pread(index_, b, 8, 0), 8);
    }
    for (char c : b) s.FirstLine = (s.FirstLine << 8) | static_cast<unsigned char>(c);
    s.LinesSize = ls.st_size;
    // Entries and LinesSize both come from the sizes taken by these fstat calls, so the entry
    // count matches the lines size recorded beside it, as Source requires.
    s.Entries = *transcript::LiveEntries(index_, is.st_size, ls.st_size);
    // A missing time file leaves times_ at -1 and TimeReader at its default -1, which Source reads
    // as no time file.
    if (times_ >= 0 && ::fstat(times_, &ts) == 0) {
      s.TimeReader = times_;
      s.TimesSize = ts.st_size;
    }
    s.limits = limits;
    return s;
  }

 private:
  void CloseAll() {
    // Setting each descriptor back to -1 keeps the next Open and the destructor from closing the
    // same number twice.
    for (int* fd : {&lines_, &index_, &times_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  TempDir dir_;
  std::string path_;
  int lines_ = -1, index_ = -1, times_ = -1;
};

// A max of 0 leaves the default page size; any error fails the test and yields an empty response,
// so later expectations fail too.
protocol::SessionSearchResponse Find(const Source& src, std::string query, json::Int max = 0, std::string cursor = "") {
  protocol::SessionSearchRequest req{.sid = "s", .query = std::move(query), .max_matches = max, .cursor = cursor};
  auto r = Search(context::Background(), req, src);
  EXPECT_TRUE(r) << r.error().Text();
  return r.value_or(protocol::SessionSearchResponse{});
}

std::vector<std::string> Numbered(int n, int from = 0) {
  std::vector<std::string> out;
  for (int i = from; i < from + n; ++i) out.push_back("line " + std::to_string(i));
  return out;
}

// An all-lowercase query matches every case and is reported as not case-sensitive, while one with
// a capital matches exactly. Hits come newest first, and scanned_lines equal to total_lines, both
// 4, shows the whole transcript was read.
TEST(Search, CaseFollowsTheQuery) {
  Transcript t({"Hello World", "hello world", "HELLO WORLD", "nothing"});
  auto src = t.Open();
  auto lower = Find(src, "hello");
  EXPECT_FALSE(lower.case_sensitive);
  ASSERT_EQ(lower.matches.size(), 3u);
  EXPECT_EQ(lower.matches[0].line, 2);  // newest first
  EXPECT_EQ(lower.matches[0].spans, (std::vector<std::vector<json::Int>>{{0, 5}}));
  auto exact = Find(src, "Hello");
  EXPECT_TRUE(exact.case_sensitive);
  ASSERT_EQ(exact.matches.size(), 1u);
  EXPECT_EQ(exact.matches[0].line, 0);
  EXPECT_TRUE(exact.done);
  EXPECT_EQ(exact.scanned_lines, 4);
  EXPECT_EQ(exact.total_lines, 4);
}

// Span ends are byte offsets into the UTF-8 line: the 3-byte Kelvin sign plus "elvin" ends at 8,
// the 2-byte long s plus "un" at 4, and eight 2-byte Greek capitals at 16.
TEST(Search, FoldingBeyondASCII) {
  // The Kelvin sign folds to k, the long s to s, final sigma to sigma.
  Transcript t({"\u212Aelvin", "\u017Fun", "\u039F\u0394\u03A5\u03A3\u03A3\u0395\u03A5\u03A3", "plain"});
  auto src = t.Open();
  struct Case {
    const char* name;
    std::string query;
    std::int64_t line;
    json::Int end;
  };
  const Case cases[] = {
      {"kelvin", "kelvin", 0, 8},
      {"long s", "sun", 1, 4},
      {"greek", "\u03bf\u03b4\u03c5\u03c3\u03c3\u03b5\u03c5\u03c2", 2, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Find(src, c.query);
    ASSERT_EQ(r.matches.size(), 1u);
    EXPECT_EQ(r.matches[0].line, c.line);
    EXPECT_EQ(r.matches[0].spans, (std::vector<std::vector<json::Int>>{{0, c.end}}));
  }
  EXPECT_TRUE(foldEqual(U'k', U'\u212A'));
  EXPECT_TRUE(foldEqual(U'\u03c2', U'\u03a3'));
  EXPECT_FALSE(foldEqual(U'a', U'b'));
}

// Spans are counted in the shown text, after escapes are removed and the line is cut to LineBytes
// (4096). The é occupies bytes 4095 and 4096, so the cut falls at 4095. In that line and in the
// 5000-x line the needle lies past the cut, so each still counts as a match but has no spans.
TEST(Search, SpansAfterEscapesAndCut) {
  std::string long_line = std::string(5000, 'x') + "needle" + std::string(994, 'y');
  // A two-byte character straddles byte 4096: the cut moves before it.
  std::string straddle = std::string(4095, 'a') + "\u00e9" + "needle";
  Transcript t({"\x1b[31mred\x1b[0m needle \x1b]0;t\x07 and needle", long_line, straddle});
  auto src = t.Open();
  auto r = Find(src, "needle");
  ASSERT_EQ(r.matches.size(), 3u);
  EXPECT_EQ(r.matches[0].line, 2);
  EXPECT_EQ(r.matches[0].text.size(), 4095u);
  EXPECT_TRUE(r.matches[0].spans.empty());
  EXPECT_EQ(r.matches[1].line, 1);
  EXPECT_EQ(r.matches[1].text.size(), 4096u);
  EXPECT_TRUE(r.matches[1].spans.empty());
  // ESC [ ... m dropped whole; ESC ] drops two bytes and the rest stays.
  EXPECT_EQ(Text(r.matches[2].text), "red needle 0;t\x07 and needle");
  // In the stripped text the first needle covers bytes 4 to 10 and the second 20 to 26, counting
  // "0;t", the BEL and the spaces left in place.
  EXPECT_EQ(r.matches[2].spans, (std::vector<std::vector<json::Int>>{{4, 10}, {20, 26}}));
  // A lone ESC or an unfinished CSI at the end of a line is dropped through to the end.
  EXPECT_EQ(stripEscapes("a\x1b"), "a");
  EXPECT_EQ(stripEscapes("a\x1b[12"), "a");
}

TEST(Search, ContextNeverShownTwice) {
  auto lines = Numbered(200);
  lines[100] = "match 100";
  lines[101] = "match 101";
  Transcript t(lines);
  auto r = Find(t.Open(), "match");
  ASSERT_EQ(r.matches.size(), 2u);
  EXPECT_EQ(r.matches[0].line, 101);
  EXPECT_TRUE(r.matches[0].before.empty());
  EXPECT_EQ(Texts(r.matches[0].after), (std::vector<std::string>{"line 102", "line 103"}));
  EXPECT_EQ(r.matches[1].line, 100);
  EXPECT_EQ(Texts(r.matches[1].before), (std::vector<std::string>{"line 99", "line 98"}));
  EXPECT_TRUE(r.matches[1].after.empty());
}

TEST(Search, DiscontinuityCutsContext) {
  auto lines = Numbered(10);
  lines[5] = "match";
  lines[4] = transcript::DiscontinuityRecord(77);
  lines[7] = "needle" + transcript::DiscontinuityRecord(1);  // a marker inside a line is text
  Transcript t(lines);
  auto r = Find(t.Open(), "match");
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_TRUE(r.matches[0].before.empty());
  EXPECT_EQ(Texts(r.matches[0].after), (std::vector<std::string>{"line 6", lines[7]}));
  // A discontinuity record itself never matches.
  EXPECT_TRUE(Find(t.Open(), "77 bytes").matches.empty());
}

TEST(Search, CursorPagesAndStaleCursor) {
  auto lines = Numbered(100);
  lines[50] = "hit 50";
  lines[20] = "hit 20";
  Transcript t(lines);
  auto src = t.Open();
  auto first = Find(src, "hit", 1);
  ASSERT_EQ(first.matches.size(), 1u);
  EXPECT_EQ(first.matches[0].line, 50);
  ASSERT_FALSE(first.cursor.empty());
  EXPECT_FALSE(first.done);
  auto c = protocol::DecodeSearchCursor(first.cursor);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->next, 50u);  // the next page scans from line 49 down
  EXPECT_EQ(first.scanned_lines, 50);
  auto second = Find(src, "hit", 1, first.cursor);
  ASSERT_EQ(second.matches.size(), 1u);
  EXPECT_EQ(second.matches[0].line, 20);
  auto third = Find(src, "hit", 1, second.cursor);
  EXPECT_TRUE(third.matches.empty());
  EXPECT_TRUE(third.done);
  EXPECT_EQ(third.scanned_lines, 100);

  // Lines 49 and 48 were the first match's context; a page from the
  // cursor at 50 shows the hit on 48 without lines at or above 50.
  auto near = Numbered(100);
  near[50] = "hit";
  near[48] = "hit";
  Transcript n(near);
  auto nsrc = n.Open();
  auto p1 = Find(nsrc, "hit", 1);
  auto p2 = Find(nsrc, "hit", 1, p1.cursor);
  ASSERT_EQ(p2.matches.size(), 1u);
  EXPECT_EQ(p2.matches[0].line, 48);
  EXPECT_EQ(Texts(p2.matches[0].after), (std::vector<std::string>{"line 49"}));

  // After a trim that moves the origin past the cursor's line.
  t.Trim(100, 200);
  auto trimmed = t.Open();
  ASSERT_GT(trimmed.FirstLine, 50);
  protocol::SessionSearchRequest req{.sid = "s", .query = "hit", .cursor = first.cursor};
  auto stale = Search(context::Background(), req, trimmed);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(errors::Is(stale.error(), ErrCursorStale));
  req.cursor = "!!";
  auto bad = Search(context::Background(), req, trimmed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "proto: session.search: malformed cursor");
}

TEST(Search, EmptyTranscript) {
  // A default Source has zero entries and no descriptors, and the search still answers with an
  // empty, finished page.
  Source none;
  auto r = Find(none, "x");
  EXPECT_TRUE(r.matches.empty());
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.scanned_lines, 0);
  EXPECT_EQ(r.total_lines, 0);
}

// Every fourth line from 0 to 36 is a hit of over 300 bytes. With WireBytes below one match, or
// ScanBytes below one hit line, a page still returns one match, so following cursors always
// advances. With a 64-byte window, records pass through the carry and their shown text stays
// within RecordBytes (128).
TEST(Search, Budgets) {
  auto lines = Numbered(40);
  for (int i = 0; i < 40; i += 4) lines[std::size_t(i)] = "hit " + std::string(300, 'h');
  Transcript t(lines);
  struct Case {
    const char* name;
    Limits limits;
    std::size_t want_first_page;
  };
  Limits wire = DefaultLimits;
  wire.WireBytes = 100;  // less than one match: only the first is kept
  Limits scan = DefaultLimits;
  scan.ScanBytes = 300;  // less than one hit line and its neighbours
  Limits window = DefaultLimits;
  window.ChunkBytes = 64;  // records larger than the window go through the carry
  window.RecordBytes = 128;
  const Case cases[] = {{"wire", wire, 1}, {"scan", scan, 1}, {"window", window, 10}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = t.Open(c.limits);
    auto page = Find(src, "hit");
    EXPECT_EQ(page.matches.size(), c.want_first_page);
    // Following the cursor finds every hit exactly once, newest first.
    std::vector<std::int64_t> seen;
    for (int guard = 0; guard < 100; ++guard) {
      for (const auto& m : page.matches) seen.push_back(m.line);
      if (page.done) break;
      page = Find(src, "hit", 0, page.cursor);
    }
    EXPECT_EQ(seen, (std::vector<std::int64_t>{36, 32, 28, 24, 20, 16, 12, 8, 4, 0}));
    if (c.limits.RecordBytes == 128) {
      for (const auto& m : page.matches) EXPECT_LE(m.text.size(), 128u);
    }
  }
}

TEST(Search, TimesOfLines) {
  Transcript t({"a hit", "b", "c hit", "d"});
  ASSERT_TRUE(transcript::AppendTimeCheckpoint(t.path(), 2, 1000));
  ASSERT_TRUE(transcript::AppendTimeCheckpoint(t.path(), 4, 2000));
  auto r = Find(t.Open(), "hit");
  ASSERT_EQ(r.matches.size(), 2u);
  EXPECT_EQ(r.matches[0].at, 2000);
  EXPECT_EQ(r.matches[1].at, 1000);
}

TEST(Search, CancelledAndBrokenIndex) {
  Transcript t(Numbered(10));
  auto src = t.Open();
  // A context cancelled before the call fails the search with ErrCancelled and gives no reply.
  auto [ctx, cancel] = context::WithCancel(context::Background());
  cancel();
  protocol::SessionSearchRequest req{.sid = "s", .query = "line"};
  auto r = Search(ctx, req, src);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrCancelled));

  // The lines size no longer covers the entries: an entry past the next.
  src.LinesSize = 3;
  auto broken = Search(context::Background(), req, src);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "history_search: index entry 9 at 63 is past the next at 3");
}

// Big-endian encoding, the same layout Open reads FirstLine from. In the cases below, the first
// value is FirstLine and each following value is one entry's offset.
std::string BE64(std::uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = char(v >> (56 - 8 * i));
  return s;
}

// Index files a session's own processes could have written: an entry past
// the lines file fails the search, it never reads outside what it holds.
TEST(Search, EntriesPastTheLinesFileFail) {
  struct Case {
    const char* name;
    std::string lines, index;
    std::string error;
  } cases[] = {
      {"an entry at 2^64 - 256", ReadText("testdata/session-folder/transcript-high-offset"),
       ReadText("testdata/session-folder/transcript-high-offset.idx"),
       "history_search: index entry 1 at 18446744073709551360 is past the next at 2"},
      {"an entry at 2^63", "0123456789\n", BE64(0) + BE64(0) + BE64(std::uint64_t(1) << 63) + BE64(2) + BE64(3),
       "history_search: index entry 1 at 9223372036854775808 is past the next at 2"},
      {"an entry past the lines file before one inside it", "0123456789\n",
       BE64(0) + BE64(0) + BE64(64) + BE64(5) + BE64(6), "history_search: index entry 1 at 64 is past the next at 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty transcript is made first, then its lines and index files are overwritten with the
    // crafted contents. Every query fails with the same error, including "x", which appears
    // nowhere in the lines.
    Transcript t({});
    WriteText(t.path(), c.lines);
    WriteText(transcript::IndexPath(t.path()), c.index);
    auto src = t.Open();
    for (const char* query : {"0", "4", "9", "x"}) {
      protocol::SessionSearchRequest req{.sid = "s", .query = query};
      auto r = Search(context::Background(), req, src);
      ASSERT_FALSE(r) << query;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace vormel::history_search
