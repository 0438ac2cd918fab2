// The harness verbs over a real control stream, served by a real broker
// over the in-memory backend, with the audit log on disk; and the pieces
// they share: the reply text of a failure, the range checks, rendered
// lines and the ACP transcript reads.
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/json/json.h"
#include "core/protocol/handshake.h"
#include "core/protocol/ids.h"
#include "core/protocol/pty_frame.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/harness_report/harness_report.h"
#include "daemon/internal/messages/desk_testing.h"
#include "daemon/internal/serve/broker_hub.h"
#include "daemon/internal/serve/harness_acp.h"
#include "daemon/internal/serve/harness_serve.h"
#include "daemon/internal/serve/serve.h"
#include "daemon/internal/serve/serve_testing.h"
#include "daemon/internal/testsupport/fake_backend.h"

namespace vormel::serve {
namespace {

using testsupport::ErrText;

// This account names the backend, the broker, the audit recorder and every transcript view in
// these tests.
const std::string kUser = "alice";

// An ACP transcript in memory: records of one harness folder, whose
// liveness and growth the test sets.
class FakeTranscripts : public spawn::HarnessTranscripts {
 public:
  // Liveness ignores the account: while the test leaves the flag true, every tail sees a live
  // harness. Setting it false is what makes the connections below close with "shell exited".
  bool HarnessRecordLive(std::string_view) override { return live.load(); }
  errors::Result<tenant_types::HistoryPage> HarnessTranscript(std::string_view, std::string_view ref,
                                                              std::int64_t first, std::int64_t count) override {
    // Only kRef exists here. Any other ref fails wrapped around the not-found sentinel, as the
    // real backend's would.
    if (ref != kRef) return errors::Fail(errors::Wrap(std::string(ref), spawn::ErrHarnessNotFound));
    return Read(first, count);
  }
  errors::Result<std::string> HarnessTranscriptDir(std::string_view, std::string_view ref) override {
    if (ref != kRef) return errors::Fail(errors::Wrap(std::string(ref), spawn::ErrHarnessNotFound));
    return std::string("/fake/acp");
  }
  errors::Result<tenant_types::HistoryPage> HarnessTranscriptPage(std::string_view, std::int64_t first,
                                                                  std::int64_t count) override {
    // The page read serves the same records, whatever account it names.
    return Read(first, count);
  }

  void Append(int n) {
    std::lock_guard lock(mu);
    // Records are numbered by position, so the i-th record is always Record(i). The tests can
    // build the exact replay they expect from this.
    for (int i = 0; i < n; i++) records.push_back(Record(records.size()));
  }
  // For example, Record(3) is {"n":3}.
  static std::string Record(std::size_t i) { return R"({"n":)" + std::to_string(i) + "}"; }
  // n records of about size bytes each.
  void AppendPadded(int n, std::size_t size) {
    std::lock_guard lock(mu);
    // Each record is size bytes of padding plus 11 bytes of JSON around it. So AppendPadded(n,
    // 8600) makes records of 8611 bytes.
    for (int i = 0; i < n; i++) records.push_back(R"({"pad":")" + std::string(size, 'x') + R"("})");
  }

  static constexpr std::string_view kRef = "2026-12-10-demo/agent";
  std::atomic<bool> live{true};
  // Records appended right after the next head read (a growing transcript).
  std::atomic<int> grow_after_head{0};
  std::mutex mu;
  std::vector<std::string> records;

