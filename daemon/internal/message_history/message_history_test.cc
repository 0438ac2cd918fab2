/*
 * Checks the month-file history store against real temporary folders. Appends are compared byte
 * for byte with golden lines and checked for the month they land in and for their permissions.
 * Reads are checked for skipped lines, the line bound, whole months and a missing folder, and
 * sweeps for cutoffs and archive refusals. Several cases plant symlinks, FIFOs, hard links and
 * swapped files to show that only a single-link regular month file is opened, and that a held one
 * is judged afresh. The last two cases drive AccountDir through a replaced user lookup and, where
 * accounts can be made, as a real account.
 */
#include "daemon/internal/message_history/message_history.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/gotime/gotime.h"
#include "core/json/json.h"
#include "core/osys/osys.h"
#include "core/testsupport/status.h"
#include "core/testsupport/temp_dir.h"
#include "daemon/internal/testsupport/accounts.h"

namespace vormel::message_history {
namespace {

using protocol::EndpointRef;
using protocol::HistoryEntry;
using testsupport::ErrText;
using testsupport::ReadText;
using testsupport::TempDir;

// Keeps the stamp's offset, so "10:00:00+02:00" gives the instant 08:00 UTC. On bad text it
// records a test failure and returns the clock's epoch, so the caller still gets a value.
TimePoint At(std::string_view text) {
  auto t = gotime::ParseRFC3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t ? t->ToSystem() : TimePoint{};
}

// The folder function returns the same fixed path on every call, so no account lookup takes part.
Store StoreAt(const std::string& dir) {
  return Store([dir]() -> errors::Result<std::string> { return dir; });
}

// The records the Go generator (testdata/gen/main.go) writes, in its order.
std::vector<HistoryEntry> GoRecords() {
  // id1 names the first message and is also the receipts' and the first grant's id; id2 names the
  // second message, the notice and the second grant.
  const std::string id1 = "01KCJ3Q7Z8M4N5P6Q7R8S9T0VW", id2 = "01KCJ3Q7Z8M4N5P6Q7R8S9T0VX";
  const std::string fp = "SHA256:uNiVztksCsDhcc0u9e8BujQXVUpKZIDTMczCvj3tD2s";
  const EndpointRef dev{"ann@box/d:laptop~" + fp, ""};
  const EndpointRef sess{"ann@box/s:build", "0123456789abcdef"};
  std::vector<HistoryEntry> out;

  // This message sets every optional field. Its body mixes markup characters, line and paragraph
  // separators, a tab, a control byte and one invalid byte, so the golden line pins how each is
  // escaped.
  protocol::Message m;
  m.v = 1, m.id = id1, m.kind = "text", m.from = sess, m.class_ = "agent", m.client = "mcp";
  m.confirmed_by = dev, m.grant = id2, m.claimed = EndpointRef{"ann@box/s:build", ""};
  m.to = {"ann@box/h:2026-03-01-demo/coder", ""}, m.ref = "2026-03-01-demo/07-api";
  m.thread = "01KCJ3Q7Z8M4N5P6Q7R8S9T0VY";
  m.body = "a <b> & c\u2028d\u2029e\tf\n\"q\" \\ \u00fc \x01 bad:\xff end";
  m.at = "2026-03-05T14:07:09Z", m.ttl_s = 86400;
  out.push_back({.type = "message", .at = m.at, .message = m});

  protocol::Message n;
  n.v = 1, n.id = id2, n.kind = "notify", n.from = dev, n.from_fp = fp, n.class_ = "human";
  n.to = {"ann@box/l:2026-03-01-demo", ""}, n.body = "x", n.at = "2026-01-31T23:30:00-05:00";
  // Its stamp carries a -05:00 offset, which makes it the only February record; the split below
  // relies on it being index 1.
  out.push_back({.type = "message", .at = n.at, .message = n});

  // The two receipts set different optional trailing fields, so both a present and an absent value
  // are written.
  protocol::MessageReceipt r1{
      id1, "delivered", "2026-03-05T14:07:10Z", std::nullopt, "pty pointer; the body stays on the pull paths", "pty"};
  out.push_back({.type = "receipt", .at = r1.at, .receipt = r1});
  protocol::MessageReceipt r2{id1, "read", "2026-03-05T14:07:11Z", EndpointRef{"ann@box/h:2026-03-01-demo/coder", ""},
                              "",  ""};
  out.push_back({.type = "receipt", .at = r2.at, .receipt = r2});

  protocol::Notice no;
  no.v = 1, no.id = id2, no.from = sess, no.class_ = "agent", no.topic = "site.web", no.subject = "ann@box/s:build";
  // The numbers span a whole value, a very large one and a fraction, so the golden line pins how
  // each is written.
  no.fields = {{"up", json::Value::Bool(true)},
               {"status", json::Value::Str("<ok> & fine")},
               {"latency_ms", protocol::NoticeNumber(12.0)},
               {"cert_days", protocol::NoticeNumber(1e21)},
               {"load", protocol::NoticeNumber(0.25)}};
  no.at = "2026-03-05T14:08:00Z", no.ttl_s = 60;
  out.push_back({.type = "notice", .at = no.at, .notice = no});

  protocol::Grant g1;
  g1.id = id1, g1.agent = "h:2026-03-01-demo/*", g1.target = "project:2026-03-01-demo", g1.until = "project-end";
  g1.at = "2026-03-05T14:09:00Z";
  out.push_back({.type = "grant", .at = g1.at, .grant = g1});
  protocol::Grant g2;
  // Unlike g1, this grant fills the issuer, standing flag, hash, kinds and used and revoked times.
  g2.id = id2, g2.issuer = dev, g2.standing = true, g2.file_hash = "abc123";
  g2.agent = "ann@box/h:2026-03-01-demo/coder", g2.target = "ann@box/s:build", g2.kinds = {"text", "read"};
  g2.until = "2026-04-01T00:00:00Z", g2.why = "review <now>", g2.at = "2026-03-05T14:09:01Z";
  g2.used_at = "2026-03-05T14:10:00Z", g2.revoked_at = "2026-03-05T14:11:00Z";
  out.push_back({.type = "grant", .at = g2.at, .grant = g2});

  protocol::Refusal rf{EndpointRef{"ann@box/h:2026-03-01-demo/coder", ""}, "ann@box/s:build", "text",
                       "agent h:2026-03-01-demo/coder may not reach s:build \u2014 needs: vormel grant"};
  // A refusal's time lives only on the entry, not in the refusal itself.
  out.push_back({.type = "refusal", .at = "2026-03-05T14:12:00Z", .refusal = rf});
  return out;
}

// getline drops each line feed. A final line without one is still kept, and a trailing feed adds
// no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Store, LinesAreGosAndLandInTheirUTCMonth) {
  const auto golden = Lines(ReadText("testdata/go_lines.jsonl"));
  const auto records = GoRecords();
  // The golden file and GoRecords must hold the same records in the same order, since lines are
  // matched by index.
  ASSERT_EQ(golden.size(), records.size());
  TempDir tmp;
  const std::string dir = tmp.Join("message/history");
  Store store = StoreAt(dir);
  // Record 0 is March, record 1 February and the rest March, so the store's held month file
  // changes twice during these appends.
  for (const auto& e : records) ASSERT_OK(store.Append(e));

