/*
 * Tests drive Book only through its public calls, with a FakeClock the tests move by hand so every
 * stamp in an assertion is exact. The fixture builds a book whose Now reads that clock. Tests
 * change links with Open, Message, Grant, SetAttached, End and EndEndpoints, then check what List
 * returns and which events a Watch subscription can drain. A subscription only sees events
 * published after Watch, so several tests take it after the setup whose events they do not count.
 * Separate tests cover eviction at the size cap, subscriber overflow and concurrent use with an
 * in-memory Store.
 */
#include "daemon/internal/link_book/link_book.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/gotime/gotime.h"
#include "core/log/log.h"

namespace vormel::link_book {
namespace {

using namespace std::chrono_literals;
using protocol::Link;
using protocol::LinkEvent;

// The text must parse, since value() is taken without a check, so only well-formed RFC 3339 stamps
// are passed here.
Clock::time_point At(std::string_view s) { return gotime::ParseRFC3339(s).value().ToSystem(); }

// Fn captures this, so the clock must outlive any book holding the function.
struct FakeClock {
  Clock::time_point now = At("2026-03-01T10:00:00Z");
  std::function<Clock::time_point()> Fn() {
    return [this] { return now; };
  }
};

struct BookFixture : ::testing::Test {
  FakeClock clock;
  // clock is declared before book, so it is built first and destroyed after the book that reads
  // it; book is a unique_ptr so a test can destroy it early with reset.
  std::unique_ptr<Book> book = std::make_unique<Book>(Config{.Now = clock.Fn()});
  std::vector<Link> All() { return book->List({}); }
  // TryNext does not block: the loop stops on the first result other than kEvent, so both an empty
  // queue and a closed subscription end it.
  std::vector<LinkEvent> Drain(Sub& s) {
    std::vector<LinkEvent> out;
    LinkEvent ev;
    while (s.TryNext(ev) == Sub::Pop::kEvent) out.push_back(ev);
    return out;
  }
};

// Each call lacks one endpoint (for the grant, the agent), and none of them may add a link or
// publish an event.
TEST_F(BookFixture, EmptyAddressesChangeNothing) {
  auto sub = book->Watch();
  book->Open("started", "", "b", "");
  book->Open("started", "a", "", "");
  book->Message("", "b", "text");
  book->Message("a", "", "text");
  book->Grant({.id = "g", .agent = "", .target = "t"});
  EXPECT_TRUE(All().empty());
  EXPECT_TRUE(Drain(*sub).empty());
}

// Links are keyed by ordered pair, so a->b and b->a are two entries. a->b keeps its first time
// 10:00:00 as at and takes last_at 10:00:05 and last_kind from the latest message; it lists first
// because its at is 5s earlier than b->a's.
TEST_F(BookFixture, MessagesCountPerOrderedPair) {
  book->Message("a", "b", "text");
  clock.now += 5s;
  book->Message("a", "b", "question");
  book->Message("b", "a", "text");
  auto links = All();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].from.address, "a");
  EXPECT_EQ(links[0].count, 2);
  EXPECT_EQ(links[0].last_kind, "question");
  EXPECT_EQ(links[0].at, "2026-03-01T10:00:00Z");
  EXPECT_EQ(links[0].last_at, "2026-03-01T10:00:05Z");
  EXPECT_EQ(links[1].from.address, "b");
  EXPECT_EQ(links[1].count, 1);
}

// EndEndpoints at 10:01 ends a->b because b matches; ending it again, or ending a pair that does
// not exist, publishes nothing. The message at 10:02 reopens the same entry with one changed
// event: at stays 10:00:00, count goes to 3 and ended_at is cleared.
TEST_F(BookFixture, ReopenKeepsAtAndCount) {
  book->Message("a", "b", "text");
  book->Message("a", "b", "text");
  clock.now += 1min;
  book->EndEndpoints([](std::string_view a) { return a == "b"; });
  auto sub = book->Watch();
  book->End("messaged", "a", "b");  // already ended: nothing
  EXPECT_TRUE(Drain(*sub).empty());
  clock.now += 1min;
  book->Message("a", "b", "text");
  auto ev = Drain(*sub);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].op, "changed");
  auto l = All().at(0);
  EXPECT_EQ(l.at, "2026-03-01T10:00:00Z");
  EXPECT_EQ(l.count, 3);
  EXPECT_EQ(l.last_at, "2026-03-01T10:02:00Z");
  EXPECT_EQ(l.ended_at, "");
  book->End("messaged", "x", "y");  // missing: nothing
  EXPECT_TRUE(Drain(*sub).empty());
}

