/*
 * Tests the Scanner in observe and strip modes: which escape sequences yield which events, which
 * bytes strip mode removes, the 4096-byte length cap, and that cutting a stream into chunks
 * anywhere gives the same output and events as feeding it whole. Streams are built from ESC, BEL,
 * ST and the OSC helper, then fed through FeedSplit, which joins the output and events of every
 * chunk. The last test checks the Scanner against ReferenceScanner, a byte-at-a-time stepper of
 * the same state table, on random streams cut into random chunks.
 */
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/program_status/program_status.h"

namespace vormel::program_status {
namespace {

using namespace std::string_literals;

const std::string kESC = "\x1b";
const std::string kBEL = "\x07";
const std::string kST = "\x1b\\";

// Builds ESC ] body and a terminator, BEL unless ST is passed; OSC("0;x") is ESC ] 0 ; x BEL, six
// bytes.
std::string OSC(const std::string& body, const std::string& term = kBEL) { return kESC + "]" + body + term; }

struct Fed {
  std::string output;
  std::vector<Event> events;
};

// Feeds the stream in chunks cut at the given positions.
Fed FeedSplit(Scanner& s, std::string_view stream, const std::vector<std::size_t>& cuts) {
  // Cuts must be ascending and no larger than the stream. A repeated cut feeds an empty chunk, and
  // the final call feeds whatever follows the last cut, which is empty when that cut is the
  // stream's end. With no cuts the stream goes in as one chunk.
  Fed fed;
  std::size_t start = 0;
  auto feed = [&](std::size_t end) {
    FeedResult r = s.Feed(stream.substr(start, end - start));
    fed.output += r.Output();
    for (auto& e : r.events) fed.events.push_back(std::move(e));
    start = end;
  };
  for (std::size_t c : cuts) feed(c);
  feed(stream.size());
  return fed;
}

Fed FeedAll(Mode mode, std::string_view stream) {
  Scanner s(mode);
  return FeedSplit(s, stream, {});
}

TEST(Scanner, ExampleReport) {
  const std::string stream = OSC("7501;state=working;app=demo;msg=aGk=");
  Fed fed = FeedAll(ModeObserve, stream);
  ASSERT_EQ(fed.events.size(), 1u);
  EXPECT_EQ(fed.events[0].Kind, EventReport);
  EXPECT_EQ(fed.events[0].Report.State, "working");
  EXPECT_EQ(fed.events[0].Report.App, "demo");
  EXPECT_EQ(fed.events[0].Report.Msg, "hi");
  EXPECT_EQ(fed.output, stream);
}

TEST(Scanner, ObserveReturnsTheChunkItself) {
  Scanner s;
  const std::string chunk = "ls\r\n" + OSC("7501;state=done") + "more";
  FeedResult r = s.Feed(chunk);
  // In observe mode Output() points into the caller's chunk itself, with the same address and
  // size, and nothing is put in stripped.
  EXPECT_EQ(r.Output().data(), chunk.data());
  EXPECT_EQ(r.Output().size(), chunk.size());
  EXPECT_FALSE(r.stripped.has_value());
  EXPECT_EQ(r.events.size(), 1u);
}

TEST(Scanner, SingleByteChunksGiveOneEventFromTheTerminatorChunk) {
  for (const std::string& term : {kBEL, kST}) {
    for (Mode mode : {ModeObserve, ModeStrip}) {
      const std::string report = OSC("7501;state=blocked;kind=question;id=a/b;progress=40", term);
      const std::string stream = "abc" + report + "def";
      Scanner s(mode);
      std::vector<Event> events;
      std::string output;
      std::size_t event_at = 0;
      for (std::size_t i = 0; i < stream.size(); ++i) {
        FeedResult r = s.Feed(std::string_view(stream).substr(i, 1));
        output += r.Output();
        // Keeps the index of the last single-byte chunk that produced an event, which must be the
        // terminator's final byte: BEL, or the backslash of ST.
        if (!r.events.empty()) event_at = i;
        for (auto& e : r.events) events.push_back(std::move(e));
      }
      ASSERT_EQ(events.size(), 1u) << "mode " << mode;
      // Three bytes of "abc" come before the report, so its last byte is at index 3 +
      // report.size() - 1.
      EXPECT_EQ(event_at, 3 + report.size() - 1);
      EXPECT_EQ(events[0].Report.Kind, "question");
      EXPECT_EQ(events[0].Report.ID, "a/b");
      EXPECT_EQ(events[0].Report.Progress, 40);
      EXPECT_EQ(output, mode == ModeStrip ? "abcdef"s : stream);
    }
  }
}

TEST(Scanner, EventKinds) {
  struct Case {
    std::string stream;
    std::vector<EventKind> kinds;
  };
  // Only these dispatch: 7501 reports, 133;A alone or followed by a semicolon, titles 0 and 2, and
  // ESC c. Other CSI and ESC sequences give nothing.
  const std::vector<Case> cases = {
      {OSC("7501;?"), {EventQuery}},
      {OSC("7501;?;state=done"), {EventReport}},
      {OSC("7501;notify=done"), {EventNotify}},
      {OSC("7501;state=bogus;notify=done"), {}},
      {OSC("7501;state=working;msg=!!!"), {EventReport}},  // bad value skipped, report kept
      {OSC("7501;state=working;msg=CQ=="), {}},            // a tab: rejected
      {OSC("7501;"), {}},
      {OSC("7501"), {}},
      {OSC("133;A"), {EventPromptStart}},
      {OSC("133;A;cl=m", kST), {EventPromptStart}},
      {OSC("133;AB"), {}},
      {OSC("133;B"), {}},
      {OSC("133;C"), {}},
      {OSC("133;D;0"), {}},
      {OSC("0;"), {EventTitle}},
      {OSC("2;vim", kST), {EventTitle}},
      {OSC("1;icon"), {}},
      {kESC + "c", {EventReset}},
      {kESC + "[0m" + kESC + "7", {}},
      {"\x9d"
       "7501;state=done\x9c",
       {}},  // 8-bit controls are plain bytes
      // An ESC inside an OSC that does not start ST abandons it.
      {kESC + "]0;title" + kESC + "[1m", {}},
      {kESC + "]0;title" + kESC + "c", {EventReset}},
      {kESC + "]0;title" + OSC("2;x"), {EventTitle}},
      {kESC + kESC + "c", {EventReset}},
  };
  for (const Case& c : cases) {
    Fed fed = FeedAll(ModeObserve, c.stream);
    std::vector<EventKind> kinds;
    for (const Event& e : fed.events) kinds.push_back(e.Kind);
    EXPECT_EQ(kinds, c.kinds) << testing::PrintToString(c.stream);
    // Strip mode finds the same events.
    Fed stripped = FeedAll(ModeStrip, c.stream);
    EXPECT_EQ(stripped.events, fed.events) << testing::PrintToString(c.stream);
  }
}

TEST(Scanner, TitleTextIsRaw) {
  // The bytes after "2;" reach the event unchanged, non-ASCII bytes and the control byte included,
  // and an empty title still dispatches.
  Fed fed = FeedAll(ModeObserve, OSC("2;\xe2\xa0\x8b build \x01"));
  ASSERT_EQ(fed.events.size(), 1u);
  EXPECT_EQ(fed.events[0].Title, "\xe2\xa0\x8b build \x01");
  fed = FeedAll(ModeObserve, OSC("0;"));
  ASSERT_EQ(fed.events.size(), 1u);
  EXPECT_EQ(fed.events[0].Title, "");
}

TEST(Scanner, StripRemovesExactlyTheReports) {
  struct Case {
    std::string stream;
    std::string want;
  };
  const std::string ok = OSC("7501;state=done");
  // Built with ST rather than BEL. The cases below expect "one two" for this one and for the
  // accepted report alike, so strip removes both.
  const std::string refused = OSC("7501;state=working;app=" + std::string(33, 'a'), kST);
  // Only a complete ESC ] 7501 ; sequence is removed. A 75 prefix, 7501 without its semicolon,
  // 7502, ESC c, titles, prompt marks and SGR all pass unchanged. In ESC ESC ] 7501;... BEL the
  // first ESC is released when the second starts a new sequence.
  const std::vector<Case> cases = {
      {"one " + ok + "two", "one two"},
      {"one " + refused + "two", "one two"},
      {ok + ok + OSC("7501;?", kST), ""},
      {kESC + "]75" + kST, kESC + "]75" + kST},
      {kESC + "]7501" + kBEL, kESC + "]7501" + kBEL},
      {kESC + "]7502;state=done" + kBEL, kESC + "]7502;state=done" + kBEL},
      {kESC + "c", kESC + "c"},
      {OSC("0;title") + OSC("133;A"), OSC("0;title") + OSC("133;A")},
      {kESC + "[31mred" + kESC + "[0m", kESC + "[31mred" + kESC + "[0m"},
      // An abandoned report prefix passes whole; the ESC that abandoned it
      // starts the next sequence.
      {kESC + "]7501;state=done" + kESC + "[m", kESC + "]7501;state=done" + kESC + "[m"},
      {kESC + "]7501;state=done" + ok + "x", kESC + "]7501;state=done" + "x"},
      {kESC + kESC + "]7501;state=idle" + kBEL, kESC},
      {"tail" + kESC, "tail"},  // withheld until its next byte is known
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FeedAll(ModeStrip, c.stream).output, c.want) << testing::PrintToString(c.stream);
  }
}

TEST(Scanner, LengthCap) {
  // Total length, ESC to the end of the terminator.
  auto report = [](std::size_t total, const std::string& term) {
    const std::string head = "\x1b]7501;state=working;msg=";
    return head + std::string(total - head.size() - term.size(), 'A') + term;
  };
  for (const std::string& term : {kBEL, kST}) {
    // Message of A's is refused by the parser (too long) but it is still
    // a complete report: strip removes it; an over-long one passes.
    for (std::size_t total : {std::size_t(4095), std::size_t(4096), std::size_t(4097), std::size_t(9000)}) {
      const std::string r = report(total, term);
      Fed fed = FeedAll(ModeStrip, "a" + r + "b");
      // A report of up to 4096 bytes is removed, leaving "ab". From 4097 bytes on, it is output
      // whole.
      EXPECT_EQ(fed.output, total <= 4096 ? "ab" : "a" + r + "b") << total;
    }
    // A dispatched title at the limit, none beyond; the stream goes on.
    for (std::size_t total : {std::size_t(4096), std::size_t(4097)}) {
      // "\x1b]2;" is four bytes, so the title text fills what is left of total after it and the
      // terminator.
      const std::string title = "\x1b]2;" + std::string(total - 4 - term.size(), 'x') + term;
      for (Mode mode : {ModeObserve, ModeStrip}) {
        Scanner s(mode);
        // The cuts at 4093 to 4096 fall around the cap, so the cap must also hold when the last
        // bytes arrive in separate chunks.
        Fed fed = FeedSplit(s, title + "after" + OSC("7501;state=done"), {100, 4093, 4094, 4095, 4096});
        ASSERT_EQ(fed.events.size(), total <= 4096 ? 2u : 1u) << total;
        EXPECT_EQ(fed.events.back().Kind, EventReport);
        if (total <= 4096) {
          EXPECT_EQ(fed.events[0].Title.size(), total - 4 - term.size());
        }
        // Strip mode keeps the title, even one past the cap, and drops only the trailing report.
        EXPECT_EQ(fed.output, mode == ModeObserve ? title + "after" + OSC("7501;state=done") : title + "after");
      }
    }
  }
}

TEST(Scanner, OverflowedSequenceDoesNotEndEarly) {
  // After the cap the rest of the sequence is plain bytes up to its
  // terminator; a report inside it would need its own ESC.
  const std::string stream = "\x1b]2;" + std::string(5000, 'x') + "7501;state=done" + kBEL + OSC("7501;state=idle");
  Fed fed = FeedAll(ModeObserve, stream);
  ASSERT_EQ(fed.events.size(), 1u);
  EXPECT_EQ(fed.events[0].Report.State, "idle");
}

TEST(Scanner, AnySplitGivesTheSameResult) {
  // Six events are expected: the prompt start, the working report, the query, the clear report,
  // ESC c and the notify. The 0 title abandoned by ESC [ and the y title beyond the cap give none,
  // and the trailing ESC is withheld in strip mode.
  const std::string stream = "prompt$ " + OSC("133;A") + "ls\r\n" +
                             OSC("7501;state=working;app=x;id=a;title=aGk", kST) + kESC + "[1mbold" + kESC +
                             "]0;t\xe2\x9c\xb3" + kESC + "[m" + OSC("7501;?") + OSC("7501;state=clear;id=a") + kESC +
                             "c" + kESC + "]75" + kST + OSC("7501;notify=answered;ref=2026-01-02-proj/03-x") +
                             "\x1b]2;" + std::string(4100, 'y') + kBEL + "end" + kESC;
  for (Mode mode : {ModeObserve, ModeStrip}) {
    const Fed whole = FeedAll(mode, stream);
    ASSERT_EQ(whole.events.size(), 6u);
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
      std::vector<std::size_t> cuts;
      std::size_t at = 0;
      while (true) {
        // Gaps may be 0, which feeds empty chunks. Odd rounds cut every 0 to 3 bytes and even
        // rounds every 0 to 64.
        at += std::uniform_int_distribution<std::size_t>(0, round % 2 ? 3 : 64)(rng);
        if (at >= stream.size()) break;
        cuts.push_back(at);
      }
      Scanner s(mode);
      const Fed split = FeedSplit(s, stream, cuts);
      ASSERT_EQ(split.output, whole.output) << "round " << round;
      ASSERT_EQ(split.events, whole.events) << "round " << round;
    }
  }
}

