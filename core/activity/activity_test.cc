/*
 * Checks Clean's refusals, stripping, cutting and app rules, Fold's counts and title cutting,
 * Cap's ranking and order, and the JSON form of a record.
 */
#include "core/activity/activity.h"

#include <string>

#include <gtest/gtest.h>

namespace vormel::activity {
namespace {

ActivityRecord A(std::string path, std::string state = "working", std::int64_t since = 0) {
  return ActivityRecord{.path = std::move(path), .state = std::move(state), .since = since};
}

std::vector<std::string> Paths(const std::vector<ActivityRecord>& list) {
  std::vector<std::string> out;
  for (const auto& r : list) out.push_back(r.path);
  return out;
}

TEST(Clean, RefusesBadPaths) {
  // Refused are empty segments, edge slashes, a 33-byte segment, a space, nine levels and 129
  // bytes.
  for (const std::string& path : std::vector<std::string>{"a//b", "a/", "/a", std::string(33, 'x'), "a/b c",
                                                          "1/2/3/4/5/6/7/8/9", std::string(129, 'x')}) {
    ActivityRecord in = A(path);
    in.title = "\x01keep as is";
    auto [out, ok] = Clean(in);
    EXPECT_FALSE(ok) << path;
    EXPECT_EQ(out, in);
  }
  EXPECT_TRUE(Clean(A("")).second);
  // Eight levels pass Clean even though Fold later folds them.
  EXPECT_TRUE(Clean(A("a/b/c/d/e/f/g/h")).second);
}

TEST(Clean, StripsAndCuts) {
  ActivityRecord in = A("x");
  // 'a', "[1m", 'b', 'c' and U+200B survive. ESC, the invalid 0xff, U+0085, U+200F, U+202E, U+2066
  // and U+061C are dropped.
  in.title =
      "a\x1b[1mb\xff\xc2\x85"
      "c\xe2\x80\x8f\xe2\x80\xae\xe2\x81\xa6\xd8\x9c\xe2\x80\x8b";
  // 2047 bytes plus a 3-byte rune make 2050, and a cut at 2048 would split the rune, so 2047
  // remain.
  in.msg = std::string(2047, 'm') + "\xe2\x9c\xb3";
  in.session.name = "\x07name\xe2\x80\xaa";
  in.session.sid = "\x01sid";  // only the name is cleaned
  in.kind = "\x01";
  auto [out, ok] = Clean(in);
  ASSERT_TRUE(ok);
  EXPECT_EQ(out.title, "a[1mbc\xe2\x80\x8b");  // U+200B is no bidi control
  EXPECT_EQ(out.msg, std::string(2047, 'm'));
  EXPECT_EQ(out.session.name, "name");
  EXPECT_EQ(out.session.sid, "\x01sid");
  EXPECT_EQ(out.kind, "\x01");

  // 191 bytes plus the 2-byte é make 193, above 192, so the é goes whole.
  in.title = std::string(191, 't') + "\xc3\xa9";
  EXPECT_EQ(Clean(in).first.title, std::string(191, 't'));
  in.title = std::string(300, '\x01') + "ok";  // cut after stripping
  EXPECT_EQ(Clean(in).first.title, "ok");
}

TEST(Clean, App) {
  struct Case {
    std::string app, want;
  };
  for (const Case& c : std::vector<Case>{{"claude-code_1.0+x", "claude-code_1.0+x"},
                                         {std::string(32, 'a'), std::string(32, 'a')},
                                         {std::string(33, 'a'), ""},
                                         {"a/b", ""},
                                         {"a b", ""},
                                         {"", ""}}) {
    ActivityRecord r = A("");
    r.app = c.app;
    EXPECT_EQ(Clean(r).first.app, c.want) << c.app;
  }
}

TEST(Fold, DeepRecordsFoldIntoTheirAncestor) {
  const std::string p7 = "1/2/3/4/5/6/7";
  // p7 gains two notes, from p7/8 and p7/8/9. The nine-level x path's ancestor is absent, so that
  // record just vanishes.
  std::vector<ActivityRecord> in = {A(""), A(p7), A(p7 + "/8"), A("x/2/3/4/5/6/7/8/9"), A(p7 + "/8/9"), A("1/2")};
  in[1].title = "seven";
  const std::vector<ActivityRecord> out = Fold(in);
  EXPECT_EQ(Paths(out), (std::vector<std::string>{"", p7, "1/2"}));
  EXPECT_EQ(out[1].title, "seven +2 deeper");
  EXPECT_EQ(out[0].title, "");

  // A single deeper record, and a title cut to make room.
  std::vector<ActivityRecord> one = {A(p7 + "/8"), A(p7)};
  // 181 + 2 + 2 = 185 bytes. Room is 192 − 10 = 182, inside the é, so 181 'a's remain. The deep
  // record standing first still counts.
  one[1].title = std::string(181, 'a') + "\xc3\xa9" + "zz";
  const std::vector<ActivityRecord> folded = Fold(one);
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].title, std::string(181, 'a') + " +1 deeper");  // cut at 182 would split the é