// One event per party on first attach; an identical list publishes nothing; a role change is one
// changed event on the existing entry; an empty list ends both parties. Attaching p1 to s2 leaves
// the ended s1 links as they were.
TEST_F(BookFixture, SetAttachedFollowsTheParties) {
  auto sub = book->Watch();
  book->SetAttached("s1", {{"p1", "writer"}, {"p2", "viewer"}});
  EXPECT_EQ(Drain(*sub).size(), 2u);
  book->SetAttached("s1", {{"p1", "writer"}, {"p2", "viewer"}});
  EXPECT_TRUE(Drain(*sub).empty()) << "same parties and roles publish nothing";
  book->SetAttached("s1", {{"p1", "viewer"}, {"p2", "viewer"}});
  auto ev = Drain(*sub);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].op, "changed");
  EXPECT_EQ(ev[0].link.role, "viewer");
  EXPECT_EQ(All().size(), 2u) << "a role change keeps one entry per party";
  book->SetAttached("s1", {});
  ev = Drain(*sub);
  ASSERT_EQ(ev.size(), 2u);
  for (const auto& e : ev) EXPECT_FALSE(e.link.ended_at.empty());
  book->SetAttached("s2", {{"p1", "writer"}});
  for (const auto& l : All()) {
    if (l.to.address == "s1") EXPECT_FALSE(l.ended_at.empty());
    if (l.to.address == "s2") EXPECT_TRUE(l.ended_at.empty());
  }
}

// The clock moves to 11:00, past g2's until of 10:30, so Compact ends g2 at its until stamp rather
// than at the compaction time. An until of project-end or one that does not parse never ends the
// grant, and a revocation of a grant the book does not know adds no link.
TEST_F(BookFixture, GrantsAndTheirEnds) {
  struct Case {
    std::string name;
    protocol::Grant grant;
    bool exists;
    bool ended_after_compact;
  };
  std::vector<Case> cases = {
      {"project-end never expires", {.id = "g1", .agent = "a", .target = "t", .until = "project-end"}, true, false},
      {"passed until expires", {.id = "g2", .agent = "a", .target = "t", .until = "2026-03-01T10:30:00Z"}, true, true},
      {"bad until never expires", {.id = "g3", .agent = "a", .target = "t", .until = "soon"}, true, false},
      {"revoked unknown creates nothing",
       {.id = "g4", .agent = "a", .target = "t", .revoked_at = "2026-03-01T10:00:00Z"},
       false,
       false},
  };
  for (const auto& c : cases) book->Grant(c.grant);
  clock.now += 1h;
  book->Compact();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = book->List({.Visible = [&](const Link& l) { return l.grant == c.grant.id; }});
    ASSERT_EQ(found.size(), c.exists ? 1u : 0u);
    if (!c.exists) continue;
    EXPECT_EQ(!found[0].ended_at.empty(), c.ended_after_compact);
    if (c.ended_after_compact) EXPECT_EQ(found[0].ended_at, "2026-03-01T10:30:00Z");
  }
  // Any non-empty revoked_at on a known grant ends its link.
  auto revoked = cases[0].grant;
  revoked.revoked_at = "x";
  book->Grant(revoked);
  EXPECT_FALSE(book->List({.Visible = [](const Link& l) { return l.grant == "g1"; }}).at(0).ended_at.empty());
}

