/*
 * Tests for shell-integration marks, run by writing raw bytes to a Terminal and reading back
 * through its mark API. Each case places a mark by moving the cursor with CUP, whose 1-based row
 * is the wanted 0-based row plus one, and then sending an OSC 133 body built by mark(). Between
 * them, the cases cover absolute row numbering across scrollback and the alternate screen, parsing
 * of kinds and exit codes, navigation, last-command output, the handler and middleware hook, and
 * the size cap.
 */
#include "headless-term/prompt_marks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "headless-term/terminal.h"

namespace vormel::headlessterm {
namespace {

// The in-memory scrollback lets rows that leave the screen be counted in mark rows.
std::unique_ptr<Terminal> term(int rows = 24, int cols = 80) {
  return Terminal::New({WithSize(rows, cols), WithScrollback(std::make_shared<MemoryScrollback>(1000))});
}

// ESC ] 133 ; body, terminated by BEL.
std::string mark(std::string_view body) { return "\x1b]133;" + std::string(body) + "\x07"; }

TEST(PromptMarks, RowCountsThePrimaryScrollback) {
  auto t = term();
  // On a 24-row screen, the first 23 line feeds move the cursor down and the remaining 100 scroll
  // rows into the scrollback.
  for (int i = 0; i < 123; i++) t->Write("line\r\n");  // 100 rows leave the screen
  ASSERT_EQ(t->ScrollbackLen(), 100);
  // CUP 6;1 is row 5, giving 100 + 5 = 105. After entering the alternate screen with 1049, row 2
  // still counts the primary scrollback and gives 102.
  t->Write("\x1b[6;1H" + mark("A"));
  t->Write("\x1b[?1049h\x1b[3;1H" + mark("B"));
  EXPECT_EQ(t->PromptMarks(), (std::vector<PromptMark>{{MarkPromptStart, 105, -1}, {MarkCommandStart, 102, -1}}));
}

TEST(PromptMarks, KindsAndExitCodes) {
  auto t = term();
  // Ten sequences yield seven marks. "E", "AB" and a bare 133 with no ';' add nothing, "D;x" is a
  // D without a code, and "A;aid=12" is a plain A.
  t->Write(mark("A") + mark("A;aid=12") + mark("B") + mark("C") + mark("D") + mark("D;2") + mark("D;x") + mark("E") +
           mark("AB") + "\x1b]133\x07");
  std::vector<PromptMark> want = {{MarkPromptStart, 0, -1},     {MarkPromptStart, 0, -1},
                                  {MarkCommandStart, 0, -1},    {MarkCommandExecuted, 0, -1},
                                  {MarkCommandFinished, 0, -1}, {MarkCommandFinished, 0, 2},
                                  {MarkCommandFinished, 0, -1}};
  EXPECT_EQ(t->PromptMarks(), want);
  EXPECT_EQ(t->PromptMarkCount(), 7);
  // The literal is split because "\x1bc" would be read as one hex escape, 'c' being a hex digit.
  // ESC c is a full reset.
  t->Write(
      "\x1b"
      "c");
  EXPECT_EQ(t->PromptMarkCount(), 7) << "a reset keeps the marks";
  t->ClearPromptMarks();
  EXPECT_EQ(t->PromptMarkCount(), 0);
}

TEST(PromptMarks, Navigation) {
  auto t = term();
  // The marks are written in this order, so recording order matches rising rows here.
  for (auto [row, body] : std::vector<std::pair<int, const char*>>{{2, "A"}, {2, "B"}, {4, "C"}, {9, "D;0"}, {12, "A"}})
    t->Write("\x1b[" + std::to_string(row + 1) + ";1H" + mark(body));
  struct Case {
    int row, kind, next, prev;
  };
  // Take {2, MarkPromptStart, 12, -1}: the A marks are at 2 and 12, so the next is 12 and nothing
  // is above 2. In {4, MarkCommandExecuted}, the only C sits on row 4 itself, and both strict
  // comparisons exclude it.
  const std::vector<Case> cases = {
      {2, -1, 4, -1},
      {2, MarkPromptStart, 12, -1},
      {3, MarkCommandStart, -1, 2},
      {12, -1, -1, 9},
      {20, MarkPromptStart, -1, 12},
      {0, MarkCommandFinished, 9, -1},
      {4, MarkCommandExecuted, -1, -1},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << "row " << tc.row << " kind " << tc.kind);
    EXPECT_EQ(t->NextPromptRow(tc.row, tc.kind), tc.next);
    EXPECT_EQ(t->PrevPromptRow(tc.row, tc.kind), tc.prev);
  }
  // Row 2 carries both an A and a B.
  auto at = t->GetPromptMarkAt(2);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(at->Type, MarkPromptStart);  // the first recorded at that row
  EXPECT_EQ(t->GetPromptMarkAt(9)->ExitCode, 0);
  EXPECT_FALSE(t->GetPromptMarkAt(3).has_value());
}

TEST(PromptMarks, LastCommandOutput) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, const char*>> marks;  // row, body
    std::string want;
  };
  const std::vector<Case> cases = {
      {"finished command", {{8, "A"}, {8, "B"}, {10, "C"}, {14, "D;0"}}, "out 10\nout 11"},
      {"only C", {{10, "C"}}, ""},
      {"newer C without D", {{10, "C"}, {14, "D"}, {16, "C"}}, ""},
      {"newest pair wins", {{3, "C"}, {5, "D"}, {10, "C"}, {12, "D"}}, "out 10\nout 11"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto t = term();
    // Rows 10 and 11 carry text; 12 and 13 stay empty and are dropped.
    t->Write("\x1b[4;1Hout 3\x1b[5;1Hout 4\x1b[11;1Hout 10\x1b[12;1Hout 11");
    for (auto [row, body] : tc.marks) t->Write("\x1b[" + std::to_string(row + 1) + ";1H" + mark(body));
    EXPECT_EQ(t->GetLastCommandOutput(), tc.want);
  }
}

