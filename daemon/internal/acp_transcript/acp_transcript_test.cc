/*
 * Tests the transcript format and its viewer tools. It covers Stamp's trimming of the fraction,
 * Validate's rules with their exact error texts, and Encode's key order and omitted empty keys. It
 * covers Tail's paging, gap, end detection and context ending, and StallGuard on a Unix socket
 * pair, once with a reader that never reads and once with one that keeps reading.
 */
#include "daemon/internal/acp_transcript/acp_transcript.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vormel::acp_transcript {
namespace {

using namespace std::chrono_literals;

TEST(Stamp, WholeSecondsHaveNoFraction) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(Stamp(t), "2023-11-14T22:13:20Z");
  // Trailing zeros of the fraction are dropped: 500 ms prints as ".5", whole seconds print no
  // fraction, and 123456789 ns keeps all nine digits.
  EXPECT_EQ(Stamp(t + 500ms), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(Stamp(t + std::chrono::nanoseconds(123456789)), "2023-11-14T22:13:20.123456789Z");
}

TEST(Record, Validation) {
  const std::string at = "2026-01-02T03:04:05.5Z";
  struct tc {
    std::string name;
    Record r;
    std::string err;  // empty: valid
  };
  // An empty err means the record must validate. The 64 and 65 character kinds sit on either side
  // of the length limit. Cancelled with no option is valid while selected with no option is not.
  std::vector<tc> cases = {
      {"turn-end", {.at = at, .kind = "turn-end", .turn = 1}, ""},
      {"one letter", {.at = at, .kind = "a"}, ""},
      {"any offset", {.at = "2026-01-02T03:04:05+02:00", .kind = "a"}, ""},
      {"bad time",
       {.at = "yesterday", .kind = "a"},
       R"(acp_transcript: invalid record: at "yesterday" is not an RFC 3339 time)"},
      {"capital", {.at = at, .kind = "Turn"}, R"(acp_transcript: invalid record: kind "Turn")"},
      {"digit first", {.at = at, .kind = "1turn"}, R"(acp_transcript: invalid record: kind "1turn")"},
      {"65 long",
       {.at = at, .kind = std::string(65, 'a')},
       "acp_transcript: invalid record: kind \"" + std::string(65, 'a') + "\""},
      {"64 long", {.at = at, .kind = std::string(64, 'a')}, ""},
      {"update empty",
       {.at = at, .kind = "update"},
       "acp_transcript: invalid record: an update record carries the update"},
      {"negative turn",
       {.at = at, .kind = "update", .update = {"{}"}, .turn = -1},
       "acp_transcript: invalid record: replayed 0, turn -1"},
      {"request without options",
       {.at = at, .kind = "permission-request", .permission = "p1"},
       "acp_transcript: invalid record: a permission request names its request and its options"},
      {"answer without request",
       {.at = at, .kind = "permission-answer", .outcome = "cancelled"},
       "acp_transcript: invalid record: a permission answer names its request"},
      {"selected without option",
       {.at = at, .kind = "permission-answer", .permission = "p1", .outcome = "selected"},
       R"(acp_transcript: invalid record: outcome "selected", option "")"},
      {"cancelled without option",
       {.at = at, .kind = "permission-answer", .permission = "p1", .outcome = "cancelled"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.r.Validate();
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(errors::Is(st.error(), ErrInvalidRecord));
      EXPECT_EQ(st.error().Text(), c.err);
      // Encode must reject whatever Validate rejects.
      EXPECT_FALSE(Encode(c.r));
    }
  }
}

TEST(Record, EncodesKeysInOrderAndLeavesEmptyOnesOut) {
  auto bare = Encode({.at = "2026-01-02T03:04:05Z", .kind = "odd-kind"});
  ASSERT_TRUE(bare);
  // Only at and kind appear, because every other field is empty and omitted.
  EXPECT_EQ(*bare, R"({"at":"2026-01-02T03:04:05Z","kind":"odd-kind"})");
  auto end = Encode({.at = "2026-01-02T03:04:05Z",
                     .kind = "turn-end",
                     .message = "m",
                     .state = "done",
                     .stop_reason = "end_turn",
                     .turn = 2});
  ASSERT_TRUE(end);
  EXPECT_EQ(
      *end,
      R"({"at":"2026-01-02T03:04:05Z","kind":"turn-end","message":"m","state":"done","stop_reason":"end_turn","turn":2})");
  // The update is raw JSON, so it is embedded as an object rather than a quoted string.
  auto up = Encode({.at = "2026-01-02T03:04:05Z", .kind = "update", .update = {R"({"sessionId":"s","update":{}})"}});
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, R"({"at":"2026-01-02T03:04:05Z","kind":"update","update":{"sessionId":"s","update":{}}})");
}

TEST(Tail, ReportsAGapAndMovesPastWhatItRead) {
  // In this fake Read, lines before 40 no longer exist. Each read starts at max(from, 40) and
  // returns up to max lines of the 50.
  std::int64_t first = 40;
  Tail t{.Read = [&](std::int64_t from, int max) -> errors::Result<PageRead> {
           std::int64_t start = std::max(from, first);
           PageRead r{.total = 50, .first = start};
           for (std::int64_t i = start; i < 50 && int(r.lines.size()) < max; ++i) r.lines.push_back(std::to_string(i));
           return r;
         },
         .Next = 10,
         .Max = 4};
  // Next 10 is below First 40, so Gap is set, and Next moves to 40 + 4 = 44.
  auto p = t.Poll();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->First, 40);
  EXPECT_TRUE(p->Gap);
  EXPECT_EQ(p->Lines.size(), 4u);
  EXPECT_EQ(p->Total, 50);
  EXPECT_EQ(t.Next, 44);
  // The second page starts where the first ended, so there is no gap.
  p = t.Poll();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Gap);
  EXPECT_EQ(p->Lines.front(), "44");
}