  // 23:30 at -05:00 on the 31st of January is February in UTC.
  std::string march, february;
  for (std::size_t i = 0; i < golden.size(); ++i) (i == 1 ? february : march) += golden[i] + "\n";
  EXPECT_EQ(ReadText(dir + "/2026/03.jsonl"), march);
  EXPECT_EQ(ReadText(dir + "/2026/02.jsonl"), february);
  // The folders made by the append are 0700 and the month file 0600.
  EXPECT_EQ(testsupport::PermBits(tmp.Join("message")), 0700);
  EXPECT_EQ(testsupport::PermBits(dir), 0700);
  EXPECT_EQ(testsupport::PermBits(dir + "/2026"), 0700);
  EXPECT_EQ(testsupport::PermBits(dir + "/2026/03.jsonl"), 0600);

  // Read back (February first) and written again, every line is the same.
  auto got = store.Entries(At("2026-01-01T00:00:00Z"));
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), records.size());
  std::vector<std::string> want = {golden[1]};
  for (std::size_t i = 0; i < golden.size(); ++i)
    if (i != 1) want.push_back(golden[i]);
  // The one difference: the invalid byte was written as the escape of
  // U+FFFD, which reads back as that character and is written as itself.
  const std::string escaped = "\\ufffd";
  // Only the first occurrence is replaced, in what is now index 1: the first message's line.
  want[1].replace(want[1].find(escaped), escaped.size(), "\xEF\xBF\xBD");
  for (std::size_t i = 0; i < got->size(); ++i) {
    auto line = json::Marshal((*got)[i]);
    ASSERT_OK(line);
    EXPECT_EQ(*line, want[i]) << i;
  }
}

