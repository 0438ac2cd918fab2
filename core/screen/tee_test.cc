#include "core/screen/tee.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/screen/model.h"
#include "core/screen/transcript_check.h"
#include "core/testsupport/term_rows.h"
#include "headless-term/cell.h"

namespace vormel::screen {
namespace {

using testsupport::RowText;
using testsupport::Trailing;

ht::Row row(std::string_view s, int width = 0) {
  ht::Row r;
  for (char c : s) {
    ht::Cell cell;
    cell.Char = c;
    r.push_back(cell);
  }
  while (int(r.size()) < width) r.push_back(ht::Cell{});
  return r;
}

struct Fixture {
  std::shared_ptr<ht::MemoryScrollback> mem = std::make_shared<ht::MemoryScrollback>(2000);
  std::vector<std::string> lines;
  int withdrawn = 0;
  TeeScrollback tee{mem,
                    [this](std::span<const ht::Cell> r, std::size_t) { lines.push_back(RowText(r, Trailing::kKeep)); }};
};

struct WithdrawFixture {
  std::shared_ptr<ht::MemoryScrollback> mem = std::make_shared<ht::MemoryScrollback>(2000);
  std::vector<std::string> lines;
  int withdrawn = 0;
  TeeScrollback tee{mem,
                    [this](std::span<const ht::Cell> r, std::size_t) { lines.push_back(RowText(r, Trailing::kKeep)); },
                    [this] {
                      withdrawn++;
                      lines.pop_back();
                    }};
};

TEST(Tee, HoldsEightLinesBack) {
  Fixture f;
  for (int i = 1; i <= 9; i++) f.tee.PushWrapped(row(std::to_string(i)), false);
  EXPECT_EQ(f.lines, std::vector<std::string>{"1"});
  f.tee.FlushDurable();
  EXPECT_EQ(f.lines, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(f.mem->Len(), 9);
}

TEST(Tee, PoppedPendingLineNeverReachesTheSink) {
  Fixture f;
  f.tee.PushWrapped(row("a"), false);
  f.tee.PushWrapped(row("b"), false);
  auto [r, w] = f.tee.PopWrapped();
  EXPECT_EQ(RowText(r, Trailing::kKeep), "b");
  f.tee.Flush();
  EXPECT_EQ(f.lines, std::vector<std::string>{"a"});
}

TEST(Tee, SoftWrappedRowsJoinIntoOneLine) {
  Fixture f;
  f.tee.PushWrapped(row("AAA"), true);
  f.tee.PushWrapped(row("BBB"), true);
  f.tee.PushWrapped(row("C", 3), false);
  f.tee.PushWrapped(row("single", 9), false);
  f.tee.FlushDurable();
  EXPECT_EQ(f.lines, (std::vector<std::string>{"AAABBBC", "single   "}));
}

TEST(Tee, LongLogicalLineArrivesInParts) {
  Fixture f;
  std::string big(600 * 1024, 'x');
  f.tee.PushWrapped(row(big), true);
  f.tee.PushWrapped(row(big), true);  // would take the run past 1 MiB
  f.tee.PushWrapped(row("end"), false);
  f.tee.Flush();
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[0].size(), big.size());
  EXPECT_EQ(f.lines[1], big + "end");
}

TEST(Tee, FlushHandsOverPendingThenTheOpenRun) {
  Fixture f;
  f.tee.PushWrapped(row("one"), false);
  f.tee.PushWrapped(row("two"), true);
  f.tee.FlushDurable();
  EXPECT_EQ(f.lines, std::vector<std::string>{"one"});  // the run stays open
  f.tee.Flush();
  EXPECT_EQ(f.lines, (std::vector<std::string>{"one", "two"}));
}

TEST(Tee, ReclaimedLineIsNotRecordedAgain) {
  Fixture f;
  f.tee.PushWrapped(row("a"), false);
  f.tee.FlushDurable();
  f.tee.PopWrapped();  // the emulator pulls it back onto the screen
  f.tee.PushWrapped(row("a"), false);
  f.tee.FlushDurable();
  EXPECT_EQ(f.lines, std::vector<std::string>{"a"});

  f.tee.PopWrapped();
  f.tee.PushWrapped(row("z"), false);  // a different row forgets the stack
  f.tee.FlushDurable();
  EXPECT_EQ(f.lines, (std::vector<std::string>{"a", "z"}));
}

TEST(Tee, WithdrawingKindTakesLinesBack) {
  WithdrawFixture f;
  f.tee.PushWrapped(row("one"), false);
  f.tee.FlushDurable();
  f.tee.PopWrapped();
  EXPECT_EQ(f.withdrawn, 1);
  EXPECT_TRUE(f.lines.empty());

  f.tee.PushWrapped(row("AAA"), true);
  f.tee.PushWrapped(row("BBB"), true);
  f.tee.PushWrapped(row("CCC"), false);
  f.tee.FlushDurable();
  ASSERT_EQ(f.lines, std::vector<std::string>{"AAABBBCCC"});
  f.tee.PopWrapped();  // CCC back on screen: the whole line is withdrawn
  EXPECT_EQ(f.withdrawn, 2);
  EXPECT_TRUE(f.lines.empty());
  f.tee.PushWrapped(row("CCC"), false);
  f.tee.FlushDurable();
  EXPECT_EQ(f.lines, std::vector<std::string>{"AAABBBCCC"});
}

TEST(Tee, ClearHandsEverythingOver) {
  Fixture f;
  f.tee.PushWrapped(row("a"), false);
  f.tee.PushWrapped(row("b"), true);
  f.tee.Clear();
  EXPECT_EQ(f.lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.tee.Len(), 0);
}

// ---- through the model ----

struct Transcript {
  std::vector<std::string> lines;
  LineSink sink() {
    return [this](Row r) { lines.push_back(RowText(r)); };
  }
};

std::vector<std::string> screenRows(const Model& m, int from = 0) {
  std::vector<std::string> out;
  auto screen = m.Screen();
  for (std::size_t r = std::size_t(from); r < screen.size(); r++) {
    out.push_back(RowText(screen[r]));
  }
  return out;
}

TEST(Realign, NarrowingRecordsMovedTextOnce) {
  Transcript tr;
  auto m = NewVTWithTranscript(20, 4, tr.sink());
  m->Feed("first line here\r\nsecond line here\r\nthird\r\n");
  m->Resize(8, 4);  // the rows now take more room: some move into the scrollback
  m->Feed("x\r\ny\r\nz\r\n");
  dynamic_cast<TranscriptFlusher*>(m.get())->FlushTranscript();
  std::string all;
  for (auto& l : tr.lines) all += l + "|";
  EXPECT_EQ(all.find("first line here|second line here|"), 0u) << all;
  EXPECT_EQ(all.find("first line here", 1), std::string::npos) << all;
}

TEST(Realign, WideningMakesOwedRowsThatAreNotRecordedTwice) {
  Transcript tr;
  auto m = NewVTWithTranscript(10, 4, tr.sink());
  for (int i = 0; i < 12; i++) m->Feed("row" + std::to_string(i) + "\r\n");
  auto* f = dynamic_cast<TranscriptFlusher*>(m.get());
  f->FlushTranscript();
  std::size_t before = tr.lines.size();
  ASSERT_EQ(before, 9u);
  m->Resize(12, 8);  // scrollback rows come back onto the screen
  int owed = dynamic_cast<OwedRowsReader*>(m.get())->OwedRows();
  EXPECT_EQ(owed, 4);
  EXPECT_EQ(screenRows(*m)[0], "row5");
  for (int i = 12; i < 20; i++) m->Feed("row" + std::to_string(i) + "\r\n");
  f->FlushTranscript();
  for (std::size_t i = 0; i < tr.lines.size(); i++) EXPECT_EQ(tr.lines[i], "row" + std::to_string(i));
}

TEST(Realign, CarriedRunReachesTheSinkWhole) {
  Transcript tr;
  auto m = NewVTWithTranscript(10, 3, tr.sink());
  m->Feed(std::string(25, 'a') + "\r\nb\r\nc\r\nd");  // 3 wrapped rows then short lines
  m->Resize(12, 3);
  m->Feed("\r\ne\r\nf\r\ng\r\nh\r\n");
  dynamic_cast<TranscriptFlusher*>(m.get())->FlushTranscript();
  std::string all;
  for (auto& l : tr.lines) all += l;
  EXPECT_EQ(all.find(std::string(25, 'a')), 0u) << all;
  EXPECT_EQ(all.find('a', 25), std::string::npos) << all;
}

TEST(Realign, EraseOfTheScreenHandsCarriedTextOver) {
  Transcript tr;
  auto m = NewVTWithTranscript(10, 4, tr.sink());
  for (int i = 0; i < 8; i++) m->Feed("q" + std::to_string(i) + "\r\n");
  m->Feed(std::string(15, 'w'));
  m->Resize(16, 6);
  m->Feed("\x1b[2J");
  dynamic_cast<TranscriptFlusher*>(m.get())->FlushTranscript();
  std::string all;
  for (auto& l : tr.lines) all += l + "|";
  for (int i = 0; i < 5; i++) EXPECT_NE(all.find("q" + std::to_string(i) + "|"), std::string::npos) << all;
}

TEST(Realign, ResizeWithoutReflowKeepsOwedRows) {
  Transcript tr;
  auto m = NewVTWithTranscript(10, 4, tr.sink());
  for (int i = 0; i < 12; i++) m->Feed("r" + std::to_string(i) + "\r\n");
  m->Resize(12, 8);
  auto* owed = dynamic_cast<OwedRowsReader*>(m.get());
  ASSERT_EQ(owed->OwedRows(), 4);
  m->Resize(12, 8);  // same size again, as a client's attach sends it
  EXPECT_EQ(owed->OwedRows(), 4);
  m->Resize(12, 10);  // taller: older lines come back above the owed rows
  EXPECT_EQ(owed->OwedRows(), 0);
  m->Resize(12, 5);
  for (int i = 12; i < 30; i++) m->Feed("r" + std::to_string(i) + "\r\n");
  dynamic_cast<TranscriptFlusher*>(m.get())->FlushTranscript();
  for (std::size_t i = 0; i < tr.lines.size(); i++) EXPECT_EQ(tr.lines[i], "r" + std::to_string(i));
}

// Edits on the primary screen keep the owed rows in step; whatever the edit,
// no line is recorded twice once everything scrolls off.
TEST(Realign, EditsMoveOrDropOwedRows) {
  struct Case {
    std::string edit;
    int owedAfter;
    bool once = true;  // a region change forgets owed rows: their text may come again
  };
  Case cases[] = {
      {"", 4},
      {"\x1b[2;1H\x1b[1M", 3},  // delete line 2: rows below move up
      {"\x1b[2;1H\x1b[1L", 1},  // insert at line 2: rows 2 and 3 move down past the check
      {"\x1b[3;8r", 2, false},  // region from line 3: owed rows from there go
      {"\x1b[1;1H\x1b[K", 0},   // erase of the top row
      {"\x1b[3;1H\x1b[J", 2},   // erase below row 3
      {"\x1b[2J", 0},
  };
  for (const Case& tc : cases) {
    Transcript tr;
    auto m = NewVTWithTranscript(10, 4, tr.sink());
    for (int i = 0; i < 12; i++) m->Feed("r" + std::to_string(i) + "\r\n");
    m->Resize(12, 8);
    m->Feed(tc.edit);
    EXPECT_EQ(dynamic_cast<OwedRowsReader*>(m.get())->OwedRows(), tc.owedAfter) << tc.edit;
    m->Feed("\x1b[r\x1b[8;1H");
    for (int i = 0; i < 10; i++) m->Feed("\r\n");
    dynamic_cast<TranscriptFlusher*>(m.get())->FlushTranscript();
    std::vector<std::string> seen;
    for (const std::string& l : tr.lines) {
      if (l.empty()) continue;
      if (tc.once) {
        EXPECT_EQ(std::count(seen.begin(), seen.end(), l), 0) << tc.edit << ": " << l << " twice";
      }
      seen.push_back(l);
    }
  }
}

// Random output and random resizes: the transcript followed by the screen
// rows below the owed rows must hold every logical line exactly once.
struct PropertyCase {
  const char* name;
  unsigned seeds;
  bool rowChanges;
  int minCols, maxCols;
  int minLines, maxLines;
  int resizeOneIn;  // a resize after about one chunk in this many
  bool pastTheCap;  // the run must push more rows than the scrollback keeps
};

std::string randomLine(std::mt19937& rng, int maxLen, std::string& ref) {
  static const char* kWide[] = {"\xe4\xb8\xad", "\xe6\x96\x87", "\xf0\x9f\x98\x80"};
  int len = std::uniform_int_distribution<int>(1, maxLen)(rng);
  std::string out;
  for (int i = 0; i < len; i++) {
    int k = std::uniform_int_distribution<int>(0, 40)(rng);
    if (k < 3) {
      out += kWide[k];
      ref += kWide[k];
    } else {
      char c = "abcdefghijklmnopqrstuvwxyz0123456789"[k % 36];
      out.push_back(c);
      ref.push_back(c);
    }
  }
  return out;
}

std::string stripSpaces(std::string s) {
  std::erase(s, ' ');
  return s;
}

std::string fmt_resize(std::size_t at, int cols, int rows) {
  return "@" + std::to_string(at) + ":" + std::to_string(cols) + "x" + std::to_string(rows) + " ";
}

std::string runProperty(unsigned seed, const PropertyCase& pc) {
  std::mt19937 rng(seed);
  int cols = std::uniform_int_distribution<int>(pc.minCols, pc.maxCols)(rng);
  int rows = std::uniform_int_distribution<int>(3, 8)(rng);
  Transcript tr;
  auto m = NewVTWithTranscript(cols, rows, tr.sink());
  std::string want;
  std::string out;
  int nLines = std::uniform_int_distribution<int>(pc.minLines, pc.maxLines)(rng);
  for (int i = 0; i < nLines; i++) {
    out += randomLine(rng, 3 * cols, want);
    out += ".\r\n";
    want += ".";
  }
  std::size_t at = 0;
  std::string trace;
  while (at < out.size()) {
    std::size_t n = std::uniform_int_distribution<std::size_t>(1, 40)(rng);
    n = std::min(n, out.size() - at);
    // A resize between CR and LF moves the cursor to the start of a wrapped
    // row's part of the line, and the next line then overwrites text: the
    // reference model does not cover that.
    if (at + n < out.size() && out[at + n - 1] == '\r') n++;
    m->Feed(std::string_view(out).substr(at, n));
    at += n;
    if (std::uniform_int_distribution<int>(1, pc.resizeOneIn)(rng) == 1) {
      cols = std::uniform_int_distribution<int>(pc.minCols, pc.maxCols)(rng);
      if (pc.rowChanges) rows = std::uniform_int_distribution<int>(2, 8)(rng);
      m->Resize(cols, rows);
      trace += fmt_resize(at, cols, rows);
    }
  }
  // Owed rows: the transcript so far, then the screen below the owed rows,
  // must fit the output without overlap (only the open run lies between).
  dynamic_cast<TranscriptDurableFlusher*>(m.get())->FlushTranscriptDurable();
  int owed = dynamic_cast<OwedRowsReader*>(m.get())->OwedRows();
  std::string recorded, visible;
  for (auto& l : tr.lines) recorded += l;
  for (auto& l : screenRows(*m, owed)) visible += l;
  recorded = stripSpaces(recorded);
  visible = stripSpaces(visible);
  // The first row below the owed rows may hold text recorded in part (the
  // rest of a line carried over a reflow): only that much may overlap.
  auto screenNow = screenRows(*m, owed);
  std::size_t partial = screenNow.empty() ? 0 : stripSpaces(screenNow.front()).size();
  if (!want.starts_with(recorded) || !want.ends_with(visible) ||
      recorded.size() + visible.size() > want.size() + partial)
    return "seed " + std::to_string(seed) + ": owed rows " + std::to_string(owed) + " do not fit; recorded " +
           std::to_string(recorded.size()) + " visible " + std::to_string(visible.size()) + " of " +
           std::to_string(want.size()) + "\n" + check::difference(recorded, want.substr(0, recorded.size())) +
           "\n visible: " + visible.substr(0, 80) + "\nresizes " + trace;
  // Then everything leaves the screen and must reach the transcript once.
  for (int i = 0; i < rows; i++) m->Feed("\r\n");
  dynamic_cast<TranscriptFlusher*>(m.get())->FlushTranscript();
  if (pc.pastTheCap && m->ScrolledRows() <= 2000)
    return "seed " + std::to_string(seed) + " stayed below the scrollback limit";
  std::string got;
  for (auto& l : tr.lines) got += l;
  got = stripSpaces(got);
  if (got == want) return "";
  std::size_t d = 0;
  while (d < got.size() && d < want.size() && got[d] == want[d]) d++;
  std::size_t from = d < 40 ? 0 : d - 40;
  return "seed " + std::to_string(seed) + " differs at " + std::to_string(d) + "\n got: " + got.substr(from, 80) +
         "\nwant: " + want.substr(from, 80) + "\nresizes " + trace;
}

// Fixed seeds and bounded output per case.
TEST(Realign, PropertyRandomOutputAndResizes) {
  const PropertyCase cases[] = {
      {"columns only", 60, false, 8, 30, 10, 80, 6, false},
      {"columns and rows", 60, true, 8, 30, 10, 80, 6, false},
      // A few columns: wide characters leave pads and wrap alone.
      {"narrow", 80, true, 2, 12, 10, 40, 4, false},
      // Narrowing makes the layout longer than the scrollback keeps, widening
      // pulls lines back from a full one.
      {"past the scrollback limit", 2, true, 6, 40, 2000, 2400, 120, true},
  };
  for (const PropertyCase& pc : cases) {
    SCOPED_TRACE(pc.name);
    for (unsigned seed = 1; seed <= pc.seeds; seed++) ASSERT_EQ(runProperty(seed, pc), "");
  }
}

// Full scrollbacks of short lines, then one resize: every line is recorded
// once. Narrowing to fewer rows pushes rows past the limit; narrowing until
// lines wrap doubles the layout; widening pulls rows back.
TEST(Realign, ResizeWithAFullScrollback) {
  struct Case {
    const char* name;
    int cols, rows;
  };
  const Case cases[] = {
      {"fewer rows and columns", 39, 5},
      {"lines wrap", 6, 10},
      {"wider and taller", 80, 20},
      {"rows only", 40, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transcript tr;
    auto m = NewVTWithTranscript(40, 10, tr.sink());
    auto line = [](int i) {
      std::string s = std::to_string(i);
      return "line" + std::string(5 - s.size(), '0') + s;
    };
    for (int i = 0; i < 2100; i++) m->Feed(line(i) + "\r\n");
    m->Resize(c.cols, c.rows);
    for (int i = 2100; i < 2120; i++) m->Feed(line(i) + "\r\n");
    for (int i = 0; i < c.rows; i++) m->Feed("\r\n");
    dynamic_cast<TranscriptFlusher*>(m.get())->FlushTranscript();
    std::vector<std::string> got;
    for (const std::string& l : tr.lines)
      if (!l.empty()) got.push_back(l);
    ASSERT_EQ(got.size(), 2120u);
    for (int i = 0; i < 2120; i++) ASSERT_EQ(got[std::size_t(i)], line(i));
  }
}

// Inputs on which the transcript and scroll-log fuzz entries once failed,
// which are also their seeds.
TEST(Realign, FuzzInputs) {
  for (bool scrollLog : {false, true}) {
    int read = 0;
    for (const auto& e :
         std::filesystem::directory_iterator(scrollLog ? "testdata/scroll_log_fuzz" : "testdata/transcript_fuzz")) {
      SCOPED_TRACE(e.path().string());
      std::ifstream f(e.path(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_EQ(check::transcriptProgram({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()}, scrollLog),
                "");
      read++;
    }
    EXPECT_GT(read, 0);
  }
}

// The scroll log (the follower's transcript, whose last line the model takes
// back when its row returns onto the screen) after resizes: a withdrawal
// only ever takes back the line that the returning row ended.
TEST(ScrollLog, WithdrawsOnlyLinesItGave) {
  struct Step {
    std::string feed;
    int cols = 0, rows = 0;  // a resize when cols > 0
  };
  struct Case {
    const char* name;
    int cols, rows;
    std::vector<Step> steps;
    std::vector<std::string> want;  // the log without blanks, once everything has scrolled off
  };
  auto lines = [](int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += "line" + std::to_string(i) + "abcdefghij\r\n";
    return out;
  };
  auto names = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back("line" + std::to_string(i) + "abcdefghij");
    return out;
  };
  const Case cases[] = {
      {"tiny screen, then tall", 24, 5, {{"\t\xff\f"}, {"", 2, 1}, {"0\x9f"}, {"", 2, 40}}, {"\uFFFD", "0\uFFFD"}},
      {"narrower, then taller", 24, 5, {{lines(30)}, {"", 12, 5}, {"", 12, 15}}, names(30)},
      {"ten columns, then taller", 24, 5, {{lines(30)}, {"", 10, 5}, {"", 10, 15}}, names(30)},
      {"taller, then back", 24, 5, {{lines(30)}, {"", 24, 15}, {"", 24, 5}, {"", 24, 12}}, names(30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    int withdrewNothing = 0;
    auto m = NewVTWithScrollLog(
        c.cols, c.rows, [&](Row r) { log.push_back(stripSpaces(RowText(r))); },
        [&] {
          if (log.empty())
            withdrewNothing++;
          else
            log.pop_back();
        });
    int rows = c.rows;
    for (const Step& s : c.steps) {
      m->Feed(s.feed);
      if (s.cols > 0) {
        m->Resize(s.cols, s.rows);
        rows = s.rows;
      }
    }
    for (int i = 0; i < rows; i++) m->Feed("\r\n");
    dynamic_cast<TranscriptFlusher*>(m.get())->FlushTranscript();
    EXPECT_EQ(withdrewNothing, 0);
    std::vector<std::string> got;
    for (const std::string& l : log)
      if (!l.empty()) got.push_back(l);
    std::vector<std::string> want;
    for (const std::string& l : c.want)
      if (!l.empty()) want.push_back(l);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace vormel::screen