// Three links (messaged with count 2, started, granted) are ended by 18:00 on March 1; the grant
// ends at its until, 11:00, when compaction reaches it. The first Compact leaves three entries,
// and after the Compact of April 1 there are still three, now folded day summaries: at and
// ended_at move to the day's start, the count is kept and the grant id is cleared.
TEST_F(BookFixture, FoldsAfterThirtyDaysAndDropsAfterAYear) {
  book->Message("a", "b", "text");
  book->Message("a", "b", "text");
  book->Open("started", "a", "b", "");
  book->Grant({.id = "g", .agent = "a", .target = "b", .until = "2026-03-01T11:00:00Z"});
  clock.now = At("2026-03-01T18:00:00Z");
  book->EndEndpoints([](std::string_view a) { return a == "a"; });
  clock.now = At("2026-03-31T17:59:59Z");
  book->Compact();
  EXPECT_EQ(All().size(), 3u) << "not yet 30 days";
  clock.now = At("2026-04-01T12:00:00Z");
  auto sub = book->Watch();
  book->Compact();
  auto links = All();
  ASSERT_EQ(links.size(), 3u);  // the grant ended at its until and folded too
  std::map<std::string, Link> by_kind;
  for (auto& l : links) by_kind[l.kind] = l;
  EXPECT_EQ(by_kind["messaged"].count, 2);
  EXPECT_EQ(by_kind["messaged"].at, "2026-03-01T00:00:00Z");
  EXPECT_EQ(by_kind["messaged"].ended_at, "2026-03-01T00:00:00Z");
  EXPECT_EQ(by_kind["started"].count, 1);
  EXPECT_EQ(by_kind["granted"].count, 1);
  EXPECT_EQ(by_kind["granted"].grant, "");
  auto ev = Drain(*sub);
  // The subscription was taken after the first Compact, so only the second one's events are
  // counted here.
  EXPECT_GE(ev.size(), 6u);  // three removed, three added, the grant's end
  // A second link of the same pair and day adds to the summary.
  clock.now = At("2026-03-01T09:00:00Z");
  book->Message("a", "b", "text");  // a new messaged entry (the old one folded)
  book->End("messaged", "a", "b");
  book->EndEndpoints([](std::string_view) { return true; });
  clock.now = At("2026-04-02T00:00:00Z");
  book->Compact();
  for (auto& l : All())
    if (l.kind == "messaged") EXPECT_EQ(l.count, 3);
  // 2027-03-02T00:00:01 is more than 365 days after the summaries' day of 2026-03-01, so this
  // Compact removes them all.
  clock.now = At("2027-03-02T00:00:01Z");
  book->Compact();
  EXPECT_TRUE(All().empty()) << "summaries dropped after 365 days";
}

// z->b is at T, a->c and a->b at T+1s, q->c at T+1h+1s. Ties on at order by key, so a->b lists
// before a->c. Endpoint c matches a->c and q->c. Since equal to q->c's at still includes it, and
// one second later includes nothing.
TEST_F(BookFixture, ListFiltersAndSorts) {
  EXPECT_TRUE(All().empty());
  book->Open("started", "z", "b", "");
  clock.now += 1s;
  book->Open("created", "a", "c", "");
  book->Open("created", "a", "b", "");
  clock.now += 1h;
  book->Message("q", "c", "text");
  auto links = All();
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(links[0].from.address, "z");
  EXPECT_EQ(links[1].to.address, "b");  // same at: key order
  EXPECT_EQ(links[2].to.address, "c");
  EXPECT_EQ(book->List({.Endpoint = "c"}).size(), 2u);
  EXPECT_EQ(book->List({.Since = clock.now}).size(), 1u);
  EXPECT_EQ(book->List({.Since = clock.now + 1s}).size(), 0u);
}

// With a cap of 4, inserting 5 must drop an ended link before an open one and the oldest ended
// first: 3 goes, not 1, which is older but open. Then 6 drops 4, the last ended one, and 7 drops
// 1, the oldest open link, leaving 2, 5, 6 and 7.
TEST(BookEvict, AtTheCapEndedAndOldestGoFirst) {
  FakeClock clock;
  Book book({.Now = clock.Fn(), .Max = 4});
  book.Open("started", "a", "1", "");  // open, oldest
  clock.now += 1s;
  book.Open("started", "a", "2", "");
  clock.now += 1s;
  book.Open("started", "a", "3", "");
  book.End("started", "a", "3");  // ended, newer
  clock.now += 1s;
  book.Open("started", "a", "4", "");
  book.End("started", "a", "4");  // ended, newest
  log::Capture cap;
  clock.now += 1s;
  book.Open("created", "a", "5", "");
  ASSERT_EQ(book.Size(), 4u);
  auto has = [&](std::string to) {
    return !book.List({.Visible = [&](const Link& l) { return l.to.address == to; }}).empty();
  };
  EXPECT_FALSE(has("3"));
  EXPECT_TRUE(has("1"));
  EXPECT_TRUE(has("4"));
  EXPECT_NE(cap.Text().find("vormeld: link book full; the oldest link is dropped"), std::string::npos);
  EXPECT_NE(cap.Text().find("kind=started"), std::string::npos) << cap.Text();
  EXPECT_NE(cap.Text().find("max=4"), std::string::npos) << cap.Text();
  book.Open("created", "a", "6", "");
  book.Open("created", "a", "7", "");  // then the open ones, oldest first
  EXPECT_FALSE(has("1"));
  EXPECT_TRUE(has("7"));
}