TEST(Store, AppendRefusals) {
  TempDir tmp;
  struct Case {
    std::string name;
    DirFunc dir;
    std::string at;
    std::string want;
  };
  const std::string dir = tmp.Join("h");
  // Builds a folder function that always returns d.
  auto fixed = [](std::string d) { return [d]() -> errors::Result<std::string> { return d; }; };
  std::vector<Case> cases = {
      {"no folder function", nullptr, "2026-03-05T14:07:09Z",
       "message_history: the account's history folder is not available"},
      {"folder function fails",
       []() -> errors::Result<std::string> {
         return errors::Fail(errors::New("tenant/account: uid 5 has no absolute home"));
       },
       "2026-03-05T14:07:09Z",
       "message_history: the account's history folder is not available: tenant/account: uid 5 has no absolute home"},
      {"time not RFC 3339", fixed(dir), "yesterday",
       "message_history: entry at \"yesterday\": parsing time \"yesterday\" as \"2006-01-02T15:04:05Z07:00\": cannot "
       "parse \"yesterday\" as \"2006\""},
      {"folder in the way", fixed(tmp.Join("file")), "2026-03-05T14:07:09Z", "message_history: mkdir: "},
  };
  // Written after the cases are built but before any append, so "folder in the way" finds a
  // regular file where the history folder should be.
  testsupport::WriteText(tmp.Join("file"), "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s(c.dir);
    // The refusal payload is empty; only the entry's time and the folder decide the outcome.
    HistoryEntry e{.type = "refusal", .at = c.at, .refusal = protocol::Refusal{}};
    auto st = s.Append(e);
    ASSERT_FALSE(st);
    // Only a prefix of the wanted length is compared, so the mkdir case matches whatever system
    // text follows.
    EXPECT_EQ(ErrText(st).substr(0, c.want.size()), c.want);
  }
  // The valid-folder case failed on its time before it could create the month file.
  EXPECT_FALSE(std::ifstream(dir + "/2026/03.jsonl").good());
}

TEST(Store, LinkNamedLikeAMonthIsNeitherReadNorWrittenThrough) {
  TempDir tmp;
  const std::string dir = tmp.Join("h");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/2026").c_str(), 0700), 0);
  const std::string victim = tmp.Join("victim");
  const std::string line =
      R"({"type":"refusal","at":"2026-04-02T00:00:00Z","refusal":{"from":{"address":"a@b/s:x"},"to":"a@b/s:y","kind":"text","reason":"r"}})";
  testsupport::WriteText(victim, line + "\n");
  // The April month name is a symlink to a file holding one valid April line.
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/2026/04.jsonl").c_str()), 0);
  Store store = StoreAt(dir);

  auto got = store.Entries(At("2026-01-01T00:00:00Z"));
  ASSERT_OK(got);
  // The linked month contributes no entries, and reading it is not an error.
  EXPECT_TRUE(got->empty());
  auto st = store.Append({.type = "refusal", .at = "2026-04-03T00:00:00Z", .refusal = protocol::Refusal{}});
  // Opening the month path does not follow the final link, so the append fails with the loop error
  // and the target is left as it was.
  EXPECT_EQ(ErrText(st),
            "message_history: open 04.jsonl: open " + dir + "/2026/04.jsonl: too many levels of symbolic links");
  EXPECT_EQ(ReadText(victim), line + "\n");
  // The cutoff lies long after April 2026, yet the sweep reports neither a removal nor an error.
  auto swept = store.Sweep(At("2027-12-01T00:00:00Z"), 1, nullptr);
  EXPECT_TRUE(swept.removed.empty());
  EXPECT_FALSE(swept.err);
  EXPECT_EQ(ReadText(victim), line + "\n");
}