TEST(Tail, ReadErrorsKeepThePosition) {
  Tail t{.Read = [](std::int64_t, int) -> errors::Result<PageRead> { return errors::Fail(errors::ErrClosed); },
         .Next = 7,
         .Max = 4};
  auto p = t.Poll();
  ASSERT_FALSE(p);
  EXPECT_TRUE(errors::Is(p.error(), errors::ErrClosed));
  // The failed read leaves Next at 7.
  EXPECT_EQ(t.Next, 7);
}

TEST(Tail, WaitReportsTheEndOnlyAfterTheLastLines) {
  std::vector<std::string> file = {"a"};
  bool live = true;
  int reads = 0;
  // The third read appends "b" and turns live off, like a line that lands just as the harness
  // stops.
  Tail t{.Read = [&](std::int64_t from, int) -> errors::Result<PageRead> {
           ++reads;
           if (reads == 3) {
             file.push_back("b");  // a line that lands as the harness stops
             live = false;
           }
           PageRead r{.total = std::int64_t(file.size()), .first = from};
           for (auto i = from; i < std::int64_t(file.size()); ++i) r.lines.push_back(file[std::size_t(i)]);
           return r;
         },
         .Live = [&] { return live; },
         .Max = 10,
         .Every = 1ms};
  // The first read returns "a" straight away.
  auto w = t.Wait(context::Background());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->page.Lines, std::vector<std::string>{"a"});
  EXPECT_FALSE(w->ended);
  w = t.Wait(context::Background());  // polls empty, then the harness stops with "b" written
  ASSERT_TRUE(w);
  EXPECT_EQ(w->page.Lines, std::vector<std::string>{"b"});
  EXPECT_FALSE(w->ended);
  // Reads four and five are both empty and Live is false, so only now does Wait report the end.
  w = t.Wait(context::Background());
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->page.Lines.empty());
  EXPECT_TRUE(w->ended);
}

TEST(Tail, WaitEndsWithTheContext) {
  // Read is always empty and Live always true, so only the 30 ms timeout can end Wait.
  Tail t{.Read = [](std::int64_t from, int) -> errors::Result<PageRead> { return PageRead{.first = from}; },
         .Live = [] { return true; },
         .Max = 1};
  auto [ctx, cancel] = context::WithTimeout(context::Background(), 30ms);
  auto w = t.Wait(ctx);
  ASSERT_FALSE(w);
  EXPECT_TRUE(errors::Is(w.error(), context::DeadlineExceeded));
}

TEST(StallGuard, AReaderThatNeverReadsStallsTheGuardForGood) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  int stalls = 0;
  // The guard writes sp[0]; nothing ever reads sp[1] until the drain below.
  StallGuard g(sp[0], 100ms, [&] { ++stalls; });
  ASSERT_TRUE(g.Write("small"));
  // 8 MiB is meant to outgrow the socket buffer, so the write cannot finish within 100 ms with
  // nobody reading.
  const std::string big(8 << 20, 'x');
  auto w = g.Write(big);
  ASSERT_FALSE(w);
  EXPECT_TRUE(errors::Is(w.error(), ErrViewerStalled));
  EXPECT_EQ(w.error().Text(), "acp_transcript: the viewer stopped reading");
  EXPECT_TRUE(g.Stalled());
  // Drain what reached the reader: the next write must not add anything.
  char buf[65536];
  while (::recv(sp[1], buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  auto again = g.Write("more");
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrViewerStalled));
  // recv finds nothing, so "more" never reached the socket.
  EXPECT_LT(::recv(sp[1], buf, sizeof buf, MSG_DONTWAIT), 0);
  // Both failing writes ran the callback only once.
  EXPECT_EQ(stalls, 1);
  ::close(sp[0]);
  ::close(sp[1]);
}

TEST(StallGuard, AReaderThatKeepsReadingIsNeverStalled) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  std::size_t got = 0;
  // The reader counts bytes until end of file.
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(sp[1], buf, sizeof buf)) > 0) got += std::size_t(n);
  });
  StallGuard g(sp[0], 10s, [] {});
  const std::string big(4 << 20, 'x');
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(g.Write(big));
  ::shutdown(sp[0], SHUT_WR);
  reader.join();
  // All four writes arrived whole.
  EXPECT_EQ(got, big.size() * 4);
  EXPECT_FALSE(g.Stalled());
  ::close(sp[0]);
  ::close(sp[1]);
}

}  // namespace
}  // namespace vormel::acp_transcript