// Every insert has a new target, so none merges, and the size stops at DefaultMax however many
// more come.
TEST(BookEvict, TwentyThousandIsTheBound) {
  Book book({});
  for (int i = 0; i < DefaultMax + 10; i++) book.Open("started", "a", std::to_string(i), "");
  EXPECT_EQ(book.Size(), std::size_t(DefaultMax));
}

// slow is never drained while fast is drained after each event. After 256 events slow has not yet
// overflowed; by 300 it has, though fast got all 300. An overflowed subscription still yields what
// it queued (QueueSize events), then reports kClosed. Close may be called twice, and destroying
// the book closes any subscription still open.
TEST_F(BookFixture, SlowSubscriberClosedOnThe257thEvent) {
  auto slow = book->Watch();
  auto fast = book->Watch();
  int got = 0;
  for (int i = 0; i < 300; i++) {
    book->Open("started", "a", std::to_string(i), "");
    got += int(Drain(*fast).size());
    if (i == 255) EXPECT_FALSE(slow->Overflowed());
  }
  EXPECT_EQ(got, 300);
  EXPECT_TRUE(slow->Overflowed());
  EXPECT_FALSE(fast->Overflowed());
  EXPECT_EQ(Drain(*slow).size(), QueueSize) << "what was queued stays readable";
  LinkEvent ev;
  EXPECT_EQ(slow->TryNext(ev), Sub::Pop::kClosed);
  fast->Close();
  fast->Close();
  EXPECT_EQ(fast->TryNext(ev), Sub::Pop::kClosed);
  auto late = book->Watch();
  book.reset();  // the book's end closes what is left
  EXPECT_EQ(late->TryNext(ev), Sub::Pop::kClosed);
  late->Close();
}

}  // namespace
}  // namespace vormel::link_book

namespace vormel::link_book {
namespace {

// Writers, a lister, a subscriber and saves at once: every event reaches the
// subscriber that keeps up, and the last save holds every link.
TEST(BookThreads, WritersListersAndSaves) {
  // Load starts the book empty; Save records only the size of the last list it was given, under
  // its own mutex since saves come from several threads.
  struct Mem : Store {
    std::mutex mu;
    std::size_t last = 0;
    errors::Result<std::vector<Saved>> Load() override { return std::vector<Saved>{}; }
    errors::Status Save(const std::vector<Saved>& e) override {
      std::lock_guard lk(mu);
      last = e.size();
      return errors::Ok();
    }
  };
  auto store = std::make_shared<Mem>();
  Book book({.Store = store});
  auto sub = book.Watch();
  std::atomic<int> seen{0};
  // Next blocks until an event or a close, so the reader ends only after sub->Close below.
  std::thread reader([&] {
    protocol::LinkEvent ev;
    while (sub->Next(ev) == Sub::Pop::kEvent) seen++;
  });
  std::vector<std::thread> writers;
  constexpr int kPer = 50;
  // Three writers each message 50 distinct targets from their own source, giving 3 × 50 = 150
  // links, and list and save between messages so these calls race with each other and with the
  // reader.
  for (int w = 0; w < 3; w++) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPer; i++) {
        book.Message("w" + std::to_string(w), std::to_string(i), "text");
        (void)book.List({});
        (void)book.SaveIfDirty();
        if (sub->Overflowed()) return;
      }
    });
  }
  for (auto& t : writers) t.join();
  // A last save after all writers have joined; the test checks it held all 150 links.
  ASSERT_TRUE(book.SaveIfDirty());
  sub->Close();
  reader.join();
  EXPECT_EQ(store->last, std::size_t(3 * kPer));
  // The event count is checked only when the subscription never overflowed, since an overflowed
  // one stops receiving.
  if (!sub->Overflowed()) EXPECT_EQ(seen.load(), 3 * kPer);
}

}  // namespace
}  // namespace vormel::link_book