// Neither a FIFO (which would stall the writer) nor a second name of
// another file is written.
TEST(Store, OnlyARegularFileWithOneLinkIsWritten) {
  TempDir tmp;
  const std::string dir = tmp.Join("h");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/2026").c_str(), 0700), 0);
  // The May month name is a FIFO, which an open for writing could block on.
  ASSERT_EQ(::mkfifo((dir + "/2026/05.jsonl").c_str(), 0600), 0);
  const std::string other = tmp.Join("other");
  testsupport::WriteText(other, "kept\n");
  // The June month name is a second hard link to other, so its link count is two.
  ASSERT_EQ(::link(other.c_str(), (dir + "/2026/06.jsonl").c_str()), 0);
  Store store = StoreAt(dir);
  for (std::string at : {"2026-05-02T00:00:00Z", "2026-06-02T00:00:00Z"}) {
    SCOPED_TRACE(at);
    auto st = store.Append({.type = "grant", .at = at, .grant = protocol::Grant{}});
    // rfind with position 0 is a prefix test: each append fails at the open of its month file.
    EXPECT_EQ(ErrText(st).rfind("message_history: open 0", 0), 0u) << ErrText(st);
  }
  EXPECT_EQ(ReadText(other), "kept\n");
}

// The month file an append leaves open serves the next append only while
// its name still leads to it alone: whatever replaces it between two
// appends is judged as a first open would judge it.
TEST(Store, AHeldMonthFileReplacedBetweenAppendsIsOpenedAfresh) {
  struct Case {
    const char* name;
    std::function<void(const std::string& month, const std::string& other)> swap;
    // When false, the second append must fail at the open and write nothing through the new name.
    bool written;  // the second append lands in the month file
  };
  const std::vector<Case> cases = {
      {"removed", [](const std::string& m, const std::string&) { ::unlink(m.c_str()); }, true},
      {"renamed over", [](const std::string& m, const std::string& o) { ::rename(o.c_str(), m.c_str()); }, true},
      {"a link to another file",
       [](const std::string& m, const std::string& o) {
         ::unlink(m.c_str());
         ::symlink(o.c_str(), m.c_str());
       },
       false},
      {"a second name", [](const std::string& m, const std::string& o) { ::link(m.c_str(), (o + ".2").c_str()); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp.Join("h");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string month = dir + "/2026/07.jsonl", other = tmp.Join("other");
    Store store = StoreAt(dir);
    // The first append creates the year folder and month file and leaves the file held open.
    ASSERT_OK(store.Append({.type = "grant", .at = "2026-07-01T00:00:00Z", .grant = protocol::Grant{}}));
    testsupport::WriteText(other, "other\n");
    c.swap(month, other);
    // Same month as before: the held descriptor would serve this append unless the path now leads
    // elsewhere or to a file with a second name.
    auto st = store.Append({.type = "grant", .at = "2026-07-02T00:00:00Z", .grant = protocol::Grant{}});
    std::string held;
    struct stat sb{};
    // A symlink is not read through here, so in that case held stays empty.
    if (::lstat(month.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) held = ReadText(month);
    if (c.written) {
      ASSERT_OK(st);
      EXPECT_NE(held.find("2026-07-02T00:00:00Z"), std::string::npos) << held;
      // In the written cases the month path names a new file, so the first append's line must be
      // absent.
      EXPECT_EQ(held.find("2026-07-01T00:00:00Z") == std::string::npos, std::string(c.name) != "a second name");
    } else {
      EXPECT_EQ(ErrText(st).rfind("message_history: open 07.jsonl", 0), 0u) << ErrText(st);
      // Neither the symlink nor the extra name may carry the second line into other.
      EXPECT_EQ(ReadText(other).find("2026-07-02"), std::string::npos);
    }
  }
}

TEST(Store, ReadingSkipsLinesThatDoNotDecode) {
  TempDir tmp;
  const std::string dir = tmp.Join("h");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/2026").c_str(), 0700), 0);
  const std::string good =
      R"({"type":"receipt","at":"2026-03-01T00:00:00Z","receipt":{"id":"X","state":"queued","at":"2026-03-01T00:00:00Z"}})";
  // Lines in order: valid, not JSON, an array, a wrongly typed field, blank, only unknown keys,
  // keys in other case ending in CRLF, and valid with no final feed.
  testsupport::WriteText(dir + "/2026/03.jsonl", good + "\n" +       //
                                                     "not json\n" +  //
                                                     "[1,2]\n" +     //
                                                     R"({"type":5,"at":"x"})"
                                                     "\n" +  //
                                                     "\n" +  //
                                                     R"({"other":1})"
                                                     "\n" +  //
                                                     R"({"TYPE":"grant","At":"2026-03-02T00:00:00Z"})"
                                                     "\r\n" +  //
                                                     good);    // no final line feed
  Store store = StoreAt(dir);
  // March ends after this mid-March instant, so the whole of March is read.
  auto got = store.Entries(At("2026-03-15T00:00:00Z"));
  ASSERT_OK(got);
  // Four survive: the lines that fail to decode as an entry object, and the blank one, are
  // dropped.
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].type, "receipt");
  EXPECT_EQ((*got)[1].type, "");  // only unknown keys: an empty entry
  EXPECT_EQ((*got)[1].at, "");
  EXPECT_EQ((*got)[2].type, "grant");  // names matched without regard to case
  EXPECT_EQ((*got)[2].at, "2026-03-02T00:00:00Z");
  EXPECT_EQ((*got)[3].receipt->id, "X");
}

TEST(Store, ALineOverTheBoundFailsTheRead) {
  TempDir tmp;
  const std::string dir = tmp.Join("h");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/2026").c_str(), 0700), 0);
  Store store = StoreAt(dir);
  // One byte short of the bound (with its line feed) is still a line.
  testsupport::WriteText(dir + "/2026/03.jsonl", std::string(kMaxLine - 1, ' ') + "\n{}\n");
  auto ok = store.Entries(At("2026-01-01T00:00:00Z"));
  ASSERT_OK(ok);
  EXPECT_EQ(ok->size(), 1u);
  // One space more breaks the bound. The whole read then fails, so even the valid first line is
  // not returned.
  testsupport::WriteText(dir + "/2026/03.jsonl", "{}\n" + std::string(kMaxLine, ' ') + "\n{}\n");
  auto bad = store.Entries(At("2026-01-01T00:00:00Z"));
  EXPECT_EQ(ErrText(bad), "message_history: read 03.jsonl: bufio.Scanner: token too long");
}

TEST(Store, ListingIgnoresWhatIsNoMonth) {
  TempDir tmp;
  const std::string dir = tmp.Join("h");
  // "/26" is a year folder with two digits instead of four.
  for (std::string d : {"", "/2026", "/26", "/2025"}) ASSERT_EQ(::mkdir((dir + d).c_str(), 0700), 0);
  const std::string line = R"({"type":"grant","at":"2020-01-01T00:00:00Z"})"
                           "\n";
  // Every name but 2025/12.jsonl breaks a rule: a month outside 01..12, one digit, the wrong
  // suffix, a short year or letters.
  for (std::string f : {"/2026/13.jsonl", "/2026/3.jsonl", "/2026/03.json", "/2026/00.jsonl", "/26/03.jsonl",
                        "/2026/ab.jsonl", "/2025/12.jsonl"}) {
    testsupport::WriteText(dir + f, line);
  }
  // A folder with a valid month name is not a month file either.
  ASSERT_EQ(::mkdir((dir + "/2026/04.jsonl").c_str(), 0700), 0);  // a folder, not a file
  Store store = StoreAt(dir);
  auto got = store.Entries(At("2000-01-01T00:00:00Z"));
  ASSERT_OK(got);
  EXPECT_EQ(got->size(), 1u);  // only December 2025
  // Cutoff 2027-05-02. December 2025 ended 2026-01-01, before it, so it goes; the non-month names
  // are left alone.
  auto swept = store.Sweep(At("2027-06-01T00:00:00Z"), 30, nullptr);
  EXPECT_FALSE(swept.err);
  ASSERT_EQ(swept.removed.size(), 1u);
  EXPECT_EQ(swept.removed[0], (Month{2025, 12, dir + "/2025/12.jsonl"}));
  EXPECT_EQ(testsupport::ListDir(dir + "/2026"),
            (std::vector<std::string>{"00.jsonl", "03.json", "04.jsonl", "13.jsonl", "3.jsonl", "ab.jsonl"}));
  // Sweeping removes month files only and leaves the emptied year folder.
  EXPECT_EQ(testsupport::ListDir(dir + "/2025"), std::vector<std::string>{});  // year folders stay
}

TEST(Store, MissingFolderIsEmpty) {
  TempDir tmp;
  // The folder is never created, so both calls meet a missing path.
  Store store = StoreAt(tmp.Join("none"));
  auto got = store.Entries(At("2026-01-01T00:00:00Z"));
  ASSERT_OK(got);
  EXPECT_TRUE(got->empty());
  auto swept = store.Sweep(At("2026-01-01T00:00:00Z"), 1, nullptr);
  EXPECT_TRUE(swept.removed.empty());
  EXPECT_FALSE(swept.err);
}

TEST(Store, EntriesReturnWholeMonths) {
  TempDir tmp;
  Store store = StoreAt(tmp.path());
  // With since at 2026-02-15, January ends 2026-02-01, not after it, so January is left out.
  // February ends 2026-03-01, so both February entries come back, including the one dated before
  // since.
  for (std::string at : {"2026-01-10T00:00:00Z", "2026-02-01T00:00:00Z", "2026-02-20T00:00:00Z"}) {
    ASSERT_OK(store.Append({.type = "grant", .at = at, .grant = protocol::Grant{}}));
  }
  auto got = store.Entries(At("2026-02-15T00:00:00Z"));
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].at, "2026-02-01T00:00:00Z");
  // A month that ends exactly at since is left out.
  auto later = store.Entries(At("2026-03-01T00:00:00Z"));
  ASSERT_OK(later);
  EXPECT_TRUE(later->empty());
}

