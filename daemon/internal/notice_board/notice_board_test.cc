/*
 * Tests the notice board through its public calls, with a settable clock and a Record hook that
 * logs ids in order. They cover the rate limit and Flush, eviction, freshness, Latest ordering,
 * Seed, dropping full subscribers, resume buffers and concurrent use. Each test builds its own
 * Fixture and Board, so no state crosses tests. Frames are read with Drain, which never blocks.
 */
#include "daemon/internal/notice_board/notice_board.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/gotime/gotime.h"
#include "core/log/log.h"
#include "core/protocol/ids.h"

namespace vormel::notice_board {
namespace {

using protocol::Notice;
using protocol::NoticeFrame;
using namespace std::chrono_literals;

// 2026-12-15T03:00:00Z
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1797390000));

// The board may read the time under its own mutex while the test thread sets it, so reads and
// writes share this mutex.
struct FakeClock {
  mutable std::mutex mu;
  Clock::time_point now = kT0;
  Clock::time_point Get() const {
    std::lock_guard lk(mu);
    return now;
  }
  void Set(Clock::time_point t) {
    std::lock_guard lk(mu);
    now = t;
  }
};

// The random part is fixed, so ids differ only in the ULID time part, which comes first. A larger
// i therefore gives a larger id string, and the ordering checks below rely on that.
std::string ID(std::uint64_t i) {
  const unsigned char r[10] = {};
  return protocol::ULIDFromParts(1'700'000'000'000 + i, r);
}

std::string Stamp(Clock::time_point t) { return gotime::UTCStamp(t); }

// A ttl of 0 leaves ttl_s unset in effect, so the board applies DefaultLifetime (3600 s). `at`
// defaults to kT0, the fake clock's start, so notices begin fresh.
Notice N(std::uint64_t id, std::string publisher, std::string topic, std::string subject, Clock::time_point at = kT0,
         std::int64_t ttl = 0) {
  Notice n;
  n.v = 1;
  n.id = ID(id);
  n.from.address = std::move(publisher);
  n.class_ = "agent";
  n.topic = std::move(topic);
  n.subject = std::move(subject);
  n.at = Stamp(at);
  n.ttl_s = ttl;
  return n;
}

const std::string kA = "alice@mac/s:a";
const std::string kB = "alice@mac/s:b";
const Selection kAll{{"*"}, {}};

// `fail`, when set, decides per notice whether Record fails. `recorded` holds only the ids whose
// Record succeeded.
struct Fixture {
  FakeClock clock;
  std::mutex rec_mu;
  std::vector<std::string> recorded;  // ids, in order
  std::function<errors::Status(const Notice&)> fail;

  // Zeros are passed through to Board::New, which fills in the defaults: 10 per second, 256
  // buffered, 4096 pairs.
  Board Make(int per_second = 0, int keep = 0, int max_latest = 0) {
    Config cfg;
    cfg.Now = [this] { return clock.Get(); };
    // This runs with the board's mutex held, so rec_mu is always taken inside it. A failing `fail`
    // returns before the id is logged.
    cfg.Record = [this](const Notice& n) -> errors::Status {
      if (fail) {
        if (auto st = fail(n); !st) return st;
      }
      std::lock_guard lk(rec_mu);
      recorded.push_back(n.id);
      return errors::Ok();
    };
    cfg.PerSecond = per_second;
    cfg.KeepBuffer = keep;
    cfg.MaxLatest = max_latest;
    return Board::New(cfg);
  }
};

// Takes only what is already queued. It stops at the first kTimeout or kClosed, so it never
// blocks.
std::vector<NoticeFrame> Drain(FrameQueue& q) {
  std::vector<NoticeFrame> out;
  NoticeFrame f;
  while (q.TryNext(f) == FrameQueue::Pop::kFrame) out.push_back(f);
  return out;
}