TEST(Scanner, ResetDropsTheSequenceInProgress) {
  Scanner s(ModeStrip);
  // Strip mode withholds the partial report prefix, so only "a" comes out.
  EXPECT_EQ(s.Feed("a\x1b]7501;state=do").Output(), "a");
  s.Reset();
  // After Reset the scanner is back in plain text. The rest of the abandoned report, BEL included,
  // passes through and gives no event.
  FeedResult r = s.Feed("ne\x07z");
  EXPECT_EQ(r.Output(), "ne\x07z");
  EXPECT_TRUE(r.events.empty());
}

}  // namespace
}  // namespace vormel::program_status

namespace vormel::program_status {
namespace {

// A plain byte-at-a-time stepper of the scanner's state table, without the
// bulk paths, to check the real scanner against on random streams.
class ReferenceScanner {
 public:
  explicit ReferenceScanner(Mode mode) : strip_(mode == ModeStrip) {}

  void Feed(std::string_view chunk, std::string& out, std::vector<Event>& events) {
    out_ = &out;
    events_ = &events;
    for (char b : chunk) Step(b);
  }

 private:
  // Only strip mode builds output here. The test takes the observe output to be the input itself.
  void Emit(std::string_view s) {
    if (strip_) out_->append(s);
  }
  // Starts a sequence at its ESC. In strip mode its bytes are held back until they can no longer
  // be a report, so that a report is removed whole.
  void Begin() {
    seq_ = "\x1b";
    holding_ = strip_;
    overflow_ = false;
  }
  // Releases the held bytes to the output. When nothing is held, it does nothing.
  void Flush() {
    if (holding_) out_->append(seq_);
    holding_ = false;
  }
  void Collect(char b) {
    if (overflow_) return Emit(std::string(1, b));
    // The cap counts from the ESC. A sequence that already holds 4096 bytes overflows here: its
    // held bytes are released, and every later byte up to its terminator goes out plain.
    if (seq_.size() >= 4096) {
      overflow_ = true;
      Flush();
      return Emit(std::string(1, b));
    }
    seq_.push_back(b);
    // While the bytes so far match ESC ] 7501 ; they stay held. The first mismatch releases them,
    // and later bytes are emitted as they come; ESC ] 7502 is released at the 2.
    if (holding_) {
      const std::string_view prefix = "\x1b]7501;";
      const std::size_t n = std::min(seq_.size(), prefix.size());
      if (seq_.compare(0, n, prefix.substr(0, n)) != 0) Flush();
    } else {
      Emit(std::string(1, b));
    }
  }
  // n is the terminator's length: 1 for BEL, 2 for ST.
  void Finish(std::size_t n) {
    state_ = 0;
    if (overflow_) return Flush();
    // The body is the bytes between ESC ] and the terminator.
    const std::string body = seq_.substr(2, seq_.size() - 2 - n);
    if (body.rfind("7501;", 0) == 0) {
      errors::Result<Report> r = ParseReport(body.substr(5));
      if (r) {
        // A query comes first. Otherwise a report with a state is a report event, and one without
        // a state is a notify.
        EventKind k = r->IsQuery ? EventQuery : !r->State.empty() ? EventReport : EventNotify;
        events_->push_back(Event{.Kind = k, .Report = *r});
      }
      // Clears holding_ without a Flush, so in strip mode a report's bytes are dropped even when
      // ParseReport fails.
      holding_ = false;
      return;
    }
    if (body == "133;A" || body.rfind("133;A;", 0) == 0) events_->push_back(Event{.Kind = EventPromptStart});
    if (body.rfind("0;", 0) == 0 || body.rfind("2;", 0) == 0)
      events_->push_back(Event{.Kind = EventTitle, .Title = body.substr(2)});
    // Releases a sequence that matched the report prefix only partly, such as ESC ] 7 5 ST,
    // together with its terminator.
    Flush();
  }
  // Handles the byte after an ESC. A second ESC releases the first and starts over, ] opens an
  // OSC, and any other byte ends a two-byte sequence; c also gives a reset event.
  void Escape(char b) {
    if (b == '\x1b') {
      Flush();
      Begin();
    } else if (b == ']') {
      seq_.push_back(b);
      state_ = 2;
    } else {
      if (b == 'c') events_->push_back(Event{.Kind = EventReset});
      Flush();
      state_ = 0;
      Emit(std::string(1, b));
    }
  }
  // States: 0 is plain text, 1 follows an ESC, 2 is inside an OSC, and 3 follows an ESC inside an
  // OSC.
  void Step(char b) {
    switch (state_) {
      case 0:
        if (b == '\x1b') {
          Begin();
          state_ = 1;
        } else {
          Emit(std::string(1, b));
        }
        return;
      case 1: return Escape(b);
      case 2:
        if (b == '\x1b') {
          state_ = 3;
        } else if (b == '\x07') {
          // BEL counts toward the cap before Finish, so a BEL-terminated sequence may total 4096
          // bytes.
          Collect(b);
          Finish(1);
        } else {
          Collect(b);
        }
        return;
      case 3:
        if (b == '\\') {
          // ST adds two bytes at once. A sequence of 4095 bytes would reach 4097, so it overflows
          // and the ST goes out as plain bytes.
          if (!overflow_ && seq_.size() + 2 > 4096) {
            overflow_ = true;
            Flush();
          }
          if (overflow_) {
            state_ = 0;
            return Emit("\x1b\\");
          }
          seq_ += "\x1b\\";
          // A held sequence gets its ST through Finish instead: dropped if it is a report,
          // released by Flush otherwise.
          if (!holding_) Emit("\x1b\\");
          return Finish(2);
        }
        // Any other byte after an ESC abandons the OSC. Its held bytes are released, and that ESC
        // starts a new sequence with b as its next byte.
        Flush();
        Begin();
        state_ = 1;
        return Escape(b);
    }
  }

