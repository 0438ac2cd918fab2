/*
 * Tests the Table: storing and counting reports, clearing an id with its descendants, eviction at
 * kMaxRecords, dropping live statuses, the Outranks order, the summary and its app, AttentionOf,
 * and the JSON forms of tables and attention values, the earlier Attention spelling included.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/program_status/table.h"

#include "core/json/json.h"

namespace vormel::program_status {
namespace {

// The nanoseconds check that stored times keep their fraction.
const gotime::Time kT0 = gotime::Time::Unix(1'700'000'000, 123'456'789);

gotime::Time Plus(gotime::Time t, std::int64_t seconds) { return gotime::Time::Unix(t.sec + seconds, t.nsec); }

// A report with only state, id and app set.
Report R(std::string state, std::string id = "", std::string app = "") {
  return Report{.State = std::move(state), .App = std::move(app), .ID = std::move(id)};
}

// Also checks that each key equals its record's ID. The ids come in the map's sorted order.
std::vector<std::string> Ids(const Table& t) {
  std::vector<std::string> ids;
  for (const auto& [id, rec] : t.Records) {
    EXPECT_EQ(id, rec.ID);
    ids.push_back(id);
  }
  return ids;
}

TEST(Table, ApplyStoresAndCounts) {
  Table t;
  t.Apply(Report{.State = "working", .Kind = "", .App = "make", .ID = "build", .Msg = "m", .Title = "t", .Progress = 5},
          kT0);
  ASSERT_EQ(t.Records.size(), 1u);
  const Record& r = t.Records.at("build");
  EXPECT_EQ(r, (Record{.ID = "build",
                       .State = "working",
                       .App = "make",
                       .Msg = "m",
                       .Title = "t",
                       .Progress = 5,
                       .UpdatedAt = kT0,
                       .Seq = 1}));
  // A query is not stored and does not advance Seq.
  t.Apply(Report{.IsQuery = true}, kT0);
  EXPECT_EQ(t.Seq, 1u);
  t.Apply(R("done", "build"), Plus(kT0, 1));
  EXPECT_EQ(t.Seq, 2u);
  EXPECT_EQ(t.Records.at("build").App, "");  // replaced whole
  EXPECT_EQ(t.Records.at("build").Seq, 2u);
}

TEST(Table, ClearRemovesTheIdAndItsDescendants) {
  Table t;
  // "ab" and "a.b" share the prefix "a" but are not below it, so they survive the clear.
  for (const char* id : {"", "a", "a/b", "a/b/c", "ab", "a.b", "b/a"}) t.Apply(R("working", id), kT0);
  const std::uint64_t seq = t.Seq;
  t.Apply(R("clear", "a"), kT0);
  EXPECT_EQ(Ids(t), (std::vector<std::string>{"", "a.b", "ab", "b/a"}));
  t.Apply(R("clear", "zzz"), kT0);
  EXPECT_EQ(t.Records.size(), 4u);
  t.Apply(R("clear"), kT0);
  EXPECT_TRUE(t.Records.empty());
  // Clears never advance Seq, not even one that matches nothing.
  EXPECT_EQ(t.Seq, seq);
}

TEST(Table, EvictsTheLowestSeq) {
  Table t;
  // Fills the table to kMaxRecords, with Seqs 1 to 256.
  for (int i = 0; i < 256; ++i) t.Apply(R("idle", "p" + std::to_string(i)), kT0);
  t.Apply(R("idle", "p0"), kT0);  // p0 is now the newest; p1 the oldest
  // "new" takes Seq 258 and makes 257 records, so p1, which now has the lowest Seq of 2, is
  // evicted.
  t.Apply(R("idle", "new"), kT0);
  EXPECT_EQ(t.Records.size(), 256u);
  EXPECT_FALSE(t.Records.contains("p1"));
  EXPECT_TRUE(t.Records.contains("p0"));
  EXPECT_TRUE(t.Records.contains("new"));
  EXPECT_EQ(t.Seq, 258u);
}

TEST(Table, ProgramExitResetAndPrompt) {
  Table t;
  // Each record's id is its own state.
  for (const char* s : {"working", "blocked", "done", "idle", "error"}) t.Apply(R(s, s), kT0);
  Table u = t;
  t.ProgramExited();
  EXPECT_EQ(Ids(t), (std::vector<std::string>{"done", "error", "idle"}));
  u.PromptStarted();
  EXPECT_EQ(u, t);
  t.Reset();
  EXPECT_TRUE(t.Records.empty());
  t.Apply(R("idle"), kT0);
  // Five reports were stored before Reset and the counter kept counting, so the next one gets 6.
  EXPECT_EQ(t.Records.at("").Seq, 6u);
}

TEST(Outranks, Order) {
  auto rec = [](std::string state, std::string id, std::uint64_t seq) {
    return Record{.ID = std::move(id), .State = std::move(state), .Seq = seq};
  };
  // Each outranks every later one.
  const std::vector<Record> order = {
      rec("blocked", "", 1),  rec("blocked", "x", 9), rec("blocked", "y", 8), rec("error", "", 0),
      rec("working", "a", 5), rec("done", "", 3),     rec("done", "b", 4),    rec("idle", "z", 7),
      rec("clear", "", 99),   rec("", "", 2),
  };
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (std::size_t j = 0; j < order.size(); ++j) {
      // Skips pairs whose states both rank 0 and whose ids match, each rank-0 record against
      // itself among them.
      if (StateRank(order[i].State) == 0 && StateRank(order[j].State) == 0 && order[i].ID == order[j].ID) continue;
      EXPECT_EQ(Outranks(order[i], order[j]), i < j) << i << " vs " << j;
    }
  }
  // Same state, both with ids, equal Seq: neither record outranks the other.
  EXPECT_FALSE(Outranks(rec("done", "a", 3), rec("done", "b", 3)));
  EXPECT_FALSE(Outranks(rec("done", "b", 3), rec("done", "a", 3)));
}

TEST(Table, Summary) {
  Table t;
  EXPECT_FALSE(t.Summary().has_value());
  EXPECT_FALSE(t.IsLive());
  t.Apply(R("idle", "", "shell"), kT0);
  t.Apply(R("working", "a", "agent"), kT0);
  t.Apply(R("working", "a/b/c"), kT0);  // newer than "a" at equal rank
  std::optional<Record> s = t.Summary();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, "a/b/c");
  EXPECT_EQ(s->App, "agent");  // from the nearest ancestor with an app
  EXPECT_TRUE(t.IsLive());
  t.Apply(R("working", "a"), kT0);  // re-reported without an app
  s = t.Summary();
  EXPECT_EQ(s->ID, "a");
  EXPECT_EQ(s->App, "shell");  // falls back to the main program
  // UpdatedAt plays no part in ranking. The main program, an hour older, outranks "a" at equal
  // rank.
  t.Apply(R("working", "", "shell2"), Plus(kT0, -3600));
  EXPECT_EQ(t.Summary()->ID, "");  // main program wins at equal rank
  t.Apply(R("blocked", "a/b/c"), kT0);
  EXPECT_EQ(t.Summary()->ID, "a/b/c");
  // "a/b/c" has no app, "a/b" is absent and "a" no longer names one, so the app comes from the
  // main program.
  EXPECT_EQ(t.Summary()->App, "shell2");
  // The clear removes "a" and "a/b/c", and done replaces the main record. That leaves one record,
  // which is not live.
  t.Apply(R("clear", "a"), kT0);
  t.Apply(R("done"), kT0);
  EXPECT_EQ(t.Summary()->State, "done");
  EXPECT_FALSE(t.IsLive());
}

TEST(AttentionOf, Kinds) {
  struct Case {
    std::string state, kind, want;
  };
  const std::vector<Case> cases = {
      {"done", "", "done"},
      {"idle", "", "idle"},
      {"error", "", "error"},
      {"working", "", "working"},
      {"blocked", "permission", "permission"},
      {"blocked", "question", "question"},
      {"blocked", "auth", "question"},
      {"blocked", "", "question"},
      {"clear", "", "none"},
      {"", "", "none"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AttentionOf(Record{.State = c.state, .Kind = c.kind}).kind, c.want) << c.state << "/" << c.kind;
}

TEST(AttentionOf, Fields) {
  Record r{.ID = "x", .State = "working", .App = "a", .Title = "title", .Progress = 30, .UpdatedAt = kT0};
  EXPECT_EQ(
      AttentionOf(r),
      (protocol::Attention{.kind = "working", .text = "title", .since = 1'700'000'000, .app = "a", .progress = 30}));
  r.Msg = "message";
  EXPECT_EQ(AttentionOf(r).text, "message");
  // The two-byte é would straddle the 1024-byte cut, so the text stops before it at 1023 bytes.
  r.Msg = std::string(1023, 'a') + "\xc3\xa9" + std::string(975, 'b');  // 2000 bytes, é across the cut
  EXPECT_EQ(AttentionOf(r).text, std::string(1023, 'a'));
  r.UpdatedAt = gotime::Time::Unix(0, -1);
  EXPECT_EQ(AttentionOf(r).since, -1);  // floor, as for any time before 1970
}

}  // namespace
}  // namespace vormel::program_status

namespace vormel::program_status {
namespace {

TEST(TableJSON, Encoding) {
  // Both fields are OmitEmpty, so an empty table encodes as {}.
  EXPECT_EQ(json::Marshal(Table{}).value(), "{}");
  Table t;
  t.Apply(Report{.State = "working", .ID = "a/b", .Progress = 0}, gotime::Time::Unix(1'700'000'000, 500'000'000));
  t.Apply(Report{.State = "blocked", .Kind = "auth", .App = "x", .Msg = "<m>", .Title = "t"},
          gotime::Time::Unix(1'700'000'001).In(3600));
  // The main program's record has no "id" key, a set Progress of 0 is kept, updated_at carries the
  // time's offset, and "<" and ">" are escaped.
  EXPECT_EQ(json::Marshal(t).value(),
            R"({"records":{"":{"state":"blocked","kind":"auth","app":"x","msg":"\u003cm\u003e","title":"t",)"
            R"("updated_at":"2023-11-14T23:13:21+01:00","seq":2},)"
            R"("a/b":{"id":"a/b","state":"working","progress":0,"updated_at":"2023-11-14T22:13:20.5Z","seq":1}},)"
            R"("seq":2})");
}

TEST(TableJSON, RoundTripAndErrors) {
  Table t;
  t.Apply(Report{.State = "done", .ID = "x", .Title = "caf\xc3\xa9"}, gotime::Time::Unix(1'765'000'000, 123'456'789));
  t.Apply(Report{.State = "idle"}, gotime::Time::Unix(1'765'000'001).In(-5 * 3600));
  Table back;
  // The round trip keeps each time's offset and nanoseconds.
  ASSERT_TRUE(json::Unmarshal(json::MarshalIndent(t).value(), back));
  EXPECT_EQ(back, t);
  EXPECT_EQ(back.Records.at("").UpdatedAt.offset, -5 * 3600);
  EXPECT_EQ(back.Records.at("x").UpdatedAt.nsec, 123'456'789);

  Table bad;
  // updated_at must be a time string. Any other string, or a number, fails decoding.
  EXPECT_FALSE(json::Unmarshal(R"({"records":{"a":{"state":"idle","updated_at":"yesterday"}}})", bad));
  EXPECT_FALSE(json::Unmarshal(R"({"records":{"a":{"state":"idle","updated_at":5}}})", bad));
}

}  // namespace
}  // namespace vormel::program_status

namespace vormel::program_status {
namespace {

TEST(AttentionJSON, Encoding) {
  // A state outside the mapping becomes kind "none", and the empty fields are left out.
  EXPECT_EQ(json::Marshal(AttentionOf(Record{.State = "clear"})).value(), R"({"kind":"none"})");
  EXPECT_EQ(
      json::Marshal(AttentionOf(Record{
                        .State = "working", .App = "a", .Msg = "m", .Progress = 3, .UpdatedAt = gotime::Time::Unix(9)}))
          .value(),
      R"({"kind":"working","text":"m","since":9,"app":"a","progress":3})");
}

TEST(AttentionJSON, EarlierSpellingSharesTheProtocolForm) {
  // A kind that AttentionOf never produces still converts and encodes unchanged.
  const protocol::Attention p{.kind = "waiting", .text = "t", .since = 5, .source = "hook", .progress = 0};
  const Attention old = Attention::From(p);
  EXPECT_EQ(protocol::Attention(old), p);
  EXPECT_EQ(json::Marshal(old).value(), json::Marshal(p).value());
  // An empty optional encodes as null.
  EXPECT_EQ(json::Marshal(std::optional<Attention>()).value(), "null");

  // Decoding fills in over what is there, as for the protocol record.
  Attention back{.Kind = "done", .App = "kept"};
  ASSERT_TRUE(json::Unmarshal(R"({"kind":"waiting","since":5})", back));
  EXPECT_EQ(back, (Attention{.Kind = "waiting", .Since = 5, .App = "kept"}));
  // A kind that is not a string fails decoding.
  EXPECT_FALSE(json::Unmarshal(R"({"kind":3})", back));
}

}  // namespace
}  // namespace vormel::program_status