// With the default of 10 per second, the deliveries at 0–90 ms use up A's window. Anything else
// from A before 1000 ms is held back, and each slot frees one second after the delivery that used
// it.
TEST(NoticeBoard, PublicationOverTheLimitIsHeldBackAndFlushed) {
  Fixture fx;
  Board b = fx.Make();
  auto [sub, first] = b.Subscribe(kAll, nullptr, "");
  EXPECT_TRUE(first.empty());

  for (int i = 0; i < 10; i++) {
    fx.clock.Set(kT0 + i * 10ms);
    auto r = b.Publish(N(i, kA, "session.state", "s:" + std::to_string(i)));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r) << i;
  }
  fx.clock.Set(kT0 + 500ms);
  auto r = b.Publish(N(10, kA, "session.state", "s:x"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);  // the eleventh within the second
  // Another publisher has its own budget.
  r = b.Publish(N(11, kB, "session.state", "s:b"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);

  fx.clock.Set(kT0 + 600ms);
  ASSERT_TRUE(b.Publish(N(12, kA, "session.state", "s:y")));  // held back after s:x
  ASSERT_TRUE(b.Publish(N(13, kA, "session.state", "s:x")));  // replaces 10, keeps its place
  EXPECT_EQ(b.Current("session.state", "s:x")->id, ID(13));
  // Eleven frames: A's ten direct deliveries plus B's one. The held-back 12 and 13 have not
  // reached the queue.
  EXPECT_EQ(Drain(sub.Frames()).size(), 11u);

  fx.clock.Set(kT0 + 999ms);
  b.Flush();  // nothing is a second old yet
  EXPECT_TRUE(Drain(sub.Frames()).empty());

  // One second after the first delivery one slot frees, after the second
  // another: s:x goes first, then s:y.
  fx.clock.Set(kT0 + 1000ms);
  b.Flush();
  auto frames = Drain(sub.Frames());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, "live");
  EXPECT_EQ(frames[0].notice->id, ID(13));
  fx.clock.Set(kT0 + 1010ms);
  b.Flush();
  frames = Drain(sub.Frames());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].notice->id, ID(12));

  // The board is asked first: it records under its own lock, so asking it
  // while holding the record lock would order the two locks both ways.
  EXPECT_EQ(b.Current("session.state", "s:x")->id, ID(13));
  std::lock_guard lk(fx.rec_mu);
  ASSERT_EQ(fx.recorded.size(), 13u);  // the replaced 10 was never recorded
  EXPECT_EQ(fx.recorded[11], ID(13));
  EXPECT_EQ(fx.recorded[12], ID(12));
}

// The limit is 1 per second. A's second notice on s:x is held back, then B delivers s:x directly.
// That delivery wins, and Flush then discards the held-back copy instead of delivering older data
// over it.
TEST(NoticeBoard, DirectDeliverySupersedesAHeldBackNotice) {
  Fixture fx;
  Board b = fx.Make(1);
  ASSERT_FALSE(*b.Publish(N(1, kA, "session.state", "s:1")));
  ASSERT_TRUE(*b.Publish(N(2, kA, "session.state", "s:x")));
  EXPECT_EQ(b.Current("session.state", "s:x")->id, ID(2));  // the held-back one
  ASSERT_FALSE(*b.Publish(N(3, kB, "session.state", "s:x")));
  EXPECT_EQ(b.Current("session.state", "s:x")->id, ID(3));
  fx.clock.Set(kT0 + 2s);
  b.Flush();  // the stale key is dropped, nothing delivered
  EXPECT_EQ(b.Current("session.state", "s:x")->id, ID(3));
  std::lock_guard lk(fx.rec_mu);
  EXPECT_EQ(fx.recorded, (std::vector<std::string>{ID(1), ID(3)}));
}