TEST(Store, CutoffAndMonthEnd) {
  struct Case {
    std::string now;
    int days;
    std::string want;
  };
  // Counts 0, -3 and 400 fall outside 1..365 and act as 365. Going back 30 days from 08:00Z on
  // 2026-03-01 crosses 28-day February and lands on January 30.
  for (const Case& c : std::vector<Case>{{"2026-12-14T06:02:59Z", 365, "2025-12-14T06:02:59Z"},
                                         {"2026-12-14T06:02:59Z", 0, "2025-12-14T06:02:59Z"},
                                         {"2026-12-14T06:02:59Z", -3, "2025-12-14T06:02:59Z"},
                                         {"2026-12-14T06:02:59Z", 400, "2025-12-14T06:02:59Z"},
                                         {"2026-03-01T10:00:00Z", 1, "2026-02-28T10:00:00Z"},
                                         {"2026-03-01T10:00:00+02:00", 30, "2026-01-30T08:00:00Z"}}) {
    SCOPED_TRACE(c.now + " " + std::to_string(c.days));
    EXPECT_EQ(Stamp(Cutoff(At(c.now), c.days)), c.want);
  }
  // December's end rolls over into January of the next year.
  EXPECT_EQ(Stamp(Month{2026, 12, ""}.End()), "2027-01-01T00:00:00Z");
  EXPECT_EQ(Stamp(Month{2026, 2, ""}.End()), "2026-03-01T00:00:00Z");
}

