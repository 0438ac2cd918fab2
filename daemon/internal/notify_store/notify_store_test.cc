#include "daemon/internal/notify_store/notify_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/gotime/gotime.h"
#include "daemon/internal/testsupport/temp_dir.h"

namespace vormel::notify_store {
namespace {

using testsupport::TempDir;
using std::chrono::system_clock;

const system_clock::time_point kNow = system_clock::time_point(std::chrono::seconds(1797292800));  // 2026-12-15

std::string Stamp(system_clock::time_point t) { return gotime::UTCStamp(t); }

SentLine Sent(int i, system_clock::time_point at) {
  return SentLine{.ID = "id" + std::to_string(i), .Code = "done", .At = Stamp(at), .Source = "auto"};
}

TEST(Sent, AppendToMissingFileCreatesOneLine) {
  TempDir tmp;
  SentLine line{.ID = "01JF0000000000000000000000", .Code = "error", .From = "alice@mac/0123abcd", .Ref = "r1",
                .At = Stamp(kNow), .Source = "explicit"};
  ASSERT_TRUE(AppendSent(tmp.path(), kNow, line));
  std::string path = tmp.Join("notify_sent.jsonl");
  EXPECT_EQ(testsupport::ReadText(path),
            R"({"id":"01JF0000000000000000000000","code":"error","from":"alice@mac/0123abcd","ref":"r1","at":"2026-12-15T00:00:00Z","source":"explicit"})"
            "\n");
  EXPECT_EQ(testsupport::PermBits(path), 0600);
  EXPECT_EQ(testsupport::ListDir(tmp.path()), std::vector<std::string>{"notify_sent.jsonl"});
  auto back = ReadSent(tmp.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, std::vector<SentLine>{line});
}

TEST(Sent, DroppedLineKeepsRawValues) {
  SentLine line{.At = "t", .Source = "auto", .Dropped = "invalid_code", .RawCode = "bogus", .RawRef = "x y"};
  EXPECT_EQ(*json::Marshal(line), R"({"at":"t","source":"auto","dropped":"invalid_code","raw_code":"bogus","raw_ref":"x y"})");
}

TEST(Sent, KeepsTheNewest1024Lines) {
  TempDir tmp;
  std::string text;
  for (int i = 0; i < 1024; i++) text += *json::Marshal(Sent(i, kNow - std::chrono::minutes(1))) + "\n";
  testsupport::WriteText(tmp.Join("notify_sent.jsonl"), text);
  ASSERT_TRUE(AppendSent(tmp.path(), kNow, Sent(1024, kNow)));
  auto lines = ReadSent(tmp.path());
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1024u);
  EXPECT_EQ(lines->front().ID, "id1");
  EXPECT_EQ(lines->back().ID, "id1024");
}

TEST(Sent, AgeTrimAndUnparseableTimes) {
  TempDir tmp;
  std::string text = *json::Marshal(Sent(0, kNow - std::chrono::hours(24 * 31))) + "\n";  // 31 days old
  text += *json::Marshal(Sent(1, kNow - std::chrono::hours(24 * 29))) + "\n";
  SentLine odd = Sent(2, kNow);
  odd.At = "yesterday";
  text += *json::Marshal(odd) + "\n";
  text += "{not json at all\n";  // skipped by readers, gone after the next append
  text += *json::Marshal(Sent(3, kNow)) + "\n";
  testsupport::WriteText(tmp.Join("notify_sent.jsonl"), text);

  auto before = ReadSent(tmp.path());
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 4u);

  ASSERT_TRUE(AppendSent(tmp.path(), kNow, Sent(4, kNow)));
  auto after = ReadSent(tmp.path());
  ASSERT_TRUE(after);
  std::vector<std::string> ids;
  for (const auto& l : *after) ids.push_back(l.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"id1", "id2", "id3", "id4"}));
  EXPECT_EQ(testsupport::ReadText(tmp.Join("notify_sent.jsonl")).find("not json"), std::string::npos);
}

TEST(Sent, UnreadableFileStopsTheAppend) {
  TempDir tmp;
  std::string path = tmp.Join("notify_sent.jsonl");
  std::string text = *json::Marshal(Sent(0, kNow)) + "\n" + std::string(70000, 'x') + "\n";
  testsupport::WriteText(path, text);
  auto read = ReadSent(tmp.path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text(), "notify_store: read notify_sent.jsonl: bufio.Scanner: token too long");
  auto st = AppendSent(tmp.path(), kNow, Sent(1, kNow));
  ASSERT_FALSE(st);
  EXPECT_EQ(testsupport::ReadText(path), text);  // a damaged file is never silently replaced

  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  read = ReadSent(tmp.path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text().rfind("notify_store: read notify_sent.jsonl: ", 0), 0u) << read.error().Text();
}

TEST(Deliveries, RoundTripAndTrim) {
  TempDir tmp;
  DeliveryLine old{.ID = "a", .At = Stamp(kNow - std::chrono::hours(721)), .Recipients = {{.Origin = "d:phone"}}};
  DeliveryLine fresh{.ID = "b", .At = Stamp(kNow),
                     .Recipients = {{.Origin = "d:phone", .Route = "push", .DeliveredAt = Stamp(kNow), .Watch = true},
                                    {.Route = "local"}}};
  ASSERT_TRUE(AppendDelivery(tmp.path(), kNow - std::chrono::hours(721), old));
  ASSERT_TRUE(AppendDelivery(tmp.path(), kNow, fresh));
  EXPECT_EQ(testsupport::ReadText(tmp.Join("notify_delivered.jsonl")),
            R"({"id":"b","at":"2026-12-15T00:00:00Z","recipients":[{"origin":"d:phone","route":"push","delivered_at":"2026-12-15T00:00:00Z","watch":true},{"route":"local"}]})"
            "\n");
  auto lines = ReadDeliveries(tmp.path());
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, std::vector<DeliveryLine>{fresh});
  EXPECT_EQ(testsupport::PermBits(tmp.Join("notify_delivered.jsonl")), 0600);
}

TEST(Creator, WrittenOnceAndReadBack) {
  TempDir tmp;
  auto none = ReadCreator(tmp.path());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(WriteCreator(tmp.path(), "gw.example", "", "alice", "0123abcd", "ios"));
  ASSERT_TRUE(WriteCreator(tmp.path(), "other", "ff", "bob", "x", "cli"));
  EXPECT_EQ(testsupport::ReadText(tmp.Join("created_by.json")),
            R"({"gateway":"gw.example","user":"alice","sid":"0123abcd","kind":"ios"})");
  EXPECT_EQ(testsupport::PermBits(tmp.Join("created_by.json")), 0600);
  auto got = ReadCreator(tmp.path());
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->user, "alice");
  EXPECT_EQ((*got)->kind, "ios");

  testsupport::WriteText(tmp.Join("created_by.json"), "[");
  auto bad = ReadCreator(tmp.path());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "notify_store: parse creator: unexpected end of JSON input");
}

TEST(Creator, MissingFolderFailsToCreate) {
  TempDir tmp;
  auto st = WriteCreator(tmp.Join("gone"), "g", "", "u", "s", "k");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "notify_store: create creator: open " + tmp.Join("gone/created_by.json") +
                                   ": no such file or directory");
}

}  // namespace
}  // namespace vormel::notify_store