TEST(PromptMarks, OutputFromTheScrollback) {
  // Four rows of 20 columns. C lands on row 0. Five CRLFs scroll two rows out, so D lands on row 3
  // + 2 = 5 and the output spans two scrollback rows and three screen rows.
  auto t = term(4, 20);
  t->Write(mark("C") + "one\r\ntwo\r\nthree\r\nfour\r\nfive\r\n" + mark("D;0"));
  ASSERT_EQ(t->ScrollbackLen(), 2);
  EXPECT_EQ(t->GetLastCommandOutput(), "one\ntwo\nthree\nfour\nfive");
}

TEST(PromptMarks, HandlerAndHook) {
  auto t = term();
  struct Recorder final : SemanticPromptHandler {
    std::vector<std::pair<int, int>> seen;
    void OnMark(int kind, int exitCode) override { seen.emplace_back(kind, exitCode); }
  };
  auto rec = std::make_shared<Recorder>();
  t->SetSemanticPromptHandler(rec);
  EXPECT_EQ(t->SemanticPromptHandlerValue(), rec);
  // The handler sees marks in recording order, with the D's parsed exit code.
  t->Write(mark("A") + mark("D;7"));
  EXPECT_EQ(rec->seen, (std::vector<std::pair<int, int>>{{MarkPromptStart, -1}, {MarkCommandFinished, 7}}));

  // A hook that swallows C marks.
  Middleware m;
  // Every mark except C is forwarded unchanged, so of C and B only B is recorded: 2 + 1 = 3 marks.
  m.SemanticPromptMark = [](int kind, int exitCode, const std::function<void(int, int)>& next) {
    if (kind != MarkCommandExecuted) next(kind, exitCode);
  };
  t->SetMiddleware(std::make_unique<Middleware>(m));
  t->Write(mark("C") + mark("B"));
  EXPECT_EQ(t->PromptMarkCount(), 3);
  EXPECT_EQ(t->PromptMarks().back().Type, MarkCommandStart);
}

TEST(PromptMarks, Bounded) {
  auto t = term();
  std::string burst;
  // Each of the 13 bursts adds 1000 A marks, so 13000 are sent in all. Since trimming removes only
  // a tenth at a time, the count must stay at or under the cap and above half of it.
  for (int i = 0; i < 1000; i++) burst += mark("A");
  for (std::size_t i = 0; i < kMaxPromptMarks / 1000 + 3; i++) t->Write(burst);
  EXPECT_LE(std::size_t(t->PromptMarkCount()), kMaxPromptMarks);
  EXPECT_GT(std::size_t(t->PromptMarkCount()), kMaxPromptMarks / 2);
}

}  // namespace
}  // namespace vormel::headlessterm