// A failed Record still uses the publisher's slot, and the notice never becomes current. A
// held-back notice whose Record fails at Flush is logged and lost.
TEST(NoticeBoard, RecordErrorsLoseTheNotice) {
  Fixture fx;
  Board b = fx.Make(1);
  const errors::Error boom = errors::New("history full");
  fx.fail = [&](const Notice& n) -> errors::Status {
    if (n.subject == "s:bad") return errors::Fail(boom);
    return errors::Ok();
  };
  auto r = b.Publish(N(1, kA, "session.state", "s:bad"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), boom));
  EXPECT_FALSE(b.Current("session.state", "s:bad"));

  // The failed delivery kept its slot: the next one is held back, and its
  // failure at flush time is logged.
  r = b.Publish(N(2, kA, "session.state", "s:bad"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  log::Capture cap;
  fx.clock.Set(kT0 + 1s);
  b.Flush();
  const std::string text = cap.Text();
  EXPECT_NE(text.find("WARN vormeld: coalesced notice not recorded topic=session.state subject=s:bad err=\"history "
                      "full\""),
            std::string::npos)
      << text;
  EXPECT_FALSE(b.Current("session.state", "s:bad"));
  fx.clock.Set(kT0 + 3s);
  b.Flush();  // not retried
  EXPECT_FALSE(b.Current("session.state", "s:bad"));
}

// Eviction goes by the notice's `at`, not by insertion order. s:1 was inserted first but carries
// +20 s, then +30 s, so s:2 at kT0 is the oldest when s:4 arrives as a fourth pair.
TEST(NoticeBoard, FullBoardEvictsTheOldestPair) {
  Fixture fx;
  Board b = fx.Make(100, 0, 3);
  ASSERT_TRUE(b.Publish(N(1, kA, "x.t", "s:1", kT0 + 20s)));
  ASSERT_TRUE(b.Publish(N(2, kA, "x.t", "s:2", kT0)));
  ASSERT_TRUE(b.Publish(N(3, kA, "x.t", "s:3", kT0 + 10s)));
  ASSERT_TRUE(b.Publish(N(4, kA, "x.t", "s:1", kT0 + 30s)));  // existing pair: nothing evicted
  EXPECT_TRUE(b.Current("x.t", "s:2"));
  ASSERT_TRUE(b.Publish(N(5, kA, "x.t", "s:4", kT0 + 40s)));
  EXPECT_FALSE(b.Current("x.t", "s:2"));
  EXPECT_TRUE(b.Current("x.t", "s:1"));
  EXPECT_TRUE(b.Current("x.t", "s:3"));
  EXPECT_TRUE(b.Current("x.t", "s:4"));
}

// A notice is listed by Latest while now is before at + lifetime. RefreshDue turns true at at +
// lifetime/2.
TEST(NoticeBoard, FreshnessAndRefresh) {
  struct C {
    std::int64_t ttl;
    std::chrono::seconds listed_until, refresh_from;
  };
  // ttl 0 uses the 3600 s default: listed until +3600 s, refresh from +1800 s. ttl 60 gives 60 s
  // and 30 s.
  for (const C& c : {C{0, 3600s, 1800s}, C{60, 60s, 30s}}) {
    Fixture fx;
    Board b = fx.Make();
    const Notice n = N(1, kA, "box.health", "mac/s:x", kT0, c.ttl);
    ASSERT_TRUE(b.Publish(n));
    fx.clock.Set(kT0 + c.listed_until - 1s);
    EXPECT_EQ(b.Latest(kAll, nullptr).size(), 1u) << c.ttl;
    fx.clock.Set(kT0 + c.listed_until);
    EXPECT_TRUE(b.Latest(kAll, nullptr).empty()) << c.ttl;
    EXPECT_TRUE(b.Current("box.health", "mac/s:x")) << "stale notices stay current";
    EXPECT_FALSE(RefreshDue(kT0 + c.refresh_from - 1s, n)) << c.ttl;
    EXPECT_TRUE(RefreshDue(kT0 + c.refresh_from, n)) << c.ttl;
  }
  Notice bad = N(2, kA, "box.health", "mac/s:y");
  bad.at = "yesterday";
  // An unparsable `at` always asks for a refresh. The board accepts it as current, but Latest
  // treats it as not fresh and leaves it out.
  EXPECT_TRUE(RefreshDue(kT0, bad));
  Fixture fx;
  Board b = fx.Make();
  ASSERT_TRUE(b.Publish(bad));
  EXPECT_TRUE(b.Latest(kAll, nullptr).empty());
}

TEST(NoticeBoard, LatestSortsByAtThenIdAndAsksTheViewer) {
  Fixture fx;
  Board b = fx.Make();
  ASSERT_TRUE(b.Publish(N(9, kA, "x.t", "s:1", kT0 + 1s)));
  ASSERT_TRUE(b.Publish(N(5, kA, "x.t", "s:2", kT0 + 1s)));
  ASSERT_TRUE(b.Publish(N(7, kA, "x.t", "s:3", kT0)));
  ASSERT_TRUE(b.Publish(N(1, kA, "site.ci", "s:4", kT0)));
  auto got = b.Latest({{"x.*"}, {}}, nullptr);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, ID(7));
  EXPECT_EQ(got[1].id, ID(5));
  EXPECT_EQ(got[2].id, ID(9));
  got = b.Latest(kAll, [](const Notice& n) { return n.subject != "s:2"; });
  EXPECT_EQ(got.size(), 3u);
  for (const auto& n : got) EXPECT_NE(n.subject, "s:2");
}