TEST(Store, SweepDropsWholeMonthsBeforeTheCutoff) {
  struct Case {
    std::string now;
    int days;
    std::vector<std::string> kept;
  };
  const std::vector<std::string> all = {"2025/11.jsonl", "2025/12.jsonl", "2026/01.jsonl", "2026/02.jsonl",
                                        "2026/03.jsonl"};
  // Every case keeps December 2025 onward except the two one-day cases.
  const std::vector<std::string> from_december(all.begin() + 1, all.end());
  for (const Case& c : std::vector<Case>{
           // November 2025 ends 2025-12-01, before the cutoff 2025-12-14.
           {"2026-12-14T06:00:00Z", 365, from_december},
           {"2026-12-14T06:00:00Z", 0, from_december},
           {"2026-12-14T06:00:00Z", 400, from_december},
           {"2026-12-14T06:00:00Z", -1, from_december},
           {"2026-03-01T10:00:00Z", 1, {"2026/02.jsonl", "2026/03.jsonl"}},
           // A month that ends exactly at the cutoff goes.
           {"2026-03-02T00:00:00Z", 1, {"2026/03.jsonl"}},
       }) {
    SCOPED_TRACE(c.now + " " + std::to_string(c.days));
    TempDir tmp;
    Store store = StoreAt(tmp.path());
    for (const std::string& f : all) {
      // Derives a stamp on the 5th of the month from the path, e.g. "2025/11.jsonl" gives
      // "2025-11-05T00:00:00Z".
      const std::string at = f.substr(0, 4) + "-" + f.substr(5, 2) + "-05T00:00:00Z";
      ASSERT_OK(store.Append({.type = "grant", .at = at, .grant = protocol::Grant{}}));
    }
    auto swept = store.Sweep(At(c.now), c.days, nullptr);
    EXPECT_FALSE(swept.err) << ErrText(swept.err);
    std::vector<std::string> kept;
    for (const std::string& f : all)
      if (std::ifstream(tmp.Join(f)).good()) kept.push_back(f);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(swept.removed.size(), all.size() - c.kept.size());
  }
}