 private:
  // Clamps first into 0..total and returns up to count records from there. TotalLines is always
  // the whole count, so a zero-count read reports only the size.
  tenant_types::HistoryPage Read(std::int64_t first, std::int64_t count) {
    tenant_types::HistoryPage p;
    {
      std::lock_guard lock(mu);
      const auto total = std::int64_t(records.size());
      p.TotalLines = total;
      p.FirstLine = std::clamp<std::int64_t>(first, 0, total);
      for (std::int64_t i = p.FirstLine; i < total && i < p.FirstLine + count; i++) {
        const auto& r = records[std::size_t(i)];
        p.Lines.emplace_back(r.begin(), r.end());
      }
    }
    // A zero-count read is taken as the head read. The pending growth is appended once (exchange
    // clears it), after the lock is released, because Append takes the same non-recursive mutex.
    // The next read then finds more records than the head reported.
    if (count == 0) {
      if (int n = grow_after_head.exchange(0)) Append(n);
    }
    return p;
  }
};

TEST(HarnessErrText, BareSentinelsWhateverWrapsThem) {
  struct Case {
    std::string name;
    errors::Error err;
    std::string want;
  };
  // Each case wraps a sentinel in context. Only the "other" case, which wraps no sentinel, keeps
  // its whole text.
  const Case cases[] = {
      {"not found", errors::Wrap("tenant: harness p/x", spawn::ErrHarnessNotFound), "harness not found"},
      {"not live", errors::Wrap("host", errors::Wrap("p/x", spawn::ErrHarnessNotLive)), "harness not live"},
      {"timeout", broker::ErrTimeout, "timeout"},
      {"exists by text", errors::Wrap("tenant: start p/x", errors::New("harness exists")), "harness exists"},
      {"exists from the host",
       errors::Wrap("start", errors::New("harness_host: a harness of that name is already starting or running")),
       "harness exists"},
      {"no aqua host", errors::Wrap("start", spawn::ErrNoAquaHost), spawn::ErrNoAquaHost.Text()},
      {"aqua unsupported", errors::Wrap("start", spawn::ErrAquaUnsupported),
       "aqua sessions are not supported by this daemon"},
      {"other", errors::Wrap("tenant", errors::New("disk on fire")), "tenant: disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HarnessErrText(c.err), c.want);
  }
}

TEST(HarnessWaitTimeout, CheckedBeforeItBecomesADuration) {
  struct Case {
    std::int64_t ms;
    std::string want;  // empty: accepted
  };
  const std::string pre = "protocol: invalid harness request: harness.wait timeout ";
  // Both ends of the range are accepted. The int64 extremes check that the text fallback formats
  // values a nanosecond duration cannot hold.
  const Case cases[] = {
      {0, ""},
      {3600000, ""},
      {3600001, pre + "1h0m0.001s is outside 0..1h0m0s"},
      {-1, pre + "-1ms is outside 0..1h0m0s"},
      // Times a million wraps into the range: refused all the same.
      {std::numeric_limits<std::int64_t>::max(), pre + "2562047788015h12m55.807s is outside 0..1h0m0s"},
      {std::numeric_limits<std::int64_t>::min(), pre + "-2562047788015h12m55.808s is outside 0..1h0m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    auto d = HarnessWaitTimeout(c.ms);
    if (c.want.empty()) {
      ASSERT_TRUE(d);
      EXPECT_EQ(*d, std::chrono::milliseconds(c.ms));
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Text(), c.want);
      EXPECT_TRUE(errors::Is(d.error(), protocol::ErrInvalidHarnessRequest));
    }
  }
}

// Converts byte lines to strings so that a whole vector can be compared at once.
std::vector<std::string> Texts(const std::vector<std::vector<std::uint8_t>>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.emplace_back(l.begin(), l.end());
  return out;
}

TEST(RenderedLines, TailOfTheSnapshotsScreen) {
  auto snap = [](std::string data, std::uint16_t cols, std::uint16_t rows) {
    return tenant_types::OutputSnapshot{.Data = {data.begin(), data.end()}, .Cols = cols, .Rows = rows};
  };
  std::string many;
  // Thirty CRLF-terminated lines, so the last two on screen are line28 and line29.
  for (int i = 0; i < 30; i++) many += "line" + std::to_string(i) + "\r\n";
  struct Case {
    std::string name;
    tenant_types::OutputSnapshot s;
    std::int64_t count;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"no size is 80x24", snap("hello\r\n", 0, 0), 50, {"hello"}},
      {"count 0", snap("hello\r\n", 0, 0), 0, {}},
      {"empty output", snap("", 0, 0), 50, {}},
      {"last two", snap(many, 80, 24), 2, {"line28", "line29"}},
      // 100 columns do not fit in 80: the rest wraps.
      {"wrapped at 80", snap(std::string(100, 'x'), 0, 0), 5, {std::string(80, 'x'), std::string(20, 'x')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Texts(RenderedLines(c.s, c.count)), c.want);
  }
}

TEST(TranscriptView, LastRecords) {
  struct Case {
    std::string name;
    int records;
    std::int64_t n;
    int grow;  // appended between the reads
    std::int64_t first, count;
  };
  // Four cases: 30 records and 50 asked returns all 30 from 0; 100 records and 10 asked returns
  // 90..99; with 5 grown after the head read, the last ten are 95..104, so the records are those
  // present at the page read, not at the head.
  const Case cases[] = {
      {"none asked", 30, 0, 0, 0, 0},
      {"fewer than asked", 30, 50, 0, 0, 30},
      {"the last ones", 100, 10, 0, 90, 10},
      {"grew between the reads", 100, 10, 5, 95, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTranscripts t;
    t.Append(c.records);
    t.grow_after_head = c.grow;
    auto got = TranscriptView(&t, kUser).LastRecords(FakeTranscripts::kRef, c.n);
    ASSERT_TRUE(got) << ErrText(got);
    ASSERT_EQ(std::int64_t(got->size()), c.count);
    for (std::int64_t i = 0; i < c.count; i++) EXPECT_EQ((*got)[std::size_t(i)], FakeTranscripts::Record(c.first + i));
  }
  // Without a transcript source, the view fails with its own text rather than crashing.
  EXPECT_EQ(ErrText(TranscriptView(nullptr, kUser).LastRecords(FakeTranscripts::kRef, 5)),
            "broker: this harness backend reads no acp transcript");
}

// Frames the transcript server writes to the relay's end.
struct Frames {
  std::vector<protocol::PTYFrame> got;
  // Concatenates only the replay frames' payloads, skipping live and closed frames.
  std::string Replay() const {
    std::string out;
    for (const auto& f : got) {
      if (f.type == protocol::PTYReplay) out += f.payload;
    }
    return out;
  }
};

TEST(ServeACPTranscript, ReplayThenLiveThenShellExited) {
  FakeTranscripts t;
  t.Append(5000);
  // The tail starts at record 3000 of 5000, so the replay should hold exactly records 3000..4999.
  auto tail = TranscriptView(&t, kUser).NewTail(FakeTranscripts::kRef, 3000, kTranscriptPage, [] { return true; });
  ASSERT_TRUE(tail) << ErrText(tail);
  tail->Every = std::chrono::milliseconds(5);
  auto pair = fdpass::SocketpairCloexec();
  ASSERT_TRUE(pair);
  SocketStream server(fdpass::File(pair->first, "server")), relay(fdpass::File(pair->second, "relay"));
  auto task = context::Thread::Start(
      context::Background(), [&](const context::Context& ctx) { ServeACPTranscript(ctx, server, std::move(*tail)); });
  ASSERT_TRUE(task);
  // The lead and a keystroke are dropped.
  ASSERT_OK(relay.Write(std::string(8, '\0')));
  ASSERT_OK(protocol::WritePTYFrame(relay, protocol::PTYInput, "rm -rf /\r"));
  auto first = protocol::ReadPTYFrame(relay);
  ASSERT_TRUE(first) << ErrText(first);
  ASSERT_EQ(first->type, protocol::PTYReplay);
  std::string lead = first->payload.substr(0, 8);
  std::int64_t offset = 0;
  // The first 8 bytes of a replay payload are a big-endian record offset. Here the offset is 3000.
  for (char ch : lead) offset = (offset << 8) | std::uint8_t(ch);
  EXPECT_EQ(offset, 3000);
  std::string replay = first->payload.substr(8);
  std::vector<std::string> want;
  for (int i = 3000; i < 5000; i++) want.push_back(FakeTranscripts::Record(std::size_t(i)));
  EXPECT_EQ(replay, JoinRecords(want));

  // Records appended after the replay arrive together as one live frame.
  t.Append(3);
  auto live = protocol::ReadPTYFrame(relay);
  ASSERT_TRUE(live) << ErrText(live);
  EXPECT_EQ(live->type, protocol::PTYLive);
  EXPECT_EQ(live->payload,
            JoinRecords({FakeTranscripts::Record(5000), FakeTranscripts::Record(5001), FakeTranscripts::Record(5002)}));
  // Once the harness is no longer live, the server closes with "shell exited" and returns, so Join
  // completes.
  t.live = false;
  auto closed = protocol::ReadPTYFrame(relay);
  ASSERT_TRUE(closed) << ErrText(closed);
  ASSERT_EQ(closed->type, protocol::PTYClosed);
  EXPECT_EQ(*protocol::DecodeClosed(closed->payload), "shell exited");
  task->Join();
}

// A page longer than a replay frame may be goes out in frames at the limit,
// the offset leading only the first, the records whole across the cuts.
TEST(ServeACPTranscript, AReplayOverTheFrameLimitIsCut) {
  FakeTranscripts t;
  // 2000 records of 8611 bytes, plus the 8-byte lead. The assertion below checks that this exceeds
  // one replay frame.
  t.AppendPadded(2000, 8600);  // 2000 lines of 8611 bytes: a little over one frame's limit
  auto tail = TranscriptView(&t, kUser).NewTail(FakeTranscripts::kRef, 0, kTranscriptPage, [] { return true; });
  ASSERT_TRUE(tail) << ErrText(tail);
  auto pair = fdpass::SocketpairCloexec();
  ASSERT_TRUE(pair);
  SocketStream server(fdpass::File(pair->first, "server")), relay(fdpass::File(pair->second, "relay"));
  auto task = context::Thread::Start(
      context::Background(), [&](const context::Context& ctx) { ServeACPTranscript(ctx, server, std::move(*tail)); });
  ASSERT_TRUE(task);
  const std::string want = std::string(8, '\0') + JoinRecords(t.records);
  ASSERT_GT(want.size(), protocol::MaxReplayFrame);
  std::vector<std::size_t> sizes;
  std::string got;
  while (got.size() < want.size()) {
    auto f = protocol::ReadPTYFrame(relay);
    ASSERT_TRUE(f) << ErrText(f);
    ASSERT_EQ(f->type, protocol::PTYReplay);
    sizes.push_back(f->payload.size());
    got += f->payload;
  }
  // Exactly two frames: one of the limit's size, and the remainder. Concatenated, they equal the
  // lead followed by every record.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{protocol::MaxReplayFrame, want.size() - protocol::MaxReplayFrame}));
  EXPECT_TRUE(got == want);
  // Closing the relay's end lets the server return, so Join does not hang.
  relay.Close();
  task->Join();
}

// A relay's reads of a transcript connection: pieces of at most `most`
// bytes, or whole hand-overs by exchange.
class ConnReader final : public protocol::Reader {
 public:
  // With swap, most is ignored and each read drains whatever the connection handed over. Without
  // swap, every read takes at most most bytes, so frame headers and payloads split across reads.
  ConnReader(pty_serve::Conn& c, bool swap, std::size_t most) : c_(c), swap_(swap), most_(most) {}
  errors::Result<std::size_t> Read(std::span<char> buf) override {
    if (!swap_) return c_.Read(buf.first(std::min(buf.size(), most_)));
    if (at_ == held_.size()) {
      at_ = 0;
      held_.clear();
      // When nothing is handed over, the reader falls back to a plain read, which is how the end
      // of the stream is seen.
      if (!c_.Swap(held_)) return c_.Read(buf);
      swaps++;
    }
    const std::size_t n = std::min(buf.size(), held_.size() - at_);
    std::copy_n(held_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }
  int swaps = 0;

 private:
  pty_serve::Conn& c_;
  bool swap_;
  std::size_t most_;
  std::string held_;
  std::size_t at_ = 0;
};

std::int64_t LeadOf(const std::string& payload) {
  std::int64_t offset = 0;
  // Reads the 8-byte big-endian offset that leads a replay payload.
  for (char ch : payload.substr(0, 8)) offset = (offset << 8) | std::uint8_t(ch);
  return offset;
}

// The transcript connection speaks as a holder to whoever reads it, in
// whatever pieces: the first page as a replay led by its first line, new
// records as live frames, "shell exited" once the harness ended, then the
// end; what is written to it goes nowhere.
TEST(TranscriptConn, ReplayThenLiveThenShellExitedHoweverItIsRead) {
  struct Case {
    std::string name;
    bool swap;
    std::size_t most;
    bool first_page;  // the replay read as the backend gives it
  };
  // Four cases read the same connection: whole hand-overs or fixed-size pieces, and a replay that
  // comes from the backend's page function or from the tail.
  const Case cases[] = {
      {"whole hand-overs", true, 0, true},
      {"whole hand-overs, replay through the tail", true, 0, false},
      {"reads of 7 bytes", false, 7, true},
      {"reads of 64 KiB, replay through the tail", false, 64 << 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTranscripts t;
    t.Append(5000);
    TranscriptPages pages;
    auto tail = TranscriptView(&t, kUser).NewTail(
        FakeTranscripts::kRef, 3000, kTranscriptPage, [] { return true; }, c.first_page ? &pages : nullptr);
    ASSERT_TRUE(tail) << ErrText(tail);
    tail->Every = std::chrono::milliseconds(5);
    auto conn = NewTranscriptConn(context::Background(), std::move(*tail), std::move(pages));
    // As on the socket, the lead and a keystroke written to the connection must not show up in
    // anything read back.
    ASSERT_OK(conn->Write(std::string(8, '\0')));
    ASSERT_OK(protocol::WritePTYFrame(*conn, protocol::PTYInput, "rm -rf /\r"));
    ConnReader r(*conn, c.swap, c.most);
    auto first = protocol::ReadPTYFrame(r);
    ASSERT_TRUE(first) << ErrText(first);
    ASSERT_EQ(first->type, protocol::PTYReplay);
    EXPECT_EQ(LeadOf(first->payload), 3000);
    std::vector<std::string> want;
    for (int i = 3000; i < 5000; i++) want.push_back(FakeTranscripts::Record(std::size_t(i)));
    EXPECT_TRUE(first->payload.substr(8) == JoinRecords(want));

    t.Append(3);
    auto live = protocol::ReadPTYFrame(r);
    ASSERT_TRUE(live) << ErrText(live);
    EXPECT_EQ(live->type, protocol::PTYLive);
    EXPECT_EQ(live->payload, JoinRecords({FakeTranscripts::Record(5000), FakeTranscripts::Record(5001),
                                          FakeTranscripts::Record(5002)}));
    t.live = false;
    auto closed = protocol::ReadPTYFrame(r);
    ASSERT_TRUE(closed) << ErrText(closed);
    ASSERT_EQ(closed->type, protocol::PTYClosed);
    EXPECT_EQ(*protocol::DecodeClosed(closed->payload), "shell exited");
    // After the closed frame, the connection reads as end of file rather than blocking.
    auto end = protocol::ReadPTYFrame(r);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().SameAs(errors::ErrEOF)) << ErrText(end);
    // The replay, live and closed frames arrived in three hand-overs in all.
    if (c.swap) EXPECT_EQ(r.swaps, 3);
  }
}

// A first page that cannot be read is the closed frame of its error.
TEST(TranscriptConn, AFirstPageThatCannotBeReadClosesWithItsError) {
  for (bool first_page : {true, false}) {
    SCOPED_TRACE(first_page ? "the backend's page" : "the tail's page");
    acp_transcript::Tail tail;
    // The tail's reader and, in one case, the page reader both fail. Either way the first frame
    // carries that error text.
    tail.Read = [](std::int64_t, int) -> errors::Result<acp_transcript::PageRead> {
      return errors::Fail(errors::New("lines unreadable"));
    };
    tail.Max = kTranscriptPage;
    TranscriptPages pages;
    if (first_page) {
      pages = [](std::int64_t, int) -> errors::Result<tenant_types::HistoryPage> {
        return errors::Fail(errors::New("lines unreadable"));
      };
    }
    auto conn = NewTranscriptConn(context::Background(), std::move(tail), std::move(pages));
    auto closed = protocol::ReadPTYFrame(*conn);
    ASSERT_TRUE(closed) << ErrText(closed);
    ASSERT_EQ(closed->type, protocol::PTYClosed);
    EXPECT_EQ(*protocol::DecodeClosed(closed->payload), "lines unreadable");
    // Nothing follows the closed frame.
    EXPECT_FALSE(protocol::ReadPTYFrame(*conn));
  }
}

// A read waiting for the next page ends at Close, as a socket's would at
// its end.
TEST(TranscriptConn, CloseEndsAReadThatWaits) {
  FakeTranscripts t;
  t.Append(10);
  auto tail = TranscriptView(&t, kUser).NewTail(FakeTranscripts::kRef, 0, kTranscriptPage, [] { return true; });
  ASSERT_TRUE(tail) << ErrText(tail);
  auto conn = NewTranscriptConn(context::Background(), std::move(*tail));
  auto replay = protocol::ReadPTYFrame(*conn);
  ASSERT_TRUE(replay) << ErrText(replay);
  ASSERT_EQ(replay->type, protocol::PTYReplay);
  // With all ten records already replayed, this read waits for a page that never comes. Close must
  // wake it with end of file.
  auto waiting = std::async(std::launch::async, [&] { return protocol::ReadPTYFrame(*conn); });
  conn->Close();
  auto got = waiting.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(errors::ErrEOF)) << ErrText(got);
}

// The in-memory backend with the harness sentinels of the real one.
class SentinelBackend : public testsupport::FakeBackend {
 public:
  using FakeBackend::FakeBackend;
  errors::Result<spawn::HarnessRecord> HarnessStart(std::string_view account,
                                                    const spawn::HarnessStart& start) override {
    // A second start of a live name fails with the text alone, not a sentinel value. This
    // exercises the text match in HarnessErrText, and the refusal is not counted in starts.
    if (auto r = HarnessRecord(account, start.Ref); r && LiveHarnessState(r->Info.state)) {
      return errors::Fail(errors::Wrap("tenant: start " + start.Ref, errors::New("harness exists")));
    }
    starts++;
    return FakeBackend::HarnessStart(account, start);
  }
  errors::Status HarnessEnd(std::string_view account, std::string_view ref,
                            const std::optional<protocol::EndpointRef>& by) override {
    // Ending a harness that is no longer live fails with the not-live sentinel, wrapped as the
    // real backend wraps it.
    if (auto r = HarnessRecord(account, ref); r && !LiveHarnessState(r->Info.state)) {
      return errors::Fail(errors::Wrap("tenant: end " + std::string(ref), spawn::ErrHarnessNotLive));
    }
    return FakeBackend::HarnessEnd(account, ref, by);
  }
  errors::Result<spawn::HarnessRecord> HarnessRecord(std::string_view account, std::string_view ref) override {
    auto r = FakeBackend::HarnessRecord(account, ref);
    // A missing record becomes the wrapped not-found sentinel, which the verbs answer as "harness
    // not found".
    if (!r) return errors::Fail(errors::Wrap("tenant: " + std::string(ref), spawn::ErrHarnessNotFound));
    return r;
  }
  // An ended harness's terminal transcript of this many lines ("line N"),
  // refused while the harness lives as the real backend refuses it.
  errors::Result<tenant_types::HistoryPage> HarnessHistory(std::string_view account, std::string_view ref,
                                                           std::int64_t first,
                                                           std::optional<std::int64_t> limit) override {
    auto r = HarnessRecord(account, ref);
    if (!r) return errors::Fail(r.error());
    if (LiveHarnessState(r->Info.state)) return errors::Fail(errors::New("tenant: the harness still runs"));
    tenant_types::HistoryPage p;
    p.TotalLines = history_lines;
    p.FirstLine = std::clamp<std::int64_t>(first, 0, history_lines);
    // Without a limit, the page runs to the end. With one, it stops at first plus limit or at the
    // total, whichever comes first. For 120000 lines, first 118000 and limit 2000, the page is
    // 118000..119999.
    const std::int64_t end = limit ? std::min(history_lines, p.FirstLine + *limit) : history_lines;
    for (std::int64_t i = p.FirstLine; i < end; i++) {
      const std::string l = "line " + std::to_string(i);
      p.Lines.emplace_back(l.begin(), l.end());
    }
    history_reads++;
    return p;
  }
  std::atomic<int> starts{0};
  std::int64_t history_lines = 0;
  std::atomic<int> history_reads{0};
};

broker::AttachIdentity Owner(std::string role = "") {
  broker::AttachIdentity w;
  // A fixed fingerprint, so the owner and the agent device share it and differ only in class and
  // address.
  w.FP = "SHA256:" + std::string(43, 'P');
  w.Kind = "cli";
  w.Role = std::move(role);
  w.Stamp.Class = "human";
  w.Stamp.From = *protocol::ParseCanonicalAddress("alice@box/d:laptop~" + w.FP);
  return w;
}

// An agent's device: it may not read the account's harnesses.
broker::AttachIdentity AgentDevice() {
  broker::AttachIdentity w = Owner();
  w.Stamp.Class = "agent";
  w.Stamp.From = *protocol::ParseCanonicalAddress("alice@box/d:phone~" + w.FP);
  w.Approved = true;
  return w;
}

struct VerbFixture {
  testsupport::TempDir data;
  testsupport::TempDir sessions;
  SentinelBackend hb{kUser};
  FakeTranscripts transcripts;
  std::shared_ptr<messages::testing_support::FakeHistory> history =
      std::make_shared<messages::testing_support::FakeHistory>();
  std::unique_ptr<broker::Broker> b;
  std::unique_ptr<BrokerHub> hub;
  std::shared_ptr<audit::Recorder> rec;
  testing::Client c;
  std::uint64_t id = 0;

  explicit VerbFixture(broker::AttachIdentity who = Owner()) {
    hb.SetSessionRoot(sessions.path());
    messages::Config cfg;
    cfg.History = history;
    // The sentinel backend serves as both the session backend and the harness backend. The message
    // store's history fake collects the refusals that the tests inspect.
    b = broker::Broker::New(&hb, kUser,
                            {broker::WithMessageStore(cfg), broker::WithHostFP(protocol::HostFP("instance-1")),
                             broker::WithHarnessBackend(&hb)});
    hub = std::make_unique<BrokerHub>(*b);
    rec = std::make_shared<audit::Recorder>(data.path(), kUser, who.FP, "");
    // Each served stream shares the fixture's recorder and transcripts, so audits and ACP reads
    // from every client land in one place.
    c.Start([this, who](const context::Context& ctx, Stream& s) {
      ServeOptions opts;
      opts.identity = who;
      opts.recorder = rec.get();
      opts.recorder_owner = rec;
      opts.transcripts = &transcripts;
      return serve::Serve(ctx, hub.get(), nullptr, kUser, s, opts);
    });
    c.SendInit(R"({"kind":"control"})");
  }
  ~VerbFixture() { c.HangUp(); }
  // Each question gets a fresh id, so replies cannot be confused with earlier ones.
  std::string Ask(std::string_view verb, std::string_view payload) { return c.Ask(verb, ++id, payload).payload; }
  std::string AuditPath() {
    // The audit log is whatever regular file the recorder wrote under the data directory. An empty
    // path means none has been written yet.
    for (const auto& e : std::filesystem::recursive_directory_iterator(data.path())) {
      if (e.is_regular_file()) return e.path().string();
    }
    return "";
  }
  std::string Audit() {
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data.path())) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      out += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }
};

std::string ErrorOf(std::string_view payload) {
  protocol::ErrorResponse e;
  // A payload that is not an error answers a marker starting "<not an error:". Tests look for that
  // marker to tell a refusal from a success.
  if (!json::Unmarshal(payload, e)) return "<not an error: " + std::string(payload) + ">";
  return e.error;
}

constexpr std::string_view kStart =
    R"({"harness":"2026-12-10-demo/echo","argv":["/bin/sh","-c","echo hello; sleep 30"]})";

TEST(HarnessVerbs, StartTwiceEndTwice) {
  VerbFixture f;
  protocol::HarnessStartResponse started;
  ASSERT_OK(json::Unmarshal(f.Ask("harness.start", kStart), started));
  EXPECT_EQ(started.harness.harness, "2026-12-10-demo/echo");
  EXPECT_EQ(started.harness.state, "running");
  ASSERT_TRUE(started.harness.started_by);
  EXPECT_EQ(started.harness.started_by->address, Owner().Stamp.From.String());
  // The second start is refused by the backend by text, and starts stays at 1 because the refusal
  // comes before the count.
  EXPECT_EQ(ErrorOf(f.Ask("harness.start", kStart)), "harness exists");
  EXPECT_EQ(f.hb.starts.load(), 1);
  EXPECT_EQ(f.Ask("harness.end", R"({"harness":"2026-12-10-demo/echo"})"), R"({"ok":true})");
  // The second end finds the harness no longer live.
  EXPECT_EQ(ErrorOf(f.Ask("harness.end", R"({"harness":"2026-12-10-demo/echo"})")), "harness not live");
  const std::string audit = f.Audit();
  EXPECT_NE(audit.find(R"("ev":"harness.start")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("ev":"harness.end")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("op":"end")"), std::string::npos) << audit;
}

TEST(HarnessVerbs, RefusalsTouchNoHost) {
  VerbFixture f;
  const std::string inv = "protocol: invalid harness request: ";
  struct Case {
    std::string verb, payload, want;  // want: the whole error, or its start when it ends in "…"
  };
  const Case cases[] = {
      {"harness.ls", R"({"project":1})", "bad harness.ls payload: …"},
      {"harness.start", R"({"harness":["x"]})", "bad harness.start payload: …"},
      {"harness.read", R"({"harness":"p/x","lines":"ten"})", "bad harness.read payload: …"},
      {"harness.status", R"([])", "bad harness.status payload: …"},
      {"harness.wait", R"({"timeout_ms":true})", "bad harness.wait payload: …"},
      {"harness.end", R"({"harness":7})", "bad harness.end payload: …"},
      {"harness.agents", R"({"refresh":"yes"})", "bad harness.agents payload: …"},
      {"harness.start", R"({"harness":"no-slash","argv":["/bin/true"]})", inv + "harness.start: …"},
      {"harness.status", R"({"harness":"a/b/c"})", inv + "harness.status: …"},
      {"harness.read", R"({"harness":"2026-12-10-demo/x","lines":10001})",
       inv + "harness.read lines 10001 is outside 0..10000"},
      {"harness.read", R"({"harness":"2026-12-10-demo/x","lines":-1})",
       inv + "harness.read lines -1 is outside 0..10000"},
      {"harness.wait", R"({"harness":"2026-12-10-demo/x","timeout_ms":3600001})",
       inv + "harness.wait timeout 1h0m0.001s is outside 0..1h0m0s"},
      {"harness.wait", R"({"harness":"2026-12-10-demo/x","timeout_ms":9223372036854775807})",
       inv + "harness.wait timeout 2562047788015h12m55.807s is outside 0..1h0m0s"},
      {"harness.end", R"({"harness":"2026-12-10-demo/x","project":"2026-12-10-demo"})",
       inv + "harness.end needs exactly one of harness and project"},
      {"harness.end", R"({})", inv + "harness.end needs exactly one of harness and project"},
      {"harness.start", R"({"harness":"2026-12-10-demo/x","transport":"acp","cols":80})",
       inv + "harness.start: an acp harness has no terminal (cols, rows, term, color_term)"},
      {"harness.start", R"({"harness":"2026-12-10-demo/x","transport":"ACP"})", inv + "harness.start: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.payload);
    const std::string got = ErrorOf(f.Ask(c.verb, c.payload));
    // A want ending in "…" matches as a prefix, and more text must follow it. The rest of such an
    // error comes from the decoder or parser.
    if (c.want.ends_with("…")) {
      const std::string head = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(got.starts_with(head) && got.size() > head.size()) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // No case reached the backend's start.
  EXPECT_EQ(f.hb.starts.load(), 0);
}

TEST(HarnessVerbs, ReadWaitStatusAndList) {
  VerbFixture f;
  EXPECT_EQ(f.Ask("harness.ls", "{}"), R"({"harnesses":[]})");
  ASSERT_NE(f.Ask("harness.start", kStart).find(R"("state":"running")"), std::string::npos);
  // The in-memory engine keeps no output: no lines, an empty snapshot.
  EXPECT_EQ(f.Ask("harness.read", R"({"harness":"2026-12-10-demo/echo"})"), "{}");
  // With no states named, a zero timeout times out. When the state asked for already holds, the
  // wait answers at once.
  EXPECT_EQ(ErrorOf(f.Ask("harness.wait", R"({"harness":"2026-12-10-demo/echo","timeout_ms":0})")), "timeout");
  EXPECT_NE(f.Ask("harness.wait", R"({"harness":"2026-12-10-demo/echo","states":["running"],"timeout_ms":0})")
                .find(R"("state":"running")"),
            std::string::npos);
  EXPECT_NE(
      f.Ask("harness.status", R"({"harness":"2026-12-10-demo/echo"})").find(R"("harness":"2026-12-10-demo/echo")"),
      std::string::npos);
  EXPECT_EQ(ErrorOf(f.Ask("harness.status", R"({"harness":"2026-12-10-demo/none"})")), "harness not found");
  EXPECT_NE(f.Ask("harness.ls", R"({"project":"2026-12-10-demo"})").find(R"("harness":"2026-12-10-demo/echo")"),
            std::string::npos);
  // Listing is by project, so another project's list is empty.
  EXPECT_EQ(f.Ask("harness.ls", R"({"project":"2026-12-11-other"})"), R"({"harnesses":[]})");
  const std::string audit = f.Audit();
  EXPECT_NE(audit.find(R"("ev":"harness.ls")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("ev":"harness.status")"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"("op":"read")"), std::string::npos) << audit;
}

TEST(HarnessVerbs, AgentsRefreshIsNotForAViewerDevice) {
  VerbFixture f(Owner("viewer"));
  EXPECT_EQ(ErrorOf(f.Ask("harness.agents", R"({"refresh":true})")), "read-only device");
  // Refused before the handler as well.
  EXPECT_EQ(ErrorOf(f.Ask("harness.start", kStart)), "read-only device");
  EXPECT_EQ(f.hb.starts.load(), 0);
}

// A client of its own on the fixture's broker, on a harness stream.
struct StreamClient {
  testing::Client c;
  StreamClient(VerbFixture& f, const broker::AttachIdentity& who, std::string_view init) {
    // This client runs the harness stream handlers, so it can open harness-kind streams as well as
    // control ones.
    c.Start([&f, who](const context::Context& ctx, Stream& s) {
      ServeOptions opts;
      opts.identity = who;
      opts.recorder = f.rec.get();
      opts.recorder_owner = f.rec;
      opts.transcripts = &f.transcripts;
      opts.harness = ServeHarness;
      opts.harness_stream = HarnessStreamLoop;
      return serve::Serve(ctx, f.hub.get(), nullptr, kUser, s, opts);
    });
    c.SendInit(init);
  }
  ~StreamClient() { c.HangUp(); }  // a relay ends when its client goes
  // The next frame of a type in want, skipping the others.
  protocol::PTYFrame Next(std::initializer_list<std::uint8_t> want) {
    // Frames of types not in want are skipped. A read failure is reported as a test failure, and
    // an empty frame is returned.
    for (;;) {
      auto fr = protocol::ReadPTYFrame(*c.client);
      EXPECT_TRUE(fr) << ErrText(fr);
      if (!fr) return {};
      for (auto t : want) {
        if (fr->type == t) return *fr;
      }
    }
  }
};

spawn::HarnessStart ACPStart() {
  spawn::HarnessStart s;
  // The ACP harness uses the only ref the fake transcripts know.
  s.Ref = std::string(FakeTranscripts::kRef);
  s.Transport = "acp";
  s.Agent = "claude";
  s.AgentArgv = {"/bin/claude-agent-acp"};
  return s;
}

TEST(HarnessStreamKind, ACPViewReplaysFollowsAndEndsAndKeysNeverReachIt) {
  VerbFixture f;
  ASSERT_TRUE(f.hb.HarnessStart(kUser, ACPStart()));
  f.transcripts.Append(5000);
  StreamClient s(f, Owner(), R"({"kind":"harness","harness":"2026-12-10-demo/agent"})");
  auto role = s.Next({protocol::PTYRole, protocol::PTYClosed});
  ASSERT_EQ(role.type, protocol::PTYRole);
  // A role payload of one zero byte is the viewer role. A keystroke later yields the same zero
  // role again, and nothing is typed.
  EXPECT_EQ(role.payload, std::string(1, '\0'));
  auto replay = s.Next({protocol::PTYReplay, protocol::PTYClosed});
  ASSERT_EQ(replay.type, protocol::PTYReplay);
  std::int64_t offset = 0;
  for (char ch : replay.payload.substr(0, 8)) offset = (offset << 8) | std::uint8_t(ch);
  // Of 5000 records, the view replays from 3000, which is the last 2000.
  EXPECT_EQ(offset, 3000);
  EXPECT_TRUE(replay.payload.substr(8).starts_with(FakeTranscripts::Record(3000) + "\n"));
  // A keystroke becomes a refused take: role 0 again, nothing typed.
  ASSERT_OK(protocol::WritePTYFrame(*s.c.client, protocol::PTYInput, "hello\r"));
  auto again = s.Next({protocol::PTYRole});
  EXPECT_EQ(again.payload, std::string(1, '\0'));
  f.transcripts.Append(1);
  auto live = s.Next({protocol::PTYLive});
  EXPECT_EQ(live.payload, FakeTranscripts::Record(5000) + "\n");
  f.transcripts.live = false;
  auto closed = s.Next({protocol::PTYClosed});
  EXPECT_EQ(*protocol::DecodeClosed(closed.payload), "shell exited");
  s.c.HangUp();
  EXPECT_OK(s.c.Stop());
  EXPECT_NE(f.Audit().find(R"("ev":"harness.attach")"), std::string::npos);
}

TEST(HarnessStreamKind, AViewPastTheSessionLimitIsRefused) {
  VerbFixture f;
  ASSERT_TRUE(f.hb.HarnessStart(kUser, ACPStart()));
  f.transcripts.Append(10);
  // Only one stream may be open at a time, so the second view is refused with the backend's limit
  // text in a closed frame.
  f.hb.SetSessionLimit(1);
  StreamClient first(f, Owner(), R"({"kind":"harness","harness":"2026-12-10-demo/agent"})");
  ASSERT_EQ(first.Next({protocol::PTYReplay, protocol::PTYClosed}).type, protocol::PTYReplay);
  StreamClient second(f, Owner(), R"({"kind":"harness","harness":"2026-12-10-demo/agent"})");
  auto closed = second.Next({protocol::PTYClosed, protocol::PTYReplay});
  ASSERT_EQ(closed.type, protocol::PTYClosed);
  EXPECT_EQ(*protocol::DecodeClosed(closed.payload), "fake backend: session limit 1 reached");
  first.c.HangUp();
  EXPECT_OK(first.c.Stop());
  // The first one gave its place back.
  StreamClient third(f, Owner(), R"({"kind":"harness","harness":"2026-12-10-demo/agent"})");
  EXPECT_EQ(third.Next({protocol::PTYReplay, protocol::PTYClosed}).type, protocol::PTYReplay);
  third.c.HangUp();
}

TEST(HarnessStreamKind, ARefusedStreamGetsOneClosedFrame) {
  VerbFixture f;
  StreamClient s(f, Owner(), R"({"kind":"harness","harness":"2026-12-10-demo/none"})");
  auto closed = s.Next({protocol::PTYClosed, protocol::PTYRole, protocol::PTYReplay});
  ASSERT_EQ(closed.type, protocol::PTYClosed);
  EXPECT_EQ(*protocol::DecodeClosed(closed.payload), "harness not found");
  // A refused stream ends after its one closed frame.
  EXPECT_FALSE(protocol::ReadPTYFrame(*s.c.client));
}

TEST(HarnessStreamKind, AViewerDeviceWithoutViewIsRefused) {
  VerbFixture f;
  ASSERT_NE(f.Ask("harness.start", kStart).find("running"), std::string::npos);
  StreamClient s(f, Owner("viewer"), R"({"kind":"harness","harness":"2026-12-10-demo/echo"})");
  auto closed = s.Next({protocol::PTYClosed, protocol::PTYRole});
  ASSERT_EQ(closed.type, protocol::PTYClosed);
  EXPECT_EQ(*protocol::DecodeClosed(closed.payload), "read-only device");
}

std::vector<protocol::SessionSyncChunk> Chunks(testing::Client& c, std::uint64_t id, std::size_t max) {
  std::vector<protocol::SessionSyncChunk> out;
  // Reads up to max responses to one request id. It stops early at an end or error chunk, or at a
  // payload that is not a chunk.
  while (out.size() < max) {
    auto r = c.Next();
    EXPECT_EQ(r.verb, "session.sync");
    EXPECT_EQ(r.id, id);
    protocol::SessionSyncChunk ch;
    if (!json::Unmarshal(r.payload, ch)) break;
    out.push_back(std::move(ch));
    if (out.back().kind == "end" || out.back().kind == "error") break;
  }
  return out;
}

TEST(HarnessStreamVerb, ACPTranscriptPagesFromTheCap) {
  VerbFixture f;
  ASSERT_TRUE(f.hb.HarnessStart(kUser, ACPStart()));
  f.transcripts.Append(80000);
  StreamClient s(f, Owner(), R"({"kind":"control"})");
  s.c.Send("harness.stream", 7, R"({"harness":"2026-12-10-demo/agent"})");
  auto first = Chunks(s.c, 7, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].kind, "transcript");
  // Of 80000 records, the first page starts at 30000, which is the last 50000, in pages of 2000.
  EXPECT_EQ(first[0].first_line, 30000);
  EXPECT_EQ(first[0].lines.size(), 2000u);
  EXPECT_EQ(first[0].total_lines, 80000);
  f.transcripts.live = false;
  std::size_t pages = 1;
  for (;;) {
    auto next = Chunks(s.c, 7, 1);
    ASSERT_EQ(next.size(), 1u);
    if (next[0].kind == "end") break;
    ASSERT_EQ(next[0].kind, "transcript");
    pages++;
  }
  // 50000 lines in pages of 2000 make 25 pages before the end chunk.
  EXPECT_EQ(pages, 25u);
  s.c.HangUp();
}

TEST(HarnessStreamVerb, BadRequestsGetOneErrorChunk) {
  VerbFixture f;
  struct Case {
    std::string payload, want;
  };
  // A bad payload, a negative cap and a malformed ref each get one error chunk and nothing else.
  const Case cases[] = {
      {R"({"harness":5})", "bad harness.stream payload: "},
      {R"({"harness":"2026-12-10-demo/agent","transcript_max_lines":-1})",
       "protocol: invalid harness request: harness.stream: negative transcript line or cap"},
      {R"({"harness":"nope"})", "protocol: invalid harness request: harness.stream: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    StreamClient s(f, Owner(), R"({"kind":"control"})");
    s.c.Send("harness.stream", 3, c.payload);
    auto got = Chunks(s.c, 3, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, "error");
    EXPECT_TRUE(got[0].error.starts_with(c.want)) << got[0].error;
    s.c.HangUp();
  }
}

TEST(HarnessVerbs, ACallerWithoutReadRightsSeesNoHarnessAndIsRefusedOnTheRecord) {
  VerbFixture f;
  ASSERT_NE(f.Ask("harness.start", kStart).find(R"("state":"running")"), std::string::npos);
  StreamClient agent(f, AgentDevice(), R"({"kind":"control"})");
  // The agent device's listing is filtered to nothing rather than refused.
  EXPECT_EQ(agent.c.Ask("harness.ls", 1, "{}").payload, R"({"harnesses":[]})");
  const std::string refused =
      ErrorOf(agent.c.Ask("harness.status", 2, R"({"harness":"2026-12-10-demo/echo"})").payload);
  EXPECT_FALSE(refused.empty());
  EXPECT_EQ(refused.find("not an error"), std::string::npos) << refused;
  // The status refusal lands once on the desk, naming the verb, the device and the same reason the
  // reply gave.
  const auto refusals = f.history->Of("refusal");
  ASSERT_EQ(refusals.size(), 1u);
  ASSERT_TRUE(refusals[0].refusal);
  EXPECT_EQ(refusals[0].refusal->kind, "harness.status");
  EXPECT_EQ(refusals[0].refusal->from.address, AgentDevice().Stamp.From.String());
  EXPECT_EQ(refusals[0].refusal->reason, refused);
  bool audited = false;
  for (const auto& line : testing::FileLines(f.AuditPath())) {
    if (line.find(R"("ev":"harness.status")") != std::string::npos) {
      audited = true;
      EXPECT_NE(line.find(R"("allowed":false)"), std::string::npos) << line;
      EXPECT_NE(line.find(R"("harness":"2026-12-10-demo/echo")"), std::string::npos) << line;
      EXPECT_NE(line.find(R"("op":"read")"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(audited) << f.Audit();
  agent.c.HangUp();
}

// session.harness naming a running hosted harness's id is decided for the
// harness (text on h:<ref>), not for a session: a caller the rules refuse
// gets the decision's reason, one audit line and a refusal on the desk, and
// nothing is stored in the record folder; the owner's report is stored.
TEST(HarnessVerbs, ASessionHarnessReportOnAHostedHarnessIsDecidedForTheHarness) {
  VerbFixture f;
  ASSERT_NE(f.Ask("harness.start", kStart).find(R"("state":"running")"), std::string::npos);
  auto rec = f.hb.HarnessRecord(kUser, "2026-12-10-demo/echo");
  ASSERT_OK(rec);
  // The report's sid is the hosted harness's record ID, so it must be decided for the harness, not
  // looked up as a session.
  const std::string report =
      R"({"sid":")" + rec->ID + R"(","harness":"claude","session_id":"sess-1","start_dir":"/tmp"})";
  const std::string address = broker::HostedHarnessAddress("2026-12-10-demo/echo");

  StreamClient agent(f, AgentDevice(), R"({"kind":"control"})");
  const std::string refused = ErrorOf(agent.c.Ask("session.harness", 1, report).payload);
  EXPECT_FALSE(refused.empty());
  EXPECT_EQ(refused.find("not an error"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("session not found"), std::string::npos) << "decided as a session: " << refused;
  auto none = harness_report::Load(rec->Dir);
  ASSERT_OK(none);
  EXPECT_FALSE(*none) << "a refused report is not stored";
  const auto refusals = f.history->Of("refusal");
  ASSERT_EQ(refusals.size(), 1u);
  ASSERT_TRUE(refusals[0].refusal);
  EXPECT_EQ(refusals[0].refusal->kind, "session.harness");
  EXPECT_EQ(refusals[0].refusal->from.address, AgentDevice().Stamp.From.String());
  EXPECT_NE(refusals[0].refusal->to.find(address), std::string::npos) << refusals[0].refusal->to;
  EXPECT_EQ(refusals[0].refusal->reason, refused);
  agent.c.HangUp();

  // The owner's identical report is allowed, stored, and adds no refusal.
  EXPECT_EQ(f.Ask("session.harness", report), R"({"ok":true})");
  auto stored = harness_report::Load(rec->Dir);
  ASSERT_OK(stored);
  ASSERT_TRUE(*stored);
  EXPECT_EQ((*stored)->SessionID, "sess-1");
  EXPECT_EQ(f.history->Of("refusal").size(), 1u) << "an allowed report records no refusal";

  std::vector<std::string> decisions;
  for (const auto& line : testing::FileLines(f.AuditPath())) {
    if (line.find(R"("ev":"session.harness")") == std::string::npos) continue;
    EXPECT_NE(line.find(R"("sid":")" + rec->ID + R"(")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("op":"text")"), std::string::npos) << line;
    EXPECT_NE(line.find(address), std::string::npos) << line;
    decisions.push_back(line.find(R"("allowed":true)") != std::string::npos ? "allowed" : "refused");
  }
  // Both decisions are audited as text on the harness's address, refused then allowed, in the
  // order they were made.
  EXPECT_EQ(decisions, (std::vector<std::string>{"refused", "allowed"})) << f.Audit();
}

std::size_t Count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  // Counts occurrences that do not overlap.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

TEST(HarnessStreamKind, AnACPViewerThatStopsReadingIsDroppedAndAuditedOnce) {
  VerbFixture f;
  ASSERT_TRUE(f.hb.HarnessStart(kUser, ACPStart()));
  // Far more than a socket buffer holds: the replay alone stalls.
  f.transcripts.AppendPadded(2000, 8192);
  StreamClient s(f, Owner(), R"({"kind":"harness","harness":"2026-12-10-demo/agent","view":true})");
  // Waits, with no limit of its own, until the server has audited the drop.
  while (Count(f.Audit(), R"("ev":"harness.viewer.dropped")") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // More output after the drop: nothing more is written or audited.
  f.transcripts.AppendPadded(100, 8192);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The dropped stream was closed: reading it ends.
  std::size_t got = 0;
  char buf[65536];
  for (;;) {
    auto n = s.c.client->Read(std::span<char>(buf, sizeof buf));
    if (!n || *n == 0) break;
    got += *n;
  }
  // The client received less than the full replay, so the stream stopped before all of it was
  // written.
  EXPECT_LT(got, std::size_t(2000) * 8192);
  EXPECT_OK(s.c.Stop());
  const std::string audit = f.Audit();
  EXPECT_EQ(Count(audit, R"("ev":"harness.viewer.dropped")"), 1u) << audit;
  // The decision and the opening, once each.
  EXPECT_EQ(Count(audit, R"("ev":"harness.attach")"), 2u) << audit;
}

TEST(HarnessStreamVerb, AnEndedPTYHarnessSendsItsLastPagesNewestFirstThenEnd) {
  VerbFixture f;
  ASSERT_NE(f.Ask("harness.start", kStart).find(R"("state":"running")"), std::string::npos);
  // The harness is ended with 120000 history lines, so the stream sends pages of its past rather
  // than following it.
  f.hb.EndHarnessWith("2026-12-10-demo/echo", "exited");
  f.hb.history_lines = 120000;
  struct Case {
    std::string name, options;
    std::vector<std::int64_t> firsts;  // of the transcript chunks, in order
    std::int64_t last_count;           // lines of the last one
  };
  std::vector<std::int64_t> all;
  // Without a cap, the last 50000 lines go in 2000-line pages, newest first: 118000 down to 70000,
  // 25 chunks in all.
  for (std::int64_t at = 118000; at >= 70000; at -= 2000) all.push_back(at);
  // A cap of 3000 yields 118000 (2000 lines) and then 117000 (1000 lines). A start at 119000
  // yields one page of 1000 lines. No transcript sends only the end chunk.
  const Case cases[] = {
      {"no cap: the last 50000", "", all, 2000},
      {"a cap", R"(,"transcript_max_lines":3000)", {118000, 117000}, 1000},
      {"from a line", R"(,"transcript_from_line":119000)", {119000}, 1000},
      {"no transcript", R"(,"no_transcript":true)", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamClient s(f, Owner(), R"({"kind":"control"})");
    s.c.Send("harness.stream", 9, R"({"harness":"2026-12-10-demo/echo")" + c.options + "}");
    auto chunks = Chunks(s.c, 9, 100);
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().kind, "end");
    ASSERT_EQ(chunks.size(), c.firsts.size() + 1);
    for (std::size_t i = 0; i < c.firsts.size(); i++) {
      EXPECT_EQ(chunks[i].kind, "transcript");
      EXPECT_EQ(chunks[i].first_line, c.firsts[i]);
      EXPECT_EQ(chunks[i].total_lines, 120000);
      EXPECT_EQ(chunks[i].lines.size(), i + 1 == c.firsts.size() ? std::size_t(c.last_count) : 2000u);
    }
    if (!c.firsts.empty()) {
      // The newest line, 119999, closes the first chunk, because pages go newest first but keep
      // their lines in order.
      const auto& newest = chunks[0].lines.back();
      EXPECT_EQ(std::string(newest.begin(), newest.end()), "line 119999");
    }
    s.c.HangUp();
  }
}

}  // namespace
}  // namespace vormel::serve