TEST(NoticeBoard, SelectionMatches) {
  const Notice n = N(1, kA, "x.build", "s:web");
  struct C {
    Selection sel;
    bool want;
  };
  // An empty Topics list matches nothing, even with a matching subject. Topics and subjects
  // without "*" must be equal in full, so "x.buil" and "s:we" miss.
  const C cases[] = {
      {{{"x.*"}, {}}, true},        {{{"*"}, {}}, true},
      {{{"x.build"}, {}}, true},    {{{"x.buil"}, {}}, false},
      {{{"site.*"}, {}}, false},    {{{}, {}}, false},
      {{{"x.*"}, {"s:web"}}, true}, {{{"x.*"}, {"s:other", "s:web"}}, true},
      {{{"x.*"}, {"s:we"}}, false}, {{{}, {"s:web"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.sel.Matches(n), c.want) << (c.sel.Topics.empty() ? "" : c.sel.Topics[0]);
  }
}

// Id 1 sits at +10 s. Seeded id 2 (+5 s, older) and id 3 (+10 s, equally old) both lose to it. Id
// 4 fills the empty pair s:2, and id 5 at +1 s then replaces it. Seeding neither records nor
// queues anything.
TEST(NoticeBoard, SeedKeepsTheNewerCopy) {
  Fixture fx;
  Board b = fx.Make();
  auto [sub, first] = b.Subscribe(kAll, nullptr, "");
  ASSERT_TRUE(b.Publish(N(1, kA, "x.t", "s:1", kT0 + 10s)));
  b.Seed({N(2, kA, "x.t", "s:1", kT0 + 5s), N(3, kA, "x.t", "s:1", kT0 + 10s), N(4, kA, "x.t", "s:2", kT0)});
  EXPECT_EQ(b.Current("x.t", "s:1")->id, ID(1));
  EXPECT_EQ(b.Current("x.t", "s:2")->id, ID(4));
  b.Seed({N(5, kA, "x.t", "s:2", kT0 + 1s)});
  EXPECT_EQ(b.Current("x.t", "s:2")->id, ID(5));
  EXPECT_EQ(Drain(sub.Frames()).size(), 1u);  // only the publication
  std::lock_guard lk(fx.rec_mu);
  EXPECT_EQ(fx.recorded.size(), 1u);
}

// The high limit keeps every publish direct. `other` selects only site.*, so only `slow` fills up:
// 256 frames fit, and the 257th closes its queue.
TEST(NoticeBoard, SubscriberThatNeverReadsIsDropped) {
  Fixture fx;
  Board b = fx.Make(100000);
  auto [slow, f1] = b.Subscribe(kAll, nullptr, "");
  auto [other, f2] = b.Subscribe({{"site.*"}, {}}, nullptr, "");
  for (std::uint64_t i = 0; i < QueueSize; i++) ASSERT_TRUE(b.Publish(N(i, kA, "x.t", "s:" + std::to_string(i))));
  EXPECT_FALSE(slow.Overflowed());
  EXPECT_FALSE(slow.Frames().Closed());
  ASSERT_TRUE(b.Publish(N(1000, kA, "x.t", "s:last")));  // the 257th live frame
  EXPECT_TRUE(slow.Overflowed());
  EXPECT_TRUE(slow.Frames().Closed());
  EXPECT_FALSE(other.Overflowed());
  // What was queued can still be read; then the queue reports its end.
  EXPECT_EQ(Drain(slow.Frames()).size(), QueueSize);
  NoticeFrame f;
  EXPECT_EQ(slow.Frames().Next(f), FrameQueue::Pop::kClosed);
  slow.Close();
  slow.Close();
  EXPECT_TRUE(slow.Overflowed());
  ASSERT_TRUE(b.Publish(N(1001, kA, "x.t", "s:after")));  // publishing goes on
}

// Subscribing under a name and closing starts that name's buffer. Later notices matching its
// selection collect there until the name subscribes again.
TEST(NoticeBoard, ResumeNameReplaysMissedNotices) {
  Fixture fx;
  Board b = fx.Make(1000);
  {
    auto [sub, frames] = b.Subscribe({{"x.*"}, {}}, nullptr, "alice@mac/s:me");
    sub.Close();
  }
  // Ten notices on three pairs: the latest three come as "latest" frames,
  // the other seven as "live" frames, oldest first.
  for (std::uint64_t i = 0; i < 10; i++) {
    fx.clock.Set(kT0 + std::chrono::seconds(i));
    ASSERT_TRUE(b.Publish(N(i, kA, "x.t", "s:" + std::to_string(i % 3), kT0 + std::chrono::seconds(i))));
  }
  ASSERT_TRUE(b.Publish(N(50, kA, "site.ci", "s:z", kT0 + 9s)));  // outside the selection
  auto [sub, frames] = b.Subscribe({{"x.*"}, {}}, nullptr, "alice@mac/s:me");
  // The last notice of each pair: s:1 gets 7, s:2 gets 8, s:0 gets 9, sorted by at. The buffered
  // 0–6 follow as live frames. The buffered copies of 7–9 are not sent again.
  std::vector<std::string> want_latest = {ID(7), ID(8), ID(9)};
  std::vector<std::string> want_live = {ID(0), ID(1), ID(2), ID(3), ID(4), ID(5), ID(6)};
  ASSERT_EQ(frames.size(), 10u);
  for (std::size_t i = 0; i < frames.size(); i++) {
    EXPECT_EQ(frames[i].kind, i < 3 ? "latest" : "live") << i;
    EXPECT_EQ(frames[i].notice->id, i < 3 ? want_latest[i] : want_live[i - 3]) << i;
  }
  // Attached again: new notices go to the queue, not to the buffer.
  ASSERT_TRUE(b.Publish(N(60, kA, "x.t", "s:0", kT0 + 9s)));
  EXPECT_EQ(Drain(sub.Frames()).size(), 1u);
  sub.Close();
  auto [again, frames2] = b.Subscribe({{"x.*"}, {}}, nullptr, "alice@mac/s:me");
  EXPECT_EQ(frames2.size(), 3u);  // nothing missed since
  // Without a name nothing is replayed.
  auto [plain, frames3] = b.Subscribe({{"x.*"}, {}}, nullptr, "");
  EXPECT_EQ(frames3.size(), 3u);
}

// 300 notices on one pair against a 256-notice buffer keep ids 44–299. Id 299 is sent once, as the
// latest frame, then 44–298 as live: 1 + 255 = 256 frames.
TEST(NoticeBoard, ResumeBufferKeepsTheNewest) {
  Fixture fx;
  Board b = fx.Make(100000);
  b.Subscribe(kAll, nullptr, "n").first.Close();
  for (std::uint64_t i = 0; i < 300; i++) ASSERT_TRUE(b.Publish(N(i, kA, "x.t", "s:1")));
  auto [sub, frames] = b.Subscribe(kAll, nullptr, "n");
  // The newest 256 were kept; the very newest is the latest of its pair.
  ASSERT_EQ(frames.size(), 256u);
  EXPECT_EQ(frames[0].kind, "latest");
  EXPECT_EQ(frames[0].notice->id, ID(299));
  EXPECT_EQ(frames[1].notice->id, ID(44));
  EXPECT_EQ(frames.back().notice->id, ID(298));
}

// The viewer given now filters both parts. s:secret's latest (4) and buffered 3 and 4 are hidden.
// s:1 gives latest 2, then buffered 1, since 2 is not repeated.
TEST(NoticeBoard, ReplayAsksTheNewViewer) {
  Fixture fx;
  Board b = fx.Make(1000);
  b.Subscribe(kAll, nullptr, "n").first.Close();
  ASSERT_TRUE(b.Publish(N(1, kA, "x.t", "s:1")));
  ASSERT_TRUE(b.Publish(N(2, kA, "x.t", "s:1")));
  ASSERT_TRUE(b.Publish(N(3, kA, "x.t", "s:secret")));
  ASSERT_TRUE(b.Publish(N(4, kA, "x.t", "s:secret")));
  auto [sub, frames] = b.Subscribe(kAll, [](const Notice& n) { return n.subject != "s:secret"; }, "n");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].notice->id, ID(2));
  EXPECT_EQ(frames[1].notice->id, ID(1));
}