TEST(Store, ArchiveRefusalKeepsThatMonthOnly) {
  TempDir tmp;
  Store store = StoreAt(tmp.path());
  for (std::string at : {"2025-01-05T00:00:00Z", "2025-02-05T00:00:00Z", "2025-03-05T00:00:00Z"}) {
    ASSERT_OK(store.Append({.type = "grant", .at = at, .grant = protocol::Grant{}}));
  }
  std::vector<int> asked;
  // Cutoff 2026-11-14, long after all three months ended, so the hook is asked about each, oldest
  // first.
  auto swept = store.Sweep(At("2026-12-14T00:00:00Z"), 30, [&](const Month& m) -> errors::Status {
    asked.push_back(m.Month);
    // Refusing February keeps only that file; the sweep goes on to remove March.
    if (m.Month == 2) return errors::Fail(errors::New("disk full"));
    return errors::Ok();
  });
  EXPECT_EQ(asked, (std::vector<int>{1, 2, 3}));
  ASSERT_EQ(swept.removed.size(), 2u);
  EXPECT_EQ(swept.removed[0].Month, 1);
  EXPECT_EQ(swept.removed[1].Month, 3);
  EXPECT_EQ(ErrText(swept.err), "message_history: archive 2025-02 kept: disk full");
  EXPECT_TRUE(std::ifstream(tmp.Join("2025/02.jsonl")).good());
}