  // Nothing deep: unchanged.
  std::vector<ActivityRecord> flat = {A("a"), A(p7), A("")};
  EXPECT_EQ(Fold(flat), flat);
}

TEST(Cap, KeepsTheHighestRankedInListOrder) {
  std::vector<ActivityRecord> in;
  for (int i = 0; i < 256; ++i) in.push_back(A("p" + std::to_string(i), "working", 100 + i));
  EXPECT_EQ(Cap(in), in);
  // 257 records now. The idle one is dropped despite the largest since, so state outranks age.
  in.insert(in.begin() + 10, A("low", "idle", 5000));
  std::vector<ActivityRecord> out = Cap(in);
  ASSERT_EQ(out.size(), 256u);
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const auto& r) { return r.path == "low"; }), 0);
  EXPECT_EQ(out[9].path, "p9");
  EXPECT_EQ(out[10].path, "p10");

  // At equal rank the main program (empty path) stays, then the newest; a
  // negative since counts as 0, and full ties keep the earlier entry.
  in.clear();
  in.push_back(A("old", "done", -50));
  in.push_back(A("tie", "done", 0));
  // 258 records, all done, and two must go. The n records (since 10) and the main program stay. Of
  // old, tie and tie2, which all rank at 0, only the earliest (old) stays.
  for (int i = 0; i < 254; ++i) in.push_back(A("n" + std::to_string(i), "done", 10));
  in.push_back(A("", "done", -1));
  in.push_back(A("tie2", "done", 0));
  out = Cap(in);
  ASSERT_EQ(out.size(), 256u);
  EXPECT_EQ(out.front().path, "old");  // -50 ties with 0 and stands first
  EXPECT_EQ(out.back().path, "");
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const auto& r) { return r.path == "tie2"; }), 0);
  EXPECT_EQ(std::count_if(out.begin(), out.end(), [](const auto& r) { return r.path == "tie"; }), 0);
}

}  // namespace
}  // namespace vormel::activity

namespace vormel::activity {
namespace {

TEST(ActivityJSON, Encoding) {
  ActivityRecord r = A("", "idle", 0);
  // The empty path and unset texts are omitted; since 0 and an empty session object still appear.
  EXPECT_EQ(json::Marshal(r).value(), R"({"state":"idle","since":0,"session":{}})");
  r = ActivityRecord{.path = "a/b",
                     .state = "working",
                     .app = "x",
                     .progress = 0,
                     .since = 17,
                     .session = {.box = "box", .sid = "s1"}};
  // A progress set to 0 is written, and the round trip gives back an equal record.
  EXPECT_EQ(json::Marshal(r).value(),
            R"({"path":"a/b","state":"working","app":"x","progress":0,"since":17,"session":{"box":"box","sid":"s1"}})");
  ActivityRecord back;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(r).value(), back));
  EXPECT_EQ(back, r);
}

}  // namespace
}  // namespace vormel::activity
