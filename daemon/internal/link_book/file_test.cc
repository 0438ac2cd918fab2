/*
 * Tests link_book's Decode and Encode, the Book's merge of loaded entries with ones recorded
 * before the load, its dirty tracking across saves, and the File store against real accounts.
 * MemStore keeps entries in memory and can be made to fail. BytesStore captures the exact bytes a
 * save produces so they can be compared with Encode's output. FileTest loads and saves as a
 * throwaway account to check that files of the wrong type, mode, owner, size or content are
 * refused, logged and replaced.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/gotime/gotime.h"
#include "core/log/log.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/link_book/link_book.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::link_book {
namespace {

using namespace std::chrono_literals;
using protocol::Link;
using testsupport::ReadText;
using testsupport::WriteText;

// The log text the File tests search for to learn whether a refused file was reported.
constexpr std::string_view kRefused =
    "vormeld: link file refused; links start empty and the file is replaced at the next save";

// value() throws when the text is not RFC 3339, so a bad stamp in a test fails loudly.
Clock::time_point At(std::string_view s) { return gotime::ParseRFC3339(s).value().ToSystem(); }

// An in-memory store that can be told to fail.
struct MemStore : Store {
  std::vector<Saved> file;
  // An empty error means success; setting one makes the next Load or Save fail.
  errors::Error load_err, save_err;
  int saves = 0;
  errors::Result<std::vector<Saved>> Load() override {
    if (load_err) return errors::Fail(load_err);
    return file;
  }
  errors::Status Save(const std::vector<Saved>& e) override {
    if (save_err) return errors::Fail(save_err);
    // Only successful saves are counted, so `saves` tells how many writes really happened.
    saves++;
    file = e;
    return errors::Ok();
  }
};

// An empty `ended` leaves the link open.
Saved Entry(std::string kind, std::string from, std::string to, std::string at, std::string ended = "") {
  Saved s;
  s.link.kind = std::move(kind);
  s.link.from.address = std::move(from);
  s.link.to.address = std::move(to);
  s.link.at = std::move(at);
  s.link.ended_at = std::move(ended);
  return s;
}

// Error texts carry the 1-based index of the bad entry, so the third entry is "link 3". Entries
// are checked in order. Unknown keys, unchecked fields and trailing bytes after the object are
// accepted.
TEST(Decode, ChecksEveryEntryInOrder) {
  const std::string ok =
      R"({"kind":"messaged","from":{"address":"a"},"to":{"address":"b"},"at":"2026-01-01T00:00:00Z"})";
  struct Case {
    std::string name, data, want;  // want "" = accepted
  };
  std::vector<Case> cases = {
      {"unknown kind at 3",
       fmt::format(R"({{"links":[{0},{0},{1}]}})", ok,
                   R"({"kind":"poked","from":{"address":"a"},"to":{"address":"b"},"at":"2026-01-01T00:00:00Z"})"),
       R"(link_book: /f: link 3: kind "poked")"},
      {"empty to",
       fmt::format(R"({{"links":[{}]}})",
                   R"({"kind":"created","from":{"address":"a"},"to":{"address":""},"at":"2026-01-01T00:00:00Z"})"),
       "link_book: /f: link 1: an endpoint is empty"},
      {"bad at", R"({"links":[{"kind":"created","from":{"address":"a"},"to":{"address":"b"},"at":"yesterday"}]})",
       R"(link_book: /f: link 1: at "yesterday")"},
      {"anything in the other fields, unknown keys, trailing bytes",
       R"({"links":[{"kind":"drives","from":{"address":"a"},"to":{"address":"b"},"at":"2026-01-01T00:00:00+02:00","ended_at":"?","until":"whenever","x":1}]} trailing)",
       ""},
      {"empty", R"({"links":[]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode("/f", c.data);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
  // A lone "{" is malformed JSON; only the prefix is compared because the rest comes from the
  // decoder.
  auto bad = Decode("/f", "{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("link_book: /f: malformed: ")) << bad.error().Text();
}

// Pins the compact form and the key order: grant before at, then summary and until after the
// link's own fields.
TEST(Encode, CompactWithAnEmptyList) {
  EXPECT_EQ(Encode({}).value(), R"({"links":[]})");
  Saved s = Entry("granted", "a", "b", "2026-01-01T00:00:00Z");
  s.link.grant = "g";
  s.until = "2026-02-01T00:00:00Z";
  s.summary = true;
  EXPECT_EQ(Encode({s}).value(),
            R"({"links":[{"kind":"granted","from":{"address":"a"},"to":{"address":"b"},"grant":"g",)"
            R"("at":"2026-01-01T00:00:00Z","summary":true,"until":"2026-02-01T00:00:00Z"}]})");
}

// The book reads its clock through the lambda, so a test moves time by assigning to `now`.
struct MergeFixture : ::testing::Test {
  Clock::time_point now = At("2026-03-01T10:00:00Z");
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  Book book{Config{.Now = [this] { return now; }, .Store = store}};
  // When zero or several links match, the returned kind names the count, so a failed comparison
  // shows how many were found.
  Link Find(std::string kind) {
    auto l = book.List({.Visible = [&](const Link& x) { return x.kind == kind; }});
    return l.size() == 1 ? l[0] : Link{.kind = fmt::format("<{} found>", l.size())};
  }
};

// The file holds seven entries. Live-only kinds loaded from it are ended at the load time, while
// granted stays open. The message recorded before Load merges with the file's: count 4 + 1 = 5,
// the first stamp from the file, last_at from now. The two day summaries merge to a count of 2 + 5
// = 7, leaving six entries to save.
TEST_F(MergeFixture, LiveOnlyKindsLoadEndedAndRecordedLinksMerge) {
  store->file = {Entry("attached", "p", "s", "2026-02-27T10:00:00Z"),
                 Entry("follows", "p", "s", "2026-02-27T10:00:00Z"), Entry("drives", "p", "l", "2026-02-27T10:00:00Z"),
                 Entry("granted", "p", "s", "2026-02-27T10:00:00Z"),
                 Entry("messaged", "a", "b", "2026-02-27T10:00:00Z")};
  store->file.back().link.count = 4;
  store->file.back().link.last_at = "2026-02-28T10:00:00Z";
  store->file[3].link.grant = "g";
  Saved sum = Entry("created", "x", "y", "2026-02-20T00:00:00Z", "2026-02-20T00:00:00Z");
  sum.summary = true;
  sum.link.count = 2;
  store->file.push_back(sum);
  sum.link.count = 5;
  store->file.push_back(sum);
  book.Message("a", "b", "text");  // recorded before the load
  auto sub = book.Watch();
  ASSERT_TRUE(book.Load());
  protocol::LinkEvent ev;
  // Merging during Load sends no events to watchers.
  EXPECT_EQ(sub->TryNext(ev), Sub::Pop::kTimeout) << "merging publishes nothing";
  for (auto kind : {"attached", "follows", "drives"}) EXPECT_EQ(Find(kind).ended_at, "2026-03-01T10:00:00Z") << kind;
  EXPECT_EQ(Find("granted").ended_at, "");
  auto m = Find("messaged");
  EXPECT_EQ(m.count, 5);
  EXPECT_EQ(m.at, "2026-02-27T10:00:00Z");
  EXPECT_EQ(m.last_at, "2026-03-01T10:00:00Z");
  EXPECT_EQ(m.ended_at, "");
  EXPECT_EQ(Find("created").count, 7) << "two summaries of one day merge";
  ASSERT_TRUE(book.SaveIfDirty());
  EXPECT_EQ(store->saves, 1);
  EXPECT_EQ(store->file.size(), 6u);
  // A second save with no changes in between writes nothing.
  ASSERT_TRUE(book.SaveIfDirty());
  EXPECT_EQ(store->saves, 1) << "nothing changed, nothing written";
}

// Counts come from the file as they stand; merged with a recorded count
// or with each other they stay at the largest count, never wrap.
TEST_F(MergeFixture, CountsAtTheTopOfTheRangeStayThere) {
  constexpr json::Int kMax = std::numeric_limits<json::Int>::max();
  Saved a = Entry("messaged", "a@b/s:x", "a@b/s:y", "2026-02-27T10:00:00Z");
  // The same link appears twice in the file, once at the maximum count. Merging both entries and
  // the recorded message would pass the maximum, but the count stays at kMax.
  a.link.count = kMax;
  Saved b = a;
  b.link.count = 1;
  store->file = {a, b};
  book.Message("a@b/s:x", "a@b/s:y", "text");
  ASSERT_TRUE(book.Load());
  EXPECT_EQ(Find("messaged").count, kMax);
  book.Message("a@b/s:x", "a@b/s:y", "text");
  EXPECT_EQ(Find("messaged").count, kMax);
}

// While the store cannot load, SaveIfDirty fails with ErrUnavailable and writes nothing. Once
// loading works the save error shows instead, so the load is tried again. Changes from failed
// saves stay pending until a save succeeds.
TEST_F(MergeFixture, UnavailableIsRetriedAndFailedSavesStayDirty) {
  store->load_err = errors::Wrap("link_book: link file unavailable", ErrUnavailable);
  book.Open("created", "a", "s", "");
  auto st = book.SaveIfDirty();
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrUnavailable));
  EXPECT_EQ(store->saves, 0);
  store->load_err = {};
  store->save_err = errors::New("disk full");
  EXPECT_FALSE(book.SaveIfDirty());
  store->save_err = {};
  book.Open("created", "a", "t", "");
  ASSERT_TRUE(book.SaveIfDirty());
  EXPECT_EQ(store->file.size(), 2u) << "the failed save's changes and the newer one";
  // Everything compacted away still writes an empty list.
  book.End("created", "a", "s");
  book.End("created", "a", "t");
  // Four hundred days after both links ended, the two compactions leave no entries, yet the save
  // still writes an empty list.
  now += 24h * 400;
  book.Compact();
  book.Compact();
  ASSERT_TRUE(book.SaveIfDirty());
  EXPECT_TRUE(store->file.empty());
  EXPECT_EQ(Encode(store->file).value(), R"({"links":[]})");
}

// Keeps the bytes a save hands over.
struct BytesStore : Store {
  std::vector<Saved> file;  // what a load finds
  std::string bytes;
  errors::Error save_err;
  int saves = 0;
  // Loading never fails here; `file` is returned as set.
  errors::Result<std::vector<Saved>> Load() override { return file; }
  // Follows the same encode-then-SaveEncoded path as File::Save.
  errors::Status Save(const std::vector<Saved>& e) override {
    auto b = Encode(e);
    if (!b) return errors::Fail(b.error());
    return SaveEncoded(*b);
  }
  // Also overridden so that bytes the book passes straight to SaveEncoded are captured too.
  errors::Status SaveEncoded(std::string_view b) override {
    if (save_err) return errors::Fail(save_err);
    saves++;
    bytes = b;
    return errors::Ok();
  }
};

// Addresses and kinds with every byte class the encoder treats apart:
// quotes, backslashes, HTML bytes, control bytes, multi-byte text, the
// line and paragraph separators and bytes that are not UTF-8.
const std::string kOdd = "alice@0123456789abcdef/s:\"q\"\\<&>\x01\t";
const std::string kWide = "bøb@ünï/s:\u2028\u2029日本";
const std::string kBroken = "carol@x/s:\xff\xc3(";

// One link changed step after step, saved after each step: the file must
// be what the generic encoder gives for the link as it stands then, so
// bytes kept from an earlier save never outlive a change.
TEST(SaveIfDirty, EachChangeIsInTheSavedBytes) {
  // `act` may move the clock through its reference. `until` and `summary` are the fields the
  // single saved entry must have after the step.
  struct Step {
    std::string name;
    std::function<void(Book&, Clock::time_point&)> act;
    std::string until;  // the entry's grant end after the step
    bool summary = false;
  };
  // Only `until` and `revoked_at` vary between steps; the id and endpoints carry odd bytes.
  auto grant = [](std::string until, std::string revoked = "") {
    protocol::Grant g;
    g.id = "01J\"g";
    g.agent = kOdd;
    g.target = kWide;
    g.until = std::move(until);
    g.revoked_at = std::move(revoked);
    return g;
  };
  struct Case {
    std::string name;
    std::vector<Saved> file;  // loaded at the first save
    std::vector<Step> steps;
  };
  // The file's entry with count 4, which the first recorded message merges with at load.
  Saved earlier = Entry("messaged", kOdd, kWide, "2026-02-01T00:00:00Z");
  earlier.link.count = 4;
  const std::vector<Case> cases = {
      {"messages",
       {},
       {{"first", [](Book& b, auto&) { b.Message(kOdd, kWide, "text"); }},
        {"counted, another kind",
         [](Book& b, auto& now) {
           // One second later, so the link's last stamp moves along with the count.
           now += 1s;
           b.Message(kOdd, kWide, "ünï\n\"x\"");
         }},
        {"same stamp, same kind: only the count", [](Book& b, auto&) { b.Message(kOdd, kWide, "ünï\n\"x\""); }},
        {"ended",
         [](Book& b, auto& now) {
           now += 1s;
           b.End("messaged", kOdd, kWide);
         }},
        {"reopened",
         [](Book& b, auto& now) {
           now += 1s;
           b.Message(kOdd, kWide, "text");
         }}}},
      {"merged with the file's entry at load",
       {earlier},
       {{"merged", [](Book& b, auto&) { b.Message(kOdd, kWide, "text"); }},
        {"counted", [](Book& b, auto&) { b.Message(kOdd, kWide, "text"); }}}},
      {"a grant whose end alone changes",
       {},
       {{"granted", [&](Book& b, auto&) { b.Grant(grant("2026-04-01T00:00:00Z")); }, "2026-04-01T00:00:00Z"},
        {"extended", [&](Book& b, auto&) { b.Grant(grant("2026-05-01T00:00:00Z")); }, "2026-05-01T00:00:00Z"},
        {"project-end keeps the stamp", [&](Book& b, auto&) { b.Grant(grant("project-end")); }, "2026-05-01T00:00:00Z"},
        {"revoked",
         [&](Book& b, auto& now) {
           now += 1s;
           b.Grant(grant("", "2026-03-01T11:00:00Z"));
         },
         "2026-05-01T00:00:00Z"},
        {"ended by its stamp at compaction",
         [&](Book& b, auto& now) {
           // The grant ends one day after the start, and the clock is moved a day so compaction
           // ends the link by that stamp. `until` is expected to equal it.
           b.Grant(grant("2026-03-02T00:00:00Z"));
           now += 24h;
           b.Compact();
         },
         "2026-03-02T00:00:00Z"}}},
      {"an attachment whose role changes",
       {},
       {{"viewer", [](Book& b, auto&) { b.SetAttached(kWide, {{kBroken, "viewer"}}); }},
        {"driver", [](Book& b, auto&) { b.SetAttached(kWide, {{kBroken, "driver"}}); }},
        {"gone", [](Book& b, auto&) { b.SetAttached(kWide, {}); }}}},
      {"folded into a day summary",
       {},
       {{"created", [](Book& b, auto&) { b.Open("created", kBroken, kOdd, ""); }},
        {"ended", [](Book& b, auto&) { b.End("created", kBroken, kOdd); }},
        {"folded",
         [](Book& b, auto& now) {
           // Thirty-one days after the link ended, compaction folds it into a day summary.
           now += 24h * 31;
           b.Compact();
         },
         "", true},
        {"another fold into the same day",
         [](Book& b, auto& now) {
           // Records and ends another link on the original day by moving the clock back, then
           // restores the clock so compaction folds this link into the same day's summary.
           auto back = now;
           now -= 24h * 31;
           b.Open("created", kBroken, kOdd, "");
           b.End("created", kBroken, kOdd);
           now = back;
           b.Compact();
         },
         "", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = At("2026-03-01T10:00:00Z");
    auto store = std::make_shared<BytesStore>();
    store->file = c.file;
    Book book({.Now = [&] { return now; }, .Store = store});
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.name);
      // The save count before the step, to prove the step caused exactly one write.
      const int saves = store->saves;
      step.act(book, now);
      ASSERT_TRUE(book.SaveIfDirty());
      EXPECT_EQ(store->saves, saves + 1) << "every step changes the entry";
      auto links = book.List({});
      ASSERT_EQ(links.size(), 1u);
      // The bytes must equal a fresh encoding of the one listed link with the expected summary and
      // until. Bytes reused from an earlier save would therefore fail here after any change.
      EXPECT_EQ(store->bytes, Encode({{.link = links[0], .summary = step.summary, .until = step.until}}).value());
    }
  }
}

// The saved bytes hold the book's links and are the generic encoder's
// bytes for those entries in the file's order.
void ExpectFileHolds(std::string_view bytes, const Book& book) {
  // Decoding and re-encoding must reproduce the bytes exactly. The links are then sorted by at,
  // kind, from and to, and the JSON comparison with List requires List to give that same order.
  auto entries = Decode("/f", bytes);
  ASSERT_TRUE(entries) << entries.error().Text();
  EXPECT_EQ(Encode(*entries).value(), bytes);
  std::vector<Link> links;
  for (auto& s : *entries) links.push_back(s.link);
  std::sort(links.begin(), links.end(), [](const Link& a, const Link& b) {
    return std::tie(a.at, a.kind, a.from.address, a.to.address) < std::tie(b.at, b.kind, b.from.address, b.to.address);
  });
  EXPECT_EQ(json::Marshal(links).value(), json::Marshal(book.List({})).value());
}

// Many entries, a few changed, added and evicted between saves, one save
// failing: each file holds the book's links and is the generic encoder's
// bytes for them in the file's order. (No bytes that are not UTF-8: they
// read back as U+FFFD, so the book and the file would differ.)
TEST(SaveIfDirty, ManyEntriesKeepTheirBytesBetweenSaves) {
  auto now = At("2026-03-01T10:00:00Z");
  auto store = std::make_shared<BytesStore>();
  Book book({.Now = [&] { return now; }, .Store = store, .Max = 200});
  // Alternates prefixes and appends the index: 0 gives kWide followed by "0", and 1 gives kOdd
  // followed by "1".
  auto addr = [](int i) { return fmt::format("{}{}", i % 3 ? kOdd : kWide, i); };
  for (int i = 0; i < 150; i++) book.Message(addr(i), addr(i + 1), "text");
  auto check = [&] { ExpectFileHolds(store->bytes, book); };
  ASSERT_TRUE(book.SaveIfDirty());
  check();
  for (int round = 0; round < 6; round++) {
    SCOPED_TRACE(round);
    now += 1s;
    // Each round re-messages every 7th link and ends every 11th, starting at the round number, so
    // each round touches a different subset.
    for (int i = round; i < 150; i += 7) book.Message(addr(i), addr(i + 1), fmt::format("kind {}", round));
    for (int i = round; i < 150; i += 11) book.End("messaged", addr(i), addr(i + 1));
    // Past the cap: every insert evicts an ended or the oldest entry.
    for (int i = 0; i < 20; i++) book.Open("created", addr(1000 * (round + 1) + i), kWide, "");
    // Round 2's save fails and its check is skipped; round 3's save must also carry round 2's
    // changes.
    if (round == 2) {
      store->save_err = errors::New("disk full");
      ASSERT_FALSE(book.SaveIfDirty());
      store->save_err = {};
      continue;  // the next save carries this round's changes too
    }
    ASSERT_TRUE(book.SaveIfDirty());
    check();
  }
  // The cap holds: 150 messages plus 20 new links per round still leave exactly 200 entries.
  EXPECT_EQ(book.Size(), 200u);
}

// Entries added and evicted over and over between two saves: what piles up
// between saves stays bounded, and the next save still has every entry.
TEST(SaveIfDirty, ChurnBetweenSaves) {
  // With Max 10, each round records 300 distinct links, so 290 are evicted. The saved file still
  // has exactly the 10 that remain.
  auto now = At("2026-03-01T10:00:00Z");
  auto store = std::make_shared<BytesStore>();
  Book book({.Now = [&] { return now; }, .Store = store, .Max = 10});
  for (int round = 0; round < 3; round++) {
    for (int i = 0; i < 300; i++) book.Message(fmt::format("{}{}", kOdd, i), kWide, "text");
    ASSERT_TRUE(book.SaveIfDirty());
    ExpectFileHolds(store->bytes, book);
    EXPECT_EQ(Decode("/f", store->bytes).value().size(), 10u);
    now += 1s;
  }
}

// links.json in a throwaway account's user root, read and written by the
// account itself, as its child does.
class FileTest : public ::testing::Test {
 protected:
  // Needs root to create the two accounts. Leases are held for the test's length. The temporary
  // directory gets 0711 so the accounts can pass through it without listing it.
  void SetUp() override {
    if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root for the accounts that own the files";
    auto o = testsupport::EnsureTestAccount("vmtest-links");
    ASSERT_TRUE(o) << o.error().Text();
    auto n = testsupport::EnsureTestAccount("vmtest-linksx");
    ASSERT_TRUE(n) << n.error().Text();
    owner_ = *o;
    other_ = *n;
    for (const auto* a : {&owner_, &other_}) {
      auto lease = testsupport::HoldTestAccount(*a);
      ASSERT_TRUE(lease) << lease.error().Text();
      leases_.push_back(std::move(*lease));
    }
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0711), 0);
    root_ = testsupport::MakeAccountFolder(tmp_.path(), owner_, "root");
    ASSERT_FALSE(root_.empty());
    path_ = root_ + "/links.json";
  }

  // As the account: load, record one link, save. Answers the load's and
  // save's results and whether the refusal was logged.
  std::string LoadRecordSave() {
    const std::string path = path_;
    const auto uid = std::int64_t(owner_.uid);
    return testsupport::RunAs(owner_, [path, uid] {
      log::Capture cap;
      // The location names the file and the owner's uid, the uid ReadOwned and the directory check
      // compare against.
      Book book({.Store = std::make_shared<File>([=]() -> errors::Result<Location> { return Location{path, uid}; })});
      auto ld = book.Load();
      const auto before = book.Size();
      book.Open("created", "u@box/d:x", "u@box/s:1", "");
      auto sv = book.SaveIfDirty();
      const bool warned = cap.Text().find(kRefused) != std::string::npos;
      return fmt::format("load={} size={} warned={} save={}", ld ? "ok" : ld.error().Text(), before, warned,
                         sv ? "ok" : sv.error().Text());
    });
  }

  void Own(const std::string& path, const testsupport::TestAccount& who, mode_t mode) {
    // lchown changes a symbolic link itself rather than its target. A mode of 0 skips chmod, which
    // would follow the link.
    ASSERT_EQ(::lchown(path.c_str(), who.uid, who.gid), 0) << path;
    if (mode != 0) ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  testsupport::TempDir tmp_;
  testsupport::TestAccount owner_, other_;
  std::vector<testsupport::AccountLease> leases_;
  std::string root_, path_;
};

// With no file, a load and a save with nothing recorded both succeed, log nothing and create no
// file (access gives -1). After one link is recorded, the file is created as a 0600 regular file
// owned by the account, and the next load finds that link.
TEST_F(FileTest, MissingFileLoadsEmptyAndWritesOnlyWhenRecorded) {
  const std::string path = path_;
  const auto uid = std::int64_t(owner_.uid);
  auto got = testsupport::RunAs(owner_, [path, uid] {
    log::Capture cap;
    Book book({.Store = std::make_shared<File>([=]() -> errors::Result<Location> { return Location{path, uid}; })});
    auto ld = book.Load();
    auto sv = book.SaveIfDirty();
    return fmt::format("{} {} {} {}", bool(ld), bool(sv), cap.Text().empty(), ::access(path.c_str(), F_OK));
  });
  EXPECT_EQ(got, "true true true -1");
  EXPECT_EQ(LoadRecordSave(), "load=ok size=0 warned=false save=ok");
  struct stat st{};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, owner_.uid);
  EXPECT_EQ(LoadRecordSave(), "load=ok size=1 warned=false save=ok") << "the saved link comes back";
}

// Each planted file must be refused with the kRefused warning while the load still succeeds empty.
// The save must then replace it with a regular 0600 file owned by the account that holds the newly
// recorded link.
TEST_F(FileTest, BadFilesAreRefusedAndReplaced) {
  const std::string good = R"({"links":[]})";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  std::vector<Case> cases = {
      {"a symbolic link",
       [&] {
         // The target is a valid file, so the refusal can only come from the symbolic link itself.
         std::string bait = root_ + "/bait";
         WriteText(bait, good);
         Own(bait, owner_, 0600);
         ASSERT_EQ(::symlink("bait", path_.c_str()), 0);
         Own(path_, owner_, 0);
       }},
      {"a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
         Own(path_, owner_, 0600);
       }},
      {"mode 0644",
       [&] {
         WriteText(path_, good);
         Own(path_, owner_, 0644);
       }},
      {"another owner",
       [&] {
         WriteText(path_, good);
         Own(path_, other_, 0600);
       }},
      {"16777217 bytes",
       [&] {
         // One byte over MaxFileBytes, beginning with valid JSON so only the size can cause the
         // refusal.
         std::string big(MaxFileBytes + 1, ' ');
         big.replace(0, good.size(), good);
         WriteText(path_, big);
         Own(path_, owner_, 0600);
       }},
      {"an unknown kind",
       [&] {
         WriteText(
             path_,
             R"({"links":[{"kind":"poked","from":{"address":"a"},"to":{"address":"b"},"at":"2026-01-01T00:00:00Z"}]})");
         Own(path_, owner_, 0600);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    c.plant();
    EXPECT_EQ(LoadRecordSave(), "load=ok size=0 warned=true save=ok");
    struct stat st{};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, owner_.uid);
    EXPECT_NE(ReadText(path_).find(R"("kind":"created")"), std::string::npos);
  }
  // The per-case removal deletes only path_, so the bait file is removed here.
  std::filesystem::remove(root_ + "/bait");
}

// The directory is refused at load, but a save cannot replace a directory, so the save fails.
TEST_F(FileTest, ADirectoryInPlaceIsRefusedAndSavesFail) {
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  Own(path_, owner_, 0700);
  auto got = LoadRecordSave();
  EXPECT_TRUE(got.starts_with("load=ok size=0 warned=true save=")) << got;
  EXPECT_EQ(got.find("save=ok"), std::string::npos) << got;
  std::filesystem::remove(path_);
}

TEST_F(FileTest, AnotherOwnersDirectoryFailsTheSave) {
  // Another owner's directory fails the save's directory check. The %#o format prints the mode as
  // "0755". The owner and mode are restored afterwards.
  Own(root_, other_, 0755);
  auto got = LoadRecordSave();
  EXPECT_NE(got.find(fmt::format("its directory is owned by uid {} with mode 0755", other_.uid)), std::string::npos)
      << got;
  Own(root_, owner_, 0700);
}

// A failing locate callback gives "link_book: link file unavailable: " followed by the cause, and
// both Load and Save match ErrUnavailable.
TEST(FileLocate, FailuresWrapTheSentinel) {
  File f([]() -> errors::Result<Location> { return errors::Fail(errors::New("not the account's own")); });
  auto ld = f.Load();
  ASSERT_FALSE(ld);
  EXPECT_EQ(ld.error().Text(), "link_book: link file unavailable: not the account's own");
  EXPECT_TRUE(errors::Is(ld.error(), ErrUnavailable));
  auto sv = f.Save({});
  ASSERT_FALSE(sv);
  EXPECT_TRUE(errors::Is(sv.error(), ErrUnavailable));
}

}  // namespace
}  // namespace vormel::link_book