  bool strip_;
  int state_ = 0;
  // The bytes of the current sequence, from its ESC.
  std::string seq_;
  bool holding_ = false;
  bool overflow_ = false;
  // Both pointers are valid only during Feed.
  std::string* out_ = nullptr;
  std::vector<Event>* events_ = nullptr;
};

TEST(Scanner, MatchesTheByteStepperOnRandomStreams) {
  // Fragments and whole sequences are joined at random so that sequences get cut, interleaved and
  // abandoned. The long runs of x, y, q and t reach the cap.
  const std::vector<std::string> pieces = {
      "\x1b", "]", "7501;", "7501", "75", "state=done", ";app=a", ";msg=aGk", "=", "?", "\x07", "\x1b\\", "\\", "c",
      "133;A", ";", "0;", "2;", "1;", "[31m", "text ", "\r\n", "\xe2\x9c\xb3", "\x9d", std::string(1000, 'x'),
      std::string(3000, 'y'), std::string(15, 'z'),
      // Whole sequences, so that the streams reach dispatch.
      "\x1b]7501;state=done\x07", "\x1b]7501;state=working;id=a/b;msg=aGk\x1b\\", "\x1b]7501;?\x07",
      "\x1b]7501;notify=done\x1b\\", "\x1b]0;title\x07", "\x1b]2;\x1b\\", "\x1b]133;A\x1b\\",
      "\x1b"
      "c",
      "\x1b]7501;state=idle;x=" + std::string(4096 - 22 - 1, 'q') + "\x07",    // exactly at the cap
      "\x1b]7501;state=idle;x=" + std::string(4096 - 22 - 1, 'q') + "\x1b\\",  // one over
      "\x1b]2;" + std::string(4096 - 4 - 2, 't') + "\x1b\\"};
  std::mt19937 rng(11);
  std::size_t reports = 0, others = 0;
  for (int round = 0; round < 300; ++round) {
    std::string stream;
    const int n = std::uniform_int_distribution<int>(1, 60)(rng);
    for (int i = 0; i < n; ++i) stream += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng)];
    for (Mode mode : {ModeObserve, ModeStrip}) {
      ReferenceScanner ref(mode);
      std::string want_out;
      std::vector<Event> want_events;
      Scanner s(mode);
      std::string got_out;
      std::vector<Event> got_events;
      std::size_t at = 0;
      while (at < stream.size()) {
        // Both scanners get the same chunks, 1 to 700 bytes each.
        const std::size_t len = std::uniform_int_distribution<std::size_t>(1, 700)(rng);
        const std::string_view chunk = std::string_view(stream).substr(at, len);
        at += chunk.size();
        ref.Feed(chunk, want_out, want_events);
        FeedResult r = s.Feed(chunk);
        got_out += r.Output();
        for (auto& e : r.events) got_events.push_back(std::move(e));
      }
      if (mode == ModeObserve) want_out = stream;
      ASSERT_EQ(got_out, want_out) << "round " << round << " mode " << mode;
      ASSERT_EQ(got_events, want_events) << "round " << round << " mode " << mode;
      for (const Event& e : got_events) ++(e.Kind == EventReport || e.Kind == EventQuery ? reports : others);
    }
  }
  // The streams do reach the interesting paths.
  EXPECT_GT(reports, 1000u);
  // Reports and queries are counted apart from other events. Over all rounds and both modes, each
  // count must pass 1000.
  EXPECT_GT(others, 1000u);
}

}  // namespace
}  // namespace vormel::program_status