// Key order does not matter. A value that cannot encode as JSON makes the comparison false, even
// against itself.
TEST(NoticeBoard, SameFields) {
  protocol::NoticeFields a{{"state", json::Value::Str("running")}, {"exit_code", json::Value::NumberText("0")}};
  protocol::NoticeFields b{{"exit_code", json::Value::NumberText("0")}, {"state", json::Value::Str("running")}};
  EXPECT_TRUE(SameFields(a, b));
  b["state"] = json::Value::Str("exited");
  EXPECT_FALSE(SameFields(a, b));
  EXPECT_TRUE(SameFields({}, {}));
  protocol::NoticeFields bad{{"x", json::Value::NumberText("not a number")}};
  EXPECT_FALSE(SameFields(bad, bad));
}

// A consumer may use the board while it handles a frame: the board holds no
// lock of its own while subscribers read.
TEST(NoticeBoard, ConsumerRunsWithoutTheBoardLock) {
  // The reader calls Latest and Current while handling frames. If the board held its mutex while
  // subscribers read, this would deadlock. Close makes Next return kClosed once the queue is
  // drained, which ends the loop.
  Fixture fx;
  Board b = fx.Make(1000);
  auto [sub, first] = b.Subscribe(kAll, nullptr, "");
  std::atomic<int> seen{0};
  std::thread reader([&, &q = sub.Frames()] {
    NoticeFrame f;
    while (q.Next(f) == FrameQueue::Pop::kFrame) {
      (void)b.Latest(kAll, nullptr);
      (void)b.Current(f.notice->topic, f.notice->subject);
      seen++;
    }
  });
  for (std::uint64_t i = 0; i < 50; i++) ASSERT_TRUE(b.Publish(N(i, kA, "x.t", "s:1")));
  while (seen.load() < 50) std::this_thread::sleep_for(1ms);
  sub.Close();
  reader.join();
  EXPECT_EQ(seen.load(), 50);
}