TEST(Store, AccountFolderRefusals) {
  struct Case {
    std::string name;
    std::function<errors::Result<osys::User>(std::string_view)> lookup;
    std::string want;
  };
  // The "another uid" and "relative home" cases build their users from the effective uid.
  const auto uid = ::geteuid();
  for (const Case& c : std::vector<Case>{
           {"unknown",
            [](std::string_view n) -> errors::Result<osys::User> {
              return errors::Fail(errors::New("user: unknown user " + std::string(n)));
            },
            "tenant/account: lookup user \"ghost\": user: unknown user ghost"},
           {"another uid",
            [uid](std::string_view n) -> errors::Result<osys::User> {
              // uid + 1 is never the effective uid, so a user that otherwise looks fine is
              // refused.
              return osys::User{std::string(n), uid + 1, 0, "/home/ghost", ""};
            },
            fmt::format("tenant/account: \"ghost\" is uid {}, not this child's user (euid {})", uid + 1, uid)},
           {"relative home",
            [uid](std::string_view n) -> errors::Result<osys::User> {
              // The uid matches, but a home that is not absolute is still refused.
              return osys::User{std::string(n), uid, 0, "home/ghost", ""};
            },
            fmt::format("tenant/account: uid {} has no absolute home", uid)},
       }) {
    SCOPED_TRACE(c.name);
    // The case's lookup stands in for osys::LookupUser while this object is in scope, so no real
    // account is needed.
    osys::Override lookup(osys::LookupUser, c.lookup);
    Store store(AccountDir("ghost"));
    // The store wraps the folder function's error in its own prefix.
    EXPECT_EQ(ErrText(store.Append({.type = "grant", .at = "2026-03-05T14:09:00Z", .grant = protocol::Grant{}})),
              "message_history: the account's history folder is not available: " + c.want);
  }
}

// The account's own child: the folder is named from its user root, made
// 0700 and owned by it; another account's folder is refused.
TEST(Store, AccountFolderOfTheProcessUser) {
  // Skips the test when it cannot run as root with useradd available to create accounts.
  if (!testsupport::CanCreateAccounts()) GTEST_SKIP() << "needs root and useradd";
  auto acct = testsupport::EnsureTestAccount("vmtest-mhist");
  ASSERT_OK(acct);
  // The lease holds the shared test account for the length of the test.
  auto lease = testsupport::HoldTestAccount(*acct);
  ASSERT_OK(lease);

  // The lambda runs as the account. It returns the folder on success, or the failing step's name
  // followed by its error text.
  const std::string out = testsupport::RunAs(*acct, [&]() -> std::string {
    auto dir = AccountDir(acct->name)();
    if (!dir) return "dir: " + dir.error().Text();
    Store store(AccountDir(acct->name));
    if (auto st = store.Append({.type = "grant", .at = "2026-03-05T14:09:00Z", .grant = protocol::Grant{}}); !st) {
      return "append: " + st.error().Text();
    }
    return *dir;
  });
  // A prefix test: the folder lies under the account's home.
  ASSERT_EQ(out.rfind(acct->home + "/", 0), 0u) << out;
  EXPECT_TRUE(out.ends_with("/message/history")) << out;
  struct stat st{};
  ASSERT_EQ(::lstat((out + "/2026/03.jsonl").c_str(), &st), 0);
  // The month file belongs to the account and has mode 0600, and the year folder below is 0700.
  EXPECT_EQ(st.st_uid, acct->uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::lstat((out + "/2026").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, acct->uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Root is not the account: the store refuses to name its folder.
  Store as_root(AccountDir(acct->name));
  // This runs as root (euid 0), which is not the account's uid, so even a read is refused before
  // any path is named.
  auto got = as_root.Entries(At("2026-01-01T00:00:00Z"));
  EXPECT_EQ(ErrText(got), "message_history: the account's history folder is not available: tenant/account: \"" +
                              acct->name + "\" is uid " + std::to_string(acct->uid) +
                              ", not this child's user (euid 0)");
  // Clean up what the test made in the shared account's home.
  std::error_code ec;
  // The error_code overload reports a failed cleanup instead of throwing it out of the test.
  std::filesystem::remove_all(out, ec);
}

}  // namespace
}  // namespace vormel::message_history