// The real system clock and a limit of 200 per second mean some notices are held back. The flusher
// thread delivers them while publishers, Flush and subscribers race.
TEST(NoticeBoard, ConcurrentPublishersAndSubscribers) {
  Config cfg;
  cfg.PerSecond = 200;
  std::atomic<int> recorded{0};
  cfg.Record = [&](const Notice&) {
    recorded++;
    return errors::Ok();
  };
  Board b = Board::New(cfg);
  constexpr int kPublishers = 4, kPerPublisher = 400, kSubscribers = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int s = 0; s < kSubscribers; s++) {
    threads.emplace_back([&, s] {
      while (!stop.load()) {
        // Odd-numbered subscribers resubscribe under a resume name, so replay frames from their
        // buffers enter the ordering check.
        auto [sub, frames] = b.Subscribe({{"x.*"}, {}}, nullptr, s % 2 ? "alice@mac/s:sub" + std::to_string(s) : "");
        // A publisher's notices on one pair arrive in the order it published
        // them (a held-back notice never overtakes a newer one of its pair).
        std::map<std::string, std::string> last;
        NoticeFrame f;
        for (int n = 0; n < 200 && !stop.load(); n++) {
          auto r = sub.Frames().NextFor(f, 5ms);
          if (r == FrameQueue::Pop::kClosed) break;
          if (r != FrameQueue::Pop::kFrame) continue;
          // Ids from one publisher rise with i, so on one pair each id must exceed the previous.
          // Any repeat or step back counts as a failure.
          auto& prev = last[f.notice->from.address + " " + f.notice->subject];
          if (f.notice->id <= prev) failures++;
          prev = f.notice->id;
        }
        sub.Close();
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop.load()) {
      b.Flush();
      (void)b.Latest({{"*"}, {}}, nullptr);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; p++) {
    publishers.emplace_back([&, p] {
      const std::string from = "alice@mac/s:p" + std::to_string(p);
      for (int i = 0; i < kPerPublisher; i++) {
        // p*100000 + i keeps each publisher's ids apart, since i stays below 400. `at` is the
        // present time, so the notices stay fresh.
        Notice n =
            N(std::uint64_t(p) * 100000 + std::uint64_t(i), from, "x.load", "s:" + std::to_string(i % 8), Clock::now());
        if (!b.Publish(n)) failures++;
      }
    });
  }
  for (auto& t : publishers) t.join();
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(recorded.load(), 0);
  b.Flush();
  // The publishers cycle through s:0–s:7, so the check expects exactly eight fresh pairs after the
  // last Flush.
  EXPECT_EQ(b.Latest({{"x.*"}, {}}, nullptr).size(), 8u);
}

}  // namespace
}  // namespace vormel::notice_board
